/* Out-of-line parts of the GLib compatibility functions. */
#include "glib-compat.h"
#include "gutil.h"

#if !GLIB_CHECK_VERSION(2, 76, 0)
#include <cstddef>
#include <cstring>

namespace {

/* GLib keeps a table's destroy functions in its private structure and
 * offers no accessor before 2.76.  Rather than copy a private layout, find
 * where the fields live: make a probe table with two marker functions and
 * look for them among its pointer-sized fields.  Every table has the same
 * layout, so the offsets found hold for the caller's table too. */
void probe_key_destroy (gpointer) {}
void probe_value_destroy (gpointer) {}

struct destroy_field_offsets
{
  std::ptrdiff_t key = -1;
};

destroy_field_offsets find_destroy_fields ()
{
  destroy_field_offsets found;
  g_ref<GHashTable> probe = adopt_ref (g_hash_table_new_full (g_direct_hash, g_direct_equal,
                                                              probe_key_destroy, probe_value_destroy));
  const GDestroyNotify key_marker = probe_key_destroy;
  /* The private structure of the GLib releases this code is built for is
   * 96 bytes, with the destroy functions at its end; never read past it. */
  const unsigned char *base = reinterpret_cast<const unsigned char *> (probe.get ());
  for (std::ptrdiff_t offset = 0; offset + (std::ptrdiff_t) sizeof (GDestroyNotify) <= 96;
       offset += sizeof (gpointer))
    {
      GDestroyNotify field;
      std::memcpy (&field, base + offset, sizeof field);
      if (field == key_marker)
        {
          found.key = offset;
          break;
        }
    }
  return found;
}

}  // namespace

GPtrArray *g_hash_table_steal_all_keys (GHashTable *hash_table)
{
  static const destroy_field_offsets offsets = find_destroy_fields ();
  g_return_val_if_fail (hash_table != NULL, NULL);

  GPtrArray *keys = g_ptr_array_sized_new (g_hash_table_size (hash_table));
  GHashTableIter iter;
  gpointer key;
  g_hash_table_iter_init (&iter, hash_table);
  while (g_hash_table_iter_next (&iter, &key, NULL))
    g_ptr_array_add (keys, key);
  if (offsets.key < 0)
    {
      /* Cannot happen with any GLib this code was built for; never free
       * keys twice, at the price of leaving them to the caller. */
      g_hash_table_steal_all (hash_table);
      return keys;
    }

  /* As GLib does: take the key destroy function away while the table is
   * emptied, give it to the array, and put it back for later keys. */
  unsigned char *base = reinterpret_cast<unsigned char *> (hash_table);
  GDestroyNotify key_destroy;
  std::memcpy (&key_destroy, base + offsets.key, sizeof key_destroy);
  GDestroyNotify none = NULL;
  std::memcpy (base + offsets.key, &none, sizeof none);
  g_ptr_array_set_free_func (keys, key_destroy);
  g_hash_table_remove_all (hash_table);
  std::memcpy (base + offsets.key, &key_destroy, sizeof key_destroy);
  return keys;
}
#endif
