/*
 * Sorts service codes into error kinds and picks the text key shown for an AppError. A code goes
 * through api_code_kind once, when the error is made; error_i18n_key later reads the stored key,
 * kind and status, in that order of precedence. The table is constant and the functions keep no
 * state, so they can be called in any order.
 */
#include "account/errcode.hpp"

#include <utility>

namespace qf {

// The scan takes the first match, so order matters only if a code is repeated. Keep the size equal
// to the number of rows: surplus elements would be filled in by default and could match a code
// nobody listed.
const ApiCodeKind API_CODE_KINDS[31] = {
    {1040001, ErrorKind::FixRequest},       {1040003, ErrorKind::FixClientContext},
    {1040004, ErrorKind::CorrectEmail},     {1040005, ErrorKind::RequestNewCode},
    {1040102, ErrorKind::Reauthenticate},   {1040103, ErrorKind::RestoreClientId},
    {1040104, ErrorKind::Reauthenticate},   {1042902, ErrorKind::WaitBeforeRetry},
    {1042903, ErrorKind::RetryLater},       {1050301, ErrorKind::RetryLater},
    {2050002, ErrorKind::RetryLater},       {3040001, ErrorKind::Rerecord},
    {3040002, ErrorKind::ShortenRecording}, {3040901, ErrorKind::CreateNewRequest},
    {3041301, ErrorKind::ShortenRecording}, {3050001, ErrorKind::RetryLater},
    {3050201, ErrorKind::RetryOrRerecord},  {3050202, ErrorKind::RetryLater},
    {3050203, ErrorKind::RetryLater},       {3050204, ErrorKind::RetryLater},
    {3050205, ErrorKind::RetryLater},       {3050206, ErrorKind::RetryLater},
    {3050207, ErrorKind::RetryLater},       {3050301, ErrorKind::RetryLater},
    {3050302, ErrorKind::RetryLater},       {6042901, ErrorKind::QuotaExhausted},
    {6050001, ErrorKind::RetryLater},       {7040001, ErrorKind::FixRequest},
    {7041301, ErrorKind::FixRequest},       {7042901, ErrorKind::WaitBeforeRetry},
    {8050301, ErrorKind::TestFault},
};

ErrorKind api_code_kind(std::int32_t code) {
    for (const auto& entry : API_CODE_KINDS) {
        if (entry.code == code) return entry.kind;
    }
    // Unlisted codes, zero included, end here, which lets the HTTP status choose the text.
    return ErrorKind::Transport;
}

// The explicit key outranks kind and status in error_i18n_key.
AppError error_with_key(std::string_view key, std::string message) {
    AppError error;
    error.message = std::move(message);
    error.key = key;
    return error;
}

AppError transport_error(std::string message) {
    AppError error;
    error.message = std::move(message);
    return error;
}

std::string_view kind_i18n_key(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Reauthenticate: return "error.reauthenticate";
        case ErrorKind::QuotaExhausted: return "error.quota_exhausted";
        case ErrorKind::RestoreClientId: return "error.restore_client_id";
        case ErrorKind::Rerecord: return "error.rerecord";
        case ErrorKind::ShortenRecording: return "error.shorten_recording";
        case ErrorKind::RetryOrRerecord: return "error.retry_or_rerecord";
        case ErrorKind::RetryLater: return "error.retry_later";
        case ErrorKind::WaitBeforeRetry: return "error.wait_before_retry";
        case ErrorKind::RequestNewCode: return "error.request_new_code";
        case ErrorKind::CorrectEmail: return "error.correct_email";
        case ErrorKind::FixRequest: return "error.fix_request";
        case ErrorKind::FixClientContext: return "error.fix_client_context";
        case ErrorKind::CreateNewRequest: return "error.create_new_request";
        case ErrorKind::TestFault: return "error.test_fault";
        // Leaves the switch for the generic key, as would a value outside the enumeration.
        // error_i18n_key handles Transport before calling here, so only direct callers reach this
        // case.
        case ErrorKind::Transport: break;
    }
    return "error.generic";
}

std::string_view transport_i18n_key(std::uint16_t status) {
    if (status == 0) return "error.network";
    if (status >= 400 && status <= 499) return "error.bad_request";
    // 502 and 503 must be tested before the 5xx range, which would otherwise take them: 503 gives
    // "error.unavailable", while 504 gives "error.server". A 200 whose body was unreadable passes
    // every test and gets "error.generic".
    if (status == 502) return "error.upstream";
    if (status == 503) return "error.unavailable";
    if (status >= 500 && status <= 599) return "error.server";
    return "error.generic";
}

std::string_view error_i18n_key(const AppError& error) {
    if (error.key) return *error.key;
    if (error.kind != ErrorKind::Transport) return kind_i18n_key(error.kind);
    return transport_i18n_key(error.status);
}

}  // namespace qf
