/* An object as the walk keeps it, shared by its two parts: the output
 * cursor (walk-cursor.h) holds the objects it is printing, the prefetch
 * scheduler (walk-scheduler.h) those it has fetched ahead and those with
 * calls in flight.
 *
 * What places a node in the scheduler's ordered sets (its place in the
 * output, whether the output has claimed it, its queue of calls, how far
 * its children have been looked at, what it holds in memory) can be read
 * by anyone but changed only through the scheduler's node_move and
 * scan_move, which take it out of those sets first and put it back where
 * it then belongs. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gutil.h"
#include "object-walk.h"

/* Where an object stands in the output: its child indices from the first
 * object, each as four bytes, most significant first, so that output
 * order is the byte order of the text (a prefix first), and comparing two
 * places deep in a tree is one memcmp. */
using walk_position = std::string;

inline void append_index (walk_position &position, std::size_t index)
{
  const std::uint32_t i = (std::uint32_t) index;
  const char bytes[4] = { (char) (i >> 24), (char) (i >> 16), (char) (i >> 8), (char) i };
  position.append (bytes, 4);
}

inline void set_last_index (walk_position &position, std::size_t index)
{
  position.resize (position.size () - 4);
  append_index (position, index);
}

/* A call of an object that has not gone out yet. */
struct queued_call
{
  const char *interface;
  const char *method;
  g_ref<GVariant> parameters;
  const GVariantType *reply_type;
  /* Empty for the object's Introspect call. */
  walk_reply_handler handler;
};

class walk_node final : public walk_object, public std::enable_shared_from_this<walk_node>
{
public:
  explicit walk_node (std::uint64_t serial) : serial (serial) {}

  /* Tells apart objects that the look-ahead placed alike. */
  const std::uint64_t serial;
  /* The object whose child it was when the look-ahead fetched it. */
  std::uint64_t found_under = 0;
  /* Calls queued or in flight. */
  unsigned calls_pending = 0;
  /* The length of its introspection XML and the elements in it, once
   * in. */
  std::size_t xml_length = 0;
  std::size_t xml_elements = 0;

  const walk_position &position () const { return position_; }
  /* The look-ahead has looked at children [0, scanned); scan_key is
   * position followed by scanned, the place of the next one. */
  std::size_t scanned () const { return scanned_; }
  const walk_position &scan_key () const { return scan_key_; }
  std::size_t child_count () const { return child_count_; }
  /* Taken by the output, which prints it where it stands. */
  bool claimed () const { return claimed_; }
  /* Out of every set: only calls in flight still hold it. */
  bool forgotten () const { return forgotten_; }
  bool has_queued_calls () const { return !queued_.empty (); }
  /* The method of the first call queued. */
  const char *next_method () const { return queued_.front ().method; }
  /* What it holds in memory, by estimate. */
  std::size_t bytes () const { return bytes_; }

private:
  friend class node_move;
  friend class scan_move;

  walk_position position_;
  std::size_t scanned_ = 0;
  walk_position scan_key_;
  std::size_t child_count_ = 0;
  bool claimed_ = false;
  bool forgotten_ = false;
  /* In the order they go out: an Introspect call, then a few more at
   * most (one per interface), so a vector, which takes nothing while
   * empty, unlike a deque's first block of 512 bytes. */
  std::vector<queued_call> queued_;
  std::size_t bytes_ = 0;
  /* A node_move or scan_move is at work on it. */
  bool moving_ = false;
};

inline void mark_failed (walk_object &object, std::string line, std::string message)
{
  object.state = walk_state::failed;
  object.error = std::move (line);
  object.error_message = std::move (message);
}
