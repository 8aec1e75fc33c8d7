/* The protection of child arguments against the Windows splitting rules:
 * for any vector of arguments, splitting the joined protected arguments
 * gives the vector back, empty arguments included.
 *
 * The input is read as UTF-16 code units (two bytes each, so unpaired
 * surrogates occur too), split at the zero units into the arguments.  The
 * first argument is the program name, which the splitting rules read
 * without backslash processing: it must come back too whenever it can be a
 * Windows file name at all (no double quote, and no backslash at its end
 * when it has to be quoted). */
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "gutil.h"
#include "quote-child-argument.h"

namespace {

using wide_text = std::vector<WCHAR>;


bool can_be_program_name (const wide_text &name)
{
  bool wrapped = name.empty ();
  for (WCHAR unit : name)
    {
      if (unit == WIDE_QUOTE)
        return false;
      wrapped = wrapped || unit == WIDE_SPACE || unit == WIDE_TAB;
    }
  return !(wrapped && !name.empty () && name.back () == WIDE_BACKSLASH);
}

bool same (const WCHAR *split, const wide_text &argument)
{
  size_t i = 0;
  for (; split[i] != 0; i++)
    if (i >= argument.size () || split[i] != argument[i])
      return false;
  return i == argument.size ();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  std::vector<wide_text> arguments (1);
  for (size_t i = 0; i + 1 < size; i += 2)
    {
      WCHAR unit = (WCHAR) (data[i] | data[i + 1] << 8);
      if (unit == 0)
        arguments.emplace_back ();
      else
        arguments.back ().push_back (unit);
    }
  bool check_program_name = can_be_program_name (arguments[0]);
  if (!check_program_name)
    arguments[0] = { 'p', 'r', 'o', 'g' };

  /* As the C runtime builds a child's command line: the protected
   * arguments joined by one space. */
  wide_text line;
  for (size_t i = 0; i < arguments.size (); i++)
    {
      wide_text argument = arguments[i];
      argument.push_back (0);
      g_unique<WCHAR> quoted (quote_child_argument (argument.data ()));
      if (i > 0)
        line.push_back (WIDE_SPACE);
      for (WCHAR *p = quoted.get (); *p != 0; p++)
        line.push_back (*p);
    }
  line.push_back (0);

  int argc = -1;
  wide_argv_block argv (CommandLineToArgvW (line.data (), &argc));
  if (!argv || argc != (int) arguments.size ())
    abort ();
  for (int i = 0; i < argc; i++)
    if (!same (argv[i], arguments[i]))
      abort ();
  return 0;
}
