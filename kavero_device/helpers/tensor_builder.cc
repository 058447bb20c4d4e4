/*
 * Turns TensorFlow shapes and types into runtime tensor descriptions and creates tensors from them
 * in a build context. The conversions do not return errors: an unsupported type or too high a rank
 * is noted in the description, which travels on to create_tensor, and the failure surfaces there.
 * The functions that create tensors go through the checked description, so they share this path
 * and differ in output binding, rank padding and the form of their result. Merging the dimensions
 * of broadcasting shapes is separate and works on TensorFlow shapes alone.
 */
#include "kavero_device/helpers/tensor_builder.h"

#include <algorithm>
#include <limits>
#include <string>

#include "absl/container/inlined_vector.h"
#include "kavero_device/helpers/kvu_assert.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace {

// Runtime data type by TensorFlow type value minus 1 (DT_FLOAT .. DT_UINT64). Booleans travel
// as 8-bit integers; DT_DOUBLE, DT_HALF and the quantized, string, complex, resource and variant
// types have no runtime type.
constexpr uint32_t kDataTypeTable[23] = {
    crvDataTypeFloat32,  // DT_FLOAT
    0,                   // DT_DOUBLE
    crvDataTypeInt32,    // DT_INT32
    crvDataTypeUint8,    // DT_UINT8
    crvDataTypeInt16,    // DT_INT16
    crvDataTypeInt8,     // DT_INT8
    0,                   // DT_STRING
    0,                   // DT_COMPLEX64
    crvDataTypeInt64,    // DT_INT64
    crvDataTypeInt8,     // DT_BOOL
    0,                   // DT_QINT8
    0,                   // DT_QUINT8
    0,                   // DT_QINT32
    crvDataTypeBf16,     // DT_BFLOAT16
    0,                   // DT_QINT16
    0,                   // DT_QUINT16
    crvDataTypeUint16,   // DT_UINT16
    0,                   // DT_COMPLEX128
    0,                   // DT_HALF
    0,                   // DT_RESOURCE
    0,                   // DT_VARIANT
    crvDataTypeUint32,   // DT_UINT32
    crvDataTypeUint64,   // DT_UINT64
};

// The runtime shape of a TensorFlow shape already in runtime order (innermost first).
corvane_helpers::tensor::shape_t ToShapeT(const tensorflow::TensorShape& reversed) {
  const int dims = reversed.dims();
  KVU_ASSERT(dims <= 25);
  // Only the first `dims` entries are filled, so the count has to travel with the array.
  uint32_t sizes[25];
  for (int i = 0; i < dims; ++i) {
    // Runtime sizes are 32 bits wide while TensorFlow's are 64. Without this check a size of
    // 4294967296 would be cut to 0 by the cast.
    KVU_ASSERT(reversed.dim_size(i) <= std::numeric_limits<unsigned>::max());
    sizes[i] = static_cast<uint32_t>(reversed.dim_size(i));
  }
  return corvane_helpers::tensor::shape_t(static_cast<uint32_t>(dims), sizes,
                                          static_cast<uint64_t>(dims));
}

}  // namespace

uint32_t TfToCorvaneDataType(tensorflow::DataType type) {
  const int value = static_cast<int>(type);
  // Rejects DT_INVALID (0) and the reference types, whose values start at 101, before they can
  // index outside the table. DT_BOOL has value 10 and so reads entry 9, the 8-bit integer.
  if (value < 1 || value > 23) return 0;
  return kDataTypeTable[value - 1];
}

void TensorShapeToDynamicShape(corvane_helpers::tensor_builder_base& desc,
                               const tensorflow::TensorShape& shape) {
  const int n = shape.dims();
  if (n > kMaxTfRank) {
    LOG(ERROR) << "Cannot adjust shape for corvane " << shape.DebugString();
    desc.set_shape_error(shape.DebugString());
    return;
  }
  tensorflow::TensorShape reversed;
  if (n == 0) {
    // The runtime form of a scalar has one dimension of size 1, not rank 0.
    reversed.AddDim(1);
  } else {
    // For [2, 3, 4], j = 0 takes dimension 2, so the result is [4, 3, 2].
    for (int j = 0; j < n; ++j) reversed.AddDim(shape.dim_size(n - 1 - j));
  }
  desc.set_shape(ToShapeT(reversed));
}

corvane_helpers::tensor_builder_base TensorBuilderFromTf(const tensorflow::TensorShape& shape,
                                                         tensorflow::DataType type) {
  corvane_helpers::tensor_builder_base desc(TfToCorvaneDataType(type));
  TensorShapeToDynamicShape(desc, shape);
  return desc;
}

corvane_helpers::tensor_builder_base CheckedTensorBuilderFromTf(
    const tensorflow::TensorShape& shape, tensorflow::DataType type) {
  corvane_helpers::tensor_builder_base desc = TensorBuilderFromTf(shape, type);
  // 0 is the table's mark for "no runtime type". The shape has been converted by now, so a
  // description can carry a shape error and a type error together.
  if (desc.data_type_ == 0) {
    const std::string name = tensorflow::DataType_Name(type);
    LOG(ERROR) << "Unsupported tensor type: " << name;
    desc.set_dtype_error(name);
  }
  return desc;
}

corvane_helpers::corvane_error_v<std::reference_wrapper<corvane_helpers::tensor>>
CreateTensorFromTf(corvane_helpers::graph_builder::graph_build_context& ctx,
                   const tensorflow::Tensor& t, int output_index, bool persistent) {
  corvane_helpers::tensor_builder_base desc = CheckedTensorBuilderFromTf(t.shape(), t.dtype());
  desc.persistent_ = persistent;
  // The index is cast to unsigned only after -1 has been ruled out; otherwise "not an output"
  // would become a huge index.
  if (output_index != -1) {
    desc.is_output_ = true;
    desc.output_index_ = static_cast<uint32_t>(output_index);
  }
  return ctx.create_tensor(desc);
}

std::pair<tensorflow::TensorShape, tensorflow::TensorShape> ReduceBroadcastShapesRank(
    const tensorflow::TensorShape& a, const tensorflow::TensorShape& b, int required_dims) {
  KVU_ASSERT(required_dims > 0);
  absl::InlinedVector<int64_t, 8> da;
  absl::InlinedVector<int64_t, 8> db;
  for (int k = 0; k < a.dims(); ++k) da.push_back(a.dim_size(k));
  for (int k = 0; k < b.dims(); ++k) db.push_back(b.dim_size(k));
  while (da.size() < db.size()) da.insert(da.begin(), 1);
  while (db.size() < da.size()) db.insert(db.begin(), 1);

  // `i` is the right-hand place of the pair under test. It stays put after a merge, so the merged
  // dimension is tried against its next neighbour. For a = [2, 3, 4, 5], b = [4, 5] and
  // required_dims 2, b is padded to [1, 1, 4, 5]; 2 and 3 merge to [6, 4, 5] and [1, 4, 5]; 6 and
  // 4 cannot merge, so `i` becomes 2; 4 and 5 merge, leaving [6, 20] and [1, 20].
  size_t i = 1;
  while (da.size() > std::max(static_cast<size_t>(required_dims), i)) {
    // A pair may merge only if it broadcasts the same way in both places. [2, 1] against [2, 3]
    // must stay apart: merged, it would be 2 against 6, which does not broadcast.
    const bool same = da[i - 1] == db[i - 1] && da[i] == db[i];
    const bool a_ones = da[i - 1] == 1 && da[i] == 1;
    const bool b_ones = db[i - 1] == 1 && db[i] == 1;
    if (same || a_ones || b_ones) {
      da[i - 1] *= da[i];
      db[i - 1] *= db[i];
      da.erase(da.begin() + i);
      db.erase(db.begin() + i);
    } else {
      ++i;
    }
  }
  tensorflow::TensorShape out_a;
  tensorflow::TensorShape out_b;
  for (int64_t d : da) out_a.AddDim(d);
  for (int64_t d : db) out_b.AddDim(d);
  // The order is swapped relative to the parameters. Both members have the same type, so the
  // compiler will not notice a caller that takes them the wrong way round.
  return {out_b, out_a};
}

absl::optional<corvane_helpers::corvane_error> CreateOutputTensorFromTf(
    corvane_helpers::graph_builder::graph_build_context& ctx, const tensorflow::Tensor& t,
    bool external) {
  auto created = CreateTensorFromTf(ctx, t, 0, external);
  // An error object whose status is crvStatusSuccess counts as created, so callers see an error
  // only when its status is a real failure.
  if (created.ok() || created.error().status == crvStatusSuccess) return absl::nullopt;
  return created.error();
}

absl::optional<corvane_helpers::corvane_error> AddTfTensorToContextWithRank(
    corvane_helpers::graph_builder::graph_build_context& ctx, const tensorflow::Tensor& t,
    int output_index, unsigned min_rank, bool persistent) {
  KVU_ASSERT(min_rank <= 25);
  corvane_helpers::tensor_builder_base desc = CheckedTensorBuilderFromTf(t.shape(), t.dtype());
  desc.persistent_ = persistent;
  // set_rank fills the slots it adds with 1: new outermost dimensions of size 1.
  if (!desc.shape_error_ && desc.shape_.max.rank().value < min_rank) {
    // Slots run innermost first, so added ones are outermost: TensorFlow [3, 4] is [4, 3] here and
    // becomes [4, 3, 1, 1] for min_rank 4. Both bounds are raised together to keep min equal to
    // max. After a shape error this is skipped, as no shape was set.
    desc.shape_.min.set_rank(min_rank);
    desc.shape_.max.set_rank(min_rank);
  }
  if (output_index != -1) {
    desc.is_output_ = true;
    desc.output_index_ = static_cast<uint32_t>(output_index);
  }
  auto created = ctx.create_tensor(desc);
  if (created.ok() || created.error().status == crvStatusSuccess) return absl::nullopt;
  return created.error();
}

}  // namespace tensorflow_kvu
