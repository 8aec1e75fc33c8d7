/* The wait command: block until a well-known bus name has an owner,
 * optionally starting a service first and giving up after a time-out. */
#include <glib/gi18n.h>

#include "commands.h"
#include "completion.h"
#include "front-end.h"
#include "gutil.h"
#include "terminal-text.h"

namespace {

gboolean wait_activate_given = FALSE;
/* The parser hands a callback's value over only for the call: the
 * callback keeps its own copy. */
g_text wait_activate_name;
gint64 wait_timeout_seconds = 0;

gboolean wait_on_activate_option (const gchar *, const gchar *value, gpointer, GError **error)
{
  /* A value that is not text in the locale's encoding reaches an optional
   * value's callback as no value, with the parser's error already set:
   * failing here reports it as the other options' bad values are, where
   * the name to wait for would silently be activated instead. */
  if (error != nullptr && *error != nullptr)
    return FALSE;
  wait_activate_given = TRUE;
  wait_activate_name.reset (g_strdup (value));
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

/* How the wait ended. */
enum wait_outcome_code
{
  WAIT_PENDING,
  WAIT_NAME_APPEARED,
  WAIT_TIMED_OUT,
  WAIT_CONNECTION_CLOSED,
  WAIT_ACTIVATION_FAILED,
};

/* What one wait has seen; the callbacks get its address as user data. */
struct wait_state
{
  wait_outcome_code outcome = WAIT_PENDING;
  /* The watch of the awaited name has answered: the name has an owner (the
   * wait is then over) or has none. */
  bool watch_answered = false;
  /* The request to start the service to activate is in flight. */
  bool activation_pending = false;
  g_unique<GError> activation_error;
};

/* A failed activation ends the wait only once the watch has said that the
 * awaited name has no owner: the name the user waits for is what counts,
 * and a bus that refuses the activation at once must not beat the watch's
 * first answer. */
void wait_settle_activation_failure (wait_state *state)
{
  if (state->outcome == WAIT_PENDING && state->watch_answered && state->activation_error)
    state->outcome = WAIT_ACTIVATION_FAILED;
}

void wait_on_name_appeared (GDBusConnection *, const gchar *, const gchar *, gpointer user_data)
{
  wait_state *state = (wait_state *) user_data;
  state->watch_answered = true;
  if (state->outcome == WAIT_PENDING)
    state->outcome = WAIT_NAME_APPEARED;
}

void wait_on_name_vanished (GDBusConnection *connection, const gchar *, gpointer user_data)
{
  /* The watch also says so when the connection closes; the closed handler
   * reports that. */
  if (g_dbus_connection_is_closed (connection))
    return;
  wait_state *state = (wait_state *) user_data;
  state->watch_answered = true;
  wait_settle_activation_failure (state);
}

gboolean wait_on_timeout (gpointer user_data)
{
  ((wait_state *) user_data)->outcome = WAIT_TIMED_OUT;
  return TRUE;
}

/* Reported when the bus connection closes during the wait. */
void wait_on_connection_closed (GDBusConnection *, gboolean, GError *, gpointer user_data)
{
  ((wait_state *) user_data)->outcome = WAIT_CONNECTION_CLOSED;
}

/* The bus's answer to StartServiceByName: the service runs (it was
 * started, or already running), or the bus could not start it. */
void wait_on_activation_answered (GObject *source, GAsyncResult *result, gpointer user_data)
{
  wait_state *state = (wait_state *) user_data;
  GDBusConnection *connection = G_DBUS_CONNECTION (source);
  state->activation_pending = false;
  g_unique<GError> error;
  g_ref<GVariant> reply = adopt_ref (g_dbus_connection_call_finish (connection, result, out_ptr (error)));
  /* A cancelled request (the wait is over) and a closed connection (the
   * closed handler reports it) are not the activation's failure. */
  if (!reply && !g_error_matches (error.get (), G_IO_ERROR, G_IO_ERROR_CANCELLED)
      && !g_dbus_connection_is_closed (connection))
    {
      state->activation_error = std::move (error);
      wait_settle_activation_failure (state);
    }
}

bool is_well_known_name (const char *name)
{
  if (g_dbus_is_name (name) && !g_dbus_is_unique_name (name))
    return true;
  g_text storage;
  g_printerr (_("Error: %s is not a valid well-known bus name.\n"), terminal_safe (name, storage));
  return false;
}

/* The name to wait for, or the service to activate: well-known names, for
 * wait refuses unique ones.  --activate takes a value from the next word
 * unless it begins with '-', so a word after it is its value. */
void complete_wait (const handler_context &context)
{
  const completion_position &position = *context.completion;
  if (context.value_wanted ("activate") || context.value_typed ("activate")
      || (position.positional_word && position.other_positional == 0))
    list_bus_name_candidates (context.connection, FALSE);
}

bool wait_work (handler_context &context)
{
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
        activate_name = wait_activate_name ? wait_activate_name.get () : wait_name;
    }
  else if (wait_activate_given && wait_activate_name)
    {
      wait_name = activate_name = wait_activate_name.get ();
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

  wait_state state;
  /* Asked of the bus directly, so that its refusal (no such service, a
   * service that fails to start) is seen; the bus answers once the
   * service owns its name, however long it takes, so the call has no
   * time-out of its own (--timeout bounds the whole wait).  The wait does
   * not wait for the answer: an owner of the awaited name ends it. */
  g_ref<GCancellable> activation_cancellable = adopt_ref (g_cancellable_new ());
  if (activate_name != nullptr)
    {
      state.activation_pending = true;
      g_dbus_connection_call (context.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "StartServiceByName",
                              g_variant_new ("(su)", activate_name, 0u), G_VARIANT_TYPE ("(u)"),
                              G_DBUS_CALL_FLAGS_NONE, G_MAXINT, activation_cancellable.get (),
                              wait_on_activation_answered, &state);
    }
  guint watch_id = g_bus_watch_name_on_connection (context.connection, wait_name,
                                                   G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                   wait_on_name_appeared, wait_on_name_vanished,
                                                   &state, nullptr);
  /* g_timeout_add_seconds counts in an unsigned 32-bit value; a longer
   * time-out waits as long as it can. */
  guint timeout_id = 0;
  if (wait_timeout_seconds > 0)
    timeout_id = g_timeout_add_seconds ((guint) MIN (wait_timeout_seconds, (gint64) G_MAXUINT),
                                        wait_on_timeout, &state);
  /* A bus that goes away would otherwise leave the loop waiting forever. */
  g_dbus_connection_set_exit_on_close (context.connection, FALSE);
  gulong closed_id = g_signal_connect (context.connection, "closed",
                                       G_CALLBACK (wait_on_connection_closed), &state);

  while (state.outcome == WAIT_PENDING)
    g_main_context_iteration (nullptr, TRUE);

  g_signal_handler_disconnect (context.connection, closed_id);
  g_bus_unwatch_name (watch_id);
  if (timeout_id != 0)
    g_source_remove (timeout_id);
  /* The answer's callback holds the state's address: let it run now,
   * cancelled, rather than after the state is gone. */
  if (state.activation_pending)
    {
      g_cancellable_cancel (activation_cancellable.get ());
      while (state.activation_pending)
        g_main_context_iteration (nullptr, TRUE);
    }

  if (state.outcome == WAIT_CONNECTION_CLOSED)
    g_printerr (_("Error: The connection to the bus was closed\n"));
  if (state.outcome == WAIT_ACTIVATION_FAILED)
    {
      /* The bus's message can quote a service file or a program's output. */
      print_error (state.activation_error.get ());
    }
  return state.outcome == WAIT_NAME_APPEARED;
}

}  // namespace

const command_handler wait_command = {
  wait_entries, N_("[OPTION…] BUS-NAME"), N_("Wait for a bus name to appear."),
  nullptr, wait_work, complete_wait,
};
