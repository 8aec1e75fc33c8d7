/* Reading the descriptor map of the helper's command line: a comma
 * separated list of source:target pairs. */
#pragma once

#include <cstddef>
#include <unordered_map>
#include <vector>

struct descriptor_map_entry
{
  int source;
  int target;
};

/* The rules an entry of the map must keep.  Each has a fixed identity and
 * a fixed text (descriptor_map_rule_text), so that neither depends on how
 * the reader happens to be written. */
enum class descriptor_map_rule
{
  source_in_range,      /* the source is at most INT32_MAX */
  source_has_digits,    /* the source has at least one digit */
  colon_after_source,   /* a colon follows the source */
  target_in_range,      /* the target is at most INT32_MAX */
  nothing_after_target, /* the target ends the entry */
};

/* The condition a diagnostic names for a broken rule, in the form a GLib
 * assertion message gives it: "val <= G_MAXINT32" for either value,
 * "endptr != fdsv[i]", "*endptr == ':'" and "*endptr == '\0'". */
const char *descriptor_map_rule_text (descriptor_map_rule rule);

/* Which rule a map text broke, and where the reader checks it. */
struct descriptor_map_violation
{
  descriptor_map_rule rule;
  const char *file;
  int line;
};

/* Reads text into entries, in the order of the text.  A text whose first
 * character is '-' means no map, and an empty text has no entries.  Each
 * value is read as a decimal number of at most INT32_MAX (no lower bound);
 * the source must have digits and be followed by a colon, the target may
 * be empty (0) and must end the entry.  A value below INT32_MIN reads as
 * INT32_MIN: like any negative number it names no descriptor, where
 * cutting it to 32 bits could make it one ("-4294967293" would be 3).  On
 * a broken rule returns false and fills violation. */
bool read_descriptor_map (const char *text, std::vector<descriptor_map_entry> &entries,
                          descriptor_map_violation &violation);

/* The map as the helper applies it: one entry per target, in the order in
 * which the targets first appear in the text.  A later entry for a target
 * replaces the source of the earlier one. */
struct descriptor_map
{
  std::vector<descriptor_map_entry> entries;
  /* target -> its position in entries */
  std::unordered_map<int, size_t> positions;
};

void descriptor_map_insert (descriptor_map &map, const descriptor_map_entry &entry);
bool descriptor_map_has_target (const descriptor_map &map, int fd);
bool descriptor_map_has_source (const descriptor_map &map, int fd);
