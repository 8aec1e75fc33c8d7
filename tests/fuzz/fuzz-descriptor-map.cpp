/* The helper's descriptor map, entry 10 of a command line that another
 * program wrote: any text is either read into entries or names the rule
 * it breaks. */
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "descriptor-map.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  std::string text ((const char *) data, size);
  /* The entry reaches the reader as a C string. */
  text.resize (strlen (text.c_str ()));

  std::vector<descriptor_map_entry> entries;
  descriptor_map_violation violation = {};
  if (!read_descriptor_map (text.c_str (), entries, violation))
    {
      if (descriptor_map_rule_text (violation.rule) == nullptr || violation.file == nullptr)
        abort ();
      return 0;
    }

  /* Read, the map has one entry per comma-separated piece, none when it is
   * switched off or empty. */
  size_t pieces = 0;
  if (!text.empty () && text[0] != '-')
    pieces = 1 + (size_t) std::count (text.begin (), text.end (), ',');
  if (entries.size () != pieces)
    abort ();
  return 0;
}
