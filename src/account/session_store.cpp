/*
 * Keeps the signed-in session as a single secret in the credential store: compact JSON, encoded as
 * UTF-16LE. Loading reverses these steps strictly, and a failure at any of them counts as no
 * session. SESSION_LOCK makes a token check and the write or delete after it one step. Plain loads
 * do not take it, nor do store_session and delete_session, which are called here and at a
 * session's end with the lock already held.
 */
#include "account/session_store.hpp"

#include <limits>

#include "base/text.hpp"

namespace qf {

// Guards no value of its own, hence the monostate; it puts changes to the stored entry in order.
Guarded<std::monostate> SESSION_LOCK;

namespace {

Result<std::string> required_string(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return fail(std::string("missing field `") + key + "`");
    if (!it->is_string()) return fail(std::string("field `") + key + "` is not a string");
    return it->get<std::string>();
}

// A missing field gives empty text, but one of another type, null included, makes the whole
// session unreadable.
Result<std::string> optional_string(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::string();
    if (!it->is_string()) return fail(std::string("field `") + key + "` is not a string");
    return it->get<std::string>();
}

// Strict: an odd byte count or an unpaired surrogate makes the secret unreadable.
std::optional<std::string> decode_utf16le(std::string_view bytes) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        // The low byte comes first: 3D D8 gives D83D. The unsigned char casts keep a byte of 80 or
        // more from being sign-extended, which would spoil the other half.
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                              (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    for (std::size_t i = 0; i < units.size(); ++i) {
        char16_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
            // Steps over the low half just checked, which would otherwise count as unpaired: D83D
            // DE00 passes, DE00 alone does not.
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::nullopt;
        }
    }
    return utf16_to_utf8_lossy(units);
}

}  // namespace

Result<Session> read_session_json(const Json& value) {
    if (!value.is_object()) return fail("session is not an object");
    Session s;
    s.session_token = TRY(required_string(value, "session_token"));
    s.client_id = TRY(required_string(value, "client_id"));
    auto expires = value.find("expires_at");
    if (expires == value.end()) return fail("missing field `expires_at`");
    // is_number_integer also holds for unsigned numbers, and parsing stores non-negative ones as
    // unsigned, so parsed text comes this way only when negative. The next branch takes values up
    // to 9223372036854775807; one more is refused instead of wrapping to a negative time.
    if (expires->is_number_integer() && !expires->is_number_unsigned()) {
        s.expires_at = expires->get<std::int64_t>();
    } else if (expires->is_number_unsigned() &&
               expires->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        s.expires_at = static_cast<std::int64_t>(expires->get<std::uint64_t>());
    } else {
        return fail("field `expires_at` is not a signed 64-bit integer");
    }
    s.email = TRY(optional_string(value, "email"));
    s.user_id = TRY(optional_string(value, "user_id"));
    return s;
}

Result<Session> parse_session(std::string_view text) {
    return read_session_json(TRY(parse_json(text)));
}

std::string session_stored_form(const Session& session) {
    Json j = Json::object();
    j["client_id"] = session.client_id;
    j["email"] = session.email;
    j["expires_at"] = session.expires_at;
    j["session_token"] = session.session_token;
    j["user_id"] = session.user_id;
    return dump_compact(j);
}

CredentialEntry session_entry() { return CredentialEntry{SESSION_SERVICE, SESSION_ACCOUNT}; }

Status store_session(CredentialStore& store, const Session& session) {
    const CredentialEntry entry = session_entry();
    std::string secret = utf16le_bytes(utf8_to_utf16(session_stored_form(session)));
    if (secret.size() > SESSION_SECRET_MAX_BYTES) {
        return fail("store session: the secret is " + std::to_string(secret.size()) + " bytes, more than the " +
                    std::to_string(SESSION_SECRET_MAX_BYTES) + " the credential store keeps");
    }
    TRY_PREFIXED("store session: ", store.write(entry, secret));
    return {};
}

std::optional<Session> load_session(CredentialStore& store) {
    auto secret = store.read(session_entry());
    if (!secret || !*secret) return std::nullopt;
    auto text = decode_utf16le(**secret);
    if (!text) return std::nullopt;
    auto session = parse_session(*text);
    if (!session) return std::nullopt;
    return std::move(*session);
}

std::optional<Session> load_valid_session(CredentialStore& store) {
    auto session = load_session(store);
    if (!session || !session_unexpired(session->session_token, session->expires_at)) return std::nullopt;
    return session;
}

// Expiry is not looked at, so a refused token that has run out still matches. Takes no lock
// itself: a replacement and a session's end both call it while holding SESSION_LOCK.
bool stored_session_has_token(CredentialStore& store, std::string_view token) {
    auto session = load_session(store);
    return session && session->session_token == token;
}

Result<bool> replace_session_if_token(CredentialStore& store, std::string_view old_token,
                                      const Session& replacement) {
    auto guard = SESSION_LOCK.lock();
    // False means the stored session changed or went away meanwhile and nothing was written; a
    // failed write is an error instead.
    if (!stored_session_has_token(store, old_token)) return false;
    TRY(store_session(store, replacement));
    return true;
}

void delete_session(CredentialStore& store) { (void)store.remove(session_entry()); }

void delete_session_locked(CredentialStore& store) { (void)remove_session_locked(store); }

Status remove_session_locked(CredentialStore& store) {
    auto guard = SESSION_LOCK.lock();  // poisoned or not, the delete goes on
    return store.remove(session_entry());
}

// The session has run out in the very second it names: with now_secs 1000, an expires_at of 1000
// is expired and 1001 is not.
bool session_unexpired_at(std::string_view token, std::int64_t expires_at, std::uint64_t now_secs) {
    if (token.empty()) return false;
    // now_secs comes from a signed FILETIME, so it always fits.
    return expires_at > static_cast<std::int64_t>(now_secs);
}

bool session_unexpired(std::string_view token, std::int64_t expires_at) {
    return session_unexpired_at(token, expires_at, unix_now_secs());
}

}  // namespace qf
