/* Reading a completion request: the cursor operand, the word before the
 * cursor and the cursor's place among the line's words. */
#include "completion-line.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool is_blank (char byte)
{
  return g_ascii_isspace (byte);
}

/* The start of the word under the cursor: the cursor itself when it
 * stands between words (on a blank after a blank, or on a blank at the
 * start), else the first byte after the blank before it. */
std::size_t start_of_cursor_word (const char *line, std::size_t cursor)
{
  std::size_t s = cursor;
  if (!(is_blank (line[cursor]) && (cursor == 0 || is_blank (line[cursor - 1]))))
    while (s > 0 && !is_blank (line[s - 1]))
      s--;
  return s;
}

}  // namespace

bool read_completion_cursor (const char *text, std::size_t line_length, std::size_t *cursor)
{
  char *end = nullptr;
  errno = 0;
  long value = strtol (text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE)
    return false;
  if (value < 0 || (unsigned long) value > line_length)
    return false;
  *cursor = (std::size_t) value;
  return true;
}

char *find_completion_previous (const char *line, std::size_t cursor)
{
  std::size_t s = start_of_cursor_word (line, cursor);
  if (s == 0)
    return nullptr;

  std::size_t p = s - 1;
  while (is_blank (line[p]))
    {
      if (p == 0)
        return nullptr;
      p--;
    }
  std::size_t q = p;
  while (q > 0 && !is_blank (line[q - 1]))
    q--;
  return g_strndup (line + q, p + 1 - q);
}

completion_cursor find_completion_cursor (const char *line, std::size_t cursor, int argc,
                                          const char *const *words)
{
  completion_cursor found;
  const std::size_t s = start_of_cursor_word (line, cursor);
  found.between_words = line[s] == '\0' || is_blank (line[s]);
  found.equals_typed = std::memchr (line + s, '=', cursor - s) != nullptr;

  /* The words before the cursor's word are those that the text before it
   * splits into, when that text splits into the same words as the whole
   * line begins with: a quote or a backslash that joins the cursor's word
   * to an earlier one leaves the cursor unplaced. */
  int before = 0;
  g_unique<char *> prefix_words;
  std::string prefix (line, s);
  if (!std::all_of (prefix.begin (), prefix.end (), is_blank))
    {
      char **split = nullptr;
      if (!g_shell_parse_argv (prefix.c_str (), &before, &split, nullptr))
        return found;
      prefix_words.reset (split);
    }
  if (before > argc || (!found.between_words && before == argc))
    return found;
  for (int i = 0; i < before; i++)
    if (std::strcmp (prefix_words.get ()[i], words[i]) != 0)
      return found;
  found.word = before;
  return found;
}

bool read_completion_request (const char *line, const char *cursor_text, completion_request &request)
{
  std::size_t cursor = 0;
  if (!read_completion_cursor (cursor_text, std::strlen (line), &cursor))
    return false;

  int word_count = 0;
  char **split = nullptr;
  if (!g_shell_parse_argv (line, &word_count, &split, nullptr))
    return false;

  request.words.reset (split);
  request.word_count = word_count;
  request.previous.reset (find_completion_previous (line, cursor));
  request.cursor = find_completion_cursor (line, cursor, word_count, split);
  return true;
}

char *parent_object_path (const char *partial)
{
  char *copy = g_strdup (partial);
  char *last_slash = std::strrchr (copy, '/');
  if (last_slash == nullptr)
    return copy;
  if (last_slash == copy)
    copy[1] = '\0';
  else
    *last_slash = '\0';
  return copy;
}
