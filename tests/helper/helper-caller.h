/* A caller of the spawn helpers that behaves like GLib's spawn code: it
 * makes the report and synchronisation pipes, gives them to the helper
 * under the numbers its command line names, reads the 16-byte record,
 * answers one byte and collects the helper and, when the helper did not
 * wait for it, the child. */
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct helper_call
{
  std::string helper;
  int report_fd = 6;
  int sync_fd = 8;
  bool separate_argv0 = false;
  /* Entries 3 to 10 of the helper's command line. */
  std::string input = "-";
  std::string output = "-";
  std::string error = "-";
  std::string work_dir = "-";
  std::string close_others = "y";
  std::string search_path = "n";
  std::string mode = "w";
  std::string fd_map = "-";
  /* Entry 11 on: the program, then the child's argument vector (from
   * entry 12 when separate_argv0 is set). */
  std::vector<std::string> child;
  /* When set, entries 1 on are exactly these; the fields above only say
   * which descriptors the pipes get. */
  std::optional<std::vector<std::string>> raw_entries;
  /* Further descriptors the helper starts with: number -> name of a file
   * in the run's directory, opened for reading and writing. */
  std::map<int, std::string> files;
  /* Directories to make in the run's directory before the start. */
  std::vector<std::string> directories;
  /* Start the helper with no standard error at all. */
  bool no_stderr = false;
  /* When set, the helper starts with this limit on its descriptor numbers
   * (RLIMIT_NOFILE), so that it runs out of descriptors where a test
   * wants. */
  std::optional<int> descriptor_limit;
  /* Start the helper with SIGPIPE ignored, as a caller that ignores it
   * would. */
  bool sigpipe_ignored = false;
  /* Close our end of the report pipe before the helper starts, and do not
   * answer on the synchronisation pipe (it reads end of file): a caller
   * that has gone away. */
  bool report_reader_gone = false;
  std::map<std::string, std::string> environment;
};

struct probe_descriptor
{
  std::string access;
  std::string target;
};

struct probe_report
{
  bool ran = false;
  std::vector<std::string> argv;
  std::string cwd;
  std::map<int, probe_descriptor> fds;
  /* What the child does on SIGPIPE: "default", "ignored" or "handled". */
  std::string sigpipe;
};

struct helper_outcome
{
  /* The run's directory: the helper's working directory, and where the
   * files of helper_call::files and the helper's standard streams live. */
  std::string dir;
  /* Removes the directory when the last copy of the outcome goes. */
  std::shared_ptr<void> dir_cleanup;
  size_t record_bytes = 0;
  int64_t code = -1;
  int64_t value = -1;
  bool helper_exited = false;
  int helper_status = -1;
  /* The signal that ended the helper, when one did. */
  std::optional<int> helper_signal;
  /* The child's own status, collected here when the helper did not wait. */
  std::optional<int> child_status;
  std::string helper_stderr;
  probe_report probe;
  /* What went wrong in the caller itself (time-outs, set-up), if anything. */
  std::string caller_error;
};

helper_outcome call_helper (const helper_call &call);

/* What the probe wrote to path; ran is false when it wrote nothing. */
probe_report read_probe_report (const std::string &path);

/* Where the built programs are. */
extern const char *const console_helper_path;
extern const char *const gui_helper_path;
extern const char *const probe_path;
