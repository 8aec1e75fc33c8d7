/* The bus-wide monitor.
 *
 * The monitor's messages come on a connection of their own (a
 * monitor_stream), which becomes a monitor with BecomeMonitor, or, where
 * the bus refuses that, eavesdrops with AddMatch.  Everything about a
 * message happens on the stream's thread, in the order the bus sent the
 * messages: following the owner of --dest (its NameOwnerChanged comes in
 * the same stream, so the owner's first message after the change is
 * already matched against the new owner), the narrowing, the reply times,
 * the summary, the capture and the line.  Lines go through a
 * monitor_output, whose back-pressure stops the reading while the reader
 * of standard output lags.  The main thread only starts the monitor and
 * ends it. */
#include "monitor-bus.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <glib/gi18n.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bus-names.h"
#include "connection-options.h"
#include "console-streams.h"
#include "front-end.h"
#include "gutil.h"
#include "monitor-capture.h"
#include "monitor-lines.h"
#include "monitor-output.h"
#include "monitor-stats.h"
#include "monitor-stream.h"
#include "standard-output.h"
#include "terminal-text.h"

namespace {

const char MONITORING_INTERFACE[] = "org.freedesktop.DBus.Monitoring";
const char MATCH_RULE_INVALID[] = "org.freedesktop.DBus.Error.MatchRuleInvalid";

/* As the signal monitor: when stopped, the lines not yet written are
 * written for as long as the reader keeps taking them. */
constexpr gint64 FINAL_WRITE_STALL_US = 1 * G_USEC_PER_SEC;
/* At the end of a run that nothing stopped (--limit, the bus gone), the
 * lines are the result: a reader that pauses is waited for, within
 * reason. */
constexpr gint64 RESULT_WRITE_STALL_US = (gint64) 3600 * G_USEC_PER_SEC;

enum class run_end
{
  running,
  limit_reached,
  stopped,           /* by a stop request */
  failed,            /* end_message says why (already made for standard error) */
  connection_closed,
  output_failed,
};

enum class phase
{
  subscribing,
  running,
  over,
};

struct bus_monitor
{
  bus_monitor (const bus_monitor_options &options, GSourceFunc on_output_event)
      : options (options), output (on_output_event, this, options.json)
  {}

  const bus_monitor_options &options;
  monitor_output output;
  monitor_stream *stream = nullptr;
  monitor_capture *capture = nullptr;
  /* What BecomeMonitor is given, and AddMatch where it is refused. */
  std::vector<std::string> rules;
  std::string header;
  gint64 started_us = 0;

  /* The stream's thread only. */
  phase stage = phase::subscribing;
  std::string owner; /* of options.dest, empty while it has none */
  message_formatter formatter;
  g_unique<GString> line{ g_string_sized_new (4096) };
  pending_calls pending;
  monitor_stats stats;
  gint64 shown = 0;
  std::string monitor_refusal; /* the bus's text when it refused BecomeMonitor */
  std::size_t matches_waiting = 0;
  bool owner_known = false; /* the bus has answered who the first owner is */

  /* While the bus's answer to a call of the start is awaited: when it is
   * due (monotonic µs) and the call's name; 0 once subscribed.  Set on
   * either thread, read by the main thread's watch. */
  std::atomic<gint64> answer_due_us{ 0 };
  std::atomic<const char *> awaited_call{ nullptr };

  /* Set once, from any thread; the main thread ends the run. */
  std::mutex end_mutex;
  run_end end = run_end::running;
  std::string end_message;
  stop_request stop = stop_request::interrupt;
};

/* Asks the main thread to end the run, unless it is ending already. */
void end_run (bus_monitor &monitor, run_end end, std::string message = {})
{
  {
    std::lock_guard<std::mutex> locked (monitor.end_mutex);
    if (monitor.end != run_end::running)
      return;
    monitor.end = end;
    monitor.end_message = std::move (message);
  }
  g_main_context_wakeup (nullptr);
}

run_end current_end (bus_monitor &monitor)
{
  std::lock_guard<std::mutex> locked (monitor.end_mutex);
  return monitor.end;
}

/* A call of the start is sent: the bus has the tool's usual time to
 * answer it, as every other call of the tool. */
void await_answer (bus_monitor &monitor, const char *member)
{
  monitor.awaited_call.store (member);
  monitor.answer_due_us.store (g_get_monotonic_time () + TOOL_CALL_TIMEOUT_MS * G_GINT64_CONSTANT (1000));
}

/* On the main thread, until the subscription stands: ends a run whose
 * bus leaves a call of the start unanswered, which would otherwise wait
 * for ever without a line. */
gboolean on_answer_watch (gpointer user_data)
{
  bus_monitor &monitor = *static_cast<bus_monitor *> (user_data);
  const gint64 due = monitor.answer_due_us.load ();
  if (due == 0)
    return G_SOURCE_REMOVE;
  if (g_get_monotonic_time () < due)
    return G_SOURCE_CONTINUE;
  g_text message (g_strdup_printf (_("Error: The bus did not answer %s: %s\n"), monitor.awaited_call.load (),
                                   g_dgettext ("glib20", "Timeout was reached")));
  end_run (monitor, run_end::failed, message.get ());
  return G_SOURCE_REMOVE;
}

/* "NAME: MESSAGE" of an error reply, safe for the terminal. */
std::string bus_error_text (const wire_message &reply)
{
  std::string text = reply.error_name != nullptr ? reply.error_name : "";
  const char *message = nullptr;
  if (reply.body != nullptr && g_variant_n_children (reply.body) > 0)
    {
      g_ref<GVariant> first = adopt_ref (g_variant_get_child_value (reply.body, 0));
      if (g_variant_is_of_type (first.get (), G_VARIANT_TYPE_STRING))
        message = g_variant_get_string (first.get (), nullptr);
    }
  if (message != nullptr)
    text.append (": ").append (message);
  /* Some of the bus's texts end in a line feed of their own. */
  while (!text.empty () && g_ascii_isspace (text.back ()))
    text.pop_back ();
  g_text storage;
  return terminal_safe_message (text.c_str (), storage);
}

/* The same for an error of GDBus's own call, without GDBus's prefix. */
std::string gerror_text (GError *error)
{
  g_text remote_name (g_dbus_error_get_remote_error (error));
  g_dbus_error_strip_remote_error (error);
  std::string text = remote_name ? std::string (remote_name.get ()) + ": " + error->message : error->message;
  while (!text.empty () && g_ascii_isspace (text.back ()))
    text.pop_back ();
  g_text storage;
  return terminal_safe_message (text.c_str (), storage);
}

/* Writes an owner line where the message lines go: standard output, or
 * standard error when only the capture is written. */
void add_owner_line (bus_monitor &monitor, const char *owner)
{
  g_unique<GString> text (g_string_new (nullptr));
  append_owner_line (text.get (), monitor.options.json, monitor.options.dest, owner);
  if (monitor.options.quiet)
    {
      g_printerr ("%s", text->str);
      return;
    }
  monitor_output::guard held = monitor.output.lock ();
  monitor.output.add (held, text->str, text->len);
}

/* The bus accepted the subscription: the header, then the first owner. */
void begin_monitoring (bus_monitor &monitor, const char *note)
{
  monitor.stage = phase::running;
  monitor.answer_due_us.store (0);
  if (note != nullptr)
    g_printerr ("%s", note);
  if (monitor.options.json || monitor.options.quiet)
    g_printerr ("%s", monitor.header.c_str ());
  else
    {
      monitor_output::guard held = monitor.output.lock ();
      monitor.output.add (held, monitor.header.data (), monitor.header.size ());
    }
  if (monitor.options.dest != nullptr)
    add_owner_line (monitor, monitor.owner.empty () ? nullptr : monitor.owner.c_str ());
}

void on_eavesdrop_reply (const wire_message &reply, gpointer user_data)
{
  bus_monitor &monitor = *static_cast<bus_monitor *> (user_data);
  if (monitor.stage != phase::subscribing)
    return;
  if (reply.type == wire_type::error)
    {
      monitor.stage = phase::over;
      g_text message (g_strdup_printf (_("Error: The bus refused BecomeMonitor (%s) and AddMatch with "
                                         "eavesdrop='true' (%s)\n"),
                                       monitor.monitor_refusal.c_str (), bus_error_text (reply).c_str ()));
      end_run (monitor, run_end::failed, message.get ());
      return;
    }
  if (--monitor.matches_waiting > 0)
    return;
  g_text note (g_strdup_printf (_("Note: The bus refused BecomeMonitor (%s); eavesdropping instead, "
                                  "so the bus's policy decides what arrives (on a standard system "
                                  "bus: signals, and messages to or from this user)\n"),
                                monitor.monitor_refusal.c_str ()));
  begin_monitoring (monitor, note.get ());
}

void on_become_monitor_reply (const wire_message &reply, gpointer user_data)
{
  bus_monitor &monitor = *static_cast<bus_monitor *> (user_data);
  if (reply.type != wire_type::error)
    {
      begin_monitoring (monitor, nullptr);
      return;
    }
  std::string text = bus_error_text (reply);
  if (g_strcmp0 (reply.error_name, MATCH_RULE_INVALID) == 0 && !monitor.rules.empty ())
    {
      monitor.stage = phase::over;
      end_run (monitor, run_end::failed, "Error: " + text + "\n");
      return;
    }
  /* Not allowed to be a monitor (another user on the system bus, or a bus
   * without monitors): eavesdrop on what the policy lets through. */
  monitor.monitor_refusal = text;
  std::vector<std::string> eavesdrop_rules;
  if (monitor.rules.empty ())
    eavesdrop_rules.push_back ("eavesdrop='true'");
  for (const std::string &rule : monitor.rules)
    eavesdrop_rules.push_back ("eavesdrop='true'," + rule);
  monitor.matches_waiting = eavesdrop_rules.size ();
  await_answer (monitor, "AddMatch");
  for (const std::string &rule : eavesdrop_rules)
    monitor_stream_call (monitor.stream, BUS_NAME, BUS_PATH, BUS_NAME, "AddMatch",
                         g_variant_new ("(s)", rule.c_str ()), on_eavesdrop_reply, &monitor);
}

void become_monitor (bus_monitor &monitor)
{
  GVariantBuilder rules;
  g_variant_builder_init (&rules, G_VARIANT_TYPE_STRING_ARRAY);
  for (const std::string &rule : monitor.rules)
    g_variant_builder_add (&rules, "s", rule.c_str ());
  await_answer (monitor, "BecomeMonitor");
  monitor_stream_call (monitor.stream, BUS_NAME, BUS_PATH, MONITORING_INTERFACE, "BecomeMonitor",
                       g_variant_new ("(asu)", &rules, 0u), on_become_monitor_reply, &monitor);
}

/* The changes of owner of name.  No sender: dbus-broker does not match
 * the bus's own name as a monitor's sender; the sender is checked on each
 * message instead. */
std::string owner_change_rule (const char *name)
{
  return std::string ("type='signal',interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") + name
         + "'";
}

void on_owner_rule (const wire_message &, gpointer)
{
}

bool is_from_bus (const wire_message &message)
{
  return g_strcmp0 (message.sender, BUS_NAME) == 0 && g_strcmp0 (message.path, BUS_PATH) == 0
         && g_strcmp0 (message.interface, BUS_NAME) == 0;
}

/* NameOwnerChanged from the bus: follows the owner of --dest and forgets
 * the calls of connections that leave. */
void follow_owners (bus_monitor &monitor, const wire_message &message, bool announce)
{
  const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  if (!read_name_owner_changed (message, name, old_owner, new_owner))
    return;
  if (name[0] == ':' && new_owner[0] == '\0')
    monitor.pending.forget_peer (name);
  if (monitor.options.dest == nullptr || strcmp (name, monitor.options.dest) != 0)
    return;
  if (!monitor.owner.empty ())
    {
      monitor.owner.clear ();
      if (announce)
        add_owner_line (monitor, nullptr);
    }
  if (new_owner[0] != '\0')
    {
      monitor.owner = new_owner;
      if (announce)
        add_owner_line (monitor, new_owner);
    }
}

/* Whether the message goes to or comes from the owner of --dest. */
bool concerns_dest (const bus_monitor &monitor, const wire_message &message)
{
  const char *dest = monitor.options.dest;
  if (dest == nullptr)
    return true;
  if (message.destination != nullptr
      && (strcmp (message.destination, dest) == 0 || monitor.owner == message.destination))
    return true;
  return message.sender != nullptr && !monitor.owner.empty () && monitor.owner == message.sender;
}

/* The bus's word to the monitor's own connection that it lost its name
 * in becoming a monitor: about the monitor, not the bus. */
bool is_own_name_lost (const bus_monitor &monitor, const wire_message &message)
{
  return message.type == wire_type::signal && g_strcmp0 (message.member, "NameLost") == 0
         && is_from_bus (message)
         && g_strcmp0 (message.destination, monitor_stream_unique_name (monitor.stream)) == 0;
}

bool on_stream_message (const wire_message &message, gpointer user_data)
{
  bus_monitor &monitor = *static_cast<bus_monitor *> (user_data);
  /* Between the first owner's answer and the subscription, changes of
   * owner still count, unannounced: the header and the owner then in
   * place come first. */
  if (monitor.stage == phase::subscribing && monitor.owner_known)
    follow_owners (monitor, message, false);
  if (monitor.stage != phase::running || is_own_name_lost (monitor, message))
    return true;
  follow_owners (monitor, message, true);

  const bool is_reply = message.type == wire_type::method_return || message.type == wire_type::error;
  pending_calls::call call;
  const bool call_seen = is_reply && monitor.pending.take (message.destination, message.reply_serial, call);
  bool shown = concerns_dest (monitor, message);
  /* With --dest the path is the monitor's to check: a reply has none,
   * and belongs to the object of its call. */
  if (shown && monitor.options.dest != nullptr && monitor.options.object_path != nullptr)
    shown = is_reply ? call_seen : g_strcmp0 (message.path, monitor.options.object_path) == 0;
  if (!shown)
    return true;

  const gint64 reply_time_us = call_seen ? message.monotonic_time_us - call.time_us : -1;
  std::size_t row = 0;
  if (monitor.options.stats)
    {
      if (call_seen)
        monitor.stats.count_reply (call.row, message.type == wire_type::error, reply_time_us);
      else
        row = monitor.stats.count_message (message);
    }
  if (message.type == wire_type::method_call && (message.flags & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) == 0)
    monitor.pending.add (message.sender, message.serial, message.destination, message.monotonic_time_us, row);

  if (monitor.capture != nullptr && !monitor_capture_write (monitor.capture, message))
    {
      end_run (monitor, run_end::failed, _("Error: Writing the capture failed\n"));
      return false;
    }
  if (!monitor.options.quiet)
    {
      GString *line = monitor.line.get ();
      g_string_truncate (line, 0);
      if (monitor.options.json)
        {
          wire_message_body (message);
          append_message_json (line, monitor.formatter, message, reply_time_us);
        }
      else
        append_message_line (line, monitor.formatter, message, reply_time_us);
      monitor_output::guard held = monitor.output.lock ();
      monitor.output.wait_for_room (held);
      if (!monitor.output.open (held))
        return false;
      monitor.output.add (held, line->str, line->len);
    }
  if (monitor.options.limit > 0 && ++monitor.shown >= monitor.options.limit)
    {
      monitor.stage = phase::over;
      end_run (monitor, run_end::limit_reached);
      return false;
    }
  return true;
}

void on_stream_end (const GError *error, gpointer user_data)
{
  if (error != nullptr)
    end_run (*static_cast<bus_monitor *> (user_data), run_end::connection_closed);
}

gboolean on_output_event (gpointer user_data)
{
  bus_monitor &monitor = *static_cast<bus_monitor *> (user_data);
  if (monitor.output.failure () != 0)
    end_run (monitor, run_end::output_failed);
  return G_SOURCE_CONTINUE;
}

struct stop_watch
{
  bus_monitor *monitor;
  stop_request request;
  guint source;
};

gboolean on_stop_request (gpointer user_data)
{
  auto &watch = *static_cast<stop_watch *> (user_data);
  {
    std::lock_guard<std::mutex> locked (watch.monitor->end_mutex);
    if (watch.monitor->end == run_end::running)
      watch.monitor->stop = watch.request;
  }
  end_run (*watch.monitor, run_end::stopped);
  return G_SOURCE_CONTINUE;
}

/* While a stopped run waits for the stream's thread and the capture's
 * last writes: a reader of the capture that has taken nothing for the
 * final stall is not waited for, as with the lines. */
class capture_watchdog
{
public:
  capture_watchdog (monitor_capture *capture, stop_request request)
  {
    if (capture != nullptr)
      thread_ = std::thread ([this, capture, request] {
        std::unique_lock<std::mutex> locked (mutex_);
        while (!done_)
          {
            if (monitor_capture_stalled (capture, FINAL_WRITE_STALL_US))
              end_as_stopped (request);
            wake_.wait_for (locked, std::chrono::milliseconds (50));
          }
      });
  }
  ~capture_watchdog ()
  {
    {
      std::lock_guard<std::mutex> locked (mutex_);
      done_ = true;
    }
    wake_.notify_one ();
    if (thread_.joinable ())
      thread_.join ();
  }

private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

/* The rules that the bus is given. */
std::vector<std::string> subscription_rules (const bus_monitor_options &options)
{
  std::vector<std::string> rules;
  std::string path_rule;
  /* Without --dest the bus narrows to the path; with it, the monitor
   * does, so that the replies to the object's calls stay in view. */
  if (options.object_path != nullptr && options.dest == nullptr)
    path_rule = std::string ("path='") + options.object_path + "'";
  if (options.rules != nullptr)
    for (char **rule = options.rules; *rule != nullptr; rule++)
      rules.push_back (path_rule.empty () ? std::string (*rule) : std::string (*rule) + "," + path_rule);
  else if (!path_rule.empty ())
    rules.push_back (path_rule);
  return rules;
}

/* The bus's own word on each rule, asked on the ordinary connection:
 * a rule it rejects is reported with its text before anything is shown. */
bool check_rules (GDBusConnection *connection, const std::vector<std::string> &rules)
{
  for (const std::string &rule : rules)
    {
      g_unique<GError> error;
      g_ref<GVariant> reply = adopt_ref (g_dbus_connection_call_sync (
          connection, BUS_NAME, BUS_PATH, BUS_NAME, "AddMatch", g_variant_new ("(s)", rule.c_str ()),
          nullptr, G_DBUS_CALL_FLAGS_NONE, TOOL_CALL_TIMEOUT_MS, nullptr, out_ptr (error)));
      if (!reply)
        {
          g_text storage;
          g_printerr (_("Error: The bus refused the match rule %s: %s\n"), terminal_safe (rule.c_str (), storage),
                      gerror_text (error.get ()).c_str ());
          return false;
        }
      reply = adopt_ref (g_dbus_connection_call_sync (connection, BUS_NAME, BUS_PATH, BUS_NAME, "RemoveMatch",
                                                      g_variant_new ("(s)", rule.c_str ()), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, TOOL_CALL_TIMEOUT_MS, nullptr,
                                                      nullptr));
    }
  return true;
}

/* Asks the bus to start an owner of name if it has none, as the signal
 * monitor's watch does. */
void start_owner (GDBusConnection *connection, const char *name)
{
  if (g_dbus_is_unique_name (name))
    return;
  g_ref<GVariant> started = adopt_ref (g_dbus_connection_call_sync (
      connection, BUS_NAME, BUS_PATH, BUS_NAME, "StartServiceByName", g_variant_new ("(su)", name, 0u),
      G_VARIANT_TYPE ("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
}

/* The first owner, asked on the monitor's own connection while it is
 * still an ordinary one, after a rule for the name's changes: every
 * change after the answer reaches the stream, before and after the
 * connection becomes a monitor. */
void on_first_owner (const wire_message &reply, gpointer user_data)
{
  bus_monitor &monitor = *static_cast<bus_monitor *> (user_data);
  const char *owner = nullptr;
  if (reply.type == wire_type::method_return && reply.body != nullptr
      && g_variant_is_of_type (reply.body, G_VARIANT_TYPE ("(s)")))
    g_variant_get (reply.body, "(&s)", &owner);
  monitor.owner = owner != nullptr ? owner : "";
  monitor.owner_known = true;
  become_monitor (monitor);
}

std::string make_header (const bus_monitor_options &options)
{
  std::string header = "Monitoring ";
  if (options.rules == nullptr)
    header += "all messages";
  else
    {
      header += "messages that match ";
      for (char **rule = options.rules; *rule != nullptr; rule++)
        {
          g_text storage;
          if (rule != options.rules)
            header += " or ";
          header += terminal_safe (*rule, storage);
        }
    }
  if (options.object_path != nullptr)
    header += std::string (" on object ") + options.object_path;
  if (options.dest != nullptr)
    header += std::string (" to and from ") + options.dest;
  return header + "\n";
}

void print_stats (bus_monitor &monitor)
{
  g_unique<GString> text (g_string_new (nullptr));
  gint64 elapsed_us = g_get_monotonic_time () - monitor.started_us;
  if (monitor.options.json)
    monitor.stats.append_json (text.get (), elapsed_us);
  else
    monitor.stats.append_table (text.get (), elapsed_us);
  g_printerr ("%s", text->str);
}

}  // namespace

bool monitor_whole_bus (GDBusConnection *connection, const bus_monitor_options &options)
{
  bus_monitor monitor (options, on_output_event);
  monitor.rules = subscription_rules (options);
  if (!check_rules (connection, monitor.rules))
    return false;
  /* NameOwnerChanged of the name must reach the monitor whatever the
   * rules let through; the bus's own name never changes owner. */
  if (options.dest != nullptr && !monitor.rules.empty () && strcmp (options.dest, BUS_NAME) != 0)
    monitor.rules.push_back (owner_change_rule (options.dest));
  monitor.header = make_header (options);
  monitor.formatter.utf8_arrow = g_get_charset (nullptr);

  g_unique<GError> error;
  if (options.capture_path != nullptr)
    {
      monitor.capture = monitor_capture_open (options.capture_path, out_ptr (error));
      if (monitor.capture == nullptr)
        {
          g_text storage;
          g_printerr (_("Error: Cannot write the capture %s: %s\n"), terminal_safe (options.capture_path, storage),
                      error->message);
          return false;
        }
    }
  if (options.dest != nullptr)
    start_owner (connection, options.dest);

  g_text address (endpoint_address (out_ptr (error)));
  monitor_stream_holder stream;
  if (address)
    stream.reset (monitor_stream_open (address.get (), out_ptr (error)));
  if (!stream)
    {
      report_connection_failure (error.get ());
      monitor_capture_close (monitor.capture);
      return false;
    }
  monitor.stream = stream.get ();
  if (!options.quiet)
    monitor.output.watch_reader ();

  stop_watch stop_watches[] = { { &monitor, stop_request::interrupt, 0 },
                                { &monitor, stop_request::terminate, 0 },
                                { &monitor, stop_request::hang_up, 0 } };
  for (stop_watch &watch : stop_watches)
    watch.source = add_stop_request_watch (watch.request, on_stop_request, &watch);

  monitor.started_us = g_get_monotonic_time ();
  /* Most lines are text, printed from the bytes: a value is made only
   * where one is looked at (JSON, the bus's own signals). */
  monitor_stream_defer_bodies (monitor.stream);
  monitor_stream_start (monitor.stream, on_stream_message, on_stream_end, &monitor);
  if (options.dest != nullptr)
    {
      /* Its answer does not matter: a bus that takes no rule leaves the
       * window open, no more. */
      monitor_stream_call (monitor.stream, BUS_NAME, BUS_PATH, BUS_NAME, "AddMatch",
                           g_variant_new ("(s)", owner_change_rule (options.dest).c_str ()), on_owner_rule, &monitor);
      await_answer (monitor, "GetNameOwner");
      monitor_stream_call (monitor.stream, BUS_NAME, BUS_PATH, BUS_NAME, "GetNameOwner",
                           g_variant_new ("(s)", options.dest), on_first_owner, &monitor);
    }
  else
    become_monitor (monitor);

  g_ref<GSource> answer_watch = adopt_ref (g_timeout_source_new (100));
  g_source_set_callback (answer_watch.get (), on_answer_watch, &monitor, nullptr);
  g_source_attach (answer_watch.get (), nullptr);
  while (current_end (monitor) == run_end::running)
    g_main_context_iteration (nullptr, TRUE);
  g_source_destroy (answer_watch.get ());

  for (stop_watch &watch : stop_watches)
    if (watch.source != 0)
      g_source_remove (watch.source);
  run_end end = current_end (monitor);
  bool captured;
  {
    std::unique_ptr<capture_watchdog> watchdog;
    if (end == run_end::stopped)
      watchdog = std::make_unique<capture_watchdog> (monitor.capture, monitor.stop);
    /* No handler runs once the stream is gone; closing the output first
     * lets one that waits for room go on. */
    monitor.output.close ();
    stream.reset ();
    monitor.stream = nullptr;
    captured = monitor_capture_close (monitor.capture);
    monitor.capture = nullptr;
  }
  bool written = monitor.output.finish (end == run_end::stopped ? FINAL_WRITE_STALL_US : RESULT_WRITE_STALL_US);
  int output_error = monitor.output.failure ();
  monitor.output.stop ();

  if (options.stats && monitor.stage != phase::subscribing)
    print_stats (monitor);
  if (output_error != 0)
    report_output_failure (output_error);
  if (end == run_end::failed)
    g_printerr ("%s", monitor.end_message.c_str ());
  else if (end == run_end::connection_closed)
    g_printerr (_("Error: The connection to the bus was closed\n"));
  else if (!captured)
    g_printerr (_("Error: Writing the capture failed\n"));
  if (end == run_end::stopped)
    end_as_stopped (monitor.stop);
  return end == run_end::limit_reached && written && output_error == 0 && captured;
}
