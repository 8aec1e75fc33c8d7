/*
 * Parses text made of source:target pairs and keeps the pairs in a map with one entry per target.
 * read_descriptor_map cuts the text at commas, lets read_decimal take each number and sends every
 * check through keeps, which records the first broken rule. It leaves repeated targets in its
 * list; they merge only in descriptor_map_insert, where the vector holds the order and the hash
 * index finds a target's place.
 */
#include "descriptor-map.h"

#include "helper-text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

/* Records the broken rule, with the line of the check, when the
 * condition does not hold. */
bool keeps (bool condition, descriptor_map_rule rule, descriptor_map_violation &violation, int line)
{
  if (!condition)
    violation = { rule, __FILE__, line };
  return condition;
}

/* A value that has passed the upper bound, as a descriptor number. */
int descriptor_value (int64_t value)
{
  return static_cast<int> (std::max (value, (int64_t) INT32_MIN));
}

}

const char *descriptor_map_rule_text (descriptor_map_rule rule)
{
  switch (rule)
    {
    case descriptor_map_rule::source_in_range:
    case descriptor_map_rule::target_in_range:
      return "val <= G_MAXINT32";
    case descriptor_map_rule::source_has_digits:
      return "endptr != fdsv[i]";
    case descriptor_map_rule::colon_after_source:
      return "*endptr == ':'";
    case descriptor_map_rule::nothing_after_target:
      return "*endptr == '\\0'";
    }
  return "descriptor map rule";
}

bool read_descriptor_map (const char *text, std::vector<descriptor_map_entry> &entries,
                          descriptor_map_violation &violation)
{
  entries.clear ();
  /* No map, or a map without entries; otherwise each comma ends one entry,
   * so "3:4," has an empty second. */
  if (text[0] == '-' || text[0] == '\0')
    return true;
  for (const char *piece = text;; )
    {
      const char *comma = strchr (piece, ',');
      std::string entry (piece, comma != nullptr ? (size_t) (comma - piece) : strlen (piece));
      const char *start = entry.c_str ();
      int64_t value;

      const char *end = read_decimal (start, value);
      // The range check comes first, and || stops at the first broken rule. An entry without
      // digits has value 0, so it passes here and fails on the digits.
      if (!keeps (value <= INT32_MAX, descriptor_map_rule::source_in_range, violation, __LINE__)
          || !keeps (end != start, descriptor_map_rule::source_has_digits, violation, __LINE__)
          || !keeps (*end == ':', descriptor_map_rule::colon_after_source, violation, __LINE__))
        return false;
      /* Both values serve as 32-bit descriptor numbers from here on. */
      int source = descriptor_value (value);

      // Without digits read_decimal returns its start and sets 0, so "3:" maps 3 to 0, while "3:x"
      // stops at the x and is refused.
      end = read_decimal (end + 1, value);
      if (!keeps (value <= INT32_MAX, descriptor_map_rule::target_in_range, violation, __LINE__)
          || !keeps (*end == '\0', descriptor_map_rule::nothing_after_target, violation, __LINE__))
        return false;
      int target = descriptor_value (value);

      entries.push_back ({ source, target });
      if (comma == nullptr)
        return true;
      piece = comma + 1;
    }
}

void descriptor_map_insert (descriptor_map &map, const descriptor_map_entry &entry)
{
  // The size before push_back is the new entry's index, and try_emplace leaves a known target's
  // index alone: 3:5, 4:6, 7:5 ends as 7:5, 4:6.
  auto [position, inserted] = map.positions.try_emplace (entry.target, map.entries.size ());
  if (inserted)
    map.entries.push_back (entry);
  else
    map.entries[position->second].source = entry.source;
}

bool descriptor_map_has_target (const descriptor_map &map, int fd)
{
  return map.positions.count (fd) != 0;
}

bool descriptor_map_has_source (const descriptor_map &map, int fd)
{
  // Only targets are indexed, so this scans; several entries may share a source.
  return std::any_of (map.entries.begin (), map.entries.end (),
                      [fd] (const descriptor_map_entry &entry) { return entry.source == fd; });
}
