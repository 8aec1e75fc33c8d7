/* The GLib functions that the compatibility header supplies on older GLib
 * releases (on newer ones these tests check GLib's own). */
#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "glib-compat.h"
#include "gutil.h"

namespace {

int values_destroyed = 0;
void count_value_destroy (gpointer) { values_destroyed++; }

TEST (GlibCompat, StealAllKeysEmptiesTheTableAndFreesNoKey)
{
  values_destroyed = 0;
  /* A table without a key destroy function, as the compatibility function
   * requires: the keys are the caller's to free, through the array. */
  g_ref<GHashTable> table = adopt_ref (g_hash_table_new_full (g_str_hash, g_str_equal, nullptr, count_value_destroy));
  const char *names[] = { "b", "a", "c" };
  for (const char *name : names)
    g_hash_table_insert (table.get (), g_strdup (name), GINT_TO_POINTER (1));

  g_ref<GPtrArray> keys = adopt_ref (g_hash_table_steal_all_keys (table.get ()));
  g_ptr_array_set_free_func (keys.get (), g_free);
  EXPECT_EQ (g_hash_table_size (table.get ()), 0u);
  ASSERT_EQ (keys->len, 3u);
  /* Values go as by a removal; keys now belong to the array (the
   * sanitizer build checks that each is freed once). */
  EXPECT_EQ (values_destroyed, 3);
  std::vector<std::string> got;
  for (guint i = 0; i < keys->len; i++)
    got.emplace_back ((const char *) g_ptr_array_index (keys.get (), i));
  std::sort (got.begin (), got.end ());
  EXPECT_EQ (got, (std::vector<std::string>{ "a", "b", "c" }));

  /* The table stays usable. */
  g_hash_table_insert (table.get (), (gpointer) "later", nullptr);
  EXPECT_EQ (g_hash_table_size (table.get ()), 1u);
}

TEST (GlibCompat, SortValuesHandsTheElementsToTheCompareFunction)
{
  g_ref<GPtrArray> array = adopt_ref (g_ptr_array_new ());
  const char *words[] = { ":1.2", "org.b", ":1.10", "Org.A", "org.a" };
  for (const char *word : words)
    g_ptr_array_add (array.get (), (gpointer) word);
  g_ptr_array_sort_values (array.get (), (GCompareFunc) g_strcmp0);
  std::vector<std::string> got;
  for (guint i = 0; i < array->len; i++)
    got.emplace_back ((const char *) g_ptr_array_index (array.get (), i));
  EXPECT_EQ (got, (std::vector<std::string>{ ":1.10", ":1.2", "Org.A", "org.a", "org.b" }));
}

TEST (GlibCompat, StringFreeAndStealReturnsTheText)
{
  GString *string = g_string_new ("abc");
  g_string_append (string, "def");
  g_text text (g_string_free_and_steal (string));
  EXPECT_STREQ (text.get (), "abcdef");
}

TEST (GlibCompat, BuilderInitStatic)
{
  GVariantBuilder builder;
  g_variant_builder_init_static (&builder, G_VARIANT_TYPE ("r"));
  g_variant_builder_add_value (&builder, g_variant_new_int32 (42));
  g_ref<GVariant> tuple = adopt_ref (g_variant_builder_end (&builder));
  g_text printed (g_variant_print (tuple.get (), TRUE));
  EXPECT_STREQ (printed.get (), "(42,)");
}

}  // namespace
