/* POSIX side of the Windows-call layer: the calls that the spawn helpers
 * need.  What matters most here is that command lines are built and split
 * exactly by the Windows rules, so that a child started through _wspawnv
 * receives what a Windows child would, and a helper that protects its
 * child's arguments wrongly fails here as it would there. */
#include "win32-spawn.h"

#include "gutil.h"

#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

/* Windows has no SIGPIPE: there a write to a pipe whose reader has gone
 * fails with EPIPE, and the helper goes on to end with the status its
 * protocol gives.  A program that uses these calls (this object is linked
 * into it with them) gets the same here.  An ignored signal would be
 * inherited across exec, so the start calls give the child SIGPIPE back at
 * its default action. */
__attribute__ ((constructor)) static void ignore_broken_pipe_signal (void)
{
  signal (SIGPIPE, SIG_IGN);
}

namespace {

using wide_text = std::vector<WCHAR>;


bool is_blank (WCHAR unit)
{
  return unit == WIDE_SPACE || unit == WIDE_TAB;
}

size_t wide_length (const WCHAR *text)
{
  size_t length = 0;
  while (text[length] != 0)
    length++;
  return length;
}

void append_unit (wide_text &out, WCHAR unit, size_t count = 1)
{
  out.insert (out.end (), count, unit);
}

/* Bytes to UTF-16.  A byte that does not start a valid UTF-8 sequence
 * becomes the unpaired surrogate U+DC00 + byte, so that nothing is lost and
 * bytes_from_wide gives the same bytes back. */
wide_text wide_from_bytes (const char *bytes, size_t length)
{
  wide_text out;
  size_t i = 0;
  while (i < length)
    {
      gunichar c = g_utf8_get_char_validated (bytes + i, length - i);
      if (c == (gunichar) -1 || c == (gunichar) -2)
        {
          append_unit (out, (WCHAR) (0xDC00 | (guchar) bytes[i]));
          i++;
          continue;
        }
      if (c >= 0x10000)
        {
          c -= 0x10000;
          append_unit (out, (WCHAR) (0xD800 | (c >> 10)));
          append_unit (out, (WCHAR) (0xDC00 | (c & 0x3FF)));
        }
      else
        append_unit (out, (WCHAR) c);
      i += g_utf8_skip[(guchar) bytes[i]];
    }
  return out;
}

/* UTF-16 to the bytes of a POSIX file name or argument.  Fails on an
 * unpaired surrogate that is not a stand-in for a byte. */
bool bytes_from_wide (const WCHAR *text, size_t length, std::string &out)
{
  out.clear ();
  for (size_t i = 0; i < length; i++)
    {
      gunichar c = text[i];
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length
          && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
        {
          c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
          i++;
        }
      else if (c >= 0xDC80 && c <= 0xDCFF)
        {
          out.push_back ((char) (c & 0xFF));
          continue;
        }
      else if (c >= 0xD800 && c <= 0xDFFF)
        return false;

      char encoded[6];
      out.append (encoded, g_unichar_to_utf8 (c, encoded));
    }
  return true;
}

bool bytes_from_wide (const WCHAR *text, std::string &out)
{
  return bytes_from_wide (text, wide_length (text), out);
}

/* The first argument of a command line gets no backslash processing, so a
 * double quote cannot stand in it; Windows file names have none.  It is
 * wrapped in quotes when it is empty or holds a blank, and its quotes are
 * dropped. */
void append_protected_program_name (wide_text &line, const wide_text &name)
{
  bool wrap = name.empty ();
  for (WCHAR unit : name)
    wrap = wrap || is_blank (unit);

  if (wrap)
    append_unit (line, WIDE_QUOTE);
  for (WCHAR unit : name)
    if (unit != WIDE_QUOTE)
      append_unit (line, unit);
  if (wrap)
    append_unit (line, WIDE_QUOTE);
}

/* Any later argument: unchanged when it is not empty and has no blank or
 * double quote, otherwise wrapped in quotes with every backslash run that
 * precedes a quote (its own or the closing one) doubled and every quote
 * escaped. */
void append_protected_argument (wide_text &line, const wide_text &argument)
{
  bool plain = !argument.empty ();
  for (WCHAR unit : argument)
    plain = plain && !is_blank (unit) && unit != WIDE_QUOTE;
  if (plain)
    {
      line.insert (line.end (), argument.begin (), argument.end ());
      return;
    }

  append_unit (line, WIDE_QUOTE);
  size_t run = 0;
  for (WCHAR unit : argument)
    {
      if (unit == WIDE_BACKSLASH)
        {
          run++;
          continue;
        }
      if (unit == WIDE_QUOTE)
        append_unit (line, WIDE_BACKSLASH, 2 * run + 1);
      else
        append_unit (line, WIDE_BACKSLASH, run);
      run = 0;
      append_unit (line, unit);
    }
  append_unit (line, WIDE_BACKSLASH, 2 * run);
  append_unit (line, WIDE_QUOTE);
}

/* The two splitters of a Windows command line: shell32's
 * CommandLineToArgvW, and the one in the C runtime (the UCRT) that gives a
 * child its argv.  They differ in the first argument and in what a doubled
 * quote inside a quoted part does. */
enum class split_rules
{
  shell32,
  ucrt,
};

/* The first argument, the program name: no backslash processing.  shell32
 * takes a leading quoted part up to the next quote and nothing else, or
 * else everything up to the first blank, quotes included; the UCRT lets
 * quotes open and close parts up to the first blank outside them. */
const WCHAR *split_program_name (const WCHAR *p, split_rules rules, wide_text &argument)
{
  if (rules == split_rules::shell32)
    {
      if (*p == WIDE_QUOTE)
        {
          for (p++; *p != 0 && *p != WIDE_QUOTE; p++)
            append_unit (argument, *p);
          return *p == WIDE_QUOTE ? p + 1 : p;
        }
      for (; *p != 0 && !is_blank (*p); p++)
        append_unit (argument, *p);
      return p;
    }

  bool in_quotes = false;
  for (; *p != 0 && (in_quotes || !is_blank (*p)); p++)
    {
      if (*p == WIDE_QUOTE)
        in_quotes = !in_quotes;
      else
        append_unit (argument, *p);
    }
  return p;
}

std::vector<wide_text> split_command_line (const WCHAR *p, split_rules rules)
{
  std::vector<wide_text> arguments;
  wide_text argument;
  p = split_program_name (p, rules, argument);
  arguments.push_back (argument);

  for (;;)
    {
      while (is_blank (*p))
        p++;
      if (*p == 0)
        break;

      argument.clear ();
      bool in_quotes = false;
      while (*p != 0 && (in_quotes || !is_blank (*p)))
        {
          if (*p == WIDE_BACKSLASH)
            {
              size_t run = 0;
              while (p[run] == WIDE_BACKSLASH)
                run++;
              if (p[run] != WIDE_QUOTE)
                {
                  append_unit (argument, WIDE_BACKSLASH, run);
                  p += run;
                  continue;
                }
              append_unit (argument, WIDE_BACKSLASH, run / 2);
              p += run;
              if (run % 2 == 1)
                {
                  append_unit (argument, WIDE_QUOTE);
                  p++;
                }
              /* An even run leaves the quote to open or close a part. */
              continue;
            }
          if (*p == WIDE_QUOTE)
            {
              if (in_quotes && p[1] == WIDE_QUOTE)
                {
                  /* One literal quote; shell32 ends the quoted part with
                   * it, the UCRT goes on inside it. */
                  append_unit (argument, WIDE_QUOTE);
                  p += 2;
                  if (rules == split_rules::shell32)
                    in_quotes = false;
                }
              else
                {
                  in_quotes = !in_quotes;
                  p++;
                }
              continue;
            }
          append_unit (argument, *p);
          p++;
        }
      arguments.push_back (argument);
    }
  return arguments;
}

intptr_t spawn_program (int mode, const WCHAR *program, const WCHAR *const *argv, bool search_path)
{
  if ((mode != P_WAIT && mode != P_NOWAIT) || program == nullptr || argv == nullptr)
    {
      errno = EINVAL;
      return -1;
    }

  std::string program_name;
  if (!bytes_from_wide (program, program_name))
    {
      errno = EINVAL;
      return -1;
    }

  /* The Windows runtime hands the child one command line, not a vector. */
  wide_text line;
  for (size_t i = 0; argv[i] != nullptr; i++)
    {
      if (i > 0)
        append_unit (line, WIDE_SPACE);
      line.insert (line.end (), argv[i], argv[i] + wide_length (argv[i]));
    }
  append_unit (line, 0);

  /* From an empty command line the child's runtime takes its own path as
   * argv[0]. */
  std::vector<wide_text> split;
  if (line.size () == 1)
    split.push_back (wide_from_bytes (program_name.data (), program_name.size ()));
  else
    split = split_command_line (line.data (), split_rules::ucrt);
  std::vector<std::string> child_arguments;
  for (const wide_text &argument : split)
    {
      std::string bytes;
      if (!bytes_from_wide (argument.data (), argument.size (), bytes))
        {
          errno = EINVAL;
          return -1;
        }
      child_arguments.push_back (std::move (bytes));
    }
  std::vector<char *> child_argv;
  for (std::string &argument : child_arguments)
    child_argv.push_back (argument.data ());
  child_argv.push_back (nullptr);

  /* A Windows child inherits no signal dispositions; in particular not the
   * SIGPIPE that this process ignores. */
  posix_spawnattr_t attributes;
  int error = posix_spawnattr_init (&attributes);
  if (error != 0)
    {
      errno = error;
      return -1;
    }
  sigset_t default_signals;
  sigemptyset (&default_signals);
  sigaddset (&default_signals, SIGPIPE);
  error = posix_spawnattr_setsigdefault (&attributes, &default_signals);
  if (error == 0)
    error = posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  if (error == 0)
    error = search_path
      ? posix_spawnp (&pid, program_name.c_str (), nullptr, &attributes, child_argv.data (), environ)
      : posix_spawn (&pid, program_name.c_str (), nullptr, &attributes, child_argv.data (), environ);
  posix_spawnattr_destroy (&attributes);
  if (error != 0)
    {
      errno = error;
      return -1;
    }
  if (mode == P_NOWAIT)
    return pid;

  int status;
  while (waitpid (pid, &status, 0) < 0)
    if (errno != EINTR)
      return -1;
  if (WIFEXITED (status))
    return WEXITSTATUS (status);
  /* A child ended by a signal has no exit status of its own: report what a
   * POSIX shell reports for it. */
  return 128 + WTERMSIG (status);
}

}

namespace {

wide_text read_own_command_line ()
{
  g_text contents;
  gsize length = 0;
  if (!g_file_get_contents ("/proc/self/cmdline", out_ptr (contents), &length, nullptr))
    length = 0;

  /* Every argument, the last included, ends with a zero byte. */
  wide_text line;
  size_t start = 0;
  bool first = true;
  while (start < length)
    {
      size_t end = start;
      while (end < length && contents.get ()[end] != '\0')
        end++;
      wide_text argument = wide_from_bytes (contents.get () + start, end - start);
      if (first)
        append_protected_program_name (line, argument);
      else
        {
          append_unit (line, WIDE_SPACE);
          append_protected_argument (line, argument);
        }
      first = false;
      start = end + 1;
    }
  append_unit (line, 0);
  return line;
}

}

LPWSTR GetCommandLineW (void)
{
  /* Read once; the text belongs to the process from then on. */
  static wide_text command_line = read_own_command_line ();
  return command_line.data ();
}

LPWSTR *CommandLineToArgvW (LPCWSTR command_line, int *argc)
{
  if (command_line == nullptr || argc == nullptr)
    {
      errno = EINVAL;
      return nullptr;
    }
  /* For an empty line shell32 gives the program's own path. */
  std::vector<wide_text> arguments;
  if (command_line[0] == 0)
    {
      g_text own_path (g_file_read_link ("/proc/self/exe", nullptr));
      arguments.push_back (own_path ? wide_from_bytes (own_path.get (), strlen (own_path.get ())) : wide_text ());
    }
  else
    arguments = split_command_line (command_line, split_rules::shell32);

  /* One block, pointers first, then the strings, as LocalFree expects. */
  size_t units = 0;
  for (const wide_text &argument : arguments)
    units += argument.size () + 1;
  size_t pointers_size = (arguments.size () + 1) * sizeof (LPWSTR);
  gpointer block = g_try_malloc (pointers_size + units * sizeof (WCHAR));
  if (block == nullptr)
    {
      errno = ENOMEM;
      return nullptr;
    }
  LPWSTR *argv = static_cast<LPWSTR *> (block);
  WCHAR *text = reinterpret_cast<WCHAR *> (static_cast<char *> (block) + pointers_size);
  for (size_t i = 0; i < arguments.size (); i++)
    {
      argv[i] = text;
      text = std::copy (arguments[i].begin (), arguments[i].end (), text);
      *text++ = 0;
    }
  argv[arguments.size ()] = nullptr;
  *argc = (int) arguments.size ();
  return argv;
}

HLOCAL LocalFree (HLOCAL memory)
{
  g_free (memory);
  return nullptr;
}

int _fileno (FILE *stream)
{
  /* The Windows runtime answers -2 for a standard stream that has no
   * descriptor behind it, as in a program started without a console. */
  int fd = fileno (stream);
  if (fd >= 0 && fcntl (fd, F_GETFD) < 0)
    return -2;
  return fd;
}

int _open (const char *path, int flags)
{
  if (g_strcmp0 (path, "NUL:") == 0)
    path = "/dev/null";
  return open (path, flags);
}

int _dup (int fd)
{
  return dup (fd);
}

int _dup2 (int fd, int target)
{
  /* The Windows call returns 0 on success, not the new descriptor. */
  return dup2 (fd, target) < 0 ? -1 : 0;
}

int _close (int fd)
{
  return close (fd);
}

int _read (int fd, void *buffer, unsigned int count)
{
  ssize_t result;
  do
    result = read (fd, buffer, count);
  while (result < 0 && errno == EINTR);
  return (int) result;
}

int _write (int fd, const void *buffer, unsigned int count)
{
  ssize_t result;
  do
    result = write (fd, buffer, count);
  while (result < 0 && errno == EINTR);
  return (int) result;
}

intptr_t _get_osfhandle (int fd)
{
  if (fcntl (fd, F_GETFD) < 0)
    {
      errno = EBADF;
      return -1;
    }
  return fd;
}

int _wchdir (const WCHAR *path)
{
  std::string name;
  if (path == nullptr || !bytes_from_wide (path, name))
    {
      errno = path == nullptr ? EINVAL : EILSEQ;
      return -1;
    }
  return chdir (name.c_str ());
}

intptr_t _wspawnv (int mode, const WCHAR *program, const WCHAR *const *argv)
{
  return spawn_program (mode, program, argv, false);
}

intptr_t _wspawnvp (int mode, const WCHAR *program, const WCHAR *const *argv)
{
  return spawn_program (mode, program, argv, true);
}

int reopen_without_inheritance (int fd, int access_mode, void *reserved)
{
  /* A duplicate shares the open file and so its access mode; there is
   * nothing to choose on POSIX. */
  (void) access_mode;
  (void) reserved;
  int result = fcntl (fd, F_DUPFD_CLOEXEC, 0);
  if (result < 0)
    return -1;
  close (fd);
  return result;
}

void suspend_invalid_parameter_handler (invalid_parameter_handler_state *state)
{
  state->suspended = true;
}

void resume_invalid_parameter_handler (invalid_parameter_handler_state *state)
{
  state->suspended = false;
}
