/* JSON for the --json output of the commands: a writer of compact JSON
 * text, and D-Bus values written with it.
 *
 * A value whose type the reader cannot know beforehand is written typed:
 * {"type": SIGNATURE, "data": DATA}.  DATA is plain, typed by the
 * signature:
 *
 *   b                 true or false
 *   y n q i u x h     a number, exact
 *   t                 a number, exact; above 2^63-1 a string of its decimal
 *                     digits (many readers hold JSON integers as 64-bit
 *                     signed numbers)
 *   d                 a number that reads back as the same double, or
 *                     null for NaN and the infinities
 *   s o g             a string; every code point that the text output
 *                     escapes in names (terminal-text.h) as \uNNNN, above
 *                     U+FFFF a surrogate pair: the same text for a reader,
 *                     nothing raw for a terminal
 *   v                 a typed value of its own
 *   arrays, ay too    an array
 *   structures        an array of their members
 *   a{KV}             an object when K is s, o or g and no key repeats;
 *                     otherwise an array of [key, value] pairs
 *   m (no D-Bus type) an array of none or one element
 *
 * Every line of --json is written by a json_writer, which fixes the form
 * that scripts compare byte for byte: no blanks; integers in decimal;
 * doubles as "%.17g" with ".0" added when that has neither a point nor an
 * exponent (3.0, -0.0, 1e+20, 0.10000000000000001); in strings (member
 * names too) \" \\ \b \f \n \r \t, \u00NN for the other controls and DEL,
 * the code points above, U+FFFD for a byte that is not UTF-8 (JSON has no
 * escape for one), and everything else as it is. */
#pragma once

#include <glib.h>
#include <string_view>

/* Writes one JSON document after another onto the end of a GString.  The
 * caller says what comes (an object's member name, then its value; an
 * array's elements), the writer puts the commas and colons.  It allocates
 * nothing of its own: all it writes goes straight into out. */
class json_writer
{
public:
  explicit json_writer (GString *out) : out_ (out) {}

  void begin_object ();
  void end_object ();
  void begin_array ();
  void end_array ();
  /* The name of the member whose value comes next. */
  void member (const char *name);

  void string (const char *text);
  void string (std::string_view text);
  /* text, or null when it is nullptr. */
  void string_or_null (const char *text);
  void integer (gint64 number);
  /* Above 2^63-1 a string of its digits, as a t is written. */
  void unsigned_integer (guint64 number);
  /* null for NaN and the infinities. */
  void number (double number);
  void boolean (bool value);
  void null ();
  /* One value that a json_writer wrote before (into another string, to be
   * kept), as it is. */
  void written_value (std::string_view json);

  /* Ends the document with its newline; the next one may follow. */
  void end_line ();

private:
  void before_value ();
  void open (char bracket);
  void close (char bracket);

  GString *out_;
  /* No element yet in the container just begun (or in the document). */
  bool first_ = true;
  /* A member name was written, its value is next. */
  bool after_member_ = false;
  int depth_ = 0;
};

/* Writes value's DATA. */
void write_value_data (json_writer &writer, GVariant *value);

/* Writes {"type": SIGNATURE, "data": DATA}. */
void write_typed_value (json_writer &writer, GVariant *value);

/* Writes the members "type" and "data" of a message body into the object
 * being written: the body's signature without the parentheses of its tuple
 * ("" for an empty body) and the array of its values.  body is a tuple, as
 * GDBus gives every body, or nullptr for none. */
void write_body_members (json_writer &writer, GVariant *body);

/* Appends text as a JSON string, quotes included, escaped as above. */
void append_json_string (GString *out, const char *text, gsize length);
