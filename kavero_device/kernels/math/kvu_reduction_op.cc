/*
 * Builds the graph nodes of a reduction: a chain of one-axis reduce nodes, with casts, reshapes,
 * index outputs and fills around it where the case needs them. AddReductionNodes drives the work:
 * it reads the axes, derives the output shape, leaves early when no reduce node is needed, and
 * otherwise picks a compute type and walks the axes from outermost to innermost. What sets one
 * reduction apart comes from its PlanInfo specialization: node prefix, post-operation, fill for an
 * input without elements, and prefix for the later axes. Errors travel through the op kernel
 * context, so a helper fails ctx and its caller returns without reporting again.
 */
#include "kavero_device/kernels/math/kvu_reduction_op.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "corvane/node_params.h"
#include "corvane_helpers/cast_node_builder.h"
#include "corvane_helpers/fill_and_copy_nodes.h"
#include "corvane_helpers/tensor_printer.h"
#include "kavero_device/helpers/graph_builder/graph_build_context.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/kernels/kvu_shape_following_fills.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"
#include "tensorflow/core/platform/path.h"

namespace tensorflow_kvu {
namespace {

namespace cst = corvane_helpers::graph_builder::cast_node_builder;
using corvane_helpers::tensor;
using corvane_helpers::graph_builder::graph_build_context;

// True when `error` holds one, which ctx then carries. Callers with more nodes to add return on
// it; those at their last step drop the result.
bool Failed(tensorflow::OpKernelContext* ctx,
            const absl::optional<corvane_helpers::corvane_error>& error) {
  return FailOnGraphError(ctx, error);
}

// A new tensor of runtime type `type` and runtime shape `shape` (min = max).
tensor* NewTensor(tensorflow::OpKernelContext* ctx, graph_build_context& crv,
                  const tensor::shape_t& shape, uint32_t type) {
  corvane_helpers::tensor_builder_base desc(shape, type);
  auto created = crv.create_tensor(desc);
  if (!created.ok()) {
    // A null return means that ctx already holds the error, so callers just return.
    ctx->CtxFailure(GraphErrorStatus(created.error()));
    return nullptr;
  }
  return &created->get();
}

// Takes the value as float and as integer, so that one call serves either kind of output. Callers
// that know the output's kind pass 0 for the other argument.
void ConstFill(tensorflow::OpKernelContext* ctx, graph_build_context& crv, tensor& output,
               float float_value, int int_value) {
  Failed(ctx, AddValueFillNode(crv, output, float_value, int_value));
}

// The output type's extreme value: int64 extremes do not fit the const node's 32-bit integer,
// so they come from a recipe constant (its host values are copied when it is created).
void FillExtreme(tensorflow::OpKernelContext* ctx, graph_build_context& crv,
                 corvane_helpers::graph& graph, tensor& output, bool lowest) {
  // An infinity, not the largest finite float, is the identity here: min over nothing gives +inf
  // and max over nothing gives -inf.
  const float inf = std::numeric_limits<float>::infinity();
  switch (output.data_type()) {
    case crvDataTypeInt8:
      return ConstFill(ctx, crv, output, 0, lowest ? INT8_MIN : INT8_MAX);
    case crvDataTypeUint8:
      return ConstFill(ctx, crv, output, 0, lowest ? 0 : UINT8_MAX);
    case crvDataTypeInt32:
      return ConstFill(ctx, crv, output, 0, lowest ? INT32_MIN : INT32_MAX);
    case crvDataTypeInt64: {
      // No fill node writes a 64-bit value: a constant is copied in.
      const int64_t value =
          lowest ? std::numeric_limits<int64_t>::lowest() : std::numeric_limits<int64_t>::max();
      Failed(ctx, AddFillOfEveryElement(crv, output, [&](tensor& target) {
               // Sized from the tensor the lambda is handed, at its maximum shape, so the copy has
               // one source element for each target element.
               const tensor::shape_t& shape = target.shape().max;
               std::vector<int64_t> values(shape.num_elements(), value);
               corvane_helpers::tensor_builder_base desc(shape, crvDataTypeInt64);
               desc.data_tensor_host_data() = values.data();
               auto constant = crv.create_tensor(desc);
               if (!constant.ok())
                 return absl::optional<corvane_helpers::corvane_error>(constant.error());
               return corvane_helpers::graph_builder::add_memcpy_node(graph, constant->get(),
                                                                      target);
             }));
      return;
    }
    default:
      return ConstFill(ctx, crv, output, lowest ? -inf : inf, 0);
  }
}

// Reports the axis as the node gave it, before negative values are wrapped.
tensorflow::Status AxisError(int64_t v, int rank) {
  return tensorflow::errors::InvalidArgument("Invalid reduction dimension (", v, " for input with ",
                                             rank, " dimension(s)");
}

// The reduced TensorFlow axes, each in [0, rank), ascending; fails ctx on a bad or repeated
// axis. A node without an axes input ("KaveroSum") reduces every axis.
bool ReadAxes(tensorflow::OpKernelContext* ctx, int rank, std::vector<int>* axes) {
  axes->clear();
  if (ctx->num_inputs() < 2) {
    for (int a = 0; a < rank; ++a) axes->push_back(a);
    return true;
  }
  const tensorflow::Tensor& t = ctx->input(1);
  // Both axis types are widened to 64 bits, so the range check sees the full value before it is
  // narrowed to int.
  std::vector<int64_t> values;
  if (t.dtype() == tensorflow::DT_INT64) {
    auto flat = t.flat<int64_t>();
    values.assign(flat.data(), flat.data() + flat.size());
  } else {
    auto flat = t.flat<int32_t>();
    values.assign(flat.data(), flat.data() + flat.size());
  }
  VLOG(4) << "Axes = " << t.SummarizeValue(10) << ", (" << t.NumElements()
          << " total), input_tensor.shape=" << ctx->input(0).shape().DebugString();
  absl::InlinedVector<bool, 4> seen(rank, false);
  for (int64_t v : values) {
    // Must come before the modulo below: with rank 0 every axis fails here, so the division by
    // rank is not reached.
    if (v < -rank || v >= rank) {
      ctx->CtxFailure(__FILE__, __LINE__, AxisError(v, rank));
      return false;
    }
    // Negative axes count from the end: with rank 4, -1 becomes (-1 + 4) % 4 = 3, while 2 becomes
    // 6 % 4 = 2.
    const int n = static_cast<int>((v + rank) % rank);
    // Tested on the wrapped axis, so 1 and -1 of a rank-2 input count as the same axis and are
    // refused.
    if (seen[n]) {
      ctx->CtxFailure(__FILE__, __LINE__,
                      tensorflow::errors::InvalidArgument(
                          "Invalid reduction arguments: Axes contains duplicate dimension: ", n));
      return false;
    }
    seen[n] = true;
    axes->push_back(n);
  }
  // The caller depends on this order: it looks axes up by binary search and finds mergeable
  // neighbours by comparing consecutive entries.
  std::sort(axes->begin(), axes->end());
  return true;
}

// A null list counts as empty, and the prefix has to match an entry in full.
bool Contains(const std::vector<std::string>* list, const std::string& prefix) {
  return list != nullptr && std::find(list->begin(), list->end(), prefix) != list->end();
}

// The type the reduce nodes compute in, and the casts around them (none when it is the data's).
struct ComputePlan {
  tensorflow::DataType type;
  absl::optional<cst::CastType> data_cast;  // the data's cast type when a cast is needed
};

// Decides by data type and by which settings lists hold the plan's node prefix. The first matching
// case wins, and a returned cast type makes the caller wrap the chain in a cast in and a cast
// back.
ComputePlan PlanCompute(tensorflow::DataType d, const std::string& prefix,
                        const ReductionSettings& s) {
  using tensorflow::DataType;
  // bool goes through float whatever the lists say; int32 does so unless the prefix is listed in
  // int32_kernels, in which case it falls through to the last return and needs no cast.
  if ((d == tensorflow::DT_INT32 && !Contains(s.int32_kernels, prefix)) ||
      d == tensorflow::DT_BOOL) {
    return {tensorflow::DT_FLOAT, cst::DataTypeToCastType(d)};
  }
  if (Contains(s.int8_via_int32_kernels, prefix) &&
      (d == tensorflow::DT_INT8 || d == tensorflow::DT_UINT8)) {
    return {tensorflow::DT_INT32, cst::DataTypeToCastType(d)};
  }
  // The same list that keeps int32 data uncast also sends int64 data through int32; an unlisted
  // prefix leaves int64 as it is.
  if (d == tensorflow::DT_INT64 && Contains(s.int32_kernels, prefix)) {
    return {tensorflow::DT_INT32, cst::DataTypeToCastType(d)};
  }
  return {d, absl::nullopt};
}

}  // namespace

// ---- fills --------------------------------------------------------------------------------------

void ReductionAddMemsetNode(tensorflow::OpKernelContext* ctx, graph_build_context& context,
                            corvane_helpers::graph&, tensor& output) {
  // Zero is the sum over no elements. The norm uses this fill too, as the square root of an empty
  // sum is also 0.
  Failed(ctx, AddZeroFillNode(context, output));
}

// The product over no elements is 1, given in both forms because Prod serves float and integer
// outputs.
void ReductionFillProdIdentity(tensorflow::OpKernelContext* ctx, graph_build_context& context,
                               corvane_helpers::graph&, tensor& output) {
  ConstFill(ctx, context, output, 1.0f, 1);
}

// The mean over no elements is 0 / 0, hence NaN. The integer argument is a filler, since Mean is
// registered for floating-point types alone.
void ReductionFillMeanNaN(tensorflow::OpKernelContext* ctx, graph_build_context& context,
                          corvane_helpers::graph&, tensor& output) {
  ConstFill(ctx, context, output, std::numeric_limits<float>::quiet_NaN(), 0);
}

// Min over nothing is the type's highest value, which no element could exceed: 127 for int8, +inf
// for float.
void ReductionFillMinIdentity(tensorflow::OpKernelContext* ctx, graph_build_context& context,
                              corvane_helpers::graph& graph, tensor& output) {
  FillExtreme(ctx, context, graph, output, /*lowest=*/false);
}

// Max over nothing is the type's lowest value: -128 for int8, but 0 for uint8.
void ReductionFillMaxIdentity(tensorflow::OpKernelContext* ctx, graph_build_context& context,
                              corvane_helpers::graph& graph, tensor& output) {
  FillExtreme(ctx, context, graph, output, /*lowest=*/true);
}

// Writes a bool output in three steps: a float constant, a cast of it to 8-bit integers, and a
// copy of those bytes into the target. `value` is 1.0f for true and 0.0f for false.
void ReductionFillBoolValue(tensorflow::OpKernelContext* ctx, graph_build_context& context,
                            corvane_helpers::graph& graph, tensor& output, float value) {
  Failed(
      ctx, AddFillOfEveryElement(context, output, [&](tensor& target) {
        using Error = absl::optional<corvane_helpers::corvane_error>;
        corvane_helpers::tensor_builder_base desc(target.shape().max, crvDataTypeFloat32);
        auto f = context.create_tensor(desc);
        if (!f.ok()) return Error(f.error());
        if (auto error = corvane_helpers::graph_builder::add_const_node(context, f->get(), value)) {
          return error;
        }
        auto bytes =
            cst::add_cast_ops(graph, context, cst::CastTypes(cst::F32, cst::I8), cst::INPUTS,
                              f->get(), false, {}, static_cast<uint32_t>(-1), absl::nullopt);
        if (!bytes.ok()) return Error(bytes.error());
        return corvane_helpers::graph_builder::add_memcpy_node(graph, bytes->get(), target);
      }));
}

// ---- plans --------------------------------------------------------------------------------------

template <>
ReductionPlanInfo PlanInfo<ReduceSumPlan>() {
  // In order: node prefix, post-operation (none here), and fill for an input without elements. The
  // fourth field, left out here, would name another prefix for the axes after the first.
  return {"reduce_sum_fwd_", nullptr, &ReductionAddMemsetNode};
}
template <>
ReductionPlanInfo PlanInfo<ReduceProdPlan>() {
  return {"reduce_prod_fwd_", nullptr, &ReductionFillProdIdentity};
}
template <>
ReductionPlanInfo PlanInfo<ReduceMeanPlan>() {
  // Averaging axis by axis gives the overall mean because the slices along an axis have equal
  // length: means over 3 elements, then over 2, weigh all 6 equally.
  return {"reduce_mean_fwd_", nullptr, &ReductionFillMeanNaN};
}
template <>
ReductionPlanInfo PlanInfo<ReduceAllPlan>() {
  // Bools are reduced as floats 0 and 1, so their minimum is 1 exactly when all are true. Over no
  // elements the result is true.
  return {"reduce_min_fwd_", nullptr,
          [](tensorflow::OpKernelContext* ctx, graph_build_context& c, corvane_helpers::graph& g,
             tensor& out) { ReductionFillBoolValue(ctx, c, g, out, 1.0f); }};
}
template <>
ReductionPlanInfo PlanInfo<ReduceAnyPlan>() {
  // The maximum of the 0 and 1 floats is 1 as soon as one element is true. Over no elements the
  // result is false.
  return {"reduce_max_fwd_", nullptr,
          [](tensorflow::OpKernelContext* ctx, graph_build_context& c, corvane_helpers::graph& g,
             tensor& out) { ReductionFillBoolValue(ctx, c, g, out, 0.0f); }};
}
template <>
ReductionPlanInfo PlanInfo<ReduceMinPlan>() {
  return {"reduce_min_fwd_", nullptr, &ReductionFillMinIdentity};
}
template <>
ReductionPlanInfo PlanInfo<ReduceMaxPlan>() {
  return {"reduce_max_fwd_", nullptr, &ReductionFillMaxIdentity};
}
template <>
ReductionPlanInfo PlanInfo<ReduceEuclideanNormPlan>() {
  // Squares belong to the first node alone. For rows {3, 0} and {0, 4} it gives 9 and 16, the
  // plain sum gives 25 and the root 5; squaring again on the second axis would give 81 + 256.
  return {"reduce_sum_square_fwd_", "sqrt", &ReductionAddMemsetNode, "reduce_sum_fwd_"};
}

// ---- construction -------------------------------------------------------------------------------

void ConstructReduction(tensorflow::OpKernelConstruction* ctx,
                        tensorflow::TensorFormat* data_format, bool* keep_dims) {
  *data_format = tensorflow::FORMAT_NHWC;
  *keep_dims = false;
  std::string text;
  // None of the reductions has "data_format"; a node that carries one must name NHWC. Asking
  // for a missing attribute builds an error that prints the whole node: looked up first.
  if (ctx->HasAttr("data_format") && ctx->GetAttr("data_format", &text).ok()) {
    OP_REQUIRES(ctx, tensorflow::FormatFromString(text, data_format),
                tensorflow::errors::InvalidArgument("Invalid data format"));
    // Other layouts, such as NCHW, parse without error, so the parsed value needs its own test. A
    // failure here returns before keep_dims is read, leaving it false.
    OP_REQUIRES(ctx, *data_format == tensorflow::FORMAT_NHWC,
                tensorflow::errors::InvalidArgument("ReductionOp only supports NHWC. Got: ", text));
  }
  tensorflow::Status s = ctx->GetAttr("keep_dims", keep_dims);
  if (!s.ok()) {
    // Keeps the original error code and adds the source position, by base name so that the text
    // does not depend on the build directory.
    ctx->CtxFailure(tensorflow::Status(
        s.code(), tensorflow::strings::StrCat(s.error_message(), " from OP_REQUIRES failed at ",
                                              tensorflow::io::Basename(__FILE__), ":",
                                              __LINE__)));
  }
}

// ---- graph --------------------------------------------------------------------------------------

tensorflow::Status CheckMergedAxisRuns(const std::vector<uint64_t>& dims,
                                       const std::vector<int>& runtime_axes) {
  // Size of the current run of adjacent axes. The axes come in descending order, so a run goes on
  // while each is one below the previous. With dims {50000, 50000, 3} and axes {1, 0} the run
  // reaches 2,500,000,000, above 2,147,483,647, and is refused; axes {2, 0} form two separate
  // runs.
  uint64_t run = 0;
  for (size_t i = 0; i < runtime_axes.size(); ++i) {
    const int a = runtime_axes[i];
    // An axis past the end of `dims` counts as size 1 and leaves the run's product unchanged.
    const uint64_t size = a < static_cast<int>(dims.size()) ? dims[a] : 1;
    const bool continues = i > 0 && runtime_axes[i - 1] == a + 1;
    // Sizes stay below 2^31 each, so the product of two never wraps 64 bits.
    run = continues ? run * size : size;
    // Tested after every factor, not once per run: the next multiplication relies on the product
    // so far being below 2^31.
    if (run > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      return tensorflow::errors::Unimplemented(
          "reduction over adjacent axes of ", run,
          " elements or more: the merged dimension does not fit a runtime dimension");
    }
  }
  return tensorflow::Status::OK();
}

// For an input of shape [2, 3, 4] and axes {0, 2} the output is [3], or [1, 3, 1] with keep_dims.
// The chain itself works on full-rank shapes with 1 in the reduced places, and a last reshape
// drops them if they are not kept.
void AddReductionNodes(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                       corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                       const std::vector<int>& output_indices, const ReductionSettings& settings) {
  auto& crv = kernel.CrvContext();
  tensor& input = crv.TensorAt(0);
  VLOG(10) << "input tensor " << input;
  const tensorflow::TensorShape& in_shape = ctx->input(0).shape();
  const int rank = in_shape.dims();
  std::vector<int> axes;
  if (!ReadAxes(ctx, rank, &axes)) return;

  tensorflow::TensorShape out_shape;
  // Stays true when there are no reduced axes at all, not just when each of them has size 1.
  bool only_size_one = true;
  for (int d = 0; d < rank; ++d) {
    const bool reduced = std::binary_search(axes.begin(), axes.end(), d);
    if (reduced && in_shape.dim_size(d) != 1) only_size_one = false;
    if (!reduced) {
      out_shape.AddDim(in_shape.dim_size(d));
    } else if (settings.keep_dims) {
      out_shape.AddDim(1);
    }
  }

  // Roads without a reduce node: nothing to write, nothing reduced, nothing to reduce.
  if (EndWithEmptyOutput(kernel, ctx, outputs, out_shape, {0})) return;
  const bool static_pass =
      crv.get_compilation_pass() == corvane_helpers::graph_builder::CompilationPass::static_pass;
  // A plan with a post-operation (the norm) reduces size-1 dimensions through its chain, so
  // each element becomes its magnitude; with no axes at all the magnitude is one "abs" node.
  const bool has_post = settings.plan.post_op != nullptr;
  // With size-1 axes the output holds the input's elements unchanged, so a reshape is enough. This
  // is limited to static builds because a dimension that is 1 in one build of a range may be
  // larger in the other.
  const bool shortcut = static_pass && only_size_one && !has_post;
  if (shortcut || axes.empty()) {
    tensor* out = AllocateSingleOutput(kernel, ctx, output_indices, out_shape);
    if (out == nullptr) return;
    outputs.clear();
    outputs.push_back(*out);
    // A plan with a post-operation gets here just when there are no axes, as `shortcut` excludes
    // it; sqrt(x * x) is then |x|.
    if (has_post) {
      AddNamedNode(kernel, ctx, graph, "abs_fwd_", {&input}, {out}, nullptr, 0);
    } else if (shortcut) {
      VLOG(4) << "Replaced reduce_sum with reshape node";
      Failed(ctx, corvane_helpers::graph_builder::add_reshape_node(crv, input, *out));
    } else {
      // Left for a dynamic pass with no axes and no post-operation: every element is copied as it
      // is.
      Failed(ctx, AddWholeCopyNode(crv, graph, input, *out));
    }
    return;
  }
  tensor* output = AllocateSingleOutput(kernel, ctx, output_indices, out_shape);
  if (output == nullptr) return;
  // The output has elements although the input has none, as when [0, 3] is reduced over axis 0 to
  // [3]; each of them gets the plan's value for an empty set.
  if (in_shape.num_elements() == 0) {
    settings.plan.fill(ctx, crv, graph, *output);
    // The fill returns nothing, so ctx's status is the one sign of its failure.
    if (ctx->status().ok()) {
      outputs.clear();
      outputs.push_back(*output);
    }
    return;
  }

  // Runtime axes, innermost first numbering, largest first; the merged runs must fit.
  std::vector<int> runtime_axes;
  // Runtime dimensions are numbered from the innermost, so the ascending axes turn into descending
  // ones: with rank 4, {1, 2} becomes {2, 1}. The run check and the loop below both rely on that.
  for (int a : axes) runtime_axes.push_back(rank - 1 - a);
  std::vector<uint64_t> runtime_dims(rank);
  for (int d = 0; d < rank; ++d) runtime_dims[rank - 1 - d] = in_shape.dim_size(d);
  OP_REQUIRES_OK(ctx, CheckMergedAxisRuns(runtime_dims, runtime_axes));

  const std::string prefix = settings.plan.prefix;
  const ComputePlan compute = PlanCompute(ctx->input_dtype(0), prefix, settings);
  const uint32_t compute_type = TfToCorvaneDataType(compute.type);
  auto suffix =
      corvane_helpers::graph::name_suffix_from_type(static_cast<crvDataType>(compute_type));
  if (!suffix.ok()) {
    ctx->CtxFailure(GraphErrorStatus(suffix.error()));
    return;
  }
  // `current` is what the next node reads and `target` is where the chain has to end. Both are in
  // the compute type, so with casts they stand for the cast input and the tensor that the output
  // cast reads.
  tensor* current = &input;
  tensor* target = output;
  if (compute.data_cast) {
    const cst::CastType to = *cst::DataTypeToCastType(compute.type);
    auto in = cst::add_cast_ops(graph, crv, cst::CastTypes(*compute.data_cast, to), cst::INPUTS,
                                *current, false, {}, static_cast<uint32_t>(-1), absl::nullopt);
    OP_REQUIRES(ctx, in.ok(), GraphErrorStatus(in.error()));
    current = &in->get();
    // Added before the reduce nodes that feed it: the chain needs this cast's source tensor as its
    // final target.
    auto out = cst::add_cast_ops(graph, crv, cst::CastTypes(to, *compute.data_cast), cst::OUTPUT,
                                 *target, false, {}, static_cast<uint32_t>(-1), absl::nullopt);
    OP_REQUIRES(ctx, out.ok(), GraphErrorStatus(out.error()));
    target = &out->get();
  }

  // The running shape of the chain, at full rank: each reduced or merged-away dimension becomes 1
  // while the others keep their size and place.
  tensor::shape_t work = input.shape().max;
  // Taken from the prefix, so All and Any, which use the min and max nodes, count as well.
  const bool min_or_max =
      prefix.find("min") != std::string::npos || prefix.find("max") != std::string::npos;
  // A range recipe takes each tensor's size at a call from a linear rule fitted on the range's
  // two builds: the product of some of the input's changing dimensions has none (the rule that
  // fits both builds gives other sizes in between), while the product of all of them has one.
  // So in a range build only a run over every axis is merged; other runs reduce axis by axis,
  // each node keeping the sizes of its input but one.
  const bool merge_runs = static_pass || static_cast<int>(axes.size()) == rank;
  bool grouping = false;
  std::string node_prefix = prefix;
  // Traced for input [2, 3, 4] and axes {1, 2}: the runtime shape is {4, 3, 2} and the runtime
  // axes are {1, 0}. Axis 1 is merged into axis 0, giving {12, 1, 2}; the second round reshapes to
  // that and reduces axis 0 to {1, 1, 2}, so one reduce node covers both axes.
  for (size_t i = 0; i < runtime_axes.size(); ++i) {
    const int a = runtime_axes[i];
    const bool last = i + 1 == runtime_axes.size();
    if (merge_runs && !last && runtime_axes[i + 1] == a - 1) {
      // The next axis is the adjacent inner one: merge this one into it.
      const int next = a - 1;
      work.dims()[next] *= work.dims()[a];
      work.dims()[a] = 1;
      grouping = true;
      continue;
    }
    // Merging has so far changed just `work`. The data needs a reshape to that shape before the
    // node can reduce the whole run at once.
    if (grouping) {
      tensor* merged = NewTensor(ctx, crv, work, compute_type);
      if (merged == nullptr) return;
      if (Failed(ctx, corvane_helpers::graph_builder::add_reshape_node(crv, *current, *merged))) {
        return;
      }
      current = merged;
    }
    work.dims()[a] = 1;
    // The last node may write straight to `target` when nothing follows it: no post-operation, and
    // no reshape to drop the size-1 dimensions.
    tensor* out = (last && !has_post && settings.keep_dims)
                      ? target
                      : NewTensor(ctx, crv, work, compute_type);
    if (out == nullptr) return;
    const auto* params = crv.StoreParams(ns_Reduction::Params{a});
    std::vector<internalTensor*> node_outputs{out->get_handle()};
    // The min and max nodes are given a second output, an int32 index tensor of the reduced shape.
    // Nothing here reads it afterwards.
    if (min_or_max) {
      tensor* index = NewTensor(ctx, crv, work, crvDataTypeInt32);
      if (index == nullptr) return;
      node_outputs.push_back(index->get_handle());
    }
    if (Failed(ctx, graph.add_node({current->get_handle()}, std::move(node_outputs), params,
                                   sizeof(*params), node_prefix + *suffix, nullptr))) {
      return;
    }
    // From the second node on the plan may need another operation: the norm has squared its
    // elements by now and goes on with plain sums.
    if (settings.plan.later_prefix != nullptr) node_prefix = settings.plan.later_prefix;
    current = out;
    grouping = false;
  }
  // Applied once, after all axes are reduced; a root taken between two axes would change the
  // result.
  if (has_post) {
    tensor* out = settings.keep_dims ? target : NewTensor(ctx, crv, work, compute_type);
    if (out == nullptr) return;
    if (Failed(ctx, graph.add_node({current->get_handle()}, {out->get_handle()}, nullptr, 0,
                                   std::string(settings.plan.post_op) + "_fwd_" + *suffix,
                                   nullptr))) {
      return;
    }
    current = out;
  }
  // Drops the reduced dimensions: {1, 1, 2} becomes {2}. With keep_dims the last node has already
  // written to `target`.
  if (!settings.keep_dims &&
      Failed(ctx, corvane_helpers::graph_builder::add_reshape_node(crv, *current, *target))) {
    return;
  }
  // The caller gets `output`, not `target`, which is the output cast's source when the data type
  // differs from the compute type.
  outputs.clear();
  outputs.push_back(*output);
}

}  // namespace tensorflow_kvu
