#pragma once
// GLib registers a type, and makes its class, the first time some thread asks for it. Two
// threads doing that at once for types that refer to each other can wait for each other for
// ever (the keyring's connection on one thread, the tray's on another). The program makes
// the types its D-Bus users need once, on the main thread, before any other thread starts.

namespace qf {

// Registers the GIO and libsecret types behind the program's D-Bus connections, calls and
// exported objects, and initialises their classes. Call before the first thread that may
// use GLib starts; later calls do nothing more.
void register_glib_types();

}  // namespace qf
