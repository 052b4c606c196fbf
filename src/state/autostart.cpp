/*
 * Turns the program's start at sign-in on or off and tells which it is, by two separate routes:
 * the system's startup task for a packaged install, and a value under the current user's Run key
 * for a plain one. The task route activates the service, fetches the task, reads its state and
 * lets one decision table say what to do. Enabling is a request, so the state it answers with goes
 * through the same table again. Nothing is cached here; each call asks the system or the registry
 * anew.
 */
#include "state/autostart.hpp"

#include "state/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"

namespace qf {

namespace {

std::string startup_task_failure(const StartupTaskError& error) { return "startup task: " + error.detail; }

// The system's answer to a call it completes later, waited for at most the answer limit.
template <class T>
Result<T> await_answer(const Result<std::shared_ptr<AsyncAnswer<T>>, StartupTaskError>& pending,
                       const StartupTaskConfig& config) {
    // A call can fail at four points, checked in order: at once, with no answer object, by
    // outlasting the limit, or with an error in the completed answer. Only after all four is there
    // a value to move out.
    if (!pending) return fail(startup_task_failure(pending.error()));
    if (!*pending) return fail("startup task: the system gave no answer");
    auto answer = (*pending)->wait_for(config.answer_limit);
    if (!answer) {
        return fail("startup task: the system did not answer within " + std::to_string(config.answer_limit.count()) +
                    " ms");
    }
    if (!*answer) return fail(startup_task_failure(answer->error()));
    return std::move(**answer);
}

}  // namespace

Result<StartupTaskState> startup_task_state_from(std::int32_t value) {
    // Checked before the cast, so no later switch meets a number that has no state: 5 gives
    // "unknown startup state 5".
    if (value < 0 || value > 4) return fail("unknown startup state " + std::to_string(value));
    return static_cast<StartupTaskState>(value);
}

bool startup_task_state_is_on(StartupTaskState state) {
    return state == StartupTaskState::Enabled || state == StartupTaskState::EnabledByPolicy;
}

// Decides only and changes nothing, so it serves both before and after an enable request. A state
// that already matches the wish is Unchanged, whoever set it: DisabledByUser with Off needs no
// call. Policy refuses only a real change, such as EnabledByPolicy with Off.
StartupOutcome startup_outcome(StartupTaskState state, Autostart wanted) {
    const bool on = wanted == Autostart::On;
    switch (state) {
        case StartupTaskState::Disabled:
            return on ? StartupOutcome::RequestEnable : StartupOutcome::Unchanged;
        case StartupTaskState::DisabledByUser:
            return on ? StartupOutcome::DisabledByUser : StartupOutcome::Unchanged;
        case StartupTaskState::Enabled:
            return on ? StartupOutcome::Unchanged : StartupOutcome::Disable;
        case StartupTaskState::DisabledByPolicy:
            return on ? StartupOutcome::Refused : StartupOutcome::Unchanged;
        case StartupTaskState::EnabledByPolicy:
            return on ? StartupOutcome::Unchanged : StartupOutcome::Refused;
    }
    return StartupOutcome::Refused;
}

Result<std::shared_ptr<StartupTask>> open_startup_task(StartupTaskApi& api, const StartupTaskConfig& config) {
    auto activated = api.activate();
    // A thread of a process without a multithreaded apartment joins the process's one and
    // retries once; its own apartment is never initialised.
    if (!activated && activated.error().kind == StartupTaskFailure::NotInitialized) {
        api.increment_mta_usage();
        activated = api.activate();
    }
    if (!activated) return fail(startup_task_failure(activated.error()));
    auto task = TRY(await_answer(api.get_task(STARTUP_TASK_ID), config));
    // A successful answer may still carry a null task; stopping it here lets the callers
    // dereference the result unchecked.
    if (!task) return fail("startup task: the system gave no startup task");
    return task;
}

namespace {

Result<StartupTaskState> read_state(StartupTask& task) {
    auto raw = task.state();
    if (!raw) return fail(startup_task_failure(raw.error()));
    return startup_task_state_from(*raw);
}

}  // namespace

Result<StartupTaskState> query_startup_task_state(StartupTaskApi& api, const StartupTaskConfig& config) {
    auto task = TRY(open_startup_task(api, config));
    return read_state(*task);
}

// Blocks the calling thread, for up to two answer limits when enabling: one for fetching the task,
// one for the request.
Result<void, StartupError> set_startup_task_enabled(StartupTaskApi& api, Autostart wanted,
                                                    const StartupTaskConfig& config) {
    auto message = [](std::string text) {
        return std::unexpected(StartupError{StartupError::Kind::Message, std::move(text)});
    };
    const auto disabled_by_user =
        std::unexpected(StartupError{StartupError::Kind::DisabledByUser, STARTUP_DISABLED_BY_USER_TEXT});

    auto task = open_startup_task(api, config);
    if (!task) return message(task.error());
    auto state = read_state(**task);
    if (!state) return message(state.error());
    switch (startup_outcome(*state, wanted)) {
        case StartupOutcome::Unchanged:
            return {};
        case StartupOutcome::Disable:
            if (auto disabled = (*task)->disable(); !disabled) return message(startup_task_failure(disabled.error()));
            return {};
        case StartupOutcome::DisabledByUser:
            return disabled_by_user;
        case StartupOutcome::Refused:
            return message(STARTUP_POLICY_TEXT);
        case StartupOutcome::RequestEnable:
            break;
    }
    // Only RequestEnable leaves the switch above. An answer that arrives is not yet a success,
    // since it carries the state the task ended in.
    auto answer = await_answer((*task)->request_enable(), config);
    if (!answer) return message(answer.error());
    auto after = startup_task_state_from(*answer);
    if (!after) return message(after.error());
    // Judged against On, so Unchanged now means that the task is on. An answer of Disabled maps to
    // RequestEnable again and ends in the message below rather than in a second request.
    switch (startup_outcome(*after, Autostart::On)) {
        case StartupOutcome::Unchanged:
            return {};
        case StartupOutcome::DisabledByUser:
            return disabled_by_user;
        case StartupOutcome::Refused:
            return message(STARTUP_POLICY_TEXT);
        case StartupOutcome::RequestEnable:
        case StartupOutcome::Disable:
            break;
    }
    return message("the system left the startup task at " + std::to_string(static_cast<std::int32_t>(*after)));
}

InstallKind install_kind_of(const PackageIdentity& identity) {
    return std::holds_alternative<Packaged>(identity) ? InstallKind::Packaged : InstallKind::Plain;
}

// False stands for both off and unreadable; for a startup task, the log line tells them apart.
bool read_startup_task_state(const AutostartServices& services) {
    if (services.install == InstallKind::Plain) return run_key_present(services.registry);
    // The query blocks until the system answers, so it never runs on the asking thread.
    Result<StartupTaskState> state = fail("startup task thread panicked");
    // The lambda writes to a local by reference, so the join must come before that local is read
    // or goes out of scope. The caller still waits there for the result.
    auto thread = spawn_thread({}, [&] { state = query_startup_task_state(services.startup_tasks, services.config); });
    if (!thread) {
        state = fail(thread.error());
    } else if (auto joined = thread->join(); !joined) {
        state = fail("startup task thread panicked");
    }
    if (!state) {
        log_line("startup task state unreadable: " + state.error());
        return false;
    }
    return startup_task_state_is_on(*state);
}

bool run_key_present(Registry& registry) {
    auto key = registry.open_key(RegistryHive::CurrentUser, RUN_KEY_PATH, RegistryAccess::QueryValue);
    if (!key) return false;
    // Only the value's presence counts: its data is not compared with this executable's path, and
    // any query failure reads as absent.
    return (*key)->query_value(RUN_VALUE_NAME) == REGISTRY_OK;
}

// The quotes keep a path with spaces in one piece, and the terminating null is part of the stored
// data. C:\a.exe has 8 characters, so with two quotes and the null it makes 11 units, or 22 bytes.
std::string run_value_data(const std::filesystem::path& executable) {
    return utf16le_bytes(utf8_to_utf16("\"" + executable.string() + "\"") + u'\0');
}

Status set_run_value(Registry& registry, Autostart wanted, const std::optional<std::filesystem::path>& executable) {
    auto key = registry.open_key(RegistryHive::CurrentUser, RUN_KEY_PATH, RegistryAccess::SetValue);
    if (!key) return fail("cannot open the Run key");
    if (wanted == Autostart::On) {
        // Only switching on needs the path; switching off works without it.
        if (!executable) return fail("the executable's path is unknown");
        std::int32_t code = (*key)->set_value(RUN_VALUE_NAME, {RegistryValueType::String, run_value_data(*executable)});
        if (code != REGISTRY_OK) return fail("registry error " + std::to_string(code));
        return {};
    }
    std::int32_t code = (*key)->delete_value(RUN_VALUE_NAME);
    // Deleting a value that is not there fails too, yet leaves what was wanted. So the error
    // counts only if the value can still be found afterwards.
    if (code != REGISTRY_OK && run_key_present(registry)) return fail("registry error " + std::to_string(code));
    return {};
}

}  // namespace qf
