#include "kavero_device/kernels/kvu_kernel_family.h"

#include <algorithm>
#include <utility>

#include "kavero_device/helpers/graph_builder/graph_build_context.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_base_kernels.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "tensorflow/core/framework/types.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {
namespace {

using corvane_helpers::tensor;

bool FailOnError(tensorflow::OpKernelContext* ctx, const corvane_helpers::corvane_error& e) {
  if (e.ok()) return false;
  ctx->CtxFailure(GraphErrorStatus(e));
  return true;
}

// "<stem><suffix of t's type>"; fails ctx for a type without a suffix.
bool NodeName(tensorflow::OpKernelContext* ctx, const std::string& stem, const tensor& t,
              std::string* name) {
  auto suffix = corvane_helpers::graph::name_suffix_from_type(t.data_type());
  if (!suffix.ok()) {
    ctx->CtxFailure(GraphErrorStatus(suffix.error()));
    return false;
  }
  *name = stem + *suffix;
  return true;
}

bool AddNode(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
             const std::string& name, const std::vector<tensor*>& inputs,
             const std::vector<tensor*>& outputs, const void* params, uint32_t params_size) {
  std::vector<internalTensor*> in;
  for (tensor* t : inputs) in.push_back(t->get_handle());
  std::vector<internalTensor*> out;
  for (tensor* t : outputs) out.push_back(t->get_handle());
  // The record (when the kernel has one) carries the node's attributes; without it the node
  // would compute its default mode.
  return !FailOnGraphError(
      ctx, graph.add_node(std::move(in), std::move(out), params, params_size, name, nullptr));
}

}  // namespace

bool BeginSingleOutput(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                       KvuTensorRefs& outputs, const std::vector<int>& output_indices,
                       const tensorflow::TensorShape& shape, const std::vector<int>& empty_from,
                       SingleOutput* out) {
  if (EndWithEmptyOutput(kernel, ctx, outputs, shape, empty_from)) return false;
  out->output = AllocateSingleOutput(kernel, ctx, output_indices, shape);
  out->target = out->output;
  return out->output != nullptr;
}

bool EndWithEmptyOutput(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                        KvuTensorRefs& outputs, const tensorflow::TensorShape& shape,
                        const std::vector<int>& empty_from) {
  if (shape.num_elements() != 0) return false;
  tensorflow::Status s = kernel.SetEmptyOutputFromInputs(ctx, outputs, shape, empty_from);
  if (!s.ok()) KVU_FAIL_OP_REQUIRES_OK(ctx, s);
  return true;
}

void SetPlaceholderOutput(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                          KvuTensorRefs& outputs, const std::vector<int>& output_indices,
                          const tensorflow::TensorShape& shape) {
  tensorflow::Tensor* allocated = nullptr;
  tensorflow::Status s = KaveroKernel::AllocateOutput(ctx, output_indices, 0, shape, &allocated);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }
  outputs.push_back(AddPlaceholder(kernel.CrvContext()));
}

void SetHostComputedOutputs(KaveroKernel& kernel, KvuTensorRefs& outputs, int count) {
  outputs.clear();
  for (int i = 0; i < count; ++i) outputs.push_back(AddPlaceholder(kernel.CrvContext()));
}

void ForwardInputToOutput(tensorflow::OpKernelContext* ctx, int i) {
  if (ctx->input_is_ref(i)) {
    ctx->forward_ref_input_to_ref_output(i, i);
  } else {
    ctx->set_output(i, ctx->input(i));
  }
}

tensor* AllocateSingleOutput(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                             const std::vector<int>& output_indices,
                             const tensorflow::TensorShape& shape) {
  std::vector<tensor*> created;
  if (!BeginOutputs(kernel, ctx, output_indices, {shape}, &created)) return nullptr;
  return created[0];
}

bool BeginOutputs(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                  const std::vector<int>& output_indices,
                  const std::vector<tensorflow::TensorShape>& shapes, std::vector<tensor*>* out) {
  auto& crv = kernel.CrvContext();
  out->clear();
  for (size_t i = 0; i < shapes.size(); ++i) {
    const int index = static_cast<int>(i);
    tensorflow::Tensor* allocated = nullptr;
    tensorflow::Status s =
        KaveroKernel::AllocateOutput(ctx, output_indices, index, shapes[i], &allocated);
    if (!s.ok()) {
      KVU_FAIL_OP_REQUIRES_OK(ctx, s);
      return false;
    }
    // An output the graph must produce is a real device output: its tensor persists.
    const bool requested =
        std::find(output_indices.begin(), output_indices.end(), index) != output_indices.end();
    auto created = CreateTensorFromTf(crv, *allocated, index, requested);
    if (!created.ok()) {
      ctx->CtxFailure(GraphErrorStatus(created.error()));
      return false;
    }
    out->push_back(&created->get());
  }
  return true;
}

bool FoldToMaxRank(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                   const tensorflow::TensorShape& shape, int max_rank, std::vector<tensor*>& inputs,
                   SingleOutput* out) {
  if (shape.dims() <= max_rank) return true;
  auto& crv = kernel.CrvContext();
  const tensorflow::TensorShape folded = FoldTrailingDims(shape, max_rank);
  for (tensor*& t : inputs) {
    if (FailOnError(ctx, corvane_helpers::graph_builder::reshape_input(crv, t, folded))) {
      return false;
    }
  }
  return !FailOnError(
      ctx, corvane_helpers::graph_builder::reshape_output(crv, out->target, *out->output, folded));
}

bool RequireSameShapeInputs(const tensorflow::OpKernel& kernel, tensorflow::OpKernelContext* ctx,
                            int a, int b) {
  const tensorflow::TensorShape& x = ctx->input(a).shape();
  const tensorflow::TensorShape& y = ctx->input(b).shape();
  if (x.IsSameSize(y)) return true;
  ctx->CtxFailure(tensorflow::errors::InvalidArgument(
      "Inputs to operation ", kernel.name(), " of type ", kernel.type_string(),
      " must have the same size and shape.  Input ", a, ": ", x.DebugString(), " != input ", b,
      ": ", y.DebugString()));
  return false;
}

bool RequireSameElementCount(tensorflow::OpKernelContext* ctx, int a, int b) {
  const int64_t x = ctx->input(a).NumElements();
  const int64_t y = ctx->input(b).NumElements();
  if (x == y) return true;
  ctx->CtxFailure(tensorflow::errors::InvalidArgument(
      "The two arguments to a cwise op must have same number of elements, got ", x, " and ", y));
  return false;
}

void FinishSingleOutput(const SingleOutput& out, KvuTensorRefs& outputs) {
  outputs.clear();
  outputs.push_back(*out.output);
}

bool AddNamedNode(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                  corvane_helpers::graph& graph, const std::string& stem,
                  const std::vector<tensor*>& inputs, const std::vector<tensor*>& outputs,
                  const void* params, uint32_t params_size) {
  std::string name;
  if (inputs.empty() || !NodeName(ctx, stem, *inputs[0], &name)) {
    if (inputs.empty()) ctx->CtxFailure(tensorflow::errors::Internal("Tensor does not exist"));
    return false;
  }
  return AddNode(ctx, graph, name, inputs, outputs, params, params_size);
}

void AddElementwiseNode(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                        corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                        const std::vector<int>& output_indices, const ElementwiseNode& node) {
  auto& crv = kernel.CrvContext();
  const tensorflow::TensorShape& shape = ctx->input(0).shape();
  const int n = ctx->num_inputs();
  std::vector<int> all(n);
  for (int i = 0; i < n; ++i) all[i] = i;
  SingleOutput out;
  if (!BeginSingleOutput(kernel, ctx, outputs, output_indices, shape, all, &out)) return;
  // A type without a suffix has no kernel of this family: fail instead of naming a node that
  // does not exist.
  std::string name;
  if (!NodeName(ctx, node.stem, crv.TensorAt(0), &name)) return;
  std::vector<tensor*> inputs;
  for (int k : node.inputs) {
    OP_REQUIRES(ctx, k >= 0 && k < n, tensorflow::errors::Internal("Tensor does not exist"));
    inputs.push_back(&crv.TensorAt(k));
    const tensorflow::TensorShape& input_shape = ctx->input(k).shape();
    if (node.flat_inputs && input_shape != shape && input_shape.num_elements() == shape.num_elements() &&
        FailOnError(ctx, corvane_helpers::graph_builder::reshape_input(crv, inputs.back(), shape))) {
      return;
    }
  }
  if (!FoldToMaxRank(kernel, ctx, shape, node.max_rank, inputs, &out)) return;
  if (!AddNode(ctx, graph, name, inputs, {out.target}, node.params, node.params_size)) return;
  FinishSingleOutput(out, outputs);
}

tensorflow::Status HostIndexValues(const tensorflow::Tensor& t, const char* name,
                                   std::vector<int64_t>* values) {
  if (t.dims() > 1) {
    return tensorflow::errors::InvalidArgument(name, " must be a scalar or a vector, got shape ",
                                               t.shape().DebugString());
  }
  values->clear();
  if (t.dtype() == tensorflow::DT_INT32) {
    for (int64_t i = 0; i < t.NumElements(); ++i) values->push_back(t.flat<int32_t>()(i));
  } else if (t.dtype() == tensorflow::DT_INT64) {
    for (int64_t i = 0; i < t.NumElements(); ++i) values->push_back(t.flat<int64_t>()(i));
  } else {
    return tensorflow::errors::InvalidArgument(name, " must be int32 or int64, got ",
                                               tensorflow::DataTypeString(t.dtype()));
  }
  return tensorflow::Status::OK();
}

}  // namespace tensorflow_kvu
