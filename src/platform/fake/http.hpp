#pragma once
// An HTTP service that answers from a test's function and records every request.

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "base/guarded.hpp"
#include "platform/http.hpp"

namespace qf {

class FakeHttp final : public Http {
public:
    using Responder = std::function<Result<HttpResponse, HttpError>(const HttpRequest&)>;

    struct Sent {
        HttpRequest request;
        std::chrono::milliseconds time_limit;
    };

    // Called on the sending thread for every request; by default every request fails.
    void respond_with(Responder responder) { m_state.lock()->responder = std::move(responder); }
    // Makes client() fail with this text.
    void fail_clients(std::optional<std::string> text) { m_state.lock()->client_failure = std::move(text); }
    [[nodiscard]] std::vector<Sent> sent() { return m_state.lock()->sent; }

    Result<std::unique_ptr<HttpClient>> client(const HttpClientOptions& options) override {
        auto s = m_state.lock();
        if (s->client_failure) return fail(*s->client_failure);
        return std::unique_ptr<HttpClient>(std::make_unique<Client>(*this, options));
    }

private:
    class Client final : public HttpClient {
    public:
        Client(FakeHttp& owner, HttpClientOptions options) : m_owner(owner), m_options(options) {}
        Result<HttpResponse, HttpError> send(const HttpRequest& request, const HttpCancel*) override {
            Responder responder;
            {
                auto s = m_owner.m_state.lock();
                s->sent.push_back({request, m_options.time_limit});
                responder = s->responder;
            }
            if (!responder) return fail(HttpError{HttpErrorKind::Other, "no responder"});
            return responder(request);  // outside the lock: it may take time or send again
        }

    private:
        FakeHttp& m_owner;
        HttpClientOptions m_options;
    };

    struct State {
        Responder responder;
        std::optional<std::string> client_failure;
        std::vector<Sent> sent;
    };
    Guarded<State> m_state;
};

}  // namespace qf
