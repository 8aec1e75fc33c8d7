/* A command's options as GLib's option parser reads them from the words of
 * a command line, for the completion, which must know what each word is
 * without parsing (which fails on a value still to be typed, and reverts
 * everything it had read), and the release of what the parser stored. */
#pragma once

#include <glib.h>
#include <vector>

/* The entries of one group of an option context. */
struct option_source
{
  /* The group's name, which GLib also accepts as a prefix of its options
   * (--NAME-OPTION); nullptr for the main entries. */
  const char *group_name;
  /* Ended by an entry without a long name. */
  const GOptionEntry *entries;
};

/* The groups of one option context, in the order GLib looks an option up:
 * the main entries first, then the groups in the order they were added. */
using option_table = std::vector<option_source>;

/* One option of a command line. */
struct option_use
{
  const GOptionEntry *entry;
  /* The index of the word that names it. */
  int word;
  /* The index of the word that holds its value: word itself for the
   * attached forms (--name=VALUE), -1 when it has no value. */
  int value_word;
  /* Its value (the text after '=' in an attached form), or nullptr. */
  const char *value;
  /* It needs a value and the words end first. */
  bool value_missing;
};

/* The words of a command line, read as GLib's parser reads them with the
 * context's unknown options ignored. */
struct command_line_reading
{
  std::vector<option_use> options;
  /* The indexes of words that are neither options nor their values (the
   * words after the "--" separator among them). */
  std::vector<int> positional;
  /* The index of the "--" separator, or -1. */
  int separator = -1;
  /* A word that GLib refuses even when it ignores unknown options (two
   * options that take a value in one group of short options): its parse
   * fails as a whole. */
  bool malformed = false;
};

/* Reads words 1 to argc - 1 (word 0 is the program). */
command_line_reading read_command_line (const option_table &table, int argc, const char *const *argv);

/* Whether an option takes no value at all. */
bool option_takes_no_value (const GOptionEntry *entry);

/* Frees what the option parser stored in the string and string-vector
 * variables of entries, and clears them. */
void release_option_strings (const GOptionEntry *entries);
