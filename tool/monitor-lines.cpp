/*
 * Turns a bus message, or a change of a name's owner, into one line of text or JSON at the end of
 * the caller's GString. The text form is written strictly left to right and leaves out fields the
 * message lacks, while the JSON form keeps them as null, so a consumer finds the same names each
 * time. Nothing here clears or writes out the buffer. The state carried between messages is the
 * clock text in message_formatter, which append_clock rewrites when the second changes, so one
 * formatter must not be used by two threads at once.
 */
#include "monitor-lines.h"

#include <cstring>
#include <ctime>

#include "json-value.h"
#include "string-append.h"
#include "terminal-text.h"

namespace {

/* A name or path of the message, made safe for the terminal unless the
 * checks it passed leave nothing to escape. */
void append_name (GString *line, const wire_message &message, const char *text)
{
  // The flag speaks for the names of the whole message, so the scan for characters to escape is
  // skipped and the bytes are copied as they are.
  if (message.names_checked)
    append_bytes (line, text, strlen (text));
  else
    append_terminal_safe (line, text);
}

/* "HH:MM:SS.uuuuuu" in local time; the conversion is made once a second. */
void append_clock (GString *line, message_formatter &formatter, gint64 wall_time_us)
{
  gint64 second = wall_time_us / G_USEC_PER_SEC;
  // The initial clock_second, G_MININT64, matches no real time, so the first message fills
  // clock_text before it is used.
  if (second != formatter.clock_second)
    {
      time_t t = (time_t) second;
      struct tm local;
      if (localtime_r (&t, &local) == nullptr
          || strftime (formatter.clock_text, sizeof formatter.clock_text, "%H:%M:%S", &local) == 0)
        g_strlcpy (formatter.clock_text, "??:??:??", sizeof formatter.clock_text);
      // Set after a failed conversion too, so the question marks stay for the rest of that second
      // instead of the conversion being tried again for each message.
      formatter.clock_second = second;
    }
  append_bytes (line, formatter.clock_text, strlen (formatter.clock_text));
  g_string_append_c (line, '.');
  append_decimal (line, (guint64) (wall_time_us % G_USEC_PER_SEC), 6);
}

/* "+0.318 ms" */
void append_reply_time (GString *line, gint64 reply_time_us)
{
  // The time must not be negative, since the casts to unsigned would turn it into a huge number.
  // 1234567 µs splits into 1234 and 567 and reads "+1234.567 ms".
  append_literal (line, " +");
  append_decimal (line, (guint64) (reply_time_us / 1000));
  g_string_append_c (line, '.');
  append_decimal (line, (guint64) (reply_time_us % 1000), 3);
  append_literal (line, " ms");
}

}  // namespace

void append_owner_line (GString *line, bool json, const char *name, const char *owner)
{
  if (json)
    {
      json_writer writer (line);
      writer.begin_object ();
      writer.member ("name");
      writer.string (name);
      writer.member ("owner");
      writer.string_or_null (owner);
      writer.end_object ();
      writer.end_line ();
    }
  else if (owner == nullptr)
    g_string_append_printf (line, "The name %s does not have an owner\n", name);
  else
    {
      // storage is declared outside the call so that text terminal_safe may place in it lives
      // until the printf has copied it.
      g_text storage;
      g_string_append_printf (line, "The name %s is owned by %s\n", name, terminal_safe (owner, storage));
    }
}

const char *message_type_word (wire_type type)
{
  switch (type)
    {
    case wire_type::method_call:
      return "call";
    case wire_type::method_return:
      return "return";
    case wire_type::error:
      return "error";
    case wire_type::signal:
      return "signal";
    default:
      return "invalid";
    }
}

void append_message_line (GString *line, message_formatter &formatter, const wire_message &message,
                          gint64 reply_time_us)
{
  append_clock (line, formatter, message.wall_time_us);
  /* The type word in a column of six. */
  const char *type_word = message_type_word (message.type);
  const gsize type_length = strlen (type_word);
  g_string_append_c (line, ' ');
  append_bytes (line, type_word, type_length);
  // Pads so that the sender starts seven columns after the type word does: "call" gets 7 - 4 = 3
  // spaces, "signal" gets 1. "invalid" is longer than the column and still gets one space, which
  // also keeps the unsigned subtraction from reaching zero or wrapping.
  append_bytes (line, "       ", type_length < 6 ? 7 - type_length : 1);
  append_name (line, message, message.sender != nullptr ? message.sender : "?");
  if (formatter.utf8_arrow)
    append_literal (line, " \u2192 ");
  else
    append_literal (line, " -> ");
  append_name (line, message, message.destination != nullptr ? message.destination : "*");
  append_literal (line, " #");
  append_decimal (line, message.serial);

  const bool reply = message.type == wire_type::method_return || message.type == wire_type::error;
  if (reply)
    {
      append_literal (line, " re #");
      append_decimal (line, message.reply_serial);
      // Zero is a real measurement and is printed as such; only a negative value, meaning the call
      // was not seen, leaves the time out.
      if (reply_time_us >= 0)
        append_reply_time (line, reply_time_us);
    }
  if (message.path != nullptr)
    {
      g_string_append_c (line, ' ');
      append_name (line, message, message.path);
    }
  if (message.member != nullptr)
    {
      g_string_append_c (line, ' ');
      if (message.interface != nullptr)
        {
          append_name (line, message, message.interface);
          g_string_append_c (line, '.');
        }
      append_name (line, message, message.member);
    }
  if (message.error_name != nullptr)
    {
      g_string_append_c (line, ' ');
      append_name (line, message, message.error_name);
    }
  g_string_append_c (line, ' ');
  wire_append_body_text (line, message);
  g_string_append_c (line, '\n');
}

/* The JSON needs nothing kept from the message before. */
void append_message_json (GString *line, message_formatter &, const wire_message &message,
                          gint64 reply_time_us)
{
  json_writer writer (line);
  const bool reply = message.type == wire_type::method_return || message.type == wire_type::error;
  writer.begin_object ();
  writer.member ("time_us");
  writer.integer (message.wall_time_us);
  writer.member ("monotonic_us");
  writer.integer (message.monotonic_time_us);
  writer.member ("message_type");
  writer.string (message_type_word (message.type));
  writer.member ("sender");
  writer.string_or_null (message.sender);
  writer.member ("destination");
  writer.string_or_null (message.destination);
  writer.member ("serial");
  writer.integer (message.serial);
  writer.member ("reply_serial");
  // The type decides, not the stored number, so a call or signal gets null here whatever its
  // reply_serial holds.
  if (reply)
    writer.integer (message.reply_serial);
  else
    writer.null ();
  writer.member ("reply_time_us");
  if (reply && reply_time_us >= 0)
    writer.integer (reply_time_us);
  else
    writer.null ();
  const struct
  {
    const char *member;
    const char *value;
  } names[] = {
    { "path", message.path },
    { "interface", message.interface },
    { "member", message.member },
    { "error_name", message.error_name },
  };
  for (const auto &name : names)
    {
      writer.member (name.member);
      writer.string_or_null (name.value);
    }
  // The body's members go into the object that is still open, so this has to come before
  // end_object.
  write_body_members (writer, message.body);
  writer.end_object ();
  writer.end_line ();
}
