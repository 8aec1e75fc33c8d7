#include "descriptor-map.h"

#include "gutil.h"

#define MAP_RULE(condition)                                                  \
  do                                                                         \
    {                                                                        \
      if (!(condition))                                                      \
        {                                                                    \
          violation = { __FILE__, __LINE__, #condition };                    \
          return false;                                                      \
        }                                                                    \
    }                                                                        \
  while (0)

bool read_descriptor_map (const char *text, std::vector<descriptor_map_entry> &entries,
                          descriptor_map_violation &violation)
{
  entries.clear ();
  if (text[0] == '-')
    return true;

  g_unique<char *> pieces (g_strsplit (text, ",", -1));
  char **fdsv = pieces.get ();
  for (gsize i = 0; fdsv[i] != nullptr; i++)
    {
      gchar *endptr = nullptr;

      gint64 val = g_ascii_strtoll (fdsv[i], &endptr, 10);
      MAP_RULE (val <= G_MAXINT32);
      MAP_RULE (endptr != fdsv[i]);
      MAP_RULE (*endptr == ':');
      /* Both values serve as 32-bit descriptor numbers from here on. */
      int source = static_cast<int> (val);

      val = g_ascii_strtoll (endptr + 1, &endptr, 10);
      MAP_RULE (val <= G_MAXINT32);
      MAP_RULE (*endptr == '\0');
      int target = static_cast<int> (val);

      entries.push_back ({ source, target });
    }
  return true;
}
