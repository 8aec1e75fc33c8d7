/* Every executable fails critical errors back to itself: the static
 * constructor has run before main. */
#include <gtest/gtest.h>

#include "win32-platform.h"

TEST (ErrorMode, ConstructorAddedFailCriticalErrors)
{
  EXPECT_TRUE (GetErrorMode () & SEM_FAILCRITICALERRORS);
}

TEST (ErrorMode, SetReturnsThePreviousMode)
{
  UINT before = GetErrorMode ();
  EXPECT_EQ (SetErrorMode (before | SEM_NOGPFAULTERRORBOX), before);
  EXPECT_EQ (GetErrorMode (), before | SEM_NOGPFAULTERRORBOX);
  SetErrorMode (before);
}
