// The program with a keyring that never answers: a peer on the session bus holds the Secret
// Service's name and leaves every call unanswered, as a hung keyring daemon does. Measured:
// the start (launch to ready), the longest the main loop stops answering while the settings
// page asks for the account, signs out and a talk-key press is refused (the HUD page's
// current_phase, asked without pause, answers only when the loop runs), the press until its
// refusal shows, and a diagnostic report from the page's call to its code.
//
//   scripts/with-test-services build/dev/bench/keyring_stall_bench
// QUILLFEN_BENCH_PROGRAM=<path> measures another build of the program (another checkout's).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <thread>

#include "service/service_double.hpp"
#include "support/bus_peer.hpp"
#include "support/page_client.hpp"
#include "support/program_process.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qf::Json;

// Far longer than anything the program may wait for (the bus's limit is 25 s a call).
constexpr auto PATIENCE = 300s;
const std::string TALK_KEY = "Ctrl+Alt+Space";

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

fs::path program_path() {
    const char* other = std::getenv("QUILLFEN_BENCH_PROGRAM");
    return other && *other ? fs::path(other) : fs::path(QUILLFEN_PROGRAM);
}

// The page of the window labelled `label`, connected as its window's web view connects.
bool open_page(qf::test::TestControl& control, const std::string& label, qf::test::PageClient& page) {
    auto opened = control.run("page.open", Json{{"label", label}});
    if (!opened) return false;
    const std::string url = (*opened)["url"];
    const std::string host = control.origin().substr(std::string("http://").size());
    auto launched = qf::test::http_exchange(control.port(), qf::test::http_get(url.substr(control.origin().size()), host));
    std::smatch token;
    const std::string location = launched.headers["location"];
    if (!std::regex_match(location, token, std::regex("/([A-Za-z0-9_-]{43})/.*"))) return false;
    return page.connect(control.port(), "/" + token[1].str() + "/_qf/socket", control.origin()).has_value();
}

// The reply to the command; null when none came.
Json invoke(qf::test::PageClient& page, int id, const std::string& command, Json args = Json::object()) {
    page.invoke(id, command, std::move(args));
    for (auto message = page.next(); message; message = page.next()) {
        if ((*message)["type"] == "reply" && (*message)["id"] == id) return *message;
    }
    return nullptr;
}

void KeyringThatNeverAnswers(benchmark::State& state) {
    for (auto _ : state) {
        qf::test::TempDir work;
        qf::test::TempDir runtime;
        qf::test::ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().string());
        qf::test::ScopedAppData app_data;
        fs::create_directories(app_data.app_dir());
        qf::test::write_all(app_data.app_dir() / "settings.json", R"({"ui_locale": "en"})");
        qf::test::PrivateBus bus;
        qf::test::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address());
        qf::test::BusPeer keyring(bus.address());
        qf::test::ServiceDouble service;
        if (bus.address().empty() || !keyring.own_name_silently("org.freedesktop.secrets") || !service.start()) {
            state.SkipWithError("no bus or no service double");
            return;
        }
        const fs::path service_file = work.path() / "double.json";
        qf::test::write_all(service_file, qf::dump_compact(Json{{"base_url", service.base_url()},
                                                               {"ca_file", service.ca_file().string()}}));

        const auto launched = Clock::now();
        qf::test::Program program({"--test-control=" + (work.path() / "handover.json").string(),
                                   "--service=" + service_file.string()},
                                  work.path(), work.path() / "out", program_path());
        while (!fs::exists(work.path() / "handover.json") && Clock::now() - launched < PATIENCE) {
            std::this_thread::sleep_for(10ms);
        }
        const double start_ms = ms_since(launched);
        qf::test::TestControl control;
        if (!control.connect(work.path() / "handover.json")) {
            state.SkipWithError("the program did not start");
            return;
        }
        control.set_read_limit(PATIENCE);

        // The loop's pulse: the HUD's own question, asked again as soon as it is answered.
        qf::test::PageClient hud(PATIENCE);
        qf::test::PageClient settings(PATIENCE);
        if (!control.run("window.settings") || !open_page(control, "hud", hud) ||
            !open_page(control, "settings", settings)) {
            state.SkipWithError("no pages");
            return;
        }
        std::atomic<bool> stop{false};
        double longest_stall_ms = 0;
        std::thread pulse([&] {
            for (int id = 1; !stop.load(); ++id) {
                const auto asked = Clock::now();
                if (invoke(hud, id, "current_phase").is_null()) return;
                longest_stall_ms = std::max(longest_stall_ms, ms_since(asked));
            }
        });

        int id = 0;
        for (const char* command : {"auth_status", "account_email", "sign_out"}) (void)invoke(settings, ++id, command);
        const auto pressed = Clock::now();
        (void)control.run("hotkey.press", Json{{"hotkey", TALK_KEY}});
        while (control.run("round.read").value_or(Json::object()).value("phase", "") != "not-signed-in" &&
               Clock::now() - pressed < PATIENCE) {
            std::this_thread::sleep_for(10ms);
        }
        const double press_ms = ms_since(pressed);
        (void)control.run("hotkey.release", Json{{"hotkey", TALK_KEY}});
        const auto reported = Clock::now();
        const Json report = invoke(settings, ++id, "send_diagnostic_report", Json{{"note", "frozen"}});
        const double report_ms = ms_since(reported);

        stop = true;
        pulse.join();
        (void)control.run("tray.click", Json{{"id", "quit"}});
        const auto exit_code = program.wait_exit(PATIENCE);

        state.counters["start_ms"] = start_ms;
        state.counters["longest_stall_ms"] = longest_stall_ms;
        state.counters["press_to_refusal_ms"] = press_ms;
        state.counters["report_ms"] = report_ms;
        std::cout << "[ figures ] start " << start_ms << " ms, longest main-loop stall " << longest_stall_ms
                  << " ms, press to refusal " << press_ms << " ms, report " << report_ms << " ms ("
                  << (report.value("ok", false) ? "sent" : "not sent") << "), exit "
                  << (exit_code ? std::to_string(*exit_code) : std::string("none")) << "\n";
    }
}

BENCHMARK(KeyringThatNeverAnswers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
