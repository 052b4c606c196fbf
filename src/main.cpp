/*
 * Logs one line with the program's version, then exits successfully.
 */
#include "app/log.hpp"
#include "base/build_config.hpp"

int main() {
    qf::log_line(std::string("quillfen ") + qf::build::VERSION + " started");
    return 0;
}
