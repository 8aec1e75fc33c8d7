/* Windows side of the helpers' platform layer.  Everything in
 * win32-spawn.h is the system's own (GetCommandLineW, CommandLineToArgvW,
 * LocalFree, the C runtime's descriptor and start calls) except the three
 * operations below, which GLib keeps in its private function table and the
 * helpers, which have no GLib, make themselves. */
#include "win32-spawn.h"

#include <crtdbg.h>

/* In the Universal C Runtime (ucrtbase.dll), but not declared by every
 * mingw-w64 release's headers (Debian 12's among them). */
extern "C" _invalid_parameter_handler __cdecl
_set_thread_local_invalid_parameter_handler (_invalid_parameter_handler handler);

namespace {

/* Returning lets the call that met the invalid parameter fail with errno
 * (EBADF for a descriptor that is not open) instead of ending the
 * process. */
void __cdecl ignore_invalid_parameter (const wchar_t *, const wchar_t *, const wchar_t *,
                                       unsigned int, uintptr_t)
{
}

}

int reopen_without_inheritance (int fd, int access_mode, void *reserved)
{
  (void) reserved;
  HANDLE handle = (HANDLE) _get_osfhandle (fd);
  if (handle == INVALID_HANDLE_VALUE)
    return -1;

  /* A handle of our own on the same object that no child inherits, and a
   * descriptor of the C runtime on it that the runtime does not pass on
   * either. */
  HANDLE duplicate;
  if (!DuplicateHandle (GetCurrentProcess (), handle, GetCurrentProcess (), &duplicate, 0, FALSE,
                        DUPLICATE_SAME_ACCESS))
    {
      errno = EBADF;
      return -1;
    }
  int result = _open_osfhandle ((intptr_t) duplicate, access_mode | _O_NOINHERIT);
  if (result < 0)
    {
      CloseHandle (duplicate);
      return -1;
    }
  _close (fd);
  return result;
}

void suspend_invalid_parameter_handler (invalid_parameter_handler_state *state)
{
  state->previous_handler = _set_thread_local_invalid_parameter_handler (ignore_invalid_parameter);
  state->previous_report_mode = _CrtSetReportMode (_CRT_ASSERT, 0);
}

void resume_invalid_parameter_handler (invalid_parameter_handler_state *state)
{
  _set_thread_local_invalid_parameter_handler (state->previous_handler);
  _CrtSetReportMode (_CRT_ASSERT, state->previous_report_mode);
}
