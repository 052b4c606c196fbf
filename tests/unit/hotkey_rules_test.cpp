/*
 * Runs hotkey texts through parse_hotkey_text and checks which results is_protected_hotkey claims,
 * so a text the parser refuses stops the test before the rule is asked.
 */
#include "state/hotkey_rules.hpp"

#include <gtest/gtest.h>

namespace qf {
namespace {

TEST(ProtectedHotkey, PlainCtrlOrCtrlShiftWithAnEverydayLetter) {
    // Alt or Super beside Ctrl takes a combination out of the rule: Ctrl+S is protected,
    // Ctrl+Alt+S is not.
    const struct {
        const char* text;
        bool is_protected;
    } cases[] = {
        {"Ctrl+S", true},          {"ctrl+shift+v", true},     {"Control+KeyA", true}, {"Ctrl+C", true},
        {"Ctrl+Shift+Z", true},    {"Ctrl+Q", true},           {"Ctrl+Alt+S", false},  {"Ctrl+Super+S", false},
        {"Shift+S", false},        {"Ctrl+Shift+B", false},    {"Ctrl+B", false},      {"Ctrl+Shift+M", false},
        {"Alt+C", false},          {"Ctrl+Alt+C", false},      {"Ctrl+Digit1", false}, {"Ctrl+Space", false},
        {"Ctrl+Alt+Space", false}, {"Ctrl+Shift+Alt+V", false}, {"S", false},
    };
    for (const auto& c : cases) {
        auto hotkey = parse_hotkey_text(c.text);
        ASSERT_TRUE(hotkey.has_value()) << c.text;
        EXPECT_EQ(is_protected_hotkey(*hotkey), c.is_protected) << c.text;
    }
    // Exactly the fifteen letters.
    int letters = 0;
    // Counting over the alphabet also catches a letter that the table leaves out, such as X.
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        letters += is_protected_hotkey(parse_hotkey_text(std::string("Ctrl+") + letter).value()) ? 1 : 0;
    }
    EXPECT_EQ(letters, 15);
}

}  // namespace
}  // namespace qf
