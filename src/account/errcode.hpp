#pragma once
// The one error value of every request to the service (and of a few local failures that
// need their own wording), and how it becomes a UI message key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qf {

// What the user should do about a failure. The numbers are the stored values.
enum class ErrorKind : std::uint8_t {
    Reauthenticate = 0,
    QuotaExhausted = 1,
    RestoreClientId = 2,
    Rerecord = 3,
    ShortenRecording = 4,
    RetryOrRerecord = 5,
    RetryLater = 6,
    WaitBeforeRetry = 7,
    RequestNewCode = 8,
    CorrectEmail = 9,
    FixRequest = 10,
    FixClientContext = 11,
    CreateNewRequest = 12,
    TestFault = 13,
    Transport = 14,  // not classified by the service: chosen by the HTTP status
};

struct AppError {
    std::string message;                  // for the log; never shown to the user
    std::optional<std::string_view> key;  // an explicit UI message key (static text); wins over all else
    std::int32_t code = 0;                // the service's error code; 0 when none
    std::uint16_t status = 0;             // HTTP status of the reply; 0 when none arrived
    ErrorKind kind = ErrorKind::Transport;

    bool operator==(const AppError&) const = default;
};

// A local failure with its own wording: code 0, status 0, kind Transport.
[[nodiscard]] AppError error_with_key(std::string_view key, std::string message);

// A failure to reach the service (or to prepare the request): code 0, status 0, kind Transport.
[[nodiscard]] AppError transport_error(std::string message);

// The UI message key of an error; every error has one.
[[nodiscard]] std::string_view error_i18n_key(const AppError& error);

// The key of a kind that the service chose; for Transport the status decides instead.
[[nodiscard]] std::string_view kind_i18n_key(ErrorKind kind);
[[nodiscard]] std::string_view transport_i18n_key(std::uint16_t status);

// The service's error codes that the client recognises, searched from the first.
struct ApiCodeKind {
    std::int32_t code;
    ErrorKind kind;
};
extern const ApiCodeKind API_CODE_KINDS[31];

// The kind of a service error code; Transport for a code the table does not list.
[[nodiscard]] ErrorKind api_code_kind(std::int32_t code);

}  // namespace qf
