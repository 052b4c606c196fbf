/*
 * Walks two fixed lists of GLib types, so that their one-time setup is finished before threads can
 * compete for it. Types with a class, enumerations and flags included, have that class created and
 * released again; interfaces and boxed types are only registered. Nothing is kept or returned: the
 * effect lives in GLib's process-wide type system.
 */
#include "platform/linux/glib_types.hpp"

#include <gio/gio.h>
#include <gio/gfiledescriptorbased.h>
#include <gio/gunixconnection.h>
#include <gio/gunixcredentialsmessage.h>
#include <gio/gunixfdlist.h>
#include <gio/gunixfdmessage.h>
#include <gio/gunixsocketaddress.h>
#include <libsecret/secret.h>

namespace qf {

// A type used by a new D-Bus caller belongs in the first list if it has a class, otherwise in the
// second, since g_type_class_ref accepts only classed types.
void register_glib_types() {
    // Making a class also registers the types its properties and signals name, and the
    // interfaces it implements. These are the classes a session-bus connection, its
    // authentication and transport, a proxy, a method call, an exported object and the
    // Secret Service's objects are made of.
    const GType classes[] = {
        G_TYPE_CANCELLABLE,
        G_TYPE_TASK,
        G_TYPE_CREDENTIALS,
        G_TYPE_DBUS_AUTH_OBSERVER,
        G_TYPE_DBUS_CONNECTION,
        G_TYPE_DBUS_MESSAGE,
        G_TYPE_DBUS_METHOD_INVOCATION,
        G_TYPE_DBUS_PROXY,
        G_TYPE_SOCKET,
        G_TYPE_SOCKET_ADDRESS,
        G_TYPE_SOCKET_CLIENT,
        G_TYPE_SOCKET_CONNECTION,
        G_TYPE_SOCKET_CONTROL_MESSAGE,
        G_TYPE_SOCKET_ADDRESS_ENUMERATOR,
        G_TYPE_INET_SOCKET_ADDRESS,
        G_TYPE_TCP_CONNECTION,
        G_TYPE_UNIX_CONNECTION,
        G_TYPE_UNIX_CREDENTIALS_MESSAGE,
        G_TYPE_UNIX_FD_LIST,
        G_TYPE_UNIX_FD_MESSAGE,
        G_TYPE_UNIX_SOCKET_ADDRESS,
        G_TYPE_INPUT_STREAM,
        G_TYPE_OUTPUT_STREAM,
        G_TYPE_IO_STREAM,
        G_TYPE_FILTER_INPUT_STREAM,
        G_TYPE_FILTER_OUTPUT_STREAM,
        G_TYPE_BUFFERED_INPUT_STREAM,
        G_TYPE_DATA_INPUT_STREAM,
        G_TYPE_DATA_OUTPUT_STREAM,
        G_TYPE_MEMORY_INPUT_STREAM,
        G_TYPE_MEMORY_OUTPUT_STREAM,
        G_TYPE_BUS_TYPE,
        G_TYPE_DBUS_CONNECTION_FLAGS,
        G_TYPE_DBUS_CAPABILITY_FLAGS,
        G_TYPE_DBUS_PROXY_FLAGS,
        G_TYPE_DBUS_CALL_FLAGS,
        G_TYPE_DBUS_MESSAGE_TYPE,
        G_TYPE_DBUS_MESSAGE_FLAGS,
        G_TYPE_DBUS_MESSAGE_BYTE_ORDER,
        G_TYPE_DBUS_SEND_MESSAGE_FLAGS,
        G_TYPE_SOCKET_FAMILY,
        G_TYPE_SOCKET_TYPE,
        G_TYPE_SOCKET_PROTOCOL,
        G_TYPE_SOCKET_CLIENT_EVENT,
        G_TYPE_UNIX_SOCKET_ADDRESS_TYPE,
        G_TYPE_DATA_STREAM_BYTE_ORDER,
        G_TYPE_DATA_STREAM_NEWLINE_TYPE,
        G_TYPE_TLS_CERTIFICATE_FLAGS,
        SECRET_TYPE_SERVICE,
        SECRET_TYPE_COLLECTION,
        SECRET_TYPE_ITEM,
        SECRET_TYPE_PROMPT,
        SECRET_TYPE_SERVICE_FLAGS,
        SECRET_TYPE_SEARCH_FLAGS,
    };
    // Taking the reference runs the class initialisers, those of the parent classes first. Giving
    // it back does not undo that, as GObject keeps the class of a statically registered type.
    for (GType type : classes) g_type_class_unref(g_type_class_ref(type));
    // Interfaces and boxed types have no class; registering them is enough.
    const GType others[] = {
        G_TYPE_ASYNC_INITABLE,   G_TYPE_ASYNC_RESULT,        G_TYPE_INITABLE,           G_TYPE_DBUS_INTERFACE,
        G_TYPE_DBUS_OBJECT,      G_TYPE_DATAGRAM_BASED,      G_TYPE_SOCKET_CONNECTABLE, G_TYPE_POLLABLE_INPUT_STREAM,
        G_TYPE_POLLABLE_OUTPUT_STREAM, G_TYPE_SEEKABLE,      G_TYPE_PROXY_RESOLVER,     G_TYPE_FILE_DESCRIPTOR_BASED,
        G_TYPE_DBUS_INTERFACE_INFO, G_TYPE_DBUS_NODE_INFO,   G_TYPE_DBUS_METHOD_INFO,   G_TYPE_DBUS_SIGNAL_INFO,
        G_TYPE_DBUS_PROPERTY_INFO, G_TYPE_DBUS_ARG_INFO,     G_TYPE_DBUS_ANNOTATION_INFO, G_TYPE_PROXY_ADDRESS,
        SECRET_TYPE_VALUE,       secret_schema_get_type(),   SECRET_TYPE_RETRIEVABLE,
    };
    // Each name in the list stands for a call that registers its type, so the work is done while
    // the array is filled; g_type_ensure uses the results, which keeps the compiler from dropping
    // those calls.
    for (GType type : others) g_type_ensure(type);
}

}  // namespace qf
