/*
 * Wraps OpenSSL's SHA-256, encodes bytes as base64 in two alphabets, and draws random bytes and
 * UUIDs. Both base64 functions share one encoder and differ in alphabet and padding. Random draws
 * pass through random_bytes, which first consumes any failures a test has armed in a process-wide
 * atomic counter.
 */
#include "base/crypto.hpp"

#include <atomic>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cerrno>

#include "base/files.hpp"
#include "base/text.hpp"

namespace qf {

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
    std::array<std::uint8_t, 32> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    return digest;
}

std::string sha256_hex(std::string_view bytes) {
    auto digest = sha256(bytes);
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

namespace {
std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
    std::string out;
    // Exact for padded output and an upper bound without padding: 4 bytes give (4 + 2) / 3 * 4 = 8
    // characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // The step through unsigned char matters where char is signed: a byte of 0x80 or more would
    // sign-extend and overwrite its neighbours' bits.
    const auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    std::size_t rest = bytes.size() - i;
    // One byte left fills two characters, the low four bits of the second being zero: "M" becomes
    // "TQ==", or "TQ" unpadded.
    if (rest == 1) {
        std::uint32_t v = at(i) << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        if (pad) out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        if (pad) out += "=";
    }
    return out;
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
    return encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::string base64url_encode(std::string_view bytes) {
    return encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

namespace {
std::atomic<int> g_failing_random_draws{0};
}  // namespace

void fail_next_random_draws_for_test(int count) { g_failing_random_draws.store(count); }

Status random_bytes(void* buffer, std::size_t size) {
    for (int left = g_failing_random_draws.load(); left > 0;) {
        // A failed exchange reloads `left`, so concurrent draws each take a separate failure and
        // the count never drops below zero.
        if (g_failing_random_draws.compare_exchange_weak(left, left - 1)) return fail(os_error_text(EIO));
    }
    return system_random_bytes(buffer, size);
}

Result<std::string> random_uuid_v4_hex() {
    std::array<unsigned char, 16> b{};
    TRY(random_bytes(b.data(), b.size()));
    // The high half of byte 6 holds the version, so 0xAB becomes 0x4B; the top two bits of byte 8
    // hold the variant, so 0xFF becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    return to_hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qf
