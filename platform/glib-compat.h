/* Functions of newer GLib releases that the code uses, supplied with the
 * same semantics when the installed GLib predates them. */
#pragma once

#include <glib.h>
#include <string.h>

#if !GLIB_CHECK_VERSION(2, 76, 0)
/* Frees the GString and returns its buffer; the caller owns the text. */
static inline gchar *g_string_free_and_steal (GString *string)
{
  return g_string_free (string, FALSE);
}

/* Takes every key out of the table into a new array.  The table is left
 * empty; its values are destroyed as by g_hash_table_remove_all, its keys
 * are not: they belong to the array.
 *
 * Before 2.76 GLib offers no way to reach a table's key destroy function,
 * which GLib's own function hands to the array, so this one serves only
 * tables made without one (the array then has no free function either,
 * as with GLib's): a table that frees its keys would free them here while
 * the array still holds them.  A caller whose keys need freeing sets the
 * free function on the array. */
GPtrArray *g_hash_table_steal_all_keys (GHashTable *hash_table);
#endif

#if !GLIB_CHECK_VERSION(2, 76, 0)
/* Sorts the array with a compare function that receives the elements
 * themselves, not pointers to them. */
typedef struct
{
  GCompareFunc compare;
} busquill_sort_values_data;

static inline gint busquill_sort_values_trampoline (gconstpointer a, gconstpointer b,
                                                    gpointer user_data)
{
  const busquill_sort_values_data *data = (const busquill_sort_values_data *) user_data;
  return data->compare (*(gconstpointer const *) a, *(gconstpointer const *) b);
}

static inline void g_ptr_array_sort_values (GPtrArray *array, GCompareFunc compare_func)
{
  busquill_sort_values_data data = { compare_func };
  g_ptr_array_sort_with_data (array, busquill_sort_values_trampoline, &data);
}
#endif

#if !GLIB_CHECK_VERSION(2, 84, 0)
/* Initialises a builder that lives on the stack, for a type that lives at
 * least as long as the builder (a static type string). */
static inline void g_variant_builder_init_static (GVariantBuilder *builder,
                                                  const GVariantType *type)
{
  g_variant_builder_init (builder, type);
}
#endif
