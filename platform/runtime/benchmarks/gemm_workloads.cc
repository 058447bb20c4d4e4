// Workloads of the matrix-product benchmark (compiled with the project's std::string ABI).
#define EIGEN_USE_THREADS
#include "gemm_workloads.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvane/node_params.h"
#include "node_kernel.h"
#include "unsupported/Eigen/CXX11/Tensor"

namespace kvusim {
namespace bench {
namespace {

using kernels::NodeCall;
using kernels::Shape;
using kernels::TensorArg;

std::string& ErrorText() {
  static std::string text;
  return text;
}

TensorArg Matrix(float* data, uint64_t n) {
  TensorArg t;
  t.present = true;
  t.type = crvDataTypeFloat32;
  t.shape = Shape::Of({n, n});
  t.data = data;
  t.capacity = n * n * sizeof(float);
  return t;
}

}  // namespace

struct GemmWorkload {
  uint64_t n = 0;
  std::vector<float> a, b, node_out, eigen_out;
  kernels::ResolvedKernel kernel;
  crvGEMMParams record{false, false};
  TensorArg args[3];
  std::unique_ptr<Eigen::ThreadPool> pool;
  std::unique_ptr<Eigen::ThreadPoolDevice> device;
};

GemmWorkload* CreateGemmWorkload(int64_t n) {
  auto w = std::make_unique<GemmWorkload>();
  w->n = static_cast<uint64_t>(n);
  w->a.resize(w->n * w->n);
  w->b.resize(w->n * w->n);
  for (size_t i = 0; i < w->a.size(); ++i) {
    w->a[i] = static_cast<float>((i * 7919) % 1000) / 500.f - 1.f;
    w->b[i] = static_cast<float>((i * 104729) % 1000) / 500.f - 1.f;
  }
  w->node_out.assign(w->a.size(), 0.f);
  w->eigen_out.assign(w->a.size(), 0.f);
  kernels::Status s = kernels::KernelRegistry::Global().Lookup("gemm", &w->kernel);
  if (!s.ok()) {
    ErrorText() = s.message;
    return nullptr;
  }
  w->args[0] = Matrix(w->a.data(), w->n);
  w->args[1] = Matrix(w->b.data(), w->n);
  w->args[2] = Matrix(w->node_out.data(), w->n);
  const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  w->pool = std::make_unique<Eigen::ThreadPool>(threads);
  w->device = std::make_unique<Eigen::ThreadPoolDevice>(w->pool.get(), threads);
  return w.release();
}

void DestroyGemmWorkload(GemmWorkload* w) { delete w; }

bool RunGemmNode(GemmWorkload* w) {
  NodeCall call;
  call.inputs = {w->args, 2};
  call.outputs = {w->args + 2, 1};
  call.record = &w->record;
  call.record_size = sizeof(w->record);
  kernels::Status s = kernels::ExecuteNode(w->kernel, call);
  if (!s.ok()) ErrorText() = s.message;
  return s.ok();
}

void RunGemmEigen(GemmWorkload* w) {
  using ConstMap = Eigen::TensorMap<Eigen::Tensor<const float, 2, Eigen::RowMajor>>;
  using Map = Eigen::TensorMap<Eigen::Tensor<float, 2, Eigen::RowMajor>>;
  const Eigen::Index n = static_cast<Eigen::Index>(w->n);
  ConstMap x(w->a.data(), n, n), y(w->b.data(), n, n);
  Map z(w->eigen_out.data(), n, n);
  const Eigen::array<Eigen::IndexPair<Eigen::Index>, 1> dims = {
      Eigen::IndexPair<Eigen::Index>(1, 0)};
  z.device(*w->device) = x.contract(y, dims);
}

double GemmMaxDifference(GemmWorkload* w) {
  RunGemmNode(w);
  RunGemmEigen(w);
  double diff = 0;
  for (size_t i = 0; i < w->node_out.size(); ++i) {
    diff = std::max(diff, std::fabs(static_cast<double>(w->node_out[i]) - w->eigen_out[i]));
  }
  return diff;
}

const char* GemmLastError() { return ErrorText().c_str(); }

}  // namespace bench
}  // namespace kvusim
