// Tensor-array kernels of the KVU device: creation and gradient, size and close, read and write.
//
// Plain TensorFlow kernels over the device's TensorArray resource: they build no accelerator
// graph. Handles, indices and written values are host-memory arguments and the array keeps host
// tensors; a read copies the element into a fresh device output. The flow scalars are device
// memory and never read.
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "kavero_device/kernels/control/tensor_array/tensor_array.h"
#include "kavero_device/kernels/control/tensor_array/tensor_array_kernel_helpers.h"
#include "kavero_device/kernels/control/tensor_array/tensor_array_registration.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/resource_mgr.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/framework/tensor_util.h"
#include "tensorflow/core/platform/refcount.h"

namespace tensorflow_kvu {

using tensorflow::DataType;
using tensorflow::DataTypeString;
using tensorflow::OpKernel;
using tensorflow::OpKernelConstruction;
using tensorflow::OpKernelContext;
using tensorflow::PartialTensorShape;
using tensorflow::ResourceMgr;
using tensorflow::Status;
using tensorflow::Tensor;
using tensorflow::TensorShape;
using tensorflow::TensorShapeUtils;
namespace errors = tensorflow::errors;

namespace {

// These words serve both as the first string of a handle and as the prefix of the array's key in
// the step container. The gradient kernel also uses the first one to recognise a forward array, so
// handles, keys and that test must change together.
constexpr char kArrays[] = "_tensor_arrays";
constexpr char kGradArrays[] = "_tensor_array_grads";

}  // namespace

// ---- creation ---------------------------------------------------------------------------------

class TensorArrayCreationOp : public OpKernel {
 public:
  explicit TensorArrayCreationOp(OpKernelConstruction* c)
      : OpKernel(c), device_type_(c->device_type()) {}

  void Compute(OpKernelContext* ctx) override {
    Tensor handle;
    // The subclass writes the strings with the CPU, so the handle needs host memory even though
    // the kernel runs for a device.
    tensorflow::AllocatorAttributes on_host;
    on_host.set_on_host(true);
    OP_REQUIRES_OK(ctx, ctx->allocate_temp(tensorflow::DT_STRING, TensorShape({2}), &handle,
                                           on_host));
    ResourceMgr* rm = ctx->resource_manager();
    OP_REQUIRES(ctx, rm != nullptr, errors::Internal("No resource manager."));
    TensorArray* array = nullptr;
    OP_REQUIRES_OK(ctx, CreateTensorArray(ctx, rm, &handle, &array));
    // The step container's reference keeps the array alive for the rest of the step.
    Tensor* resource = nullptr;
    OP_REQUIRES_OK(ctx, ctx->allocate_output(0, TensorShape({}), &resource));
    // The CPU stores the resource handle straight into the output, which is why the registrations
    // list "handle" or "grad_handle" as host memory.
    resource->scalar<tensorflow::ResourceHandle>()() = array->ResourceHandleFor(ctx);
    if (ctx->num_outputs() == 2) {
      Tensor* flow = nullptr;
      OP_REQUIRES_OK(ctx, ctx->allocate_output(1, TensorShape({}), &flow));
      // On any other device the flow output is device memory that the CPU must not write. It is
      // left unset there, as its value carries no information.
      if (device_type_.type_string() == tensorflow::DEVICE_CPU) flow->scalar<float>()() = 0;
    }
  }

 protected:
  // An implementation fills both strings of `handle`, registers the array in the step container
  // and sets `array`. The pointer it returns carries no reference for the caller, so Compute does
  // not release it.
  virtual Status CreateTensorArray(OpKernelContext* ctx, ResourceMgr* rm, Tensor* handle,
                                   TensorArray** array) = 0;

 private:
  const tensorflow::DeviceType device_type_;
};

// Creates a new array each time it runs. The attributes fix the element type, shape and behaviour
// per node, and the size arrives as an input on each run.
class TensorArrayOp : public TensorArrayCreationOp {
 public:
  explicit TensorArrayOp(OpKernelConstruction* c) : TensorArrayCreationOp(c) {
    OP_REQUIRES_OK(c, c->GetAttr("dtype", &dtype_));
    OP_REQUIRES_OK(c, c->GetAttr("element_shape", &element_shape_));
    OP_REQUIRES_OK(c, c->GetAttr("dynamic_size", &dynamic_size_));
    // The attribute is optional: an op definition without it keeps the default of false.
    if (c->HasAttr("identical_element_shapes")) {
      OP_REQUIRES_OK(c, c->GetAttr("identical_element_shapes", &identical_element_shapes_));
    }
    OP_REQUIRES_OK(c, c->GetAttr("clear_after_read", &clear_after_read_));
    OP_REQUIRES_OK(c, c->GetAttr("tensor_array_name", &tensor_array_name_));
    // The node's own name stands in when no array name was given, so the generated keys can still
    // be traced back to a node.
    if (tensor_array_name_.empty()) tensor_array_name_ = name();
  }

 protected:
  Status CreateTensorArray(OpKernelContext* ctx, ResourceMgr* rm, Tensor* handle,
                           TensorArray** array) override {
    const Tensor* size_tensor = nullptr;
    TF_RETURN_IF_ERROR(ctx->input("size", &size_tensor));
    // scalar<int32_t>() below needs a tensor with exactly one element, so the shape is tested
    // first.
    if (!TensorShapeUtils::IsScalar(size_tensor->shape())) {
      return errors::InvalidArgument("TensorArray size must be scalar, but had shape: ",
                                     size_tensor->shape().DebugString());
    }
    const int32_t size = size_tensor->scalar<int32_t>()();
    if (size < 0) return errors::InvalidArgument("Size should be >= 0.");
    // The counter keeps names apart when the same node runs several times in one step, for example
    // inside a loop. fetch_add returns the value before the addition: with the name "ta" and the
    // counter at 7, this array becomes "ta_7" and the next one "ta_8".
    const std::string unique_name =
        absl::StrCat(tensor_array_name_, "_", TensorArray::tensor_array_counter.fetch_add(1));
    handle->flat<tensorflow::tstring>()(0) = kArrays;
    handle->flat<tensorflow::tstring>()(1) = unique_name;
    // The key is the two handle strings joined without a separator, here "_tensor_arraysta_7".
    // GetTensorArray rebuilds the same text from a string handle, so the two must stay in step.
    const std::string key = absl::StrCat(kArrays, unique_name);
    // A marked size of -1 means that no split has recorded a size yet. SetMarkedSize in the split
    // kernel replaces it, and a gradient array created later receives the value.
    auto* created = new TensorArray(key, dtype_, *handle, size, element_shape_,
                                    identical_element_shapes_, dynamic_size_,
                                    /*multiple_writes_aggregate=*/false, /*is_grad=*/false,
                                    /*marked_size=*/-1, clear_after_read_);
    // Create takes over the only reference, and drops it on failure.
    TF_RETURN_IF_ERROR(ctx->step_container()->Create(rm, key, created));
    *array = created;
    return Status::OK();
  }

 private:
  DataType dtype_;
  PartialTensorShape element_shape_;
  bool identical_element_shapes_ = false;
  bool dynamic_size_ = false;
  bool clear_after_read_ = false;
  std::string tensor_array_name_;
};

// Finds or creates the gradient array that belongs to a forward array. The key joins the forward
// name and the source attribute, so nodes with the same source share one gradient array within a
// step, while different sources get separate ones.
class TensorArrayGradOp : public TensorArrayCreationOp {
 public:
  explicit TensorArrayGradOp(OpKernelConstruction* c) : TensorArrayCreationOp(c) {
    OP_REQUIRES_OK(c, c->GetAttr("source", &source_));
  }

 protected:
  Status CreateTensorArray(OpKernelContext* ctx, ResourceMgr* rm, Tensor* handle,
                           TensorArray** array) override {
    const tensorflow::ResourceHandle& forward_handle = tensorflow::HandleFromInput(ctx, 0);
    const std::string& handle_name = forward_handle.name();
    // Gradient keys fail this test: "_tensor_array_grads" has an underscore where "_tensor_arrays"
    // has its final "s". A gradient array is therefore not accepted as the forward array.
    if (!absl::StartsWith(handle_name, kArrays)) {
      return errors::InvalidArgument("Wrong input container. ", handle_name);
    }
    // sizeof counts the terminating null character, hence the minus 1. It removes the 14
    // characters of the prefix and leaves the unique name, so "_tensor_arraysta_7" becomes "ta_7".
    const std::string forward_name = handle_name.substr(sizeof(kArrays) - 1);
    // For the forward name "ta_7" and the source "gradients" the name is "ta_7@gradients" and the
    // key "_tensor_array_gradsta_7@gradients".
    const std::string name = absl::StrCat(forward_name, "@", source_);
    handle->flat<tensorflow::tstring>()(0) = kGradArrays;
    handle->flat<tensorflow::tstring>()(1) = name;

    TensorArray* forward = nullptr;
    TF_RETURN_IF_ERROR(
        ctx->step_container()->Lookup(rm, absl::StrCat(kArrays, forward_name), &forward));
    // Lookup added a reference to the forward array. It has to last until the end of this function
    // because the creator below still reads from that array.
    tensorflow::core::ScopedUnref unref_forward(forward);

    // A gradient's elements mirror the forward array's: it cannot grow any more.
    forward->DisableDynamicSize();
    // The size is read after growth has been switched off, so it cannot become outdated through a
    // later resize. The marked size is still -1 if no split has run on the forward array, and
    // concat on the gradient then reports an error.
    int32_t size = 0;
    int32_t marked_size = 0;
    TF_RETURN_IF_ERROR(forward->Size(&size));
    TF_RETURN_IF_ERROR(forward->MarkedSize(&marked_size));
    if (size < 0) return errors::InvalidArgument("ArraySize should be >= 0.");
    if (!forward->GradientsAllowed()) {
      return errors::InvalidArgument(
          "Unable to create a gradients TensorArray for ", forward_name,
          ".  Perhaps you used the multiple_writes_aggregate flag on a previous write?  "
          "Gradient calculation is impossible when multiple writes are performed to the same "
          "index.");
    }
    // A default TensorShape has no dimensions, so without a third input nothing is prepended and
    // the element shape stays as it is.
    TensorShape shape_to_prepend;
    PartialTensorShape element_shape = forward->ElementShape();
    // TensorArrayGradWithShape passes the shape as a third input. Prepending [2] to elements of
    // shape [3, 4] gives gradient elements of shape [2, 3, 4]. An unknown rank stays unknown,
    // because there are no dimensions to put the prefix in front of.
    if (ctx->num_inputs() > 2) {
      TF_RETURN_IF_ERROR(tensorflow::tensor::MakeShape(ctx->input(2), &shape_to_prepend));
      if (!element_shape.unknown_rank()) {
        PartialTensorShape prefix;
        TF_RETURN_IF_ERROR(
            PartialTensorShape::BuildPartialTensorShape(shape_to_prepend.dim_sizes(), &prefix));
        element_shape = prefix.Concatenate(element_shape);
      }
    }
    const std::string key = absl::StrCat(kGradArrays, name);
    const Tensor handle_copy = *handle;
    // Runs only when the key is not registered yet. If another node has already made the gradient
    // array, that array is used with the sizes and shapes it was built with, and the values
    // collected above are ignored. Capturing by reference works because the creator is called
    // before LookupOrCreate returns.
    auto creator = [&](TensorArray** made) -> Status {
      *made = new TensorArray(key, forward->ElementType(), handle_copy, size, element_shape,
                              forward->HasIdenticalElementShapes(), /*dynamic_size=*/false,
                              /*multiple_writes_aggregate=*/true, /*is_grad=*/true, marked_size,
                              /*clear_after_read=*/true);
      // The shapes are copied before the array is registered, so other kernels cannot find it in a
      // half-prepared state. If this fails, the creator still owns the only reference and has to
      // release it.
      Status copied = (*made)->CopyShapesFrom(forward, &shape_to_prepend);
      if (!copied.ok()) {
        (*made)->Unref();  // never registered
        *made = nullptr;
      }
      return copied;
    };
    // On success this returns a reference for the caller, whether the array was found or made. It
    // is dropped right away to match TensorArrayOp, whose result is also kept alive by the step
    // container alone.
    TF_RETURN_IF_ERROR(ctx->step_container()->LookupOrCreate<TensorArray>(rm, key, array, creator));
    (*array)->Unref();  // the step container's reference remains
    return Status::OK();
  }

 private:
  std::string source_;
};

// ---- size and close ---------------------------------------------------------------------------

class TensorArraySizeOp : public OpKernel {
 public:
  explicit TensorArraySizeOp(OpKernelConstruction* c) : OpKernel(c) {}

  void Compute(OpKernelContext* ctx) override {
    TensorArray* array = nullptr;
    OP_REQUIRES_OK(ctx, GetTensorArray(ctx, &array));
    tensorflow::core::ScopedUnref unref(array);
    Tensor* size = nullptr;
    OP_REQUIRES_OK(ctx, ctx->allocate_output(0, TensorShape({}), &size));
    // Size writes straight into the output's buffer. This works because "size" is registered as
    // host memory.
    OP_REQUIRES_OK(ctx, array->Size(&size->scalar<int32_t>()()));
  }
};

class TensorArrayCloseOp : public OpKernel {
 public:
  explicit TensorArrayCloseOp(OpKernelConstruction* c) : OpKernel(c) {}

  void Compute(OpKernelContext* ctx) override {
    TensorArray* array = nullptr;
    OP_REQUIRES_OK(ctx, GetTensorArray(ctx, &array));
    // This releases just the reference taken by the lookup. The step container keeps its own, so
    // closing does not destroy the array object.
    tensorflow::core::ScopedUnref unref(array);
    // The array stays registered until the step ends; every later use reports it closed.
    array->ClearAndClose();
  }
};

// ---- read and write ---------------------------------------------------------------------------

Status ScalarIndex(OpKernelContext* ctx, int32_t* index) {
  const Tensor* index_tensor = nullptr;
  TF_RETURN_IF_ERROR(ctx->input("index", &index_tensor));
  if (!TensorShapeUtils::IsScalar(index_tensor->shape())) {
    return errors::InvalidArgument("TensorArray index must be scalar, but had shape: ",
                                   index_tensor->shape().DebugString());
  }
  *index = index_tensor->scalar<int32_t>()();
  return Status::OK();
}

// Copies one element from the host array into a device output. The output can be allocated only
// after the read, since the element's shape is not known earlier.
template <typename T>
class TensorArrayReadOp : public OpKernel {
 public:
  explicit TensorArrayReadOp(OpKernelConstruction* c) : OpKernel(c) {
    OP_REQUIRES_OK(c, c->GetAttr("dtype", &dtype_));
  }

  void Compute(OpKernelContext* ctx) override {
    OP_REQUIRES_OK(ctx, SetupFlowControlInputs(ctx, false));
    int32_t index = 0;
    OP_REQUIRES_OK(ctx, ScalarIndex(ctx, &index));
    TensorArray* array = nullptr;
    OP_REQUIRES_OK(ctx, GetTensorArray(ctx, &array));
    tensorflow::core::ScopedUnref unref(array);
    // Must precede LockedRead<T>: T matches dtype_ through the registration, and this check
    // extends the match to the stored elements.
    OP_REQUIRES(
        ctx, array->ElementType() == dtype_,
        errors::InvalidArgument("TensorArray dtype is ", DataTypeString(array->ElementType()),
                                " but Op requested dtype ", DataTypeString(dtype_), "."));
    Tensor value;  // keeps the host buffer alive while it is copied
    {
      // The lock covers the lookup of the element but not the device transfer, so other kernels
      // can use the array while the copy is in progress. A failed read returns from inside the
      // block and releases the lock as well.
      tensorflow::mutex_lock l(*array->mutex());
      OP_REQUIRES_OK(ctx, array->LockedRead<T>(ctx, index, &value));
    }
    Tensor* output = nullptr;
    OP_REQUIRES_OK(ctx, ctx->allocate_output(0, value.shape(), &output));
    CopyCPUTensorToKVUDevice(ctx, value, output);
  }

 private:
  DataType dtype_;
};

// Stores one host tensor in a slot, or combines it with what is there when the array aggregates
// writes, as gradient arrays do. Device is passed on to the array's write method and is not the
// class of the device object used for copying.
template <typename Device, typename T>
class TensorArrayWriteOp : public OpKernel {
 public:
  explicit TensorArrayWriteOp(OpKernelConstruction* c) : OpKernel(c) {}

  void Compute(OpKernelContext* ctx) override {
    OP_REQUIRES_OK(ctx, SetupFlowControlInputs(ctx, true));
    int32_t index = 0;
    const Tensor* value = nullptr;
    OP_REQUIRES_OK(ctx, ScalarIndex(ctx, &index));
    OP_REQUIRES_OK(ctx, ctx->input("value", &value));
    TensorArray* array = nullptr;
    OP_REQUIRES_OK(ctx, GetTensorArray(ctx, &array));
    tensorflow::core::ScopedUnref unref(array);
    OP_REQUIRES(ctx, value->dtype() == array->ElementType(),
                errors::InvalidArgument(
                    "TensorArray dtype is ", DataTypeString(array->ElementType()),
                    " but Op is trying to write dtype ", DataTypeString(value->dtype()), "."));
    // The lock is declared after `unref`, so it is destroyed first. Reversing them could free the
    // array, and its mutex with it, while the mutex is still locked.
    tensorflow::mutex_lock l(*array->mutex());
    OP_REQUIRES_OK(ctx, (array->LockedWriteOrAggregate<Device, T>(index, *value)));
  }
};

// ---- registrations ----------------------------------------------------------------------------

namespace {

using tensor_array::RegisterRow;
using tensorflow::DT_BFLOAT16;
using tensorflow::DT_FLOAT;
using tensorflow::DT_INT32;
using tensorflow::KaveroDevice;

// The op has no type attribute, hence the null name. Both its input handle and its output are
// handled by the CPU.
void RegisterTensorArraySize(KaveroOpRegistrar& r) {
  RegisterRow<TensorArraySizeOp>(r, nullptr, DT_FLOAT, {"handle", "size"});
  r.register_in_marker = false;
}

// One kernel class serves all three element types, because the type is a run-time attribute here
// and not a template argument.
void RegisterCreate(KaveroOpRegistrar& r) {
  for (DataType type : {DT_FLOAT, DT_BFLOAT16, DT_INT32}) {
    RegisterRow<TensorArrayOp>(r, "dtype", type, {"handle", "size"});
  }
  r.register_in_marker = false;
}

// The written value is in host memory because the array keeps host tensors, so a write involves no
// device transfer.
void RegisterWrite(KaveroOpRegistrar& r) {
  RegisterRow<TensorArrayWriteOp<KaveroDevice, float>>(r, "T", DT_FLOAT,
                                                       {"handle", "value", "index"});
  RegisterRow<TensorArrayWriteOp<KaveroDevice, int>>(r, "T", DT_INT32,
                                                     {"handle", "value", "index"});
  r.register_in_marker = false;
}

// The element value is not in the host list: it is the device output that CopyCPUTensorToKVUDevice
// fills. T and the dtype must agree in every row.
void RegisterRead(KaveroOpRegistrar& r) {
  RegisterRow<TensorArrayReadOp<float>>(r, "dtype", DT_FLOAT, {"handle", "index"});
  RegisterRow<TensorArrayReadOp<Eigen::bfloat16>>(r, "dtype", DT_BFLOAT16, {"handle", "index"});
  RegisterRow<TensorArrayReadOp<int>>(r, "dtype", DT_INT32, {"handle", "index"});
  r.register_in_marker = false;
}

void RegisterGrad(KaveroOpRegistrar& r) {
  RegisterRow<TensorArrayGradOp>(r, nullptr, DT_FLOAT, {"handle", "grad_handle"});
  r.register_in_marker = false;
}

// Uses the same kernel class as RegisterGrad. The kernel tells the two ops apart by the number of
// inputs, and the additional shape must be on the host because MakeShape reads it there.
void RegisterGradWithShape(KaveroOpRegistrar& r) {
  RegisterRow<TensorArrayGradOp>(r, nullptr, DT_FLOAT,
                                 {"handle", "grad_handle", "shape_to_prepend"});
  r.register_in_marker = false;
}

void RegisterClose(KaveroOpRegistrar& r) {
  RegisterRow<TensorArrayCloseOp>(r, nullptr, DT_FLOAT, {"handle"});
  r.register_in_marker = false;
}

// The op names are the keys that link these callbacks to TensorFlow's op definitions, so they must
// match those definitions exactly.
KaveroOpRegistrar size_registrar("TensorArraySizeV3", Bf16ConversionGuideline{},
                                 &RegisterTensorArraySize);
KaveroOpRegistrar create_registrar("TensorArrayV3", Bf16ConversionGuideline{}, &RegisterCreate);
KaveroOpRegistrar write_registrar("TensorArrayWriteV3", Bf16ConversionGuideline{}, &RegisterWrite);
KaveroOpRegistrar read_registrar("TensorArrayReadV3", Bf16ConversionGuideline{}, &RegisterRead);
KaveroOpRegistrar grad_registrar("TensorArrayGradV3", Bf16ConversionGuideline{}, &RegisterGrad);
KaveroOpRegistrar grad_with_shape_registrar("TensorArrayGradWithShape", Bf16ConversionGuideline{},
                                            &RegisterGradWithShape);
KaveroOpRegistrar close_registrar("TensorArrayCloseV3", Bf16ConversionGuideline{}, &RegisterClose);

}  // namespace

}  // namespace tensorflow_kvu
