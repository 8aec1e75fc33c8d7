/* What the benchmark drivers read about the processes they run. */
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

/* The value in KiB of a line of /proc/PID/status such as "VmHWM:" or
 * "VmRSS:", or -1 once it cannot be read. */
inline long proc_status_kib (pid_t pid, const char *key)
{
  char path[64];
  snprintf (path, sizeof path, "/proc/%d/status", (int) pid);
  FILE *status = fopen (path, "r");
  if (status == nullptr)
    return -1;
  char line[256];
  long kib = -1;
  size_t key_length = strlen (key);
  while (fgets (line, sizeof line, status))
    if (strncmp (line, key, key_length) == 0)
      {
        kib = strtol (line + key_length, nullptr, 10);
        break;
      }
  fclose (status);
  return kib;
}
