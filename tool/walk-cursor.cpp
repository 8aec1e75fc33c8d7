/* The output cursor of a walk: frames, claiming, and what is printed
 * when. */
#include "walk-cursor.h"

#include "introspection-xml.h"
#include "walk-limits.h"

void walk_cursor::start (walk_scheduler &scheduler, const char *first_path)
{
  claimed_.insert (first_path);
  frames_.push_back ({ scheduler.take (first_path, {}, 0) });
}

walk_position walk_cursor::position () const
{
  const frame &top = frames_.back ();
  walk_position position = top.node->position ();
  if (top.opened)
    append_index (position, top.next_child);
  return position;
}

void walk_cursor::report_once (bool &reported, const std::string &line)
{
  if (reported)
    return;
  reported = true;
  settings_.output->report (line.c_str ());
}

/* Whether a child the output comes to is an object of its own: where it
 * first appears in the output, within the depth limit and the object
 * budget.  When it is not, skip says why. */
bool walk_cursor::follows (const walk_node &parent, const walk_child_plan &plan, walk_skip &skip)
{
  if (plan.path.empty ())
    skip = walk_skip::not_an_object;
  else if (beyond_depth_limit (plan.path.c_str (), parent.level))
    {
      report_once (depth_reported_, object_tree_depth_note (parent.record.path.c_str ()));
      skip = walk_skip::depth_limit;
    }
  else if (claimed_.count (plan.path) != 0)
    skip = walk_skip::repeated;
  else if (claimed_.size () >= (std::size_t) settings_.object_budget)
    {
      report_once (budget_reported_, object_budget_note (settings_.object_budget));
      skip = walk_skip::object_budget;
    }
  else
    return true;
  return false;
}

/* The output takes the object at path, where it stands in the output. */
void walk_cursor::claim (walk_scheduler &scheduler, const std::string &path, const walk_node &parent,
                         std::size_t child_index)
{
  claimed_.insert (path);
  walk_position position = parent.position ();
  append_index (position, child_index);
  frames_.push_back ({ scheduler.take (path, position, parent.level + 1) });
}

void walk_cursor::pop_frame (walk_scheduler &scheduler)
{
  scheduler.release (*frames_.back ().node);
  frames_.pop_back ();
}

/* The connection closed before this object was had: it is reported as the
 * object's failure, once, and the output ends there. */
void walk_cursor::print_lost (walk_scheduler &scheduler, walk_node &node)
{
  g_unique<GError> error (g_error_new_literal (G_IO_ERROR, G_IO_ERROR_CLOSED, scheduler.lost_message ().c_str ()));
  mark_failed (node, introspect_failure_text (error.get ()), introspect_failure_message (error.get ()));
  settings_.output->print_object (node);
  outcome_.connection_lost = true;
  done_ = true;
}

void walk_cursor::print_ready (walk_scheduler &scheduler)
{
  walk_output &output = *settings_.output;
  while (!frames_.empty ())
    {
      frame &top = frames_.back ();
      walk_node &node = *top.node;
      if (!top.opened)
        {
          if (node.state == walk_state::fetching)
            {
              if (scheduler.stopped () == walk_stop::connection_lost)
                print_lost (scheduler, node);
              else if (scheduler.stopped () == walk_stop::time_budget)
                {
                  report_once (budget_reported_, time_budget_note (settings_.time_budget_seconds));
                  done_ = true;
                }
              return;
            }
          top.opened = true;
          bool body = output.print_object (node);
          if (frames_.size () == 1)
            outcome_.first_fetched = node.state == walk_state::fetched;
          if (!body)
            {
              pop_frame (scheduler);
              continue;
            }
        }
      if (top.next_child < node.child_count ())
        {
          std::size_t at = top.next_child++;
          scheduler.output_at_child (node, top.next_child);
          const GDBusNodeInfo &child = *node.record.node->nodes[at];
          walk_child_plan plan = settings_.planner->plan_child (node, child);
          walk_skip skip = walk_skip::not_an_object;
          if (follows (node, plan, skip))
            claim (scheduler, plan.path, node, at);
          else
            output.print_child (node, child, plan, skip);
          continue;
        }
      output.print_closing (node);
      pop_frame (scheduler);
    }
  done_ = true;
}
