#include "program/startup.hpp"

#include <atomic>
#include <charconv>
#include <variant>

#include "account/api.hpp"
#include "account/quota_notice.hpp"
#include "account/sign_in/loopback_redirect.hpp"
#include "account/sign_out.hpp"
#include "state/app.hpp"
#include "state/folders.hpp"
#include "state/log.hpp"
#include "program/account_test_commands.hpp"
#include "program/program_account_effects.hpp"
#include "program/service_endpoint.hpp"
#include "program/test_commands.hpp"
#include "state/website_copy.hpp"
#include "base/build_config.hpp"
#include "base/guarded.hpp"
#include "base/task_runtime.hpp"
#include "base/thread.hpp"
#include "paste/inject.hpp"
#include "dictation/audio.hpp"
#include "dictation/recording_cue_player.hpp"
#include "round/finish_round.hpp"
#include "round/live_round.hpp"
#include "round/round_state.hpp"
#include "round/talk_key.hpp"
#include "platform/linux/allocator.hpp"
#include "platform/linux/credential_store.hpp"
#include "platform/linux/glib_types.hpp"
#include "platform/linux/gtk_window_host.hpp"
#include "platform/linux/hotkey.hpp"
#include "platform/linux/http.hpp"
#include "platform/linux/loopback_listener.hpp"
#include "platform/linux/input_method.hpp"
#include "platform/linux/message_box.hpp"
#include "platform/linux/page_host.hpp"
#include "platform/linux/process_environment.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform/linux/registry.hpp"
#include "platform/linux/single_instance.hpp"
#include "platform/linux/status_notifier.hpp"
#include "platform/linux/termination_signals.hpp"
#include "platform/linux/tray.hpp"
#include "platform/linux/url_opener.hpp"
#include "platform/linux/x11_clipboard.hpp"
#include "platform/linux/x11_foreground_window.hpp"
#include "platform/linux/x11_hotkey.hpp"
#include "platform/linux/x11_key_simulator.hpp"
#include "platform/main_loop.hpp"
#include "platform/test_control.hpp"
#include "commands/dispatcher.hpp"
#include "platform/linux/startup_task.hpp"
#include "state/autostart.hpp"
#include "state/package.hpp"
#include "state/windows.hpp"
#include "surface/setup.hpp"

namespace qf {

namespace {

std::atomic<std::size_t> g_config_stack_bytes{0};

// How long the end waits for a microphone-access probe that is still opening the device.
constexpr std::chrono::seconds MIC_PROBE_END_LIMIT{5};
// How long the end waits for a sign-out; its keyring calls have ended by then.
constexpr std::chrono::seconds SIGN_OUT_END_LIMIT{2};

// How long the end waits for a paste under way: its clipboard steps have bounds of their own
// (a read of the user's clipboard takes at most 2.5 s).
constexpr std::chrono::seconds PASTE_END_LIMIT{3};

// The registry's stand-in file in the app-data folder.
constexpr const char* REGISTRY_FILE_NAME = "registry.json";

// The application's window host from the start; the host behind it starts only when this
// launch runs, once the configuration it serves exists. Until then every operation fails
// as for a window that does not exist.
class WindowHostSlot final : public WindowHost {
public:
    // The handler's lock orders the two: whichever comes second sees the other's work. The
    // host's own locks are taken inside it.
    void attach(WindowHost& host) {
        auto handler = m_handler.lock();
        if (*handler) host.set_invoke_handler(*handler);
        m_host.store(&host);
    }
    void set_invoke_handler(InvokeHandler handler) override {
        auto held = m_handler.lock();
        *held = handler;
        if (WindowHost* host = m_host.load()) host->set_invoke_handler(std::move(handler));
    }
    Status create_window(const WindowOptions& options) override {
        return call([&](WindowHost& h) { return h.create_window(options); });
    }
    bool window_exists(std::string_view label) override {
        WindowHost* host = m_host.load();
        return host && host->window_exists(label);
    }
    Status show(std::string_view label) override {
        return call([&](WindowHost& h) { return h.show(label); });
    }
    void when_shown(std::string_view label, std::function<void()> done) override {
        WindowHost* host = m_host.load();
        if (host) return host->when_shown(label, std::move(done));
        done();
    }
    Status hide(std::string_view label) override {
        return call([&](WindowHost& h) { return h.hide(label); });
    }
    Status focus(std::string_view label) override {
        return call([&](WindowHost& h) { return h.focus(label); });
    }
    Status unminimize(std::string_view label) override {
        return call([&](WindowHost& h) { return h.unminimize(label); });
    }
    Status close(std::string_view label) override {
        return call([&](WindowHost& h) { return h.close(label); });
    }
    Status set_position(std::string_view label, PhysicalPosition position) override {
        return call([&](WindowHost& h) { return h.set_position(label, position); });
    }
    Status set_inner_size(std::string_view label, LogicalSize size) override {
        return call([&](WindowHost& h) { return h.set_inner_size(label, size); });
    }
    Result<PhysicalSize> outer_size(std::string_view label) override {
        return call([&](WindowHost& h) { return h.outer_size(label); });
    }
    Result<double> scale_factor(std::string_view label) override {
        return call([&](WindowHost& h) { return h.scale_factor(label); });
    }
    Status set_ignore_cursor_events(std::string_view label, bool ignore) override {
        return call([&](WindowHost& h) { return h.set_ignore_cursor_events(label, ignore); });
    }
    Status set_non_activating(std::string_view label) override {
        return call([&](WindowHost& h) { return h.set_non_activating(label); });
    }
    Result<CursorPosition> cursor_position() override {
        return call([&](WindowHost& h) { return h.cursor_position(); });
    }
    std::optional<Monitor> monitor_from_point(std::int32_t x, std::int32_t y) override {
        WindowHost* host = m_host.load();
        return host ? host->monitor_from_point(x, y) : std::nullopt;
    }
    Result<std::optional<Monitor>> current_monitor(std::string_view label) override {
        return call([&](WindowHost& h) { return h.current_monitor(label); });
    }
    std::optional<Monitor> primary_monitor() override {
        WindowHost* host = m_host.load();
        return host ? host->primary_monitor() : std::nullopt;
    }
    Status emit(std::string_view label, std::string_view event, const Json& payload) override {
        return call([&](WindowHost& h) { return h.emit(label, event, payload); });
    }
    Status dispatch_page_event(std::string_view label, PageEvent event) override {
        return call([&](WindowHost& h) { return h.dispatch_page_event(label, event); });
    }
    Status set_location_hash(std::string_view label, std::string_view hash) override {
        return call([&](WindowHost& h) { return h.set_location_hash(label, hash); });
    }

private:
    template <class F>
    auto call(F&& operation) -> decltype(operation(std::declval<WindowHost&>())) {
        WindowHost* host = m_host.load();
        if (!host) return fail("window not found");
        return operation(*host);
    }

    std::atomic<WindowHost*> m_host{nullptr};
    Guarded<InvokeHandler> m_handler;
};

// The last "--service=FILE" of the arguments after the program path.
std::optional<std::filesystem::path> service_file_option(const std::vector<std::string>& args) {
    constexpr std::string_view FLAG = "--service=";
    std::optional<std::filesystem::path> file;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (std::string_view arg = args[i]; arg.starts_with(FLAG) && arg.size() > FLAG.size()) {
            file = arg.substr(FLAG.size());
        }
    }
    return file;
}

// The build's service, or in test mode the one a service file names; a file that cannot be
// used stops the program rather than sending a test's requests to the real service.
ServiceEndpoint service_endpoint(const StartupOptions& options) {
    if (!options.service_file) return build_service_endpoint();
    auto endpoint = read_service_file(*options.service_file);
    if (!endpoint) fatal_stop("error while running Quillfen: " + endpoint.error());
    return std::move(*endpoint);
}

// The last "--paste-pause-ms=N" of the arguments after the program path: N whole
// milliseconds, at most a minute.
std::optional<std::chrono::milliseconds> paste_pause_option(const std::vector<std::string>& args) {
    constexpr std::string_view FLAG = "--paste-pause-ms=";
    constexpr unsigned LONGEST_MS = 60'000;
    std::optional<std::chrono::milliseconds> pause;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (!arg.starts_with(FLAG)) continue;
        const std::string_view digits = arg.substr(FLAG.size());
        unsigned ms = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
        if (error == std::errc{} && end == digits.data() + digits.size() && !digits.empty() && ms <= LONGEST_MS) {
            pause = std::chrono::milliseconds(ms);
        }
    }
    return pause;
}

Launch current_launch(int argc, char** argv) {
    Launch launch;
    for (int i = 0; i < argc; ++i) launch.args.emplace_back(argv[i] ? argv[i] : "");
    std::error_code ec;
    launch.working_dir = std::filesystem::current_path(ec).string();
    return launch;
}

}  // namespace

StartupSteps program_steps() {
    StartupSteps steps;
    steps.generate_context = [] { return generate_context(embedded_page_assets()); };
    steps.on_second_instance = [](App& app, const std::vector<std::string>& args, const std::string& folder) {
        on_second_instance(app, args, folder);
    };
    steps.on_global_shortcut = [](App& app, const Hotkey& hotkey, HotkeyState state) {
        on_global_shortcut(app, hotkey, state);
    };
    steps.setup_app = [](App& app) { return setup_app(app); };
    return steps;
}

Result<AppContext> build_configuration(const std::function<AppContext()>& generate, std::size_t stack_bytes) {
    std::optional<AppContext> built;
    auto thread = spawn_thread({stack_bytes}, [&] {
        set_current_thread_name("app-config");
        g_config_stack_bytes.store(current_thread_stack_size());
        built = generate();
    });
    if (!thread) return fail("unable to create thread with 8MiB stack: " + thread.error());
    if (auto joined = thread->join(); !joined || !built) {
        return fail("failed to create the generated application configuration: " +
                    (joined ? std::string("no configuration") : joined.error()));
    }
    return std::move(*built);
}

std::size_t configuration_thread_stack_bytes() { return g_config_stack_bytes.load(); }

void check_install(const PackageIdentity& identity, const std::function<void()>& check_website_copy) {
    // An unreadable identity counts as not packaged.
    if (std::holds_alternative<Packaged>(identity)) check_website_copy();
}

int run_application(const App& services, SingleInstance& single_instance, const Launch& self, StartupSteps steps) {
    // Assembly, in registration order: the URL opener, the single-instance service, the
    // round state, the page commands, the talk key and the setup step. Nothing here starts a
    // service or a thread. The URL opener is stateless and ready as soon as it exists; the
    // round state is part of the application handle, so it exists before any callback or
    // thread could reach it. The handle is shared by the callbacks that the services keep, so
    // that a callback still in flight while the program ends never meets a handle that is
    // gone.
    auto app = std::make_shared<App>(services);
    LaunchHandler second_launch = [app, on_second_instance = steps.on_second_instance](Launch launch) {
        if (on_second_instance) on_second_instance(*app, launch.args, launch.working_dir);
    };
    app->windows.set_invoke_handler([app, handler = steps.invoke_handler](InvokeRequest request) {
        return handler ? handler(*app, std::move(request)) : false;
    });
    // The talk key's handler is installed when its service starts, and the setup step runs
    // when the loop is ready.

    auto context = build_configuration(steps.generate_context, steps.config_stack_bytes);
    if (!context) fatal_stop(context.error());

    // Building starts the services in registration order; the first error ends it.
    auto role = single_instance.start(self, std::move(second_launch));
    if (!role) fatal_stop("error while running Quillfen: " + role.error());
    if (*role == InstanceRole::HandedOver) return 0;
    if (steps.watch_termination) {
        if (auto watched = steps.watch_termination(); !watched) log_line(watched.error());
    }
    app->hotkeys.set_handler([app, handler = steps.on_global_shortcut](const Hotkey& hotkey, HotkeyState state) {
        if (handler) handler(*app, hotkey, state);
    });
    if (steps.start_desktop) steps.start_desktop();
    if (steps.start_windows) {
        if (auto started = steps.start_windows(std::make_shared<const AppContext>(std::move(*context))); !started) {
            fatal_stop("error while running Quillfen: " + started.error());
        }
    }

    // The loop keeps the main thread until the program ends; no exit request is refused.
    const int exit_code = app->main_loop.run([app, setup = steps.setup_app] {
        if (!setup) return;
        if (auto done = setup(*app); !done) fatal_stop(done.error());
    });
    // The rounds still finishing stop at their next step, and the pastes first of all: one
    // between its clipboard write and its keys presses nothing. Only then does the user's
    // clipboard come back, at once instead of leaving a pasted text on it, so it is never
    // what a paste pastes.
    if (!stop_finishing_tasks(*app, PASTE_END_LIMIT)) log_line("a paste was still under way at exit");
    app->paster.restore_pending_clipboard_now();
    // Requests to the service end now, so neither a round nor a page's command waits for a
    // slow service while the program ends.
    app->api.end_requests();
    // The task runtime's end waits for the pages' commands still running: a browser sign-in
    // stops waiting for its redirect now instead of holding the exit for its whole wait.
    stop_pending_sign_in();
    // A round still live stops here, and a reminder's thread, which plays on the audio
    // output, ends before that output goes with the program's services.
    (void)end_live_round(*app);
    // A keyring call may wait far longer than the end does: those in flight, and later ones,
    // keep to the short limit, so the waits below hold their limits.
    app->credentials.end_calls();
    // The finishing rounds end before the runtime, the uploads' API and the clipboard and
    // keyboard they use.
    if (!wait_for_finishing_tasks(std::chrono::seconds(5))) log_line("a round was still finishing at exit");
    // And a sign-out, which uses the tray, the windows and the round.
    if (!wait_for_sign_outs(SIGN_OUT_END_LIMIT)) log_line("a sign-out was still running at exit");
    if (!wait_for_reminder_threads(std::chrono::seconds(2))) log_line("a recording reminder was still playing at exit");
    // Likewise a microphone-access probe's thread and the audio input it opens; the probe's
    // device queries have time limits of their own.
    if (!wait_for_mic_probes(MIC_PROBE_END_LIMIT)) log_line("the microphone access probe was still running at exit");
    // The history's retention and the session's renewal, which reach the keyring, the service
    // and the windows.
    stop_process_threads();
    return exit_code;
}

StartupOptions parse_startup_options(const std::vector<std::string>& args) {
    constexpr std::string_view FLAG = "--test-control=";
    StartupOptions options;
    bool x11_hotkey = false;
    bool x11_paste = false;
    bool x11_windows = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg.starts_with(FLAG) && arg.size() > FLAG.size()) options.test_control_handover = arg.substr(FLAG.size());
        if (arg == "--x11-hotkey") x11_hotkey = true;
        if (arg == "--x11-paste") x11_paste = true;
        if (arg == "--x11-windows") x11_windows = true;
    }
    options.x11_hotkey = x11_hotkey && options.test_control_handover;
    options.x11_paste = x11_paste && options.test_control_handover;
    options.x11_windows = x11_windows && options.test_control_handover;
    if (options.test_control_handover) {
        options.service_file = service_file_option(args);
        options.paste_pause = paste_pause_option(args);
    }
    return options;
}

int run(int argc, char** argv) {
    // Before the first thread: arenas are handed out as threads first allocate, and other
    // threads read the environment without a lock once they run.
    limit_allocator_arenas();
    set_process_environment();
    // Before the first thread too: two threads making the same GLib types at once may wait
    // for each other for ever.
    register_glib_types();
    const Launch self = current_launch(argc, argv);
    const StartupOptions options = parse_startup_options(self.args);

    XdgUrlOpener xdg_opener;
    RecordingUrlOpener recording_opener;
    UrlOpener& url_opener = options.test_control_handover ? static_cast<UrlOpener&>(recording_opener) : xdg_opener;

    // Before any service exists: nothing else of the program runs while its question is open.
    check_install(current_package_full_name(), [&] {
        auto folder = app_data_dir();
        FileRegistry registry(folder ? std::optional(*folder / REGISTRY_FILE_NAME) : std::nullopt);
        LogMessageBox message_box(log_line);
        check_website_copy({registry, message_box, url_opener, packaged_local_folder()});
    });

    // Destroyed in the reverse order: the task runtime, made last, ends (and waits for its
    // running tasks) before anything a task may reach, and the round state goes last.
    Guarded<RoundState> round_state;
    PulseAudioInput audio_input;
    PulseAudioOutput audio_output;
    MainLoop main_loop;
    // The loop never waits long on the keyring: reads there have a short limit, and the
    // sign-out's delete, which may wait for an unlock prompt, runs elsewhere.
    SecretServiceCredentialStore credentials({.on_loop = [&main_loop] { return main_loop.is_main_thread(); }});
    // A keyring that is slow to come up is usually up by the time setup reads the session.
    credentials.connect_ahead();
    const ServiceEndpoint service = service_endpoint(options);
    CurlHttp http(CurlHttpSettings{.ca_file = service.ca_file});
    const Api api(http, service.base_url);
    // The display's clipboard, keys and foreground window; each is unavailable (and says so
    // in the log once) until start_desktop below starts it.
    X11Clipboard clipboard;
    X11Keyboard keyboard;
    X11ForegroundWindow foreground;
    NoInputMethod input_method;
    // Ends after the task runtime (no paste is running any more) and joins its clipboard
    // clean-up threads, which reach the clipboard above.
    PasteConfig paste_config;
    if (options.paste_pause) paste_config.write_to_keys = *options.paste_pause;
    Paster paster({clipboard, keyboard, foreground, input_method}, paste_config);
    // Dropped after everything below has ended, so a second request during the teardown
    // finds the signals still caught.
    std::unique_ptr<TerminationSignals> termination_signals;
    std::unique_ptr<PageHost> page_host;  // started last; see start_windows below
    // The display's windows around the host's pages; they end before the pages.
    std::unique_ptr<GtkWindowHost> native_windows;
    WindowHostSlot windows;
    InMemoryTray tray(main_loop, windows);
    // The panel's view of the tray; ends before the tray it shows.
    StatusNotifierExporter tray_in_panel(main_loop, tray, {.bus_address = std::nullopt, .log = log_line});
    // In test mode the test-control channel is the keyboard, unless a test asks for the
    // display's: tests that run side by side then never grab the same key.
    const bool display_keyboard = !options.test_control_handover || options.x11_hotkey;
    // Likewise the paste: side by side, tests would share the display's one clipboard and
    // keyboard.
    const bool display_paste = !options.test_control_handover || options.x11_paste;
    DrivenHotkeyService driven_hotkeys(main_loop);
    X11HotkeyService display_hotkeys(main_loop);
    HotkeyService& hotkeys =
        display_keyboard ? static_cast<HotkeyService&>(display_hotkeys) : static_cast<HotkeyService&>(driven_hotkeys);
    UnixSocketSingleInstance single_instance(main_loop, build::IDENTIFIER);
    SocketLoopbackNetwork loopback;
    // Start at login: the Run value's stand-in file in the app-data folder, or the startup
    // task of a packaged install.
    const auto app_folder = app_data_dir();
    FileRegistry registry(app_folder ? std::optional(*app_folder / REGISTRY_FILE_NAME) : std::nullopt);
    LinuxStartupTaskApi startup_tasks;
    const CommandServices command_services{
        AutostartServices{install_kind_of(current_package_full_name()), registry, startup_tasks}};
    ProgramAccountEffects account_effects;
    TaskRuntime runtime;
    const App services{main_loop,   runtime,      windows,     url_opener, tray,     hotkeys,         round_state,
                       audio_input, audio_output, credentials, api,        loopback, account_effects, paster};
    account_effects.bind(services);
    // What was read while the keyring did not answer showed the account signed out: the
    // settings page, the tray's rows and its credits look again.
    credentials.when_answering_again([&main_loop, &services] {
        main_loop.post([&services] {
            App app = services;
            notify_quota_changed(app);
        });
    });

    StartupSteps steps = program_steps();
    steps.invoke_handler = [&command_services](App& app, InvokeRequest request) {
        return invoke_handler(app, command_services, std::move(request));
    };
    std::shared_ptr<TestCommands> test_commands;
    std::optional<LaunchLog> launches;
    std::optional<SignInCodeRequests> code_requests;
    std::optional<TestControlHandover> handover;
    if (options.test_control_handover) {
        test_commands = std::make_shared<TestCommands>();
        launches.emplace();
        steps.on_second_instance = [&launches, inner = steps.on_second_instance](
                                       App& app, const std::vector<std::string>& args, const std::string& folder) {
            launches->add(Launch{args, folder});
            inner(app, args, folder);
        };
        if (auto added = add_platform_test_commands(*test_commands, tray, hotkeys,
                                                    display_keyboard ? nullptr : &driven_hotkeys, recording_opener,
                                                    *launches);
            !added) {
            fatal_stop("error while running Quillfen: " + added.error());
        }
        if (auto added = add_round_test_commands(*test_commands, round_state); !added) {
            fatal_stop("error while running Quillfen: " + added.error());
        }
        // "window.settings": the settings window, as the tray's settings row opens it.
        if (auto added = test_commands->add("window.settings",
                                            [&services](const Json&) -> Result<Json> {
                                                show_settings_window(services, std::nullopt);
                                                return nullptr;
                                            });
            !added) {
            fatal_stop("error while running Quillfen: " + added.error());
        }
        if (auto added = code_requests.emplace(services).add_test_commands(*test_commands); !added) {
            fatal_stop("error while running Quillfen: " + added.error());
        }
        // The channel's address goes out once setup is done, so a test that reads it finds
        // the program fully started.
        steps.setup_app = [&handover, &options, inner = steps.setup_app](App& app) -> Status {
            TRY(inner(app));
            if (!handover) return fail("the test-control channel is not served");
            return write_test_control_handover(*options.test_control_handover, *handover);
        };
    }
    steps.start_desktop = [&] {
        // Each says once what is missing (no display, Wayland, no session bus, no panel).
        if (display_keyboard) {
            if (auto started = display_hotkeys.start(); !started) log_line(started.error());
        }
        if (display_paste) {
            if (auto started = clipboard.start(); !started) log_line(started.error());
            if (auto started = keyboard.start(); !started) log_line(started.error());
            if (auto started = foreground.start(); !started) log_line(started.error());
        }
        if (auto started = tray_in_panel.start(); !started) log_line(started.error());
    };
    steps.watch_termination = [&]() -> Status {
        // As the tray's quit: the loop ends with 0 and the teardown below runs as after it.
        termination_signals = TRY(TerminationSignals::watch(main_loop, [&main_loop] { main_loop.request_exit(0); }));
        return {};
    };
    steps.start_windows = [&](std::shared_ptr<const AppContext> context) -> Status {
        PageHostConfig config;
        config.icon_png = window_icon_png_256();
        // The display's windows when there is an X display GTK can open; else, said once,
        // browser app windows. In test mode a test opens the pages itself, in its own
        // browser, unless it asks for the display's windows.
        bool native = false;
        if (!test_commands || options.x11_windows) {
            auto display = GtkLoop::start(current_display_environment());
            native = display.has_value();
            if (!native) {
                log_line("native windows are not available here: " + display.error() +
                         (test_commands ? "" : "; the windows open in the browser"));
            }
        }
        if (!native && !test_commands) config.launcher = chromium_app_launcher();
        page_host = TRY(PageHost::start(
            main_loop, [context](std::string_view path) { return serve_asset(*context, path); }, config));
        if (native) {
            GtkWindowHostConfig frames;
            frames.icon_png = window_icon_png_256();
            frames.log = [](std::string_view line) { log_line(line); };
            native_windows = TRY(GtkWindowHost::start(main_loop, *page_host, url_opener, frames));
            windows.attach(*native_windows);
        } else {
            windows.attach(*page_host);
        }
        if (test_commands) {
            handover = TRY(page_host->enable_test_control(test_commands));
        }
        return {};
    };
    return run_application(services, single_instance, self, std::move(steps));
}

}  // namespace qf
