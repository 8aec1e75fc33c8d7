/* The wait command: block until a well-known bus name has an owner,
 * optionally starting a service first and giving up after a time-out. */
#include <glib/gi18n.h>

#include "commands.h"
#include "front-end.h"

namespace {

gboolean wait_activate_given = FALSE;
gchar *wait_activate_name = nullptr;
gint64 wait_timeout_seconds = 0;

gboolean wait_on_activate_option (const gchar *, const gchar *value, gpointer, GError **)
{
  wait_activate_given = TRUE;
  g_free (wait_activate_name);
  wait_activate_name = g_strdup (value);
  return TRUE;
}

const GOptionEntry wait_entries[] = {
  { "activate", 'a', G_OPTION_FLAG_OPTIONAL_ARG, G_OPTION_ARG_CALLBACK,
    (gpointer) wait_on_activate_option,
    N_("Service to activate before waiting for the other one (well-known name)"), N_("[NAME]") },
  { "timeout", 't', 0, G_OPTION_ARG_INT64, &wait_timeout_seconds,
    N_("Timeout to wait for before exiting with an error (seconds); 0 for no timeout (default)"),
    N_("SECS") },
  {}
};

/* How the wait ended; the callbacks get its address as user data. */
enum wait_outcome_code
{
  WAIT_PENDING,
  WAIT_NAME_APPEARED,
  WAIT_TIMED_OUT,
  WAIT_CONNECTION_CLOSED,
};

void wait_on_name_appeared (GDBusConnection *, const gchar *, const gchar *, gpointer user_data)
{
  *(wait_outcome_code *) user_data = WAIT_NAME_APPEARED;
}

gboolean wait_on_timeout (gpointer user_data)
{
  *(wait_outcome_code *) user_data = WAIT_TIMED_OUT;
  return TRUE;
}

/* Reported when the bus connection closes during the wait. */
void wait_on_connection_closed (GDBusConnection *, gboolean, GError *, gpointer user_data)
{
  *(wait_outcome_code *) user_data = WAIT_CONNECTION_CLOSED;
}

bool is_well_known_name (const char *name)
{
  if (g_dbus_is_name (name) && !g_dbus_is_unique_name (name))
    return true;
  g_printerr (_("Error: %s is not a valid well-known bus name.\n"), name);
  return false;
}

bool wait_work (handler_context &context)
{
  if (context.completion_mode)
    return true;

  const int positional = *context.argc - 1;
  const char *wait_name = nullptr;
  const char *activate_name = nullptr;
  if (positional >= 2)
    {
      g_printerr (_("Error: Too many arguments.\n"));
      return false;
    }
  if (positional == 1)
    {
      wait_name = (*context.argv)[1];
      if (wait_activate_given)
        activate_name = wait_activate_name != nullptr ? wait_activate_name : wait_name;
    }
  else if (wait_activate_given && wait_activate_name != nullptr)
    {
      wait_name = activate_name = wait_activate_name;
    }
  else
    {
      g_printerr (wait_activate_given ? _("Error: A service to activate for must be specified.\n")
                                      : _("Error: A service to wait for must be specified.\n"));
      return false;
    }

  if (activate_name != nullptr && !is_well_known_name (activate_name))
    return false;
  if (!is_well_known_name (wait_name))
    return false;

  wait_outcome_code wait_outcome = WAIT_PENDING;
  guint activate_watch_id = 0;
  if (activate_name != nullptr)
    activate_watch_id = g_bus_watch_name_on_connection (context.connection, activate_name,
                                                        G_BUS_NAME_WATCHER_FLAGS_AUTO_START,
                                                        nullptr, nullptr, nullptr, nullptr);
  guint watch_id = g_bus_watch_name_on_connection (context.connection, wait_name,
                                                   G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                   wait_on_name_appeared, nullptr, &wait_outcome,
                                                   nullptr);
  /* g_timeout_add_seconds counts in an unsigned 32-bit value; a longer
   * time-out waits as long as it can. */
  guint timeout_id = 0;
  if (wait_timeout_seconds > 0)
    timeout_id = g_timeout_add_seconds ((guint) MIN (wait_timeout_seconds, (gint64) G_MAXUINT),
                                        wait_on_timeout, &wait_outcome);
  /* A bus that goes away would otherwise leave the loop waiting forever. */
  g_dbus_connection_set_exit_on_close (context.connection, FALSE);
  gulong closed_id = g_signal_connect (context.connection, "closed",
                                       G_CALLBACK (wait_on_connection_closed), &wait_outcome);

  while (wait_outcome == WAIT_PENDING)
    g_main_context_iteration (nullptr, TRUE);

  g_signal_handler_disconnect (context.connection, closed_id);
  g_bus_unwatch_name (watch_id);
  if (timeout_id != 0)
    g_source_remove (timeout_id);
  if (activate_watch_id != 0)
    g_bus_unwatch_name (activate_watch_id);

  if (wait_outcome == WAIT_CONNECTION_CLOSED)
    g_printerr (_("Error: The connection to the bus was closed\n"));
  return wait_outcome == WAIT_NAME_APPEARED;
}

char **const wait_callback_strings[] = { &wait_activate_name, nullptr };

const command_handler wait_handler = {
  "wait", wait_entries, N_("[OPTION…] BUS-NAME"), N_("Wait for a bus name to appear."),
  nullptr, nullptr, wait_work, wait_callback_strings,
};

}  // namespace

bool run_wait_command (int *argc, char ***argv, gboolean completion_mode,
                       const char *completion_previous)
{
  return run_command_handler (wait_handler, argc, argv, completion_mode, completion_previous);
}
