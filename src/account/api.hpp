#pragma once
// What every request to the service shares: the base URL, a fresh client per request with
// the request's time limit, the signed-in headers, and the reply envelope with its reader.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/errcode.hpp"
#include "account/session_store.hpp"
#include "base/build_config.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/http.hpp"

namespace qf {

// Whole-request time limits of the service's requests.
struct ApiTimings {
    std::chrono::milliseconds account{180'000};    // e-mail, renewal, Google and Apple requests
    std::chrono::milliseconds stats{20'000};
    std::chrono::milliseconds promotion{20'000};
    std::chrono::milliseconds report{60'000};
};

// The service's address and the HTTP service that reaches it. Production uses the build's
// API base URL; tests point it at the service double.
class Api {
public:
    explicit Api(Http& http, std::string base_url = build::API_BASE_URL, ApiTimings timings = {})
        : m_http(http), m_base_url(std::move(base_url)), m_timings(timings) {}

    [[nodiscard]] const std::string& base_url() const { return m_base_url; }
    [[nodiscard]] const ApiTimings& timings() const { return m_timings; }
    // The base followed directly by `path` (which begins with a slash).
    [[nodiscard]] std::string url(std::string_view path) const { return m_base_url + std::string(path); }

    // The shared client of the account requests (a new one each time).
    [[nodiscard]] Result<std::unique_ptr<HttpClient>> http_client() const { return client_with_limit(m_timings.account); }
    [[nodiscard]] Result<std::unique_ptr<HttpClient>> client_with_limit(std::chrono::milliseconds limit) const {
        return m_http.client(HttpClientOptions{limit});
    }

    // At the program's end: every request to the service in flight ends now, and every later
    // one at once, so nothing waits for the service while the program ends.
    void end_requests() const { m_http.end_requests(); }

private:
    Http& m_http;
    std::string m_base_url;
    ApiTimings m_timings;
};

// "Authorization: Bearer <token>" and "X-Client-ID: <the session's client id>".
[[nodiscard]] std::vector<HttpHeader> signed_in_headers(const Session& session);

// The body of every reply.
struct Envelope {
    std::int32_t code = 0;
    std::optional<Json> data;  // absent or null: none
    std::string message;
};

// Strict: a key given twice, a missing or non-integer "code", a non-text "message" or a
// body that is not a JSON object makes it unreadable.
[[nodiscard]] Result<Envelope> parse_envelope(std::string_view body);

// The data of a reply whose content is not used (it must still be present).
[[nodiscard]] inline Result<Json> read_any_json(const Json& data) { return data; }

namespace detail {
[[nodiscard]] AppError unreadable_reply(std::string_view context, std::uint16_t status, const std::string& cause);
[[nodiscard]] AppError service_error(const Envelope& envelope, std::uint16_t status);
[[nodiscard]] AppError no_data(std::string_view context, std::uint16_t status);
}  // namespace detail

// Turns a reply into its payload or an AppError. The status line never decides: a reply is
// judged by its envelope, and the status is only kept for the error's message key.
template <class T>
[[nodiscard]] Result<T, AppError> read_envelope(const HttpResponse& reply, std::string_view context,
                                                Result<T> (*read_payload)(const Json&)) {
    auto envelope = parse_envelope(reply.body);
    if (!envelope) return fail(detail::unreadable_reply(context, reply.status, envelope.error()));
    // The payload is part of the envelope's shape: a malformed one makes the reply
    // unreadable even beside an error code.
    std::optional<T> payload;
    if (envelope->data) {
        auto read = read_payload(*envelope->data);
        if (!read) return fail(detail::unreadable_reply(context, reply.status, read.error()));
        payload.emplace(std::move(*read));
    }
    if (envelope->code != 0) return fail(detail::service_error(*envelope, reply.status));
    if (!payload) return fail(detail::no_data(context, reply.status));
    return std::move(*payload);
}

}  // namespace qf
