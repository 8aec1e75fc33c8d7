/* The JSON value encoder on arbitrary values: a type string up to the
 * first zero byte, then serialised data, taken as untrusted (so not
 * necessarily in normal form), as a value from a peer could be.  Whatever
 * the value, the line written must be one JSON document that json-glib
 * reads back, on one line, in UTF-8 with nothing raw that the text output
 * escapes in names. */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gutil.h"
#include "json-value.h"
#include "terminal-text.h"

namespace {

bool is_one_json_line (const GString *line)
{
  if (line->len == 0 || line->str[line->len - 1] != '\n')
    return false;
  for (const char *p = line->str; p < line->str + line->len - 1; p = g_utf8_next_char (p))
    {
      gunichar c = g_utf8_get_char_validated (p, line->str + line->len - 1 - p);
      if (c == (gunichar) -1 || c == (gunichar) -2 || escaped_in_names (c))
        return false;
    }
  g_ref<JsonParser> parser = adopt_ref (json_parser_new ());
  return json_parser_load_from_data (parser.get (), line->str, (gssize) line->len - 1, nullptr)
         && json_parser_get_root (parser.get ()) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  const void *end = memchr (data, 0, size);
  if (end == nullptr)
    return 0;
  const char *type_string = (const char *) data;
  if (!g_variant_type_string_is_valid (type_string))
    return 0;
  g_unique<GVariantType> type (g_variant_type_new (type_string));
  if (!g_variant_type_is_definite (type.get ()))
    return 0;
  const size_t offset = (size_t) ((const uint8_t *) end - data) + 1;
  /* A copy, so that the value's data is aligned as GVariant wants it. */
  gpointer copy = g_memdup2 (data + offset, size - offset);
  g_ref<GVariant> value = adopt_ref (g_variant_new_from_data (type.get (), copy, size - offset, FALSE, g_free, copy));

  g_unique<GString> line (g_string_new (nullptr));
  json_writer writer (line.get ());
  write_typed_value (writer, value.get ());
  writer.end_line ();
  if (!is_one_json_line (line.get ()))
    abort ();
  return 0;
}
