// "CombinedNonMaxSuppression": per-class suppression over a batch of images, then a merge of the
// classes of each image into at most T detections (T = max_total_size, or with pad_per_class at
// most C * max_output_size_per_class). Letters: N images, B boxes, C classes, q the boxes' class
// dimension (1: shared by every class, or C). Shapes below are TensorFlow order.
//
// The four scalars are host-memory inputs and shape the graph; nothing else is read on the
// host. The graph:
//   cast_bf16_to_f32       bfloat16 boxes and scores become float32 first;
//   broadcast              q = 1: the boxes repeated for every class;
//   transpose              scores [N, C, B] and boxes [N, C, B, 4], one row per (image, class);
//   filter_and_squeeze_fwd_f32  per row the number of scores above score_threshold;
//   isnan_fwd_f32, where_fwd_f32  NaN scores ranked as -inf (they pass no threshold);
//   topk                   every row sorted by score (equal scores: lower box first);
//   concat, gather_nd      the boxes in that order, from (row, box) pairs;
//   transpose, nms_stage1_tf_fwd_f32, nms_stage2_fwd_i32  the boxes each row keeps;
//   post_nms_fwd_i32       per image the best T of them (at most max_output_size_per_class a
//                          class): (image, class, box) rows and the valid count (output 3);
//   gather_fwd_i32, transpose, gather_nd  the boxes and scores of the detections;
//   clamp_fwd_f32          with clip_boxes, the output coordinates within [0, 1];
//   less, cast, mult       boxes, scores and classes past an image's valid count set to 0;
//   cast_f32_to_bf16       the outputs of bfloat16 inputs (the op's "dtype").
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "corvane/index_params.h"
#include "corvane/nms_params.h"
#include "corvane/node_params.h"
#include "corvane/selection_params.h"
#include "corvane_helpers/fill_and_copy_nodes.h"
#include "kavero_device/helpers/graph_builder/graph_build_context.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_construction_failure.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_filled_outputs.h"
#include "kavero_device/kernels/kvu_op_builder.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/kvu_shape_following_fills.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

using tensorflow::DT_FLOAT;
using tensorflow::DT_INT32;
using tensorflow::DT_INT8;
using tensorflow::TensorShape;
using tensorflow::errors::InvalidArgument;
using Handle = KvuOpBuilder::Handle;

namespace {

crvTransposeParams Permutation(std::initializer_list<uint32_t> p) {
  crvTransposeParams r{};
  uint32_t i = 0;
  for (uint32_t v : p) r.permutation[i++] = v;
  r.tensorDim = i;
  return r;
}

uint32_t FloatBits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof(bits));
  return bits;
}

tensorflow::Status RequireRank0(const tensorflow::Tensor& t, const char* name) {
  if (t.dims() == 0) return tensorflow::Status::OK();
  return InvalidArgument(name, " must be 0-D, got shape ", t.shape().DebugString());
}

}  // namespace

class CombinedNonMaxSuppresionOp : public KaveroKernelAsKvuOpBuilderFriend {
 public:
  explicit CombinedNonMaxSuppresionOp(tensorflow::OpKernelConstruction* c)
      : KaveroKernelAsKvuOpBuilderFriend(c) {
    tensorflow::Status s = c->GetAttr("pad_per_class", &pad_per_class_);
    if (s.ok()) s = c->GetAttr("clip_boxes", &clip_boxes_);
    if (!s.ok()) KVU_FAIL_CONSTRUCTION(c, s);
  }

  // The row and detection tables are constants of the recipe, sized by the shapes: a cluster
  // whose shapes change is compiled for each shape.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowOnly(dims, {}, "the row and detection tables are sized by the build's shapes");
  }

  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override {
    Dims d;
    OP_REQUIRES_OK(ctx, Validate(ctx, &d));
    const std::vector<TensorShape> shapes = {TensorShape({d.n, d.t, 4}), TensorShape({d.n, d.t}),
                                             TensorShape({d.n, d.t}), TensorShape({d.n})};
    if (d.n * d.b * d.c == 0) {
      SetOutputsWithoutBoxes(ctx, outputs, output_indices, shapes);
      return;
    }
    Build(ctx, graph, outputs, output_indices, d, shapes);
  }

 private:
  struct Dims {
    int64_t n = 0, b = 0, c = 0, q = 0, t = 0;
    int32_t per_class = 0;
    float iou = 0, score_threshold = 0;
  };

  tensorflow::Status Validate(tensorflow::OpKernelContext* ctx, Dims* d) const {
    const TensorShape& boxes = ctx->input(0).shape();
    const TensorShape& scores = ctx->input(1).shape();
    if (boxes.dims() != 4) {
      return InvalidArgument("boxes must be 4-D, currently: ", boxes.DebugString());
    }
    if (scores.dims() != 3) {
      return InvalidArgument("scores must be 3-D, current shape:", scores.DebugString());
    }
    if (boxes.dim_size(3) != 4) {
      return InvalidArgument("boxes must have 4 columns, current shape:", boxes.DebugString());
    }
    if (boxes.dim_size(1) != scores.dim_size(1)) {
      return InvalidArgument("scores and boxes must have equal number of boxes, current shape:",
                             scores.DebugString());
    }
    if (boxes.dim_size(0) != scores.dim_size(0)) {
      return InvalidArgument("scores and boxes must have equal number of batches, current shape:",
                             scores.DebugString());
    }
    const int64_t c = scores.dim_size(2);
    const int64_t q = boxes.dim_size(2);
    if (q != 1 && q != c) {
      return InvalidArgument("third dimension of boxes must be either 1 or num classes");
    }
    const char* names[] = {"max_output_per_class", "max_total_size", "iou_threshold",
                           "score_threshold"};
    for (int k = 0; k < 4; ++k) TF_RETURN_IF_ERROR(RequireRank0(ctx->input(2 + k), names[k]));
    const int32_t per_class = ctx->input(2).scalar<int32_t>()();
    const int32_t total = ctx->input(3).scalar<int32_t>()();
    const float iou = ctx->input(4).scalar<float>()();
    if (per_class <= 0 || total <= 0) {
      return InvalidArgument("max_output must be greater than 0, current value: ",
                             per_class <= 0 ? per_class : total);
    }
    if (!(iou >= 0.0f && iou <= 1.0f)) {
      return InvalidArgument("iou_threshold must be in [0,1], current value: ", iou);
    }
    d->n = scores.dim_size(0);
    d->b = scores.dim_size(1);
    d->c = c;
    d->q = q;
    d->t = pad_per_class_ ? std::min<int64_t>(total, c * per_class) : total;
    d->per_class = per_class;
    d->iou = iou;
    d->score_threshold = ctx->input(5).scalar<float>()();
    // In double: the products of three sizes can leave 64 bits.
    const double limit = std::numeric_limits<int32_t>::max();
    if (static_cast<double>(d->n) * d->c * d->b > limit ||
        static_cast<double>(d->n) * d->t * 4 > limit) {
      return InvalidArgument("CombinedNonMaxSuppression of more than 2^31 - 1 elements");
    }
    return tensorflow::Status::OK();
  }

  void Build(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
             KvuTensorRefs& outputs, const std::vector<int>& output_indices, const Dims& d,
             const std::vector<TensorShape>& shapes) {
    auto& crv = CrvContext();
    KvuOpBuilder b(this, ctx, &graph, outputs, output_indices);
    const Handle boxes_in = b.AddInput();
    const Handle scores_in = b.AddInput();
    for (int k = 0; k < 4; ++k) b.SkipHostInput();
    const int64_t n = d.n, bx = d.b, c = d.c, t = d.t;
    auto temp = [&](const TensorShape& s, tensorflow::DataType type) {
      return b.AddTemporary(s, type);
    };
    auto node = [&](KvuOpBuilder::Handles in, KvuOpBuilder::Handles out, const auto* params,
                    uint32_t size, const char* guid) {
      b.AddNode(in, out, const_cast<void*>(static_cast<const void*>(params)), size, guid,
                absl::nullopt);
    };
    auto reshape = [&](Handle from, Handle to) {
      if (!b.status().ok() || b.crv_error()) return;
      if (FailOnGraphError(ctx, corvane_helpers::graph_builder::add_reshape_node(
                                    crv, *b.GetTensor(from), *b.GetTensor(to)))) {
        failed_ = true;
      }
    };
    auto constant = [&](const TensorShape& s, tensorflow::DataType type, const void* values) {
      corvane_helpers::tensor_builder_base desc = CheckedTensorBuilderFromTf(s, type);
      desc.data_tensor_host_data() = values;  // copied when the tensor is created
      auto created = crv.create_tensor(desc);
      if (!created.ok()) {
        ctx->CtxFailure(GraphErrorStatus(created.error()));
        failed_ = true;
        return Handle{0};
      }
      return b.AddExistingTemporary(created->get());
    };
    failed_ = false;
    auto ok = [&]() { return !failed_ && KVU_OP_BUILDER_OK(ctx, b); };

    // Float32 inputs, boxes for every class.
    Handle boxes = boxes_in, scores = scores_in;
    if (ctx->input(0).dtype() != DT_FLOAT) {
      boxes = temp(ctx->input(0).shape(), DT_FLOAT);
      node({boxes_in}, {boxes}, static_cast<void*>(nullptr), 0, "cast_bf16_to_f32");
    }
    if (ctx->input(1).dtype() != DT_FLOAT) {
      scores = temp(ctx->input(1).shape(), DT_FLOAT);
      node({scores_in}, {scores}, static_cast<void*>(nullptr), 0, "cast_bf16_to_f32");
    }
    if (d.q != c) {
      const Handle every_class = temp(TensorShape({n, bx, c, 4}), DT_FLOAT);
      node({boxes}, {every_class}, static_cast<void*>(nullptr), 0, "broadcast");
      boxes = every_class;
    }
    if (!ok()) return;

    // One row per (image, class), sorted by score; the count of passing scores per row.
    const Handle scores_ncb = temp(TensorShape({n, c, bx}), DT_FLOAT);
    const Handle boxes_ncb4 = temp(TensorShape({n, c, bx, 4}), DT_FLOAT);
    node({scores}, {scores_ncb}, crv.StoreParams(Permutation({1, 0, 2})),
         sizeof(crvTransposeParams), "transpose");
    node({boxes}, {boxes_ncb4}, crv.StoreParams(Permutation({0, 2, 1, 3})),
         sizeof(crvTransposeParams), "transpose");
    const Handle filtered = temp(TensorShape({n, c, bx}), DT_FLOAT);
    const Handle filtered_ids = temp(TensorShape({n, c, bx}), DT_INT32);
    const Handle count = temp(TensorShape({n, c}), DT_INT32);
    node({scores_ncb}, {filtered, filtered_ids, count},
         crv.StoreParams(ns_FilterAndSqueeze::Params{d.score_threshold}),
         sizeof(ns_FilterAndSqueeze::Params), "filter_and_squeeze_fwd_f32");
    const Handle sorted_scores = temp(TensorShape({n, c, bx}), DT_FLOAT);
    const Handle sorted_ids = temp(TensorShape({n, c, bx}), DT_INT32);
    // A NaN score passes no threshold, but the sort ranks it first: as -inf it goes last,
    // behind the `count` boxes that pass.
    static const float kMinusInf = -std::numeric_limits<float>::infinity();
    const Handle minus_inf = constant(TensorShape({1}), DT_FLOAT, &kMinusInf);
    const Handle nan = temp(TensorShape({n, c, bx}), DT_INT8);
    const Handle ranked = temp(TensorShape({n, c, bx}), DT_FLOAT);
    if (!ok()) return;
    node({scores_ncb}, {nan}, static_cast<void*>(nullptr), 0, "isnan_fwd_f32");
    node({nan, minus_inf, scores_ncb}, {ranked}, static_cast<void*>(nullptr), 0, "where_fwd_f32");
    crvBeamParams beam{};
    beam.k = static_cast<int32_t>(bx);
    node({ranked}, {sorted_scores, sorted_ids}, crv.StoreParams(beam), sizeof(beam), "topk");
    if (!ok()) return;

    // The boxes of every row in score order, gathered by (row, box) pairs.
    const Handle ids_column = temp(TensorShape({n * c, bx, 1}), DT_INT32);
    reshape(sorted_ids, ids_column);
    std::vector<int32_t> rows(static_cast<size_t>(n * c * bx));
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<int32_t>(i / bx);
    const Handle row_column = constant(TensorShape({n * c, bx, 1}), DT_INT32, rows.data());
    const Handle pairs = temp(TensorShape({n * c, bx, 2}), DT_INT32);
    if (!ok()) return;
    const int32_t innermost = 0;
    node({row_column, ids_column}, {pairs}, crv.StoreParams(innermost), sizeof(innermost),
         "concat");
    const Handle boxes_fb4 = temp(TensorShape({n * c, bx, 4}), DT_FLOAT);
    reshape(boxes_ncb4, boxes_fb4);
    const Handle sorted_boxes = temp(TensorShape({n * c, bx, 4}), DT_FLOAT);
    node({boxes_fb4, pairs}, {sorted_boxes}, static_cast<void*>(nullptr), 0,
         "gather_nd_fwd_f32");
    if (!ok()) return;

    // Suppression per row.
    const Handle sorted_boxes_ncb4 = temp(TensorShape({n, c, bx, 4}), DT_FLOAT);
    reshape(sorted_boxes, sorted_boxes_ncb4);
    const Handle planar = temp(TensorShape({n, 4, c, bx}), DT_FLOAT);
    node({sorted_boxes_ncb4}, {planar}, crv.StoreParams(Permutation({1, 2, 0, 3})),
         sizeof(crvTransposeParams), "transpose");
    const Handle group = temp(TensorShape({n, c, bx, bx}), DT_INT32);
    node({planar, count}, {group}, crv.StoreParams(ns_Nms::Params{d.iou}),
         sizeof(ns_Nms::Params), "nms_stage1_tf_fwd_f32");
    const Handle kept = temp(TensorShape({n, c, bx}), DT_INT32);
    node({group, sorted_ids, count}, {kept}, static_cast<void*>(nullptr), 0,
         "nms_stage2_fwd_i32");
    if (!ok()) return;

    // The merge: (image, class, box) rows and the valid counts.
    const Handle boxes_out = b.AddOutput(shapes[0], outputs);
    const Handle scores_out = b.AddOutput(shapes[1], outputs);
    const Handle classes_out = b.AddOutput(shapes[2], outputs);
    const Handle valid = b.AddOutput(shapes[3], outputs);
    const Handle merged = temp(TensorShape({3, n * t}), DT_INT32);
    const ns_PostNms::ParamsV2 merge{d.per_class, static_cast<int32_t>(t)};
    node({kept, count, sorted_scores}, {merged, valid}, crv.StoreParams(merge), sizeof(merge),
         "post_nms_fwd_i32");
    if (!ok()) return;

    // (image, box, class) triples, one per detection.
    static const int32_t kTripleRows[] = {0, 2, 1};
    static const int32_t kClassRow[] = {1};
    const Handle triple_rows = constant(TensorShape({3}), DT_INT32, kTripleRows);
    const Handle class_row = constant(TensorShape({1}), DT_INT32, kClassRow);
    if (!ok()) return;
    const ns_GatherKernel::Params gather_rows{1};
    const Handle reordered = temp(TensorShape({3, n * t}), DT_INT32);
    node({merged, triple_rows}, {reordered}, crv.StoreParams(gather_rows), sizeof(gather_rows),
         "gather_fwd_i32");
    const Handle triples_flat = temp(TensorShape({n * t, 3}), DT_INT32);
    node({reordered}, {triples_flat}, crv.StoreParams(Permutation({1, 0})),
         sizeof(crvTransposeParams), "transpose");
    const Handle triples = temp(TensorShape({n, t, 3}), DT_INT32);
    reshape(triples_flat, triples);
    const Handle classes_i32 = temp(TensorShape({1, n * t}), DT_INT32);
    node({merged, class_row}, {classes_i32}, crv.StoreParams(gather_rows), sizeof(gather_rows),
         "gather_fwd_i32");
    const Handle classes_f = temp(TensorShape({1, n * t}), DT_FLOAT);
    node({classes_i32}, {classes_f}, static_cast<void*>(nullptr), 0, "cast_i32_to_f32");
    const Handle classes_nt = temp(TensorShape({n, t}), DT_FLOAT);
    reshape(classes_f, classes_nt);
    if (!ok()) return;

    // The detections' boxes (clipped when asked) and scores.
    const Handle boxes_g = temp(TensorShape({n, t, 4}), DT_FLOAT);
    node({boxes, triples}, {boxes_g}, static_cast<void*>(nullptr), 0, "gather_nd_fwd_f32");
    Handle boxes_kept = boxes_g;
    if (clip_boxes_) {
      boxes_kept = temp(TensorShape({n, t, 4}), DT_FLOAT);
      const ns_ClampKernel::Params unit{FloatBits(1.0f), FloatBits(0.0f)};
      node({boxes_g}, {boxes_kept}, crv.StoreParams(unit), sizeof(unit), "clamp_fwd_f32");
    }
    const Handle scores_g = temp(TensorShape({n, t}), DT_FLOAT);
    node({scores, triples}, {scores_g}, static_cast<void*>(nullptr), 0, "gather_nd_fwd_f32");
    if (!ok()) return;

    // Detection t of image i is valid when t < valid[i]: a 0/1 mask multiplies every output.
    std::vector<float> detection(static_cast<size_t>(n * t));
    for (size_t i = 0; i < detection.size(); ++i) detection[i] = static_cast<float>(i % t);
    const Handle detection_no = constant(TensorShape({n, t}), DT_FLOAT, detection.data());
    const Handle valid_column = temp(TensorShape({n, 1}), DT_INT32);
    reshape(valid, valid_column);
    const Handle valid_f = temp(TensorShape({n, 1}), DT_FLOAT);
    node({valid_column}, {valid_f}, static_cast<void*>(nullptr), 0, "cast_i32_to_f32");
    const Handle below = temp(TensorShape({n, t}), DT_INT8);
    node({detection_no, valid_f}, {below}, static_cast<void*>(nullptr), 0, "less_fwd_f32");
    const Handle mask = temp(TensorShape({n, t}), DT_FLOAT);
    node({below}, {mask}, static_cast<void*>(nullptr), 0, "cast_i8_to_f32");
    const Handle mask_column = temp(TensorShape({n, t, 1}), DT_FLOAT);
    reshape(mask, mask_column);
    if (!ok()) return;
    // bfloat16 outputs are computed in float32 and rounded once at the end.
    const bool narrow = b.GetTensor(boxes_out)->data_type() != crvDataTypeFloat32;
    const std::pair<Handle, Handle> products[] = {
        {mask_column, boxes_kept}, {mask, scores_g}, {mask, classes_nt}};
    const Handle results[] = {boxes_out, scores_out, classes_out};
    for (int k = 0; k < 3; ++k) {
      const Handle product = narrow ? temp(shapes[k], DT_FLOAT) : results[k];
      node({products[k].first, products[k].second}, {product}, static_cast<void*>(nullptr), 0,
           "mult_f32");
      if (narrow) {
        node({product}, {results[k]}, static_cast<void*>(nullptr), 0, "cast_f32_to_bf16");
      }
    }
    if (!ok()) return;
  }

  // No box, class or image: every output is zeros (or empty).
  void SetOutputsWithoutBoxes(tensorflow::OpKernelContext* ctx, KvuTensorRefs& outputs,
                              const std::vector<int>& output_indices,
                              const std::vector<TensorShape>& shapes) {
    auto& crv = CrvContext();
    SetFilledOutputs(ctx, crv, outputs, output_indices, shapes,
                     [&crv](int, corvane_helpers::tensor& t) { return AddZeroFillNode(crv, t); });
  }

  bool pad_per_class_ = false;
  bool clip_boxes_ = true;
  bool failed_ = false;  // a reshape or constant of the current build failed ctx
};

namespace {

using namespace registration;  // NOLINT: the type-list names

void RegisterCombinedNms(KaveroOpRegistrar& r) {
  Variant<CombinedNonMaxSuppresionOp>(r, [](tensorflow::KernelDefBuilder& b) {
    b.HostMemory("max_output_size_per_class")
        .HostMemory("max_total_size")
        .HostMemory("iou_threshold")
        .HostMemory("score_threshold");
  });
}

KaveroOpRegistrar combined_nms_registrar("CombinedNonMaxSuppression", NoBf16Conversion{},
                                         &RegisterCombinedNms);

}  // namespace
}  // namespace tensorflow_kvu
