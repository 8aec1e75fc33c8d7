/* Preloaded into busquill for the list tests: the first call that busquill
 * makes about a name of the listing (after the listing itself), through
 * g_dbus_connection_call, as a message of its own, or among the bytes of
 * a write of its own to the socket (the first write that asks for a
 * name's owner), first has the test service named by BUSQUILL_PROBE_QUIT
 * quit and waits until the bus has seen it go, so that its names are
 * gone between the listing and the questions about them. */
#include <dlfcn.h>
#include <gio/gio.h>
#include <sys/socket.h>

namespace {

using call_function = void (*) (GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                                GVariant *, const GVariantType *, GDBusCallFlags, gint, GCancellable *,
                                GAsyncReadyCallback, gpointer);

bool about_a_listed_name (GDBusConnection *connection, const gchar *method_name, GVariant *parameters)
{
  if (g_strcmp0 (method_name, "GetNameOwner") != 0 && g_strcmp0 (method_name, "GetConnectionCredentials") != 0)
    return false;
  const char *name = nullptr;
  g_variant_get (parameters, "(&s)", &name);
  return g_strcmp0 (name, "org.freedesktop.DBus") != 0
         && g_strcmp0 (name, g_dbus_connection_get_unique_name (connection)) != 0;
}

void quit_and_wait (GDBusConnection *connection, const char *name)
{
  GVariant *reply = g_dbus_connection_call_sync (connection, name, "/org/busquill/Control", "org.busquill.Control",
                                                 "Quit", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                                                 nullptr);
  if (reply != nullptr)
    g_variant_unref (reply);
  for (int attempt = 0; attempt < 1000; attempt++)
    {
      GVariant *owner = g_dbus_connection_call_sync (connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", "NameHasOwner",
                                                     g_variant_new ("(s)", name), G_VARIANT_TYPE ("(b)"),
                                                     G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
      gboolean has_owner = FALSE;
      if (owner != nullptr)
        {
          g_variant_get (owner, "(b)", &has_owner);
          g_variant_unref (owner);
        }
      if (!has_owner)
        return;
      g_usleep (10000);
    }
}

/* Before the first call about a listed name, once. */
void before_call (GDBusConnection *connection, const gchar *method_name, GVariant *parameters)
{
  static bool done = false;
  const char *quit = g_getenv ("BUSQUILL_PROBE_QUIT");
  if (!done && quit != nullptr && parameters != nullptr && about_a_listed_name (connection, method_name, parameters))
    {
      done = true;
      quit_and_wait (connection, quit);
    }
}

/* Whether the bytes of a write hold a call for the owner of a name. */
bool asks_for_an_owner (const void *buffer, size_t length)
{
  const guchar *bytes = static_cast<const guchar *> (buffer);
  while (length >= 16)
    {
      gssize size = g_dbus_message_bytes_needed ((guchar *) bytes, 16, nullptr);
      if (size < 16 || (size_t) size > length)
        return false;
      GDBusMessage *message
          = g_dbus_message_new_from_blob ((guchar *) bytes, size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
      const bool found = message != nullptr && g_dbus_message_get_message_type (message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL
                         && g_strcmp0 (g_dbus_message_get_member (message), "GetNameOwner") == 0;
      if (message != nullptr)
        g_object_unref (message);
      if (found)
        return true;
      bytes += size;
      length -= size;
    }
  return false;
}

using socket_send_function = ssize_t (*) (int, const void *, size_t, int);

using send_function = gboolean (*) (GDBusConnection *, GDBusMessage *, GDBusSendMessageFlags, volatile guint32 *,
                                    GError **);

}  // namespace

extern "C" gboolean g_dbus_connection_send_message (GDBusConnection *connection, GDBusMessage *message,
                                                    GDBusSendMessageFlags flags, volatile guint32 *out_serial,
                                                    GError **error)
{
  static send_function real = (send_function) dlsym (RTLD_NEXT, "g_dbus_connection_send_message");
  if (g_dbus_message_get_message_type (message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL)
    before_call (connection, g_dbus_message_get_member (message), g_dbus_message_get_body (message));
  return real (connection, message, flags, out_serial, error);
}

extern "C" void g_dbus_connection_call (GDBusConnection *connection, const gchar *bus_name,
                                        const gchar *object_path, const gchar *interface_name,
                                        const gchar *method_name, GVariant *parameters,
                                        const GVariantType *reply_type, GDBusCallFlags flags, gint timeout_msec,
                                        GCancellable *cancellable, GAsyncReadyCallback callback,
                                        gpointer user_data)
{
  static call_function real = (call_function) dlsym (RTLD_NEXT, "g_dbus_connection_call");
  before_call (connection, method_name, parameters);
  real (connection, bus_name, object_path, interface_name, method_name, parameters, reply_type, flags,
        timeout_msec, cancellable, callback, user_data);
}

extern "C" ssize_t send (int fd, const void *buffer, size_t length, int flags)
{
  static socket_send_function real = (socket_send_function) dlsym (RTLD_NEXT, "send");
  static bool done = false;
  const char *quit = g_getenv ("BUSQUILL_PROBE_QUIT");
  if (!done && quit != nullptr && asks_for_an_owner (buffer, length))
    {
      done = true;
      /* The probe's own connection: busquill's has no GDBus side. */
      GDBusConnection *connection = g_bus_get_sync (G_BUS_TYPE_SESSION, nullptr, nullptr);
      if (connection != nullptr)
        {
          quit_and_wait (connection, quit);
          g_object_unref (connection);
        }
    }
  return real (fd, buffer, length, flags);
}
