/*
 * Turns shortcut text into a set of modifiers plus one key, and back. The parser splits at plus
 * signs and tries each token first as a modifier word, then as a key; both lookups ignore ASCII
 * case. Key names come from one generated table that serves reading and writing, while aliases are
 * for reading only. Formatted text thus uses one spelling however the shortcut was typed.
 */
#include "platform/hotkey.hpp"

#include <optional>

#include "base/text.hpp"

namespace qf {

namespace {

struct KeyName {
    KeyCode key;
    std::string_view name;
};

// Each name is the enumerator's own spelling, so a key added to the list can be parsed and
// formatted with no further change here.
constexpr KeyName KEY_NAMES[] = {
#define QF_HOTKEY_KEY_NAME(name) {KeyCode::name, #name},
    QF_HOTKEY_KEYS(QF_HOTKEY_KEY_NAME)
#undef QF_HOTKEY_KEY_NAME
};

// Reading "esc" gives Escape, but formatting never gives "esc" back.
constexpr KeyName KEY_ALIASES[] = {
    {KeyCode::Minus, "-"},        {KeyCode::Equal, "="},        {KeyCode::BracketLeft, "["},
    {KeyCode::BracketRight, "]"}, {KeyCode::Backslash, "\\"},   {KeyCode::Semicolon, ";"},
    {KeyCode::Quote, "'"},        {KeyCode::Backquote, "`"},    {KeyCode::Comma, ","},
    {KeyCode::Period, "."},       {KeyCode::Slash, "/"},        {KeyCode::Escape, "esc"},
    {KeyCode::Enter, "return"},   {KeyCode::ArrowUp, "up"},     {KeyCode::ArrowDown, "down"},
    {KeyCode::ArrowLeft, "left"}, {KeyCode::ArrowRight, "right"},
};

// Single letters and digits map by offset from these two runs.
static_assert(static_cast<int>(KeyCode::KeyZ) - static_cast<int>(KeyCode::KeyA) == 25);
static_assert(static_cast<int>(KeyCode::Digit9) - static_cast<int>(KeyCode::Digit0) == 9);

// Blanks around a token: spaces and tabs.
std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The "command or control" spellings map to Control, while plain "cmd" maps to Super.
std::optional<Modifier> modifier_word(std::string_view token) {
    struct Word {
        std::string_view text;
        Modifier modifier;
    };
    static constexpr Word WORDS[] = {
        {"alt", Modifier::Alt},
        {"option", Modifier::Alt},
        {"ctrl", Modifier::Control},
        {"control", Modifier::Control},
        {"shift", Modifier::Shift},
        {"super", Modifier::Super},
        {"cmd", Modifier::Super},
        {"command", Modifier::Super},
        {"cmdorctrl", Modifier::Control},
        {"cmdorcontrol", Modifier::Control},
        {"commandorctrl", Modifier::Control},
        {"commandorcontrol", Modifier::Control},
    };
    for (const auto& word : WORDS) {
        if (equal_ignoring_ascii_case(token, word.text)) return word.modifier;
    }
    return std::nullopt;
}

std::optional<KeyCode> key_from_token(std::string_view token) {
    for (const auto& entry : KEY_NAMES) {
        if (equal_ignoring_ascii_case(token, entry.name)) return entry.key;
    }
    if (token.size() == 1) {
        char c = ascii_lower(token[0]);
        // The offset picks the key: "c" is 2 past "a" and gives KeyA + 2. The digits below work
        // the same way.
        if (c >= 'a' && c <= 'z') return static_cast<KeyCode>(static_cast<int>(KeyCode::KeyA) + (c - 'a'));
        if (c >= '0' && c <= '9') return static_cast<KeyCode>(static_cast<int>(KeyCode::Digit0) + (c - '0'));
    }
    for (const auto& entry : KEY_ALIASES) {
        if (equal_ignoring_ascii_case(token, entry.name)) return entry.key;
    }
    return std::nullopt;
}

}  // namespace

std::string_view key_code_name(KeyCode key) {
    for (const auto& entry : KEY_NAMES) {
        if (entry.key == key) return entry.name;
    }
    // Reached only for a value that is not in the table.
    return "Unidentified";
}

// The key must come last and there must be exactly one: "ctrl+shift+k" parses, while "k+ctrl"
// fails at "ctrl". Blanks around tokens are dropped.
Result<Hotkey> parse_hotkey_text(std::string_view text) {
    Modifiers modifiers;
    std::optional<KeyCode> key;
    std::size_t start = 0;
    for (;;) {
        std::size_t plus = text.find('+', start);
        std::string_view token =
            trim_blanks(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        // Plus is always a separator, so "ctrl++" and a trailing plus end up here with an empty
        // token.
        if (token.empty()) return fail("empty token in the shortcut \"" + std::string(text) + "\"");
        if (key) return fail("unexpected token after the key: \"" + std::string(token) + "\"");
        if (auto modifier = modifier_word(token)) {
            modifiers.add(*modifier);
        } else if (auto code = key_from_token(token)) {
            key = *code;
        } else {
            return fail("unknown key \"" + std::string(token) + "\"");
        }
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    // Reached by text made of modifiers alone, such as "ctrl+alt".
    if (!key) return fail("the shortcut \"" + std::string(text) + "\" has no key");
    return Hotkey{modifiers, *key};
}

// The modifier order is fixed, so "shift+ctrl+a" and "ctrl+shift+a" both come out as
// "Ctrl+Shift+KeyA", which the parser reads back.
std::string format_hotkey(const Hotkey& hotkey) {
    std::string text;
    if (hotkey.modifiers.has(Modifier::Control)) text += "Ctrl+";
    if (hotkey.modifiers.has(Modifier::Alt)) text += "Alt+";
    if (hotkey.modifiers.has(Modifier::Shift)) text += "Shift+";
    if (hotkey.modifiers.has(Modifier::Super)) text += "Super+";
    text += key_code_name(hotkey.key);
    return text;
}

}  // namespace qf
