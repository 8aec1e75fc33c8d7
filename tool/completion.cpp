/* Shell completion: the run of a request, the option position of the word
 * under the cursor, and the candidate listers that ask the bus. */
#include "completion.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <glib/gi18n.h>
#include <string>

#include "glib-compat.h"
#include "gutil.h"
#include "introspection-xml.h"
#include "object-path.h"
#include "object-walk.h"
#include "standard-output.h"
#include "terminal-text.h"
#include "walk-limits.h"

namespace {

/* The request this process serves, which owns every string of the split
 * line, and the argument vector handed to the command handler.  The
 * handler removes entries from the vector without freeing them, so the
 * vector is a copy of the request's; and it puts a string of its own in
 * the place of the program (modify_argv0_for_command) that only the
 * vector holds, so both stay until the process ends, past the static
 * destructors. */
struct completion_run
{
  completion_request request;
  std::vector<char *> words;
  /* Words the handler put in the vector in place of the request's. */
  std::vector<g_text> replacements;
};

completion_run &this_run ()
{
  static completion_run *const run = new completion_run; /* never destroyed, on purpose */
  return *run;
}

/* Introspects object_path and parses the reply, reporting failures on
 * standard error.  Returns nullptr after a failure. */
g_ref<GDBusNodeInfo> introspect_for_candidates (GDBusConnection *connection,
                                                const char *bus_name, const char *object_path)
{
  g_ref<GVariant> reply = adopt_ref (call_introspect_or_report (connection, bus_name, object_path));
  if (!reply)
    return nullptr;
  const char *xml = nullptr;
  g_variant_get (reply.get (), "(&s)", &xml);
  return adopt_ref (parse_introspection_xml_or_report (xml));
}

bool check_name_and_path (const char *bus_name, const char *object_path)
{
  if (!g_dbus_is_name (bus_name))
    {
      g_text storage;
      g_printerr (_("Error: %s is not a valid name\n"), terminal_safe (bus_name, storage));
      return false;
    }
  if (!g_variant_is_object_path (object_path))
    {
      /* A child's path is made of the name its parent's data gives it. */
      g_text storage;
      g_printerr (_("Error: %s is not a valid object path\n"), terminal_safe (object_path, storage));
      return false;
    }
  return true;
}

/* Adds the names that one of the bus's listing methods reports. */
bool add_bus_names (GDBusConnection *connection, const char *method, GHashTable *names)
{
  g_unique<GError> error;
  g_ref<GVariant> reply = adopt_ref (g_dbus_connection_call_sync (
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
      nullptr, G_VARIANT_TYPE ("(as)"), G_DBUS_CALL_FLAGS_NONE, TOOL_CALL_TIMEOUT_MS, nullptr,
      out_ptr (error)));
  if (!reply)
    {
      g_text storage;
      g_printerr (_("Error: %s\n"), terminal_safe_message (error->message, storage));
      return false;
    }

  g_ref<GVariant> listed = adopt_ref (g_variant_get_child_value (reply.get (), 0));
  g_unique<GVariantIter> iter (g_variant_iter_new (listed.get ()));
  const char *name = nullptr;
  while (g_variant_iter_loop (iter.get (), "&s", &name))
    if (!g_hash_table_contains (names, name))
      g_hash_table_add (names, g_strdup (name));
  return true;
}

}  // namespace

bool setup_completion_run (int *argc, char ***argv, char **completion_previous)
{
  completion_request request;
  if (!read_completion_request ((*argv)[2], (*argv)[3], request))
    return false;

  /* The shell reads every candidate at the end. */
  set_output_flush_each_print (false);
  /* A second request replaces the first: only the fuzz target makes one. */
  completion_run &run = this_run ();
  run.request = std::move (request);
  run.replacements.clear ();
  char **words = run.request.words.get ();
  run.words.assign (words, words + run.request.word_count + 1);
  *completion_previous = run.request.previous.release ();
  *argc = run.request.word_count;
  *argv = run.words.data ();
  return true;
}

const completion_cursor &completion_cursor_of_run ()
{
  return this_run ().request.cursor;
}

char *keep_completion_word (std::string_view word)
{
  std::vector<g_text> &replacements = this_run ().replacements;
  replacements.emplace_back (g_strndup (word.data (), word.size ()));
  return replacements.back ().get ();
}

completion_position read_completion_position (const option_table &table, int argc,
                                              const char *const *argv, const char *previous,
                                              const completion_cursor &cursor)
{
  completion_position position;
  /* The command's words, its command word standing where the parser has
   * the program; with an empty word at the cursor when it stands between
   * words, so that the line reads as it will once that word is typed. */
  std::vector<const char *> words (argv + 1, argv + argc);
  int at = cursor.word - 1;
  if (at < 1)
    at = -1; /* on the program or the command word */
  else if (cursor.between_words && at <= (int) words.size ())
    words.insert (words.begin () + at, "");
  else if (at >= (int) words.size ())
    at = -1;

  const command_line_reading line = read_command_line (table, (int) words.size (), words.data ());
  for (const option_use &use : line.options)
    if (use.word != at)
      position.given.push_back (use.entry);
  for (int word : line.positional)
    if (word != at)
      position.other_positional++;
  if (at < 0)
    return position;

  const char *current = words[at];
  if (cursor.equals_typed)
    {
      /* --name=VALUE with the cursor after the '=': a value, if the
       * option takes one. */
      position.value_attached = true;
      for (const option_use &use : line.options)
        if (use.word == at && use.value_word == at)
          {
            position.value_of = use.entry;
            position.value_empty = *use.value == '\0';
          }
      return position;
    }
  if (line.separator >= 0 && at > line.separator)
    {
      position.positional_word = true;
      position.after_separator = true;
      return position;
    }
  if (previous != nullptr)
    {
      /* The word before, read as the last option of a line that the
       * cursor's word ends: does it leave its value to that word? */
      const char *pair[] = { words[0], previous, current };
      const command_line_reading before = read_command_line (table, 3, pair);
      for (const option_use &use : before.options)
        if (use.word == 1 && use.value_word == 2)
          {
            position.value_of = use.entry;
            position.value_empty = *current == '\0';
            return position;
          }
    }
  if (current[0] == '-')
    position.option_word = true;
  else
    for (int word : line.positional)
      if (word == at)
        position.positional_word = true;
  return position;
}

bool value_has_candidates (const GOptionEntry *entry)
{
  switch (entry->arg)
    {
    case G_OPTION_ARG_INT:
    case G_OPTION_ARG_INT64:
    case G_OPTION_ARG_DOUBLE:
      return false;
    default:
      return !option_takes_no_value (entry);
    }
}

namespace {

bool contains (const std::vector<const GOptionEntry *> &entries, const GOptionEntry *entry)
{
  return std::find (entries.begin (), entries.end (), entry) != entries.end ();
}

bool any_given (const completion_position &position, const GOptionEntry *entries)
{
  for (const GOptionEntry *entry = entries; entry->long_name != nullptr; entry++)
    if (contains (position.given, entry))
      return true;
  return false;
}

void offer_option_candidate (completion_position &position, const char *long_name)
{
  if (position.value_attached)
    return;
  for (const char *offered : position.offered)
    if (std::strcmp (offered, long_name) == 0)
      return;
  position.offered.push_back (long_name);
  g_print ("--%s \n", long_name);
}

}  // namespace

void offer_remaining_options (const option_table &table, const GOptionEntry *endpoint_entries,
                              completion_position &position)
{
  const bool endpoint_given = any_given (position, endpoint_entries);
  for (const option_source &source : table)
    {
      if (source.entries == endpoint_entries && endpoint_given)
        continue;
      for (const GOptionEntry *entry = source.entries; entry->long_name != nullptr; entry++)
        if (!(entry->flags & G_OPTION_FLAG_HIDDEN) && !contains (position.given, entry))
          offer_option_candidate (position, entry->long_name);
    }
}

bool handler_context::value_wanted (const char *long_name) const
{
  return completion != nullptr && completion->value_of != nullptr && completion->value_empty
         && g_strcmp0 (completion->value_of->long_name, long_name) == 0;
}

bool handler_context::value_typed (const char *long_name) const
{
  return completion != nullptr && completion->value_of != nullptr && !completion->value_empty
         && g_strcmp0 (completion->value_of->long_name, long_name) == 0;
}

void handler_context::offer_option (const char *long_name) const
{
  offer_option_candidate (*completion, long_name);
}

void print_word_candidate (const char *word)
{
  g_print ("%s \n", word);
}

void list_bus_name_candidates (GDBusConnection *connection, gboolean include_unique_names)
{
  /* The names belong to the table only until they are taken out, sorted,
   * into an array that frees them. */
  g_ref<GHashTable> names = adopt_ref (g_hash_table_new (g_str_hash, g_str_equal));
  const bool listed = add_bus_names (connection, "ListNames", names.get ())
                      && add_bus_names (connection, "ListActivatableNames", names.get ());
  g_ref<GPtrArray> sorted = adopt_ref (g_hash_table_steal_all_keys (names.get ()));
  g_ptr_array_set_free_func (sorted.get (), g_free);
  if (!listed)
    return;

  /* The completing process's own name is gone by the time the
   * candidate is used. */
  const char *own_name = g_dbus_connection_get_unique_name (connection);
  g_ptr_array_sort_values (sorted.get (), (GCompareFunc) g_strcmp0);
  for (guint i = 0; i < sorted->len; i++)
    {
      const char *name = (const char *) g_ptr_array_index (sorted.get (), i);
      if ((!include_unique_names && name[0] == ':') || g_strcmp0 (name, own_name) == 0)
        continue;
      /* A peer at an address answers these lists itself, with any text. */
      g_text storage;
      print_word_candidate (terminal_safe (name, storage));
    }
}

namespace {

/* The output of the object-path lister: every object that has an
 * interface list, in walk order. */
class path_lister final : public walk_output
{
public:
  bool print_object (const walk_object &object) override
  {
    if (object.state == walk_state::failed)
      {
        report (object.error.c_str ());
        return false;
      }
    /* An empty interface list counts: the object is there. */
    if (object.record.node->interfaces != nullptr)
      print_word_candidate (object.record.path.c_str ());
    return true;
  }

  void print_child (const walk_object &parent, const GDBusNodeInfo &child, const walk_child_plan &plan,
                    walk_skip) override
  {
    if (plan.kind == walk_child_kind::invalid_path)
      report (invalid_child_line (parent, child).c_str ());
  }

  /* Candidates wait in the output buffer until the run ends or something
   * goes to standard error, which writes them first. */
  void report (const char *line) override { g_printerr ("%s", line); }
};

}  // namespace

walk_child_plan object_path_planner::plan_child (const walk_object &parent, const GDBusNodeInfo &child)
{
  walk_child_plan plan;
  /* The parser accepts a child node without a name; it names no object,
   * and formatting its absent name would be undefined. */
  if (child.path == nullptr)
    return plan;
  plan.path = join_child_path (parent.record.path, child.path);
  if (!g_variant_is_object_path (plan.path.c_str ()))
    {
      plan.kind = walk_child_kind::invalid_path;
      plan.path.clear ();
    }
  return plan;
}

std::string invalid_child_line (const walk_object &parent, const GDBusNodeInfo &child)
{
  /* A child's path is made of the name its parent's data gives it. */
  std::string invalid = join_child_path (parent.record.path, child.path);
  g_text storage;
  g_text line (g_strdup_printf (_("Error: %s is not a valid object path\n"), terminal_safe (invalid.c_str (), storage)));
  return line.get ();
}

void list_object_path_candidates (GDBusConnection *connection, const char *bus_name,
                                  const char *object_path, const walk_transport *transport)
{
  if (!check_name_and_path (bus_name, object_path))
    return;
  object_path_planner planner;
  path_lister lister;
  walk_settings settings{ connection, bus_name, &planner, &lister, COMPLETION_OBJECT_BUDGET,
                          COMPLETION_TIME_BUDGET_SECONDS };
  settings.transport = transport;
  run_object_walk (settings, object_path);
}

void list_member_candidates (GDBusConnection *connection, const char *bus_name,
                             const char *object_path, member_kinds kinds)
{
  const bool list_methods = ((unsigned) kinds & (unsigned) member_kinds::methods) != 0;
  const bool list_signals = ((unsigned) kinds & (unsigned) member_kinds::signals) != 0;
  if (!check_name_and_path (bus_name, object_path))
    return;
  g_ref<GDBusNodeInfo> node = introspect_for_candidates (connection, bus_name, object_path);
  if (!node || node->interfaces == nullptr)
    return;

  /* GIO's parser takes any text as a name, control characters included. */
  g_text interface_storage, member_storage;
  for (GDBusInterfaceInfo **iface = node->interfaces; *iface != nullptr; iface++)
    {
      const char *interface_name = terminal_safe ((*iface)->name, interface_storage);
      if (list_methods && (*iface)->methods != nullptr)
        for (GDBusMethodInfo **method = (*iface)->methods; *method != nullptr; method++)
          g_print ("%s.%s \n", interface_name, terminal_safe ((*method)->name, member_storage));
      if (list_signals && (*iface)->signals != nullptr)
        for (GDBusSignalInfo **signal = (*iface)->signals; *signal != nullptr; signal++)
          g_print ("%s.%s \n", interface_name, terminal_safe ((*signal)->name, member_storage));
    }
}

void list_property_candidates (GDBusConnection *connection, const char *bus_name,
                               const char *object_path, GDBusPropertyInfoFlags access)
{
  if (!check_name_and_path (bus_name, object_path))
    return;
  g_ref<GDBusNodeInfo> node = introspect_for_candidates (connection, bus_name, object_path);
  if (!node || node->interfaces == nullptr)
    return;

  g_text interface_storage, property_storage;
  for (GDBusInterfaceInfo **iface = node->interfaces; *iface != nullptr; iface++)
    {
      if ((*iface)->properties == nullptr)
        continue;
      const char *interface_name = terminal_safe ((*iface)->name, interface_storage);
      for (GDBusPropertyInfo **property = (*iface)->properties; *property != nullptr; property++)
        if (((*property)->flags & access) == access)
          g_print ("%s.%s \n", interface_name, terminal_safe ((*property)->name, property_storage));
    }
}

bool complete_destination_and_path (const handler_context &context, const char *dest,
                                    const char *object_path)
{
  if (context.value_wanted ("dest"))
    {
      list_bus_name_candidates (context.connection, FALSE);
      return true;
    }
  if (dest == nullptr)
    {
      context.offer_option ("dest");
      return true;
    }
  if (context.value_typed ("dest"))
    {
      list_bus_name_candidates (context.connection, dest[0] == ':');
      return true;
    }
  if (context.value_wanted ("object-path"))
    {
      list_object_path_candidates (context.connection, dest, "/");
      return true;
    }
  if (object_path == nullptr)
    {
      context.offer_option ("object-path");
      return true;
    }
  if (context.value_typed ("object-path"))
    {
      g_text parent (parent_object_path (object_path));
      list_object_path_candidates (context.connection, dest, parent.get ());
      return true;
    }
  return false;
}
