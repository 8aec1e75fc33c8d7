/* The reading of messages off the wire: tables of good messages, each
 * checked against what GDBus reads from the same bytes, and of broken
 * ones, each refused; every case in both byte orders. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <cmath>

#include "gutil.h"
#include "terminal-text.h"
#include "wire-connection.h"

namespace {

/* Writes wire format by hand, aligned from the start of the message. */
struct wire_writer
{
  // The byte order to write. put compares it with the host's G_BYTE_ORDER, so the same calls
  // produce either form of a message.
  bool big;
  // Everything written so far. Its size is the current offset, which pad relies on, so byte 0 has
  // to be the start of a message, or of something aligned to 8, for the alignment to come out
  // right.
  std::string bytes;

  // Appends zero bytes until the size is a multiple of alignment, and none when it already is: 29
  // bytes padded to 8 become 32. D-Bus requires padding to be zero.
  void pad (std::size_t alignment)
  {
    while (bytes.size () % alignment != 0)
      bytes += '\0';
  }
  // D-Bus aligns a fixed-size number to its own size, so sizeof (T) serves as both alignment and
  // length. The explicit template argument in calls such as put<gint16> fixes the width, which a
  // bare literal would make an int.
  template <typename T> void put (T value)
  {
    pad (sizeof (T));
    char raw[sizeof (T)];
    memcpy (raw, &value, sizeof value);
    // The raw bytes are in host order, so they are turned round just when the wanted order is the
    // other one. This holds on hosts of both kinds.
    if (big != (G_BYTE_ORDER == G_BIG_ENDIAN))
      std::reverse (raw, raw + sizeof raw);
    bytes.append (raw, sizeof raw);
  }
  void u8 (guint8 value) { bytes += (char) value; }
  void u32 (guint32 value) { put (value); }
  // The length leaves out the closing nul: "one" is written as 3 and then four bytes, eight in
  // all. u32 brings the alignment to 4. Strings and object paths share this form.
  void str (std::string_view text)
  {
    u32 ((guint32) text.size ());
    bytes.append (text);
    bytes += '\0';
  }
  // A signature's length is a single byte, so nothing is aligned and the text may have at most 255
  // characters. "su" takes four bytes: 2, 's', 'u', nul.
  void sig (std::string_view text)
  {
    u8 ((guint8) text.size ());
    bytes.append (text);
    bytes += '\0';
  }
  // Overwrites a length that was written as a placeholder. The temporary writer starts empty, so
  // its pad adds nothing and it yields exactly four bytes in the same byte order; replacing four
  // by four leaves later offsets where they were.
  void patch_u32 (std::size_t at, guint32 value)
  {
    wire_writer part{ big, {} };
    part.u32 (value);
    bytes.replace (at, 4, part.bytes);
  }
};

using value_writer = std::function<void (wire_writer &)>;

// A header field kept as a recipe instead of as bytes. The value is written when build calls it
// with the real writer, because its padding depends on the offset the field ends up at.
struct header_field
{
  guint8 code;
  std::string type;
  value_writer value;
};

// Picks the form of the value by its type: "g" gets the one-byte length of a signature, other
// types the four-byte length of a string. Nothing checks that the text suits the type, which lets
// broken cases use it too. The lambda holds a copy of the text since it runs after this function
// has returned.
header_field text_field (guint8 code, const char *type, std::string text)
{
  if (strcmp (type, "g") == 0)
    return { code, type, [text] (wire_writer &w) { w.sig (text); } };
  return { code, type, [text] (wire_writer &w) { w.str (text); } };
}

// A field of type u, used here for the reply serial (code 5).
header_field number_field (guint8 code, guint32 value)
{
  return { code, "u", [value] (wire_writer &w) { w.u32 (value); } };
}

// A message before it is laid out in bytes. The defaults make a signal (type 4) with a serial that
// is not 0, since 0 is refused. An empty body function means a body of no bytes; the signature
// field is not derived from the body, so the two can be made to disagree.
struct message_spec
{
  guint8 type = 4;
  guint8 flags = 0;
  guint32 serial = 7;
  std::vector<header_field> fields;
  value_writer body;
};

// Lays out the fixed 16 bytes, the header fields, padding to 8 and the body. The body length
// (offset 4) and the fields length (offset 12) are written as 0 and patched at the end, when the
// sizes are known. Lengths therefore describe what was really written, and a case that needs them
// wrong has to change the bytes afterwards.
std::string build (const message_spec &spec, bool big)
{
  wire_writer w{ big, {} };
  w.u8 (big ? 'B' : 'l');
  w.u8 (spec.type);
  w.u8 (spec.flags);
  w.u8 (1);
  w.u32 (0);
  w.u32 (spec.serial);
  w.u32 (0);
  // The fields are an array of structures, and a structure starts at a multiple of 8. The first is
  // at 16 already, so no padding comes between the array's length and its first element.
  for (const header_field &field : spec.fields)
    {
      w.pad (8);
      w.u8 (field.code);
      w.sig (field.type);
      field.value (w);
    }
  // Taken before the padding that follows, because the fields length must not count the zeros
  // between header and body.
  std::size_t fields_length = w.bytes.size () - 16;
  w.pad (8);
  // The body starts at a multiple of 8, so alignment within the body is the same whether counted
  // from here or from the start of the message.
  std::size_t body_start = w.bytes.size ();
  if (spec.body)
    spec.body (w);
  w.patch_u32 (4, (guint32) (w.bytes.size () - body_start));
  w.patch_u32 (12, (guint32) fields_length);
  return w.bytes;
}

/* A signal "(su)" from :1.5 at /a/b, org.example.Item.Changed. */
message_spec a_signal ()
{
  // Built, this is 120 bytes: 16 fixed, 88 of header fields ending at 104, which needs no padding,
  // and a body of 16. In the body the string takes 4 + 6 + 1 = 11 bytes, one zero follows, and
  // then the number. The é is two bytes, so the string's length is 6, not 5.
  message_spec spec;
  spec.fields = { text_field (1, "o", "/a/b"), text_field (2, "s", "org.example.Item"),
                  text_field (3, "s", "Changed"), text_field (7, "s", ":1.5"),
                  text_field (8, "g", "su") };
  spec.body = [] (wire_writer &w) {
    w.str ("h\xc3\xa9llo");
    w.u32 (42);
  };
  return spec;
}

/* Replaces the field with code, or adds it. */
void set_field (message_spec &spec, header_field field)
{
  // The replacement stays in the old position, so the other fields keep their order. Broken cases
  // that want a field twice push it onto the vector directly instead of coming through here.
  for (header_field &old : spec.fields)
    if (old.code == field.code)
      {
        old = field;
        return;
      }
  spec.fields.push_back (field);
}

void remove_field (message_spec &spec, guint8 code)
{
  // Removes all fields with the code, and does nothing when there are none.
  std::erase_if (spec.fields, [code] (const header_field &field) { return field.code == code; });
}

/* A body of one value of type signature, written by body. */
void set_body (message_spec &spec, const char *signature, value_writer body)
{
  // Signature and body are changed together so that they agree unless the case makes them differ
  // on purpose.
  set_field (spec, text_field (8, "g", signature));
  spec.body = std::move (body);
}

// What one call of the parser gave. The body is held by a reference of its own so that it is
// released with the result.
struct parsed
{
  wire_message message;
  g_ref<GVariant> body;
  g_unique<GError> error;
  bool ok = false;
};

// The message points into the bytes it was read from (message.bytes is the given buffer), so a
// caller that looks at the message afterwards must keep the string alive.
parsed parse (const std::string &bytes)
{
  parsed result;
  result.ok = wire_parse_message ((const guint8 *) bytes.data (), bytes.size (), result.message,
                                  out_ptr (result.error));
  // Takes over the reference that the parser left in message.body. The pointer there remains, but
  // it is no longer an owner; releasing it as well would drop the value twice.
  result.body = adopt_ref (result.message.body);
  return result;
}

// Prints with type annotations, so that a uint32 5 and an int32 5 give different text and a wrong
// type fails the comparison as a wrong value does.
std::string printed (GVariant *value)
{
  if (value == nullptr)
    return "(none)";
  g_text text (g_variant_print (value, TRUE));
  return text.get ();
}

// A std::string cannot be made from a null pointer, and EXPECT_EQ on two char pointers would
// compare addresses. This turns an absent field into text, so absent equals absent.
std::string or_none (const char *text)
{
  return text != nullptr ? text : "(none)";
}

// The name becomes part of the test's name. make builds a fresh spec at each call, so the run in
// one byte order leaves nothing behind for the other.
struct good_case
{
  const char *name;
  std::function<message_spec ()> make;
};

// Messages that follow the protocol, each chosen for a different part of the reader. The expected
// result is not written down here: it is whatever GDBus reads from the same bytes.
const good_case good_cases[] = {
  { "a signal", a_signal },
  { "a method call with flags and no body",
    [] {
      message_spec spec;
      spec.type = 1;
      // In D-Bus these are "no reply expected" and "no auto start"; together they make the flags
      // byte 3.
      spec.flags = 0x1 | 0x2;
      spec.fields = { text_field (1, "o", "/"), text_field (3, "s", "Ping"),
                      text_field (6, "s", "org.example.Service"), text_field (7, "s", ":1.9") };
      return spec;
    } },
  { "a method return",
    [] {
      message_spec spec;
      spec.type = 2;
      spec.fields = { number_field (5, 3), text_field (6, "s", ":1.9"), text_field (7, "s", ":1.5") };
      set_body (spec, "as", [] (wire_writer &w) {
        // The array's length in bytes, not in elements: "one" takes 4 + 3 + 1 = 8 and the empty
        // string 4 + 1 = 5. The second length starts at a multiple of 4 already, so no padding
        // adds to the sum.
        w.u32 (13);
        w.str ("one");
        w.str ("");
      });
      return spec;
    } },
  { "an error with its message",
    [] {
      message_spec spec;
      spec.type = 3;
      // An error has to name itself and the call it answers; its text is an ordinary body of type
      // s.
      spec.fields = { text_field (4, "s", "org.example.Error.Broken"), number_field (5, 9),
                      text_field (6, "s", ":1.9") };
      set_body (spec, "s", [] (wire_writer &w) { w.str ("it broke"); });
      return spec;
    } },
  { "a header field of a later protocol is skipped",
    [] {
      message_spec spec = a_signal ();
      // Placed first, so the reader must find the exact end of a value it has no use for before it
      // can read the path. The value starts at 24 and ends at 38, and the path field follows at
      // 40.
      spec.fields.insert (spec.fields.begin (), { 200, "(yv)", [] (wire_writer &w) {
                                                   w.pad (8);
                                                   w.u8 (1);
                                                   w.sig ("s");
                                                   w.str ("later");
                                                 } });
      return spec;
    } },
  { "every basic type",
    [] {
      message_spec spec = a_signal ();
      // The unsigned values lie beyond the signed range of their width (65000 is above 32767, for
      // one), so reading them as signed would print another number.
      set_body (spec, "ybnqiuxtdhsog", [] (wire_writer &w) {
        w.u8 (200);
        // A boolean is a whole u32 on the wire, 0 or 1, hence the three bytes of padding after the
        // first byte.
        w.u32 (1);
        w.put<gint16> (-2);
        w.put<guint16> (65000);
        w.put<gint32> (-70000);
        w.u32 (4000000000u);
        w.put<gint64> (-5000000000);
        w.put<guint64> (18000000000000000000u);
        w.put<double> (2.5);
        // The type h carries an index into the message's file descriptors, not a descriptor.
        w.u32 (0);
        w.str ("text");
        w.str ("/o/p");
        w.sig ("a{sv}");
      });
      return spec;
    } },
  { "containers: a dictionary of variants, structures, nested arrays",
    [] {
      message_spec spec = a_signal ();
      set_body (spec, "a{sv}(ib)aai", [] (wire_writer &w) {
        /* a{sv}: two entries */
        w.u32 (0);
        // Where the length just written is. It is found by going back from the end, because u32
        // may have padded before it.
        std::size_t length_at = w.bytes.size () - 4;
        w.pad (8);
        // Counting starts after the padding to 8: the zeros between an array's length and its
        // first element do not belong to the length. Padding between entries does.
        std::size_t start = w.bytes.size ();
        w.pad (8);
        w.str ("k1");
        w.sig ("u");
        w.u32 (5);
        w.pad (8);
        w.str ("k2");
        // The value of k2 is a variant that holds a variant: the first signature gives the outer
        // one's content as v, the next gives the inner one's as as.
        w.sig ("v");
        w.sig ("as");
        w.u32 (8);
        w.str ("abc");
        // This comes to 44: the first entry takes 16 bytes, padding before its number included,
        // and the second 28.
        w.patch_u32 (length_at, (guint32) (w.bytes.size () - start));
        /* (ib) */
        w.pad (8);
        w.put<gint32> (-1);
        w.u32 (0);
        /* aai: [[1, 2], []] */
        w.u32 (16);
        // The outer length above, 16, is made up of this inner length (4), the two numbers (8) and
        // the length of the empty second array (4). Without the inner lengths in the sum, the
        // outer array would end too early.
        w.u32 (8);
        w.u32 (1);
        w.u32 (2);
        w.u32 (0);
      });
      return spec;
    } },
  { "arrays of numbers, of booleans, and empty arrays with their padding",
    [] {
      message_spec spec = a_signal ();
      set_body (spec, "ayaqatabat", [] (wire_writer &w) {
        w.u32 (3);
        w.u8 (1);
        w.u8 (2);
        w.u8 (3);
        w.u32 (4);
        w.put<guint16> (7);
        w.put<guint16> (8);
        // One element of 8 bytes. The length ends at offset 20 of the body and the number starts
        // at 24; those four zeros are not counted in the 8.
        w.u32 (8);
        w.pad (8);
        w.put<guint64> (9);
        w.u32 (8);
        w.u32 (1);
        w.u32 (0);
        w.u32 (0);
        w.pad (8);
      });
      return spec;
    } },
  { "a row of numbers of mixed alignments",
    [] {
      message_spec spec = a_signal ();
      // Offsets in the body are 0, 2, 8, 16, 24 and 28, so there is padding after the first two
      // values (1 byte and 4 bytes) and none after that.
      set_body (spec, "yqtdih", [] (wire_writer &w) {
        w.u8 (7);
        w.put<guint16> (300);
        w.put<guint64> (1ull << 40);
        w.put<double> (-0.5);
        w.put<gint32> (-9);
        w.u32 (3);
      });
      return spec;
    } },
  { "variants nested 64 deep",
    [] {
      message_spec spec = a_signal ();
      set_body (spec, "v", [] (wire_writer &w) {
        // The body's own v is the first level and these 63 signatures add the rest, so the 64th
        // variant holds the byte. That is the deepest nesting accepted; the broken cases go one
        // further.
        for (int i = 0; i < 63; i++)
          w.sig ("v");
        w.sig ("y");
        w.u8 (9);
      });
      return spec;
    } },
};

class wire_good : public testing::TestWithParam<std::tuple<good_case, bool>>
{};

/* Each good message reads as GDBus reads it: the same header and body. */
TEST_P (wire_good, reads_as_gdbus_does)
{
  const auto &[test_case, big] = GetParam ();
  // Kept in a local for the whole test, since the parsed message points into it.
  std::string bytes = build (test_case.make (), big);
  parsed ours = parse (bytes);
  // An ASSERT, because the comparisons below have no meaning for a message that was not read. The
  // error is looked at just when the check fails, which is when there is one.
  ASSERT_TRUE (ours.ok) << ours.error->message;
  g_unique<GError> error;
  g_ref<GDBusMessage> theirs = adopt_ref (g_dbus_message_new_from_blob (
      (guchar *) bytes.data (), bytes.size (), G_DBUS_CAPABILITY_FLAGS_UNIX_FD_PASSING, out_ptr (error)));
  ASSERT_TRUE (theirs) << error->message;
  GDBusMessage *m = theirs.get ();
  EXPECT_EQ ((int) ours.message.type, (int) g_dbus_message_get_message_type (m));
  EXPECT_EQ (ours.message.flags, (guint8) g_dbus_message_get_flags (m));
  EXPECT_EQ (ours.message.serial, g_dbus_message_get_serial (m));
  // GDBus gives 0 for a message without this field, so for signals and calls this also checks that
  // ours is left at 0.
  EXPECT_EQ (ours.message.reply_serial, g_dbus_message_get_reply_serial (m));
  EXPECT_EQ (or_none (ours.message.path), or_none (g_dbus_message_get_path (m)));
  EXPECT_EQ (or_none (ours.message.interface), or_none (g_dbus_message_get_interface (m)));
  EXPECT_EQ (or_none (ours.message.member), or_none (g_dbus_message_get_member (m)));
  EXPECT_EQ (or_none (ours.message.error_name), or_none (g_dbus_message_get_error_name (m)));
  EXPECT_EQ (or_none (ours.message.destination), or_none (g_dbus_message_get_destination (m)));
  EXPECT_EQ (or_none (ours.message.sender), or_none (g_dbus_message_get_sender (m)));
  // Both wrap the body's values in a tuple, even a single one: a body of type s reads as ('it
  // broke',). A message without a body prints as (none) on both sides.
  EXPECT_EQ (printed (ours.body.get ()), printed (g_dbus_message_get_body (m)));
  if (ours.body)
    {
      // Equal text does not prove this on its own, since GVariant prints default values in place
      // of malformed parts.
      EXPECT_TRUE (g_variant_is_normal_form (ours.body.get ()));
    }
  EXPECT_EQ (ours.message.bytes, (const guint8 *) bytes.data ());
  EXPECT_EQ (ours.message.size, bytes.size ());
  // The size is worked out from the header alone, as a reader of a stream needs it: for the plain
  // signal 16 + 88 + 16 = 120.
  EXPECT_EQ (wire_message_size ((const guint8 *) bytes.data (), nullptr), (gssize) bytes.size ());
}

// Combine runs each case with false and with true, which is the big parameter.
INSTANTIATE_TEST_SUITE_P (cases, wire_good, testing::Combine (testing::ValuesIn (good_cases), testing::Bool ()),
                          [] (const auto &info) {
                            std::string name = std::get<0> (info.param).name;
                            // GoogleTest takes letters, digits and underscores in these names, so
                            // "a signal" becomes a_signal_little and a_signal_big. Names must
                            // still differ after the replacement, as two tests may not share one.
                            std::replace_if (name.begin (), name.end (), [] (char c) { return !g_ascii_isalnum (c); }, '_');
                            return name + (std::get<1> (info.param) ? "_big" : "_little");
                          });

/* Messages that GDBus itself writes, with bodies of every shape, read
 * back to the same values in both byte orders. */
TEST (wire_message, reads_what_gdbus_writes)
{
  // Tuples in GVariant text, as a message body has to be one. The @ annotations give empty
  // containers a type that their text alone could not.
  const char *bodies[] = {
    "(uint32 1,)",
    "('', @as [], @a{sv} {}, @ay [], [true, false])",
    "({'a': <(1, <'b'>)>, 'c': <@ay []>}, [(byte 1, @o '/x'), (2, '/y')])",
    "(@ax [-1, 2], @ad [0.5], @aay [b'ab', b''], <<<<int16 -3>>>>, @g 'a(sv)', handle 2)",
    "([{'k': [1, 2]}, {}],)",
  };
  for (const char *text : bodies)
    for (GDBusMessageByteOrder order : { G_DBUS_MESSAGE_BYTE_ORDER_LITTLE_ENDIAN, G_DBUS_MESSAGE_BYTE_ORDER_BIG_ENDIAN })
      {
        SCOPED_TRACE (text);
        g_unique<GError> error;
        g_ref<GVariant> body = adopt_ref (g_variant_parse (nullptr, text, nullptr, nullptr, out_ptr (error)));
        ASSERT_TRUE (body) << error->message;
        g_ref<GDBusMessage> message = adopt_ref (g_dbus_message_new_signal ("/p", "org.example.I", "S"));
        g_dbus_message_set_body (message.get (), body.get ());
        // Set by hand because no connection sends this message; a serial of 0 would be refused
        // when read back.
        g_dbus_message_set_serial (message.get (), 1);
        g_dbus_message_set_byte_order (message.get (), order);
        gsize size = 0;
        g_text blob ((char *) g_dbus_message_to_blob (message.get (), &size, G_DBUS_CAPABILITY_FLAGS_UNIX_FD_PASSING,
                                                      out_ptr (error)));
        ASSERT_TRUE (blob) << error->message;
        // The size is passed along because the bytes contain zeros, at which a string made from
        // the pointer alone would end.
        parsed ours = parse (std::string (blob.get (), size));
        ASSERT_TRUE (ours.ok) << ours.error->message;
        EXPECT_TRUE (g_variant_equal (ours.body.get (), body.get ()))
            << printed (ours.body.get ()) << " against " << printed (body.get ());
      }
}

// A fault put into the plain signal. change alters the spec before it is laid out, so lengths and
// padding are still computed correctly around the fault; mangle alters finished bytes, where
// nothing is recomputed. A null function skips that step.
struct broken_case
{
  const char *name;
  std::function<void (message_spec &)> change;
  /* Applied to the bytes after building, when the fault is below what
   * the builder can say. */
  std::function<void (std::string &)> mangle = nullptr;
};

/* A body "s" whose string is written raw, with the length given. */
value_writer raw_string (guint32 length, std::string raw)
{
  // Neither the length is checked against the bytes nor a nul added, so the two can disagree:
  // length 2 with "abc" puts a 'c' where the nul belongs.
  return [length, raw] (wire_writer &w) {
    w.u32 (length);
    w.bytes += raw;
  };
}

// Repeats open and close depth times around inner: "(", 2, "y", ")" gives "((y))".
std::string nested (const char *open, int depth, const char *inner, const char *close)
{
  std::string text;
  for (int i = 0; i < depth; i++)
    text += open;
  text += inner;
  for (int i = 0; i < depth; i++)
    text += close;
  return text;
}

// Each case is meant to be wrong in the way its name says and otherwise like a good message, so
// that the refusal comes from that fault.
const broken_case broken_cases[] = {
  { "an unknown byte order", nullptr, [] (std::string &b) { b[0] = 'x'; } },
  { "protocol version 2", nullptr, [] (std::string &b) { b[3] = 2; } },
  { "serial 0", [] (message_spec &s) { s.serial = 0; } },
  { "message type 0", [] (message_spec &s) { s.type = 0; } },
  { "message type 5", [] (message_spec &s) { s.type = 5; } },
  { "more bytes than the header claims", nullptr, [] (std::string &b) { b += std::string (8, '\0'); } },
  { "fewer bytes than the header claims", nullptr, [] (std::string &b) { b.pop_back (); } },
  { "header fields longer than an array may be", nullptr,
    [] (std::string &b) { b[0] == 'l' ? (b[15] = 0x04, b[12] = 1) : (b[12] = 0x04, b[15] = 1); } },
  { "a signal without an interface", [] (message_spec &s) { remove_field (s, 2); } },
  { "a signal without a path", [] (message_spec &s) { remove_field (s, 1); } },
  { "a method call without a member",
    [] (message_spec &s) {
      // A call may do without an interface but not without a member, and the path is still there.
      s.type = 1;
      remove_field (s, 3);
    } },
  { "a method return without a reply serial", [] (message_spec &s) { s.type = 2; } },
  { "an error without an error name",
    [] (message_spec &s) {
      s.type = 3;
      // The reply serial is supplied so that the missing error name is the fault, not a missing
      // serial.
      set_field (s, number_field (5, 1));
    } },
  { "reply serial 0",
    [] (message_spec &s) {
      s.type = 2;
      set_field (s, number_field (5, 0));
    } },
  { "a path field of type s", [] (message_spec &s) { set_field (s, text_field (1, "s", "/a/b")); } },
  { "a reply serial of type s", [] (message_spec &s) { set_field (s, text_field (5, "s", "x")); } },
  { "a header field twice", [] (message_spec &s) { s.fields.push_back (text_field (3, "s", "Again")); } },
  { "header field code 0", [] (message_spec &s) { s.fields.push_back (text_field (0, "s", "zero")); } },
  { "a path that is no object path", [] (message_spec &s) { set_field (s, text_field (1, "o", "/a//b")); } },
  { "an interface name without a dot", [] (message_spec &s) { set_field (s, text_field (2, "s", "nodot")); } },
  { "a member name with a dot", [] (message_spec &s) { set_field (s, text_field (3, "s", "a.b")); } },
  { "an error name that is no name",
    [] (message_spec &s) {
      s.type = 3;
      // As above, the reply serial an error needs is present, which leaves the name as the fault.
      set_field (s, number_field (5, 1));
      set_field (s, text_field (4, "s", "bad..name"));
    } },
  { "a sender that is no bus name", [] (message_spec &s) { set_field (s, text_field (7, "s", ":")); } },
  { "a destination that is no bus name", [] (message_spec &s) { set_field (s, text_field (6, "s", "a b")); } },
  { "a later header field whose value is broken",
    [] (message_spec &s) { s.fields.push_back ({ 100, "s", raw_string (3, std::string ("ab\0", 3)) }); } },
  { "padding that is not zero", nullptr,
    [] (std::string &b) {
      /* The byte after the path "/a/b\0" (ends at 16+4+4+5) is padding. */
      b[16 + 4 + 4 + 5] = 1;
    } },
  { "a string without its nul byte", [] (message_spec &s) { set_body (s, "s", raw_string (2, "abc")); } },
  { "a string holding a nul byte", [] (message_spec &s) { set_body (s, "s", raw_string (3, std::string ("a\0b\0", 4))); } },
  { "a string that is not UTF-8", [] (message_spec &s) { set_body (s, "s", raw_string (2, std::string ("\xc3\x28\0", 3))); } },
  { "a string longer than the message", [] (message_spec &s) { set_body (s, "s", raw_string (1000, std::string ("ab\0", 3))); } },
  { "an object path in the body that is none", [] (message_spec &s) { set_body (s, "o", [] (wire_writer &w) { w.str ("a/b"); }); } },
  { "a signature in the body that is none", [] (message_spec &s) { set_body (s, "g", [] (wire_writer &w) { w.sig ("a"); }); } },
  { "padding inside a row of numbers that is not zero",
    [] (message_spec &s) {
      set_body (s, "yu", [] (wire_writer &w) {
        w.u8 (1);
        // These three bytes fill offsets 1 to 3 by hand, so the u32 that follows finds itself
        // aligned and pad adds no zeros of its own.
        w.bytes += std::string ("\x01\0\0", 3);
        w.u32 (5);
      });
    } },
  { "a row of numbers cut short",
    [] (message_spec &s) {
      set_body (s, "ut", [] (wire_writer &w) {
        w.u32 (1);
        // These four zeros are the padding that brings t to offset 8. Four bytes of its eight
        // follow, and the body length says so truthfully, so the end is reached inside the number.
        w.u32 (0);
        w.u32 (2);
      });
    } },
  { "a boolean of 2", [] (message_spec &s) { set_body (s, "b", [] (wire_writer &w) { w.u32 (2); }); } },
  { "a body without a signature", [] (message_spec &s) { remove_field (s, 8); } },
  { "a signature without a body", [] (message_spec &s) { s.body = nullptr; } },
  { "bytes left over after the body",
    [] (message_spec &s) {
      set_body (s, "u", [] (wire_writer &w) {
        w.u32 (1);
        // The signature accounts for the first four bytes; the body length covers eight.
        w.u32 (2);
      });
    } },
  { "an array running past the end",
    [] (message_spec &s) {
      set_body (s, "ay", [] (wire_writer &w) {
        w.u32 (100);
        w.u8 (1);
      });
    } },
  { "an array longer than 64 MiB",
    [] (message_spec &s) {
      set_body (s, "ay", [] (wire_writer &w) {
        // 64 MiB is 67108864, so this is the smallest length over the limit.
        w.u32 (67108865);
        w.u8 (1);
      });
    } },
  { "an array whose element runs past its length",
    [] (message_spec &s) {
      set_body (s, "as", [] (wire_writer &w) {
        // The element needs 4 + 4 + 1 = 9 bytes. All of them are in the message, so the array's
        // own length must be the bound, not the end of the body.
        w.u32 (5);
        w.str ("abcd");
      });
    } },
  { "an array of numbers that ends inside one",
    [] (message_spec &s) {
      set_body (s, "ai", [] (wire_writer &w) {
        // Six bytes hold one number of four and half of another; a length of numbers must be a
        // multiple of their size.
        w.u32 (6);
        w.u32 (1);
        w.u8 (0);
        w.u8 (0);
      });
    } },
  { "an empty array without the padding before its elements",
    [] (message_spec &s) { set_body (s, "at", [] (wire_writer &w) { w.u32 (0); }); } },
  { "a variant of two types",
    [] (message_spec &s) {
      set_body (s, "v", [] (wire_writer &w) {
        // A variant holds exactly one complete type. The two values are written properly, so the
        // signature is what is wrong.
        w.sig ("ii");
        w.u32 (1);
        w.u32 (2);
      });
    } },
  { "a variant of no type", [] (message_spec &s) { set_body (s, "v", [] (wire_writer &w) { w.sig (""); }); } },
  { "variants nested 65 deep",
    [] (message_spec &s) {
      set_body (s, "v", [] (wire_writer &w) {
        // One more than in the good case: with the body's own v these make 65 levels.
        for (int i = 0; i < 64; i++)
          w.sig ("v");
        w.sig ("y");
        w.u8 (9);
      });
    } },
  { "a signature with an incomplete array", [] (message_spec &s) { set_body (s, "a", [] (wire_writer &w) { w.u32 (0); }); } },
  { "a signature with an empty structure", [] (message_spec &s) { set_body (s, "()", [] (wire_writer &w) { w.pad (8); }); } },
  { "a dictionary entry outside an array",
    [] (message_spec &s) {
      set_body (s, "{su}", [] (wire_writer &w) {
        w.pad (8);
        w.str ("k");
        w.u32 (1);
      });
    } },
  { "a dictionary keyed by a variant", [] (message_spec &s) { set_body (s, "a{vs}", [] (wire_writer &w) { w.u32 (0); w.pad (8); }); } },
  { "a maybe type", [] (message_spec &s) { set_body (s, "mi", [] (wire_writer &w) { w.u32 (0); }); } },
  { "arrays nested 33 deep",
    [] (message_spec &s) {
      // D-Bus allows 32 nested arrays. The temporary string lasts until set_body returns, and
      // text_field has copied its text by then.
      set_body (s, nested ("a", 33, "y", "").c_str (), [] (wire_writer &w) { w.u32 (0); });
    } },
  { "structures nested 33 deep",
    [] (message_spec &s) {
      set_body (s, nested ("(", 33, "y", ")").c_str (), [] (wire_writer &w) {
        // All 33 structures start at the same offset, so aligning once serves for all of them, and
        // the single byte is the whole content.
        w.pad (8);
        w.u8 (1);
      });
    } },
};

class wire_broken : public testing::TestWithParam<std::tuple<broken_case, bool>>
{};

TEST_P (wire_broken, is_refused)
{
  const auto &[test_case, big] = GetParam ();
  // Starts from a fresh signal, so changes do not add up from case to case.
  message_spec spec = a_signal ();
  // Calling an empty std::function throws, so the cases that leave out change or mangle need these
  // checks.
  if (test_case.change)
    test_case.change (spec);
  std::string bytes = build (spec, big);
  if (test_case.mangle)
    test_case.mangle (bytes);
  parsed ours = parse (bytes);
  EXPECT_FALSE (ours.ok);
  // A refusal must not hand out a body, not even one read in part before the fault was found.
  EXPECT_FALSE (ours.body);
  if (!ours.ok)
    {
      // Callers can tell a malformed message from a failure of the connection by this code, so it
      // is the same for all faults.
      EXPECT_TRUE (g_error_matches (ours.error.get (), G_IO_ERROR, G_IO_ERROR_INVALID_DATA));
      EXPECT_TRUE (g_str_has_prefix (ours.error->message, "Invalid message: ")) << ours.error->message;
    }
}

INSTANTIATE_TEST_SUITE_P (cases, wire_broken, testing::Combine (testing::ValuesIn (broken_cases), testing::Bool ()),
                          [] (const auto &info) {
                            std::string name = std::get<0> (info.param).name;
                            std::replace_if (name.begin (), name.end (), [] (char c) { return !g_ascii_isalnum (c); }, '_');
                            return name + (std::get<1> (info.param) ? "_big" : "_little");
                          });


/* The body's text read straight from the bytes must be what GVariant's
 * printer makes of the same body (with the escapes of peer values), for
 * every type, in both byte orders, and whether or not the body was made. */
TEST (wire_message, body_text_is_gvariant_text)
{
  // Holds a reference to each value, since all of them are written in both byte orders further
  // down.
  std::vector<g_ref<GVariant>> bodies;
  const char *texts[] = {
    "(byte 0, byte 255, int16 -32768, int16 32767, uint16 65535, -2147483648, 2147483647)",
    "(uint32 4294967295, int64 -9223372036854775808, int64 9223372036854775807, uint64 18446744073709551615)",
    "(true, false, handle -1, handle 7, @o '/', @o '/a/b_c/D9', @g '', @g 'a{sv}(iu)')",
    "(0.0, -0.0, 1.0, -1.5, 0.1, 1e300, -2.5e-300, 123456789.0, 1e16, 1.7976931348623157e308)",
    "('', 'plain', \"it's\", 'a\"b', 'back\\\\slash', 'é ü ß 漢字 🙂', '\\u2028 \\u2029 \\u200b \\u00ad \\ue000 \\ufe0f')",
    "(@as [], @ay [], @a{sv} {}, @aay [], @a(iu) [], @av [], @ab [], @ad [], @ax [])",
    "([1, 2, 3], [uint32 1, 2], ['a', 'b'], [@o '/x', '/y'], [true, false], [0.5, 2.0], [handle 1, 2])",
    "(b'abc', b\"it's\", b'', b'\\001\\377\\n\\t\\\\ \"q\"', [byte 0x61, 0x00, 0x62], [byte 0x61, 0x62], @ay [0, 0])",
    "({'a': <1>, 'b': <'x'>, 'c': <@as []>}, {byte 1: 'one', 2: 'two'}, {@o '/p': {'k': <(1, 'v')>}})",
    "(<<<<int16 -3>>>>, <[<1>, <'a'>]>, <@a{sv} {}>, <{'k': <uint64 2>}>, <(byte 1, @o '/x')>, <b'z'>)",
    "(((1,),), [(1, 'a'), (2, 'b')], [[[1]], [], [[2, 3]]], [{'x': [1]}, {}], (1, (2, (3, (4, 'deep')))))",
    "([@a{ss} {}, {'k': 'v'}], [@as [], ['a']], {'e': @as []}, [[@ay [], b'x']])",
  };
  for (const char *text : texts)
    {
      g_unique<GError> error;
      GVariant *body = g_variant_parse (nullptr, text, nullptr, nullptr, out_ptr (error));
      ASSERT_NE (body, nullptr) << text << ": " << error->message;
      bodies.push_back (adopt_ref (body));
    }
  /* Strings no GVariant text can spell safely: controls, quotes of both
   * kinds, code points outside the basic plane, unassigned ones. */
  const char *raw[] = { "\x01\x07\x08\x0c\n\r\t\x0b\x1b[2J\x7f", "both ' and \"", "\\'\"\\",
                        "\xc2\x80\xc2\x9f\xe2\x80\xae\xe2\x81\xa6", "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\xf3\xa0\x80\x81",
                        "\xef\xbf\xbe\xef\xb7\x90\xcd\xb8", "\xe2\x80\xa8" "x" "\xe2\x80\xa9" };
  for (const char *text : raw)
    {
      // g_variant_new returns a floating reference while g_variant_parse returns a full one, hence
      // share_ref here and adopt_ref above.
      bodies.push_back (share_ref (g_variant_new ("(s)", text)));
      // The same text inside a variant, and below as a byte string, which go through other parts
      // of the printer than a plain string.
      bodies.push_back (share_ref (g_variant_new ("(v)", g_variant_new_string (text))));
      bodies.push_back (share_ref (g_variant_new ("(^ay)", text)));
    }
  // Values that are not finite, and numbers at the edges of how a double is printed: with an
  // exponent, the smallest above zero, and a whole number that must still read as a double.
  for (double value : { (double) NAN, (double) -NAN, (double) INFINITY, (double) -INFINITY, 1e21, 1e-7, 4.9406564584124654e-324, 100.0 })
    bodies.push_back (share_ref (g_variant_new ("(d)", value)));

  for (const g_ref<GVariant> &body : bodies)
    for (GDBusMessageByteOrder order : { G_DBUS_MESSAGE_BYTE_ORDER_LITTLE_ENDIAN, G_DBUS_MESSAGE_BYTE_ORDER_BIG_ENDIAN })
      {
        g_ref<GDBusMessage> message = adopt_ref (g_dbus_message_new_signal ("/p", "org.example.I", "S"));
        g_dbus_message_set_body (message.get (), body.get ());
        g_dbus_message_set_serial (message.get (), 1);
        g_dbus_message_set_byte_order (message.get (), order);
        gsize size = 0;
        g_unique<GError> error;
        g_text blob ((char *) g_dbus_message_to_blob (message.get (), &size, G_DBUS_CAPABILITY_FLAGS_UNIX_FD_PASSING,
                                                      out_ptr (error)));
        ASSERT_TRUE (blob) << error->message;
        g_unique<GString> expected (g_string_new (nullptr));
        // The expected text comes from the value itself and not from the bytes, so the two texts
        // are made independently.
        append_peer_value (expected.get (), body.get (), TRUE);
        SCOPED_TRACE (expected->str);

        wire_message checked;
        // Checks the bytes without making a body. checked refers to them, so blob has to outlive
        // it.
        ASSERT_TRUE (wire_check_message ((const guint8 *) blob.get (), size, checked, out_ptr (error)))
            << error->message;
        EXPECT_EQ (checked.body, nullptr);
        g_unique<GString> text (g_string_new (nullptr));
        wire_append_body_text (text.get (), checked);
        EXPECT_EQ (std::string (text->str), expected->str);
        // Still null after printing, which shows that the text came from the bytes and no GVariant
        // was made and kept along the way.
        EXPECT_EQ (checked.body, nullptr);
        /* Made on demand, it is the same value. */
        g_ref<GVariant> made = adopt_ref (wire_message_body (checked));
        ASSERT_TRUE (made);
        EXPECT_TRUE (g_variant_equal (made.get (), body.get ()));
      }
}


/* Replies one after the other whose header fields differ only in the
 * reply serial: each is read with its own, and a reply serial of 0 is
 * refused however alike the rest is. */
TEST (wire_message, alike_headers_keep_their_reply_serials)
{
  for (GDBusMessageByteOrder order : { G_DBUS_MESSAGE_BYTE_ORDER_LITTLE_ENDIAN, G_DBUS_MESSAGE_BYTE_ORDER_BIG_ENDIAN })
    {
      // Declared outside the inner loop because the bytes of the last reply are used again after
      // it.
      std::string last;
      // 5 and 6 differ in one byte; 70000 is 0x11170 and fills three, so a reader that kept an
      // earlier header's serial, or part of it, would be caught.
      for (guint32 reply_serial : { 5u, 6u, 70000u })
        {
          g_ref<GDBusMessage> call = adopt_ref (g_dbus_message_new_method_call (":1.9", "/p", "org.example.I", "M"));
          // Must come before the reply is made, which copies the call's serial into its reply
          // serial.
          g_dbus_message_set_serial (call.get (), reply_serial);
          g_ref<GDBusMessage> reply = adopt_ref (g_dbus_message_new_method_reply (call.get ()));
          g_dbus_message_set_destination (reply.get (), ":1.8");
          g_dbus_message_set_sender (reply.get (), ":1.9");
          g_dbus_message_set_body (reply.get (), g_variant_new ("(s)", "ok"));
          // The reply's own serial is none of the reply serials used, so mixing up the two would
          // show.
          g_dbus_message_set_serial (reply.get (), 3);
          g_dbus_message_set_byte_order (reply.get (), order);
          gsize size = 0;
          g_text blob ((char *) g_dbus_message_to_blob (reply.get (), &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr));
          ASSERT_TRUE (blob);
          last.assign (blob.get (), size);
          // Parses last and not a temporary, because destination and sender are read from the
          // message below.
          parsed ours = parse (last);
          ASSERT_TRUE (ours.ok) << ours.error->message;
          EXPECT_EQ (ours.message.reply_serial, reply_serial);
          EXPECT_STREQ (ours.message.destination, ":1.8");
          EXPECT_STREQ (ours.message.sender, ":1.9");
          EXPECT_EQ (printed (ours.body.get ()), "('ok',)");
        }
      /* The last one again with its reply serial (70000, the only such
       * bytes in the header) made 0. */
      const guint32 wanted = order == G_DBUS_MESSAGE_BYTE_ORDER_BIG_ENDIAN ? GUINT32_TO_BE (70000u) : GUINT32_TO_LE (70000u);
      // The search starts at 16 to pass over the fixed part of the header, where the lengths and
      // the message's own serial are.
      std::size_t at = last.find (std::string ((const char *) &wanted, 4), 16);
      ASSERT_NE (at, std::string::npos);
      // Four bytes for four, so lengths and padding stay valid and the zero serial is the one
      // thing wrong.
      last.replace (at, 4, std::string (4, '\0'));
      EXPECT_FALSE (parse (last).ok);
    }
}
}  // namespace
