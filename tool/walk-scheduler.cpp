/* The prefetch scheduler of a walk: what is fetched ahead of the output,
 * the calls and their clocks, the bounds, and forgetting. */
#include "walk-scheduler.h"

#include <algorithm>
#include <cstring>
#include <glib/gi18n.h>

#include "introspection-xml.h"
#include "tool-assert.h"
#include "walk-limits.h"

namespace {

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
 * waits for is always fetched.
 *
 * A reply takes memory before it is held, too: GDBus reads and parses the
 * replies of all the calls in flight as they come, and a table of 20,000
 * values is 10 MB of instances until its handler has run.  So each call
 * in flight counts against HELD_BYTES_LIMIT as much as the largest of the
 * last RECENT_REPLIES replies (not of all: one huge reply, a root listing
 * a million children, must not hold the rest of the walk to one call at a
 * time), and until a method has answered once, no more than one call of
 * it goes out ahead of the output at a time. */
constexpr std::size_t HELD_AHEAD_LIMIT = 256;
constexpr std::size_t HELD_LIMIT = 4 * HELD_AHEAD_LIMIT;
constexpr std::size_t HELD_BYTES_LIMIT = 32u << 20;

/* What an object's parsed data takes in memory, by estimate: for each
 * byte of its introspection XML (5 to 8 as measured with GIO 2.74), and at
 * least for each element (150 to 190 for the smallest ones, such as
 * <node/>, whose text is only a few bytes).  The larger of the two is
 * counted. */
constexpr std::size_t PARSED_BYTES_PER_XML_BYTE = 8;
constexpr std::size_t PARSED_BYTES_PER_ELEMENT = 200;

/* What a property value holds beyond its own bytes: GDBus builds every
 * value of a message as an instance of its own (a GVariant and its
 * buffer), and the table entry that holds it has the name as its own
 * copy.  Measured at 180 to 220 bytes for a table of 20,000 small values
 * from GetAll. */
constexpr std::size_t VALUE_INSTANCE_BYTES = 128;
constexpr std::size_t TABLE_ENTRY_BYTES = 64;

/* Elements of an XML text: its '<' characters (attribute values cannot
 * hold one unescaped). */
std::size_t xml_elements (const char *xml, std::size_t length)
{
  std::size_t count = 0;
  for (const char *at = xml, *end = xml + length;
       (at = static_cast<const char *> (std::memchr (at, '<', (std::size_t) (end - at)))) != nullptr; at++)
    count++;
  return count;
}

/* An array of fixed-size numbers is read from a message as one block;
 * every other container has an instance for each of its children. */
bool is_block_array (const GVariantType *type)
{
  return g_variant_type_is_array (type)
         && std::strchr ("ybnqiuxthd", *g_variant_type_peek_string (g_variant_type_element (type))) != nullptr;
}

/* What a value parsed from a message holds in memory, by estimate. */
std::size_t held_value_bytes (GVariant *value)
{
  std::size_t bytes = VALUE_INSTANCE_BYTES;
  if (!g_variant_is_container (value) || is_block_array (g_variant_get_type (value)))
    return bytes + g_variant_get_size (value);
  /* Nesting is bounded by what a message may carry (64 levels). */
  const std::size_t children = g_variant_n_children (value);
  for (std::size_t i = 0; i < children; i++)
    {
      g_ref<GVariant> child = adopt_ref (g_variant_get_child_value (value, i));
      bytes += held_value_bytes (child.get ());
    }
  return bytes;
}

bool belongs_in_held (const walk_node &node)
{
  return !node.forgotten () && !node.claimed ();
}

bool belongs_in_frontier (const walk_node &node)
{
  return !node.forgotten () && node.scanned () < node.child_count ();
}

bool belongs_in_callers (const walk_node &node)
{
  return !node.forgotten () && node.has_queued_calls ();
}

}  // namespace

/* The one way to change where a node stands.  While it lives, the node is
 * in none of the sets; when it ends, the node is in exactly those its
 * state then calls for (belongs_in_…), and held_bytes counts its bytes if
 * it is held.  The sets are ordered by fields that only this class and
 * scan_move may change, so a node is always found where it was put. */
class node_move
{
public:
  node_move (node_sets &sets, walk_node &node) : sets_ (sets), node_ (node)
  {
    tool_assert (!node.moving_);
    node.moving_ = true;
    if (sets.held.erase (&node) != 0)
      sets.held_bytes -= node.bytes_;
    sets.frontier.erase (&node);
    sets.callers.erase (&node);
  }

  ~node_move ()
  {
    node_.moving_ = false;
    if (node_.forgotten_)
      return;
    node_.scan_key_ = node_.position_;
    append_index (node_.scan_key_, node_.scanned_);
    if (belongs_in_held (node_))
      {
        sets_.held.insert (&node_);
        sets_.held_bytes += node_.bytes_;
      }
    if (belongs_in_frontier (node_))
      sets_.frontier.insert (&node_);
    if (belongs_in_callers (node_))
      sets_.callers.insert (&node_);
  }

  node_move (const node_move &) = delete;
  node_move &operator= (const node_move &) = delete;

  /* A fetched object moved elsewhere has its children looked at again
   * from there. */
  void place (const walk_position &position, int level)
  {
    if (node_.position_ != position)
      node_.scanned_ = 0;
    node_.position_ = position;
    node_.level = level;
  }
  void claim () { node_.claimed_ = true; }
  void forget ()
  {
    node_.forgotten_ = true;
    node_.queued_.clear ();
    node_.record.node.reset ();
    node_.record.property_values.clear ();
    node_.bytes_ = 0;
  }
  void queue (queued_call call) { node_.queued_.push_back (std::move (call)); }
  queued_call unqueue ()
  {
    queued_call call = std::move (node_.queued_.front ());
    node_.queued_.erase (node_.queued_.begin ());
    return call;
  }
  void set_child_count (std::size_t count) { node_.child_count_ = count; }
  void set_bytes (std::size_t bytes) { node_.bytes_ = bytes; }

private:
  node_sets &sets_;
  walk_node &node_;
};

/* The look-ahead's progress among a node's children.  Only the frontier
 * is ordered by it, so only the frontier is left and entered again: this
 * runs once for every child of every object. */
class scan_move
{
public:
  scan_move (node_sets &sets, walk_node &node) : sets_ (sets), node_ (node)
  {
    tool_assert (!node.moving_);
    node.moving_ = true;
    sets.frontier.erase (&node);
  }
  ~scan_move ()
  {
    node_.moving_ = false;
    set_last_index (node_.scan_key_, node_.scanned_);
    if (belongs_in_frontier (node_))
      sets_.frontier.insert (&node_);
  }
  scan_move (const scan_move &) = delete;
  scan_move &operator= (const scan_move &) = delete;

  void scan_to (std::size_t scanned) { node_.scanned_ = scanned; }

private:
  node_sets &sets_;
  walk_node &node_;
};

struct walk_scheduler::call_record
{
  walk_scheduler *scheduler;
  std::shared_ptr<walk_node> node;
  queued_call call;
  std::uint64_t id;
  /* Its time ran out: what it brings now is of no use. */
  bool given_up = false;
  /* The bus ended it (its own reply time-out) before its time here ran
   * out: it goes out again, once, when its turn comes. */
  bool resend_due = false;
  bool resent = false;
};

walk_scheduler::walk_scheduler (const walk_settings &settings, const walk_transport &transport,
                                const walk_taken_paths &taken)
  : settings_ (settings), transport_ (transport), taken_ (taken),
    cancellable_ (adopt_ref (g_cancellable_new ()))
{
  if (settings.time_budget_seconds > 0)
    time_budget_end_ = now () + (gint64) settings.time_budget_seconds * G_TIME_SPAN_SECOND;
}

walk_scheduler::~walk_scheduler () = default;

std::shared_ptr<walk_node> walk_scheduler::new_node (const std::string &path, const walk_position &position,
                                                     int level, bool claimed)
{
  auto node = std::make_shared<walk_node> (next_serial_++);
  node->record.path = path;
  {
    node_move move (sets_, *node);
    move.place (position, level);
    if (claimed)
      move.claim ();
  }
  queue_call (*node, { "org.freedesktop.DBus.Introspectable", "Introspect", {}, G_VARIANT_TYPE ("(s)"), {} });
  return node;
}

std::shared_ptr<walk_node> walk_scheduler::take (const std::string &path, const walk_position &position,
                                                 int level)
{
  auto found = ahead_.find (path);
  if (found == ahead_.end ())
    return new_node (path, position, level, true);
  std::shared_ptr<walk_node> node = std::move (found->second);
  ahead_.erase (found);
  node_move move (sets_, *node);
  move.claim ();
  move.place (position, level);
  return node;
}

void walk_scheduler::forget (walk_node &node)
{
  /* The table of objects fetched ahead may hold the last reference. */
  std::shared_ptr<walk_node> keep = node.shared_from_this ();
  {
    node_move move (sets_, node);
    move.forget ();
  }
  if (auto found = ahead_.find (node.record.path); found != ahead_.end () && found->second.get () == &node)
    ahead_.erase (found);
}

void walk_scheduler::release (walk_node &node)
{
  forget (node);
}

void walk_scheduler::output_at_child (walk_node &node, std::size_t next_child)
{
  if (node.scanned () >= next_child)
    return;
  scan_move move (sets_, node);
  move.scan_to (next_child);
}

void walk_scheduler::forget_before (const walk_position &at)
{
  while (!sets_.held.empty () && (*sets_.held.begin ())->position () < at)
    forget (**sets_.held.begin ());
}

void walk_scheduler::queue_call (walk_node &node, queued_call call)
{
  node_move move (sets_, node);
  node.calls_pending++;
  move.queue (std::move (call));
}

void walk_scheduler::stop (walk_stop reason, const char *message)
{
  if (stopped_ != walk_stop::none)
    return;
  stopped_ = reason;
  if (message != nullptr)
    lost_message_ = message;
  g_cancellable_cancel (cancellable_.get ());
}

bool walk_scheduler::out_of_time ()
{
  if (stopped_ == walk_stop::none && now () >= time_budget_end_)
    stop (walk_stop::time_budget);
  return stopped_ == walk_stop::time_budget;
}

gint64 walk_scheduler::next_deadline () const
{
  return std::min (clock_.next_deadline (), time_budget_end_);
}

namespace {

std::size_t parsed_xml_bytes (const walk_node &node)
{
  return std::max (node.xml_length * PARSED_BYTES_PER_XML_BYTE, node.xml_elements * PARSED_BYTES_PER_ELEMENT);
}

}  // namespace

void walk_scheduler::note_reply_bytes (const char *method, std::size_t bytes)
{
  recent_reply_bytes_[next_recent_reply_] = bytes;
  next_recent_reply_ = (next_recent_reply_ + 1) % RECENT_REPLIES;
  largest_reply_bytes_ = *std::max_element (recent_reply_bytes_.begin (), recent_reply_bytes_.end ());
  answered_methods_.insert (method);
}

bool walk_scheduler::may_send_ahead (const char *method) const
{
  if (sets_.held_bytes + calls_.size () * largest_reply_bytes_ >= HELD_BYTES_LIMIT)
    return false;
  if (answered_methods_.count (method) != 0)
    return true;
  for (const auto &[id, call] : calls_)
    if (std::strcmp (call->call.method, method) == 0)
      return false;
  return true;
}

/* The estimate of what an object holds: its parsed data and its property
 * values. */
void walk_scheduler::account (walk_node &node)
{
  std::size_t bytes = parsed_xml_bytes (node);
  for (const g_ref<GHashTable> &values : node.record.property_values)
    if (values)
      {
        GHashTableIter iter;
        gpointer name = nullptr, value = nullptr;
        g_hash_table_iter_init (&iter, values.get ());
        while (g_hash_table_iter_next (&iter, &name, &value))
          bytes += TABLE_ENTRY_BYTES + std::strlen (static_cast<const char *> (name))
                   + held_value_bytes (static_cast<GVariant *> (value));
      }
  node_move move (sets_, node);
  move.set_bytes (bytes);
}

void walk_scheduler::handle_introspect_reply (walk_node &node, GVariant *reply, const GError *error)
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
  node.xml_length = std::strlen (xml);
  node.xml_elements = xml_elements (xml, node.xml_length);
  note_reply_bytes ("Introspect", node.xml_length + parsed_xml_bytes (node));
  node.record.node = info;
  node.record.argument_names_made_up = argument_names_made_up;
  std::size_t children = 0;
  for (GDBusNodeInfo *const *child = info->nodes; child != nullptr && *child != nullptr; child++)
    children++;
  {
    node_move move (sets_, node);
    move.set_child_count (children);
  }
  account (node);
  settings_.planner->introspected (*this, node);
}

/* What a call brought, or that it ran out. */
void walk_scheduler::settle (call_record &call, GVariant *reply, const GError *error)
{
  /* The connection is gone: every call after this one fails the same way,
   * so the walk ends here with one report. */
  if (reply == nullptr && g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CLOSED))
    stop (walk_stop::connection_lost, error->message);
  walk_node &node = *call.node;
  if (stopped_ != walk_stop::none || node.forgotten () || out_of_time ())
    return;
  node.calls_pending--;
  if (!call.call.handler)
    handle_introspect_reply (node, reply, error);
  else
    {
      if (reply != nullptr)
        note_reply_bytes (call.call.method, held_value_bytes (reply));
      call.call.handler (*this, node, reply, error);
    }
  if (node.state == walk_state::fetching && node.calls_pending == 0)
    {
      node.state = walk_state::fetched;
      account (node);
    }
}

void walk_scheduler::on_reply (void *data, GVariant *reply, const GError *error)
{
  call_record *call = static_cast<call_record *> (data);
  walk_scheduler &scheduler = *call->scheduler;
  /* A walk one call at a time would have sent it only when its turn came,
   * long after the walk sent it ahead: the bus's time-out must not end it
   * where that walk's would not have. */
  if (!call->given_up && !call->resent && !call->node->forgotten () && scheduler.stopped_ == walk_stop::none
      && g_error_matches (error, WALK_BUS_ERROR, WALK_BUS_ERROR_NO_REPLY))
    {
      call->resend_due = true;
      return;
    }
  auto found = scheduler.calls_.find (call->id);
  std::unique_ptr<call_record> owned = std::move (found->second);
  scheduler.calls_.erase (found);
  /* The bus's own time-out is no word from the peer: it says nothing of
   * the peer working through its queue, and must not move the time of
   * the calls after it. */
  if (g_error_matches (error, WALK_BUS_ERROR, WALK_BUS_ERROR_NO_REPLY))
    scheduler.clock_.dropped (call->id);
  else
    scheduler.clock_.answered (call->id, scheduler.now ());
  if (!call->given_up)
    scheduler.settle (*call, reply, error);
}

/* The calls whose time ran out fail as a call with GIO's own time-out
 * would. */
void walk_scheduler::expire_calls ()
{
  for (std::uint64_t id : clock_.expire (now ()))
    {
      auto found = calls_.find (id);
      call_record &call = *found->second;
      call.given_up = true;
      g_unique<GError> error (g_error_new_literal (G_IO_ERROR, G_IO_ERROR_TIMED_OUT, _("Timeout was reached")));
      if (call.resend_due)
        {
          /* Not at the bus any more: nothing will come back for it. */
          std::unique_ptr<call_record> owned = std::move (found->second);
          calls_.erase (found);
          clock_.dropped (id);
          settle (*owned, nullptr, error.get ());
          continue;
        }
      settle (call, nullptr, error.get ());
    }
}

void walk_scheduler::send_next_call (walk_node &node)
{
  auto call = std::make_unique<call_record> ();
  call->scheduler = this;
  call->node = node.shared_from_this ();
  {
    node_move move (sets_, node);
    call->call = move.unqueue ();
  }
  call->id = next_call_++;

  call_record *sent = call.get ();
  calls_.emplace (sent->id, std::move (call));
  clock_.sent (sent->id, now ());
  send (*sent);
}

void walk_scheduler::send (call_record &call)
{
  const walk_call_request request = { call.node->record.path.c_str (), call.call.interface, call.call.method,
                                      call.call.parameters.get (), call.call.reply_type };
  transport_.send (transport_, request, cancellable_.get (), on_reply, &call);
}

void walk_scheduler::resend_if_its_turn ()
{
  std::uint64_t timed = clock_.timed_call ();
  if (timed == 0)
    return;
  call_record &call = *calls_.at (timed);
  if (!call.resend_due)
    return;
  call.resend_due = false;
  call.resent = true;
  clock_.resent (call.id, now ());
  send (call);
}

/* Whether an object at key may be fetched ahead of the output now. */
bool walk_scheduler::may_fetch_ahead (const walk_position &key) const
{
  if (transport_.calls_in_flight <= 1 || sets_.held.size () >= HELD_LIMIT || !may_send_ahead ("Introspect"))
    return false;
  if (sets_.held.size () < HELD_AHEAD_LIMIT)
    return true;
  /* Counted back from the first object at or after key, so that only the
   * search compares places. */
  auto held = sets_.held.lower_bound (key);
  std::size_t before = 0;
  while (held != sets_.held.begin () && before < HELD_AHEAD_LIMIT)
    {
      --held;
      before++;
    }
  return before < HELD_AHEAD_LIMIT;
}

/* The look-ahead looks at the next child of node: an object it may fetch
 * ahead, as the output would fetch it.  Returns false, looking at
 * nothing, when what is held ahead is at its bounds. */
bool walk_scheduler::look_ahead (walk_node &node)
{
  const walk_position key = node.scan_key ();
  /* Nothing is fetched ahead that the object budget would not let the
   * output print. */
  if (taken_.taken_count () + ahead_.size () >= (std::size_t) settings_.object_budget || !may_fetch_ahead (key))
    return false;
  const GDBusNodeInfo &child = *node.record.node->nodes[node.scanned ()];
  {
    scan_move move (sets_, node);
    move.scan_to (node.scanned () + 1);
  }

  walk_child_plan plan = settings_.planner->plan_child (node, child);
  if (plan.path.empty () || beyond_depth_limit (plan.path.c_str (), node.level) || taken_.taken (plan.path))
    return true;
  if (auto found = ahead_.find (plan.path); found != ahead_.end ())
    {
      /* Met again: it belongs where the output is likely to meet it
       * first, and moves with the object it was found under. */
      walk_node &known = *found->second;
      if (known.found_under == node.serial || key < known.position ())
        {
          known.found_under = node.serial;
          node_move move (sets_, known);
          move.place (key, node.level + 1);
        }
      return true;
    }
  std::shared_ptr<walk_node> fetched = new_node (plan.path, key, node.level + 1, false);
  fetched->found_under = node.serial;
  ahead_.emplace (plan.path, std::move (fetched));
  return true;
}

namespace {

/* What start_calls does next, tried in this order until one applies.
 * The output is what the user waits for, so the calls of an object it has
 * claimed go first.  Then output order: the first object with calls
 * queued, unless the look-ahead's next child comes before it in the
 * output, in which case looking at that child may find an object the
 * output needs sooner.  When the look-ahead is at its bounds, the queued
 * calls still go out, so that what is held can be finished and
 * forgotten. */
enum class call_step
{
  claimed_caller, /* send for an object the output has claimed */
  earlier_caller, /* send for an object before the look-ahead's next child */
  look_ahead,     /* look at the look-ahead's next child */
  any_caller,     /* send for the first object with calls queued */
};
constexpr call_step CALL_ORDER[] = { call_step::claimed_caller, call_step::earlier_caller,
                                     call_step::look_ahead, call_step::any_caller };

}  // namespace

void walk_scheduler::start_calls ()
{
  if (stopped_ == walk_stop::none)
    resend_if_its_turn ();
  const unsigned limit = transport_.calls_in_flight;
  unsigned looked = 0;
  while (stopped_ == walk_stop::none && clock_.outstanding () < limit)
    {
      walk_node *caller = sets_.callers.empty () ? nullptr : *sets_.callers.begin ();
      walk_node *next = sets_.frontier.empty () ? nullptr : *sets_.frontier.begin ();
      auto apply = [&] (call_step step) {
        switch (step)
          {
          case call_step::claimed_caller:
            return caller != nullptr && caller->claimed ();
          case call_step::earlier_caller:
            return caller != nullptr && (next == nullptr || caller->position () < next->scan_key ())
                   && may_send_ahead (caller->next_method ());
          case call_step::look_ahead:
            if (next == nullptr || !look_ahead (*next))
              return false;
            /* A peer can list a great many children that are no objects:
             * the time budget stops the loop. */
            if (++looked % 4096 == 0)
              out_of_time ();
            return true;
          case call_step::any_caller:
            return caller != nullptr && may_send_ahead (caller->next_method ());
          }
        return false;
      };
      auto step = std::find_if (std::begin (CALL_ORDER), std::end (CALL_ORDER), apply);
      if (step == std::end (CALL_ORDER))
        return;
      if (*step != call_step::look_ahead)
        send_next_call (*caller);
    }
}

void walk_scheduler::finish ()
{
  g_cancellable_cancel (cancellable_.get ());
  /* Those waiting to go out again have nothing in flight. */
  for (auto call = calls_.begin (); call != calls_.end ();)
    call = call->second->resend_due ? calls_.erase (call) : std::next (call);
  while (!calls_.empty ())
    g_main_context_iteration (nullptr, TRUE);
}
