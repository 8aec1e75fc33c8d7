/* The command front end: argument-vector rewriting, the general help and the
 * steps that every command handler shares. */
#pragma once

#include <gio/gio.h>

#include "commands.h"
#include "gutil.h"
#include "tool-assert.h"
#include "tool-call-timeout.h"

/* Removes entry num of the argument vector, moving the later entries (and
 * the terminating NULL) one place down.  The removed string is not freed. */
void remove_arg (int num, int *argc, char ***argv);

/* Drops the command word from argv and makes argv[0] "<program> <command>",
 * so that option parsing and help texts name the command. */
void modify_argv0_for_command (int *argc, char ***argv, const char *command);

/* Prints the list of commands, on standard output or standard error. */
void show_command_overview (int *argc, char ***argv, gboolean use_stdout);

struct completion_position;

/* What a handler's work step gets from the shared steps. */
struct handler_context
{
  int *argc;
  char ***argv;
  GDBusConnection *connection;
  gboolean completion_mode;
  /* In a completion run, what the word under the cursor is; else nullptr. */
  completion_position *completion;

  /* Whether the word under the cursor is the value of the option with
   * this long name, with nothing of it typed yet ("--dest ", "-d ",
   * "--dest=") or partly typed ("-d org.ex", "--dest=org.ex"). */
  bool value_wanted (const char *long_name) const;
  bool value_typed (const char *long_name) const;
  /* Prints the option with this long name as a candidate, "--NAME \n",
   * unless it was offered already or only values are wanted. */
  void offer_option (const char *long_name) const;
};

/* The particulars of one command: its options, its work and its
 * completion.  The command table (commands.h) names it beside its word;
 * run_command_handler supplies the shared steps. */
struct command_handler
{
  const GOptionEntry *entries;
  const char *parameter_string; /* untranslated, or nullptr */
  const char *summary;          /* untranslated */
  /* Whether the connection must be a message-bus connection; asked after
   * option parsing.  nullptr means always. */
  bool (*require_message_bus) ();
  /* The command's own work, in a normal run... */
  bool (*work) (handler_context &context);
  /* ...and its candidates, in a completion run. */
  void (*complete) (const handler_context &context);
  /* Checks of the option values that need no connection, made in a
   * normal run after parsing and before connecting; prints the error and
   * returns false when one fails.  nullptr: none. */
  bool (*check_options) () = nullptr;
  /* Whether the work opens its own connection to the endpoint, asked in a
   * normal run after check_options: then no connection is opened for it
   * (context.connection is nullptr), so that the bus never sees two
   * connections of the process at once.  The work reports a connection
   * failure itself.  nullptr means never. */
  bool (*connects_itself) () = nullptr;
};

/* Runs the shared steps of a command around its handler's work: rewrite
 * argv[0] with the command's word, build and parse the option context
 * with the connection group, open the connection, work (or complete),
 * release the connection, the context and every string the options were
 * given.  Returns whether the command succeeded. */
bool run_command_handler (const command_entry &command, int *argc, char ***argv,
                          gboolean completion_mode, const char *completion_previous);

/* The checks of a --dest value: given, and a valid bus name (unique or
 * well-known).  Prints the error and returns false when one fails. */
bool check_destination (const char *dest);

/* The checks of an --object-path value: given, and a valid object path.
 * Prints the error and returns false when one fails. */
bool check_object_path (const char *object_path);

/* The same for a value that may be absent. */
bool check_optional_object_path (const char *object_path);

/* Splits "interface.member" at its last dot into two new strings.
 * Returns false, setting neither, when the value has no dot. */
bool split_at_last_dot (const char *value, g_text &interface_name, g_text &member_name);

/* Splits a --property value, "INTERFACE.PROPERTY", into its two names.
 * Prints the error and returns false when it has no dot or either name is
 * not valid. */
bool check_property_name (const char *value, g_text &interface_name, g_text &property_name);

/* The checks of a --timeout value in seconds: -1 (the default, GIO's own
 * time-out) or more.  Prints the error and returns false otherwise. */
bool check_timeout (gint seconds);

/* The --timeout seconds as GIO's milliseconds. */
gint timeout_milliseconds (gint seconds);

/* How long the introspection that comes before a call with a --timeout
 * (call_timeout_ms, GIO's milliseconds) may wait: the tool's own
 * time-out, or a shorter --timeout, so that a run never waits more than
 * twice the --timeout. */
int introspection_timeout_ms (gint call_timeout_ms);
