/* The walk over a peer's object tree: calls in flight, the order of the
 * output, and the limits. */
#include "object-walk.h"

#include <compare>
#include <map>
#include <set>
#include <unordered_set>

#include "front-end.h"
#include "gutil.h"
#include "introspection-xml.h"
#include "standard-output.h"

namespace {

/* How many calls a walk has in flight at most: enough to hide the round
 * trip of each (GIO hands every call to its worker thread and back, about
 * half a millisecond here), and well below the 128 replies that the system
 * bus lets a connection wait for by default. */
constexpr unsigned CALLS_IN_FLIGHT_LIMIT = 16;

/* How many objects may be fetched ahead of the printer, asked for and not
 * printed yet, before the walk holds back.  A reply that stalls (a peer
 * that takes its whole time-out) holds the printer at that object; the
 * walk goes on fetching what follows it, up to this many objects, and
 * then waits for the stalled one.
 *
 * The limit counts the objects held ahead of the one to be asked for: an
 * object that the printer reaches before most of those held is still
 * asked for.  A deep tree has many objects that were asked for early,
 * when nothing nearer was known, and that the printer reaches only much
 * later; if they filled the limit, the walk would go on one call at a
 * time.  Whatever the order, no more than HELD_LIMIT objects are held at
 * once; the object the printer waits for is always asked for. */
constexpr std::size_t HELD_AHEAD_LIMIT = 256;
constexpr std::size_t HELD_LIMIT = 4 * HELD_AHEAD_LIMIT;

struct further_call
{
  const char *interface;
  const char *method;
  g_ref<GVariant> parameters;
  const GVariantType *reply_type;
  walk_reply_handler handler;
  unsigned first;
  unsigned second;
};

/* Calls wait in output order: those of an object before its children's,
 * and in the order they were added. */
struct further_key
{
  walk_object *object;
  std::uint64_t sequence;
};

struct further_order
{
  bool operator() (const further_key &a, const further_key &b) const
  {
    if (auto order = a.object->position <=> b.object->position; order != 0)
      return order < 0;
    return a.sequence < b.sequence;
  }
};

struct by_position
{
  bool operator() (const walk_object *a, const walk_object *b) const
  {
    return a->position < b->position;
  }
};

/* One object being printed: its children are printed one by one. */
struct print_frame
{
  walk_object *object;
  std::size_t next_child = 0;
  bool opened = false;
};

}  // namespace

struct object_walk
{
  walk_settings settings;
  std::unique_ptr<walk_object> first;
  walk_outcome outcome;

  std::set<walk_object *, by_position> to_introspect;
  std::map<further_key, further_call, further_order> further;
  std::uint64_t further_sequence = 0;
  /* Every path fetched or to be fetched. */
  std::unordered_set<std::string> walked_paths;

  unsigned in_flight = 0;
  /* The objects fetched ahead of the printer, in output order. */
  std::set<walk_object *, by_position> held;
  int started = 0;
  walk_stop stopped = walk_stop::none;
  std::string lost_message;
  g_ref<GCancellable> cancellable;
  guint deadline_source = 0;

  std::vector<print_frame> frames;
  /* The object the printer waits for. */
  walk_object *head = nullptr;
  bool printing_done = false;
  /* Grows whenever something is printed or given up. */
  std::uint64_t progress = 0;
  /* Objects given up while calls of theirs were in flight: kept until the
   * calls have come back. */
  std::vector<std::unique_ptr<walk_object>> given_up;
};

namespace {

struct call_data
{
  object_walk *walk;
  walk_object *object;
  /* nullptr for the object's Introspect call. */
  std::unique_ptr<further_call> further;
};

/* Calls in flight are counted on the object and every object above it: an
 * object is freed only when none is in flight below it. */
void count_in_flight (walk_object *object, int change)
{
  for (walk_object *o = object; o != nullptr; o = o->parent)
    o->subtree_in_flight = (unsigned) ((int) o->subtree_in_flight + change);
}

void stop_holding (object_walk &walk, walk_object &object)
{
  if (object.held)
    {
      object.held = false;
      walk.held.erase (&object);
    }
}

void give_up (object_walk &walk, walk_object &object, walk_stop reason)
{
  if (object.state == walk_state::waiting || object.state == walk_state::fetching)
    {
      walk.progress++;
      object.state = walk_state::not_fetched;
      object.not_fetched_because = reason;
      stop_holding (walk, object);
    }
}

/* Nothing more is asked for; what is in flight is cancelled. */
void stop_walk (object_walk &walk, walk_stop reason, const char *message = nullptr)
{
  if (walk.stopped != walk_stop::none)
    return;
  walk.stopped = reason;
  if (message != nullptr)
    walk.lost_message = message;
  g_cancellable_cancel (walk.cancellable.get ());
  for (walk_object *object : walk.to_introspect)
    give_up (walk, *object, reason);
  walk.to_introspect.clear ();
  for (auto &[key, call] : walk.further)
    {
      key.object->calls_pending--;
      give_up (walk, *key.object, reason);
    }
  walk.further.clear ();
}

void finish_if_complete (walk_object &object)
{
  if (object.state == walk_state::fetching && object.calls_pending == 0)
    object.state = walk_state::fetched;
}

void handle_introspect_reply (object_walk &walk, walk_object &object, GVariant *reply,
                              const GError *error)
{
  if (reply == nullptr)
    {
      object.state = walk_state::failed;
      object.error = introspect_failure_text (error);
      return;
    }
  const char *xml = nullptr;
  g_variant_get (reply, "(&s)", &xml);
  g_unique<GError> parse_error;
  object.record.node = adopt_ref (parse_introspection_xml (xml, out_ptr (parse_error)));
  if (!object.record.node)
    {
      object.state = walk_state::failed;
      object.error = parse_failure_text (parse_error.get ());
      return;
    }
  walk.settings.client->introspected (walk, object);
}

void on_reply (GObject *source, GAsyncResult *result, gpointer user_data)
{
  std::unique_ptr<call_data> data (static_cast<call_data *> (user_data));
  object_walk &walk = *data->walk;
  walk_object &object = *data->object;
  walk.in_flight--;
  object.calls_pending--;
  count_in_flight (&object, -1);

  g_unique<GError> error;
  g_ref<GVariant> reply = adopt_ref (
      g_dbus_connection_call_finish (G_DBUS_CONNECTION (source), result, out_ptr (error)));
  /* The connection is gone: every call after this one fails the same way,
   * so the walk ends here with one report. */
  if (!reply && g_error_matches (error.get (), G_IO_ERROR, G_IO_ERROR_CLOSED))
    stop_walk (walk, walk_stop::connection_lost, error->message);
  if (walk.stopped != walk_stop::none)
    {
      give_up (walk, object, walk.stopped);
      return;
    }

  if (data->further == nullptr)
    handle_introspect_reply (walk, object, reply.get (), error.get ());
  else
    data->further->handler (walk, object, reply.get (), error.get (), data->further->first,
                            data->further->second);
  finish_if_complete (object);
}

void send (object_walk &walk, walk_object &object, const char *interface, const char *method,
           GVariant *parameters, const GVariantType *reply_type, std::unique_ptr<further_call> further)
{
  walk.in_flight++;
  count_in_flight (&object, +1);
  auto *data = new call_data{ &walk, &object, std::move (further) };
  g_dbus_connection_call (walk.settings.connection, walk.settings.destination,
                          object.record.path.c_str (), interface, method, parameters, reply_type,
                          G_DBUS_CALL_FLAGS_NONE, TOOL_CALL_TIMEOUT_MS, walk.cancellable.get (),
                          on_reply, data);
}

void start_introspect (object_walk &walk, walk_object &object)
{
  walk.started++;
  object.state = walk_state::fetching;
  object.held = true;
  walk.held.insert (&object);
  object.calls_pending++;
  send (walk, object, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
        G_VARIANT_TYPE ("(s)"), nullptr);
}

void start_further (object_walk &walk)
{
  auto entry = walk.further.extract (walk.further.begin ());
  walk_object &object = *entry.key ().object;
  auto call = std::make_unique<further_call> (std::move (entry.mapped ()));
  const char *interface = call->interface, *method = call->method;
  GVariant *parameters = call->parameters.get ();
  const GVariantType *reply_type = call->reply_type;
  send (walk, object, interface, method, parameters, reply_type, std::move (call));
}

/* Whether next (waiting) may be asked for now, as far as the objects held
 * ahead of the printer go. */
bool may_introspect (const object_walk &walk, const walk_object *next)
{
  if (next == walk.head)
    return true;
  if (walk.held.size () >= HELD_LIMIT)
    return false;
  std::size_t before = 0;
  for (auto held = walk.held.begin ();
       held != walk.held.end () && (*held)->position < next->position; ++held)
    if (++before >= HELD_AHEAD_LIMIT)
      return false;
  return true;
}

/* Starts calls, in output order, while fewer than the limit are in flight
 * and the printer is not too far behind. */
void start_calls (object_walk &walk)
{
  while (walk.stopped == walk_stop::none && walk.in_flight < CALLS_IN_FLIGHT_LIMIT)
    {
      walk_object *next = walk.to_introspect.empty () ? nullptr : *walk.to_introspect.begin ();
      if (next != nullptr && walk.started >= walk.settings.object_budget)
        {
          walk.to_introspect.erase (walk.to_introspect.begin ());
          give_up (walk, *next, walk_stop::object_budget);
          continue;
        }
      bool next_allowed = next != nullptr && may_introspect (walk, next);
      const further_key *call = walk.further.empty () ? nullptr : &walk.further.begin ()->first;
      if (call != nullptr && (!next_allowed || call->object->position < next->position))
        start_further (walk);
      else if (next_allowed)
        {
          walk.to_introspect.erase (walk.to_introspect.begin ());
          start_introspect (walk, *next);
        }
      else
        break;
    }
}

/* The object and everything below it no longer count as held. */
void stop_holding_all (object_walk &walk, walk_object &object)
{
  stop_holding (walk, object);
  for (walk_child &child : object.children)
    if (child.object != nullptr)
      stop_holding_all (walk, *child.object);
}

/* An object that will not be printed any more: freed with everything
 * below it, once nothing of it is in flight. */
void release (object_walk &walk, std::unique_ptr<walk_object> &slot)
{
  stop_holding_all (walk, *slot);
  if (slot->subtree_in_flight == 0)
    slot.reset ();
  else
    walk.given_up.push_back (std::move (slot));
}

/* Ends the frame on top; the object is freed unless it is the first. */
void pop_frame (object_walk &walk)
{
  walk_object *done = walk.frames.back ().object;
  walk.frames.pop_back ();
  if (walk.frames.empty ())
    {
      stop_holding (walk, *done);
      return;
    }
  print_frame &parent = walk.frames.back ();
  release (walk, parent.object->children[parent.next_child - 1].object);
}

/* The connection closed before this object was had: it is reported as the
 * object's failure, once, and the output ends there. */
void print_lost (object_walk &walk, walk_object &object)
{
  object.state = walk_state::failed;
  g_unique<GError> error (g_error_new_literal (G_IO_ERROR, G_IO_ERROR_CLOSED, walk.lost_message.c_str ()));
  object.error = introspect_failure_text (error.get ());
  walk.settings.client->print_object (walk, object);
  walk.outcome.connection_lost = true;
  walk.printing_done = true;
}

/* Prints what is ready, in order, up to the first object that is not. */
void print_ready (object_walk &walk)
{
  const walk_client &client = *walk.settings.client;
  while (!walk.frames.empty ())
    {
      print_frame &frame = walk.frames.back ();
      walk_object &object = *frame.object;
      if (!frame.opened)
        {
          if (object.state == walk_state::waiting || object.state == walk_state::fetching)
            {
              walk.head = &object;
              return;
            }
          walk.progress++;
          if (object.state == walk_state::not_fetched)
            {
              if (object.not_fetched_because == walk_stop::connection_lost)
                {
                  print_lost (walk, object);
                  return;
                }
              walk.frames.pop_back ();
              if (walk.frames.empty ())
                break;
              /* Given up after the printer came to it: printed as a child
               * that was not fetched. */
              print_frame &parent = walk.frames.back ();
              walk_child &child = parent.object->children[parent.next_child - 1];
              client.print_child (walk, *parent.object, child);
              release (walk, child.object);
              continue;
            }
          frame.opened = true;
          bool body = client.print_object (walk, object);
          if (&object == walk.first.get ())
            walk.outcome.first_fetched = object.state == walk_state::fetched;
          if (!body)
            {
              pop_frame (walk);
              continue;
            }
        }
      walk.progress++;
      if (frame.next_child < object.children.size ())
        {
          walk_child &child = object.children[frame.next_child++];
          walk_object *fetched = child.object.get ();
          if (fetched != nullptr && fetched->state == walk_state::not_fetched
              && fetched->not_fetched_because == walk_stop::connection_lost)
            {
              print_lost (walk, *fetched);
              return;
            }
          if (fetched != nullptr && fetched->state != walk_state::not_fetched)
            {
              walk.frames.push_back ({ fetched });
              continue;
            }
          client.print_child (walk, object, child);
          if (fetched != nullptr)
            release (walk, child.object);
          continue;
        }
      client.print_closing (walk, object);
      pop_frame (walk);
    }
  walk.head = nullptr;
  walk.printing_done = true;
}

gboolean on_deadline (gpointer data)
{
  object_walk &walk = *static_cast<object_walk *> (data);
  walk.deadline_source = 0;
  stop_walk (walk, walk_stop::time_budget);
  return G_SOURCE_REMOVE;
}

}  // namespace

walk_outcome run_object_walk (const walk_settings &settings, const char *first_path)
{
  object_walk walk;
  walk.settings = settings;
  walk.cancellable = adopt_ref (g_cancellable_new ());
  /* The walk waits on the main context, where a bus connection that closes
   * would otherwise end the process at once (GIO's default for the shared
   * bus connections): the walk reports it and ends with a failure. */
  g_dbus_connection_set_exit_on_close (settings.connection, FALSE);

  walk.first = std::make_unique<walk_object> ();
  walk.first->record.path = first_path;
  walk.walked_paths.insert (first_path);
  walk.to_introspect.insert (walk.first.get ());
  walk.frames.push_back ({ walk.first.get () });
  if (settings.time_budget_seconds > 0)
    walk.deadline_source = g_timeout_add ((guint) settings.time_budget_seconds * 1000, on_deadline, &walk);

  std::uint64_t progress_seen = 0;
  for (;;)
    {
      if (output_failed ())
        stop_walk (walk, walk_stop::output_failed);
      if (walk.stopped == walk_stop::output_failed)
        break;
      print_ready (walk);
      if (walk.printing_done)
        break;
      start_calls (walk);
      /* The object the printer waits for is always in flight or
       * startable: with nothing in flight, objects have been given up and
       * printing goes on at once. */
      if (walk.in_flight == 0)
        {
          bool moving = walk.progress != progress_seen;
          tool_assert (moving);
          if (!moving)
            break;
          progress_seen = walk.progress;
          continue;
        }
      if (!g_main_context_iteration (nullptr, FALSE))
        {
          settings.client->flush (walk);
          g_main_context_iteration (nullptr, TRUE);
        }
    }
  settings.client->flush (walk);

  if (walk.in_flight > 0)
    {
      stop_walk (walk, walk.stopped != walk_stop::none ? walk.stopped : walk_stop::output_failed);
      while (walk.in_flight > 0)
        g_main_context_iteration (nullptr, TRUE);
    }
  if (walk.deadline_source != 0)
    g_source_remove (walk.deadline_source);
  return walk.outcome;
}

void *walk_client_data (object_walk &walk)
{
  return walk.settings.client_data;
}

bool walk_fetch_child (object_walk &walk, walk_object &parent, std::size_t index,
                       const std::string &path)
{
  if (!walk.walked_paths.insert (path).second)
    return false;
  auto child = std::make_unique<walk_object> ();
  child->record.path = path;
  child->parent = &parent;
  child->level = parent.level + 1;
  child->position = parent.position;
  child->position.push_back ((std::uint32_t) index);
  walk.to_introspect.insert (child.get ());
  parent.children[index].object = std::move (child);
  return true;
}

void walk_call (object_walk &walk, walk_object &object, const char *interface, const char *method,
                GVariant *parameters, const GVariantType *reply_type, walk_reply_handler handler,
                unsigned first, unsigned second)
{
  object.calls_pending++;
  walk.further.emplace (further_key{ &object, walk.further_sequence++ },
                        further_call{ interface, method, adopt_ref (parameters), reply_type, handler,
                                      first, second });
}
