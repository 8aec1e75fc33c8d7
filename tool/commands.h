/* The commands: their handlers and the one table that gives their words,
 * read by the dispatch, by the completion of the command word and by the
 * handlers themselves.  Each handler takes the argument vector by
 * reference, the run kind and the word before the cursor of a completion
 * run, and returns whether the command succeeded. */
#pragma once

#include <glib.h>
#include <span>

using command_function = bool (*) (int *argc, char ***argv, gboolean completion_mode,
                                   const char *completion_previous);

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

struct command_entry
{
  const char *word;
  command_function run;
  /* Offered by the completion of the command word. */
  bool listed;
};

/* The command words, the listed ones in the order of the completion
 * candidates.  The general help lists them too, as one translatable
 * text. */
extern const std::span<const command_entry> command_table;

/* The entry whose word is word, or nullptr. */
const command_entry *find_command (const char *word);

/* The word of the command that run is the handler of. */
const char *command_word (command_function run);
