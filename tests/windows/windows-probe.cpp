/* The child that the Windows tests start: it writes what it received to
 * the file named by PROBE_OUTPUT, UTF-8, one item a line:
 *   line TEXT           its command line as the system keeps it
 *   crt TEXT            each argument as the C runtime split it (wmain)
 *   shell TEXT          each argument as CommandLineToArgvW splits the line
 *   cwd TEXT            its working directory
 *   fd NUMBER WHAT      each open C runtime descriptor: "pipe", "console",
 *                       "char" (the null device), or the file's name; a
 *                       standard stream only when the parent passed it on
 * Backslashes and control characters in TEXT are written as \\ and \xHH.
 * PROBE_EXIT gives its exit status. */
#include "windows-text.h"
#include "win32-spawn.h"

#include <shellapi.h>

#include <cstring>
#include <string>

namespace {

/* Descriptors are looked for up to here: the tests use numbers up to
 * 1200, and the runtime allows 8192. */
constexpr int HIGHEST_PROBED = 2047;

/* Whether the parent passed standard stream fd on as a C runtime
 * descriptor (the block that lpReserved2 carries).  A console child whose
 * parent passed none gets one from the system instead (its console's, or
 * Wine's stand-in for one), which says nothing about the parent. */
bool inherited_standard_stream (int fd)
{
  STARTUPINFOW startup;
  GetStartupInfoW (&startup);
  int count = 0;
  if (startup.lpReserved2 == nullptr || startup.cbReserved2 < sizeof count)
    return false;
  memcpy (&count, startup.lpReserved2, sizeof count);
  if (fd >= count || startup.cbReserved2 < sizeof count + (size_t) count * (1 + sizeof (HANDLE)))
    return false;
  unsigned char flags = startup.lpReserved2[sizeof count + fd];
  HANDLE handle;
  memcpy (&handle, startup.lpReserved2 + sizeof count + count + (size_t) fd * sizeof handle,
          sizeof handle);
  /* -2: the runtime's mark of a stream with no console behind it. */
  return (flags & 0x01) != 0 && handle != INVALID_HANDLE_VALUE && handle != (HANDLE) -2;
}

std::string describe_descriptor (int fd)
{
  if (fd <= 2 && !inherited_standard_stream (fd))
    return {};
  HANDLE handle = (HANDLE) _get_osfhandle (fd);
  if (handle == INVALID_HANDLE_VALUE)
    return {};
  switch (GetFileType (handle))
    {
    case FILE_TYPE_PIPE:
      return "pipe";
    case FILE_TYPE_CHAR:
      {
        DWORD console_mode;
        return GetConsoleMode (handle, &console_mode) ? "console" : "char";
      }
    case FILE_TYPE_DISK:
      {
        wchar_t path[MAX_PATH * 2];
        DWORD length = GetFinalPathNameByHandleW (handle, path, MAX_PATH * 2, 0);
        if (length == 0 || length >= MAX_PATH * 2)
          return "file";
        std::wstring name (path, length);
        size_t slash = name.find_last_of (L"\\/");
        return escaped (utf8 (slash == std::wstring::npos ? name : name.substr (slash + 1)));
      }
    default:
      return "unknown";
    }
}

}

int wmain (int argc, wchar_t **argv)
{
  std::string report = "line " + escaped (utf8 (GetCommandLineW ())) + "\n";
  for (int i = 0; i < argc; i++)
    report += "crt " + escaped (utf8 (argv[i])) + "\n";

  int shell_argc = 0;
  LPWSTR *shell_argv = CommandLineToArgvW (GetCommandLineW (), &shell_argc);
  for (int i = 0; shell_argv != nullptr && i < shell_argc; i++)
    report += "shell " + escaped (utf8 (shell_argv[i])) + "\n";
  LocalFree (shell_argv);

  wchar_t cwd[MAX_PATH * 2];
  DWORD length = GetCurrentDirectoryW (MAX_PATH * 2, cwd);
  report += "cwd " + escaped (utf8 (std::wstring (cwd, length))) + "\n";

  invalid_parameter_handler_state state;
  suspend_invalid_parameter_handler (&state);
  for (int fd = 0; fd <= HIGHEST_PROBED; fd++)
    {
      std::string what = describe_descriptor (fd);
      if (!what.empty ())
        report += "fd " + std::to_string (fd) + " " + what + "\n";
    }
  resume_invalid_parameter_handler (&state);

  const wchar_t *output = _wgetenv (L"PROBE_OUTPUT");
  if (output == nullptr)
    return 111;
  HANDLE file = CreateFileW (output, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return 112;
  DWORD written = 0;
  bool ok = WriteFile (file, report.data (), (DWORD) report.size (), &written, nullptr)
            && written == report.size ();
  CloseHandle (file);
  if (!ok)
    return 113;

  const wchar_t *exit_text = _wgetenv (L"PROBE_EXIT");
  return exit_text != nullptr ? _wtoi (exit_text) : 0;
}
