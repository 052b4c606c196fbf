# Libraries of the platform layer, the service client, the audio path and the model runner.
find_package(CURL REQUIRED)
find_package(Protobuf REQUIRED)
find_package(ONNX REQUIRED)
find_package(Eigen3 3.4 REQUIRED NO_MODULE)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(OGG REQUIRED IMPORTED_TARGET ogg)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse-simple libpulse)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
# The desktop: the tray on the session bus (GDBus); on X11 the talk key's grab (Xlib), the
# clipboard with its owner-change notices (XFixes), the paste's key presses (XTest) and the
# process behind a window as the server knows it (X-Resource).
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xfixes xtst xres)
# The windows: GTK 3 windows holding WebKitGTK web views, on X11.
pkg_check_modules(WEBVIEW REQUIRED IMPORTED_TARGET gtk+-3.0 gdk-x11-3.0 webkit2gtk-4.1)

# Standalone Asio and Boost.Beast are header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
find_package(Boost 1.74 REQUIRED)

