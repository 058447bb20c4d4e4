// "NonMaxSuppressionV2" .. "NonMaxSuppressionV5": greedy suppression of N boxes by IoU.
//
// max_output_size, iou_threshold, score_threshold and soft_nms_sigma are host-memory scalars;
// their values become node records, so other values compile other recipes. The number of kept
// boxes is known only on the device: unless padding is asked for, selected_indices (and V5's
// selected_scores) are allocated at their largest length M and each is followed in the output
// list by a device shape tensor that the launcher reads back to compact it (Unique's road).
// The graph:
//   filter_and_squeeze_fwd_  scores -> count of the scores above score_threshold;
//   isnan_fwd_, where_fwd_   NaN scores ranked as -inf (they pass no threshold);
//   topk                     scores -> positions in score order (equal scores: lower first);
//   gather_fwd_, transpose   boxes in score order, coordinates outermost;
//   nms_tf_fwd_              TensorFlow's selection loop over the first `count` boxes, given
//                            the sorted scores and the score threshold too: a candidate whose
//                            IoU with a kept box is NaN loses its score (dropped, or queued
//                            again with score 0 when 0 passes the threshold), so the kept
//                            positions come in the order of selection, and V5 also gets the
//                            score each box was kept with;
//   post_nms_fwd_i32         kept positions compacted to M entries, their count, the shape;
//   V5: gather_with_valid_count_2d_ (and memset_from_vc_ when padded) the kept scores.
// Soft suppression (soft_nms_sigma != 0) is not offered: a single call runs on the host (the
// support check), a compiled cluster fails with the same UNIMPLEMENTED message.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "corvane/index_params.h"
#include "corvane/nms_params.h"
#include "corvane/node_params.h"
#include "corvane/selection_params.h"
#include "corvane_helpers/fill_and_copy_nodes.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_construction_failure.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_device_shape_tensor.h"
#include "kavero_device/kernels/kvu_filled_outputs.h"
#include "kavero_device/kernels/kvu_op_builder.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/kvu_shape_following_fills.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

using tensorflow::TensorShape;
using tensorflow::errors::InvalidArgument;

namespace {

std::string SigmaRefusal(float sigma) {
  return "only 0 is supported as soft_nms_sigma, got " + std::to_string(sigma);
}

// INVALID_ARGUMENT unless input `index` is a scalar, in TensorFlow's shape-check words.
tensorflow::Status RequireRank0(const tensorflow::Tensor& t, const char* name) {
  if (t.dims() == 0) return tensorflow::Status::OK();
  return InvalidArgument(name, " must be 0-D, got shape ", t.shape().DebugString(),
                         " (Shape must be rank 0 but is rank ", t.dims(), ")");
}

tensorflow::Status CheckBoxesAndScores(const TensorShape& boxes, const TensorShape& scores) {
  if (boxes.dims() != 2) {
    return InvalidArgument("boxes must be 2-D", boxes.DebugString(),
                           " (Shape must be rank 2 but is rank ", boxes.dims(), ")");
  }
  if (boxes.dim_size(1) != 4) {
    return InvalidArgument("boxes must have 4 columns (Dimension must be 4 but is ",
                           boxes.dim_size(1), ")");
  }
  if (scores.dims() >= 1 && scores.dim_size(0) != boxes.dim_size(0)) {
    return InvalidArgument("scores has incompatible shape (Dimensions must be equal, but are ",
                           boxes.dim_size(0), " and ", scores.dim_size(0), ")");
  }
  if (scores.dims() != 1) {
    return InvalidArgument("scores must be 1-D", scores.DebugString(),
                           " (Shape must be rank 1 but is rank ", scores.dims(), ")");
  }
  return tensorflow::Status::OK();
}

}  // namespace

class NonMaxSuppressionBase : public KaveroKernelAsKvuOpBuilderFriend {
 public:
  NonMaxSuppressionBase(tensorflow::OpKernelConstruction* c, int version)
      : KaveroKernelAsKvuOpBuilderFriend(c), version_(version) {
    if (version_ > 3) {
      tensorflow::Status s = c->GetAttr("pad_to_max_output_size", &pad_);
      if (!s.ok()) KVU_FAIL_CONSTRUCTION(c, s);
    }
  }

  // The box count is a constant of the recipe (the top-k's k, the post-processing's length), and
  // so is the result's length: a cluster whose box count changes is compiled for each count.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowOnly(dims, {}, "the sort's k and the post-processing's length are the box count");
  }

  // Soft suppression runs on the host; a soft_nms_sigma that is not one value is left to the
  // graph build, which refuses it.
  tensorflow::Status CheckSupported(tensorflow::OpKernelContext* ctx) override {
    if (version_ != 5) return tensorflow::Status::OK();
    const tensorflow::Tensor& sigma = ctx->input(5);
    if (sigma.dtype() != tensorflow::DT_FLOAT || sigma.NumElements() != 1) {
      return tensorflow::Status::OK();
    }
    const float value = sigma.flat<float>()(0);
    if (value == 0.0f) return tensorflow::Status::OK();
    return tensorflow::errors::Unimplemented(SigmaRefusal(value));
  }

  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override {
    OP_REQUIRES_OK(ctx, RequireRank0(ctx->input(2), "max_output_size"));
    OP_REQUIRES_OK(ctx, RequireRank0(ctx->input(3), "iou_threshold"));
    const char* names[] = {"max_output_size", "iou_threshold", "score_threshold_tmp",
                           "soft_nms_sigma_tmp"};
    const int scalars = version_ == 2 ? 2 : (version_ == 5 ? 4 : 3);
    for (int k = 0; k < scalars; ++k) {
      GetScalarInput(ctx, 2 + k, names[k]);
      if (!ctx->status().ok()) return;
    }
    const TensorShape& boxes_shape = ctx->input(0).shape();
    OP_REQUIRES_OK(ctx, CheckBoxesAndScores(boxes_shape, ctx->input(1).shape()));
    const int64_t n = boxes_shape.dim_size(0);
    OP_REQUIRES(ctx, n <= std::numeric_limits<int32_t>::max(),
                InvalidArgument("more than 2^31 - 1 boxes: ", n));

    const int32_t max_output = ctx->input(2).scalar<int32_t>()();
    const float iou = ctx->input(3).scalar<float>()();
    const float score_threshold =
        version_ > 2 ? ctx->input(4).scalar<float>()() : std::numeric_limits<float>::lowest();
    if (version_ == 5) {
      const float sigma = ctx->input(5).scalar<float>()();
      OP_REQUIRES(ctx, sigma == 0.0f, tensorflow::errors::Unimplemented(SigmaRefusal(sigma)));
    }
    OP_REQUIRES(ctx, max_output > 0,
                InvalidArgument("max_output must be greater than 0, current value: ", max_output));
    OP_REQUIRES(ctx, iou >= 0.0f && iou <= 1.0f,
                InvalidArgument("iou_threshold must be in [0,1], current value: ", iou));
    const int64_t m = pad_ ? max_output : std::min<int64_t>(max_output, n);
    if (n == 0) {
      SetOutputsWithoutBoxes(ctx, outputs, output_indices, m);
      return;
    }

    auto& crv = CrvContext();
    KvuOpBuilder b(this, ctx, &graph, outputs, output_indices);
    const KvuOpBuilder::Handle boxes = b.AddInput();
    const KvuOpBuilder::Handle scores = b.AddInput();
    for (int k = 0; k < scalars; ++k) b.SkipHostInput();
    const tensorflow::DataType t = ctx->input(0).dtype();
    const TensorShape rows({n});
    const KvuOpBuilder::Handle filtered = b.AddTemporary(rows, t);
    const KvuOpBuilder::Handle filtered_ids = b.AddTemporary(rows, tensorflow::DT_INT32);
    const KvuOpBuilder::Handle count = b.AddTemporary(TensorShape({1}), tensorflow::DT_INT32);
    const KvuOpBuilder::Handle nan = b.AddTemporary(rows, tensorflow::DT_INT8);
    const KvuOpBuilder::Handle ranked = b.AddTemporary(rows, t);
    const KvuOpBuilder::Handle sorted = b.AddTemporary(rows, t);
    const KvuOpBuilder::Handle positions = b.AddTemporary(rows, tensorflow::DT_INT32);
    const KvuOpBuilder::Handle sorted_boxes = b.AddTemporary(TensorShape({n, 4}), t);
    const KvuOpBuilder::Handle planar = b.AddTemporary(TensorShape({4, n}), t);
    const KvuOpBuilder::Handle kept = b.AddTemporary(rows, tensorflow::DT_INT32);
    const KvuOpBuilder::Handle kept_scores = version_ == 5 ? b.AddTemporary(rows, t) : 0;
    const KvuOpBuilder::Handle selected = b.AddOutput(TensorShape({m}), outputs);
    KvuOpBuilder::Handle selected_scores = 0, padded_scores = 0, valid = 0;
    if (version_ == 5) {
      selected_scores = b.AddOutput(TensorShape({m}), outputs);
      if (pad_) padded_scores = b.AddTemporary(TensorShape({m}), t);
    }
    valid = version_ >= 4 ? b.AddOutput(TensorShape({}), outputs)
                          : b.AddTemporary(TensorShape({}), tensorflow::DT_INT32);
    if (!KVU_OP_BUILDER_OK(ctx, b)) return;
    auto flag = [&](int k) {
      return std::find(output_indices.begin(), output_indices.end(), k) != output_indices.end();
    };
    corvane_helpers::tensor* selected_shape = nullptr;
    corvane_helpers::tensor* scores_shape = nullptr;
    if (!pad_) {
      selected_shape = AddDeviceShapeTensor(CrvContext(), ctx, flag(0));
      if (selected_shape == nullptr) return;
      if (version_ == 5) {
        scores_shape = AddDeviceShapeTensor(CrvContext(), ctx, flag(1));
        if (scores_shape == nullptr) return;
      }
    }
    const crvDataType node_type = b.GetTensor(filtered)->data_type();

    const ns_FilterAndSqueeze::Params filter{score_threshold};
    b.AddNode({scores}, {filtered, filtered_ids, count}, crv.StoreParams(filter), sizeof(filter),
              "filter_and_squeeze_fwd_", node_type);
    // A NaN score passes no threshold, but the sort ranks it first: as -inf it goes last,
    // behind the `count` boxes that pass.
    KvuOpBuilder::Handle minus_inf = 0;
    if (!AddMinusInfinity(ctx, b, &minus_inf)) return;
    b.AddNode({scores}, {nan}, nullptr, 0, "isnan_fwd_", node_type);
    b.AddNode({nan, minus_inf, scores}, {ranked}, nullptr, 0, "where_fwd_", node_type);
    crvBeamParams beam{};
    beam.k = static_cast<int32_t>(n);
    b.AddNode({ranked}, {sorted, positions}, crv.StoreParams(beam), sizeof(beam), "topk",
              absl::nullopt);
    const ns_GatherKernel::Params gather{1};
    b.AddNode({boxes, positions}, {sorted_boxes}, crv.StoreParams(gather), sizeof(gather),
              "gather_fwd_", node_type);
    crvTransposeParams transpose{};
    transpose.permutation[0] = 1;
    transpose.permutation[1] = 0;
    transpose.tensorDim = 2;
    b.AddNode({sorted_boxes}, {planar}, crv.StoreParams(transpose), sizeof(transpose),
              "transpose", absl::nullopt);
    const ns_Nms::ParamsWithScores nms{iou, score_threshold};
    KvuOpBuilder::Handles nms_outputs = {kept};
    if (version_ == 5) nms_outputs.push_back(kept_scores);
    b.AddNode({planar, positions, count, sorted}, nms_outputs, crv.StoreParams(nms),
              sizeof(nms), "nms_tf_fwd_", node_type);
    if (!KVU_OP_BUILDER_OK(ctx, b)) return;

    // The padded form still needs somewhere to write the length: a scratch shape tensor.
    corvane_helpers::tensor* length = selected_shape;
    if (length == nullptr) {
      length = AddDeviceShapeTensor(CrvContext(), ctx, false);
      if (length == nullptr) return;
    }
    const ns_PostNms::ParamsV3 post{static_cast<int32_t>(m), 0, pad_ ? 1 : 0, 2};
    b.AddNode({kept, count}, {selected, valid, b.AddExistingTemporary(*length)},
              crv.StoreParams(post), sizeof(post), "post_nms_fwd_i32", absl::nullopt);
    if (!KVU_OP_BUILDER_OK(ctx, b)) return;

    if (version_ == 5) {
      const KvuOpBuilder::Handle gathered = pad_ ? padded_scores : selected_scores;
      b.AddNode({kept_scores, selected, valid}, {gathered}, nullptr, 0,
                "gather_with_valid_count_2d_", node_type);
      if (pad_) {
        const ns_MemsetFromVC::Params clear{0};
        b.AddNode({padded_scores, valid}, {selected_scores}, crv.StoreParams(clear),
                  sizeof(clear), "memset_from_vc_", node_type);
      } else {
        b.AddNode({b.AddExistingTemporary(*selected_shape)},
                  {b.AddExistingTemporary(*scores_shape)}, nullptr, 0, "memcpy", absl::nullopt);
      }
      if (!KVU_OP_BUILDER_OK(ctx, b)) return;
    }

    // Every data-dependent output is followed by the tensor that carries its shape.
    KvuTensorRefs ordered;
    ordered.push_back(*b.GetTensor(selected));
    if (selected_shape != nullptr) ordered.push_back(*selected_shape);
    if (version_ == 5) {
      ordered.push_back(*b.GetTensor(selected_scores));
      if (scores_shape != nullptr) ordered.push_back(*scores_shape);
    }
    if (version_ >= 4) ordered.push_back(*b.GetTensor(valid));
    outputs = std::move(ordered);
  }

 private:
  // No boxes: nothing is selected. Outputs with elements (the padded ones, valid_outputs) are
  // zero-filled; the others are placeholders.
  void SetOutputsWithoutBoxes(tensorflow::OpKernelContext* ctx, KvuTensorRefs& outputs,
                              const std::vector<int>& output_indices, int64_t m) {
    std::vector<TensorShape> shapes = {TensorShape({m})};
    if (version_ == 5) shapes.push_back(TensorShape({m}));
    if (version_ >= 4) shapes.push_back(TensorShape({}));
    auto& crv = CrvContext();
    SetFilledOutputs(ctx, crv, outputs, output_indices, shapes,
                     [&crv](int, corvane_helpers::tensor& t) { return AddZeroFillNode(crv, t); });
  }

  // A float32 [1] constant -inf of the recipe; false when ctx failed.
  bool AddMinusInfinity(tensorflow::OpKernelContext* ctx, KvuOpBuilder& b,
                        KvuOpBuilder::Handle* out) {
    static const float kMinusInf = -std::numeric_limits<float>::infinity();
    corvane_helpers::tensor_builder_base desc =
        CheckedTensorBuilderFromTf(TensorShape({1}), tensorflow::DT_FLOAT);
    desc.data_tensor_host_data() = &kMinusInf;  // copied when the tensor is created
    auto created = CrvContext().create_tensor(desc);
    if (!created.ok()) {
      ctx->CtxFailure(GraphErrorStatus(created.error()));
      return false;
    }
    *out = b.AddExistingTemporary(created->get());
    return true;
  }


  bool pad_ = false;
  const int version_;
};

class NonMaxSuppressionV2Op : public NonMaxSuppressionBase {
 public:
  explicit NonMaxSuppressionV2Op(tensorflow::OpKernelConstruction* c)
      : NonMaxSuppressionBase(c, 2) {}
};
class NonMaxSuppressionV3Op : public NonMaxSuppressionBase {
 public:
  explicit NonMaxSuppressionV3Op(tensorflow::OpKernelConstruction* c)
      : NonMaxSuppressionBase(c, 3) {}
};
class NonMaxSuppressionV4Op : public NonMaxSuppressionBase {
 public:
  explicit NonMaxSuppressionV4Op(tensorflow::OpKernelConstruction* c)
      : NonMaxSuppressionBase(c, 4) {}
};
class NonMaxSuppressionV5Op : public NonMaxSuppressionBase {
 public:
  explicit NonMaxSuppressionV5Op(tensorflow::OpKernelConstruction* c)
      : NonMaxSuppressionBase(c, 5) {}
};

namespace {

using namespace registration;  // NOLINT: the type-list names

template <typename Op>
void RegisterNms(KaveroOpRegistrar& r) {
  const bool v5 = r.op_name == "NonMaxSuppressionV5";
  const bool v2 = r.op_name == "NonMaxSuppressionV2";
  Variant<Op>(r, [&](tensorflow::KernelDefBuilder& b) {
    b.TypeConstraint("T", DT_FLOAT);
    if (!v5) b.TypeConstraint("T_threshold", DT_FLOAT);
    b.HostMemory("max_output_size").HostMemory("iou_threshold");
    if (!v2) b.HostMemory("score_threshold");
    if (v5) b.HostMemory("soft_nms_sigma");
  });
}

KaveroOpRegistrar nms_v2_registrar("NonMaxSuppressionV2", NoBf16Conversion{},
                                   &RegisterNms<NonMaxSuppressionV2Op>);
KaveroOpRegistrar nms_v3_registrar("NonMaxSuppressionV3", NoBf16Conversion{},
                                   &RegisterNms<NonMaxSuppressionV3Op>);
KaveroOpRegistrar nms_v4_registrar("NonMaxSuppressionV4", NoBf16Conversion{},
                                   &RegisterNms<NonMaxSuppressionV4Op>);
KaveroOpRegistrar nms_v5_registrar("NonMaxSuppressionV5", NoBf16Conversion{},
                                   &RegisterNms<NonMaxSuppressionV5Op>);

}  // namespace
}  // namespace tensorflow_kvu
