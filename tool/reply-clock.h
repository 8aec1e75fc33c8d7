/* When a walk gives up waiting for a reply.
 *
 * A walk keeps several calls outstanding at one peer, and many peers
 * answer them in turn on one thread: a call may wait in the peer's queue
 * behind the walk's own other calls for longer than its time-out, through
 * no fault of the peer.  So a call's time is not counted from when it was
 * sent.  Only the oldest call still waiting is timed, and only since the
 * later of when it was sent, the last reply from the peer, and when the
 * call before it ran out: a peer that keeps answering is working through
 * the queue.  A call then runs out exactly when a walk making one call at
 * a time would have given up on it.
 *
 * A call given up on still counts at the bus until its reply comes or the
 * bus's own reply time-out has passed (dbus-daemon keeps a pending reply
 * that long, and refuses a connection more than a set number of them), so
 * it stays outstanding here until then. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <glib.h>
#include <map>
#include <vector>

#include "tool-call-timeout.h"

/* The tool's time-out of one call, and how long the bus waits for a reply
 * before it forgets the call, in microseconds. */
constexpr gint64 WALK_CALL_TIMEOUT_US = TOOL_CALL_TIMEOUT_MS * G_TIME_SPAN_MILLISECOND;
constexpr gint64 BUS_REPLY_TIMEOUT_US = 25 * G_TIME_SPAN_SECOND;

class reply_clock
{
public:
  explicit reply_clock (gint64 call_timeout_us = WALK_CALL_TIMEOUT_US,
                        gint64 bus_reply_timeout_us = BUS_REPLY_TIMEOUT_US);

  /* A call went out at now.  Calls are named by numbers that grow in the
   * order they are sent. */
  void sent (std::uint64_t call, gint64 now);

  /* A reply came at now: for a call waiting, one given up, or one the bus
   * has forgotten.  Either way the peer is at work. */
  void answered (std::uint64_t call, gint64 now);

  /* A call that the bus ended before its time here ran out went out
   * again at now: it keeps its place and its time-out, and the bus counts
   * it from now. */
  void resent (std::uint64_t call, gint64 now);

  /* A call that is no longer at the bus, given up here or not: it leaves
   * the clock without counting as a reply from the peer. */
  void dropped (std::uint64_t call);

  /* The call that is timed now (the oldest waiting), or 0. */
  std::uint64_t timed_call () const { return waiting_.empty () ? 0 : waiting_.begin ()->first; }

  /* The calls that have run out by now, oldest first; each is then given
   * up. */
  std::vector<std::uint64_t> expire (gint64 now);

  /* When expire next has something to do, or G_MAXINT64. */
  gint64 next_deadline () const;

  /* The calls the bus counts as waiting for a reply: those waiting here,
   * and those given up that are neither answered nor forgotten by the
   * bus. */
  std::size_t outstanding () const { return waiting_.size () + given_up_.size (); }

private:
  gint64 deadline_of_oldest () const;

  gint64 call_timeout_us_;
  gint64 bus_reply_timeout_us_;
  /* Call → when it was sent; in the order of sending. */
  std::map<std::uint64_t, gint64> waiting_;
  std::map<std::uint64_t, gint64> given_up_;
  /* When a call that went out again did so: the bus counts it from then. */
  std::map<std::uint64_t, gint64> resent_at_;
  /* The oldest call is timed from here at the earliest. */
  gint64 timed_since_ = G_MININT64;
};
