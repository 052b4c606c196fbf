/*
 * Checks the reading of a service file, a small JSON file that names a base URL on the local
 * machine and a CA file. Each test writes the file into its own temporary folder and reads it
 * back, getting either an endpoint or an error text. A usable file must keep its values exactly as
 * written, and an unusable one must be refused. The table of refusals changes one thing at a time,
 * so that its reason can be compared word for word.
 */
#include "program/service_endpoint.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

namespace fs = std::filesystem;

class ServiceFile : public ::testing::Test {
protected:
    // One header line is enough, since reading the service file checks that the CA is a file and
    // does not parse the certificate.
    void SetUp() override { test::write_all(ca_file(), "-----BEGIN CERTIFICATE-----\n"); }

    [[nodiscard]] fs::path ca_file() const { return dir.path() / "ca.pem"; }
    [[nodiscard]] fs::path file() const { return dir.path() / "double.json"; }
    // A service file of these members and what reading it gives.
    Result<ServiceEndpoint> read_with(const Json& members) {
        // Each call replaces the same file, so a loop over cases reads its own members and not
        // those of the case before.
        test::write_all(file(), dump_compact(members));
        return read_service_file(file());
    }

    test::TempDir dir;
};

TEST_F(ServiceFile, ALoopbackServiceAndItsCaAreRead) {
    // Ports 1 and 65535 are the two ends of the accepted range, and the last address has no port
    // at all. The base comes back as written, without a default port added, and the unknown member
    // "other" does not matter.
    for (const std::string base : {"https://127.0.0.1:47443", "https://localhost:1", "https://[::1]:65535",
                                   "https://127.0.0.1"}) {
        const auto read = read_with({{"base_url", base}, {"ca_file", ca_file().string()}, {"other", 1}});
        ASSERT_TRUE(read.has_value()) << base << ": " << read.error();
        EXPECT_EQ(*read, (ServiceEndpoint{base, ca_file()})) << base;
    }
}

// Whatever it cannot use is refused with what is wrong, never read as some other service.
TEST_F(ServiceFile, WhatItCannotUseIsRefusedWithTheReason) {
    const std::string ca = ca_file().string();
    struct Case {
        const char* name;
        Json members;
        const char* reason;
    };
    const Case cases[] = {
        {"not an object", Json::array({"https://127.0.0.1:1", ca}), "not a JSON object"},
        {"no base", {{"ca_file", ca}}, "base_url must be a string"},
        {"a base that is no text", {{"base_url", 443}, {"ca_file", ca}}, "base_url must be a string"},
        {"no CA", {{"base_url", "https://127.0.0.1:1"}}, "ca_file must be a string"},
        {"plain http", {{"base_url", "http://127.0.0.1:1"}, {"ca_file", ca}}, "base_url must begin with https://"},
        {"another host", {{"base_url", "https://api.quillfen.example"}, {"ca_file", ca}},
         "base_url must name 127.0.0.1, [::1] or localhost, and nothing after the port"},
        {"a host that only begins like loopback", {{"base_url", "https://127.0.0.1.example:1"}, {"ca_file", ca}},
         "base_url must name 127.0.0.1, [::1] or localhost, and nothing after the port"},
        {"a user part", {{"base_url", "https://localhost@example.com"}, {"ca_file", ca}},
         "base_url must name 127.0.0.1, [::1] or localhost, and nothing after the port"},
        {"a path", {{"base_url", "https://127.0.0.1:1/api"}, {"ca_file", ca}}, "base_url has no valid port"},
        {"port 0", {{"base_url", "https://127.0.0.1:0"}, {"ca_file", ca}}, "base_url has no valid port"},
        {"port 65536", {{"base_url", "https://127.0.0.1:65536"}, {"ca_file", ca}}, "base_url has no valid port"},
        {"an empty port", {{"base_url", "https://127.0.0.1:"}, {"ca_file", ca}}, "base_url has no valid port"},
        {"a relative CA", {{"base_url", "https://127.0.0.1:1"}, {"ca_file", "ca.pem"}},
         "ca_file must be an absolute path"},
        {"a missing CA", {{"base_url", "https://127.0.0.1:1"}, {"ca_file", ca + ".gone"}}, "ca_file is not a file"},
        {"a folder as CA", {{"base_url", "https://127.0.0.1:1"}, {"ca_file", dir.path().string()}},
         "ca_file is not a file"},
    };
    for (const auto& c : cases) {
        const auto read = read_with(c.members);
        ASSERT_FALSE(read.has_value()) << c.name;
        // The message starts with the path of the service file, so the whole text is compared, not
        // just the reason.
        EXPECT_EQ(read.error(), "service file " + file().string() + ": " + c.reason) << c.name;
    }
}

TEST_F(ServiceFile, AMissingOversizedOrMalformedFileIsRefused) {
    EXPECT_FALSE(read_service_file(dir.path() / "none.json").has_value());

    const Json members = {{"base_url", "https://127.0.0.1:1"}, {"ca_file", ca_file().string()}};
    // The file stays valid JSON, because spaces may follow the object. Its size alone is wrong:
    // the padding is already the full limit, and the object's own bytes push it over.
    test::write_all(file(), dump_compact(members) + std::string(SERVICE_FILE_MAX_BYTES, ' '));
    const auto oversized = read_service_file(file());
    ASSERT_FALSE(oversized.has_value());
    EXPECT_NE(oversized.error().find("larger than 65536 bytes"), std::string::npos) << oversized.error();

    // The first text breaks off after a colon. The second is balanced but 200 arrays deep, with no
    // object at the top.
    for (const std::string& text : {std::string("{\"base_url\":"), std::string(200, '[') + std::string(200, ']')}) {
        test::write_all(file(), text);
        EXPECT_FALSE(read_service_file(file()).has_value()) << text;
    }
}

}  // namespace
}  // namespace qf
