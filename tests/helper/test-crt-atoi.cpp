/* Control-entry numbers as the Windows runtime's atoi reads them. */
#include "helper-text.h"

#include <climits>
#include <gtest/gtest.h>

namespace {

// The value alone cannot tell a limit from an overflow: "2147483647" and "2147483648" both give
// INT_MAX, and only ERANGE marks the second.
struct number_case
{
  const char *text;
  int expected;
  bool out_of_range;
};

TEST (CrtAtoi, ReadsLeadingDigitsAndSaturates)
{
  const number_case cases[] = {
    { "5", 5, false },
    { "5#", 5, false },
    { "", 0, false },
    { "z", 0, false },
    { " \t7", 7, false },
    { "+4", 4, false },
    { "-3", -3, false },
    { "12abc", 12, false },
    { "2147483647", INT_MAX, false },
    { "-2147483648", INT_MIN, false },
    /* Where glibc's atoi wraps: 2^32 + 3 would become descriptor 3. */
    { "2147483648", INT_MAX, true },
    { "4294967299", INT_MAX, true },
    { "4294967299#", INT_MAX, true },
    { "99999999999999999999", INT_MAX, true },
    { "-2147483649", INT_MIN, true },
    { "-4294967293", INT_MIN, true },
    { "-99999999999999999999", INT_MIN, true },
  };
  for (const number_case &c : cases)
    {
      // A successful conversion need not reset errno, so without this an ERANGE left by one case
      // would fail the next in-range one, which expects 0.
      errno = 0;
      EXPECT_EQ (crt_atoi (c.text), c.expected) << "text: " << c.text;
      EXPECT_EQ (errno, c.out_of_range ? ERANGE : 0) << "text: " << c.text;
    }
}

}
