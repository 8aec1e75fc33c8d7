/* The protection of child arguments against the Windows splitting rules:
 * for any vector of arguments, splitting the joined protected arguments
 * gives the vector back, empty arguments included.
 *
 * The input is read as UTF-16 code units (two bytes each, so unpaired
 * surrogates occur too), split at the zero units into the arguments.  The
 * first argument is argv[0], which has a protection of its own: it must
 * come back whenever it holds no double quote, and be refused when it
 * does. */
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "quote-child-argument.h"

namespace {

using wide_text = std::vector<WCHAR>;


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
  wide_text argv0 = arguments[0];
  argv0.push_back (0);
  wide_string quoted_argv0 = quote_child_argv0 (argv0.data ());
  bool has_quote = false;
  for (WCHAR unit : arguments[0])
    has_quote = has_quote || unit == WIDE_QUOTE;
  if ((quoted_argv0 == nullptr) != has_quote)
    abort ();

  /* As the C runtime builds a child's command line: the protected
   * arguments joined by one space. */
  wide_text line;
  if (quoted_argv0)
    for (WCHAR *p = quoted_argv0.get (); *p != 0; p++)
      line.push_back (*p);
  else
    {
      arguments[0] = { 'p', 'r', 'o', 'g' };
      line = arguments[0];
    }
  for (size_t i = 1; i < arguments.size (); i++)
    {
      wide_text argument = arguments[i];
      argument.push_back (0);
      wide_string quoted = quote_child_argument (argument.data ());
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
