/* Parameter words in GVariant text form, with a second try as a string so
 * that bare words need no quoting, and the declared in-argument types that
 * make a number the integer type a method expects. */
#include "parameters.h"

#include <cstring>
#include <glib/gi18n.h>

#include "glib-compat.h"
#include "gutil.h"
#include "introspection-xml.h"

namespace {

/* g_variant_parse, with an error whenever there is no value.  GLib's
 * parser gives neither for a string literal whose text is not valid UTF-8
 * (raw bytes, or an escape such as \ud800), after a critical warning of
 * its own; the callers show the error's context, so one is made here that
 * covers the whole text. */
GVariant *parse_word (const GVariantType *expected_type, const char *text, GError **error)
{
  GError *parse_error = nullptr;
  GVariant *value = g_variant_parse (expected_type, text, nullptr, nullptr, &parse_error);
  if (value == nullptr && parse_error == nullptr)
    parse_error = g_error_new (G_VARIANT_PARSE_ERROR, G_VARIANT_PARSE_ERROR_INVALID_CHARACTER,
                               "0-%zu:string is not valid UTF-8", std::strlen (text));
  if (parse_error != nullptr)
    g_propagate_error (error, parse_error);
  return value;
}

}  // namespace

GVariant *parse_as_quoted_string (const GVariantType *expected_type, const char *word,
                                  GError **error)
{
  /* Only the double quote is escaped: a backslash stays the start of an
   * escape sequence of the string syntax, so "\t" in a word is a tab. */
  g_unique<GString> text (g_string_new ("\""));
  for (const char *p = word; *p != '\0'; p++)
    {
      if (*p == '"')
        g_string_append (text.get (), "\\\"");
      else
        g_string_append_c (text.get (), *p);
    }
  g_string_append_c (text.get (), '"');

  g_text quoted (g_string_free_and_steal (text.release ()));
  return parse_word (expected_type, quoted.get (), error);
}

GPtrArray *fetch_method_in_types (GDBusConnection *connection, const char *bus_name,
                                  const char *object_path, const char *interface_name,
                                  const char *method_name)
{
  /* Why the types cannot be had does not matter to the caller, so no
   * error is made for it. */
  g_ref<GVariant> reply = adopt_ref (call_introspect (connection, bus_name, object_path, nullptr));
  if (!reply)
    return nullptr;

  const char *xml = nullptr;
  g_variant_get (reply.get (), "(&s)", &xml);
  g_ref<GDBusNodeInfo> node = adopt_ref (parse_introspection_xml (xml, nullptr));
  if (!node)
    return nullptr;

  GDBusInterfaceInfo *interface = g_dbus_node_info_lookup_interface (node.get (), interface_name);
  if (interface == nullptr)
    return nullptr;
  GDBusMethodInfo *method = g_dbus_interface_info_lookup_method (interface, method_name);
  if (method == nullptr)
    return nullptr;

  GPtrArray *types = g_ptr_array_new_with_free_func ((GDestroyNotify) g_variant_type_free);
  for (GDBusArgInfo **arg = method->in_args; arg != nullptr && *arg != nullptr; arg++)
    {
      /* The parser takes any text as a signature; one that is not a single
       * complete type leaves its word to be parsed with an inferred type. */
      const char *signature = (*arg)->signature;
      g_ptr_array_add (types, g_variant_type_string_is_valid (signature)
                                  ? g_variant_type_new (signature)
                                  : nullptr);
    }
  return types;
}

GVariant *build_parameter_tuple (int argc, char **argv, const GPtrArray *expected_types)
{
  GVariantBuilder builder;
  g_variant_builder_init_static (&builder, G_VARIANT_TYPE_TUPLE);
  bool skip_dashes = true;
  guint32 parameter = 0;

  for (int i = 1; i < argc; i++)
    {
      const char *word = argv[i];
      /* The option parser leaves "--" in place when a later word begins
       * with a dash (a negative number); it is not a parameter. */
      if (skip_dashes && g_strcmp0 (word, "--") == 0)
        {
          skip_dashes = false;
          continue;
        }

      const GVariantType *type = nullptr;
      if (expected_types != nullptr)
        {
          if (parameter < expected_types->len)
            type = (const GVariantType *) g_ptr_array_index (expected_types, parameter);
          else if (parameter == expected_types->len)
            g_printerr ("Warning: Introspection data indicates %d parameters but more was passed\n",
                        (int) expected_types->len);
        }

      g_unique<GError> error;
      g_ref<GVariant> value = adopt_ref (parse_word (type, word, out_ptr (error)));
      if (!value)
        {
          /* What went wrong in the word as typed is what the user needs to
           * see, not what the quoted form made of it. */
          g_text context (g_variant_parse_error_print_context (error.get (), word));
          value = adopt_ref (parse_as_quoted_string (type, word, out_ptr (error)));
          if (!value)
            {
              if (type != nullptr)
                {
                  g_text type_string (g_variant_type_dup_string (type));
                  g_printerr (_("Error parsing parameter %d of type “%s”: %s\n"),
                              (int) (parameter + 1), type_string.get (), context.get ());
                }
              else
                {
                  g_printerr (_("Error parsing parameter %d: %s\n"), (int) (parameter + 1),
                              context.get ());
                }
              g_variant_builder_clear (&builder);
              return nullptr;
            }
        }

      g_variant_builder_add_value (&builder, value.get ());
      parameter++;
    }

  return g_variant_ref_sink (g_variant_builder_end (&builder));
}
