/*
 * Checks that Need throws only on a false condition, and that the Failure it throws carries the
 * code as both code() and what(), has an empty detail and reports a fixed type name.
 */
#include "helper/downloads/failure.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(DownloadFailure, NeedRaisesTheCodeOnlyWhenTheConditionFails) {
  EXPECT_NO_THROW(qv::downloads::Need(true, "UNSAFE_STAGING"));
  try {
    qv::downloads::Need(false, "UNSAFE_STAGING");
    FAIL() << "no failure raised";
  } catch (const qv::downloads::Failure& failure) {
    EXPECT_EQ(failure.code(), "UNSAFE_STAGING");
    EXPECT_STREQ(failure.what(), "UNSAFE_STAGING");
    EXPECT_TRUE(failure.detail().empty());
    EXPECT_STREQ(qv::downloads::Failure::name(), "QVInstallerDownloadV1");
  }
}

}  // namespace
