#include "standard-output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <glib/gi18n.h>

#include "gutil.h"

namespace {

bool flush_each = true;
/* errno of the first failed write, 0 while all is well. */
int output_error = 0;

/* Output not yet written.  The buffering is ours rather than stdio's
 * (standard output is unbuffered from the start), so that nothing is left
 * in a stdio buffer for the C runtime to write at exit after a failure,
 * and what is pending is known before something goes to standard error. */
g_unique<GString> pending;

void write_error_text (const char *text)
{
  g_text converted = to_console_charset (text);
  fputs (converted ? converted.get () : text, stderr);
  fflush (stderr);
}

/* Writes out what is pending; reports the first failure. */
bool write_pending ()
{
  if (output_error != 0)
    return false;
  if (pending == nullptr || pending->len == 0)
    return true;
  errno = 0;
  bool written = fwrite (pending->str, 1, pending->len, stdout) == pending->len
                 && fflush (stdout) == 0;
  g_string_truncate (pending.get (), 0);
  if (!written)
    report_output_failure (errno != 0 ? errno : EIO);
  return written;
}

bool add_output (const char *data, std::size_t length)
{
  if (output_error != 0)
    return false;
  if (pending == nullptr)
    pending.reset (g_string_sized_new (8192));
  g_string_append_len (pending.get (), data, (gssize) length);
  return !flush_each || write_pending ();
}

void print_to_stdout (const char *text)
{
  g_text converted = to_console_charset (text);
  const char *shown = converted ? converted.get () : text;
  add_output (shown, strlen (shown));
}

/* What is pending on standard output goes out first, so that both streams
 * show what happened in the order it happened even when they end up in
 * one file or pipe. */
void print_to_stderr (const char *text)
{
  write_pending ();
  write_error_text (text);
}

}  // namespace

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

void install_output_handlers ()
{
  setvbuf (stdout, nullptr, _IONBF, 0);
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
  return add_output (data, length);
}

void report_output_failure (int error_number)
{
  if (output_error != 0)
    return;
  output_error = error_number;
  if (error_number == EPIPE)
    return;
  g_text message (g_strdup_printf (_("Error writing to standard output: %s\n"),
                                   g_strerror (error_number)));
  write_error_text (message.get ());
}

bool finish_output ()
{
  write_pending ();
  pending.reset ();
  return output_error == 0;
}

namespace {

/* gathered_output is written out early beyond this size. */
constexpr gsize GATHERED_FLUSH_SIZE = 65536;

}  // namespace

void gathered_output::written ()
{
  if (text_->len >= GATHERED_FLUSH_SIZE)
    flush ();
}

void gathered_output::flush ()
{
  if (text_->len == 0)
    return;
  if (unconverted_)
    write_output_unconverted (text_->str, text_->len);
  else
    g_print ("%s", text_->str);
  g_string_truncate (text_.get (), 0);
}

void gathered_output::report (const char *line)
{
  flush ();
  g_printerr ("%s", line);
}
