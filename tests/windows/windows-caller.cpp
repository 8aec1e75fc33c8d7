/*
 * Runs one spawn helper the way a parent process would and gathers what came of it. call_helper
 * makes a fresh directory for the run, builds the command line, environment and descriptor block,
 * starts the helper, reads its record from one pipe and answers on the other. It then waits for
 * the helper, and for the child if it took over that handle, within one shared deadline. Output
 * files and the probe's report are read back before the directory is deleted. The path globals
 * must be set before a call that depends on them.
 */
#include "windows-caller.h"

#include "quote-child-argument.h"
#include "windows-text.h"

#include <cstring>
#include <sstream>

// An empty wine_messages_path turns the collection of Wine's messages off.
std::wstring console_helper_path, gui_helper_path, probe_path, wine_messages_path;

namespace {

/* Generous: only a broken helper comes near it, and then the test fails
 * instead of hanging. */
constexpr DWORD TIME_OUT_MS = 30000;

/* The C runtime's flags for an inherited descriptor (the block that
 * lpReserved2 carries): open, a pipe, a character device. */
constexpr unsigned char FOPEN = 0x01;
constexpr unsigned char FPIPE = 0x08;
constexpr unsigned char FDEV = 0x40;

// Windows treats variable names without regard to case. With this order an override "PATH"
// replaces the value of an inherited "Path" (whose spelling stays) instead of adding a second
// entry.
struct case_insensitive
{
  bool operator() (const std::wstring &a, const std::wstring &b) const
  {
    return _wcsicmp (a.c_str (), b.c_str ()) < 0;
  }
};

std::string read_file (const std::wstring &path)
{
  HANDLE file = CreateFileW (path.c_str (), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  // A file that cannot be opened reads the same as an empty one, so a caller that must tell them
  // apart checks for the file itself, as read_probe_report does.
  if (file == INVALID_HANDLE_VALUE)
    return {};
  std::string contents;
  char buffer[4096];
  DWORD got;
  while (ReadFile (file, buffer, sizeof buffer, &got, nullptr) && got > 0)
    contents.append (buffer, got);
  CloseHandle (file);
  return contents;
}

uint64_t file_size (const std::wstring &path)
{
  WIN32_FILE_ATTRIBUTE_DATA data;
  // A missing file counts as size 0, so text that appears in it later is taken as new from its
  // first byte.
  if (!GetFileAttributesExW (path.c_str (), GetFileExInfoStandard, &data))
    return 0;
  return ((uint64_t) data.nFileSizeHigh << 32) | data.nFileSizeLow;
}

HANDLE open_file (const std::wstring &path, DWORD access, DWORD disposition)
{
  SECURITY_ATTRIBUTES inherited = { sizeof inherited, nullptr, TRUE };
  // The handle is inheritable, so a process started with handle inheritance receives it. The wide
  // sharing lets the file be read back by path while another process still has it open.
  return CreateFileW (path.c_str (), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      &inherited, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

/* The helper's command line, which it splits with CommandLineToArgvW. */
std::wstring command_line (const helper_call &call)
{
  std::vector<std::wstring> entries;
  if (call.raw_entries)
    entries = *call.raw_entries;
  else
    {
      // With the defaults the entries are 6 8 - - - - y n w -, and the child's program follows as
      // entry 11; separate_argv0 turns the first into 6#.
      entries = { std::to_wstring (call.report_fd) + (call.separate_argv0 ? L"#" : L""),
                  std::to_wstring (call.sync_fd), call.input, call.output, call.error,
                  call.work_dir, call.close_others, call.search_path, call.mode, call.fd_map };
      entries.insert (entries.end (), call.child.begin (), call.child.end ());
    }

  // CommandLineToArgvW splits the program name by other rules than the arguments after it, hence a
  // quoting function of its own for the first word.
  std::wstring line = quote_child_argv0 (call.helper.c_str ()).get ();
  for (const std::wstring &entry : entries)
    line += L" " + std::wstring (quote_child_argument (entry.c_str ()).get ());
  return line;
}

std::vector<wchar_t> environment_block (const std::map<std::wstring, std::wstring> &overrides)
{
  std::map<std::wstring, std::wstring, case_insensitive> variables;
  wchar_t *strings = GetEnvironmentStringsW ();
  for (const wchar_t *p = strings; *p != 0; p += wcslen (p) + 1)
    {
      /* Names of the drives' directories start with '='. */
      const wchar_t *equals = wcschr (p + 1, L'=');
      // For "=C:=C:\dir" the search starts at the second character, so the name becomes "=C:" and
      // the value "C:\dir".
      if (equals != nullptr)
        variables[std::wstring (p, equals)] = equals + 1;
    }
  FreeEnvironmentStringsW (strings);
  // Applied after the inherited variables, so an override wins over a variable of the same name.
  for (const auto &[name, value] : overrides)
    variables[name] = value;

  std::vector<wchar_t> block;
  for (const auto &[name, value] : variables)
    {
      std::wstring entry = name + L"=" + value;
      block.insert (block.end (), entry.begin (), entry.end ());
      block.push_back (0);
    }
  // Each entry ends with its own zero; this further one ends the block.
  block.push_back (0);
  return block;
}

/* Starts program with descriptors as the C runtime hands them to a child:
 * the count, one flag byte per descriptor, one handle per descriptor. */
bool start_with_descriptors (const std::wstring &program, std::wstring line,
                             const std::map<int, HANDLE> &descriptors, const std::wstring &dir,
                             std::vector<wchar_t> environment, PROCESS_INFORMATION &process)
{
  /* Without a console of its own, which a console program would fill in
   * for a stream not given. */
  bool detached = !descriptors.contains (0) || !descriptors.contains (1) || !descriptors.contains (2);
  // The highest number decides the size, gaps included. Descriptors 0, 1, 2, 6 and 8 give a count
  // of 9 and, with 4-byte int and 8-byte handles, a block of 4 + 9 * 9 = 85 bytes.
  int count = descriptors.empty () ? 0 : descriptors.rbegin ()->first + 1;
  std::vector<unsigned char> block (sizeof (int) + (size_t) count * (1 + sizeof (HANDLE)));
  memcpy (block.data (), &count, sizeof (int));
  for (int fd = 0; fd < count; fd++)
    {
      auto found = descriptors.find (fd);
      // A number in a gap gets an invalid handle and flags 0, which the runtime takes as not open.
      HANDLE handle = found != descriptors.end () ? found->second : INVALID_HANDLE_VALUE;
      unsigned char flags = 0;
      if (handle != INVALID_HANDLE_VALUE)
        {
          DWORD type = GetFileType (handle);
          // A pipe gets 0x09, a character device 0x41 and a disk file plain 0x01.
          flags = FOPEN | (type == FILE_TYPE_PIPE ? FPIPE : 0) | (type == FILE_TYPE_CHAR ? FDEV : 0);
        }
      block[sizeof (int) + (size_t) fd] = flags;
      // The handles start right after the flag bytes, at offset 4 + 9 = 13 for a count of 9. That
      // is not aligned for a HANDLE, so they are copied bytewise.
      memcpy (block.data () + sizeof (int) + count + (size_t) fd * sizeof (HANDLE), &handle,
              sizeof (HANDLE));
    }

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  // The size field has 16 bits: with 8-byte handles the block must stay at or below 7281
  // descriptors, or the cast would cut its size.
  startup.cbReserved2 = (WORD) block.size ();
  startup.lpReserved2 = block.data ();
  startup.dwFlags = STARTF_USESTDHANDLES;
  /* A stream that is not given has no handle, as in a parent with no
   * console. */
  auto standard = [&] (int fd) {
    auto found = descriptors.find (fd);
    return found != descriptors.end () ? found->second : nullptr;
  };
  startup.hStdInput = standard (0);
  startup.hStdOutput = standard (1);
  startup.hStdError = standard (2);
  // CreateProcessW may write to the command line, so it gets this function's own copy. Inheritance
  // is on for every inheritable handle of this process, so handles the child must not hold have to
  // be made non-inheritable beforehand.
  return CreateProcessW (program.c_str (), line.data (), nullptr, nullptr, TRUE,
                         CREATE_UNICODE_ENVIRONMENT | (detached ? DETACHED_PROCESS : CREATE_NO_WINDOW),
                         environment.data (),
                         dir.c_str (), &startup, &process);
}

/* Reads up to count bytes, stopping early at end of file or the deadline. */
size_t read_with_time_out (HANDLE pipe, char *buffer, size_t count, ULONGLONG deadline,
                           bool &timed_out)
{
  size_t got = 0;
  timed_out = false;
  while (got < count)
    {
      DWORD available = 0;
      // Peeking first keeps ReadFile from blocking past the deadline on an empty pipe. The peek
      // fails once the pipe is drained and its write ends are closed, which is the end of file
      // here.
      if (!PeekNamedPipe (pipe, nullptr, 0, nullptr, &available, nullptr))
        break;
      if (available == 0)
        {
          // Checked only while the pipe is empty, so bytes that have already arrived are still
          // read after the deadline.
          if (GetTickCount64 () > deadline)
            {
              timed_out = true;
              break;
            }
          Sleep (1);
          continue;
        }
      DWORD n = 0;
      // The data may come in pieces: after 10 of 16 bytes, the next read asks for 6 and appends
      // them.
      if (!ReadFile (pipe, buffer + got, (DWORD) (count - got), &n, nullptr) || n == 0)
        break;
      got += n;
    }
  return got;
}

/* A system error as its number and the system's text for it. */
std::string system_error (DWORD error)
{
  wchar_t *text = nullptr;
  // The system allocates the text, which LocalFree must release. No arguments are passed, so
  // inserts such as %1 have to be left as they are.
  FormatMessageW (FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                      | FORMAT_MESSAGE_IGNORE_INSERTS,
                  nullptr, error, 0, (wchar_t *) &text, 0, nullptr);
  std::string result = "error " + std::to_string (error);
  if (text != nullptr)
    {
      std::string message = utf8 (text);
      LocalFree (text);
      // System messages end with a line break, which would otherwise land inside the parentheses.
      while (!message.empty () && (message.back () == '\n' || message.back () == '\r'))
        message.pop_back ();
      result += " (" + message + ")";
    }
  return result;
}

/* What Wine has written to its messages file from offset start on. */
std::string wine_messages_since (uint64_t start)
{
  if (wine_messages_path.empty ())
    return {};
  std::string messages = read_file (wine_messages_path);
  // substr throws for an offset beyond the end, so a file now shorter than start yields an empty
  // string.
  return messages.size () > start ? messages.substr (start) : std::string ();
}

std::optional<DWORD> wait_for (HANDLE process, ULONGLONG deadline)
{
  ULONGLONG now = GetTickCount64 ();
  // Past the deadline the unsigned difference would wrap to a huge wait; 0 just polls, so a
  // process that has already ended still gives its status.
  DWORD wait = now < deadline ? (DWORD) (deadline - now) : 0;
  if (WaitForSingleObject (process, wait) != WAIT_OBJECT_0)
    {
      // Ended by force so that a hanging process does not outlive the test; the caller sees no
      // status, not 255.
      TerminateProcess (process, 255);
      return std::nullopt;
    }
  DWORD status;
  if (!GetExitCodeProcess (process, &status))
    return std::nullopt;
  return status;
}

}

bool running_under_wine ()
{
  HMODULE ntdll = GetModuleHandleW (L"ntdll.dll");
  // Wine's ntdll exports this function and that of Windows does not.
  return ntdll != nullptr && GetProcAddress (ntdll, "wine_get_version") != nullptr;
}

std::wstring make_run_directory ()
{
  static unsigned counter = 0;
  wchar_t temp[MAX_PATH];
  GetTempPathW (MAX_PATH, temp);
  for (;;)
    {
      std::wstring dir = std::wstring (temp) + L"launchling-" + std::to_wstring (GetCurrentProcessId ())
                         + L"-" + std::to_wstring (++counter);
      if (CreateDirectoryW (dir.c_str (), nullptr))
        return dir;
      // A name that is taken, perhaps left by an earlier process with the same id, leads to the
      // next counter value. Another error would repeat for each name, so it ends the loop with an
      // empty path.
      if (GetLastError () != ERROR_ALREADY_EXISTS)
        return {};
    }
}

void remove_run_directory (const std::wstring &dir)
{
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW ((dir + L"\\*").c_str (), &entry);
  if (find != INVALID_HANDLE_VALUE)
    {
      do
        {
          std::wstring name = entry.cFileName;
          // Following these would recurse into the same directory or its parent. The continue goes
          // on to the loop's condition, which fetches the next entry.
          if (name == L"." || name == L"..")
            continue;
          std::wstring path = dir + L"\\" + name;
          if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            remove_run_directory (path);
          else
            DeleteFileW (path.c_str ());
        }
      while (FindNextFileW (find, &entry));
      // The search holds the directory open, so it is closed before the directory is removed,
      // which also requires that it is empty.
      FindClose (find);
    }
  RemoveDirectoryW (dir.c_str ());
}

probe_report read_probe_report (const std::wstring &path)
{
  probe_report report;
  if (GetFileAttributesW (path.c_str ()) == INVALID_FILE_ATTRIBUTES)
    return report;
  // The existence of the report is the sign that the probe ran, even if the file is empty.
  report.ran = true;
  std::istringstream lines (read_file (path));
  std::string line;
  while (std::getline (lines, line))
    {
      size_t space = line.find (' ');
      std::string kind = line.substr (0, space);
      // The kind ends at the first space and the rest is unescaped after that split. A line
      // without a space is a kind with an empty value.
      std::string rest = space == std::string::npos ? "" : unescaped (line.substr (space + 1));
      if (kind == "line")
        report.line = rest;
      else if (kind == "crt")
        report.crt.push_back (rest);
      else if (kind == "shell")
        report.shell.push_back (rest);
      else if (kind == "cwd")
        report.cwd = rest;
      else if (kind == "fd")
        {
          size_t second = rest.find (' ');
          // The rest is a number, a space and a description; stoi throws if it does not begin with
          // a number.
          report.fds[std::stoi (rest.substr (0, second))] = rest.substr (second + 1);
        }
    }
  return report;
}

std::string try_own_start (const std::wstring &program)
{
  std::wstring line = quote_child_argv0 (program.c_str ()).get ();
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  // Suspended, so the program's main thread runs none of its code before it is ended.
  if (CreateProcessW (program.c_str (), line.data (), nullptr, nullptr, FALSE,
                      CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process))
    {
      TerminateProcess (process.hProcess, 0);
      // TerminateProcess returns before the process is gone, so wait for its end.
      WaitForSingleObject (process.hProcess, TIME_OUT_MS);
      CloseHandle (process.hThread);
      CloseHandle (process.hProcess);
      return "started";
    }
  return system_error (GetLastError ());
}

helper_outcome call_helper (const helper_call &call)
{
  helper_outcome outcome;
  if (!call.raw_entries && !call.child.empty ())
    outcome.program = call.child[0];
  // Taken before the helper starts, so that messages of earlier runs are left out.
  uint64_t wine_messages_start = wine_messages_path.empty () ? 0 : file_size (wine_messages_path);
  outcome.dir = make_run_directory ();
  if (outcome.dir.empty ())
    {
      outcome.caller_error = "cannot make the run's directory";
      return outcome;
    }
  for (const std::wstring &name : call.directories)
    CreateDirectoryW ((outcome.dir + L"\\" + name).c_str (), nullptr);

  /* The helper's ends are inherited, ours are not. */
  SECURITY_ATTRIBUTES inherited = { sizeof inherited, nullptr, TRUE };
  HANDLE report_read, report_write, sync_read, sync_write;
  if (!CreatePipe (&report_read, &report_write, &inherited, 0)
      || !CreatePipe (&sync_read, &sync_write, &inherited, 0))
    {
      outcome.caller_error = "cannot make the pipes";
      return outcome;
    }
  // If the helper inherited a write end of its own synchronisation pipe, it could not see end of
  // file there when the caller closes its end.
  SetHandleInformation (report_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation (sync_write, HANDLE_FLAG_INHERIT, 0);

  std::map<int, HANDLE> descriptors;
  HANDLE input = open_file (outcome.dir + L"\\stdin", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  DWORD written;
  WriteFile (input, "input\n", 6, &written, nullptr);
  // An inherited handle shares its file position, so without this the helper would start reading
  // after the six bytes just written.
  SetFilePointer (input, 0, nullptr, FILE_BEGIN);
  HANDLE output = open_file (outcome.dir + L"\\stdout", GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE error = open_file (outcome.dir + L"\\stderr", GENERIC_WRITE, CREATE_ALWAYS);
  if (call.no_standard_streams)
    {
      CloseHandle (input);
      CloseHandle (output);
    }
  else
    {
      descriptors[0] = input;
      descriptors[1] = output;
    }
  if (call.no_stderr || call.no_standard_streams)
    CloseHandle (error);
  else
    descriptors[2] = error;
  for (const auto &[fd, name] : call.files)
    descriptors[fd] = open_file (outcome.dir + L"\\" + name, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  std::vector<HANDLE> ours;
  // Collected before the pipe ends are entered: if report_fd or sync_fd replaces a descriptor of
  // the same number, the replaced handle is still closed below.
  for (const auto &[fd, handle] : descriptors)
    ours.push_back (handle);
  descriptors[call.report_fd] = report_write;
  descriptors[call.sync_fd] = sync_read;
  ours.push_back (report_write);
  ours.push_back (sync_read);

  std::map<std::wstring, std::wstring> environment = call.environment;
  // emplace keeps a PROBE_OUTPUT that the call itself sets.
  environment.emplace (L"PROBE_OUTPUT", outcome.dir + L"\\probe-report");

  PROCESS_INFORMATION helper;
  bool started = start_with_descriptors (call.helper, command_line (call), descriptors, outcome.dir,
                                         environment_block (environment), helper);
  // The helper has its own copies now. As long as this process held a write end of the report
  // pipe, the read below could not see end of file if the helper ended without a record.
  for (HANDLE handle : ours)
    CloseHandle (handle);
  if (!started)
    {
      CloseHandle (report_read);
      CloseHandle (sync_write);
      outcome.caller_error = "cannot start the helper: " + system_error (GetLastError ());
      outcome.wine_messages = wine_messages_since (wine_messages_start);
      return outcome;
    }
  CloseHandle (helper.hThread);

  // One deadline covers the record, the helper's end and the child's end together.
  ULONGLONG deadline = GetTickCount64 () + TIME_OUT_MS;
  char record[16];
  bool timed_out = false;
  outcome.record_bytes = read_with_time_out (report_read, record, sizeof record, deadline, timed_out);
  if (timed_out)
    outcome.caller_error = "no record in time";
  HANDLE child = nullptr;
  // A short record leaves code and value at -1, and no child is taken over.
  if (outcome.record_bytes == sizeof record)
    {
      memcpy (&outcome.code, record, 8);
      memcpy (&outcome.value, record + 8, 8);
      /* Not waited for: the value is the helper's handle to the child,
       * which is ours only once duplicated, before the helper may end. */
      if (outcome.code == 0 && call.mode.rfind (L"w", 0) != 0
          && !DuplicateHandle (helper.hProcess, (HANDLE) (intptr_t) outcome.value,
                               GetCurrentProcess (), &child, 0, FALSE, DUPLICATE_SAME_ACCESS))
        outcome.caller_error = "cannot take over the child's handle";
      // Sent after the attempt to duplicate the handle, since the helper's handle value means
      // nothing once the helper has ended. For a nonzero code no byte is sent, and closing the
      // pipe below gives end of file instead.
      if (outcome.code == 0)
        WriteFile (sync_write, "x", 1, &written, nullptr);
    }
  CloseHandle (report_read);
  CloseHandle (sync_write);

  outcome.helper_status = wait_for (helper.hProcess, deadline);
  CloseHandle (helper.hProcess);
  // Keeps an earlier error, such as a missing record, which is closer to the cause.
  if (!outcome.helper_status && outcome.caller_error.empty ())
    outcome.caller_error = "the helper did not end in time";
  if (child != nullptr)
    {
      outcome.child_status = wait_for (child, deadline);
      CloseHandle (child);
    }

  // Read after the waits, so that what the helper and a child taken over have written is there,
  // and before the directory is removed.
  outcome.helper_stderr = read_file (outcome.dir + L"\\stderr");
  outcome.wine_messages = wine_messages_since (wine_messages_start);
  outcome.probe = read_probe_report (outcome.dir + L"\\probe-report");
  remove_run_directory (outcome.dir);
  return outcome;
}
