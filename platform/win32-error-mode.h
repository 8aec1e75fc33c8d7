/* The process error mode, which every executable sets before its entry
 * runs (failcritical-error-mode.cpp).  Apart from win32-platform.h so that
 * the helpers, which have no GLib, can have it too.
 *
 * On Windows this header is the system's.  Elsewhere only the process-wide
 * value is kept (win32-error-mode-posix.cpp): there are no critical-error
 * message boxes to suppress. */
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
typedef unsigned int UINT;

/* Error-mode bits of the Windows API. */
#define SEM_FAILCRITICALERRORS 0x0001u
#define SEM_NOGPFAULTERRORBOX 0x0002u

UINT GetErrorMode (void);
UINT SetErrorMode (UINT mode);
#endif
