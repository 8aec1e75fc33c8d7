/*
 * Checks read_descriptor_map against a table of map texts, including numbers beyond 32 bits.
 * Accepted texts are compared pair by pair in order; refused ones by the rule in the violation, by
 * the text descriptor_map_rule_text gives for it, and by the place recorded. The rule and its text
 * are checked apart, so a change to either shows up.
 */
#include "descriptor-map.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace {

using rule = descriptor_map_rule;

struct map_case
{
  const char *text;
  std::vector<std::pair<int, int>> entries;
  // Empty means the text must be accepted, and broken_text is then not looked at.
  std::optional<rule> broken;
  /* What the helper prints for the broken rule: a fixed text that a caller
   * may look for in its diagnostic. */
  const char *broken_text = nullptr;
};

TEST (DescriptorMap, ReadsEntriesAndNamesTheBrokenRule)
{
  // An empty target counts as 0 but an empty source breaks a rule: "5:" gives 5 and 0, while ":4"
  // is refused. A trailing comma starts another entry with an empty source, so "3:4," is refused
  // although its first entry is good. Cut to 32 bits, -4294967287 would become 9; the table
  // expects G_MININT32.
  const map_case cases[] = {
    { "-", {}, std::nullopt },
    { "-1:5", {}, std::nullopt },
    { "", {}, std::nullopt },
    { "3:4", { { 3, 4 } }, std::nullopt },
    { "3:5,4:5", { { 3, 5 }, { 4, 5 } }, std::nullopt },
    { "5:", { { 5, 0 } }, std::nullopt },
    { "3:4,-1:5", { { 3, 4 }, { -1, 5 } }, std::nullopt },
    { "3:2147483647", { { 3, G_MAXINT32 } }, std::nullopt },
    /* Below the 32-bit range a value stays negative, never a descriptor
     * (a text that starts with '-' is no map at all). */
    { "4:5,-2147483648:3", { { 4, 5 }, { G_MININT32, 3 } }, std::nullopt },
    { "4:5,-4294967293:9", { { 4, 5 }, { G_MININT32, 9 } }, std::nullopt },
    { "3:-4294967287", { { 3, G_MININT32 } }, std::nullopt },
    { "3:-99999999999999999999", { { 3, G_MININT32 } }, std::nullopt },
    { "3:2147483648", {}, rule::target_in_range, "val <= G_MAXINT32" },
    { "2147483648:3", {}, rule::source_in_range, "val <= G_MAXINT32" },
    { "99999999999999999999:3", {}, rule::source_in_range, "val <= G_MAXINT32" },
    { "x:4", {}, rule::source_has_digits, "endptr != fdsv[i]" },
    { ":4", {}, rule::source_has_digits, "endptr != fdsv[i]" },
    { "3:4,", {}, rule::source_has_digits, "endptr != fdsv[i]" },
    { "3:4,,5:6", {}, rule::source_has_digits, "endptr != fdsv[i]" },
    { "3", {}, rule::colon_after_source, "*endptr == ':'" },
    { "3;4", {}, rule::colon_after_source, "*endptr == ':'" },
    { "3:4x", {}, rule::nothing_after_target, "*endptr == '\\0'" },
    { "3:4:5", {}, rule::nothing_after_target, "*endptr == '\\0'" },
  };
  for (const map_case &c : cases)
    {
      std::vector<descriptor_map_entry> entries;
      descriptor_map_violation violation = {};
      bool ok = read_descriptor_map (c.text, entries, violation);
      if (!c.broken)
        {
          // An assertion leaves the whole test at the first failure, so the later cases do not
          // run; the entries would mean nothing after a refusal.
          ASSERT_TRUE (ok) << "map: " << c.text << " broke " << descriptor_map_rule_text (violation.rule);
          std::vector<std::pair<int, int>> got;
          for (const descriptor_map_entry &entry : entries)
            got.emplace_back (entry.source, entry.target);
          EXPECT_EQ (got, c.entries) << "map: " << c.text;
        }
      else
        {
          ASSERT_FALSE (ok) << "map: " << c.text;
          EXPECT_EQ (violation.rule, *c.broken) << "map: " << c.text;
          EXPECT_STREQ (descriptor_map_rule_text (violation.rule), c.broken_text) << "map: " << c.text;
          EXPECT_TRUE (g_str_has_suffix (violation.file, "descriptor-map.cpp"));
          // The violation starts zeroed, so a positive line shows that the failing check filled it
          // in.
          EXPECT_GT (violation.line, 0);
        }
    }
}

}
