/* The outline on standard output, in large pieces and in order with
 * standard error. */
#include "outline-writer.h"

bool outline_writer::print_object (const walk_object &object)
{
  /* A failure is its report alone: nothing of the object is printed. */
  if (object.state == walk_state::failed)
    {
      report (object.error.c_str ());
      return false;
    }
  bool body = print_record_opening (out_.text (), object.record, indent_, options_);
  out_.written ();
  if (body)
    indent_ += 2;
  return body;
}

void outline_writer::print_child (const walk_object &parent, const GDBusNodeInfo &child,
                                  const walk_child_plan &plan, walk_skip)
{
  if (plan.kind == walk_child_kind::outside_parent)
    g_string_append (out_.text (), outside_parent_note (parent, child).c_str ());
  else
    /* A repeat, a child too deep or past the object budget, or one that
     * is no object of the walk: shown as the parent describes it. */
    print_node (out_.text (), &child, indent_, options_);
  out_.written ();
}

void outline_writer::print_closing (const walk_object &)
{
  indent_ -= 2;
  print_record_closing (out_.text (), indent_);
  out_.written ();
}

void outline_writer::report (const char *line)
{
  out_.report (line);
}

void outline_writer::flush ()
{
  out_.flush ();
}
