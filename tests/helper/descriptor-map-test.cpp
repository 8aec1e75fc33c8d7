/*
 * Feeds a table of descriptor map texts to read_descriptor_map and checks each result in one loop.
 * An accepted text must give the listed source and target pairs in order; a refused one must
 * report the expected condition text and the place of the check. Entries and violation are fresh
 * for each case, so no case depends on an earlier one.
 */
#include "descriptor-map.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

struct map_case
{
  const char *text;
  std::vector<std::pair<int, int>> entries;
  // Null marks a text that must be accepted; otherwise this is the exact condition text expected,
  // and entries is not compared.
  const char *violation;
};

TEST (DescriptorMap, ReadsEntriesAndNamesTheBrokenRule)
{
  const map_case cases[] = {
    { "-", {}, nullptr },
    { "-1:5", {}, nullptr },
    { "", {}, nullptr },
    { "3:4", { { 3, 4 } }, nullptr },
    { "3:5,4:5", { { 3, 5 }, { 4, 5 } }, nullptr },
    { "5:", { { 5, 0 } }, nullptr },
    { "3:4,-1:5", { { 3, 4 }, { -1, 5 } }, nullptr },
    { "3:2147483647", { { 3, G_MAXINT32 } }, nullptr },
    { "3:2147483648", {}, "val <= G_MAXINT32" },
    { "2147483648:3", {}, "val <= G_MAXINT32" },
    { "99999999999999999999:3", {}, "val <= G_MAXINT32" },
    { "x:4", {}, "endptr != fdsv[i]" },
    { ":4", {}, "endptr != fdsv[i]" },
    { "3:4,", {}, "endptr != fdsv[i]" },
    { "3:4,,5:6", {}, "endptr != fdsv[i]" },
    { "3", {}, "*endptr == ':'" },
    { "3;4", {}, "*endptr == ':'" },
    { "3:4x", {}, "*endptr == '\\0'" },
    { "3:4:5", {}, "*endptr == '\\0'" },
  };
  for (const map_case &c : cases)
    {
      std::vector<descriptor_map_entry> entries;
      descriptor_map_violation violation = {};
      bool ok = read_descriptor_map (c.text, entries, violation);
      if (c.violation == nullptr)
        {
          ASSERT_TRUE (ok) << "map: " << c.text << " broke " << violation.condition;
          std::vector<std::pair<int, int>> got;
          for (const descriptor_map_entry &entry : entries)
            got.emplace_back (entry.source, entry.target);
          EXPECT_EQ (got, c.entries) << "map: " << c.text;
        }
      else
        {
          ASSERT_FALSE (ok) << "map: " << c.text;
          EXPECT_STREQ (violation.condition, c.violation) << "map: " << c.text;
          // Only the end of the path is compared, because the directory in front of it can differ
          // between builds.
          EXPECT_TRUE (g_str_has_suffix (violation.file, "descriptor-map.cpp"));
          EXPECT_GT (violation.line, 0);
        }
    }
}

}
