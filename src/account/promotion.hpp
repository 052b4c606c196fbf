#pragma once
// Promotion codes, in two steps: the preview asks the service what a typed code would give
// and, when the offer may be redeemed from here, answers with an opaque ticket; the
// redemption takes only that ticket and applies the code the preview remembered for it
// (pending_redemptions.hpp), with the ticket as the request's idempotency key. Both run
// on a thread of their own (they block for the request) and write nothing to the log.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/api.hpp"
#include "account/errcode.hpp"
#include "account/payloads.hpp"
#include "account/session_store.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "state/app.hpp"

namespace qf {

inline constexpr std::size_t PROMOTION_CODE_MAX_BYTES = 128;

enum class PromotionAction { Preview, Redeem };

// "quillfen" when the API base is the build's production base, byte for byte; else "test".
[[nodiscard]] std::string_view distribution_channel(const Api& api);

// ASCII a-z become A-Z and every hyphen-minus goes; everything else stays as typed.
[[nodiscard]] std::string normalize_promotion_code(std::string_view code);

// The message key of the first rule the preview breaks (not applicable; not redeemable
// from the desktop; an effect of another kind; no effects; an effect of under one credit
// or under one day); none when the offer may be redeemed here.
[[nodiscard]] std::optional<std::string_view> judge_preview(const Preview& preview);

// A prepared promotion request on its own client (the promotions' time limit): the POST of
// {code, distribution_channel, platform} with the session's headers, and for a redemption
// "Idempotency-Key" with the ticket.
struct PromotionRequest {
    std::unique_ptr<HttpClient> client;
    HttpRequest request;
};
[[nodiscard]] Result<PromotionRequest, AppError> promotion_request(const Api& api, const Session& session,
                                                                   PromotionAction action, std::string_view code,
                                                                   std::string_view ticket = {});

// The message key of a promotion error code of the service; none for other codes.
[[nodiscard]] std::optional<std::string_view> promotion_code_key(std::int32_t code);

// The translated message of a failed promotion request made with `token`. When the service
// refused the session, the stored session that still holds that token (expired or not) is
// ended and the sign-in window opens.
[[nodiscard]] std::string promotion_error_key(App& app, std::string_view token, AppError error);

// The `preview_promotion` command: {"effects": [...], "ticket": "..."}, or the translated
// rejection text.
[[nodiscard]] Result<Json, std::string> preview_promotion(App& app, std::string_view code);

// The `redeem_promotion` command: redeems the ticket's code when the session that
// previewed it is still the signed-in one; "applied" notifies the quota change.
[[nodiscard]] Result<void, std::string> redeem_promotion(App& app, std::string_view ticket);

}  // namespace qf
