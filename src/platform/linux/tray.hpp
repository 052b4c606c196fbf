#pragma once
// The tray and menus of this platform: an in-memory model of the icon, its menu and the
// open popup. The model draws nothing itself: tests and the test-control channel read it
// and click its items by id, and a view attached through its link (the panel's export)
// shows the first icon and reports the rows chosen there.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "platform/tray.hpp"

namespace qf {

class MainLoop;
class WindowHost;

// A menu row as one reading of the model found it.
struct TrayMenuRow {
    // Unique among the tray's items for the tray's whole life, from 1 up; an item keeps its
    // serial wherever it is shown.
    std::uint32_t serial = 0;
    std::string id;
    MenuItemKind kind = MenuItemKind::Normal;
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::vector<TrayMenuRow> rows;  // a submenu's
    bool operator==(const TrayMenuRow&) const = default;
};

// An icon as one reading of the model found it. The image is shared between readings, not
// copied: the same pointer means the same image.
struct TrayIconView {
    std::string id;
    std::string tooltip;
    std::shared_ptr<const RgbaImage> icon;
    bool menu_on_left_click = true;
    std::vector<TrayMenuRow> menu;
};

class InMemoryTray final : public TrayService {
public:
    InMemoryTray(MainLoop& main_loop, WindowHost& windows);
    ~InMemoryTray() override;
    InMemoryTray(const InMemoryTray&) = delete;
    InMemoryTray& operator=(const InMemoryTray&) = delete;

    Result<std::shared_ptr<MenuItem>> create_item(MenuItemOptions options) override;
    Result<std::shared_ptr<MenuItem>> create_check_item(CheckItemOptions options) override;
    Result<std::shared_ptr<MenuItem>> create_separator() override;
    Result<std::shared_ptr<MenuItem>> create_submenu(SubmenuOptions options,
                                                     std::vector<std::shared_ptr<MenuItem>> items) override;
    Result<std::shared_ptr<Menu>> create_menu(std::vector<std::shared_ptr<MenuItem>> items) override;
    void set_menu_event_handler(MenuEventHandler handler) override;
    Status create_tray_icon(TrayIconOptions options) override;
    void remove_tray_icon(std::string_view id) override;
    Status popup(std::shared_ptr<Menu> menu, std::string_view window_label,
                 std::optional<PhysicalPosition> at) override;

    // Chooses the item with this id as a user would: in the open popup, else in a tray
    // icon's menu (submenus included). A check item flips its mark first; the popup closes;
    // the handler then runs on the main thread, and this returns after it. Fails for an id
    // that is not shown, a disabled item, a separator or a submenu row.
    [[nodiscard]] Status click(std::string_view id);

    // {"icons": [{"id", "tooltip", "icon": {"width", "height"}, "menu_on_left_click",
    //  "menu": [item...]}], "popup": null or {"window", "at", "menu": [item...]}}, where an
    // item is {"id", "kind", "text", "enabled"} plus "checked" (check items) or "items"
    // (submenus).
    [[nodiscard]] Json describe();

    // While set, every creation and change fails with this text.
    void fail_changes_for_test(std::optional<std::string> text);

    struct Core;

    // The model as a view on other threads reaches it. A link keeps the model's data alive,
    // so it stays safe to use after the tray is gone (the model is then empty).
    class Link {
    public:
        // The first icon as it shows now; none while there is no icon.
        [[nodiscard]] std::optional<TrayIconView> first_icon() const;
        // Chooses the row with this serial in the first icon's menu as click does; the
        // handler runs on the main thread, and this returns after it.
        [[nodiscard]] Status choose(std::uint32_t serial) const;
        // `observer` runs after every change of an item, a menu or the icons, on the thread
        // that made it, with no lock of the model held; empty: none. One observer at a time.
        void set_observer(std::function<void()> observer) const;

    private:
        friend class InMemoryTray;
        Link(MainLoop& main_loop, std::shared_ptr<Core> core) : m_main_loop(&main_loop), m_core(std::move(core)) {}
        MainLoop* m_main_loop;
        std::shared_ptr<Core> m_core;
    };
    [[nodiscard]] Link link() { return Link(m_main_loop, m_core); }

private:
    MainLoop& m_main_loop;
    WindowHost& m_windows;
    std::shared_ptr<Core> m_core;
};

}  // namespace qf
