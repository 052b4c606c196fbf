/*
 * Checks how read_envelope turns an HTTP reply into a payload or an AppError, and which i18n key
 * the error gets. Replies are built in memory and passed on with a label, which opens the text of
 * transport errors, and a payload reader: read_quota where the shape of the data matters,
 * read_any_json where it does not. A reply that cannot be used gives a transport error with code
 * 0, while a non-zero code in a readable envelope is kept together with its message. The last test
 * covers the headers of signed-in requests.
 */
#include <gtest/gtest.h>

#include "account/api.hpp"
#include "account/quota.hpp"

namespace qf {
namespace {

HttpResponse reply(std::uint16_t status, std::string body) { return HttpResponse{status, {}, std::move(body)}; }

TEST(ReadEnvelope, SuccessYieldsThePayloadAndIgnoresExtraKeys) {
    auto r = read_envelope(reply(200, R"({"trace":"x","code":0,"message":"ok","data":{"credits_remaining":7,"new":1}})"),
                           "stats", read_quota);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->credits_remaining, 7);
}

// Whole AppError values are compared, so a change of message, code, status or kind fails the row.
TEST(ReadEnvelope, FailureTable) {
    struct Case {
        const char* name;
        std::uint16_t status;
        const char* body;
        AppError expected;
        std::string_view key;
    };
    // The status is set after transport_error has built the rest. The key depends on it: the same
    // missing data gives error.generic under 200 and error.unavailable under 503.
    const auto transport = [](std::string message, std::uint16_t status) {
        AppError e = transport_error(std::move(message));
        e.status = status;
        return e;
    };
    const auto service = [](std::string message, std::int32_t code, std::uint16_t status, ErrorKind kind) {
        return AppError{std::move(message), std::nullopt, code, status, kind};
    };
    // A code with a kind of its own decides alone: 1040102 gives Reauthenticate and the same key
    // under 200 and 401. The unknown code 1234567 is kept in the error, but its kind is Transport,
    // so the status picks the key: error.generic under 200, error.bad_request under 401.
    const Case cases[] = {
        {"no data", 200, R"({"code":0})", transport("stats returned no data", 200), "error.generic"},
        {"data null", 200, R"({"code":0,"data":null,"message":"ok"})", transport("stats returned no data", 200),
         "error.generic"},
        {"no data, status 503", 503, R"({"code":0})", transport("stats returned no data", 503), "error.unavailable"},
        {"quota exhausted", 429, R"({"code":6042901,"message":"out"})",
         service("out", 6042901, 429, ErrorKind::QuotaExhausted), "error.quota_exhausted"},
        {"unknown code, no message", 200, R"({"code":1234567})", service("", 1234567, 200, ErrorKind::Transport),
         "error.generic"},
        {"unknown code, 401", 401, R"({"code":1234567,"message":"m"})", service("m", 1234567, 401, ErrorKind::Transport),
         "error.bad_request"},
        {"session refused, 401", 401, R"({"code":1040102,"message":"gone"})",
         service("gone", 1040102, 401, ErrorKind::Reauthenticate), "error.reauthenticate"},
        {"session refused, 200", 200, R"({"code":1040102,"message":"gone"})",
         service("gone", 1040102, 200, ErrorKind::Reauthenticate), "error.reauthenticate"},
        {"error code drops a payload", 400, R"({"code":3040001,"message":"m","data":{"credits_total":1}})",
         service("m", 3040001, 400, ErrorKind::Rerecord), "error.rerecord"},
    };
    for (const auto& c : cases) {
        auto r = read_envelope(reply(c.status, c.body), "stats", read_quota);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.expected) << c.name << ": " << r.error().message;
        EXPECT_EQ(error_i18n_key(r.error()), c.key) << c.name;
    }
}

TEST(ReadEnvelope, UnreadableRepliesAreTransportWithTheStatus) {
    struct Case {
        const char* name;
        std::uint16_t status;
        std::string body;
        std::string_view key;
    };
    // The whole body has to be readable before its code counts: 1040102 beside a null message or
    // an array as data ends as a transport error with code 0, not as Reauthenticate. 2147483648 is
    // one more than a signed 32-bit code can hold.
    const Case cases[] = {
        {"HTML error page", 502, "<html><body>Bad Gateway</body></html>", "error.upstream"},
        {"empty body", 200, "", "error.generic"},
        {"no code, with data", 200, R"({"data":{"credits_total":1}})", "error.generic"},
        {"duplicate key", 200, R"({"code":0,"code":0,"data":{}})", "error.generic"},
        {"duplicate key inside data", 200, R"({"code":0,"data":{"user_id":"a","user_id":"b"}})", "error.generic"},
        {"code as text", 200, R"({"code":"0","data":{}})", "error.generic"},
        {"fractional code", 200, R"({"code":0.0,"data":{}})", "error.generic"},
        {"code over 32 bits", 200, R"({"code":2147483648,"data":{}})", "error.generic"},
        {"message null", 401, R"({"code":1040102,"message":null})", "error.bad_request"},
        {"array", 200, R"([0])", "error.generic"},
        {"payload of the wrong shape", 200, R"({"code":0,"data":{"credits_total":"1"}})", "error.generic"},
        {"malformed payload beside an error code", 401, R"({"code":1040102,"data":[]})", "error.bad_request"},
        {"byte-order mark", 200, "\xEF\xBB\xBF{\"code\":0,\"data\":{}}", "error.generic"},
        {"text after the object", 200, R"({"code":0,"data":{}} trailing)", "error.generic"},
    };
    for (const auto& c : cases) {
        auto r = read_envelope(reply(c.status, c.body), "stats", read_quota);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().kind, ErrorKind::Transport) << c.name;
        EXPECT_EQ(r.error().code, 0) << c.name;
        EXPECT_EQ(r.error().status, c.status) << c.name;
        EXPECT_TRUE(r.error().message.starts_with("stats response: ")) << c.name << ": " << r.error().message;
        EXPECT_EQ(error_i18n_key(r.error()), c.key) << c.name;
    }
}

TEST(ReadEnvelope, NestingPastTheLimitIsAnUnreadableReply) {
    // The envelope is one level; the data's arrays make up the rest.
    auto body = [](std::size_t levels) {
        // One object plus levels - 1 arrays: body(3) is {"code":0,"data":[[]]}. levels must be at
        // least 2, since 1 leaves data without a value and 0 wraps around in the unsigned
        // subtraction.
        return R"({"code":0,"data":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    EXPECT_TRUE(read_envelope(reply(200, body(JSON_MAX_DEPTH)), "stats", read_any_json).has_value());
    // The first value is one past the limit; the second checks that far deeper input ends in the
    // same error.
    for (std::size_t levels : {JSON_MAX_DEPTH + 1, std::size_t{40'000}}) {
        auto r = read_envelope(reply(200, body(levels)), "stats", read_any_json);
        ASSERT_FALSE(r.has_value()) << levels;
        EXPECT_EQ(r.error(), detail::unreadable_reply("stats", 200, "JSON nested deeper than 128 levels")) << levels;
        EXPECT_EQ(error_i18n_key(r.error()), "error.generic") << levels;
    }
}

TEST(ReadEnvelope, CodeRangeEdges) {
    EXPECT_EQ(read_envelope(reply(200, R"({"code":-2147483648})"), "x", read_any_json).error().code, INT32_MIN);
    EXPECT_EQ(read_envelope(reply(200, R"({"code":2147483647})"), "x", read_any_json).error().code, INT32_MAX);
    // One below the smallest 32-bit value makes the reply unreadable, so the error carries code 0
    // and not a wrapped or clamped number.
    EXPECT_EQ(read_envelope(reply(200, R"({"code":-2147483649})"), "x", read_any_json).error().code, 0);
}

TEST(ReadEnvelope, AnyPresentDataCountsForRequestsThatIgnoreIt) {
    for (const char* body : {R"({"code":0,"data":{}})", R"({"code":0,"data":false})", R"({"code":0,"data":[]})"}) {
        EXPECT_TRUE(read_envelope(reply(200, body), "send code", read_any_json).has_value()) << body;
    }
    // Unlike false or an empty array, null counts as no data, even with a reader that takes any
    // shape.
    auto none = read_envelope(reply(200, R"({"code":0,"data":null})"), "send code", read_any_json);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message, "send code returned no data");
}

TEST(SignedInHeaders, BearerTokenAndTheSessionsClientId) {
    // Only the first two values reach the headers. The vectors are compared in order, so
    // Authorization has to come first.
    Session s{"tok", "cid", 1, "e", "u"};
    EXPECT_EQ(signed_in_headers(s),
              (std::vector<HttpHeader>{{"Authorization", "Bearer tok"}, {"X-Client-ID", "cid"}}));
}

}  // namespace
}  // namespace qf
