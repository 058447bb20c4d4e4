// Status checks for tests: TensorFlow's own status matchers need a GoogleTest of another
// generation.
#ifndef KAVERO_DEVICE_UTIL_STATUS_TESTING_H_
#define KAVERO_DEVICE_UTIL_STATUS_TESTING_H_

#include "gtest/gtest.h"
#include "tensorflow/core/platform/status.h"

#define KVU_ASSERT_OK(expr)                      \
  do {                                           \
    const ::tensorflow::Status status_ = (expr); \
    ASSERT_TRUE(status_.ok()) << status_;        \
  } while (0)
#define KVU_EXPECT_OK(expr)                      \
  do {                                           \
    const ::tensorflow::Status status_ = (expr); \
    EXPECT_TRUE(status_.ok()) << status_;        \
  } while (0)

#endif  // KAVERO_DEVICE_UTIL_STATUS_TESTING_H_
