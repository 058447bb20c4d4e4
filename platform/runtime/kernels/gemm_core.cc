// Eigen's contraction behind the matrix-product core. Eigen comes from the headers the build
// already has; nothing else of them is used here.
#define EIGEN_USE_THREADS
#include "gemm_core.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "unsupported/Eigen/CXX11/Tensor"

namespace kvusim {
namespace kernels {
namespace {

using ConstMatrix = Eigen::TensorMap<Eigen::Tensor<const float, 2, Eigen::RowMajor>>;
using Matrix = Eigen::TensorMap<Eigen::Tensor<float, 2, Eigen::RowMajor>>;
using Dim = Eigen::Index;

// One pool for the process, sized to the machine; never destroyed, so products still running
// on other threads at exit do not meet a joined pool. Idle workers sleep at once instead of
// spinning: the host framework's own pools share the cores with them, and a worker spinning
// between two nodes takes a core from the thread that would launch the next one. ParallelFor's
// callers do not wait for a worker to wake (they claim blocks themselves), so nothing waits on
// the wake-up that spinning would have saved.
const Eigen::ThreadPoolDevice& Workers() {
  static Eigen::ThreadPool* pool = new Eigen::ThreadPool(
      static_cast<int>(std::max(1u, std::thread::hardware_concurrency())), /*allow_spinning=*/false);
  static Eigen::ThreadPoolDevice* device = new Eigen::ThreadPoolDevice(pool, pool->NumThreads());
  return *device;
}

// Below this many multiply-adds a product is not worth splitting; batches of them run one
// product per worker instead.
constexpr double kSplitWork = 64.0 * 64.0 * 64.0;

template <typename Device>
void OneProduct(const Device& device, const GemmDims& d, const float* a, const float* b, float* c,
                bool accumulate) {
  Matrix out(c, static_cast<Dim>(d.m), static_cast<Dim>(d.n));
  if (d.k == 0) {
    if (!accumulate) out.device(device) = out.constant(0.f);
    return;
  }
  ConstMatrix x(a, static_cast<Dim>(d.transpose_a ? d.k : d.m),
                static_cast<Dim>(d.transpose_a ? d.m : d.k));
  ConstMatrix y(b, static_cast<Dim>(d.transpose_b ? d.n : d.k),
                static_cast<Dim>(d.transpose_b ? d.k : d.n));
  const Eigen::array<Eigen::IndexPair<Dim>, 1> contract = {
      Eigen::IndexPair<Dim>(d.transpose_a ? 0 : 1, d.transpose_b ? 1 : 0)};
  if (accumulate) {
    out.device(device) += x.contract(y, contract);
  } else {
    out.device(device) = x.contract(y, contract);
  }
}

}  // namespace

void BatchGemmF32(const GemmDims& dims, const float* a, const uint64_t* a_index, const float* b,
                  const uint64_t* b_index, float* c, uint64_t count, bool accumulate) {
  if (count == 0 || dims.m == 0 || dims.n == 0) return;
  const uint64_t a_size = dims.m * dims.k, b_size = dims.k * dims.n, c_size = dims.m * dims.n;
  auto operands = [&](uint64_t i, const float** x, const float** y) {
    *x = a + (a_index ? a_index[i] : i) * a_size;
    *y = b + (b_index ? b_index[i] : i) * b_size;
  };
  const double work = static_cast<double>(dims.m) * dims.n * std::max<uint64_t>(dims.k, 1);
  const Eigen::ThreadPoolDevice& workers = Workers();
  if (count == 1 || work >= kSplitWork) {
    for (uint64_t i = 0; i < count; ++i) {
      const float *x, *y;
      operands(i, &x, &y);
      OneProduct(workers, dims, x, y, c + i * c_size, accumulate);
    }
    return;
  }
  // Many small products: each worker takes whole products.
  ParallelFor(count, work, [&](uint64_t first, uint64_t last) {
    Eigen::DefaultDevice here;
    for (uint64_t i = first; i < last; ++i) {
      const float *x, *y;
      operands(i, &x, &y);
      OneProduct(here, dims, x, y, c + i * c_size, accumulate);
    }
  });
}

void LocalGemmF32(const GemmDims& dims, const float* a, const float* b, float* c,
                  bool accumulate) {
  if (dims.m == 0 || dims.n == 0) return;
  Eigen::DefaultDevice here;
  OneProduct(here, dims, a, b, c, accumulate);
}

uint32_t WorkerCount() { return static_cast<uint32_t>(Workers().numThreads()); }

namespace {

// The pieces of a ParallelFor: Eigen's own block choice for the same cost and pool (so a node's
// pieces are the ones Eigen's parallelFor would cut), claimed one at a time by whoever is free.
struct SharedBlocks {
  uint64_t items = 0, count = 0, size = 0, helpers = 0;
  const std::function<void(uint64_t, uint64_t)>* fn = nullptr;
  std::atomic<uint64_t> next{0}, done{0}, started{0};
};

uint64_t BlockSize(uint64_t n, double cost_per_item, uint64_t threads) {
  using CostModel = Eigen::TensorCostModel<Eigen::ThreadPoolDevice>;
  const Eigen::TensorOpCost cost(0, 0, 2.0 * cost_per_item);
  const double block_size_f = 1.0 / CostModel::taskSize(1, cost);
  auto divup = [](uint64_t a, uint64_t b) { return (a + b - 1) / b; };
  uint64_t block = std::min<uint64_t>(
      n, std::max<uint64_t>(divup(n, 4 * threads), static_cast<uint64_t>(block_size_f)));
  block = std::max<uint64_t>(block, 1);
  const uint64_t max_block = std::min(n, 2 * block);
  uint64_t count = divup(n, block);
  double efficiency = static_cast<double>(count) / (divup(count, threads) * threads);
  for (uint64_t prev = count; efficiency < 1.0 && prev > 1;) {
    const uint64_t coarser = divup(n, prev - 1);
    if (coarser > max_block) break;
    const uint64_t coarser_count = divup(n, coarser);
    prev = coarser_count;
    const double coarser_efficiency =
        static_cast<double>(coarser_count) / (divup(coarser_count, threads) * threads);
    if (coarser_efficiency + 0.01 >= efficiency) {
      block = coarser;
      if (efficiency < coarser_efficiency) efficiency = coarser_efficiency;
    }
  }
  return block;
}

void RunBlocks(const std::shared_ptr<SharedBlocks>& s);

// Wakes one more worker while the helper budget allows.
void AddHelper(const std::shared_ptr<SharedBlocks>& s) {
  if (s->started.fetch_add(1, std::memory_order_relaxed) >= s->helpers) return;
  Workers().getPool()->Schedule([s] { RunBlocks(s); });
}

// Claims and runs blocks until none is left. A claim that leaves blocks unclaimed first brings in
// another helper, so the number of busy threads doubles per wake-up while work remains, and no
// thread is woken for the last block; a helper that starts late finds nothing and leaves.
void RunBlocks(const std::shared_ptr<SharedBlocks>& s) {
  for (;;) {
    const uint64_t b = s->next.fetch_add(1, std::memory_order_relaxed);
    if (b >= s->count) return;
    if (b + 1 < s->count) AddHelper(s);
    (*s->fn)(b * s->size, std::min((b + 1) * s->size, s->items));
    s->done.fetch_add(1, std::memory_order_release);
  }
}

}  // namespace

// The caller takes blocks like any worker, so it never sleeps waiting for a worker to wake: on a
// busy machine it simply does more of the work itself. It waits only for blocks other threads
// already run, spinning briefly and then yielding.
void ParallelFor(uint64_t count, double cost_per_item,
                 const std::function<void(uint64_t first, uint64_t last)>& fn) {
  if (count == 0) return;
  const uint64_t threads = WorkerCount();
  const Eigen::TensorOpCost cost(0, 0, 2.0 * cost_per_item);
  if (count == 1 || threads == 1 ||
      Eigen::TensorCostModel<Eigen::ThreadPoolDevice>::numThreads(
          static_cast<double>(count), cost, static_cast<int>(threads)) == 1) {
    fn(0, count);
    return;
  }
  const uint64_t size = BlockSize(count, cost_per_item, threads);
  auto s = std::make_shared<SharedBlocks>();
  s->items = count;
  s->size = size;
  s->count = (count + size - 1) / size;
  s->helpers = std::min(s->count - 1, threads);
  s->fn = &fn;
  RunBlocks(s);
  for (int spins = 0; s->done.load(std::memory_order_acquire) < s->count; ++spins) {
    if (spins >= 64) std::this_thread::yield();
  }
}

}  // namespace kernels
}  // namespace kvusim
