/*
 * Checks how an error becomes the key of a translated text, and how a service code becomes an
 * error kind. The key is settled in steps: an explicit key wins, then the kind, and only a
 * Transport error is judged by its HTTP status. Service codes missing from the list count as
 * Transport and so end up in that last step.
 */
#include "account/errcode.hpp"

#include <gtest/gtest.h>

namespace qf {
namespace {

// The message is a filler, since these tests choose the key from the other fields.
AppError transport_with_status(std::uint16_t status) {
    AppError e = transport_error("x");
    e.status = status;
    return e;
}

TEST(ErrorI18nKey, TransportChoosesByStatus) {
    struct Case {
        std::uint16_t status;
        std::string_view key;
    };
    // Status 0 means that no response came and gives the network text. 400 to 499 share one key,
    // 502 and 503 have their own, the other values from 500 to 599 are server errors, and
    // everything else is generic. The edges 399, 499, 599 and 600 pin the ranges down.
    const Case cases[] = {
        {0, "error.network"},      {1, "error.generic"},       {200, "error.generic"},    {301, "error.generic"},
        {399, "error.generic"},    {400, "error.bad_request"}, {401, "error.bad_request"}, {404, "error.bad_request"},
        {499, "error.bad_request"}, {500, "error.server"},     {501, "error.server"},     {502, "error.upstream"},
        {503, "error.unavailable"}, {504, "error.server"},     {599, "error.server"},     {600, "error.generic"},
        {65535, "error.generic"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_i18n_key(transport_with_status(c.status)), c.key) << c.status;
}

TEST(ErrorI18nKey, EachServiceKindHasItsKeyWhateverTheStatus) {
    struct Case {
        ErrorKind kind;
        std::string_view key;
    };
    const Case cases[] = {
        {ErrorKind::Reauthenticate, "error.reauthenticate"},
        {ErrorKind::QuotaExhausted, "error.quota_exhausted"},
        {ErrorKind::RestoreClientId, "error.restore_client_id"},
        {ErrorKind::Rerecord, "error.rerecord"},
        {ErrorKind::ShortenRecording, "error.shorten_recording"},
        {ErrorKind::RetryOrRerecord, "error.retry_or_rerecord"},
        {ErrorKind::RetryLater, "error.retry_later"},
        {ErrorKind::WaitBeforeRetry, "error.wait_before_retry"},
        {ErrorKind::RequestNewCode, "error.request_new_code"},
        {ErrorKind::CorrectEmail, "error.correct_email"},
        {ErrorKind::FixRequest, "error.fix_request"},
        {ErrorKind::FixClientContext, "error.fix_client_context"},
        {ErrorKind::CreateNewRequest, "error.create_new_request"},
        {ErrorKind::TestFault, "error.test_fault"},
    };
    for (const auto& c : cases) {
        // Under Transport these four statuses would give network, generic, bad_request and
        // unavailable, so a kind that let the status through would show up at once.
        for (std::uint16_t status : {0, 200, 401, 503}) {
            AppError e = transport_with_status(status);
            e.kind = c.kind;
            EXPECT_EQ(error_i18n_key(e), c.key) << static_cast<int>(c.kind) << " " << status;
        }
    }
}

TEST(ErrorI18nKey, ExplicitKeyWinsOverKindAndStatus) {
    AppError e = error_with_key("error.credential_store", "store session: locked");
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.kind, ErrorKind::Transport);
    EXPECT_EQ(e.message, "store session: locked");
    EXPECT_EQ(error_i18n_key(e), "error.credential_store");
    // Kind and status are now both set to values with keys of their own, and the explicit key
    // still wins. Once it is reset, the kind decides, and 503 still has no say.
    e.kind = ErrorKind::Reauthenticate;
    e.status = 503;
    EXPECT_EQ(error_i18n_key(e), "error.credential_store");
    e.key.reset();
    EXPECT_EQ(error_i18n_key(e), "error.reauthenticate");
}

TEST(ApiCodeKinds, ClassifiesKnownCodesAndTreatsOthersAsTransport) {
    struct Case {
        std::int32_t code;
        ErrorKind kind;
    };
    const Case cases[] = {
        {1040102, ErrorKind::Reauthenticate}, {1040104, ErrorKind::Reauthenticate},
        {1040103, ErrorKind::RestoreClientId}, {1040005, ErrorKind::RequestNewCode},
        {3050201, ErrorKind::RetryOrRerecord}, {3041301, ErrorKind::ShortenRecording},
        {6042901, ErrorKind::QuotaExhausted}, {7041301, ErrorKind::FixRequest},
        {8050301, ErrorKind::TestFault},
        // Not listed: the promotion area, near misses, zero and negatives.
        {5040001, ErrorKind::Transport}, {1040002, ErrorKind::Transport}, {1234567, ErrorKind::Transport},
        {0, ErrorKind::Transport}, {-1040102, ErrorKind::Transport},
    };
    // Codes are matched whole: 1040002 is close to listed codes and -1040102 is one with its sign
    // turned, yet both fall back to Transport.
    for (const auto& c : cases) EXPECT_EQ(api_code_kind(c.code), c.kind) << c.code;
    // Only nine of the entries are tried above, so the count is what notices one being added or
    // dropped.
    EXPECT_EQ(std::size(API_CODE_KINDS), 31u);
}

}  // namespace
}  // namespace qf
