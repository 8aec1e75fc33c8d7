/* UTF-8 <-> the platform layer's wide strings, for tests. */
#pragma once

#include "gutil.h"
#include "helper-holders.h"

#include <string>
#include <vector>

inline std::vector<WCHAR> to_wide (const std::string &text)
{
  glong units = 0;
  g_unique<gunichar2> converted (g_utf8_to_utf16 (text.c_str (), (glong) text.size (), NULL, &units, NULL));
  std::vector<WCHAR> wide (converted.get (), converted.get () + units);
  /* units leaves out GLib's terminating zero, so the vector adds its own: "ab" gives three
     elements. */
  wide.push_back (0);
  return wide;
}

inline std::string from_wide (const WCHAR *text)
{
  /* The length -1 reads up to the terminating zero, so text must have one. An unpaired surrogate
     fails the conversion and gives the marker text below. */
  g_text converted (g_utf16_to_utf8 ((const gunichar2 *) text, -1, NULL, NULL, NULL));
  return converted ? converted.get () : "<no UTF-8 form>";
}

/* Splits line with CommandLineToArgvW, as UTF-8. */
inline std::vector<std::string> split_line (const std::string &line)
{
  std::vector<WCHAR> wide = to_wide (line);
  int argc = -1;
  wide_argv_block argv (CommandLineToArgvW (wide.data (), &argc));
  std::vector<std::string> result;
  /* A failed split leaves argv null and returns an empty list. */
  for (int i = 0; argv && i < argc; i++)
    result.push_back (from_wide (argv[i]));
  return result;
}
