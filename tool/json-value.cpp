#include "json-value.h"

#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "terminal-text.h"

namespace {

JsonNode *signed_node (gint64 number)
{
  JsonNode *node = json_node_new (JSON_NODE_VALUE);
  json_node_set_int (node, number);
  return node;
}

/* json-glib's integers are 64-bit signed: a larger t keeps its exact value
 * as a string rather than lose it to a double. */
JsonNode *unsigned_node (guint64 number)
{
  if (number <= (guint64) G_MAXINT64)
    return signed_node ((gint64) number);
  char digits[G_ASCII_DTOSTR_BUF_SIZE];
  g_snprintf (digits, sizeof digits, "%" G_GUINT64_FORMAT, number);
  JsonNode *node = json_node_new (JSON_NODE_VALUE);
  json_node_set_string (node, digits);
  return node;
}

/* JSON has no NaN or infinity (json-glib would write "nan.0"). */
JsonNode *double_node (double number)
{
  if (!std::isfinite (number))
    return json_node_new (JSON_NODE_NULL);
  JsonNode *node = json_node_new (JSON_NODE_VALUE);
  json_node_set_double (node, number);
  return node;
}

JsonNode *boolean_node (bool value)
{
  JsonNode *node = json_node_new (JSON_NODE_VALUE);
  json_node_set_boolean (node, value);
  return node;
}

JsonNode *string_node (const char *text)
{
  JsonNode *node = json_node_new (JSON_NODE_VALUE);
  json_node_set_string (node, text);
  return node;
}

/* An array of a fixed-size basic type (ay above all, which can be large)
 * read in place rather than one child value at a time.  Returns nullptr
 * for other arrays. */
JsonNode *fixed_array_node (GVariant *array)
{
  const GVariantType *element = g_variant_type_element (g_variant_get_type (array));
  if (g_variant_type_get_string_length (element) != 1)
    return nullptr;
  const char code = *g_variant_type_peek_string (element);
  gsize size = 0;
  switch (code)
    {
    case 'b': case 'y': size = 1; break;
    case 'n': case 'q': size = 2; break;
    case 'i': case 'u': case 'h': size = 4; break;
    case 'x': case 't': case 'd': size = 8; break;
    default: return nullptr;
    }
  gsize count = 0;
  const void *data = g_variant_get_fixed_array (array, &count, size);
  JsonArray *elements = json_array_sized_new ((guint) count);
  for (gsize i = 0; i < count; i++)
    {
      JsonNode *node = nullptr;
      switch (code)
        {
        case 'b': node = boolean_node (((const guint8 *) data)[i] != 0); break;
        case 'y': node = signed_node (((const guint8 *) data)[i]); break;
        case 'n': node = signed_node (((const gint16 *) data)[i]); break;
        case 'q': node = signed_node (((const guint16 *) data)[i]); break;
        case 'i': case 'h': node = signed_node (((const gint32 *) data)[i]); break;
        case 'u': node = signed_node (((const guint32 *) data)[i]); break;
        case 'x': node = signed_node (((const gint64 *) data)[i]); break;
        case 't': node = unsigned_node (((const guint64 *) data)[i]); break;
        case 'd': node = double_node (((const double *) data)[i]); break;
        }
      json_array_add_element (elements, node);
    }
  return node_holding_array (elements);
}

/* An array, a structure, a dictionary entry outside a dictionary or a
 * maybe: an array of its children's data. */
JsonNode *children_node (GVariant *container)
{
  JsonArray *elements = json_array_sized_new ((guint) g_variant_n_children (container));
  GVariantIter iter;
  g_variant_iter_init (&iter, container);
  while (GVariant *raw = g_variant_iter_next_value (&iter))
    {
      g_ref<GVariant> child = adopt_ref (raw);
      json_array_add_element (elements, json_value_data_node (child.get ()));
    }
  return node_holding_array (elements);
}

/* A dictionary: an object when its keys are strings of some kind and all
 * different (a JSON object with a repeated member would lose values, or
 * be read differently by different readers), else [key, value] pairs. */
JsonNode *dictionary_node (GVariant *dictionary)
{
  const gsize count = g_variant_n_children (dictionary);
  std::vector<g_ref<GVariant>> keys, values;
  keys.reserve (count);
  values.reserve (count);
  for (gsize i = 0; i < count; i++)
    {
      g_ref<GVariant> entry = adopt_ref (g_variant_get_child_value (dictionary, i));
      keys.push_back (adopt_ref (g_variant_get_child_value (entry.get (), 0)));
      values.push_back (adopt_ref (g_variant_get_child_value (entry.get (), 1)));
    }

  const GVariantType *key_type = g_variant_type_key (g_variant_type_element (g_variant_get_type (dictionary)));
  bool as_object = g_variant_type_equal (key_type, G_VARIANT_TYPE_STRING)
                   || g_variant_type_equal (key_type, G_VARIANT_TYPE_OBJECT_PATH)
                   || g_variant_type_equal (key_type, G_VARIANT_TYPE_SIGNATURE);
  if (as_object && count > 1)
    {
      std::unordered_set<std::string_view> seen;
      seen.reserve (count);
      for (const g_ref<GVariant> &key : keys)
        if (!seen.insert (g_variant_get_string (key.get (), nullptr)).second)
          {
            as_object = false;
            break;
          }
    }

  if (as_object)
    {
      JsonObject *object = json_object_new ();
      for (gsize i = 0; i < count; i++)
        json_object_set_member (object, g_variant_get_string (keys[i].get (), nullptr),
                                json_value_data_node (values[i].get ()));
      return node_holding_object (object);
    }
  JsonArray *pairs = json_array_sized_new ((guint) count);
  for (gsize i = 0; i < count; i++)
    {
      JsonArray *pair = json_array_sized_new (2);
      json_array_add_element (pair, json_value_data_node (keys[i].get ()));
      json_array_add_element (pair, json_value_data_node (values[i].get ()));
      json_array_add_array_element (pairs, pair);
    }
  return node_holding_array (pairs);
}

/* The JSON escape of c: \uNNNN, or above U+FFFF its UTF-16 surrogate
 * pair, which JSON readers join again. */
void append_json_escape (GString *out, gunichar c)
{
  if (c > 0xffff)
    {
      c -= 0x10000;
      append_code_point_escape (out, 0xd800 + (c >> 10));
      append_code_point_escape (out, 0xdc00 + (c & 0x3ff));
    }
  else
    append_code_point_escape (out, c);
}

bool is_digit (char c)
{
  return c >= '0' && c <= '9';
}

/* Mends, in one pass, what json-glib's generator (1.6) writes from text
 * onwards:
 * - it writes a double with "%.17g" and appends ".0" when that has no
 *   point, after an exponent too ("1e+20.0", which is not JSON): the ".0"
 *   after an exponent goes;
 * - it escapes the C0 controls in strings but U+001F, which it writes as
 *   the raw byte, and leaves every other code point as it is: in strings
 *   (member names too) a control, and every code point that the text
 *   output escapes in names, becomes \uNNNN, so that what a peer sent
 *   reaches no terminal raw through the JSON either, and a byte that is not
 *   UTF-8 (JSON has no escape for it) becomes U+FFFD.
 * Everything else, every line that needs none of this, stays as written. */
void mend_generated_json (GString *text, gsize from)
{
  g_unique<GString> mended;
  gsize copied = from;
  /* Appends what stands before i unchanged; the caller then writes what
   * replaces the bytes from i up to where it sets copied. */
  auto replace_from = [&] (gsize i) -> GString * {
    if (!mended)
      mended.reset (g_string_sized_new (text->len - from + 16));
    g_string_append_len (mended.get (), text->str + copied, (gssize) (i - copied));
    return mended.get ();
  };

  bool in_string = false;
  gsize i = from;
  while (i < text->len)
    {
      const char byte = text->str[i];
      const unsigned char unit = (unsigned char) byte;
      if (!in_string)
        {
          if (byte == '"')
            in_string = true;
          else if ((byte == 'e' || byte == 'E') && i > from && is_digit (text->str[i - 1]))
            {
              gsize end = i + 1;
              if (end < text->len && (text->str[end] == '+' || text->str[end] == '-'))
                end++;
              while (end < text->len && is_digit (text->str[end]))
                end++;
              if (end + 1 < text->len && text->str[end] == '.' && text->str[end + 1] == '0'
                  && (end + 2 == text->len || !is_digit (text->str[end + 2])))
                {
                  replace_from (end);
                  copied = end + 2;
                }
              i = end;
              continue;
            }
          i++;
          continue;
        }

      if (byte == '"')
        {
          in_string = false;
          i++;
        }
      else if (byte == '\\')
        i += 2;
      else if (unit >= 0x20 && unit < 0x80)
        i++;
      else if (unit < 0x20)
        {
          append_json_escape (replace_from (i), unit);
          copied = ++i;
        }
      else
        {
          const char *p = text->str + i;
          gunichar c = g_utf8_get_char_validated (p, (gssize) (text->len - i));
          if (c == (gunichar) -1 || c == (gunichar) -2)
            {
              append_json_escape (replace_from (i), 0xfffd);
              copied = ++i;
              continue;
            }
          const gsize length = (gsize) (g_utf8_next_char (p) - p);
          if (escaped_in_names (c))
            {
              append_json_escape (replace_from (i), c);
              copied = i + length;
            }
          i += length;
        }
    }

  if (!mended)
    return;
  g_string_append_len (mended.get (), text->str + copied, (gssize) (text->len - copied));
  g_string_truncate (text, from);
  g_string_append_len (text, mended->str, (gssize) mended->len);
}

}  // namespace

JsonNode *json_value_data_node (GVariant *value)
{
  switch (g_variant_classify (value))
    {
    case G_VARIANT_CLASS_BOOLEAN:
      return boolean_node (g_variant_get_boolean (value));
    case G_VARIANT_CLASS_BYTE:
      return signed_node (g_variant_get_byte (value));
    case G_VARIANT_CLASS_INT16:
      return signed_node (g_variant_get_int16 (value));
    case G_VARIANT_CLASS_UINT16:
      return signed_node (g_variant_get_uint16 (value));
    case G_VARIANT_CLASS_INT32:
      return signed_node (g_variant_get_int32 (value));
    case G_VARIANT_CLASS_HANDLE:
      return signed_node (g_variant_get_handle (value));
    case G_VARIANT_CLASS_UINT32:
      return signed_node (g_variant_get_uint32 (value));
    case G_VARIANT_CLASS_INT64:
      return signed_node (g_variant_get_int64 (value));
    case G_VARIANT_CLASS_UINT64:
      return unsigned_node (g_variant_get_uint64 (value));
    case G_VARIANT_CLASS_DOUBLE:
      return double_node (g_variant_get_double (value));
    case G_VARIANT_CLASS_STRING:
    case G_VARIANT_CLASS_OBJECT_PATH:
    case G_VARIANT_CLASS_SIGNATURE:
      return string_node (g_variant_get_string (value, nullptr));
    case G_VARIANT_CLASS_VARIANT:
      {
        g_ref<GVariant> inner = adopt_ref (g_variant_get_variant (value));
        return json_typed_value_node (inner.get ());
      }
    case G_VARIANT_CLASS_ARRAY:
      if (g_variant_type_is_dict_entry (g_variant_type_element (g_variant_get_type (value))))
        return dictionary_node (value);
      if (JsonNode *fixed = fixed_array_node (value))
        return fixed;
      return children_node (value);
    case G_VARIANT_CLASS_TUPLE:
    case G_VARIANT_CLASS_DICT_ENTRY:
    case G_VARIANT_CLASS_MAYBE:
      return children_node (value);
    }
  return json_node_new (JSON_NODE_NULL);
}

JsonNode *json_typed_value_node (GVariant *value)
{
  JsonObject *object = json_object_new ();
  json_object_set_string_member (object, "type", g_variant_get_type_string (value));
  json_object_set_member (object, "data", json_value_data_node (value));
  return node_holding_object (object);
}

JsonNode *node_holding_array (JsonArray *array)
{
  JsonNode *node = json_node_new (JSON_NODE_ARRAY);
  json_node_take_array (node, array);
  return node;
}

JsonNode *node_holding_object (JsonObject *object)
{
  JsonNode *node = json_node_new (JSON_NODE_OBJECT);
  json_node_take_object (node, object);
  return node;
}

void json_add_value_data (JsonBuilder *builder, GVariant *value)
{
  json_builder_add_value (builder, json_value_data_node (value));
}

void json_add_typed_value (JsonBuilder *builder, GVariant *value)
{
  json_builder_add_value (builder, json_typed_value_node (value));
}

void json_add_body_members (JsonBuilder *builder, GVariant *body)
{
  g_ref<GVariant> empty;
  if (body == nullptr)
    {
      empty = adopt_ref (g_variant_new_tuple (nullptr, 0));
      body = empty.get ();
    }
  json_builder_set_member_name (builder, "type");
  const char *type = g_variant_get_type_string (body);
  json_builder_add_string_value (builder, std::string (type + 1, strlen (type) - 2).c_str ());
  json_builder_set_member_name (builder, "data");
  json_add_value_data (builder, body);
}

void json_add_string_or_null (JsonBuilder *builder, const char *text)
{
  if (text != nullptr)
    json_builder_add_string_value (builder, text);
  else
    json_builder_add_null_value (builder);
}

void append_json_line (GString *line, json_line_writer &writer)
{
  g_ref<JsonNode> root = adopt_ref (json_builder_get_root (writer.builder.get ()));
  json_builder_reset (writer.builder.get ());
  append_json_document (line, writer, root.get ());
}

void append_json_document (GString *line, json_line_writer &writer, JsonNode *root)
{
  json_generator_set_root (writer.generator.get (), root);
  const gsize start = line->len;
  json_generator_to_gstring (writer.generator.get (), line);
  /* The generator holds a reference to the document until the next one. */
  json_generator_set_root (writer.generator.get (), nullptr);
  mend_generated_json (line, start);
  g_string_append_c (line, '\n');
}
