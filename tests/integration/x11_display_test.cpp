// A service's own X connection hears its own errors whoever holds Xlib's process-wide
// handler: GTK takes it for a moment each time it traps its own errors, from its thread.

#include <gtest/gtest.h>

#include "platform/linux/x11_display.hpp"
#include "support/x11_test.hpp"

#include <X11/Xlib.h>
#undef Status

namespace qf {
namespace {

int swallowed = 0;
int swallow(Display*, XErrorEvent*) {
    ++swallowed;
    return 0;
}

TEST(X11Connection, HearsItsErrorsWhileAnotherLibraryHoldsTheProcessHandler) {
    auto connection = X11Connection::open(test::display_name());
    ASSERT_TRUE(connection.has_value()) << connection.error();
    swallowed = 0;
    XErrorHandler before = XSetErrorHandler(&swallow);
    XMapWindow((*connection)->display(), 0x1fffffff);  // no such window
    auto synced = (*connection)->sync("mapping");
    XSetErrorHandler(before);
    ASSERT_FALSE(synced.has_value());
    EXPECT_NE(synced.error().find("mapping: BadWindow"), std::string::npos) << synced.error();
    EXPECT_EQ(swallowed, 0);
    EXPECT_TRUE(test::ok((*connection)->sync("nothing")));

    // Another display's errors still go to whoever holds the handler.
    Display* other = XOpenDisplay(test::display_name().c_str());
    ASSERT_NE(other, nullptr);
    before = XSetErrorHandler(&swallow);
    XMapWindow(other, 0x1fffffff);
    XSync(other, False);
    XSetErrorHandler(before);
    XCloseDisplay(other);
    EXPECT_EQ(swallowed, 1);
}

}  // namespace
}  // namespace qf
