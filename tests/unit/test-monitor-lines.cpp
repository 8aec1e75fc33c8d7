/* The bus-wide monitor's pieces without a bus: its lines from canned
 * messages, the reply-time histogram's accuracy, and the bounds of the
 * calls it keeps and of its summary. */
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "monitor-lines.h"
#include "monitor-stats.h"

namespace {

/* 2026-12-21 14:03:07.512019 UTC; the lines show local time, so the
 * tests run with TZ=UTC. */
constexpr gint64 WALL_US = 1797861787512019;

struct tz_utc
{
  tz_utc ()
  {
    g_setenv ("TZ", "UTC", TRUE);
    tzset ();
  }
};

wire_message canned (wire_type type)
{
  wire_message message;
  message.type = type;
  message.serial = 9;
  message.sender = ":1.43";
  message.destination = ":1.42";
  message.wall_time_us = WALL_US;
  message.monotonic_time_us = 1000;
  return message;
}

TEST (MonitorLines, EachTypeAsDocumented)
{
  tz_utc utc;
  g_ref<GVariant> add_body = adopt_ref (g_variant_new ("(ii)", 2, 3));
  g_ref<GVariant> error_body = adopt_ref (g_variant_new ("(s)", "too big\x1b[2J"));
  g_ref<GVariant> five = adopt_ref (g_variant_new ("(i)", 5));

  wire_message call = canned (wire_type::method_call);
  call.serial = 5;
  call.sender = ":1.42";
  call.destination = "org.example.Calc";
  call.path = "/org/example/Calc";
  call.interface = "org.example.Calc";
  call.member = "Add";
  call.body = add_body.get ();

  wire_message reply = canned (wire_type::method_return);
  reply.reply_serial = 5;
  reply.body = five.get ();

  wire_message error = canned (wire_type::error);
  error.reply_serial = 6;
  error.error_name = "org.example.Error.Overflow";
  error.body = error_body.get ();

  wire_message signal = canned (wire_type::signal);
  signal.destination = nullptr;
  signal.path = "/";
  signal.member = "Bare\xe2\x80\xae"; /* a right-to-left override, as a peer would never get past the bus */

  struct line_case
  {
    const wire_message &message;
    gint64 reply_time_us;
    bool utf8;
    const char *line;
  } cases[] = {
    { call, -1, true,
      "14:03:07.512019 call   :1.42 \u2192 org.example.Calc #5 /org/example/Calc org.example.Calc.Add (2, 3)\n" },
    { reply, 319, true, "14:03:07.512019 return :1.43 \u2192 :1.42 #9 re #5 +0.319 ms (5,)\n" },
    { reply, 1234567, false, "14:03:07.512019 return :1.43 -> :1.42 #9 re #5 +1234.567 ms (5,)\n" },
    /* A reply whose call was not seen has no time. */
    { error, -1, true,
      "14:03:07.512019 error  :1.43 \u2192 :1.42 #9 re #6 org.example.Error.Overflow ('too big\\u001b[2J',)\n" },
    { signal, -1, true, "14:03:07.512019 signal :1.43 \u2192 * #9 / Bare\\u202e ()\n" },
  };
  for (const line_case &c : cases)
    {
      message_formatter formatter;
      formatter.utf8_arrow = c.utf8;
      g_unique<GString> line (g_string_new (nullptr));
      append_message_line (line.get (), formatter, c.message, c.reply_time_us);
      EXPECT_STREQ (line->str, c.line);
    }

  message_formatter formatter;
  g_unique<GString> json (g_string_new (nullptr));
  append_message_json (json.get (), formatter, reply, 319);
  EXPECT_STREQ (json->str, "{\"time_us\":1797861787512019,\"monotonic_us\":1000,\"message_type\":\"return\","
                           "\"sender\":\":1.43\",\"destination\":\":1.42\",\"serial\":9,\"reply_serial\":5,"
                           "\"reply_time_us\":319,\"path\":null,\"interface\":null,\"member\":null,"
                           "\"error_name\":null,\"type\":\"i\",\"data\":[5]}\n");
}

/* Every quantile read back is within 1 % of the exact one, over values
 * from a microsecond to two minutes. */
TEST (MonitorStats, HistogramWithinOnePercent)
{
  std::mt19937_64 random (27);
  std::lognormal_distribution<double> spread (7.0, 3.0);
  for (int round = 0; round < 20; round++)
    {
      reply_histogram histogram;
      std::vector<gint64> values;
      for (int i = 0; i < 2001; i++)
        {
          auto value = (gint64) std::min (spread (random), 120e6);
          values.push_back (value);
          histogram.add (value);
        }
      std::sort (values.begin (), values.end ());
      EXPECT_EQ (histogram.min (), values.front ());
      EXPECT_EQ (histogram.max (), values.back ());
      for (double fraction : { 0.5, 0.99 })
        {
          gint64 exact = values[(std::size_t) std::ceil (fraction * (double) values.size ()) - 1];
          gint64 read = histogram.quantile (fraction);
          EXPECT_LE (std::abs ((double) (read - exact)), 0.01 * (double) exact + 0.5)
              << "fraction " << fraction << ": " << read << " for " << exact;
        }
    }
}

TEST (MonitorStats, PendingCallsStayBounded)
{
  pending_calls pending;
  pending_calls::call taken;
  pending.add (":1.1", 1, ":1.2", 0, 3);
  pending.add (":1.1", 2, "org.example.Name", 0, 4);
  pending.add (":1.3", 1, ":1.2", 0, 5);
  /* Replies find their call by caller and serial, once. */
  ASSERT_TRUE (pending.take (":1.3", 1, taken));
  EXPECT_EQ (taken.row, 5u);
  EXPECT_FALSE (pending.take (":1.3", 1, taken));
  /* A callee that leaves takes its calls with it; a caller too. */
  pending.forget_peer (":1.2");
  EXPECT_FALSE (pending.take (":1.1", 1, taken));
  pending.forget_peer (":1.1");
  EXPECT_EQ (pending.size (), 0u);

  /* Two minutes, then forgotten. */
  pending.add (":1.5", 1, ":1.6", 0, 0);
  pending.add (":1.5", 2, ":1.6", PENDING_CALL_LIFETIME_US, 0);
  pending.expire (PENDING_CALL_LIFETIME_US + 1);
  EXPECT_FALSE (pending.take (":1.5", 1, taken));
  EXPECT_TRUE (pending.take (":1.5", 2, taken));

  /* However many calls never get a reply, the oldest make room. */
  for (guint32 serial = 0; serial < MAX_PENDING_CALLS + 10; serial++)
    pending.add (":1.7", serial, ":1.8", 1, 0);
  EXPECT_EQ (pending.size (), MAX_PENDING_CALLS);
  EXPECT_FALSE (pending.take (":1.7", 0, taken));
  EXPECT_TRUE (pending.take (":1.7", MAX_PENDING_CALLS + 9, taken));
}

/* One call that is never answered, then a flood of calls that are: what
 * is kept stays near the calls waiting, not the flood's length. */
TEST (MonitorStats, AnsweredCallsBehindAWaitingOneAreNotKept)
{
  pending_calls pending;
  pending_calls::call taken;
  pending.add (":1.1", 1, ":1.2", 0, 0);
  for (guint32 serial = 2; serial < 200000; serial++)
    {
      pending.add (":1.1", serial, ":1.2", 1, 0);
      ASSERT_TRUE (pending.take (":1.1", serial, taken));
    }
  EXPECT_EQ (pending.size (), 1u);
  EXPECT_LT (pending.arrivals (), 5000u);
  EXPECT_TRUE (pending.take (":1.1", 1, taken));
}

TEST (MonitorStats, RowsStayBoundedWithTheRestAsOther)
{
  monitor_stats stats;
  wire_message signal = canned (wire_type::signal);
  signal.interface = "org.example.I";
  std::vector<std::string> members;
  for (std::size_t i = 0; i < MAX_STATS_ROWS + 5; i++)
    members.push_back ("M" + std::to_string (i));
  for (const std::string &member : members)
    {
      signal.member = member.c_str ();
      stats.count_message (signal);
    }
  g_unique<GString> table (g_string_new (nullptr));
  stats.append_table (table.get (), 1000000);
  std::vector<std::string> lines;
  g_unique<char *> split (g_strsplit (table->str, "\n", -1));
  for (char **each = split.get (); *each != nullptr; each++)
    if (**each != '\0')
      lines.push_back (*each);
  /* The heading, the column names, the rows, "other". */
  ASSERT_EQ (lines.size (), 2 + MAX_STATS_ROWS + 1);
  EXPECT_EQ (lines[0], std::to_string (MAX_STATS_ROWS + 5) + " messages in 1.000 s; reply times in ms");
  EXPECT_EQ (lines.back ().substr (0, 17), "-              5 ");
  EXPECT_EQ (lines.back ().substr (lines.back ().size () - 7), "  other");
}

}  // namespace
