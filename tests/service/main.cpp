// The service double as a program, for the browser tests and a local trial of the app:
//   quillfen-service-double [--port N] [--dir DIR] [--receive-buffer BYTES]
// It writes DIR/ca.pem (the CA to trust) and DIR/double.json ({"base_url", "ca_file"}),
// prints the same JSON as one line on standard output, and runs until SIGINT or SIGTERM.
// Tests script it through its control paths under /_double/.

#include <csignal>
#include <fstream>
#include <iostream>
#include <string>

#include "service/service_double.hpp"

int main(int argc, char** argv) {
    qf::test::ServiceDoubleOptions options;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        std::string value = argv[i + 1];
        if (flag == "--port") {
            options.port = static_cast<std::uint16_t>(std::stoi(value));
        } else if (flag == "--dir") {
            options.files_dir = value;
        } else if (flag == "--receive-buffer") {
            options.receive_buffer_bytes = std::stoi(value);
        } else {
            std::cerr << "unknown option " << flag << "\n";
            return 2;
        }
    }
    if ((argc - 1) % 2 != 0) {
        std::cerr << "usage: quillfen-service-double [--port N] [--dir DIR] [--receive-buffer BYTES]\n";
        return 2;
    }
    if (!options.files_dir.empty()) std::filesystem::create_directories(options.files_dir);

    // Block the stop signals before any thread starts, then wait for one.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    qf::test::ServiceDouble service(options);
    std::string error;
    if (!service.start(&error)) {
        std::cerr << "service double: " << error << "\n";
        return 1;
    }
    const qf::test::DoubleJson info = {{"base_url", service.base_url()}, {"ca_file", service.ca_file().string()}};
    if (!options.files_dir.empty()) std::ofstream(options.files_dir / "double.json") << info.dump() << "\n";
    std::cout << info.dump() << std::endl;

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    service.stop();
    return 0;
}
