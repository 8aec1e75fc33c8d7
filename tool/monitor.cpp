/* The monitor command: follow a bus name and print every signal that its
 * current owner emits, moving the subscription to each new owner.
 *
 * The name watch runs on the main thread: it announces each owner and
 * moves the match rule that has the bus send us the owner's signals.  The
 * signals themselves are turned into lines by a connection filter, on
 * GDBus's worker thread, as each message is read: no message object waits
 * in the main loop for its turn, and a reader that stalls stops the
 * reading of the socket itself (monitor-output.h).  Both kinds of line go
 * through one queue, in the order they were made.  With --json every line
 * is a JSON document instead. */
#include <cstdio>
#include <cstring>
#include <glib/gi18n.h>
#include <memory>
#include <string>
#include <unistd.h>

#include "commands.h"
#include "completion.h"
#include "console-streams.h"
#include "front-end.h"
#include "gutil.h"
#include "json-value.h"
#include "monitor-bus.h"
#include "monitor-lines.h"
#include "monitor-output.h"
#include "standard-output.h"
#include "terminal-text.h"

namespace {

gchar *monitor_dest = nullptr;
gchar *monitor_object_path = nullptr;
gboolean monitor_json = FALSE;
gboolean monitor_all = FALSE;
gchar **monitor_rules = nullptr;
/* LIMIT_NOT_GIVEN until --limit is parsed. */
constexpr gint64 LIMIT_NOT_GIVEN = G_MININT64;
gint64 monitor_limit = LIMIT_NOT_GIVEN;
gboolean monitor_stats = FALSE;
gchar *monitor_capture = nullptr;
gboolean monitor_quiet = FALSE;

const GOptionEntry monitor_entries[] = {
  { "dest", 'd', 0, G_OPTION_ARG_STRING, &monitor_dest, N_("Destination name to monitor"), nullptr },
  { "object-path", 'o', 0, G_OPTION_ARG_STRING, &monitor_object_path, N_("Object path to monitor"),
    nullptr },
  { "json", 0, 0, G_OPTION_ARG_NONE, &monitor_json, N_("Print JSON lines"), nullptr },
  { "all", 0, 0, G_OPTION_ARG_NONE, &monitor_all, N_("Monitor every message on the bus"), nullptr },
  { "match", 0, 0, G_OPTION_ARG_STRING_ARRAY, &monitor_rules,
    N_("Monitor the messages that match a rule (repeatable)"), N_("RULE") },
  { "limit", 0, 0, G_OPTION_ARG_INT64, &monitor_limit, N_("Stop after N messages"), N_("N") },
  { "stats", 0, 0, G_OPTION_ARG_NONE, &monitor_stats, N_("Print a summary when stopping"), nullptr },
  { "pcap", 0, 0, G_OPTION_ARG_FILENAME, &monitor_capture,
    N_("Write the messages to a capture file (- for standard output)"), N_("FILE") },
  { "quiet", 0, 0, G_OPTION_ARG_NONE, &monitor_quiet, N_("Print no message lines"), nullptr },
  {}
};

/* --all or --match: every message, not only the signals of one owner. */
bool monitoring_whole_bus ()
{
  return monitor_all || monitor_rules != nullptr;
}

const char BUS_NAME[] = "org.freedesktop.DBus";
const char BUS_PATH[] = "/org/freedesktop/DBus";

/* When stopped by a signal, the lines not yet written are written for as
 * long as the reader keeps taking them, however slowly; a reader that has
 * taken nothing for this long is not waited for: the process must end. */
constexpr gint64 FINAL_WRITE_STALL_US = 1 * G_USEC_PER_SEC;

/* What the connection filter shares with the main thread.  It lives as
 * long as either needs it: GDBus may still be running the filter when
 * the command is over. */
struct monitor_shared
{
  monitor_shared (GSourceFunc on_output_event, gpointer user_data, bool json)
      : output (on_output_event, user_data, json), json (json)
  {}

  monitor_output output;
  const bool json;
  std::string dest;
  std::string object_path; /* empty: signals from every path */

  /* Guarded by the output's lock; changed by the name-watch callbacks. */
  std::string owner;      /* the owner whose signals are printed, or empty */
  bool printing = false;  /* false once the owner is known to be gone */
  unsigned owner_changes = 0;

  /* Used by the filter only. */
  g_unique<GString> line{ g_string_new (nullptr) };
};

using shared_handle = std::shared_ptr<monitor_shared>;

enum class monitor_end
{
  running,
  connection_closed,
  invalid_owner,
};

/* The state of one run, passed to every callback on the main thread. */
struct monitor_state
{
  shared_handle shared;
  guint watch_id = 0;
  /* The match rule of the owner's signals, nullptr while the name has no
   * owner.  Only the two name-watch callbacks change it. */
  g_text match_rule;
  monitor_end end = monitor_end::running;
  g_text invalid_owner; /* escaped for the terminal */
  /* Set when the run is over: the main context is iterated until then. */
  bool done = false;

  struct stop_watch
  {
    monitor_state *state;
    stop_request request;
    guint source;
  } stop_watches[3] = { { this, stop_request::interrupt, 0 },
                        { this, stop_request::terminate, 0 },
                        { this, stop_request::hang_up, 0 } };
};

/* The line of a change of owner, in the output's order. */
void add_owner_line (monitor_shared &shared, const monitor_output::guard &held, const char *name,
                     const char *owner)
{
  g_unique<GString> line (g_string_new (nullptr));
  append_owner_line (line.get (), shared.json, name, owner);
  shared.output.add (held, line->str, line->len);
}

void append_safe (GString *line, const char *name)
{
  g_text storage;
  if (name != nullptr)
    g_string_append (line, terminal_safe (name, storage));
}

/* Appends "PATH: INTERFACE.MEMBER PARAMETERS\n".  The bus checks the
 * names in what it passes on; a peer that only pretends to be one does
 * not, so they are made safe for the terminal too. */
void format_signal_line (GString *line, GDBusMessage *message)
{
  append_safe (line, g_dbus_message_get_path (message));
  g_string_append (line, ": ");
  append_safe (line, g_dbus_message_get_interface (message));
  g_string_append_c (line, '.');
  append_safe (line, g_dbus_message_get_member (message));
  g_string_append_c (line, ' ');
  if (GVariant *body = g_dbus_message_get_body (message))
    append_peer_value (line, body, TRUE);
  else
    g_string_append (line, "()");
  g_string_append_c (line, '\n');
}

/* The same signal as {"sender", "path", "interface", "member", "type",
 * "data"}.  The names are written as they came: JSON output is for
 * programs, which need them exact, not for the terminal. */
void format_signal_json (GString *line, GDBusMessage *message)
{
  json_writer writer (line);
  writer.begin_object ();
  const struct
  {
    const char *member;
    const char *value;
  } names[] = {
    { "sender", g_dbus_message_get_sender (message) },
    { "path", g_dbus_message_get_path (message) },
    { "interface", g_dbus_message_get_interface (message) },
    { "member", g_dbus_message_get_member (message) },
  };
  for (const auto &name : names)
    {
      writer.member (name.member);
      writer.string_or_null (name.value);
    }
  write_body_members (writer, g_dbus_message_get_body (message));
  writer.end_object ();
  writer.end_line ();
}

/* Whether message is the bus's word that the followed owner has lost the
 * name.  What the owner sends after it is no longer its signal to print,
 * even before the name watch hears of the loss on the main thread. */
bool announces_loss_of_owner (const monitor_shared &shared, GDBusMessage *message)
{
  if (g_strcmp0 (g_dbus_message_get_member (message), "NameOwnerChanged") != 0
      || g_strcmp0 (g_dbus_message_get_sender (message), BUS_NAME) != 0
      || g_strcmp0 (g_dbus_message_get_interface (message), BUS_NAME) != 0
      || g_strcmp0 (g_dbus_message_get_path (message), BUS_PATH) != 0)
    return false;
  GVariant *body = g_dbus_message_get_body (message);
  if (body == nullptr || !g_variant_is_of_type (body, G_VARIANT_TYPE ("(sss)")))
    return false;
  const char *name = nullptr, *old_owner = nullptr;
  g_variant_get (body, "(&s&s&s)", &name, &old_owner, nullptr);
  return shared.dest == name && shared.owner == old_owner;
}

/* Runs on GDBus's worker thread for every message, ahead of the main
 * loop: prints the followed owner's signals as they are read. */
GDBusMessage *monitor_filter (GDBusConnection *, GDBusMessage *message, gboolean incoming,
                              gpointer user_data)
{
  if (!incoming || g_dbus_message_get_message_type (message) != G_DBUS_MESSAGE_TYPE_SIGNAL)
    return message;
  monitor_shared &shared = **static_cast<shared_handle *> (user_data);

  monitor_output::guard held = shared.output.lock ();
  shared.output.wait_for_room (held);
  if (!shared.printing || !shared.output.open (held))
    return message;
  if (announces_loss_of_owner (shared, message))
    {
      shared.printing = false;
      return message;
    }
  const char *sender = g_dbus_message_get_sender (message);
  if (shared.owner != (sender != nullptr ? sender : "")
      || (!shared.object_path.empty ()
          && shared.object_path != g_dbus_message_get_path (message)))
    return message;
  unsigned owner_changes = shared.owner_changes;
  held.unlock ();

  g_string_truncate (shared.line.get (), 0);
  if (shared.json)
    format_signal_json (shared.line.get (), message);
  else
    format_signal_line (shared.line.get (), message);

  held.lock ();
  /* The owner changed meanwhile: its loss is announced already, and this
   * signal came after it. */
  if (shared.owner_changes == owner_changes)
    shared.output.add (held, shared.line->str, shared.line->len);
  held.unlock ();

  /* The bus's own signals are also what the name watch is made of. */
  if (g_strcmp0 (sender, BUS_NAME) == 0)
    return message;
  /* Dropped: nothing else is to see it. */
  g_ref<GDBusMessage> dropped = adopt_ref (message);
  return nullptr;
}

void delete_shared_handle (gpointer handle)
{
  delete static_cast<shared_handle *> (handle);
}

void monitor_quit_when_written (monitor_state &state)
{
  if (state.shared->output.drained () || state.shared->output.failure () != 0)
    state.done = true;
}

/* Ends the run: what was printed so far is written, then the loop quits. */
void monitor_end_run (monitor_state &state, monitor_end end)
{
  if (state.end != monitor_end::running)
    return;
  state.end = end;
  if (state.watch_id != 0)
    {
      g_bus_unwatch_name (state.watch_id);
      state.watch_id = 0;
    }
  state.shared->output.close ();
  monitor_quit_when_written (state);
}

/* The output failed, or it was closed and is now all written. */
gboolean monitor_on_output_event (gpointer user_data)
{
  monitor_state &state = *static_cast<monitor_state *> (user_data);
  if (int error_number = state.shared->output.failure ())
    {
      report_output_failure (error_number);
      state.done = true;
    }
  else if (state.end != monitor_end::running)
    monitor_quit_when_written (state);
  return G_SOURCE_CONTINUE;
}

/* An interrupt, a request to end or a hang-up (SIGINT, SIGTERM, SIGHUP):
 * write what is held, then end as the request would have ended the
 * process, so that the shell sees the usual status. */
gboolean monitor_on_stop_request (gpointer user_data)
{
  auto &stop = *static_cast<monitor_state::stop_watch *> (user_data);
  stop.state->shared->output.finish (FINAL_WRITE_STALL_US);
  end_as_stopped (stop.request);
}

/* The bus answered the AddMatch of a new owner, so its rule is in force:
 * the owner line may go out.  Whatever the answer, it ends the hold. */
void monitor_on_rule_in_force (GObject *connection, GAsyncResult *result, gpointer user_data)
{
  std::unique_ptr<shared_handle> shared (static_cast<shared_handle *> (user_data));
  g_ref<GVariant> reply = adopt_ref (g_dbus_connection_call_finish (G_DBUS_CONNECTION (connection),
                                                                    result, nullptr));
  monitor_output::guard held = (*shared)->output.lock ();
  (*shared)->output.release (held);
}

/* The owner of a name is a unique name; only the bus's own name is owned
 * by the bus, under that name. */
bool is_owner_name (const char *name, const char *owner)
{
  return g_dbus_is_unique_name (owner) || (strcmp (owner, BUS_NAME) == 0 && strcmp (name, BUS_NAME) == 0);
}

void monitor_on_name_appeared (GDBusConnection *connection, const gchar *name,
                               const gchar *name_owner, gpointer user_data)
{
  monitor_state &state = *static_cast<monitor_state *> (user_data);
  if (!is_owner_name (name, name_owner))
    {
      /* Only a peer that pretends to be a bus says such a thing. */
      g_text storage;
      state.invalid_owner.reset (g_strdup (terminal_safe (name_owner, storage)));
      monitor_end_run (state, monitor_end::invalid_owner);
      return;
    }
  /* The watch calls the two handlers strictly in turn, and the vanished
   * handler clears the rule. */
  tool_assert (state.match_rule == nullptr);

  /* Match by the owner's unique name: signals carry the sender's unique
   * name, never the well-known one. */
  state.match_rule.reset (monitor_object_path == nullptr
                              ? g_strdup_printf ("type='signal',sender='%s'", name_owner)
                              : g_strdup_printf ("type='signal',sender='%s',path='%s'", name_owner,
                                                 monitor_object_path));
  {
    /* The bus gets the rule after this; hold the owner line until it
     * answers, so that whoever reads the line and then makes the owner
     * emit sees the signal. */
    monitor_shared &shared = *state.shared;
    monitor_output::guard held = shared.output.lock ();
    shared.output.hold (held);
    add_owner_line (shared, held, name, name_owner);
    shared.owner = name_owner;
    shared.printing = true;
    shared.owner_changes++;
  }
  g_dbus_connection_call (connection, BUS_NAME, BUS_PATH, BUS_NAME, "AddMatch",
                          g_variant_new ("(s)", state.match_rule.get ()), nullptr,
                          G_DBUS_CALL_FLAGS_NONE, TOOL_CALL_TIMEOUT_MS, nullptr,
                          monitor_on_rule_in_force, new shared_handle (state.shared));
}

void monitor_on_name_vanished (GDBusConnection *connection, const gchar *name, gpointer user_data)
{
  monitor_state &state = *static_cast<monitor_state *> (user_data);
  {
    monitor_shared &shared = *state.shared;
    monitor_output::guard held = shared.output.lock ();
    add_owner_line (shared, held, name, nullptr);
    shared.owner.clear ();
    shared.printing = false;
    shared.owner_changes++;
  }
  if (state.match_rule != nullptr)
    {
      g_dbus_connection_call (connection, BUS_NAME, BUS_PATH, BUS_NAME, "RemoveMatch",
                              g_variant_new ("(s)", state.match_rule.get ()), nullptr,
                              G_DBUS_CALL_FLAGS_NONE, TOOL_CALL_TIMEOUT_MS, nullptr, nullptr,
                              nullptr);
      state.match_rule.reset ();
    }
}

/* The bus went away (the daemon stopped, or dropped us).  Connected before
 * the name watch, so that it runs before the watch's own handler: ending
 * the watch here keeps the loss of the bus from being announced as the
 * loss of the name's owner. */
void monitor_on_connection_closed (GDBusConnection *, gboolean, GError *, gpointer user_data)
{
  monitor_end_run (*static_cast<monitor_state *> (user_data), monitor_end::connection_closed);
}

void monitor_complete (const handler_context &context)
{
  if (g_dbus_connection_get_unique_name (context.connection) == nullptr)
    return;
  /* A rule, a count and a file name have no candidates from the bus. */
  for (const char *option : { "match", "limit", "pcap" })
    if (context.value_wanted (option) || context.value_typed (option))
      return;
  /* The whole bus needs no destination: it is not missing. */
  if (monitoring_whole_bus () && monitor_dest == nullptr && !context.value_wanted ("dest")
      && !context.value_typed ("dest"))
    return;
  complete_destination_and_path (context, monitor_dest, monitor_object_path);
}

/* The checks that need no bus: made before connecting. */
bool monitor_check_options ()
{
  const char *whole_bus_option = monitor_limit != LIMIT_NOT_GIVEN ? "--limit"
                                 : monitor_stats       ? "--stats"
                                 : monitor_capture     ? "--pcap"
                                 : monitor_quiet       ? "--quiet"
                                                       : nullptr;
  if (monitor_all && monitor_rules != nullptr)
    {
      g_printerr (_("Error: --all and --match cannot be given together\n"));
      return false;
    }
  if (!monitoring_whole_bus () && whole_bus_option != nullptr)
    {
      g_printerr (_("Error: %s needs --all or --match\n"), whole_bus_option);
      return false;
    }
  if (monitor_limit != LIMIT_NOT_GIVEN && monitor_limit < 1)
    {
      g_printerr (_("Error: The limit must be at least 1\n"));
      return false;
    }
  if (monitor_capture != nullptr && strcmp (monitor_capture, "-") == 0 && isatty (fileno (stdout)))
    {
      g_printerr (_("Error: Refusing to write a capture to a terminal\n"));
      return false;
    }
  return true;
}

/* Follows the name until the bus goes away, the output fails, or the bus
 * names an impossible owner.  Returns whether all went well (never). */
bool monitor_follow (GDBusConnection *connection)
{
  monitor_state state;
  state.shared = std::make_shared<monitor_shared> (monitor_on_output_event, &state, monitor_json);
  state.shared->dest = monitor_dest;
  if (monitor_object_path != nullptr)
    state.shared->object_path = monitor_object_path;
  state.shared->output.watch_reader ();

  guint filter_id = g_dbus_connection_add_filter (connection, monitor_filter,
                                                  new shared_handle (state.shared),
                                                  delete_shared_handle);
  /* A connection of g_bus_get_sync would end the process with SIGTERM when
   * the bus goes away; end it ourselves, with a message and a failure. */
  g_dbus_connection_set_exit_on_close (connection, FALSE);
  gulong closed_id = g_signal_connect (connection, "closed", G_CALLBACK (monitor_on_connection_closed),
                                       &state);
  for (monitor_state::stop_watch &stop : state.stop_watches)
    stop.source = add_stop_request_watch (stop.request, monitor_on_stop_request, &stop);

  if (g_dbus_connection_is_closed (connection))
    monitor_end_run (state, monitor_end::connection_closed);
  else
    state.watch_id = g_bus_watch_name_on_connection (connection, monitor_dest,
                                                     G_BUS_NAME_WATCHER_FLAGS_AUTO_START,
                                                     monitor_on_name_appeared,
                                                     monitor_on_name_vanished, &state, nullptr);
  while (!state.done)
    g_main_context_iteration (nullptr, TRUE);

  for (monitor_state::stop_watch &stop : state.stop_watches)
    if (stop.source != 0)
      g_source_remove (stop.source);
  g_signal_handler_disconnect (connection, closed_id);
  if (state.watch_id != 0)
    g_bus_unwatch_name (state.watch_id);
  g_dbus_connection_remove_filter (connection, filter_id);
  state.shared->output.stop ();

  if (state.end == monitor_end::connection_closed)
    g_printerr (_("Error: The connection to the bus was closed\n"));
  else if (state.end == monitor_end::invalid_owner)
    g_printerr (_("Error: The bus gave %s as the owner of %s, which is not a unique name\n"),
                state.invalid_owner.get (), monitor_dest);
  return false;
}

bool monitor_bus_work (GDBusConnection *connection)
{
  if (monitor_dest != nullptr && !check_destination (monitor_dest))
    return false;
  if (!check_optional_object_path (monitor_object_path))
    return false;
  bus_monitor_options options;
  options.all = monitor_all;
  options.rules = monitor_rules;
  options.dest = monitor_dest;
  options.object_path = monitor_object_path;
  options.json = monitor_json;
  options.limit = monitor_limit == LIMIT_NOT_GIVEN ? 0 : monitor_limit;
  options.stats = monitor_stats;
  options.capture_path = monitor_capture;
  /* Standard output carries the capture. */
  options.quiet = monitor_quiet || (monitor_capture != nullptr && strcmp (monitor_capture, "-") == 0);
  return monitor_whole_bus (connection, options);
}

bool monitor_work (handler_context &context)
{
  GDBusConnection *connection = context.connection;
  if (g_dbus_connection_get_unique_name (connection) == nullptr)
    {
      g_printerr (_("Error: can’t monitor a non-message-bus connection\n"));
      return false;
    }
  if (monitoring_whole_bus ())
    return monitor_bus_work (connection);
  if (!check_destination (monitor_dest))
    return false;
  if (!check_optional_object_path (monitor_object_path))
    return false;
  g_text announcement (monitor_object_path == nullptr
                           ? g_strdup_printf ("Monitoring signals from all objects owned by %s\n", monitor_dest)
                           : g_strdup_printf ("Monitoring signals on object %s owned by %s\n",
                                              monitor_object_path, monitor_dest));
  /* With --json, standard output carries only JSON. */
  if (monitor_json)
    g_printerr ("%s", announcement.get ());
  else
    g_print ("%s", announcement.get ());
  if (output_failed ())
    return false;
  return monitor_follow (connection);
}

}  // namespace

const command_handler monitor_command = {
  monitor_entries, nullptr, N_("Monitor a remote object."),
  nullptr, monitor_work, monitor_complete, monitor_check_options,
};
