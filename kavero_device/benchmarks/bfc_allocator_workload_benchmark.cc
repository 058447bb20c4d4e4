// The allocation workload of the best-fit allocator benchmark, compiled with TensorFlow's ABI.
// (Named *_benchmark.cc so that the plug-in's source glob leaves it out.)
//
// Each thread replays its own trace, shaped like a training loop: a set of long-lived blocks
// (weights and optimizer state) that lives through the whole trace and is now and then
// replaced, and per step a forward pass that keeps one activation per layer until the
// backward pass frees it, with short-lived temporaries around every layer. Sizes are
// log-uniform from 256 B to 64 MiB. Neither allocator touches the memory it manages, so the
// sub-allocator hands out fake addresses and the benchmark needs no memory for the blocks.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "kavero_device/benchmarks/bfc_allocator_workload.h"
#include "kavero_device/helpers/kavero_bfc_allocator.h"
#include "tensorflow/core/common_runtime/bfc_allocator.h"

namespace kavero_benchmarks {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kMinBlock = 256;
constexpr uint64_t kMaxBlock = 64 * kMiB;

constexpr int kSteps = 24;
constexpr int kLayers = 40;
constexpr int kLongLived = 48;

// One replayed operation: allocate `size` bytes into `slot`, or free `slot` when size is 0.
struct Op {
  uint32_t slot;
  uint64_t size;
};

struct Trace {
  std::vector<Op> ops;
  uint32_t slots = 0;
};

// Builds one thread's trace.
class TraceBuilder {
 public:
  explicit TraceBuilder(uint64_t seed) : rng_(seed) {}

  Trace Build() {
    std::vector<uint32_t> long_lived;
    for (int i = 0; i < kLongLived; ++i) long_lived.push_back(Alloc(LongLivedSize()));

    for (int step = 0; step < kSteps; ++step) {
      // Forward: activations stay until the backward pass; temporaries die at once or after
      // the next layer.
      std::vector<uint32_t> activations;
      uint32_t pending_temp = kNone;
      for (int layer = 0; layer < kLayers; ++layer) {
        const uint32_t temp = Alloc(Size());
        activations.push_back(Alloc(Size()));
        if (pending_temp != kNone) Free(pending_temp);
        pending_temp = Alloc(Size());
        Free(temp);
      }
      if (pending_temp != kNone) Free(pending_temp);

      // Backward: a gradient per layer that outlives the next layer's, the activation freed.
      uint32_t previous_grad = kNone;
      for (int layer = kLayers - 1; layer >= 0; --layer) {
        const uint32_t grad = Alloc(Size());
        const uint32_t temp = Alloc(Size());
        Free(temp);
        Free(activations[layer]);
        if (previous_grad != kNone) Free(previous_grad);
        previous_grad = grad;
      }
      Free(previous_grad);

      // Optimizer: a few long-lived blocks are replaced by blocks of another size.
      for (int k = 0; k < 3; ++k) {
        const size_t i = rng_() % long_lived.size();
        Free(long_lived[i]);
        long_lived[i] = Alloc(LongLivedSize());
      }
    }
    for (uint32_t slot : long_lived) Free(slot);
    trace_.slots = next_slot_;
    return std::move(trace_);
  }

 private:
  static constexpr uint32_t kNone = ~uint32_t{0};

  // Log-uniform over [256 B, 64 MiB], so every size class is used about equally.
  uint64_t Size() {
    std::uniform_real_distribution<double> u(std::log(double(kMinBlock)),
                                             std::log(double(kMaxBlock)));
    return static_cast<uint64_t>(std::exp(u(rng_)));
  }
  // Weights lean to the larger sizes.
  uint64_t LongLivedSize() { return std::max(Size(), Size()); }

  uint32_t Alloc(uint64_t size) {
    uint32_t slot;
    if (!free_slots_.empty()) {
      slot = free_slots_.back();
      free_slots_.pop_back();
    } else {
      slot = next_slot_++;
    }
    trace_.ops.push_back({slot, size});
    return slot;
  }
  void Free(uint32_t slot) {
    trace_.ops.push_back({slot, 0});
    free_slots_.push_back(slot);
  }

  std::mt19937_64 rng_;
  Trace trace_;
  std::vector<uint32_t> free_slots_;
  uint32_t next_slot_ = 0;
};

// Hands out regions at fake, never-mapped addresses and keeps the peak of the bytes held.
class FakeSubAllocator : public tensorflow::SubAllocator {
 public:
  FakeSubAllocator() : tensorflow::SubAllocator({}, {}) {}

  void* Alloc(size_t alignment, size_t num_bytes, size_t* bytes_received) override {
    std::lock_guard<std::mutex> l(mu_);
    void* p = reinterpret_cast<void*>(next_);
    if (lowest_ == 0) lowest_ = next_;
    next_ += (num_bytes + kGiB - 1) / kGiB * kGiB + kGiB;
    held_ += num_bytes;
    peak_held_ = std::max(peak_held_, held_);
    *bytes_received = num_bytes;
    return p;
  }
  void Free(void* ptr, size_t num_bytes) override {
    std::lock_guard<std::mutex> l(mu_);
    held_ -= num_bytes;
  }
  bool SupportsCoalescing() const override { return false; }

  uint64_t peak_held() {
    std::lock_guard<std::mutex> l(mu_);
    return peak_held_;
  }
  uintptr_t lowest() {
    std::lock_guard<std::mutex> l(mu_);
    return lowest_;
  }

 private:
  std::mutex mu_;
  uintptr_t next_ = uintptr_t{0x600000000000};
  uintptr_t lowest_ = 0;
  uint64_t held_ = 0;
  uint64_t peak_held_ = 0;
};

}  // namespace

struct BfcWorkload {
  std::vector<Trace> traces;
  FakeSubAllocator* sub_allocator = nullptr;  // owned by the allocator
  std::unique_ptr<tensorflow::Allocator> allocator;
};

BfcWorkload* BfcWorkloadCreate(int allocator_kind, int region_policy, int threads) {
  auto* w = new BfcWorkload;
  for (int t = 0; t < threads; ++t) w->traces.push_back(TraceBuilder(1000 + t).Build());
  w->sub_allocator = new FakeSubAllocator;
  // Room for every thread's peak (about 1.2 GiB) with a wide margin, so that no request ever
  // fails.
  const uint64_t limit = 2 * kGiB * static_cast<uint64_t>(threads) + 2 * kGiB;
  const bool growth = region_policy == kGrowingRegions;
  if (allocator_kind == kKaveroBfc) {
    if (growth) {
      w->allocator.reset(new corvane_helpers::KaveroHostBFCAllocator(
          w->sub_allocator, limit, true, "KaveroCPUBFCAllocator", 2 * kMiB, false));
    } else {
      w->allocator.reset(new corvane_helpers::KaveroDeviceBFCAllocator(
          w->sub_allocator, limit, false, "KaveroBFCAllocator", 0, false));
    }
  } else {
    w->allocator.reset(
        new tensorflow::BFCAllocator(w->sub_allocator, limit, growth, "tensorflow_bfc", false));
  }
  return w;
}

void BfcWorkloadDestroy(BfcWorkload* workload) { delete workload; }

namespace {

// Replays every trace on its own thread, all starting together.
BfcReplayResult Replay(BfcWorkload* w) {
  std::atomic<uint64_t> failures{0};
  std::atomic<int> ready{0};
  const int threads = static_cast<int>(w->traces.size());
  auto run = [&](const Trace& trace) {
    std::vector<void*> slots(trace.slots, nullptr);
    tensorflow::Allocator* a = w->allocator.get();
    ready.fetch_add(1);
    while (ready.load() < threads) std::this_thread::yield();
    uint64_t failed = 0;
    for (const Op& op : trace.ops) {
      if (op.size != 0) {
        void* p = a->AllocateRaw(64, op.size);
        slots[op.slot] = p;
        if (p == nullptr) ++failed;
      } else if (slots[op.slot] != nullptr) {
        a->DeallocateRaw(slots[op.slot]);
        slots[op.slot] = nullptr;
      }
    }
    failures.fetch_add(failed);
  };
  if (threads == 1) {
    run(w->traces[0]);
  } else {
    std::vector<std::thread> pool;
    for (const Trace& trace : w->traces) pool.emplace_back(run, std::cref(trace));
    for (std::thread& t : pool) t.join();
  }
  BfcReplayResult result{0, failures.load()};
  for (const Trace& trace : w->traces) result.operations += trace.ops.size();
  return result;
}

}  // namespace

BfcReplayResult BfcWorkloadReplay(BfcWorkload* workload) { return Replay(workload); }

BfcFootprint BfcWorkloadMeasure(BfcWorkload* workload) {
  // The traces are interleaved one operation at a time on this thread rather than run on
  // threads: the footprint then depends on the allocator alone, not on the scheduling.
  struct Cursor {
    const Trace* trace;
    size_t next = 0;
    std::vector<void*> slots;
    std::vector<uint64_t> sizes;
  };
  std::vector<Cursor> cursors;
  for (const Trace& trace : workload->traces) {
    Cursor c;
    c.trace = &trace;
    c.slots.assign(trace.slots, nullptr);
    c.sizes.assign(trace.slots, 0);
    cursors.push_back(std::move(c));
  }
  tensorflow::Allocator* a = workload->allocator.get();
  uint64_t live = 0, peak_live = 0;
  uintptr_t peak_end = 0;
  for (bool more = true; more;) {
    more = false;
    for (Cursor& c : cursors) {
      if (c.next == c.trace->ops.size()) continue;
      more = true;
      const Op& op = c.trace->ops[c.next++];
      if (op.size != 0) {
        void* p = a->AllocateRaw(64, op.size);
        c.slots[op.slot] = p;
        if (p == nullptr) continue;
        c.sizes[op.slot] = op.size;
        live += op.size;
        peak_live = std::max(peak_live, live);
        peak_end = std::max<uintptr_t>(peak_end, reinterpret_cast<uintptr_t>(p) + op.size);
      } else if (c.slots[op.slot] != nullptr) {
        a->DeallocateRaw(c.slots[op.slot]);
        c.slots[op.slot] = nullptr;
        live -= c.sizes[op.slot];
      }
    }
  }
  BfcFootprint footprint;
  footprint.peak_live_bytes = peak_live;
  footprint.peak_reserved_bytes = workload->sub_allocator->peak_held();
  footprint.peak_extent_bytes = peak_end - workload->sub_allocator->lowest();
  return footprint;
}

}  // namespace kavero_benchmarks
