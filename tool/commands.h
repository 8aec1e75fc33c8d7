/* The commands: one table that gives each command word its line in the
 * general help, its place among the completion candidates and what runs
 * it.  It is read by the dispatch, by the general help and by the
 * completion of the command word.  A command's options, work and
 * completion are its command_handler (front-end.h), defined in the
 * command's own file and named here. */
#pragma once

#include <glib.h>
#include <span>

struct command_handler;

extern const command_handler introspect_command;
extern const command_handler monitor_command;
extern const command_handler call_command;
extern const command_handler emit_command;
extern const command_handler wait_command;
extern const command_handler list_command;
extern const command_handler get_command;
extern const command_handler set_command;
extern const command_handler tree_command;

/* A word that only prints, without the shared handler steps ("help",
 * "--help", "--version").  Returns whether it succeeded. */
using print_function = bool (*) (int *argc, char ***argv, gboolean completion_mode);

struct command_entry
{
  const char *word;
  /* Its line in the general help, untranslated; nullptr for a word that
   * the help does not list and the completion does not offer. */
  const char *overview_line;
  /* The completion of the command word offers the listed words in
   * ascending order of this place. */
  int candidate_place;
  /* A command that runs through the shared handler steps... */
  const command_handler *handler;
  /* ...or a word that only prints. */
  print_function print = nullptr;
};

/* Every command word, in the order of the general help. */
extern const std::span<const command_entry> command_table;

/* The entry whose word is word, or nullptr. */
const command_entry *find_command (const char *word);

/* Prints the listed command words as completion candidates, in the order
 * of their places. */
void print_command_candidates ();
