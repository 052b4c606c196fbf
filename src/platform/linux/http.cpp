#include "platform/linux/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/build_config.hpp"
#include "base/text.hpp"
#include "platform/system.hpp"

namespace qf {

namespace {

std::once_flag g_curl_init_once;
CURLcode g_curl_init_result = CURLE_OK;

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

// Everything the callbacks of one transfer share.
struct Transfer {
    std::size_t max_reply_bytes = 0;
    HttpResponse response;
    bool reply_too_large = false;
    bool paused = false;
    std::optional<std::string> source_error;
};

struct SourceContext {
    Transfer* transfer;
    std::shared_ptr<HttpBodySource> source;
};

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

class CurlClient final : public HttpClient {
public:
    CurlClient(const CurlHttpSettings& settings, HttpClientOptions options) : m_settings(settings), m_options(options) {}
    Result<HttpResponse, HttpError> send(const HttpRequest& request, const HttpCancel* cancel) override;

private:
    CurlHttpSettings m_settings;
    HttpClientOptions m_options;
};

HttpError other(std::string message) { return HttpError{HttpErrorKind::Other, std::move(message)}; }

Result<HttpResponse, HttpError> CurlClient::send(const HttpRequest& request, const HttpCancel* cancel) {
    if (!is_https(request.url)) return fail(other("refusing a URL that is not https"));
    std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
    if (!easy) return fail(other("cannot create a transfer handle"));
    CURL* h = easy.get();

    Transfer transfer;
    transfer.max_reply_bytes = m_settings.max_reply_bytes;
    char error_buffer[CURL_ERROR_SIZE] = {};
    const std::string user_agent = std::string(build::PRODUCT_NAME) + "/" + build::VERSION;

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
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
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(m_options.time_limit.count()));
    // Loopback never goes through a proxy. Setting this list replaces the user's own
    // NO_PROXY, so theirs is kept in it.
    const std::string no_proxy = no_proxy_list();
    curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(m_settings.max_reply_bytes));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

    curl_slist* raw_headers = nullptr;
    auto add_header = [&](const std::string& line) {
        if (curl_slist* next = curl_slist_append(raw_headers, line.c_str())) raw_headers = next;
    };
    for (const auto& header : request.headers) add_header(header.name + ": " + header.value);

    std::unique_ptr<curl_mime, MimeFree> mime;
    std::vector<std::unique_ptr<SourceContext>> sources;
    if (request.method == HttpMethod::Post) {
        add_header("Expect:");  // send the body at once, never wait for an interim reply
        if (!request.form.empty()) {
            mime.reset(curl_mime_init(h));
            if (!mime) return fail(other("cannot create a multipart body"));
            for (const auto& part : request.form) {
                curl_mimepart* p = curl_mime_addpart(mime.get());
                if (!p) return fail(other("cannot create a multipart part"));
                curl_mime_name(p, part.name.c_str());
                if (part.file_name) curl_mime_filename(p, part.file_name->c_str());
                if (part.content_type) curl_mime_type(p, part.content_type->c_str());
                if (part.source) {
                    sources.push_back(std::make_unique<SourceContext>(SourceContext{&transfer, part.source}));
                    curl_off_t size = part.source_size ? static_cast<curl_off_t>(*part.source_size) : -1;
                    curl_mime_data_cb(p, size, on_source_read, nullptr, nullptr, sources.back().get());
                } else {
                    curl_mime_data(p, part.data.data(), part.data.size());
                }
            }
            curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
        } else {
            const std::string& body = request.json_body ? *request.json_body : std::string();
            if (request.json_body) add_header("Content-Type: application/json");
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
        }
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    std::unique_ptr<curl_slist, SlistFree> headers(raw_headers);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
    if (!multi) return fail(other("cannot create a transfer set"));
    if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return fail(other("cannot start the transfer"));

    const int poll_ms = static_cast<int>(std::max<std::int64_t>(1, m_settings.poll_interval.count()));
    bool cancelled = false;
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi.get(), &running);
        if (mc != CURLM_OK) {
            curl_multi_remove_handle(multi.get(), h);
            return fail(other(curl_multi_strerror(mc)));
        }
        if (running == 0) break;
        if (cancel && cancel->cancelled()) {
            cancelled = true;
            break;
        }
        if (transfer.paused) {
            transfer.paused = false;
            curl_easy_pause(h, CURLPAUSE_CONT);  // may pull at once and pause again
        }
        curl_multi_poll(multi.get(), nullptr, 0, poll_ms, nullptr);
    }
    if (!cancelled) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
        }
    }
    curl_multi_remove_handle(multi.get(), h);
    if (cancelled) return fail(HttpError{HttpErrorKind::Cancelled, "request cancelled"});

    if (result != CURLE_OK) {
        if (transfer.reply_too_large || result == CURLE_FILESIZE_EXCEEDED) {
            return fail(other("reply body larger than " + std::to_string(m_settings.max_reply_bytes) + " bytes"));
        }
        if (transfer.source_error) return fail(other("request body: " + *transfer.source_error));
        std::string detail = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(result));
        if (result == CURLE_OPERATION_TIMEDOUT) return fail(HttpError{HttpErrorKind::Timeout, detail});
        return fail(other(detail));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L));
    return std::move(transfer.response);
}

}  // namespace

CurlHttp::CurlHttp(CurlHttpSettings settings) : m_settings(std::move(settings)) {
    std::call_once(g_curl_init_once, [] { g_curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<std::unique_ptr<HttpClient>> CurlHttp::client(const HttpClientOptions& options) {
    if (g_curl_init_result != CURLE_OK) return fail(std::string(curl_easy_strerror(g_curl_init_result)));
    if (options.time_limit.count() <= 0) return fail("the time limit must be positive");
    return std::unique_ptr<HttpClient>(std::make_unique<CurlClient>(m_settings, options));
}

}  // namespace qf
