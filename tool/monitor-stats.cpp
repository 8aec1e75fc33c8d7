/*
 * Matches replies to the calls they answer and sums up the traffic per kind of message. A call
 * counted by count_message gets a row index, which pending_calls keeps with the call's time; when
 * take finds that call again, the index lets count_reply credit the reply to the call's row. Rows
 * are only appended, so an index stays good for the life of the monitor_stats. The reports read
 * the rows through sorted_rows and the reply times through reply_histogram. Nothing here locks, so
 * the caller must keep threads apart.
 */
#include "monitor-stats.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "json-value.h"
#include "monitor-lines.h"
#include "terminal-text.h"

namespace {

constexpr double BUCKET_RATIO = 1.02;
/* 1.02^1000 µs is far beyond the lifetime of a pending call. */
constexpr std::size_t MAX_BUCKETS = 1000;

// Bucket 0 holds zero, and bucket n from 1 up holds the values from 1.02^(n-1) to just below
// 1.02^n. 1 µs lands in bucket 1; for 100 µs the logarithm to base 1.02 is about 232.55, which
// gives bucket 233. Values beyond the range share the last bucket.
std::size_t bucket_of (gint64 value_us)
{
  if (value_us <= 0)
    return 0;
  auto index = (std::size_t) (1 + std::floor (std::log ((double) value_us) / std::log (BUCKET_RATIO)));
  return std::min (index, MAX_BUCKETS - 1);
}

/* The geometric middle of a bucket: within 1 % of both its ends. */
double middle_of (std::size_t bucket)
{
  if (bucket == 0)
    return 0;
  // Half a step below the upper end, in the exponent: bucket 233 gives 1.02^232.5, about 99.9.
  return std::pow (BUCKET_RATIO, (double) bucket - 0.5);
}

}  // namespace

void reply_histogram::add (gint64 value_us)
{
  // A negative time counts as zero, so min_ never falls below 0.
  value_us = std::max<gint64> (value_us, 0);
  std::size_t bucket = bucket_of (value_us);
  // The vector grows only as far as the highest bucket used, and resize fills the new ones with
  // zero, so a row without replies holds no buckets.
  if (buckets_.size () <= bucket)
    buckets_.resize (bucket + 1);
  buckets_[bucket]++;
  count_++;
  min_ = std::min (min_, value_us);
  max_ = std::max (max_, value_us);
}

// Walks the buckets upwards until the running total reaches the wanted rank. With 3 values and a
// fraction of 0.5 the rank is ceil(1.5) = 2, the second smallest.
gint64 reply_histogram::quantile (double fraction) const
{
  if (count_ == 0)
    return 0;
  auto rank = (std::uint64_t) std::ceil (fraction * (double) count_);
  // A fraction of 0 would give rank 0, which the first bucket would satisfy even when empty.
  rank = std::clamp<std::uint64_t> (rank, 1, count_);
  std::uint64_t seen = 0;
  for (std::size_t bucket = 0; bucket < buckets_.size (); bucket++)
    {
      seen += buckets_[bucket];
      // A bucket's middle can lie outside what was really measured, so the answer is held between
      // min_ and max_; a histogram with a single value returns exactly that value.
      if (seen >= rank)
        return std::clamp ((gint64) std::llround (middle_of (bucket)), min_, max_);
    }
  return max_;
}

// The key is the caller, a zero byte and the four raw bytes of the serial, so ":1.42" makes a key
// of 5 + 1 + 4 = 10 bytes. The result refers to key_, which the next call overwrites; whoever
// keeps it must copy it. forget_peer relies on this layout.
const std::string &pending_calls::key_of (const char *caller, guint32 serial)
{
  key_.assign (caller != nullptr ? caller : "");
  key_.push_back ('\0');
  key_.append (reinterpret_cast<const char *> (&serial), sizeof serial);
  return key_;
}

// Each waiting call has exactly one arrival carrying its order number, and arrivals without such a
// call are leftovers. Calls must be added in order of now_us, because expire looks only at the
// front of the queue.
void pending_calls::add (const char *caller, guint32 serial, const char *callee, gint64 now_us,
                         std::size_t row)
{
  expire (now_us);
  while (calls_.size () >= MAX_PENDING_CALLS && !arrivals_.empty ())
    {
      auto found = calls_.find (arrivals_.front ().first);
      // An equal key is not enough: the serial may have been used again, and then this old arrival
      // must not remove the newer call.
      if (found != calls_.end () && found->second.order == arrivals_.front ().second)
        calls_.erase (found);
      arrivals_.pop_front ();
    }
  /* The arrivals of calls already answered wait behind the oldest one
   * still waiting, which may wait for its whole lifetime: swept out once
   * they outnumber the calls, so that a flood behind one call that is
   * never answered holds no more than the calls themselves. */
  if (arrivals_.size () > 2 * calls_.size () + ARRIVALS_SLACK)
    sweep_arrivals ();
  const std::string &key = key_of (caller, serial);
  std::uint64_t order = next_order_++;
  // A call with the same caller and serial replaces the earlier one, whose arrival is now stale
  // because its order number no longer matches.
  calls_[key] = entry{ call{ now_us, row, callee != nullptr ? callee : "" }, order };
  arrivals_.emplace_back (key, order);
}

// Keeps the relative order of what remains, which expire needs, and leaves one arrival per waiting
// call.
void pending_calls::sweep_arrivals ()
{
  std::deque<std::pair<std::string, std::uint64_t>> current;
  for (auto &arrival : arrivals_)
    {
      auto found = calls_.find (arrival.first);
      if (found != calls_.end () && found->second.order == arrival.second)
        current.push_back (std::move (arrival));
    }
  arrivals_.swap (current);
}

// The arrival is left in the queue, since finding it there would take a search; expire, add or a
// sweep drops it later. When no call is found, taken is not changed.
bool pending_calls::take (const char *caller, guint32 reply_serial, call &taken)
{
  if (calls_.empty ())
    return false;
  auto found = calls_.find (key_of (caller, reply_serial));
  if (found == calls_.end ())
    return false;
  taken = std::move (found->second.value);
  calls_.erase (found);
  return true;
}

void pending_calls::forget_peer (const char *unique_name)
{
  std::size_t length = strlen (unique_name);
  for (auto it = calls_.begin (); it != calls_.end ();)
    {
      const std::string &key = it->first;
      // The exact size keeps a shorter name from matching a longer one: ":1.4" wants a key of 9
      // bytes, so the 10-byte keys of ":1.42" are passed over although they begin the same way.
      bool by_caller = key.size () == length + 1 + sizeof (guint32) && key.compare (0, length, unique_name) == 0;
      if (by_caller || it->second.value.callee == unique_name)
        it = calls_.erase (it);
      else
        ++it;
    }
}

void pending_calls::expire (gint64 now_us)
{
  while (!arrivals_.empty ())
    {
      auto found = calls_.find (arrivals_.front ().first);
      bool current = found != calls_.end () && found->second.order == arrivals_.front ().second;
      // Arrivals are in order of time, so the first call still young enough ends the search. A
      // call exactly 120 s old is already forgotten.
      if (current && found->second.value.time_us > now_us - PENDING_CALL_LIFETIME_US)
        break;
      if (current)
        calls_.erase (found);
      arrivals_.pop_front ();
    }
}

// Row 0 must exist before any message is counted, as count_message falls back to it and
// sorted_rows reads it unasked.
monitor_stats::monitor_stats ()
{
  rows_.emplace_back ();
  rows_.back ().type = wire_type::invalid;
  rows_.back ().name = "other";
}

std::size_t monitor_stats::count_message (const wire_message &message)
{
  messages_++;
  // The type is the first byte of the key, so a call and a signal of the same name get separate
  // rows, and key_ is never empty and cannot match the initial last_key_. Returns add nothing to
  // it and share one row.
  key_.assign (1, (char) message.type);
  if (message.type == wire_type::error)
    key_.append (message.error_name != nullptr ? message.error_name : "");
  else if (message.type != wire_type::method_return)
    {
      if (message.interface != nullptr)
        {
          key_.append (message.interface);
          key_.push_back ('.');
        }
      key_.append (message.member != nullptr ? message.member : "");
    }
  std::size_t index;
  // Once the table is full, a new name goes to row 0 without entering index_, so the index does
  // not grow either. The test is > because row 0 does not count towards MAX_STATS_ROWS.
  if (key_ == last_key_)
    index = last_index_;
  else if (auto found = index_.find (key_); found != index_.end ())
    index = found->second;
  else if (rows_.size () > MAX_STATS_ROWS)
    index = 0;
  else
    {
      index = rows_.size ();
      rows_.emplace_back ();
      rows_.back ().type = message.type;
      rows_.back ().name = message.type == wire_type::method_return ? "-" : key_.substr (1);
      index_.emplace (key_, index);
    }
  /* A flood is mostly one member after another: the same row as the last
   * message is found without a lookup. */
  last_key_ = key_;
  last_index_ = index;
  rows_[index].count++;
  if (message.type == wire_type::error)
    rows_[index].errors++;
  return index;
}

// Leaves the row's count alone, which stands for the calls themselves. Error replies are timed
// along with the returns.
void monitor_stats::count_reply (std::size_t row, bool is_error, gint64 reply_time_us)
{
  if (row >= rows_.size ())
    return;
  if (is_error)
    rows_[row].errors++;
  rows_[row].reply_times.add (reply_time_us);
}

// The pointers go into rows_ and are good only until count_message adds a row. Busiest rows come
// first, ties are settled by type and name, and "other" comes last whatever its count, or not at
// all when it is empty.
std::vector<const monitor_stats::row *> monitor_stats::sorted_rows () const
{
  std::vector<const row *> sorted;
  for (std::size_t i = 1; i < rows_.size (); i++)
    sorted.push_back (&rows_[i]);
  std::stable_sort (sorted.begin (), sorted.end (), [] (const row *a, const row *b) {
    if (a->count != b->count)
      return a->count > b->count;
    if (a->type != b->type)
      return a->type < b->type;
    return a->name < b->name;
  });
  if (rows_[0].count > 0)
    sorted.push_back (&rows_[0]);
  return sorted;
}

namespace {

/* "0.318" (milliseconds, to the microsecond). */
void append_milliseconds (GString *out, gint64 us)
{
  g_string_append_printf (out, "%" G_GINT64_FORMAT ".%03d", us / 1000, (int) (us % 1000));
}

// The value is ignored when there are no replies, as min() would then be G_MAXINT64. The cell is
// built first so that the number is padded as a whole.
void append_time_cell (GString *out, const reply_histogram &times, gint64 value)
{
  g_unique<GString> cell (g_string_new (nullptr));
  if (times.count () == 0)
    g_string_append_c (cell.get (), '-');
  else
    append_milliseconds (cell.get (), value);
  g_string_append_printf (out, " %10s", cell->str);
}

}  // namespace

void monitor_stats::append_table (GString *out, gint64 elapsed_us) const
{
  g_string_append_printf (out, "%" G_GUINT64_FORMAT " messages in ", messages_);
  // Dividing by 1000 first makes the helper print seconds: 12345678 µs becomes 12345 and reads
  // "12.345".
  append_milliseconds (out, elapsed_us / 1000);
  g_string_append (out, " s; reply times in ms\n");
  g_string_append_printf (out, "%-6s %9s %7s %8s %10s %10s %10s %10s  %s\n", "type", "count", "errors",
                          "replies", "min", "median", "p99", "max", "interface.member");
  for (const row *r : sorted_rows ())
    {
      const reply_histogram &times = r->reply_times;
      g_string_append_printf (out, "%-6s %9" G_GUINT64_FORMAT " %7" G_GUINT64_FORMAT " %8" G_GUINT64_FORMAT,
                              r->type == wire_type::invalid ? "-" : message_type_word (r->type), r->count,
                              r->errors, times.count ());
      append_time_cell (out, times, times.min ());
      append_time_cell (out, times, times.quantile (0.5));
      append_time_cell (out, times, times.quantile (0.99));
      append_time_cell (out, times, times.max ());
      g_string_append (out, "  ");
      g_text storage;
      g_string_append (out, terminal_safe (r->name.c_str (), storage));
      g_string_append_c (out, '\n');
    }
}

void monitor_stats::append_json (GString *out, gint64 elapsed_us) const
{
  json_writer writer (out);
  writer.begin_object ();
  writer.member ("messages");
  writer.integer ((gint64) messages_);
  writer.member ("elapsed_us");
  writer.integer (elapsed_us);
  writer.member ("rows");
  writer.begin_array ();
  for (const row *r : sorted_rows ())
    {
      const reply_histogram &times = r->reply_times;
      writer.begin_object ();
      writer.member ("message_type");
      if (r->type == wire_type::invalid)
        writer.null ();
      else
        writer.string (message_type_word (r->type));
      writer.member ("name");
      writer.string (r->name.c_str ());
      writer.member ("count");
      writer.integer ((gint64) r->count);
      writer.member ("errors");
      writer.integer ((gint64) r->errors);
      writer.member ("replies");
      writer.integer ((gint64) times.count ());
      // Computed even without replies, but then written as null below, so the placeholder minimum
      // never reaches the output.
      const struct
      {
        const char *member;
        gint64 value;
      } cells[] = {
        { "min_us", times.min () },
        { "median_us", times.quantile (0.5) },
        { "p99_us", times.quantile (0.99) },
        { "max_us", times.max () },
      };
      for (const auto &cell : cells)
        {
          writer.member (cell.member);
          if (times.count () == 0)
            writer.null ();
          else
            writer.integer (cell.value);
        }
      writer.end_object ();
    }
  writer.end_array ();
  writer.end_object ();
  writer.end_line ();
}
