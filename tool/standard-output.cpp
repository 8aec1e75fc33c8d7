#include "standard-output.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <glib/gi18n.h>
#include <stdio_ext.h>

#include "gutil.h"

namespace {

bool flush_each = true;
/* errno of the first failed write, 0 while all is well. */
int output_error = 0;

/* GLib's print handlers write text in the locale's character set; the
 * checked ones do the same. */
g_text to_console_charset (const char *text)
{
  const char *charset = nullptr;
  if (g_get_console_charset (&charset))
    return nullptr;
  return g_text (g_convert_with_fallback (text, -1, charset, "UTF-8", "?", nullptr, nullptr,
                                          nullptr));
}

void write_error_text (const char *text)
{
  g_text converted = to_console_charset (text);
  fputs (converted ? converted.get () : text, stderr);
  fflush (stderr);
}

bool check_stdout (bool written)
{
  if (!written && output_error == 0)
    report_output_failure (errno != 0 ? errno : EIO);
  return written;
}

void print_to_stdout (const char *text)
{
  if (output_error != 0)
    return;
  g_text converted = to_console_charset (text);
  errno = 0;
  bool written = fputs (converted ? converted.get () : text, stdout) != EOF;
  if (written && flush_each)
    written = fflush (stdout) == 0;
  check_stdout (written);
}

/* What is pending on standard output goes out first, so that both streams
 * show what happened in the order it happened even when they end up in
 * one file or pipe. */
void print_to_stderr (const char *text)
{
  if (output_error == 0 && __fpending (stdout) > 0)
    {
      errno = 0;
      check_stdout (fflush (stdout) == 0);
    }
  write_error_text (text);
}

}  // namespace

void install_output_handlers ()
{
  signal (SIGPIPE, SIG_IGN);
  g_set_print_handler (print_to_stdout);
  g_set_printerr_handler (print_to_stderr);
}

void set_output_flush_each_print (bool flush_each_print)
{
  flush_each = flush_each_print;
}

bool output_failed ()
{
  return output_error != 0;
}

bool write_output_unconverted (const char *data, std::size_t length)
{
  if (output_error != 0)
    return false;
  errno = 0;
  bool written = fwrite (data, 1, length, stdout) == length;
  if (written && flush_each)
    written = fflush (stdout) == 0;
  return check_stdout (written);
}

void report_output_failure (int error_number)
{
  if (output_error != 0)
    return;
  output_error = error_number;
  /* Nothing more is written: what stdio still holds would only fail
   * again when the process ends. */
  __fpurge (stdout);
  if (error_number == EPIPE)
    return;
  g_text message (g_strdup_printf (_("Error writing to standard output: %s\n"),
                                   g_strerror (error_number)));
  write_error_text (message.get ());
}

bool finish_output ()
{
  if (output_error == 0)
    {
      errno = 0;
      check_stdout (fflush (stdout) == 0);
    }
  return output_error == 0;
}
