#pragma once
// A certificate authority and a server certificate for 127.0.0.1 and localhost, made fresh
// in memory for every run; nothing of it is kept or reused.

#include <optional>
#include <string>

namespace qf::test {

struct TestPki {
    std::string ca_cert_pem;
    std::string server_cert_pem;  // signed by the CA, for IP 127.0.0.1 and DNS localhost
    std::string server_key_pem;
};

// None when OpenSSL fails (`error` says where).
[[nodiscard]] std::optional<TestPki> make_test_pki(const std::string& ca_name, std::string* error = nullptr);

}  // namespace qf::test
