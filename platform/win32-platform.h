/* The Windows calls that the programs make, under their Windows names.
 *
 * On Windows this header is only the system headers.  Elsewhere the same
 * contract is implemented on POSIX in win32-platform-posix.cpp, so that the
 * tool and the helper call one set of names and never test the platform
 * themselves. */
#pragma once

#include "win32-error-mode.h"

#ifdef _WIN32
#include <windows.h>
#include <glib.h>
/* GLib's Windows build exports these; they are private to the library. */
extern "C" gchar *_glib_get_locale_dir (void);
extern "C" void g_win32_run_session_bus (void *hwnd, void *hinst, const char *cmdline, int cmdshow);
/* GIO can run a session bus inside this process. */
constexpr bool win32_run_session_bus_offered = true;
#else
#include <glib.h>

/* The message catalogue directory of the GLib installation found at build
 * time.  Returns a new string, freed with g_free. */
gchar *_glib_get_locale_dir (void);

/* GIO runs a session bus in-process only on Windows; elsewhere the hidden
 * command that asks for it does not exist. */
constexpr bool win32_run_session_bus_offered = false;
static inline void g_win32_run_session_bus (void *, void *, const char *, int) {}
#endif
