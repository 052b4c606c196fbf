// The service double itself: the flows later tests rely on, and its program form.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "dictation/opus_upload.hpp"
#include "dictation/wav.hpp"
#include "platform/linux/http.hpp"
#include "service/audio_length.hpp"
#include "service/service_double.hpp"
#include "support/eventually.hpp"
#include "support/subprocess.hpp"
#include "support/test_support.hpp"

// Checks the service double over real HTTP requests, and also as a separate process. The Double
// fixture starts a service, builds a client that trusts its certificate file, and sends JSON
// through call(), which returns the status, the parsed envelope and the raw reply. Tests get a
// session by signing in or straight from the service, turn it into headers with bearer(), and
// compare envelope codes. TrialDouble runs the same fixture with the trial option and adds
// multipart uploads, for which silent WAV and Opus files are built here. The last tests spawn the
// program, read the JSON it prints and stop it with SIGTERM.
extern char** environ;

namespace qf {
namespace {

using namespace std::chrono_literals;
using test::DoubleJson;
namespace fs = std::filesystem;

// Each test gets its own service, so codes, sessions, scripts and recorded requests do not carry
// over from one test to the next.
class Double : public ::testing::Test {
protected:
    // The options go into the service as it is constructed, so a derived fixture has to pass them
    // here; setting them in its SetUp would be too late.
    explicit Double(test::ServiceDoubleOptions options = {}) : service(std::move(options)) {}

    void SetUp() override {
        std::string error;
        // A fatal failure in SetUp makes the test framework skip the test body, so no test runs
        // with a null http.
        ASSERT_TRUE(service.start(&error)) << error;
        http = std::make_unique<CurlHttp>(CurlHttpSettings{service.ca_file()});
    }

    // One request; the envelope (or the raw reply for non-JSON answers) and the status.
    struct Answer {
        // Stays 0 when no reply came at all, which no HTTP answer can be mistaken for.
        std::uint16_t status = 0;
        Json body;
        HttpResponse raw;
    };
    // A null body sends no JSON, while Json::object() sends "{}"; the refresh call uses the
    // latter. The headers are sent as given, so a call without bearer() is anonymous.
    Answer call(HttpMethod method, const std::string& target, const Json& body = nullptr,
                std::vector<HttpHeader> headers = {}) {
        HttpRequest request{method, service.base_url() + target, std::move(headers), std::nullopt, {}};
        if (!body.is_null()) request.json_body = dump_compact(body);
        auto reply = (*http->client(HttpClientOptions{10s}))->send(request);
        EXPECT_TRUE(reply.has_value()) << target << ": " << reply.error().message;
        // The empty Answer lets the test go on: indexing its null body yields null, so a
        // comparison with an expected code fails instead of crashing.
        if (!reply) return {};
        auto parsed = parse_json(reply->body);
        // A reply that is not JSON, such as a redirect page, leaves body null and is read through
        // raw.
        return Answer{reply->status, parsed ? *parsed : Json(), *reply};
    }
    // The order is relied on: one test overwrites index 1 to send a foreign client id, and another
    // appends a third header and changes it through back().
    static std::vector<HttpHeader> bearer(const Json& session) {
        return {{"Authorization", "Bearer " + session["session_token"].get<std::string>()},
                {"X-Client-ID", session["client_id"].get<std::string>()}};
    }
    // The query value of a redirect's Location.
    static std::string location_param(const HttpResponse& r, const std::string& key) {
        // For "?code=abc&state=st8" and the key "code", the match is at 1 and the '&' at 9, so 9 -
        // 1 - 4 - 1 = 3 characters are taken from position 6. The last parameter has no '&' and
        // runs to the end. The value is returned as it stands, without percent-decoding, and a
        // missing key or header gives "".
        std::string loc = r.header("Location").value_or("");
        auto at = loc.find(key + "=");
        if (at == std::string::npos) return "";
        auto end = loc.find('&', at);
        return loc.substr(at + key.size() + 1, end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
    }

    test::ServiceDouble service;
    // A pointer, because the client needs the certificate path and is therefore built once the
    // service has started.
    std::unique_ptr<CurlHttp> http;
};

TEST_F(Double, EmailCodeSignsInAndTheSessionReadsStats) {
    Json send = {{"client_id", "windows_x"}, {"email", "b@example.com"}, {"locale", "en"}, {"platform", "windows"}};
    EXPECT_EQ(call(HttpMethod::Post, "/api/v1/auth/email/send-code", send).body["code"], 0);
    auto code = service.last_code("b@example.com");
    ASSERT_TRUE(code.has_value());

    Json login = {{"client_id", "windows_x"}, {"email", "b@example.com"}, {"platform", "windows"},
                  {"verification_code", "000000x"}};
    auto wrong = call(HttpMethod::Post, "/api/v1/auth/email/login", login);
    EXPECT_EQ(wrong.body["code"], 1040005);
    // The refusal shows twice, in the envelope's code and in the HTTP status.
    EXPECT_EQ(wrong.status, 400);

    // The failed attempt has not used up the code, so the same one must still work.
    login["verification_code"] = *code;
    auto ok = call(HttpMethod::Post, "/api/v1/auth/email/login", login);
    ASSERT_EQ(ok.body["code"], 0);
    const Json session = ok.body["data"]["session"];
    EXPECT_EQ(session["client_id"], "windows_x");
    EXPECT_EQ(ok.body["data"]["user"]["email"], "b@example.com");
    EXPECT_EQ(call(HttpMethod::Post, "/api/v1/auth/email/login", login).body["code"], 1040005);  // one use

    auto stats = call(HttpMethod::Get, "/api/v1/user/stats", nullptr, bearer(session));
    EXPECT_EQ(stats.body["data"]["user_id"], session["user_id"]);
    // The token stays valid here and the client id alone differs, so the refusal shows that a
    // session is bound to the client it was issued to.
    auto wrong_client = bearer(session);
    wrong_client[1].value = "someone-else";
    EXPECT_EQ(call(HttpMethod::Get, "/api/v1/user/stats", nullptr, wrong_client).body["code"], 1040103);

    auto renewed = call(HttpMethod::Post, "/api/v1/auth/refresh", Json::object(), bearer(session));
    // Renewal must hand out a new token, not extend the old one under the same value.
    EXPECT_NE(renewed.body["data"]["session"]["session_token"], session["session_token"]);
}

TEST_F(Double, GoogleExchangeChecksTheVerifierAgainstTheChallengeShown) {
    // 64 characters, within the 43 to 128 that PKCE allows for a verifier.
    const std::string verifier = "v" + std::string(63, 'a');
    // The view points into a temporary digest, which lives until the end of this full expression,
    // and so until the encoder has returned its own string.
    const std::string challenge = base64url_encode(
        std::string_view(reinterpret_cast<const char*>(sha256(verifier).data()), 32));
    // Each call walks through the authorization page again and returns the code from its redirect.
    auto authorize = [&] {
        auto page = call(HttpMethod::Get, "/o/oauth2/v2/auth?client_id=g&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000"
                                          "&response_type=code&scope=openid%20email%20profile&state=st8"
                                          "&code_challenge=" + challenge + "&code_challenge_method=S256");
        // The client hands the redirect back without following it, which is what lets the Location
        // be read.
        EXPECT_EQ(page.status, 302);
        EXPECT_TRUE(page.raw.header("Location").value_or("").starts_with("http://127.0.0.1:5000?code="));
        EXPECT_EQ(location_param(page.raw, "state"), "st8");
        return location_param(page.raw, "code");
    };
    Json exchange = {{"client_id", "windows_x"}, {"code", authorize()}, {"code_verifier", verifier + "x"},
                     {"platform", "windows"}, {"redirect_uri", "http://127.0.0.1:5000"}};
    // The extra "x" gives the verifier another hash than the challenge, so the exchange fails
    // although the code itself is genuine.
    EXPECT_EQ(call(HttpMethod::Post, "/api/v1/auth/google/desktop/exchange", exchange).body["code"], 1040001);
    // A second code is fetched so that the good exchange does not depend on what the failed one
    // did to the first.
    exchange["code"] = authorize();
    exchange["code_verifier"] = verifier;
    auto ok = call(HttpMethod::Post, "/api/v1/auth/google/desktop/exchange", exchange);
    ASSERT_EQ(ok.body["code"], 0) << ok.body;
    EXPECT_EQ(ok.body["data"]["user"]["email"], "google-user@example.com");
    // The same code and the right verifier again: the exchange that succeeded has spent the code.
    EXPECT_EQ(call(HttpMethod::Post, "/api/v1/auth/google/desktop/exchange", exchange).body["code"], 1040001);

    service.set_google_account("g@example.com", "access_denied");
    auto denied = call(HttpMethod::Get, "/o/oauth2/v2/auth?redirect_uri=http%3A%2F%2F127.0.0.1%3A5000"
                                        "&response_type=code&state=s&code_challenge=c&code_challenge_method=S256");
    // A denial also comes back as a redirect, with an error parameter where the code would be.
    EXPECT_EQ(location_param(denied.raw, "error"), "access_denied");
}

TEST_F(Double, AppleTicketIsBoundToTheDeviceSecret) {
    Json start = {{"client_id", "windows_x"}, {"device_secret", "secret-1"}, {"platform", "windows"},
                  {"return_target", "http://127.0.0.1:6000"}};
    auto started = call(HttpMethod::Post, "/api/v1/auth/apple/web/start", start);
    std::string url = started.body["data"]["authorization_url"];
    // Must hold before the next step, which cuts the base URL off because call() puts it in front
    // again.
    ASSERT_TRUE(url.starts_with(service.base_url())) << url;
    auto page = call(HttpMethod::Get, url.substr(service.base_url().size()));
    std::string ticket = location_param(page.raw, "ticket");
    ASSERT_FALSE(ticket.empty());

    Json redeem = {{"device_secret", "secret-2"}, {"ticket", ticket}};
    // The wrong secret is refused without spending the ticket, since the same ticket is redeemed
    // just below.
    EXPECT_EQ(call(HttpMethod::Post, "/api/v1/auth/apple/web/redeem", redeem).body["code"], 1040001);
    redeem["device_secret"] = "secret-1";
    auto ok = call(HttpMethod::Post, "/api/v1/auth/apple/web/redeem", redeem);
    EXPECT_EQ(ok.body["data"]["user"]["email"], "apple-user@example.com");
}

TEST_F(Double, PromotionRedeemIsIdempotentPerKey) {
    // Added with hyphens and capitals but requested as "abcd12", so the lookup has to ignore both.
    service.add_promotion("AB-CD-12", test::Promotion{});
    Json session = service.issue_session("p@example.com").json();
    Json body = {{"code", "abcd12"}, {"distribution_channel", "test"}, {"platform", "windows"}};
    auto preview = call(HttpMethod::Post, "/api/v1/billing/promotion-codes/preview", body, bearer(session));
    EXPECT_EQ(preview.body["data"]["next_action"], "ss_redeem");

    auto keyed = bearer(session);
    keyed.push_back({"Idempotency-Key", "ticket-1"});
    // Both rounds send the same key and both must report success; the balance below tells a
    // repeated answer from a second redemption.
    for (int i = 0; i < 2; ++i) {
        auto r = call(HttpMethod::Post, "/api/v1/billing/promotion-codes/redeem", body, keyed);
        EXPECT_EQ(r.body["data"]["state"], "applied");
    }
    EXPECT_EQ(service.stats("p@example.com")["bonus_credits_remaining"], 100);  // applied once
    keyed.back().value = "ticket-2";
    // A new key makes this a new redemption of a code the account has already used, so it is
    // refused and not replayed.
    EXPECT_EQ(call(HttpMethod::Post, "/api/v1/billing/promotion-codes/redeem", body, keyed).body["code"], 5040901);
    // A key stands for one code: used again with another, it is refused.
    service.add_promotion("EF-12", test::Promotion{});
    // EF12 has not been redeemed by anyone, so the refusal can come from the reused key alone.
    keyed.back().value = "ticket-1";
    Json other = body;
    other["code"] = "EF12";
    EXPECT_EQ(call(HttpMethod::Post, "/api/v1/billing/promotion-codes/redeem", other, keyed).body["code"], 5040901);
    EXPECT_EQ(service.stats("p@example.com")["bonus_credits_remaining"], 100);
    body["code"] = "nope";
    EXPECT_EQ(call(HttpMethod::Post, "/api/v1/billing/promotion-codes/preview", body, bearer(session)).body["code"],
              5042201);
}

TEST_F(Double, ReportsAcceptAnAbsentSessionButNotARefusedOne) {
    const Json report = {{"app_version", "1.0.4"}, {"build", "5e1d0c42"}, {"environment", Json::object()},
                         {"log", ""},             {"note", ""},            {"platform", "windows"}};
    // No headers are passed, so this report comes without a session.
    auto anonymous = call(HttpMethod::Post, "/api/v1/diagnostic-reports", report);
    EXPECT_TRUE(anonymous.body["data"]["report_code"].get<std::string>().starts_with("QF-"));
    // A report without its other fields is turned down with a different code from the one for a
    // bad session.
    EXPECT_EQ(call(HttpMethod::Post, "/api/v1/diagnostic-reports", Json{{"note", ""}}).body["code"], 1040001);
    Json session = service.issue_session("r@example.com").json();
    service.revoke(session["session_token"]);
    // A revoked token is not treated as if it were absent: the sender has to drop it and send the
    // report again.
    EXPECT_EQ(call(HttpMethod::Post, "/api/v1/diagnostic-reports", report, bearer(session)).body["code"], 1040102);
}

TEST_F(Double, ScriptsQueueAndThenTheEndpointAnswersAgain) {
    Json session = service.issue_session("s@example.com").json();
    test::Reply twice = test::Reply::error(3050001, "busy");
    // One script entry answers two requests. The four calls therefore see busy, busy, the raw
    // reply and then the endpoint's own answer.
    twice.times = 2;
    service.script("GET", "/api/v1/user/stats", twice);
    service.script("GET", "/api/v1/user/stats", test::Reply::raw(R"({"code":0,"code":0})", 200));
    std::vector<std::string> bodies;
    for (int i = 0; i < 4; ++i) bodies.push_back(call(HttpMethod::Get, "/api/v1/user/stats", nullptr, bearer(session)).raw.body);
    EXPECT_EQ(parse_json(bodies[0]).value()["code"], 3050001);
    EXPECT_EQ(parse_json(bodies[1]).value()["message"], "busy");
    // Compared as text because a parsed object could not show that the key is there twice.
    EXPECT_EQ(bodies[2], R"({"code":0,"code":0})");
    EXPECT_EQ(parse_json(bodies[3]).value()["code"], 0);
    // Scripted answers are recorded too, and issue_session made no request, which leaves the four
    // calls.
    EXPECT_EQ(service.requests().size(), 4u);
}

// --- the trial mode ---

std::string little_endian(std::uint64_t value, int width) {
    std::string out;
    // The lowest byte goes first: 44,100 is 0xAC44, so a width of 4 gives 44 AC 00 00. Bytes above
    // the width are dropped.
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return out;
}

// A RIFF/WAVE file of silence, made by hand for the shapes the program never writes.
struct WavShape {
    std::uint32_t rate = 16000;
    std::uint16_t channels = 1;
    std::uint16_t bits = 16;
    std::uint32_t data_bytes = 0;
    // Signed and 64 bits wide, so that -1 can mean "not set" while 0xFFFFFFFF remains a size that
    // can be declared.
    std::int64_t declared_data_bytes = -1;  // the data chunk's size field; -1: the real size
    bool odd_chunk_first = false;  // a 3-byte chunk (and its pad byte) between "fmt " and "data"
};

std::string wav_bytes(const WavShape& w) {
    // Bytes for one sample across all channels: 16-bit stereo gives 2 * 16 / 8 = 4.
    const std::uint32_t block = w.channels * w.bits / 8u;
    // The fmt chunk is 16 bytes long and its format tag is 1, plain PCM.
    std::string body = "WAVEfmt " + little_endian(16, 4) + little_endian(1, 2) + little_endian(w.channels, 2) +
                       little_endian(w.rate, 4) + little_endian(w.rate * block, 4) + little_endian(block, 2) +
                       little_endian(w.bits, 2);
    // The size field says 3 but four bytes follow, as RIFF pads chunks to an even length; a reader
    // that skipped just 3 would miss the data chunk. The NUL is appended as a char because a
    // literal would end at it.
    if (w.odd_chunk_first) body += "LIST" + little_endian(3, 4) + std::string("abc") + '\0';
    const std::uint64_t declared =
        w.declared_data_bytes < 0 ? w.data_bytes : static_cast<std::uint64_t>(w.declared_data_bytes);
    body += "data" + little_endian(declared, 4) + std::string(w.data_bytes, '\0');
    // The outer size comes from the bytes really present, even when the data chunk declares
    // another size.
    return "RIFF" + little_endian(body.size(), 4) + body;
}

// The program's own uploads of `num_samples` of 16 kHz silence.
std::string program_wav(std::size_t num_samples) {
    return encode_wav(std::vector<float>(num_samples, 0.0f)).value();
}
std::string program_ogg_opus(std::size_t num_samples) { return encode_ogg_opus(program_wav(num_samples)).value(); }
std::string program_opus_stream(std::size_t num_samples) {
    auto stream = start_opus_stream();
    EXPECT_TRUE(stream.has_value());
    if (!stream) return {};
    const std::vector<std::int16_t> pcm(num_samples, 0);
    // Rounded down for an odd count; the second span takes all that is left, so no sample is lost.
    const std::size_t half = num_samples / 2;
    EXPECT_TRUE(stream->push_pcm(std::span(pcm).first(half)).has_value());
    // Output ready so far is taken before the stream is moved into the finishing call. The two
    // pieces joined make up the whole file.
    std::string out = stream->take_output();
    return out + finish_opus_stream(std::move(*stream), std::span(pcm).subspan(half)).value();
}

TEST(AudioSeconds, ReadFromTheFramingOfWavAndOggOpus) {
    const std::string opus_file = program_ogg_opus(36'000);  // 2.25 s at 16 kHz: pages end at 1 s, 2 s, 2.25 s
    struct Case {
        const char* name;
        std::string file;
        std::optional<double> seconds;
    };
    // WAV lengths are data bytes over bytes per second: 88,200 / (44,100 * 4) = 0.5 and 8,000 /
    // 32,000 = 0.25, the latter from what arrived and not from the declared size. Opus positions
    // count at 48 kHz. With its last byte missing the final page no longer counts, so the page
    // ending at 96,000 decides: (96,000 - 312) / 48,000 = 1.9935 s. Input that cannot be measured
    // must give no value, not zero.
    const Case cases[] = {
        {"the program's WAV", program_wav(24'000), 1.5},
        {"stereo 44.1 kHz after an odd-sized chunk",
         wav_bytes({.rate = 44'100, .channels = 2, .data_bytes = 88'200, .odd_chunk_first = true}), 0.5},
        {"a data size that says more than arrived", wav_bytes({.data_bytes = 8'000, .declared_data_bytes = 0xFFFFFFFF}),
         0.25},
        {"8-bit WAV", wav_bytes({.bits = 8, .data_bytes = 100}), std::nullopt},
        {"WAV without its fmt chunk", "RIFF" + little_endian(12, 4) + "WAVEdata" + little_endian(0, 4), std::nullopt},
        {"the program's Ogg/Opus file, less its pre-skip", opus_file, 2.25},
        {"the program's Ogg/Opus stream", program_opus_stream(12'000), 0.75},
        // The page before counts every decoded sample, the pre-skip among them.
        {"Ogg/Opus cut inside its last page", opus_file.substr(0, opus_file.size() - 1), (96'000.0 - 312.0) / 48'000.0},
        {"Ogg without an Opus head", "OggS" + std::string(40, '\0'), std::nullopt},
        {"neither", "ID3\x04 and more", std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<double> seconds = test::audio_seconds(c.file);
        // Fatal, so that the comparison below never dereferences an expected length that is not
        // there.
        ASSERT_EQ(seconds.has_value(), c.seconds.has_value()) << c.name;
        if (seconds) {
            EXPECT_NEAR(*seconds, *c.seconds, 1e-9) << c.name;
        }
    }
}

test::ServiceDoubleOptions trial_options() {
    test::ServiceDoubleOptions options;
    options.trial = true;
    return options;
}

// Inherits SetUp and call() unchanged; the option given at construction is the sole difference in
// how the service runs.
class TrialDouble : public Double {
protected:
    TrialDouble() : Double(trial_options()) {}

    // "/polish" with this audio as the upload's "audio" part.
    Answer polish(const Json& session, const std::string& audio, const std::string& file_name,
                  const std::string& mime) {
        // Built by hand because call() sends JSON bodies only. The JSON field stays empty and the
        // two parts form the body.
        HttpRequest request{HttpMethod::Post, service.base_url() + "/polish", bearer(session), std::nullopt,
                            {MultipartPart{"audio", file_name, mime, audio, nullptr, std::nullopt},
                             MultipartPart{"target_language", std::nullopt, std::nullopt, "auto", nullptr, std::nullopt}}};
        auto reply = (*http->client(HttpClientOptions{10s}))->send(request);
        EXPECT_TRUE(reply.has_value()) << file_name << ": " << reply.error().message;
        if (!reply) return {};
        auto parsed = parse_json(reply->body);
        return Answer{reply->status, parsed ? *parsed : Json(), *reply};
    }
};

TEST_F(TrialDouble, OneCodeSignsInAnyAddressAndPolishSaysHowMuchAudioArrived) {
    const std::string code = service.trial_code();
    ASSERT_EQ(code.size(), 6u);
    // No character outside the digits is found, so all six are digits.
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;

    // The code a sign-in asks for is the trial's.
    const Json send = {{"client_id", "windows_x"}, {"email", "a@example.com"}, {"locale", "en"}, {"platform", "windows"}};
    EXPECT_EQ(call(HttpMethod::Post, "/api/v1/auth/email/send-code", send).body["code"], 0);
    EXPECT_EQ(service.last_code("a@example.com"), code);

    // Any address signs in with it, asked for or not, and again; no other code does.
    Json login = {{"client_id", "windows_x"}, {"email", "b@example.com"}, {"platform", "windows"},
                  {"verification_code", code == "000000" ? "111111" : "000000"}};
    // The code sent is 000000, or 111111 if the trial code happens to be 000000, so it is wrong
    // whatever code was drawn.
    EXPECT_EQ(call(HttpMethod::Post, "/api/v1/auth/email/login", login).body["code"], 1040005);
    login["verification_code"] = code;
    // This address never asked for a code, and the login is repeated next with the same one: the
    // trial code is not used up, unlike a mailed code.
    EXPECT_EQ(call(HttpMethod::Post, "/api/v1/auth/email/login", login).body["code"], 0);
    const auto signed_in = call(HttpMethod::Post, "/api/v1/auth/email/login", login);
    ASSERT_EQ(signed_in.body["code"], 0) << signed_in.body;
    const Json session = signed_in.body["data"]["session"];

    struct Case {
        const char* name;
        std::string audio;
        const char* file_name;
        const char* mime;
        const char* text;
    };
    // At 16 kHz, 24,000 samples are 1.50 s and 36,000 are 2.25 s. The Opus case also shows that
    // the pre-skip is not counted in the text.
    const Case cases[] = {
        {"WAV", program_wav(24'000), "audio.wav", "audio/wav", "The local service received 1.50 seconds of audio."},
        {"Ogg/Opus", program_ogg_opus(36'000), "audio.opus", "audio/ogg",
         "The local service received 2.25 seconds of audio."},
    };
    for (const auto& c : cases) {
        const auto answer = polish(session, c.audio, c.file_name, c.mime);
        ASSERT_EQ(answer.body["code"], 0) << c.name << ": " << answer.body;
        EXPECT_EQ(answer.body["data"]["polished_text"], c.text) << c.name;
        EXPECT_EQ(answer.body["data"]["pipeline_latency_ms"], 42) << c.name;  // the rest is the usual reply
    }
    // The file name and MIME type claim WAV, but the bytes decide.
    EXPECT_EQ(polish(session, "not audio", "audio.wav", "audio/wav").body["code"], 3040001);
}

// The double as a program, its output in `dir`/stdout; stopped with SIGTERM by the test.
class DoubleProcess {
public:
    // The flags follow the program path and "--dir", and the parent must check started(), since a
    // constructor that fails to spawn does not throw.
    DoubleProcess(const fs::path& dir, std::vector<std::string> flags) {
        std::vector<std::string> argv{QUILLFEN_SERVICE_DOUBLE_PROGRAM, "--dir", dir.string()};
        argv.insert(argv.end(), flags.begin(), flags.end());
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptor 1 is standard output. Truncating keeps a line from an earlier run out of what
        // printed_info reads.
        posix_spawn_file_actions_addopen(&actions, 1, (dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The path is used as given, without a PATH search. The temporary argument array lives
        // until the call returns.
        if (posix_spawn(&m_pid, argv[0].c_str(), &actions, nullptr, test::spawn_argv(argv).data(), environ) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    // Covers a test that stops early: the child is killed and then reaped, so neither a running
    // process nor a zombie remains. After terminate() the id is -1 and nothing is done.
    ~DoubleProcess() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    // A copy would hold the same process id, and both destructors would then signal and reap it.
    DoubleProcess(const DoubleProcess&) = delete;
    DoubleProcess& operator=(const DoubleProcess&) = delete;

    [[nodiscard]] bool started() const { return m_pid > 0; }
    // Stops it with SIGTERM; true when it ended with exit code 0.
    [[nodiscard]] bool terminate() {
        // Call this only after started() has returned true, because kill with -1 addresses every
        // process the caller may signal. If the signal cannot be sent, the id is kept for the
        // destructor.
        if (::kill(m_pid, SIGTERM) != 0) return false;
        int status = 0;
        const bool reaped = ::waitpid(m_pid, &status, 0) == m_pid;
        // Cleared after the wait, as the system may give the number to another process and the
        // destructor must not kill that one.
        m_pid = -1;
        // The status means something only if the child was reaped. WIFEXITED is false for a death
        // by the signal itself, so the program has to catch SIGTERM and exit with 0.
        return reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t m_pid = -1;
};

// The line the double prints once it listens.
std::optional<Json> printed_info(const fs::path& dir) {
    std::optional<Json> info;
    (void)test::eventually(
        [&] {
            // A line not yet written, or written in part, does not parse and is tried again. The
            // whole output is parsed at once, so it has to be a single JSON value.
            if (auto parsed = parse_json(test::read_all(dir / "stdout"))) info = *parsed;
            return info.has_value();
        },
        "the double to print where it listens");
    // Empty once the deadline has passed; both callers assert on it before reading a field.
    return info;
}

TEST(DoubleProgram, RunsStandaloneAndStopsOnSigterm) {
    test::TempDir dir;
    // Declared after dir and so destroyed before it: the process is gone by the time its folder is
    // removed.
    DoubleProcess double_process(dir.path(), {});
    ASSERT_TRUE(double_process.started());
    const std::optional<Json> info = printed_info(dir.path());
    ASSERT_TRUE(info.has_value());
    // Compared as parsed values, so spacing and key order do not matter.
    EXPECT_EQ(parse_json(test::read_all(dir.path() / "double.json")).value(), *info);
    CurlHttp http(CurlHttpSettings{(*info)["ca_file"].get<std::string>()});
    // The double's own endpoint makes a session for an address directly, without any sign-in,
    // which is enough to show that the process serves requests.
    HttpRequest request{HttpMethod::Post, (*info)["base_url"].get<std::string>() + "/_double/session",
                        {}, R"({"email":"x@example.com"})", {}};
    auto reply = (*http.client(HttpClientOptions{10s}))->send(request);
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_FALSE(parse_json(reply->body).value()["session_token"].get<std::string>().empty());

    EXPECT_TRUE(double_process.terminate());
}

// "--trial": the printed line also holds the code, which signs in; double.json stays the
// service file the program reads, without it.
TEST(DoubleProgram, TrialPrintsItsCodeAndKeepsItOutOfTheServiceFile) {
    test::TempDir dir;
    DoubleProcess double_process(dir.path(), {"--trial"});
    ASSERT_TRUE(double_process.started());
    const std::optional<Json> info = printed_info(dir.path());
    ASSERT_TRUE(info.has_value());
    // A missing key gives "" and fails the length check, with the printed line in the message.
    const std::string code = info->value("trial_code", "");
    EXPECT_EQ(code.size(), 6u) << info->dump();
    // The code is removed from a copy of the printed line, so equality demands both that
    // double.json lacks it and that the other fields agree.
    Json service_file = *info;
    service_file.erase("trial_code");
    EXPECT_EQ(parse_json(test::read_all(dir.path() / "double.json")).value(), service_file);

    CurlHttp http(CurlHttpSettings{(*info)["ca_file"].get<std::string>()});
    const Json login = {{"client_id", "windows_x"}, {"email", "anyone@example.com"}, {"platform", "windows"},
                        {"verification_code", code}};
    HttpRequest request{HttpMethod::Post, (*info)["base_url"].get<std::string>() + "/api/v1/auth/email/login",
                        {}, dump_compact(login), {}};
    auto reply = (*http.client(HttpClientOptions{10s}))->send(request);
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    // An address that requested no code signs in with the printed one, so the line holds the code
    // the running process accepts.
    EXPECT_EQ(parse_json(reply->body).value()["code"], 0) << reply->body;

    EXPECT_TRUE(double_process.terminate());
}

}  // namespace
}  // namespace qf
