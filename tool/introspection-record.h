/* One object of an introspect run as the fetch step hands it to the
 * printer: plain data, with no connection behind it. */
#pragma once

#include <cstddef>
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

/* The number of entries of a list in introspection data, which ends at an
 * absent entry; an absent list has none. */
template <typename T> std::size_t list_length (T *const *list)
{
  std::size_t n = 0;
  while (list != nullptr && list[n] != nullptr)
    n++;
  return n;
}

/* How a property's access is spelt: the outline's word or the JSON value. */
enum class access_spelling
{
  outline, /* "readonly", "writeonly", "readwrite" */
  json,    /* "read", "write", "readwrite" */
};

/* The word for a property's access, or nullptr for flags that give none. */
inline const char *property_access_word (GDBusPropertyInfoFlags flags, access_spelling spelling)
{
  static constexpr const char *words[][2] = {
    { "readonly", "read" }, { "writeonly", "write" }, { "readwrite", "readwrite" }
  };
  int access;
  switch ((unsigned) flags)
    {
    case G_DBUS_PROPERTY_INFO_FLAGS_READABLE:
      access = 0;
      break;
    case G_DBUS_PROPERTY_INFO_FLAGS_WRITABLE:
      access = 1;
      break;
    case G_DBUS_PROPERTY_INFO_FLAGS_READABLE | G_DBUS_PROPERTY_INFO_FLAGS_WRITABLE:
      access = 2;
      break;
    default:
      return nullptr;
    }
  return words[access][spelling == access_spelling::json ? 1 : 0];
}

/* A table for property_values: names are owned copies, values references. */
inline GHashTable *new_property_values ()
{
  return g_hash_table_new_full (g_str_hash, g_str_equal, g_free, (GDestroyNotify) g_variant_unref);
}
