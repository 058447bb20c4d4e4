// Workloads of the convolution benchmark (compiled with the project's std::string ABI).
#define EIGEN_USE_THREADS
#include "conv_workloads.h"

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvane/conv_params.h"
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

TensorArg Arg(std::vector<float>* data, Shape shape, crvTensorType kind = DATA_TENSOR) {
  TensorArg t;
  t.present = true;
  t.type = kind == DATA_TENSOR ? crvDataTypeFloat32 : crvDataTypeUint32;
  t.kind = kind;
  t.shape = shape;
  if (kind == DATA_TENSOR) {
    data->resize(shape.NumElements());
    for (size_t i = 0; i < data->size(); ++i) {
      (*data)[i] = static_cast<float>((i * 7919) % 1000) / 500.f - 1.f;
    }
    t.data = data->data();
    t.capacity = data->size() * sizeof(float);
  }
  return t;
}

}  // namespace

struct ConvWorkload {
  uint64_t m = 0, k = 0, o = 0;  // pixels, patch size, output channels
  std::vector<float> x, filter, y, dx, dw, dy, none;
  kernels::ResolvedKernel kernels[kConvNodes];
  crvConvolutionParamsV2 record{};
  TensorArg args[kConvNodes][4];
  uint32_t inputs[kConvNodes] = {2, 3, 2};
  // Peer operands: the unfolded input, the filter matrix, the output matrix, the unfolded
  // gradient.
  std::vector<float> col, wmat, out, dcol;
  std::unique_ptr<Eigen::ThreadPool> pool;
  std::unique_ptr<Eigen::ThreadPoolDevice> device;
};

ConvWorkload* CreateConvWorkload(int64_t n, int64_t h, int64_t w, int64_t c, int64_t o,
                                 int64_t k) {
  auto wl = std::make_unique<ConvWorkload>();
  const char* names[kConvNodes] = {"spatial_convolution", "dedx", "dedw"};
  for (int i = 0; i < kConvNodes; ++i) {
    kernels::Status s = kernels::KernelRegistry::Global().Lookup(names[i], &wl->kernels[i]);
    if (!s.ok()) {
      ErrorText() = s.message;
      return nullptr;
    }
  }
  const uint64_t un = n, uh = h, uw = w, uc = c, uo = o, uk = k;
  const Shape xs = Shape::Of({uc, uw, uh, un}), fs = Shape::Of({uo, uc, uk, uk}),
              ys = Shape::Of({uo, uw, uh, un});
  crvConvolutionParamsV2& p = wl->record;
  p.kW = p.kH = static_cast<uint32_t>(k);
  p.dW = p.dH = p.dilW = p.dilH = 1;
  p.padL = p.padT = static_cast<int32_t>((k - 1) / 2);
  p.padR = p.padB = static_cast<int32_t>(k - 1 - (k - 1) / 2);
  p.activation.channels = 1;
  p.nGroups = 1;
  p.paddingType = CRV_CONV_PADDING_SAME;
  wl->args[0][0] = Arg(&wl->x, xs);
  wl->args[0][1] = Arg(&wl->filter, fs);
  wl->args[0][2] = Arg(&wl->y, ys);
  wl->args[1][0] = Arg(&wl->dy, ys);
  wl->args[1][1] = wl->args[0][1];
  wl->args[1][2] = Arg(&wl->none, xs, SHAPE_TENSOR);
  wl->args[1][3] = Arg(&wl->dx, xs);
  wl->args[2][0] = wl->args[1][0];
  wl->args[2][1] = wl->args[0][0];
  wl->args[2][2] = Arg(&wl->dw, fs);
  wl->m = un * uh * uw;
  wl->k = uk * uk * uc;
  wl->o = uo;
  wl->col.assign(wl->m * wl->k, 0.5f);
  wl->dcol.assign(wl->m * wl->k, 0.f);
  wl->wmat.assign(wl->k * wl->o, 0.25f);
  wl->out.assign(wl->m * wl->o, 0.f);
  const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  wl->pool = std::make_unique<Eigen::ThreadPool>(threads);
  wl->device = std::make_unique<Eigen::ThreadPoolDevice>(wl->pool.get(), threads);
  return wl.release();
}

void DestroyConvWorkload(ConvWorkload* w) { delete w; }

bool RunConvNode(ConvWorkload* w, int which) {
  NodeCall call;
  const uint32_t inputs = w->inputs[which];
  call.inputs = {w->args[which], inputs};
  call.outputs = {w->args[which] + inputs, 1};
  call.record = &w->record;
  call.record_size = sizeof(w->record);
  kernels::Status s = kernels::ExecuteNode(w->kernels[which], call);
  if (!s.ok()) ErrorText() = s.message;
  return s.ok();
}

void RunConvPeer(ConvWorkload* w, int which) {
  using ConstMap = Eigen::TensorMap<Eigen::Tensor<const float, 2, Eigen::RowMajor>>;
  using Map = Eigen::TensorMap<Eigen::Tensor<float, 2, Eigen::RowMajor>>;
  using Pair = Eigen::IndexPair<Eigen::Index>;
  const Eigen::Index m = static_cast<Eigen::Index>(w->m), k = static_cast<Eigen::Index>(w->k),
                     o = static_cast<Eigen::Index>(w->o);
  ConstMap col(w->col.data(), m, k), wmat(w->wmat.data(), k, o), out(w->out.data(), m, o);
  if (which == 0) {  // [m, k] x [k, o]
    Map(w->out.data(), m, o).device(*w->device) =
        col.contract(wmat, Eigen::array<Pair, 1>{Pair(1, 0)});
  } else if (which == 1) {  // [m, o] x [k, o]^T
    Map(w->dcol.data(), m, k).device(*w->device) =
        out.contract(wmat, Eigen::array<Pair, 1>{Pair(1, 1)});
  } else {  // [m, k]^T x [m, o]
    Map(w->wmat.data(), k, o).device(*w->device) =
        col.contract(out, Eigen::array<Pair, 1>{Pair(0, 0)});
  }
}

double ConvMultiplyAdds(const ConvWorkload* w) {
  return static_cast<double>(w->m) * static_cast<double>(w->k) * static_cast<double>(w->o);
}

const char* ConvLastError() { return ErrorText().c_str(); }

}  // namespace bench
}  // namespace kvusim
