// Eigen's contraction behind the matrix-product core. Eigen comes from the headers the build
// already has; nothing else of them is used here.
#define EIGEN_USE_THREADS
#include "gemm_core.h"

#include <algorithm>
#include <thread>

#include "unsupported/Eigen/CXX11/Tensor"

namespace kvusim {
namespace kernels {
namespace {

using ConstMatrix = Eigen::TensorMap<Eigen::Tensor<const float, 2, Eigen::RowMajor>>;
using Matrix = Eigen::TensorMap<Eigen::Tensor<float, 2, Eigen::RowMajor>>;
using Dim = Eigen::Index;

// One pool for the process, sized to the machine; never destroyed, so products still running
// on other threads at exit do not meet a joined pool.
const Eigen::ThreadPoolDevice& Workers() {
  static Eigen::ThreadPool* pool =
      new Eigen::ThreadPool(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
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
  const Eigen::TensorOpCost cost(sizeof(float) * (a_size + b_size), sizeof(float) * c_size,
                                 2.0 * work);
  workers.parallelFor(static_cast<Dim>(count), cost, [&](Dim first, Dim last) {
    Eigen::DefaultDevice here;
    for (Dim i = first; i < last; ++i) {
      const float *x, *y;
      operands(static_cast<uint64_t>(i), &x, &y);
      OneProduct(here, dims, x, y, c + static_cast<uint64_t>(i) * c_size, accumulate);
    }
  });
}

void ParallelForRange(uint64_t count, double cycles_per_item,
                      const std::function<void(uint64_t, uint64_t)>& fn) {
  if (count == 0) return;
  const Eigen::TensorOpCost cost(0, 0, cycles_per_item);
  Workers().parallelFor(static_cast<Dim>(count), cost, [&](Dim first, Dim last) {
    fn(static_cast<uint64_t>(first), static_cast<uint64_t>(last));
  });
}

}  // namespace kernels
}  // namespace kvusim
