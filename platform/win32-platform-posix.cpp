/* POSIX side of the Windows-call layer: the calls that the tool needs. */
#include "win32-platform.h"

#include <csignal>

#ifndef BUSQUILL_LOCALE_DIR
#error "BUSQUILL_LOCALE_DIR must be set by the build"
#endif

/* Windows has no SIGPIPE: there a write to a pipe whose reader has gone
 * fails with EPIPE, and the tool reports a lost result as it reports any
 * other failed write.  A program that uses these calls (this object is
 * linked into it with them) gets the same here, from before main. */
__attribute__ ((constructor)) static void ignore_broken_pipe_signal (void)
{
  signal (SIGPIPE, SIG_IGN);
}

gchar *_glib_get_locale_dir (void)
{
  return g_strdup (BUSQUILL_LOCALE_DIR);
}
