#include "app/startup.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <variant>

#include "app/app.hpp"
#include "app/folders.hpp"
#include "app/log.hpp"
#include "app/website_copy.hpp"
#include "app/test_commands.hpp"
#include "base/build_config.hpp"
#include "base/guarded.hpp"
#include "base/task_runtime.hpp"
#include "base/thread.hpp"
#include "dictation/round_state.hpp"
#include "platform/linux/hotkey.hpp"
#include "platform/linux/message_box.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform/linux/registry.hpp"
#include "platform/linux/single_instance.hpp"
#include "platform/linux/tray.hpp"
#include "platform/linux/url_opener.hpp"
#include "platform/main_loop.hpp"
#include "platform/test_control.hpp"
#include "surface/tray.hpp"

namespace qf {

namespace {

std::atomic<std::size_t> g_config_stack_bytes{0};

// The registry's stand-in file in the app-data folder.
constexpr const char* REGISTRY_FILE_NAME = "registry.json";

// The callbacks below are the program's while the features behind them are still small:
// a later launch and the talk key have nothing to drive yet, and the pages have no
// commands, so every request is answered as unknown.
void on_second_instance(App&, const std::vector<std::string>&, const std::string&) {}
void on_global_shortcut(App&, const Hotkey&, HotkeyState) {}
bool invoke_handler(App&, InvokeRequest) { return false; }
Status setup_app(App& app) { return build_tray_menu(app); }

// Stands in for the page host until it serves windows: every window operation fails and
// nothing is shown.
class WindowlessHost final : public WindowHost {
public:
    void set_invoke_handler(InvokeHandler) override {}
    Status create_window(const WindowSpec&) override { return none(); }
    bool window_exists(std::string_view) override { return false; }
    Status show(std::string_view) override { return none(); }
    Status hide(std::string_view) override { return none(); }
    Status focus(std::string_view) override { return none(); }
    Status unminimize(std::string_view) override { return none(); }
    Status close(std::string_view) override { return none(); }
    Status set_position(std::string_view, PhysicalPosition) override { return none(); }
    Status set_inner_size(std::string_view, LogicalSize) override { return none(); }
    Result<PhysicalSize> outer_size(std::string_view) override { return fail(NO_WINDOWS); }
    Result<double> scale_factor(std::string_view) override { return fail(NO_WINDOWS); }
    Status set_ignore_cursor_events(std::string_view, bool) override { return none(); }
    Status set_non_activating(std::string_view) override { return none(); }
    Result<CursorPosition> cursor_position() override { return fail(NO_WINDOWS); }
    std::optional<Monitor> monitor_from_point(std::int32_t, std::int32_t) override { return std::nullopt; }
    Result<std::optional<Monitor>> current_monitor(std::string_view) override { return fail(NO_WINDOWS); }
    std::optional<Monitor> primary_monitor() override { return std::nullopt; }
    Status emit(std::string_view, std::string_view, const Json&) override { return none(); }
    Status dispatch_page_event(std::string_view, PageEvent) override { return none(); }
    Status set_location_hash(std::string_view, std::string_view) override { return none(); }

private:
    static constexpr const char* NO_WINDOWS = "no window host";
    static Status none() { return fail(NO_WINDOWS); }
};

Launch current_launch(int argc, char** argv) {
    Launch launch;
    for (int i = 0; i < argc; ++i) launch.args.emplace_back(argv[i] ? argv[i] : "");
    std::string folder(4096, '\0');
    while (::getcwd(folder.data(), folder.size()) == nullptr) {
        if (errno != ERANGE || folder.size() > (1u << 20)) {
            folder.clear();
            break;
        }
        folder.resize(folder.size() * 2);
    }
    if (!folder.empty()) folder.resize(std::char_traits<char>::length(folder.c_str()));
    launch.working_dir = std::move(folder);
    return launch;
}

}  // namespace

StartupSteps program_steps() {
    StartupSteps steps;
    steps.generate_context = [] { return generate_context(embedded_page_assets()); };
    steps.on_second_instance = on_second_instance;
    steps.invoke_handler = invoke_handler;
    steps.on_global_shortcut = on_global_shortcut;
    steps.setup_app = setup_app;
    return steps;
}

Result<AppContext> build_configuration(const std::function<AppContext()>& generate, std::size_t stack_bytes) {
    std::optional<AppContext> built;
    auto thread = spawn_thread({stack_bytes}, [&] {
        ::pthread_setname_np(::pthread_self(), "app-config");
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

int run_application(Platform& platform, const Launch& self, StartupSteps steps) {
    // Assembly, in registration order. Nothing here starts a service or a thread.
    // 1. The URL opener: stateless, ready as soon as it exists.
    // 3. The managed round state is part of the application handle, so it exists before
    //    any callback or thread could reach it.
    App app{platform.main_loop,   platform.runtime, platform.windows,   platform.url_opener,
            platform.tray,        platform.hotkeys, platform.round_state, platform.audio_input,
            platform.audio_output};
    // 2. The single-instance service with the second-launch callback.
    LaunchHandler second_launch = [&app, on_second_instance = steps.on_second_instance](Launch launch) {
        if (on_second_instance) on_second_instance(app, launch.args, launch.working_dir);
    };
    // 4. The IPC handler.
    platform.windows.set_invoke_handler([&app, handler = steps.invoke_handler](InvokeRequest request) {
        return handler ? handler(app, std::move(request)) : false;
    });
    // 5. The global-hotkey service with its handler, installed when the service starts.
    // 6. The setup step, run when the loop is ready.

    auto context = build_configuration(steps.generate_context, steps.config_stack_bytes);
    if (!context) fatal_stop(context.error());

    // Building starts the services in registration order; the first error ends it.
    auto role = platform.single_instance.start(self, std::move(second_launch));
    if (!role) fatal_stop("error while running Quillfen: " + role.error());
    if (*role == InstanceRole::HandedOver) return 0;
    platform.hotkeys.set_handler([&app, handler = steps.on_global_shortcut](const Hotkey& hotkey, HotkeyState state) {
        if (handler) handler(app, hotkey, state);
    });

    // The loop keeps the main thread until the program ends; no exit request is refused.
    return platform.main_loop.run([&app, setup = steps.setup_app] {
        if (!setup) return;
        if (auto done = setup(app); !done) fatal_stop(done.error());
    });
}

StartupOptions parse_startup_options(const std::vector<std::string>& args) {
    constexpr std::string_view FLAG = "--test-control=";
    StartupOptions options;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg.starts_with(FLAG) && arg.size() > FLAG.size()) options.test_control_handover = arg.substr(FLAG.size());
    }
    return options;
}

int run(int argc, char** argv) {
    const Launch self = current_launch(argc, argv);
    const StartupOptions options = parse_startup_options(self.args);

    XdgUrlOpener xdg_opener;
    RecordingUrlOpener recording_opener;
    UrlOpener& url_opener = options.test_control_handover ? static_cast<UrlOpener&>(recording_opener) : xdg_opener;

    // Before any service exists: nothing else of the program runs while its question is open.
    check_install(current_package_full_name(), [&] {
        auto folder = app_data_dir();
        FileRegistry registry(folder ? std::optional(*folder / REGISTRY_FILE_NAME) : std::nullopt);
        LogMessageBox message_box;
        check_website_copy({registry, message_box, url_opener, packaged_local_folder()});
    });

    // Declared first, so that they outlive the runtime's tasks and the round's streams.
    Guarded<RoundState> round_state;
    PulseAudioInput audio_input;
    PulseAudioOutput audio_output;

    MainLoop main_loop;
    TaskRuntime runtime;
    WindowlessHost windows;
    InMemoryTray tray(main_loop, windows);
    DrivenHotkeyService hotkeys(main_loop);
    UnixSocketSingleInstance single_instance(main_loop, build::IDENTIFIER);
    Platform platform{main_loop,   runtime,         windows,      url_opener, tray,
                      hotkeys,     single_instance, audio_input,  audio_output, round_state};

    StartupSteps steps = program_steps();
    std::optional<TestCommands> test_commands;
    std::optional<LaunchLog> launches;
    if (options.test_control_handover) {
        test_commands.emplace();
        launches.emplace();
        steps.on_second_instance = [&launches, inner = steps.on_second_instance](
                                       App& app, const std::vector<std::string>& args, const std::string& folder) {
            launches->add(Launch{args, folder});
            inner(app, args, folder);
        };
        if (auto added = add_platform_test_commands(*test_commands, tray, hotkeys, recording_opener, *launches);
            !added) {
            fatal_stop("error while running Quillfen: " + added.error());
        }
    }
    return run_application(platform, self, std::move(steps));
}

}  // namespace qf
