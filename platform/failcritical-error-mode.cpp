/* Linked into every executable: before main (or WinMain) runs, make the
 * system fail critical errors back to the process instead of showing a
 * message box that nobody is there to answer. */
#include "win32-error-mode.h"

__attribute__ ((constructor)) static void set_failcritical_error_mode (void)
{
  UINT mode = GetErrorMode ();
  SetErrorMode (mode | SEM_FAILCRITICALERRORS);
}
