#pragma once
// What the two browser sign-ins share: the loopback listener the browser comes back to,
// the wait for that redirect and its answer pages, the random tokens, query encoding, the
// authorization address kept for reopening the browser, and the failure value.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "account/errcode.hpp"
#include "base/guarded.hpp"
#include "base/result.hpp"
#include "platform/loopback_listener.hpp"
#include "platform/url_opener.hpp"

namespace qf {

// A failure of a browser sign-in: one of the flow's own message keys, or an error from a
// service request, the installation client id or the session store.
struct SignInKey {
    std::string_view key;  // static text
    bool operator==(const SignInKey&) const = default;
};
using SignInError = std::variant<SignInKey, AppError>;

// The key itself, or the error's message.
[[nodiscard]] std::string sign_in_log_text(const SignInError& error);
// The key itself, or error_i18n_key of the error.
[[nodiscard]] std::string_view sign_in_message_key(const SignInError& error);

// The query of the redirect: absent and present-but-empty differ.
struct RedirectQuery {
    std::optional<std::string> code;
    std::optional<std::string> state;
    std::optional<std::string> ticket;
    std::optional<std::string> error;
    bool operator==(const RedirectQuery&) const = default;
};

inline constexpr std::string_view REDIRECT_ADDRESS_PREFIX = "http://127.0.0.1:";
inline constexpr std::size_t REQUEST_LINE_MAX_BYTES = 4096;

// The timings of one wait; the defaults are the program's.
struct RedirectWaitTimings {
    std::chrono::milliseconds wait{300'000};          // the whole wait, on the monotonic clock
    std::chrono::milliseconds read{10'000};           // one connection's request line
    std::chrono::milliseconds linger{1'000};          // draining an answered connection
};

struct BoundLoopback {
    std::unique_ptr<LoopbackListener> listener;
    std::string redirect_address;  // "http://127.0.0.1:" and the port, no trailing slash
};

// Key "error.signin_no_port" when no listener can be bound (the cause is dropped).
[[nodiscard]] Result<BoundLoopback, SignInError> bind_loopback(LoopbackNetwork& network);

// Whether a redirect is the one the flow waits for; every other request gets the failed
// page and the wait goes on.
using RedirectFilter = std::function<bool(const RedirectQuery&)>;

// The redirect's query carries a code, a ticket or an error.
[[nodiscard]] bool carries_outcome(const RedirectQuery& query);

// Serves the listener until a request that is a GET of a target whose query passes
// `decisive` (and carries a code, a ticket or an error), answering every request with a
// page in `locale`: the handoff page when the decisive query has a code or a ticket and no
// error, the failed page otherwise. Key "error.signin_timeout" when the wait runs out, Key
// "error.signin_rejected" when accepting fails, Key "error.signin_cancelled" when `stop`
// is requested first. The listener is closed when it returns.
[[nodiscard]] Result<RedirectQuery, SignInError> oauth_wait_with_timeout(std::unique_ptr<LoopbackListener> listener,
                                                                         std::string_view locale,
                                                                         const RedirectFilter& decisive,
                                                                         const RedirectWaitTimings& timings = {},
                                                                         std::stop_token stop = {});

// The request's target when its first line is "GET <target> ..."; none otherwise.
[[nodiscard]] std::optional<std::string> redirect_request_target(std::string_view request);
// The code, state, ticket and error of a target's query, each value decoded.
[[nodiscard]] RedirectQuery parse_redirect_query(std::string_view target);
// "%XX" to its byte, "+" to a blank, everything else as it is; then read as UTF-8 with
// each invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string decode_query_value(std::string_view value);

enum class AnswerPage { Handoff, Failed };
// The whole HTTP response of an answer page in the locale's language.
[[nodiscard]] std::string loopback_page_response(std::string_view locale, AnswerPage page);
// & < > and " as character references.
[[nodiscard]] std::string escape_html_text(std::string_view text);

// 64 lower-case hexadecimal digits from two random UUIDs; the random source's text when it
// fails.
[[nodiscard]] Result<std::string> random_hex_token();

// Unreserved bytes (A-Z a-z 0-9 - . _ ~) as they are, every other byte as "%XX".
[[nodiscard]] std::string percent_encode(std::string_view text);

// Whether an address may be handed to the browser: "https://", a host, and only printable
// ASCII without blanks (no white space or control characters that could split or disguise
// it), no user name in front of the host.
[[nodiscard]] bool is_browser_address(std::string_view address);

// The browser sign-in that opened the browser last. Only one waits at a time: the browser
// shows one sign-in page and the sign-in page has one button to open it again, so a newer
// sign-in ends the wait of the one before it.
struct PendingSignIn {
    std::string address;    // the authorization address it opened, for reopening the browser
    std::stop_source owner; // the sign-in's own; a stop ends its wait
};

// Its lock is held only to copy, set or clear it; a poisoned lock is used.
extern Guarded<std::optional<PendingSignIn>> PENDING_AUTH_URL;

// The pending authorization address, if any.
[[nodiscard]] std::optional<std::string> pending_auth_address();

// Keeps the address as the pending one of the sign-in `owner`, ends the wait of the
// sign-in that was pending before (the browser now shows this one), and opens the address
// with the URL opener. Key "error.signin_rejected" (nothing kept, ended or opened) when it
// is no browser address, Key "error.no_browser" when opening fails (the address stays
// pending until the flow ends).
[[nodiscard]] Result<void, SignInError> open_auth_browser(UrlOpener& opener, std::string_view address,
                                                          const std::stop_source& owner);

// Ends the pending address only while it is still the sign-in `owner`'s, so a sign-in that
// ends never takes away the address of a newer one.
void clear_pending_auth_url(const std::stop_source& owner);

// Ends the wait of the pending browser sign-in, if one waits: at the program's end, whose
// task runtime waits for the sign-in's command to end.
void stop_pending_sign_in();

}  // namespace qf
