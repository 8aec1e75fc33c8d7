/*
 * Converts UTF-16 to UTF-8 and reads decimal numbers. utf8_from_wide joins surrogate pairs and
 * passes each code point to append_utf8. read_decimal returns where it stopped and clamps to 64
 * bits, and crt_atoi narrows that result to int.
 */
#include "helper-text.h"

#include <cerrno>
#include <climits>

namespace {

bool is_c_space (char c)
{
  return c == ' ' || (c >= '\t' && c <= '\r');
}

void append_utf8 (std::string &out, uint32_t c)
{
  if (c < 0x80)
    out.push_back ((char) c);
  else if (c < 0x800)
    {
      out.push_back ((char) (0xC0 | (c >> 6)));
      out.push_back ((char) (0x80 | (c & 0x3F)));
    }
  else if (c < 0x10000)
    {
      out.push_back ((char) (0xE0 | (c >> 12)));
      out.push_back ((char) (0x80 | ((c >> 6) & 0x3F)));
      out.push_back ((char) (0x80 | (c & 0x3F)));
    }
  else
    {
      out.push_back ((char) (0xF0 | (c >> 18)));
      out.push_back ((char) (0x80 | ((c >> 12) & 0x3F)));
      out.push_back ((char) (0x80 | ((c >> 6) & 0x3F)));
      out.push_back ((char) (0x80 | (c & 0x3F)));
    }
}

}

std::optional<std::string> utf8_from_wide (const WCHAR *text)
{
  std::string out;
  for (const WCHAR *p = text; *p != 0; p++)
    {
      uint32_t c = *p;
      // The terminator is no low surrogate, so p[1] is readable even at the last unit. D83D DE00
      // gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF)
        {
          c = 0x10000 + ((c - 0xD800) << 10) + ((uint32_t) p[1] - 0xDC00);
          p++;
        }
      else if (c >= 0xD800 && c <= 0xDFFF)
        return std::nullopt;
      append_utf8 (out, c);
    }
  return out;
}

const char *read_decimal (const char *text, int64_t &value)
{
  const char *p = text;
  while (is_c_space (*p))
    p++;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+')
    p++;

  value = 0;
  // Returns text rather than p, so a caller sees that nothing was read even after spaces or a
  // sign.
  if (*p < '0' || *p > '9')
    return text;

  /* Accumulated towards the sign, so that INT64_MIN itself fits. */
  bool saturated = false;
  for (; *p >= '0' && *p <= '9'; p++)
    {
      int digit = *p - '0';
      // Digits past the limit are still consumed, so the returned pointer stands after the whole
      // number.
      if (saturated)
        continue;
      if (negative ? value < (INT64_MIN + digit) / 10 : value > (INT64_MAX - digit) / 10)
        {
          value = negative ? INT64_MIN : INT64_MAX;
          saturated = true;
          continue;
        }
      value = value * 10 + (negative ? -digit : digit);
    }
  return p;
}

int crt_atoi (const char *text)
{
  int64_t value;
  read_decimal (text, value);
  if (value > INT_MAX || value < INT_MIN)
    {
      // errno changes only when the value is out of range; success does not clear it.
      errno = ERANGE;
      return value < 0 ? INT_MIN : INT_MAX;
    }
  return (int) value;
}
