/* Runs a fuzz target over files and directories of inputs, without the
 * fuzzing engine: how the ordinary build replays the seed corpora and the
 * cases that once failed. */
#include <cstdint>
#include <cstdio>
#include <glib.h>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size);

static int replay_file (const char *path)
{
  char *contents = nullptr;
  gsize length = 0;
  GError *error = nullptr;
  if (!g_file_get_contents (path, &contents, &length, &error))
    {
      fprintf (stderr, "%s\n", error->message);
      g_error_free (error);
      return 1;
    }
  LLVMFuzzerTestOneInput ((const uint8_t *) contents, length);
  g_free (contents);
  return 0;
}

int main (int argc, char **argv)
{
  int failures = 0, inputs = 0;
  for (int i = 1; i < argc; i++)
    {
      if (g_file_test (argv[i], G_FILE_TEST_IS_DIR))
        {
          GDir *dir = g_dir_open (argv[i], 0, nullptr);
          while (const char *name = dir ? g_dir_read_name (dir) : nullptr)
            {
              char *path = g_build_filename (argv[i], name, nullptr);
              failures += replay_file (path);
              inputs++;
              g_free (path);
            }
          if (dir)
            g_dir_close (dir);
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
