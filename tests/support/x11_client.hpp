#pragma once
// Helpers of the tests' own X clients. Include it after the project's headers: Xlib defines
// macros (Status among them) that the including test undefines.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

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

// Whether the window shows, somewhere, a pixel of this colour, each channel within
// `tolerance`: what its page has drawn. False while it is not viewable.
inline bool window_shows_colour(Display* display, Window window, unsigned long red, unsigned long green,
                                unsigned long blue, unsigned long tolerance) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return false;
    XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!image) return false;
    const auto channel = [](unsigned long pixel, unsigned long mask) {
        int shift = 0;
        while (mask && !(mask & 1)) {
            mask >>= 1;
            ++shift;
        }
        return (pixel >> shift) & mask;
    };
    const auto near = [tolerance](unsigned long a, unsigned long b) { return (a > b ? a - b : b - a) <= tolerance; };
    bool found = false;
    for (int y = 0; y < image->height && !found; ++y) {
        for (int x = 0; x < image->width && !found; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            found = near(channel(pixel, image->red_mask), red) && near(channel(pixel, image->green_mask), green) &&
                    near(channel(pixel, image->blue_mask), blue);
        }
    }
    XDestroyImage(image);
    return found;
}

}  // namespace qf::test
