// Hosts the program's pages for the browser tests: the real page host and generated
// configuration, with the pages' commands answered as a test scripts them, or by the
// program's own dispatcher against the service double.
//
// Usage: quillfen_page_test_host --test-control=HANDOVER.json [--tamper-inline-scripts]
//                                [--service-double=DOUBLE.json]
//
// The test-control token and address go to HANDOVER.json (0600). --tamper-inline-scripts
// serves every page with one character added to its inline script while keeping the
// policy of the generated table, as a page changed without regenerating would be.
// --service-double names the file the service double program writes ({"base_url",
// "ca_file"}): every command a test does not script then goes to the program's dispatcher,
// in an application whose windows are this host's, whose API is the double and whose
// other services are fakes.
//
// Page commands: the program's own command table decides which names are commands and
// which window may call each; anything else is no command (the host's own "not found"
// text). A scripted call whose arguments are missing or of the wrong type is rejected
// naming the key and the command; any other call is answered by its script: resolve with
// a JSON value, reject with a text, or hold until the test answers it. Unscripted and
// without the double, ui_bundle answers from the real catalogs in the host's UI language,
// language_catalog with the real language catalog, and every other command rejects with
// "no reply scripted for NAME". Besides these: echo (resolves with its arguments), fail
// (rejects with args.text), held (held).
//
// Test commands: host.create, host.close, host.page_event, host.hash, host.emit (windows);
// host.draw {label} (asks the page to draw before a show; gives the request's number) and
// host.drawn ({label, request} of each answered request);
// host.reply {command, resolve | reject | hold, once} (a standing reply, or one used once
// before the standing one); host.ui {locale, setting} (the bundle's language);
// host.invocations {command?} ({label, command, args} in call order); host.held {command}
// (how many are held); host.answer {command, nth, resolve | reject} (the nth oldest held
// call); host.answer_held {value} (resolves every held call); host.reset (scripts,
// invocations, held calls and the UI language back to the start); with the service double
// also host.session (the stored session's email and user_id, or null),
// host.account_effects (what the sign-in asked of the HUD, tray and microphone) and
// host.credentials {fail_removes: text | null} (the credential store refuses every delete
// with that text, or no more); besides the host's page.open and page.windows.

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "account/api.hpp"
#include "account/session_store.hpp"
#include "base/json.hpp"
#include "base/task_runtime.hpp"
#include "commands/command_args.hpp"
#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"
#include "paste/inject.hpp"
#include "platform/fake/clipboard.hpp"
#include "platform/fake/credential_store.hpp"
#include "platform/fake/file_microphone.hpp"
#include "platform/fake/foreground_window.hpp"
#include "platform/fake/hotkey.hpp"
#include "platform/fake/input_method.hpp"
#include "platform/fake/key_simulator.hpp"
#include "platform/fake/recording_speaker.hpp"
#include "platform/fake/registry.hpp"
#include "platform/fake/startup_task.hpp"
#include "platform/fake/url_opener.hpp"
#include "platform/linux/http.hpp"
#include "platform/linux/loopback_listener.hpp"
#include "platform/linux/page_host.hpp"
#include "platform/linux/termination_signals.hpp"
#include "platform/linux/tray.hpp"
#include "platform/main_loop.hpp"
#include "platform/test_control.hpp"
#include "round/round_state.hpp"
#include "state/app.hpp"
#include "state/autostart.hpp"
#include "state/i18n.hpp"
#include "state/languages.hpp"
#include "support/recording_account_effects.hpp"
#include "surface/app_context.hpp"
#include "surface/page_scan.hpp"

namespace {

using namespace qf;

enum class ArgKind { Text, Number, Boolean, Settings };

struct ArgSpec {
    std::string_view name;
    ArgKind kind;
};

struct ArgsSpec {
    std::string_view command;
    std::vector<ArgSpec> args;
};

// The arguments each of the program's commands reads. Which names are commands, and which
// window may call which, is the program's own table.
const std::vector<ArgsSpec>& argument_table() {
    static const std::vector<ArgsSpec> table = {
        {"current_phase", {}},
        {"auth_status", {}},
        {"account_email", {}},
        {"send_code", {{"email", ArgKind::Text}}},
        {"sign_in", {{"email", ArgKind::Text}, {"code", ArgKind::Text}}},
        {"sign_in_with_google", {}},
        {"sign_in_with_apple", {}},
        {"reopen_signin_browser", {}},
        {"fit_signin_window", {{"height", ArgKind::Number}}},
        {"show_signin", {}},
        {"sign_out", {}},
        {"get_settings", {}},
        {"language_catalog", {}},
        {"choose_output_language", {{"tag", ArgKind::Text}}},
        {"open_language_picker", {}},
        {"save_settings", {{"incoming", ArgKind::Settings}}},
        {"set_hotkey", {{"raw", ArgKind::Text}}},
        {"hotkey_status", {}},
        {"configure_hotkey", {}},
        {"set_autostart", {{"on", ArgKind::Boolean}}},
        {"autostart_state", {}},
        {"accessibility_state", {}},
        {"open_accessibility_settings", {}},
        {"open_keyboard_help", {}},
        {"quota", {}},
        {"preview_promotion", {{"code", ArgKind::Text}}},
        {"redeem_promotion", {{"ticket", ArgKind::Text}}},
        {"get_history", {}},
        {"clear_history", {}},
        {"delete_history_item", {{"id", ArgKind::Text}}},
        {"copy_history_item", {{"id", ArgKind::Text}}},
        {"ui_bundle", {}},
        {"route_info", {}},
        {"export_diagnostics", {}},
        {"send_diagnostic_report", {{"note", ArgKind::Text}}},
        {"open_settings", {}},
    };
    return table;
}

const ArgsSpec* arguments_of(std::string_view name) {
    for (const auto& command : argument_table()) {
        if (command.command == name) return &command;
    }
    return nullptr;
}

// Both tables name the same commands.
Status check_argument_table() {
    for (const CommandRow& row : qf::command_table()) {
        if (!arguments_of(row.name)) return fail("no arguments known for " + std::string(row.name));
    }
    for (const ArgsSpec& spec : argument_table()) {
        if (!qf::find_command(spec.command)) return fail("not a command of the program: " + std::string(spec.command));
    }
    return {};
}

// A `Settings` object as the program converts it: unknown keys ignored, missing keys
// defaulted, a known key of the wrong type (or an unknown retention name) refused.
std::optional<std::string> settings_fault(const Json& value) {
    if (!value.is_object()) return "expected an object";
    for (const auto& [key, member] : value.items()) {
        bool fits = true;
        if (key == "target_language" || key == "hotkey" || key == "ui_locale") {
            fits = member.is_string();
        } else if (key == "commit_ime" || key == "retention_migrated" || key == "autostart" || key == "auto_update") {
            fits = member.is_boolean();
        } else if (key == "recent_languages") {
            fits = member.is_array();
            for (const auto& tag : fits ? member : Json::array()) fits = fits && tag.is_string();
        } else if (key == "history_retention") {
            static const std::vector<std::string> NAMES = {"forever", "days30", "days7", "day1", "never"};
            fits = member.is_string() &&
                   std::find(NAMES.begin(), NAMES.end(), member.get<std::string>()) != NAMES.end();
        }
        if (!fits) return "invalid value of " + key;
    }
    return std::nullopt;
}

// The bridge's text for arguments that do not convert, naming the key and the command.
std::optional<std::string> argument_fault(const ArgsSpec& command, const Json& args) {
    for (const auto& arg : command.args) {
        std::string prefix = "invalid args `" + std::string(arg.name) + "` for command `" + std::string(command.command) +
                             "`: ";
        if (!args.is_object() || !args.contains(arg.name)) return prefix + "command " + std::string(command.command) +
                                                                   " missing required key " + std::string(arg.name);
        const Json& value = args[arg.name];
        switch (arg.kind) {
            case ArgKind::Text:
                if (!value.is_string()) return prefix + "invalid type: expected a string";
                break;
            case ArgKind::Number:
                if (!value.is_number()) return prefix + "invalid type: expected a number";
                break;
            case ArgKind::Boolean:
                if (!value.is_boolean()) return prefix + "invalid type: expected a boolean";
                break;
            case ArgKind::Settings:
                if (auto fault = settings_fault(value)) return prefix + *fault;
                break;
        }
    }
    return std::nullopt;
}

// The interface languages, each named in its own language.
Json ui_languages() {
    static const std::pair<const char*, const char*> ROWS[] = {
        {"zh-CN", "简体中文"}, {"zh-TW", "繁體中文"}, {"en", "English"},        {"de", "Deutsch"},
        {"es", "Español"},     {"fr", "Français"},   {"id", "Bahasa Indonesia"}, {"it", "Italiano"},
        {"ja", "日本語"},      {"ko", "한국어"},     {"pt", "Português"},        {"ru", "Русский"},
        {"th", "ไทย"},         {"vi", "Tiếng Việt"},
    };
    Json out = Json::array();
    for (const auto& [tag, name] : ROWS) out.push_back({{"tag", tag}, {"name", name}});
    return out;
}

// The zh-CN catalog overlaid by the locale's, as the program's bundle carries it.
Json ui_bundle(const std::string& locale, const std::string& setting) {
    Json strings = Json::object();
    if (const UiCatalog* base = ui_catalog(DEFAULT_UI_LOCALE)) {
        for (const auto& [key, text] : *base) strings[key] = text;
    }
    if (const UiCatalog* own = ui_catalog(locale)) {
        for (const auto& [key, text] : *own) strings[key] = text;
    }
    return {{"locale", locale},
            {"setting", setting},
            {"system", "system"},
            {"languages", ui_languages()},
            {"strings", std::move(strings)}};
}

struct Reply {
    enum class Kind { Resolve, Reject, Hold };
    Kind kind = Kind::Resolve;
    Json value;
};

struct Script {
    std::deque<Reply> once;
    std::optional<Reply> standing;
};

struct Invocation {
    std::string label, command;
    Json args;
};

// The application the program's dispatcher runs its commands in: this host's windows, the
// service double's API over HTTPS (trusting only its CA), and fakes for every other service.
struct DoubleBackend {
    DoubleBackend(MainLoop& main_loop, WindowHost& windows, const std::string& base_url,
                  const std::filesystem::path& ca_file)
        : http(CurlHttpSettings{ca_file}),
          api(http, base_url),
          tray(main_loop, windows),
          app{main_loop,  runtime, windows,     url_opener, tray,     hotkeys,         round_state,
              microphone, speaker, credentials, api,        loopback, account_effects, paster} {}

    FileMicrophone microphone;
    RecordingSpeaker speaker;
    Guarded<RoundState> round_state;
    FakeCredentialStore credentials;
    CurlHttp http;
    Api api;
    FakeClipboard clipboard;
    FakeKeyboard keyboard;
    FakeForegroundWindow foreground;
    FakeInputMethod input_method;
    Paster paster{{clipboard, keyboard, foreground, input_method}};
    FakeUrlOpener url_opener;
    InMemoryTray tray;
    FakeHotkeyService hotkeys;
    SocketLoopbackNetwork loopback;
    test::RecordingAccountEffects account_effects;
    FakeRegistry registry;
    FakeStartupTaskApi startup_tasks;
    const CommandServices services{AutostartServices{InstallKind::Plain, registry, startup_tasks}};
    // Made last, so it ends (and waits for the commands still running) before anything
    // they reach goes away.
    TaskRuntime runtime{2};
    App app;
};

// {"base_url", "ca_file"} as the service double program writes it.
Result<std::pair<std::string, std::string>> read_double_file(const std::string& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto info = TRY_PREFIXED(path + ": ", parse_json(text));
    if (!info.is_object() || !info.contains("base_url") || !info["base_url"].is_string() ||
        !info.contains("ca_file") || !info["ca_file"].is_string()) {
        return fail(path + ": expected base_url and ca_file");
    }
    return std::pair{info["base_url"].get<std::string>(), info["ca_file"].get<std::string>()};
}

// State the handlers share; every handler and test command runs on the main thread.
struct Recorder {
    std::vector<Invocation> invocations;
    std::map<std::string, std::deque<std::shared_ptr<InvokeResponder>>> held;
    std::map<std::string, Script> scripts;
    std::string locale = "en";
    std::string setting = "system";
    DoubleBackend* backend = nullptr;
    // The draw requests asked of pages, and the ones they answered ({label, request}).
    std::uint64_t draw_requests = 0;
    std::vector<Json> drawn;

    // The bundle's language is the core's too: the real bodies' texts come in it.
    void set_language(std::string new_locale, std::string new_setting) {
        set_ui_locale(new_locale);
        locale = std::move(new_locale);
        setting = std::move(new_setting);
    }

    void reset() {
        invocations.clear();
        held.clear();
        scripts.clear();
        drawn.clear();
        set_language("en", "system");
    }
};

void answer(const Reply& reply, InvokeResponder& responder) {
    if (reply.kind == Reply::Kind::Reject) {
        responder.reject(reply.value);
    } else {
        responder.resolve(reply.value);
    }
}

bool handle(Recorder& recorder, InvokeRequest request) {
    const std::string& name = request.command;
    recorder.invocations.push_back({request.window_label, name, request.args});
    auto& responder = *request.responder;
    if (request.malformed) {
        responder.reject(refuse_arguments(*request.malformed));  // as the program answers it
        return true;
    }
    if (name == "echo") {
        responder.resolve(request.args);
        return true;
    }
    if (name == "fail") {
        responder.reject(request.args.value("text", "failed"));
        return true;
    }
    if (name == "held") {
        recorder.held[name].push_back(request.responder);
        return true;
    }
    // A name the program does not know, or one the calling window may not call, is no command.
    const CommandRow* row = find_command(name);
    if (!row || !window_may_call(request.window_label, *row)) return false;

    std::optional<Reply> reply;
    if (auto it = recorder.scripts.find(name); it != recorder.scripts.end()) {
        if (!it->second.once.empty()) {
            reply = std::move(it->second.once.front());
            it->second.once.pop_front();
        } else {
            reply = it->second.standing;
        }
    }
    // With the service double, what a test does not script is the program's own answer.
    if (!reply && recorder.backend) {
        return invoke_handler(recorder.backend->app, recorder.backend->services, std::move(request));
    }
    if (auto fault = argument_fault(*arguments_of(name), request.args)) {
        responder.reject(*fault);
        return true;
    }
    if (reply && reply->kind == Reply::Kind::Hold) {
        recorder.held[name].push_back(request.responder);
    } else if (reply) {
        answer(*reply, responder);
    } else if (name == "ui_bundle") {
        responder.resolve(ui_bundle(recorder.locale, recorder.setting));
    } else if (name == "language_catalog") {
        auto catalog = parse_json(load_language_catalogs().dump());
        if (catalog) {
            responder.resolve(std::move(*catalog));
        } else {
            responder.reject(catalog.error());
        }
    } else {
        responder.reject("no reply scripted for " + name);
    }
    return true;
}

Result<std::string> text_arg(const Json& args, const char* name) {
    if (!args.is_object() || !args.contains(name) || !args[name].is_string()) {
        return fail(std::string("needs a text argument \"") + name + "\"");
    }
    return args[name].get<std::string>();
}

// {resolve: V} | {reject: TEXT} | {hold: true} (with `hold_allowed`).
Result<Reply> reply_arg(const Json& args, bool hold_allowed) {
    int given = 0;
    Reply reply;
    if (args.contains("resolve")) {
        ++given;
        reply = {Reply::Kind::Resolve, args["resolve"]};
    }
    if (args.contains("reject")) {
        ++given;
        reply = {Reply::Kind::Reject, args["reject"]};
    }
    if (hold_allowed && args.value("hold", false)) {
        ++given;
        reply = {Reply::Kind::Hold, nullptr};
    }
    if (given != 1) return fail(hold_allowed ? "give one of resolve, reject or hold" : "give one of resolve or reject");
    return reply;
}

Status add_commands(TestCommands& commands, PageHost& host, Recorder& recorder) {
    auto ok = [](Status done) -> Result<Json> {
        TRY(done);
        return nullptr;
    };
    std::vector<std::pair<std::string, TestCommands::Handler>> all = {
        {"host.create",
         [&host, ok](const Json& args) -> Result<Json> {
             WindowOptions options;
             options.label = TRY_PREFIXED("host.create: ", text_arg(args, "label"));
             options.page = TRY_PREFIXED("host.create: ", text_arg(args, "page"));
             options.visible = args.value("visible", false);
             return ok(host.create_window(options));
         }},
        {"host.close",
         [&host, ok](const Json& args) -> Result<Json> {
             auto label = TRY(text_arg(args, "label"));
             return ok(host.close(label));
         }},
        {"host.page_event",
         [&host, ok](const Json& args) -> Result<Json> {
             auto label = TRY_PREFIXED("host.page_event: ", text_arg(args, "label"));
             auto name = TRY_PREFIXED("host.page_event: ", text_arg(args, "event"));
             for (auto event : {PageEvent::QuotaChanged, PageEvent::HistoryChanged, PageEvent::OutputLanguageChanged,
                                PageEvent::UiLanguageChanged}) {
                 if (page_event_name(event) == name) return ok(host.dispatch_page_event(label, event));
             }
             return fail("no such page event: " + name);
         }},
        {"host.hash",
         [&host, ok](const Json& args) -> Result<Json> {
             auto label = TRY_PREFIXED("host.hash: ", text_arg(args, "label"));
             auto hash = TRY_PREFIXED("host.hash: ", text_arg(args, "hash"));
             return ok(host.set_location_hash(label, hash));
         }},
        {"host.emit",
         [&host, ok](const Json& args) -> Result<Json> {
             auto label = TRY_PREFIXED("host.emit: ", text_arg(args, "label"));
             auto event = TRY_PREFIXED("host.emit: ", text_arg(args, "event"));
             return ok(host.emit(label, event, args.value("payload", Json())));
         }},
        {"host.draw",
         [&host, &recorder](const Json& args) -> Result<Json> {
             auto label = TRY_PREFIXED("host.draw: ", text_arg(args, "label"));
             const std::uint64_t request = ++recorder.draw_requests;
             TRY(host.ask_to_draw(label, request));
             return Json(request);
         }},
        {"host.drawn", [&recorder](const Json&) -> Result<Json> { return Json(recorder.drawn); }},
        {"host.reply",
         [&recorder](const Json& args) -> Result<Json> {
             auto command = TRY(text_arg(args, "command"));
             if (!find_command(command)) return fail("not a command of the program: " + command);
             auto reply = TRY(reply_arg(args, true));
             Script& script = recorder.scripts[command];
             if (args.value("once", false)) {
                 script.once.push_back(std::move(reply));
             } else {
                 script.standing = std::move(reply);
             }
             return nullptr;
         }},
        {"host.ui",
         [&recorder](const Json& args) -> Result<Json> {
             auto locale = TRY(text_arg(args, "locale"));
             std::string setting = args.value("setting", locale);
             recorder.set_language(std::move(locale), std::move(setting));
             return nullptr;
         }},
        {"host.invocations",
         [&recorder](const Json& args) -> Result<Json> {
             std::string only = args.is_object() ? args.value("command", "") : "";
             Json out = Json::array();
             for (const auto& i : recorder.invocations) {
                 if (only.empty() || i.command == only) {
                     out.push_back({{"label", i.label}, {"command", i.command}, {"args", i.args}});
                 }
             }
             return out;
         }},
        {"host.held",
         [&recorder](const Json& args) -> Result<Json> {
             auto command = TRY(text_arg(args, "command"));
             auto it = recorder.held.find(command);
             return it == recorder.held.end() ? 0 : it->second.size();
         }},
        {"host.answer",
         [&recorder](const Json& args) -> Result<Json> {
             auto command = TRY(text_arg(args, "command"));
             auto reply = TRY(reply_arg(args, false));
             auto& queue = recorder.held[command];
             std::size_t nth = args.value("nth", std::size_t{0});
             if (nth >= queue.size()) return fail("no held call " + std::to_string(nth) + " of " + command);
             auto responder = queue[nth];
             queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(nth));
             answer(reply, *responder);
             return nullptr;
         }},
        {"host.answer_held",
         [&recorder](const Json& args) -> Result<Json> {
             auto held = std::move(recorder.held);
             recorder.held.clear();
             std::size_t answered = 0;
             for (auto& [name, queue] : held) {
                 for (auto& responder : queue) {
                     responder->resolve(args.value("value", Json()));
                     ++answered;
                 }
             }
             return answered;
         }},
        {"host.reset",
         [&recorder](const Json&) -> Result<Json> {
             recorder.reset();
             return nullptr;
         }},
        {"host.session",
         [&recorder](const Json&) -> Result<Json> {
             if (!recorder.backend) return fail("no service double");
             auto session = load_session(recorder.backend->credentials);
             if (!session) return nullptr;
             return Json{{"email", session->email}, {"user_id", session->user_id}};
         }},
        {"host.credentials",
         [&recorder](const Json& args) -> Result<Json> {
             if (!recorder.backend) return fail("no service double");
             if (!args.is_object() || !args.contains("fail_removes")) return fail("host.credentials: give fail_removes");
             const Json& text = args["fail_removes"];
             if (!text.is_null() && !text.is_string()) return fail("host.credentials: fail_removes is a text or null");
             recorder.backend->credentials.fail_removes(text.is_null() ? std::nullopt
                                                                       : std::optional(text.get<std::string>()));
             return nullptr;
         }},
        {"host.account_effects",
         [&recorder](const Json&) -> Result<Json> {
             if (!recorder.backend) return fail("no service double");
             return Json(recorder.backend->account_effects.calls());
         }},
    };
    for (auto& [name, handler] : all) TRY(commands.add(name, std::move(handler)));
    return {};
}

// One more character at the start of each inline script; the policy stays as generated.
PageSource tampered(PageSource pages) {
    return [pages = std::move(pages)](std::string_view path) -> Result<PageResponse> {
        auto page = pages(path);
        if (!page || !page->path.ends_with(".html")) return page;
        for (auto script : inline_scripts(page->body)) {
            page->body.insert(static_cast<std::size_t>(script.data() - page->body.data()), " ");
            break;
        }
        return page;
    };
}

}  // namespace

int main(int argc, char** argv) {
    std::string handover;
    std::string double_file;
    bool tamper = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.starts_with("--test-control=")) {
            handover = arg.substr(15);
        } else if (arg == "--tamper-inline-scripts") {
            tamper = true;
        } else if (arg.starts_with("--service-double=")) {
            double_file = arg.substr(17);
        } else {
            std::fprintf(stderr, "unknown argument: %s\n", arg.c_str());
            return 2;
        }
    }
    if (handover.empty()) {
        std::fprintf(stderr,
                     "usage: quillfen_page_test_host --test-control=FILE [--tamper-inline-scripts] "
                     "[--service-double=FILE]\n");
        return 2;
    }

    MainLoop main_loop;
    AppContext context = generate_context(embedded_page_assets());
    PageHostConfig config;
    config.icon_png = window_icon_png_256();
    PageSource pages = page_source(context);
    auto host = PageHost::start(main_loop, tamper ? tampered(std::move(pages)) : std::move(pages), config);
    if (!host) {
        std::fprintf(stderr, "%s\n", host.error().c_str());
        return 1;
    }
    Recorder recorder;
    recorder.reset();
    std::unique_ptr<DoubleBackend> backend;
    if (!double_file.empty()) {
        auto service = read_double_file(double_file);
        if (!service) {
            std::fprintf(stderr, "%s\n", service.error().c_str());
            return 1;
        }
        backend = std::make_unique<DoubleBackend>(main_loop, **host, service->first, service->second);
        recorder.backend = backend.get();
    }
    (*host)->set_invoke_handler([&recorder](InvokeRequest request) { return handle(recorder, std::move(request)); });
    (*host)->set_drawn_handler([&main_loop, &recorder](const std::string& label, std::uint64_t request) {
        main_loop.post([&recorder, label, request] { recorder.drawn.push_back(Json{{"label", label}, {"request", request}}); });
    });
    auto commands = std::make_shared<TestCommands>();
    auto control = (*host)->enable_test_control(commands);
    Status ready = check_argument_table();
    if (ready) ready = control ? add_commands(*commands, **host, recorder) : Status(fail(control.error()));
    // SIGTERM ends the loop; the harness stops the host that way. The signal only wakes the
    // loop, which ends itself there: stopping it from the handler could deadlock.
    std::unique_ptr<TerminationSignals> signals;
    if (ready) {
        auto watched = TerminationSignals::watch(main_loop, [&main_loop] { main_loop.request_exit(0); });
        if (watched) {
            signals = std::move(*watched);
        } else {
            ready = fail(watched.error());
        }
    }
    if (ready) ready = write_test_control_handover(handover, *control);
    if (!ready) {
        std::fprintf(stderr, "%s\n", ready.error().c_str());
        return 1;
    }
    return main_loop.run();
}
