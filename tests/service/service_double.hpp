#pragma once
// The service double: an HTTPS server on 127.0.0.1 that answers the service's whole API
// (e-mail code and login, renewal, account stats, the Google exchange with its PKCE check,
// the Apple web sign-in, promotion codes, diagnostic reports and "/polish"), records every
// request it receives, and lets a test script any reply or fault of any endpoint.
//
// Its certificate comes from a CA made when it starts; clients trust that CA through the
// file ca_file(). It runs in-process (tests) or as the program quillfen-service-double.

#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "service/multipart.hpp"

namespace qf::test {

using DoubleJson = nlohmann::json;

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    std::uint64_t connection = 0;  // which connection it came on (1 for the first one accepted)
    std::string body;            // decoded (chunked transfer undone); grows while it arrives
    bool chunked = false;        // sent with chunked transfer encoding
    bool body_complete = false;  // the whole body arrived
    bool cut_short = false;      // the connection ended before the body was whole (either side)
    std::vector<FormPart> parts;  // of a multipart body, once complete
    // Milliseconds since the head arrived, and the body bytes received by then.
    std::vector<std::pair<std::int64_t, std::size_t>> arrival;
    // When the head arrived, and when a script that stops reading stopped.
    std::chrono::steady_clock::time_point head_at;
    std::optional<std::chrono::steady_clock::time_point> stopped_reading_at;

    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
    // The body as JSON (null when it is not JSON).
    [[nodiscard]] DoubleJson json() const;
    [[nodiscard]] const FormPart* part(std::string_view name) const;
};

enum class Fault {
    None,
    Hang,              // read the whole request, never answer (until the client leaves or the double stops)
    StopReading,       // stop reading the body after `stop_reading_after` bytes and never answer
    CutBeforeReply,    // read the request, then drop the connection without a reply
    CutMidReply,       // send the head and half of the body, then drop the connection
    CutMidBody,        // drop the connection once `stop_reading_after` bytes of the body arrived
};

// One scripted reply. Unset members keep the endpoint's own behaviour, so a script can
// add only a delay, or only a status, to what the endpoint would answer.
struct Reply {
    std::optional<std::uint16_t> status;
    std::optional<std::int32_t> code;     // answer with an envelope of this code
    std::optional<DoubleJson> data;       // the envelope's data (with `code`)
    std::optional<std::string> message;   // the envelope's message (with `code`)
    std::optional<std::string> raw_body;  // answer with exactly these bytes (not JSON, no code, ...)
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;  // added to the reply (e.g. Location)
    std::chrono::milliseconds delay{0};  // before answering, after the request was read
    // When set, the answer also waits until the test opens this gate (open_gate): a reply
    // that comes exactly when the test says, however fast or slow the machine is.
    std::string gate;
    bool chunked = false;  // send the body with chunked transfer encoding, without a length
    Fault fault = Fault::None;
    std::size_t stop_reading_after = 0;  // StopReading and CutMidBody
    int times = 1;  // how many matching requests it serves; FOREVER keeps it

    static constexpr int FOREVER = INT_MAX;

    // Common scripts.
    static Reply with_fault(Fault f) {
        Reply r;
        r.fault = f;
        return r;
    }
    static Reply delayed(std::chrono::milliseconds d) {
        Reply r;
        r.delay = d;
        return r;
    }
    static Reply raw(std::string body, std::uint16_t status = 200) {
        Reply r;
        r.raw_body = std::move(body);
        r.status = status;
        return r;
    }
    static Reply error(std::int32_t error_code, std::string text = "scripted") {
        Reply r;
        r.code = error_code;
        r.message = std::move(text);
        return r;
    }
};

struct IssuedSession {
    std::string session_token;
    std::string client_id;
    std::int64_t expires_at = 0;
    std::string email;
    std::string user_id;
    [[nodiscard]] DoubleJson json() const;
};

struct Promotion {
    bool applicable = true;
    std::string next_action = "ss_redeem";
    DoubleJson effects = DoubleJson::array({{{"kind", "bonus_credits"}, {"credits", 100}, {"expires_after_days", 30}}});
};

struct ServiceDoubleOptions {
    std::uint16_t port = 0;             // 0: the system chooses
    int receive_buffer_bytes = 0;        // a small value lets a test fill the connection quickly
    std::chrono::seconds session_lifetime{30 * 24 * 3600};
    std::filesystem::path files_dir;     // where ca.pem goes; a fresh temporary folder when empty
    // A trial of the app without an account: one code, made when the double starts, signs in
    // any e-mail address (as often as asked), and "/polish" answers with how many seconds of
    // audio it received instead of the scripted text.
    bool trial = false;
};

class ServiceDouble {
public:
    explicit ServiceDouble(ServiceDoubleOptions options = {});
    ~ServiceDouble();  // stop()
    ServiceDouble(const ServiceDouble&) = delete;
    ServiceDouble& operator=(const ServiceDouble&) = delete;

    // Starts listening; false (with the reason in `error`) when it cannot.
    [[nodiscard]] bool start(std::string* error = nullptr);
    // Drops every connection (hung ones included) and joins every thread.
    void stop();

    [[nodiscard]] std::uint16_t port() const { return m_port; }
    [[nodiscard]] std::string base_url() const;  // https://127.0.0.1:<port>
    [[nodiscard]] const std::filesystem::path& ca_file() const { return m_ca_file; }
    [[nodiscard]] const std::string& ca_pem() const { return m_ca_pem; }
    // The sign-in code of the trial mode; empty otherwise.
    [[nodiscard]] const std::string& trial_code() const;

    // Scripts the next request(s) of that method and path; scripts of one endpoint queue up.
    void script(const std::string& method, const std::string& path, Reply reply);
    // The next `count` connections are accepted but their TLS handshake never completes.
    void hang_handshakes(int count);
    // The next `count` connections are reset as soon as they arrive.
    void refuse_connections(int count);

    // Requests received so far (the double's own control paths excluded).
    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    [[nodiscard]] std::vector<RecordedRequest> requests_to(const std::string& path) const;
    void clear_requests();
    // Waits until `count` requests to `path` have a complete body (or the time runs out).
    bool wait_for_requests(const std::string& path, std::size_t count, std::chrono::milliseconds timeout) const;
    // Waits until `ready` holds for the requests received so far (looked at whenever one
    // grows or a connection ends); false on timeout.
    bool wait_until(const std::function<bool(const std::vector<RecordedRequest>&)>& ready,
                    std::chrono::milliseconds timeout) const;

    // Accounts and sessions.
    IssuedSession issue_session(const std::string& email, const std::string& client_id = "double-client");
    void revoke(const std::string& token);
    void set_stats(const std::string& email, const DoubleJson& members);  // merged into the account's stats
    // Lets the answers that wait at this gate go, and every later one at it.
    void open_gate(const std::string& gate);
    [[nodiscard]] DoubleJson stats(const std::string& email) const;
    [[nodiscard]] std::optional<std::string> last_code(const std::string& email) const;
    [[nodiscard]] std::string user_id(const std::string& email);

    // Browser sign-ins: who "signs in" at the provider, or the error the provider reports.
    void set_google_account(const std::string& email, std::optional<std::string> error = std::nullopt);
    void set_apple_account(const std::string& email, std::optional<std::string> error = std::nullopt);

    void add_promotion(const std::string& code, Promotion promotion);
    void set_polished(const DoubleJson& data);  // the data of every successful "/polish" reply

    struct Impl;

private:
    [[nodiscard]] Status start_listening();

    ServiceDoubleOptions m_options;
    std::uint16_t m_port = 0;
    std::filesystem::path m_ca_file;
    std::filesystem::path m_owned_dir;
    std::string m_ca_pem;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace qf::test
