// The tray in the panel: the in-memory tray exported on a private session bus, read and
// clicked by a test-side client that also stands in for the panel's watcher.

#include "platform/linux/status_notifier.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "support/bus_peer.hpp"
#include "support/fake_app.hpp"
#include "support/test_support.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;

// The item and its menu are two objects behind one bus name, so calls here pair a path with its
// interface; the item's Menu property has to give the same path as MENU_PATH.
constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* ITEM = "org.kde.StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";
constexpr const char* MENU = "com.canonical.dbusmenu";

// A 2x1 image whose two pixels tell the byte order apart.
RgbaImage two_pixels() { return RgbaImage{2, 1, {0x11, 0x22, 0x33, 0x44, 0xaa, 0xbb, 0xcc, 0xdd}}; }

// The program's menu shape, an exporter on a bus of the test's own, and the desktop's side.
struct Panel {
    // Members are destroyed from the bottom up, so the bus is declared first to outlast the
    // connections made to it, and app stands before the tray reference and the items made from it.
    test::PrivateBus bus;
    test::FakeApp app;
    InMemoryTray& tray = app.tray;
    std::shared_ptr<MenuItem> hint, slot0, slot1, languages, quota, settings, signin, signout, quit;
    std::shared_ptr<Menu> menu;
    // Filled by the log callback and read by the test under the same lock; a test waits on it
    // instead of sleeping.
    Guarded<std::vector<std::string>> logged;
    struct Choice {
        std::string id;
        bool on_main;
    };
    Guarded<std::vector<Choice>> chosen;
    std::unique_ptr<StatusNotifierExporter> exporter;
    std::unique_ptr<test::BusPeer> desktop;

    // Builds nine top-level rows, two of them separators, and one submenu with two check rows.
    // Without the icon the menu exists but nothing shows it, so a test can add the icon after the
    // exporter has started.
    explicit Panel(bool with_icon = true) {
        hint = tray.create_item({"hint", "Hold Ctrl+Alt+Space to talk", false}).value();
        slot0 = tray.create_check_item({"lang-slot:0", "As spoken", true, true}).value();
        // The last two flags are enabled and checked: this row starts unmarked, so both
        // set_checked(true) and a single click give a visible change.
        slot1 = tray.create_check_item({"lang-slot:1", "English", true, false}).value();
        languages = tray.create_submenu({"", "Output language", true}, {slot0, slot1}).value();
        quota = tray.create_item({"quota", "Credits  …", false}).value();
        settings = tray.create_item({"settings", "Settings…", true}).value();
        signin = tray.create_item({"signin", "Sign in", true}).value();
        signout = tray.create_item({"signout", "Sign out", true}).value();
        quit = tray.create_item({"quit", "Quit Quillfen", true}).value();
        menu = tray.create_menu({hint, tray.create_separator().value(), languages, quota,
                                 tray.create_separator().value(), settings, signin, signout, quit})
                   .value();
        tray.set_menu_event_handler([this](const std::string& id) {
            auto seen = chosen.lock();
            // The thread is asked for inside the handler, so the answer is about the thread that
            // runs the handler and not the one that later reads the record.
            seen->push_back({id, app.main_loop.is_main_thread()});
            chosen.notify_all();
        });
        if (with_icon) {
            EXPECT_TRUE(tray.create_tray_icon({"quillfen", "Quillfen", two_pixels(), menu, true}));
        }
        // The client joins the bus here but is no watcher yet; each test calls become_watcher
        // itself, and so decides whether the exporter or the panel comes first.
        desktop = std::make_unique<test::BusPeer>(bus.address());
    }

    // The explicit reset also ends the exporter before desktop, which is declared later and would
    // otherwise be destroyed first.
    ~Panel() { exporter.reset(); }  // before the tray it shows

    // With no address the private bus is used; a test passes its own address to reach a bus that
    // isn't there, and start() has to return true even then. ASSERT_TRUE leaves only this
    // function, so a failure here does not end the calling test.
    void start(std::optional<std::string> address = std::nullopt) {
        StatusNotifierConfig config;
        config.bus_address = address ? address : std::optional(bus.address());
        config.log = [this](std::string_view line) {
            auto lines = logged.lock();
            lines->emplace_back(line);
            logged.notify_all();
        };
        exporter = std::make_unique<StatusNotifierExporter>(app.main_loop, tray, std::move(config));
        ASSERT_TRUE(exporter->start());
    }

    // Starts the exporter with the watcher in place and returns the name it registered.
    std::string start_registered() {
        // The watcher has to own its name before start(), or the exporter would log that no panel
        // is there. EXPECT is used because the ASSERT macros cannot return from a function that
        // has a result.
        EXPECT_TRUE(desktop->become_watcher());
        start();
        auto items = desktop->wait_for_registrations(1);
        EXPECT_EQ(items.size(), 1u);
        return items.empty() ? std::string() : items.front();
    }

    Json layout(const std::string& service) {
        // Parent 0 is the root, depth -1 means all levels, and an empty name list asks for all
        // properties. The reply is [revision, [id, properties, children]]; a failed call is
        // reported and gives a null Json.
        auto reply = desktop->call(service, MENU_PATH, MENU, "GetLayout",
                                   g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error());
        return reply ? *reply : Json();
    }

    bool wait_logged(const std::string& line) {
        // Looks for the exact line among all lines logged so far, so one written before this call
        // counts too. Gives false when ten seconds pass without it.
        return logged.lock().wait_for(10s, [&](const std::vector<std::string>& lines) {
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
    }

    // The count is the total since the Panel was built, not since the last wait, which is why a
    // test asks for 1, then 2, then 3. On a timeout the shorter list is returned, so callers check
    // its size. The result is a copy taken under the lock.
    std::vector<Choice> wait_chosen(std::size_t count) {
        auto held = chosen.lock();
        (void)held.wait_for(10s, [&](const std::vector<Choice>& c) { return c.size() >= count; });
        return *held;
    }
};

// A dbusmenu node (id, properties, children) read back into the rows tray.describe() gives,
// without their ids, so the exported menu can be compared with the model.
Json rows_of(const Json& node) {
    Json rows = Json::array();
    // A child is again [id, properties, children], so child[1] holds its properties and the same
    // function can read its children.
    for (const Json& child : node[2]) {
        const Json& props = child[1];
        Json row;
        // The protocol lets a property be left out when it has its default value, so the fallbacks
        // here are those defaults: a row without "enabled" is enabled, and one without "type" is a
        // standard row.
        std::string label = props.value("label", "");
        std::string text;
        for (std::size_t i = 0; i < label.size(); ++i) {
            // Undoes the doubling of underscores: in "Switch__account" the one at index 6 is
            // skipped and the one at 7 is kept, giving "Switch_account". A lone underscore is kept
            // as it is.
            if (label[i] == '_' && i + 1 < label.size() && label[i + 1] == '_') ++i;
            text += label[i];
        }
        row["text"] = text;
        row["enabled"] = props.value("enabled", true);
        // The type is checked first, then the mark, then the submenu; a row that has none of these
        // is a normal one.
        if (props.value("type", "standard") == "separator") {
            row["kind"] = "separator";
        } else if (props.value("toggle-type", "") == "checkmark") {
            row["kind"] = "check";
            row["checked"] = props.value("toggle-state", 0) == 1;
        } else if (props.value("children-display", "") == "submenu") {
            row["kind"] = "submenu";
            row["items"] = rows_of(child);
        } else {
            row["kind"] = "normal";
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// Takes the rows by value, so the caller's description keeps its ids. They are dropped because the
// model's are strings such as "settings" while the menu on the bus numbers its rows. Submenus are
// cleaned the same way.
Json without_ids(Json rows) {
    for (Json& row : rows) {
        row.erase("id");
        if (row.contains("items")) row["items"] = without_ids(row["items"]);
    }
    return rows;
}

// The dbusmenu id of the row with this label, depth first; -1 when none.
int id_of(const Json& node, const std::string& label) {
    for (const Json& child : node[2]) {
        // Compares the label as it is sent, so a text with an underscore must be given in its
        // doubled form.
        if (child[1].value("label", "") == label) return child[0].get<int>();
        // A negative result only means this branch lacks the label, and the search goes on with
        // the next sibling.
        if (int below = id_of(child, label); below >= 0) return below;
    }
    return -1;
}

// Appends each parent before its children and leaves out the node it is given, so the root's id 0
// is not in the list.
void collect_ids(const Json& node, std::vector<int>& out) {
    for (const Json& child : node[2]) {
        out.push_back(child[0].get<int>());
        collect_ids(child, out);
    }
}

// Reads the whole export once, with no changes made: first the icon's properties, then the full
// menu against the model, then partial reads. In the pixel data the RGBA bytes 11 22 33 44 must
// arrive as 44 11 22 33.
TEST(StatusNotifier, ExportsTheIconAndAMenuThatIsTheModel) {
    Panel panel;
    const std::string service = panel.start_registered();
    ASSERT_TRUE(service.starts_with("org.kde.StatusNotifierItem-")) << service;

    auto prop = [&](const char* name) { return panel.desktop->property(service, ITEM_PATH, ITEM, name).value(); };
    EXPECT_EQ(prop("Id"), "quillfen");
    EXPECT_EQ(prop("Title"), "Quillfen");
    EXPECT_EQ(prop("Status"), "Active");
    EXPECT_EQ(prop("ItemIsMenu"), true);
    EXPECT_EQ(prop("Menu"), MENU_PATH);
    // The four fields are icon name, icon pixels, title and text; only the title is filled.
    EXPECT_EQ(prop("ToolTip"), (Json::array({"", Json::array(), "Quillfen", ""})));
    // ARGB in network byte order: alpha first.
    EXPECT_EQ(prop("IconPixmap"),
              (Json::array({Json::array({2, 1, Json::array({0x44, 0x11, 0x22, 0x33, 0xdd, 0xaa, 0xbb, 0xcc})})})));
    EXPECT_EQ(panel.desktop->property(service, MENU_PATH, MENU, "Version").value(), 3);

    Json layout = panel.layout(service);
    ASSERT_EQ(layout.size(), 2u);
    const Json& root = layout[1];
    EXPECT_EQ(root[0], 0);
    EXPECT_EQ(rows_of(root), without_ids(panel.tray.describe()["icons"][0]["menu"]));
    std::vector<int> ids;
    collect_ids(root, ids);
    ASSERT_EQ(ids.size(), 11u);  // nine rows and the submenu's two
    // Sorting puts equal ids side by side for adjacent_find and the smallest in front, where it
    // must be above 0, the root's id.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "ids repeat";
    EXPECT_GT(ids.front(), 0);

    // A part of the menu: the submenu alone, one level, one property.
    const int submenu = id_of(root, "Output language");
    // Depth 1 gives the submenu's children but nothing below them. The "^as" format reads a
    // null-terminated array of C strings, hence the nullptr at the end of the vector.
    auto part = panel.desktop->call(service, MENU_PATH, MENU, "GetLayout",
                                    g_variant_new("(ii^as)", submenu, 1, std::vector<const char*>{"label", nullptr}.data()));
    ASSERT_TRUE(part.has_value()) << part.error();
    EXPECT_EQ((*part)[1][0], submenu);
    ASSERT_EQ((*part)[1][2].size(), 2u);
    // The path is node, children, second child, properties. The comparison is exact, so a property
    // that was not asked for would fail it.
    EXPECT_EQ((*part)[1][2][1][1], (Json{{"label", "English"}}));
    // An id that no row has must give an error reply, not an empty menu.
    EXPECT_FALSE(panel.desktop
                     ->call(service, MENU_PATH, MENU, "GetLayout",
                            g_variant_new("(ii@as)", 9999, -1, g_variant_new_strv(nullptr, 0)))
                     .has_value());
}

// Keeps the first layout's revision and ids as a baseline: changes of text or mark must leave both
// alone, while removing a row must raise the revision.
TEST(StatusNotifier, ChangesOfTheModelReachThePanel) {
    Panel panel;
    const std::string service = panel.start_registered();
    const Json before = panel.layout(service);
    const int signin = id_of(before[1], "Sign in");
    const int english = id_of(before[1], "English");
    const std::uint32_t revision = before[0].get<std::uint32_t>();

    // Texts and marks: the changed rows' properties, and the layout's content.
    ASSERT_TRUE(panel.signin->set_text("Switch_account"));
    ASSERT_TRUE(panel.slot1->set_checked(true));
    // One signal can carry several rows as [id, properties] pairs, so all of them are searched for
    // the wanted id, key and value.
    auto changed = [&](int id, const char* key, const Json& value) {
        return panel.desktop->wait_for_signal([&](const test::BusPeer::Signal& s) {
            if (s.member != "ItemsPropertiesUpdated") return false;
            for (const Json& row : s.args[0]) {
                if (row[0] == id && row[1].contains(key) && row[1][key] == value) return true;
            }
            return false;
        });
    };
    EXPECT_TRUE(changed(signin, "label", "Switch__account"));  // a literal underscore is doubled
    EXPECT_TRUE(changed(english, "toggle-state", 1));
    Json after = panel.layout(service);
    EXPECT_EQ(after[0], revision);  // same rows
    EXPECT_EQ(rows_of(after[1]), without_ids(panel.tray.describe()["icons"][0]["menu"]));
    // The row keeps its id under the new text, so an id the panel already holds still leads to the
    // same row.
    EXPECT_EQ(id_of(after[1], "Switch__account"), signin);

    // A text that is no UTF-8 still reaches the panel, its bad byte replaced.
    ASSERT_TRUE(panel.signin->set_text("Sign \xff in"));
    // D-Bus strings must be valid UTF-8. The single byte FF becomes EF BF BD, the encoding of the
    // replacement character U+FFFD.
    EXPECT_TRUE(changed(signin, "label", "Sign \xEF\xBF\xBD in"));
    // Puts back a valid text, because the later comparison with the model would fail on a label
    // whose byte was replaced only in the export.
    ASSERT_TRUE(panel.signin->set_text("Switch account"));

    // Rows removed or inserted: a new layout.
    ASSERT_TRUE(panel.menu->remove(*panel.signout));
    auto updated = panel.desktop->wait_for_signal(
        [&](const test::BusPeer::Signal& s) { return s.member == "LayoutUpdated" && s.args[0].get<std::uint32_t>() > revision; });
    ASSERT_TRUE(updated.has_value());
    Json removed = panel.layout(service);
    // Nothing changes between the signal and this read, so the layout must carry the very revision
    // that was announced.
    EXPECT_EQ(removed[0], updated->args[0]);
    EXPECT_EQ(rows_of(removed[1]), without_ids(panel.tray.describe()["icons"][0]["menu"]));
    EXPECT_EQ(id_of(removed[1], "Sign out"), -1);
}

TEST(StatusNotifier, ClicksInThePanelRunTheHandlerOnTheMainThread) {
    Panel panel;
    const std::string service = panel.start_registered();
    const Json root = panel.layout(service)[1];
    // Sends what a panel sends for a click: row id, event name, a data value and a timestamp. The
    // reply does not show that the handler has run, so the tests wait on the recorded choices.
    auto click = [&](int id) {
        return panel.desktop->call(service, MENU_PATH, MENU, "Event",
                                   g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    };

    ASSERT_TRUE(click(id_of(root, "Settings…")).has_value());
    auto chosen = panel.wait_chosen(1);
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0].id, "settings");
    EXPECT_TRUE(chosen[0].on_main);

    // A check row flips its mark as any click does, and the panel hears of it.
    const int english = id_of(root, "English");
    ASSERT_TRUE(click(english).has_value());
    ASSERT_EQ(panel.wait_chosen(2).size(), 2u);
    EXPECT_TRUE(panel.slot1->is_checked());
    // The flip began in the panel, yet the signal is still needed: the panel draws the mark from
    // the properties it is sent.
    EXPECT_TRUE(panel.desktop->wait_for_signal([&](const test::BusPeer::Signal& s) {
        return s.member == "ItemsPropertiesUpdated" && s.args[0][0][0] == english && s.args[0][0][1]["toggle-state"] == 1;
    }));

    // Rows no user can choose do nothing; the click after them is the next one seen.
    ASSERT_TRUE(click(id_of(root, "Hold Ctrl+Alt+Space to talk")).has_value());  // disabled
    ASSERT_TRUE(click(id_of(root, "Output language")).has_value());              // a submenu
    // Quit is enabled and could be chosen, so here it is the event's name alone that must keep the
    // handler from running.
    ASSERT_TRUE(panel.desktop
                    ->call(service, MENU_PATH, MENU, "Event",
                           g_variant_new("(isvu)", id_of(root, "Quit Quillfen"), "hovered", g_variant_new_int32(0), 0u))
                    .has_value());
    EXPECT_FALSE(click(9999).has_value());
    // The group mixes a good id with an unknown one. The call succeeds, the good click is carried
    // out, and the reply lists the ids that were not found, here [9999].
    auto grouped = panel.desktop->call(
        service, MENU_PATH, MENU, "EventGroup",
        g_variant_new_parsed("([(%i, 'clicked', <0>, @u 0), (9999, 'clicked', <0>, @u 0)],)", id_of(root, "Quit Quillfen")));
    ASSERT_TRUE(grouped.has_value()) << grouped.error();
    EXPECT_EQ((*grouped)[0], Json::array({9999}));
    chosen = panel.wait_chosen(3);
    ASSERT_EQ(chosen.size(), 3u);
    // Had the disabled row or the submenu been chosen, its id would stand third in place of
    // "quit".
    EXPECT_EQ(chosen[2].id, "quit");
    EXPECT_TRUE(chosen[2].on_main);
}

TEST(StatusNotifier, TheIconAsksThePanelForItsMenu) {
    Panel panel;
    const std::string service = panel.start_registered();
    auto asked = [](const std::vector<test::BusPeer::Signal>& signals) {
        std::size_t count = 0;
        for (const auto& s : signals) count += s.member == "ItemActivationRequested";
        return count;
    };
    ASSERT_TRUE(panel.desktop->call(service, ITEM_PATH, ITEM, "Activate", g_variant_new("(ii)", 5, 5)).has_value());
    // The click was sent at 5,5 but the request carries 0,0: row 0 is the menu's root and the
    // second 0 is the timestamp, so the pointer position is not passed on.
    ASSERT_TRUE(panel.desktop->wait_for_signal(
        [](const test::BusPeer::Signal& s) { return s.member == "ItemActivationRequested" && s.args == Json::array({0, 0}); }));

    // An icon whose menu opens on the right click only: a left click asks for nothing.
    panel.tray.remove_tray_icon("quillfen");
    ASSERT_TRUE(panel.tray.create_tray_icon({"right-click", "Quillfen", two_pixels(), panel.menu, false}));
    // Registrations add up over the test, so the second entry is the new icon's and the first
    // belongs to the removed one.
    auto items = panel.desktop->wait_for_registrations(2);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(panel.desktop->property(items[1], ITEM_PATH, ITEM, "ItemIsMenu").value(), false);
    ASSERT_TRUE(panel.desktop->call(items[1], ITEM_PATH, ITEM, "Activate", g_variant_new("(ii)", 5, 5)).has_value());
    ASSERT_TRUE(panel.desktop->call(items[1], ITEM_PATH, ITEM, "ContextMenu", g_variant_new("(ii)", 5, 5)).has_value());
    // One request came from the first icon's Activate and one from this ContextMenu call, which
    // makes two; the Activate just before it must add none.
    ASSERT_TRUE(panel.desktop->wait_for_signals([&](const auto& signals) { return asked(signals) == 2; }));
    // Signals keep their order on the bus: had the left click asked, it would stand before.
    EXPECT_EQ(asked(panel.desktop->signals()), 2u);
}

// Here the exporter starts before any watcher exists, so registering depends on it noticing that
// the watcher's name appears on the bus, and noticing it again after a restart.
TEST(StatusNotifier, WithoutAPanelItSaysSoOnceAndRegistersWhenOneAppears) {
    Panel panel;
    panel.start();
    const std::string no_watcher = "tray icon not shown until a panel appears: no StatusNotifierWatcher on the session bus";
    ASSERT_TRUE(panel.wait_logged(no_watcher));

    ASSERT_TRUE(panel.desktop->become_watcher());
    auto items = panel.desktop->wait_for_registrations(1);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(panel.desktop->property(items[0], ITEM_PATH, ITEM, "Id").value(), "quillfen");

    // The panel restarts: the icon registers again, and nothing more is said.
    panel.desktop->stop_being_watcher();
    ASSERT_TRUE(panel.desktop->become_watcher());
    EXPECT_EQ(panel.desktop->wait_for_registrations(2).size(), 2u);
    auto lines = panel.logged.copy();
    // Compares the whole log, so a repeated message or a new one about the restart would fail as
    // well. It is read after the second registration has been seen.
    EXPECT_EQ(lines, std::vector<std::string>{no_watcher});

    // The tray itself works on throughout.
    ASSERT_TRUE(panel.tray.click("quit"));
    EXPECT_EQ(panel.wait_chosen(1).size(), 1u);
}

TEST(StatusNotifier, WithoutABusItSaysSoAndTheTrayWorksOn) {
    Panel panel;
    test::TempDir nowhere;
    // The directory is new and holds no socket of that name, so connecting must fail.
    panel.start("unix:path=" + (nowhere.path() / "no-bus").string());
    ASSERT_TRUE(panel.logged.lock().wait_for(10s, [](const std::vector<std::string>& lines) { return !lines.empty(); }));
    auto lines = panel.logged.copy();
    ASSERT_EQ(lines.size(), 1u);
    // Only the start is compared, since the rest is the reason for the failed connection.
    EXPECT_TRUE(lines[0].starts_with("tray icon not shown: no session bus: ")) << lines[0];
    ASSERT_TRUE(panel.signin->set_text("Switch account"));
    ASSERT_TRUE(panel.tray.click("signin"));
    EXPECT_EQ(panel.wait_chosen(1).size(), 1u);
    // Neither the changed text nor the click may add a line: the failure is reported once and not
    // for each later change.
    EXPECT_EQ(panel.logged.copy().size(), 1u);
}

TEST(StatusNotifier, AnIconThatGoesLeavesThePanelAndOneThatComesJoinsIt) {
    // Starts with no icon, so the registration below can come only from the icon added while the
    // exporter is running.
    Panel panel(false);
    ASSERT_TRUE(panel.desktop->become_watcher());
    panel.start();
    ASSERT_TRUE(panel.tray.create_tray_icon({"quillfen", "Quillfen", two_pixels(), panel.menu, true}));
    auto items = panel.desktop->wait_for_registrations(1);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(panel.desktop->name_has_owner(items[0]));

    panel.tray.remove_tray_icon("quillfen");
    bool gone = false;
    // The name may be released some time after remove_tray_icon returns, so this asks again every
    // 5 ms, up to 1000 times or about five seconds, and stops as soon as the name has no owner.
    for (int i = 0; i < 1000 && !gone; ++i) {
        gone = !panel.desktop->name_has_owner(items[0]);
        if (!gone) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace qf
