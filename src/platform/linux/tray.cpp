/*
 * Keeps the tray as plain data in memory: icons, menus and items behind the one lock of a shared
 * Core. Items are made first, gathered into menus, and become reachable once a menu hangs on an
 * icon or a popup. Setters, row edits and icon changes pass through Core::change, which applies
 * them under the lock and tells the observer after releasing it. Clicks by id and choices by
 * serial meet in choose_item, which works on the main thread and calls the event handler without
 * the lock. Readers get copies, as JSON or as view structs.
 */
#include "platform/linux/tray.hpp"

#include <algorithm>

#include "base/guarded.hpp"

#include "platform/main_loop.hpp"
#include "platform/window_host.hpp"

namespace qf {

namespace {
class ModelMenu;
}

struct InMemoryTray::Core {
    struct Popup {
        std::shared_ptr<ModelMenu> menu;
        std::string window;
        std::optional<PhysicalPosition> at;
    };
    struct Icon {
        TrayIconOptions options;  // its image moved out to `image`
        // Shared and constant, so a view can hold the pixels without copying them and outlive the
        // icon.
        std::shared_ptr<const RgbaImage> image;
    };
    struct Model {
        // While set, the calls that ask check_failure() fail with this text before they change
        // anything.
        std::optional<std::string> failure;
        // Counts only the ids made here, for separators and for submenus without an id; serials
        // are counted apart, for every item.
        std::uint64_t next_auto_id = 1;
        std::uint32_t next_serial = 1;
        MenuEventHandler handler;
        std::vector<Icon> icons;
        std::optional<Popup> popup;

        Status check_failure() const {
            if (failure) return fail(*failure);
            return {};
        }
        std::string auto_id() { return "menu-item-" + std::to_string(next_auto_id++); }
    };
    // One lock for the whole model, its items' texts and marks and its menus' rows
    // included: a change is applied whole and readers see no half state. The handler never
    // runs under it.
    Guarded<Model> model;
    // Lock order: never held together with `model`; the observer runs under neither.
    Guarded<std::function<void()>> observer;

    // Tells the observer, if any, that something changed.
    void changed() {
        // Works on a copy, so the observer is called with no lock held and may read the model or
        // set another observer.
        std::function<void()> notify = observer.copy();
        if (notify) notify();
    }

    // Runs `body` under the model's lock and tells the observer when it succeeded.
    template <class F>
    Status change(F&& body) {
        // There is no rollback: a body must make all its checks before its first write, as a
        // failure only suppresses the notice.
        Status done;
        {
            // The inner scope ends the lock before changed() runs; an observer that reads the
            // model would otherwise wait on the lock its own caller holds.
            auto held = model.lock();
            done = body(held);
        }
        if (done) changed();
        return done;
    }
};

namespace {

using Core = InMemoryTray::Core;
// Held while an item's or a menu's changing parts are read or written; taking it as an
// argument is how a function says it runs under the model's lock.
using ModelLock = Guarded<Core::Model>::Guard;

// A row of a menu. Its id, kind, serial and submenu are fixed at creation and can be read without
// the lock; text, enabled state and mark sit in Fields and need it.
class ModelItem final : public MenuItem {
public:
    struct Fields {
        std::string text;
        bool enabled = true;
        bool checked = false;
    };

    // Made under the model's lock, which hands out the serial.
    ModelItem(std::shared_ptr<Core> core, ModelLock& model, MenuItemKind kind, std::string id, Fields fields,
              std::shared_ptr<ModelMenu> submenu)
        : m_core(std::move(core)),
          m_serial(model->next_serial++),
          m_kind(kind),
          m_id(std::move(id)),
          m_submenu(std::move(submenu)),
          m_fields(std::move(fields)) {}

    std::string id() const override { return m_id; }
    MenuItemKind kind() const override { return m_kind; }
    std::string text() const override {
        // The public getters and setters take the lock themselves; code that already holds it goes
        // through fields() instead.
        auto model = m_core->model.lock();
        return fields(model).text;
    }
    bool is_enabled() const override {
        auto model = m_core->model.lock();
        return fields(model).enabled;
    }
    bool is_checked() const override {
        auto model = m_core->model.lock();
        return fields(model).checked;
    }
    Status set_text(std::string_view text) override {
        return m_core->change([&](ModelLock& model) -> Status {
            TRY(model->check_failure());
            if (m_kind == MenuItemKind::Separator) return fail("a separator has no text");
            fields(model).text = std::string(text);
            return {};
        });
    }
    Status set_enabled(bool enabled) override {
        return m_core->change([&](ModelLock& model) -> Status {
            TRY(model->check_failure());
            if (m_kind == MenuItemKind::Separator) return fail("a separator cannot be enabled or disabled");
            fields(model).enabled = enabled;
            return {};
        });
    }
    Status set_checked(bool checked) override {
        return m_core->change([&](ModelLock& model) -> Status {
            TRY(model->check_failure());
            // Only check items carry a mark that can be set; choose_item flips the same field on a
            // click.
            if (m_kind != MenuItemKind::Check) return fail("menu item " + m_id + " is not a check item");
            fields(model).checked = checked;
            return {};
        });
    }
    std::shared_ptr<Menu> submenu() const override;

    // The parts that change, reached only under the model's lock.
    Fields& fields(ModelLock&) { return m_fields; }
    // With a const lock the fields are read-only, which keeps the finders and views from changing
    // an item.
    const Fields& fields(const ModelLock&) const { return m_fields; }

    // Keeps the model alive as long as the item, and its address tells which service the item
    // belongs to.
    const std::shared_ptr<Core> m_core;
    const std::uint32_t m_serial;
    const MenuItemKind m_kind;
    const std::string m_id;
    // Set for items of kind Submenu and null for the others; describe() relies on this and follows
    // it unchecked.
    const std::shared_ptr<ModelMenu> m_submenu;

private:
    Fields m_fields;
};

// A menu as an ordered list of shared items. An item may stand once in a menu, but nothing keeps
// it from standing in several menus, and a change to it then shows in each.
class ModelMenu final : public Menu {
public:
    using Rows = std::vector<std::shared_ptr<ModelItem>>;

    explicit ModelMenu(std::shared_ptr<Core> core) : m_core(std::move(core)) {}

    std::vector<std::shared_ptr<MenuItem>> items() const override {
        auto model = m_core->model.lock();
        const Rows& shown = rows(model);
        // A copy of the list: later inserts and removals do not show in it, though the items
        // themselves are the live ones.
        return {shown.begin(), shown.end()};
    }
    Status append(std::shared_ptr<MenuItem> item) override {
        // The size is read under the same lock as the insert, so rows added by other threads
        // cannot leave this one short of the end.
        return m_core->change(
            [&](ModelLock& model) { return insert_locked(model, std::move(item), rows(model).size()); });
    }
    Status insert(std::shared_ptr<MenuItem> item, std::size_t position) override {
        return m_core->change([&](ModelLock& model) { return insert_locked(model, std::move(item), position); });
    }
    Status remove(const MenuItem& item) override {
        return m_core->change([&](ModelLock& model) -> Status {
            TRY(model->check_failure());
            Rows& shown = rows(model);
            auto it =
                std::find_if(shown.begin(), shown.end(), [&](const auto& held) { return held.get() == &item; });
            if (it == shown.end()) return fail("menu item " + item.id() + " is not in this menu");
            shown.erase(it);
            return {};
        });
    }

    // The one way into a menu's rows, for callers that already hold the lock. Every check comes
    // before the insert, so a refused item leaves the rows as they were.
    Status insert_locked(ModelLock& model, std::shared_ptr<MenuItem> item, std::size_t position) {
        TRY(model->check_failure());
        auto row = std::dynamic_pointer_cast<ModelItem>(item);
        // A null item fails the cast as well and gets the same answer as a foreign one.
        if (!row || row->m_core != m_core) return fail("the item belongs to another menu service");
        Rows& shown = rows(model);
        // A position equal to the size is allowed and appends: with 3 rows, 0 to 3 are valid and 4
        // is refused.
        if (position > shown.size()) return fail("menu position " + std::to_string(position) + " is out of range");
        if (std::find(shown.begin(), shown.end(), row) != shown.end()) {
            return fail("menu item " + row->m_id + " is already in this menu");
        }
        // Keeps the menus free of cycles, on which find_if, view and describe would recurse
        // without end. If menu Tools has a row opening menu More, a row opening Tools is refused
        // in More: Tools reaches More through its own row.
        if (row->m_submenu && row->m_submenu->reaches(model, this)) return fail("a menu cannot contain itself");
        shown.insert(shown.begin() + static_cast<std::ptrdiff_t>(position), std::move(row));
        return {};
    }

    // Whether `menu` is this menu or lies below it.
    bool reaches(const ModelLock& model, const ModelMenu* menu) const {
        if (menu == this) return true;
        const Rows& shown = rows(model);
        return std::any_of(shown.begin(), shown.end(), [&](const auto& item) {
            return item->m_submenu && item->m_submenu->reaches(model, menu);
        });
    }

    // The shown item with this id, depth first.
    std::shared_ptr<ModelItem> find(const ModelLock& model, std::string_view id) const {
        return find_if(model, [&](const ModelItem& item) { return item.m_id == id; });
    }
    std::shared_ptr<ModelItem> find_serial(const ModelLock& model, std::uint32_t serial) const {
        return find_if(model, [&](const ModelItem& item) { return item.m_serial == serial; });
    }
    // Tests a row before the rows of its submenu, and those before the next row: File holding
    // Open, followed by Quit, is tried as File, Open, Quit. When two items share an id, the first
    // in this order is taken.
    template <class Pred>
    std::shared_ptr<ModelItem> find_if(const ModelLock& model, const Pred& wanted) const {
        for (const auto& item : rows(model)) {
            if (wanted(*item)) return item;
            if (item->m_submenu) {
                if (auto found = item->m_submenu->find_if(model, wanted)) return found;
            }
        }
        return nullptr;
    }

    // Copies the whole tree below this menu, so the reader can use it after the lock is gone. Rows
    // carry their serial, by which Link::choose finds them again.
    std::vector<TrayMenuRow> view(const ModelLock& model) const {
        std::vector<TrayMenuRow> out;
        for (const auto& item : rows(model)) {
            const ModelItem::Fields& fields = item->fields(model);
            TrayMenuRow row{item->m_serial, item->m_id, item->m_kind, fields.text, fields.enabled, fields.checked, {}};
            if (item->m_submenu) row.rows = item->m_submenu->view(model);
            out.push_back(std::move(row));
        }
        return out;
    }

    // The test-readable form of the rows: "checked" appears only on check items and "items" only
    // on submenus, while the other keys are on every row.
    Json describe(const ModelLock& model) const {
        Json out = Json::array();
        for (const auto& item : rows(model)) {
            const ModelItem::Fields& fields = item->fields(model);
            Json row;
            row["id"] = item->m_id;
            switch (item->m_kind) {
                case MenuItemKind::Normal: row["kind"] = "normal"; break;
                case MenuItemKind::Check:
                    row["kind"] = "check";
                    row["checked"] = fields.checked;
                    break;
                case MenuItemKind::Separator: row["kind"] = "separator"; break;
                case MenuItemKind::Submenu:
                    row["kind"] = "submenu";
                    row["items"] = item->m_submenu->describe(model);
                    break;
            }
            row["text"] = fields.text;
            row["enabled"] = fields.enabled;
            out.push_back(std::move(row));
        }
        return out;
    }

    // The rows, reached only under the model's lock.
    Rows& rows(ModelLock&) { return m_rows; }
    const Rows& rows(const ModelLock&) const { return m_rows; }

    const std::shared_ptr<Core> m_core;

private:
    Rows m_rows;
};

// Defined down here because turning a ModelMenu pointer into a Menu pointer needs the complete
// class.
std::shared_ptr<Menu> ModelItem::submenu() const { return m_submenu; }

Json describe_position(const std::optional<PhysicalPosition>& at) {
    if (!at) return nullptr;
    return Json{{"x", at->x}, {"y", at->y}};
}

}  // namespace

InMemoryTray::InMemoryTray(MainLoop& main_loop, WindowHost& windows)
    : m_main_loop(main_loop), m_windows(windows), m_core(std::make_shared<Core>()) {}

// Items and menus that callers still hold keep the core alive past this point, so their getters
// and setters go on working on it.
InMemoryTray::~InMemoryTray() {
    // Menus held by the icons and the popup refer back to the core; drop them here so the
    // model does not keep itself alive through them.
    auto model = m_core->model.lock();
    model->icons.clear();
    model->popup.reset();
    model->handler = nullptr;
}

namespace {

// A new menu of `items`, all or nothing.
Result<std::shared_ptr<ModelMenu>> menu_of(const std::shared_ptr<Core>& core, ModelLock& model,
                                          std::vector<std::shared_ptr<MenuItem>> items) {
    // Fills the menu through insert_locked because the caller holds the lock, which append() would
    // take again. The first refused item, for instance one listed twice, ends the call and the
    // partly filled menu is dropped. Nobody is told, as the menu is not shown yet.
    auto menu = std::make_shared<ModelMenu>(core);
    for (auto& item : items) TRY(menu->insert_locked(model, std::move(item), menu->rows(model).size()));
    return menu;
}

std::shared_ptr<ModelMenu> icon_menu(const Core::Icon& icon) {
    // The unchecked cast holds because create_tray_icon accepts only a ModelMenu of this core. An
    // icon without a menu gives null.
    return std::static_pointer_cast<ModelMenu>(icon.options.menu);
}

// Chooses the item `find` gives as a user would, on the main thread: a check item flips its
// own mark, the popup closes, then the handler runs and this returns after it. `what` names
// the item in the failure texts.
Status choose_item(MainLoop& main_loop, const std::shared_ptr<Core>& core,
                   const std::function<std::shared_ptr<ModelItem>(const ModelLock&)>& find, const std::string& what) {
    Status outcome = fail("the click did not run");
    TRY(main_loop.run_on_main([&] {
        MenuEventHandler handler;
        std::string id;
        {
            auto model = core->model.lock();
            // The lookup happens on the main thread under the lock, not when the click was made:
            // an item removed or disabled in between is refused here.
            std::shared_ptr<ModelItem> item = find(model);
            if (!item) {
                outcome = fail("no shown menu item has the " + what);
                return;
            }
            if (item->m_kind == MenuItemKind::Separator || item->m_kind == MenuItemKind::Submenu) {
                outcome = fail("menu item " + item->m_id + " cannot be chosen");
                return;
            }
            ModelItem::Fields& fields = item->fields(model);
            if (!fields.enabled) {
                outcome = fail("menu item " + item->m_id + " is disabled");
                return;
            }
            // Flipped before the handler runs, so a handler that asks is_checked() sees the new
            // mark.
            if (item->m_kind == MenuItemKind::Check) fields.checked = !fields.checked;
            // Any successful choice closes the popup, also one made in an icon's menu.
            model->popup.reset();
            // Handler and id are copied out so the call below needs no lock; the handler may then
            // edit menus or replace itself.
            handler = model->handler;
            id = item->m_id;
        }
        // Called directly, not through change(), because the mark and the popup have to be settled
        // in the same locked step that picks the handler. The observer thus hears of the new mark
        // before the handler makes changes of its own.
        core->changed();
        outcome = {};
        if (handler) handler(id);
    }));
    return outcome;
}

}  // namespace

Result<std::shared_ptr<MenuItem>> InMemoryTray::create_item(MenuItemOptions options) {
    // Needs the lock although the item is in no menu yet, since the serial comes from the model.
    // Nothing visible changes, so the observer is not told.
    auto model = m_core->model.lock();
    TRY(model->check_failure());
    return std::make_shared<ModelItem>(m_core, model, MenuItemKind::Normal, std::move(options.id),
                                       ModelItem::Fields{std::move(options.text), options.enabled, false}, nullptr);
}

Result<std::shared_ptr<MenuItem>> InMemoryTray::create_check_item(CheckItemOptions options) {
    auto model = m_core->model.lock();
    TRY(model->check_failure());
    return std::make_shared<ModelItem>(m_core, model, MenuItemKind::Check, std::move(options.id),
                                       ModelItem::Fields{std::move(options.text), options.enabled, options.checked},
                                       nullptr);
}

Result<std::shared_ptr<MenuItem>> InMemoryTray::create_separator() {
    auto model = m_core->model.lock();
    TRY(model->check_failure());
    // Separators take no id from the caller, so they always get a counted one.
    std::string id = model->auto_id();
    return std::make_shared<ModelItem>(m_core, model, MenuItemKind::Separator, std::move(id),
                                       ModelItem::Fields{std::string(), true, false}, nullptr);
}

Result<std::shared_ptr<MenuItem>> InMemoryTray::create_submenu(SubmenuOptions options,
                                                               std::vector<std::shared_ptr<MenuItem>> items) {
    auto model = m_core->model.lock();
    TRY(model->check_failure());
    // Built before an id is drawn, so a refused list of items uses up no number.
    auto menu = TRY(menu_of(m_core, model, std::move(items)));
    // Only an empty id draws a number: after a separator that got "menu-item-1", a submenu named
    // "tools" draws none and the next separator gets "menu-item-2".
    std::string id = options.id.empty() ? model->auto_id() : std::move(options.id);
    return std::make_shared<ModelItem>(m_core, model, MenuItemKind::Submenu, std::move(id),
                                       ModelItem::Fields{std::move(options.text), options.enabled, false},
                                       std::move(menu));
}

Result<std::shared_ptr<Menu>> InMemoryTray::create_menu(std::vector<std::shared_ptr<MenuItem>> items) {
    auto model = m_core->model.lock();
    TRY(model->check_failure());
    return TRY(menu_of(m_core, model, std::move(items)));
}

void InMemoryTray::set_menu_event_handler(MenuEventHandler handler) {
    auto model = m_core->model.lock();
    // Not announced, as a handler is nothing a view shows. A click that has already copied the old
    // handler still runs it.
    model->handler = std::move(handler);
}

Status InMemoryTray::create_tray_icon(TrayIconOptions options) {
    return m_core->change([&](ModelLock& model) -> Status {
        TRY(model->check_failure());
        const auto& image = options.icon;
        // Four bytes a pixel, so a 16 x 16 image must hold exactly 1024 bytes. Both sides are
        // widened to std::size_t before the product is taken, so it is not computed in a narrower
        // type.
        if (image.width == 0 || image.height == 0 ||
            image.rgba.size() != std::size_t{image.width} * std::size_t{image.height} * 4) {
            return fail("the tray icon image is not width x height RGBA pixels");
        }
        // An icon may have no menu, but one that is given must be a ModelMenu of this core;
        // icon_menu() depends on it.
        if (options.menu) {
            auto menu = std::dynamic_pointer_cast<ModelMenu>(options.menu);
            if (!menu || menu->m_core != m_core) return fail("the menu belongs to another menu service");
        }
        // Ids are unique among icons, which lets remove_tray_icon name a single one.
        for (const auto& icon : model->icons) {
            if (icon.options.id == options.id) return fail("a tray icon with id " + options.id + " exists already");
        }
        // The pixels have to be taken before `options` is moved as a whole in the next step. Both
        // moves come after the checks, when the icon is sure to be added.
        auto image_held = std::make_shared<const RgbaImage>(std::move(options.icon));
        model->icons.push_back(Core::Icon{std::move(options), std::move(image_held)});
        return {};
    });
}

void InMemoryTray::remove_tray_icon(std::string_view id) {
    (void)m_core->change([&](ModelLock& model) -> Status {
        // Does not ask check_failure(), so icons can be removed even while changes are made to
        // fail.
        if (std::erase_if(model->icons, [&](const Core::Icon& icon) { return icon.options.id == id; }) == 0) {
            return fail("no such icon");  // nothing changed: nobody to tell
        }
        return {};
    });
}

Status InMemoryTray::popup(std::shared_ptr<Menu> menu, std::string_view window_label,
                           std::optional<PhysicalPosition> at) {
    auto shown = std::dynamic_pointer_cast<ModelMenu>(menu);
    if (!shown || shown->m_core != m_core) return fail("the menu belongs to another menu service");
    // Windows are the main thread's; ask there.
    bool exists = false;
    std::string label(window_label);
    // Asked before the model is locked: the main thread may itself be waiting for that lock, in
    // choose_item for one, and holding it here would leave both stuck.
    TRY(m_main_loop.run_on_main([&] { exists = m_windows.window_exists(label); }));
    if (!exists) return fail("no window labelled " + label);
    auto model = m_core->model.lock();
    TRY(model->check_failure());
    // Replaces a popup that is still open. Set without telling the observer, whose view through
    // Link covers only the first icon.
    model->popup = Core::Popup{std::move(shown), std::move(label), at};
    return {};
}

Status InMemoryTray::click(std::string_view id) {
    const std::string wanted(id);
    return choose_item(
        m_main_loop, m_core,
        [&](const ModelLock& model) {
            // The open popup is searched first, then the icons in the order they were made, up to
            // the first match. An id found in both the popup and an icon's menu therefore means
            // the popup's item.
            std::shared_ptr<ModelItem> item;
            if (model->popup) item = model->popup->menu->find(model, wanted);
            for (std::size_t i = 0; !item && i < model->icons.size(); ++i) {
                if (auto menu = icon_menu(model->icons[i])) item = menu->find(model, wanted);
            }
            return item;
        },
        "id " + wanted);
}

Json InMemoryTray::describe() {
    // Held to the end, so icons, menus and popup all come from the same moment.
    auto model = m_core->model.lock();
    Json icons = Json::array();
    for (const auto& icon : model->icons) {
        Json entry;
        entry["id"] = icon.options.id;
        entry["tooltip"] = icon.options.tooltip;
        entry["icon"] = Json{{"width", icon.image->width}, {"height", icon.image->height}};
        entry["menu_on_left_click"] = icon.options.menu_on_left_click;
        // An icon without a menu is described like one with an empty menu, by an empty array.
        entry["menu"] = icon.options.menu ? icon_menu(icon)->describe(model) : Json::array();
        icons.push_back(std::move(entry));
    }
    Json popup = nullptr;
    if (model->popup) {
        popup = Json{{"window", model->popup->window},
                     {"at", describe_position(model->popup->at)},
                     {"menu", model->popup->menu->describe(model)}};
    }
    return Json{{"icons", std::move(icons)}, {"popup", std::move(popup)}};
}

void InMemoryTray::fail_changes_for_test(std::optional<std::string> text) {
    auto model = m_core->model.lock();
    // Setting nullopt lets changes succeed again. Clicks, reads and icon removal do not look at
    // this text and work meanwhile.
    model->failure = std::move(text);
}

// Takes the icon that was added earliest among those present; when it is removed, the next one
// moves up. Texts and rows are copied under the lock, the image only shared.
std::optional<TrayIconView> InMemoryTray::Link::first_icon() const {
    auto model = m_core->model.lock();
    if (model->icons.empty()) return std::nullopt;
    const Core::Icon& icon = model->icons.front();
    TrayIconView view{icon.options.id, icon.options.tooltip, icon.image, icon.options.menu_on_left_click, {}};
    if (auto menu = icon_menu(icon)) view.menu = menu->view(model);
    return view;
}

Status InMemoryTray::Link::choose(std::uint32_t serial) const {
    // Searches just the first icon's menu, to match what first_icon() hands out, and leaves the
    // popup aside. Serials tell apart rows with equal ids, and one from an older view whose row
    // has gone is refused as not shown.
    return choose_item(
        *m_main_loop, m_core,
        [&](const ModelLock& model) -> std::shared_ptr<ModelItem> {
            if (model->icons.empty()) return nullptr;
            auto menu = icon_menu(model->icons.front());
            return menu ? menu->find_serial(model, serial) : nullptr;
        },
        "serial " + std::to_string(serial));
}

void InMemoryTray::Link::set_observer(std::function<void()> observer) const {
    // A notice already under way may have copied the previous observer, which can then still be
    // called after this returns.
    m_core->observer.set(std::move(observer));
}

}  // namespace qf
