// Test support: the process's accelerator device, acquired the way the KVU device acquires it
// (with the plug-in's memory pool), for tests that build, compile and launch runtime graphs
// without a TensorFlow device around them.
//
//   ASSERT_TRUE(tensorflow_kvu::testing::AcquireProcessDevice(&device_));
#ifndef KAVERO_DEVICE_HELPERS_PROCESS_DEVICE_TESTING_H_
#define KAVERO_DEVICE_HELPERS_PROCESS_DEVICE_TESTING_H_

#include <memory>

#include "corvane_helpers/device.h"
#include "gtest/gtest.h"
#include "kavero_device/helpers/kavero_memory_pool.h"

namespace tensorflow_kvu {
namespace testing {

inline ::testing::AssertionResult AcquireProcessDevice(
    std::shared_ptr<corvane_helpers::device>* device) {
  auto acquired = corvane_helpers::DeviceSingleton::get_or_create(
      corvane_helpers::device::get_supported_devices(), tensorflow::create_kavero_device_allocator);
  if (!acquired.ok()) return ::testing::AssertionFailure() << acquired.error().message;
  *device = *acquired;
  return ::testing::AssertionSuccess();
}

}  // namespace testing
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_HELPERS_PROCESS_DEVICE_TESTING_H_
