/* The monitor command: follow a bus name and print every signal that its
 * current owner emits, moving the subscription to each new owner.
 *
 * The signals are read on the process's only connection, a
 * monitor_stream (monitor-stream.h): an ordinary one that asks the bus for
 * the name's changes of owner and for the owner's signals.  Everything happens on the
 * stream's thread, in the order the bus sent the messages: the name watch
 * announces each owner and moves the match rule of the owner's signals,
 * and the signals are turned into lines as they are read, so that a
 * reader that stalls stops the reading of the socket itself
 * (monitor-output.h).  Both kinds of line go through one queue, in the
 * order they were made.  With --json every line is a JSON document
 * instead.  The main thread only waits for the end of the run. */
#include <atomic>
#include <cstdio>
#include <cstring>
#include <glib/gi18n.h>
#include <memory>
#include <string>
#include <unistd.h>

#include "bus-names.h"
#include "commands.h"
#include "completion.h"
#include "connection-options.h"
#include "console-streams.h"
#include "front-end.h"
#include "gutil.h"
#include "json-value.h"
#include "monitor-bus.h"
#include "monitor-lines.h"
#include "monitor-output.h"
#include "monitor-stream.h"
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


/* When stopped by a signal, the lines not yet written are written for as
 * long as the reader keeps taking them, however slowly; a reader that has
 * taken nothing for this long is not waited for: the process must end. */
constexpr gint64 FINAL_WRITE_STALL_US = 1 * G_USEC_PER_SEC;

enum class monitor_end
{
  running,
  connection_closed,
  invalid_owner,
};

/* Which of the two handlers of the name watch ran last: each runs only
 * after the other (or first). */
enum class watch_call
{
  none,
  appeared,
  vanished,
};

/* The state of one run.  The name watch and the signal lines live on the
 * stream's thread, in the order the bus sent the messages; the main
 * thread only waits for the end and ends the run. */
struct monitor_state
{
  monitor_state (bool json) : output (monitor_on_output_event, this, json), json (json) {}

  monitor_output output;
  const bool json;
  std::string dest;
  std::string object_path; /* empty: signals from every path */
  monitor_stream *stream = nullptr;

  /* The stream's thread only. */
  bool watch_ready = false;      /* the first owner is known */
  watch_call last_call = watch_call::none;
  std::string watched_owner;     /* the watch's owner of the name, or empty */
  std::string owner;             /* the owner whose signals are printed, or empty */
  /* The match rule of the owner's signals, empty while the name has no
   * owner.  Only the two name-watch handlers change it. */
  std::string match_rule;
  bool over = false;             /* nothing more is read */
  g_unique<GString> line{ g_string_new (nullptr) };
  std::string invalid_owner;     /* escaped for the terminal */

  /* From the stream's thread to the main thread: how the stream ended
   * the run, monitor_end::running while it has not. */
  std::atomic<monitor_end> stream_end{ monitor_end::running };

  /* The main thread only. */
  monitor_end end = monitor_end::running;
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

  static gboolean monitor_on_output_event (gpointer user_data);
};

/* The line of a change of owner, in the output's order. */
void add_owner_line (monitor_state &state, const monitor_output::guard &held, const char *owner)
{
  g_unique<GString> line (g_string_new (nullptr));
  append_owner_line (line.get (), state.json, state.dest.c_str (), owner);
  state.output.add (held, line->str, line->len);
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
void format_signal_line (GString *line, const wire_message &message)
{
  append_safe (line, message.path);
  g_string_append (line, ": ");
  append_safe (line, message.interface);
  g_string_append_c (line, '.');
  append_safe (line, message.member);
  g_string_append_c (line, ' ');
  /* As append_peer_value prints the body, without making its value. */
  wire_append_body_text (line, message);
  g_string_append_c (line, '\n');
}

/* The same signal as {"sender", "path", "interface", "member", "type",
 * "data"}.  The names are written as they came: JSON output is for
 * programs, which need them exact, not for the terminal. */
void format_signal_json (GString *line, const wire_message &message)
{
  json_writer writer (line);
  writer.begin_object ();
  const struct
  {
    const char *member;
    const char *value;
  } names[] = {
    { "sender", message.sender },
    { "path", message.path },
    { "interface", message.interface },
    { "member", message.member },
  };
  for (const auto &name : names)
    {
      writer.member (name.member);
      writer.string_or_null (name.value);
    }
  write_body_members (writer, wire_message_body (message));
  writer.end_object ();
  writer.end_line ();
}

/* Asks the main thread to end the run; nothing more is read. */
void end_from_stream (monitor_state &state, monitor_end end)
{
  state.over = true;
  monitor_end running = monitor_end::running;
  state.stream_end.compare_exchange_strong (running, end);
  g_main_context_wakeup (nullptr);
}

/* The owner of a name is a unique name; only the bus's own name is owned
 * by the bus, under that name. */
bool is_owner_name (const char *name, const char *owner)
{
  return g_dbus_is_unique_name (owner) || (strcmp (owner, BUS_NAME) == 0 && strcmp (name, BUS_NAME) == 0);
}

/* The bus answered the AddMatch of a new owner, so its rule is in force:
 * the owner line may go out.  Whatever the answer, it ends the hold. */
void monitor_on_rule_in_force (const wire_message &, gpointer user_data)
{
  monitor_state &state = *static_cast<monitor_state *> (user_data);
  monitor_output::guard held = state.output.lock ();
  state.output.release (held);
}

void monitor_on_name_appeared (monitor_state &state, const char *name_owner)
{
  if (!is_owner_name (state.dest.c_str (), name_owner))
    {
      /* Only a peer that pretends to be a bus says such a thing. */
      g_text storage;
      state.invalid_owner = terminal_safe (name_owner, storage);
      end_from_stream (state, monitor_end::invalid_owner);
      return;
    }
  /* The watch calls the two handlers strictly in turn, and the vanished
   * handler clears the rule. */
  tool_assert (state.match_rule.empty ());

  /* Match by the owner's unique name: signals carry the sender's unique
   * name, never the well-known one. */
  g_text rule (state.object_path.empty ()
                   ? g_strdup_printf ("type='signal',sender='%s'", name_owner)
                   : g_strdup_printf ("type='signal',sender='%s',path='%s'", name_owner,
                                      state.object_path.c_str ()));
  state.match_rule = rule.get ();
  {
    /* The bus gets the rule after this; hold the owner line until it
     * answers, so that whoever reads the line and then makes the owner
     * emit sees the signal. */
    monitor_output::guard held = state.output.lock ();
    state.output.hold (held);
    add_owner_line (state, held, name_owner);
    state.owner = name_owner;
  }
  monitor_stream_call (state.stream, BUS_NAME, BUS_PATH, BUS_NAME, "AddMatch",
                       g_variant_new ("(s)", state.match_rule.c_str ()), monitor_on_rule_in_force, &state);
}

void monitor_on_name_vanished (monitor_state &state)
{
  {
    monitor_output::guard held = state.output.lock ();
    add_owner_line (state, held, nullptr);
    state.owner.clear ();
  }
  if (!state.match_rule.empty ())
    {
      monitor_stream_call (state.stream, BUS_NAME, BUS_PATH, BUS_NAME, "RemoveMatch",
                           g_variant_new ("(s)", state.match_rule.c_str ()), nullptr, nullptr);
      state.match_rule.clear ();
    }
}

/* The watch's word that the name has an owner, or none (owner nullptr);
 * said once for each change, the two in turn. */
void watch_appeared (monitor_state &state, const char *owner)
{
  state.watched_owner = owner;
  if (state.last_call == watch_call::appeared)
    return;
  state.last_call = watch_call::appeared;
  monitor_on_name_appeared (state, owner);
}

void watch_vanished (monitor_state &state)
{
  state.watched_owner.clear ();
  if (state.last_call == watch_call::vanished)
    return;
  state.last_call = watch_call::vanished;
  monitor_on_name_vanished (state);
}

/* The rule of the name's changes of owner, sent by the bus. */
std::string owner_change_rule (const std::string &name)
{
  return "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
         "member='NameOwnerChanged',path='/org/freedesktop/DBus',arg0='"
         + name + "'";
}

/* NameOwnerChanged of the watched name, from the bus: moves the watch to
 * the new owner. */
void follow_owner (monitor_state &state, const wire_message &message)
{
  const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  if (!state.watch_ready || !read_name_owner_changed (message, name, old_owner, new_owner) || state.dest != name)
    return;
  if (old_owner[0] != '\0' && !state.watched_owner.empty ())
    watch_vanished (state);
  if (!state.over && new_owner[0] != '\0')
    watch_appeared (state, new_owner);
}

/* The answer to GetNameOwner: the first owner, or none. */
void monitor_on_first_owner (const wire_message &reply, gpointer user_data)
{
  monitor_state &state = *static_cast<monitor_state *> (user_data);
  if (state.over)
    return;
  const char *owner = nullptr;
  if (reply.type == wire_type::method_return && reply.body != nullptr
      && g_variant_is_of_type (reply.body, G_VARIANT_TYPE ("(s)")))
    g_variant_get (reply.body, "(&s)", &owner);
  state.watch_ready = true;
  if (owner != nullptr)
    watch_appeared (state, owner);
  else
    watch_vanished (state);
}

void ask_first_owner (monitor_state &state)
{
  monitor_stream_call (state.stream, BUS_NAME, BUS_PATH, BUS_NAME, "GetNameOwner",
                       g_variant_new ("(s)", state.dest.c_str ()), monitor_on_first_owner, &state);
}

/* The bus's answer to the start of an owner.  Started or running already,
 * the owner is asked for; an error (no service file, a unique name) does
 * not mean there is no owner, so it is asked for too. */
void monitor_on_owner_started (const wire_message &reply, gpointer user_data)
{
  monitor_state &state = *static_cast<monitor_state *> (user_data);
  if (state.over)
    return;
  if (reply.type == wire_type::method_return)
    {
      guint32 result = 0;
      if (reply.body == nullptr || !g_variant_is_of_type (reply.body, G_VARIANT_TYPE ("(u)")))
        {
          ask_first_owner (state);
          return;
        }
      g_variant_get (reply.body, "(u)", &result);
      if (result != 1 /* started */ && result != 2 /* already running */)
        {
          state.watch_ready = true;
          watch_vanished (state);
          return;
        }
    }
  ask_first_owner (state);
}

const char PEER_INTERFACE[] = "org.freedesktop.DBus.Peer";

/* The machine's id, as the bus knows it, or empty. */
std::string machine_id ()
{
  for (const char *file : { "/var/lib/dbus/machine-id", "/etc/machine-id" })
    {
      g_text contents;
      if (g_file_get_contents (file, out_ptr (contents), nullptr, nullptr))
        {
          std::string id = g_strstrip (contents.get ());
          if (!id.empty ())
            return id;
        }
    }
  return {};
}

/* A call to the monitor's own connection, which has no objects: it
 * answers the peer interface that every connection has, and tells
 * anything else that there is no such thing.  A Ping is answered once
 * every message before it has been read. */
void answer_call (monitor_state &state, const wire_message &call)
{
  if ((call.flags & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) != 0)
    return;
  /* Only a call meant for this connection gets an answer; one for
   * someone else (an eavesdropping rule, a bus that over-delivers) is
   * never answered.  A peer at the other end of the socket may name no
   * destination at all. */
  if (call.destination != nullptr
      && g_strcmp0 (call.destination, monitor_stream_unique_name (state.stream)) != 0)
    return;
  const bool no_arguments = call.signature == nullptr || call.signature[0] == '\0';
  if (g_strcmp0 (call.interface, PEER_INTERFACE) == 0 && no_arguments
      && g_strcmp0 (call.member, "Ping") == 0)
    monitor_stream_reply (state.stream, call, nullptr, nullptr, nullptr);
  else if (g_strcmp0 (call.interface, PEER_INTERFACE) == 0 && no_arguments
           && g_strcmp0 (call.member, "GetMachineId") == 0)
    {
      std::string id = machine_id ();
      if (id.empty ())
        monitor_stream_reply (state.stream, call, "org.freedesktop.DBus.Error.Failed",
                              "The machine id cannot be read", nullptr);
      else
        monitor_stream_reply (state.stream, call, nullptr, nullptr, g_variant_new ("(s)", id.c_str ()));
    }
  else
    {
      g_text text (g_strdup_printf ("No such interface “%s” on object at path %s",
                                    call.interface != nullptr ? call.interface : "(null)",
                                    call.path != nullptr ? call.path : "(null)"));
      monitor_stream_reply (state.stream, call, "org.freedesktop.DBus.Error.UnknownMethod", text.get (),
                            nullptr);
    }
}

/* Every message the stream's connection receives, but the replies to its
 * own calls: the owner's signals are printed as they are read, and a
 * reader that stalls stops the reading itself. */
bool monitor_on_message (const wire_message &message, gpointer user_data)
{
  monitor_state &state = *static_cast<monitor_state *> (user_data);
  if (state.over)
    return false;
  if (message.type == wire_type::method_call)
    answer_call (state, message);
  if (message.type != wire_type::signal)
    return true;

  monitor_output::guard held = state.output.lock ();
  state.output.wait_for_room (held);
  if (!state.output.open (held))
    return false;
  if (!state.owner.empty () && state.owner == (message.sender != nullptr ? message.sender : "")
      && (state.object_path.empty () || state.object_path == (message.path != nullptr ? message.path : "")))
    {
      held.unlock ();
      GString *line = state.line.get ();
      g_string_truncate (line, 0);
      if (state.json)
        format_signal_json (line, message);
      else
        format_signal_line (line, message);
      held.lock ();
      state.output.add (held, line->str, line->len);
    }
  held.unlock ();

  follow_owner (state, message);
  return !state.over;
}

void monitor_on_stream_end (const GError *error, gpointer user_data)
{
  if (error != nullptr)
    end_from_stream (*static_cast<monitor_state *> (user_data), monitor_end::connection_closed);
}

void monitor_quit_when_written (monitor_state &state)
{
  if (state.output.drained () || state.output.failure () != 0)
    state.done = true;
}

/* Ends the run: what was printed so far is written, then the loop quits. */
void monitor_end_run (monitor_state &state, monitor_end end)
{
  if (state.end != monitor_end::running)
    return;
  state.end = end;
  state.output.close ();
  monitor_quit_when_written (state);
}

/* The output failed, or it was closed and is now all written. */
gboolean monitor_state::monitor_on_output_event (gpointer user_data)
{
  monitor_state &state = *static_cast<monitor_state *> (user_data);
  if (int error_number = state.output.failure ())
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
  stop.state->output.finish (FINAL_WRITE_STALL_US);
  end_as_stopped (stop.request);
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
 * names an impossible owner.  The stream's reader sees the changes of
 * owner in the same stream as the signals, so the owner lines and the
 * signal lines come out in the bus's order.  Returns whether all went
 * well (never). */
bool monitor_follow (monitor_stream_holder stream)
{
  monitor_state state (monitor_json);
  state.dest = monitor_dest;
  if (monitor_object_path != nullptr)
    state.object_path = monitor_object_path;
  state.stream = stream.get ();
  state.output.watch_reader ();
  for (monitor_state::stop_watch &stop : state.stop_watches)
    stop.source = add_stop_request_watch (stop.request, monitor_on_stop_request, &stop);

  /* The name's changes of owner first, then the start of an owner if it
   * has none, then the question of who owns it: the bus answers in that
   * order, and every change after the answer comes behind it. */
  /* What is shown of the names is made safe for the terminal; the names
   * themselves are taken as GDBus takes them. */
  monitor_stream_set_names (state.stream, wire_names::as_they_come);
  /* A signal's line is printed from its bytes: only the bus's own
   * signals and the JSON lines need the body as a value. */
  monitor_stream_defer_bodies (state.stream);
  monitor_stream_start (state.stream, monitor_on_message, monitor_on_stream_end, &state);
  monitor_stream_call (state.stream, BUS_NAME, BUS_PATH, BUS_NAME, "AddMatch",
                       g_variant_new ("(s)", owner_change_rule (state.dest).c_str ()), nullptr, nullptr);
  monitor_stream_call (state.stream, BUS_NAME, BUS_PATH, BUS_NAME, "StartServiceByName",
                       g_variant_new ("(su)", monitor_dest, 0u), monitor_on_owner_started, &state);

  while (!state.done)
    {
      g_main_context_iteration (nullptr, TRUE);
      monitor_end end = state.stream_end.load ();
      if (end != monitor_end::running)
        monitor_end_run (state, end);
    }

  for (monitor_state::stop_watch &stop : state.stop_watches)
    if (stop.source != 0)
      g_source_remove (stop.source);
  /* Closing the output first lets a reading that waits for room go on;
   * no handler runs once the stream is gone. */
  state.output.close ();
  stream.reset ();
  state.stream = nullptr;
  state.output.stop ();

  if (state.end == monitor_end::connection_closed)
    g_printerr (_("Error: The connection to the bus was closed\n"));
  else if (state.end == monitor_end::invalid_owner)
    g_printerr (_("Error: The bus gave %s as the owner of %s, which is not a unique name\n"),
                state.invalid_owner.c_str (), monitor_dest);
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

/* Only a bus gives a connection a unique name; a peer's connection has
 * nothing to monitor. */
bool check_bus_connection (const char *unique_name)
{
  if (unique_name != nullptr)
    return true;
  g_printerr (_("Error: can’t monitor a non-message-bus connection\n"));
  return false;
}

/* The signal monitor's connection: the process's only one, opened here
 * and not by the front end, so that whoever looks for the monitor's
 * connection by its process finds this one.  What the socket's own reader
 * cannot open, GDBus tries, so that a failure is told in GDBus's words.
 * Reports the failure and returns nullptr when neither can. */
monitor_stream *open_signal_stream ()
{
  g_unique<GError> error;
  g_text address (endpoint_address (out_ptr (error)));
  monitor_stream *stream = nullptr;
  if (address)
    stream = monitor_stream_open (address.get (), out_ptr (error), stream_fallback::any_failure);
  if (stream == nullptr)
    report_connection_failure (error.get ());
  return stream;
}

bool monitor_signals_work ()
{
  monitor_stream_holder stream (open_signal_stream ());
  if (!stream)
    return false;
  if (!check_bus_connection (monitor_stream_unique_name (stream.get ())))
    return false;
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
  return monitor_follow (std::move (stream));
}

/* The signal monitor opens its own connection (the front end opens none
 * for it); the bus-wide one works on the front end's. */
bool monitor_connects_itself ()
{
  return !monitoring_whole_bus ();
}

bool monitor_work (handler_context &context)
{
  if (context.connection == nullptr)
    return monitor_signals_work ();
  if (!check_bus_connection (g_dbus_connection_get_unique_name (context.connection)))
    return false;
  return monitor_bus_work (context.connection);
}

}  // namespace

const command_handler monitor_command = {
  monitor_entries, nullptr, N_("Monitor a remote object."),
  nullptr, monitor_work, monitor_complete, monitor_check_options, monitor_connects_itself,
};
