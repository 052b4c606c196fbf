/*
 * Runs an HTTPS server on the loopback address that plays the app's service for tests. One thread
 * accepts connections and gives each its own thread, which reads a request, records it, waits or
 * fails as its script says, and answers from the script or from an endpoint found by method and
 * path. Test code and connection threads share one state behind a single mutex, and a condition
 * variable reports progress to waiting tests. Start creates the certificates and the listener
 * before it starts the accept thread; stop wakes blocked threads and waits for them to finish.
 */
#include "service/service_double.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <variant>

#include "base/result.hpp"
#include "service/audio_length.hpp"
#include "service/test_pki.hpp"

namespace qf::test {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> buffer(bytes);
    if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) std::abort();  // a test double: no fallback
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : buffer) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string random_digits(std::size_t count) {
    std::string out;
    while (out.size() < count) {
        unsigned char b = 0;
        if (RAND_bytes(&b, 1) != 1) std::abort();
        // 250 is the largest multiple of ten that fits in a byte, so dropping 250 to 255 gives
        // each digit the same 25 byte values. Without this, 0 to 5 would come up slightly more
        // often.
        if (b < 250) out.push_back(static_cast<char>('0' + b % 10));
    }
    return out;
}

// The form in which a PKCE S256 challenge is sent. The 32 digest bytes become 44 base64
// characters, of which the last is padding; the two characters that are special in URLs are
// swapped and the padding is cut, leaving 43.
std::string base64url_sha256(std::string_view text) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    // EVP_EncodeBlock also writes a terminating zero after the 44 characters, so the buffer needs
    // at least 45 bytes.
    unsigned char encoded[64] = {};
    int n = EVP_EncodeBlock(encoded, digest, 32);
    std::string out(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n));
    for (char& c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

// Decodes a query value: %2F becomes a slash and a plus becomes a space. A percent sign without
// two hex digits after it is kept as it stands rather than refused.
std::string percent_decode(std::string_view s) {
    std::string out;
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
            i += 2;
        } else if (s[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Leaves letters, digits and the four marks - . _ ~ alone and writes other bytes as uppercase hex,
// so a space becomes %20 and not a plus.
std::string percent_encode(std::string_view s) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

// The last occurrence wins: a=1&a=2 gives 2 for a. A piece without an equals sign is passed over,
// and the key is compared before any decoding, so a percent-encoded name does not match.
std::optional<std::string> query_param(std::string_view query, std::string_view key) {
    std::optional<std::string> found;
    std::size_t pos = 0;
    while (pos <= query.size()) {
        std::size_t amp = query.find('&', pos);
        std::string_view piece = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        std::size_t eq = piece.find('=');
        if (eq != std::string_view::npos && piece.substr(0, eq) == key) found = percent_decode(piece.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        pos = amp + 1;
    }
    return found;
}

std::int64_t now_unix() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Compact JSON in which invalid UTF-8 is replaced. Recorded bodies can hold raw audio, and the
// default error handling would throw on such bytes.
std::string dump(const DoubleJson& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// What the trial mode pastes: the length it read, to the hundredth of a second.
std::string trial_polished_text(double seconds) {
    char text[96];
    std::snprintf(text, sizeof text, "The local service received %.2f seconds of audio.", seconds);
    return text;
}

// What an endpoint answers.
struct Answer {
    Answer() = default;
    Answer(std::uint16_t s, std::string b, std::string type = "application/json")
        : status(s), body(std::move(b)), content_type(std::move(type)) {}
    std::uint16_t status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
};

// The HTTP status sits in the middle of a service code: 1040102 / 100 is 10401, and the remainder
// by 1000 is 401. A code that gives no status from 100 to 599 answers 500; the code 7, for
// example, gives 0.
std::uint16_t status_of_code(std::int32_t code) {
    if (code == 0) return 200;
    auto status = static_cast<std::uint16_t>((code / 100) % 1000);
    return status >= 100 && status <= 599 ? status : 500;
}

// The common JSON shape of the API answers. The data member is left out altogether when there is
// none, rather than sent as null.
Answer envelope(std::int32_t code, const std::optional<DoubleJson>& data, const std::string& message) {
    DoubleJson j = {{"code", code}, {"message", message}};
    if (data) j["data"] = *data;
    return Answer{status_of_code(code), dump(j)};
}
Answer ok(const DoubleJson& data) { return envelope(0, data, "ok"); }
Answer refuse(std::int32_t code, const std::string& message) { return envelope(code, std::nullopt, message); }

Answer redirect(const std::string& location) {
    Answer a{302, "<!doctype html><p>Redirecting</p>", "text/html; charset=utf-8"};
    a.headers.push_back({"Location", location});
    return a;
}

const char* fault_name(Fault f) {
    switch (f) {
        case Fault::None: return "none";
        case Fault::Hang: return "hang";
        case Fault::StopReading: return "stop_reading";
        case Fault::CutBeforeReply: return "cut_before_reply";
        case Fault::CutMidReply: return "cut_mid_reply";
        case Fault::CutMidBody: return "cut_mid_body";
    }
    return "none";
}

// Compares against fault_name, so the spellings live in one place. A new fault needs both a case
// there and an entry in this list, or control requests cannot name it.
std::optional<Fault> fault_from_name(std::string_view name) {
    for (Fault f : {Fault::None, Fault::Hang, Fault::StopReading, Fault::CutBeforeReply, Fault::CutMidReply,
                    Fault::CutMidBody}) {
        if (name == fault_name(f)) return f;
    }
    return std::nullopt;
}

// One user, created the first time an e-mail address is used. The stats are the very JSON that the
// stats endpoint returns, so tests can change or add members freely.
struct Account {
    std::string email;
    std::string user_id;
    DoubleJson stats;
    std::set<std::string> redeemed;  // normalized promotion codes
};

// What the authorization step keeps for the exchange step: the challenge that the verifier must
// hash to, the redirect address that must be repeated, and the e-mail that will be signed in.
struct GoogleGrant {
    std::string challenge;
    std::string redirect_uri;
    std::string email;
};

// Links the browser visit to the app that began it. The secret moves on into the ticket, so only a
// caller that knows it can redeem the ticket.
struct AppleAttempt {
    std::string device_secret;
    std::string return_target;
};

struct AppleTicket {
    std::string device_secret;
    std::string email;
};

}  // namespace

// Header names compare without regard to case. When a header is repeated, the first one in arrival
// order is returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (lower(n) == lower(name)) return v;
    }
    return std::nullopt;
}

// A body that does not parse gives a null JSON value instead of an exception, so a test can
// inspect any request.
DoubleJson RecordedRequest::json() const {
    DoubleJson j = DoubleJson::parse(body, nullptr, false);
    return j.is_discarded() ? DoubleJson() : j;
}

// The pointer leads into this record's own parts, so it is good only while the record lives and
// its parts are unchanged. Null means that no part has that name, which is also the case until the
// body is complete.
const FormPart* RecordedRequest::part(std::string_view name) const {
    for (const auto& p : parts) {
        if (p.name == name) return &p;
    }
    return nullptr;
}

DoubleJson IssuedSession::json() const {
    return {{"session_token", session_token},
            {"client_id", client_id},
            {"expires_at", expires_at},
            {"email", email},
            {"user_id", user_id}};
}

// The state behind the public class. The members above the mutex are set before the accept thread
// starts, so connection threads read them without locking. The helpers and endpoints below expect
// the mutex to be held and must not lock it themselves, since it is not recursive.
struct ServiceDouble::Impl {
    ServiceDoubleOptions options;
    std::string trial_code;  // set in the trial mode only
    std::string base_url;
    // The sockets are used with blocking calls only, so this context is never run; it is there
    // because asio sockets need one.
    net::io_context io;
    ssl::context tls{ssl::context::tls_server};
    std::unique_ptr<tcp::acceptor> acceptor;
    std::thread accept_thread;

    mutable std::mutex mutex;  // everything below
    // Signalled when a request's body record changes, when a connection thread ends and when the
    // double stops. Mutable, as the mutex is, so that the const waiting methods can use it.
    mutable std::condition_variable changed;
    bool stopping = false;
    // Connection threads are detached, so this count stands in for joining them: stop returns only
    // once it is back to zero.
    int active_connections = 0;
    // Sockets now being served, kept so that stop can shut them down and wake threads blocked in a
    // read or write.
    std::set<int> open_fds;
    int hang_handshakes = 0;
    int refuse_connections = 0;
    std::uint64_t connections = 0;  // accepted so far
    // Keyed by method and path without the query. Each queue is used from the front, and an absent
    // or empty queue means the normal endpoint answers.
    std::map<std::pair<std::string, std::string>, std::deque<Reply>> scripts;
    std::vector<RecordedRequest> requests;
    std::map<std::string, Account> accounts;  // by e-mail
    std::map<std::string, IssuedSession> sessions;  // by token
    // A revoked token stays in the session map as well; it is this set that makes authenticate
    // refuse it.
    std::set<std::string> revoked;
    // Names of gates that have been opened. Nothing takes a name out again, so a gate once open
    // lets later requests through too.
    std::set<std::string> open_gates;
    std::map<std::string, std::string> codes;  // e-mail to its pending code
    std::map<std::string, GoogleGrant> google_grants;  // by authorization code
    std::string google_email = "google-user@example.com";
    // When set, the authorization step sends the browser back with this error in place of a code.
    std::optional<std::string> google_error;
    std::map<std::string, AppleAttempt> apple_attempts;
    std::map<std::string, AppleTicket> apple_tickets;
    std::string apple_email = "apple-user@example.com";
    std::optional<std::string> apple_error;
    std::map<std::string, Promotion> promotions;  // by normalized code
    std::map<std::string, std::pair<std::string, Answer>> redemptions;  // code and answer by account and key
    DoubleJson polished = {{"polished_text", "Hello from the service double."},
                           {"pipeline_latency_ms", 42},
                           {"detected_language", "en"},
                           {"scenario", "dictation"}};

    // --- state helpers (mutex held) ---
    Account& account(const std::string& email) {
        // Finds or creates the account. References into a std::map stay valid when other entries
        // are added, so callers may keep the result while they go on changing state under the
        // lock.
        auto it = accounts.find(email);
        if (it != accounts.end()) return it->second;
        Account a;
        a.email = email;
        a.user_id = "user-" + random_hex(8);
        a.stats = {{"user_id", a.user_id},
                   {"credits_remaining", 100},
                   {"credits_unlimited", false},
                   {"credits_total", 100},
                   {"credits_restore_at", nullptr},
                   {"bonus_credits_remaining", 0},
                   {"bonus_credits_next_expiry", nullptr},
                   {"max_input_seconds", 60},
                   {"upload_audio_format", "ogg_opus"},
                   {"upload_streaming", true}};
        return accounts.emplace(email, std::move(a)).first->second;
    }

    // Adds a session beside those the address already has; older tokens go on working until they
    // expire or are revoked. The lifetime counts from now in whole seconds of the system clock.
    IssuedSession new_session(const std::string& email, const std::string& client_id) {
        Account& a = account(email);
        IssuedSession s{"qfs_" + random_hex(24), client_id, now_unix() + options.session_lifetime.count(), email,
                        a.user_id};
        sessions[s.session_token] = s;
        return s;
    }

    DoubleJson login_data(const IssuedSession& s) { return {{"session", s.json()}, {"user", {{"email", s.email}}}}; }

    // The session a signed-in request carries, or the refusal.
    std::variant<IssuedSession, Answer> authenticate(const RecordedRequest& req) {
        // The checks run from token to expiry to client, so a revoked session that has also
        // expired is reported as not accepted. The three codes differ but each maps to HTTP 401.
        auto auth = req.header("Authorization");
        if (!auth || !auth->starts_with("Bearer ")) return refuse(1040102, "sign in first");
        std::string token = auth->substr(7);
        auto it = sessions.find(token);
        if (it == sessions.end() || revoked.count(token)) return refuse(1040102, "session not accepted");
        // A session is already expired in the second named by expires_at, so a lifetime of zero
        // gives one that is refused at once.
        if (it->second.expires_at <= now_unix()) return refuse(1040104, "session expired");
        // The header is optional and compares unequal to the id when it is missing, so a request
        // without a client id is refused as well.
        if (req.header("X-Client-ID") != it->second.client_id) return refuse(1040103, "client id does not match");
        return it->second;
    }

    // Takes one use of the script at the front of the queue. With times at 2, the first call
    // leaves 1 and the second brings it to 0 and removes the entry. A script marked FOREVER is
    // never used up, so replies queued behind it are not reached. The empty Reply means that
    // nothing was scripted.
    Reply take_script(const std::string& method, const std::string& path) {
        auto it = scripts.find({method, path});
        if (it == scripts.end() || it->second.empty()) return Reply{};
        Reply r = it->second.front();
        if (it->second.front().times != Reply::FOREVER && --it->second.front().times <= 0) it->second.pop_front();
        return r;
    }

    // Answers a request of the service's API (mutex held).
    Answer handle(const RecordedRequest& req);
    Answer handle_control(const RecordedRequest& req);

    // The endpoints (mutex held).
    Answer email_send_code(const RecordedRequest& req);
    Answer email_login(const RecordedRequest& req);
    Answer refresh(const RecordedRequest& req);
    Answer user_stats(const RecordedRequest& req);
    Answer google_authorize(const RecordedRequest& req);
    Answer google_exchange(const RecordedRequest& req);
    Answer apple_start(const RecordedRequest& req);
    Answer apple_authorize(const RecordedRequest& req);
    Answer apple_redeem(const RecordedRequest& req);
    Answer promotion(const RecordedRequest& req);
    Answer diagnostic_report(const RecordedRequest& req);
    Answer polish(const RecordedRequest& req);
    Answer trial_polish(std::string_view audio) const;
};

namespace {

using Impl = ServiceDouble::Impl;

// Parses without exceptions; bad JSON and JSON that is not an object both give nothing, so
// endpoints need one test for a malformed request.
std::optional<DoubleJson> json_object(const RecordedRequest& req) {
    DoubleJson j = DoubleJson::parse(req.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

// True when all the keys are present as strings. Members beyond these are allowed, and the
// endpoints convert the named members to strings without further checks because of this test.
bool has_strings(const DoubleJson& j, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        if (!j.contains(k) || !j[k].is_string()) return false;
    }
    return true;
}

// Drops dashes and raises ASCII letters, so ab-12 and AB12 are the same code. Promotions are
// stored and looked up through this one form, so both sides must keep using it.
std::string normalize_code(std::string_view code) {
    std::string out;
    for (char c : code) {
        if (c == '-') continue;
        out.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return out;
}

}  // namespace

Answer Impl::email_send_code(const RecordedRequest& req) {
    auto body = json_object(req);
    if (!body || !has_strings(*body, {"client_id", "email", "locale", "platform"})) {
        return refuse(1040001, "malformed request");
    }
    std::string email = (*body)["email"];
    if (email.find('@') == std::string::npos) return refuse(1040004, "email address is not valid");
    // A new request replaces the code still pending for the address. In trial mode the fixed code
    // is stored as well, so lookups of the last code show the one that works.
    codes[email] = trial_code.empty() ? random_digits(6) : trial_code;
    return ok({{"expires_in", 600}});
}

Answer Impl::email_login(const RecordedRequest& req) {
    auto body = json_object(req);
    if (!body || !has_strings(*body, {"client_id", "email", "platform", "verification_code"})) {
        return refuse(1040001, "malformed request");
    }
    std::string email = (*body)["email"];
    if (!trial_code.empty()) {
        // The trial's one code, for any address, without a code asked for first.
        if ((*body)["verification_code"].get<std::string>() != trial_code) {
            return refuse(1040005, "code is wrong or expired");
        }
        return ok(login_data(new_session(email, (*body)["client_id"])));
    }
    // A wrong guess leaves the pending code in place for another try; only a successful login uses
    // it up.
    auto code = codes.find(email);
    if (code == codes.end() || code->second != (*body)["verification_code"].get<std::string>()) {
        return refuse(1040005, "code is wrong or expired");
    }
    codes.erase(code);
    return ok(login_data(new_session(email, (*body)["client_id"])));
}

Answer Impl::refresh(const RecordedRequest& req) {
    auto who = authenticate(req);
    if (auto* refusal = std::get_if<Answer>(&who)) return *refusal;
    // This refers to the copy inside who, not to the session map, so adding the new session cannot
    // disturb it. The old token is not revoked.
    const auto& old = std::get<IssuedSession>(who);
    return ok({{"session", new_session(old.email, old.client_id).json()}});
}

Answer Impl::user_stats(const RecordedRequest& req) {
    auto who = authenticate(req);
    if (auto* refusal = std::get_if<Answer>(&who)) return *refusal;
    return ok(account(std::get<IssuedSession>(who).email).stats);
}

Answer Impl::google_authorize(const RecordedRequest& req) {
    auto redirect_uri = query_param(req.query, "redirect_uri");
    auto state = query_param(req.query, "state");
    auto challenge = query_param(req.query, "code_challenge");
    // Only the code flow with an S256 challenge is served. Without a redirect address or state
    // there is no proper way back to the app, so the answer is an error page rather than a
    // redirect.
    if (!redirect_uri || !state || !challenge || query_param(req.query, "code_challenge_method") != "S256" ||
        query_param(req.query, "response_type") != "code") {
        return Answer{400, "<!doctype html><p>Bad authorization request</p>", "text/html; charset=utf-8"};
    }
    if (google_error) return redirect(*redirect_uri + "?error=" + percent_encode(*google_error) + "&state=" + percent_encode(*state));
    std::string code = "g_" + random_hex(16);
    // The e-mail is fixed now, so changing the configured account later does not affect a code
    // already handed out.
    google_grants[code] = GoogleGrant{*challenge, *redirect_uri, google_email};
    return redirect(*redirect_uri + "?code=" + code + "&state=" + percent_encode(*state));
}

Answer Impl::google_exchange(const RecordedRequest& req) {
    auto body = json_object(req);
    if (!body || !has_strings(*body, {"client_id", "code", "code_verifier", "platform", "redirect_uri"})) {
        return refuse(1040001, "malformed request");
    }
    auto grant = google_grants.find((*body)["code"]);
    if (grant == google_grants.end()) return refuse(1040001, "unknown authorization code");
    // Copied out because the entry is erased next. Erasing before the checks means that a failed
    // verifier or redirect address uses up the code too.
    GoogleGrant g = grant->second;
    google_grants.erase(grant);  // one use only
    // Only the caller that began the sign-in knows the verifier whose hash was sent earlier as the
    // challenge. This ties the exchange to the authorization request.
    if (base64url_sha256((*body)["code_verifier"].get<std::string>()) != g.challenge) {
        return refuse(1040001, "code_verifier does not match the challenge");
    }
    if ((*body)["redirect_uri"] != g.redirect_uri) return refuse(1040001, "redirect_uri does not match");
    return ok(login_data(new_session(g.email, (*body)["client_id"])));
}

Answer Impl::apple_start(const RecordedRequest& req) {
    auto body = json_object(req);
    if (!body || !has_strings(*body, {"client_id", "device_secret", "platform", "return_target"})) {
        return refuse(1040001, "malformed request");
    }
    std::string attempt = random_hex(16);
    apple_attempts[attempt] = AppleAttempt{(*body)["device_secret"], (*body)["return_target"]};
    // The app opens this address in a browser. The random attempt id is the one link between that
    // visit and the secret stored here.
    return ok({{"authorization_url", base_url + "/apple/authorize?attempt=" + attempt}});
}

Answer Impl::apple_authorize(const RecordedRequest& req) {
    auto attempt = apple_attempts.find(query_param(req.query, "attempt").value_or(""));
    if (attempt == apple_attempts.end()) {
        return Answer{400, "<!doctype html><p>Unknown sign-in attempt</p>", "text/html; charset=utf-8"};
    }
    // Copied before the erase, which makes the attempt good for a single visit, also when the
    // outcome is the configured error.
    AppleAttempt a = attempt->second;
    apple_attempts.erase(attempt);
    if (apple_error) return redirect(a.return_target + "?error=" + percent_encode(*apple_error));
    std::string ticket = "t_" + random_hex(16);
    apple_tickets[ticket] = AppleTicket{a.device_secret, apple_email};
    return redirect(a.return_target + "?ticket=" + ticket);
}

// Last step of the flow: the ticket came through the browser and the secret comes straight from
// the app, so both are needed. A wrong secret leaves the ticket in place, unlike a failed Google
// exchange, which uses up its code.
Answer Impl::apple_redeem(const RecordedRequest& req) {
    auto body = json_object(req);
    if (!body || !has_strings(*body, {"device_secret", "ticket"})) return refuse(1040001, "malformed request");
    auto ticket = apple_tickets.find((*body)["ticket"]);
    if (ticket == apple_tickets.end() || ticket->second.device_secret != (*body)["device_secret"].get<std::string>()) {
        return refuse(1040001, "ticket not valid for this device");
    }
    std::string email = ticket->second.email;
    apple_tickets.erase(ticket);
    // Here the client id is chosen by the service and not sent by the app. The app must take it
    // from the returned session and send it as X-Client-ID, or authenticate refuses its later
    // requests.
    return ok(login_data(new_session(email, "apple-" + random_hex(4))));
}

// Serves both preview and redeem and tells them apart by the end of the path. Preview changes
// nothing and needs no idempotency key. Redeem may add credits, so it remembers its answers.
Answer Impl::promotion(const RecordedRequest& req) {
    auto who = authenticate(req);
    if (auto* refusal = std::get_if<Answer>(&who)) return *refusal;
    auto body = json_object(req);
    if (!body || !has_strings(*body, {"code", "distribution_channel", "platform"}) ||
        (*body)["platform"] != "windows" ||
        ((*body)["distribution_channel"] != "quillfen" && (*body)["distribution_channel"] != "test")) {
        return refuse(5040001, "malformed request");
    }
    std::string code = normalize_code((*body)["code"].get<std::string>());
    // The limit of 128 counts the code as sent, dashes included. A code made only of dashes is
    // empty once normalized and is refused here.
    if (code.empty() || (*body)["code"].get<std::string>().size() > 128) return refuse(5040001, "malformed code");
    auto promotion = promotions.find(code);
    if (req.path.ends_with("/preview")) {
        if (promotion == promotions.end()) return refuse(5042201, "code unavailable");
        return ok({{"applicable", promotion->second.applicable},
                   {"effects", promotion->second.effects},
                   {"next_action", promotion->second.next_action}});
    }
    auto key = req.header("Idempotency-Key");
    if (!key || key->empty()) return refuse(5040001, "Idempotency-Key missing");
    Account& a = account(std::get<IssuedSession>(who).email);
    // A key replays its first answer for the same account and code, and only for them.
    const std::string scoped_key = a.email + "\n" + *key;
    // This comes before the code is looked up, so a retry of a successful redemption gets its
    // first answer back instead of being told that the code was already redeemed. The same key
    // with another code is a conflict, HTTP 409.
    if (auto earlier = redemptions.find(scoped_key); earlier != redemptions.end()) {
        if (earlier->second.first != code) return refuse(5040901, "Idempotency-Key reused for another code");
        return earlier->second.second;
    }
    Answer answer;
    if (promotion == promotions.end() || !promotion->second.applicable) {
        answer = refuse(5042201, "code unavailable");
    } else if (a.redeemed.count(code)) {
        answer = refuse(5040901, "already redeemed");
    } else {
        std::int64_t credits = 0;
        // An effect without a credits member counts as zero. Effects of 30 and 20 credits on a
        // balance of 5 leave 55.
        for (const auto& e : promotion->second.effects) credits += e.value("credits", std::int64_t{0});
        a.stats["bonus_credits_remaining"] = a.stats.value("bonus_credits_remaining", std::int64_t{0}) + credits;
        a.redeemed.insert(code);
        answer = ok({{"state", "applied"}});
    }
    // Refusals from the block above are stored too, so repeating a key returns the old refusal
    // even if the promotion has become available since. Requests refused before that block leave
    // no entry.
    redemptions[scoped_key] = {code, answer};
    return answer;
}

Answer Impl::diagnostic_report(const RecordedRequest& req) {
    // Reports may come from users who are not signed in. If a session is sent, though, it has to
    // be a valid one.
    if (req.header("Authorization")) {
        auto who = authenticate(req);
        if (auto* refusal = std::get_if<Answer>(&who)) return *refusal;
    }
    auto report = json_object(req);
    // The five strings and the environment object make six members, so the size test refuses a
    // report that carries anything more.
    if (!report || !has_strings(*report, {"app_version", "build", "log", "note", "platform"}) ||
        !report->contains("environment") || !(*report)["environment"].is_object() || report->size() != 6) {
        return refuse(1040001, "malformed report");
    }
    std::string code = "QF-" + random_hex(4);
    std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return ok({{"report_code", code}});
}

Answer Impl::polish(const RecordedRequest& req) {
    auto who = authenticate(req);
    if (auto* refusal = std::get_if<Answer>(&who)) return *refusal;
    if (!multipart_boundary(req.header("Content-Type").value_or(""))) return refuse(1040001, "not a form");
    // The parts were split when the body was complete, before this endpoint ran. An audio part
    // that is present but empty is refused like a missing one.
    const FormPart* audio = req.part("audio");
    if (!audio || audio->data.empty()) return refuse(3040001, "no audio");
    if (!trial_code.empty()) return trial_polish(audio->data);
    return ok(polished);
}

Answer Impl::trial_polish(std::string_view audio) const {
    const std::optional<double> seconds = audio_seconds(audio);
    if (!seconds) return refuse(3040001, "audio is neither 16-bit PCM WAV nor Ogg/Opus");
    // Works on a copy, so the configured answer keeps its own text and the other members are
    // passed on unchanged.
    DoubleJson data = polished;
    data["polished_text"] = trial_polished_text(*seconds);
    return ok(data);
}

// The service's endpoints by method and path.
struct Route {
    const char* method;
    const char* path;
    // A pointer to a member function, called on the Impl that holds the state. One endpoint may
    // stand behind several paths, as the promotion one does.
    Answer (Impl::*endpoint)(const RecordedRequest&);
};
const Route ROUTES[] = {
    {"POST", "/api/v1/auth/email/send-code", &Impl::email_send_code},
    {"POST", "/api/v1/auth/email/login", &Impl::email_login},
    {"POST", "/api/v1/auth/refresh", &Impl::refresh},
    {"GET", "/api/v1/user/stats", &Impl::user_stats},
    {"GET", "/o/oauth2/v2/auth", &Impl::google_authorize},
    {"POST", "/api/v1/auth/google/desktop/exchange", &Impl::google_exchange},
    {"POST", "/api/v1/auth/apple/web/start", &Impl::apple_start},
    {"GET", "/apple/authorize", &Impl::apple_authorize},
    {"POST", "/api/v1/auth/apple/web/redeem", &Impl::apple_redeem},
    {"POST", "/api/v1/billing/promotion-codes/preview", &Impl::promotion},
    {"POST", "/api/v1/billing/promotion-codes/redeem", &Impl::promotion},
    {"POST", "/api/v1/diagnostic-reports", &Impl::diagnostic_report},
    {"POST", "/polish", &Impl::polish},
};

Answer Impl::handle(const RecordedRequest& req) {
    for (const Route& route : ROUTES) {
        // Both method and path must match exactly, so a known path with another method gets the
        // same 404 as an unknown path.
        if (req.method == route.method && req.path == route.path) return (this->*route.endpoint)(req);
    }
    return Answer{404, "not found", "text/plain"};
}

// The double's own control paths for tests that run it as a program.
Answer Impl::handle_control(const RecordedRequest& req) {
    const std::string& p = req.path;
    // A missing or malformed body counts as an empty object, so the branches below fall back to
    // their defaults instead of refusing the request.
    auto body = json_object(req).value_or(DoubleJson::object());
    // Lists the record in the order the request heads arrived. Parts show only the size of their
    // data, since the raw body is listed next to them.
    if (req.method == "GET" && p == "/_double/requests") {
        DoubleJson list = DoubleJson::array();
        for (const auto& r : requests) {
            DoubleJson parts = DoubleJson::array();
            for (const auto& part : r.parts) {
                parts.push_back({{"name", part.name},
                                 {"file_name", part.file_name ? DoubleJson(*part.file_name) : DoubleJson()},
                                 {"content_type", part.content_type ? DoubleJson(*part.content_type) : DoubleJson()},
                                 {"size", part.data.size()}});
            }
            list.push_back({{"method", r.method},
                            {"path", r.path},
                            {"query", r.query},
                            {"headers", r.headers},
                            {"body", r.body},
                            {"body_complete", r.body_complete},
                            {"chunked", r.chunked},
                            {"parts", parts}});
        }
        return Answer{200, dump(list)};
    }
    if (req.method == "POST" && p == "/_double/script") {
        Reply r;
        // Members left out of the reply stay unset, and that matters: apply_script decides from
        // what is set whether the endpoint still runs.
        const DoubleJson reply = body.value("reply", DoubleJson::object());
        if (reply.contains("status")) r.status = reply["status"].get<std::uint16_t>();
        if (reply.contains("code")) r.code = reply["code"].get<std::int32_t>();
        if (reply.contains("data")) r.data = reply["data"];
        if (reply.contains("message")) r.message = reply["message"].get<std::string>();
        if (reply.contains("raw_body")) r.raw_body = reply["raw_body"].get<std::string>();
        r.content_type = reply.value("content_type", r.content_type);
        for (const auto& [name, value] : reply.value("headers", DoubleJson::object()).items()) {
            r.headers.push_back({name, value.get<std::string>()});
        }
        r.delay = std::chrono::milliseconds(reply.value("delay_ms", 0));
        r.chunked = reply.value("chunked", false);
        // An unknown fault name is treated as no fault and not reported.
        r.fault = fault_from_name(reply.value("fault", "none")).value_or(Fault::None);
        r.stop_reading_after = reply.value("stop_reading_after", std::size_t{0});
        // Zero or a negative number asks for a reply that never runs out; without the member the
        // reply is used once.
        r.times = reply.value("times", 1) <= 0 ? Reply::FOREVER : reply.value("times", 1);
        scripts[{body.value("method", "POST"), body.value("path", "")}].push_back(r);
        return Answer{200, "{}"};
    }
    if (req.method == "GET" && p == "/_double/code") {
        auto it = codes.find(query_param(req.query, "email").value_or(""));
        if (it == codes.end()) return Answer{404, "{}"};
        return Answer{200, dump({{"code", it->second}})};
    }
    if (req.method == "POST" && p == "/_double/session") {
        return Answer{200, dump(new_session(body.value("email", "user@example.com"),
                                            body.value("client_id", "double-client"))
                                    .json())};
    }
    if (req.method == "POST" && p == "/_double/stats") {
        Account& a = account(body.value("email", ""));
        // Merges the given members over the existing ones, so members not named keep their values.
        // The answer shows the merged result.
        a.stats.update(body.value("members", DoubleJson::object()));
        return Answer{200, dump(a.stats)};
    }
    if (req.method == "POST" && p == "/_double/promotion") {
        Promotion promotion;
        promotion.applicable = body.value("applicable", promotion.applicable);
        promotion.next_action = body.value("next_action", promotion.next_action);
        if (body.contains("effects")) promotion.effects = body["effects"];
        promotions[normalize_code(body.value("code", ""))] = std::move(promotion);
        return Answer{200, "{}"};
    }
    // Forgets recorded requests and pending scripts only. Accounts, sessions, codes and promotions
    // live on.
    if (req.method == "POST" && p == "/_double/reset") {
        requests.clear();
        scripts.clear();
        return Answer{200, "{}"};
    }
    return Answer{404, "not found", "text/plain"};
}

namespace {

// Waits until the double stops, the peer leaves or `deadline` passes. True when it may go on.
bool wait_on_connection(Impl& impl, int fd, std::optional<Clock::time_point> deadline) {
    // Waits in slices of 20 ms, so a stop is noticed soon without a wake-up of its own. Without a
    // deadline the result can only be false. The lock is released before polling, so other
    // connections are not held up.
    for (;;) {
        {
            std::lock_guard lock(impl.mutex);
            if (impl.stopping) return false;
        }
        if (deadline && Clock::now() >= deadline) return true;
        // Asks only for the peer closing its side. Unread data therefore does not end the wait,
        // which matters when the script has stopped reading on purpose. The error and hang-up
        // events are reported by poll without being asked for.
        pollfd p{fd, POLLRDHUP, 0};
        int waited = ::poll(&p, 1, 20);
        if (waited > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) return false;
    }
}

// Waits until the test opens `gate`; false when the connection or the double ended first.
bool wait_for_gate(Impl& impl, int fd, const std::string& gate) {
    for (;;) {
        {
            // The lock must end with this block, because wait_on_connection takes the same mutex.
            // Looking at the gate first means that one opened before the request arrived costs no
            // wait.
            std::lock_guard lock(impl.mutex);
            if (impl.open_gates.contains(gate)) return true;
        }
        if (!wait_on_connection(impl, fd, Clock::now() + std::chrono::milliseconds(20))) return false;
    }
}

// Shuts down the TCP connection beneath TLS, so the peer sees it end without a TLS closing
// message. The descriptor stays open and is closed by the socket that owns it.
void drop_connection(int fd) { ::shutdown(fd, SHUT_RDWR); }

// Picks the answer in order: a raw body, then a scripted code, then the real endpoint. A script
// that sets only a status or headers still runs the endpoint with all its effects, and the status
// then replaces the one it gave. The mutex is needed only for the endpoint, since the script is
// this request's own copy.
Answer apply_script(Impl& impl, const Reply& script, const RecordedRequest& req, bool control) {
    Answer answer;
    if (script.raw_body) {
        answer = Answer{script.status.value_or(200), *script.raw_body, script.content_type};
    } else if (script.code) {
        answer = envelope(*script.code, script.data, script.message.value_or(*script.code == 0 ? "ok" : "scripted"));
        if (script.status) answer.status = *script.status;
    } else {
        std::lock_guard lock(impl.mutex);
        answer = control ? impl.handle_control(req) : impl.handle(req);
        if (script.status) answer.status = *script.status;
    }
    for (const auto& h : script.headers) answer.headers.push_back(h);
    return answer;
}

// A connection the double answers, and the position of its request in the record.
struct Exchange {
    RecordedRequest record;
    Reply script;
    bool control = false;  // one of the double's own paths: not recorded, never scripted
    // Position in the shared record, through which the body reader updates the request while it
    // arrives. It has no meaning for control requests, which are not recorded.
    std::size_t index = 0;
    Clock::time_point head_at;
};

// Connections the double was told to refuse or to leave in their handshake: false when this
// one was, and it is done with.
bool accept_connection(Impl& impl, tcp::socket& socket, std::uint64_t& number) {
    const int fd = socket.native_handle();
    bool refuse = false;
    bool hang_handshake = false;
    {
        std::lock_guard lock(impl.mutex);
        // Numbers start at 1 and also count connections that are then refused or left hanging.
        // Each request carries its connection's number, so tests can tell whether a connection was
        // reused.
        number = ++impl.connections;
        // Refusals are used up before hanging handshakes. With one of each set, the first
        // connection is reset and the second hangs.
        if (impl.refuse_connections > 0) {
            --impl.refuse_connections;
            refuse = true;
        } else if (impl.hang_handshakes > 0) {
            --impl.hang_handshakes;
            hang_handshake = true;
        }
    }
    if (refuse) {
        // A reset at once, as a service that does not take the connection answers.
        linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        // With lingering on and a time of zero, closing sends a TCP reset instead of the normal
        // end of a connection.
        beast::error_code ec;
        socket.close(ec);
        return false;
    }
    if (hang_handshake) {
        // Ends when the client gives up or the double stops. The caller then returns, and the
        // socket closes with it.
        wait_on_connection(impl, fd, std::nullopt);
        return false;
    }
    return true;
}

// Reads a request's head and records it (with the script it takes). False when the
// connection ended.
bool read_request_head(Impl& impl, beast::ssl_stream<tcp::socket>& stream, beast::flat_buffer& buffer,
                       http::request_parser<http::string_body>& parser, std::uint64_t connection, Exchange& exchange) {
    beast::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec) return false;
    exchange.head_at = Clock::now();
    RecordedRequest& record = exchange.record;
    record.head_at = exchange.head_at;
    const auto& head = parser.get();
    record.method = std::string(head.method_string());
    record.target = std::string(head.target());
    std::size_t q = record.target.find('?');
    // Without a question mark q is npos, and the substring is the whole target. Scripts and routes
    // match on this path, so the query never affects them.
    record.path = record.target.substr(0, q);
    record.query = q == std::string::npos ? "" : record.target.substr(q + 1);
    for (const auto& field : head) record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    record.chunked = parser.chunked();
    record.connection = connection;
    exchange.control = record.path.starts_with("/_double/");
    if (!exchange.control) {
        // Taking the script and adding the record under one lock keeps the two in step: with two
        // requests to one path at once, the first one recorded gets the first script. It happens
        // before the body is read because some faults act during the body.
        std::lock_guard lock(impl.mutex);
        exchange.script = impl.take_script(record.method, record.path);
        exchange.index = impl.requests.size();
        impl.requests.push_back(record);
    }
    return true;
}

// What became of a request's body.
enum class BodyEnd { Complete, PeerGone, StoppedReading, Cut };

// Reads the body as it arrives, updating the record after every read, unless the script
// stops reading or cuts the connection after some bytes.
BodyEnd read_request_body(Impl& impl, beast::ssl_stream<tcp::socket>& stream, beast::flat_buffer& buffer,
                          http::request_parser<http::string_body>& parser, Exchange& exchange) {
    // Publishes progress to waiting tests. Each arrival entry holds the milliseconds since the
    // head and the total bytes so far, not the size of the latest piece: pieces of 100 and 50
    // bytes give 100 and then 150. The parts are split only from a complete body.
    auto update = [&](bool complete, bool cut_short = false) {
        if (exchange.control) return;
        std::lock_guard lock(impl.mutex);
        RecordedRequest& r = impl.requests[exchange.index];
        r.cut_short = cut_short;
        r.body = parser.get().body();
        r.arrival.emplace_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - exchange.head_at).count(), r.body.size());
        if (complete) {
            r.body_complete = true;
            if (auto boundary = multipart_boundary(r.header("Content-Type").value_or(""))) {
                r.parts = parse_multipart(r.body, *boundary);
            }
        }
        impl.changed.notify_all();
    };
    const Fault fault = exchange.script.fault;
    while (!parser.is_done()) {
        // Tested before each read, so a limit of zero acts before any body byte is taken. Data
        // comes in pieces, so the body may already be past the limit when this is noticed. A body
        // that ends first is complete and the fault does not act.
        if ((fault == Fault::StopReading || fault == Fault::CutMidBody) &&
            parser.get().body().size() >= exchange.script.stop_reading_after) {
            if (fault == Fault::StopReading) {
                if (!exchange.control) {
                    std::lock_guard lock(impl.mutex);
                    impl.requests[exchange.index].stopped_reading_at = Clock::now();
                }
                return BodyEnd::StoppedReading;
            }
            update(false, true);
            return BodyEnd::Cut;
        }
        beast::error_code ec;
        http::read_some(stream, buffer, parser, ec);
        update(false, ec.failed());
        if (ec) return BodyEnd::PeerGone;
    }
    // Runs for a request without a body too, as the loop is then skipped. Waiting tests are thus
    // told of each recorded request that completes.
    update(true);
    if (exchange.control) {
        exchange.record.body = parser.get().body();
    } else {
        std::lock_guard lock(impl.mutex);
        // The exchange held only the head until now. Endpoints read the body and parts from this
        // copy, so they do not depend on the shared record afterwards.
        exchange.record = impl.requests[exchange.index];
    }
    return BodyEnd::Complete;
}

// Writes the answer, or the scripted half of one. False when the connection is done.
bool write_answer(beast::ssl_stream<tcp::socket>& stream, int fd, const Answer& answer, const Reply& script,
                  bool keep_alive) {
    beast::error_code ec;
    if (script.fault == Fault::CutMidReply) {
        std::ostringstream head;
        // Written by hand because the library would send a message whose length fits. The header
        // promises the full length and half the body follows: for 100 bytes, 50 are sent before
        // the connection drops.
        head << "HTTP/1.1 " << answer.status << " X\r\nContent-Type: " << answer.content_type
             << "\r\nContent-Length: " << answer.body.size() << "\r\n\r\n"
             << answer.body.substr(0, answer.body.size() / 2);
        net::write(stream, net::buffer(head.str()), ec);
        drop_connection(fd);
        return false;
    }
    http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
    res.set(http::field::server, "quillfen-service-double");
    res.set(http::field::content_type, answer.content_type);
    // Inserting keeps headers of the same name side by side, so a script can send one header
    // several times.
    for (const auto& [name, value] : answer.headers) res.insert(name, value);
    res.body() = answer.body;
    res.keep_alive(keep_alive);
    res.prepare_payload();
    if (script.chunked) res.chunked(true);  // drops Content-Length
    http::write(stream, res, ec);
    if (ec) return false;
    if (!res.keep_alive()) {
        // Ends TLS properly with its closing message, in contrast to the faults that cut the
        // connection.
        stream.shutdown(ec);
        return false;
    }
    return true;
}

// One request after its body: the script's delay and faults, then the answer. False when
// the connection is done.
bool answer_request(Impl& impl, beast::ssl_stream<tcp::socket>& stream, int fd, const Exchange& exchange,
                    bool keep_alive) {
    // The order is fixed: delay, then gate, then the faults, then the answer. The endpoint runs
    // only in the last step, so a hung or cut request is recorded but does not change accounts or
    // sessions.
    const Reply& script = exchange.script;
    if (script.delay.count() > 0 && !wait_on_connection(impl, fd, Clock::now() + script.delay)) return false;
    if (!script.gate.empty() && !wait_for_gate(impl, fd, script.gate)) return false;
    if (script.fault == Fault::Hang) {
        wait_on_connection(impl, fd, std::nullopt);
        return false;
    }
    if (script.fault == Fault::CutBeforeReply) {
        drop_connection(fd);
        return false;
    }
    const Answer answer = apply_script(impl, script, exchange.record, exchange.control);
    return write_answer(stream, fd, answer, script, keep_alive);
}

// The life of one connection on its own thread. Returning from here destroys the stream and closes
// the socket, so the early returns need no clean-up of their own. The descriptor number taken at
// the top stays the same when the socket moves into the stream.
void serve(Impl& impl, tcp::socket socket) {
    const int fd = socket.native_handle();
    std::uint64_t connection = 0;
    if (!accept_connection(impl, socket, connection)) return;
    beast::ssl_stream<tcp::socket> stream(std::move(socket), impl.tls);
    beast::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) return;
    // Lives outside the loop because a read may take in bytes of the next request, which must
    // still be there for the next round.
    beast::flat_buffer buffer;
    for (;;) {
        // A parser handles a single message, so each request on a kept connection gets a new one.
        // The limit of 512 MiB replaces the library's much smaller default for requests, which a
        // long upload would exceed.
        http::request_parser<http::string_body> parser;
        parser.body_limit(512ull * 1024 * 1024);
        Exchange exchange;
        if (!read_request_head(impl, stream, buffer, parser, connection, exchange)) return;
        switch (read_request_body(impl, stream, buffer, parser, exchange)) {
            case BodyEnd::Complete:
                break;
            case BodyEnd::PeerGone:
                return;
            case BodyEnd::StoppedReading:
                // The connection stays open and unread, so the client's sending stalls once the
                // buffers between the two are full.
                wait_on_connection(impl, fd, std::nullopt);
                return;
            case BodyEnd::Cut:
                drop_connection(fd);
                return;
        }
        if (!answer_request(impl, stream, fd, exchange, parser.get().keep_alive())) return;
    }
}

}  // namespace

ServiceDouble::ServiceDouble(ServiceDoubleOptions options) : m_options(std::move(options)), m_impl(std::make_unique<Impl>()) {
    m_impl->options = m_options;
    // Drawn once, here, so the code can be read before the double starts and stays the same for
    // its lifetime.
    if (m_options.trial) m_impl->trial_code = random_digits(6);
}

const std::string& ServiceDouble::trial_code() const { return m_impl->trial_code; }

// Stopping twice is harmless, so a test may stop the double itself before it is destroyed.
ServiceDouble::~ServiceDouble() { stop(); }

namespace {

// The CA file the clients trust, in `dir` or in a fresh temporary folder (then `owned_dir`).
Status write_ca_file(const std::filesystem::path& dir_option, const std::string& ca_pem, std::filesystem::path& ca_file,
                     std::filesystem::path& owned_dir) {
    std::filesystem::path dir = dir_option;
    if (dir.empty()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillfen-double-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters in the string, so the pattern
        // itself is the path afterwards.
        if (!::mkdtemp(pattern.data())) return fail("cannot make a temporary folder");
        dir = pattern;
        // Marks the folder as the double's own, to be removed on stop. A folder given in the
        // options is not marked and stays.
        owned_dir = dir;
    }
    ca_file = dir / "ca.pem";
    std::ofstream out(ca_file, std::ios::binary | std::ios::trunc);
    out << ca_pem;
    if (!out) return fail("cannot write " + ca_file.string());
    return {};
}

Status set_up_tls(ssl::context& tls, const TestPki& pki) {
    beast::error_code ec;
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    // The certificate goes in before the key, so that OpenSSL can check the key against it. An
    // error from either ends the start with its message.
    tls.use_certificate_chain(net::buffer(pki.server_cert_pem), ec);
    if (!ec) tls.use_private_key(net::buffer(pki.server_key_pem), ssl::context::pem, ec);
    if (ec) return fail(ec.message());
    return {};
}

// Listens on 127.0.0.1; the receive buffer set here is what accepted connections get.
Status listen_on_loopback(tcp::acceptor& acceptor, const ServiceDoubleOptions& options) {
    beast::error_code ec;
    // Port 0 lets the system pick a free one, which is why the caller reads the port back from the
    // listener. From here on each step runs only if the ones before it succeeded, and the first
    // error is reported.
    tcp::endpoint endpoint(net::ip::address_v4::loopback(), options.port);
    acceptor.open(endpoint.protocol(), ec);
    // Lets a double that is started again on a fixed port bind it while old connections are still
    // timing out.
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec && options.receive_buffer_bytes > 0) {
        acceptor.set_option(net::socket_base::receive_buffer_size(options.receive_buffer_bytes), ec);
    }
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail(ec.message());
    return {};
}

// Accepts until the double stops; each connection is served on a thread of its own.
void accept_connections(Impl& impl) {
    for (;;) {
        tcp::socket socket(impl.io);
        beast::error_code accept_ec;
        impl.acceptor->accept(socket, accept_ec);
        // The stop test and the registration share one lock. Either stop finds this socket in the
        // set and shuts it down, or this loop sees that the double is stopping; no connection
        // slips between the two.
        std::unique_lock lock(impl.mutex);
        if (impl.stopping) return;
        if (accept_ec) continue;
        const int fd = socket.native_handle();
        impl.open_fds.insert(fd);
        ++impl.active_connections;
        lock.unlock();
        std::thread([&impl, fd, s = std::move(socket)]() mutable {
            serve(impl, std::move(s));
            // Signalled with the lock held, so stop, which needs the lock to see the count reach
            // zero, cannot go on before the notification is done.
            std::lock_guard done(impl.mutex);
            impl.open_fds.erase(fd);
            --impl.active_connections;
            impl.changed.notify_all();
        }).detach();
    }
}

}  // namespace

Status ServiceDouble::start_listening() {
    std::string pki_error;
    // The random suffix gives each run a CA with a name of its own, so certificates of different
    // doubles are not mistaken for one another.
    auto pki = make_test_pki("Quillfen test CA " + random_hex(4), &pki_error);
    if (!pki) return fail("test PKI: " + pki_error);
    m_ca_pem = pki->ca_cert_pem;
    TRY(write_ca_file(m_options.files_dir, m_ca_pem, m_ca_file, m_owned_dir));
    Impl& impl = *m_impl;
    TRY_PREFIXED("TLS setup: ", set_up_tls(impl.tls, *pki));
    impl.acceptor = std::make_unique<tcp::acceptor>(impl.io);
    TRY_PREFIXED("listen: ", listen_on_loopback(*impl.acceptor, m_options));
    // The port must be known before the base address is built, and both before the accept thread
    // starts, because endpoints put the address into their answers without further setup.
    m_port = impl.acceptor->local_endpoint().port();
    impl.base_url = base_url();
    impl.accept_thread = std::thread([&impl] { accept_connections(impl); });
    return {};
}

// The error text is written only on failure and only if the caller passed somewhere to put it.
bool ServiceDouble::start(std::string* error) {
    auto started = start_listening();
    if (!started && error) *error = started.error();
    return started.has_value();
}

void ServiceDouble::stop() {
    Impl& impl = *m_impl;
    {
        std::lock_guard lock(impl.mutex);
        // A second stop, or one on a double that never came to make its listener, has nothing to
        // wake or wait for.
        if (impl.stopping || !impl.acceptor) {
            impl.stopping = true;
            return;
        }
        // Set before any socket is shut down, so threads that wake up find the flag and leave
        // instead of going on.
        impl.stopping = true;
        for (int fd : impl.open_fds) ::shutdown(fd, SHUT_RDWR);
        impl.changed.notify_all();
    }
    ::shutdown(impl.acceptor->native_handle(), SHUT_RDWR);  // wakes the blocked accept
    // The accept thread ends first, so no new connection can appear while the remaining ones are
    // being counted down.
    if (impl.accept_thread.joinable()) impl.accept_thread.join();
    {
        std::unique_lock lock(impl.mutex);
        // The wait releases the lock, which the connection threads need in order to sign off. The
        // listener and the shared state may go only after they have done so.
        impl.changed.wait(lock, [&] { return impl.active_connections == 0; });
    }
    beast::error_code ec;
    impl.acceptor->close(ec);
    if (!m_owned_dir.empty()) {
        std::error_code remove_ec;
        std::filesystem::remove_all(m_owned_dir, remove_ec);
    }
}

std::string ServiceDouble::base_url() const { return "https://127.0.0.1:" + std::to_string(m_port); }

// Appends to the queue, so replies are used in the order they were scripted. The path is given
// without a query.
void ServiceDouble::script(const std::string& method, const std::string& path, Reply reply) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->scripts[{method, path}].push_back(std::move(reply));
}

// Sets the number still to come; it replaces an earlier count and does not add to it, so zero
// cancels.
void ServiceDouble::hang_handshakes(int count) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->hang_handshakes = count;
}

void ServiceDouble::refuse_connections(int count) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->refuse_connections = count;
}

// Returns a copy, so the caller can look through it without the lock while connections go on
// recording.
std::vector<RecordedRequest> ServiceDouble::requests() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->requests;
}

std::vector<RecordedRequest> ServiceDouble::requests_to(const std::string& path) const {
    std::lock_guard lock(m_impl->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : m_impl->requests) {
        if (r.path == path) out.push_back(r);
    }
    return out;
}

void ServiceDouble::clear_requests() {
    std::lock_guard lock(m_impl->mutex);
    m_impl->requests.clear();
}

// Counts requests whose whole body has arrived, including those from before the call. A test that
// waits for one more must ask for the new total or clear the record first. False means that the
// time ran out.
bool ServiceDouble::wait_for_requests(const std::string& path, std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, timeout, [&] {
        std::size_t n = 0;
        for (const auto& r : m_impl->requests) n += (r.path == path && r.body_complete) ? 1 : 0;
        return n >= count;
    });
}

// The condition runs with the mutex held, so it must judge by the list it is given. Calling the
// double's own locking methods from inside it would deadlock.
bool ServiceDouble::wait_until(const std::function<bool(const std::vector<RecordedRequest>&)>& ready,
                               std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, timeout, [&] { return ready(m_impl->requests); });
}

// Signs a user in without any login request, for tests that start from a signed-in app.
IssuedSession ServiceDouble::issue_session(const std::string& email, const std::string& client_id) {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->new_session(email, client_id);
}

void ServiceDouble::revoke(const std::string& token) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->revoked.insert(token);
}

// May be called before or after the request arrives. Waiting connections look for the gate about
// every 20 ms, so no signal is sent.
void ServiceDouble::open_gate(const std::string& gate) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->open_gates.insert(gate);
}

void ServiceDouble::set_stats(const std::string& email, const DoubleJson& members) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->account(email).stats.update(members);
}

// Asking about an address not seen before creates its account with the starting values, even
// though the method is const.
DoubleJson ServiceDouble::stats(const std::string& email) const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->account(email).stats;
}

// Nothing is returned when no code was asked for, or when a normal login has already used it up.
std::optional<std::string> ServiceDouble::last_code(const std::string& email) const {
    std::lock_guard lock(m_impl->mutex);
    auto it = m_impl->codes.find(email);
    if (it == m_impl->codes.end()) return std::nullopt;
    return it->second;
}

std::string ServiceDouble::user_id(const std::string& email) {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->account(email).user_id;
}

// Passing no error clears an earlier one. The setting is read when the browser reaches the
// authorization page, so it must be in place by then.
void ServiceDouble::set_google_account(const std::string& email, std::optional<std::string> error) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->google_email = email;
    m_impl->google_error = std::move(error);
}

void ServiceDouble::set_apple_account(const std::string& email, std::optional<std::string> error) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->apple_email = email;
    m_impl->apple_error = std::move(error);
}

void ServiceDouble::add_promotion(const std::string& code, Promotion promotion) {
    std::lock_guard lock(m_impl->mutex);
    // Stored in normalized form, so adding a code that differs only in dashes or ASCII case
    // replaces the earlier promotion.
    m_impl->promotions[normalize_code(code)] = std::move(promotion);
}

void ServiceDouble::set_polished(const DoubleJson& data) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->polished = data;
}

}  // namespace qf::test
