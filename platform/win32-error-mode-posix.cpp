/* POSIX side of the process error mode: a value and nothing more. */
#include "win32-error-mode.h"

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
