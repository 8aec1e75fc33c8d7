/* The completion protocol: the "complete" command, the word before the
 * cursor, and the candidate listers that ask the bus. */
#pragma once

#include <cstddef>
#include <gio/gio.h>

#include "front-end.h"

/* Turns the operands of "complete" (argv[2], the line; argv[3], the cursor)
 * into the line's argument vector and the word before the cursor.  Returns
 * false, changing nothing, when the cursor or the line cannot be read. */
bool setup_completion_run (int *argc, char ***argv, char **completion_previous);

/* The word before the word under the cursor, as a new string, or nullptr.
 * cursor must be at most strlen (line). */
char *find_completion_previous (const char *line, std::size_t cursor);

/* A copy of partial cut at its last '/', a lone leading '/' kept. */
char *parent_object_path (const char *partial);

/* Prints one candidate that is a whole word. */
void print_word_candidate (const char *word);

void list_bus_name_candidates (GDBusConnection *connection, gboolean include_unique_names);
void list_object_path_candidates (GDBusConnection *connection, const char *bus_name,
                                  const char *object_path);
void list_member_candidates (GDBusConnection *connection, const char *bus_name,
                             const char *object_path, gboolean list_methods,
                             gboolean list_signals);

/* The completion rows that call, introspect and monitor share, in their
 * order: the destination's value, the missing destination, a destination
 * being typed, the object path's value, the missing path, a path being
 * typed.  dest_wanted and path_wanted say whether the line ended in
 * "--dest" or "--object-path".  Returns true when one of the rows applied
 * (the run then ends). */
bool complete_destination_and_path (const handler_context &context, const char *dest,
                                    const char *object_path, bool dest_wanted,
                                    bool path_wanted);
