#include "platform/linux/gtk_loop.hpp"
#include "program/startup.hpp"

int main(int argc, char** argv) {
    const int exit_code = qf::run(argc, argv);
    // The windows are gone with run's services; the GTK thread ends before the exit-time
    // destructors of the libraries it uses run.
    (void)qf::GtkLoop::stop(std::chrono::seconds(5));
    return exit_code;
}
