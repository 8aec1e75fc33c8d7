/* The completion request: a shell line and a cursor, through the word
 * before the cursor and the split of the line.  The first two bytes give
 * the cursor; the rest is the line. */
#include <cstdint>
#include <cstring>
#include <string>

#include "completion.h"
#include "gutil.h"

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
  /* On success argv is a new vector of the line's words. */
  bool split = setup_completion_run (&argc, &argv, &previous);
  g_unique<char *> words (split ? argv : nullptr);
  g_text owned_previous (previous);
  return 0;
}
