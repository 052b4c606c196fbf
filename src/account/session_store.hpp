#pragma once
// The signed-in Session, kept in the system's credential store and read afresh by every
// user: there is no copy in memory.
//
// Lock order: SIGN_IN_LOCK (sign_in_store.hpp) before SESSION_LOCK; SESSION_LOCK is taken
// before QuotaState, the recording-limit cache and the history lock (the stats readers hold
// it while they apply a reply); it is never held together with the RoundState lock and
// never across a network wait. Sign-out's delete may wait for the keyring's unlock prompt
// under it, so no holder runs on the main loop.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/clock.hpp"
#include "platform/credential_store.hpp"

namespace qf {

struct Session {
    std::string session_token;  // sent as "Authorization: Bearer <token>"
    std::string client_id;      // the id the service bound to this session ("X-Client-ID")
    std::int64_t expires_at = 0;  // Unix seconds
    std::string email;
    std::string user_id;

    bool operator==(const Session&) const = default;
};

// Whether a valid session is stored, as a caller has just read it.
enum class SignedIn { No, Yes };

inline constexpr const char* SESSION_SERVICE = "com.quillfen.desktop";
inline constexpr const char* SESSION_ACCOUNT = "session";
// The credential store keeps at most this many bytes of secret (1,280 UTF-16 code units).
inline constexpr std::size_t SESSION_SECRET_MAX_BYTES = 2560;

// Held around every change of the stored session: a compare-and-replace or
// compare-and-delete under it never undoes a change made by another holder. It guards no
// data; a poisoned lock is used as if healthy.
extern Guarded<std::monostate> SESSION_LOCK;

// A Session from JSON (the stored form, or inside a sign-in or renewal reply): the three
// required keys, optional "email" and "user_id", other keys ignored. Fails with a text.
[[nodiscard]] Result<Session> read_session_json(const Json& value);
// Parses the text of one JSON object (a key given twice is an error).
[[nodiscard]] Result<Session> parse_session(std::string_view text);
// Compact JSON with all five keys in ascending byte order.
[[nodiscard]] std::string session_stored_form(const Session& session);

[[nodiscard]] CredentialEntry session_entry();

// Replaces the stored secret. Fails with "store session: " and the store's text (also when
// the secret is over the store's limit; then nothing is written).
[[nodiscard]] Status store_session(CredentialStore& store, const Session& session);
// The stored record whatever its expiry; none for every failure (nothing is logged).
[[nodiscard]] std::optional<Session> load_session(CredentialStore& store);
// load_session, kept only while session_unexpired holds.
[[nodiscard]] std::optional<Session> load_valid_session(CredentialStore& store);
// Whether a record holding exactly this token is stored (expired or not).
[[nodiscard]] bool stored_session_has_token(CredentialStore& store, std::string_view token);
// Under SESSION_LOCK: stores `replacement` only while the stored record still holds
// `old_token`. True when it stored; false when the record had changed (nothing stored);
// the store_session error when writing failed.
[[nodiscard]] Result<bool> replace_session_if_token(CredentialStore& store, std::string_view old_token,
                                                    const Session& replacement);
// Deletes the stored record; every failure is ignored.
void delete_session(CredentialStore& store);
// delete_session under SESSION_LOCK; every failure is ignored.
void delete_session_locked(CredentialStore& store);
// Deletes the stored record under SESSION_LOCK (sign-out); nothing stored is success.
// Fails with the store's text.
[[nodiscard]] Status remove_session_locked(CredentialStore& store);

// A token that is not empty and an expiry later than now (signed comparison).
[[nodiscard]] bool session_unexpired(std::string_view token, std::int64_t expires_at);
[[nodiscard]] bool session_unexpired_at(std::string_view token, std::int64_t expires_at, std::uint64_t now_secs);

}  // namespace qf
