// The stored session record (account/session_store): the credential store's secret as
// UTF-16LE bytes holding a JSON object. Whatever the store hands back, reading it fails or
// gives a session that is stored and read back equal.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "account/session_store.hpp"
#include "base/text.hpp"
#include "fuzz/fuzz_check.hpp"
#include "platform/fake/credential_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string secret(reinterpret_cast<const char*>(data), size);

    qf::FakeCredentialStore store;
    store.put_raw(qf::session_entry(), secret);
    auto session = qf::load_session(store);
    // The same bytes as the text of the record, as a sign-in reply holds it.
    (void)qf::parse_session(secret);
    if (!session) return 0;

    FUZZ_CHECK(qf::is_valid_utf8(session->session_token) && qf::is_valid_utf8(session->client_id) &&
               qf::is_valid_utf8(session->email) && qf::is_valid_utf8(session->user_id));
    auto stored_form = qf::parse_session(qf::session_stored_form(*session));
    FUZZ_CHECK(stored_form.has_value() && *stored_form == *session);

    qf::FakeCredentialStore again;
    if (!qf::store_session(again, *session)) return 0;  // over the store's limit
    auto reloaded = qf::load_session(again);
    FUZZ_CHECK(reloaded.has_value() && *reloaded == *session);
    FUZZ_CHECK(qf::stored_session_has_token(again, session->session_token));
    (void)qf::session_unexpired_at(session->session_token, session->expires_at, 1'700'000'000);
    return 0;
}
