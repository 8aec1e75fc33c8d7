/* Out-of-line parts of the GLib compatibility functions. */
#include "glib-compat.h"

#if !GLIB_CHECK_VERSION(2, 76, 0)
GPtrArray *g_hash_table_steal_all_keys (GHashTable *hash_table)
{
  g_return_val_if_fail (hash_table != NULL, NULL);

  GPtrArray *keys = g_ptr_array_sized_new (g_hash_table_size (hash_table));
  GHashTableIter iter;
  gpointer key;
  g_hash_table_iter_init (&iter, hash_table);
  while (g_hash_table_iter_next (&iter, &key, NULL))
    g_ptr_array_add (keys, key);
  /* The table has no key destroy function, so this destroys only the
   * values, as GLib's own function does. */
  g_hash_table_remove_all (hash_table);
  return keys;
}
#endif
