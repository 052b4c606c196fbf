// The service double as a program, for the browser tests and a local trial of the app:
//   quillfen-service-double [--port N] [--dir DIR] [--receive-buffer BYTES] [--trial]
// It writes DIR/ca.pem (the CA to trust) and DIR/double.json ({"base_url", "ca_file"}),
// prints the same JSON as one line on standard output, and runs until SIGINT or SIGTERM.
// Tests script it through its control paths under /_double/. With --trial it is the
// service of a trial without an account: the line it prints also holds "trial_code", the
// one code that signs in any e-mail address, and "/polish" answers with how many seconds of
// audio it received.

#include <csignal>
#include <fstream>
#include <iostream>
#include <string>

#include "service/service_double.hpp"

namespace {

constexpr const char* USAGE = "usage: quillfen-service-double [--port N] [--dir DIR] [--receive-buffer BYTES] [--trial]\n";

}  // namespace

int main(int argc, char** argv) {
    qf::test::ServiceDoubleOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--trial") {
            options.trial = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::cerr << USAGE;
            return 2;
        }
        const std::string value = argv[++i];
        if (flag == "--port") {
            options.port = static_cast<std::uint16_t>(std::stoi(value));
        } else if (flag == "--dir") {
            // Absolute, so that the ca_file it names holds from any working folder.
            options.files_dir = std::filesystem::absolute(value);
        } else if (flag == "--receive-buffer") {
            options.receive_buffer_bytes = std::stoi(value);
        } else {
            std::cerr << "unknown option " << flag << "\n" << USAGE;
            return 2;
        }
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
    qf::test::DoubleJson info = {{"base_url", service.base_url()}, {"ca_file", service.ca_file().string()}};
    if (!options.files_dir.empty()) std::ofstream(options.files_dir / "double.json") << info.dump() << "\n";
    // double.json stays a service file as the program reads it; the code goes only to whoever
    // started the double.
    if (options.trial) info["trial_code"] = service.trial_code();
    std::cout << info.dump() << std::endl;

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    service.stop();
    return 0;
}
