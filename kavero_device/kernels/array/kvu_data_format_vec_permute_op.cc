/*
 * Turns two layout strings, checked once at construction, into a list of source positions each
 * time a graph is built. The size of the input's first dimension decides whether the whole strings
 * count or just their spatial letters. The list becomes a constant tensor that the single node
 * reads next to the input. The output has the input's shape, since entries are moved and none is
 * added or dropped.
 */
#include "kavero_device/kernels/array/kvu_data_format_vec_permute_op.h"

#include "corvane/index_params.h"
#include "kavero_device/kernels/array/kvu_layout_tensors.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::errors::InvalidArgument;

// Whether every letter of `dst` is a letter of `src` used once, both of one length, and `src`
// has no repeated letter.
bool IsPermutation(const std::string& src, const std::string& dst) {
  if (src.size() != dst.size()) return false;
  for (size_t i = 0; i < src.size(); ++i) {
    // `find` gives the first occurrence, so a result other than `i` reveals a repeat: in "NHHC"
    // the H at 2 is found at 1.
    if (src.find(src[i]) != i || dst.find(dst[i]) != i) return false;
    // With equal lengths and no repeats, membership alone proves a one-to-one match.
    if (src.find(dst[i]) == std::string::npos) return false;
  }
  return true;
}

// The spatial letters of `format` (D, H, W), in its order.
std::string Spatial(const std::string& format) {
  std::string s;
  for (char c : format) {
    if (c == 'D' || c == 'H' || c == 'W') s += c;
  }
  return s;
}

}  // namespace

DataFormatVecPermuteOp::DataFormatVecPermuteOp(tensorflow::OpKernelConstruction* c)
    : KaveroKernel(c) {
  std::string src, dst;
  tensorflow::Status s = c->GetAttr("src_format", &src);
  if (s.ok()) s = c->GetAttr("dst_format", &dst);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(c, s);
    return;
  }
  // Just length and matching letters are tested in this constructor. Whether the strings have the
  // needed spatial letters matters for the short input form alone and is tested when the graph is
  // built.
  OP_REQUIRES(c, src.size() == 4 || src.size() == 5,
              InvalidArgument("Source format must be of length 4 or 5, received src_format = ",
                              src));
  OP_REQUIRES(
      c, dst.size() == 4 || dst.size() == 5,
      InvalidArgument("Destination format must be of length 4 or 5, received dst_format = ", dst));
  OP_REQUIRES(c, IsPermutation(src, dst),
              InvalidArgument("Destination and source format must determine a permutation, got ",
                              src, " and ", dst));
  // The members are set after the checks have passed, so graph building can rely on a true
  // permutation.
  src_format_ = src;
  dst_format_ = dst;
}

void DataFormatVecPermuteOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                                   corvane_helpers::graph& graph,
                                                   KvuTensorRefs& outputs,
                                                   const std::vector<int>& output_indices) {
  const tensorflow::Tensor& input = ctx->input(0);
  const std::string shape = input.shape().DebugString();
  OP_REQUIRES(ctx, input.dims() == 1 || input.dims() == 2,
              InvalidArgument("input must be a vector or 2D tensor, but got shape ", shape));
  // Four letters give sizes 4 and 2, five letters give 5 and 3. The two accepted sizes differ by
  // 2, so `n` settles which form was passed.
  const int full = static_cast<int>(src_format_.size());
  const int spatial = full - 2;
  const int64_t n = input.dim_size(0);
  if (input.dims() == 1) {
    OP_REQUIRES(ctx, n == spatial || n == full,
                InvalidArgument("1D input must be of size ", spatial, " or ", full,
                                ", but got shape ", shape));
  } else {
    OP_REQUIRES(ctx, n == spatial || n == full,
                InvalidArgument("First dimension of 2D input must be of size ", spatial, " or ",
                                full, ", but got shape ", shape));
    OP_REQUIRES(ctx, input.dim_size(1) == 2,
                InvalidArgument("Second dimension of 2D input must be of size 2, but got shape ",
                                shape));
  }
  std::string src = src_format_, dst = dst_format_;
  // The short form has no batch or channel entry, so those letters are dropped from both strings:
  // "NHWC" and "NWHC" become "HW" and "WH".
  if (n == spatial) {
    src = Spatial(src);
    dst = Spatial(dst);
    if (spatial == 3) {
      OP_REQUIRES(ctx, src.size() == 3 && dst.size() == 3,
                  InvalidArgument("Format specifier must contain D, H and W for 2D case"));
    } else {
      // A four-letter format can hold three spatial letters, as "DHWC" does; its reduced string
      // would then not match an input of size 2.
      OP_REQUIRES(ctx, src.size() == 2 && dst.size() == 2,
                  InvalidArgument("Format specifier must contain H and W for 2D case"));
    }
  }
  std::vector<int> index;
  // Entry i is the place in `src` of the i-th letter of `dst`. From "NHWC" to "NCHW" the index is
  // {0, 3, 1, 2}, which turns [8, 32, 64, 3] into [8, 3, 32, 64]. The search succeeds because both
  // strings hold the same letters, also after the reduction.
  for (char c : dst) index.push_back(static_cast<int>(src.find(c)));
  const int k = static_cast<int>(index.size());
  corvane_helpers::tensor* indices =
      ConstInt32Tensor(*this, ctx, tensorflow::TensorShape({k}), index);
  if (indices == nullptr) return;
  corvane_helpers::tensor* y = AllocateSingleOutput(*this, ctx, output_indices, input.shape());
  if (y == nullptr) return;
  auto& crv = CrvContext();
  ns_GatherKernel::ParamsV2 gather;
  // Runtime order starts at the innermost dimension, so in a [k, 2] input the rows are axis 1.
  // Gathering along it moves the pairs whole.
  gather.axis = input.dims() == 2 ? 1 : 0;  // TensorFlow's axis 0 in runtime order
  gather.batchDims = 0;
  const auto* record = crv.StoreParams(gather);
  if (!AddLayoutNode(ctx, graph, {&crv.TensorAt(0), indices}, {y}, record, sizeof(*record),
                     "gather_fwd_i32")) {
    return;
  }
  outputs.clear();
  outputs.push_back(*y);
}

}  // namespace tensorflow_kvu
