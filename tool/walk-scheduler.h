/* The prefetch scheduler of a walk: it fetches the objects that the
 * output cursor (walk-cursor.h) asks for, and, while calls can go out,
 * the objects the cursor will most likely ask for next, in output order.
 *
 * What it keeps, each set ordered by a node's place in the output:
 * - held: every object fetched ahead that the output has not claimed;
 *   their count and their estimated bytes are its bounds;
 * - frontier: every fetched object whose children the look-ahead has not
 *   all looked at, by the place of the next child to look at;
 * - callers: every object with calls queued, not yet sent;
 * - ahead: the objects fetched ahead, by path (a path the look-ahead
 *   meets again moves to the earlier place);
 * and the calls in flight, timed by a reply_clock.  A call that the bus
 * itself ends (its reply time-out) before the walk's own time for it has
 * run out goes out again, once, when the clock comes to it, as a walk one
 * call at a time would only then have sent it.
 *
 * A node is in held exactly when it is neither claimed nor forgotten, in
 * frontier exactly when it is not forgotten and has children not looked
 * at, and in callers exactly when it is not forgotten and has calls
 * queued.  This holds by construction: those fields of a node change only
 * inside a node_move (or, for the look-ahead's progress alone, a
 * scan_move), which takes the node out of the sets it is in and puts it
 * back into those its state then calls for, with its bytes.
 *
 * The scheduler learns what the output has taken only by asking
 * (walk_taken_paths); the cursor learns what is fetched only from the
 * nodes the scheduler hands it. */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "object-walk.h"
#include "reply-clock.h"
#include "walk-node.h"

/* What the scheduler asks of the output: which paths it has taken as
 * objects of its own, so that nothing is fetched ahead twice or past the
 * object budget. */
struct walk_taken_paths
{
  virtual bool taken (const std::string &path) const = 0;
  virtual std::size_t taken_count () const = 0;

protected:
  ~walk_taken_paths () = default;
};

enum class walk_stop
{
  none,
  time_budget,     /* the walk ran out of time */
  connection_lost, /* the bus connection closed */
  output_failed,   /* standard output cannot be written any more */
};

struct by_position
{
  bool operator() (const walk_node *a, const walk_node *b) const
  {
    if (auto order = a->position () <=> b->position (); order != 0)
      return order < 0;
    return a->serial < b->serial;
  }
  /* A bare place comes before every object at that place, so that
   * lower_bound (place) is the first object at or after it. */
  using is_transparent = void;
  bool operator() (const walk_node *a, const walk_position &b) const { return a->position () < b; }
  bool operator() (const walk_position &a, const walk_node *b) const { return a <= b->position (); }
};

struct by_scan_key
{
  bool operator() (const walk_node *a, const walk_node *b) const
  {
    if (auto order = a->scan_key () <=> b->scan_key (); order != 0)
      return order < 0;
    return a->serial < b->serial;
  }
};

/* The ordered sets; only node_move and scan_move change them. */
struct node_sets
{
  std::set<walk_node *, by_position> held;
  std::size_t held_bytes = 0;
  std::set<walk_node *, by_scan_key> frontier;
  std::set<walk_node *, by_position> callers;
};

class walk_scheduler
{
public:
  /* How many of the last replies the estimate of a reply in flight is
   * taken from: as many as the walk has in flight at most. */
  static constexpr std::size_t RECENT_REPLIES = 16;

  walk_scheduler (const walk_settings &settings, const walk_transport &transport,
                  const walk_taken_paths &taken);
  ~walk_scheduler ();
  walk_scheduler (const walk_scheduler &) = delete;
  walk_scheduler &operator= (const walk_scheduler &) = delete;

  /* The cursor's side. */

  /* The object at path for the output, claimed and placed where the
   * output prints it: the one fetched ahead, or a new one being fetched. */
  std::shared_ptr<walk_node> take (const std::string &path, const walk_position &position, int level);
  /* The output is done with an object: it leaves every set, with its data
   * and its unsent calls; its calls in flight come back to nothing. */
  void release (walk_node &node);
  /* The output has come to child next_child of node: the look-ahead has
   * nothing to do behind it. */
  void output_at_child (walk_node &node, std::size_t next_child);
  /* Forgets what is held before place at, where the output is. */
  void forget_before (const walk_position &at);
  walk_stop stopped () const { return stopped_; }
  /* Why the connection closed, for connection_lost. */
  const std::string &lost_message () const { return lost_message_; }

  /* The walk's own side. */

  /* Sends calls while fewer than the limit are outstanding. */
  void start_calls ();
  /* Fails the calls whose time ran out. */
  void expire_calls ();
  /* Whether the walk ran out of its time budget (it then stops). */
  bool out_of_time ();
  /* Nothing more goes out; what is in flight is cancelled. */
  void stop (walk_stop reason, const char *message = nullptr);
  std::size_t outstanding () const { return clock_.outstanding (); }
  /* When the walk must look at its clock again, or G_MAXINT64. */
  gint64 next_deadline () const;
  gint64 now () const { return transport_.now (transport_); }
  /* Cancels what is in flight and waits until all of it has come back. */
  void finish ();

  /* The planner's side: one more call of an object, after those queued. */
  void queue_call (walk_node &node, queued_call call);

private:
  struct call_record;

  std::shared_ptr<walk_node> new_node (const std::string &path, const walk_position &position, int level,
                                       bool claimed);
  void forget (walk_node &node);
  void account (walk_node &node);
  void note_reply_bytes (const char *method, std::size_t bytes);
  /* Whether a call of method may go out ahead of the output: what is held
   * and what the calls in flight may bring leave room for it. */
  bool may_send_ahead (const char *method) const;
  bool may_fetch_ahead (const walk_position &key) const;
  bool look_ahead (walk_node &node);
  void send_next_call (walk_node &node);
  void send (call_record &call);
  /* Sends again the call that the bus ended early, once the clock times
   * it. */
  void resend_if_its_turn ();
  void settle (call_record &call, GVariant *reply, const GError *error);
  void handle_introspect_reply (walk_node &node, GVariant *reply, const GError *error);
  static void on_reply (void *data, GVariant *reply, const GError *error);

  const walk_settings &settings_;
  walk_transport transport_;
  const walk_taken_paths &taken_;
  g_ref<GCancellable> cancellable_;
  reply_clock clock_;
  std::unordered_map<std::uint64_t, std::unique_ptr<call_record>> calls_;
  std::uint64_t next_call_ = 1;
  std::uint64_t next_serial_ = 1;

  std::unordered_map<std::string, std::shared_ptr<walk_node>> ahead_;
  node_sets sets_;
  /* The estimates of what the last replies built, the oldest replaced
   * first, and the largest of them. */
  std::array<std::size_t, RECENT_REPLIES> recent_reply_bytes_{};
  std::size_t next_recent_reply_ = 0;
  std::size_t largest_reply_bytes_ = 0;
  /* The methods that have answered at least once. */
  std::set<std::string, std::less<>> answered_methods_;

  walk_stop stopped_ = walk_stop::none;
  std::string lost_message_;
  gint64 time_budget_end_ = G_MAXINT64;
};
