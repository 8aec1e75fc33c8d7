/* Text for the Windows tests: UTF-16 <-> UTF-8 by the system's own
 * conversions, and the escaping of the probe's report lines. */
#pragma once

#include <windows.h>

#include <string>

/* Converts between UTF-16 and UTF-8 by asking the system twice, first for the length and then for
   the bytes. The source length is passed explicitly, so embedded NULs survive and no terminator is
   counted. Empty text returns early because the system call rejects a zero length. */
inline std::string utf8 (const std::wstring &text)
{
  if (text.empty ())
    return {};
  int length = WideCharToMultiByte (CP_UTF8, 0, text.data (), (int) text.size (), nullptr, 0,
                                    nullptr, nullptr);
  std::string out ((size_t) length, '\0');
  WideCharToMultiByte (CP_UTF8, 0, text.data (), (int) text.size (), out.data (), length, nullptr,
                       nullptr);
  return out;
}

inline std::wstring wide (const std::string &text)
{
  if (text.empty ())
    return {};
  int length = MultiByteToWideChar (CP_UTF8, 0, text.data (), (int) text.size (), nullptr, 0);
  std::wstring out ((size_t) length, L'\0');
  MultiByteToWideChar (CP_UTF8, 0, text.data (), (int) text.size (), out.data (), length);
  return out;
}

/* One line per item: backslashes and control characters escaped. */
inline std::string escaped (const std::string &text)
{
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text)
    {
      /* As an unsigned char, a UTF-8 byte from 0x80 up is not below 0x20 and passes through
         unchanged. A newline, 0x0a, becomes \x0a. */
      if (c == '\\')
        out += "\\\\";
      else if (c < 0x20 || c == 0x7f)
        {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        }
      else
        out += (char) c;
    }
  return out;
}

inline std::string unescaped (const std::string &text)
{
  std::string out;
  for (size_t i = 0; i < text.size (); i++)
    {
      /* A doubled backslash has to be tried before \x: the text \\x41 then gives \x41 back, not
         the letter A. */
      if (text[i] == '\\' && i + 1 < text.size () && text[i + 1] == '\\')
        {
          out += '\\';
          i++;
        }
      else if (text[i] == '\\' && i + 3 < text.size () && text[i + 1] == 'x')
        {
          out += (char) std::stoi (text.substr (i + 2, 2), nullptr, 16);
          i += 3;
        }
      else
        out += text[i];
    }
  return out;
}
