/* The tree command: the object paths of a peer below a path, drawn as a
 * tree on a terminal and one path per line for programs; without --dest,
 * the tree of every well-known name on the bus. */
#include <algorithm>
#include <cstdio>
#include <glib/gi18n.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "commands.h"
#include "completion.h"
#include "front-end.h"
#include "gutil.h"
#include "json-value.h"
#include "object-walk.h"
#include "standard-output.h"
#include "terminal-text.h"
#include "walk-limits.h"

namespace {

char *tree_dest = nullptr;
char *tree_object_path = nullptr;
gboolean tree_json = FALSE;

const GOptionEntry tree_entries[] = {
  { "dest", 'd', 0, G_OPTION_ARG_STRING, &tree_dest,
    N_("Destination name to show the tree of (default: every well-known name)"), nullptr },
  { "object-path", 'o', 0, G_OPTION_ARG_STRING, &tree_object_path, N_("Object path to start from (default: /)"),
    nullptr },
  { "json", 0, 0, G_OPTION_ARG_NONE, &tree_json, N_("Print JSON lines"), nullptr },
  {}
};

/* How the tree is written. */
enum class tree_style
{
  paths, /* one path per line (after the name, without --dest) */
  drawn, /* a tree of lines with connectors, for a person */
  json,  /* a JSON line per object */
};

/* The pieces of a drawn line before an object's path: for its own place
 * (a sibling follows, or it is the last) and for the places of its
 * descendants (a line goes on down beside them, or not). */
struct connectors
{
  const char *branch;
  const char *last_branch;
  const char *through;
  const char *past;
};

constexpr connectors utf8_connectors = { "├─", "└─", "│ ", "  " };
constexpr connectors ascii_connectors = { "|-", "`-", "| ", "  " };

void complete_tree (const handler_context &context)
{
  if (complete_destination_and_path (context, tree_dest, tree_object_path))
    return;
  if (!tree_json)
    context.offer_option ("json");
}

/* An open object of a drawn tree: the prefix of its children's lines, and
 * which of its children the output has come to. */
struct tree_frame
{
  std::string prefix;
  std::size_t next_child = 0;
  /* The last child that will be drawn, as far as its data tells. */
  std::size_t last_drawn = 0;
};

/* The output of a tree's walk, whose children are those the object-path
 * lister of completion follows (object_path_planner), so both make the
 * same calls: every object it comes to is a line, whether it has
 * interfaces or not, and whether its own data could be had or not (its
 * parent names it). */
class tree_writer final : public walk_output
{
public:
  tree_writer (tree_style style, const connectors &drawing, const char *dest, bool named_lines,
               bool write_while_waiting)
    : style_ (style), drawing_ (drawing), dest_ (dest), named_lines_ (named_lines),
      write_while_waiting_ (write_while_waiting)
  {
  }

  bool print_object (const walk_object &object) override
  {
    const bool fetched = object.state == walk_state::fetched;
    /* The first object failing leaves nothing to show but why. */
    if (object.level == 0 && !fetched && style_ != tree_style::json)
      {
        report (object.error.c_str ());
        return false;
      }
    write_line (object);
    if (!fetched)
      {
        report (object.error.c_str ());
        return false;
      }
    if (style_ == tree_style::drawn)
      open_frame (object);
    else
      parents_.push_back (object.record.path);
    return true;
  }

  void print_child (const walk_object &parent, const GDBusNodeInfo &child, const walk_child_plan &plan,
                    walk_skip) override
  {
    if (style_ == tree_style::drawn)
      frames_.back ().next_child++;
    if (plan.kind == walk_child_kind::invalid_path)
      report (invalid_child_line (parent, child).c_str ());
  }

  void print_closing (const walk_object &) override
  {
    if (style_ == tree_style::drawn)
      frames_.pop_back ();
    else
      parents_.pop_back ();
  }

  void report (const char *line) override { out_.report (line); }
  /* A person sees the tree grow while the walk waits for the peer; a
   * program reading a pipe gets it in large writes (a write each time the
   * walk waited made the walk a third slower), and whatever is written
   * to standard error still comes after what was printed before it. */
  void flush () override
  {
    if (write_while_waiting_)
      out_.flush ();
  }
  void finish () { out_.flush (); }

private:
  void write_line (const walk_object &object)
  {
    GString *text = out_.text ();
    const char *path = object.record.path.c_str ();
    switch (style_)
      {
      case tree_style::paths:
        if (named_lines_)
          g_string_append_printf (text, "%s ", dest_);
        g_string_append_printf (text, "%s\n", path);
        break;
      case tree_style::drawn:
        if (object.level > 0)
          {
            tree_frame &parent = frames_.back ();
            const bool last = parent.next_child++ >= parent.last_drawn;
            g_string_append (text, parent.prefix.c_str ());
            g_string_append (text, last ? drawing_.last_branch : drawing_.branch);
            child_prefix_ = parent.prefix + (last ? drawing_.past : drawing_.through);
          }
        g_string_append_printf (text, "%s\n", path);
        break;
      case tree_style::json:
        write_json_line (object);
        break;
      }
    out_.written ();
  }

  void write_json_line (const walk_object &object)
  {
    json_writer writer (out_.text ());
    writer.begin_object ();
    writer.member ("name");
    writer.string (dest_);
    writer.member ("path");
    writer.string (object.record.path);
    writer.member ("parent");
    writer.string_or_null (parents_.empty () ? nullptr : parents_.back ().c_str ());
    if (object.state != walk_state::fetched)
      {
        writer.member ("error");
        writer.string (object.error_message);
      }
    writer.end_object ();
    writer.end_line ();
  }

  /* The children of a drawn object: the last of them that will be drawn
   * is the last that its data names by a path the walk will follow (one
   * within the depth limit, not its own, not a sibling's before it).  Only
   * a walk cut short by its budget, or a path that an earlier sibling's
   * own children took first, draws a branch with nothing after it. */
  void open_frame (const walk_object &object)
  {
    tree_frame frame;
    frame.prefix = object.level > 0 ? std::move (child_prefix_) : std::string ();
    /* The children followed, by name (below one parent a name gives one
     * path), sorted so that each name's first place comes first: a set
     * of their paths would hold a copy of every path of a peer with a
     * million children. */
    GDBusNodeInfo *const *children = object.record.node->nodes;
    std::vector<std::pair<std::string_view, std::size_t>> followed;
    for (std::size_t i = 0; children != nullptr && children[i] != nullptr; i++)
      {
        std::string path = planner_.plan_child (object, *children[i]).path;
        if (!path.empty () && path != object.record.path && !beyond_depth_limit (path.c_str (), object.level))
          followed.emplace_back (children[i]->path, i);
      }
    std::sort (followed.begin (), followed.end ());
    for (std::size_t k = 0; k < followed.size (); k++)
      if (k == 0 || followed[k].first != followed[k - 1].first)
        frame.last_drawn = std::max (frame.last_drawn, followed[k].second);
    frames_.push_back (std::move (frame));
  }

  object_path_planner planner_;
  tree_style style_;
  const connectors &drawing_;
  const char *dest_;
  /* Without --dest, each path follows the name whose tree it is. */
  bool named_lines_;
  bool write_while_waiting_;
  gathered_output out_{ style_ == tree_style::json };
  /* Drawn: the open objects; otherwise their paths. */
  std::vector<tree_frame> frames_;
  std::vector<std::string> parents_;
  std::string child_prefix_;
};

/* Frees one of the lists of a node's data and what it holds: GDBus reads
 * NULL as an empty list. */
template <typename T> void free_list (T **&list, void (*unref) (T *))
{
  if (list == nullptr)
    return;
  for (T **item = list; *item != nullptr; item++)
    unref (*item);
  g_free (list);
  list = nullptr;
}

/* Keeps of a node's data only its children, and theirs: its interfaces
 * and annotations go, and so do the lists that are left empty, its own
 * and its inline children's.  A child of an object with many is a few
 * bytes of name, and its three empty lists took more than the rest of
 * it. */
void keep_children_only (GDBusNodeInfo *node)
{
  free_list (node->interfaces, g_dbus_interface_info_unref);
  free_list (node->annotations, g_dbus_annotation_info_unref);
  for (GDBusNodeInfo **child = node->nodes; child != nullptr && *child != nullptr; child++)
    keep_children_only (*child);
  if (node->nodes != nullptr && node->nodes[0] == nullptr)
    free_list (node->nodes, g_dbus_node_info_unref);
}

/* The children of the path walk; the tree shows paths only, so an
 * object's data is cut down to its children as soon as it is in: the walk
 * holds many objects fetched ahead of the output, and their interfaces
 * are most of what they take. */
struct tree_planner final : walk_planner
{
  walk_child_plan plan_child (const walk_object &parent, const GDBusNodeInfo &child) override
  {
    return paths.plan_child (parent, child);
  }
  void introspected (walk_scheduler &, walk_object &object) override
  {
    if (object.record.node)
      keep_children_only (object.record.node.get ());
  }

  object_path_planner paths;
};

/* Draws or lists the tree of dest below object_path.  Returns whether its
 * first object was had and the connection stayed open. */
bool write_tree (GDBusConnection *connection, const char *dest, const char *object_path, tree_style style,
                 const connectors &drawing, bool named_lines)
{
  tree_writer writer (style, drawing, dest, named_lines, isatty (fileno (stdout)));
  tree_planner planner;
  walk_settings settings{ connection, dest, &planner, &writer, INTROSPECT_OBJECT_BUDGET };
  /* A listed name is walked as it is; a service that has gone meanwhile
   * is not started again for it. */
  if (named_lines)
    settings.call_flags = G_DBUS_CALL_FLAGS_NO_AUTO_START;
  walk_outcome outcome = run_object_walk (settings, object_path);
  writer.finish ();
  return outcome.first_fetched && !outcome.connection_lost;
}

/* The well-known names that ListNames reports, sorted in byte order. */
bool list_well_known_names (GDBusConnection *connection, std::vector<std::string> &names)
{
  g_unique<GError> error;
  g_ref<GVariant> reply = adopt_ref (g_dbus_connection_call_sync (
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", nullptr,
      G_VARIANT_TYPE ("(as)"), G_DBUS_CALL_FLAGS_NONE, TOOL_CALL_TIMEOUT_MS, nullptr, out_ptr (error)));
  if (!reply)
    {
      print_error (error.get ());
      return false;
    }
  g_ref<GVariant> listed = adopt_ref (g_variant_get_child_value (reply.get (), 0));
  GVariantIter iter;
  g_variant_iter_init (&iter, listed.get ());
  const char *name = nullptr;
  while (g_variant_iter_next (&iter, "&s", &name))
    if (name[0] != ':')
      names.push_back (name);
  std::sort (names.begin (), names.end ());
  return true;
}

bool tree_work (handler_context &context)
{
  if (tree_dest != nullptr && !check_destination (tree_dest))
    return false;
  if (!check_optional_object_path (tree_object_path))
    return false;
  const char *object_path = tree_object_path != nullptr ? tree_object_path : "/";

  tree_style style = tree_style::paths;
  if (tree_json)
    style = tree_style::json;
  else if (isatty (fileno (stdout)))
    style = tree_style::drawn;
  const connectors &drawing = g_get_charset (nullptr) ? utf8_connectors : ascii_connectors;

  if (tree_dest != nullptr)
    return write_tree (context.connection, tree_dest, object_path, style, drawing, false);

  std::vector<std::string> names;
  if (!list_well_known_names (context.connection, names))
    return false;
  bool succeeded = true;
  bool first = true;
  for (const std::string &name : names)
    {
      if (output_failed ())
        return false;
      if (!g_dbus_is_name (name.c_str ()))
        {
          g_text storage;
          g_printerr (_("Error: %s is not a valid bus name\n"), terminal_safe (name.c_str (), storage));
          succeeded = false;
          continue;
        }
      if (style == tree_style::drawn)
        g_print ("%s%s:\n", first ? "" : "\n", name.c_str ());
      first = false;
      if (!write_tree (context.connection, name.c_str (), object_path, style, drawing, true))
        {
          succeeded = false;
          if (g_dbus_connection_is_closed (context.connection))
            return false;
        }
    }
  return succeeded;
}

}  // namespace

const command_handler tree_command = {
  tree_entries, nullptr, N_("Show the object paths of a remote service as a tree."),
  nullptr, tree_work, complete_tree,
};
