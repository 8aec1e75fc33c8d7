/* The introspection outline from arbitrary XML, parsed as the tool parses
 * a peer's data (parse_introspection_xml, then GIO's parser) with no
 * connection, printed with and without colours and in only-properties
 * mode.  Whatever a peer writes, the outline must not carry a control
 * character other than the line feed and our own colour sequences: a peer
 * must not reach the user's terminal through it.
 *
 * The first byte chooses colours (bit 0) and only-properties mode
 * (bit 1); the rest is the XML. */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gutil.h"
#include "introspection-printer.h"
#include "introspection-xml.h"

namespace {

const char *const colour_sequences[] = {
  "\x1b[0m", "\x1b[33m", "\x1b[4m", "\x1b[34m", "\x1b[32m", "\x1b[35m",
};

/* Every escape character starts one of our colour sequences, and nothing
 * else is a C0 control (but the line feed), DEL or a C1 control; the text
 * is valid UTF-8. */
bool safe_for_a_terminal (const std::string &text)
{
  std::string rest;
  for (size_t i = 0; i < text.size ();)
    {
      if (text[i] == '\x1b')
        {
          bool ours = false;
          for (const char *sequence : colour_sequences)
            if (text.compare (i, strlen (sequence), sequence) == 0)
              {
                i += strlen (sequence);
                ours = true;
                break;
              }
          if (!ours)
            return false;
          continue;
        }
      rest.push_back (text[i++]);
    }
  if (!g_utf8_validate (rest.c_str (), (gssize) rest.size (), nullptr))
    return false;
  for (const char *p = rest.c_str (); *p != '\0'; p = g_utf8_next_char (p))
    {
      gunichar c = g_utf8_get_char (p);
      if ((c < 0x20 && c != '\n') || (c >= 0x7f && c <= 0x9f))
        return false;
    }
  return true;
}

/* A critical warning means a GLib call was misused: a finding. */
void fail_on_critical (const char *, GLogLevelFlags, const char *, gpointer)
{
  abort ();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  if (size < 1)
    return 0;
  for (const char *domain : { "GLib", "GLib-GIO" })
    g_log_set_handler (domain, (GLogLevelFlags) (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
                       fail_on_critical, nullptr);

  outline_options options;
  options.colorize = data[0] & 1;
  options.only_properties = (data[0] & 2) != 0;
  std::string xml ((const char *) data + 1, size - 1);

  introspection_record record;
  record.path = "/";
  record.node = adopt_ref (parse_introspection_xml (xml.c_str (), nullptr));
  if (!record.node)
    return 0;

  g_unique<GString> printed (g_string_new (nullptr));
  print_record (printed.get (), record, 0, options);
  if (!safe_for_a_terminal (std::string (printed->str, printed->len)))
    abort ();
  return 0;
}
