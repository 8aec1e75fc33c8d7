/* The outline on standard output, in large pieces and in order with
 * standard error. */
#include "outline-writer.h"

namespace {

/* Written out early beyond this size, so that a huge outline is not
 * held. */
constexpr gsize FLUSH_SIZE = 65536;

}  // namespace

bool outline_writer::object (const introspection_record &record, unsigned indent)
{
  bool body = print_record_opening (text_.get (), record, indent, options_);
  flush_if_large ();
  return body;
}

void outline_writer::failed (const std::string &, const std::string &error, unsigned)
{
  report (error.c_str ());
}

void outline_writer::child_from_data (const GDBusNodeInfo &node, unsigned indent)
{
  print_node (text_.get (), &node, indent, options_);
  flush_if_large ();
}

void outline_writer::closing (unsigned indent)
{
  print_record_closing (text_.get (), indent);
  flush_if_large ();
}

void outline_writer::note (const char *text)
{
  g_string_append (text_.get (), text);
  flush_if_large ();
}

void outline_writer::report (const char *line)
{
  flush ();
  g_printerr ("%s", line);
}

void outline_writer::flush ()
{
  if (text_->len == 0)
    return;
  g_print ("%s", text_->str);
  g_string_truncate (text_.get (), 0);
}

void outline_writer::flush_if_large ()
{
  if (text_->len >= FLUSH_SIZE)
    flush ();
}
