/*
 * Provides what the browser sign-ins share: the loopback listener and its pages, redirect parsing,
 * random tokens, address checks and the record of the pending attempt. A wait answers each
 * request, reduces it to a RedirectQuery and ends at the first one that carries an outcome and
 * passes the caller's filter. PENDING_AUTH_URL links the threads: opening a browser records the
 * address with its owner's stop source, and a later attempt or stop_pending_sign_in uses that
 * source to end the wait. Its lock is held only to read or change the record, never while stopping
 * an attempt or opening a browser.
 */
#include "account/sign_in/loopback_redirect.hpp"

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "state/i18n.hpp"

namespace qf {

// Empty when no attempt has an address to reopen. The owner is compared as a stop source, and
// copies of one source are equal because they share a stop state.
Guarded<std::optional<PendingSignIn>> PENDING_AUTH_URL;

namespace {

constexpr std::string_view FAVICON_PATH = "/favicon.ico";

// Line feed is absent because the request line has been cut at the first one before this is used.
bool is_request_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Gives -1 for anything but a hex digit, so callers test the sign before using the value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A host name or IPv4 address, or an IPv6 literal in brackets, optionally with a port.
bool is_host_and_port(std::string_view authority) {
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        // Refuses a missing bracket and the empty literal "[]", where the closing bracket is at
        // index 1.
        if (close == std::string_view::npos || close == 1) return false;
        for (char c : authority.substr(1, close - 1)) {
            if (hex_value(c) < 0 && c != ':' && c != '.') return false;
        }
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
            if (port.empty()) return false;
        }
        // The bracketed part is checked already; clearing the host lets the common loop below pass
        // over it and leaves only the port to test.
        host = {};
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        // Splits at the first colon, so "a:b:1" leaves the port "b:1", which the digit test
        // refuses. User information such as "me@host" fails on the "@".
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (port.empty() || host.empty()) return false;
    } else if (host.empty()) {
        return false;
    }
    for (char c : host) {
        if (!is_alnum(c) && c != '-' && c != '.') return false;
    }
    for (char c : port) {
        if (c < '0' || c > '9') return false;
    }
    return port.size() <= 5;
}

}  // namespace

std::string sign_in_log_text(const SignInError& error) {
    if (const auto* key = std::get_if<SignInKey>(&error)) return std::string(key->key);
    return std::get<AppError>(error).message;
}

// A SignInKey is a message key already; an AppError has to be mapped to one.
std::string_view sign_in_message_key(const SignInError& error) {
    if (const auto* key = std::get_if<SignInKey>(&error)) return key->key;
    return error_i18n_key(std::get<AppError>(error));
}

Result<BoundLoopback, SignInError> bind_loopback(LoopbackNetwork& network) {
    auto listener = network.listen();
    if (!listener) return fail(SignInError(SignInKey{"error.signin_no_port"}));
    BoundLoopback bound;
    // The port is read before the listener is moved out of the result.
    bound.redirect_address = std::string(REDIRECT_ADDRESS_PREFIX) + std::to_string((*listener)->port());
    bound.listener = std::move(*listener);
    return bound;
}

// Presence counts, not content: "?code=" holds an empty code and still is an outcome, while
// "?state=x" alone is not.
bool carries_outcome(const RedirectQuery& query) {
    return query.code.has_value() || query.ticket.has_value() || query.error.has_value();
}

// Takes the first two words of the first line: "GET /?code=a HTTP/1.1" gives "/?code=a", and what
// follows is ignored. Another method, or fewer than two words, gives none. The views point into
// the local text, hence the copy on return.
std::optional<std::string> redirect_request_target(std::string_view request) {
    const std::string text = utf8_lossy(request);
    std::string_view line(text);
    if (const auto feed = line.find('\n'); feed != std::string_view::npos) line = line.substr(0, feed);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view pieces[2];
    std::size_t count = 0;
    std::size_t at = 0;
    while (count < 2) {
        while (at < line.size() && is_request_blank(line[at])) ++at;
        if (at == line.size()) break;
        std::size_t end = at;
        while (end < line.size() && !is_request_blank(line[end])) ++end;
        pieces[count++] = line.substr(at, end - at);
        at = end;
    }
    if (count < 2 || pieces[0] != "GET") return std::nullopt;
    return std::string(pieces[1]);
}

std::string decode_query_value(std::string_view value) {
    std::string bytes;
    bytes.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // An escape needs two hex digits after the percent sign; otherwise the sign stays as it
        // is. "a%2Bb+c" becomes "a+b c": the decoded plus is not looked at again.
        if (c == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 && hex_value(value[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2]));
            i += 2;
        } else if (c == '+') {
            bytes += ' ';
        } else {
            bytes += c;
        }
    }
    // UTF-8 is checked only after all bytes are joined, since one character may span several
    // escapes, as in "%C3%A9".
    return utf8_lossy(bytes);
}

// Keys are compared undecoded and unknown ones skipped, as are pieces without "=". When a key is
// repeated the last value wins: "?code=a&code=b" gives "b".
RedirectQuery parse_redirect_query(std::string_view target) {
    RedirectQuery query;
    const auto mark = target.find('?');
    if (mark == std::string_view::npos) return query;
    std::string_view rest = target.substr(mark + 1);
    for (;;) {
        const auto amp = rest.find('&');
        const std::string_view piece = rest.substr(0, amp);
        if (const auto eq = piece.find('='); eq != std::string_view::npos) {
            const std::string_view key = piece.substr(0, eq);
            std::optional<std::string>* field = key == "code"     ? &query.code
                                                : key == "state"  ? &query.state
                                                : key == "error"  ? &query.error
                                                : key == "ticket" ? &query.ticket
                                                                  : nullptr;
            if (field) *field = decode_query_value(piece.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return query;
}

// One pass over the input, so the ampersands it writes are not escaped a second time.
std::string escape_html_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string loopback_page_response(std::string_view locale, AnswerPage page) {
    const std::string text = lookup_translation(
        locale, page == AnswerPage::Handoff ? "signin.browser_handoff" : "signin.browser_failed");
    std::string body =
        "<!doctype html><html><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>Quillfen</title></head>"
        "<body style=\"font-family:system-ui,sans-serif;display:flex;align-items:center;justify-content:center;"
        "height:100vh;margin:0;color:#111\"><p style=\"font-size:1rem\">";
    // Catalog texts are ours, but a page never takes text in as markup.
    body += escape_html_text(text);
    body += "</p></body></html>";
    std::string response =
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: text/html; charset=utf-8\r\n"
        "Content-Length: ";
    // Counts bytes, not characters, as HTTP requires, so the body must be complete before the
    // header is built.
    response += std::to_string(body.size());
    response += "\r\nConnection: close\r\n\r\n";
    response += body;
    return response;
}

Result<RedirectQuery, SignInError> oauth_wait_with_timeout(std::unique_ptr<LoopbackListener> listener,
                                                           std::string_view locale, const RedirectFilter& decisive,
                                                           const RedirectWaitTimings& timings, std::stop_token stop) {
    LoopbackServeOptions options;
    options.stop = std::move(stop);
    // Fixed once for the whole wait: stray requests do not extend it.
    options.deadline = std::chrono::steady_clock::now() + timings.wait;
    options.read_timeout = timings.read;
    options.max_line_bytes = REQUEST_LINE_MAX_BYTES;
    options.linger = timings.linger;

    // Built once because each stray request gets it as well as a failed sign-in.
    const std::string failed_page = loopback_page_response(locale, AnswerPage::Failed);
    std::optional<RedirectQuery> outcome;
    auto served = listener->serve(options, [&](std::string_view request) -> LoopbackAnswer {
        // A stray request (the address typed by hand, a page's icon, a probe of the port, a
        // redirect that is not this attempt's) is answered and the wait goes on.
        auto target = redirect_request_target(request);
        if (!target || target->starts_with(FAVICON_PATH)) return {failed_page, LoopbackVerdict::Continue};
        RedirectQuery query = parse_redirect_query(*target);
        // A query with nothing to report never reaches the caller's filter.
        if (!carries_outcome(query) || !decisive(query)) return {failed_page, LoopbackVerdict::Continue};
        // Worked out before the query is moved away. A redirect with both a code and an error gets
        // the failure page.
        const bool handoff = !query.error && (query.code || query.ticket);
        outcome = std::move(query);
        return {handoff ? loopback_page_response(locale, AnswerPage::Handoff) : failed_page, LoopbackVerdict::Done};
    });
    // The listener is given up before the result is examined, so no path below keeps it.
    listener.reset();
    if (!served) {
        switch (served.error()) {
            case LoopbackServeError::TimedOut: return fail(SignInError(SignInKey{"error.signin_timeout"}));
            case LoopbackServeError::Stopped: return fail(SignInError(SignInKey{"error.signin_cancelled"}));
            case LoopbackServeError::AcceptFailed: break;
        }
        return fail(SignInError(SignInKey{"error.signin_rejected"}));
    }
    // Covers a serve that ended without error although no request was accepted as decisive.
    if (!outcome) return fail(SignInError(SignInKey{"error.signin_rejected"}));
    return std::move(*outcome);
}

// Joins two independent random values; if either draw fails there is no token at all, never a half
// one.
Result<std::string> random_hex_token() {
    std::string first = TRY(random_uuid_v4_hex());
    return first + TRY(random_uuid_v4_hex());
}

std::string percent_encode(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            // The cast keeps bytes above 127 from being negative, which would make the table index
            // negative. Byte 0xC3 gives index 12 and then 3, hence "%C3"; a space becomes "%20".
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += HEX[byte >> 4];
            out += HEX[byte & 15];
        }
    }
    return out;
}

bool is_browser_address(std::string_view address) {
    constexpr std::string_view SCHEME = "https://";
    if (address.size() <= SCHEME.size() || !equal_ignoring_ascii_case(address.substr(0, SCHEME.size()), SCHEME)) {
        return false;
    }
    for (char c : address) {
        // Works whether char is signed or not: a byte above 127 is either negative, and so below
        // the blank, or greater than "~".
        if (c <= ' ' || c > '~') return false;  // blanks, controls, DEL and every non-ASCII byte
    }
    const std::string_view rest = address.substr(SCHEME.size());
    return is_host_and_port(rest.substr(0, rest.find_first_of("/?#")));
}

std::optional<std::string> pending_auth_address() {
    auto pending = PENDING_AUTH_URL.lock();  // poisoned or not, it is used
    if (!*pending) return std::nullopt;
    return (*pending)->address;
}

Result<void, SignInError> open_auth_browser(UrlOpener& opener, std::string_view address,
                                           const std::stop_source& owner) {
    // Checked before the record is touched, so a refused address neither replaces nor stops a
    // waiting attempt.
    if (!is_browser_address(address)) return fail(SignInError(SignInKey{"error.signin_rejected"}));
    std::optional<std::stop_source> replaced;
    {
        auto pending = PENDING_AUTH_URL.lock();  // poisoned or not, it is used
        // An attempt that opens another address for itself has the same owner and must not stop
        // itself.
        if (*pending && (*pending)->owner != owner) replaced = (*pending)->owner;
        *pending = PendingSignIn{std::string(address), owner};
    }
    // request_stop runs registered callbacks on this thread, so it is called after the lock is
    // released; a callback that took the lock would otherwise deadlock.
    if (replaced) replaced->request_stop();
    // On failure the record stays in place until the attempt's caller clears it with
    // clear_pending_auth_url.
    if (auto opened = opener.open(address); !opened) return fail(SignInError(SignInKey{"error.no_browser"}));
    return {};
}

// Does nothing when the record is empty or belongs to another attempt, so it can be called after
// any outcome.
void clear_pending_auth_url(const std::stop_source& owner) {
    auto pending = PENDING_AUTH_URL.lock();  // poisoned or not, it is used
    if (*pending && (*pending)->owner == owner) pending->reset();
}

// Only asks the attempt to stop and leaves its record alone; the attempt removes that itself once
// its wait returns. The copied source shares the stop state, so it still works if the record is
// cleared in between.
void stop_pending_sign_in() {
    std::optional<std::stop_source> owner;
    {
        auto pending = PENDING_AUTH_URL.lock();  // poisoned or not, it is used
        if (*pending) owner = (*pending)->owner;
    }
    if (owner) owner->request_stop();
}

}  // namespace qf
