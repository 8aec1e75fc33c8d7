/* The lines of the bus-wide monitor, one per message, made from the
 * message as it was read (wire_message) and appended to a buffer that is
 * kept from message to message.
 *
 *   14:03:07.512019 call   :1.42 → org.example.Calc #5 /org/example/Calc org.example.Calc.Add (2, 3)
 *   14:03:07.512338 return :1.43 → :1.42 #9 re #5 +0.319 ms (5,)
 *   14:03:07.513002 error  :1.43 → :1.42 #10 re #6 +0.210 ms org.example.Error.Overflow ('too big',)
 *   14:03:07.513120 signal :1.43 → * #11 /org/example/Calc org.example.Calc.Changed (5,)
 *
 * The local time to the microsecond, the type, sender → destination ("*"
 * for a signal to everyone), the serial, for a return or an error the
 * serial of its call and, when the monitor saw the call, the time since,
 * then the path and interface.member of a call or signal, or the name of
 * an error, then the body as GVariant text with types.  Every name and
 * value is made safe for the terminal. */
#pragma once

#include <glib.h>

#include "gutil.h"
#include "wire-connection.h"

/* What makes the lines, kept from one message to the next; for one thread
 * at a time. */
struct message_formatter
{
  /* "→" in a UTF-8 locale, "->" elsewhere. */
  bool utf8_arrow = true;
  /* The local time of the last second formatted, "HH:MM:SS". */
  gint64 clock_second = G_MININT64;
  char clock_text[16] = "";
};

/* reply_time_us: for a return or an error, the time since its call, or -1
 * when the call was not seen. */
void append_message_line (GString *line, message_formatter &formatter, const wire_message &message,
                          gint64 reply_time_us);

/* The same as one JSON line: {"time_us", "monotonic_us", "message_type",
 * "sender", "destination", "serial", "reply_serial", "reply_time_us",
 * "path", "interface", "member", "error_name", "type", "data"}, null where
 * the message has no such field.  Names are written exactly as they came. */
void append_message_json (GString *line, message_formatter &formatter, const wire_message &message,
                          gint64 reply_time_us);

/* "The name NAME is owned by OWNER" or "The name NAME does not have an
 * owner" (owner nullptr), or {"name": NAME, "owner": OWNER or null}, with
 * the newline: the lines of a change of owner. */
void append_owner_line (GString *line, bool json, const char *name, const char *owner);

/* The word of a message type: "call", "return", "error", "signal". */
const char *message_type_word (wire_type type);
