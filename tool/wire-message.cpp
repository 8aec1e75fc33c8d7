/* One message in D-Bus wire format, checked and read by hand: the fixed
 * header, the header fields, and the body turned into GVariant values.
 *
 * Every rule of the protocol that a receiver can check is checked here,
 * at least as strictly as GDBus checks a message it reads: the byte order
 * and version, the lengths and their limits, the alignment padding (which
 * must be zero bytes), the type of every header field and which fields a
 * message of each type must carry, the names they hold, the signature
 * (complete types, nesting limits, no empty structures, dictionary entries
 * only in arrays), and every value of the body against it (string lengths
 * and terminators, UTF-8, object paths, booleans, array lengths, the
 * signature and depth of each variant), with nothing left over.  Reads go
 * by offset from the start of the message, so the bytes need no alignment
 * in memory. */
#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "gutil.h"
#include "string-append.h"
#include "terminal-text.h"
#include "wire-connection.h"

namespace {

constexpr gsize FIXED_HEADER_SIZE = 16;
/* The protocol's limits: a whole message, and one array. */
constexpr gsize MAX_MESSAGE_SIZE = 134217728;
constexpr guint32 MAX_ARRAY_SIZE = 67108864;
/* Nesting: of arrays and of structures within one signature, and of all
 * containers, variants included, within one value. */
constexpr int MAX_ARRAY_DEPTH = 32;
constexpr int MAX_STRUCT_DEPTH = 32;
constexpr int MAX_VALUE_DEPTH = 64;
constexpr gsize MAX_SIGNATURE_LENGTH = 255;

enum header_field : guint8
{
  FIELD_PATH = 1,
  FIELD_INTERFACE = 2,
  FIELD_MEMBER = 3,
  FIELD_ERROR_NAME = 4,
  FIELD_REPLY_SERIAL = 5,
  FIELD_DESTINATION = 6,
  FIELD_SENDER = 7,
  FIELD_SIGNATURE = 8,
  FIELD_UNIX_FDS = 9,
};

/* The type each known header field must have, by field code. */
constexpr char field_types[] = { 0, 'o', 's', 's', 's', 'u', 's', 's', 'g', 'u' };

G_GNUC_PRINTF (2, 3) bool invalid (GError **error, const char *format, ...)
{
  va_list arguments;
  va_start (arguments, format);
  g_text text (g_strdup_vprintf (format, arguments));
  va_end (arguments);
  g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "Invalid message: %s", text.get ());
  return false;
}

bool is_basic_type (char c)
{
  return c != '\0' && strchr ("ybnqiuxtdhsog", c) != nullptr;
}

/* The alignment of the type that begins with c. */
gsize alignment_of (char c)
{
  switch (c)
    {
    case 'n':
    case 'q':
      return 2;
    case 'b':
    case 'i':
    case 'u':
    case 'h':
    case 's':
    case 'o':
    case 'a':
      return 4;
    case 'x':
    case 't':
    case 'd':
    case '(':
    case '{':
      return 8;
    default:
      return 1;
    }
}

/* The size of an element of a fixed-size number type whose wire form is
 * also its GVariant form (in the host's byte order), or 0. */
gsize fixed_number_size (char c)
{
  switch (c)
    {
    case 'y':
      return 1;
    case 'n':
    case 'q':
      return 2;
    case 'i':
    case 'u':
    case 'h':
      return 4;
    case 'x':
    case 't':
    case 'd':
      return 8;
    default:
      return 0;
    }
}

/* Moves past one complete type at signature[i] if it is one within the
 * nesting limits. */
bool scan_complete_type (const char *signature, gsize &i, int arrays, int structs)
{
  char c = signature[i];
  if (is_basic_type (c) || c == 'v')
    {
      i++;
      return true;
    }
  if (c == 'a')
    {
      if (++arrays > MAX_ARRAY_DEPTH)
        return false;
      i++;
      if (signature[i] != '{')
        return scan_complete_type (signature, i, arrays, structs);
      if (++structs > MAX_STRUCT_DEPTH || !is_basic_type (signature[i + 1]))
        return false;
      i += 2;
      if (!scan_complete_type (signature, i, arrays, structs) || signature[i] != '}')
        return false;
      i++;
      return true;
    }
  if (c == '(')
    {
      if (++structs > MAX_STRUCT_DEPTH)
        return false;
      i++;
      if (signature[i] == ')')
        return false; /* a structure has at least one member */
      while (signature[i] != ')')
        if (!scan_complete_type (signature, i, arrays, structs))
          return false;
      i++;
      return true;
    }
  return false; /* '\0', a stray ')', '{' or '}', or no D-Bus type */
}

/* Whether the length bytes at signature (nul-terminated there) are a
 * D-Bus signature: complete types only, or exactly one when single. */
bool is_wire_signature (const char *signature, gsize length, bool single)
{
  if (length > MAX_SIGNATURE_LENGTH || (single && length == 0))
    return false;
  gsize i = 0;
  while (i < length)
    {
      if (!scan_complete_type (signature, i, 0, 0) || i > length)
        return false;
      if (single)
        break;
    }
  return i == length;
}

/* Moves past the one complete type at type (a checked signature). */
const char *skip_type (const char *type)
{
  gsize i = 0;
  scan_complete_type (type, i, 0, 0);
  return type + i;
}

/* Whether the length bytes at text are all ASCII (then, without a nul,
 * they are valid UTF-8). */
bool is_ascii (const char *text, gsize length)
{
  guint64 bits = 0;
  gsize i = 0;
  for (; i + 8 <= length; i += 8)
    {
      guint64 word;
      memcpy (&word, text + i, sizeof word);
      bits |= word;
    }
  for (; i < length; i++)
    bits |= (guint8) text[i];
  return (bits & G_GUINT64_CONSTANT (0x8080808080808080)) == 0;
}

/* An object path: "/", or "/" and elements of [A-Za-z0-9_] joined by
 * single slashes, without one at the end. */
bool is_object_path (const char *text, gsize length)
{
  if (length == 0 || text[0] != '/')
    return false;
  for (gsize i = 1; i < length; i++)
    {
      char c = text[i];
      if (c == '/')
        {
          if (text[i - 1] == '/')
            return false;
        }
      else if (!g_ascii_isalnum (c) && c != '_')
        return false;
    }
  return length == 1 || text[length - 1] != '/';
}

/* The values of one message, read by offset from its start. */
struct wire_reader
{
  const guint8 *data;
  gsize size; /* where the value being read must end */
  gsize pos = 0;
  bool swap = false;
  int depth = 0;
  GError **error;
  /* Where the header's reply serial was read, 0 before. */
  gsize reply_serial_at = 0;
  /* Whether the interface, member and error names must be names, or are
   * taken as they come; and whether those read were names. */
  bool check_names = true;
  bool names_valid = true;

  /* A name that is not one: refused, or taken as it came. */
  bool take_bad_name ()
  {
    names_valid = false;
    return !check_names;
  }

  bool pad_to (gsize alignment)
  {
    gsize next = (pos + alignment - 1) & ~(alignment - 1);
    if (next > size)
      return invalid (error, "it ends inside the padding at offset %" G_GSIZE_FORMAT, pos);
    for (; pos < next; pos++)
      if (data[pos] != 0)
        return invalid (error, "the padding at offset %" G_GSIZE_FORMAT " is not zero", pos);
    return true;
  }

  template <typename T> bool read (T &value)
  {
    value = T ();
    if (!pad_to (sizeof (T)))
      return false;
    if (size - pos < sizeof (T))
      return invalid (error, "it ends inside a value at offset %" G_GSIZE_FORMAT, pos);
    memcpy (&value, data + pos, sizeof (T));
    pos += sizeof (T);
    if (swap)
      {
        if constexpr (sizeof (T) == 2)
          value = (T) GUINT16_SWAP_LE_BE ((guint16) value);
        else if constexpr (sizeof (T) == 4)
          value = (T) GUINT32_SWAP_LE_BE ((guint32) value);
        else if constexpr (sizeof (T) == 8)
          value = (T) GUINT64_SWAP_LE_BE ((guint64) value);
      }
    return true;
  }

  /* A string or object path ('s', 'o') or a signature ('g'): checked,
   * left at text with its length (a nul byte follows it).  A signature
   * whose caller checks it more closely itself is checked only for its
   * framing. */
  bool read_text (char type, const char *&text, gsize &length, bool check_signature = true)
  {
    if (type == 'g')
      {
        guint8 short_length = 0;
        if (!read (short_length))
          return false;
        length = short_length;
      }
    else
      {
        guint32 long_length = 0;
        if (!read (long_length))
          return false;
        length = long_length;
      }
    if (length >= size - pos)
      return invalid (error, "a string at offset %" G_GSIZE_FORMAT " runs past the end", pos);
    text = (const char *) data + pos;
    if (text[length] != '\0')
      return invalid (error, "a string at offset %" G_GSIZE_FORMAT " has no nul byte at its end", pos);
    if (memchr (text, '\0', length) != nullptr)
      return invalid (error, "a string at offset %" G_GSIZE_FORMAT " holds a nul byte", pos);
    pos += length + 1;
    switch (type)
      {
      case 's':
        if (!is_ascii (text, length) && !g_utf8_validate (text, (gssize) length, nullptr))
          return invalid (error, "a string is not valid UTF-8");
        break;
      case 'o':
        if (!is_object_path (text, length))
          return invalid (error, "“%s” is not an object path", text);
        break;
      default:
        if (check_signature && !is_wire_signature (text, length, false))
          return invalid (error, "“%s” is not a signature", text);
      }
    return true;
  }

  bool enter ()
  {
    if (++depth > MAX_VALUE_DEPTH)
      return invalid (error, "values are nested more than %d deep", MAX_VALUE_DEPTH);
    return true;
  }

  /* Reads one value of the complete type at type and moves type past it.
   * With out, the value is made (a floating reference); without, it is
   * only checked. */
  bool read_value (const char *&type, GVariant **out);
  bool read_array (const char *&type, GVariant **out);
  bool read_members (const char *&type, char end, GVariant **out);
};

template <typename T> bool read_number (wire_reader &reader, GVariant **out, GVariant *(*make) (T))
{
  T value;
  if (!reader.read (value))
    return false;
  if (out)
    *out = make (value);
  return true;
}

GVariant *make_double (guint64 bits)
{
  double value;
  memcpy (&value, &bits, sizeof value);
  return g_variant_new_double (value);
}

/* A text value made from checked bytes, taken as trusted: they were
 * checked as GVariant would check them. */
GVariant *make_text (char type, const char *text, gsize length)
{
  const GVariantType *variant_type = type == 's'   ? G_VARIANT_TYPE_STRING
                                     : type == 'o' ? G_VARIANT_TYPE_OBJECT_PATH
                                                   : G_VARIANT_TYPE_SIGNATURE;
  gpointer copy = g_memdup2 (text, length + 1);
  return g_variant_new_from_data (variant_type, copy, length + 1, TRUE, g_free, copy);
}

void drop_values (std::vector<GVariant *> &values)
{
  for (GVariant *value : values)
    g_variant_unref (g_variant_ref_sink (value));
  values.clear ();
}

bool wire_reader::read_value (const char *&type, GVariant **out)
{
  const char c = *type;
  switch (c)
    {
    case 'y':
      type++;
      return read_number<guint8> (*this, out, g_variant_new_byte);
    case 'n':
      type++;
      return read_number<gint16> (*this, out, g_variant_new_int16);
    case 'q':
      type++;
      return read_number<guint16> (*this, out, g_variant_new_uint16);
    case 'i':
      type++;
      return read_number<gint32> (*this, out, g_variant_new_int32);
    case 'u':
      type++;
      return read_number<guint32> (*this, out, g_variant_new_uint32);
    case 'h':
      type++;
      return read_number<gint32> (*this, out, g_variant_new_handle);
    case 'x':
      type++;
      return read_number<gint64> (*this, out, g_variant_new_int64);
    case 't':
      type++;
      return read_number<guint64> (*this, out, g_variant_new_uint64);
    case 'd':
      type++;
      return read_number<guint64> (*this, out, make_double);
    case 'b':
      {
        type++;
        guint32 value = 0;
        if (!read (value))
          return false;
        if (value > 1)
          return invalid (error, "a boolean is %u, neither 0 nor 1", value);
        if (out)
          *out = g_variant_new_boolean (value != 0);
        return true;
      }
    case 's':
    case 'o':
    case 'g':
      {
        type++;
        const char *text = nullptr;
        gsize length = 0;
        if (!read_text (c, text, length))
          return false;
        if (out)
          *out = make_text (c, text, length);
        return true;
      }
    case 'v':
      {
        type++;
        const char *inner = nullptr;
        gsize length = 0;
        if (!read_text ('g', inner, length, false))
          return false;
        if (!is_wire_signature (inner, length, true))
          return invalid (error, "a variant's signature “%s” is not one complete type", inner);
        if (!enter ())
          return false;
        GVariant *value = nullptr;
        if (!read_value (inner, out ? &value : nullptr))
          return false;
        depth--;
        if (out)
          *out = g_variant_new_variant (value);
        return true;
      }
    case 'a':
      return read_array (type, out);
    case '(':
      type++;
      return read_members (type, ')', out);
    case '{':
      type++;
      return read_members (type, '}', out);
    default:
      return invalid (error, "the signature holds “%c”", c);
    }
}

bool wire_reader::read_array (const char *&type, GVariant **out)
{
  const char *array_type = type;
  const char *element = type + 1;
  guint32 length = 0;
  if (!read (length))
    return false;
  if (length > MAX_ARRAY_SIZE)
    return invalid (error, "an array of %u bytes is longer than %u", length, MAX_ARRAY_SIZE);
  /* The padding before the first element is there even when there is
   * none. */
  if (!pad_to (alignment_of (*element)))
    return false;
  if (length > size - pos)
    return invalid (error, "an array at offset %" G_GSIZE_FORMAT " runs past the end", pos);
  if (!enter ())
    return false;
  const gsize end = pos + length;
  const gsize outer_size = size;
  size = end;

  bool ok = true;
  if (gsize element_size = fixed_number_size (*element); element_size != 0 && !out)
    {
      /* Numbers in a row have no padding between them: whole elements are
       * all there is to check. */
      if (length % element_size != 0)
        ok = invalid (error, "an array of %u bytes does not hold whole elements", length);
      else
        pos = end;
    }
  else if (element_size != 0 && length > 0)
    {
      /* Numbers in a row: their bytes are the array's GVariant form once
       * they are in the host's byte order. */
      if (length % element_size != 0)
        ok = invalid (error, "an array of %u bytes does not hold whole elements", length);
      else
        {
          auto *copy = (guint8 *) g_memdup2 (data + pos, length);
          if (swap)
            for (gsize at = 0; at < length; at += element_size)
              std::reverse (copy + at, copy + at + element_size);
          *out = g_variant_new_from_data ((const GVariantType *) array_type, copy, length, TRUE, g_free, copy);
          pos = end;
        }
    }
  else
    {
      std::vector<GVariant *> elements;
      while (ok && pos < end)
        {
          const char *element_type = element;
          GVariant *value = nullptr;
          ok = read_value (element_type, out ? &value : nullptr);
          if (ok && out)
            elements.push_back (value);
        }
      if (ok && out)
        *out = g_variant_new_array ((const GVariantType *) element, elements.data (), elements.size ());
      else
        drop_values (elements);
    }
  size = outer_size;
  depth--;
  type = skip_type (array_type);
  return ok;
}

/* The members of a structure or a dictionary entry, up to end. */
bool wire_reader::read_members (const char *&type, char end, GVariant **out)
{
  if (!pad_to (8) || !enter ())
    return false;
  std::vector<GVariant *> members;
  while (*type != end)
    {
      GVariant *value = nullptr;
      if (!read_value (type, out ? &value : nullptr))
        {
          drop_values (members);
          return false;
        }
      if (out)
        members.push_back (value);
    }
  type++;
  depth--;
  if (out)
    *out = end == '}' ? g_variant_new_dict_entry (members[0], members[1])
                      : g_variant_new_tuple (members.data (), members.size ());
  return true;
}

/* Whether the signature is a row of fixed-size numbers, whose wire form
 * is their tuple's GVariant form but for the byte order and the padding
 * after the last. */
bool is_row_of_numbers (const char *signature)
{
  for (const char *c = signature; *c != '\0'; c++)
    if (fixed_number_size (*c) == 0)
      return false;
  return *signature != '\0';
}

/* The body of a row of numbers (checked already) as one value: its bytes
 * in the host's order, zero-padded to the tuple's size. */
GVariant *make_row_of_numbers (const guint8 *body, gsize length, const char *signature, bool swap)
{
  gsize alignment = 1;
  for (const char *c = signature; *c != '\0'; c++)
    alignment = MAX (alignment, fixed_number_size (*c));
  const gsize size = (length + alignment - 1) & ~(alignment - 1);
  auto *copy = (guint8 *) g_malloc0 (size);
  memcpy (copy, body, length);
  if (swap)
    {
      gsize at = 0;
      for (const char *c = signature; *c != '\0'; c++)
        {
          gsize n = fixed_number_size (*c);
          at = (at + n - 1) & ~(n - 1);
          std::reverse (copy + at, copy + at + n);
          at += n;
        }
    }
  char type[MAX_SIGNATURE_LENGTH + 3];
  g_snprintf (type, sizeof type, "(%s)", signature);
  return g_variant_new_from_data ((const GVariantType *) type, copy, size, TRUE, g_free, copy);
}

/* The header fields a message must carry, by type. */
bool check_required_fields (const wire_message &message, GError **error)
{
  switch (message.type)
    {
    case wire_type::method_call:
      if (message.path == nullptr || message.member == nullptr)
        return invalid (error, "a method call without a path or a member");
      break;
    case wire_type::method_return:
      if (message.reply_serial == 0)
        return invalid (error, "a method return without a reply serial");
      break;
    case wire_type::error:
      if (message.error_name == nullptr || message.reply_serial == 0)
        return invalid (error, "an error without an error name or a reply serial");
      break;
    case wire_type::signal:
      if (message.path == nullptr || message.interface == nullptr || message.member == nullptr)
        return invalid (error, "a signal without a path, an interface or a member");
      break;
    default:
      return invalid (error, "the message type %u is not known", (unsigned) message.type);
    }
  return true;
}

/* One header field's value, read into message. */
bool read_header_field (wire_reader &reader, guint8 code, wire_message &message)
{
  GError **error = reader.error;
  if (code == FIELD_REPLY_SERIAL || code == FIELD_UNIX_FDS)
    {
      guint32 value = 0;
      if (!reader.read (value))
        return false;
      if (code == FIELD_UNIX_FDS)
        message.unix_fds = value;
      else if (value == 0)
        return invalid (error, "the reply serial is 0");
      else
        {
          message.reply_serial = value;
          reader.reply_serial_at = reader.pos - sizeof value;
        }
      return true;
    }
  const char *text = nullptr;
  gsize length = 0;
  if (!reader.read_text (field_types[code], text, length))
    return false;
  switch (code)
    {
    case FIELD_PATH:
      message.path = text;
      return true;
    case FIELD_INTERFACE:
      message.interface = text;
      return g_dbus_is_interface_name (text) || reader.take_bad_name ()
             || invalid (error, "“%s” is not an interface name", text);
    case FIELD_MEMBER:
      message.member = text;
      return g_dbus_is_member_name (text) || reader.take_bad_name ()
             || invalid (error, "“%s” is not a member name", text);
    case FIELD_ERROR_NAME:
      message.error_name = text;
      return g_dbus_is_error_name (text) || reader.take_bad_name ()
             || invalid (error, "“%s” is not an error name", text);
    case FIELD_DESTINATION:
      message.destination = text;
      return g_dbus_is_name (text) || invalid (error, "“%s” is not a bus name", text);
    case FIELD_SENDER:
      message.sender = text;
      return g_dbus_is_name (text) || invalid (error, "“%s” is not a bus name", text);
    default:
      message.signature = text;
      return true;
    }
}

bool read_header_fields (wire_reader &reader, gsize end, wire_message &message)
{
  GError **error = reader.error;
  reader.size = end;
  guint32 seen = 0;
  while (reader.pos < end)
    {
      guint8 code = 0;
      const char *signature = nullptr;
      gsize length = 0;
      if (!reader.pad_to (8) || !reader.read (code) || !reader.read_text ('g', signature, length, false))
        return false;
      /* A known field's one type is a signature; any other is checked. */
      bool known_type = code < G_N_ELEMENTS (field_types) && length == 1 && signature[0] == field_types[code];
      if (!known_type && !is_wire_signature (signature, length, true))
        return invalid (error, "header field %u has the signature “%s”", code, signature);
      if (code == 0)
        return invalid (error, "a header field has the code 0");
      if (code >= G_N_ELEMENTS (field_types))
        {
          /* Fields of later versions of the protocol are skipped, their
           * values checked all the same. */
          if (!reader.enter () || !reader.read_value (signature, nullptr))
            return false;
          reader.depth--;
          continue;
        }
      if (seen & (1u << code))
        return invalid (error, "header field %u appears twice", code);
      seen |= 1u << code;
      if (length != 1 || signature[0] != field_types[code])
        return invalid (error, "header field %u has the type “%s” instead of “%c”", code, signature,
                        field_types[code]);
      if (!read_header_field (reader, code, message))
        return false;
    }
  return true;
}

}  // namespace

gssize wire_message_size (const guint8 *bytes, GError **error)
{
  if (bytes[0] != 'l' && bytes[0] != 'B')
    {
      invalid (error, "the byte order is 0x%02x, neither “l” nor “B”", bytes[0]);
      return -1;
    }
  if (bytes[3] != 1)
    {
      invalid (error, "the protocol version is %u, not 1", bytes[3]);
      return -1;
    }
  guint32 body_length, fields_length;
  memcpy (&body_length, bytes + 4, 4);
  memcpy (&fields_length, bytes + 12, 4);
  if ((bytes[0] == 'l') != (G_BYTE_ORDER == G_LITTLE_ENDIAN))
    {
      body_length = GUINT32_SWAP_LE_BE (body_length);
      fields_length = GUINT32_SWAP_LE_BE (fields_length);
    }
  gsize size = FIXED_HEADER_SIZE + (((gsize) fields_length + 7) & ~(gsize) 7) + body_length;
  if (fields_length > MAX_ARRAY_SIZE || size > MAX_MESSAGE_SIZE)
    {
      invalid (error, "it claims %" G_GSIZE_FORMAT " bytes, more than the largest message", size);
      return -1;
    }
  return (gssize) size;
}

namespace {

/* The header fields last accepted, and what was read from them.  Whether
 * header fields pass the checks and what they say depends on their bytes
 * and the byte order alone, and in a flood message after message carries
 * the same ones (one sender, path, interface, member and signature; only
 * the serial, in the fixed header, changes): the same bytes are not read
 * again. */
constexpr gsize MAX_KEPT_FIELDS = 4096;

struct accepted_fields
{
  std::string bytes; /* the byte order, then the fields */
  /* Where the reply serial is (0: none): the one field whose value
   * changes from reply to reply, compared apart. */
  gsize reply_serial_at = 0;
  /* Each text field's offset from the start of the message, 0 for none. */
  gsize path = 0, interface = 0, member = 0, error_name = 0, destination = 0, sender = 0, signature = 0;
  guint32 unix_fds = 0;
  bool names_valid = true; /* else the names were taken as they came */

  static gsize offset_of (const guint8 *message, const char *text)
  {
    return text != nullptr ? (gsize) ((const guint8 *) text - message) : 0;
  }
  static const char *text_at (const guint8 *message, gsize offset)
  {
    return offset != 0 ? (const char *) message + offset : nullptr;
  }

  /* Whether the bytes from the start of the message's fields to end are
   * the kept ones. */
  bool same_part (const guint8 *message, gsize start, gsize end) const
  {
    return memcmp (bytes.data () + 1 + (start - FIXED_HEADER_SIZE), message + start, end - start) == 0;
  }

  bool same (const guint8 *message, gsize fields_end) const
  {
    if (bytes.size () != fields_end - FIXED_HEADER_SIZE + 1 || (char) message[0] != bytes[0])
      return false;
    if (reply_serial_at == 0)
      return same_part (message, FIXED_HEADER_SIZE, fields_end);
    return same_part (message, FIXED_HEADER_SIZE, reply_serial_at)
           && same_part (message, reply_serial_at + 4, fields_end);
  }

  /* Fills the fields of message when its header fields are these (but
   * for a reply serial other than 0), accepted as reader would accept
   * them. */
  bool take (const guint8 *message, gsize fields_end, wire_reader &reader, wire_message &out) const
  {
    if ((reader.check_names && !names_valid) || !same (message, fields_end))
      return false;
    guint32 serial = 0;
    if (reply_serial_at != 0)
      {
        memcpy (&serial, message + reply_serial_at, sizeof serial);
        if ((message[0] == 'l') != (G_BYTE_ORDER == G_LITTLE_ENDIAN))
          serial = GUINT32_SWAP_LE_BE (serial);
        if (serial == 0)
          return false;
      }
    out.path = text_at (message, path);
    out.interface = text_at (message, interface);
    out.member = text_at (message, member);
    out.error_name = text_at (message, error_name);
    out.destination = text_at (message, destination);
    out.sender = text_at (message, sender);
    out.signature = text_at (message, signature);
    out.reply_serial = serial;
    out.unix_fds = unix_fds;
    reader.names_valid = names_valid;
    return true;
  }

  void keep (const guint8 *message, gsize fields_end, const wire_message &in, const wire_reader &reader)
  {
    /* Header fields are a few hundred bytes; larger ones are not kept. */
    if (fields_end - FIXED_HEADER_SIZE > MAX_KEPT_FIELDS)
      return;
    bytes.assign (1, (char) message[0]);
    bytes.append ((const char *) message + FIXED_HEADER_SIZE, fields_end - FIXED_HEADER_SIZE);
    path = offset_of (message, in.path);
    interface = offset_of (message, in.interface);
    member = offset_of (message, in.member);
    error_name = offset_of (message, in.error_name);
    destination = offset_of (message, in.destination);
    sender = offset_of (message, in.sender);
    signature = offset_of (message, in.signature);
    reply_serial_at = reader.reply_serial_at;
    unix_fds = in.unix_fds;
    names_valid = reader.names_valid;
  }
};

/* Every check of a message; the body's values are read but not made. */
bool check_message (const guint8 *bytes, gsize size, wire_message &message, wire_names names, GError **error)
{
  message = wire_message ();
  if (size < FIXED_HEADER_SIZE)
    return invalid (error, "%" G_GSIZE_FORMAT " bytes are too short for a message", size);
  gssize expected = wire_message_size (bytes, error);
  if (expected < 0)
    return false;
  if ((gsize) expected != size)
    return invalid (error, "it claims %" G_GSSIZE_FORMAT " bytes but has %" G_GSIZE_FORMAT, expected, size);

  wire_reader reader{ bytes, size, 0, false, 0, error };
  reader.check_names = names == wire_names::checked;
  reader.swap = (bytes[0] == 'l') != (G_BYTE_ORDER == G_LITTLE_ENDIAN);
  reader.pos = 4;
  guint32 body_length, fields_length;
  reader.read (body_length);
  reader.read (message.serial);
  reader.read (fields_length);
  if (message.serial == 0)
    return invalid (error, "the serial is 0");
  message.type = (wire_type) bytes[1];
  message.flags = bytes[2];

  const gsize fields_end = FIXED_HEADER_SIZE + fields_length;
  thread_local accepted_fields last_fields;
  if (!last_fields.take (bytes, fields_end, reader, message))
    {
      if (!read_header_fields (reader, fields_end, message))
        return false;
      last_fields.keep (bytes, fields_end, message, reader);
    }
  reader.pos = fields_end;
  reader.size = size;
  if (!reader.pad_to (8))
    return false;
  if (!check_required_fields (message, error))
    return false;

  const gsize body_start = reader.pos;
  const char *signature = message.signature != nullptr ? message.signature : "";
  if (*signature == '\0' && body_length != 0)
    return invalid (error, "a body of %u bytes without a signature", body_length);
  while (*signature != '\0')
    if (!reader.read_value (signature, nullptr))
      return false;
  if (reader.pos != size)
    return invalid (error, "%" G_GSIZE_FORMAT " bytes of the body are left over", size - reader.pos);
  message.bytes = bytes;
  message.size = size;
  message.body_offset = body_start;
  message.names_checked = reader.names_valid;
  return true;
}

bool is_wire_read (const wire_message &message)
{
  return message.bytes != nullptr && message.body_offset != 0;
}

/* A reader of the body of a checked message, from its first byte. */
wire_reader body_reader (const wire_message &message, GError **error)
{
  wire_reader reader{ message.bytes, message.size, message.body_offset, false, 0, error };
  reader.swap = (message.bytes[0] == 'l') != (G_BYTE_ORDER == G_LITTLE_ENDIAN);
  return reader;
}

/* The body of a checked message as one value, or nullptr when it has
 * none (or, which the checks rule out, when it cannot be read). */
GVariant *make_body (const wire_message &message)
{
  const char *signature = message.signature != nullptr ? message.signature : "";
  if (!is_wire_read (message) || *signature == '\0')
    return nullptr;
  wire_reader reader = body_reader (message, nullptr);
  if (is_row_of_numbers (signature))
    return g_variant_ref_sink (make_row_of_numbers (message.bytes + message.body_offset,
                                                    message.size - message.body_offset, signature, reader.swap));
  std::vector<GVariant *> members;
  while (*signature != '\0')
    {
      GVariant *value = nullptr;
      if (!reader.read_value (signature, &value))
        {
          drop_values (members);
          return nullptr;
        }
      members.push_back (value);
    }
  return g_variant_ref_sink (g_variant_new_tuple (members.data (), members.size ()));
}

}  // namespace

bool wire_check_message (const guint8 *bytes, gsize size, wire_message &message, GError **error)
{
  return check_message (bytes, size, message, wire_names::checked, error);
}

bool wire_check_message (const guint8 *bytes, gsize size, wire_message &message, wire_names names,
                         GError **error)
{
  return check_message (bytes, size, message, names, error);
}

bool wire_parse_message (const guint8 *bytes, gsize size, wire_message &message, GError **error)
{
  if (!check_message (bytes, size, message, wire_names::checked, error))
    return false;
  message.body = make_body (message);
  return true;
}

GVariant *wire_message_body (const wire_message &message)
{
  if (message.body == nullptr)
    message.body = make_body (message);
  return message.body;
}

/* The body as text, read from the bytes.  The text is GVariant's own
 * (g_variant_print_string with types), rule for rule: the numbers'
 * annotations (none for int32, double and boolean), an array's or a
 * dictionary's types only on its first element and "@TYPE" before an
 * empty one, a variant's content always annotated, byte strings (one nul,
 * at the end) as b'...', and strings quoted and escaped as GVariant
 * escapes them; then the code points escaped in values that GVariant
 * leaves as they are, as append_peer_value escapes them. */
namespace {

void append_signed (GString *out, gint64 value)
{
  if (value < 0)
    append_decimal (out, ~(guint64) value + 1, 1, true);
  else
    append_decimal (out, (guint64) value);
}

void append_annotation (GString *out, bool annotate, const char *word)
{
  if (annotate)
    append_bytes (out, word, strlen (word));
}

/* A string's text, quoted, as GVariant prints it. */
void append_quoted (GString *out, const char *text, gsize length)
{
  const char quote = memchr (text, '\'', length) != nullptr ? '"' : '\'';
  g_string_append_c (out, quote);
  const char *end = text + length;
  for (const char *p = text; p < end;)
    {
      const char *run = p;
      while (p < end && (unsigned char) *p >= 0x20 && (unsigned char) *p < 0x7f && *p != quote && *p != '\\')
        p++;
      append_bytes (out, run, (gsize) (p - run));
      if (p == end)
        break;
      gunichar c = g_utf8_get_char (p);
      p = g_utf8_next_char (p);
      if (c == (gunichar) quote || c == '\\')
        g_string_append_c (out, '\\');
      if (g_unichar_isprint (c))
        {
          if (escaped_in_values (c))
            append_code_point_escape (out, c);
          else
            g_string_append_unichar (out, c);
          continue;
        }
      /* Pairs of a control and the letter of its escape. */
      static const char named[] = "\aa\bb\ff\nn\rr\tt\vv";
      const char *letter = c != 0 && c < 0x20 ? strchr (named, (int) c) : nullptr;
      if (letter != nullptr)
        {
          g_string_append_c (out, '\\');
          g_string_append_c (out, letter[1]);
        }
      else
        append_code_point_escape (out, c);
    }
  g_string_append_c (out, quote);
}

struct body_printer
{
  wire_reader &reader;
  GString *out;

  bool print (const char *&type, bool annotate);
  bool print_array (const char *&type, bool annotate);
  bool print_byte_string (gsize length);

  /* An integer of type T, after word where the type is shown. */
  template <typename T> bool print_integer (const char *&type, bool annotate, const char *word)
  {
    type++;
    T value;
    if (!reader.read (value))
      return false;
    append_annotation (out, annotate, word);
    if constexpr (std::is_signed_v<T>)
      append_signed (out, value);
    else
      append_decimal (out, value);
    return true;
  }
};

bool body_printer::print (const char *&type, bool annotate)
{
  const char c = *type;
  switch (c)
    {
    case 'y':
      {
        type++;
        guint8 value;
        if (!reader.read (value))
          return false;
        static const char hex[] = "0123456789abcdef";
        append_annotation (out, annotate, "byte ");
        char text[4] = { '0', 'x', hex[value >> 4], hex[value & 0xf] };
        append_bytes (out, text, 4);
        return true;
      }
    case 'n':
      return print_integer<gint16> (type, annotate, "int16 ");
    case 'q':
      return print_integer<guint16> (type, annotate, "uint16 ");
    case 'i':
    case 'h':
      return print_integer<gint32> (type, annotate && c == 'h', "handle ");
    case 'u':
      return print_integer<guint32> (type, annotate, "uint32 ");
    case 'x':
      return print_integer<gint64> (type, annotate, "int64 ");
    case 't':
      return print_integer<guint64> (type, annotate, "uint64 ");
    case 'd':
      {
        type++;
        guint64 bits;
        if (!reader.read (bits))
          return false;
        double value;
        memcpy (&value, &bits, sizeof value);
        char text[100];
        g_ascii_dtostr (text, sizeof text, value);
        /* A number without a point or an exponent (nor nan, inf) gets
         * ".0", so that it reads back as a double. */
        g_string_append (out, text);
        if (strpbrk (text, ".enN") == nullptr)
          append_literal (out, ".0");
        return true;
      }
    case 'b':
      {
        type++;
        guint32 value;
        if (!reader.read (value) || value > 1)
          return false;
        g_string_append (out, value != 0 ? "true" : "false");
        return true;
      }
    case 's':
    case 'o':
    case 'g':
      {
        type++;
        const char *text = nullptr;
        gsize length = 0;
        if (!reader.read_text (c, text, length))
          return false;
        if (c == 's')
          {
            append_quoted (out, text, length);
            return true;
          }
        append_annotation (out, annotate, c == 'o' ? "objectpath " : "signature ");
        g_string_append_c (out, '\'');
        append_bytes (out, text, length);
        g_string_append_c (out, '\'');
        return true;
      }
    case 'v':
      {
        type++;
        const char *inner = nullptr;
        gsize length = 0;
        if (!reader.read_text ('g', inner, length, false) || !is_wire_signature (inner, length, true))
          return false;
        g_string_append_c (out, '<');
        if (!print (inner, true))
          return false;
        g_string_append_c (out, '>');
        return true;
      }
    case 'a':
      return print_array (type, annotate);
    case '(':
      {
        type++;
        if (!reader.pad_to (8))
          return false;
        g_string_append_c (out, '(');
        int members = 0;
        while (*type != ')')
          {
            if (members++ > 0)
              append_literal (out, ", ");
            if (!print (type, annotate))
              return false;
          }
        type++;
        /* A structure of one member: "(x,)". */
        if (members == 1)
          g_string_append_c (out, ',');
        g_string_append_c (out, ')');
        return true;
      }
    default:
      return false;
    }
}

/* An array of bytes whose only nul is its last byte, as GVariant shows
 * it: b'...' (b"..." when it holds a quote), escaped by g_strescape. */
bool body_printer::print_byte_string (gsize length)
{
  const char *text = (const char *) reader.data + reader.pos;
  if (length == 0 || memchr (text, '\0', length) != text + length - 1)
    return false;
  g_text escaped (g_strescape (text, nullptr));
  g_string_append (out, strchr (text, '\'') != nullptr ? "b\"" : "b'");
  g_string_append (out, escaped.get ());
  g_string_append_c (out, strchr (text, '\'') != nullptr ? '"' : '\'');
  reader.pos += length;
  return true;
}

bool body_printer::print_array (const char *&type, bool annotate)
{
  const char *array_type = type;
  const char *element = type + 1;
  const char *after = skip_type (array_type);
  guint32 length = 0;
  if (!reader.read (length) || !reader.pad_to (alignment_of (*element)) || length > reader.size - reader.pos)
    return false;
  type = after;
  const gsize end = reader.pos + length;
  if (*element == 'y' && print_byte_string (length))
    return true;
  const bool dictionary = *element == '{';
  if (length == 0)
    {
      if (annotate)
        {
          g_string_append_c (out, '@');
          append_bytes (out, array_type, (gsize) (after - array_type));
          g_string_append_c (out, ' ');
        }
      g_string_append (out, dictionary ? "{}" : "[]");
      return true;
    }
  const gsize outer_size = reader.size;
  reader.size = end;
  g_string_append_c (out, dictionary ? '{' : '[');
  bool first = true;
  while (reader.pos < end)
    {
      if (!first)
        append_literal (out, ", ");
      const char *element_type = element;
      if (dictionary)
        {
          element_type++;
          if (!reader.pad_to (8) || !print (element_type, annotate))
            return false;
          append_literal (out, ": ");
          if (!print (element_type, annotate))
            return false;
        }
      else if (!print (element_type, annotate))
        return false;
      /* Only the first element carries the types. */
      annotate = false;
      first = false;
    }
  reader.size = outer_size;
  g_string_append_c (out, dictionary ? '}' : ']');
  return true;
}

}  // namespace

void wire_append_body_text (GString *out, const wire_message &message)
{
  const char *signature = message.signature != nullptr ? message.signature : "";
  if (is_wire_read (message))
    {
      if (*signature == '\0')
        {
          append_literal (out, "()");
          return;
        }
      const gsize start = out->len;
      wire_reader reader = body_reader (message, nullptr);
      body_printer printer{ reader, out };
      g_string_append_c (out, '(');
      int members = 0;
      bool printed = true;
      while (printed && *signature != '\0')
        {
          if (members++ > 0)
            append_literal (out, ", ");
          printed = printer.print (signature, true);
        }
      if (printed)
        {
          if (members == 1)
            g_string_append_c (out, ',');
          g_string_append_c (out, ')');
          return;
        }
      /* The checks rule this out; GVariant's printer is the fallback. */
      g_string_truncate (out, start);
    }
  GVariant *body = wire_message_body (message);
  if (body != nullptr)
    append_peer_value (out, body, TRUE);
  else
    append_literal (out, "()");
}
