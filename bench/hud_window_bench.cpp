// The HUD window on the display: from the call that shows it (its placement's questions, the
// move and the show, as the round makes them, with the page's draw before it) to the window
// being mapped, as another X client sees it; and the memory the windows take, the program's and its web process's,
// with the HUD hidden and shown.
//
// Needs an X display, preferably with a window manager:
//   scripts/with-test-services sh -c 'openbox & sleep 1; build/release/bench/hud_window_bench'

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/linux/gtk_window_host.hpp"
#include "platform/linux/page_host.hpp"
#include "platform/linux/process_environment.hpp"
#include "platform/linux/url_opener.hpp"
#include "platform/main_loop.hpp"
#include "round/round_state.hpp"
#include "surface/app_context.hpp"
#include "surface/setup.hpp"

#include <X11/Xlib.h>
#undef Status

namespace {

using namespace qf;

// Resident memory of a process in KiB, 0 when unknown.
long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return 0;
}

// The resident memory of this process's web processes, in KiB.
long web_process_rss_kib() {
    long total = 0;
    DIR* proc = opendir("/proc");
    if (!proc) return 0;
    while (dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos || text.find("WebKitWebProces") == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == getpid()) total += rss_kib(pid);
    }
    closedir(proc);
    return total;
}

Window find_window(Display* display, Window parent, const std::string& title) {
    Window root = 0;
    Window up = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, parent, &root, &up, &children, &count)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) && name) {
            if (title == name) found = children[i];
            XFree(name);
        }
        if (!found) found = find_window(display, children[i], title);
    }
    if (children) XFree(children);
    return found;
}

// Waits for the next event of `type` on the window.
void wait_event(Display* display, Window window, int type) {
    XEvent event;
    while (true) {
        XWindowEvent(display, window, StructureNotifyMask, &event);
        if (event.type == type) return;
    }
}

// hud_place's questions and move, then the show.
void place_and_show(WindowHost& windows) {
    auto cursor = windows.cursor_position();
    std::optional<Monitor> monitor;
    if (cursor) monitor = windows.monitor_from_point(static_cast<std::int32_t>(cursor->x), static_cast<std::int32_t>(cursor->y));
    if (!monitor) monitor = windows.primary_monitor();
    auto outer = windows.outer_size(HUD_LABEL);
    auto scale = windows.scale_factor(HUD_LABEL);
    benchmark::DoNotOptimize(outer);
    benchmark::DoNotOptimize(scale);
    if (monitor) {
        (void)windows.set_position(HUD_LABEL, {monitor->work_area.x + 560, monitor->work_area.y + 300});
    }
    (void)windows.show(HUD_LABEL);
}

void BM_HudShownToMapped(benchmark::State& state) {
    const char* display_name = std::getenv("DISPLAY");
    Display* display = display_name ? XOpenDisplay(display_name) : nullptr;
    if (!display) {
        state.SkipWithError("no X display");
        return;
    }
    // As the program does before its first thread.
    set_process_environment();
    MainLoop loop;
    std::thread loop_thread([&] { (void)loop.run(); });
    while (!loop.running()) std::this_thread::yield();
    AppContext context = generate_context(embedded_page_assets());
    auto pages = PageHost::start(loop, [&context](std::string_view path) { return serve_asset(context, path); });
    RecordingUrlOpener opener;
    auto host = pages ? GtkWindowHost::start(loop, **pages, opener) : Result<std::unique_ptr<GtkWindowHost>>(fail(pages.error()));
    if (!host) {
        state.SkipWithError(host.error().c_str());
    } else {
        WindowHost& windows = **host;
        WindowOptions hud = hud_window_options();
        hud.title = "qf-bench-hud";
        (void)windows.create_window(hud);
        (void)windows.set_non_activating(HUD_LABEL);
        (void)windows.set_ignore_cursor_events(HUD_LABEL, true);
        Window native = 0;
        while (!(native = find_window(display, DefaultRootWindow(display), hud.title))) std::this_thread::yield();
        XSelectInput(display, native, StructureNotifyMask);
        XSync(display, False);
        // The page loaded and settled before measuring memory.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        state.counters["rss_program_hidden_kib"] = static_cast<double>(rss_kib(getpid()));
        state.counters["rss_web_hidden_kib"] = static_cast<double>(web_process_rss_kib());
        for (auto _ : state) {
            place_and_show(windows);
            wait_event(display, native, MapNotify);
            state.PauseTiming();
            (void)windows.hide(HUD_LABEL);
            wait_event(display, native, UnmapNotify);
            state.ResumeTiming();
        }
        place_and_show(windows);
        wait_event(display, native, MapNotify);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        state.counters["rss_program_shown_kib"] = static_cast<double>(rss_kib(getpid()));
        state.counters["rss_web_shown_kib"] = static_cast<double>(web_process_rss_kib());
        host->reset();
    }
    pages = fail("ended");
    loop.request_exit(0);
    loop_thread.join();
    XCloseDisplay(display);
}

BENCHMARK(BM_HudShownToMapped)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

}  // namespace
