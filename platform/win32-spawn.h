/* The Windows calls that the spawn helpers make, under their Windows names.
 *
 * Kept apart from win32-platform.h so that the tool does not see them, and
 * free of GLib, which the helpers do without.  On Windows this header is
 * the system headers plus three descriptor operations that the C runtime
 * does not export (win32-spawn-win32.cpp).  Elsewhere win32-spawn-posix.cpp
 * implements the same contract on POSIX; wide strings are then UTF-16 code
 * units (uint16_t, GLib's gunichar2). */
#pragma once

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <direct.h>
#else
#include <fcntl.h>
#include <unistd.h>

typedef uint16_t WCHAR;
typedef WCHAR *LPWSTR;
typedef const WCHAR *LPCWSTR;
typedef char *LPSTR;
typedef void *HLOCAL;
typedef void *HINSTANCE;

#define WINAPI

/* The process entry of a GUI-subsystem program.  For a program that
 * defines it, win32-spawn-winmain-posix.cpp supplies a main that calls it. */
int WinMain (HINSTANCE instance, HINSTANCE previous, LPSTR command_line, int show);
#define SW_SHOWDEFAULT 10

/* The process's own command line, as Windows keeps it: the arguments of
 * /proc/self/cmdline, each protected so that CommandLineToArgvW gives it
 * back, joined by one space.  Bytes that are not UTF-8 become unpaired
 * surrogates U+DC80..U+DCFF, as an unpaired surrogate would stand in a
 * Windows command line.  The text belongs to the process: do not free it. */
LPWSTR GetCommandLineW (void);

/* Splits a command line as shell32's CommandLineToArgvW does: blanks
 * (space, tab) separate arguments outside double quotes; a run of 2n
 * backslashes before a double quote gives n backslashes and the quote opens
 * or closes a quoted part; 2n + 1 give n backslashes and a literal quote;
 * backslashes before anything else are literal; two double quotes inside a
 * quoted part give a literal quote and end the part ("a""b" gives a"b).
 * The first argument has no backslash processing: when the line starts
 * with a double quote it runs to the next one, otherwise to the first
 * blank, quotes and all.  An empty line gives the program's own path.  A
 * Windows child's C runtime splits its command line by other rules
 * (_wspawnv below).  Returns one block, freed with LocalFree; null with
 * errno set when memory runs out. */
LPWSTR *CommandLineToArgvW (LPCWSTR command_line, int *argc);
HLOCAL LocalFree (HLOCAL memory);

#define _O_RDONLY O_RDONLY
#define _O_WRONLY O_WRONLY

/* The descriptor calls of the C runtime: the POSIX calls of the same
 * meaning.  _open ("NUL:", ...) opens /dev/null.  As on Windows, which has
 * no SIGPIPE, a write to a pipe whose reader has gone fails with EPIPE:
 * a program linked with this layer ignores SIGPIPE. */
int _fileno (FILE *stream);
int _open (const char *path, int flags);
int _dup (int fd);
int _dup2 (int fd, int target);
int _close (int fd);
int _read (int fd, void *buffer, unsigned int count);
int _write (int fd, const void *buffer, unsigned int count);

/* fd itself when it is open, else -1 (errno EBADF). */
intptr_t _get_osfhandle (int fd);

/* Changes to the directory named in UTF-16.  An unpaired surrogate other
 * than a stand-in for a byte has no file-name form: -1 with EILSEQ. */
int _wchdir (const WCHAR *path);

#define P_WAIT 0
#define P_NOWAIT 1

/* Start a program the way the Windows C runtime does: the arguments are
 * joined by one space into a command line, and the child receives its argv
 * as a Windows child's runtime (the UCRT) would split that line, so an
 * argument the caller did not protect reaches the child split or changed,
 * as on Windows.  The UCRT splits as CommandLineToArgvW above, except that
 * two double quotes inside a quoted part give a literal quote and the part
 * goes on ("a""b c" gives a"b c), that quotes in the first argument open
 * and close parts which run on to the first blank outside them, and that
 * from an empty line the child takes the program as argv[0].  _wspawnvp
 * searches PATH for a program name without a slash, _wspawnv takes it as
 * it stands.  The child starts with SIGPIPE at its default action,
 * whatever this process does with it.
 *
 * P_NOWAIT returns the child's process id, which stands for its handle.
 * P_WAIT waits and returns the child's exit status; a child ended by a
 * signal has no exit status, and returns 128 + the signal number, the value
 * a POSIX shell reports for it.  On failure -1 with errno: ENOENT when the
 * program is not found, EINVAL for an unknown mode or a program name that
 * cannot be converted. */
intptr_t _wspawnv (int mode, const WCHAR *program, const WCHAR *const *argv);
intptr_t _wspawnvp (int mode, const WCHAR *program, const WCHAR *const *argv);
#endif

/* The code units that the Windows command-line rules give a meaning:
 * blanks separate arguments, double quotes group them, backslashes escape
 * double quotes. */
constexpr WCHAR WIDE_SPACE = 0x20;
constexpr WCHAR WIDE_TAB = 0x09;
constexpr WCHAR WIDE_QUOTE = 0x22;
constexpr WCHAR WIDE_BACKSLASH = 0x5C;

/* What suspend_invalid_parameter_handler saves for its resume. */
struct invalid_parameter_handler_state
{
#ifdef _WIN32
  _invalid_parameter_handler previous_handler;
  int previous_report_mode;
#else
  /* No invalid-parameter handling to suspend on POSIX: calls given a
   * descriptor that is not open fail with EBADF anyway.  The record only
   * notes that a suspension is in force. */
  bool suspended;
#endif
};

/* Returns a descriptor on the same open file as fd that child processes do
 * not inherit, opened for access_mode (_O_RDONLY or _O_WRONLY), and closes
 * fd; -1 with errno on failure, fd then left as it was.  reserved must be
 * null. */
int reopen_without_inheritance (int fd, int access_mode, void *reserved);

/* While suspended, C runtime calls given a descriptor that is not open
 * merely fail instead of ending the process. */
void suspend_invalid_parameter_handler (invalid_parameter_handler_state *state);
void resume_invalid_parameter_handler (invalid_parameter_handler_state *state);
