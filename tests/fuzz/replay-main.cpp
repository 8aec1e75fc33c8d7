/* Runs a fuzz target over files and directories of inputs, without the
 * fuzzing engine: how the ordinary build replays the seed corpora and the
 * cases that once failed. */
#include <cstdint>
#include <cstdio>

#include "gutil.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size);

static int replay_file (const char *path)
{
  g_text contents;
  gsize length = 0;
  g_unique<GError> error;
  if (!g_file_get_contents (path, out_ptr (contents), &length, out_ptr (error)))
    {
      fprintf (stderr, "%s\n", error->message);
      return 1;
    }
  LLVMFuzzerTestOneInput ((const uint8_t *) contents.get (), length);
  return 0;
}

int main (int argc, char **argv)
{
  int failures = 0, inputs = 0;
  for (int i = 1; i < argc; i++)
    {
      if (g_file_test (argv[i], G_FILE_TEST_IS_DIR))
        {
          g_unique<GDir> dir (g_dir_open (argv[i], 0, nullptr));
          while (const char *name = dir ? g_dir_read_name (dir.get ()) : nullptr)
            {
              g_text path (g_build_filename (argv[i], name, nullptr));
              failures += replay_file (path.get ());
              inputs++;
            }
        }
      else
        {
          failures += replay_file (argv[i]);
          inputs++;
        }
    }
  printf ("replayed %d inputs\n", inputs);
  return failures == 0 ? 0 : 1;
}
