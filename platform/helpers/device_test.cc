/*
 * Exercises the process-wide device obtained through DeviceSingleton: its creation under
 * concurrent callers, its streams, memory, host mappings and event handles, and its clean-up at
 * exit. The tests that run in the main process share one device through GetTestDevice, so they
 * give back the memory, mappings and handles they take and compare counters as differences.
 * Behaviour that needs a process without a device, or a real exit, runs in a child process that
 * reports through stderr, where a pattern checks the text.
 */
#include "corvane_helpers/device.h"

#include <stdio.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "kvusim/control.h"
#include "test_device_allocator.h"

namespace corvane_helpers {
namespace {

using testing::GetTestDevice;

// Eight threads race to create the singleton. Pointer equality shows that they all received the
// same object, and the factory counter shows that the losers of the race did not build an
// allocator.
TEST(HelperDeviceSingletonTest, EveryCallerGetsTheOneDeviceAndTheFactoryRunsOnce) {
  std::vector<std::shared_ptr<device>> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop changes it while threads run. The vector
    // already has its full size, so each thread writes its own element and no lock is needed.
    threads.emplace_back([&seen, i] {
      auto result = DeviceSingleton::get_or_create(device::get_supported_devices(),
                                                   testing::TestAllocatorFactory());
      // ASSERT_TRUE leaves only this lambda, not the test. The slot then stays null, and the
      // comparison after the joins sees it.
      ASSERT_TRUE(result.ok()) << result.error().message;
      seen[i] = *result;
    });
  }
  // Joining first makes the threads' writes visible here and keeps the captured locals alive for
  // as long as they are used.
  for (auto& t : threads) t.join();
  testing::TestDevice& test_device = GetTestDevice();
  for (const auto& dev : seen) EXPECT_EQ(dev, test_device.dev);
  EXPECT_EQ(test_device.factory_calls.load(), 1);

  // A later caller with another factory gets the same device; its factory is not called.
  bool called = false;
  auto again = DeviceSingleton::get_or_create(device::get_supported_devices(),
                                              [&](device&) -> std::unique_ptr<device_allocator> {
                                                called = true;
                                                return nullptr;
                                              });
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, test_device.dev);
  EXPECT_FALSE(called);
  EXPECT_EQ(test_device.dev->get_device_allocator(), test_device.allocator);
}

// Child processes (threadsafe style re-runs the test binary) start without a device.
TEST(HelperDeviceSingletonDeathTest, FailedAcquisitionIsReportedAndTriedAgain) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The order inside the child matters: the request with no supported devices must come first,
  // while no device exists. The later success then shows that the failure was not remembered.
  EXPECT_EXIT(
      {
        bool called = false;
        auto failed =
            DeviceSingleton::get_or_create({}, [&](device&) -> std::unique_ptr<device_allocator> {
              called = true;
              return nullptr;
            });
        auto retried = DeviceSingleton::get_or_create(device::get_supported_devices(),
                                                      testing::TestAllocatorFactory());
        fprintf(stderr, "failed=%d nonzero_status=%d factory_called=%d retried=%d\n", !failed.ok(),
                !failed.ok() && failed.error().status != crvStatusSuccess, called, retried.ok());
        exit(0);
      },
      ::testing::ExitedWithCode(0), "failed=1 nonzero_status=1 factory_called=0 retried=1");
}

TEST(HelperDeviceTest, IdentityComesFromTheRuntime) {
  device& dev = *GetTestDevice().dev;
  EXPECT_NE(dev.get_id(), device::kNoDevice);
  // A count of 1 means that the type reported by the device is among those offered to
  // get_or_create.
  EXPECT_EQ(device::get_supported_devices().count(dev.get_device_type()), 1u);
  EXPECT_GT(dev.get_max_dims(), 0u);
}

TEST(HelperDeviceTest, EachFlavourHasItsOwnStreamOfTheMatchingType) {
  device& dev = *GetTestDevice().dev;
  const struct {
    stream_flavor flavor;
    crvStreamType type;
  } expected[] = {
      {stream_flavor::compute, STREAM_TYPE_COMPUTE},
      {stream_flavor::variables, STREAM_TYPE_COPY_DEVICE_TO_DEVICE},
      {stream_flavor::host_to_device, STREAM_TYPE_COPY_HOST_TO_DEVICE},
      {stream_flavor::device_to_host, STREAM_TYPE_COPY_DEVICE_TO_HOST},
      {stream_flavor::collective, STREAM_TYPE_COLLECTIVE},
  };
  // Collects handles to prove they differ: five flavours plus the memory stream must leave six
  // entries, and two sharing a stream would leave fewer.
  std::set<crvStreamHandle> handles;
  for (const auto& e : expected) {
    stream& s = dev.get_stream(e.flavor);
    EXPECT_EQ(s.type(), e.type);
    EXPECT_EQ(s.flavor(), e.flavor);
    handles.insert(s.handle());
  }
  handles.insert(dev.get_memory_stream_handle());
  EXPECT_EQ(handles.size(), 6u);
  // Addresses are compared, so the launch stream has to be the compute stream object itself and
  // not another wrapper around the same handle.
  EXPECT_EQ(&dev.get_launch_stream(), &dev.get_stream(stream_flavor::compute));
  EXPECT_EQ(dev.get_compute_stream_handle(), dev.get_launch_stream().handle());
}

TEST(HelperDeviceTest, MallocAndFreeGoToTheAllocator) {
  testing::TestDevice& t = GetTestDevice();
  // The returned value is a handle, not an address. The allocator translates it, and gives 0 once
  // the handle has been freed.
  const uint64_t value = t.dev->malloc(4096);
  ASSERT_TRUE(mem_handle::is_handle(value));
  EXPECT_NE(t.allocator->device_address(value), 0u);
  t.dev->free(value);
  EXPECT_EQ(t.allocator->device_address(value), 0u);  // the handle is gone
}

TEST(HelperDeviceTest, MapAndUnmapRegisterHostRanges) {
  device& dev = *GetTestDevice().dev;
  std::vector<char> buffer(8192);
  // Three snapshots are compared with each other because other mappings may be live in the
  // process, which makes absolute counts unusable.
  kvusim_counters before, mapped, after;
  kvusim_get_counters(&before);
  EXPECT_EQ(dev.map(buffer.data(), buffer.size()).status, crvStatusSuccess);
  kvusim_get_counters(&mapped);
  EXPECT_EQ(dev.unmap(buffer.data()).status, crvStatusSuccess);
  kvusim_get_counters(&after);
  EXPECT_EQ(mapped.live_host_mappings, before.live_host_mappings + 1);
  EXPECT_EQ(after.live_host_mappings, before.live_host_mappings);

  const corvane_error error = dev.unmap(buffer.data());  // not mapped any more
  EXPECT_EQ(error.status, crvStatusInvalidArgument);
  EXPECT_NE(error.message.find("crvHostUnmap failed"), std::string::npos) << error.message;
}

TEST(HelperDeviceTest, EventHandlesAreReused) {
  device& dev = *GetTestDevice().dev;
  EventInterfaceExternal* first = dev.get_free_handle();
  ASSERT_NE(first, nullptr);
  dev.return_handle(first);
  // The handle just returned has to come back before a new one is made. While it is out, the next
  // request must yield a different one.
  EXPECT_EQ(dev.get_free_handle(), first);
  EventInterfaceExternal* second = dev.get_free_handle();
  EXPECT_NE(second, first);
  dev.return_handle(second);
  dev.return_handle(first);
}

TEST(HelperDeviceTest, ReleaseHookIsReplaceable) {
  device& dev = *GetTestDevice().dev;
  auto token = std::make_shared<int>(1);
  dev.release_hook() = [token] {};
  // The two owners are the local token and the copy captured by the stored function.
  EXPECT_EQ(token.use_count(), 2);
  dev.release_hook() = [] {};  // the function held before is destroyed
  EXPECT_EQ(token.use_count(), 1);
}

// The stand-in's one out-of-memory handler waits for the pending completions (they release
// buffers of finished work) and reports whether any was pending.
TEST(HelperDeviceTest, OutOfMemoryHandlerWaitsForPendingCompletions) {
  device& dev = *GetTestDevice().dev;
  // Drains completions left by earlier tests, since the first handler call below expects to find
  // nothing pending.
  dev.flush_stream_events();
  oom_handler* handler = nullptr;
  {
    // The lock covers only the lookup. The handler is called later through a raw pointer, with the
    // mutex released, and stays owned by the list.
    std::lock_guard<std::mutex> lock(dev.get_oom_handlers_mutex());
    ASSERT_EQ(dev.get_oom_handlers().size(), 1u);
    handler = dev.get_oom_handlers()[0].get();
  }
  EXPECT_FALSE((*handler)(1 << 20, false));  // nothing pending

  stream& inbound = dev.get_stream(stream_flavor::host_to_device);
  // Pausing the stream holds the copy back, so its completion is still pending when the resuming
  // thread starts.
  ASSERT_EQ(kvusim_stream_pause(inbound.handle()), crvStatusSuccess);
  std::atomic<int> runs{0};
  const uint64_t buffer = dev.malloc(256);
  std::vector<char> host(256, 7);
  ASSERT_EQ(dev.copy_data_to_device(
                   host.data(), buffer, host.size(), [&] { ++runs; }, false)
                .status,
            crvStatusSuccess);
  // The resume has to come from another thread, because the handler blocks this one until the
  // completion has run.
  std::thread resume([&] { kvusim_stream_resume(inbound.handle()); });
  (*handler)(1 << 20, false);  // true unless the copy completed before the handler looked
  // Whichever thread was faster, the callback must have run exactly once by the time the handler
  // returns.
  EXPECT_EQ(runs.load(), 1);
  resume.join();
  dev.free(buffer);
}

// At exit the device runs its release hook, then destroys the allocator, then releases the
// runtime device. Checked in a child process, which exits for real.
TEST(HelperDeviceDeathTest, ProcessExitReleasesHookThenAllocatorThenDevice) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The pattern allows no opening bracket between the two messages, so they must appear in this
  // order with no other bracketed message between them.
  EXPECT_EXIT(
      {
        testing::TestDevice& t = GetTestDevice();
        device* dev = t.dev.get();
        dev->release_hook() = [] { fprintf(stderr, "[release hook]\n"); };
        t.allocator->on_destroy = [dev] {
          // Runs while the allocator is being destroyed. The lambda holds a raw pointer, so it
          // does not become another owner of the device and delay the destruction being observed.
          fprintf(stderr, "[allocator destroyed, device %s]\n",
                  dev->get_id() != device::kNoDevice ? "still held" : "gone");
        };
        exit(0);
      },
      ::testing::ExitedWithCode(0),
      "\\[release hook\\][^[]*\\[allocator destroyed, device still held\\]");
}

}  // namespace
}  // namespace corvane_helpers
