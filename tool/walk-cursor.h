/* The output cursor of a walk: it walks the tree in output order, one
 * frame per object being printed, and decides there what each child is.
 * A child is an object of its own where its path first appears in the
 * output (it is then claimed), within the depth limit and the object
 * budget, both counted in output order; otherwise it is printed as its
 * parent's data describes it.  It prints what is ready, in order, and
 * stops at the first object not fetched yet.
 *
 * It asks the prefetch scheduler (walk-scheduler.h) for the object at a
 * path, tells it where the output is, and hands back what the output is
 * done with; it keeps only its frames and the paths it has claimed. */
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "object-walk.h"
#include "walk-node.h"
#include "walk-scheduler.h"

class walk_cursor final : public walk_taken_paths
{
public:
  walk_cursor (const walk_settings &settings, walk_outcome &outcome) : settings_ (settings), outcome_ (outcome) {}

  /* The first object of the walk, at first_path. */
  void start (walk_scheduler &scheduler, const char *first_path);
  /* Prints what is ready, in order, up to the first object that is not. */
  void print_ready (walk_scheduler &scheduler);
  /* Whether the output is complete, or ended where the walk stopped. */
  bool done () const { return done_; }
  /* Where the output is: nothing held before it is of any use. */
  walk_position position () const;

  bool taken (const std::string &path) const override { return claimed_.count (path) != 0; }
  std::size_t taken_count () const override { return claimed_.size (); }

private:
  /* One object being printed: its children are printed one by one. */
  struct frame
  {
    std::shared_ptr<walk_node> node;
    std::size_t next_child = 0;
    bool opened = false;
  };

  bool follows (const walk_node &parent, const walk_child_plan &plan, walk_skip &skip);
  void claim (walk_scheduler &scheduler, const std::string &path, const walk_node &parent, std::size_t child_index);
  void pop_frame (walk_scheduler &scheduler);
  void print_lost (walk_scheduler &scheduler, walk_node &node);
  void report_once (bool &reported, const std::string &line);

  const walk_settings &settings_;
  walk_outcome &outcome_;
  std::vector<frame> frames_;
  /* Every path printed as an object (or as its failure) so far. */
  std::unordered_set<std::string> claimed_;
  bool done_ = false;
  bool depth_reported_ = false;
  bool budget_reported_ = false;
};
