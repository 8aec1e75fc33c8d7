/* POSIX side of the Windows-call layer: the calls that the tool needs. */
#include "win32-platform.h"

#ifndef BUSQUILL_LOCALE_DIR
#error "BUSQUILL_LOCALE_DIR must be set by the build"
#endif

namespace {
UINT process_error_mode = 0;
}

UINT GetErrorMode (void)
{
  return process_error_mode;
}

UINT SetErrorMode (UINT mode)
{
  UINT old = process_error_mode;
  process_error_mode = mode;
  return old;
}

gchar *_glib_get_locale_dir (void)
{
  return g_strdup (BUSQUILL_LOCALE_DIR);
}
