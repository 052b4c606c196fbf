#pragma once
// HTTPS requests. Each client carries one whole-request time limit; each request goes out
// on a fresh connection. Certificates are always verified, only https is spoken, redirects
// come back as replies (never followed, so a bearer token never travels elsewhere) and
// reply bodies are bounded.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"
#include "base/result.hpp"

namespace qf {

enum class HttpMethod { Get, Post };

struct HttpHeader {
    std::string name;
    std::string value;
    bool operator==(const HttpHeader&) const = default;
};

enum class PullStatus {
    Data,     // `size` bytes were written to the front of the buffer
    Pending,  // nothing ready yet; asked again shortly
    End,      // the body is complete
    Failed,   // the request fails with `error`
};
struct BodyPull {
    PullStatus status = PullStatus::End;
    std::size_t size = 0;
    std::string error;
};

// A request body produced piece by piece while the request is being sent. pull is called
// on the sending thread whenever the connection can take more; it must not block.
//
// A source that answers Pending is asked again after the client's poll interval, or at once
// when it calls the wake function the client gave it: set_wake is called with that function
// before the first pull and with an empty one when the request has ended, so a source keeps
// it only in a slot such as HttpWakeSlot.
class HttpBodySource {
public:
    virtual ~HttpBodySource() = default;
    virtual BodyPull pull(std::span<char> buffer) = 0;
    virtual void set_wake(std::function<void()> wake) { (void)wake; }
};

// The wake function of a body source, callable from any thread: a wake that races with the
// end of the request either reaches the client while it still sends or does nothing.
class HttpWakeSlot {
public:
    void set(std::function<void()> wake) { m_wake.set(std::move(wake)); }
    void wake() {
        auto wake = m_wake.lock();  // held while calling: the client cannot clear it meanwhile
        if (*wake) (*wake)();
    }

private:
    Guarded<std::function<void()>> m_wake;
};

struct MultipartPart {
    std::string name;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
    std::string data;                          // the part's bytes, unless `source` is set
    std::shared_ptr<HttpBodySource> source;    // pulled while sending
    std::optional<std::uint64_t> source_size;  // announced length; none sends the body chunked
};

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;
    std::vector<HttpHeader> headers;
    std::optional<std::string> json_body;  // sent with the JSON content type
    std::vector<MultipartPart> form;       // a multipart/form-data body when not empty
};

struct HttpResponse {
    std::uint16_t status = 0;
    std::vector<HttpHeader> headers;  // of the final reply, names as received
    std::string body;

    // The first header of that name, compared without regard to case.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

enum class HttpErrorKind {
    Timeout,     // the client's time limit ran out, or the system timed out the connection
    Cancelled,   // HttpCancel::cancel ended it
    BodyFailed,  // the body source failed the request (the message carries its text)
    Other,       // no connection, refused certificate, cut connection, over-long reply, ...
};
struct HttpError {
    HttpErrorKind kind = HttpErrorKind::Other;
    std::string message;
};

// Lets another thread end a request in flight; the request then fails as Cancelled.
class HttpCancel {
public:
    void cancel() { m_cancelled.store(true, std::memory_order_release); }
    [[nodiscard]] bool cancelled() const { return m_cancelled.load(std::memory_order_acquire); }

private:
    std::atomic<bool> m_cancelled{false};
};

// How far the server's side of a connection has taken a request, as the sending thread
// last saw it on the connection. What the client was handed says little: the system's send
// buffer can take a whole body while the server has stopped reading.
struct HttpPeerProgress {
    // Bytes the peer acknowledged: the head, the body and any TLS framing, so that only its
    // growth means something. It never goes down.
    std::uint64_t taken = 0;
    // Bytes written to the connection that the peer has not acknowledged yet.
    std::uint64_t waiting = 0;
    // When the sending thread first saw `taken` at its value, within a few milliseconds of
    // the peer's acknowledgement; none when the client does not tell.
    std::optional<std::chrono::steady_clock::time_point> taken_at = std::nullopt;
    bool operator==(const HttpPeerProgress&) const = default;
};

// Where a client reports HttpPeerProgress while it sends; any thread may read it.
class HttpProgressSlot {
public:
    void report(HttpPeerProgress progress) { m_progress.set(progress); }
    [[nodiscard]] HttpPeerProgress read() { return m_progress.copy(); }

private:
    Guarded<HttpPeerProgress> m_progress;
};

struct HttpClientOptions {
    std::chrono::milliseconds time_limit{180'000};  // from sending to the last byte of the reply
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Sends the request and waits for the whole reply, whatever its status. While it sends,
    // it keeps `progress` (when given) up to date, every few milliseconds.
    [[nodiscard]] virtual Result<HttpResponse, HttpError> send(const HttpRequest& request,
                                                               const HttpCancel* cancel = nullptr,
                                                               HttpProgressSlot* progress = nullptr) = 0;
};

class Http {
public:
    virtual ~Http() = default;
    // A new client, or the library's error text.
    [[nodiscard]] virtual Result<std::unique_ptr<HttpClient>> client(const HttpClientOptions& options) = 0;
    // At the program's end: every request of every client made here fails as Cancelled
    // within a few milliseconds, and so does every request sent later.
    virtual void end_requests() = 0;
};

}  // namespace qf
