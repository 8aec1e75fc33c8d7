/* The completion protocol: the "complete" command's run, what the word
 * under the cursor is to the command (its option position), and the
 * candidate listers that ask the bus.  The pure reading of the line and
 * the cursor is completion-line.h. */
#pragma once

#include <cstddef>
#include <gio/gio.h>
#include <string>
#include <string_view>
#include <vector>

#include "completion-line.h"
#include "front-end.h"
#include "object-walk.h"
#include "option-reading.h"

/* Turns the operands of "complete" (argv[2], the line; argv[3], the cursor)
 * into the line's argument vector and the word before the cursor, and
 * records where the cursor stands among the words (completion_cursor_of_run).
 * The vector and its strings serve the rest of the run and belong to it.
 * Returns false, changing nothing, when the cursor or the line cannot be
 * read. */
bool setup_completion_run (int *argc, char ***argv, char **completion_previous);

/* The cursor of this process's completion request. */
const completion_cursor &completion_cursor_of_run ();

/* Keeps a copy of word for as long as the run's argument vector, for a
 * word put in the place of one of its own; returns the copy. */
char *keep_completion_word (std::string_view word);

/* What the word under the cursor is to the command, read with its option
 * table; see handler_context for how the candidates use it. */
struct completion_position
{
  /* The option whose value the word is, or nullptr... */
  const GOptionEntry *value_of = nullptr;
  /* ...and whether nothing of that value is typed yet. */
  bool value_empty = false;
  /* The word holds an '=' before the cursor: the value stands in the
   * option's own word (--name=VALUE), and only values are printed, since
   * the shell puts the "--name=" back itself.  value_of is nullptr when
   * the option takes no value or is unknown. */
  bool value_attached = false;
  /* A word beginning with '-' that is no value: after the command's own
   * candidates, the options not given yet are offered. */
  bool option_word = false;
  /* A word that is neither an option nor a value... */
  bool positional_word = false;
  /* ...because a "--" word stands before it: every word after that one is
   * a parameter word. */
  bool after_separator = false;
  /* What the other words of the line give: their options, and how many
   * positional words. */
  std::vector<const GOptionEntry *> given;
  int other_positional = 0;
  /* The long names of the options offered so far. */
  std::vector<const char *> offered;
};

/* Reads argv, the command's line as dispatched (the program, the command
 * word, then its words), with the command's table.  previous is the word
 * before the cursor (completion_previous): the option whose value the
 * cursor's word is, is read from it, so that "-d", "-yd" and "--dest" all
 * leave their value to the word under the cursor. */
completion_position read_completion_position (const option_table &table, int argc,
                                              const char *const *argv, const char *previous,
                                              const completion_cursor &cursor);

/* Whether the value of entry can have candidates: numbers and options
 * without a value have none. */
bool value_has_candidates (const GOptionEntry *entry);

/* Prints "--NAME \n" for each option of table that is not given and not
 * offered yet, in the table's order; the options of endpoint_entries, of
 * which one is given at most, only while none is. */
void offer_remaining_options (const option_table &table, const GOptionEntry *endpoint_entries,
                              completion_position &position);

/* Prints one candidate that is a whole word. */
void print_word_candidate (const char *word);

void list_bus_name_candidates (GDBusConnection *connection, gboolean include_unique_names);
/* The children that the walks over object paths follow (the lister's here
 * and the tree command's): a child node's name joined to its parent's
 * path.  A child without a name is no object; one whose name makes no
 * valid object path is an invalid_path, reported where the output comes
 * to it with invalid_child_line. */
struct object_path_planner final : walk_planner
{
  walk_child_plan plan_child (const walk_object &parent, const GDBusNodeInfo &child) override;
};

/* The line for standard error of a child that makes no valid object
 * path. */
std::string invalid_child_line (const walk_object &parent, const GDBusNodeInfo &child);

/* transport: nullptr for the bus, through GIO (walk_transport in
 * object-walk.h). */
void list_object_path_candidates (GDBusConnection *connection, const char *bus_name,
                                  const char *object_path,
                                  const walk_transport *transport = nullptr);

/* Which members list_member_candidates lists. */
enum class member_kinds : unsigned
{
  none = 0,
  methods = 1,
  signals = 2,
  methods_and_signals = methods | signals,
};

/* Prints "INTERFACE.MEMBER \n" for each member of those kinds, interface by
 * interface: its methods, then its signals. */
void list_member_candidates (GDBusConnection *connection, const char *bus_name,
                             const char *object_path, member_kinds kinds);

/* Prints "INTERFACE.PROPERTY \n" for each property whose access includes
 * every flag of access (readable, writable), interface by interface. */
void list_property_candidates (GDBusConnection *connection, const char *bus_name,
                               const char *object_path, GDBusPropertyInfoFlags access);

/* The completion rows that call, introspect and monitor share, in their
 * order: the destination's value, the missing destination, a destination
 * being typed, the object path's value, the missing path, a path being
 * typed.  Returns true when one of the rows applied (the run then ends). */
bool complete_destination_and_path (const handler_context &context, const char *dest,
                                    const char *object_path);
