#include "descriptor-map.h"

#include "gutil.h"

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
int descriptor_value (gint64 value)
{
  return static_cast<int> (MAX (value, (gint64) G_MININT32));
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
  if (text[0] == '-')
    return true;

  g_unique<char *> pieces (g_strsplit (text, ",", -1));
  for (char **piece = pieces.get (); *piece != nullptr; piece++)
    {
      char *end = nullptr;

      gint64 value = g_ascii_strtoll (*piece, &end, 10);
      if (!keeps (value <= G_MAXINT32, descriptor_map_rule::source_in_range, violation, __LINE__)
          || !keeps (end != *piece, descriptor_map_rule::source_has_digits, violation, __LINE__)
          || !keeps (*end == ':', descriptor_map_rule::colon_after_source, violation, __LINE__))
        return false;
      /* Both values serve as 32-bit descriptor numbers from here on. */
      int source = descriptor_value (value);

      value = g_ascii_strtoll (end + 1, &end, 10);
      if (!keeps (value <= G_MAXINT32, descriptor_map_rule::target_in_range, violation, __LINE__)
          || !keeps (*end == '\0', descriptor_map_rule::nothing_after_target, violation, __LINE__))
        return false;
      int target = descriptor_value (value);

      entries.push_back ({ source, target });
    }
  return true;
}
