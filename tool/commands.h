/* The command handlers.  Each takes the argument vector by reference, the
 * run kind and the word before the cursor of a completion run, and returns
 * whether the command succeeded. */
#pragma once

#include <glib.h>

bool run_introspect_command (int *argc, char ***argv, gboolean completion_mode,
                             const char *completion_previous);
bool run_monitor_command (int *argc, char ***argv, gboolean completion_mode,
                          const char *completion_previous);
bool run_call_command (int *argc, char ***argv, gboolean completion_mode,
                       const char *completion_previous);
bool run_emit_command (int *argc, char ***argv, gboolean completion_mode,
                       const char *completion_previous);
bool run_wait_command (int *argc, char ***argv, gboolean completion_mode,
                       const char *completion_previous);
