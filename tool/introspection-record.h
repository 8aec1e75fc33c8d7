/* One object of an introspect run as the fetch step hands it to the
 * printer: plain data, with no connection behind it. */
#pragma once

#include <gio/gio.h>
#include <string>
#include <vector>

#include "gutil.h"

struct introspection_record
{
  /* The object path that was asked for. */
  std::string path;
  /* Its introspection data as parsed. */
  g_ref<GDBusNodeInfo> node;
  /* Whether every argument name of the form "arg_N" in node (its children
   * included) was made up by the parser for an argument without a name
   * (parse_introspection_xml). */
  bool argument_names_made_up = false;
  /* One table per entry of node->interfaces, in the same order, from
   * property name to current value; empty where no value was fetched. */
  std::vector<g_ref<GHashTable>> property_values;
};

/* A table for property_values: names are owned copies, values references. */
inline GHashTable *new_property_values ()
{
  return g_hash_table_new_full (g_str_hash, g_str_equal, g_free, (GDestroyNotify) g_variant_unref);
}
