/* The time-outs of a walk's calls to one peer. */
#include "reply-clock.h"

#include <algorithm>

reply_clock::reply_clock (gint64 call_timeout_us, gint64 bus_reply_timeout_us)
  : call_timeout_us_ (call_timeout_us), bus_reply_timeout_us_ (bus_reply_timeout_us)
{
}

void reply_clock::sent (std::uint64_t call, gint64 now)
{
  waiting_.emplace (call, now);
}

void reply_clock::answered (std::uint64_t call, gint64 now)
{
  dropped (call);
  // The maximum keeps the start of timing from moving back when now is earlier than a deadline
  // expire has already stored.
  timed_since_ = std::max (timed_since_, now);
}

void reply_clock::resent (std::uint64_t call, gint64 now)
{
  resent_at_[call] = now;
}

void reply_clock::dropped (std::uint64_t call)
{
  waiting_.erase (call);
  given_up_.erase (call);
  resent_at_.erase (call);
}

gint64 reply_clock::deadline_of_oldest () const
{
  // With nothing waiting, this value ends the loop in expire and leaves next_deadline to the calls
  // given up.
  if (waiting_.empty ())
    return G_MAXINT64;
  return std::max (waiting_.begin ()->second, timed_since_) + call_timeout_us_;
}

std::vector<std::uint64_t> reply_clock::expire (gint64 now)
{
  std::vector<std::uint64_t> ran_out;
  for (auto call = given_up_.begin (); call != given_up_.end ();)
    call = call->second + bus_reply_timeout_us_ <= now ? given_up_.erase (call) : std::next (call);
  /* The next call is timed from the moment the one before it ran out, not
   * from when this is asked: a walk that looks late loses no time. */
  for (gint64 deadline = deadline_of_oldest (); deadline <= now; deadline = deadline_of_oldest ())
    {
      // With time-outs of 10 here and 25 at the bus, calls sent at 0 and 3 and a first look at 25,
      // the deadlines are 10 and then max (3, 10) + 10 = 20, so both run out.
      auto oldest = waiting_.begin ();
      ran_out.push_back (oldest->first);
      gint64 at_bus_since = oldest->second;
      if (auto resent = resent_at_.find (oldest->first); resent != resent_at_.end ())
        {
          at_bus_since = resent->second;
          resent_at_.erase (resent);
        }
      // A call the bus has forgotten by now is not kept: in that example 0 + 25 is not past 25,
      // but 3 + 25 is, so only the second stays outstanding.
      if (at_bus_since + bus_reply_timeout_us_ > now)
        given_up_.emplace (oldest->first, at_bus_since);
      waiting_.erase (oldest);
      timed_since_ = deadline;
    }
  return ran_out;
}

gint64 reply_clock::next_deadline () const
{
  gint64 next = deadline_of_oldest ();
  for (const auto &[call, sent_at] : given_up_)
    next = std::min (next, sent_at + bus_reply_timeout_us_);
  return next;
}
