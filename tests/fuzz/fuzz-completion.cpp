/* The completion request: a shell line and a cursor, through the word
 * before the cursor, the split of the line and what the word under the
 * cursor is to a command with every kind of option.  The first two bytes
 * give the cursor; the rest is the line. */
#include <cstdint>
#include <cstring>
#include <string>

#include "completion.h"
#include "connection-options.h"
#include "gutil.h"

namespace {

gchar *fuzz_text = nullptr;
gint fuzz_number = 0;
gboolean fuzz_flag = FALSE;

gboolean on_optional_value (const gchar *, const gchar *, gpointer, GError **)
{
  return TRUE;
}

const GOptionEntry fuzz_entries[] = {
  { "dest", 'd', 0, G_OPTION_ARG_STRING, &fuzz_text, "", nullptr },
  { "timeout", 't', 0, G_OPTION_ARG_INT, &fuzz_number, "", nullptr },
  { "flag", 'f', 0, G_OPTION_ARG_NONE, &fuzz_flag, "", nullptr },
  { "activate", 'a', G_OPTION_FLAG_OPTIONAL_ARG, G_OPTION_ARG_CALLBACK, (gpointer) on_optional_value, "", nullptr },
  {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  if (size < 2)
    return 0;
  std::string line ((const char *) data + 2, size - 2);
  /* The line reaches the tool as a C string: it ends at the first zero. */
  line.resize (strlen (line.c_str ()));
  std::size_t cursor = ((std::size_t) data[0] << 8 | data[1]) % (line.size () + 1);

  g_text word_before (find_completion_previous (line.c_str (), cursor));

  std::string cursor_text = std::to_string (cursor);
  const char *args[] = { "busquill", "complete", line.c_str (), cursor_text.c_str (), nullptr };
  int argc = 4;
  char **argv = (char **) args;
  char *previous = nullptr;
  /* On success argv is the run's vector of the line's words. */
  bool split = setup_completion_run (&argc, &argv, &previous);
  g_text owned_previous (previous);
  if (split)
    {
      const option_table table = { { nullptr, fuzz_entries },
                                   { CONNECTION_GROUP_NAME, connection_option_entries () } };
      read_completion_position (table, argc, argv, previous, completion_cursor_of_run ());
    }
  return 0;
}
