#pragma once
// An HTTP service that answers from a test's function and records every request. Parts of a
// form that are pulled from a source are read to their end first, as a connection would
// take them (waiting while the source has nothing, woken by it), and recorded with their
// bytes in `data`. The server takes every pulled byte at once, unless a test makes it stop.

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/guarded.hpp"
#include "platform/http.hpp"

namespace qf {

class FakeHttp final : public Http {
public:
    using Responder = std::function<Result<HttpResponse, HttpError>(const HttpRequest&)>;

    struct Sent {
        HttpRequest request;  // pulled parts hold their bytes in `data`, without their source
        std::chrono::milliseconds time_limit;
    };

    // Called on the sending thread for every request; by default every request fails.
    void respond_with(Responder responder) {
        auto state = m_state.lock();
        state->responder = std::move(responder);
    }
    // Makes client() fail with this text.
    void fail_clients(std::optional<std::string> text) {
        auto state = m_state.lock();
        state->client_failure = std::move(text);
    }
    // The server of the next request takes only the first `bytes` of its pulled parts: the
    // client still pulls them whole (as into a large send buffer), the rest waits for the
    // server, and no reply comes until the request is cancelled.
    void stop_taking_after(std::uint64_t bytes) {
        auto s = m_state.lock();
        s->stop_taking_after = bytes;
    }
    [[nodiscard]] std::vector<Sent> sent() { auto state = m_state.lock(); return state->sent; }

    // Later requests fail as Cancelled; one that runs its responder now still answers.
    void end_requests() override {
        auto s = m_state.lock();
        s->ended = true;
    }

    Result<std::unique_ptr<HttpClient>> client(const HttpClientOptions& options) override {
        auto s = m_state.lock();
        if (s->client_failure) return fail(*s->client_failure);
        return std::unique_ptr<HttpClient>(std::make_unique<Client>(*this, options));
    }

    // Reads a source to its end into `out`, the way a connection pulls a body. Fails as the
    // real client does: Cancelled when `cancel` is set, BodyFailed when the source fails.
    // `pulled`, when given, hears the length of `out` after every piece.
    [[nodiscard]] static Result<void, HttpError> pull_to_end(HttpBodySource& source, std::string& out,
                                                             const HttpCancel* cancel,
                                                             const std::function<void(std::size_t)>& pulled = {}) {
        struct Wake {
            std::mutex mutex;
            std::condition_variable woken;
            bool pending = false;
        };
        auto wake = std::make_shared<Wake>();
        source.set_wake([wake] {
            {
                std::lock_guard lock(wake->mutex);
                wake->pending = true;
            }
            wake->woken.notify_all();
        });
        struct Unwake {
            HttpBodySource& source;
            ~Unwake() { source.set_wake({}); }
        } unwake{source};
        std::vector<char> buffer(16 * 1024);
        for (;;) {
            if (cancel && cancel->cancelled()) return fail(HttpError{HttpErrorKind::Cancelled, "request cancelled"});
            {
                std::lock_guard lock(wake->mutex);
                wake->pending = false;
            }
            const BodyPull pull = source.pull(buffer);
            switch (pull.status) {
                case PullStatus::Data:
                    out.append(buffer.data(), std::min(pull.size, buffer.size()));
                    if (pulled) pulled(out.size());
                    if (pull.size > 0) continue;
                    break;
                case PullStatus::Pending:
                    break;
                case PullStatus::End:
                    return {};
                case PullStatus::Failed:
                    return fail(HttpError{HttpErrorKind::BodyFailed, "request body: " + pull.error});
            }
            std::unique_lock lock(wake->mutex);
            wake->woken.wait_for(lock, std::chrono::milliseconds(10), [&] { return wake->pending; });
        }
    }

private:
    class Client final : public HttpClient {
    public:
        Client(FakeHttp& owner, HttpClientOptions options) : m_owner(owner), m_options(options) {}
        Result<HttpResponse, HttpError> send(const HttpRequest& original, const HttpCancel* cancel,
                                             HttpProgressSlot* progress) override {
            std::optional<std::uint64_t> stop_after;
            {
                auto s = m_owner.m_state.lock();
                if (s->ended) return fail(HttpError{HttpErrorKind::Cancelled, "the program is ending"});
                stop_after = std::exchange(s->stop_taking_after, std::nullopt);
            }
            HttpRequest request = original;
            std::uint64_t pulled_before = 0;  // of the parts pulled earlier
            std::uint64_t waiting = 0;
            const auto report = [&](std::uint64_t pulled) {
                const std::uint64_t taken = stop_after ? std::min(pulled, *stop_after) : pulled;
                waiting = pulled - taken;
                if (progress) progress->report(HttpPeerProgress{taken, waiting});
            };
            for (auto& part : request.form) {
                if (!part.source) continue;
                auto pulled = pull_to_end(*part.source, part.data, cancel,
                                          [&](std::size_t n) { report(pulled_before + n); });
                if (!pulled) return fail(std::move(pulled.error()));
                pulled_before += part.data.size();
                part.source.reset();
            }
            if (waiting > 0) {
                // The server stopped taking the body: only a cancel, or else the time limit,
                // ends the request.
                if (!cancel) return fail(HttpError{HttpErrorKind::Timeout, "time limit reached"});
                while (!cancel->cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return fail(HttpError{HttpErrorKind::Cancelled, "request cancelled"});
            }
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
        std::optional<std::uint64_t> stop_taking_after;
        std::vector<Sent> sent;
        bool ended = false;
    };
    Guarded<State> m_state;
};

}  // namespace qf
