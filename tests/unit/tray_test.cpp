/*
 * Exercises the in-memory tray, whose icons, menus and items are changed through shared handles
 * and read back as JSON from describe() or as a snapshot from a Link. Changes return a result, and
 * a refused one has to leave the model as it was. A choice comes in by id through click() or by
 * serial through Link::choose(), flips the mark of a check row and runs the menu handler on the
 * main thread. Most tests use the nine-row menu of TrayFixture and address its rows by position,
 * so its order must stay in step with them.
 */
#include "platform/linux/tray.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "support/fake_app.hpp"

namespace qf {
namespace {

// 2 x 2 pixels at 4 bytes each need 16 bytes; RefusesChangesThatDoNotFit shows that an image with
// too few is turned down.
RgbaImage small_icon() { return RgbaImage{2, 2, std::vector<std::uint8_t>(16, 0xff)}; }

std::shared_ptr<MenuItem> item(TrayService& tray, const char* id, const char* text, bool enabled = true) {
    return tray.create_item({id, text, enabled}).value();
}

// The shape the program's tray uses: a disabled hint, a submenu of check rows, account rows.
struct TrayFixture {
    test::FakeApp app;
    // Refers to the fake app's own tray, so app must stay declared above it.
    InMemoryTray& tray = app.tray;
    std::shared_ptr<MenuItem> hint, slot0, slot1, languages, quota, settings, signin, signout, quit;
    std::shared_ptr<Menu> menu;
    std::vector<std::string> events;
    // Entry n tells whether the call that logged events[n] ran on the main thread.
    std::vector<bool> events_on_main;

    TrayFixture() {
        hint = item(tray, "hint", "Hold Ctrl+Alt+Space to talk", false);
        slot0 = tray.create_check_item({"lang-slot:0", "As spoken", true, true}).value();
        slot1 = tray.create_check_item({"lang-slot:1", "English", true, false}).value();
        languages = tray.create_submenu({"", "Output language", true}, {slot0, slot1}).value();
        quota = item(tray, "quota", "Credits  …", false);
        settings = item(tray, "settings", "Settings…");
        signin = item(tray, "signin", "Sign in");
        signout = item(tray, "signout", "Sign out");
        quit = item(tray, "quit", "Quit Quillfen");
        // Row positions the tests rely on: 0 hint, 1 separator, 2 languages, 3 quota, 4 separator,
        // 5 settings, 6 signin, 7 signout, 8 quit.
        menu = tray.create_menu({hint, tray.create_separator().value(), languages, quota,
                                 tray.create_separator().value(), settings, signin, signout, quit})
                   .value();
        // The handler keeps `this`, so the fixture must stay where it was built and not be copied
        // or moved.
        tray.set_menu_event_handler([this](const std::string& id) {
            events.push_back(id);
            events_on_main.push_back(app.main_loop.is_main_thread());
        });
        EXPECT_TRUE(tray.create_tray_icon({"quillfen", "Quillfen", small_icon(), menu, true}).has_value());
    }

    std::vector<std::string> ids() {
        std::vector<std::string> out;
        for (const auto& row : menu->items()) out.push_back(row->id());
        return out;
    }
};

TEST(InMemoryTray, DescribesTheIconAndItsMenu) {
    TrayFixture f;
    Json described = f.tray.describe();
    ASSERT_EQ(described["icons"].size(), 1u);
    const Json& icon = described["icons"][0];
    EXPECT_EQ(icon["id"], "quillfen");
    EXPECT_EQ(icon["tooltip"], "Quillfen");
    EXPECT_EQ(icon["menu_on_left_click"], true);
    EXPECT_EQ(icon["icon"], (Json{{"width", 2}, {"height", 2}}));
    const Json& rows = icon["menu"];
    // Fatal, because the indexes up to 8 used below would be out of range in a shorter menu.
    ASSERT_EQ(rows.size(), 9u);
    EXPECT_EQ(rows[0], (Json{{"id", "hint"}, {"kind", "normal"}, {"text", "Hold Ctrl+Alt+Space to talk"},
                             {"enabled", false}}));
    EXPECT_EQ(rows[1]["kind"], "separator");
    EXPECT_EQ(rows[2]["kind"], "submenu");
    EXPECT_EQ(rows[2]["text"], "Output language");
    EXPECT_EQ(rows[2]["items"][0], (Json{{"id", "lang-slot:0"}, {"kind", "check"}, {"text", "As spoken"},
                                         {"enabled", true}, {"checked", true}}));
    EXPECT_EQ(rows[2]["items"][1]["checked"], false);
    EXPECT_EQ(rows[4]["kind"], "separator");
    EXPECT_NE(rows[1]["id"], rows[4]["id"]);  // assigned ids are unique
    EXPECT_EQ(rows[8]["id"], "quit");
    EXPECT_TRUE(described["popup"].is_null());
}

TEST(InMemoryTray, HandlesShareTheLiveItem) {
    TrayFixture f;
    // items() hands out pointers to the live items, so a change made through this one shows in
    // f.signin as well.
    auto copy = f.menu->items()[6];  // the "signin" row, listed from the menu
    ASSERT_EQ(copy->id(), "signin");
    ASSERT_TRUE(copy->set_text("Switch account").has_value());
    EXPECT_EQ(f.signin->text(), "Switch account");
    ASSERT_TRUE(f.slot1->set_checked(true).has_value());
    EXPECT_EQ(f.tray.describe()["icons"][0]["menu"][2]["items"][1]["checked"], true);
    ASSERT_TRUE(f.hint->set_enabled(true).has_value());
    EXPECT_TRUE(f.menu->items()[0]->is_enabled());
}

TEST(InMemoryTray, InsertsAndRemovesRows) {
    TrayFixture f;
    ASSERT_TRUE(f.menu->remove(*f.signout).has_value());
    EXPECT_EQ(f.ids().back(), "quit");
    EXPECT_EQ(f.ids().size(), 8u);
    // Removing it twice, or an equal id that is another object, fails.
    EXPECT_FALSE(f.menu->remove(*f.signout).has_value());
    // Same id and text as the quit row but a separate object. remove() goes by identity, so it
    // finds nothing to take out.
    auto lookalike = item(f.tray, "quit", "Quit Quillfen");
    EXPECT_FALSE(f.menu->remove(*lookalike).has_value());

    // With signout gone, signin is at 6 and quit at 7, so inserting at 7 puts the row back between
    // them.
    ASSERT_TRUE(f.menu->insert(f.signout, 7).has_value());  // right after "signin"
    auto ids = f.ids();
    ASSERT_EQ(ids.size(), 9u);
    EXPECT_EQ(ids[6], "signin");
    EXPECT_EQ(ids[7], "signout");
    EXPECT_EQ(ids[8], "quit");

    EXPECT_FALSE(f.menu->insert(f.signout, 0).has_value());  // already there
    // With nine rows, 10 is refused and 9 appends. The appended row repeats the id "quit", which
    // the menu accepts.
    EXPECT_FALSE(f.menu->insert(lookalike, 10).has_value());  // past the end
    ASSERT_TRUE(f.menu->insert(lookalike, 9).has_value());    // the count appends
    EXPECT_EQ(f.ids().size(), 10u);
}

TEST(InMemoryTray, RefusesChangesThatDoNotFit) {
    TrayFixture f;
    // A normal item has no mark to set, and the call reports that instead of ignoring it.
    EXPECT_FALSE(f.quit->set_checked(true).has_value());
    EXPECT_FALSE(f.quit->is_checked());
    auto separator = f.menu->items()[1];
    EXPECT_FALSE(separator->set_text("x").has_value());
    // A submenu cannot be put inside itself, directly or lower down.
    EXPECT_FALSE(f.languages->submenu()->append(f.languages).has_value());
    // outer holds languages, so putting outer into the languages submenu would close a loop
    // (languages, outer, languages) and a walk down the rows would never end.
    auto outer = f.tray.create_submenu({"outer", "Outer", true}, {f.languages}).value();
    EXPECT_FALSE(f.languages->submenu()->append(outer).has_value());
    // Icons need a whole image and their own id.
    EXPECT_FALSE(f.tray.create_tray_icon({"quillfen", "again", small_icon(), f.menu, true}).has_value());
    // Three bytes where 16 are needed. The id is unused, so the image must be the reason for the
    // refusal.
    EXPECT_FALSE(f.tray.create_tray_icon({"other", "bad image", RgbaImage{2, 2, {1, 2, 3}}, f.menu, true})
                     .has_value());
    EXPECT_FALSE(f.tray.create_tray_icon({"other", "no image", RgbaImage{}, f.menu, true}).has_value());
    // A menu of another tray cannot be an icon's: its rows live under that tray's lock.
    InMemoryTray elsewhere(f.app.main_loop, f.app.windows);
    auto foreign = elsewhere.create_menu({elsewhere.create_item({"x", "x", true}).value()}).value();
    EXPECT_FALSE(f.tray.create_tray_icon({"other", "foreign menu", small_icon(), foreign, true}).has_value());
}

TEST(InMemoryTray, InjectedFailureChangesNothing) {
    TrayFixture f;
    // From here on the changes and creations tried fail with this text, until nullopt switches the
    // failure off.
    f.tray.fail_changes_for_test("menu service unavailable");
    auto changed = f.signin->set_text("Switch account");
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error(), "menu service unavailable");
    EXPECT_FALSE(f.menu->remove(*f.signout).has_value());
    EXPECT_FALSE(f.slot1->set_checked(true).has_value());
    EXPECT_FALSE(f.tray.create_item({"x", "x", true}).has_value());
    // Lifted before the model is read back, which shows that the refused changes were dropped and
    // not kept for later.
    f.tray.fail_changes_for_test(std::nullopt);
    EXPECT_EQ(f.signin->text(), "Sign in");
    EXPECT_EQ(f.ids().size(), 9u);
    EXPECT_FALSE(f.slot1->is_checked());
}

TEST(InMemoryTray, ClickRunsTheHandlerOnTheMainThread) {
    TrayFixture f;
    ASSERT_TRUE(f.tray.click("settings").has_value());
    ASSERT_TRUE(f.tray.click("lang-slot:1").has_value());  // inside the submenu
    ASSERT_EQ(f.events, (std::vector<std::string>{"settings", "lang-slot:1"}));
    EXPECT_EQ(f.events_on_main, (std::vector<bool>{true, true}));
    // A check item flips its own mark before the handler sees the click.
    EXPECT_TRUE(f.slot1->is_checked());
    // Choosing slot1 leaves slot0 marked: the tray does not treat check rows as a group with a
    // single choice, so such a rule has to come from the handler.
    EXPECT_TRUE(f.slot0->is_checked());
}

TEST(InMemoryTray, ClicksThatNoUserCouldMake) {
    TrayFixture f;
    ASSERT_TRUE(f.menu->remove(*f.signout).has_value());
    auto separator_id = f.menu->items()[1]->id();
    // In turn: a disabled row, a row taken out of the menu though its handle lives on, two near
    // misses of "quit" (case and spaces count), an unknown id, a separator and the submenu's own
    // row.
    const std::string refused[] = {"hint", "signout", "Quit", "quit ", "nothing", separator_id,
                                   f.languages->id()};
    for (const auto& id : refused) EXPECT_FALSE(f.tray.click(id).has_value()) << id;
    EXPECT_TRUE(f.events.empty());
    // Without the icon its rows cannot be reached, even though the menu and its items still exist.
    f.tray.remove_tray_icon("quillfen");
    EXPECT_FALSE(f.tray.click("quit").has_value());
    EXPECT_TRUE(f.events.empty());
}

TEST(InMemoryTray, PopupOverAWindow) {
    TrayFixture f;
    auto source = f.tray.create_check_item({"lang:source", "As spoken", true, true}).value();
    auto german = f.tray.create_check_item({"lang:de", "German", true, false}).value();
    // This menu belongs to no icon, so its rows can be chosen only while it is open as a popup.
    auto picker = f.tray.create_menu({source, german}).value();

    EXPECT_FALSE(f.tray.popup(picker, "settings", std::nullopt).has_value());  // no such window
    WindowOptions options;
    options.label = "settings";
    options.page = "settings.html";
    ASSERT_TRUE(f.app.windows.create_window(options).has_value());
    ASSERT_TRUE(f.tray.popup(picker, "settings", PhysicalPosition{10, 20}).has_value());
    Json popup = f.tray.describe()["popup"];
    EXPECT_EQ(popup["window"], "settings");
    EXPECT_EQ(popup["at"], (Json{{"x", 10}, {"y", 20}}));
    EXPECT_EQ(popup["menu"][1]["id"], "lang:de");

    // A new popup replaces the old one: its rows can no longer be chosen.
    auto french = f.tray.create_check_item({"lang:fr", "French", true, false}).value();
    ASSERT_TRUE(f.tray.popup(f.tray.create_menu({french}).value(), "settings", std::nullopt).has_value());
    EXPECT_FALSE(f.tray.click("lang:de").has_value());
    ASSERT_TRUE(f.tray.click("lang:fr").has_value());
    EXPECT_EQ(f.events, std::vector<std::string>{"lang:fr"});
    // Choosing closes the popup.
    EXPECT_TRUE(f.tray.describe()["popup"].is_null());
    EXPECT_FALSE(f.tray.click("lang:fr").has_value());
}

// The view's side of the model: every change is told, with no lock held (the observer
// reads the model back, as the panel's export does), and failed changes are not.
TEST(InMemoryTray, ObserverHearsEveryChangeAndCanReadTheModelBack) {
    TrayFixture f;
    InMemoryTray::Link link = f.tray.link();
    Guarded<std::vector<std::string>> seen;  // the signin row's text at each call
    link.set_observer([&] {
        auto icon = link.first_icon();
        auto s = seen.lock();
        // Row 6 is the signin row throughout, since the rows removed, put back or appended in this
        // test come after it or sit inside the submenu.
        s->push_back(icon ? icon->menu[6].text : "no icon");
    });
    ASSERT_TRUE(f.signin->set_text("Switch account"));
    ASSERT_TRUE(f.slot1->set_checked(true));
    ASSERT_TRUE(f.hint->set_enabled(true));
    ASSERT_TRUE(f.menu->remove(*f.signout));
    ASSERT_TRUE(f.menu->insert(f.signout, 7));
    ASSERT_TRUE(f.languages->submenu()->append(f.tray.create_separator().value()));
    ASSERT_TRUE(f.tray.click("lang-slot:0"));  // flips a mark
    // Seven statements, seven calls. The separator made for the append is not told on its own, or
    // there would be eight.
    EXPECT_EQ(seen.copy().size(), 7u);
    EXPECT_EQ(seen.copy().front(), "Switch account");

    // Refused or failed changes change nothing and are not told.
    EXPECT_FALSE(f.quit->set_checked(true));
    // The new item is in no menu, so there is nothing to remove, and creating it is not told
    // either.
    EXPECT_FALSE(f.menu->remove(*f.tray.create_item({"x", "x", true}).value()));
    f.tray.fail_changes_for_test("menu service unavailable");
    EXPECT_FALSE(f.signin->set_text("Sign in"));
    f.tray.fail_changes_for_test(std::nullopt);
    f.tray.remove_tray_icon("no such icon");
    EXPECT_EQ(seen.copy().size(), 7u);

    f.tray.remove_tray_icon("quillfen");
    EXPECT_EQ(seen.copy().back(), "no icon");
    // An empty function ends the calls: removing the icon made the eighth and the set_text below
    // adds none. The observer refers to the locals seen and link, so it has to be cleared before
    // they go.
    link.set_observer({});
    ASSERT_TRUE(f.signin->set_text("Sign in"));
    EXPECT_EQ(seen.copy().size(), 8u);
}

TEST(InMemoryTray, LinkReadsTheFirstIconAndChoosesBySerial) {
    TrayFixture f;
    InMemoryTray::Link link = f.tray.link();
    // A snapshot that keeps its rows and serials when the menu changes later; the comparisons with
    // `again` rely on that.
    auto icon = link.first_icon();
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(icon->id, "quillfen");
    EXPECT_EQ(icon->tooltip, "Quillfen");
    ASSERT_EQ(icon->menu.size(), 9u);
    EXPECT_EQ(icon->menu[2].kind, MenuItemKind::Submenu);
    ASSERT_EQ(icon->menu[2].rows.size(), 2u);
    EXPECT_TRUE(icon->menu[2].rows[0].checked);
    // The tray assigns the serial, so the row's own is copied into the expected value and the
    // other fields are what is really compared.
    EXPECT_EQ(icon->menu[0], (TrayMenuRow{icon->menu[0].serial, "hint", MenuItemKind::Normal,
                                          "Hold Ctrl+Alt+Space to talk", false, false, {}}));
    // Serials are unique, stay with their item, and the image is shared, not copied.
    std::set<std::uint32_t> serials;
    for (const auto& row : icon->menu) serials.insert(row.serial);
    for (const auto& row : icon->menu[2].rows) serials.insert(row.serial);
    // 9 top-level rows plus 2 in the submenu, with no serial used twice.
    EXPECT_EQ(serials.size(), 11u);
    EXPECT_FALSE(serials.contains(0));
    ASSERT_TRUE(f.menu->remove(*f.hint));
    auto again = link.first_icon();
    // With the hint removed, the separator moves from position 1 to 0 and brings its serial along.
    EXPECT_EQ(again->menu[0].serial, icon->menu[1].serial);
    EXPECT_EQ(again->icon, icon->icon);

    // Chosen by serial as by id: a mark flips, the handler runs on the main thread.
    ASSERT_TRUE(link.choose(icon->menu[2].rows[1].serial));
    EXPECT_EQ(f.events, std::vector<std::string>{"lang-slot:1"});
    EXPECT_EQ(f.events_on_main, std::vector<bool>{true});
    EXPECT_TRUE(f.slot1->is_checked());
    EXPECT_FALSE(link.choose(icon->menu[0].serial));  // removed since
    EXPECT_FALSE(link.choose(icon->menu[3].serial));  // disabled ("quota")
    EXPECT_FALSE(link.choose(9999));
    EXPECT_EQ(f.events.size(), 1u);
}

TEST(InMemoryTray, LinkOutlivesTheTray) {
    std::optional<InMemoryTray::Link> link;
    // Declared outside the block because the tray is given its main loop and windows, which have
    // to outlive it.
    test::FakeApp app;
    {
        InMemoryTray tray(app.main_loop, app.windows);
        auto quit = tray.create_item({"quit", "Quit", true}).value();
        ASSERT_TRUE(tray.create_tray_icon({"quillfen", "Q", small_icon(), tray.create_menu({quit}).value(), true}));
        link = tray.link();
        // Shows that the link works while the tray lives, so the empty answers after the block
        // come from the tray's end.
        ASSERT_TRUE(link->first_icon().has_value());
    }
    EXPECT_FALSE(link->first_icon().has_value());
    EXPECT_FALSE(link->choose(1));
}

}  // namespace
}  // namespace qf
