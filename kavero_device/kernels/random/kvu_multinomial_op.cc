/*
 * Draws class indices for each row of a logits matrix by building a chain of device graph nodes,
 * and works out the output shape from the same inputs. The constructor reads the two types, which
 * then choose tensor types, decide on the final cast and enter the graph name. While building,
 * inputs are checked first, then the output is allocated, and only a non-empty output gets nodes.
 * Data runs from logits through row maximum, difference, exponential and normalisation to the
 * draw. Failures are recorded on the kernel context, and the building code returns early.
 */
#include "kavero_device/kernels/random/kvu_multinomial_op.h"

#include <limits>

#include "corvane/node_params.h"
#include "corvane/random_params.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {
namespace {

using corvane_helpers::tensor;
using tensorflow::TensorShape;

// [B, S] from the call's inputs; false (nothing set) when they are not a matrix and a scalar.
bool SampleShape(tensorflow::OpKernelContext* ctx, TensorShape* shape) {
  const tensorflow::Tensor& logits = ctx->input(0);
  const tensorflow::Tensor& num_samples = ctx->input(1);
  if (logits.dims() != 2 || num_samples.dims() != 0) return false;
  // The value is read only after the rank test, because scalar() aborts on a tensor that does not
  // hold exactly one element.
  const int32_t samples = num_samples.scalar<int32_t>()();
  const int64_t dims[] = {logits.dim_size(0), samples};
  // The sign test runs first, so a negative count never reaches MakeShape, which itself refuses
  // dimensions whose product overflows.
  return samples >= 0 && tensorflow::TensorShapeUtils::MakeShape(dims, 2, shape).ok();
}

}  // namespace

MultinomialOp::MultinomialOp(tensorflow::OpKernelConstruction* construction)
    : RandomOpBase(construction, Scalar, SeedAttrNames{"seed", "seed2"}) {
  // The second attribute is read only if the first succeeded, so the status reported is that of
  // the first failure.
  tensorflow::Status s = construction->GetAttr("T", &dtype_);
  if (s.ok()) s = construction->GetAttr("output_dtype", &output_dtype_);
  if (!s.ok()) KVU_FAIL_OP_REQUIRES_OK(construction, s);
}

// Seed may be null, in which case a tensor of the build context stands in. On success outputs
// holds one entry, the result tensor or a placeholder. A failure leaves outputs untouched, since
// it is cleared only at the end of each successful path.
void MultinomialOp::AddNodeToCorvaneGraphWithSeed(tensorflow::OpKernelContext* ctx,
                                                  corvane_helpers::graph& graph,
                                                  KvuTensorRefs& outputs,
                                                  const std::vector<int>& output_indices,
                                                  tensor* seed, uint64_t* seed_consumer) {
  auto& crv = CrvContext();
  const tensorflow::Tensor& logits_in = ctx->input(0);
  const tensorflow::Tensor& num_samples = ctx->input(1);
  // OP_REQUIRES returns from this function on failure, so the later lines may rely on each
  // condition, such as the scalar read below on the rank check.
  OP_REQUIRES(ctx, logits_in.dims() == 2,
              tensorflow::errors::InvalidArgument("logits should be a matrix, got shape ",
                                                  logits_in.shape().DebugString()));
  OP_REQUIRES(ctx, num_samples.dims() == 0,
              tensorflow::errors::InvalidArgument("num_samples should be a scalar, got shape ",
                                                  num_samples.shape().DebugString()));
  const int32_t samples = num_samples.scalar<int32_t>()();
  OP_REQUIRES(ctx, samples >= 0,
              tensorflow::errors::InvalidArgument("num_samples should be nonnegative, got ",
                                                  samples));
  const int64_t batch = logits_in.dim_size(0);
  const int64_t classes = logits_in.dim_size(1);
  constexpr int64_t kIntMax = std::numeric_limits<int32_t>::max();
  // The class count is narrowed to int32 for the draw's record further down. The bound on batch
  // also keeps batch * samples below 2^62, so the emptiness test cannot overflow.
  OP_REQUIRES(ctx, batch <= kIntMax && classes <= kIntMax,
              tensorflow::errors::InvalidArgument("logits.shape = ",
                                                  logits_in.shape().DebugString(),
                                                  " too large for int"));
  // This comes before the empty-output shortcut, so logits of shape [2, 0] are refused even when
  // num_samples is 0.
  OP_REQUIRES(ctx, classes >= 1,
              tensorflow::errors::InvalidArgument("num_classes should be positive, got ",
                                                  classes));
  tensorflow::Tensor* out = nullptr;
  const tensorflow::Status s =
      AllocateOutput(ctx, output_indices, 0, TensorShape({batch, samples}), &out);
  if (!s.ok()) return KVU_FAIL_OP_REQUIRES_OK(ctx, s);
  // With no rows or no samples, for example [0, 5] or [3, 0], there is nothing to draw: the graph
  // gets a placeholder and no generator node, and seed_consumer is not written.
  if (batch * samples == 0) {
    outputs.clear();
    outputs.push_back(AddPlaceholder(crv));
    return;
  }
  auto created = CreateTensorFromTf(crv, *out, 0, !output_indices.empty());
  OP_REQUIRES(ctx, created.ok(), GraphErrorStatus(created.error()));
  // The output is fetched by position straight after its creation, before the make calls below add
  // more tensors to the same context.
  tensor& output = crv.LastTensor();
  tensor& logits = crv.TensorAt(0);
  // This changes only the local pointer; the caller's seed argument stays null.
  if (seed == nullptr) seed = &crv.TensorAt(2);
  auto suffix = corvane_helpers::graph::name_suffix_from_type(logits.data_type());
  OP_REQUIRES(ctx, suffix.ok(), GraphErrorStatus(suffix.error()));

  // Returns null after recording the failure on ctx, so callers can create several tensors and
  // check the status once.
  auto make = [&](const TensorShape& shape, tensorflow::DataType type) -> tensor* {
    corvane_helpers::tensor_builder_base desc = TensorBuilderFromTf(shape, type);
    auto made = crv.create_tensor(desc);
    if (!made.ok()) {
      ctx->CtxFailure(GraphErrorStatus(made.error()));
      return nullptr;
    }
    return &made->get();
  };
  // Returns true on success, which lets calls be chained with || and stop at the first failure.
  // Nodes without parameters pass a null record of size 0.
  auto add = [&](std::vector<tensor*> ins, std::vector<tensor*> outs, const void* record,
                 uint32_t size, const std::string& kernel, uint64_t* node_id) {
    std::vector<internalTensor*> in_handles, out_handles;
    for (tensor* t : ins) in_handles.push_back(t->get_handle());
    for (tensor* t : outs) out_handles.push_back(t->get_handle());
    return !FailOnGraphError(ctx, graph.add_node(std::move(in_handles), std::move(out_handles),
                                                 record, size, kernel, node_id));
  };

  const TensorShape matrix({batch, classes});
  const TensorShape row_max_shape({batch, 1});
  // Probabilities of shifted logits are the same, and exp(x - max) <= 1 never overflows.
  tensor* row_max = make(row_max_shape, dtype_);
  tensor* shifted = make(matrix, dtype_);
  tensor* e = make(matrix, dtype_);
  tensor* p = make(matrix, dtype_);
  tensor* q = make(matrix, dtype_);
  // One check covers the five tensors above; it must precede the first add, which dereferences the
  // pointers.
  if (!ctx->status().ok()) return;
  // Runtime dimension 0 is the innermost one: the classes.
  const auto* reduce = crv.StoreParams(ns_Reduction::Params{0});
  if (!add({&logits}, {row_max}, reduce, sizeof(*reduce), "reduce_max_fwd_" + *suffix, nullptr) ||
      !add({&logits, row_max}, {shifted}, nullptr, 0, "sub_fwd_" + *suffix, nullptr) ||
      !add({shifted}, {e}, nullptr, 0, "exp_fwd_" + *suffix, nullptr)) {
    return;
  }
  // A row {1000, 1001} has become {-1, 0} and then about {0.37, 1}; normalising by the sum 1.37
  // gives p of about {0.27, 0.73}. The node is given q as its second output, and the draw reads p
  // alone.
  const auto* norm = crv.StoreParams(ns_LpNormKernel::ParamsNorm{1.f, 0, 0, 1, {0, 0, 0}});
  if (!add({e}, {p, q}, norm, sizeof(*norm), "lpnorm_fwd_" + *suffix, nullptr)) return;
  // The multinomial node reads the classes innermost and writes the samples innermost, so
  // its [S, B] runtime result is the output's [B, S] as it stands.
  const bool wide = output_dtype_ == tensorflow::DT_INT64;
  // For int64 outputs the draw goes to an int32 tensor of the same shape and the cast at the end
  // fills the output. Otherwise the draw writes the output directly.
  tensor* drawn = wide ? make(TensorShape({batch, samples}), tensorflow::DT_INT32) : &output;
  if (drawn == nullptr) return;
  const auto* record = crv.StoreParams(
      ns_RandomMultinomial::Params{static_cast<int32_t>(classes), samples, 0, 0});
  // Among the nodes added here this one alone reads the seed, so its id is what seed_consumer
  // receives.
  if (!add({p, seed}, {drawn}, record, sizeof(*record), "random_multinomial_fwd_" + *suffix,
           seed_consumer)) {
    return;
  }
  if (wide && !add({drawn}, {&output}, nullptr, 0, "cast_i32_to_i64", nullptr)) return;
  outputs.clear();
  outputs.push_back(output);
}

// Applies the shape rules of SampleShape without building a graph. Bad inputs give an empty vector
// with the failure already on ctx.
std::vector<tensorflow::Tensor*> MultinomialOp::GatherOutputs(tensorflow::OpKernelContext* ctx,
                                                              ClusterInfoPtr& info) {
  TensorShape shape;
  if (!SampleShape(ctx, &shape)) {
    ctx->CtxFailure(tensorflow::errors::InvalidArgument("Multinomial: invalid inputs"));
    return {};
  }
  return {RetrieveOrAllocateOutput(0, ctx, info, shape.num_elements() == 0, shape)};
}

// The word between the two numbers keeps them apart: types 1 and 19 give "1type19" while 11 and 9
// give "11type9". For float logits and int64 output, "Multinomial" yields "Multinomial1type9".
std::string MultinomialOp::BaseGraphName(tensorflow::OpKernelContext*) {
  return tensorflow::strings::StrCat(type_string(), static_cast<int>(dtype_), "type",
                                     static_cast<int>(output_dtype_));
}

}  // namespace tensorflow_kvu
