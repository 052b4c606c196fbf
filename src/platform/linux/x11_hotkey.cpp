/*
 * Grabs key combinations on the X root window and reports their press and release to one handler.
 * A single thread does the Xlib work from start to shutdown: callers queue a request under the
 * shared lock, wake the thread through an event descriptor and block until it has written the
 * outcome. Presses arrive as X events and are handed to the main loop. Once the handler has
 * returned there, the combination is armed, and the thread polls the keyboard state until the key
 * is up. Start must succeed before a registration can; stopping or losing the display fails what
 * is still queued.
 */
#include "platform/linux/x11_hotkey.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "base/guarded.hpp"
#include "base/thread.hpp"
#include "platform/linux/x11_display.hpp"
#include "platform/main_loop.hpp"

// Xlib last: its macros (Status, None, True, ...) would clash with the names above.
#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#undef Status

namespace qf {

namespace {

using Clock = std::chrono::steady_clock;

// Begins the reasons given before and during start; the two that finish sets stand without it.
const std::string NOT_AVAILABLE_PREFIX = "global hotkeys are " + std::string(HOTKEY_NOT_AVAILABLE_MARKER) + ": ";

// Within this namespace KeyCode is the program's own key enumeration; Xlib's type of the same name
// has to be written ::KeyCode.
struct KeySymOf {
    KeyCode key;
    unsigned long keysym;
};

// Keys by the keysym they carry on their unshifted level on common layouts. IntlRo and
// IntlYen are missing: on the keyboards that have them they type a backslash, which would
// name the Backslash key instead.
constexpr KeySymOf KEYSYMS[] = {
    {KeyCode::Backquote, XK_grave},
    {KeyCode::Backslash, XK_backslash},
    {KeyCode::BracketLeft, XK_bracketleft},
    {KeyCode::BracketRight, XK_bracketright},
    {KeyCode::Comma, XK_comma},
    {KeyCode::Equal, XK_equal},
    {KeyCode::IntlBackslash, XK_less},
    {KeyCode::Minus, XK_minus},
    {KeyCode::Period, XK_period},
    {KeyCode::Quote, XK_apostrophe},
    {KeyCode::Semicolon, XK_semicolon},
    {KeyCode::Slash, XK_slash},
    {KeyCode::Digit0, XK_0},
    {KeyCode::Digit1, XK_1},
    {KeyCode::Digit2, XK_2},
    {KeyCode::Digit3, XK_3},
    {KeyCode::Digit4, XK_4},
    {KeyCode::Digit5, XK_5},
    {KeyCode::Digit6, XK_6},
    {KeyCode::Digit7, XK_7},
    {KeyCode::Digit8, XK_8},
    {KeyCode::Digit9, XK_9},
    {KeyCode::KeyA, XK_a},
    {KeyCode::KeyB, XK_b},
    {KeyCode::KeyC, XK_c},
    {KeyCode::KeyD, XK_d},
    {KeyCode::KeyE, XK_e},
    {KeyCode::KeyF, XK_f},
    {KeyCode::KeyG, XK_g},
    {KeyCode::KeyH, XK_h},
    {KeyCode::KeyI, XK_i},
    {KeyCode::KeyJ, XK_j},
    {KeyCode::KeyK, XK_k},
    {KeyCode::KeyL, XK_l},
    {KeyCode::KeyM, XK_m},
    {KeyCode::KeyN, XK_n},
    {KeyCode::KeyO, XK_o},
    {KeyCode::KeyP, XK_p},
    {KeyCode::KeyQ, XK_q},
    {KeyCode::KeyR, XK_r},
    {KeyCode::KeyS, XK_s},
    {KeyCode::KeyT, XK_t},
    {KeyCode::KeyU, XK_u},
    {KeyCode::KeyV, XK_v},
    {KeyCode::KeyW, XK_w},
    {KeyCode::KeyX, XK_x},
    {KeyCode::KeyY, XK_y},
    {KeyCode::KeyZ, XK_z},
    {KeyCode::Backspace, XK_BackSpace},
    {KeyCode::CapsLock, XK_Caps_Lock},
    {KeyCode::ContextMenu, XK_Menu},
    {KeyCode::Enter, XK_Return},
    {KeyCode::Space, XK_space},
    {KeyCode::Tab, XK_Tab},
    {KeyCode::Convert, XK_Henkan_Mode},
    {KeyCode::KanaMode, XK_Hiragana_Katakana},
    {KeyCode::Lang1, XK_Hangul},
    {KeyCode::Lang2, XK_Hangul_Hanja},
    {KeyCode::NonConvert, XK_Muhenkan},
    {KeyCode::Delete, XK_Delete},
    {KeyCode::End, XK_End},
    {KeyCode::Help, XK_Help},
    {KeyCode::Home, XK_Home},
    {KeyCode::Insert, XK_Insert},
    {KeyCode::PageDown, XK_Next},
    {KeyCode::PageUp, XK_Prior},
    {KeyCode::ArrowDown, XK_Down},
    {KeyCode::ArrowLeft, XK_Left},
    {KeyCode::ArrowRight, XK_Right},
    {KeyCode::ArrowUp, XK_Up},
    {KeyCode::NumLock, XK_Num_Lock},
    {KeyCode::Numpad0, XK_KP_0},
    {KeyCode::Numpad1, XK_KP_1},
    {KeyCode::Numpad2, XK_KP_2},
    {KeyCode::Numpad3, XK_KP_3},
    {KeyCode::Numpad4, XK_KP_4},
    {KeyCode::Numpad5, XK_KP_5},
    {KeyCode::Numpad6, XK_KP_6},
    {KeyCode::Numpad7, XK_KP_7},
    {KeyCode::Numpad8, XK_KP_8},
    {KeyCode::Numpad9, XK_KP_9},
    {KeyCode::NumpadAdd, XK_KP_Add},
    {KeyCode::NumpadComma, XK_KP_Separator},
    {KeyCode::NumpadDecimal, XK_KP_Decimal},
    {KeyCode::NumpadDivide, XK_KP_Divide},
    {KeyCode::NumpadEnter, XK_KP_Enter},
    {KeyCode::NumpadEqual, XK_KP_Equal},
    {KeyCode::NumpadMultiply, XK_KP_Multiply},
    {KeyCode::NumpadSubtract, XK_KP_Subtract},
    {KeyCode::Escape, XK_Escape},
    {KeyCode::F1, XK_F1},
    {KeyCode::F2, XK_F2},
    {KeyCode::F3, XK_F3},
    {KeyCode::F4, XK_F4},
    {KeyCode::F5, XK_F5},
    {KeyCode::F6, XK_F6},
    {KeyCode::F7, XK_F7},
    {KeyCode::F8, XK_F8},
    {KeyCode::F9, XK_F9},
    {KeyCode::F10, XK_F10},
    {KeyCode::F11, XK_F11},
    {KeyCode::F12, XK_F12},
    {KeyCode::F13, XK_F13},
    {KeyCode::F14, XK_F14},
    {KeyCode::F15, XK_F15},
    {KeyCode::F16, XK_F16},
    {KeyCode::F17, XK_F17},
    {KeyCode::F18, XK_F18},
    {KeyCode::F19, XK_F19},
    {KeyCode::F20, XK_F20},
    {KeyCode::F21, XK_F21},
    {KeyCode::F22, XK_F22},
    {KeyCode::F23, XK_F23},
    {KeyCode::F24, XK_F24},
    {KeyCode::PrintScreen, XK_Print},
    {KeyCode::ScrollLock, XK_Scroll_Lock},
    {KeyCode::Pause, XK_Pause},
    {KeyCode::BrowserBack, XF86XK_Back},
    {KeyCode::BrowserFavorites, XF86XK_Favorites},
    {KeyCode::BrowserForward, XF86XK_Forward},
    {KeyCode::BrowserHome, XF86XK_HomePage},
    {KeyCode::BrowserRefresh, XF86XK_Refresh},
    {KeyCode::BrowserSearch, XF86XK_Search},
    {KeyCode::BrowserStop, XF86XK_Stop},
    {KeyCode::LaunchApp1, XF86XK_MyComputer},
    {KeyCode::LaunchApp2, XF86XK_Calculator},
    {KeyCode::LaunchMail, XF86XK_Mail},
    {KeyCode::MediaPlayPause, XF86XK_AudioPlay},
    {KeyCode::MediaSelect, XF86XK_AudioMedia},
    {KeyCode::MediaStop, XF86XK_AudioStop},
    {KeyCode::MediaTrackNext, XF86XK_AudioNext},
    {KeyCode::MediaTrackPrevious, XF86XK_AudioPrev},
    {KeyCode::AudioVolumeDown, XF86XK_AudioLowerVolume},
    {KeyCode::AudioVolumeMute, XF86XK_AudioMute},
    {KeyCode::AudioVolumeUp, XF86XK_AudioRaiseVolume},
};

bool contains(const std::vector<Hotkey>& list, const Hotkey& hotkey) {
    return std::find(list.begin(), list.end(), hotkey) != list.end();
}

// Marks the service's own thread: a registration from its handler is served in place.
thread_local const void* t_service = nullptr;

}  // namespace

// Takes the first entry for the key. A key without one, such as IntlRo, gives none, which grab_key
// turns into a failure before it asks the server anything.
std::optional<unsigned long> x11_keysym(KeyCode key) {
    for (const auto& entry : KEYSYMS) {
        if (entry.key == key) return entry.keysym;
    }
    return std::nullopt;
}

// Held by shared pointers: the service, its thread and each press posted to the main loop keep it
// alive, so a posted press may still run after the service is gone.
struct X11HotkeyService::Core : std::enable_shared_from_this<Core> {
    Core(MainLoop& main_loop, X11HotkeyConfig config) : main_loop(main_loop), config(std::move(config)) {}
    // The descriptor is closed here and not when the thread ends, because a press still queued on
    // the main loop may hold this object after that.
    ~Core() {
        if (wake_fd >= 0) ::close(wake_fd);
    }

    // Owned by both the queue and the waiting caller. For a queued request the outcome is written
    // and read under the shared lock; while it is empty the caller keeps waiting.
    struct Request {
        enum class Kind { Register, Unregister } kind;
        Hotkey hotkey;
        std::optional<Status> outcome;  // set by the service's thread
    };

    struct Shared {
        HotkeyHandler handler;
        // Why nothing is served (before start, after a failed start, once the display is gone).
        std::optional<std::string> unavailable = NOT_AVAILABLE_PREFIX + "the service has not started";
        std::vector<std::shared_ptr<Request>> requests;
        // Mirrors the hotkeys in `grabs`, which only the service's thread may touch, so that other
        // threads can ask what is registered.
        std::vector<Hotkey> registered;
        // Pressed combinations whose press has been handled: their release is looked for.
        std::vector<Hotkey> armed;
        // Set once by the destructor and not taken back. From then on presses still queued on the
        // main loop are dropped.
        bool stopping = false;
    };

    // Must stay valid until the service's thread has been joined, as that thread posts to it.
    MainLoop& main_loop;
    const X11HotkeyConfig config;
    // Never held while the handler runs or Xlib is called.
    Guarded<Shared> shared;
    // Locked for the whole of start, so two concurrent starts cannot both open a display.
    Guarded<ThreadHandle> thread;
    int wake_fd = -1;  // wakes the service's thread; written from any thread

    // The service's thread alone from here on.
    struct Grab {
        // The key code and modifiers as the server was told them, without lock bits, so ungrab
        // releases exactly what grab_key took.
        Hotkey hotkey;
        unsigned keycode;
        unsigned modifiers;
    };
    Display* display = nullptr;
    X11ErrorSink sink;
    std::vector<Grab> grabs;
    std::vector<Hotkey> pressed;  // reported pressed and not yet released
    // The usual assignments, kept for each modifier that read_modifier_masks does not find in the
    // keyboard's map.
    unsigned alt_mask = Mod1Mask;
    unsigned super_mask = Mod4Mask;
    unsigned num_lock_mask = Mod2Mask;

    void wake() const {
        // Wakes that come before the thread reads add up in the counter and are consumed together.
        // The result can be ignored: a write that finds the counter full leaves it readable, which
        // wakes the thread just as well.
        const std::uint64_t one = 1;
        (void)!::write(wake_fd, &one, sizeof one);
    }

    // Compares with this object, so the thread of another service instance is not taken for this
    // one's.
    [[nodiscard]] bool on_service_thread() const { return t_service == this; }

    // ---- the service's thread ----

    void run() {
        set_current_thread_name("x11-hotkey");
        t_service = this;
        Bool detectable = False;
        // Asks for auto-repeat as a row of presses without releases in between. The answer is not
        // needed, since `pressed` filters repeats and KeyRelease events are not used.
        XkbSetDetectableAutoRepeat(display, True, &detectable);
        read_modifier_masks();

        // The maximum stands for "no look planned".
        Clock::time_point next_look = Clock::time_point::max();
        for (;;) {
            std::vector<std::shared_ptr<Request>> requests;
            bool watching = false;
            {
                auto s = shared.lock();
                // Leaves before taking the queue, so requests still in it are answered by finish.
                if (s->stopping) break;
                // The whole queue is taken at once, so that serve can call Xlib without the lock
                // and take the lock again for each outcome.
                requests.swap(s->requests);
                watching = !s->armed.empty();
            }
            for (const auto& request : requests) serve(*request);
            // serve stores outcomes without notifying; one notification covers the batch, and each
            // waiter checks its own request.
            if (!requests.empty()) shared.notify_all();

            // The loss is tested before each Xlib call here, because the I/O error handlers return
            // instead of ending the process. Events other than presses are read only to empty the
            // queue.
            while (!sink.lost && XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == KeyPress) on_key_press(event.xkey);
            }
            if (sink.lost) break;

            const auto now = Clock::now();
            if (!watching) {
                // Forgetting the old time makes the next armed combination be looked at
                // immediately instead of at a stale moment.
                next_look = Clock::time_point::max();
            } else {
                // Look at once after a press was handled, then every interval.
                if (next_look == Clock::time_point::max() || now >= next_look) {
                    look_for_releases();
                    next_look = now + config.release_poll_interval;
                }
            }
            if (sink.lost) break;

            int timeout_ms = -1;
            if (next_look != Clock::time_point::max()) {
                // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and the
                // loop would spin until the time came; this gives 1. A time already past is
                // negative and becomes 0.
                auto left = std::chrono::ceil<std::chrono::milliseconds>(next_look - Clock::now());
                timeout_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
            }
            XFlush(display);
            // Xlib may have moved events from the socket into its own queue while it waited for a
            // reply. poll sees only the socket and could sleep on them, so the queue is checked
            // last.
            if (XPending(display) > 0) continue;
            pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_fd, POLLIN, 0}};
            (void)::poll(fds, 2, timeout_ms);
            if (fds[1].revents & POLLIN) {
                // Reading sets the counter back to 0; otherwise poll would return at once on every
                // round.
                std::uint64_t count = 0;
                (void)!::read(wake_fd, &count, sizeof count);
            }
        }
        finish();
    }

    void finish() {
        // On a broken connection there is nothing to release: the server drops a client's grabs
        // when its connection ends.
        if (!sink.lost) {
            for (const auto& grab : grabs) ungrab(grab);
            XSync(display, False);
        }
        grabs.clear();
        // Closed while the sink is still listed, so an error or loss during the close goes to the
        // sink and not to the handlers that end the process.
        XCloseDisplay(display);
        forget_x11_errors(sink);
        display = nullptr;
        std::vector<Hotkey> unreleased;
        HotkeyHandler handler;
        {
            auto s = shared.lock();
            // On a stop the handler is not copied and no release is reported; on a loss the armed
            // combinations are moved out, to be reported after the lock is released.
            if (s->stopping) {
                s->unavailable = "the hotkey service has ended";
            } else {
                s->unavailable = "the X display connection was lost";
                // No release will ever be seen: report the held combinations as let go,
                // so nothing waits for them.
                unreleased = std::move(s->armed);
                handler = s->handler;
            }
            s->armed.clear();
            s->registered.clear();
            // The reason is set and the queue answered under one lock. A caller therefore either
            // had its request queued and gets its answer here, or finds the reason in submit and
            // does not wait.
            for (auto& request : s->requests) request->outcome = fail(*s->unavailable);
            s->requests.clear();
        }
        shared.notify_all();
        for (const auto& hotkey : unreleased) {
            if (handler) handler(hotkey, HotkeyState::Released);
        }
        t_service = nullptr;
    }

    void read_modifier_masks() {
        // Read once, when the thread starts. The masks then stay fixed, which ungrab and
        // on_key_press rely on to match what grab_key used.
        XModifierKeymap* map = XGetModifierMapping(display);
        if (!map) return;
        auto mask_of = [&](KeySym keysym) -> unsigned {
            const ::KeyCode code = XKeysymToKeycode(display, keysym);
            // Unused slots of the map hold 0 as well, so searching for code 0 would match an empty
            // slot and return a wrong modifier.
            if (code == 0) return 0;
            // Mod1 to Mod5 only: the first three are Shift, Lock and Control.
            for (int mod = Mod1MapIndex; mod <= Mod5MapIndex; ++mod) {
                for (int k = 0; k < map->max_keypermod; ++k) {
                    // The map has one row of max_keypermod key codes for each modifier, and the
                    // row number is the bit number. With 4 keys a row, Mod4 is row 6, slots 24 to
                    // 27, and gives 1 << 6 = 64, which is Mod4Mask.
                    if (map->modifiermap[mod * map->max_keypermod + k] == code) return 1u << mod;
                }
            }
            return 0;
        };
        // Left Alt first, then left Meta; when neither sits on Mod1 to Mod5 the default stays.
        if (unsigned alt = mask_of(XK_Alt_L) ? mask_of(XK_Alt_L) : mask_of(XK_Meta_L)) alt_mask = alt;
        if (unsigned super = mask_of(XK_Super_L)) super_mask = super;
        if (unsigned num_lock = mask_of(XK_Num_Lock)) num_lock_mask = num_lock;
        XFreeModifiermap(map);
    }

    // With the default masks, Control and Alt give 4 | 8 = 12.
    [[nodiscard]] unsigned modifier_mask(Modifiers modifiers) const {
        unsigned mask = 0;
        if (modifiers.has(Modifier::Control)) mask |= ControlMask;
        if (modifiers.has(Modifier::Alt)) mask |= alt_mask;
        if (modifiers.has(Modifier::Shift)) mask |= ShiftMask;
        if (modifiers.has(Modifier::Super)) mask |= super_mask;
        return mask;
    }

    // The lock states a grab ignores: none, Caps Lock, Num Lock, both.
    [[nodiscard]] std::vector<unsigned> lock_variants() const {
        // A grab matches the modifier state exactly, so with Num Lock on a plain grab would not
        // fire. With Num Lock on Mod2 the variants are 0, 2, 16 and 18, each added to the hotkey's
        // own modifiers.
        std::vector<unsigned> variants{0, LockMask};
        if (num_lock_mask != LockMask && num_lock_mask != 0) {
            variants.push_back(num_lock_mask);
            variants.push_back(LockMask | num_lock_mask);
        }
        return variants;
    }

    // Also used after a partly failed grab: releasing a variant this client does not hold has no
    // effect, and another client's grab is left alone.
    void ungrab(const Grab& grab) {
        const Window root = DefaultRootWindow(display);
        for (unsigned lock : lock_variants()) XUngrabKey(display, static_cast<int>(grab.keycode), grab.modifiers | lock, root);
    }

    void serve(Request& request) {
        // The Xlib calls come first, without the lock; only the result is recorded under it.
        Status outcome = request.kind == Request::Kind::Register ? grab_key(request.hotkey) : ungrab_key(request.hotkey);
        auto s = shared.lock();
        // A refused request leaves the list as it was, so it keeps agreeing with `grabs`.
        if (outcome) {
            if (request.kind == Request::Kind::Register) {
                s->registered.push_back(request.hotkey);
            } else {
                std::erase(s->registered, request.hotkey);
            }
        }
        request.outcome = std::move(outcome);
    }

    Status grab_key(const Hotkey& hotkey) {
        const std::string name = format_hotkey(hotkey);
        for (const auto& grab : grabs) {
            // Checked here because the server does not refuse a second grab of the same
            // combination by the same client.
            if (grab.hotkey == hotkey) return fail(std::string(HOTKEY_TAKEN_MARKER) + ": " + name);
        }
        auto keysym = x11_keysym(hotkey.key);
        if (!keysym) return fail("the key " + std::string(key_code_name(hotkey.key)) + " has no X key symbol");
        const ::KeyCode code = XKeysymToKeycode(display, *keysym);
        // The symbol is known, but the current keyboard mapping has no key that carries it.
        if (code == 0) return fail("no key of this keyboard is " + std::string(key_code_name(hotkey.key)));
        const Grab grab{hotkey, code, modifier_mask(hotkey.modifiers)};
        const Window root = DefaultRootWindow(display);

        // Errors of a grab come back asynchronously: the sync waits for them.
        XSync(display, False);
        // The sync before this has brought in errors of earlier requests; clearing them keeps them
        // from being blamed on this grab.
        sink.errors.clear();
        for (unsigned lock : lock_variants()) {
            // Asynchronous modes leave keyboard and pointer running while the grab is active; a
            // synchronous one would freeze them until the client released the events.
            XGrabKey(display, static_cast<int>(code), grab.modifiers | lock, root, False, GrabModeAsync, GrabModeAsync);
        }
        XSync(display, False);
        if (sink.lost) return fail("the X display connection was lost");
        if (!sink.errors.empty()) {
            // Any one refused variant fails the hotkey as a whole; otherwise it would work or not
            // depending on the state of the lock keys. The code is saved before the list is
            // cleared below.
            const unsigned char error = sink.errors.front();
            // Whichever of the four grabs did succeed are given back.
            ungrab(grab);
            XSync(display, False);
            sink.errors.clear();
            // BadAccess means another client already holds the combination; other errors are
            // passed on in the server's words.
            if (error == BadAccess) return fail(std::string(HOTKEY_TAKEN_MARKER) + ": " + name);
            return fail("the X server refused the grab of " + name + ": " + x11_error_text(display, error));
        }
        grabs.push_back(grab);
        return {};
    }

    // Leaves `pressed` and the armed list alone, so a combination unregistered while held still
    // gets its release.
    Status ungrab_key(const Hotkey& hotkey) {
        auto it = std::find_if(grabs.begin(), grabs.end(), [&](const Grab& g) { return g.hotkey == hotkey; });
        if (it == grabs.end()) return fail("HotKey not registered: " + format_hotkey(hotkey));
        ungrab(*it);
        XSync(display, False);
        sink.errors.clear();
        grabs.erase(it);
        return {};
    }

    void on_key_press(const XKeyEvent& event) {
        // Leaves out lock keys and mouse buttons. Control and Alt with Num Lock on arrive as 4 | 8
        // | 16 = 28; with the default masks the relevant bits are 77, and 28 & 77 = 12, the value
        // modifier_mask gave the grab.
        const unsigned relevant = ShiftMask | ControlMask | alt_mask | super_mask;
        for (const auto& grab : grabs) {
            if (grab.keycode != event.keycode || (event.state & relevant) != grab.modifiers) continue;
            // Still down (an auto-repeat, or a hold whose release is not seen yet): one press only.
            if (contains(pressed, grab.hotkey)) return;
            pressed.push_back(grab.hotkey);
            // The hotkey is copied because its grab may be removed before the main loop gets to
            // this.
            main_loop.post([core = shared_from_this(), hotkey = grab.hotkey] {
                HotkeyHandler handler;
                {
                    auto s = core->shared.lock();
                    if (s->stopping) return;
                    // Copied out so the handler runs without the lock: it may register or
                    // unregister, which takes the same lock.
                    handler = s->handler;
                }
                if (handler) handler(hotkey, HotkeyState::Pressed);
                // The watch starts once the press has been handled, so a release is never
                // reported before its press.
                bool watched = false;
                {
                    auto s = core->shared.lock();
                    if (s->stopping) return;
                    // Presses come only from a running service, so a reason not to serve means
                    // the display went while the press was handled: no watch will see the key
                    // come up, and the held ones it reported as let go did not include it.
                    watched = !s->unavailable;
                    if (watched) {
                        s->armed.push_back(hotkey);
                    } else {
                        // Fetched again, as the handler may have been replaced while the press was
                        // handled.
                        handler = s->handler;
                    }
                }
                if (watched) {
                    // The thread may be in poll without a time limit, as nothing was armed when it
                    // last looked; without this the release would wait for some other event.
                    core->wake();
                } else if (handler) {
                    handler(hotkey, HotkeyState::Released);
                }
            });
            return;
        }
    }

    void look_for_releases() {
        std::vector<Hotkey> armed;
        {
            auto s = shared.lock();
            // A copy, since the main loop may arm further combinations while the keyboard is
            // queried.
            armed = s->armed;
        }
        char keys[32] = {};
        XQueryKeymap(display, keys);
        // After a loss the array may still be all zeros, which would read as every key being up.
        // finish reports the held combinations instead.
        if (sink.lost) return;
        std::vector<Hotkey> released;
        for (const auto& hotkey : armed) {
            auto grab = std::find_if(grabs.begin(), grabs.end(), [&](const Grab& g) { return g.hotkey == hotkey; });
            // A combination unregistered while held keeps its key code for the watch.
            unsigned code = 0;
            if (grab != grabs.end()) {
                code = grab->keycode;
            } else if (auto keysym = x11_keysym(hotkey.key)) {
                code = XKeysymToKeycode(display, *keysym);
            }
            // The keyboard state has one bit per key code: code 38 is byte 4, bit 6. A code of 0
            // counts as up, so a key that can no longer be found is released instead of watched
            // forever. Modifiers are not looked at: letting go of Control alone is no release.
            const bool down = code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0;
            if (!down) released.push_back(hotkey);
        }
        if (released.empty()) return;
        HotkeyHandler handler;
        {
            auto s = shared.lock();
            // Removes only what was found up, so combinations armed since the copy was taken stay
            // watched.
            for (const auto& hotkey : released) std::erase(s->armed, hotkey);
            handler = s->handler;
        }
        for (const auto& hotkey : released) {
            // Until this point on_key_press ignores the key; from here its next press is reported
            // again.
            std::erase(pressed, hotkey);
            if (handler) handler(hotkey, HotkeyState::Released);
        }
    }

    // ---- any thread ----

    Status submit(Request::Kind kind, const Hotkey& hotkey) {
        auto request = std::make_shared<Request>(Request{kind, hotkey, std::nullopt});
        if (on_service_thread()) {
            // Called from the handler of a release: serve it here, the thread cannot wait for itself.
            serve(*request);
            return *request->outcome;
        }
        {
            auto s = shared.lock();
            // The check and the queueing share one lock with finish, so no request can slip in
            // after the thread has answered the last ones.
            if (s->unavailable) return fail(*s->unavailable);
            s->requests.push_back(request);
        }
        wake();
        auto s = shared.lock();
        // Has no time limit of its own: it ends when serve or finish has set the outcome. The lock
        // is given up while waiting, so that they can.
        s.wait([&](const Shared&) { return request->outcome.has_value(); });
        return *request->outcome;
    }
};

X11HotkeyService::X11HotkeyService(MainLoop& main_loop, X11HotkeyConfig config)
    : m_core(std::make_shared<Core>(main_loop, std::move(config))) {}

// The flag is set before the wake, so the woken thread finds it, releases its grabs and closes the
// display before the join returns.
X11HotkeyService::~X11HotkeyService() {
    {
        auto s = m_core->shared.lock();
        s->stopping = true;
    }
    ThreadHandle thread = m_core->thread.exchange({});
    if (!thread.joinable()) {
        if (m_core->display) {
            XCloseDisplay(m_core->display);
            forget_x11_errors(m_core->sink);
        }
        return;
    }
    m_core->wake();
    (void)thread.join();
}

Status X11HotkeyService::start() {
    auto thread = m_core->thread.lock();
    if (thread->joinable() || m_core->display) return fail("the hotkey service runs already");
    // Keeps the reason as well as returning it, so later registrations fail with the same text as
    // start.
    auto refuse = [&](std::string text) -> Status {
        {
            auto s = m_core->shared.lock();
            s->unavailable = text;
        }
        return fail(std::move(text));
    };
    const DisplayEnvironment environment = m_core->config.environment.value_or(current_display_environment());
    auto name = x11_display_name(environment);
    if (!name) return refuse(NOT_AVAILABLE_PREFIX + name.error());
    install_x11_handlers();
    Display* display = XOpenDisplay(name->c_str());
    if (!display) return refuse(NOT_AVAILABLE_PREFIX + "cannot open the X display \"" + *name + "\"");
    // Kept after a failed start and reused by the next. Non-blocking, so neither a wake nor the
    // read that empties the counter can hang.
    if (m_core->wake_fd < 0) m_core->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_core->wake_fd < 0) {
        XCloseDisplay(display);
        return refuse(NOT_AVAILABLE_PREFIX + "no event descriptor for the service's thread");
    }
    m_core->display = display;
    m_core->sink.display = display;
    // Watched before the thread exists, so its first error already goes to the sink, which must
    // name the display by now to be found.
    watch_x11_errors(m_core->sink);
    {
        auto s = m_core->shared.lock();
        // Cleared before the thread starts, because the thread may lose the display at once and
        // set a reason itself; clearing afterwards would wipe that reason, and callers would wait
        // for a thread that has ended.
        s->unavailable.reset();
    }
    auto started = spawn_thread({}, [core = m_core] { core->run(); });
    if (!started) {
        XCloseDisplay(display);
        forget_x11_errors(m_core->sink);
        // Back to the state before the call, so that start can be tried again.
        m_core->display = nullptr;
        return refuse(NOT_AVAILABLE_PREFIX + "no thread for the service: " + started.error());
    }
    *thread = std::move(*started);
    return {};
}

// The handler is looked up for each report, so a new one takes effect from the next press or
// release; an empty one silences them.
void X11HotkeyService::set_handler(HotkeyHandler handler) {
    auto s = m_core->shared.lock();
    s->handler = std::move(handler);
}

// Blocks until the service's thread has the server's answer, except on that thread itself, where
// the request is served in place.
Status X11HotkeyService::register_hotkey(const Hotkey& hotkey) {
    return m_core->submit(Core::Request::Kind::Register, hotkey);
}

Status X11HotkeyService::unregister_hotkey(const Hotkey& hotkey) {
    return m_core->submit(Core::Request::Kind::Unregister, hotkey);
}

// Answers from the recorded list without asking the server; after a stop or a lost display the
// list is empty.
bool X11HotkeyService::is_registered(const Hotkey& hotkey) {
    auto s = m_core->shared.lock();
    return contains(s->registered, hotkey);
}

}  // namespace qf
