/* Reading a command line with a command's option table, as GLib's option
 * parser reads it (goption.c of GLib 2.74): the same lookup order, the
 * same rules for taking a value, the same separator. */
#include "option-reading.h"

#include <cstring>

namespace {

bool takes_optional_value (const GOptionEntry *entry)
{
  return entry->arg == G_OPTION_ARG_CALLBACK && (entry->flags & G_OPTION_FLAG_OPTIONAL_ARG);
}

/* The entry of entries whose long name arg begins with, followed by '='
 * or the end; *value is then what follows the '=', or nullptr. */
const GOptionEntry *match_long (const GOptionEntry *entries, const char *arg, bool aliased,
                                const char **value)
{
  for (const GOptionEntry *entry = entries; entry->long_name != nullptr; entry++)
    {
      if (aliased && (entry->flags & G_OPTION_FLAG_NOALIAS))
        continue;
      std::size_t length = std::strlen (entry->long_name);
      if (std::strncmp (arg, entry->long_name, length) == 0
          && (arg[length] == '=' || arg[length] == '\0'))
        {
          *value = arg[length] == '=' ? arg + length + 1 : nullptr;
          return entry;
        }
    }
  return nullptr;
}

/* arg is the word without its leading "--". */
const GOptionEntry *lookup_long (const option_table &table, const char *arg, const char **value)
{
  for (const option_source &source : table)
    if (const GOptionEntry *entry = match_long (source.entries, arg, false, value))
      return entry;

  /* --GROUP-OPTION.  GLib compares only as much of the group's name as
   * precedes the first '-', so a shortened group name works too. */
  const char *dash = std::strchr (arg, '-');
  if (dash == nullptr || dash == arg)
    return nullptr;
  for (const option_source &source : table)
    if (source.group_name != nullptr
        && std::strncmp (source.group_name, arg, dash - arg) == 0)
      if (const GOptionEntry *entry = match_long (source.entries, dash + 1, true, value))
        return entry;
  return nullptr;
}

/* The main entries are searched first, then the groups, the first that
 * has the letter only. */
const GOptionEntry *lookup_short (const option_table &table, char letter)
{
  for (const option_source &source : table)
    for (const GOptionEntry *entry = source.entries; entry->long_name != nullptr; entry++)
      if (entry->short_name == letter)
        return entry;
  return nullptr;
}

/* The value that an option naming word i takes from the word after it:
 * an option whose value is optional takes it only when it does not begin
 * with '-'. */
option_use take_next_word (const GOptionEntry *entry, int i, int argc, const char *const *argv)
{
  option_use use{ entry, i, -1, nullptr, false };
  if (i < argc - 1)
    {
      if (!takes_optional_value (entry) || argv[i + 1][0] != '-')
        {
          use.value_word = i + 1;
          use.value = argv[i + 1];
        }
    }
  else if (!takes_optional_value (entry))
    use.value_missing = true;
  return use;
}

}  // namespace

bool option_takes_no_value (const GOptionEntry *entry)
{
  return entry->arg == G_OPTION_ARG_NONE
         || (entry->arg == G_OPTION_ARG_CALLBACK && (entry->flags & G_OPTION_FLAG_NO_ARG));
}

command_line_reading read_command_line (const option_table &table, int argc, const char *const *argv)
{
  command_line_reading reading;
  for (int i = 1; i < argc; i++)
    {
      const char *word = argv[i];
      if (reading.separator >= 0 || word[0] != '-' || word[1] == '\0')
        {
          reading.positional.push_back (i);
          continue;
        }

      if (word[1] == '-')
        {
          if (word[2] == '\0')
            {
              reading.separator = i;
              continue;
            }
          const char *attached = nullptr;
          const GOptionEntry *entry = lookup_long (table, word + 2, &attached);
          if (entry == nullptr)
            continue; /* unknown: ignored, and so is its value */
          if (option_takes_no_value (entry))
            reading.options.push_back ({ entry, i, -1, nullptr, false });
          else if (attached != nullptr)
            reading.options.push_back ({ entry, i, i, attached, false });
          else
            {
              option_use use = take_next_word (entry, i, argc, argv);
              reading.options.push_back (use);
              if (use.value_word > i)
                i = use.value_word;
            }
          continue;
        }

      /* A group of short options: each letter is one, and at most one of
       * them may take the next word as its value. */
      int next = i;
      for (const char *letter = word + 1; *letter != '\0'; letter++)
        {
          const GOptionEntry *entry = lookup_short (table, *letter);
          if (entry == nullptr)
            continue;
          if (option_takes_no_value (entry))
            {
              reading.options.push_back ({ entry, i, -1, nullptr, false });
              continue;
            }
          if (next > i)
            {
              reading.malformed = true;
              break;
            }
          option_use use = take_next_word (entry, i, argc, argv);
          reading.options.push_back (use);
          if (use.value_word > i)
            next = use.value_word;
        }
      i = next;
    }
  return reading;
}

void release_option_strings (const GOptionEntry *entries)
{
  for (const GOptionEntry *entry = entries; entry->long_name != nullptr; entry++)
    switch (entry->arg)
      {
      case G_OPTION_ARG_STRING:
      case G_OPTION_ARG_FILENAME:
        g_clear_pointer ((char **) entry->arg_data, g_free);
        break;
      case G_OPTION_ARG_STRING_ARRAY:
      case G_OPTION_ARG_FILENAME_ARRAY:
        g_clear_pointer ((char ***) entry->arg_data, g_strfreev);
        break;
      default:
        break;
      }
}
