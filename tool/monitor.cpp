/* The monitor command: follow a bus name and print every signal that its
 * current owner emits, moving the subscription to each new owner. */
#include <glib/gi18n.h>

#include "commands.h"
#include "completion.h"
#include "front-end.h"
#include "gutil.h"

namespace {

gchar *monitor_dest = nullptr;
gchar *monitor_object_path = nullptr;

/* The current signal subscription, 0 when the name has no owner.  Only the
 * two name-watch callbacks change it. */
guint32 monitor_filter_id = 0;

const GOptionEntry monitor_entries[] = {
  { "dest", 'd', 0, G_OPTION_ARG_STRING, &monitor_dest, N_("Destination name to monitor"), nullptr },
  { "object-path", 'o', 0, G_OPTION_ARG_STRING, &monitor_object_path, N_("Object path to monitor"),
    nullptr },
  {}
};

const char *const monitor_trailing_words[] = { "--dest", "--object-path", nullptr };

/* Output of the running loop.  Lines are collected here and written when
 * the main loop has nothing else to dispatch, so that a lone signal is
 * printed at once while a burst costs one write per buffer-full instead of
 * one per line.  Every line of the loop goes through this buffer, which
 * keeps the owner lines and the signal lines in their order. */
GString *monitor_output = nullptr;
guint monitor_flush_source = 0;
/* While above 0, nothing is written: a new subscription is not yet known
 * to be in force at the bus. */
int monitor_output_holds = 0;

/* Above this much pending text the buffer is written without waiting for
 * the loop to go idle: a steady stream of signals would otherwise keep the
 * idle source from ever running. */
constexpr gsize MONITOR_OUTPUT_LIMIT = 64 * 1024;

/* A stream of signals that arrive one by one, each finding the loop idle,
 * would still cost a write per line.  Within this long after a write, the
 * next one waits for the rest of the interval, gathering what comes. */
constexpr gint64 MONITOR_WRITE_INTERVAL_US = 2000;
gint64 monitor_last_write_time = 0;

GMainLoop *monitor_loop = nullptr;
guint monitor_watch_id = 0;
bool monitor_connection_closed = false;

void monitor_flush_output ()
{
  if (monitor_output->len == 0)
    return;
  g_print ("%s", monitor_output->str);
  g_string_truncate (monitor_output, 0);
  monitor_last_write_time = g_get_monotonic_time ();
}

gboolean monitor_on_idle_flush (gpointer)
{
  monitor_flush_source = 0;
  /* Output held since this was scheduled is written when the hold ends. */
  if (monitor_output_holds == 0)
    monitor_flush_output ();
  return G_SOURCE_REMOVE;
}

/* Called after each addition to monitor_output. */
void monitor_output_added ()
{
  if (monitor_output_holds > 0)
    return;
  if (monitor_output->len >= MONITOR_OUTPUT_LIMIT)
    monitor_flush_output ();
  else if (monitor_flush_source == 0)
    {
      gint64 wait_us = monitor_last_write_time + MONITOR_WRITE_INTERVAL_US - g_get_monotonic_time ();
      if (wait_us <= 0)
        monitor_flush_source = g_idle_add_full (G_PRIORITY_DEFAULT_IDLE, monitor_on_idle_flush,
                                                nullptr, nullptr);
      else
        monitor_flush_source = g_timeout_add_full (G_PRIORITY_DEFAULT_IDLE,
                                                   (guint) ((wait_us + 999) / 1000),
                                                   monitor_on_idle_flush, nullptr, nullptr);
    }
}

void monitor_on_signal (GDBusConnection *, const gchar *, const gchar *object_path,
                        const gchar *interface_name, const gchar *signal_name,
                        GVariant *parameters, gpointer)
{
  g_string_append (monitor_output, object_path);
  g_string_append (monitor_output, ": ");
  g_string_append (monitor_output, interface_name);
  g_string_append_c (monitor_output, '.');
  g_string_append (monitor_output, signal_name);
  g_string_append_c (monitor_output, ' ');
  g_variant_print_string (parameters, monitor_output, TRUE);
  g_string_append_c (monitor_output, '\n');
  monitor_output_added ();
}

/* The bus answered the call made after a subscription, so it has handled
 * the subscription's match rule (it handles our messages in order). */
void monitor_on_subscription_in_force (GObject *connection, GAsyncResult *result, gpointer)
{
  g_ref<GVariant> reply = adopt_ref (g_dbus_connection_call_finish (G_DBUS_CONNECTION (connection), result,
                                                           nullptr));
  monitor_output_holds--;
  if (monitor_output != nullptr)
    monitor_output_added ();
}

void monitor_on_name_appeared (GDBusConnection *connection, const gchar *name,
                               const gchar *name_owner, gpointer)
{
  /* GIO sends the match rule of the subscription below without waiting for
   * the bus.  Hold the owner line until a round trip to the bus shows the
   * rule in force, so that whoever reads the line and then makes the owner
   * emit sees the signal. */
  monitor_output_holds++;
  g_string_append_printf (monitor_output, "The name %s is owned by %s\n", name, name_owner);
  monitor_output_added ();

  /* The watch calls the two handlers strictly in turn, and the vanished
   * handler clears the id. */
  tool_assert (monitor_filter_id == 0);
  /* Match by the owner's unique name: signals carry the sender's unique
   * name, never the well-known one. */
  monitor_filter_id = g_dbus_connection_signal_subscribe (
      connection, name_owner, nullptr, nullptr, monitor_object_path, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, monitor_on_signal, nullptr, nullptr);

  /* Whatever the answer, it ends the hold: a failure releases the line too. */
  g_dbus_connection_call (connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                          G_DBUS_CALL_FLAGS_NONE, TOOL_CALL_TIMEOUT_MS, nullptr,
                          monitor_on_subscription_in_force, nullptr);
}

void monitor_on_name_vanished (GDBusConnection *connection, const gchar *name, gpointer)
{
  g_string_append_printf (monitor_output, "The name %s does not have an owner\n", name);
  monitor_output_added ();

  if (monitor_filter_id != 0)
    {
      guint32 old_id = monitor_filter_id;
      monitor_filter_id = 0;
      g_dbus_connection_signal_unsubscribe (connection, old_id);
    }
}

/* The bus went away (the daemon stopped, or dropped us).  Connected before
 * the name watch, so that it runs before the watch's own handler: ending
 * the watch here keeps the loss of the bus from being announced as the
 * loss of the name's owner. */
void monitor_on_connection_closed (GDBusConnection *, gboolean, GError *, gpointer)
{
  monitor_connection_closed = true;
  if (monitor_watch_id != 0)
    {
      g_bus_unwatch_name (monitor_watch_id);
      monitor_watch_id = 0;
    }
  g_main_loop_quit (monitor_loop);
}

bool monitor_complete (handler_context &context)
{
  if (g_dbus_connection_get_unique_name (context.connection) == nullptr)
    return true;
  complete_destination_and_path (context, monitor_dest, monitor_object_path,
                                 context.value_wanted (0), context.value_wanted (1));
  return true;
}

bool monitor_work (handler_context &context)
{
  if (context.completion_mode)
    return monitor_complete (context);

  GDBusConnection *connection = context.connection;
  if (g_dbus_connection_get_unique_name (connection) == nullptr)
    {
      g_printerr (_("Error: can’t monitor a non-message-bus connection\n"));
      return false;
    }
  if (!check_destination (monitor_dest))
    return false;
  if (!check_optional_object_path (monitor_object_path))
    return false;
  if (monitor_object_path == nullptr)
    g_print ("Monitoring signals from all objects owned by %s\n", monitor_dest);
  else
    g_print ("Monitoring signals on object %s owned by %s\n", monitor_object_path, monitor_dest);

  monitor_output = g_string_sized_new (MONITOR_OUTPUT_LIMIT + 4096);
  g_ref<GMainLoop> loop = adopt_ref (g_main_loop_new (nullptr, FALSE));
  monitor_loop = loop.get ();

  /* A connection of g_bus_get_sync would end the process with SIGTERM when
   * the bus goes away; end it ourselves, with a message and a failure. */
  g_dbus_connection_set_exit_on_close (connection, FALSE);
  gulong closed_id = g_signal_connect (connection, "closed",
                                       G_CALLBACK (monitor_on_connection_closed), nullptr);
  if (g_dbus_connection_is_closed (connection))
    monitor_connection_closed = true;
  else
    {
      monitor_watch_id = g_bus_watch_name_on_connection (
          connection, monitor_dest, G_BUS_NAME_WATCHER_FLAGS_AUTO_START,
          monitor_on_name_appeared, monitor_on_name_vanished, nullptr, nullptr);
      g_main_loop_run (loop.get ());
    }

  g_signal_handler_disconnect (connection, closed_id);
  if (monitor_watch_id != 0)
    g_bus_unwatch_name (monitor_watch_id);
  if (monitor_flush_source != 0)
    g_source_remove (monitor_flush_source);
  /* What arrived before the bus went away is still printed. */
  monitor_flush_output ();
  g_string_free (monitor_output, TRUE);
  monitor_output = nullptr;
  monitor_loop = nullptr;

  if (monitor_connection_closed)
    g_printerr (_("Error: The connection to the bus was closed\n"));
  return !monitor_connection_closed;
}

const command_handler monitor_handler = {
  "monitor", monitor_entries, nullptr, N_("Monitor a remote object."),
  monitor_trailing_words, nullptr, monitor_work,
};

}  // namespace

bool run_monitor_command (int *argc, char ***argv, gboolean completion_mode,
                          const char *completion_previous)
{
  return run_command_handler (monitor_handler, argc, argv, completion_mode, completion_previous);
}
