#include "json-value.h"

#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

void add_signed (JsonBuilder *builder, gint64 number)
{
  json_builder_add_int_value (builder, number);
}

/* json-glib's integers are 64-bit signed: a larger t keeps its exact value
 * as a string rather than lose it to a double. */
void add_unsigned (JsonBuilder *builder, guint64 number)
{
  if (number <= (guint64) G_MAXINT64)
    {
      json_builder_add_int_value (builder, (gint64) number);
      return;
    }
  char digits[G_ASCII_DTOSTR_BUF_SIZE];
  g_snprintf (digits, sizeof digits, "%" G_GUINT64_FORMAT, number);
  json_builder_add_string_value (builder, digits);
}

/* JSON has no NaN or infinity (json-glib would write "nan.0"). */
void add_double (JsonBuilder *builder, double number)
{
  if (std::isfinite (number))
    json_builder_add_double_value (builder, number);
  else
    json_builder_add_null_value (builder);
}

/* An array of a fixed-size basic type (ay above all, which can be large)
 * read in place rather than one child value at a time.  Returns false for
 * other arrays. */
bool add_fixed_array (JsonBuilder *builder, GVariant *array)
{
  const GVariantType *element = g_variant_type_element (g_variant_get_type (array));
  if (g_variant_type_get_string_length (element) != 1)
    return false;
  const char code = *g_variant_type_peek_string (element);
  gsize size = 0;
  switch (code)
    {
    case 'b': case 'y': size = 1; break;
    case 'n': case 'q': size = 2; break;
    case 'i': case 'u': case 'h': size = 4; break;
    case 'x': case 't': case 'd': size = 8; break;
    default: return false;
    }
  gsize count = 0;
  const void *data = g_variant_get_fixed_array (array, &count, size);
  json_builder_begin_array (builder);
  for (gsize i = 0; i < count; i++)
    switch (code)
      {
      case 'b': json_builder_add_boolean_value (builder, ((const guint8 *) data)[i] != 0); break;
      case 'y': add_signed (builder, ((const guint8 *) data)[i]); break;
      case 'n': add_signed (builder, ((const gint16 *) data)[i]); break;
      case 'q': add_signed (builder, ((const guint16 *) data)[i]); break;
      case 'i': case 'h': add_signed (builder, ((const gint32 *) data)[i]); break;
      case 'u': add_signed (builder, ((const guint32 *) data)[i]); break;
      case 'x': add_signed (builder, ((const gint64 *) data)[i]); break;
      case 't': add_unsigned (builder, ((const guint64 *) data)[i]); break;
      case 'd': add_double (builder, ((const double *) data)[i]); break;
      }
  json_builder_end_array (builder);
  return true;
}

/* An array, a structure, a dictionary entry outside a dictionary or a
 * maybe: an array of its children's data. */
void add_children (JsonBuilder *builder, GVariant *container)
{
  json_builder_begin_array (builder);
  GVariantIter iter;
  g_variant_iter_init (&iter, container);
  while (GVariant *raw = g_variant_iter_next_value (&iter))
    {
      g_ref<GVariant> child = adopt_ref (raw);
      json_add_value_data (builder, child.get ());
    }
  json_builder_end_array (builder);
}

/* A dictionary: an object when its keys are strings of some kind and all
 * different (a JSON object with a repeated member would lose values, or
 * be read differently by different readers), else [key, value] pairs. */
void add_dictionary (JsonBuilder *builder, GVariant *dictionary)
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
      json_builder_begin_object (builder);
      for (gsize i = 0; i < count; i++)
        {
          json_builder_set_member_name (builder, g_variant_get_string (keys[i].get (), nullptr));
          json_add_value_data (builder, values[i].get ());
        }
      json_builder_end_object (builder);
      return;
    }
  json_builder_begin_array (builder);
  for (gsize i = 0; i < count; i++)
    {
      json_builder_begin_array (builder);
      json_add_value_data (builder, keys[i].get ());
      json_add_value_data (builder, values[i].get ());
      json_builder_end_array (builder);
    }
  json_builder_end_array (builder);
}

/* json-glib (1.6 at least) escapes every control character in a string but
 * U+001F, which it writes as the raw byte that JSON does not allow.  That
 * byte stands nowhere else in its output (not between tokens, not inside
 * a UTF-8 sequence), so it is escaped here. */
void escape_unit_separators (GString *text, gsize from)
{
  for (gsize i = from; i < text->len; i++)
    {
      const void *found = memchr (text->str + i, 0x1f, text->len - i);
      if (found == nullptr)
        return;
      i = (gsize) ((const char *) found - text->str);
      text->str[i] = '\\';
      g_string_insert (text, (gssize) i + 1, "u001f");
      i += 5;
    }
}

}  // namespace

void json_add_value_data (JsonBuilder *builder, GVariant *value)
{
  switch (g_variant_classify (value))
    {
    case G_VARIANT_CLASS_BOOLEAN:
      json_builder_add_boolean_value (builder, g_variant_get_boolean (value));
      break;
    case G_VARIANT_CLASS_BYTE:
      add_signed (builder, g_variant_get_byte (value));
      break;
    case G_VARIANT_CLASS_INT16:
      add_signed (builder, g_variant_get_int16 (value));
      break;
    case G_VARIANT_CLASS_UINT16:
      add_signed (builder, g_variant_get_uint16 (value));
      break;
    case G_VARIANT_CLASS_INT32:
      add_signed (builder, g_variant_get_int32 (value));
      break;
    case G_VARIANT_CLASS_HANDLE:
      add_signed (builder, g_variant_get_handle (value));
      break;
    case G_VARIANT_CLASS_UINT32:
      add_signed (builder, g_variant_get_uint32 (value));
      break;
    case G_VARIANT_CLASS_INT64:
      add_signed (builder, g_variant_get_int64 (value));
      break;
    case G_VARIANT_CLASS_UINT64:
      add_unsigned (builder, g_variant_get_uint64 (value));
      break;
    case G_VARIANT_CLASS_DOUBLE:
      add_double (builder, g_variant_get_double (value));
      break;
    case G_VARIANT_CLASS_STRING:
    case G_VARIANT_CLASS_OBJECT_PATH:
    case G_VARIANT_CLASS_SIGNATURE:
      json_builder_add_string_value (builder, g_variant_get_string (value, nullptr));
      break;
    case G_VARIANT_CLASS_VARIANT:
      {
        g_ref<GVariant> inner = adopt_ref (g_variant_get_variant (value));
        json_add_typed_value (builder, inner.get ());
        break;
      }
    case G_VARIANT_CLASS_ARRAY:
      if (g_variant_type_is_dict_entry (g_variant_type_element (g_variant_get_type (value))))
        add_dictionary (builder, value);
      else if (!add_fixed_array (builder, value))
        add_children (builder, value);
      break;
    case G_VARIANT_CLASS_TUPLE:
    case G_VARIANT_CLASS_DICT_ENTRY:
    case G_VARIANT_CLASS_MAYBE:
      add_children (builder, value);
      break;
    }
}

void json_add_typed_value (JsonBuilder *builder, GVariant *value)
{
  json_builder_begin_object (builder);
  json_builder_set_member_name (builder, "type");
  json_builder_add_string_value (builder, g_variant_get_type_string (value));
  json_builder_set_member_name (builder, "data");
  json_add_value_data (builder, value);
  json_builder_end_object (builder);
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
  escape_unit_separators (line, start);
  g_string_append_c (line, '\n');
}
