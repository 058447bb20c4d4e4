/*
 * Shuffles a tensor along its first dimension by building up to three chained nodes: one makes the
 * index vector, one permutes it with the seed, and one gathers the input's slices in that order.
 * Empty inputs, and inputs with nothing to permute, leave the node building early and never touch
 * the seed. The base class drives the calls: the graph name built from the element type goes into
 * the recipe key, and the output is fetched again at launch, since a cached recipe skips the node
 * building.
 */
#include "kavero_device/kernels/random/kvu_random_shuffle_op.h"

#include "corvane/index_params.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

using corvane_helpers::tensor;
using tensorflow::TensorShape;

RandomShuffleOp::RandomShuffleOp(tensorflow::OpKernelConstruction* construction)
    : RandomOpBase(construction, Scalar, SeedAttrNames{"seed", "seed2"}) {
  const tensorflow::Status s = construction->GetAttr("T", &dtype_);
  if (!s.ok()) KVU_FAIL_OP_REQUIRES_OK(construction, s);
}

void RandomShuffleOp::AddNodeToCorvaneGraphWithSeed(tensorflow::OpKernelContext* ctx,
                                                    corvane_helpers::graph& graph,
                                                    KvuTensorRefs& outputs,
                                                    const std::vector<int>& output_indices,
                                                    tensor* seed, uint64_t* seed_consumer) {
  auto& crv = CrvContext();
  const tensorflow::Tensor& value = ctx->input(0);
  const TensorShape& shape = value.shape();
  if (shape.num_elements() == 0) {
    const tensorflow::Status s = SetEmptyOutputFromInputs(ctx, outputs, shape, {});
    if (!s.ok()) KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }
  // Nothing to permute. A scalar has no first dimension on any pass.
  const bool single = shape.num_elements() == 1 || shape.dim_size(0) == 1;
  // A scalar counts as single through its element count, so the test stops before asking for a
  // dimension it lacks. Shape [1, 5] is forwarded on the static pass, while [5, 1] is shuffled. On
  // another pass a first dimension of 1 still gets the full chain, so the nodes do not depend on
  // the size that pass sees.
  if (shape.dims() == 0 ||
      (single && crv.get_compilation_pass() ==
                     corvane_helpers::graph_builder::CompilationPass::static_pass)) {
    // seed_consumer stays untouched here, which tells the caller that no node reads the seed.
    ForwardInputToOutputWithShape(ctx, graph, outputs, shape, output_indices, 0, 0);
    return;
  }
  tensorflow::Tensor* out = nullptr;
  tensorflow::Status s = AllocateOutput(ctx, output_indices, 0, shape, &out);
  if (!s.ok()) return KVU_FAIL_OP_REQUIRES_OK(ctx, s);
  auto created = CreateTensorFromTf(crv, *out, 0, !output_indices.empty());
  OP_REQUIRES(ctx, created.ok(), GraphErrorStatus(created.error()));
  tensor& output = crv.LastTensor();
  tensor& values = crv.TensorAt(0);
  // On the cluster road the seed is the op's second input, after the value.
  if (seed == nullptr) seed = &crv.TensorAt(1);
  const int32_t n = static_cast<int32_t>(shape.dim_size(0));

  // The range node reads its start, limit and delta from the runtime shape [0, n, 1] of a
  // data-less description tensor (TensorFlow order [1, n, 0]).
  TensorShape range_shape;
  // For n = 5 the dims [1, 5, 0] reverse to start 0, limit 5, delta 1. The params record below
  // repeats these three values, so both must change together.
  const int32_t range_dims[] = {1, n, 0};
  s = tensorflow::TensorShapeUtils::MakeShape(range_dims, 3, &range_shape);
  if (!s.ok()) return KVU_FAIL_OP_REQUIRES_OK(ctx, s);
  corvane_helpers::tensor_builder_base range_desc =
      TensorBuilderFromTf(range_shape, tensorflow::DT_UINT32);
  range_desc.tensor_type_ = INPUT_DESCRIBING_SHAPE_TENSOR;
  range_desc.persistent_ = true;
  auto range = crv.create_tensor(range_desc);
  OP_REQUIRES(ctx, range.ok(), GraphErrorStatus(range.error()));
  corvane_helpers::tensor_builder_base index_desc =
      TensorBuilderFromTf(TensorShape({n}), tensorflow::DT_INT32);
  auto index = crv.create_tensor(index_desc);
  OP_REQUIRES(ctx, index.ok(), GraphErrorStatus(index.error()));
  ns_RangeKernel::Params range_record;
  range_record.start.i = 0;
  range_record.limit.i = n;
  range_record.delta.i = 1;
  // The node is given the stored record's pointer, not the address of the local one, which ends
  // with this function.
  const auto* stored_range = crv.StoreParams(range_record);
  if (FailOnGraphError(ctx, graph.add_node({range->get().get_handle()},
                                           {index->get().get_handle()}, stored_range,
                                           sizeof(*stored_range), "range_i32", nullptr))) {
    return;
  }
  auto permuted = crv.create_tensor(index_desc);
  OP_REQUIRES(ctx, permuted.ok(), GraphErrorStatus(permuted.error()));
  if (FailOnGraphError(ctx, graph.add_node({index->get().get_handle(), seed->get_handle()},
                                           {permuted->get().get_handle()}, nullptr, 0,
                                           "random_shuffle_fwd_i32", seed_consumer))) {
    return;
  }
  auto suffix = corvane_helpers::graph::name_suffix_from_type(values.data_type());
  OP_REQUIRES(ctx, suffix.ok(), GraphErrorStatus(suffix.error()));
  // Runtime axis rank - 1 is TensorFlow's dimension 0.
  ns_GatherKernel::ParamsV2 gather_record;
  // For a [5, 3, 2] input the axis is 2. With permuted indices starting 2, 0, output slice 0 is
  // input slice 2 and slice 1 is input slice 0.
  gather_record.axis = shape.dims() - 1;
  gather_record.batchDims = 0;
  const auto* stored_gather = crv.StoreParams(gather_record);
  // The gather reports its id through seed_consumer as well. It reads the permuted indices, so
  // whatever is ordered after it also comes after the shuffle node that reads the seed.
  if (FailOnGraphError(ctx, graph.add_node({values.get_handle(), permuted->get().get_handle()},
                                           {output.get_handle()}, stored_gather,
                                           sizeof(*stored_gather), "gather_fwd_" + *suffix,
                                           seed_consumer))) {
    return;
  }
  outputs.clear();
  outputs.push_back(output);
}

std::vector<tensorflow::Tensor*> RandomShuffleOp::GatherOutputs(tensorflow::OpKernelContext* ctx,
                                                                ClusterInfoPtr& info) {
  const TensorShape& shape = ctx->input(0).shape();
  // Only an empty output may be allocated from the input's shape. Any other must already be set by
  // the node building or have its shape recorded in the compiled entry.
  return {RetrieveOrAllocateOutput(0, ctx, info, shape.num_elements() == 0, shape)};
}

std::string RandomShuffleOp::BaseGraphName(tensorflow::OpKernelContext*) {
  // The element type's enum number is appended, so a float input (DT_FLOAT is 1) gives the type
  // string followed by 1.
  return tensorflow::strings::StrCat(type_string(), static_cast<int>(dtype_));
}

}  // namespace tensorflow_kvu
