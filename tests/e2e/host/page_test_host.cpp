// Hosts the program's pages for the browser tests until the program itself runs them: the
// real page host and generated configuration, with a few commands of its own.
//
// Usage: quillfen_page_test_host --test-control=HANDOVER.json [--tamper-inline-scripts]
//
// The test-control token and address go to HANDOVER.json (0600). --tamper-inline-scripts
// serves every page with one character added to its inline script while keeping the
// policy of the generated table, as a page changed without regenerating would be.
//
// Page commands: echo (resolves with its arguments), fail (rejects with args.text),
// held (answered later through host.answer_held), ui_bundle (a small English bundle).
// Test commands: host.create, host.close, host.page_event, host.hash, host.emit,
// host.invocations, host.answer_held, besides the host's page.open and page.windows.

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "surface/app_context.hpp"
#include "surface/page_scan.hpp"
#include "platform/linux/page_host.hpp"
#include "platform/main_loop.hpp"
#include "platform/test_control.hpp"

namespace {

using namespace qf;

struct Invocation {
    std::string label, command;
};

// State the handlers share; every handler runs on the main thread.
struct Recorder {
    std::vector<Invocation> invocations;
    std::vector<std::shared_ptr<InvokeResponder>> held;
};

bool handle(Recorder& recorder, InvokeRequest request) {
    recorder.invocations.push_back({request.window_label, request.command});
    if (request.command == "echo") {
        request.responder->resolve(request.args);
    } else if (request.command == "fail") {
        request.responder->reject(request.args.value("text", "failed"));
    } else if (request.command == "held") {
        recorder.held.push_back(request.responder);
    } else if (request.command == "ui_bundle") {
        request.responder->resolve({{"locale", "en"},
                                    {"setting", "en"},
                                    {"system", "system"},
                                    {"languages", Json::array()},
                                    {"strings", {{"window.settings", "Quillfen Settings"},
                                                 {"window.signin", "Sign in to Quillfen"}}}});
    } else {
        return false;
    }
    return true;
}

Result<std::string> text_arg(const Json& args, const char* name) {
    if (!args.is_object() || !args.contains(name) || !args[name].is_string()) {
        return fail(std::string("needs a text argument \"") + name + "\"");
    }
    return args[name].get<std::string>();
}

Status add_commands(TestCommands& commands, PageHost& host, Recorder& recorder) {
    auto ok = [](Status done) -> Result<Json> {
        if (!done) return fail(done.error());
        return nullptr;
    };
    std::vector<std::pair<std::string, TestCommands::Handler>> all = {
        {"host.create",
         [&host, ok](const Json& args) -> Result<Json> {
             auto label = text_arg(args, "label");
             auto page = text_arg(args, "page");
             if (!label || !page) return fail("host.create needs label and page");
             WindowOptions options;
             options.label = *label;
             options.page = *page;
             options.visible = args.value("visible", false);
             return ok(host.create_window(options));
         }},
        {"host.close",
         [&host, ok](const Json& args) -> Result<Json> {
             auto label = text_arg(args, "label");
             if (!label) return fail(label.error());
             return ok(host.close(*label));
         }},
        {"host.page_event",
         [&host, ok](const Json& args) -> Result<Json> {
             auto label = text_arg(args, "label");
             auto name = text_arg(args, "event");
             if (!label || !name) return fail("host.page_event needs label and event");
             for (auto event : {PageEvent::QuotaChanged, PageEvent::HistoryChanged, PageEvent::OutputLanguageChanged}) {
                 if (page_event_name(event) == *name) return ok(host.dispatch_page_event(*label, event));
             }
             return fail("no such page event: " + *name);
         }},
        {"host.hash",
         [&host, ok](const Json& args) -> Result<Json> {
             auto label = text_arg(args, "label");
             auto hash = text_arg(args, "hash");
             if (!label || !hash) return fail("host.hash needs label and hash");
             return ok(host.set_location_hash(*label, *hash));
         }},
        {"host.emit",
         [&host, ok](const Json& args) -> Result<Json> {
             auto label = text_arg(args, "label");
             auto event = text_arg(args, "event");
             if (!label || !event) return fail("host.emit needs label and event");
             return ok(host.emit(*label, *event, args.value("payload", Json())));
         }},
        {"host.invocations",
         [&recorder](const Json&) -> Result<Json> {
             Json out = Json::array();
             for (const auto& i : recorder.invocations) out.push_back({{"label", i.label}, {"command", i.command}});
             return out;
         }},
        {"host.answer_held",
         [&recorder](const Json& args) -> Result<Json> {
             auto held = std::move(recorder.held);
             recorder.held.clear();
             for (auto& responder : held) responder->resolve(args.value("value", Json()));
             return held.size();
         }},
    };
    for (auto& [name, handler] : all) {
        if (auto added = commands.add(name, std::move(handler)); !added) return added;
    }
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
    bool tamper = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.starts_with("--test-control=")) {
            handover = arg.substr(15);
        } else if (arg == "--tamper-inline-scripts") {
            tamper = true;
        } else {
            std::fprintf(stderr, "unknown argument: %s\n", arg.c_str());
            return 2;
        }
    }
    if (handover.empty()) {
        std::fprintf(stderr, "usage: quillfen_page_test_host --test-control=FILE [--tamper-inline-scripts]\n");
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
    (*host)->set_invoke_handler([&recorder](InvokeRequest request) { return handle(recorder, std::move(request)); });
    auto commands = std::make_shared<TestCommands>();
    auto control = (*host)->enable_test_control(commands);
    Status ready = control ? add_commands(*commands, **host, recorder) : Status(fail(control.error()));
    if (ready) ready = write_test_control_handover(handover, *control);
    if (!ready) {
        std::fprintf(stderr, "%s\n", ready.error().c_str());
        return 1;
    }
    // SIGTERM ends the loop; the harness stops the host that way.
    static MainLoop* loop = &main_loop;
    std::signal(SIGTERM, [](int) { loop->request_exit(0); });
    return main_loop.run();
}
