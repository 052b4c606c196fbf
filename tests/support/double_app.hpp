#pragma once
// An App of fakes whose API is the service double over real HTTPS, and a browser that
// follows the addresses the program opens. Header only: for the tests that link the double.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "account/api.hpp"
#include "base/guarded.hpp"
#include "platform/linux/http.hpp"
#include "service/service_double.hpp"
#include "support/fake_app.hpp"
#include "support/loopback_client.hpp"

namespace qf::test {

class DoubleApp {
public:
    DoubleApp() {
        std::string error;
        started = service.start(&error);
        EXPECT_TRUE(started) << error;
        http = std::make_unique<CurlHttp>(CurlHttpSettings{service.ca_file()});
        api = std::make_unique<Api>(*http, service.base_url());
        app = std::make_unique<App>(App{fake.main_loop, fake.runtime, fake.windows, fake.url_opener, fake.tray,
                                        fake.hotkeys, fake.round_state, fake.microphone, fake.speaker,
                                        fake.credentials, *api, fake.loopback, fake.account_effects, fake.paster});
    }
    ~DoubleApp() {
        fake.url_opener.set_on_open({});
        join_browsers();
    }

    // Waits for every browser started so far (and those they start) to finish, so a test may
    // read what they brought back.
    void join_browsers() {
        for (;;) {
            std::vector<std::thread> browsers = m_browsers.exchange({});
            if (browsers.empty()) return;
            for (auto& t : browsers) t.join();
        }
    }

    // Every address the program opens is handed to `browse` on a thread of its own.
    void browse_with(std::function<void(const std::string& url)> browse) {
        fake.url_opener.set_on_open([this, browse = std::move(browse)](const std::string& url) {
            auto browsers = m_browsers.lock();
            browsers->emplace_back([browse, url] { browse(url); });
        });
    }

    // Follows an address at the double (its authorization page) without following the
    // redirect: the Location it answers with.
    [[nodiscard]] std::string location_of(const std::string& url) {
        auto client = http->client(HttpClientOptions{std::chrono::seconds(20)});
        if (!client) return {};
        auto reply = (*client)->send(HttpRequest{HttpMethod::Get, url, {}, std::nullopt, {}});
        if (!reply) return {};
        return reply->header("Location").value_or("");
    }

    // A browser that goes to the double's page and then back to the program with what the
    // double gave; the answer page lands in `page`.
    void browse_to_the_end(std::shared_ptr<std::string> page = std::make_shared<std::string>()) {
        browse_with([this, page](const std::string& url) {
            auto back = parse_loopback_address(location_of(url));
            if (!back) return;
            *page = loopback_request(back->port, browser_request(back->port, back->target)).value_or("");
        });
    }

    ServiceDouble service;
    bool started = false;
    std::unique_ptr<CurlHttp> http;
    std::unique_ptr<Api> api;
    FakeApp fake;
    std::unique_ptr<App> app;

private:
    Guarded<std::vector<std::thread>> m_browsers;
};

}  // namespace qf::test
