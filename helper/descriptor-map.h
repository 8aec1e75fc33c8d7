/* Reading the descriptor map of the helper's command line: a comma
 * separated list of source:target pairs. */
#pragma once

#include <vector>

struct descriptor_map_entry
{
  int source;
  int target;
};

/* Where and why a map text broke one of the reader's rules. */
struct descriptor_map_violation
{
  const char *file;
  int line;
  const char *condition;
};

/* Reads text into entries, in the order of the text.  A text whose first
 * character is '-' means no map, and an empty text has no entries.  Each
 * value is read as a decimal number of at most G_MAXINT32 (no lower bound);
 * the source must have digits and be followed by a colon, the target may
 * be empty (0) and must end the entry.  On a broken rule returns false and
 * fills violation with the rule's condition. */
bool read_descriptor_map (const char *text, std::vector<descriptor_map_entry> &entries,
                          descriptor_map_violation &violation);
