#pragma once
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/http.hpp"

namespace qf {

struct CurlHttpSettings {
    // When set, the only trusted roots (tests trust their own CA this way); otherwise the
    // system's store. There is no setting that turns verification off.
    std::optional<std::filesystem::path> ca_file;
    // Longest reply body accepted; a longer one fails the request.
    std::size_t max_reply_bytes = 4 * 1024 * 1024;
    // How often a paused body source that has not woken the client is asked again, and how
    // often a cancel is looked at.
    std::chrono::milliseconds poll_interval{10};
};

// HTTPS on libcurl (HTTP/1.1, TLS verified, no redirects followed, no cookies).
class CurlHttp final : public Http {
public:
    explicit CurlHttp(CurlHttpSettings settings = {});
    Result<std::unique_ptr<HttpClient>> client(const HttpClientOptions& options) override;

    // Ends every request in flight, and every later one, as cancelled (within the poll
    // interval): for the program's end, which waits for the commands still sending.
    void stop();

private:
    CurlHttpSettings m_settings;
    std::shared_ptr<std::atomic<bool>> m_stopped = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace qf
