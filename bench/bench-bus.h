/* What the benchmark's services share: a connection to the private bus,
 * their names, their replies and their main loop.  Messages name the
 * program as GLib's option parser set it. */
#pragma once

#include <gio/gio.h>

#include <cstdio>

/* A connection to the bus at address, or nullptr after saying why. */
inline GDBusConnection *bench_connect (const char *address)
{
  GError *error = nullptr;
  GDBusConnection *connection = g_dbus_connection_new_for_address_sync (
      address,
      (GDBusConnectionFlags) (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                              | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr)
    {
      g_printerr ("%s: cannot connect to %s: %s\n", g_get_prgname (), address, error->message);
      g_error_free (error);
      return nullptr;
    }
  g_dbus_connection_set_exit_on_close (connection, FALSE);
  return connection;
}

/* Whether name is now the connection's own (it replaces no one). */
inline bool bench_own_name (GDBusConnection *connection, const char *name)
{
  GError *error = nullptr;
  GVariant *reply = g_dbus_connection_call_sync (connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "RequestName",
                                                 g_variant_new ("(su)", name, 4u), G_VARIANT_TYPE ("(u)"),
                                                 G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr)
    {
      g_printerr ("%s: cannot own %s: %s\n", g_get_prgname (), name, error->message);
      g_error_free (error);
      return false;
    }
  guint32 result = 0;
  g_variant_get (reply, "(u)", &result);
  g_variant_unref (reply);
  if (result != 1)
    g_printerr ("%s: %s is owned by someone else\n", g_get_prgname (), name);
  return result == 1;
}

/* body may be nullptr (an empty reply); a floating body is taken. */
inline void bench_send_reply (GDBusConnection *connection, GDBusMessage *call, GVariant *body)
{
  GDBusMessage *reply = g_dbus_message_new_method_reply (call);
  if (body)
    g_dbus_message_set_body (reply, body);
  g_dbus_connection_send_message (connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref (reply);
}

inline void bench_send_error (GDBusConnection *connection, GDBusMessage *call, const char *name, const char *text)
{
  GDBusMessage *reply = g_dbus_message_new_method_error_literal (call, name, text);
  g_dbus_connection_send_message (connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref (reply);
}

/* Prints "READY <unique name>" and runs the default main loop until the
 * connection closes. */
inline void bench_serve (GDBusConnection *connection)
{
  GMainLoop *loop = g_main_loop_new (nullptr, FALSE);
  g_signal_connect_swapped (connection, "closed", G_CALLBACK (g_main_loop_quit), loop);
  printf ("READY %s\n", g_dbus_connection_get_unique_name (connection));
  fflush (stdout);
  g_main_loop_run (loop);
  g_main_loop_unref (loop);
}
