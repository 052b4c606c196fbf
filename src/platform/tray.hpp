#pragma once
// The notification-area icon and the program's menus.
//
// A menu is a list of items; a submenu item holds a menu of its own. A handle to an item or
// a menu refers to the live object: a change through any copy shows wherever the object is
// shown. Items and menus may be changed from any thread; each change is applied whole.
// Every menu of the process (the tray's and the popups) reports a chosen item to the one
// menu-event handler, on the main thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/window_host.hpp"

namespace qf {

enum class MenuItemKind { Normal, Check, Separator, Submenu };

class Menu;

class MenuItem {
public:
    virtual ~MenuItem() = default;
    // Given at creation; separators and submenus created without one get a unique id.
    [[nodiscard]] virtual std::string id() const = 0;
    [[nodiscard]] virtual MenuItemKind kind() const = 0;
    [[nodiscard]] virtual std::string text() const = 0;
    [[nodiscard]] virtual bool is_enabled() const = 0;
    // False for every kind but a check item.
    [[nodiscard]] virtual bool is_checked() const = 0;

    [[nodiscard]] virtual Status set_text(std::string_view text) = 0;
    [[nodiscard]] virtual Status set_enabled(bool enabled) = 0;
    // Fails for every kind but a check item.
    [[nodiscard]] virtual Status set_checked(bool checked) = 0;
    // The rows of a submenu item; null for the other kinds.
    [[nodiscard]] virtual std::shared_ptr<Menu> submenu() const = 0;
};

class Menu {
public:
    virtual ~Menu() = default;
    // The items in menu order.
    [[nodiscard]] virtual std::vector<std::shared_ptr<MenuItem>> items() const = 0;
    [[nodiscard]] virtual Status append(std::shared_ptr<MenuItem> item) = 0;
    // Inserts before the item at `position`; the item count appends. An item already in
    // this menu, or a position past the end, fails.
    [[nodiscard]] virtual Status insert(std::shared_ptr<MenuItem> item, std::size_t position) = 0;
    // Removes the item (the same object, not an equal id); fails when it is not here.
    [[nodiscard]] virtual Status remove(const MenuItem& item) = 0;
};

struct MenuItemOptions {
    std::string id;
    std::string text;
    bool enabled = true;
};

struct CheckItemOptions {
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
};

struct SubmenuOptions {
    std::string id;  // empty: one is assigned
    std::string text;
    bool enabled = true;
};

// An image as straight RGBA bytes, row by row.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

struct TrayIconOptions {
    std::string id;
    std::string tooltip;
    RgbaImage icon;
    std::shared_ptr<Menu> menu;
    // The menu opens on a left click as well as a right click.
    bool menu_on_left_click = true;
};

// Gets the id of the chosen item.
using MenuEventHandler = std::function<void(const std::string& id)>;

class TrayService {
public:
    virtual ~TrayService() = default;

    [[nodiscard]] virtual Result<std::shared_ptr<MenuItem>> create_item(MenuItemOptions options) = 0;
    [[nodiscard]] virtual Result<std::shared_ptr<MenuItem>> create_check_item(CheckItemOptions options) = 0;
    [[nodiscard]] virtual Result<std::shared_ptr<MenuItem>> create_separator() = 0;
    [[nodiscard]] virtual Result<std::shared_ptr<MenuItem>> create_submenu(
        SubmenuOptions options, std::vector<std::shared_ptr<MenuItem>> items) = 0;
    [[nodiscard]] virtual Result<std::shared_ptr<Menu>> create_menu(std::vector<std::shared_ptr<MenuItem>> items) = 0;

    // The one handler of every menu event of the process.
    virtual void set_menu_event_handler(MenuEventHandler handler) = 0;

    // Shows the icon until it is removed; ids are unique.
    [[nodiscard]] virtual Status create_tray_icon(TrayIconOptions options) = 0;
    virtual void remove_tray_icon(std::string_view id) = 0;

    // Pops the menu up over the window, at `at` or else at the mouse cursor; a later popup
    // replaces it. Fails when the window does not exist.
    [[nodiscard]] virtual Status popup(std::shared_ptr<Menu> menu, std::string_view window_label,
                                       std::optional<PhysicalPosition> at) = 0;
};

}  // namespace qf
