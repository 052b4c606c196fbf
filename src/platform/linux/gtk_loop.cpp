#include "platform/linux/gtk_loop.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// Xlib's, which would hide the program's own Status.
#undef Status

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "base/thread.hpp"
#include "platform/linux/process_environment.hpp"

namespace qf {

namespace {

std::atomic<std::thread::id> g_loop_thread{};

struct Running {
    GtkLoop* loop = nullptr;
    ThreadHandle thread;
    // Set by the thread as it ends.
    std::shared_ptr<Guarded<bool>> ended;
    bool stopped = false;
};

// The one loop once it runs; the lock also keeps two first starts from racing.
Guarded<Running> g_loop;

}  // namespace

Result<GtkLoop*> GtkLoop::start(const DisplayEnvironment& environment) {
    auto held = g_loop.lock();
    if (held->stopped) return fail("the window system has ended");
    if (held->loop) return held->loop;
    const std::string display = TRY(x11_display_name(environment));

    struct Outcome {
        std::optional<Status> opened;
    };
    auto outcome = std::make_shared<Guarded<Outcome>>();
    // Never freed: hosts may hold it until the process ends.
    auto* loop = new GtkLoop();
    auto ended = std::make_shared<Guarded<bool>>(false);
    auto thread = spawn_thread({}, [outcome, display, ended] {
        set_current_thread_name("gtk");
        // The process's locale stays the program's: GTK would set it from the environment
        // for every thread, and with it how numbers are read and written.
        gtk_disable_setlocale();
        gdk_set_allowed_backends("x11");
        const bool opened = gtk_init_check(nullptr, nullptr) && gdk_display_get_default() != nullptr;
        if (opened) {
            g_loop_thread.store(std::this_thread::get_id());
            // The launcher's id, taken out of the environment before any thread ran: the
            // first window on screen tells the launcher the program has started.
            if (const auto id = desktop_startup_id()) {
                gdk_x11_display_set_startup_notification_id(gdk_display_get_default(), id->c_str());
            }
            // GTK's handlers would end the process when a service's own connection breaks and
            // drop its errors; GTK's display still reaches GTK's handlers through them.
            reclaim_x11_handlers();
        }
        {
            auto o = outcome->lock();
            o->opened = opened ? Status{} : Status(fail("GTK could not open the X display " + display));
        }
        outcome->notify_all();
        if (!opened) return;
        gtk_main();
        auto done = ended->lock();
        *done = true;
        ended->notify_all();
    });
    if (!thread) {
        delete loop;
        return fail("the GTK thread could not start: " + thread.error());
    }
    Status opened;
    {
        auto o = outcome->lock();
        o.wait([](const Outcome& v) { return v.opened.has_value(); });
        opened = *o->opened;
    }
    if (!opened) {
        (void)thread->join();
        delete loop;
        return fail(opened.error());
    }
    held->loop = loop;
    held->thread = std::move(*thread);
    held->ended = std::move(ended);
    return loop;
}

bool GtkLoop::stop(std::chrono::milliseconds limit) {
    Running running;
    {
        auto held = g_loop.lock();
        if (held->stopped) return true;
        running = std::move(*held);
        held->stopped = true;
    }
    if (!running.loop) return true;
    running.loop->post([] { gtk_main_quit(); });
    if (!running.ended->lock().wait_for(limit, [](bool ended) { return ended; })) {
        running.thread.detach();
        return false;
    }
    (void)running.thread.join();
    return true;
}

bool GtkLoop::on_loop_thread() const { return g_loop_thread.load() == std::this_thread::get_id(); }

void GtkLoop::post(std::function<void()> fn) {
    bool first = false;
    {
        auto queue = m_queue.lock();
        first = queue->empty();
        queue->push_back(std::move(fn));
    }
    // One source drains everything queued until it runs; a later post adds the next one.
    if (first) g_idle_add_full(G_PRIORITY_DEFAULT, &GtkLoop::drain_source, this, nullptr);
}

int GtkLoop::drain_source(void* self) {
    static_cast<GtkLoop*>(self)->drain();
    return G_SOURCE_REMOVE;
}

void GtkLoop::drain() {
    std::vector<std::function<void()>> work;
    {
        auto queue = m_queue.lock();
        work.swap(*queue);
    }
    for (auto& fn : work) fn();
}

}  // namespace qf
