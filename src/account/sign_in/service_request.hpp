#pragma once
// The one request shape of the sign-in flows: a POST of a compact JSON body, without the
// session's headers, on the account requests' client, read through the envelope.

#include <string>
#include <string_view>

#include "account/api.hpp"

namespace qf {

// A client that cannot be built gives its text; a request that cannot be sent gives
// "<step>: <cause>"; both of kind Transport. The reply is read under the context `step`.
template <class T>
[[nodiscard]] Result<T, AppError> post_account_request(const Api& api, std::string_view path, const Json& body,
                                                       std::string_view step, Result<T> (*read_payload)(const Json&)) {
    auto client = api.http_client();
    if (!client) return fail(transport_error(client.error()));
    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = api.url(path);
    request.json_body = dump_compact(body);
    auto reply = (*client)->send(request);
    if (!reply) return fail(transport_error(std::string(step) + ": " + reply.error().message));
    return read_envelope(*reply, step, read_payload);
}

}  // namespace qf
