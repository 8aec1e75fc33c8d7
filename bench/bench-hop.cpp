/* bench-hop: the least a helper process can be, for the helper benchmark's
 * floor: a program linked against GLib, like the spawn helper, that starts
 * its first argument with posix_spawn, waits for it and exits with its
 * status.  What it adds over a direct start is the price of one more
 * process start on the machine. */
#include <glib.h>

#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

int main (int argc, char **argv)
{
  if (argc < 2)
    return 2;
  /* Use GLib, so that it is loaded as it is for the helper. */
  char *program = g_strdup (argv[1]);
  pid_t pid;
  if (posix_spawn (&pid, program, nullptr, nullptr, argv + 1, environ) != 0)
    return 127;
  g_free (program);
  int status;
  if (waitpid (pid, &status, 0) != pid || !WIFEXITED (status))
    return 126;
  return WEXITSTATUS (status);
}
