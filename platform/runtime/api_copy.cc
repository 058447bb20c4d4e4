// Group C of the runtime API: copies and memsets, queued on a stream.
//
// Every operation is checked when it is queued: the device side must lie inside one live
// allocation of the stream's device; the host side must be a plausible user-space range (not
// null, below 2^47, outside the device address window) and, under KVUSIM_STRICT_HOST_MAP, inside
// one DMA-able range. A refused operation queues nothing. The stream item translates the device
// addresses again when it runs, because the memory may have been freed in between; a range that
// is no longer allocated then fails the item, and with it the stream, instead of touching freed
// memory.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "api.h"
#include "config.h"
#include "counters.h"
#include "runtime.h"
#include "timing.h"

namespace kvusim {
namespace api {
namespace {

// Lowest address that is not user space on x86-64: anything above (a packed memory handle, a
// kernel address) can never be a host buffer.
constexpr uint64_t kUserSpaceEnd = 1ull << 47;

struct Copy {
  uint64_t src;
  uint64_t dst;
  uint64_t size;
};

bool SourceOnDevice(crvDmaDir d) { return d == DRAM_TO_HOST || d == DRAM_TO_DRAM; }
bool DestinationOnDevice(crvDmaDir d) { return d == HOST_TO_DRAM || d == DRAM_TO_DRAM; }

const char* CopyRecordName(crvDmaDir d) {
  static const char* const kNames[] = {"MemCopy H2D", "MemCopy D2H", "MemCopy D2D", "MemCopy H2H"};
  return kNames[d];
}

uint32_t CopyEngine(crvDmaDir d) {
  switch (d) {
    case DRAM_TO_HOST:
      return kEngineCopyDeviceToHost;
    case DRAM_TO_DRAM:
      return kEngineCopyInternal;
    default:
      return kEngineCopyHostToDevice;
  }
}

// Context ids pair the 'B' and 'E' records of one copy in the trace.
uint32_t NextCopyContext() {
  static std::atomic<uint32_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Device addresses of every possible device: a host side in there is a device address passed in
// the wrong direction.
constexpr uint64_t kDeviceWindowEnd = kDeviceAddressBase + kMaxDevices * kDeviceAddressStride;

bool ValidHostRange(const SimConfig& config, HostMemory& host, uint64_t address, uint64_t size) {
  if (address == 0 || address >= kUserSpaceEnd || size > kUserSpaceEnd - address) return false;
  if (address < kDeviceWindowEnd && address + size > kDeviceAddressBase) return false;
  return !config.strict_host_map || host.IsDmaAble(reinterpret_cast<const void*>(address), size);
}

// The host view of one side of a copy at run time; null when a device range is not (any
// longer) inside one live allocation.
void* Resolve(Device& device, bool on_device, uint64_t address, uint64_t size) {
  return on_device ? device.arena().Translate(address, size) : reinterpret_cast<void*>(address);
}

crvStatus CheckCopy(Runtime& runtime, const SimConfig& config, Device& device, crvDmaDir direction,
                    const Copy& copy) {
  if (SourceOnDevice(direction)) {
    if (device.arena().Translate(copy.src, copy.size) == nullptr) return crvStatusInvalidArgument;
  } else if (!ValidHostRange(config, runtime.host_memory(), copy.src, copy.size)) {
    return crvStatusInvalidArgument;
  }
  if (DestinationOnDevice(direction)) {
    if (device.arena().Translate(copy.dst, copy.size) == nullptr) return crvStatusInvalidArgument;
  } else if (!ValidHostRange(config, runtime.host_memory(), copy.dst, copy.size)) {
    return crvStatusInvalidArgument;
  }
  return crvStatusSuccess;
}

// Stream item performing `copies` in order.
template <typename Copies>
crvStatus RunCopies(Runtime& runtime, Device& device, crvDmaDir direction, const Copies& copies) {
  Profiler& profiler = runtime.profiler();
  for (const Copy& copy : copies) {
    void* from = Resolve(device, SourceOnDevice(direction), copy.src, copy.size);
    void* to = Resolve(device, DestinationOnDevice(direction), copy.dst, copy.size);
    if (from == nullptr || to == nullptr) return crvStatusInvalidArgument;
    const bool traced = profiler.CollectsEngines(device.id());
    const uint32_t context = traced ? NextCopyContext() : 0;
    if (traced) {
      profiler.AddEngineEvent(device.id(), CopyEngine(direction), 'B', CopyRecordName(direction),
                              MonotonicRawNs(), context, nullptr);
    }
    // Defragmentation moves blocks downwards within one allocation: overlap must be safe.
    memmove(to, from, copy.size);
    if (traced) {
      profiler.AddEngineEvent(device.id(), CopyEngine(direction), 'E', CopyRecordName(direction),
                              MonotonicRawNs(), context, CopyRecordName(direction));
    }
    Bump(GlobalCounters().bytes_copied[direction], copy.size);
  }
  return crvStatusSuccess;
}

void RecordApiCall(Runtime& runtime, uint32_t device, const char* name, int64_t start_ns) {
  if (runtime.profiler().CollectsHost(device)) {
    runtime.profiler().AddHostEvent(device, "api", name, start_ns, MonotonicRawNs(), 0);
  }
}

// One copy without a vector: the common call moves one buffer, and on an idle stream it runs
// before the enqueue returns, so it should cost no heap allocation.
struct OneCopy {
  Copy copy;
  const Copy* begin() const { return &copy; }
  const Copy* end() const { return &copy + 1; }
  size_t size() const { return 1; }
  bool DropEmpty() { return copy.size == 0; }  // true when nothing is left
};

struct ManyCopies {
  std::vector<Copy> copies;
  std::vector<Copy>::const_iterator begin() const { return copies.begin(); }
  std::vector<Copy>::const_iterator end() const { return copies.end(); }
  size_t size() const { return copies.size(); }
  bool DropEmpty() {
    copies.erase(
        std::remove_if(copies.begin(), copies.end(), [](const Copy& c) { return c.size == 0; }),
        copies.end());
    return copies.empty();
  }
};

template <typename Copies>
crvStatus EnqueueCopies(const char* api_name, InternalStreamHandle* handle, crvDmaDir direction,
                        Copies copies) {
  const int64_t start_ns = MonotonicRawNs();
  Runtime& runtime = Runtime::Get();
  std::shared_ptr<Stream> stream = runtime.FindStream(handle);
  if (stream == nullptr) return crvStatusInvalidHandle;
  if (direction > HOST_TO_HOST) return crvStatusInvalidArgument;
  if (copies.DropEmpty()) return crvStatusSuccess;  // nothing to move

  std::shared_ptr<Device> device = runtime.FindDevice(stream->device_id());
  if (device == nullptr) return crvStatusInvalidHandle;  // released meanwhile
  std::shared_ptr<const SimConfig> config = runtime.config();
  uint64_t modelled_us = 0;
  for (const Copy& copy : copies) {
    const crvStatus status = CheckCopy(runtime, *config, *device, direction, copy);
    if (status != crvStatusSuccess) return status;
    modelled_us += TimingModel::CopyCostUs(copy.size);
  }
  // Fault injection counts every copy of the call, then refuses the call as a whole.
  bool refused = false;
  for (size_t i = 0; i < copies.size(); ++i) refused |= runtime.faults().RefuseCopy(direction);
  if (refused) return crvStatusCopyFailed;

  const uint64_t count = copies.size();
  const uint32_t device_id = device->id();
  const crvStatus status = stream->RunOrQueue(
      api_name, modelled_us,
      [&runtime, device = std::move(device), direction, copies = std::move(copies)]() {
        return RunCopies(runtime, *device, direction, copies);
      });
  if (status != crvStatusSuccess) return status;
  Bump(GlobalCounters().copies_enqueued[direction], count);
  RecordApiCall(runtime, device_id, api_name, start_ns);
  return crvStatusSuccess;
}

// Fills `elements` elements of `element_bytes` bytes with `value`'s low bytes.
void Fill(char* dst, uint32_t value, unsigned element_bytes, uint64_t elements) {
  if (element_bytes == 1) {
    memset(dst, static_cast<int>(value & 0xFF), elements);
    return;
  }
  const uint64_t bytes = elements * element_bytes;
  memcpy(dst, &value, element_bytes);  // little-endian: the low bytes come first
  uint64_t filled = element_bytes;
  while (filled < bytes) {  // double the filled prefix until done
    const uint64_t n = std::min(filled, bytes - filled);
    memcpy(dst + filled, dst, n);
    filled += n;
  }
}

}  // namespace

crvStatus MemCopyAsync(InternalStreamHandle* stream, uint64_t src, uint64_t size, uint64_t dst,
                       crvDmaDir direction) {
  return EnqueueCopies("crvMemCopyAsync", stream, direction, OneCopy{Copy{src, dst, size}});
}

crvStatus MemCopyAsyncMultiple(InternalStreamHandle* stream, const uint64_t* src,
                               const uint64_t* size, const uint64_t* dst, crvDmaDir direction,
                               uint64_t count) {
  if (count > 0 && (src == nullptr || size == nullptr || dst == nullptr)) {
    return crvStatusInvalidArgument;
  }
  std::vector<Copy> copies;
  copies.reserve(count);
  for (uint64_t i = 0; i < count; ++i) copies.push_back(Copy{src[i], dst[i], size[i]});
  return EnqueueCopies("crvMemCopyAsyncMultiple", stream, direction, ManyCopies{std::move(copies)});
}

crvStatus MemsetAsync(const char* api_name, uint64_t address, uint32_t value,
                      unsigned element_bytes, uint64_t elements, InternalStreamHandle* handle) {
  const int64_t start_ns = MonotonicRawNs();
  Runtime& runtime = Runtime::Get();
  std::shared_ptr<Stream> stream = runtime.FindStream(handle);
  if (stream == nullptr) return crvStatusInvalidHandle;
  if (elements == 0) return crvStatusSuccess;
  if (elements > UINT64_MAX / element_bytes) return crvStatusInvalidArgument;
  const uint64_t bytes = elements * element_bytes;
  std::shared_ptr<Device> device = runtime.FindDevice(stream->device_id());
  if (device == nullptr) return crvStatusInvalidHandle;
  if (device->arena().Translate(address, bytes) == nullptr) return crvStatusInvalidArgument;

  const crvStatus status = stream->RunOrQueue(
      api_name, TimingModel::MemsetCostUs(bytes),
      [&runtime, device, address, value, element_bytes, elements, bytes] {
        char* dst = static_cast<char*>(device->arena().Translate(address, bytes));
        if (dst == nullptr) return crvStatusInvalidArgument;
        Profiler& profiler = runtime.profiler();
        const bool traced = profiler.CollectsEngines(device->id());
        const uint32_t context = traced ? NextCopyContext() : 0;
        if (traced) {
          profiler.AddEngineEvent(device->id(), kEngineCopyInternal, 'B', "Memset",
                                  MonotonicRawNs(), context, nullptr);
        }
        Fill(dst, value, element_bytes, elements);
        if (traced) {
          profiler.AddEngineEvent(device->id(), kEngineCopyInternal, 'E', "Memset",
                                  MonotonicRawNs(), context, "Memset");
        }
        return crvStatusSuccess;
      });
  if (status != crvStatusSuccess) return status;
  Bump(GlobalCounters().memsets_enqueued);
  RecordApiCall(runtime, device->id(), api_name, start_ns);
  return crvStatusSuccess;
}

}  // namespace api
}  // namespace kvusim
