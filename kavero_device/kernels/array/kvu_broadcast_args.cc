#include "kavero_device/kernels/array/kvu_broadcast_args.h"

#include <string>

#include "absl/strings/str_join.h"
#include "kavero_device/helpers/kvu_assert.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"
#include "tensorflow/core/util/bcast.h"

namespace tensorflow_kvu {
namespace {

using Vec = absl::InlinedVector<int64_t, 4>;

// Reads both shape vectors; false (op failed) when the op is not binary or an input is not a
// vector.
template <typename T>
bool ReadShapes(tensorflow::OpKernelContext* ctx, Vec shapes[2]) {
  if (ctx->num_inputs() != 2) {
    ctx->CtxFailure(tensorflow::errors::Unimplemented("Broadcast for n-ary operations (n > 2)"));
    return false;
  }
  for (int i = 0; i < 2; ++i) {
    const tensorflow::Tensor& in = ctx->input(i);
    if (in.dims() != 1) {
      ctx->CtxFailure(tensorflow::errors::InvalidArgument("In[", i, "] must be a vector.",
                                                          in.shape().DebugString()));
      return false;
    }
    auto values = in.vec<T>();
    for (int64_t j = 0; j < in.NumElements(); ++j) shapes[i].push_back(values(j));
  }
  return true;
}

// Builds the broadcast; false (op failed) when the shapes are incompatible.
bool MakeBCast(tensorflow::OpKernelContext* ctx, const Vec shapes[2],
               std::unique_ptr<tensorflow::BCast>* bcast) {
  bcast->reset(new tensorflow::BCast(tensorflow::BCast::Vec(shapes[0].begin(), shapes[0].end()),
                                     tensorflow::BCast::Vec(shapes[1].begin(), shapes[1].end()),
                                     /*fewer_dims_optimization=*/true));
  if (!(*bcast)->IsValid()) {
    ctx->CtxFailure(tensorflow::errors::InvalidArgument("Incompatible shapes: [",
                                                        absl::StrJoin(shapes[0], ","), "] vs. [",
                                                        absl::StrJoin(shapes[1], ","), "]"));
    return false;
  }
  return true;
}

template <typename T>
void WriteOutputVector(tensorflow::OpKernelContext* ctx, int index,
                       const tensorflow::BCast::Vec& values) {
  tensorflow::AllocatorAttributes on_host;
  on_host.set_on_host(true);
  tensorflow::Tensor* out = nullptr;
  tensorflow::Status s = ctx->allocate_output(
      index, tensorflow::TensorShape({static_cast<int64_t>(values.size())}), &out, on_host);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }
  auto flat = out->vec<T>();
  for (size_t i = 0; i < values.size(); ++i) flat(i) = static_cast<T>(values[i]);
}

}  // namespace

template <typename T>
void BCastArgsOp<T>::ComputeOnHost(tensorflow::OpKernelContext* ctx) {
  Vec shapes[2];
  if (!ReadShapes<T>(ctx, shapes)) return;
  std::unique_ptr<tensorflow::BCast> bcast;
  if (!MakeBCast(ctx, shapes, &bcast)) return;
  WriteOutputVector<T>(ctx, 0, bcast->output_shape());
}

template <typename T>
void BCastArgsOp<T>::ComputeImpl(tensorflow::OpKernelContext* ctx) {
  VLOG(4) << "Performing BCastArgsOp on KVU: " << name();
  ComputeOnHost(ctx);
}

template <typename T>
void BCastArgsOp<T>::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                           corvane_helpers::graph&, KvuTensorRefs& outputs,
                                           const std::vector<int>&) {
  ComputeOnHost(ctx);
  SetHostComputedOutputs(*this, outputs, 1);
}

template <typename T>
void BCastGradArgsOp<T>::ComputeOnHost(tensorflow::OpKernelContext* ctx) {
  Vec shapes[2];
  if (!ReadShapes<T>(ctx, shapes)) return;
  std::unique_ptr<tensorflow::BCast> bcast;
  if (!MakeBCast(ctx, shapes, &bcast)) return;
  WriteOutputVector<T>(ctx, 0, bcast->grad_x_reduce_idx());
  WriteOutputVector<T>(ctx, 1, bcast->grad_y_reduce_idx());
}

template <typename T>
void BCastGradArgsOp<T>::ComputeImpl(tensorflow::OpKernelContext* ctx) {
  VLOG(4) << "Performing BCastGradArgsOp on KVU: " << name();
  ComputeOnHost(ctx);
}

template <typename T>
void BCastGradArgsOp<T>::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                               corvane_helpers::graph&, KvuTensorRefs& outputs,
                                               const std::vector<int>&) {
  ComputeOnHost(ctx);
  SetHostComputedOutputs(*this, outputs, 2);
}

template class BCastArgsOp<int>;
template class BCastArgsOp<long>;  // NOLINT: the registered instance
template class BCastGradArgsOp<int>;
template class BCastGradArgsOp<long>;  // NOLINT

bool BroadcastGradientArgsMayBeClustered(const tensorflow::Node& node) {
  const tensorflow::Node* in0 = nullptr;
  const tensorflow::Node* in1 = nullptr;
  KVU_ASSERT(node.input_node(0, &in0).ok());
  KVU_ASSERT(node.input_node(1, &in1).ok());
  // Nodes whose values need no host-device transfer: constants and variable handles/reads.
  auto irrelevant = [](const tensorflow::Node* n) {
    return n->type_string() == "Const" || n->type_string() == "ReadVariableOp" ||
           n->type_string() == "VarHandleOp";
  };
  return irrelevant(in0) && irrelevant(in1);
}

}  // namespace tensorflow_kvu
