// Tensor-array kernels of the KVU device that move many elements at once: gather and concat
// (read under one lock, assembled in one host staging tensor, one transfer to the device) and
// scatter and split (element values are views into the host input, written under one lock).
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "kavero_device/kernels/control/tensor_array/tensor_array.h"
#include "kavero_device/kernels/control/tensor_array/tensor_array_kernel_helpers.h"
#include "kavero_device/kernels/control/tensor_array/tensor_array_registration.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/platform/refcount.h"

namespace tensorflow_kvu {

using tensorflow::DataType;
using tensorflow::DataTypeString;
using tensorflow::OpKernel;
using tensorflow::OpKernelConstruction;
using tensorflow::OpKernelContext;
using tensorflow::PartialTensorShape;
using tensorflow::Status;
using tensorflow::Tensor;
using tensorflow::TensorShape;
using tensorflow::TensorShapeUtils;
namespace errors = tensorflow::errors;

namespace {

// Gather and concat call this before ReadMany<T>. The registrations pair each T with one dtype, so
// comparing the array's type with the dtype attribute also ties T to the stored elements.
Status CheckReadType(const TensorArray& array, DataType dtype) {
  if (array.ElementType() == dtype) return Status::OK();
  return errors::InvalidArgument("TensorArray dtype is ", DataTypeString(array.ElementType()),
                                 " but Op requested dtype ", DataTypeString(dtype), ".");
}

// Scatter and split call this before any row or piece is cut from the value, so a wrong type ends
// the kernel with nothing written.
Status CheckWriteType(const TensorArray& array, const Tensor& value) {
  if (array.ElementType() == value.dtype()) return Status::OK();
  return errors::InvalidArgument("TensorArray dtype is ", DataTypeString(array.ElementType()),
                                 " but Op is trying to write dtype ", DataTypeString(value.dtype()),
                                 ".");
}

// Copies `values` one after another into a host staging tensor of `shape` and that to the
// device output in one transfer. Values may be unaligned views: they are copied as bytes.
void StageAndCopy(OpKernelContext* ctx, const std::vector<Tensor>& values, DataType dtype,
                  const TensorShape& shape, Tensor* output) {
  // The byte sizes of the values must add up to the size of this tensor, because the loop below
  // has no bounds test of its own. Gather and concat ensure it by deriving `shape` from the
  // checked shapes of the same values.
  Tensor staging(dtype, shape);
  // tensor_data() gives a read-only view. The cast is valid because the buffer was allocated just
  // above and no other tensor refers to it yet.
  char* to = const_cast<char*>(staging.tensor_data().data());
  for (const Tensor& value : values) {
    const auto bytes = value.tensor_data();
    std::memcpy(to, bytes.data(), bytes.size());
    // Advancing by the size just copied packs the values without gaps. Two float values of shape
    // [2, 3] take 24 bytes each, so the second one starts at byte 24. An empty value moves
    // nothing.
    to += bytes.size();
  }
  CopyCPUTensorToKVUDevice(ctx, staging, output);
}

}  // namespace

// ---- gather and concat --------------------------------------------------------------------------

template <typename T>
class TensorArrayGatherOp : public OpKernel {
 public:
  explicit TensorArrayGatherOp(OpKernelConstruction* c) : OpKernel(c) {
    // dtype and element_shape are fixed per node, so they are read once here and Compute leaves
    // them unchanged.
    OP_REQUIRES_OK(c, c->GetAttr("dtype", &dtype_));
    OP_REQUIRES_OK(c, c->GetAttr("element_shape", &element_shape_));
  }

  // Stacks the chosen elements along a new leading dimension. For indices {5, 2} and elements of
  // shape [3, 4] the output is [2, 3, 4], with element 5 in row 0 and element 2 in row 1. Checks
  // come first, then the locked read, then the shape comparison, and the output is allocated when
  // the shape is certain.
  void Compute(OpKernelContext* ctx) override {
    OP_REQUIRES_OK(ctx, SetupFlowControlInputs(ctx, false));
    TensorArray* array = nullptr;
    OP_REQUIRES_OK(ctx, GetTensorArray(ctx, &array));
    // GetTensorArray returned a new reference. The guard drops it on every exit, including the
    // early returns hidden in the OP_REQUIRES macros.
    tensorflow::core::ScopedUnref unref(array);
    OP_REQUIRES_OK(ctx, CheckReadType(*array, dtype_));
    // The attribute is handed to the array before the indices are looked at, so this happens for
    // an empty gather too. Concat has no matching step.
    OP_REQUIRES_OK(ctx, array->MergeElementShape(element_shape_));
    const Tensor* indices_tensor = nullptr;
    OP_REQUIRES_OK(ctx, ctx->input("indices", &indices_tensor));
    OP_REQUIRES(ctx, TensorShapeUtils::IsVector(indices_tensor->shape()),
                errors::InvalidArgument("Expected indices to be a vector, but received shape: ",
                                        indices_tensor->shape().DebugString()));
    const auto flat = indices_tensor->vec<int32_t>();
    // ReadMany takes a std::vector, so the indices are copied out of the input tensor. Their order
    // is kept, as it decides the order of the output rows.
    const std::vector<int32_t> indices(flat.data(), flat.data() + flat.size());
    // With no element to take a shape from, the output shape must come from the attribute alone.
    // An element_shape of [3, 4] gives an output of [0, 3, 4], while [?, 4] is refused. Returning
    // here also keeps values[0] below valid.
    if (indices.empty()) {
      TensorShape element_shape;
      OP_REQUIRES(ctx, element_shape_.AsTensorShape(&element_shape),
                  errors::Unimplemented(
                      "TensorArray has size zero, but element shape ", element_shape_.DebugString(),
                      " is not fully defined. Currently only static shapes are supported when "
                      "packing zero-size TensorArrays."));
      element_shape.InsertDim(0, 0);
      Tensor* empty = nullptr;
      OP_REQUIRES_OK(ctx, ctx->allocate_output(0, element_shape, &empty));
      return;
    }
    std::vector<Tensor> values;
    // The tensors in `values` hold references to their buffers, so the data stays alive after the
    // array's lock is released and during the staging copy.
    OP_REQUIRES_OK(ctx, array->ReadMany<T>(ctx, indices, &values));
    const TensorShape& first = values[0].shape();
    OP_REQUIRES(ctx, element_shape_.IsCompatibleWith(first),
                errors::InvalidArgument(
                    "TensorArray was passed element_shape ", element_shape_.DebugString(),
                    " which does not match the Tensor at index 0: ", first.DebugString()));
    // Each shape is compared with the first, which is enough to make all of them equal. The index
    // in the message is a position in `indices`, not an array slot: for indices {5, 2}, index 1
    // means slot 2.
    for (size_t i = 1; i < values.size(); ++i) {
      OP_REQUIRES(ctx, values[i].shape() == first,
                  errors::InvalidArgument("TensorArray has inconsistent shapes.  Index 0 has "
                                          "shape: ",
                                          first.DebugString(), " but index ", i,
                                          " has shape: ", values[i].shape().DebugString()));
    }
    TensorShape output_shape = first;
    output_shape.InsertDim(0, static_cast<int64_t>(values.size()));
    Tensor* output = nullptr;
    OP_REQUIRES_OK(ctx, ctx->allocate_output(0, output_shape, &output));
    // Elements such as [0, 3] give an output with a proper shape but no data. It is already
    // allocated, so there is nothing left to transfer.
    if (output->NumElements() == 0) return;
    StageAndCopy(ctx, values, values[0].dtype(), output_shape, output);
  }

 private:
  DataType dtype_;
  PartialTensorShape element_shape_;
};

// Joins all elements along their existing first dimension and also reports the length of each.
// Elements of shape [2, 3] and [4, 3] give an output of [6, 3] and lengths {2, 4}. The first
// dimensions may differ, the remaining ones must agree. This is the reverse of what the split
// kernel does with its value and lengths.
template <typename T>
class TensorArrayConcatOp : public OpKernel {
 public:
  explicit TensorArrayConcatOp(OpKernelConstruction* c) : OpKernel(c) {
    OP_REQUIRES_OK(c, c->GetAttr("dtype", &dtype_));
    OP_REQUIRES_OK(c, c->GetAttr("element_shape_except0", &element_shape_except0_));
  }

  void Compute(OpKernelContext* ctx) override {
    OP_REQUIRES_OK(ctx, SetupFlowControlInputs(ctx, false));
    TensorArray* array = nullptr;
    OP_REQUIRES_OK(ctx, GetTensorArray(ctx, &array));
    tensorflow::core::ScopedUnref unref(array);
    OP_REQUIRES_OK(ctx, CheckReadType(*array, dtype_));
    int32_t size = 0;
    // For a gradient array the size comes from the mark that a split left on the forward array,
    // not from a count of written elements. The mark starts at -1 when an array is created, so a
    // negative value can arrive here and must be stopped before it sizes a vector.
    OP_REQUIRES_OK(ctx, array->ConcatSize(&size));
    // A gradient array whose forward array never recorded a size has no size to concatenate.
    OP_REQUIRES(ctx, size >= 0,
                errors::FailedPrecondition("Cannot concatenate TensorArray ", array->key(),
                                           ": its size to concatenate is ", size,
                                           " (no split of its forward array recorded one)."));
    // Both outputs still have to be produced for an empty array. The value gets a leading
    // dimension of 0 in front of the attribute's shape, so [3] becomes [0, 3], and lengths becomes
    // an empty vector.
    if (size == 0) {
      TensorShape except0;
      OP_REQUIRES(ctx, element_shape_except0_.AsTensorShape(&except0),
                  errors::Unimplemented(
                      "TensorArray has size zero, but element_shape_except0 ",
                      element_shape_except0_.DebugString(),
                      " is not fully defined. Currently only static shapes are supported when "
                      "concatenating zero-size TensorArrays."));
      except0.InsertDim(0, 0);
      Tensor* empty = nullptr;
      OP_REQUIRES_OK(ctx, ctx->allocate_output(0, except0, &empty));
      OP_REQUIRES_OK(ctx, ctx->allocate_output(1, TensorShape({0}), &empty));
      return;
    }
    std::vector<int32_t> indices(size);
    // Concat takes no indices input, so it reads slots 0 to size - 1 in order.
    for (int32_t i = 0; i < size; ++i) indices[i] = i;
    std::vector<Tensor> values;
    OP_REQUIRES_OK(ctx, array->ReadMany<T>(ctx, indices, &values));
    Tensor* lengths = nullptr;
    OP_REQUIRES_OK(
        ctx, ctx->allocate_output(1, TensorShape({static_cast<int64_t>(values.size())}), &lengths));
    // The lengths are filled in by the CPU in the loop below, which requires this output to be in
    // host memory. RegisterConcat lists "lengths" for that reason.
    auto lengths_out = lengths->vec<int64_t>();
    TensorShape output_shape;
    TensorShape reference_rest;
    for (size_t i = 0; i < values.size(); ++i) {
      const TensorShape& shape = values[i].shape();
      // This must come before dim_size(0) and RemoveDim(0), which both need at least one
      // dimension.
      OP_REQUIRES(ctx, shape.dims() > 0,
                  errors::InvalidArgument("Concat saw a scalar shape at index ", i,
                                          " but requires at least vectors.  Did you mean to "
                                          "call pack?"));
      lengths_out(i) = shape.dim_size(0);
      TensorShape rest = shape;
      rest.RemoveDim(0);
      // The first element sets the reference for the others. Checking the attribute against it
      // alone is enough, because every later element must have exactly the same remaining
      // dimensions.
      if (i == 0) {
        output_shape = shape;
        reference_rest = rest;
        OP_REQUIRES(ctx, element_shape_except0_.IsCompatibleWith(rest),
                    errors::InvalidArgument("TensorArray was passed element_shape_except0 ",
                                            element_shape_except0_.DebugString(),
                                            " but index 0 has (excepting dimension 0) shape: ",
                                            rest.DebugString(), " which does not match."));
        // output_shape already contains the first element's leading dimension. Falling through to
        // the addition below would count it twice.
        continue;
      }
      OP_REQUIRES(
          ctx, rest == reference_rest,
          errors::InvalidArgument("TensorArray has inconsistent shapes.  Index 0 has "
                                  "(excepting dimension 0) shape: ",
                                  reference_rest.DebugString(), " but index ", i,
                                  " has (excepting dimension 0) shape: ", rest.DebugString()));
      // Only dimension 0 grows. With leading dimensions 2, 4 and 1 it goes from 2 to 6 to 7.
      output_shape.set_dim(0, output_shape.dim_size(0) + shape.dim_size(0));
    }
    Tensor* output = nullptr;
    OP_REQUIRES_OK(ctx, ctx->allocate_output(0, output_shape, &output));
    if (output->NumElements() == 0) return;
    StageAndCopy(ctx, values, dtype_, output_shape, output);
  }

 private:
  DataType dtype_;
  PartialTensorShape element_shape_except0_;
};

// ---- scatter and split --------------------------------------------------------------------------

template <typename Device, typename T>
class TensorArrayScatterOp : public OpKernel {
 public:
  explicit TensorArrayScatterOp(OpKernelConstruction* c) : OpKernel(c) {}

  // Writes row i of the value to slot indices[i]. A value of shape [4, 3] is treated as four
  // elements of shape [3]. Every check on types, shapes and the largest index is made before the
  // single write call at the end.
  void Compute(OpKernelContext* ctx) override {
    OP_REQUIRES_OK(ctx, SetupFlowControlInputs(ctx, true));
    TensorArray* array = nullptr;
    OP_REQUIRES_OK(ctx, GetTensorArray(ctx, &array));
    tensorflow::core::ScopedUnref unref(array);
    const Tensor* value = nullptr;
    OP_REQUIRES_OK(ctx, ctx->input("value", &value));
    const TensorShape& value_shape = value->shape();
    // A scalar passes this test on purpose, since it has no dimension 0 to look at, and is
    // rejected by the dims() > 0 check further down. The bound keeps the row count within the
    // int32 range that array indices use.
    OP_REQUIRES(
        ctx,
        value_shape.dims() == 0 || value_shape.dim_size(0) < std::numeric_limits<int32_t>::max(),
        errors::InvalidArgument("tensor dim0 too large to unpack"));
    OP_REQUIRES_OK(ctx, CheckWriteType(*array, *value));
    OP_REQUIRES(ctx, value_shape.dims() > 0,
                errors::InvalidArgument(
                    "Input value for unpack must be at least a vector but received shape: ",
                    value_shape.DebugString()));
    int32_t size = 0;
    OP_REQUIRES_OK(ctx, array->Size(&size));
    const Tensor* indices_tensor = nullptr;
    OP_REQUIRES_OK(ctx, ctx->input("indices", &indices_tensor));
    OP_REQUIRES(ctx, TensorShapeUtils::IsVector(indices_tensor->shape()),
                errors::InvalidArgument("Expected indices to be a vector, but received shape: ",
                                        indices_tensor->shape().DebugString()));
    const int64_t rows = value_shape.dim_size(0);
    // Rows and indices are paired by position, so the counts must match. This also makes the two
    // vectors passed to the write equally long.
    OP_REQUIRES(ctx, indices_tensor->NumElements() == rows,
                errors::InvalidArgument("Expected len(indices) == values.shape[0], but saw: ",
                                        indices_tensor->NumElements(), " vs. ", rows));
    const auto flat = indices_tensor->vec<int32_t>();
    const std::vector<int32_t> indices(flat.data(), flat.data() + flat.size());
    // Starting at -1 lets an empty scatter through: with no indices and an array of size 0, the
    // later test reads -1 < 0.
    int32_t max_index = -1;
    for (int32_t index : indices) max_index = std::max(max_index, index);
    // The size is widened to 64 bits so that adding 1 to the largest int32 index cannot overflow.
    // For a dynamic array of size 4 and a largest index of 6, the size to check against becomes 7;
    // a fixed array keeps 4 and the scatter fails. Nothing is resized here, this is just the
    // number used in the check.
    int64_t checked_size = size;
    if (array->HasDynamicSize() && checked_size < int64_t{max_index} + 1) {
      checked_size = int64_t{max_index} + 1;
    }
    OP_REQUIRES(ctx, max_index < checked_size,
                errors::InvalidArgument("Max scatter index must be < array size (", max_index,
                                        " vs. ", checked_size, ")"));
    // Slice keeps the sliced dimension, so row i of a [4, 3] value arrives as [1, 3]. CopyFrom
    // gives the same buffer the shape [3]. Each view holds a reference to the input's buffer,
    // which therefore lives for as long as any row does.
    TensorShape row_shape = value_shape;
    row_shape.RemoveDim(0);
    std::vector<Tensor> rows_out(rows);
    for (int64_t i = 0; i < rows; ++i) {
      // A view of row i: no element data is copied.
      OP_REQUIRES(ctx, rows_out[i].CopyFrom(value->Slice(i, i + 1), row_shape),
                  errors::Internal("Unexpected shape error."));
    }
    // The extra parentheses keep the comma between the template arguments from being read by the
    // macro as an argument separator.
    OP_REQUIRES_OK(ctx, (array->WriteOrAggregateMany<Device, T>(indices, rows_out)));
  }
};

// Cuts the value into consecutive pieces along dimension 0 and writes piece i to slot i. A value
// of shape [5, 4] with lengths {2, 3} becomes pieces of shape [2, 4] and [3, 4]. Unlike scatter,
// the pieces keep their first dimension and there is no indices input, so the number of lengths
// has to match the array's size.
template <typename T>
class TensorArraySplitOp : public OpKernel {
 public:
  explicit TensorArraySplitOp(OpKernelConstruction* c) : OpKernel(c) {}

  void Compute(OpKernelContext* ctx) override {
    OP_REQUIRES_OK(ctx, SetupFlowControlInputs(ctx, true));
    TensorArray* array = nullptr;
    OP_REQUIRES_OK(ctx, GetTensorArray(ctx, &array));
    tensorflow::core::ScopedUnref unref(array);
    const Tensor* value = nullptr;
    const Tensor* lengths_tensor = nullptr;
    OP_REQUIRES_OK(ctx, ctx->input("value", &value));
    OP_REQUIRES_OK(ctx, ctx->input("lengths", &lengths_tensor));
    OP_REQUIRES(ctx, TensorShapeUtils::IsVector(lengths_tensor->shape()),
                errors::InvalidArgument("Expected lengths to be a vector, received shape: ",
                                        lengths_tensor->shape().DebugString()));
    // This bound makes the cast of the count to int32 below lossless.
    OP_REQUIRES(ctx, lengths_tensor->NumElements() < std::numeric_limits<int32_t>::max(),
                errors::InvalidArgument("Expected lengths to have < max int32 entries"));
    const auto lengths = lengths_tensor->vec<int64_t>();
    const int32_t n = static_cast<int32_t>(lengths.size());
    // Lengths are checked before any element shape is built; the sum saturates so that huge
    // lengths cannot wrap around to the row count.
    int64_t total = 0;
    // The comparison subtracts from the maximum instead of adding, so the test itself cannot
    // overflow; it relies on the length having just been found non-negative. With plain wrapping,
    // lengths {2^63 - 1, 2^63 - 1, 6} would add up to 4 and match a value of four rows. Here the
    // total stays at 2^63 - 1 and the comparison with the row count fails.
    for (int32_t i = 0; i < n; ++i) {
      OP_REQUIRES(ctx, lengths(i) >= 0,
                  errors::InvalidArgument("Expected lengths to be non-negative, but lengths[", i,
                                          "] is ", lengths(i)));
      total = lengths(i) > std::numeric_limits<int64_t>::max() - total
                  ? std::numeric_limits<int64_t>::max()
                  : total + lengths(i);
    }
    const TensorShape& value_shape = value->shape();
    OP_REQUIRES(
        ctx, value_shape.dims() > 0,
        errors::InvalidArgument("Expected value to be at least a vector, but received shape: ",
                                value_shape.DebugString()));
    // Together with the non-negative lengths this guarantees that each slice below lies inside the
    // value and that the last one ends exactly at its final row.
    OP_REQUIRES(
        ctx, total == value_shape.dim_size(0),
        errors::InvalidArgument("Expected sum of lengths to be equal to "
                                "values.shape[0], but sum of lengths is ",
                                total, " and value's shape is: ", value_shape.DebugString()));
    int32_t size = 0;
    OP_REQUIRES_OK(ctx, array->Size(&size));
    // A dynamic array that is too small counts as having n slots. One that is too large is not
    // shrunk: size 5 with three lengths still fails the next check, dynamic or not. Only the local
    // number changes here.
    if (array->HasDynamicSize() && size < n) size = n;
    OP_REQUIRES(ctx, size == n,
                errors::InvalidArgument("TensorArray's size is not equal to the size of lengths (",
                                        size, " vs. ", n, "), and the TensorArray is not ",
                                        "marked as dynamically resizeable"));
    OP_REQUIRES_OK(ctx, CheckWriteType(*array, *value));
    // The gradient array takes this size to concatenate its elements.
    OP_REQUIRES_OK(ctx, array->SetMarkedSize(size));
    std::vector<int32_t> indices(n);
    std::vector<Tensor> pieces(n);
    // `start` is the first row of the next piece. For lengths {2, 0, 3} the slices are [0, 2), [2,
    // 2) and [2, 5), so a zero length gives an empty piece that still fills its slot.
    int64_t start = 0;
    for (int32_t i = 0; i < n; ++i) {
      indices[i] = i;
      pieces[i] = value->Slice(start, start + lengths(i));  // a view, no copy
      start += lengths(i);
    }
    OP_REQUIRES_OK(ctx, (array->WriteOrAggregateMany<tensorflow::Device, T>(indices, pieces)));
  }
};

// ---- registrations ----------------------------------------------------------------------------

namespace {

using tensor_array::RegisterRow;
using tensorflow::DT_BFLOAT16;
using tensorflow::DT_FLOAT;
using tensorflow::DT_INT32;
using tensorflow::KaveroDevice;

// The names in braces are the arguments kept in host memory. Scatter needs all three there,
// because Compute reads the indices on the CPU and stores views of the value in the array.
void RegisterScatter(KaveroOpRegistrar& r) {
  RegisterRow<TensorArrayScatterOp<KaveroDevice, float>>(r, "T", DT_FLOAT,
                                                         {"handle", "value", "indices"});
  RegisterRow<TensorArrayScatterOp<KaveroDevice, int>>(r, "T", DT_INT32,
                                                       {"handle", "value", "indices"});
  r.register_in_marker = false;
}

// The gathered value is left out of the host list because it is the device output that
// StageAndCopy fills. The C++ type in each row must correspond to the dtype next to it.
void RegisterGather(KaveroOpRegistrar& r) {
  RegisterRow<TensorArrayGatherOp<float>>(r, "dtype", DT_FLOAT, {"handle", "indices"});
  RegisterRow<TensorArrayGatherOp<int>>(r, "dtype", DT_INT32, {"handle", "indices"});
  r.register_in_marker = false;
}

// Split has a bfloat16 row in addition to float and int32. Its lengths are read on the CPU and its
// pieces are host views, so all three inputs are listed.
void RegisterSplit(KaveroOpRegistrar& r) {
  RegisterRow<TensorArraySplitOp<float>>(r, "T", DT_FLOAT, {"handle", "value", "lengths"});
  RegisterRow<TensorArraySplitOp<Eigen::bfloat16>>(r, "T", DT_BFLOAT16,
                                                   {"handle", "value", "lengths"});
  RegisterRow<TensorArraySplitOp<int>>(r, "T", DT_INT32, {"handle", "value", "lengths"});
  r.register_in_marker = false;
}

// "lengths" is an output here, whereas in the split rows it is an input. It is listed because
// Compute writes it directly with the CPU.
void RegisterConcat(KaveroOpRegistrar& r) {
  RegisterRow<TensorArrayConcatOp<float>>(r, "dtype", DT_FLOAT, {"lengths", "handle"});
  RegisterRow<TensorArrayConcatOp<int>>(r, "dtype", DT_INT32, {"lengths", "handle"});
  r.register_in_marker = false;
}

// These are namespace-scope objects, so their constructors run when the library is loaded. Each
// one ties an op name to the function that adds its kernel rows.
KaveroOpRegistrar scatter_registrar("TensorArrayScatterV3", Bf16ConversionGuideline{},
                                    &RegisterScatter);
KaveroOpRegistrar gather_registrar("TensorArrayGatherV3", Bf16ConversionGuideline{},
                                   &RegisterGather);
KaveroOpRegistrar split_registrar("TensorArraySplitV3", Bf16ConversionGuideline{}, &RegisterSplit);
KaveroOpRegistrar concat_registrar("TensorArrayConcatV3", Bf16ConversionGuideline{},
                                   &RegisterConcat);

}  // namespace

}  // namespace tensorflow_kvu
