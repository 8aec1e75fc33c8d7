/* The reading of one message off the wire, on arbitrary bytes.  Whatever
 * the bytes, the reader must not crash, leak or read outside them; what
 * it takes must be a message that GDBus takes too (it may refuse more:
 * it checks the protocol's rules where GDBus is lenient), with the same
 * body, and the body must be in normal form and printable; its text read
 * straight from the bytes must be the text of the value.  A reading that
 * takes the names as they come takes all that, says whether the names
 * passed, and what only it takes GDBus takes too. */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gutil.h"
#include "terminal-text.h"
#include "wire-connection.h"

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  /* A copy of exactly the input, so that any read past it is caught. */
  auto *bytes = (guint8 *) g_memdup2 (data, size);
  if (size >= WIRE_FIXED_HEADER_SIZE)
    {
      gssize claimed = wire_message_size (bytes, nullptr);
      if (claimed >= 0 && (gsize) claimed < WIRE_FIXED_HEADER_SIZE)
        abort ();
    }
  wire_message message;
  bool ok = wire_parse_message (bytes, size, message, nullptr);
  g_ref<GVariant> body = adopt_ref (message.body);
  if (ok)
    {
      if (message.bytes != bytes || message.size != size)
        abort ();
      if (body && (!g_variant_is_normal_form (body.get ()) || !g_variant_is_of_type (body.get (), G_VARIANT_TYPE_TUPLE)))
        abort ();
      g_unique<GString> text (g_string_new (nullptr));
      g_unique<GString> from_bytes (g_string_new (nullptr));
      if (body)
        append_peer_value (text.get (), body.get (), TRUE);
      else
        g_string_append (text.get (), "()");
      wire_message checked;
      if (!wire_check_message (bytes, size, checked, nullptr) || checked.body != nullptr)
        abort ();
      wire_append_body_text (from_bytes.get (), checked);
      if (strcmp (text->str, from_bytes->str) != 0 || checked.body != nullptr)
        abort ();
      g_ref<GDBusMessage> theirs = adopt_ref (
          g_dbus_message_new_from_blob (bytes, size, G_DBUS_CAPABILITY_FLAGS_UNIX_FD_PASSING, nullptr));
      if (!theirs)
        abort ();
      GVariant *their_body = g_dbus_message_get_body (theirs.get ());
      if (!body != (their_body == nullptr)
          || (body && !g_variant_equal (body.get (), their_body)))
        abort ();
    }
  else if (body || wire_check_message (bytes, size, message, nullptr))
    abort ();

  wire_message loose;
  const bool loose_ok = wire_check_message (bytes, size, loose, wire_names::as_they_come, nullptr);
  if (ok != (loose_ok && loose.names_checked))
    abort ();
  if (loose_ok && !ok)
    {
      g_ref<GDBusMessage> theirs = adopt_ref (
          g_dbus_message_new_from_blob (bytes, size, G_DBUS_CAPABILITY_FLAGS_UNIX_FD_PASSING, nullptr));
      if (!theirs)
        abort ();
    }
  g_free (bytes);
  return 0;
}
