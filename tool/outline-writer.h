/* The sink of introspect that writes the outline to standard output. */
#pragma once

#include "gutil.h"
#include "introspection-fetch.h"
#include "introspection-printer.h"

/* The outline as it is printed: gathered and handed to g_print in large
 * pieces, whenever the fetch waits for the bus and before anything
 * appears on standard error (a child object's failure, the depth-limit
 * note), so that the outline appears as it is fetched and both streams
 * show what happened in order. */
class outline_writer final : public introspect_sink
{
public:
  explicit outline_writer (const outline_options &options) : options_ (options) {}

  bool object (const introspection_record &record, unsigned indent) override;
  void failed (const std::string &path, const std::string &error, unsigned indent) override;
  void child_from_data (const GDBusNodeInfo &node, unsigned indent) override;
  void closing (unsigned indent) override;
  void note (const char *text) override;
  void report (const char *line) override;
  void flush () override;

private:
  void flush_if_large ();

  outline_options options_;
  g_unique<GString> text_{ g_string_sized_new (16384) };
};
