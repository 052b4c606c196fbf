#pragma once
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
    void end_requests() override { m_ending->cancel(); }

private:
    CurlHttpSettings m_settings;
    // Shared with every client made here, which may outlive this.
    std::shared_ptr<HttpCancel> m_ending = std::make_shared<HttpCancel>();
};

}  // namespace qf
