#include "platform/linux/http.hpp"

#include <curl/curl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "base/build_config.hpp"
#include "base/text.hpp"
#include "platform/system.hpp"

namespace qf {

namespace {

std::once_flag g_curl_init_once;
CURLcode g_curl_init_result = CURLE_OK;

// Bodies pulled from a source go out in pieces no larger than this (the transfer library's
// smallest upload buffer), so what a source has handed over is close to what left.
constexpr long UPLOAD_BUFFER_BYTES = 16 * 1024;

struct EasyCleanup {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiCleanup {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeFree {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// The user's own NO_PROXY (or no_proxy) with loopback added. A lone "*" already names
// every host and stays alone: the transfer library only reads it as "all" by itself.
std::string no_proxy_list() {
    std::string user = env_var("NO_PROXY").value_or("");
    if (user.empty()) user = env_var("no_proxy").value_or("");
    if (user == "*") return user;
    constexpr std::string_view loopback = "127.0.0.1,localhost,::1";
    return user.empty() ? std::string(loopback) : user + "," + std::string(loopback);
}

bool is_https(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    return equal_ignoring_ascii_case(url.substr(0, scheme.size()), scheme);
}

HttpError other(std::string message) { return HttpError{HttpErrorKind::Other, std::move(message)}; }

struct SourceContext;

// The sockets the library opened for a transfer and what their peers acknowledged so far.
struct ConnectionSockets {
    struct Open {
        curl_socket_t fd;
        std::uint64_t acked = 0;  // as the system last reported it for this socket
    };
    std::vector<Open> open;
    std::uint64_t taken = 0;  // acknowledged bytes of every socket the transfer had
    std::optional<std::chrono::steady_clock::time_point> taken_at;  // when `taken` was first seen
};

// One request on the wire: the handles and everything its callbacks share.
struct Transfer {
    // First, so it goes last: the library closes the transfer's sockets through it while
    // the handles are cleaned up.
    ConnectionSockets sockets;
    std::unique_ptr<CURL, EasyCleanup> easy;
    std::unique_ptr<CURLM, MultiCleanup> multi;
    std::unique_ptr<curl_slist, SlistFree> headers;
    std::unique_ptr<curl_mime, MimeFree> mime;
    std::vector<std::unique_ptr<SourceContext>> sources;
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::size_t max_reply_bytes = 0;
    HttpResponse response;
    bool reply_too_large = false;
    bool paused = false;
    std::optional<std::string> source_error;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer();
};

struct SourceContext {
    Transfer* transfer;
    std::shared_ptr<HttpBodySource> source;
};

Transfer::~Transfer() {
    // A source may outlive the request: it must not wake a transfer set that is gone.
    for (auto& s : sources) s->source->set_wake({});
    if (multi && easy) curl_multi_remove_handle(multi.get(), easy.get());
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (t->response.body.size() + n > t->max_reply_bytes) {
        t->reply_too_large = true;
        return 0;  // ends the transfer with a write error
    }
    t->response.body.append(data, n);
    return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        t->response.headers.clear();  // a new reply begins (after an interim 1xx)
        return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    return n;
}

size_t on_source_read(char* buffer, size_t size, size_t count, void* user) {
    auto* ctx = static_cast<SourceContext*>(user);
    BodyPull pull = ctx->source->pull(std::span<char>(buffer, size * count));
    switch (pull.status) {
        case PullStatus::Data:
            if (pull.size == 0) {
                ctx->transfer->paused = true;
                return CURL_READFUNC_PAUSE;
            }
            return std::min(pull.size, size * count);
        case PullStatus::Pending:
            ctx->transfer->paused = true;
            return CURL_READFUNC_PAUSE;
        case PullStatus::End:
            return 0;
        case PullStatus::Failed:
            ctx->transfer->source_error = pull.error.empty() ? std::string("body source failed") : pull.error;
            return CURL_READFUNC_ABORT;
    }
    return CURL_READFUNC_ABORT;
}

// Every socket of the connection is watched until the library closes it.
int on_socket_open(void* user, curl_socket_t fd, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) static_cast<ConnectionSockets*>(user)->open.push_back({fd});
    return CURL_SOCKOPT_OK;
}

int on_socket_close(void* user, curl_socket_t fd) {
    std::erase_if(static_cast<ConnectionSockets*>(user)->open, [fd](const auto& s) { return s.fd == fd; });
    return ::close(fd);
}

// What the peers of the connection's sockets have acknowledged, and what still waits for
// them. Called on the sending thread, between the library's calls, so no socket closes
// meanwhile.
HttpPeerProgress peer_progress(ConnectionSockets& sockets) {
    std::uint64_t waiting = 0;
    for (auto& s : sockets.open) {
        tcp_info info{};
        socklen_t length = sizeof info;
        constexpr socklen_t acked_end = offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked;
        if (::getsockopt(s.fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && length >= acked_end &&
            info.tcpi_bytes_acked > s.acked) {
            sockets.taken += info.tcpi_bytes_acked - s.acked;
            sockets.taken_at = std::chrono::steady_clock::now();
            s.acked = info.tcpi_bytes_acked;
        }
        int unacknowledged = 0;  // written, and not acknowledged yet
        if (::ioctl(s.fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0) {
            waiting += static_cast<std::uint64_t>(unacknowledged);
        }
    }
    return HttpPeerProgress{sockets.taken, waiting, sockets.taken_at};
}

class CurlClient final : public HttpClient {
public:
    CurlClient(const CurlHttpSettings& settings, HttpClientOptions options,
               std::shared_ptr<const std::atomic<bool>> stopped)
        : m_settings(settings), m_options(options), m_stopped(std::move(stopped)) {}
    Result<HttpResponse, HttpError> send(const HttpRequest& request, const HttpCancel* cancel,
                                         HttpProgressSlot* progress) override;

private:
    void configure_connection(Transfer& transfer) const;
    [[nodiscard]] Result<void, HttpError> attach_body(Transfer& transfer, const HttpRequest& request,
                                                      curl_slist*& headers) const;
    [[nodiscard]] Result<CURLcode, HttpError> run_transfer(Transfer& transfer, const HttpCancel* cancel,
                                                           HttpProgressSlot* progress) const;
    [[nodiscard]] Result<HttpResponse, HttpError> reply_or_error(Transfer& transfer, CURLcode result) const;

    CurlHttpSettings m_settings;
    HttpClientOptions m_options;
    // Set once by CurlHttp::stop: every request ends as cancelled.
    std::shared_ptr<const std::atomic<bool>> m_stopped;
};

// Verified TLS, https only, no redirects followed, one fresh connection for this request,
// the time limit, the proxy exceptions and the reply's callbacks.
void CurlClient::configure_connection(Transfer& transfer) const {
    CURL* h = transfer.easy.get();
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, transfer.error_buffer);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (m_settings.ca_file) {
        curl_easy_setopt(h, CURLOPT_CAINFO, m_settings.ca_file->c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);  // the file alone decides
    }
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Each request is its own connection: a resend never rides on one that just stalled.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(m_options.time_limit.count()));
    // Loopback never goes through a proxy. Setting this list replaces the user's own
    // NO_PROXY, so theirs is kept in it (the library copies the text).
    curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy_list().c_str());
    const std::string user_agent = std::string(build::PRODUCT_NAME) + "/" + build::VERSION;
    curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, on_socket_open);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &transfer.sockets);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, on_socket_close);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &transfer.sockets);
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(m_settings.max_reply_bytes));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
}

// A multipart form (parts from memory or pulled from sources), a JSON body, or a GET.
Result<void, HttpError> CurlClient::attach_body(Transfer& transfer, const HttpRequest& request,
                                                curl_slist*& headers) const {
    CURL* h = transfer.easy.get();
    auto add_header = [&](const char* line) {
        if (curl_slist* next = curl_slist_append(headers, line)) headers = next;
    };
    if (request.method != HttpMethod::Post) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        return {};
    }
    add_header("Expect:");  // send the body at once, never wait for an interim reply
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, UPLOAD_BUFFER_BYTES);
    if (request.form.empty()) {
        const std::string& body = request.json_body ? *request.json_body : std::string();
        if (request.json_body) add_header("Content-Type: application/json");
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
        return {};
    }
    transfer.mime.reset(curl_mime_init(h));
    if (!transfer.mime) return fail(other("cannot create a multipart body"));
    for (const auto& part : request.form) {
        curl_mimepart* p = curl_mime_addpart(transfer.mime.get());
        if (!p) return fail(other("cannot create a multipart part"));
        curl_mime_name(p, part.name.c_str());
        if (part.file_name) curl_mime_filename(p, part.file_name->c_str());
        if (part.content_type) curl_mime_type(p, part.content_type->c_str());
        if (!part.source) {
            curl_mime_data(p, part.data.data(), part.data.size());
            continue;
        }
        transfer.sources.push_back(std::make_unique<SourceContext>(SourceContext{&transfer, part.source}));
        const curl_off_t size = part.source_size ? static_cast<curl_off_t>(*part.source_size) : -1;
        curl_mime_data_cb(p, size, on_source_read, nullptr, nullptr, transfer.sources.back().get());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, transfer.mime.get());
    return {};
}

// Drives the transfer until it ends or is cancelled; the transfer's own result, or the
// failure of the transfer set itself. A paused body resumes at the next poll, or at once
// when its source wakes the set. The peer's progress is reported after every step.
Result<CURLcode, HttpError> CurlClient::run_transfer(Transfer& transfer, const HttpCancel* cancel,
                                                     HttpProgressSlot* progress) const {
    CURL* h = transfer.easy.get();
    CURLM* multi = transfer.multi.get();
    for (auto& s : transfer.sources) s->source->set_wake([multi] { curl_multi_wakeup(multi); });
    if (curl_multi_add_handle(multi, h) != CURLM_OK) return fail(other("cannot start the transfer"));

    const int poll_ms = static_cast<int>(std::max<std::int64_t>(1, m_settings.poll_interval.count()));
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) return fail(other(curl_multi_strerror(mc)));
        if (progress) progress->report(peer_progress(transfer.sockets));
        if (running == 0) break;
        if ((cancel && cancel->cancelled()) || m_stopped->load()) {
            return fail(HttpError{HttpErrorKind::Cancelled, "request cancelled"});
        }
        // Returns on the socket, on a source's wake, or after the poll interval.
        curl_multi_poll(multi, nullptr, 0, poll_ms, nullptr);
        if (transfer.paused) {
            // The next perform asks the source again. Pausing the sending side first makes
            // the library resume a multipart body even when its first read was the pause.
            transfer.paused = false;
            curl_easy_pause(h, CURLPAUSE_SEND);
            curl_easy_pause(h, CURLPAUSE_CONT);
        }
    }
    CURLcode result = CURLE_OK;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
    }
    return result;
}

// The reply, or the failure told apart by kind: the time limit (or a connection the system
// timed out), the body source, or anything else.
Result<HttpResponse, HttpError> CurlClient::reply_or_error(Transfer& transfer, CURLcode result) const {
    CURL* h = transfer.easy.get();
    if (result != CURLE_OK) {
        if (transfer.reply_too_large || result == CURLE_FILESIZE_EXCEEDED) {
            return fail(other("reply body larger than " + std::to_string(m_settings.max_reply_bytes) + " bytes"));
        }
        if (transfer.source_error) {
            return fail(HttpError{HttpErrorKind::BodyFailed, "request body: " + *transfer.source_error});
        }
        std::string detail = transfer.error_buffer[0] ? std::string(transfer.error_buffer)
                                                      : std::string(curl_easy_strerror(result));
        long os_errno = 0;
        curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
        if (result == CURLE_OPERATION_TIMEDOUT || os_errno == ETIMEDOUT) {
            return fail(HttpError{HttpErrorKind::Timeout, detail});
        }
        return fail(other(detail));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L));
    return std::move(transfer.response);
}

Result<HttpResponse, HttpError> CurlClient::send(const HttpRequest& request, const HttpCancel* cancel,
                                                 HttpProgressSlot* progress) {
    if (!is_https(request.url)) return fail(other("refusing a URL that is not https"));
    Transfer transfer;
    transfer.easy.reset(curl_easy_init());
    if (!transfer.easy) return fail(other("cannot create a transfer handle"));
    transfer.multi.reset(curl_multi_init());
    if (!transfer.multi) return fail(other("cannot create a transfer set"));
    transfer.max_reply_bytes = m_settings.max_reply_bytes;
    curl_easy_setopt(transfer.easy.get(), CURLOPT_URL, request.url.c_str());
    configure_connection(transfer);

    curl_slist* headers = nullptr;
    for (const auto& header : request.headers) {
        const std::string line = header.name + ": " + header.value;
        if (curl_slist* next = curl_slist_append(headers, line.c_str())) headers = next;
    }
    auto attached = attach_body(transfer, request, headers);
    transfer.headers.reset(headers);
    if (!attached) return fail(std::move(attached.error()));
    curl_easy_setopt(transfer.easy.get(), CURLOPT_HTTPHEADER, transfer.headers.get());

    const CURLcode result = TRY(run_transfer(transfer, cancel, progress));
    return reply_or_error(transfer, result);
}

}  // namespace

CurlHttp::CurlHttp(CurlHttpSettings settings) : m_settings(std::move(settings)) {
    std::call_once(g_curl_init_once, [] { g_curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<std::unique_ptr<HttpClient>> CurlHttp::client(const HttpClientOptions& options) {
    if (g_curl_init_result != CURLE_OK) return fail(std::string(curl_easy_strerror(g_curl_init_result)));
    if (options.time_limit.count() <= 0) return fail("the time limit must be positive");
    return std::unique_ptr<HttpClient>(std::make_unique<CurlClient>(m_settings, options, m_stopped));
}

void CurlHttp::stop() { m_stopped->store(true); }

}  // namespace qf
