// TensorList kernels of the KVU device: stack, from-tensor, split, get-item and pop-back.
//
// They are plain TensorFlow kernels over TensorFlow's list variant: they build no accelerator
// graph, run synchronously on the executor thread and move element data only through the KVU
// device context. Where a list's elements live follows the memory type of the handle argument:
// from-tensor and split make lists of device tensors (device-memory handles), get-item and
// pop-back hand device elements out unchanged, and stack takes its handle in host memory, so
// its elements arrive as host tensors that it gathers into one host-to-device transfer.
// TensorFlow's variant device copy moves the elements whenever a handle changes memory type.
//
// None of these op types is clusterable: each node runs alone as one kernel.
#include <cstring>
#include <initializer_list>
#include <vector>

#include "absl/strings/str_cat.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "tensorflow/core/framework/device_base.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/framework/tensor_types.h"
#include "tensorflow/core/framework/variant.h"
#include "tensorflow/core/kernels/list_kernels.h"
#include "tensorflow/core/kernels/tensor_list.h"
#include "tensorflow/core/platform/notification.h"

namespace tensorflow_kvu {

namespace {

using tensorflow::DataType;
using tensorflow::OpKernel;
using tensorflow::OpKernelConstruction;
using tensorflow::OpKernelContext;
using tensorflow::PartialTensorShape;
using tensorflow::Status;
using tensorflow::Tensor;
using tensorflow::TensorList;
using tensorflow::TensorShape;
namespace errors = tensorflow::errors;

// ---- copy routines ---------------------------------------------------------------------------
//
// Each records a failed copy on the kernel context and lets its caller go on; TensorFlow ends
// the step with the first recorded failure. The KVU device context completes a copy before it
// returns (it keeps its own references to both buffers until the transfer is done), so the
// wait below never blocks there; it only keeps a slower context from being read too early.

template <typename Copy>
void RunCopy(OpKernelContext* ctx, Copy copy) {
  Status status;
  tensorflow::Notification done;
  copy([&status, &done](const Status& s) {
    status = s;
    done.Notify();
  });
  done.WaitForNotification();
  OP_REQUIRES_OK(ctx, status);
}

tensorflow::Device* DeviceOf(OpKernelContext* ctx) {
  return static_cast<tensorflow::Device*>(ctx->device());
}

// Copies device tensor `src` into the device tensor `dst` of the same size.
void CopyTensorInSameDevice(OpKernelContext* ctx, const Tensor& src, Tensor* dst) {
  RunCopy(ctx, [&](tensorflow::StatusCallback done) {
    ctx->op_device_context()->CopyTensorInSameDevice(&src, DeviceOf(ctx), dst, std::move(done));
  });
}

// Copies host tensor `src` into the device tensor `dst` of the same size.
void CopyCPUTensorToKVUDevice(OpKernelContext* ctx, const Tensor& src, Tensor* dst) {
  RunCopy(ctx, [&](tensorflow::StatusCallback done) {
    ctx->op_device_context()->CopyCPUTensorToDevice(&src, DeviceOf(ctx), dst, std::move(done),
                                                    /*sync_dst_compute=*/true);
  });
}

// A host tensor of zeros (false, +0.0) of `dtype` and `shape`.
template <typename T>
Tensor HostZeros(DataType dtype, const TensorShape& shape) {
  Tensor zeros(dtype, shape);
  zeros.flat<T>().setConstant(T(0));
  return zeros;
}

// Writes zeros into the device tensor `dst` (of `dtype` and `shape`) from the host.
template <typename T>
void SetZeroKVUTensor(OpKernelContext* ctx, DataType dtype, const TensorShape& shape,
                      Tensor* dst) {
  CopyCPUTensorToKVUDevice(ctx, HostZeros<T>(dtype, shape), dst);
}

// An uninitialized element (no data) stands for a tensor of zeros of the element shape.
bool IsInitialized(const Tensor& element) {
  return element.dtype() != tensorflow::DT_INVALID;
}

Status CheckElementType(DataType wanted, const TensorList& list) {
  if (wanted == list.element_dtype) return Status::OK();
  return errors::InvalidArgument("Invalid data types; op elements ",
                                 tensorflow::DataTypeString(wanted), " but list elements ",
                                 tensorflow::DataTypeString(list.element_dtype));
}

// Narrows `partial` by the shape of every element that is set.
Status MergeSetElementShapes(const TensorList& list, PartialTensorShape* partial) {
  for (const Tensor& element : list.tensors()) {
    if (!IsInitialized(element)) continue;
    PartialTensorShape merged_so_far = *partial;
    TF_RETURN_IF_ERROR(merged_so_far.MergeWith(element.shape(), partial));
  }
  return Status::OK();
}

// The list kernels that read a list start alike: the "element_dtype" attribute, and the list of
// input 0, refused when its element type is another.
class ListReadingKernel : public OpKernel {
 public:
  explicit ListReadingKernel(OpKernelConstruction* c) : OpKernel(c) {
    OP_REQUIRES_OK(c, c->GetAttr("element_dtype", &element_dtype_));
  }

 protected:
  Status InputList(OpKernelContext* c, const TensorList** list) const {
    TF_RETURN_IF_ERROR(tensorflow::GetInputList(c, 0, list));
    return CheckElementType(element_dtype_, **list);
  }

  DataType element_dtype_;
};

// ---- TensorListStack -------------------------------------------------------------------------

template <typename T>
class TensorListStack : public ListReadingKernel {
 public:
  explicit TensorListStack(OpKernelConstruction* c) : ListReadingKernel(c) {
    OP_REQUIRES_OK(c, c->GetAttr("num_elements", &num_elements_));
  }

  void Compute(OpKernelContext* c) override {
    const TensorList* list = nullptr;
    OP_REQUIRES_OK(c, InputList(c, &list));
    const int64_t n = list->tensors().size();
    OP_REQUIRES(c, num_elements_ == -1 || num_elements_ == n,
                errors::InvalidArgument("Operation expected a list with ", num_elements_,
                                        " elements but got a list with ", n, " elements."));
    PartialTensorShape partial;
    OP_REQUIRES_OK(c, tensorflow::GetElementShapeFromInput(c, *list, 1, &partial));
    OP_REQUIRES(c, partial.IsFullyDefined() || n > 0,
                errors::InvalidArgument("Tried to stack elements of an empty ",
                                        "list with non-fully-defined element_shape: ",
                                        partial.DebugString()));
    if (!list->element_shape.IsFullyDefined()) {
      OP_REQUIRES_OK(c, MergeSetElementShapes(*list, &partial));
    }
    TensorShape element_shape;
    OP_REQUIRES(c, partial.AsTensorShape(&element_shape),
                errors::InvalidArgument("Tried to stack list which only contains uninitialized ",
                                        "tensors and has a non-fully-defined element_shape: ",
                                        partial.DebugString()));
    // A fully defined list shape is not checked against the elements above; a list split with
    // unequal lengths can still hold other shapes, which must not overrun the staging buffer.
    for (int64_t i = 0; i < n; ++i) {
      const Tensor& element = list->tensors()[i];
      OP_REQUIRES(c, !IsInitialized(element) || element.shape() == element_shape,
                  errors::InvalidArgument("Incompatible shapes in element ", i, ": expected ",
                                          element_shape.DebugString(), " but got ",
                                          element.shape().DebugString()));
    }
    TensorShape output_shape = element_shape;
    output_shape.InsertDim(0, n);
    Tensor* output = nullptr;
    OP_REQUIRES_OK(c, c->allocate_output(0, output_shape, &output));
    if (output->NumElements() == 0) return;

    // One host staging tensor and a single transfer, however many elements the list has.
    Tensor staging(element_dtype_, output_shape);
    char* to = static_cast<char*>(staging.data());
    const size_t element_bytes = element_shape.num_elements() * sizeof(T);
    for (const Tensor& element : list->tensors()) {
      if (IsInitialized(element)) {
        std::memcpy(to, element.data(), element_bytes);
      } else {
        std::memset(to, 0, element_bytes);  // all-zero bits are 0, +0.0 and false
      }
      to += element_bytes;
    }
    CopyCPUTensorToKVUDevice(c, staging, output);
  }

 private:
  int32_t num_elements_ = -1;
};

// ---- TensorListFromTensor and TensorListSplit -------------------------------------------------

// Allocates the scalar handle of a new list on the host.
Tensor* AllocateHandle(OpKernelContext* c) {
  tensorflow::AllocatorAttributes on_host;
  on_host.set_on_host(true);
  Tensor* handle = nullptr;
  Status status = c->allocate_output(0, {}, &handle, on_host);
  if (!status.ok()) {
    c->CtxFailureWithWarning(__FILE__, __LINE__, status);
    return nullptr;
  }
  return handle;
}

// Appends a fresh device copy of `rows` (a view of the input) to `list`.
Status AppendDeviceCopy(OpKernelContext* c, const Tensor& rows, TensorList* list) {
  Tensor element;
  TF_RETURN_IF_ERROR(c->allocate_temp(rows.dtype(), rows.shape(), &element));
  CopyTensorInSameDevice(c, rows, &element);
  list->tensors().push_back(std::move(element));
  return Status::OK();
}

class TensorListFromTensorOp : public OpKernel {
 public:
  explicit TensorListFromTensorOp(OpKernelConstruction* c) : OpKernel(c) {}

  void Compute(OpKernelContext* c) override {
    Tensor* handle = AllocateHandle(c);
    if (handle == nullptr) return;
    PartialTensorShape element_shape;
    OP_REQUIRES_OK(c, tensorflow::TensorShapeFromTensor(c->input(1), &element_shape));
    TensorList list;
    const Tensor& input = c->input(0);
    list.element_dtype = input.dtype();
    OP_REQUIRES(c, tensorflow::TensorShapeUtils::IsVectorOrHigher(input.shape()),
                errors::InvalidArgument("Tensor must be at least a vector, but saw shape: ",
                                        input.shape().DebugString()));
    TensorShape row_shape = input.shape();
    row_shape.RemoveDim(0);
    OP_REQUIRES(c, element_shape.IsCompatibleWith(row_shape),
                errors::InvalidArgument("Specified a list with shape ",
                                        element_shape.DebugString(), " from a tensor with shape ",
                                        row_shape.DebugString()));
    list.element_shape = element_shape;
    const int64_t n = input.dim_size(0);
    list.tensors().reserve(n);
    for (int64_t i = 0; i < n; ++i) {
      Tensor row = input.Slice(i, i + 1);
      OP_REQUIRES(c, row.CopyFrom(row, row_shape), errors::Unknown("Unexpected shape error."));
      OP_REQUIRES_OK(c, AppendDeviceCopy(c, row, &list));
    }
    handle->scalar<tensorflow::Variant>()() = std::move(list);
  }
};

// T names the instance only: the rows are copied as bytes whatever their type.
template <typename T>
class TensorListSplitOp : public OpKernel {
 public:
  explicit TensorListSplitOp(OpKernelConstruction* c) : OpKernel(c) {}

  void Compute(OpKernelContext* c) override {
    Tensor* handle = AllocateHandle(c);
    if (handle == nullptr) return;
    PartialTensorShape element_shape;
    OP_REQUIRES_OK(c, tensorflow::TensorShapeFromTensor(c->input(1), &element_shape));
    OP_REQUIRES(c, element_shape.unknown_rank() || element_shape.dims() >= 1,
                errors::InvalidArgument("TensorListSplit requires element_shape to be at least of ",
                                        "rank 1, but saw: ", element_shape.DebugString()));
    TensorList list;
    const Tensor& input = c->input(0);
    list.element_dtype = input.dtype();
    OP_REQUIRES(c, tensorflow::TensorShapeUtils::IsVectorOrHigher(input.shape()),
                errors::InvalidArgument("Tensor must be at least a vector, but saw shape: ",
                                        input.shape().DebugString()));
    TensorShape input_tail = input.shape();
    input_tail.RemoveDim(0);
    PartialTensorShape element_tail;  // unknown rank stays unknown
    if (!element_shape.unknown_rank()) {
      element_tail = PartialTensorShape(element_shape.dim_sizes());
      element_tail.RemoveDim(0);
    }
    OP_REQUIRES(c, element_tail.IsCompatibleWith(input_tail),
                errors::InvalidArgument("tensor shape ", input.shape().DebugString(),
                                        " is not compatible with element_shape ",
                                        element_shape.DebugString()));
    list.element_shape = element_shape;
    const Tensor& lengths = c->input(2);
    OP_REQUIRES(c, tensorflow::TensorShapeUtils::IsVector(lengths.shape()),
                errors::InvalidArgument("Expected lengths to be a vector, received shape: ",
                                        lengths.shape().DebugString()));
    const int64_t n = input.dim_size(0);
    const auto length_values = lengths.vec<int64_t>();
    list.tensors().reserve(length_values.size());
    int64_t start = 0;
    for (int64_t i = 0; i < length_values.size(); ++i) {
      const int64_t length = length_values(i);
      OP_REQUIRES(c, length >= 0, errors::InvalidArgument("Invalid value in lengths: ", length));
      const int64_t end = start + length;
      OP_REQUIRES(c, end <= n,
                  errors::InvalidArgument("Attempting to slice [", start, ", ", end,
                                          "] from tensor with length ", n));
      OP_REQUIRES_OK(c, AppendDeviceCopy(c, input.Slice(start, end), &list));
      start = end;
    }
    OP_REQUIRES(c, start == n,
                errors::InvalidArgument("Unused values in tensor. Length of tensor: ", n,
                                        " Values used: ", start));
    handle->scalar<tensorflow::Variant>()() = std::move(list);
  }
};

// ---- TensorListGetItem and TensorListPopBack ---------------------------------------------------

// Allocates output `index` with `shape` and fills it with zeros from the host.
template <typename T>
void OutputZeros(OpKernelContext* c, int index, DataType dtype, const TensorShape& shape) {
  Tensor* result = nullptr;
  OP_REQUIRES_OK(c, c->allocate_output(index, shape, &result));
  SetZeroKVUTensor<T>(c, dtype, shape, result);
}

template <typename T>
class TensorListGetItemOp : public ListReadingKernel {
 public:
  explicit TensorListGetItemOp(OpKernelConstruction* c) : ListReadingKernel(c) {}

  void Compute(OpKernelContext* c) override {
    const TensorList* list = nullptr;
    OP_REQUIRES_OK(c, InputList(c, &list));
    const Tensor& index_tensor = c->input(1);
    OP_REQUIRES(c, tensorflow::TensorShapeUtils::IsScalar(index_tensor.shape()),
                errors::InvalidArgument("index must be a scalar, but saw shape: ",
                                        index_tensor.shape().DebugString()));
    const int32_t index = index_tensor.scalar<int32_t>()();
    // Compared unsigned: a negative index is out of range too.
    OP_REQUIRES(c, index >= 0 && static_cast<size_t>(index) < list->tensors().size(),
                errors::InvalidArgument("Trying to access element ", index, " in a list with ",
                                        list->tensors().size(), " elements."));
    const Tensor& element = list->tensors()[index];
    if (IsInitialized(element)) {
      c->set_output(0, element);  // shared, not copied
      return;
    }
    PartialTensorShape partial;
    OP_REQUIRES_OK(c, tensorflow::GetElementShapeFromInput(c, *list, 2, &partial));
    if (!partial.IsFullyDefined()) {
      OP_REQUIRES_OK(c, MergeSetElementShapes(*list, &partial));
    }
    TensorShape element_shape;
    OP_REQUIRES(c, partial.AsTensorShape(&element_shape),
                errors::InvalidArgument("Trying to read an uninitialized tensor but ",
                                        "element_shape is not fully defined: ",
                                        partial.DebugString(), " and no list element is set."));
    OutputZeros<T>(c, 0, element_dtype_, element_shape);
  }
};

template <typename T>
class TensorListPopBackOp : public ListReadingKernel {
 public:
  explicit TensorListPopBackOp(OpKernelConstruction* c) : ListReadingKernel(c) {}

  void Compute(OpKernelContext* c) override {
    const TensorList* list = nullptr;
    OP_REQUIRES_OK(c, InputList(c, &list));
    OP_REQUIRES(c, !list->tensors().empty(),
                errors::InvalidArgument("Trying to pop from an empty list."));
    const Tensor& last = list->tensors().back();
    if (IsInitialized(last)) {
      // Set before the list drops it, so the element lives on through output 1.
      c->set_output(1, last);
    } else {
      PartialTensorShape partial;
      OP_REQUIRES_OK(c, tensorflow::GetElementShapeFromInput(c, *list, 1, &partial));
      TensorShape element_shape;
      OP_REQUIRES(c, partial.AsTensorShape(&element_shape),
                  errors::InvalidArgument("Trying to read an uninitialized tensor but ",
                                          "element_shape is not fully defined.",
                                          partial.DebugString()));
      OutputZeros<T>(c, 1, element_dtype_, element_shape);
    }
    TensorList* output_list = nullptr;
    OP_REQUIRES_OK(c, tensorflow::ForwardInputOrCreateNewList(c, 0, 0, *list, &output_list));
    output_list->tensors().pop_back();
  }
};

// ---- registrations -----------------------------------------------------------------------------

// The element type as the kernel class names spell it.
template <typename T>
const char* ElementTypeName();
template <>
const char* ElementTypeName<float>() { return "float"; }
template <>
const char* ElementTypeName<double>() { return "double"; }
template <>
const char* ElementTypeName<Eigen::bfloat16>() { return "bfloat16"; }
template <>
const char* ElementTypeName<int32_t>() { return "int32"; }
template <>
const char* ElementTypeName<int64_t>() { return "int64_t"; }
template <>
const char* ElementTypeName<bool>() { return "bool"; }

void AddListConstraints(tensorflow::KernelDefBuilder& builder, DataType type,
                        std::initializer_list<const char*> host_memory) {
  builder.TypeConstraint("element_dtype", type);
  for (const char* arg : host_memory) builder.HostMemory(arg);
}

// One load-time kernel of class `Op<T>` per element type T, named "<class_name><T>".
template <template <typename> class Op, typename... Ts>
void RegisterPerElementType(const char* op, const char* class_name,
                            std::initializer_list<const char*> host_memory) {
  auto register_one = [&](DataType type, const char* type_name, registration::Factory factory) {
    tensorflow::KernelDefBuilder builder(op);
    builder.Device(tensorflow::DEVICE_KVU);
    AddListConstraints(builder, type, host_memory);
    registration::RegisterNow(builder, absl::StrCat(class_name, "<", type_name, ">").c_str(),
                              factory);
  };
  // In the order of Ts (braced lists evaluate left to right).
  (void)std::initializer_list<int>{
      (register_one(tensorflow::DataTypeToEnum<Ts>::value, ElementTypeName<Ts>(),
                    &registration::Create<Op<Ts>>),
       0)...};
}

// Registered at load: these four need no device generation. No double kernel for from-tensor
// and pop-back (nor for stack below).
TF_ATTRIBUTE_UNUSED const bool kListKernelsRegistered = [] {
  for (DataType type : {tensorflow::DT_FLOAT, tensorflow::DT_BFLOAT16, tensorflow::DT_INT32,
                        tensorflow::DT_INT64, tensorflow::DT_BOOL}) {
    tensorflow::KernelDefBuilder builder("TensorListFromTensor");
    builder.Device(tensorflow::DEVICE_KVU);
    AddListConstraints(builder, type, {"element_shape"});
    registration::RegisterNow(builder, "TensorListFromTensorOp",
                              &registration::Create<TensorListFromTensorOp>);
  }
  RegisterPerElementType<TensorListGetItemOp, float, double, Eigen::bfloat16, int32_t, int64_t,
                         bool>("TensorListGetItem", "TensorListGetItemOp",
                               {"index", "element_shape"});
  RegisterPerElementType<TensorListPopBackOp, float, Eigen::bfloat16, int32_t, int64_t, bool>(
      "TensorListPopBack", "TensorListPopBackOp", {"element_shape"});
  RegisterPerElementType<TensorListSplitOp, float, double, Eigen::bfloat16, int32_t, int64_t,
                         bool>("TensorListSplit", "TensorListSplitOp",
                               {"element_shape", "lengths"});
  return true;
}();

// Queued: registered when a device is created, one variant per element type.
template <typename... Ts>
void RegisterStackVariants(KaveroOpRegistrar& r) {
  auto constraints = [](DataType type) {
    return [type](tensorflow::KernelDefBuilder& b) {
      AddListConstraints(b, type, {"input_handle", "element_shape"});
    };
  };
  (void)std::initializer_list<int>{
      (registration::Variant<TensorListStack<Ts>>(
           r, constraints(tensorflow::DataTypeToEnum<Ts>::value)),
       0)...};
}

void RegisterTensorListStack(KaveroOpRegistrar& r) {
  RegisterStackVariants<float, int32_t, int64_t, Eigen::bfloat16, bool>(r);
  r.register_in_marker = false;  // a plain kernel: nothing to add to a device graph
}

KaveroOpRegistrar tensor_list_stack_registrar("TensorListStack", Bf16ConversionGuideline{},
                                              &RegisterTensorListStack);

}  // namespace

}  // namespace tensorflow_kvu
