/* The parameter words of call and emit, through build_parameter_tuple and
 * parse_as_quoted_string, with and without a list of expected types.
 *
 * The input is split at its zero bytes.  The first byte chooses the mode:
 * odd means an expected-type list, made from the first field the way
 * fetch_method_in_types makes it from introspection data (comma-separated
 * signatures; one that is not a single complete type gives an entry of no
 * type), and the fields after it are the words; even means no list and
 * every field is a word. */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gutil.h"
#include "parameters.h"

namespace {

void discard_text (const char *) {}

/* A critical warning means a GLib call was misused: a finding.  That
 * includes GLib's own parser meeting a string literal that is not UTF-8,
 * which the code under test must catch before handing the text over. */
void fail_on_critical (const char *, GLogLevelFlags, const char *, gpointer)
{
  abort ();
}

g_ref<GPtrArray> expected_types_from (const std::string &signatures)
{
  g_ref<GPtrArray> types = adopt_ref (g_ptr_array_new_with_free_func ((GDestroyNotify) g_variant_type_free));
  if (signatures.empty ())
    return types;
  g_unique<char *> pieces (g_strsplit (signatures.c_str (), ",", -1));
  for (char **piece = pieces.get (); *piece != nullptr; piece++)
    g_ptr_array_add (types.get (), g_variant_type_string_is_valid (*piece) ? g_variant_type_new (*piece)
                                                                          : nullptr);
  return types;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  if (size < 1)
    return 0;
  /* The messages about words that do not parse are part of the run, not
   * of the fuzzer's output. */
  g_set_printerr_handler (discard_text);
  for (const char *domain : { "GLib", "GLib-GIO" })
    g_log_set_handler (domain, (GLogLevelFlags) (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
                       fail_on_critical, nullptr);

  bool with_types = data[0] & 1;
  std::vector<std::string> fields;
  std::string current;
  for (size_t i = 1; i < size; i++)
    {
      if (data[i] == 0)
        {
          fields.push_back (current);
          current.clear ();
        }
      else
        current.push_back ((char) data[i]);
    }
  fields.push_back (current);

  g_ref<GPtrArray> types;
  size_t first_word = 0;
  if (with_types)
    {
      types = expected_types_from (fields[0]);
      first_word = 1;
    }

  std::vector<char *> argv = { (char *) "busquill call" };
  for (size_t i = first_word; i < fields.size (); i++)
    argv.push_back (fields[i].data ());
  argv.push_back (nullptr);

  g_ref<GVariant> body = adopt_ref (build_parameter_tuple ((int) argv.size () - 1, argv.data (), types.get ()));
  if (body)
    {
      /* The body is sent as it is: it must be a tuple, and one element
       * per word that is not the skipped "--". */
      if (!g_variant_is_of_type (body.get (), G_VARIANT_TYPE_TUPLE))
        abort ();
      g_text printed (g_variant_print (body.get (), TRUE));
      /* And D-Bus must be able to carry it: GIO serializes it without a
       * warning or an error (it checks less than a bus does, so this is
       * a floor, not the whole rule). */
      g_ref<GDBusMessage> message = adopt_ref (g_dbus_message_new_signal ("/", "a.b", "C"));
      g_dbus_message_set_body (message.get (), body.get ());
      gsize length = 0;
      g_unique<GError> error;
      g_text blob ((char *) g_dbus_message_to_blob (message.get (), &length, G_DBUS_CAPABILITY_FLAGS_NONE,
                                                    out_ptr (error)));
      if (!blob)
        abort ();
    }

  for (size_t i = first_word; i < fields.size (); i++)
    {
      const GVariantType *type = nullptr;
      if (types && i - first_word < types->len)
        type = (const GVariantType *) g_ptr_array_index (types.get (), i - first_word);
      g_unique<GError> error;
      g_ref<GVariant> value = adopt_ref (parse_as_quoted_string (type, fields[i].c_str (), out_ptr (error)));
      /* Exactly one of a value and an error. */
      if (!value == !error)
        abort ();
      if (value && type != nullptr && !g_variant_is_of_type (value.get (), type))
        abort ();
    }
  return 0;
}
