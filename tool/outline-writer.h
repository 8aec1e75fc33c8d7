/* The sink of introspect that writes the outline to standard output. */
#pragma once

#include "introspection-fetch.h"
#include "introspection-printer.h"
#include "standard-output.h"

/* The outline as it is printed, gathered and written in large pieces
 * (gathered_output), so that it appears as it is fetched and in order with
 * standard error (a child object's failure, the depth-limit note).  It
 * indents by its own count of the objects open around what it prints. */
class outline_writer final : public introspect_sink
{
public:
  explicit outline_writer (const outline_options &options) : options_ (options) {}

  bool print_object (const walk_object &object) override;
  void print_child (const walk_object &parent, const GDBusNodeInfo &child, const walk_child_plan &plan,
                    walk_skip skip) override;
  void print_closing (const walk_object &object) override;
  void report (const char *line) override;
  void flush () override;

private:
  outline_options options_;
  /* Two spaces for each object whose children are being printed. */
  unsigned indent_ = 0;
  gathered_output out_{ false };
};
