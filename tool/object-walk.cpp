/* The walk over a peer's object tree: the output in order, what is
 * fetched ahead of it, the calls and their time-outs, and the limits. */
#include "object-walk.h"

#include <cstring>
#include <deque>
#include <glib/gi18n.h>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gutil.h"
#include "introspection-xml.h"
#include "reply-clock.h"
#include "standard-output.h"
#include "tool-assert.h"
#include "walk-limits.h"

namespace {

/* How many calls a walk has outstanding at most: enough to hide the round
 * trip of each (GIO hands every call to its worker thread and back, about
 * half a millisecond here), and well below the 128 replies that the system
 * bus lets a connection wait for by default. */
constexpr unsigned CALLS_IN_FLIGHT_LIMIT = 16;

/* How much may be fetched ahead of the output.  A reply that stalls (a
 * peer that takes its whole time-out) holds the output at that object;
 * the walk goes on fetching what follows it, within these bounds, and
 * then waits for the stalled one.
 *
 * The count that matters is of the objects held ahead of the one to be
 * fetched: the output reaches an object before most of those held
 * further on.  A deep tree has many objects fetched early, when nothing
 * nearer was known, that the output reaches only much later; if they
 * filled the bound, the walk would go on one call at a time.  However
 * they lie, no more than HELD_LIMIT objects, and no more than
 * HELD_BYTES_LIMIT of their data, are held at once; the object the output
 * waits for is always fetched. */
constexpr std::size_t HELD_AHEAD_LIMIT = 256;
constexpr std::size_t HELD_LIMIT = 4 * HELD_AHEAD_LIMIT;
constexpr std::size_t HELD_BYTES_LIMIT = 32u << 20;

/* What an object's parsed data takes in memory for each byte of its
 * introspection XML (5 to 8 as measured with GIO 2.74). */
constexpr std::size_t PARSED_BYTES_PER_XML_BYTE = 8;

/* Where an object stands in the output: its child indices from the first
 * object, each as four bytes, most significant first, so that output
 * order is the byte order of the text (a prefix first), and comparing two
 * places deep in a tree is one memcmp. */
using position_t = std::string;

void append_index (position_t &position, std::size_t index)
{
  const std::uint32_t i = (std::uint32_t) index;
  const char bytes[4] = { (char) (i >> 24), (char) (i >> 16), (char) (i >> 8), (char) i };
  position.append (bytes, 4);
}

void set_last_index (position_t &position, std::size_t index)
{
  position.resize (position.size () - 4);
  append_index (position, index);
}

struct queued_call
{
  const char *interface;
  const char *method;
  g_ref<GVariant> parameters;
  const GVariantType *reply_type;
  /* nullptr for the object's Introspect call. */
  walk_reply_handler handler;
  unsigned first;
  unsigned second;
};

/* An object as the walk keeps it.  It is fetched ahead (by path, at the
 * place in the output where the look-ahead met it) until the output
 * claims it, or forgets it. */
struct walk_node final : walk_object, std::enable_shared_from_this<walk_node>
{
  /* Tells apart objects that the look-ahead placed alike. */
  std::uint64_t serial = 0;
  position_t position;
  /* The look-ahead has looked at children [0, scanned); scan_key is
   * position followed by scanned, the place of the next one. */
  std::size_t scanned = 0;
  position_t scan_key;
  std::size_t child_count = 0;
  /* The object whose child it was when the look-ahead fetched it. */
  std::uint64_t found_under = 0;
  /* Taken by the output, which prints it where it stands. */
  bool claimed = false;
  /* Out of every index: only calls in flight still hold it. */
  bool forgotten = false;
  unsigned calls_pending = 0;
  std::deque<queued_call> queued;
  std::size_t xml_length = 0;
  /* What it holds in memory, by estimate. */
  std::size_t bytes = 0;
  /* Membership of the walk's ordered indices. */
  bool in_held = false;
  bool in_frontier = false;
  bool in_callers = false;
};

struct by_position
{
  bool operator() (const walk_node *a, const walk_node *b) const
  {
    if (auto order = a->position <=> b->position; order != 0)
      return order < 0;
    return a->serial < b->serial;
  }
  /* A bare place comes before every object at that place. */
  using is_transparent = void;
  bool operator() (const walk_node *a, const position_t &b) const { return a->position < b; }
  bool operator() (const position_t &a, const walk_node *b) const { return a <= b->position; }
};

struct by_scan_key
{
  bool operator() (const walk_node *a, const walk_node *b) const
  {
    if (auto order = a->scan_key <=> b->scan_key; order != 0)
      return order < 0;
    return a->serial < b->serial;
  }
};

struct call_record
{
  object_walk *walk;
  std::shared_ptr<walk_node> node;
  queued_call call;
  std::uint64_t id;
  /* Its time ran out: what it brings now is of no use. */
  bool given_up = false;
};

/* One object being printed: its children are printed one by one. */
struct print_frame
{
  std::shared_ptr<walk_node> node;
  std::size_t next_child = 0;
  bool opened = false;
};

enum class walk_stop
{
  none,
  time_budget,     /* the walk ran out of time */
  connection_lost, /* the bus connection closed */
  output_failed,   /* standard output cannot be written any more */
};

}  // namespace

struct object_walk
{
  walk_settings settings;
  walk_transport transport;
  walk_client *client;
  walk_outcome outcome;
  g_ref<GCancellable> cancellable;
  reply_clock clock;
  std::unordered_map<std::uint64_t, std::unique_ptr<call_record>> calls;
  std::uint64_t next_call = 1;
  std::uint64_t next_serial = 1;

  /* The output's side: the objects being printed, and every path printed
   * as an object (or as its failure) so far. */
  std::vector<print_frame> frames;
  std::unordered_set<std::string> claimed;
  bool printing_done = false;

  /* The look-ahead's side: the objects fetched ahead, by path and in
   * order; the fetched objects whose children it has still to look at;
   * the objects with calls waiting to go out. */
  std::unordered_map<std::string, std::shared_ptr<walk_node>> ahead;
  std::set<walk_node *, by_position> held;
  std::size_t held_bytes = 0;
  std::set<walk_node *, by_scan_key> frontier;
  std::set<walk_node *, by_position> callers;

  walk_stop stopped = walk_stop::none;
  std::string lost_message;
  gint64 time_budget_end = G_MAXINT64;
  bool depth_reported = false;
  bool budget_reported = false;
};

namespace {

gint64 now (const object_walk &walk)
{
  return walk.transport.now (walk.transport);
}

/* The indices order objects by their places: an object leaves all of
 * them before its place or its state changes, and enters again after. */
void unindex (object_walk &walk, walk_node &node)
{
  if (node.in_held)
    {
      walk.held.erase (&node);
      walk.held_bytes -= node.bytes;
      node.in_held = false;
    }
  if (node.in_frontier)
    {
      walk.frontier.erase (&node);
      node.in_frontier = false;
    }
  if (node.in_callers)
    {
      walk.callers.erase (&node);
      node.in_callers = false;
    }
}

void index (object_walk &walk, walk_node &node)
{
  if (node.forgotten)
    return;
  node.scan_key = node.position;
  append_index (node.scan_key, node.scanned);
  if (!node.claimed)
    {
      walk.held.insert (&node);
      walk.held_bytes += node.bytes;
      node.in_held = true;
    }
  if (node.record.node && node.scanned < node.child_count)
    {
      walk.frontier.insert (&node);
      node.in_frontier = true;
    }
  if (!node.queued.empty ())
    {
      walk.callers.insert (&node);
      node.in_callers = true;
    }
}

/* The look-ahead moves on among an object's children: only its place in
 * the frontier changes. */
void set_scanned (object_walk &walk, walk_node &node, std::size_t scanned)
{
  if (node.in_frontier)
    {
      walk.frontier.erase (&node);
      node.in_frontier = false;
    }
  node.scanned = scanned;
  set_last_index (node.scan_key, scanned);
  if (!node.forgotten && node.record.node && scanned < node.child_count)
    {
      walk.frontier.insert (&node);
      node.in_frontier = true;
    }
}

/* Takes an object out of every index at once, with its data and the calls
 * it has not sent; its calls in flight come back to nothing. */
void forget (object_walk &walk, walk_node &node)
{
  /* The table of objects fetched ahead may hold the last reference. */
  std::shared_ptr<walk_node> keep = node.shared_from_this ();
  unindex (walk, node);
  node.forgotten = true;
  if (auto found = walk.ahead.find (node.record.path);
      found != walk.ahead.end () && found->second.get () == &node)
    walk.ahead.erase (found);
  node.queued.clear ();
  node.record.node.reset ();
  node.record.property_values.clear ();
  node.bytes = 0;
}

/* Moves an object to another place; a fetched one has its children looked
 * at again from there. */
void place (object_walk &walk, walk_node &node, const position_t &position, int level)
{
  unindex (walk, node);
  if (node.position != position)
    node.scanned = 0;
  node.position = position;
  node.level = level;
  index (walk, node);
}

void queue_call (object_walk &walk, walk_node &node, queued_call call)
{
  unindex (walk, node);
  node.calls_pending++;
  node.queued.push_back (std::move (call));
  index (walk, node);
}

std::shared_ptr<walk_node> new_node (object_walk &walk, const std::string &path,
                                     const position_t &position, int level, bool claimed)
{
  auto node = std::make_shared<walk_node> ();
  node->serial = walk.next_serial++;
  node->record.path = path;
  node->position = position;
  node->level = level;
  node->claimed = claimed;
  index (walk, *node);
  queue_call (walk, *node, { "org.freedesktop.DBus.Introspectable", "Introspect", {},
                             G_VARIANT_TYPE ("(s)"), nullptr, 0, 0 });
  return node;
}

/* Nothing more goes out; what is in flight is cancelled. */
void stop_walk (object_walk &walk, walk_stop reason, const char *message = nullptr)
{
  if (walk.stopped != walk_stop::none)
    return;
  walk.stopped = reason;
  if (message != nullptr)
    walk.lost_message = message;
  g_cancellable_cancel (walk.cancellable.get ());
}

bool out_of_time (object_walk &walk)
{
  if (walk.stopped == walk_stop::none && now (walk) >= walk.time_budget_end)
    stop_walk (walk, walk_stop::time_budget);
  return walk.stopped == walk_stop::time_budget;
}

/* The estimate of what an object holds: its parsed data and its property
 * values. */
void account (object_walk &walk, walk_node &node)
{
  std::size_t bytes = node.xml_length * PARSED_BYTES_PER_XML_BYTE;
  for (const g_ref<GHashTable> &values : node.record.property_values)
    if (values)
      {
        GHashTableIter iter;
        gpointer value = nullptr;
        g_hash_table_iter_init (&iter, values.get ());
        while (g_hash_table_iter_next (&iter, nullptr, &value))
          bytes += g_variant_get_size (static_cast<GVariant *> (value));
      }
  if (node.in_held)
    walk.held_bytes = walk.held_bytes - node.bytes + bytes;
  node.bytes = bytes;
}

void mark_failed (walk_node &node, std::string line, std::string message)
{
  node.state = walk_state::failed;
  node.error = std::move (line);
  node.error_message = std::move (message);
}

void handle_introspect_reply (object_walk &walk, walk_node &node, GVariant *reply,
                              const GError *error)
{
  if (reply == nullptr)
    {
      mark_failed (node, introspect_failure_text (error), introspect_failure_message (error));
      return;
    }
  const char *xml = nullptr;
  g_variant_get (reply, "(&s)", &xml);
  g_unique<GError> parse_error;
  bool argument_names_made_up = false;
  g_ref<GDBusNodeInfo> info
      = adopt_ref (parse_introspection_xml (xml, out_ptr (parse_error), argument_names_made_up));
  if (!info)
    {
      mark_failed (node, parse_failure_text (parse_error.get ()), parse_failure_message (parse_error.get ()));
      return;
    }
  unindex (walk, node);
  node.xml_length = std::strlen (xml);
  node.record.node = info;
  node.record.argument_names_made_up = argument_names_made_up;
  for (GDBusNodeInfo *const *child = info->nodes; child != nullptr && *child != nullptr; child++)
    node.child_count++;
  index (walk, node);
  account (walk, node);
  walk.client->introspected (walk, node);
}

/* What a call brought, or that it ran out. */
void settle (object_walk &walk, call_record &call, GVariant *reply, const GError *error)
{
  /* The connection is gone: every call after this one fails the same way,
   * so the walk ends here with one report. */
  if (reply == nullptr && g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CLOSED))
    stop_walk (walk, walk_stop::connection_lost, error->message);
  walk_node &node = *call.node;
  if (walk.stopped != walk_stop::none || node.forgotten || out_of_time (walk))
    return;
  node.calls_pending--;
  if (call.call.handler == nullptr)
    handle_introspect_reply (walk, node, reply, error);
  else
    call.call.handler (walk, node, reply, error, call.call.first, call.call.second);
  if (node.state == walk_state::fetching && node.calls_pending == 0)
    {
      node.state = walk_state::fetched;
      account (walk, node);
    }
}

void on_reply (void *data, GVariant *reply, const GError *error)
{
  call_record *call = static_cast<call_record *> (data);
  object_walk &walk = *call->walk;
  auto found = walk.calls.find (call->id);
  std::unique_ptr<call_record> owned = std::move (found->second);
  walk.calls.erase (found);
  walk.clock.answered (call->id, now (walk));
  if (!call->given_up)
    settle (walk, *call, reply, error);
}

/* The calls whose time ran out fail as a call with GIO's own time-out
 * would. */
void expire_calls (object_walk &walk)
{
  for (std::uint64_t id : walk.clock.expire (now (walk)))
    {
      call_record &call = *walk.calls.at (id);
      call.given_up = true;
      g_unique<GError> error (g_error_new_literal (G_IO_ERROR, G_IO_ERROR_TIMED_OUT, _("Timeout was reached")));
      settle (walk, call, nullptr, error.get ());
    }
}

void send_next_call (object_walk &walk, walk_node &node)
{
  unindex (walk, node);
  auto call = std::make_unique<call_record> ();
  call->walk = &walk;
  call->node = node.shared_from_this ();
  call->call = std::move (node.queued.front ());
  call->id = walk.next_call++;
  node.queued.pop_front ();
  index (walk, node);

  call_record *sent = call.get ();
  walk.calls.emplace (sent->id, std::move (call));
  walk.clock.sent (sent->id, now (walk));
  const walk_call_request request = { node.record.path.c_str (), sent->call.interface,
                                      sent->call.method, sent->call.parameters.get (),
                                      sent->call.reply_type };
  walk.transport.send (walk.transport, request, walk.cancellable.get (), on_reply, sent);
}

/* Whether an object at key may be fetched ahead of the output now. */
bool may_fetch_ahead (const object_walk &walk, const position_t &key)
{
  if (walk.transport.calls_in_flight <= 1 || walk.held.size () >= HELD_LIMIT
      || walk.held_bytes >= HELD_BYTES_LIMIT)
    return false;
  if (walk.held.size () < HELD_AHEAD_LIMIT)
    return true;
  /* Counted back from the first object at or after key, so that only the
   * search compares places. */
  auto held = walk.held.lower_bound (key);
  std::size_t before = 0;
  while (held != walk.held.begin () && before < HELD_AHEAD_LIMIT)
    {
      --held;
      before++;
    }
  return before < HELD_AHEAD_LIMIT;
}

/* The look-ahead looks at the next child of node: an object it may fetch
 * ahead, as the output would fetch it.  Returns false, looking at
 * nothing, when what is held ahead is at its bounds. */
bool look_ahead (object_walk &walk, walk_node &node)
{
  const position_t key = node.scan_key;
  /* Nothing is fetched ahead that the object budget would not let the
   * output print. */
  if (walk.claimed.size () + walk.ahead.size () >= (std::size_t) walk.settings.object_budget
      || !may_fetch_ahead (walk, key))
    return false;
  const GDBusNodeInfo &child = *node.record.node->nodes[node.scanned];
  set_scanned (walk, node, node.scanned + 1);

  walk_child_plan plan = walk.client->plan_child (node, child);
  if (plan.path.empty () || beyond_depth_limit (plan.path.c_str (), node.level)
      || walk.claimed.count (plan.path) != 0)
    return true;
  if (auto found = walk.ahead.find (plan.path); found != walk.ahead.end ())
    {
      /* Met again: it belongs where the output is likely to meet it
       * first, and moves with the object it was found under. */
      walk_node &known = *found->second;
      if (known.found_under == node.serial || key < known.position)
        {
          known.found_under = node.serial;
          place (walk, known, key, node.level + 1);
        }
      return true;
    }
  std::shared_ptr<walk_node> fetched = new_node (walk, plan.path, key, node.level + 1, false);
  fetched->found_under = node.serial;
  walk.ahead.emplace (plan.path, std::move (fetched));
  return true;
}

/* Sends calls in output order while fewer than the limit are
 * outstanding: those of the object the output waits for first, then
 * those of the objects the look-ahead adds. */
void start_calls (object_walk &walk)
{
  const unsigned limit = walk.transport.calls_in_flight;
  unsigned looked = 0;
  while (walk.stopped == walk_stop::none && walk.clock.outstanding () < limit)
    {
      walk_node *caller = walk.callers.empty () ? nullptr : *walk.callers.begin ();
      walk_node *next = walk.frontier.empty () ? nullptr : *walk.frontier.begin ();
      if (caller != nullptr && caller->claimed)
        send_next_call (walk, *caller);
      else if (caller != nullptr && (next == nullptr || caller->position < next->scan_key))
        send_next_call (walk, *caller);
      else if (next != nullptr && look_ahead (walk, *next))
        {
          /* A peer can list a great many children that are no objects. */
          if (++looked % 4096 == 0 && out_of_time (walk))
            return;
        }
      else if (caller != nullptr)
        send_next_call (walk, *caller);
      else
        return;
    }
}

/* Where the output is: nothing fetched ahead before it is any use. */
position_t output_position (const object_walk &walk)
{
  const print_frame &frame = walk.frames.back ();
  position_t position = frame.node->position;
  if (frame.opened)
    append_index (position, frame.next_child);
  return position;
}

void forget_what_output_passed (object_walk &walk)
{
  if (walk.frames.empty ())
    return;
  const position_t at = output_position (walk);
  while (!walk.held.empty () && (*walk.held.begin ())->position < at)
    forget (walk, **walk.held.begin ());
}

void report_once (object_walk &walk, bool &reported, const std::string &line)
{
  if (reported)
    return;
  reported = true;
  walk.client->report (line.c_str ());
}

/* Whether a child the output comes to is an object of its own: where it
 * first appears in the output, within the depth limit and the object
 * budget.  When it is not, skip says why. */
bool fetches (object_walk &walk, const walk_node &parent, const walk_child_plan &plan, walk_skip &skip)
{
  if (plan.path.empty ())
    skip = walk_skip::not_an_object;
  else if (beyond_depth_limit (plan.path.c_str (), parent.level))
    {
      report_once (walk, walk.depth_reported, object_tree_depth_note (parent.record.path.c_str ()));
      skip = walk_skip::depth_limit;
    }
  else if (walk.claimed.count (plan.path) != 0)
    skip = walk_skip::repeated;
  else if (walk.claimed.size () >= (std::size_t) walk.settings.object_budget)
    {
      report_once (walk, walk.budget_reported, object_budget_note (walk.settings.object_budget));
      skip = walk_skip::object_budget;
    }
  else
    return true;
  return false;
}

/* The output takes the object at path: the one fetched ahead, or a new
 * one. */
void claim (object_walk &walk, const std::string &path, const walk_node &parent, std::size_t child_index)
{
  walk.claimed.insert (path);
  position_t position = parent.position;
  append_index (position, child_index);
  std::shared_ptr<walk_node> node;
  if (auto found = walk.ahead.find (path); found != walk.ahead.end ())
    {
      node = std::move (found->second);
      walk.ahead.erase (found);
      unindex (walk, *node);
      node->claimed = true;
      place (walk, *node, position, parent.level + 1);
    }
  else
    node = new_node (walk, path, position, parent.level + 1, true);
  walk.frames.push_back ({ std::move (node) });
}

void pop_frame (object_walk &walk)
{
  forget (walk, *walk.frames.back ().node);
  walk.frames.pop_back ();
}

/* The connection closed before this object was had: it is reported as the
 * object's failure, once, and the output ends there. */
void print_lost (object_walk &walk, walk_node &node)
{
  g_unique<GError> error (g_error_new_literal (G_IO_ERROR, G_IO_ERROR_CLOSED, walk.lost_message.c_str ()));
  mark_failed (node, introspect_failure_text (error.get ()), introspect_failure_message (error.get ()));
  walk.client->print_object (node);
  walk.outcome.connection_lost = true;
  walk.printing_done = true;
}

/* Prints what is ready, in order, up to the first object that is not. */
void print_ready (object_walk &walk)
{
  walk_client &client = *walk.client;
  while (!walk.frames.empty ())
    {
      print_frame &frame = walk.frames.back ();
      walk_node &node = *frame.node;
      if (!frame.opened)
        {
          if (node.state == walk_state::fetching)
            {
              if (walk.stopped == walk_stop::connection_lost)
                print_lost (walk, node);
              else if (walk.stopped == walk_stop::time_budget)
                {
                  report_once (walk, walk.budget_reported, time_budget_note (walk.settings.time_budget_seconds));
                  walk.printing_done = true;
                }
              return;
            }
          frame.opened = true;
          bool body = client.print_object (node);
          if (walk.frames.size () == 1)
            walk.outcome.first_fetched = node.state == walk_state::fetched;
          if (!body)
            {
              pop_frame (walk);
              continue;
            }
        }
      if (frame.next_child < node.child_count)
        {
          std::size_t at = frame.next_child++;
          /* The look-ahead has nothing to do behind the output. */
          if (node.scanned < frame.next_child)
            set_scanned (walk, node, frame.next_child);
          const GDBusNodeInfo &child = *node.record.node->nodes[at];
          walk_child_plan plan = client.plan_child (node, child);
          walk_skip skip = walk_skip::not_an_object;
          if (fetches (walk, node, plan, skip))
            claim (walk, plan.path, node, at);
          else
            client.print_child (node, child, plan, skip);
          continue;
        }
      client.print_closing (node);
      pop_frame (walk);
    }
  walk.printing_done = true;
}

/* Waits for the next event: a reply, or the next time the walk must look
 * at its clock. */
void wait_for_events (object_walk &walk)
{
  gint64 deadline = std::min (walk.clock.next_deadline (), walk.time_budget_end);
  bool woken = false;
  guint source = 0;
  if (deadline != G_MAXINT64)
    {
      gint64 wait_us = std::max<gint64> (0, deadline - now (walk));
      source = g_timeout_add ((guint) std::min<gint64> ((wait_us + 999) / 1000, G_MAXUINT), [] (gpointer woken) -> gboolean {
        *static_cast<bool *> (woken) = true;
        return G_SOURCE_REMOVE;
      }, &woken);
    }
  g_main_context_iteration (nullptr, TRUE);
  if (source != 0 && !woken)
    g_source_remove (source);
}

struct gdbus_call
{
  walk_reply_function reply;
  void *call;
};

void on_gdbus_reply (GObject *source, GAsyncResult *result, gpointer data)
{
  std::unique_ptr<gdbus_call> call (static_cast<gdbus_call *> (data));
  g_unique<GError> error;
  g_ref<GVariant> reply = adopt_ref (
      g_dbus_connection_call_finish (G_DBUS_CONNECTION (source), result, out_ptr (error)));
  call->reply (call->call, reply.get (), error.get ());
}

void send_with_gdbus (const walk_transport &transport, const walk_call_request &request,
                      GCancellable *cancellable, walk_reply_function reply, void *call)
{
  const walk_settings &settings = *static_cast<const walk_settings *> (transport.data);
  g_dbus_connection_call (settings.connection, settings.destination, request.object_path,
                          request.interface, request.method, request.parameters, request.reply_type,
                          G_DBUS_CALL_FLAGS_NONE, G_MAXINT, cancellable, on_gdbus_reply,
                          new gdbus_call{ reply, call });
}

gint64 monotonic_now (const walk_transport &)
{
  return g_get_monotonic_time ();
}

}  // namespace

walk_outcome run_object_walk (const walk_settings &settings, const char *first_path)
{
  object_walk walk;
  walk.settings = settings;
  walk.client = settings.client;
  walk.cancellable = adopt_ref (g_cancellable_new ());
  if (settings.transport != nullptr)
    walk.transport = *settings.transport;
  else
    {
      walk.transport = { send_with_gdbus, monotonic_now, &walk.settings, CALLS_IN_FLIGHT_LIMIT };
      /* The walk waits on the main context, where a bus connection that
       * closes would otherwise end the process at once (GIO's default for
       * the shared bus connections): the walk reports it and ends with a
       * failure. */
      g_dbus_connection_set_exit_on_close (settings.connection, FALSE);
    }
  if (settings.time_budget_seconds > 0)
    walk.time_budget_end = now (walk) + (gint64) settings.time_budget_seconds * G_TIME_SPAN_SECOND;

  walk.claimed.insert (first_path);
  walk.frames.push_back ({ new_node (walk, first_path, {}, 0, true) });

  for (;;)
    {
      expire_calls (walk);
      out_of_time (walk);
      print_ready (walk);
      /* Before anything more goes out: a write of what was just printed
       * (or of what the last wait flushed) may have failed. */
      if (output_failed ())
        {
          stop_walk (walk, walk_stop::output_failed);
          break;
        }
      if (walk.printing_done)
        break;
      forget_what_output_passed (walk);
      start_calls (walk);
      if (walk.stopped != walk_stop::none || g_main_context_iteration (nullptr, FALSE))
        continue;
      /* The object the output waits for has a call out, or waits for one
       * of those outstanding to make room. */
      tool_assert (walk.clock.outstanding () > 0);
      walk.client->flush ();
      wait_for_events (walk);
    }
  walk.client->flush ();

  g_cancellable_cancel (walk.cancellable.get ());
  while (!walk.calls.empty ())
    g_main_context_iteration (nullptr, TRUE);
  return walk.outcome;
}

void walk_call (object_walk &walk, walk_object &object, const char *interface, const char *method,
                GVariant *parameters, const GVariantType *reply_type, walk_reply_handler handler,
                unsigned first, unsigned second)
{
  queue_call (walk, static_cast<walk_node &> (object),
              { interface, method, adopt_ref (parameters), reply_type, handler, first, second });
}
