/* The outline on standard output, in large pieces and in order with
 * standard error. */
#include "outline-writer.h"

bool outline_writer::object (const introspection_record &record, unsigned indent)
{
  bool body = print_record_opening (out_.text (), record, indent, options_);
  out_.written ();
  return body;
}

void outline_writer::failed (const std::string &, const std::string &error, const std::string &, unsigned)
{
  report (error.c_str ());
}

void outline_writer::child_from_data (const GDBusNodeInfo &node, unsigned indent)
{
  print_node (out_.text (), &node, indent, options_);
  out_.written ();
}

void outline_writer::closing (unsigned indent)
{
  print_record_closing (out_.text (), indent);
  out_.written ();
}

void outline_writer::note (const char *text)
{
  g_string_append (out_.text (), text);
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
