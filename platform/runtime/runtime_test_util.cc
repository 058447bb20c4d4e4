#include "runtime_test_util.h"

#include <cstdlib>

namespace kvusim_test {

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = getenv(name);
  had_value_ = old != nullptr;
  if (had_value_) old_value_ = old;
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
  kvusim_reset_for_tests();
}

ScopedEnv::~ScopedEnv() {
  if (had_value_) {
    setenv(name_.c_str(), old_value_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
  kvusim_reset_for_tests();
}

std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed) {
  std::vector<uint8_t> v(bytes);
  for (size_t i = 0; i < bytes; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

void RuntimeTest::SetUp() {
  ASSERT_EQ(kvusim_reset_for_tests(), crvStatusSuccess);
  ASSERT_EQ(crvDeviceAcquire(&device_, nullptr), crvStatusSuccess);
  ASSERT_EQ(crvStreamCreate(&stream_, device_, STREAM_TYPE_COMPUTE, 0), crvStatusSuccess);
}

void RuntimeTest::TearDown() { kvusim_reset_for_tests(); }

uint64_t RuntimeTest::Malloc(uint64_t size) {
  uint64_t address = 0;
  EXPECT_EQ(crvDeviceMalloc(device_, size, 0, 0, &address), crvStatusSuccess) << size;
  return address;
}

crvStreamHandle RuntimeTest::NewStream() {
  crvStreamHandle stream = nullptr;
  EXPECT_EQ(crvStreamCreate(&stream, device_, STREAM_TYPE_COMPUTE, 0), crvStatusSuccess);
  return stream;
}

crvEventHandle RuntimeTest::NewEvent() {
  crvEventHandle event = nullptr;
  EXPECT_EQ(crvEventCreate(&event, device_, 0), crvStatusSuccess);
  return event;
}

void RuntimeTest::Write(uint64_t device_address, const std::vector<uint8_t>& bytes) {
  EXPECT_EQ(crvMemCopyAsync(stream_, HostAddress(bytes.data()), bytes.size(), device_address,
                            HOST_TO_DRAM),
            crvStatusSuccess);
  EXPECT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);
}

std::vector<uint8_t> RuntimeTest::Read(uint64_t device_address, size_t bytes) {
  std::vector<uint8_t> out(bytes, 0xEE);
  EXPECT_EQ(crvMemCopyAsync(stream_, device_address, bytes, HostAddress(out.data()), DRAM_TO_HOST),
            crvStatusSuccess);
  EXPECT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);
  return out;
}

kvusim_counters RuntimeTest::Counters() {
  kvusim_counters counters;
  EXPECT_EQ(kvusim_get_counters(&counters), crvStatusSuccess);
  return counters;
}

}  // namespace kvusim_test
