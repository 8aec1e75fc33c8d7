/*
 * Turns GVariant values into JSON text appended to a GString. write_value_data picks the JSON form
 * by the value's class and recurses through containers; a nested variant goes to
 * write_typed_value, which wraps type and data in an object and comes back to write_value_data.
 * json_writer places the commas from two flags shared by its methods: first_, for nothing written
 * yet at this level, and after_member_, for a name still waiting for its value. Callers therefore
 * give one value after each member call, close what they open, and call end_line only at depth 0.
 */
#include "json-value.h"

#include <array>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "gutil.h"
#include "string-append.h"
#include "terminal-text.h"
#include "tool-assert.h"

namespace {

/* The JSON escape of c: \uNNNN, or above U+FFFF its UTF-16 surrogate
 * pair, which JSON readers join again. */
void append_json_escape (GString *out, gunichar c)
{
  if (c > 0xffff)
    {
      // For example, U+1F600 less 0x10000 is 0xf600: its upper bits, 0x3d, give 0xd83d and its low
      // ten bits, 0x200, give 0xde00.
      c -= 0x10000;
      append_code_point_escape (out, 0xd800 + (c >> 10));
      append_code_point_escape (out, 0xdc00 + (c & 0x3ff));
    }
  else
    append_code_point_escape (out, c);
}

/* The escape of an ASCII byte that cannot stand in a string as it is. */
void append_ascii_escape (GString *out, unsigned char byte)
{
  char short_form = 0;
  switch (byte)
    {
    case '"': short_form = '"'; break;
    case '\\': short_form = '\\'; break;
    case '\b': short_form = 'b'; break;
    case '\f': short_form = 'f'; break;
    case '\n': short_form = 'n'; break;
    case '\r': short_form = 'r'; break;
    case '\t': short_form = 't'; break;
    default: append_json_escape (out, byte); return;
    }
  const char escape[2] = { '\\', short_form };
  append_bytes (out, escape, 2);
}

/* The bytes that stand in a string as they are: printable ASCII but the
 * quote and the backslash.  A table, since every byte of every string is
 * looked up. */
constexpr auto plain_ascii = [] {
  // Starts all false, so control bytes, 0x7f and everything from 0x80 up stay false and make
  // append_json_string stop and look closer.
  std::array<bool, 256> plain{};
  for (int byte = 0x20; byte < 0x7f; byte++)
    plain[byte] = byte != '"' && byte != '\\';
  return plain;
}();

/* An array of a fixed-size basic type (ay above all, which can be large)
 * read in place rather than one child value at a time.  Returns false,
 * having written nothing, for other arrays. */
bool write_fixed_array (json_writer &writer, GVariant *array)
{
  const GVariantType *element = g_variant_type_element (g_variant_get_type (array));
  // An element type spelt with more than one character is itself a container, as in aas or a(ii).
  // Strings pass this test and are turned away by the switch below.
  if (g_variant_type_get_string_length (element) != 1)
    return false;
  const char code = *g_variant_type_peek_string (element);
  gsize size = 0;
  switch (code)
    {
    // The sizes are those of GVariant's serialised form, where a boolean takes one byte, unlike
    // the int-sized gboolean; hence the guint8 read for it below.
    case 'b': case 'y': size = 1; break;
    case 'n': case 'q': size = 2; break;
    case 'i': case 'u': case 'h': size = 4; break;
    case 'x': case 't': case 'd': size = 8; break;
    default: return false;
    }
  gsize count = 0;
  // The data belongs to array and is not freed here. An empty array gives a count of 0, so data is
  // never read and the result is [].
  const void *data = g_variant_get_fixed_array (array, &count, size);
  writer.begin_array ();
  for (gsize i = 0; i < count; i++)
    switch (code)
      {
      case 'b': writer.boolean (((const guint8 *) data)[i] != 0); break;
      case 'y': writer.integer (((const guint8 *) data)[i]); break;
      case 'n': writer.integer (((const gint16 *) data)[i]); break;
      case 'q': writer.integer (((const guint16 *) data)[i]); break;
      case 'i': case 'h': writer.integer (((const gint32 *) data)[i]); break;
      case 'u': writer.integer (((const guint32 *) data)[i]); break;
      case 'x': writer.integer (((const gint64 *) data)[i]); break;
      case 't': writer.unsigned_integer (((const guint64 *) data)[i]); break;
      case 'd': writer.number (((const double *) data)[i]); break;
      }
  writer.end_array ();
  return true;
}

/* An array, a structure, a dictionary entry outside a dictionary or a
 * maybe: an array of its children's data. */
void write_children (json_writer &writer, GVariant *container)
{
  writer.begin_array ();
  GVariantIter iter;
  g_variant_iter_init (&iter, container);
  // Each child comes with a reference of its own, which adopt_ref takes over so that it is dropped
  // at the end of the round. A maybe that holds nothing has no children and becomes [], one that
  // holds 5 becomes [5].
  while (GVariant *raw = g_variant_iter_next_value (&iter))
    {
      g_ref<GVariant> child = adopt_ref (raw);
      write_value_data (writer, child.get ());
    }
  writer.end_array ();
}

/* A dictionary: an object when its keys are strings of some kind and all
 * different (a JSON object with a repeated member would lose values, or
 * be read differently by different readers), else [key, value] pairs. */
void write_dictionary (json_writer &writer, GVariant *dictionary)
{
  const gsize count = g_variant_n_children (dictionary);
  // The keys are held until the end because the set below stores views into their text, not
  // copies.
  std::vector<g_ref<GVariant>> keys, values;
  keys.reserve (count);
  values.reserve (count);
  for (gsize i = 0; i < count; i++)
    {
      g_ref<GVariant> entry = adopt_ref (g_variant_get_child_value (dictionary, i));
      keys.push_back (adopt_ref (g_variant_get_child_value (entry.get (), 0)));
      values.push_back (adopt_ref (g_variant_get_child_value (entry.get (), 1)));
    }

  // The choice starts from the key type, not from the entries, so an empty a{sv} is {} while an
  // empty a{uv} is [].
  const GVariantType *key_type = g_variant_type_key (g_variant_type_element (g_variant_get_type (dictionary)));
  bool as_object = g_variant_type_equal (key_type, G_VARIANT_TYPE_STRING)
                   || g_variant_type_equal (key_type, G_VARIANT_TYPE_OBJECT_PATH)
                   || g_variant_type_equal (key_type, G_VARIANT_TYPE_SIGNATURE);
  if (as_object && count > 1)
    {
      std::unordered_set<std::string_view> seen;
      seen.reserve (count);
      // One repeated key changes the form of the whole dictionary: a to 1 and a to 2 become
      // [["a",1],["a",2]], with both values kept in order.
      for (const g_ref<GVariant> &key : keys)
        if (!seen.insert (g_variant_get_string (key.get (), nullptr)).second)
          {
            as_object = false;
            break;
          }
    }

  if (as_object)
    {
      writer.begin_object ();
      for (gsize i = 0; i < count; i++)
        {
          writer.member (g_variant_get_string (keys[i].get (), nullptr));
          write_value_data (writer, values[i].get ());
        }
      writer.end_object ();
      return;
    }
  writer.begin_array ();
  for (gsize i = 0; i < count; i++)
    {
      writer.begin_array ();
      write_value_data (writer, keys[i].get ());
      write_value_data (writer, values[i].get ());
      writer.end_array ();
    }
  writer.end_array ();
}

}  // namespace

void append_json_string (GString *out, const char *text, gsize length)
{
  g_string_append_c (out, '"');
  const char *const end = text + length;
  /* What is copied as it is, from run up to p. */
  const char *run = text;
  // Everything before run is already in out. Each branch that writes an escape first flushes run
  // up to p, then moves run past the character it replaced, so no byte is lost or written twice.
  const char *p = text;
  while (p < end)
    {
      const unsigned char byte = (unsigned char) *p;
      if (plain_ascii[byte])
        {
          p++;
          continue;
        }
      if (byte < 0x80)
        {
          append_bytes (out, run, p - run);
          append_ascii_escape (out, byte);
          run = ++p;
          continue;
        }
      // The remaining length keeps the check inside the text, which need not end in a null byte.
      // The two results tested below mean an invalid sequence and one cut off by the end.
      const gunichar c = g_utf8_get_char_validated (p, end - p);
      if (c == (gunichar) -1 || c == (gunichar) -2)
        {
          append_bytes (out, run, p - run);
          append_json_escape (out, 0xfffd);
          // Only one byte is skipped, so that reading resumes at the next possible start: the
          // bytes e2 82 followed by a give two U+FFFD escapes and then a.
          run = ++p;
          continue;
        }
      const char *next = g_utf8_next_char (p);
      if (escaped_in_names (c))
        {
          append_bytes (out, run, p - run);
          append_json_escape (out, c);
          run = next;
        }
      p = next;
    }
  append_bytes (out, run, p - run);
  g_string_append_c (out, '"');
}

// Called once before each value. After a member name the comma and colon are already written, so
// only the flag is cleared; otherwise every value but the first at its level gets a comma.
void json_writer::before_value ()
{
  if (after_member_)
    after_member_ = false;
  else if (!first_)
    g_string_append_c (out_, ',');
  first_ = false;
}

void json_writer::open (char bracket)
{
  // The bracket is itself a value of the surrounding level, so its comma is settled first. The
  // other order would let before_value clear the first_ that the new level needs.
  before_value ();
  g_string_append_c (out_, bracket);
  first_ = true;
  depth_++;
}

void json_writer::close (char bracket)
{
  tool_assert (depth_ > 0 && !after_member_);
  g_string_append_c (out_, bracket);
  // The container just closed counts as a value of the level around it, so that level cannot be
  // empty. This is why one flag is enough and no stack is kept.
  first_ = false;
  depth_--;
}

void json_writer::begin_object ()
{
  open ('{');
}

void json_writer::end_object ()
{
  close ('}');
}

void json_writer::begin_array ()
{
  open ('[');
}

void json_writer::end_array ()
{
  close (']');
}

// Writes the comma itself and leaves first_ alone; the value that follows clears both flags
// through before_value.
void json_writer::member (const char *name)
{
  tool_assert (depth_ > 0 && !after_member_);
  if (!first_)
    g_string_append_c (out_, ',');
  append_json_string (out_, name, strlen (name));
  g_string_append_c (out_, ':');
  after_member_ = true;
}

void json_writer::string (const char *text)
{
  string (std::string_view (text));
}

void json_writer::string (std::string_view text)
{
  before_value ();
  append_json_string (out_, text.data (), text.size ());
}

void json_writer::string_or_null (const char *text)
{
  if (text != nullptr)
    string (text);
  else
    null ();
}

void json_writer::integer (gint64 number)
{
  before_value ();
  // The magnitude is negated as unsigned, since negating the smallest gint64 would overflow: it
  // becomes 9223372036854775808 with the sign passed apart.
  append_decimal (out_, number < 0 ? 0 - (guint64) number : (guint64) number, 1, number < 0);
}

// Numbers up to 9223372036854775807 are plain JSON numbers; from 9223372036854775808 on they are
// written as strings of digits. The plain path leaves the comma to integer, so before_value runs
// once either way.
void json_writer::unsigned_integer (guint64 number)
{
  if (number <= (guint64) G_MAXINT64)
    {
      integer ((gint64) number);
      return;
    }
  before_value ();
  g_string_append_c (out_, '"');
  append_decimal (out_, number);
  g_string_append_c (out_, '"');
}

void json_writer::number (double number)
{
  /* JSON has no NaN or infinity. */
  if (!std::isfinite (number))
    {
      null ();
      return;
    }
  before_value ();
  /* Seventeen digits read back as the same double; ".0" keeps a whole
   * number a double for the readers that tell them apart. */
  char text[G_ASCII_DTOSTR_BUF_SIZE];
  // g_ascii_formatd writes a point whatever the locale. 0.1 becomes 0.10000000000000001, 3 becomes
  // 3 and then 3.0, and 1e+20 stays as it is because its exponent already marks a double.
  g_ascii_formatd (text, sizeof text, "%.17g", number);
  append_bytes (out_, text, strlen (text));
  if (std::strpbrk (text, ".e") == nullptr)
    append_literal (out_, ".0");
}

void json_writer::boolean (bool value)
{
  before_value ();
  if (value)
    append_literal (out_, "true");
  else
    append_literal (out_, "false");
}

void json_writer::null ()
{
  before_value ();
  append_literal (out_, "null");
}

// The text is copied without a check or escaping, so it must be exactly one complete JSON value.
void json_writer::written_value (std::string_view json)
{
  before_value ();
  append_bytes (out_, json.data (), json.size ());
}

void json_writer::end_line ()
{
  // first_ being false shows that a value was written. Setting it again below lets the same writer
  // start another line without a leading comma.
  tool_assert (depth_ == 0 && !after_member_ && !first_);
  g_string_append_c (out_, '\n');
  first_ = true;
}

void write_value_data (json_writer &writer, GVariant *value)
{
  switch (g_variant_classify (value))
    {
    case G_VARIANT_CLASS_BOOLEAN:
      writer.boolean (g_variant_get_boolean (value));
      return;
    case G_VARIANT_CLASS_BYTE:
      writer.integer (g_variant_get_byte (value));
      return;
    case G_VARIANT_CLASS_INT16:
      writer.integer (g_variant_get_int16 (value));
      return;
    case G_VARIANT_CLASS_UINT16:
      writer.integer (g_variant_get_uint16 (value));
      return;
    case G_VARIANT_CLASS_INT32:
      writer.integer (g_variant_get_int32 (value));
      return;
    case G_VARIANT_CLASS_HANDLE:
      writer.integer (g_variant_get_handle (value));
      return;
    case G_VARIANT_CLASS_UINT32:
      writer.integer (g_variant_get_uint32 (value));
      return;
    case G_VARIANT_CLASS_INT64:
      writer.integer (g_variant_get_int64 (value));
      return;
    case G_VARIANT_CLASS_UINT64:
      writer.unsigned_integer (g_variant_get_uint64 (value));
      return;
    case G_VARIANT_CLASS_DOUBLE:
      writer.number (g_variant_get_double (value));
      return;
    case G_VARIANT_CLASS_STRING:
    case G_VARIANT_CLASS_OBJECT_PATH:
    case G_VARIANT_CLASS_SIGNATURE:
      {
        gsize length = 0;
        const char *text = g_variant_get_string (value, &length);
        writer.string (std::string_view (text, length));
        return;
      }
    case G_VARIANT_CLASS_VARIANT:
      {
        // A variant's content type is not told by the outer type, so it is written along with the
        // data: an int32 5 gives {"type":"i","data":5}.
        g_ref<GVariant> inner = adopt_ref (g_variant_get_variant (value));
        write_typed_value (writer, inner.get ());
        return;
      }
    case G_VARIANT_CLASS_ARRAY:
      // Dictionaries are picked out first, as they are arrays too. write_fixed_array writes
      // nothing when it declines, so write_children can then start the array afresh.
      if (g_variant_type_is_dict_entry (g_variant_type_element (g_variant_get_type (value))))
        write_dictionary (writer, value);
      else if (!write_fixed_array (writer, value))
        write_children (writer, value);
      return;
    case G_VARIANT_CLASS_TUPLE:
    case G_VARIANT_CLASS_DICT_ENTRY:
    case G_VARIANT_CLASS_MAYBE:
      write_children (writer, value);
      return;
    }
  // Reached only for a class not listed above; null still supplies the value that a preceding
  // member or array position needs.
  writer.null ();
}

void write_typed_value (json_writer &writer, GVariant *value)
{
  writer.begin_object ();
  writer.member ("type");
  writer.string (g_variant_get_type_string (value));
  writer.member ("data");
  write_value_data (writer, value);
  writer.end_object ();
}

// Writes two members without braces, so the caller must have an object open and may add members of
// its own. A null body is treated as an empty tuple, giving an empty type and [] as data.
void write_body_members (json_writer &writer, GVariant *body)
{
  g_ref<GVariant> empty;
  if (body == nullptr)
    {
      empty = adopt_ref (g_variant_new_tuple (nullptr, 0));
      body = empty.get ();
    }
  writer.member ("type");
  const std::string_view type = g_variant_get_type_string (body);
  // Drops the tuple's parentheses, (su) becoming su and () the empty string; this relies on body
  // being a tuple.
  writer.string (type.substr (1, type.size () - 2));
  writer.member ("data");
  write_value_data (writer, body);
}
