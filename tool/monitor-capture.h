/* The capture file of the bus-wide monitor (--pcap): a libpcap file of
 * link type DBUS (231), one record per message holding its bytes as they
 * came in D-Bus wire format and the time it was read.  tshark and
 * Wireshark decode it. */
#pragma once

#include <glib.h>

#include "wire-connection.h"

struct monitor_capture;

/* Opens path for writing ("-": standard output); what is written goes
 * out at least every 100 ms, from a thread of the capture's own.  Returns nullptr with
 * error set when it cannot. */
monitor_capture *monitor_capture_open (const char *path, GError **error);
/* Appends the message.  Returns false once a write has failed. */
bool monitor_capture_write (monitor_capture *capture, const wire_message &message);
/* Writes out what is buffered; false when a write failed. */
bool monitor_capture_flush (monitor_capture *capture);
/* Whether a write has been under way for stall_us or more. */
bool monitor_capture_stalled (monitor_capture *capture, gint64 stall_us);
/* Flushes and closes; false when a write failed. */
bool monitor_capture_close (monitor_capture *capture);
