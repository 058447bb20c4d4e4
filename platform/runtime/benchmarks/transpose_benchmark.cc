// The "transpose" node against Eigen's shuffle on a thread pool of as many threads as the node's
// workers (what TensorFlow's CPU Transpose runs), at the head splits and merges of attention
// layers and a few other permutations. Prints the node's time over Eigen's for each case and
// checks both give the same bytes. Run by hand, pinned:
//   taskset -c A,B <build>/bin/corvane_transpose_benchmark
#define EIGEN_USE_THREADS
#include <unsupported/Eigen/CXX11/Tensor>
#include <unsupported/Eigen/CXX11/ThreadPool>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "corvane/node_params.h"
#include "gemm_core.h"
#include "node_kernel.h"

namespace kvusim {
namespace {

using kernels::NodeCall;
using kernels::ResolvedKernel;
using kernels::Shape;
using kernels::TensorArg;

struct Case {
  const char* what;
  std::vector<uint64_t> tf_shape;  // input, outermost first
  std::vector<uint32_t> tf_perm;   // output TF dimension i = input TF dimension perm[i]
  uint32_t esize;
};

template <typename T, int R>
void EigenShuffle(const Eigen::ThreadPoolDevice& dev, const Case& c, const void* x, void* y) {
  Eigen::array<Eigen::Index, R> in_dims, out_dims;
  Eigen::array<int, R> perm;
  for (int i = 0; i < R; ++i) {
    in_dims[i] = static_cast<Eigen::Index>(c.tf_shape[i]);
    perm[i] = static_cast<int>(c.tf_perm[i]);
  }
  for (int i = 0; i < R; ++i) out_dims[i] = in_dims[perm[i]];
  Eigen::TensorMap<Eigen::Tensor<const T, R, Eigen::RowMajor>> in(static_cast<const T*>(x),
                                                                  in_dims);
  Eigen::TensorMap<Eigen::Tensor<T, R, Eigen::RowMajor>> out(static_cast<T*>(y), out_dims);
  out.device(dev) = in.shuffle(perm);
}

template <typename T>
void EigenTranspose(const Eigen::ThreadPoolDevice& dev, const Case& c, const void* x, void* y) {
  switch (c.tf_shape.size()) {
    case 2: return EigenShuffle<T, 2>(dev, c, x, y);
    case 3: return EigenShuffle<T, 3>(dev, c, x, y);
    case 4: return EigenShuffle<T, 4>(dev, c, x, y);
    default: return EigenShuffle<T, 5>(dev, c, x, y);
  }
}

void RunEigen(const Eigen::ThreadPoolDevice& dev, const Case& c, const void* x, void* y) {
  if (c.esize == 2) return EigenTranspose<uint16_t>(dev, c, x, y);
  if (c.esize == 8) return EigenTranspose<uint64_t>(dev, c, x, y);
  return EigenTranspose<uint32_t>(dev, c, x, y);
}

template <typename Fn>
double MedianMicros(Fn&& fn) {
  fn();
  std::vector<double> t;
  for (int rep = 0; rep < 7; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    int iters = 0;
    double us = 0;
    do {
      fn();
      ++iters;
      us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    } while (us < 20000);
    t.push_back(us / iters);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

int Main() {
  const Case cases[] = {
      {"t5 head split  [8,64,8,64] f32", {8, 64, 8, 64}, {0, 2, 1, 3}, 4},
      {"t5 head merge  [8,8,64,64] f32", {8, 8, 64, 64}, {0, 2, 1, 3}, 4},
      {"key transpose  [8,8,64,64] f32", {8, 8, 64, 64}, {0, 1, 3, 2}, 4},
      {"inner 8 stays  [64,8,64,8] f32", {64, 8, 64, 8}, {0, 2, 1, 3}, 4},
      {"inner 8 moves  [64,8,64,8] f32", {64, 8, 64, 8}, {0, 2, 3, 1}, 4},
      {"bert split    [8,128,12,64] f32", {8, 128, 12, 64}, {0, 2, 1, 3}, 4},
      {"small split    [2,9,12,64] f32", {2, 9, 12, 64}, {0, 2, 1, 3}, 4},
      {"weight 2-d    [768,3072] f32", {768, 3072}, {1, 0}, 4},
      {"weight 2-d    [768,3072] bf16", {768, 3072}, {1, 0}, 2},
      {"head split  [8,64,8,64] bf16", {8, 64, 8, 64}, {0, 2, 1, 3}, 2},
      {"channels last [8,64,56,56] f32", {8, 64, 56, 56}, {0, 2, 3, 1}, 4},
      {"5-d           [4,6,32,16,8] f32", {4, 6, 32, 16, 8}, {0, 3, 1, 4, 2}, 4},
  };
  const uint32_t workers = kernels::WorkerCount();
  Eigen::ThreadPool pool(static_cast<int>(workers));
  Eigen::ThreadPoolDevice dev(&pool, static_cast<int>(workers));
  std::printf("workers %u\n%-34s %10s %10s %8s\n", workers, "case", "node us", "eigen us",
              "ratio");
  int failures = 0;
  for (const Case& c : cases) {
    const uint32_t r = static_cast<uint32_t>(c.tf_shape.size());
    uint64_t n = 1;
    for (uint64_t d : c.tf_shape) n *= d;
    std::vector<uint8_t> x(n * c.esize), y(n * c.esize), ref(n * c.esize);
    for (uint64_t i = 0; i < x.size(); ++i) x[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    TensorArg args[2];
    for (TensorArg& a : args) {
      a.present = true;
      a.type = c.esize == 2 ? crvDataTypeBf16
                            : (c.esize == 8 ? crvDataTypeInt64 : crvDataTypeFloat32);
      a.capacity = n * c.esize;
      a.shape.rank = r;
    }
    crvTransposeParams record{};
    record.tensorDim = r;
    for (uint32_t i = 0; i < r; ++i) {
      args[0].shape.dims[i] = c.tf_shape[r - 1 - i];
      args[1].shape.dims[i] = c.tf_shape[c.tf_perm[r - 1 - i]];
      record.permutation[i] = c.tf_perm[i];
    }
    args[0].data = x.data();
    args[1].data = y.data();
    ResolvedKernel kernel;
    kernels::Status s =
        kernels::KernelRegistry::Global().Lookup(c.esize == 2 ? "transpose_fwd_bf16"
                                                 : c.esize == 8 ? "transpose_fwd_i64"
                                                                : "transpose_fwd_f32",
                                                 &kernel);
    NodeCall call;
    call.inputs = {args, 1};
    call.outputs = {args + 1, 1};
    call.record = &record;
    call.record_size = sizeof(record);
    if (s.ok()) s = kernels::ExecuteNode(kernel, call);
    if (!s.ok()) {
      std::printf("%-34s failed: %s\n", c.what, s.message.c_str());
      ++failures;
      continue;
    }
    RunEigen(dev, c, x.data(), ref.data());
    const bool same = y == ref;
    const double node_us = MedianMicros([&] { kernels::ExecuteNode(kernel, call); });
    const double eigen_us = MedianMicros([&] { RunEigen(dev, c, x.data(), ref.data()); });
    std::printf("%-34s %10.1f %10.1f %8.2f%s\n", c.what, node_us, eigen_us, node_us / eigen_us,
                same ? "" : "  DIFFERENT BYTES");
    if (!same) ++failures;
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace kvusim

int main() { return kvusim::Main(); }
