/* Standard output of the tool, written with a check.
 *
 * Every result reaches standard output through g_print, whose handler here
 * notices a failed write: a full disk, a closed descriptor, or a reader
 * that went away.  The first failure is reported once ("Error writing to
 * standard output: …", nothing for a closed pipe, as a program stopped by
 * SIGPIPE would be silent); later output is dropped, the work stops where
 * it looks at output_failed(), and the run ends with status 1. */
#pragma once

#include <cstddef>

#include <glib.h>

#include "gutil.h"

/* Makes g_print and g_printerr go through the checked writers.  Called
 * once, first thing in main, before anything is written.  (A write to a
 * pipe whose reader has gone fails with EPIPE, as on Windows: the
 * platform layer sees to that on POSIX.) */
void install_output_handlers ();

/* Whether each g_print is written out at once (the default), or kept in
 * the stdio buffer until the buffer fills, the run ends, or something is
 * about to appear on standard error.  A completion run prints hundreds of
 * short lines that the shell reads at the end. */
void set_output_flush_each_print (bool flush_each_print);

/* Whether a write to standard output has failed in this run. */
bool output_failed ();

/* Writes bytes to standard output as they are, with no conversion to the
 * locale's character set (text that must stay byte for byte, such as
 * introspection XML).  Returns false when the write failed. */
bool write_output_unconverted (const char *data, std::size_t length);

/* Returns text in the console's character set, as the print handlers
 * write it, or nullptr when it is to be written as it is (the console
 * takes UTF-8, or the text cannot be converted).  Safe to call from any
 * thread. */
g_text to_console_charset (const char *text);

/* For code that writes to descriptor 1 itself: records that a write
 * failed with error_number, and reports it as the checked writers do. */
void report_output_failure (int error_number);

/* Output gathered in a string and written to standard output in large
 * pieces: once it has grown large (so that a huge output is not held),
 * and on flush(), which its user calls whenever the work waits and before
 * anything goes to standard error, so that output appears as it is made
 * and both streams show what happened in order.  Written through g_print,
 * or, when unconverted, byte for byte (JSON, which is UTF-8 whatever the
 * locale). */
class gathered_output
{
public:
  explicit gathered_output (bool unconverted) : unconverted_ (unconverted) {}

  /* The text to append to; call written() after appending. */
  GString *text () { return text_.get (); }
  /* Writes out what is gathered if it has grown large. */
  void written ();
  void flush ();
  /* flush(), then line to standard error. */
  void report (const char *line);

private:
  g_unique<GString> text_{ g_string_sized_new (16384) };
  bool unconverted_;
};

/* Writes out what is buffered.  Returns false when any write to standard
 * output failed in this run (already reported). */
bool finish_output ();
