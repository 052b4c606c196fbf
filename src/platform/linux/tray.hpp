#pragma once
// The tray and menus of this platform: an in-memory model of the icon, its menu and the
// open popup. Nothing is drawn; tests and the test-control channel read the model and
// click its items by id.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "platform/tray.hpp"

namespace qf {

class MainLoop;
class WindowHost;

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

private:
    MainLoop& m_main_loop;
    WindowHost& m_windows;
    std::shared_ptr<Core> m_core;
};

}  // namespace qf
