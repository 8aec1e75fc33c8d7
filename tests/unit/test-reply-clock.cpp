/* When the walk gives up on a call: a table of timelines, in milliseconds
 * of a clock that only the test moves. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reply-clock.h"

namespace {

// GLib time spans count microseconds, so this is 1000 and a look at 3000 ms asks about 3,000,000.
constexpr gint64 ms = G_TIME_SPAN_MILLISECOND;

/* One event of a timeline: a call sent or answered, or a look at the
 * clock that expects these calls to run out. */
struct event
{
  enum
  {
    send,
    answer,
    look,
  } kind;
  gint64 at_ms;
  // For a look, this is the exact list that expire must return, in order; an empty list means that
  // no call may run out at that moment.
  std::vector<std::uint64_t> calls;
  /* look: how many calls the bus counts afterwards. */
  std::size_t outstanding = 0;
};

// Events are played in the order listed, on a clock of their own, so their times must not go
// backwards and call numbers can repeat between timelines.
struct timeline
{
  const char *name;
  std::vector<event> events;
};

// The rule behind the numbers: the oldest call still awaited runs out 3 s after the latest of
// three moments, namely when it was sent, the last reply, and when the call before it ran out.
// With a reply at 2500 ms, call 1 runs out at 5500 ms although it was sent at 0. Looks come in
// pairs 1 ms apart to pin the boundary: nothing at 2999, due at 3000. In the last timeline the
// reply at 30000 ms must not lower a count that is already 0.
const timeline timelines[] = {
  { "a peer that answers in turn, 400 ms a call, is never given up on",
    { { event::send, 0, { 1, 2, 3, 4, 5, 6, 7, 8, 9 } },
      { event::answer, 400, { 1 } }, { event::answer, 800, { 2 } }, { event::answer, 1200, { 3 } },
      { event::answer, 1600, { 4 } }, { event::answer, 2000, { 5 } }, { event::answer, 2400, { 6 } },
      { event::answer, 2800, { 7 } }, { event::answer, 3200, { 8 } },
      { event::look, 3300, {}, 1 },
      { event::answer, 3600, { 9 } },
      { event::look, 3700, {}, 0 } } },
  { "a hung peer: each call runs out 3 s after the one before it",
    { { event::send, 0, { 1, 2, 3 } },
      { event::look, 2999, {}, 3 },
      { event::look, 3000, { 1 }, 3 },
      { event::look, 5999, {}, 3 },
      { event::look, 6000, { 2 }, 3 },
      { event::look, 9000, { 3 }, 3 } } },
  { "looked at late: the calls run out as they would have",
    { { event::send, 0, { 1, 2, 3 } },
      { event::look, 9500, { 1, 2, 3 }, 3 } } },
  { "a reply to a later call restarts the clock of the oldest",
    { { event::send, 0, { 1, 2 } },
      { event::answer, 2500, { 2 } },
      { event::look, 5499, {}, 1 },
      { event::look, 5500, { 1 }, 1 } } },
  { "a call sent after the last reply is timed from when it was sent",
    { { event::send, 0, { 1 } },
      { event::answer, 100, { 1 } },
      { event::send, 2000, { 2 } },
      { event::look, 4999, {}, 1 },
      { event::look, 5000, { 2 }, 1 } } },
  { "a call given up on counts at the bus until it is answered",
    { { event::send, 0, { 1, 2 } },
      { event::look, 3000, { 1 }, 2 },
      { event::answer, 4000, { 1 } },
      { event::look, 4000, {}, 1 } } },
  { "or until the bus forgets it, 25 s after it was sent",
    { { event::send, 0, { 1 } },
      { event::look, 3000, { 1 }, 1 },
      { event::look, 24999, {}, 1 },
      { event::look, 25000, {}, 0 },
      { event::answer, 30000, { 1 } },
      { event::look, 30000, {}, 0 } } },
};

TEST (ReplyClock, GivesUpAsAWalkOneCallAtATimeWould)
{
  for (const timeline &t : timelines)
    {
      // A fresh clock for each timeline, so no call or reply time carries over.
      reply_clock clock;
      for (const event &e : t.events)
        {
          const gint64 at = e.at_ms * ms;
          switch (e.kind)
            {
            case event::send:
              // Calls sent at the same instant are ordered by their place in the list, which
              // decides which one is the oldest.
              for (std::uint64_t call : e.calls)
                clock.sent (call, at);
              break;
            case event::answer:
              for (std::uint64_t call : e.calls)
                clock.answered (call, at);
              break;
            case event::look:
              // expire comes first because outstanding is given no time: the count must reflect
              // this moment, as when the bus forgets a call at 25000 ms. With no call left, as at
              // 3700 ms in the first timeline, next_deadline must still lie after the look.
              EXPECT_EQ (clock.expire (at), e.calls) << t.name << ", at " << e.at_ms << " ms";
              EXPECT_EQ (clock.outstanding (), e.outstanding) << t.name << ", at " << e.at_ms << " ms";
              /* Nothing was due before the deadline the clock gave. */
              EXPECT_GT (clock.next_deadline (), at) << t.name << ", at " << e.at_ms << " ms";
              break;
            }
        }
    }
}

}  // namespace
