/* Parameter words in GVariant text form, with a second try as a string so
 * that bare words need no quoting, and the declared in-argument types that
 * make a number the integer type a method expects. */
#include "parameters.h"

#include <cstdlib>
#include <cstring>
#include <glib/gi18n.h>

#include "glib-compat.h"
#include "gutil.h"
#include "introspection-xml.h"
#include "terminal-text.h"

namespace {

/* GLib's parser makes each string literal with g_variant_new_string, which
 * refuses text that is not valid UTF-8 with a critical warning, and the
 * parse then fails without an error.  So the text is checked first for
 * what would make a string invalid: bytes that are not UTF-8, and \u or
 * \U escapes that name a surrogate or a value beyond U+10FFFF.  Outside
 * the literals such bytes could never parse either, so they are reported
 * wherever they stand, except in byte strings, which hold any bytes.  The
 * literals are found as GLib's tokenizer finds its tokens; everything else
 * is left to the parser, which reports it with its own messages. */

bool is_quote (char c)
{
  return c == '\'' || c == '"';
}

/* The quoted token whose opening quote is at quote: its content, and
 * where the token ends (after the closing quote, or at the end of the
 * text when there is none).  A backslash takes the next byte with it. */
struct quoted_token
{
  const char *content_end;
  const char *end;
};

quoted_token scan_quoted_token (const char *quote)
{
  for (const char *p = quote + 1; *p != '\0'; p++)
    {
      if (*p == *quote)
        return { p, p + 1 };
      if (*p == '\\' && *++p == '\0')
        return { p, p };
    }
  const char *end = quote + std::strlen (quote);
  return { end, end };
}

void set_literal_error (GError **error, const char *text, const char *start, const char *end,
                        const char *message)
{
  g_set_error (error, G_VARIANT_PARSE_ERROR, G_VARIANT_PARSE_ERROR_INVALID_CHARACTER,
               "%d-%d:%s", (int) (start - text), (int) (end - text), message);
}

/* Checks the content of one string literal, from start to end. */
bool check_string_content (const char *text, const char *start, const char *end, GError **error)
{
  const char *invalid = nullptr;
  if (!g_utf8_validate_len (start, end - start, &invalid))
    {
      set_literal_error (error, text, invalid, invalid + 1, "string is not valid UTF-8");
      return false;
    }
  for (const char *p = start; p < end; p++)
    {
      if (*p != '\\' || ++p == end || (*p != 'u' && *p != 'U'))
        continue;
      const int digits = *p == 'u' ? 4 : 8;
      const char *first = p + 1;
      guint64 value = 0;
      int n = 0;
      for (; n < digits && first + n < end && g_ascii_isxdigit (first[n]); n++)
        value = value * 16 + g_ascii_xdigit_value (first[n]);
      /* A short escape is the parser's to report. */
      if (n < digits)
        continue;
      if ((value >= 0xd800 && value <= 0xdfff) || value > 0x10ffff)
        {
          set_literal_error (error, text, first, first + digits,
                             digits == 4 ? "invalid 4-character unicode escape"
                                         : "invalid 8-character unicode escape");
          return false;
        }
      p += digits;
    }
  return true;
}

bool check_text (const char *text, GError **error)
{
  const char *p = text;
  while (*p != '\0')
    {
      const char c = *p;
      if (g_ascii_isspace (c))
        p++;
      else if (g_ascii_isdigit (c) || c == '-' || c == '+' || c == '.')
        {
          while (g_ascii_isalnum (*p) || *p == '-' || *p == '+' || *p == '.')
            p++;
        }
      else if (c == 'b' && is_quote (p[1]))
        p = scan_quoted_token (p + 1).end;
      else if (g_ascii_isalpha (c))
        {
          while (g_ascii_isalnum (*p))
            p++;
        }
      else if (is_quote (c))
        {
          quoted_token token = scan_quoted_token (p);
          if (!check_string_content (text, p + 1, token.content_end, error))
            return false;
          p = token.end;
        }
      else if (c == '@' || c == '%')
        {
          /* A type: up to a separator, or a closing bracket it did not
           * open. */
          const char *start = p;
          int brackets = 0;
          for (p++; *p != '\0' && *p != ',' && *p != ':' && *p != '>' && *p != ']'
                    && !g_ascii_isspace (*p);
               p++)
            if (*p == '(' || *p == '{')
              brackets++;
            else if ((*p == ')' || *p == '}') && brackets-- == 0)
              break;
          const char *invalid = nullptr;
          if (!g_utf8_validate_len (start, p - start, &invalid))
            {
              set_literal_error (error, text, invalid, invalid + 1, "text is not valid UTF-8");
              return false;
            }
        }
      else if ((unsigned char) c < 0x80)
        p++;
      else
        {
          gunichar character = g_utf8_get_char_validated (p, -1);
          if (character == (gunichar) -1 || character == (gunichar) -2)
            {
              set_literal_error (error, text, p, p + 1, "text is not valid UTF-8");
              return false;
            }
          p = g_utf8_next_char (p);
        }
    }
  return true;
}

/* g_variant_parse of a whole word, with an error whenever there is no
 * value. */
GVariant *parse_word (const GVariantType *expected_type, const char *text, GError **error)
{
  if (!check_text (text, error))
    return nullptr;
  GError *parse_error = nullptr;
  GVariant *value = g_variant_parse (expected_type, text, nullptr, nullptr, &parse_error);
  /* Should the check above ever miss a literal that GLib refuses, the
   * callers still get an error to show, covering the whole text. */
  if (value == nullptr && parse_error == nullptr)
    parse_error = g_error_new (G_VARIANT_PARSE_ERROR, G_VARIANT_PARSE_ERROR_INVALID_CHARACTER,
                               "0-%zu:string is not valid UTF-8", std::strlen (text));
  if (parse_error != nullptr)
    g_propagate_error (error, parse_error);
  return value;
}

/* What a D-Bus message can carry is narrower than what GVariant text
 * describes, and a message that breaks the rules is not refused by GIO:
 * the bus drops the connection that sends it, so a signal would vanish
 * unreported.  The limits are the protocol's, as the bus daemon applies
 * them: within one
 * signature (a variant's contents have their own) at most 32 arrays
 * directly inside one another, at most 32 structures nested, at most 32
 * dictionary entries nested, and 255 bytes; within the whole body at most
 * 64 levels of containers, variants included. */
constexpr int DBUS_MAX_ARRAY_DEPTH = 32;
/* Where byte offset of word falls in the word as terminal_safe shows it. */
long shown_offset (const char *word, long offset)
{
  long length = (long) std::strlen (word);
  if (offset <= 0 || offset > length)
    return offset;
  g_text prefix (g_strndup (word, (gsize) offset));
  g_text storage;
  return (long) std::strlen (terminal_safe (prefix.get (), storage));
}

/* GLib's context of a parse error in word ("message:\n  word\n  ^^^"),
 * with the word as terminal_safe shows it, so that no control of the
 * word's reaches the terminal, and the marks under what they marked.
 * The error's message begins with the marked ranges, "A-B:", "A:",
 * "A-B,C-D:", in byte offsets; they are moved to the shown word. */
g_text parse_error_context (const GError *error, const char *word)
{
  g_text storage;
  const char *shown = terminal_safe (word, storage);
  if (shown == word)
    return g_text (g_variant_parse_error_print_context (const_cast<GError *> (error), word));

  g_unique<GString> message (g_string_new (nullptr));
  const char *p = error->message;
  for (;;)
    {
      char *after = nullptr;
      long start = std::strtol (p, &after, 10);
      if (after == p)
        break;
      g_string_append_printf (message.get (), "%ld", shown_offset (word, start));
      p = after;
      if (*p == '-')
        {
          long end = std::strtol (p + 1, &after, 10);
          if (after == p + 1)
            break;
          g_string_append_printf (message.get (), "-%ld", shown_offset (word, end));
          p = after;
        }
      if (*p != ',')
        break;
      g_string_append_c (message.get (), ',');
      p++;
    }
  if (*p != ':')
    {
      /* Not a message with ranges: the context as GLib makes it, escaped. */
      g_text context (g_variant_parse_error_print_context (const_cast<GError *> (error), word));
      g_text escaped;
      return g_text (g_strdup (terminal_safe_message (context.get (), escaped)));
    }
  g_string_append (message.get (), p);
  g_unique<GError> moved (g_error_new_literal (error->domain, error->code, message->str));
  return g_text (g_variant_parse_error_print_context (moved.get (), shown));
}

constexpr int DBUS_MAX_STRUCT_DEPTH = 32;
constexpr int DBUS_MAX_DICT_ENTRY_DEPTH = 32;
constexpr int DBUS_MAX_TOTAL_DEPTH = 64;
constexpr gsize DBUS_MAX_SIGNATURE_LENGTH = 255;

struct nesting
{
  int arrays;
  int structs;
  int dict_entries;
  int total;
};

/* Why a value of type cannot be carried when it stands within depth, or
 * nullptr.  The contents of variants are not known from the type; see
 * variant_contents_refusal. */
const char *type_refusal (const GVariantType *type, nesting depth, bool array_element)
{
  if (g_variant_type_is_maybe (type))
    return N_("D-Bus has no maybe type");
  if (g_variant_type_is_dict_entry (type) && !array_element)
    return N_("a dictionary entry can only be an element of an array");
  if (g_variant_type_is_tuple (type) && g_variant_type_n_items (type) == 0)
    return N_("D-Bus has no empty structure");

  if (!g_variant_type_is_container (type))
    return nullptr;
  if (++depth.total > DBUS_MAX_TOTAL_DEPTH)
    return N_("containers nested more than 64 deep");
  if (g_variant_type_is_array (type))
    {
      if (++depth.arrays > DBUS_MAX_ARRAY_DEPTH)
        return N_("arrays nested more than 32 deep");
      return type_refusal (g_variant_type_element (type), depth, true);
    }
  if (g_variant_type_is_tuple (type) || g_variant_type_is_dict_entry (type))
    {
      if (g_variant_type_is_tuple (type) && ++depth.structs > DBUS_MAX_STRUCT_DEPTH)
        return N_("structures nested more than 32 deep");
      if (g_variant_type_is_dict_entry (type) && ++depth.dict_entries > DBUS_MAX_DICT_ENTRY_DEPTH)
        return N_("dictionary entries nested more than 32 deep");
      /* Arrays count again from here: only arrays of arrays add up. */
      depth.arrays = 0;
      for (const GVariantType *item = g_variant_type_first (type); item != nullptr;
           item = g_variant_type_next (item))
        if (const char *refusal = type_refusal (item, depth, false))
          return refusal;
    }
  return nullptr;
}

bool holds_variants (GVariant *value)
{
  return std::strchr (g_variant_get_type_string (value), 'v') != nullptr;
}

/* The same for the contents of the variants within value, which stands
 * levels deep in the body: each is a signature of its own, within the
 * depth of the whole body. */
const char *variant_contents_refusal (GVariant *value, int levels)
{
  if (g_variant_is_of_type (value, G_VARIANT_TYPE_VARIANT))
    {
      g_ref<GVariant> contents = adopt_ref (g_variant_get_variant (value));
      if (std::strlen (g_variant_get_type_string (contents.get ())) > DBUS_MAX_SIGNATURE_LENGTH)
        return N_("the signature of a variant's value is longer than 255 bytes");
      if (const char *refusal = type_refusal (g_variant_get_type (contents.get ()),
                                              { 0, 0, 0, levels + 1 }, false))
        return refusal;
      return holds_variants (contents.get ()) ? variant_contents_refusal (contents.get (), levels + 1)
                                              : nullptr;
    }

  const gsize n = g_variant_n_children (value);
  for (gsize i = 0; i < n; i++)
    {
      g_ref<GVariant> child = adopt_ref (g_variant_get_child_value (value, i));
      if (holds_variants (child.get ()))
        if (const char *refusal = variant_contents_refusal (child.get (), levels + 1))
          return refusal;
    }
  return nullptr;
}

/* Why value cannot be one element of a message body, or nullptr. */
const char *dbus_carry_refusal (GVariant *value)
{
  if (const char *refusal = type_refusal (g_variant_get_type (value), { 0, 0, 0, 0 }, false))
    return refusal;
  return holds_variants (value) ? variant_contents_refusal (value, 0) : nullptr;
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

GDBusInterfaceInfo *fetch_interface_info (GDBusConnection *connection, const char *bus_name,
                                          const char *object_path, const char *interface_name,
                                          int timeout_ms)
{
  /* Why the data cannot be had does not matter to the callers, so no
   * error is made for it. */
  g_ref<GVariant> reply = adopt_ref (call_introspect (connection, bus_name, object_path, nullptr,
                                                      timeout_ms));
  if (!reply)
    return nullptr;

  const char *xml = nullptr;
  g_variant_get (reply.get (), "(&s)", &xml);
  g_ref<GDBusNodeInfo> node = adopt_ref (parse_introspection_xml (xml, nullptr));
  if (!node)
    return nullptr;
  GDBusInterfaceInfo *interface = g_dbus_node_info_lookup_interface (node.get (), interface_name);
  return interface != nullptr ? g_dbus_interface_info_ref (interface) : nullptr;
}

GPtrArray *fetch_method_in_types (GDBusConnection *connection, const char *bus_name,
                                  const char *object_path, const char *interface_name,
                                  const char *method_name, int timeout_ms)
{
  g_ref<GDBusInterfaceInfo> interface = adopt_ref (fetch_interface_info (connection, bus_name, object_path,
                                                                         interface_name, timeout_ms));
  if (!interface)
    return nullptr;
  GDBusMethodInfo *method = g_dbus_interface_info_lookup_method (interface.get (), method_name);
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

bool has_parameter_words (int argc, char **argv)
{
  return argc > 2 || (argc == 2 && g_strcmp0 (argv[1], "--") != 0);
}

GVariant *build_parameter_tuple (int argc, char **argv, const GPtrArray *expected_types)
{
  stack_variant_builder builder (G_VARIANT_TYPE_TUPLE);
  bool skip_dashes = true;
  guint32 parameter = 0;
  gsize signature_length = 0;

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
          g_unique<GError> quoted_error;
          value = adopt_ref (parse_as_quoted_string (type, word, out_ptr (quoted_error)));
          if (!value)
            {
              /* What went wrong in the word as typed is what the user needs
               * to see, not what the quoted form made of it. */
              g_text context_text = parse_error_context (error.get (), word);
              const char *context = context_text.get ();
              if (type != nullptr)
                {
                  g_text type_string (g_variant_type_dup_string (type));
                  g_printerr (_("Error parsing parameter %d of type “%s”: %s\n"),
                              (int) (parameter + 1), type_string.get (), context);
                }
              else
                {
                  g_printerr (_("Error parsing parameter %d: %s\n"), (int) (parameter + 1), context);
                }
              return nullptr;
            }
        }

      /* The body is refused before anything is sent: the bus would drop
       * the connection that sends it. */
      const char *refusal = dbus_carry_refusal (value.get ());
      signature_length += std::strlen (g_variant_get_type_string (value.get ()));
      if (refusal == nullptr && signature_length > DBUS_MAX_SIGNATURE_LENGTH)
        refusal = N_("the signature of the message would be longer than 255 bytes");
      if (refusal != nullptr)
        {
          g_printerr (_("Error: Parameter %d of type “%s” cannot be sent over D-Bus: %s\n"),
                      (int) (parameter + 1), g_variant_get_type_string (value.get ()), _(refusal));
          return nullptr;
        }

      g_variant_builder_add_value (builder.get (), value.get ());
      parameter++;
    }

  return g_variant_ref_sink (builder.end ());
}
