/*
 * Feeds small HTML pages to the scanner and checks which script bodies count as inline, then which
 * attributes and content it reports for style and script elements. The first test compares whole
 * lists, so an extra script fails as surely as a missing one.
 */
#include "surface/page_scan.hpp"

#include <gtest/gtest.h>

namespace qf {
namespace {

TEST(PageScan, FindsTheInlineScriptsAsTheBrowserSeesThem) {
    struct Case {
        const char* html;
        std::vector<std::string_view> scripts;
    };
    // A src attribute rules a script out even without a value, while 'src' as the value of another
    // attribute does not. A quoted > does not end the tag, </scrip does not end the body, and an
    // unclosed script yields nothing.
    const Case cases[] = {
        {"<script src=\"a.js\"></script><script>one()</script>", {"one()"}},
        {"<SCRIPT type=module>\n two() \n</SCRIPT >", {"\n two() \n"}},
        {"<script data-x=\"a>b\">three()</script>", {"three()"}},
        {"<script data-x='src'>four()</script>", {"four()"}},
        {"<script src>ignored()</script><script\n>five()</script\n>", {"five()"}},
        {"<!-- <script>hidden()</script> --><script>six()</script>", {"six()"}},
        {"<scripts>x</scripts><script>if (a </scrip) seven()</script>", {"if (a </scrip) seven()"}},
        {"<style>a > b {}</style><script>eight('</style>')</script>", {"eight('</style>')"}},
        {"<script>never closed", {}},
        {"<p>no scripts</p>", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(inline_scripts(c.html), c.scripts) << c.html;
    }
}

TEST(PageScan, ReadsTheAttributesOfStyleAndScriptElements) {
    auto elements = find_raw_text_elements(
        "<style nonce=\"{{n}}\" media=screen>b{}</style><script defer src='w.js'></script>");
    // An assertion, because the lines below index both elements.
    ASSERT_EQ(elements.size(), 2u);
    EXPECT_EQ(elements[0].name, "style");
    EXPECT_EQ(elements[0].attributes, (std::map<std::string, std::string>{{"media", "screen"}, {"nonce", "{{n}}"}}));
    EXPECT_EQ(elements[0].content, "b{}");
    // An attribute without a value is kept with an empty string, so defer can still be told from
    // an absent attribute.
    EXPECT_EQ(elements[1].attributes, (std::map<std::string, std::string>{{"defer", ""}, {"src", "w.js"}}));
}

}  // namespace
}  // namespace qf
