#pragma once
// The text a test's window was handed in one of its properties, as an application reads what
// it pasted. Include it after the project's headers: Xlib defines macros (Status among them)
// that the including test undefines.

#include <X11/Xlib.h>

#include <string>

namespace qf::test {

// The property's bytes, taking the property off the window as a requestor does once it read it.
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
