#include "platform/linux/tray.hpp"

#include <algorithm>
#include <mutex>

#include "platform/main_loop.hpp"
#include "platform/window_host.hpp"

namespace qf {

namespace {
class ModelMenu;
}

struct InMemoryTray::Core {
    // One lock for the whole model: a change is applied whole and readers see no half
    // state. The handler never runs under it.
    std::mutex mutex;
    std::optional<std::string> failure;
    std::uint64_t next_auto_id = 1;
    MenuEventHandler handler;
    std::vector<TrayIconOptions> icons;
    struct Popup {
        std::shared_ptr<ModelMenu> menu;
        std::string window;
        std::optional<PhysicalPosition> at;
    };
    std::optional<Popup> popup;

    Status check_failure() const {
        if (failure) return fail(*failure);
        return {};
    }
    std::string auto_id() { return "menu-item-" + std::to_string(next_auto_id++); }
};

namespace {

using Core = InMemoryTray::Core;

class ModelItem final : public MenuItem {
public:
    ModelItem(std::shared_ptr<Core> core, MenuItemKind kind, std::string id, std::string text, bool enabled,
              bool checked, std::shared_ptr<ModelMenu> submenu)
        : m_core(std::move(core)),
          m_kind(kind),
          m_id(std::move(id)),
          m_text(std::move(text)),
          m_enabled(enabled),
          m_checked(checked),
          m_submenu(std::move(submenu)) {}

    std::string id() const override { return m_id; }
    MenuItemKind kind() const override { return m_kind; }
    std::string text() const override {
        std::lock_guard lock(m_core->mutex);
        return m_text;
    }
    bool is_enabled() const override {
        std::lock_guard lock(m_core->mutex);
        return m_enabled;
    }
    bool is_checked() const override {
        std::lock_guard lock(m_core->mutex);
        return m_checked;
    }
    Status set_text(std::string_view text) override {
        std::lock_guard lock(m_core->mutex);
        if (auto s = m_core->check_failure(); !s) return s;
        if (m_kind == MenuItemKind::Separator) return fail("a separator has no text");
        m_text = std::string(text);
        return {};
    }
    Status set_enabled(bool enabled) override {
        std::lock_guard lock(m_core->mutex);
        if (auto s = m_core->check_failure(); !s) return s;
        if (m_kind == MenuItemKind::Separator) return fail("a separator cannot be enabled or disabled");
        m_enabled = enabled;
        return {};
    }
    Status set_checked(bool checked) override {
        std::lock_guard lock(m_core->mutex);
        if (auto s = m_core->check_failure(); !s) return s;
        if (m_kind != MenuItemKind::Check) return fail("menu item " + m_id + " is not a check item");
        m_checked = checked;
        return {};
    }
    std::shared_ptr<Menu> submenu() const override;

    // Fields below are read and written with the core's lock held.
    const std::shared_ptr<Core> m_core;
    const MenuItemKind m_kind;
    const std::string m_id;
    std::string m_text;
    bool m_enabled;
    bool m_checked;
    const std::shared_ptr<ModelMenu> m_submenu;
};

class ModelMenu final : public Menu {
public:
    explicit ModelMenu(std::shared_ptr<Core> core) : m_core(std::move(core)) {}

    std::vector<std::shared_ptr<MenuItem>> items() const override {
        std::lock_guard lock(m_core->mutex);
        return {m_items.begin(), m_items.end()};
    }
    Status append(std::shared_ptr<MenuItem> item) override {
        std::lock_guard lock(m_core->mutex);
        return insert_locked(std::move(item), m_items.size());
    }
    Status insert(std::shared_ptr<MenuItem> item, std::size_t position) override {
        std::lock_guard lock(m_core->mutex);
        return insert_locked(std::move(item), position);
    }
    Status remove(const MenuItem& item) override {
        std::lock_guard lock(m_core->mutex);
        if (auto s = m_core->check_failure(); !s) return s;
        auto it = std::find_if(m_items.begin(), m_items.end(), [&](const auto& held) { return held.get() == &item; });
        if (it == m_items.end()) return fail("menu item " + item.id() + " is not in this menu");
        m_items.erase(it);
        return {};
    }

    // With the core's lock held.
    Status insert_locked(std::shared_ptr<MenuItem> item, std::size_t position) {
        if (auto s = m_core->check_failure(); !s) return s;
        auto model = std::dynamic_pointer_cast<ModelItem>(item);
        if (!model || model->m_core != m_core) return fail("the item belongs to another menu service");
        if (position > m_items.size()) return fail("menu position " + std::to_string(position) + " is out of range");
        if (std::find(m_items.begin(), m_items.end(), model) != m_items.end()) {
            return fail("menu item " + model->m_id + " is already in this menu");
        }
        if (model->m_submenu && model->m_submenu->reaches(this)) return fail("a menu cannot contain itself");
        m_items.insert(m_items.begin() + static_cast<std::ptrdiff_t>(position), std::move(model));
        return {};
    }

    // Whether `menu` is this menu or lies below it. With the core's lock held.
    bool reaches(const ModelMenu* menu) const {
        if (menu == this) return true;
        return std::any_of(m_items.begin(), m_items.end(),
                           [&](const auto& item) { return item->m_submenu && item->m_submenu->reaches(menu); });
    }

    // The shown item with this id, depth first. With the core's lock held.
    std::shared_ptr<ModelItem> find(std::string_view id) const {
        for (const auto& item : m_items) {
            if (item->m_id == id) return item;
            if (item->m_submenu) {
                if (auto found = item->m_submenu->find(id)) return found;
            }
        }
        return nullptr;
    }

    Json describe() const {
        Json rows = Json::array();
        for (const auto& item : m_items) {
            Json row;
            row["id"] = item->m_id;
            switch (item->m_kind) {
                case MenuItemKind::Normal: row["kind"] = "normal"; break;
                case MenuItemKind::Check:
                    row["kind"] = "check";
                    row["checked"] = item->m_checked;
                    break;
                case MenuItemKind::Separator: row["kind"] = "separator"; break;
                case MenuItemKind::Submenu:
                    row["kind"] = "submenu";
                    row["items"] = item->m_submenu->describe();
                    break;
            }
            row["text"] = item->m_text;
            row["enabled"] = item->m_enabled;
            rows.push_back(std::move(row));
        }
        return rows;
    }

    const std::shared_ptr<Core> m_core;
    std::vector<std::shared_ptr<ModelItem>> m_items;
};

std::shared_ptr<Menu> ModelItem::submenu() const { return m_submenu; }

Json describe_position(const std::optional<PhysicalPosition>& at) {
    if (!at) return nullptr;
    return Json{{"x", at->x}, {"y", at->y}};
}

}  // namespace

InMemoryTray::InMemoryTray(MainLoop& main_loop, WindowHost& windows)
    : m_main_loop(main_loop), m_windows(windows), m_core(std::make_shared<Core>()) {}

InMemoryTray::~InMemoryTray() {
    // Menus held by the icons and the popup refer back to the core; drop them here so the
    // model does not keep itself alive through them.
    std::lock_guard lock(m_core->mutex);
    m_core->icons.clear();
    m_core->popup.reset();
    m_core->handler = nullptr;
}

Result<std::shared_ptr<MenuItem>> InMemoryTray::create_item(MenuItemOptions options) {
    std::lock_guard lock(m_core->mutex);
    if (auto s = m_core->check_failure(); !s) return fail(s.error());
    return std::make_shared<ModelItem>(m_core, MenuItemKind::Normal, std::move(options.id), std::move(options.text),
                                       options.enabled, false, nullptr);
}

Result<std::shared_ptr<MenuItem>> InMemoryTray::create_check_item(CheckItemOptions options) {
    std::lock_guard lock(m_core->mutex);
    if (auto s = m_core->check_failure(); !s) return fail(s.error());
    return std::make_shared<ModelItem>(m_core, MenuItemKind::Check, std::move(options.id), std::move(options.text),
                                       options.enabled, options.checked, nullptr);
}

Result<std::shared_ptr<MenuItem>> InMemoryTray::create_separator() {
    std::lock_guard lock(m_core->mutex);
    if (auto s = m_core->check_failure(); !s) return fail(s.error());
    return std::make_shared<ModelItem>(m_core, MenuItemKind::Separator, m_core->auto_id(), std::string(), true,
                                       false, nullptr);
}

Result<std::shared_ptr<MenuItem>> InMemoryTray::create_submenu(SubmenuOptions options,
                                                               std::vector<std::shared_ptr<MenuItem>> items) {
    std::lock_guard lock(m_core->mutex);
    if (auto s = m_core->check_failure(); !s) return fail(s.error());
    auto menu = std::make_shared<ModelMenu>(m_core);
    for (auto& item : items) {
        if (auto s = menu->insert_locked(std::move(item), menu->m_items.size()); !s) return fail(s.error());
    }
    std::string id = options.id.empty() ? m_core->auto_id() : std::move(options.id);
    return std::make_shared<ModelItem>(m_core, MenuItemKind::Submenu, std::move(id), std::move(options.text),
                                       options.enabled, false, std::move(menu));
}

Result<std::shared_ptr<Menu>> InMemoryTray::create_menu(std::vector<std::shared_ptr<MenuItem>> items) {
    std::lock_guard lock(m_core->mutex);
    if (auto s = m_core->check_failure(); !s) return fail(s.error());
    auto menu = std::make_shared<ModelMenu>(m_core);
    for (auto& item : items) {
        if (auto s = menu->insert_locked(std::move(item), menu->m_items.size()); !s) return fail(s.error());
    }
    return menu;
}

void InMemoryTray::set_menu_event_handler(MenuEventHandler handler) {
    std::lock_guard lock(m_core->mutex);
    m_core->handler = std::move(handler);
}

Status InMemoryTray::create_tray_icon(TrayIconOptions options) {
    std::lock_guard lock(m_core->mutex);
    if (auto s = m_core->check_failure(); !s) return s;
    const auto& image = options.icon;
    if (image.width == 0 || image.height == 0 ||
        image.rgba.size() != std::size_t{image.width} * std::size_t{image.height} * 4) {
        return fail("the tray icon image is not width x height RGBA pixels");
    }
    if (options.menu && !std::dynamic_pointer_cast<ModelMenu>(options.menu)) {
        return fail("the menu belongs to another menu service");
    }
    for (const auto& icon : m_core->icons) {
        if (icon.id == options.id) return fail("a tray icon with id " + options.id + " exists already");
    }
    m_core->icons.push_back(std::move(options));
    return {};
}

void InMemoryTray::remove_tray_icon(std::string_view id) {
    std::lock_guard lock(m_core->mutex);
    std::erase_if(m_core->icons, [&](const TrayIconOptions& icon) { return icon.id == id; });
}

Status InMemoryTray::popup(std::shared_ptr<Menu> menu, std::string_view window_label,
                           std::optional<PhysicalPosition> at) {
    auto model = std::dynamic_pointer_cast<ModelMenu>(menu);
    if (!model || model->m_core != m_core) return fail("the menu belongs to another menu service");
    // Windows are the main thread's; ask there.
    bool exists = false;
    std::string label(window_label);
    if (auto ran = m_main_loop.run_on_main([&] { exists = m_windows.window_exists(label); }); !ran) return ran;
    if (!exists) return fail("no window labelled " + label);
    std::lock_guard lock(m_core->mutex);
    if (auto s = m_core->check_failure(); !s) return s;
    m_core->popup = Core::Popup{std::move(model), std::move(label), at};
    return {};
}

Status InMemoryTray::click(std::string_view id) {
    std::string wanted(id);
    Status outcome = fail("the click did not run");
    auto ran = m_main_loop.run_on_main([&] {
        MenuEventHandler handler;
        {
            std::lock_guard lock(m_core->mutex);
            std::shared_ptr<ModelItem> item;
            if (m_core->popup) item = m_core->popup->menu->find(wanted);
            for (std::size_t i = 0; !item && i < m_core->icons.size(); ++i) {
                if (auto menu = std::static_pointer_cast<ModelMenu>(m_core->icons[i].menu)) item = menu->find(wanted);
            }
            if (!item) {
                outcome = fail("no shown menu item has the id " + wanted);
                return;
            }
            if (item->m_kind == MenuItemKind::Separator || item->m_kind == MenuItemKind::Submenu) {
                outcome = fail("menu item " + wanted + " cannot be chosen");
                return;
            }
            if (!item->m_enabled) {
                outcome = fail("menu item " + wanted + " is disabled");
                return;
            }
            if (item->m_kind == MenuItemKind::Check) item->m_checked = !item->m_checked;
            m_core->popup.reset();
            handler = m_core->handler;
        }
        outcome = {};
        if (handler) handler(wanted);
    });
    if (!ran) return ran;
    return outcome;
}

Json InMemoryTray::describe() {
    std::lock_guard lock(m_core->mutex);
    Json icons = Json::array();
    for (const auto& icon : m_core->icons) {
        Json entry;
        entry["id"] = icon.id;
        entry["tooltip"] = icon.tooltip;
        entry["icon"] = Json{{"width", icon.icon.width}, {"height", icon.icon.height}};
        entry["menu_on_left_click"] = icon.menu_on_left_click;
        entry["menu"] = icon.menu ? std::static_pointer_cast<ModelMenu>(icon.menu)->describe() : Json::array();
        icons.push_back(std::move(entry));
    }
    Json popup = nullptr;
    if (m_core->popup) {
        popup = Json{{"window", m_core->popup->window},
                     {"at", describe_position(m_core->popup->at)},
                     {"menu", m_core->popup->menu->describe()}};
    }
    return Json{{"icons", std::move(icons)}, {"popup", std::move(popup)}};
}

void InMemoryTray::fail_changes_for_test(std::optional<std::string> text) {
    std::lock_guard lock(m_core->mutex);
    m_core->failure = std::move(text);
}

}  // namespace qf
