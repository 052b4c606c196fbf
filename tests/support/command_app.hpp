#pragma once
// An App of fakes with the pages' command dispatcher installed on its window host, the
// interface in English and the talk key back at the built-in one, for tests that call
// commands as a page does.

#include <chrono>
#include <memory>
#include <string>

#include "commands/dispatcher.hpp"
#include "platform/fake/registry.hpp"
#include "platform/fake/startup_task.hpp"
#include "state/i18n.hpp"
#include "support/eventually.hpp"
#include "support/fake_app.hpp"
#include "support/talk_key_state.hpp"
#include "support/test_support.hpp"

namespace qf::test {

struct Reply {
    bool answered = false;
    bool resolved = false;
    Json value;
};

class CommandApp {
public:
    CommandApp() {
        set_ui_locale("en");
        reset_talk_key_for_test();
        fake.windows.set_invoke_handler(
            [this](InvokeRequest request) { return invoke_handler(fake.app, services, std::move(request)); });
    }

    // Invokes the command as the page in `label` would, on the main thread, and waits for
    // its answer. `answered` stays false when the host would answer "not found".
    Reply call(const std::string& label, const std::string& command, Json args = Json::object()) {
        std::shared_ptr<FakeWindowHost::Answer> answer;
        bool unknown = true;
        fake.on_main([&] {
            answer = fake.windows.invoke(label, command, std::move(args));
            unknown = fake.windows.last_invoke_was_unknown();
        });
        if (unknown) return {};
        Reply reply;
        reply.answered = answer->wait(EVENTUALLY_DEADLINE);
        reply.resolved = answer->resolved();
        reply.value = answer->value();
        return reply;
    }

    // Declared first: the app-data folder outlives everything that writes into it.
    ScopedAppData app_data;
    FakeApp fake;
    FakeRegistry registry;
    FakeStartupTaskApi startup_tasks;
    CommandServices services{AutostartServices{InstallKind::Plain, registry, startup_tasks}};
};

}  // namespace qf::test
