// The operating system's random source behind base/crypto.hpp.
#include <sys/random.h>

#include <cerrno>

#include "base/crypto.hpp"
#include "base/files.hpp"

namespace qf {

// Loops because getrandom may return fewer bytes than asked or be interrupted by a signal. Zero
// flags make it wait until the system's pool is initialised.
Status system_random_bytes(void* buffer, std::size_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        ssize_t n = ::getrandom(out, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace qf
