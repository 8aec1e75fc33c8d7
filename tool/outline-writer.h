/* The sink of introspect that writes the outline to standard output. */
#pragma once

#include "introspection-fetch.h"
#include "introspection-printer.h"
#include "standard-output.h"

/* The outline as it is printed, gathered and written in large pieces
 * (gathered_output), so that it appears as it is fetched and in order with
 * standard error (a child object's failure, the depth-limit note). */
class outline_writer final : public introspect_sink
{
public:
  explicit outline_writer (const outline_options &options) : options_ (options) {}

  bool object (const introspection_record &record, unsigned indent) override;
  void failed (const std::string &path, const std::string &error, const std::string &message,
               unsigned indent) override;
  void child_from_data (const GDBusNodeInfo &node, unsigned indent) override;
  void closing (unsigned indent) override;
  void note (const char *text) override;
  void report (const char *line) override;
  void flush () override;

private:
  outline_options options_;
  gathered_output out_{ false };
};
