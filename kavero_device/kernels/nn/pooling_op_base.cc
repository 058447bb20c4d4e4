/*
 * Holds the arithmetic and graph plumbing that pooling kernels share. Attributes or host inputs
 * give a window and strides; CreatePoolParameters and CreatePool3DParameters combine them with the
 * input shape into output sizes and pads, from which the output shape and the node's record are
 * filled. AddPoolingNode adds the node and, for channels-first data, surrounds it with transposes
 * through ChannelsLastStaging, whose steps must run in the order In, Out, node, Finish. A separate
 * group of functions decides, from the dimensions that may change, whether a recipe built for a
 * range of sizes can follow them.
 */
#include "kavero_device/kernels/nn/pooling_op_base.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "corvane/node_params.h"
#include "kavero_device/helpers/graph_builder/conv2d_helpers.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "tensorflow/core/framework/kernel_shape_util.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

using tensorflow::Status;
using tensorflow::errors::InvalidArgument;

namespace {

// Lengths are checked before element 0 is read. Index 0 is the batch in both NHWC and NCHW, so the
// test needs no data format. Lengths 4 and 5 both pass here; the 2-D and 3-D parameter functions
// insist on their own length.
Status CheckWindowValues(const std::vector<int32_t>& ksize, const std::vector<int32_t>& stride) {
  if (ksize.size() != 4 && ksize.size() != 5) {
    return InvalidArgument("Sliding window ksize field must specify 4 or 5 dimensions");
  }
  if (stride.size() != 4 && stride.size() != 5) {
    return InvalidArgument("Sliding window stride field must specify 4 or 5 dimensions");
  }
  if (ksize[0] != 1 || stride[0] != 1) {
    return tensorflow::errors::Unimplemented(
        "Pooling is not yet supported on the batch dimension.");
  }
  return Status::OK();
}

}  // namespace

// Fills `p` for one of two cases, told apart by the depth window: pooling over rows and columns,
// or pooling over channels. `padding_convention` is not written here. On an error `p` may be
// partly filled and must not be used.
Status CreatePoolParameters(const std::vector<int32_t>& ksize, const std::vector<int32_t>& strides,
                            const std::vector<int32_t>& explicit_paddings,
                            tensorflow::Padding padding, tensorflow::TensorFormat data_format,
                            const tensorflow::TensorShape& input, PoolParameters* p) {
  if (input.dims() != 4) {
    return InvalidArgument("tensor_in_shape must have 2 spatial dimensions. ", input.DebugString());
  }
  if (ksize.size() != 4 || strides.size() != 4) {
    return InvalidArgument("Sliding window ksize and strides must specify 4 dimensions");
  }
  auto at = [&](const std::vector<int32_t>& v, char dim) {
    return v[tensorflow::GetTensorDimIndex(data_format, dim)];
  };
  p->data_format = data_format;
  p->depth = tensorflow::GetTensorDim(input, data_format, 'C');
  p->batch = static_cast<int32_t>(tensorflow::GetTensorDim(input, data_format, 'N'));
  p->tensor_in_rows = static_cast<int32_t>(tensorflow::GetTensorDim(input, data_format, 'H'));
  p->tensor_in_cols = static_cast<int32_t>(tensorflow::GetTensorDim(input, data_format, 'W'));
  p->window_rows = at(ksize, 'H');
  p->window_cols = at(ksize, 'W');
  p->depth_window = at(ksize, 'C');
  p->row_stride = at(strides, 'H');
  p->col_stride = at(strides, 'W');
  p->depth_stride = at(strides, 'C');
  if (p->depth_window != 1 && (p->window_rows != 1 || p->window_cols != 1)) {
    return tensorflow::errors::Unimplemented(
        "Pooling supports exactly one of pooling across depth or pooling across width/height.");
  }
  // Depth 8 with a window of 2 gives out_depth 4. A window of 0 or less gives 0 instead of
  // dividing, and CheckDepthWindow refuses such a window. The pad fields are not written on this
  // path.
  if (p->depth_window != 1) {  // depth pooling: no spatial output sizes
    p->out_height = p->tensor_in_rows;
    p->out_width = p->tensor_in_cols;
    p->out_depth = p->depth_window > 0 ? static_cast<int32_t>(p->depth / p->depth_window) : 0;
    return Status::OK();
  }
  if (p->window_rows < 1 || p->window_cols < 1) {
    return InvalidArgument("Sliding window ksize field must have positive dimensions");
  }
  int64_t rows_before = 0, rows_after = 0, cols_before = 0, cols_after = 0;
  if (padding == tensorflow::Padding::EXPLICIT) {
    const int h = tensorflow::GetTensorDimIndex(data_format, 'H');
    const int w = tensorflow::GetTensorDimIndex(data_format, 'W');
    if (explicit_paddings.size() != 8) {
      return InvalidArgument("explicit_paddings attribute must contain 8 values");
    }
    // The list holds a before and after pair per dimension in the data format's order: in NHWC,
    // rows use elements 2 and 3 and columns 4 and 5; in NCHW, rows use 4 and 5 and columns 6 and
    // 7.
    rows_before = explicit_paddings[2 * h];
    rows_after = explicit_paddings[2 * h + 1];
    cols_before = explicit_paddings[2 * w];
    cols_after = explicit_paddings[2 * w + 1];
  }
  // The pads are passed by address: explicit values go in through them, and what they hold after
  // the call is what `p` records.
  TF_RETURN_IF_ERROR(GetWindowedOutputSizeWithAdditionalPadding(
      p->tensor_in_rows, p->window_rows, 1, p->row_stride, padding, &p->out_height, &rows_before,
      &rows_after, 0, 0));
  TF_RETURN_IF_ERROR(GetWindowedOutputSizeWithAdditionalPadding(
      p->tensor_in_cols, p->window_cols, 1, p->col_stride, padding, &p->out_width, &cols_before,
      &cols_after, 0, 0));
  p->pad_top = rows_before;
  p->pad_bottom = rows_after;
  p->pad_left = cols_before;
  p->pad_right = cols_after;
  p->pad_depth = 0;
  p->out_depth = static_cast<int32_t>(p->depth);
  return Status::OK();
}

// Depth 6 with a window of 4 would truncate to out_depth 1 and leave two channels over, so it is
// refused. Testing for a window below 1 first keeps the remainder from dividing by 0. Equal stride
// and window mean the channel groups neither overlap nor leave gaps.
Status CheckDepthWindow(const PoolParameters& p) {
  if (p.depth_window == 1) return Status::OK();
  if (p.depth_window < 1 || p.depth % p.depth_window != 0) {
    return tensorflow::errors::Unimplemented(
        "Depthwise max pooling requires the depth window to evenly divide the input depth");
  }
  if (p.depth_stride != p.depth_window) {
    return tensorflow::errors::Unimplemented(
        "Depthwise max pooling requires the depth window to equal the depth stride");
  }
  return Status::OK();
}

// Needs `p` filled by CreatePoolParameters. Depth pooling turns NHWC [1, 4, 4, 8] with a window of
// 2 into [1, 4, 4, 4]; spatial pooling keeps the channels. The shape is in the data format's own
// order.
tensorflow::TensorShape ForwardOutputShape(const PoolParameters& p) {
  if (p.depth_window != 1) {
    return tensorflow::ShapeFromFormat(p.data_format, p.batch, p.tensor_in_rows, p.tensor_in_cols,
                                       p.out_depth);
  }
  return tensorflow::ShapeFromFormat(p.data_format, p.batch, p.out_height, p.out_width, p.depth);
}

// Columns feed the `w` fields and rows the `h` fields. The depth window and depth stride are not
// carried over, so the record describes spatial pooling only.
void FillSpatialReductionParams(const PoolParameters& p, ns_SpatialReduction::Params* r) {
  r->pad_w_begin = static_cast<int32_t>(p.pad_left);
  r->pad_w_end = static_cast<int32_t>(p.pad_right);
  r->pad_h_begin = static_cast<int32_t>(p.pad_top);
  r->pad_h_end = static_cast<int32_t>(p.pad_bottom);
  r->kernel_w = p.window_cols;
  r->kernel_h = p.window_rows;
  r->stride_w = p.col_stride;
  r->stride_h = p.row_stride;
  r->dilation_w = 1;
  r->dilation_h = 1;
  r->pooling_convention = p.padding_convention;
}

std::ostream& operator<<(std::ostream& out, const PoolParameters& p) {
  return out << "PoolParameters in=(" << p.batch << "," << p.tensor_in_rows << ","
             << p.tensor_in_cols << "," << p.depth << ") window=(" << p.window_rows << ","
             << p.window_cols << "," << p.depth_window << ") stride=(" << p.row_stride << ","
             << p.col_stride << "," << p.depth_stride << ") out=(" << p.out_height << ","
             << p.out_width << "," << p.out_depth << ") pad=(" << p.pad_top << "," << p.pad_bottom
             << "," << p.pad_left << "," << p.pad_right << ") convention=" << p.padding_convention;
}

// There is no depth pooling in 3-D: a window or stride other than 1 on the channels is refused.
// Here `depth` means channels, and the extra spatial dimension is called planes.
Status CreatePool3DParameters(const std::vector<int32_t>& ksize, const std::vector<int32_t>& strides,
                              tensorflow::Padding padding, const std::string& data_format,
                              const tensorflow::TensorShape& input, Pool3DParameters* p) {
  if (input.dims() != 5) {
    return InvalidArgument("tensor_in must be 5-dimensional: ", input.DebugString());
  }
  if (ksize.size() != 5 || strides.size() != 5) {
    return InvalidArgument("Sliding window ksize and strides must specify 5 dimensions");
  }
  // The 2-D format names only say whether channels come last; with three spatial dimensions '0',
  // '1' and '2' map to axes 1, 2, 3 for NDHWC and 2, 3, 4 otherwise. Any string but "NDHWC" counts
  // as channels-first.
  const tensorflow::TensorFormat format =
      data_format == "NDHWC" ? tensorflow::FORMAT_NHWC : tensorflow::FORMAT_NCHW;
  auto index = [&](char dim) { return tensorflow::GetTensorDimIndex<3>(format, dim); };
  if (ksize[index('C')] != 1 || strides[index('C')] != 1) {
    return tensorflow::errors::Unimplemented(
        "Pooling is not yet supported on the depth dimension.");
  }
  p->data_format = data_format;
  p->padding = padding;
  p->depth = static_cast<int32_t>(input.dim_size(index('C')));
  p->tensor_in_batch = static_cast<int32_t>(input.dim_size(index('N')));
  p->tensor_in_planes = static_cast<int32_t>(input.dim_size(index('0')));
  p->tensor_in_rows = static_cast<int32_t>(input.dim_size(index('1')));
  p->tensor_in_cols = static_cast<int32_t>(input.dim_size(index('2')));
  p->window_planes = ksize[index('0')];
  p->window_rows = ksize[index('1')];
  p->window_cols = ksize[index('2')];
  p->plane_stride = strides[index('0')];
  p->row_stride = strides[index('1')];
  p->col_stride = strides[index('2')];
  if (p->window_planes < 1 || p->window_rows < 1 || p->window_cols < 1) {
    return InvalidArgument("Sliding window ksize field must have positive dimensions");
  }
  // With 5 planes, a window of 2 and a stride of 2, SAME gives 3 planes with pads 0 and 1, while
  // VALID gives 2 planes and no pads.
  TF_RETURN_IF_ERROR(tensorflow::GetWindowedOutputSizeVerbose(
      p->tensor_in_planes, p->window_planes, p->plane_stride, padding, &p->out_planes,
      &p->pad_front, &p->pad_back));
  TF_RETURN_IF_ERROR(tensorflow::GetWindowedOutputSizeVerbose(
      p->tensor_in_rows, p->window_rows, p->row_stride, padding, &p->out_height, &p->pad_top,
      &p->pad_bottom));
  return tensorflow::GetWindowedOutputSizeVerbose(p->tensor_in_cols, p->window_cols,
                                                  p->col_stride, padding, &p->out_width,
                                                  &p->pad_left, &p->pad_right);
}

// Reads the layout from the stored string by the same rule as CreatePool3DParameters; the two must
// stay in step, or the sizes land on the wrong axes.
tensorflow::TensorShape ForwardOutputShape3D(const Pool3DParameters& p) {
  const tensorflow::TensorFormat format =
      p.data_format == "NDHWC" ? tensorflow::FORMAT_NHWC : tensorflow::FORMAT_NCHW;
  return tensorflow::ShapeFromFormat(format, p.tensor_in_batch,
                                     {p.out_planes, p.out_height, p.out_width}, p.depth);
}

// Unlike the 2-D record, the pooling convention is fixed at 0 rather than taken from the
// parameters. The `d` fields take the planes.
void FillSpatialReduction3DParams(const Pool3DParameters& p, ns_SpatialReduction3D::Params* r) {
  r->pad_w_begin = static_cast<int32_t>(p.pad_left);
  r->pad_w_end = static_cast<int32_t>(p.pad_right);
  r->pad_h_begin = static_cast<int32_t>(p.pad_top);
  r->pad_h_end = static_cast<int32_t>(p.pad_bottom);
  r->kernel_w = p.window_cols;
  r->kernel_h = p.window_rows;
  r->stride_w = p.col_stride;
  r->stride_h = p.row_stride;
  r->dilation_w = 1;
  r->dilation_h = 1;
  r->pooling_convention = 0;
  r->pad_d_begin = static_cast<int32_t>(p.pad_front);
  r->pad_d_end = static_cast<int32_t>(p.pad_back);
  r->kernel_d = p.window_planes;
  r->stride_d = p.plane_stride;
  r->dilation_d = 1;
}

std::ostream& operator<<(std::ostream& out, const Pool3DParameters& p) {
  return out << "Pool3DParameters in=(" << p.tensor_in_batch << "," << p.tensor_in_planes << ","
             << p.tensor_in_rows << "," << p.tensor_in_cols << "," << p.depth << ") window=("
             << p.window_planes << "," << p.window_rows << "," << p.window_cols << ") stride=("
             << p.plane_stride << "," << p.row_stride << "," << p.col_stride << ") out=("
             << p.out_planes << "," << p.out_height << "," << p.out_width << ") pad=("
             << p.pad_front << "," << p.pad_back << "," << p.pad_top << "," << p.pad_bottom << ","
             << p.pad_left << "," << p.pad_right << ") " << p.data_format;
}

// Decides whether a recipe built for a range of sizes can follow the changing dimensions, and
// returns the first refusal found. Inputs named in `data_inputs` may change along axes of stride
// 1, where the output size grows one for one with the input; any other input, such as a filter,
// may not change at all.
tensorflow::Status FollowsWindowedDims(const ChangingDims& dims,
                                       const std::vector<int32_t>& strides,
                                       std::initializer_list<int> data_inputs) {
  // Whether a change of axis `a` of a data input with `count` axes is refused, and why.
  auto refused = [&](bool data, int a, int count) -> const char* {
    if (!data) return "the record holds the window and pads of the build's filter";
    // Strides count as known when there is one per axis. Until then only axis 0, the batch, may
    // change.
    const bool known = strides.size() == static_cast<size_t>(count);
    if (!known) return a != 0 ? "the strides of the build are not known yet" : nullptr;
    // With stride 2 and SAME, sizes 7, 8 and 9 give 4, 4 and 5 outputs, which no linear rule fits;
    // a window of 3 needs 2 pads in total at size 7 but 1 at size 8.
    return strides[a] > 1 ? "with a stride above 1 the output size is a rounded division of this "
                            "size, which the range's linear shape rule does not follow, and SAME "
                            "pads change with its remainder"
                          : nullptr;
  };
  for (int i = 0; i < dims.num_inputs(); ++i) {
    const bool data = std::find(data_inputs.begin(), data_inputs.end(), i) != data_inputs.end();
    // A host list of the data's sizes (a gradient's input_sizes) follows the rule of the data it
    // describes, value by value; one of a filter's sizes sets the window.
    for (int k = 0; k < dims.size_count(i); ++k) {
      const char* why = dims.SizeChanges(i, k) ? refused(data, k, dims.size_count(i)) : nullptr;
      if (why != nullptr) return RefuseChangingSize(dims, i, k, why);
    }
    for (int a = 0; a < dims.rank(i); ++a) {
      const char* why = dims.Changes(i, a) ? refused(data, a, dims.rank(i)) : nullptr;
      if (why != nullptr) return RefuseChangingDim(dims, i, a, why);
    }
  }
  return Status::OK();
}

// Catches a range that begins below the window. With a window of 5 and sizes from 3 to 10, size 3
// leaves no output and the refusal is marked as such; with sizes up to 4 no size gives output, and
// nothing is refused here. A `window` whose length differs from the rank, such as an empty one,
// also passes.
tensorflow::Status RefuseValidWindowEmptyAtMinimum(const ChangingDims& dims, int data_input,
                                                   const std::vector<int64_t>& window,
                                                   tensorflow::Padding padding) {
  if (padding != tensorflow::Padding::VALID || dims.rank(data_input) == 0 ||
      window.size() != static_cast<size_t>(dims.rank(data_input))) {
    return Status::OK();
  }
  const ChangingDims::Input& in = dims.input(data_input);
  for (int a = 0; a < dims.rank(data_input); ++a) {
    if (dims.Changes(data_input, a) && window[a] > in.min.dim_size(a) &&
        window[a] <= in.max.dim_size(a)) {
      return MarkEmptyAtMinimum(RefuseChangingDim(
          dims, data_input, a,
          absl::StrCat("a VALID window of ", window[a], " leaves no output at the smallest size")));
    }
  }
  return Status::OK();
}

// Gives one extent per data axis, in the form RefuseValidWindowEmptyAtMinimum takes; an empty
// result makes that check pass. The filter's rows and columns are its dimensions 0 and 1 whatever
// the data format. A 3x3 filter with dilation 2 spans (3 - 1) * 2 + 1 = 5, giving {1, 5, 5, 1} in
// NHWC.
std::vector<int64_t> ConvWindowExtents(const ChangingDims& dims, int filter_input,
                                       const std::vector<int32_t>& dilations,
                                       tensorflow::TensorFormat format) {
  if (dims.rank(filter_input) != 4 || dilations.size() != 4) return {};
  const tensorflow::TensorShape& filter = dims.input(filter_input).max;
  const int rows = tensorflow::GetTensorSpatialDimIndex(4, format, 0);
  const int cols = tensorflow::GetTensorSpatialDimIndex(4, format, 1);
  std::vector<int64_t> window(4, 1);
  window[rows] = (filter.dim_size(0) - 1) * dilations[rows] + 1;
  window[cols] = (filter.dim_size(1) - 1) * dilations[cols] + 1;
  return window;
}

// With `window_from_attrs` false, ksize_ and stride_ are not set here; ReadWindowInputs can fill
// them during a build. A missing data_format attribute is accepted and leaves data_format_ at its
// initial value.
PoolingOpBase::PoolingOpBase(tensorflow::OpKernelConstruction* c, bool window_from_attrs)
    : KaveroKernel(c) {
  std::string format;
  if (c->GetAttr("data_format", &format).ok()) {
    OP_REQUIRES(c, tensorflow::FormatFromString(format, &data_format_),
                InvalidArgument("Invalid data format"));
    OP_REQUIRES(c,
                data_format_ == tensorflow::FORMAT_NHWC || data_format_ == tensorflow::FORMAT_NCHW,
                InvalidArgument("Pooling only supports NHWC and NCHW. Got: ", format));
  }
  if (window_from_attrs) {
    KVU_CONSTRUCTION_REQUIRES_OK(c, c->GetAttr("ksize", &ksize_));
    OP_REQUIRES(c, ksize_.size() == 4 || ksize_.size() == 5,
                InvalidArgument("Sliding window ksize field must specify 4 or 5 dimensions"));
    KVU_CONSTRUCTION_REQUIRES_OK(c, c->GetAttr("strides", &stride_));
    OP_REQUIRES_OK(c, CheckWindowValues(ksize_, stride_));
  }
  KVU_CONSTRUCTION_REQUIRES_OK(c, c->GetAttr("padding", &padding_));
  if (c->HasAttr("explicit_paddings")) {
    KVU_CONSTRUCTION_REQUIRES_OK(c, c->GetAttr("explicit_paddings", &explicit_paddings_));
    // 8 and 10 are a before and after pair for each of 4 or 5 dimensions; an empty list suits
    // padding that isn't explicit.
    const size_t n = explicit_paddings_.size();
    OP_REQUIRES(c, n == 0 || n == 8 || n == 10,
                InvalidArgument("Explicit paddings field must contain 0, 8 or 10 values"));
  }
}

// The macro returns only from this function, so the caller must test the context's status before
// using the window.
void PoolingOpBase::CheckWindow(tensorflow::OpKernelContext* ctx) {
  OP_REQUIRES_OK(ctx, CheckWindowValues(ksize_, stride_));
}

// Takes ksize from input `first` and strides from the one after it, replacing the previous build's
// values. Only the type is checked, because flat<int32_t>() aborts on another type; CheckWindow
// has to follow for the lengths and batch entries.
Status PoolingOpBase::ReadWindowInputs(tensorflow::OpKernelContext* ctx, int first) {
  std::vector<int32_t>* lists[] = {&ksize_, &stride_};
  for (int i = 0; i < 2; ++i) {
    const tensorflow::Tensor& t = ctx->input(first + i);
    if (t.dtype() != tensorflow::DT_INT32) {
      return InvalidArgument(i == 0 ? "ksize" : "strides", " must be int32");
    }
    const auto flat = t.flat<int32_t>();
    lists[i]->assign(flat.data(), flat.data() + flat.size());
  }
  return Status::OK();
}

// Returns the tensor the node should read: `t` itself for channels-last data, otherwise a new one
// filled by a transpose added right here. `shape` is the channels-first shape, so [2, 3, 8, 9] is
// staged as [2, 8, 9, 3]. Null means the context has failed.
corvane_helpers::tensor* ChannelsLastStaging::In(tensorflow::OpKernelContext* ctx,
                                                 corvane_helpers::tensor& t,
                                                 const tensorflow::TensorShape& shape) {
  if (!channels_first_) return &t;
  absl::optional<corvane_helpers::corvane_error> error;
  corvane_helpers::tensor* nhwc =
      AddStagingTensor(crv_, NchwToNhwcShape(shape), t.data_type(), &error);
  if (FailOnGraphError(ctx, error)) return nullptr;
  if (FailOnGraphError(ctx, AddLayoutTranspose(crv_, graph_, t, *nhwc, true, shape.dims()))) {
    return nullptr;
  }
  return nhwc;
}

// Works like In, except that the transpose is only queued: it reads what the pooling node writes,
// so Finish adds it after that node. Without Finish nothing would fill `t`, whose address the
// queue keeps and which must therefore stay alive until then.
corvane_helpers::tensor* ChannelsLastStaging::Out(tensorflow::OpKernelContext* ctx,
                                                  corvane_helpers::tensor& t,
                                                  const tensorflow::TensorShape& shape) {
  if (!channels_first_) return &t;
  absl::optional<corvane_helpers::corvane_error> error;
  corvane_helpers::tensor* nhwc =
      AddStagingTensor(crv_, NchwToNhwcShape(shape), t.data_type(), &error);
  if (FailOnGraphError(ctx, error)) return nullptr;
  pending_.push_back({nhwc, &t, shape.dims()});
  return nhwc;
}

// Clearing the queue lets a second call add nothing. For channels-last data the queue is empty and
// this just succeeds.
bool ChannelsLastStaging::Finish(tensorflow::OpKernelContext* ctx) {
  for (const auto& p : pending_) {
    if (FailOnGraphError(ctx,
                         AddLayoutTranspose(crv_, graph_, *p.staged, *p.target, false, p.rank))) {
      return false;
    }
  }
  pending_.clear();
  return true;
}

void AddPoolingNode(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                    corvane_helpers::graph_builder::graph_build_context& crv, const void* record,
                    size_t record_size, const char* stem, bool channels_first,
                    corvane_helpers::tensor& in_t, const tensorflow::TensorShape& in_shape,
                    corvane_helpers::tensor& out_t, const tensorflow::TensorShape& out_shape,
                    bool with_shape) {
  ChannelsLastStaging staging(crv, graph, channels_first);
  corvane_helpers::tensor* in = staging.In(ctx, in_t, in_shape);
  if (in == nullptr) return;
  corvane_helpers::tensor* out = staging.Out(ctx, out_t, out_shape);
  if (out == nullptr) return;
  std::vector<internalTensor*> inputs = {in->get_handle()};
  if (with_shape) {
    absl::optional<corvane_helpers::corvane_error> error;
    // Made from the staged output, so for channels-first data it describes the channels-last
    // layout the node writes, not `out_shape`.
    corvane_helpers::tensor* shape = AddShapeTensor(crv, *out, &error);
    if (FailOnGraphError(ctx, error)) return;
    inputs.push_back(shape->get_handle());
  }
  auto name = NodeName(ctx, stem, in->data_type());
  if (!name) return;
  if (FailOnGraphError(ctx, graph.add_node(std::move(inputs), {out->get_handle()}, record,
                                           record_size, *name, nullptr))) {
    return;
  }
  staging.Finish(ctx);
}

// Stem and suffix are joined with nothing between them, so any separator must be part of one of
// them. A type without a suffix fails the context and gives nullopt, on which the caller must
// stop.
absl::optional<std::string> NodeName(tensorflow::OpKernelContext* ctx, const char* stem,
                                     crvDataType type) {
  auto suffix = corvane_helpers::graph::name_suffix_from_type(type);
  if (!suffix.ok()) {
    FailOnGraphError(ctx, suffix.error());
    return absl::nullopt;
  }
  return std::string(stem) + *suffix;
}

}  // namespace tensorflow_kvu
