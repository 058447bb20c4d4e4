#include "kavero_device/abstract_kavero_device.h"

#include <cstddef>
#include <cstring>

#include "gtest/gtest.h"

namespace tensorflow {
namespace {

class FakeKaveroDevice : public AbstractKaveroDevice {
 public:
  using AbstractKaveroDevice::AbstractKaveroDevice;
  Status Sync() override { return Status::OK(); }
  Allocator* GetAllocator(AllocatorAttributes) override { return nullptr; }
  std::shared_ptr<corvane_helpers::device> corvane_device() override { return nullptr; }
  tensorflow_kvu::CommunicatorProvider* communicator_provider() override { return nullptr; }
  bool GetMapperStateIfNotIsAllocatedAndMappedByCustomAllocator(const void*) override {
    return true;
  }
  RecipeCache* kernel_cache() override { return nullptr; }
  tensorflow_kvu::EventLog* event_log() override { return nullptr; }
};

TEST(AbstractKaveroDeviceTest, AttributesCarryTypeNameAndMemoryLimit) {
  SessionOptions options;
  const std::string name = "/job:localhost/replica:0/task:0/device:KVU:3";
  FakeKaveroDevice device(options, name, Bytes(256 << 20), DeviceLocality());
  EXPECT_STREQ(DEVICE_KVU, "KVU");
  EXPECT_EQ(device.attributes().device_type(), "KVU");
  EXPECT_EQ(device.device_type(), "KVU");
  EXPECT_EQ(device.name(), name);
  EXPECT_EQ(device.attributes().memory_limit(), 256 << 20);
  EXPECT_EQ(device.attributes().physical_device_desc(), "");
  EXPECT_EQ(device.parsed_name().id, 3);
}

// Itanium ABI: a pointer to a virtual member function holds 1 + its byte offset in the vtable.
template <typename Method>
std::ptrdiff_t VtableOffset(Method method) {
  std::ptrdiff_t raw[2];
  static_assert(sizeof(method) == sizeof(raw), "Itanium member-function pointer");
  std::memcpy(raw, &method, sizeof(raw));
  EXPECT_EQ(raw[0] & 1, 1) << "not a virtual function";
  return raw[0] - 1;
}

TEST(AbstractKaveroDeviceTest, AddedOperationsFollowTheDeviceInterfaceInOrder) {
  using D = AbstractKaveroDevice;
  const std::ptrdiff_t first = VtableOffset(&D::corvane_device);
  EXPECT_EQ(VtableOffset(&D::communicator_provider), first + 8);
  EXPECT_EQ(VtableOffset(&D::GetMapperStateIfNotIsAllocatedAndMappedByCustomAllocator), first + 16);
  EXPECT_EQ(VtableOffset(&D::kernel_cache), first + 24);
  EXPECT_EQ(VtableOffset(&D::event_log), first + 32);
  // They come after the last operations TensorFlow's device classes declare.
  EXPECT_GT(first, VtableOffset(&Device::IsRemoteCallAllowed));
  EXPECT_GT(first, VtableOffset(&DeviceBase::CopyTensorInSameDevice));
}

}  // namespace
}  // namespace tensorflow
