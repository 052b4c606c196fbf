// The program's tray menu (surface/tray): its rows, the account rows, re-titling and the
// menu-event handler.

#include "surface/tray.hpp"

#include <gtest/gtest.h>

#include <future>
#include <limits>

#include "account/session_store.hpp"
#include "account/sign_out.hpp"
#include "base/scope_exit.hpp"
#include "platform/tray.hpp"
#include "round/round_state.hpp"
#include "state/i18n.hpp"
#include "state/settings.hpp"
#include "support/eventually.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

using Strings = std::vector<std::string>;

// Seconds since 1970, far enough ahead that a session stored with it counts as unexpired.
constexpr std::int64_t FAR_FUTURE = 4102444800;  // 2100

// The tray handles, the slot codes and the interface language are global and outlast a fixture, so
// both the constructor and the destructor reset them. The destructor's body runs before the
// members are destroyed, so the handles are forgotten while the app they belong to still exists.
// No tray exists until a test calls build().
class TrayMenu : public ::testing::Test {
protected:
    TrayMenu() {
        forget_tray_for_test();
        set_ui_locale("en");
    }
    ~TrayMenu() override {
        forget_tray_for_test();
        set_ui_locale("en");
    }

    void build() {
        // Starts as a failure, so a callback that never ran cannot pass for a built menu. The
        // ASSERT below leaves only this helper; the calling test goes on.
        Status built = fail("not run");
        fake.on_main([&] { built = build_tray_menu(fake.app); });
        ASSERT_TRUE(built.has_value()) << built.error();
    }
    // Only stores the session. The menu follows when refresh_tray_account_rows is called, which
    // lets a test look at the rows before and after.
    void sign_in(const std::string& token = "tok", const std::string& user = "u1") {
        ASSERT_TRUE(store_session(fake.credentials, Session{token, "cid", FAR_FUTURE, "a@example.com", user}));
    }
    void create_hud() {
        WindowOptions options;
        options.label = std::string(HUD_LABEL);
        options.page = "index.html";
        // Starts hidden, so a test that finds it visible later knows that the code under test
        // showed it.
        options.visible = false;
        ASSERT_TRUE(fake.windows.create_window(options).has_value());
    }
    // The top-level rows as the tray shows them.
    Json rows() { return fake.tray.describe()["icons"][0]["menu"]; }
    // Finds a top-level row by its id, wherever the account rows have moved it. The language rows
    // sit inside the submenu and are not searched.
    Json row(const std::string& id) {
        for (const Json& r : rows()) {
            if (r["id"] == id) return r;
        }
        return nullptr;
    }
    // The language submenu is third, after the hint and a separator. The sign-out row comes and
    // goes below it, so this index holds in either sign-in state.
    Json slots() { return rows()[2]["items"]; }
    Strings ids() {
        Strings out;
        for (const Json& r : rows()) out.push_back(r["kind"] == "separator" ? "-" : r["id"].get<std::string>());
        return out;
    }
    std::string target() { return load_settings().target_language; }
    Phase phase() { auto state = fake.round_state.lock(); return state->phase; }
    // Whether the HUD was told of phase failed with this detail (read from the events, so a
    // reset after the hold changes nothing here).
    int failed_with(const std::string& detail) {
        // Counts instead of answering yes or no, because the events pile up over a test: a second
        // failure with the same text shows as 2.
        int count = 0;
        for (const auto& e : fake.windows.emitted()) {
            if (e.payload == Json{{"detail", detail}, {"phase", "failed"}}) ++count;
        }
        return count;
    }

    // Declared before fake, so it is in place before the app is built and goes away after it.
    test::ScopedAppData appdata;
    test::FakeApp fake;
};

// The menu in two interface languages, signed out and then signed in.
TEST_F(TrayMenu, RowsFollowTheSignInStateInEachLanguage) {
    struct Texts {
        const char* locale;
        const char* hint;
        const char* output_language;
        const char* source;
        const char* signed_out;
        const char* settings;
        const char* signin;
        const char* switch_account;
        const char* signout;
        const char* quit;
    };
    const Texts cases[] = {
        {"en", "Hold Ctrl+Alt+Space to talk", "Output language", "As spoken (no translation)", "Not signed in",
         "Settings…", "Sign in", "Switch account", "Sign out", "Quit Quillfen"},
        {"de", "Zum Sprechen Ctrl+Alt+Space gedrückt halten", "Ausgabesprache", "Wie gesprochen (keine Übersetzung)",
         "Nicht angemeldet", "Einstellungen…", "Anmelden", "Konto wechseln", "Abmelden", "Quillfen beenden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        // The handles still point into the previous pass's app, which is gone by now, so they are
        // dropped before a new tray is built.
        forget_tray_for_test();
        test::FakeApp app;  // a tray of its own per language
        set_ui_locale(c.locale);
        Status built = fail("not run");
        app.on_main([&] { built = build_tray_menu(app.app); });
        ASSERT_TRUE(built.has_value()) << built.error();

        Json icon = app.tray.describe()["icons"][0];
        EXPECT_EQ(icon["id"], "quillfen");
        EXPECT_EQ(icon["tooltip"], "Quillfen");
        EXPECT_EQ(icon["menu_on_left_click"], true);
        EXPECT_EQ(icon["icon"], (Json{{"width", 256}, {"height", 256}}));
        Json menu = icon["menu"];
        ASSERT_EQ(menu.size(), 9u);  // built with every row
        EXPECT_EQ(menu[0], (Json{{"id", "hint"}, {"kind", "normal"}, {"text", c.hint}, {"enabled", false}}));
        EXPECT_EQ(menu[1]["kind"], "separator");
        EXPECT_EQ(menu[2]["kind"], "submenu");
        EXPECT_EQ(menu[2]["text"], c.output_language);
        EXPECT_EQ(menu[2]["enabled"], true);
        EXPECT_EQ(menu[3], (Json{{"id", "quota"}, {"kind", "normal"}, {"text", "Credits  …"}, {"enabled", false}}));
        EXPECT_EQ(menu[4]["kind"], "separator");
        EXPECT_EQ(menu[5], (Json{{"id", "settings"}, {"kind", "normal"}, {"text", c.settings}, {"enabled", true}}));
        EXPECT_EQ(menu[6]["text"], c.signin);
        EXPECT_EQ(menu[7]["text"], c.signout);
        EXPECT_EQ(menu[8], (Json{{"id", "quit"}, {"kind", "normal"}, {"text", c.quit}, {"enabled", true}}));

        // The language rows: "source" first and checked, then the locale's rows, unchecked.
        const auto labels = language_menu_labels(c.locale, {}, "source");
        const Json& slot_rows = menu[2]["items"];
        ASSERT_EQ(slot_rows.size(), labels.size() + 1);
        EXPECT_EQ(slot_rows[0], (Json{{"id", "lang-slot:0"}, {"kind", "check"}, {"text", c.source},
                                      {"enabled", true}, {"checked", true}}));
        for (std::size_t n = 0; n < labels.size(); ++n) {
            EXPECT_EQ(slot_rows[n + 1]["id"], "lang-slot:" + std::to_string(n + 1));
            EXPECT_EQ(slot_rows[n + 1]["text"], labels[n].label);
            EXPECT_EQ(slot_rows[n + 1]["checked"], false);
        }
        Strings codes{"source"};
        for (const auto& entry : labels) codes.push_back(entry.code);
        // The codes run parallel to the rows: the number in a lang-slot id is the index of its
        // language here.
        EXPECT_EQ(TRAY_SLOT_CODES.copy(), codes);

        // Signed out: no sign-out row, "Not signed in" as the credits.
        refresh_tray_account_rows(app.app);
        menu = app.tray.describe()["icons"][0]["menu"];
        // One fewer than the nine built, since only the sign-out row is taken out; quit moves up
        // from index 8 to 7.
        ASSERT_EQ(menu.size(), 8u);
        EXPECT_EQ(menu[3]["text"], c.signed_out);
        EXPECT_EQ(menu[6]["id"], "signin");
        EXPECT_EQ(menu[6]["text"], c.signin);
        EXPECT_EQ(menu[7]["id"], "quit");

        // Signed in: "Switch account" with "Sign out" right under it.
        ASSERT_TRUE(store_session(app.credentials, Session{"tok", "cid", FAR_FUTURE, "", "u1"}));
        refresh_tray_account_rows(app.app);
        menu = app.tray.describe()["icons"][0]["menu"];
        ASSERT_EQ(menu.size(), 9u);
        EXPECT_EQ(menu[6]["text"], c.switch_account);
        EXPECT_EQ(menu[7], (Json{{"id", "signout"}, {"kind", "normal"}, {"text", c.signout}, {"enabled", true}}));
        EXPECT_EQ(menu[8]["id"], "quit");
    }
}

TEST_F(TrayMenu, TheStoredChoiceIsCheckedAndTheHintNamesTheStoredKey) {
    Settings settings;
    settings.target_language = "de-DE";
    settings.recent_languages = {"de-DE", "fr-FR"};
    settings.hotkey = "Ctrl+Shift+KeyD";
    // Written before build(), which takes the checked language and the key in the hint from the
    // stored settings.
    ASSERT_TRUE(write_settings(settings).has_value());
    build();
    EXPECT_EQ(row("hint")["text"], "Hold Ctrl+Shift+KeyD to talk");
    const Json items = slots();
    const Strings codes = TRAY_SLOT_CODES.copy();
    ASSERT_EQ(items.size(), codes.size());
    // The tag is both the choice and a recent language; the count shows that it marks a single
    // row.
    int checked = 0;
    for (std::size_t n = 0; n < items.size(); ++n) {
        if (items[n]["checked"] == true) {
            ++checked;
            EXPECT_EQ(codes[n], "de-DE");
        }
    }
    EXPECT_EQ(checked, 1);
}

TEST_F(TrayMenu, AccountRowsMoveOnlyWhenTheStateChanges) {
    build();
    test::LogCapture log;
    refresh_tray_account_rows(fake.app);
    // Taken after a refresh, not straight after build(): the menu is built with the sign-out row,
    // and the first signed-out refresh removes it.
    const Strings first = ids();
    refresh_tray_account_rows(fake.app);  // same state: nothing moves
    EXPECT_EQ(ids(), first);
    EXPECT_EQ(std::count(first.begin(), first.end(), "signout"), 0);

    sign_in();
    refresh_tray_account_rows(fake.app);
    // Repeated on purpose: if the row were inserted without regard to the state, there would be
    // two sign-out rows here.
    refresh_tray_account_rows(fake.app);
    Strings now = ids();
    auto signin = std::find(now.begin(), now.end(), "signin");
    ASSERT_NE(signin, now.end());
    EXPECT_EQ(*(signin + 1), "signout");
    EXPECT_EQ(std::count(now.begin(), now.end(), "signout"), 1);

    // An expired session counts as signed out.
    ASSERT_TRUE(store_session(fake.credentials, Session{"old", "cid", 1, "", "u1"}));
    refresh_tray_account_rows(fake.app);
    EXPECT_EQ(ids(), first);
    EXPECT_EQ(row("quota")["text"], "Not signed in");
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(TrayMenu, FailedRowChangesAreLoggedOnceAndWhatChangedStays) {
    build();
    sign_in();
    test::LogCapture log;
    // The tray refuses changes from here until the hook is set back to nullopt. However many
    // changes one call tries, it logs a single line.
    fake.tray.fail_changes_for_test("menu refused");
    refresh_tray_account_rows(fake.app);
    fake.tray.fail_changes_for_test(std::nullopt);
    EXPECT_EQ(log.count("tray account rows not updated"), 1);

    fake.tray.fail_changes_for_test("menu refused");
    retitle_tray_menu(fake.app);
    fake.tray.fail_changes_for_test(std::nullopt);
    EXPECT_EQ(log.count("tray menu retitle incomplete"), 1);
}

TEST_F(TrayMenu, WithoutATrayEveryChangeIsANoOp) {
    test::LogCapture log;
    refresh_tray_account_rows(fake.app);
    retitle_tray_menu(fake.app);
    set_tray_quota_text(fake.app, "Credits  1 / 2");
    EXPECT_TRUE(fake.tray.describe()["icons"].empty());
    EXPECT_TRUE(log.lines().empty());

    // A poisoned handles lock reads as no tray.
    build();
    // Gives the credits row a known text first, so that the unchanged text after the poisoning
    // shows the update was dropped.
    refresh_tray_account_rows(fake.app);
    TRAY_HANDLES.poison_for_test();
    set_tray_quota_text(fake.app, "Credits  1 / 2");
    EXPECT_EQ(row("quota")["text"], "Not signed in");
}

TEST_F(TrayMenu, RetitleTextsEveryRowInTheNewLanguageAndResetsTheCredits) {
    build();
    sign_in();
    refresh_tray_account_rows(fake.app);
    // Moves the credits off their placeholder; otherwise the reset by the retitle could not be
    // told from a row nobody touched.
    set_tray_quota_text(fake.app, "Credits  12 / 50");
    ASSERT_EQ(row("quota")["text"], "Credits  12 / 50");

    set_ui_locale("de");
    // Cleared so that the exact list compared at the end holds only what the retitle caused.
    fake.account_effects.clear();
    retitle_tray_menu(fake.app);
    EXPECT_EQ(row("hint")["text"], "Zum Sprechen Ctrl+Alt+Space gedrückt halten");
    EXPECT_EQ(rows()[2]["text"], "Ausgabesprache");
    EXPECT_EQ(slots()[0]["text"], "Wie gesprochen (keine Übersetzung)");
    // Slot 0 is "source", so slot 1 carries the first label.
    EXPECT_EQ(slots()[1]["text"], language_menu_labels("de", {}, "source")[0].label);
    EXPECT_EQ(row("quota")["text"], "Credits  …");  // until the refresh it started fills it
    EXPECT_EQ(row("settings")["text"], "Einstellungen…");
    EXPECT_EQ(row("signout")["text"], "Abmelden");
    EXPECT_EQ(row("quit")["text"], "Quillfen beenden");
    // Then the account rows and the credits are refreshed.
    EXPECT_EQ(fake.account_effects.calls(), (Strings{"tray account rows", "tray quota u1"}));
}

TEST_F(TrayMenu, RetitleWithADifferentNumberOfLanguagesChangesNothing) {
    build();
    {
        // Drops one handle but not the row in the tray, which still shows them all. The retitle
        // then has one language more than it has handles. The inner scope releases the lock before
        // the retitle reads the handles.
        auto handles = TRAY_HANDLES.lock();
        (*handles)->slot_items.pop_back();
    }
    const std::size_t built = slots().size();
    const Strings codes = TRAY_SLOT_CODES.copy();
    set_ui_locale("de");
    test::LogCapture log;
    retitle_tray_menu(fake.app);
    EXPECT_TRUE(log.contains("tray menu not retitled: " + std::to_string(built) + " languages for " +
                             std::to_string(built - 1) + " rows"));
    EXPECT_EQ(rows()[2]["text"], "Output language");
    EXPECT_EQ(TRAY_SLOT_CODES.copy(), codes);
    // The retitle gave up before its last step too: neither the account rows nor the credits were
    // refreshed.
    EXPECT_TRUE(fake.account_effects.calls().empty());
}

TEST(TraySlotPosition, ParsesAnOptionalPlusAndDigitsWithin64Bits) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> position;
    };
    // Leading zeros and one plus are accepted. The largest value is 2^64 - 1; one more must give
    // nullopt, since wrapping round to 0 would select the first row. Blanks and a minus are
    // refused, although strtoull would take both.
    const Case cases[] = {
        {"0", 0},
        {"+2", 2},
        {"007", 7},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"++1", std::nullopt},
        {"2a", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"0x1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_slot_position(c.text), c.position) << c.text;
}

TEST_F(TrayMenu, SlotIdsSelectTheirRowAndMalformedOnesAreIgnored) {
    build();
    // A copy from before any choice. Choosing a language reorders the list, so the later checks
    // need the old order to know which tag slot 2 stood for.
    const Strings codes = TRAY_SLOT_CODES.copy();
    ASSERT_GT(codes.size(), 3u);
    // The rows are numbered from 0, so the count itself is the first position past the end.
    const std::string count = std::to_string(codes.size());
    for (const std::string& id : Strings{"lang-slot:", "lang-slot:+", "lang-slot:-1", "lang-slot:2a", "lang-slot:" + count,
                                 "lang-slot:18446744073709551616", "Lang-slot:2", "lang-slot :2"}) {
        // Handed straight to the handler, since no row with such an id exists to be clicked.
        fake.on_main([&] { on_tray_menu_event(fake.app, id); });
        EXPECT_EQ(target(), "source") << id;
        // A malformed id is dropped silently; it is not reported as a refused language, which
        // would show phase failed.
        EXPECT_EQ(phase(), Phase::Idle) << id;
    }

    fake.on_main([&] { on_tray_menu_event(fake.app, "lang-slot:+2"); });
    EXPECT_EQ(target(), codes[2]);
    // The tray follows the choice: the one checked row is the chosen tag's (now first
    // among the recent languages).
    const Json items = slots();
    const Strings now = TRAY_SLOT_CODES.copy();
    ASSERT_EQ(now.size(), items.size());
    Strings checked;
    for (std::size_t n = 0; n < items.size(); ++n) {
        if (items[n]["checked"] == true) checked.push_back(now[n]);
    }
    EXPECT_EQ(checked, Strings{codes[2]});
    // The chosen tag moved from slot 2 to slot 1, right behind "source".
    EXPECT_EQ(now[1], codes[2]);

    // A poisoned codes lock ignores the row.
    TRAY_SLOT_CODES.poison_for_test();
    // The id is valid and would set the target to "source", so the unchanged target shows that the
    // row was ignored.
    fake.on_main([&] { on_tray_menu_event(fake.app, "lang-slot:0"); });
    EXPECT_EQ(target(), codes[2]);
}

TEST_F(TrayMenu, ThePickersRowChangesTheLanguageAsTheTraysRowDoes) {
    build();
    const Strings codes = TRAY_SLOT_CODES.copy();
    ASSERT_GT(codes.size(), 3u);
    // The slot id says which row was clicked and is looked up in the codes; the picker's id below
    // carries the tag itself.
    ASSERT_TRUE(fake.tray.click("lang-slot:3"));
    const Settings by_slot = load_settings();
    EXPECT_EQ(by_slot.target_language, codes[3]);

    // Back to the defaults, so that both ways start from the same settings. Without it the
    // language would already be chosen and recent, and the comparison would prove nothing.
    Settings reset;
    ASSERT_TRUE(write_settings(reset).has_value());
    fake.on_main([&] { on_tray_menu_event(fake.app, "lang:" + codes[3]); });
    const Settings by_tag = load_settings();
    EXPECT_EQ(by_tag.target_language, by_slot.target_language);
    EXPECT_EQ(by_tag.recent_languages, by_slot.recent_languages);
}

// A refused tag says the language is unavailable, on a shown HUD, and the check marks go
// back to the stored choice.
TEST_F(TrayMenu, ARefusedLanguageIsShownOnTheHudAndTheMarksGoBack) {
    create_hud();
    build();
    {
        // Changes only the code behind slot 1, not the row's text. The scope releases the lock
        // before the click looks the code up.
        auto codes = TRAY_SLOT_CODES.lock();
        (*codes)[1] = "xx-XX";  // a row whose tag the service does not offer
    }
    ASSERT_TRUE(fake.tray.click("lang-slot:1"));  // the click flips the row's mark
    EXPECT_EQ(failed_with("This target language is unavailable"), 1);
    EXPECT_EQ(failed_with("Could not save."), 0);
    EXPECT_TRUE(fake.windows.window(HUD_LABEL)->visible);
    // Slot 0 is "source", still the stored choice, so its mark is back although the click had
    // marked slot 1.
    EXPECT_EQ(slots()[0]["checked"], true);
    EXPECT_EQ(slots()[1]["checked"], false);
    EXPECT_NE(TRAY_SLOT_CODES.copy()[1], "xx-XX");  // the retitle put the codes back
    EXPECT_EQ(target(), "source");

    // The picker's empty tag takes the same way.
    fake.on_main([&] { on_tray_menu_event(fake.app, "lang:"); });
    // The first refusal's event is still in the list, so the total is now two.
    EXPECT_EQ(failed_with("This target language is unavailable"), 2);
}

TEST_F(TrayMenu, AChoiceThatCannotBeSavedSaysCouldNotSave) {
    create_hud();
    build();
    const Strings codes = TRAY_SLOT_CODES.copy();
    test::TempDir dir;
    // A regular file stands where a folder is needed, so nothing can be created below it, not even
    // by root, whom missing write permission would not stop.
    test::write_all(dir.path() / "file", "x");
    test::ScopedEnv unwritable("APPDATA", (dir.path() / "file").string());  // a folder below a file
    test::LogCapture log;
    fake.on_main([&] { on_tray_menu_event(fake.app, "lang:" + codes[2]); });
    EXPECT_EQ(failed_with("Could not save."), 1);
    EXPECT_TRUE(fake.windows.window(HUD_LABEL)->visible);
    bool logged = false;
    // Only the prefix is compared, so the test does not depend on the wording that follows it.
    for (const auto& line : log.lines()) logged = logged || line.starts_with("settings.save_failed: ");
    EXPECT_TRUE(logged);
}

TEST_F(TrayMenu, AccountAndWindowRowsDoWhatTheySay) {
    build();
    ASSERT_TRUE(fake.tray.click("settings"));
    auto settings = fake.windows.window("settings");
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->options.page, "settings.html");
    EXPECT_TRUE(settings->hashes.empty());  // no section

    ASSERT_TRUE(fake.tray.click("signin"));
    EXPECT_TRUE(fake.windows.window("signin").has_value());

    sign_in();
    refresh_tray_account_rows(fake.app);
    fake.account_effects.clear();
    ASSERT_TRUE(fake.tray.click("signout"));
    // Off the loop: the keyring may ask for its password meanwhile.
    EXPECT_TRUE(test::eventually(
        [&] {
            // The effects are recorded from another thread, so they are polled, and only for this
            // one call, whatever else is recorded around it.
            const Strings calls = fake.account_effects.calls();
            return std::find(calls.begin(), calls.end(), "phase not-signed-in") != calls.end();
        },
        "the sign-out"));
    // The recorded phase does not yet mean that the sign-out is over; this waits for its end
    // before the store is read.
    EXPECT_TRUE(wait_for_sign_outs(test::EVENTUALLY_DEADLINE));
    EXPECT_FALSE(load_session(fake.credentials).has_value());
}

// A sign-out the keyring refuses leaves the account signed in and says why on a shown HUD,
// with the sign-out's own text.
TEST_F(TrayMenu, ARefusedSignOutIsShownOnTheHud) {
    create_hud();
    build();
    sign_in();
    refresh_tray_account_rows(fake.app);
    fake.account_effects.clear();
    fake.credentials.fail_removes("the keyring is locked");
    ASSERT_TRUE(fake.tray.click("signout"));
    const std::string text = t("error.signout_credential_store");
    // Waits for both expected effects. The list is compared in full only after the sign-out has
    // ended, so a further effect would be noticed.
    EXPECT_TRUE(test::eventually([&] { return fake.account_effects.calls().size() >= 2; }, "the refusal"));
    EXPECT_TRUE(wait_for_sign_outs(test::EVENTUALLY_DEADLINE));
    EXPECT_EQ(fake.account_effects.calls(), (Strings{"end live round", "phase failed " + text}));
    EXPECT_TRUE(fake.windows.window(HUD_LABEL)->visible);
    EXPECT_TRUE(load_valid_session(fake.credentials).has_value());
    EXPECT_EQ(row("signout")["text"], "Sign out");  // still signed in: the row stays
}

// A sign-out whose keyring waits (for the user to unlock it, say) does not hold the loop: the
// menu answers and the loop runs on meanwhile; the sign-out ends once the keyring answers.
TEST_F(TrayMenu, ASignOutWaitingForTheKeyringLeavesTheLoopFree) {
    build();
    sign_in();
    refresh_tray_account_rows(fake.app);
    fake.credentials.hold_calls(true);
    // Declared before let_go because locals are destroyed in reverse order. The destructor of a
    // future from std::async blocks until its task ends, so the keyring has to be released first.
    std::future<bool> clicked;
    // Let go whatever the outcome (before the click's end is waited for), so that a loop held
    // up here does not hang the test.
    const ScopeExit let_go([this] { fake.credentials.hold_calls(false); });
    clicked = std::async(std::launch::async, [this] { return fake.tray.click("signout").has_value(); });
    ASSERT_EQ(clicked.wait_for(test::EVENTUALLY_DEADLINE), std::future_status::ready) << "the loop waited for the keyring";
    EXPECT_TRUE(clicked.get());
    // Makes sure that the sign-out has reached the keyring and is held there; otherwise the loop
    // check below could run before there was anything to wait for.
    ASSERT_TRUE(test::eventually([&] { return fake.credentials.waiting() == 1; }, "the sign-out's keyring call"));
    bool ran = false;
    fake.on_main([&] { ran = true; });
    EXPECT_TRUE(ran);

    fake.credentials.hold_calls(false);
    EXPECT_TRUE(test::eventually([&] { return !load_session(fake.credentials).has_value(); }, "the sign-out"));
    EXPECT_TRUE(wait_for_sign_outs(test::EVENTUALLY_DEADLINE));
}

TEST_F(TrayMenu, IdsThatOnlyLookLikeRowsDoNothing) {
    build();
    // Ids are compared whole, with case and blanks counting, so neither a prefix nor an extension
    // of a row's id works.
    for (const char* id : {"Quit", "quit ", "quitx", "Settings", "settings ", "signin2", "SignOut", ""}) {
        fake.on_main([&] { on_tray_menu_event(fake.app, id); });
    }
    // An id taken for quit would have ended the loop.
    EXPECT_TRUE(fake.main_loop.running());
    EXPECT_FALSE(fake.windows.window("settings").has_value());
    EXPECT_FALSE(fake.windows.window("signin").has_value());
}

TEST_F(TrayMenu, QuitEndsTheLoopWithZero) {
    build();
    ASSERT_TRUE(fake.tray.click("quit"));
    // Polled, because the loop runs on a thread of its own and may end a little after the click
    // returns.
    EXPECT_TRUE(test::eventually([&] { return !fake.main_loop.running(); }, "the loop to end"));
}

TEST(TrayQuit, WithoutALoopTheProcessEndsAtOnceWithZero) {
    // The statement runs in a child process, so ending it leaves the test program alive. Exit code
    // 3 is reached only if the handler returns; code 0 therefore shows that the handler itself
    // ended the process.
    EXPECT_EXIT(
        {
            test::FakeApp fake(test::LoopRunner::Caller);  // its loop never runs
            on_tray_menu_event(fake.app, "quit");
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qf
