/*
 * Builds the headers of a signed-in request, reads a reply body into an Envelope and shapes the
 * errors for replies that yield no payload. read_envelope drives it: parse_envelope first, then
 * unreadable_reply for a bad shape, service_error for a nonzero code, or no_data for code zero
 * without data. No state is kept between calls.
 */
#include "account/api.hpp"

#include <limits>

namespace qf {

std::vector<HttpHeader> signed_in_headers(const Session& session) {
    return {{"Authorization", "Bearer " + session.session_token}, {"X-Client-ID", session.client_id}};
}

Result<Envelope> parse_envelope(std::string_view body) {
    const Json j = TRY(parse_json(body));
    if (!j.is_object()) return fail("the reply is not a JSON object");
    Envelope e;
    auto code = j.find("code");
    if (code == j.end()) return fail("missing field `code`");
    bool fits = false;
    // Unsigned comes first because is_number_integer also holds for unsigned values, and a huge
    // one would wrap when read as int64. 2147483648 fails here; 0.0 or "0" enters neither branch
    // and leaves `fits` false.
    if (code->is_number_unsigned()) {
        fits = code->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    } else if (code->is_number_integer()) {
        auto v = code->get<std::int64_t>();
        fits = v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
    }
    if (!fits) return fail("field `code` is not a signed 32-bit integer");
    e.code = static_cast<std::int32_t>(code->get<std::int64_t>());
    if (auto message = j.find("message"); message != j.end()) {
        if (!message->is_string()) return fail("field `message` is not a string");
        e.message = message->get<std::string>();
    }
    if (auto data = j.find("data"); data != j.end() && !data->is_null()) e.data = *data;
    return e;
}

namespace detail {

AppError unreadable_reply(std::string_view context, std::uint16_t status, const std::string& cause) {
    AppError e = transport_error(std::string(context) + " response: " + cause);
    e.status = status;
    return e;
}

AppError service_error(const Envelope& envelope, std::uint16_t status) {
    AppError e;
    e.message = envelope.message;
    e.code = envelope.code;
    e.status = status;
    // A code missing from the table becomes Transport, so error_i18n_key then goes by the status.
    e.kind = api_code_kind(envelope.code);
    return e;
}

AppError no_data(std::string_view context, std::uint16_t status) {
    AppError e = transport_error(std::string(context) + " returned no data");
    e.status = status;
    return e;
}

}  // namespace detail

}  // namespace qf
