// The loopback listener's requests (account/sign_in/loopback_redirect): what a browser, or
// anything else on this machine, sends to the port a browser sign-in waits on. The bytes
// are cut into requests as the listener cuts them (a line, at most its line limit) and
// served through the sign-in's own wait; the request line and query decoding are checked
// on their own too.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "account/sign_in/loopback_redirect.hpp"
#include "base/text.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

// A listener whose connections each send one piece of the input.
class InputListener final : public qf::LoopbackListener {
public:
    explicit InputListener(std::string_view input) : m_input(input) {}
    std::uint16_t port() const override { return 41234; }
    qf::Result<void, qf::LoopbackServeError> serve(const qf::LoopbackServeOptions& options,
                                                   const qf::LoopbackHandler& handler) override {
        std::string_view rest = m_input;
        while (!rest.empty()) {
            std::size_t cut = std::min(rest.find('\n'), rest.size() - 1) + 1;
            cut = std::min(cut, options.max_line_bytes);
            const qf::LoopbackAnswer answer = handler(rest.substr(0, cut));
            check_response(answer.response);
            if (answer.verdict == qf::LoopbackVerdict::Done) return {};
            rest.remove_prefix(cut);
        }
        return qf::fail(qf::LoopbackServeError::TimedOut);
    }

private:
    static void check_response(std::string_view response) {
        FUZZ_CHECK(response.starts_with("HTTP/1.1 200 OK\r\n"));
        const auto head_end = response.find("\r\n\r\n");
        FUZZ_CHECK(head_end != std::string_view::npos);
        const std::string_view length_name = "Content-Length: ";
        const auto length_at = response.find(length_name);
        FUZZ_CHECK(length_at != std::string_view::npos && length_at < head_end);
        const std::string_view body = response.substr(head_end + 4);
        FUZZ_CHECK(response.substr(length_at + length_name.size()).starts_with(std::to_string(body.size()) + "\r\n"));
    }

    std::string_view m_input;
};

constexpr std::string_view EXPECTED_STATE = "fuzz-state";

void check_query(const qf::RedirectQuery& query) {
    for (const auto* field : {&query.code, &query.state, &query.ticket, &query.error}) {
        if (*field) FUZZ_CHECK(qf::is_valid_utf8(**field));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // The pieces on their own.
    if (auto target = qf::redirect_request_target(input)) {
        FUZZ_CHECK(qf::is_valid_utf8(*target) && !target->empty());
        for (char c : *target) FUZZ_CHECK(c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f');
        check_query(qf::parse_redirect_query(*target));
    }
    check_query(qf::parse_redirect_query(input));
    const std::string decoded = qf::decode_query_value(input);
    FUZZ_CHECK(qf::is_valid_utf8(decoded));
    const std::string repaired = qf::utf8_lossy(input);
    FUZZ_CHECK(qf::decode_query_value(qf::percent_encode(input)) == repaired);
    const std::string escaped = qf::escape_html_text(decoded);
    FUZZ_CHECK(escaped.find_first_of("<>\"") == std::string::npos);

    // The whole wait, as a sign-in that expects EXPECTED_STATE runs it.
    auto outcome = qf::oauth_wait_with_timeout(
        std::make_unique<InputListener>(input), "en",
        [](const qf::RedirectQuery& query) { return query.state == EXPECTED_STATE; });
    if (outcome) {
        FUZZ_CHECK(outcome->state == EXPECTED_STATE);
        FUZZ_CHECK(qf::carries_outcome(*outcome));
        check_query(*outcome);
    } else {
        FUZZ_CHECK(qf::sign_in_message_key(outcome.error()) == "error.signin_timeout");
    }
    return 0;
}
