// A small device memory allocator for the helper library's tests.
//
// Like the plug-in's memory pool it hands out packed handles and attaches device memory
// (crvDeviceMalloc) when a handle is first resolved; unlike the pool it never defragments on
// its own and never ends the process: a value it cannot resolve (unknown id, offset past the
// end) resolves to 0. Tests can move a handle's memory on the device's memory stream the way a
// defragmentation would (MoveToNewMemory).
//
// Thread-safe (one mutex).
#ifndef PLATFORM_HELPERS_TESTING_TEST_DEVICE_ALLOCATOR_H_
#define PLATFORM_HELPERS_TESTING_TEST_DEVICE_ALLOCATOR_H_

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "corvane_helpers/device.h"
#include "corvane_helpers/device_allocator.h"
#include "corvane_helpers/handles_map.h"
#include "corvane_helpers/mem_handle.h"
#include "corvane_helpers/runtime_api.h"

namespace corvane_helpers {
namespace testing {

class TestDeviceAllocator : public device_allocator {
 public:
  explicit TestDeviceAllocator(device& dev) : dev_(dev), counter_(new synchronous_counter) {}

  ~TestDeviceAllocator() override {
    if (on_destroy) on_destroy();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const HandlesMap::Entry& e : handles_) DeviceFree(e.ptr);
    for (void* p : retired_) DeviceFree(p);
    DeviceFree(reinterpret_cast<void*>(workspace_));
  }

  uint64_t alloc(uint64_t size) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return mem_handle::reinterpret_to_pointer(handles_.Insert(size), 0);
  }

  void free(uint64_t value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (value == workspace_) {
      DeviceFree(reinterpret_cast<void*>(workspace_));
      workspace_ = 0;
      return;
    }
    const uint32_t id = mem_handle::reinterpret_from_pointer(value).id;
    DeviceFree(handles_.GetPtrSize(id).ptr);
    handles_.Erase(id);
  }

  uint64_t extend_high_memory_allocation(uint64_t size) override {
    std::lock_guard<std::mutex> lock(mutex_);
    DeviceFree(reinterpret_cast<void*>(workspace_));
    workspace_ = 0;
    runtime_api().crvDeviceMalloc(dev_.get_id(), size, 0, 0, &workspace_);
    return workspace_;
  }

  uint64_t get_memory_limit() override {
    uint64_t free_bytes = 0, total = 0;
    runtime_api().crvDeviceGetMemoryInfo(dev_.get_id(), &free_bytes, &total);
    return free_bytes;
  }

  std::unique_ptr<device_ptr_lock_interface> lock_addresses(
      absl::Span<const unsigned long> values) override {
    std::vector<uint64_t> addresses;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (unsigned long value : values) {
        locked_values_.push_back(value);
        addresses.push_back(Resolve(value));
      }
    }
    counter_->count.fetch_add(1);
    return std::unique_ptr<device_ptr_lock_interface>(new Lock(counter_, std::move(addresses)));
  }

  uint64_t fix_address(uint64_t value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    handles_.MarkMemoryFixed(mem_handle::reinterpret_from_pointer(value).id);
    return Resolve(value);
  }

  // ---- test hooks --------------------------------------------------------------------------

  // Lock objects alive now.
  int live_locks() const { return counter_->count.load(); }

  // Every value ever passed to lock_addresses, in order.
  std::vector<uint64_t> locked_values() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return locked_values_;
  }

  // The device address behind a value (resolving it if needed), without a lock.
  uint64_t device_address(uint64_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    return Resolve(value);
  }

  // Gives the handle new device memory and queues the copy of its bytes on the device's memory
  // stream without waiting, as a defragmentation does. The old memory is kept until the
  // allocator goes, since the queued copy still reads it.
  void MoveToNewMemory(uint64_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint32_t id = mem_handle::reinterpret_from_pointer(value).id;
    const HandlesMap::PtrSize old = handles_.GetPtrSize(id);
    uint64_t fresh = 0;
    runtime_api().crvDeviceMalloc(dev_.get_id(), old.size, 0, 0, &fresh);
    runtime_api().crvMemCopyAsync(dev_.get_memory_stream_handle(),
                                  reinterpret_cast<uint64_t>(old.ptr), old.size, fresh,
                                  DRAM_TO_DRAM);
    retired_.push_back(old.ptr);
    handles_.SetPtrSize(id, HandlesMap::PtrSize{reinterpret_cast<void*>(fresh), old.size});
  }

  std::function<void()> on_destroy;  // runs first in the destructor

 private:
  class Lock : public device_ptr_lock_interface {
   public:
    Lock(std::shared_ptr<synchronous_counter> counter, std::vector<uint64_t> addresses)
        : counter_(std::move(counter)), addresses_(std::move(addresses)) {}
    ~Lock() override {
      counter_->count.fetch_sub(1);
      counter_->cv.notify_one();
    }
    const uint64_t* begin() const override { return addresses_.data(); }
    const uint64_t* end() const override { return addresses_.data() + addresses_.size(); }
    const uint64_t& at(size_t index) const override { return addresses_.at(index); }
    const uint64_t* data() const override { return addresses_.data(); }

   private:
    std::shared_ptr<synchronous_counter> counter_;
    std::vector<uint64_t> addresses_;
  };

  // REQUIRES: mutex_ held.
  uint64_t Resolve(uint64_t value) {
    if (!mem_handle::is_handle(value)) return value;
    const mem_handle h = mem_handle::reinterpret_from_pointer(value);
    if (!handles_.Contains(h.id)) return 0;
    HandlesMap::PtrSize entry = handles_.GetPtrSize(h.id);
    if (h.offset >= entry.size) return 0;
    if (entry.ptr == nullptr) {
      uint64_t address = 0;
      if (runtime_api().crvDeviceMalloc(dev_.get_id(), entry.size, 0, 0, &address) !=
          crvStatusSuccess) {
        return 0;
      }
      entry.ptr = reinterpret_cast<void*>(address);
      handles_.SetPtrSize(h.id, entry);
    }
    return reinterpret_cast<uint64_t>(entry.ptr) + h.offset;
  }

  void DeviceFree(void* ptr) {
    if (ptr != nullptr && dev_.get_id() != device::kNoDevice) {
      runtime_api().crvDeviceFree(dev_.get_id(), reinterpret_cast<uint64_t>(ptr), 0);
    }
  }

  device& dev_;
  mutable std::mutex mutex_;
  HandlesMap handles_;                   // guarded by mutex_
  std::vector<void*> retired_;           // guarded by mutex_
  uint64_t workspace_ = 0;               // guarded by mutex_
  std::vector<uint64_t> locked_values_;  // guarded by mutex_
  std::shared_ptr<synchronous_counter> counter_;
};

// The device of the test process and what its factory did. Every test of a process shares the
// device (it lives until the process exits).
struct TestDevice {
  std::shared_ptr<device> dev;
  TestDeviceAllocator* allocator = nullptr;  // owned by dev
  std::atomic<int> factory_calls{0};
};

inline TestDevice& TestDeviceRecord() {
  static TestDevice* record = new TestDevice;
  return *record;
}

// The factory the tests give DeviceSingleton: a TestDeviceAllocator, recorded in
// TestDeviceRecord().
inline device::allocator_factory TestAllocatorFactory() {
  return [](device& d) -> std::unique_ptr<device_allocator> {
    TestDevice& record = TestDeviceRecord();
    ++record.factory_calls;
    std::unique_ptr<TestDeviceAllocator> allocator(new TestDeviceAllocator(d));
    record.allocator = allocator.get();
    return std::move(allocator);
  };
}

inline TestDevice& GetTestDevice() {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  TestDevice& record = TestDeviceRecord();
  if (record.dev == nullptr) {
    auto result =
        DeviceSingleton::get_or_create(device::get_supported_devices(), TestAllocatorFactory());
    if (!result.ok()) {
      fprintf(stderr, "no test device: %s (crvStatus %u)\n", result.error().message.c_str(),
              static_cast<unsigned>(result.error().status));
      abort();
    }
    record.dev = *result;
  }
  return record;
}

}  // namespace testing
}  // namespace corvane_helpers

#endif  // PLATFORM_HELPERS_TESTING_TEST_DEVICE_ALLOCATOR_H_
