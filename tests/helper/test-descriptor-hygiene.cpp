/* What a child started through the spawn helpers sees of the helper's
 * descriptors, in every mode: closing the others or not, waiting or not. */
#include "helper-caller.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <map>
#include <string>

namespace {

/* Where the child's descriptors point, names of the run's files without
 * the directory, pipes as "pipe", the null device as "null". */
std::map<int, std::string> child_descriptors (const helper_outcome &outcome)
{
  std::map<int, std::string> result;
  for (const auto &[fd, descriptor] : outcome.probe.fds)
    {
      std::string target = descriptor.target;
      if (g_str_has_prefix (target.c_str (), (outcome.dir + "/").c_str ()))
        target = target.substr (outcome.dir.size () + 1);
      else if (g_str_has_prefix (target.c_str (), "pipe:"))
        target = "pipe";
      else if (target == "/dev/null")
        target = "null";
      result[fd] = target;
    }
  return result;
}

std::string describe (const std::map<int, std::string> &descriptors)
{
  std::string text;
  for (const auto &[fd, target] : descriptors)
    text += std::to_string (fd) + "=" + target + " ";
  return text;
}

struct hygiene_case
{
  const char *close_others;
  const char *fd_map;
  std::map<int, std::string> seen;
};

/* The caller leaves descriptors 3, 4 and 1200 open in the helper besides
 * the pipes (report 6, synchronisation 8), and asks for the null device as
 * standard input (opened as 5).  With the others closed the child sees its
 * streams, the map targets, and the caller's own from 1000 up.  Left open,
 * it also sees the caller's descriptors as the helper got them, but never
 * what the helper has for itself: the pipes as given, the null device's
 * own descriptor, the first-pass copies of the map (from 1000 up, too,
 * once a target of 1000 or more has put them there: 1104 and 1105 below),
 * the moved pipes and the standard-error backup.  Only what belongs to the
 * child stays: a pipe that is a map source, or a number that is a map
 * target.  Waiting or not makes no difference. */
TEST (DescriptorHygiene, WhatTheChildSeesInEachMode)
{
  const std::map<int, std::string> streams = { { 0, "null" }, { 1, "stdout" }, { 2, "stderr" } };
  auto with_streams = [&] (std::map<int, std::string> extra) {
    extra.insert (streams.begin (), streams.end ());
    return extra;
  };
  const hygiene_case cases[] = {
    { "y", "3:10", with_streams ({ { 10, "three" }, { 1200, "above" } }) },
    { "y", "3:10,4:1100", with_streams ({ { 10, "three" }, { 1100, "four" }, { 1200, "above" } }) },
    { "n", "3:10", with_streams ({ { 3, "three" }, { 4, "four" }, { 10, "three" }, { 1200, "above" } }) },
    { "n", "3:10,4:1100",
      with_streams ({ { 3, "three" }, { 4, "four" }, { 10, "three" }, { 1100, "four" },
                      { 1200, "above" } }) },
    /* The report pipe as given is a map source, and the null device's
     * number a map target. */
    { "n", "6:20,3:5",
      with_streams ({ { 3, "three" }, { 4, "four" }, { 5, "three" }, { 6, "pipe" }, { 20, "pipe" },
                      { 1200, "above" } }) },
  };
  for (const hygiene_case &c : cases)
    for (const char *helper : { console_helper_path, gui_helper_path })
      for (const char *mode : { "w", "n" })
        {
          helper_call call;
          call.helper = helper;
          call.child = { probe_path };
          call.files = { { 3, "three" }, { 4, "four" }, { 1200, "above" } };
          call.input = "z";
          call.fd_map = c.fd_map;
          call.close_others = c.close_others;
          call.mode = mode;
          helper_outcome outcome = call_helper (call);
          std::string label = std::string ("close ") + c.close_others + ", map " + c.fd_map
                              + ", mode " + mode + ", " + helper;
          ASSERT_EQ (outcome.code, 0) << label << ": " << outcome.caller_error
                                      << outcome.helper_stderr;
          EXPECT_EQ (describe (child_descriptors (outcome)), describe (c.seen)) << label;
        }
}

}  // namespace
