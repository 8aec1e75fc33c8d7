/* The GLib functions that the compatibility header supplies on older GLib
 * releases (on newer ones these tests check GLib's own). */
#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "glib-compat.h"

namespace {

int values_destroyed = 0;
void count_value_destroy (gpointer) { values_destroyed++; }

TEST (GlibCompat, StealAllKeysEmptiesTheTableAndFreesNoKey)
{
  values_destroyed = 0;
  GHashTable *table = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, count_value_destroy);
  const char *names[] = { "b", "a", "c" };
  for (const char *name : names)
    g_hash_table_insert (table, g_strdup (name), GINT_TO_POINTER (1));

  GPtrArray *keys = g_hash_table_steal_all_keys (table);
  EXPECT_EQ (g_hash_table_size (table), 0u);
  ASSERT_EQ (keys->len, 3u);
  /* Values go as by a removal; keys now belong to the array. */
  EXPECT_EQ (values_destroyed, 3);
  std::vector<std::string> got;
  for (guint i = 0; i < keys->len; i++)
    got.emplace_back ((const char *) g_ptr_array_index (keys, i));
  std::sort (got.begin (), got.end ());
  EXPECT_EQ (got, (std::vector<std::string>{ "a", "b", "c" }));

  /* The table still frees keys added later (checked by the sanitizer and
   * valgrind builds: nothing leaks, nothing is freed twice). */
  g_hash_table_insert (table, g_strdup ("later"), nullptr);
  g_hash_table_unref (table);
  g_ptr_array_unref (keys);
}

TEST (GlibCompat, SortValuesHandsTheElementsToTheCompareFunction)
{
  GPtrArray *array = g_ptr_array_new ();
  const char *words[] = { ":1.2", "org.b", ":1.10", "Org.A", "org.a" };
  for (const char *word : words)
    g_ptr_array_add (array, (gpointer) word);
  g_ptr_array_sort_values (array, (GCompareFunc) g_strcmp0);
  std::vector<std::string> got;
  for (guint i = 0; i < array->len; i++)
    got.emplace_back ((const char *) g_ptr_array_index (array, i));
  EXPECT_EQ (got, (std::vector<std::string>{ ":1.10", ":1.2", "Org.A", "org.a", "org.b" }));
  g_ptr_array_unref (array);
}

TEST (GlibCompat, StringFreeAndStealReturnsTheText)
{
  GString *string = g_string_new ("abc");
  g_string_append (string, "def");
  char *text = g_string_free_and_steal (string);
  EXPECT_STREQ (text, "abcdef");
  g_free (text);
}

TEST (GlibCompat, BuilderInitStatic)
{
  GVariantBuilder builder;
  g_variant_builder_init_static (&builder, G_VARIANT_TYPE ("r"));
  g_variant_builder_add_value (&builder, g_variant_new_int32 (42));
  GVariant *tuple = g_variant_ref_sink (g_variant_builder_end (&builder));
  char *printed = g_variant_print (tuple, TRUE);
  EXPECT_STREQ (printed, "(42,)");
  g_free (printed);
  g_variant_unref (tuple);
}

}  // namespace
