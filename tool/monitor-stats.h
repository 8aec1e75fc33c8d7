/* What the bus-wide monitor counts: the calls waiting for their replies,
 * so that a reply line can say how long its call took, and the summary
 * that --stats prints when the monitor stops.
 *
 * Both are bounded whatever the bus sends: a call is kept only until its
 * reply, until its caller or callee leaves the bus, or for 120 s, and at
 * most MAX_PENDING_CALLS of them at once (the oldest go first); the
 * summary has at most MAX_STATS_ROWS rows, the rest summed in one "other"
 * row, and a reply-time histogram per row of at most a thousand buckets. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include <glib.h>

#include "wire-connection.h"

constexpr gint64 PENDING_CALL_LIFETIME_US = 120 * G_USEC_PER_SEC;
constexpr std::size_t MAX_PENDING_CALLS = 100000;
constexpr std::size_t MAX_STATS_ROWS = 10000;

/* Reply times in microseconds, in buckets that each span 2 %: a value read
 * back from one is within 1 % of every value that went into it. */
class reply_histogram
{
public:
  void add (gint64 value_us);
  std::uint64_t count () const { return count_; }
  gint64 min () const { return min_; }
  gint64 max () const { return max_; }
  /* The value at fraction (0 to 1) of the sorted values, to within 1 %:
   * the smallest value v such that at least that fraction is <= v. */
  gint64 quantile (double fraction) const;

private:
  std::vector<std::uint32_t> buckets_;
  std::uint64_t count_ = 0;
  gint64 min_ = G_MAXINT64;
  gint64 max_ = 0;
};

/* The calls seen whose reply has not come yet. */
class pending_calls
{
public:
  struct call
  {
    gint64 time_us = 0;  /* monotonic, when it was read */
    std::size_t row = 0; /* its row in the summary */
    std::string callee;
  };

  void add (const char *caller, guint32 serial, const char *callee, gint64 now_us, std::size_t row);
  /* Finds and forgets the call that a reply to caller with reply_serial
   * answers.  Returns false when it is not (or no longer) known. */
  bool take (const char *caller, guint32 reply_serial, call &taken);
  /* A connection left the bus: its calls and the calls to it get no reply. */
  void forget_peer (const char *unique_name);
  /* Forgets the calls older than the lifetime. */
  void expire (gint64 now_us);
  std::size_t size () const { return calls_.size (); }
  /* How many arrivals are kept in order, answered ones included. */
  std::size_t arrivals () const { return arrivals_.size (); }

private:
  static constexpr std::size_t ARRIVALS_SLACK = 1024;
  const std::string &key_of (const char *caller, guint32 serial);
  void sweep_arrivals ();

  struct entry
  {
    call value;
    std::uint64_t order;
  };
  std::unordered_map<std::string, entry> calls_;
  /* Keys in the order they came, with their order number: a key whose
   * entry has another number was taken and added again. */
  std::deque<std::pair<std::string, std::uint64_t>> arrivals_;
  std::uint64_t next_order_ = 0;
  std::string key_;
};

/* The summary: a row per type and interface.member. */
class monitor_stats
{
public:
  monitor_stats ();
  /* The row of a message (returns and errors whose call was seen belong
   * to the call's row); counts it. */
  std::size_t count_message (const wire_message &message);
  /* A reply to a call of row came, after reply_time_us; is_error says
   * whether it was an error. */
  void count_reply (std::size_t row, bool is_error, gint64 reply_time_us);

  /* The table for a person, or one JSON object, with its newline. */
  void append_table (GString *out, gint64 elapsed_us) const;
  void append_json (GString *out, gint64 elapsed_us) const;

private:
  struct row
  {
    wire_type type = wire_type::invalid;
    std::string name; /* interface.member, an error's name, or "other" */
    std::uint64_t count = 0;
    std::uint64_t errors = 0;
    reply_histogram reply_times;
  };
  std::vector<const row *> sorted_rows () const;

  std::vector<row> rows_; /* rows_[0] is "other" */
  std::unordered_map<std::string, std::size_t> index_;
  std::string key_;
  std::string last_key_; /* of the last message counted, and its row */
  std::size_t last_index_ = 0;
  std::uint64_t messages_ = 0;
};
