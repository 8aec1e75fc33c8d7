/* The sink of introspect --json: JSON Lines on standard output, one
 * document per node that the outline would show, in the outline's order,
 * each written as soon as it is ready:
 *
 *   {"path": P, "parent": P of the enclosing node or null,
 *    "fetched": true for an object fetched from the bus, false for a node
 *               shown as its parent's data describes it,
 *    "annotations": [{"name", "value"}],
 *    "interfaces": [{"name", "annotations",
 *                    "methods": [{"name", "in": [ARG], "out": [ARG], "annotations"}],
 *                    "signals": [{"name", "args": [ARG], "annotations"}],
 *                    "properties": [{"name", "type", "access", "value", "annotations"}]}]}
 *   ARG: {"name" (null for none), "type", "annotations"}
 *
 * P is the node's object path, or, when its name makes none, the name as
 * the parent's data gives it (null for a node without a name).  "access" is
 * "read", "write" or "readwrite"; "value" is a typed value (json-value.h),
 * left out when there is none.  An annotation with annotations of its own
 * has them as "annotations" too.  In only-properties mode interfaces
 * without properties are left out, and the others have no "methods" and
 * no "signals".  An object whose fetch failed has empty lists, "fetched":
 * false and "error": its report (also written to standard error).  Notes go
 * to standard error: standard output carries only JSON. */
#pragma once

#include <string>
#include <vector>

#include "introspection-fetch.h"
#include "json-value.h"
#include "standard-output.h"

class introspection_json_writer final : public introspect_sink
{
public:
  explicit introspection_json_writer (bool only_properties) : only_properties_ (only_properties) {}

  bool print_object (const walk_object &object) override;
  void print_child (const walk_object &parent, const GDBusNodeInfo &child, const walk_child_plan &plan,
                    walk_skip skip) override;
  void print_closing (const walk_object &object) override;
  void report (const char *line) override;
  void flush () override;

private:
  /* An object whose children and closing are still to come. */
  struct open_object
  {
    std::string path;
    /* Of its data, which its children shown from data come from. */
    bool argument_names_made_up;
  };

  /* The JSON of an interface that its definition alone decides, shared by
   * the lines of the objects with the same definition. */
  struct interface_parts
  {
    g_ref<GDBusInterfaceInfo> definition;
    bool argument_names_made_up = false;
    /* Their JSON text. */
    std::string annotations;
    std::string methods;
    std::string signals;
    /* One for each property. */
    std::vector<std::string> property_annotations;
  };

  const interface_parts &parts_of (const GDBusInterfaceInfo &interface, bool argument_names_made_up);
  void write_interface (json_writer &writer, const GDBusInterfaceInfo &interface, GHashTable *values,
                        bool argument_names_made_up);
  /* The "path" of the node whose children come next, or nullptr at the
   * top. */
  const char *enclosing_path () const;
  /* A node shown from data, then the nodes nested inside it. */
  void write_from_data (const GDBusNodeInfo &node, const char *parent, bool argument_names_made_up);
  /* One line; node is nullptr for an object that failed, values nullptr
   * for a node without values. */
  void write_line (const char *path, const char *parent, bool fetched, const GDBusNodeInfo *node,
                   const g_ref<GHashTable> *values, bool argument_names_made_up, const char *error);

  bool only_properties_;
  /* Outermost first. */
  std::vector<open_object> open_objects_;
  /* The definitions kept (the oldest replaced first once the limit is
   * reached), and one too large to keep, for the line being built. */
  std::vector<interface_parts> known_interfaces_;
  std::size_t next_replaced_ = 0;
  interface_parts scratch_interface_;
  gathered_output out_{ true };
};
