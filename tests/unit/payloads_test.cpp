/*
 * Checks the readers that turn the JSON of account replies into typed values. Each test sends
 * literal JSON through the read helper, which parses it and hands it to one reader, and compares
 * the result with a whole struct or with nullopt. The tables separate keys that may be left out,
 * which get a default, from values that are refused. The last test passes a reader to
 * read_envelope to show that the two fit together.
 */
#include "account/payloads.hpp"

#include <gtest/gtest.h>

#include "account/api.hpp"

namespace qf {
namespace {

// Holds just the three keys the good rows need. The last two fields of Session are absent here and
// are expected as empty strings.
const char* SESSION = R"({"session_token":"t","client_id":"c","expires_at":9})";

// T is deduced from the reader passed in. A parse failure and a refusal by the reader both come
// back as nullopt, so a bad row shows that the input was rejected but not at which step.
template <class T>
std::optional<T> read(Result<T> (*reader)(const Json&), const std::string& json) {
    auto parsed = parse_json(json);  // strict: a key given twice fails here, as in the envelope
    if (!parsed) return std::nullopt;
    auto value = reader(*parsed);
    if (!value) return std::nullopt;
    return std::move(*value);
}

TEST(Payloads, LoginData) {
    const Session s{"t", "c", 9, "", ""};
    const std::string session = SESSION;
    EXPECT_EQ(read(read_login_data, "{\"session\":" + session + "}"), (LoginData{s, std::nullopt}));
    // A null user reads the same as no user, but an empty object is a user with an empty email.
    // Merging the two would lose the difference between nullopt and AccountSummary{""}.
    EXPECT_EQ(read(read_login_data, "{\"session\":" + session + ",\"user\":null}"), (LoginData{s, std::nullopt}));
    EXPECT_EQ(read(read_login_data, "{\"session\":" + session + ",\"user\":{}}"), (LoginData{s, AccountSummary{""}}));
    EXPECT_EQ(read(read_login_data, "{\"session\":" + session + R"(,"user":{"email":"e@x","id":1},"extra":2})"),
              (LoginData{s, AccountSummary{"e@x"}}));
    // The user may be missing or null, but not an array, and its email must be text. The fifth row
    // lacks expires_at, and the last is stopped by the strict parse because session appears twice.
    const std::vector<std::string> bad_rows = {
        "{}",
        "{\"session\":null}",
        "{\"session\":" + session + ",\"user\":[]}",
        "{\"session\":" + session + R"(,"user":{"email":5}})",
        R"({"session":{"session_token":"t","client_id":"c"}})",
        "{\"session\":" + session + ",\"session\":" + session + "}",
    };
    for (const std::string& bad : bad_rows) {
        EXPECT_EQ(read(read_login_data, bad), std::nullopt) << bad;
    }
}

TEST(Payloads, RefreshStartRedemptionAndReceipt) {
    EXPECT_EQ(read(read_refresh_data, std::string("{\"session\":") + SESSION + ",\"x\":1}"),
              (RefreshData{Session{"t", "c", 9, "", ""}}));
    // Unknown keys such as x above are ignored, but the session itself is required.
    EXPECT_EQ(read(read_refresh_data, "{}"), std::nullopt);
    EXPECT_EQ(read(read_start_data, R"({"authorization_url":"https://a/b"})"), (StartData{"https://a/b"}));
    EXPECT_EQ(read(read_redemption, R"({"state":"applied"})"), (Redemption{"applied"}));
    EXPECT_EQ(read(read_report_receipt, R"({"report_code":""})"), (ReportReceipt{""}));
    // "x" is valid JSON but not an object, so it passes the parser and the reader has to refuse
    // it.
    for (const char* bad : {R"({})", R"({"authorization_url":null})", R"({"authorization_url":1})", R"("x")",
                            R"({"authorization_url":"a","authorization_url":"b"})"}) {
        EXPECT_EQ(read(read_start_data, bad), std::nullopt) << bad;
    }
    // An empty report code was accepted above, so null must not be turned into one.
    EXPECT_EQ(read(read_report_receipt, R"({"report_code":null})"), std::nullopt);
}

TEST(Payloads, Preview) {
    // The second effect has a kind and nothing else, so its credits and days become 0.
    EXPECT_EQ(read(read_preview, R"({"applicable":true,"next_action":"ss_redeem",
        "effects":[{"kind":"bonus_credits","credits":100,"expires_after_days":30},{"kind":"x"}]})"),
              (Preview{true, {{"bonus_credits", 100, 30}, {"x", 0, 0}}, "ss_redeem"}));
    EXPECT_EQ(read(read_preview, R"({"applicable":false,"effects":[],"next_action":""})"), (Preview{false, {}, ""}));
    // applicable, effects and next_action are all required, and so is the kind of an effect.
    // Credits may be left out, but when present they must be a whole number: 1.5 and null are
    // refused, not rounded or read as 0.
    for (const char* bad : {
             R"({"applicable":true,"effects":[]})",
             R"({"effects":[],"next_action":"a"})",
             R"({"applicable":true,"next_action":"a"})",
             R"({"applicable":true,"effects":{},"next_action":"a"})",
             R"({"applicable":"yes","effects":[],"next_action":"a"})",
             R"({"applicable":true,"effects":[{"credits":1}],"next_action":"a"})",
             R"({"applicable":true,"effects":[{"kind":"k","credits":1.5}],"next_action":"a"})",
             R"({"applicable":true,"effects":[{"kind":"k","credits":null}],"next_action":"a"})",
         }) {
        EXPECT_EQ(read(read_preview, bad), std::nullopt) << bad;
    }
}

TEST(Payloads, Polished) {
    EXPECT_EQ(read(read_polished, R"({"polished_text":"Hi."})"), (Polished{"Hi.", "", 0, ""}));
    // The latency is signed, so -3 passes through unchanged, and the unknown key other is ignored.
    EXPECT_EQ(read(read_polished, R"({"polished_text":"Hi.","detected_language":"en","pipeline_latency_ms":-3,
        "scenario":"chat","other":[]})"),
              (Polished{"Hi.", "en", -3, "chat"}));
    // Leaving out an optional key gives its default, but writing null for it is an error.
    // 9223372036854775808 is one more than a signed 64-bit integer can hold and must be refused,
    // not wrapped to a negative number.
    for (const char* bad : {R"({})", R"({"polished_text":null})", R"({"polished_text":"a","scenario":null})",
                            R"({"polished_text":"a","detected_language":null})",
                            R"({"polished_text":"a","pipeline_latency_ms":null})",
                            R"({"polished_text":"a","pipeline_latency_ms":9223372036854775808})"}) {
        EXPECT_EQ(read(read_polished, bad), std::nullopt) << bad;
    }
}

TEST(Payloads, ServeTheEnvelopeReader) {
    HttpResponse reply{200, {}, R"({"code":0,"data":{"polished_text":"Hello"}})"};
    auto polished = read_envelope(reply, "polish", read_polished);
    ASSERT_TRUE(polished.has_value());
    EXPECT_EQ(polished->polished_text, "Hello");
    // The envelope is still good and the fault lies inside data, so the message checked next comes
    // from the reader's failure, prefixed with the name given to read_envelope.
    reply.body = R"({"code":0,"data":{"polished_text":null}})";
    EXPECT_TRUE(read_envelope(reply, "polish", read_polished).error().message.starts_with("polish response: "));
}

}  // namespace
}  // namespace qf
