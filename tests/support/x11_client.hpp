#pragma once
// Helpers of the tests' own X clients. Include it after the project's headers: Xlib defines
// macros (Status among them) that the including test undefines.

#include <X11/Xlib.h>

#include <string>

namespace qf::test {

// Errors of a test's own requests (a window that went away while it was looked at, a reader
// that gave up) are answers, not reasons to end the process as Xlib's default handler does.
inline int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The text a test's window was handed in one of its properties, as an application reads what
// it pasted: the property's bytes, taken off the window as a requestor does once it read it.
inline std::string take_text_property(Display* display, Window window, Atom property) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after,
                       &data);
    std::string text = data ? std::string(reinterpret_cast<char*>(data), count) : std::string();
    if (data) XFree(data);
    return text;
}

}  // namespace qf::test
