/*
 * Produces the element count of input 0 as a scalar, through two kernels. The host kernel takes
 * the count from the tensor's shape and writes it straight into host memory, whether it is run
 * directly or added to a graph, so its graph path adds no node. The device kernel puts a constant
 * or a counting node into the graph; both work in int32, and an int64 output is reached through a
 * cast that follows them.
 */
#include "kavero_device/kernels/array/kvu_size_op.h"

#include <limits>
#include <string>

#include "corvane_helpers/cast_node_builder.h"
#include "corvane_helpers/fill_and_copy_nodes.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace {

namespace cnb = corvane_helpers::graph_builder::cast_node_builder;

// Counts must stay below the int32 maximum (2147483646 is the largest accepted).
bool FitsInt32(uint64_t n) {
  return n < static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
}

const char kTooLarge[] = "Number of elements was larger than representable by 32-bit output type";

}  // namespace

// Both entry points of the host kernel share this. It returns nothing, so a failure is visible
// only in the status of `ctx`.
template <typename T>
void KaveroHostSizeOp<T>::ComputeSizeOnHost(tensorflow::OpKernelContext* ctx) {
  const uint64_t n = static_cast<uint64_t>(ctx->input(0).NumElements());
  tensorflow::AllocatorAttributes on_host;
  // The count is stored through a plain CPU pointer below, so the output has to be allocated in
  // host memory.
  on_host.set_on_host(true);
  tensorflow::Tensor* out = nullptr;
  tensorflow::Status s = ctx->allocate_output(0, tensorflow::TensorShape({}), &out, on_host);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }
  // The limit binds only an int32 output: an input of 3000000000 elements fails there but is
  // counted normally when the output is int64.
  OP_REQUIRES(ctx, out->dtype() != tensorflow::DT_INT32 || FitsInt32(n),
              tensorflow::errors::InvalidArgument(kTooLarge));
  OP_REQUIRES(ctx, out->tensor_data().data() != nullptr,
              tensorflow::errors::InvalidArgument("Out tensor buffer is null"));
  out->scalar<T>()() = static_cast<T>(n);
}

template <typename T>
void KaveroHostSizeOp<T>::ComputeImpl(tensorflow::OpKernelContext* ctx) {
  VLOG(4) << "Performing Size on KVU: " << name();
  ComputeSizeOnHost(ctx);
}

template <typename T>
void KaveroHostSizeOp<T>::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                                corvane_helpers::graph&, KvuTensorRefs& outputs,
                                                const std::vector<int>&) {
  ComputeSizeOnHost(ctx);
  SetHostComputedOutputs(*this, outputs, 1);
}

template class KaveroHostSizeOp<int>;
template class KaveroHostSizeOp<long>;  // NOLINT: the registered instance

void KaveroSizeOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                         corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                         const std::vector<int>& output_indices) {
  const uint64_t n = static_cast<uint64_t>(ctx->input(0).NumElements());
  // The count is formed as int32 for both output types.
  OP_REQUIRES(ctx, FitsInt32(n), tensorflow::errors::InvalidArgument(kTooLarge));
  auto& crv = CrvContext();
  corvane_helpers::tensor* created =
      AllocateSingleOutput(*this, ctx, output_indices, tensorflow::TensorShape({}));
  if (created == nullptr) return;
  corvane_helpers::tensor& result = *created;
  corvane_helpers::tensor* target = &result;
  // For an int64 output `target` becomes the int32 side of an output cast. The node added below
  // writes to `target`, and the cast carries the value on to `result`.
  if (result.data_type() == crvDataTypeInt64) {
    auto casted = cnb::add_cast_ops(graph, crv, cnb::CastTypes(cnb::I32, cnb::I64), cnb::OUTPUT,
                                    result, false, {}, ~0u, absl::nullopt);
    if (!casted.ok()) {
      ctx->CtxFailure(GraphErrorStatus(casted.error()));
      return;
    }
    target = &casted->get();
  }
  // An empty input takes the constant path in every pass, so the counting node is only built for
  // inputs with at least one element.
  if (crv.get_compilation_pass() == corvane_helpers::graph_builder::CompilationPass::static_pass ||
      n == 0) {
    // Narrowing to int loses nothing, because FitsInt32 has already passed for `n`.
    if (FailOnGraphError(ctx, corvane_helpers::graph_builder::add_const_node(
                                  crv, *target, static_cast<int>(n)))) {
      return;
    }
  } else {
    corvane_helpers::tensor* in = &crv.TensorAt(0);
    // The node added is the int32 variant, so int64 input is cast first. Values that do not fit
    // int32 do no harm, since a cast keeps the shape and only the number of elements matters.
    if (in->data_type() == crvDataTypeInt64) {
      auto casted = cnb::add_cast_ops(graph, crv, cnb::CastTypes(cnb::I64, cnb::I32), cnb::INPUTS,
                                      *in, false, {}, ~0u, absl::nullopt);
      if (!casted.ok()) {
        ctx->CtxFailure(GraphErrorStatus(casted.error()));
        return;
      }
      in = &casted->get();
    }
    if (FailOnGraphError(ctx, graph.add_node({in->get_handle()}, {target->get_handle()}, nullptr, 0,
                                             std::string("size_i32"), nullptr))) {
      return;
    }
  }
  // The kernel's output is `result`, not `target`, which may be the int32 tensor in front of the
  // cast.
  outputs.push_back(result);
}

}  // namespace tensorflow_kvu
