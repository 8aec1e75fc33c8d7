/* A caller of the spawn helpers on Windows that behaves like GLib's spawn
 * code: it makes the report and synchronisation pipes, gives them to the
 * helper as inherited C runtime descriptors under the numbers its command
 * line names (with the run's files and standard streams), reads the
 * 16-byte record, takes over the child's handle when the helper did not
 * wait, answers one byte and collects the helper and the child. */
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct helper_call
{
  std::wstring helper;
  int report_fd = 6;
  int sync_fd = 8;
  bool separate_argv0 = false;
  /* Entries 3 to 10 of the helper's command line. */
  std::wstring input = L"-";
  std::wstring output = L"-";
  std::wstring error = L"-";
  std::wstring work_dir = L"-";
  std::wstring close_others = L"y";
  std::wstring search_path = L"n";
  std::wstring mode = L"w";
  std::wstring fd_map = L"-";
  /* Entry 11 on: the program, then the child's argument vector. */
  std::vector<std::wstring> child;
  /* When set, entries 1 on are exactly these. */
  std::optional<std::vector<std::wstring>> raw_entries;
  /* Further descriptors the helper starts with: number -> name of a file
   * in the run's directory, opened for reading and writing. */
  std::map<int, std::wstring> files;
  /* Directories to make in the run's directory. */
  std::vector<std::wstring> directories;
  /* Start the helper without a standard error, or without any of the
   * three standard streams, as a parent with no console does: no handle
   * and no inherited C runtime descriptor for them. */
  bool no_stderr = false;
  bool no_standard_streams = false;
  std::map<std::wstring, std::wstring> environment;
};

struct probe_report
{
  bool ran = false;
  std::string line;
  std::vector<std::string> crt;
  std::vector<std::string> shell;
  std::string cwd;
  std::map<int, std::string> fds;
};

struct helper_outcome
{
  /* The run's directory (removed by then): the helper's working directory
   * and where its files and standard streams were. */
  std::wstring dir;
  /* The program entry the helper was given; empty when there was none. */
  std::wstring program;
  size_t record_bytes = 0;
  int64_t code = -1;
  int64_t value = -1;
  std::optional<DWORD> helper_status;
  std::optional<DWORD> child_status;
  std::string helper_stderr;
  /* What Wine said on its own standard error while the call ran, from the
   * caller, the helper or the child. */
  std::string wine_messages;
  probe_report probe;
  std::string caller_error;
};

/* Where the programs are, from the test program's command line, and the
 * file that Wine's own messages go to, when there is one. */
extern std::wstring console_helper_path, gui_helper_path, probe_path, wine_messages_path;

helper_outcome call_helper (const helper_call &call);

/* Starts program suspended and ends it again, as the caller itself: what
 * the system says of that start ("started", or its error), which the
 * helper's record cannot carry: the C runtime's start calls turn every
 * error they have no errno for into EINVAL. */
std::string try_own_start (const std::wstring &program);

/* A new empty directory of the run, removed with remove_run_directory. */
std::wstring make_run_directory ();
void remove_run_directory (const std::wstring &dir);

probe_report read_probe_report (const std::wstring &path);

/* Under Wine, whose C runtime is known to differ from Windows in places. */
bool running_under_wine ();
