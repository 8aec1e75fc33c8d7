/* The pure half of completion: what the operands of "complete" (the line
 * being edited and the cursor's byte offset) say about the words, and the
 * word arithmetic of candidates.  No bus, no option table, no process
 * state: everything here is a function of its arguments. */
#pragma once

#include <cstddef>

#include "gutil.h"

/* Reads the cursor operand: a whole decimal number from 0 to line_length.
 * Leading white space and a sign are accepted, as strtol accepts them. */
bool read_completion_cursor (const char *text, std::size_t line_length, std::size_t *cursor);

/* The word before the word under the cursor, as a new string, or nullptr.
 * cursor must be at most strlen (line). */
char *find_completion_previous (const char *line, std::size_t cursor);

/* Where the cursor of a completion request stands among the words that the
 * line splits into. */
struct completion_cursor
{
  /* The index of the word under the cursor; or, when the cursor stands
   * between words, the index that a word typed there would have.  -1 when
   * it cannot be told (the cursor's word begins inside quotes). */
  int word = -1;
  bool between_words = false;
  /* The part of the word before the cursor holds an '='. */
  bool equals_typed = false;
};

/* Finds the cursor among words, the split of line. */
completion_cursor find_completion_cursor (const char *line, std::size_t cursor, int argc,
                                          const char *const *words);

/* A completion request as read from its two operands. */
struct completion_request
{
  /* The line split as a shell splits it, and the number of its words. */
  g_unique<char *> words;
  int word_count = 0;
  /* The word before the word under the cursor, or nullptr. */
  g_text previous;
  completion_cursor cursor;
};

/* Reads the operands of "complete" into request.  Returns false, leaving
 * request as it was, when the cursor or the line cannot be read. */
bool read_completion_request (const char *line, const char *cursor_text, completion_request &request);

/* A copy of partial cut at its last '/', a lone leading '/' kept. */
char *parent_object_path (const char *partial);
