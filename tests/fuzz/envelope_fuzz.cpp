// The service's reply envelope (account/api) and every payload reader behind it
// (account/payloads, account/quota, the polish reply): a reply is its payload or an error,
// never a crash, and a session a reply carries is stored and read back equal.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "account/api.hpp"
#include "account/payloads.hpp"
#include "account/quota.hpp"
#include "account/session_store.hpp"
#include "account/sign_in/loopback_redirect.hpp"
#include "fuzz/fuzz_check.hpp"
#include "platform/fake/credential_store.hpp"
#include "upload/polish_upload.hpp"

namespace {

constexpr std::uint16_t STATUSES[] = {0, 200, 400, 401, 413, 429, 500, 502, 503};

// The same reply read with one payload reader; checks what the envelope alone decides.
template <class T>
qf::Result<T, qf::AppError> read_with(const std::string& body, const qf::Result<qf::Envelope>& envelope,
                                      qf::Result<T> (*reader)(const qf::Json&)) {
    auto read = qf::read_envelope<T>(qf::HttpResponse{200, {}, body}, "fuzz", reader);
    if (!envelope) {
        FUZZ_CHECK(!read);
        FUZZ_CHECK(read.error().kind == qf::ErrorKind::Transport && read.error().code == 0);
        FUZZ_CHECK(read.error().message.starts_with("fuzz response: "));
    } else if (envelope->code != 0 && !read) {
        // A service error keeps the code, unless the payload beside it is malformed.
        FUZZ_CHECK(read.error().code == envelope->code || read.error().code == 0);
    } else if (envelope->code != 0) {
        FUZZ_CHECK(false);  // an error code never gives a payload
    }
    if (read) FUZZ_CHECK(envelope && envelope->code == 0 && envelope->data);
    if (!read) {
        for (std::uint16_t status : STATUSES) {
            qf::AppError error = read.error();
            error.status = status;
            FUZZ_CHECK(!qf::error_i18n_key(error).empty());
        }
    }
    return read;
}

// A session from the service goes into the credential store and comes back unchanged.
void check_session_stored(const qf::Session& session) {
    qf::FakeCredentialStore store;
    if (!qf::store_session(store, session)) return;  // over the store's limit: refused, nothing kept
    auto loaded = qf::load_session(store);
    FUZZ_CHECK(loaded.has_value());
    FUZZ_CHECK(*loaded == session);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const auto envelope = qf::parse_envelope(body);

    (void)read_with(body, envelope, qf::read_any_json);
    if (auto quota = read_with(body, envelope, qf::read_quota); quota && quota->credits_restore_at) {
        (void)qf::parse_rfc3339_utc(*quota->credits_restore_at);
    }
    if (auto login = read_with(body, envelope, qf::read_login_data)) check_session_stored(login->session);
    if (auto refresh = read_with(body, envelope, qf::read_refresh_data)) check_session_stored(refresh->session);
    // The address a sign-in would open in the browser.
    if (auto start = read_with(body, envelope, qf::read_start_data)) {
        const std::string& address = start->authorization_url;
        if (qf::is_browser_address(address)) {
            FUZZ_CHECK(address.size() > 8);
            for (char c : address) FUZZ_CHECK(c > ' ' && c <= '~');
        }
    }
    (void)read_with(body, envelope, qf::read_preview);
    (void)read_with(body, envelope, qf::read_redemption);
    (void)read_with(body, envelope, qf::read_report_receipt);
    auto polished = read_with(body, envelope, qf::read_polished);
    auto polish_reply = qf::read_polish_reply(qf::HttpResponse{200, {}, body});
    FUZZ_CHECK(polished.has_value() == polish_reply.has_value());
    if (polished) FUZZ_CHECK(*polished == *polish_reply);
    return 0;
}
