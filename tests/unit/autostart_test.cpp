/*
 * Checks how the wish to start at login is carried out: through the system's startup task for a
 * packaged install, through a value under the Run key for a plain one. Each test scripts a fake
 * with states, answers or failures, makes one call, then compares the result with counters and
 * values the fake has kept. The task path runs in a fixed order: activate, look up the task, read
 * its state, then ask for enabling or disable, and a failure at one step ends the rest. Failing
 * changes come back as errors, while a failing read gives false.
 */
#include "state/autostart.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/thread.hpp"
#include "platform/fake/registry.hpp"
#include "platform/fake/startup_task.hpp"
#include "support/log_capture.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;
using Kind = StartupError::Kind;

// The literal does not fit a signed 32-bit value, so the cast turns it into the negative number
// with the same bits. The detail built from it prints those bits again: "Access is denied.
// (0x80070005)".
const StartupTaskError ACCESS_DENIED =
    startup_task_error(static_cast<std::int32_t>(0x80070005), "Access is denied.");
// With no message the detail is the code alone, 0x800401F0. Its kind is NotInitialized, the one
// that makes open_startup_task join an apartment and try again.
const StartupTaskError NOT_INITIALIZED = startup_task_error(STARTUP_TASK_NOT_INITIALIZED, "");

// A state that already meets the wish gives Unchanged, whoever set it: DisabledByPolicy with Off
// needs no change. Refused is left for a wish that goes against a policy, such as DisabledByPolicy
// with On.
TEST(StartupOutcome, Table) {
    using S = StartupTaskState;
    using O = StartupOutcome;
    struct Case {
        S state;
        O on, off;
    };
    const Case cases[] = {
        {S::Disabled, O::RequestEnable, O::Unchanged},  {S::DisabledByUser, O::DisabledByUser, O::Unchanged},
        {S::Enabled, O::Unchanged, O::Disable},         {S::DisabledByPolicy, O::Refused, O::Unchanged},
        {S::EnabledByPolicy, O::Unchanged, O::Refused},
    };
    // The state is printed as its number so that a failing row can be told from the others.
    for (const auto& c : cases) {
        EXPECT_EQ(startup_outcome(c.state, Autostart::On), c.on) << static_cast<int>(c.state);
        EXPECT_EQ(startup_outcome(c.state, Autostart::Off), c.off) << static_cast<int>(c.state);
    }
}

TEST(StartupTaskState, OnlyZeroToFourAreStates) {
    for (std::int32_t v : {0, 1, 2, 3, 4}) EXPECT_TRUE(startup_task_state_from(v).has_value()) << v;
    // The values just outside the range, -1 and 5, catch a bound that is off by one; 2147483647 is
    // the largest value the type holds.
    for (std::int32_t v : {-1, 5, 2147483647}) {
        auto s = startup_task_state_from(v);
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error(), "unknown startup state " + std::to_string(v));
    }
}

// The current state decides first, and a request goes out only when it leaves room for one. From
// state 0 with On, one request is made and its answer is judged like a state: 2 or 4 is success, 1
// means the user's switch, 3 a policy, 0 an error of its own. From state 1 the call ends with the
// user's error and no request, so that row's answer of 2 has no effect.
TEST(SetStartupTaskEnabled, StateAndWishTable) {
    struct Case {
        const char* name;
        std::int32_t state;
        Autostart wanted;
        std::int32_t answer;  // the state an enable request leaves
        // None means the call must succeed, including when nothing had to be changed.
        std::optional<StartupError> error;
        // Exact counts, so a refused or needless wish is also shown to leave the system alone:
        // both are 0 in those rows.
        int enable_requests, disables;
    };
    // The user's own switch has a kind of its own, so a caller can tell it from the other errors
    // here without comparing texts.
    const StartupError by_user{Kind::DisabledByUser, "turned off in the system startup settings"};
    const StartupError policy{Kind::Message, "startup is managed by a policy"};
    const Case cases[] = {
        {"enable granted", 0, Autostart::On, 2, std::nullopt, 1, 0},
        {"enable granted by policy", 0, Autostart::On, 4, std::nullopt, 1, 0},
        {"enable answered by the user's switch", 0, Autostart::On, 1, by_user, 1, 0},
        {"enable left disabled", 0, Autostart::On, 0, StartupError{Kind::Message, "the system left the startup task at 0"}, 1, 0},
        {"enable answered by policy", 0, Autostart::On, 3, policy, 1, 0},
        {"enable answered with an unknown state", 0, Autostart::On, 7, StartupError{Kind::Message, "unknown startup state 7"}, 1, 0},
        {"turned off by the user", 1, Autostart::On, 2, by_user, 0, 0},
        {"kept off by policy", 3, Autostart::On, 2, policy, 0, 0},
        {"kept on by policy", 4, Autostart::Off, 2, policy, 0, 0},
        {"disable", 2, Autostart::Off, 2, std::nullopt, 0, 1},
        {"already on", 2, Autostart::On, 2, std::nullopt, 0, 0},
        {"already on by policy", 4, Autostart::On, 2, std::nullopt, 0, 0},
        {"already off", 0, Autostart::Off, 2, std::nullopt, 0, 0},
        {"unknown state", 5, Autostart::On, 2, StartupError{Kind::Message, "unknown startup state 5"}, 0, 0},
    };
    for (const auto& c : cases) {
        // A new fake for each row keeps the counts from adding up across rows.
        FakeStartupTaskApi api;
        api.state = c.state;
        api.state_after_enable = c.answer;
        auto result = set_startup_task_enabled(api, c.wanted);
        if (c.error) {
            // Stops the test on an unexpected success, because the next line reads error(), which
            // only a failed result has.
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error(), *c.error) << c.name;
        } else {
            // The streamed text is evaluated only if the check fails, so error() is not read from
            // a success.
            EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().text;
        }
        EXPECT_EQ(api.enable_requests, c.enable_requests) << c.name;
        EXPECT_EQ(api.disables, c.disables) << c.name;
        // Checked in every row: even a wish that is refused or already met needs the lookup, since
        // the state comes from the task.
        EXPECT_EQ(api.last_task_id, "QuillfenStartup") << c.name;
    }
}

// Follows the task path step by step and breaks one step per row. Whatever the step, the caller
// gets Kind::Message and a text that starts with "startup task: ", followed by the detail of the
// failure.
TEST(SetStartupTaskEnabled, SystemFailuresBecomeMessages) {
    struct Case {
        const char* name;
        // Changes the fake before the call; fields it does not touch keep the fake's own defaults.
        std::function<void(FakeStartupTaskApi&)> setup;
        Autostart wanted;
        std::string text;
    };
    const Case cases[] = {
        {"activation refused", [](auto& a) { a.activation_failures = {ACCESS_DENIED}; }, Autostart::On,
         "startup task: Access is denied. (0x80070005)"},
        {"no apartment even after joining one",
         [](auto& a) { a.activation_failures = {NOT_INITIALIZED, NOT_INITIALIZED}; }, Autostart::On,
         "startup task: 0x800401F0"},
        {"lookup call fails", [](auto& a) { a.get_task_failure = ACCESS_DENIED; }, Autostart::On,
         "startup task: Access is denied. (0x80070005)"},
        {"lookup answers a failure", [](auto& a) { a.task_answer_failure = startup_task_error(-2147024894, ""); },
         Autostart::On, "startup task: 0x80070002"},
        {"lookup answers no task", [](auto& a) { a.null_task = true; }, Autostart::On,
         "startup task: the system gave no startup task"},
        {"state unreadable", [](auto& a) { a.state_failure = ACCESS_DENIED; }, Autostart::On,
         "startup task: Access is denied. (0x80070005)"},
        {"disable fails",
         [](auto& a) {
             // The task has to be on, or the Off wish would count as met and the scripted disable
             // failure would not be reached.
             a.state = 2;
             a.disable_failure = ACCESS_DENIED;
         },
         Autostart::Off, "startup task: Access is denied. (0x80070005)"},
        {"enable request fails", [](auto& a) { a.request_enable_failure = ACCESS_DENIED; }, Autostart::On,
         "startup task: Access is denied. (0x80070005)"},
        {"enable answers a failure", [](auto& a) { a.enable_answer_failure = ACCESS_DENIED; }, Autostart::On,
         "startup task: Access is denied. (0x80070005)"},
    };
    for (const auto& c : cases) {
        FakeStartupTaskApi api;
        c.setup(api);
        auto result = set_startup_task_enabled(api, c.wanted);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), (StartupError{Kind::Message, c.text})) << c.name;
    }
}

// Each activation uses up one scripted failure. With one entry the first attempt fails, the
// apartment is joined and the second attempt succeeds: two activations, one increment.
TEST(OpenStartupTask, JoinsTheProcessApartmentAndRetriesOnce) {
    FakeStartupTaskApi api;
    api.activation_failures = {NOT_INITIALIZED};
    EXPECT_TRUE(open_startup_task(api).has_value());
    EXPECT_EQ(api.activations, 2);
    EXPECT_EQ(api.mta_increments, 1);

    // A second NotInitialized is final. The counts stay at two activations and one increment, so a
    // system that keeps refusing cannot cause an endless loop.
    FakeStartupTaskApi refused;
    refused.activation_failures = {NOT_INITIALIZED, NOT_INITIALIZED};
    EXPECT_FALSE(open_startup_task(refused).has_value());
    EXPECT_EQ(refused.activations, 2);
    EXPECT_EQ(refused.mta_increments, 1);
}

// The code picks the kind and is always part of the detail: in brackets after a message, or alone
// if the message is empty.
TEST(StartupTaskError, TheResultCodeGivesTheKindAndTheDetailCarriesIt) {
    EXPECT_EQ(startup_task_error(STARTUP_TASK_NOT_INITIALIZED, ""),
              (StartupTaskError{StartupTaskFailure::NotInitialized, "0x800401F0"}));
    EXPECT_EQ(startup_task_error(static_cast<std::int32_t>(0x80070005), "Access is denied."),
              (StartupTaskError{StartupTaskFailure::Other, "Access is denied. (0x80070005)"}));
    // Read as unsigned, -2147024894 is 0x80070002; the detail shows that form, not the negative
    // number.
    EXPECT_EQ(startup_task_error(-2147024894, ""), (StartupTaskError{StartupTaskFailure::Other, "0x80070002"}));
}

// Builds the errors by hand so that kind and wording disagree, which startup_task_error would not
// produce.
TEST(OpenStartupTask, RetriesByTheFailuresKindNotItsWording) {
    FakeStartupTaskApi not_initialized;
    not_initialized.activation_failures = {{StartupTaskFailure::NotInitialized, "apartment missing"}};
    EXPECT_TRUE(open_startup_task(not_initialized).has_value());
    EXPECT_EQ(not_initialized.mta_increments, 1);

    FakeStartupTaskApi other;
    // The text is that of an uninitialized apartment but the kind is Other, so there is one
    // activation, no join, and the text is passed on as it is.
    other.activation_failures = {{StartupTaskFailure::Other, "0x800401F0"}};
    auto opened = open_startup_task(other);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), "startup task: 0x800401F0");
    EXPECT_EQ(other.activations, 1);
    EXPECT_EQ(other.mta_increments, 0);
}

// With Later the answer is not ready when the call returns it, so the caller has to wait. State 0
// is needed to take the path through the enable request as well as the lookup.
TEST(StartupTaskWaits, AnswersFromAnotherThreadAreAwaited) {
    FakeStartupTaskApi api;
    api.completion = FakeCompletion::Later;
    api.state = 0;
    api.state_after_enable = 2;
    EXPECT_TRUE(set_startup_task_enabled(api, Autostart::On).has_value());
    EXPECT_EQ(api.enable_requests, 1);
}

TEST(StartupTaskWaits, ASystemThatNeverAnswersFailsAtTheLimit) {
    // The limit also appears in the error text, so the two have to be changed together.
    const StartupTaskConfig config{.answer_limit = 30ms};
    const std::string no_answer = "startup task: the system did not answer within 30 ms";
    FakeStartupTaskApi silent;
    silent.completion = FakeCompletion::Never;
    // Here the lookup itself gets no answer, so opening fails before there is a task.
    auto opened = open_startup_task(silent, config);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), no_answer);

    // The lookup answers at once; only the enable request hangs.
    struct HangingEnable : StartupTaskApi {
        // Held as a member so that each call can be passed on and the fake's behaviour switched
        // between two of them.
        FakeStartupTaskApi inner;
        Result<void, StartupTaskError> activate() override { return inner.activate(); }
        // Nothing to count: no activation failure is scripted, so the join is not needed.
        void increment_mta_usage() override {}
        Result<std::shared_ptr<AsyncAnswer<std::shared_ptr<StartupTask>>>, StartupTaskError> get_task(
            std::string_view id) override {
            auto answer = inner.get_task(id);
            // Must come after the lookup's answer has been made. Set earlier, the lookup would
            // hang and the enable request would not be reached.
            inner.completion = FakeCompletion::Never;
            return answer;
        }
    } hanging;
    auto enabled = set_startup_task_enabled(hanging, Autostart::On, config);
    ASSERT_FALSE(enabled.has_value());
    EXPECT_EQ(enabled.error(), (StartupError{Kind::Message, no_answer}));
}

// Both services work on the same registry and the same task API, so a test can change a fake after
// construction and can also check that a plain install leaves the API alone. The fakes are
// declared before the services that use them, since members are built in that order and destroyed
// in reverse.
class ReadStartupTaskState : public ::testing::Test {
protected:
    FakeRegistry registry;
    FakeStartupTaskApi api;
    AutostartServices plain{InstallKind::Plain, registry, api};
    // The short limit keeps the test of a silent system quick, and its 30 ms is part of the logged
    // line expected there.
    AutostartServices packaged{InstallKind::Packaged, registry, api, {.answer_limit = 30ms}};
};

TEST_F(ReadStartupTaskState, PlainInstallReadsOnlyThePresenceOfTheRunValue) {
    EXPECT_FALSE(read_startup_task_state(plain));  // no Run key at all
    registry.create_key(RegistryHive::CurrentUser, RUN_KEY_PATH);
    EXPECT_FALSE(read_startup_task_state(plain));
    // Neither type nor content matters: an empty string and an empty binary value count as on,
    // just as a number does.
    for (RegistryValue value : {FakeRegistry::string_value(""), RegistryValue{RegistryValueType::Dword, "\x01\0\0\0"},
                                RegistryValue{RegistryValueType::Binary, ""}}) {
        registry.put(RegistryHive::CurrentUser, RUN_KEY_PATH, "Quillfen", value);
        EXPECT_TRUE(read_startup_task_state(plain));
    }
    // The value is still there, but a key that cannot be opened reads as off and not as an error.
    registry.fail_open(RegistryHive::CurrentUser, RUN_KEY_PATH, REGISTRY_ACCESS_DENIED);
    EXPECT_FALSE(read_startup_task_state(plain));
    EXPECT_EQ(api.task_lookups, 0);
    // Each key opened above has been closed again, whichever way the read ended.
    EXPECT_EQ(registry.open_keys(), 0);
}

// Only a package identity that was really read selects the startup task. A failed read falls back
// to the Run value, as for an install without a package.
TEST_F(ReadStartupTaskState, UnreadablePackageIdentityCountsAsPlain) {
    EXPECT_EQ(install_kind_of(PackageUnreadable{5}), InstallKind::Plain);
    EXPECT_EQ(install_kind_of(NotPackaged{}), InstallKind::Plain);
    EXPECT_EQ(install_kind_of(Packaged{"Quillfen_1.0.4.0_x64__abc"}), InstallKind::Packaged);
}

TEST_F(ReadStartupTaskState, PackagedReadsTheTaskOnAThreadOfItsOwn) {
    test::LogCapture log;
    struct Case {
        std::int32_t state;
        bool on;
    };
    // States 1 and 3 are plain answers of off, not failures; together with the empty log below
    // this keeps them apart from an unreadable state.
    for (const Case c : {Case{0, false}, Case{1, false}, Case{2, true}, Case{3, false}, Case{4, true}}) {
        api.state = c.state;
        EXPECT_EQ(read_startup_task_state(packaged), c.on) << c.state;
    }
    // Holds the thread of the last lookup, which must differ from the one that asked.
    EXPECT_NE(api.lookup_thread, std::this_thread::get_id());
    EXPECT_TRUE(log.lines().empty());
}

// The caller gets a bare false for both off and unreadable, so the log line is the only place
// where the reason shows.
TEST_F(ReadStartupTaskState, UnreadableStateIsLoggedAndOff) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string line;
    };
    const Case cases[] = {
        {"unknown state", [&] { api.state = 5; }, "startup task state unreadable: unknown startup state 5"},
        {"the query ends abnormally", [&] { api.throw_in_get_task = true; },
         "startup task state unreadable: startup task thread panicked"},
        {"no answer", [&] { api.completion = FakeCompletion::Never; },
         "startup task state unreadable: startup task: the system did not answer within 30 ms"},
        {"no thread", [&] { fail_next_thread_spawns_for_test(1); },
         "startup task state unreadable: Resource temporarily unavailable (os error 11)"},
    };
    for (const auto& c : cases) {
        // Undoes the row before, as the fixture's fake is shared by all rows. State 2 means on, so
        // a false can only come from the failure being set up.
        api.state = 2;
        api.throw_in_get_task = false;
        api.completion = FakeCompletion::Now;
        c.setup();
        // A new capture for each row, so the count of one below covers this read alone.
        test::LogCapture log;
        EXPECT_FALSE(read_startup_task_state(packaged)) << c.name;
        auto logged = log.lines();
        ASSERT_EQ(logged.size(), 1u) << c.name;
        EXPECT_EQ(logged[0], c.line) << c.name;
    }
}

TEST(RunValue, QuotedPathInUtf16LittleEndianWithItsNul) {
    using namespace std::string_literals;
    // Each character takes two bytes, low byte first: the quote is 22 00 and é, two bytes in
    // UTF-8, becomes E9 00. The s suffix keeps the zero bytes, at which a plain literal would end.
    EXPECT_EQ(run_value_data("C:\\é"), "\x22\0\x43\0\x3A\0\x5C\0\xE9\0\x22\0\0\0"s);
    // A character outside the basic plane takes a surrogate pair.
    EXPECT_EQ(run_value_data("\xF0\x9F\x98\x80"), "\x22\0\x3D\xD8\x00\xDE\x22\0\0\0"s);
    // The path has 38 characters, 40 with its quotes and 41 with the NUL, so 82 bytes. The NUL
    // counts towards the size of the data.
    EXPECT_EQ(run_value_data("C:\\Program Files\\Quillfen\\Quillfen.exe").size(),
              2 * (std::string("\"C:\\Program Files\\Quillfen\\Quillfen.exe\"").size() + 1));
}

TEST(RunValue, WrittenAndDeletedThroughTheRunKey) {
    FakeRegistry registry;
    // The key has to exist first: set_run_value opens it and reports an error if it is absent.
    registry.create_key(RegistryHive::CurrentUser, RUN_KEY_PATH);
    ASSERT_TRUE(set_run_value(registry, Autostart::On, std::filesystem::path("C:\\Q\\q.exe")).has_value());
    EXPECT_EQ(registry.value(RegistryHive::CurrentUser, RUN_KEY_PATH, "Quillfen"),
              (RegistryValue{RegistryValueType::String, run_value_data("C:\\Q\\q.exe")}));
    EXPECT_TRUE(run_key_present(registry));
    // Turning off needs no executable, so an unknown path does not stand in the way.
    ASSERT_TRUE(set_run_value(registry, Autostart::Off, std::nullopt).has_value());
    EXPECT_FALSE(run_key_present(registry));
    // Deleting what is not there fails at the registry, yet the wish holds.
    EXPECT_TRUE(set_run_value(registry, Autostart::Off, std::nullopt).has_value());
    EXPECT_EQ(registry.open_keys(), 0);
}

// Every failure has to give its own text and still close the key, whichever step it happens at.
TEST(RunValue, FailuresAreNamed) {
    struct Case {
        const char* name;
        std::function<void(FakeRegistry&)> setup;
        Autostart wanted;
        std::optional<std::filesystem::path> executable;
        std::string error;
    };
    // Each setup gets past the earlier steps so that one failure remains: the unknown executable
    // has its key, and the refused write has both key and path.
    const Case cases[] = {
        {"no Run key", [](FakeRegistry&) {}, Autostart::On, "C:\\q.exe", "cannot open the Run key"},
        {"unknown executable", [](FakeRegistry& r) { r.create_key(RegistryHive::CurrentUser, RUN_KEY_PATH); },
         Autostart::On, std::nullopt, "the executable's path is unknown"},
        {"write refused",
         [](FakeRegistry& r) {
             r.create_key(RegistryHive::CurrentUser, RUN_KEY_PATH);
             r.fail_set(REGISTRY_ACCESS_DENIED);
         },
         Autostart::On, "C:\\q.exe", "registry error 5"},
        {"delete refused while the value stays",
         [](FakeRegistry& r) {
             // The value must be present. A failed delete is an error only while the value stays;
             // with no value the wish already holds.
             r.put_string(RegistryHive::CurrentUser, RUN_KEY_PATH, "Quillfen", "\"C:\\q.exe\"");
             r.fail_delete(REGISTRY_ACCESS_DENIED);
         },
         Autostart::Off, std::nullopt, "registry error 5"},
    };
    for (const auto& c : cases) {
        FakeRegistry registry;
        c.setup(registry);
        auto result = set_run_value(registry, c.wanted, c.executable);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
        EXPECT_EQ(registry.open_keys(), 0) << c.name;
    }
}

}  // namespace
}  // namespace qf
