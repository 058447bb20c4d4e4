/*
 * Carries each array element through its states: unwritten, written, then read and possibly
 * cleared, with the flags in tensors_ deciding which later calls succeed. The typed templates of
 * the class pick a zero or add function for their element type and pass it to LockedReadImpl or
 * LockedWriteOrAggregateImpl, which hold the logic shared by every type. A gradient array can
 * first take its shapes from the forward array through CopyShapesFrom, so that reading an element
 * nobody wrote yields zeros of the right shape. After ClearAndClose, reads, writes, size queries
 * and shape copies fail with an error, while the element shape and the flags can still be queried.
 */
#include "kavero_device/kernels/control/tensor_array/tensor_array.h"

#include "absl/strings/str_cat.h"
#include "tensorflow/core/framework/bfloat16.h"
#include "tensorflow/core/framework/types.h"

namespace tensorflow_kvu {

using tensorflow::DataTypeString;
using tensorflow::OpKernelContext;
using tensorflow::PartialTensorShape;
using tensorflow::Status;
using tensorflow::Tensor;
using tensorflow::TensorShape;
namespace errors = tensorflow::errors;

namespace tensor_array {

template <typename T>
Status TensorSetZero(Tensor* value) {
  // T must match the tensor's dtype, which unaligned_flat checks.
  value->unaligned_flat<T>().setConstant(T(0));
  return Status::OK();
}

template <typename T>
Status AddToTensor(Tensor* sum, const Tensor& current, const Tensor& add) {
  auto out = sum->unaligned_flat<T>();
  const auto a = current.unaligned_flat<T>();
  const auto b = add.unaligned_flat<T>();
  // Each output depends only on the inputs at the same index, so `sum` may share the buffer of
  // `current`. The bound comes from `sum` alone, so the caller must have matched the shapes first.
  for (int64_t i = 0; i < out.size(); ++i) out(i) = a(i) + b(i);
  return Status::OK();
}

// Eigen's conversion rounds to nearest, ties to even, and keeps a NaN a quiet NaN.
template <>
Status AddToTensor<Eigen::bfloat16>(Tensor* sum, const Tensor& current, const Tensor& add) {
  auto out = sum->unaligned_flat<Eigen::bfloat16>();
  const auto a = current.unaligned_flat<Eigen::bfloat16>();
  const auto b = add.unaligned_flat<Eigen::bfloat16>();
  for (int64_t i = 0; i < out.size(); ++i) {
    // Near 256 neighbouring bfloat16 values are 2 apart, so 256 + 1 is a tie and gives 256, while
    // 258 + 1 gives 260.
    out(i) = Eigen::bfloat16(static_cast<float>(a(i)) + static_cast<float>(b(i)));
  }
  return Status::OK();
}

template <>
Status AddToTensor<bool>(Tensor* sum, const Tensor& current, const Tensor& add) {
  auto out = sum->unaligned_flat<bool>();
  const auto a = current.unaligned_flat<bool>();
  const auto b = add.unaligned_flat<bool>();
  for (int64_t i = 0; i < out.size(); ++i) out(i) = a(i) || b(i);
  return Status::OK();
}

// Wraps in two's complement instead of overflowing a signed int.
template <>
Status AddToTensor<int32_t>(Tensor* sum, const Tensor& current, const Tensor& add) {
  auto out = sum->unaligned_flat<int32_t>();
  const auto a = current.unaligned_flat<int32_t>();
  const auto b = add.unaligned_flat<int32_t>();
  for (int64_t i = 0; i < out.size(); ++i) {
    // Unsigned addition is defined on overflow: 2147483647 + 1 comes out as -2147483648.
    out(i) = static_cast<int32_t>(static_cast<uint32_t>(a(i)) + static_cast<uint32_t>(b(i)));
  }
  return Status::OK();
}

// The template bodies are visible only here, while the class templates in the header take the
// functions' addresses. Another element type therefore needs its zero and its add instantiated
// here, or linking fails. The bfloat16, int32 and bool adds are full specializations and need no
// such line.
template Status TensorSetZero<float>(Tensor*);
template Status TensorSetZero<Eigen::bfloat16>(Tensor*);
template Status TensorSetZero<int32_t>(Tensor*);
template Status TensorSetZero<bool>(Tensor*);
template Status AddToTensor<float>(Tensor*, const Tensor&, const Tensor&);

}  // namespace tensor_array

std::atomic<int64_t> TensorArray::tensor_array_counter{0};

// The array starts with `size` default elements, none of them written. `size` must not be
// negative, since it becomes an unsigned element count.
TensorArray::TensorArray(const std::string& key, tensorflow::DataType dtype, const Tensor& handle,
                         int32_t size, const PartialTensorShape& element_shape,
                         bool identical_element_shapes, bool dynamic_size,
                         bool multiple_writes_aggregate, bool is_grad, int32_t marked_size,
                         bool clear_after_read)
    : key_(key),
      dtype_(dtype),
      handle_(handle),
      dynamic_size_(dynamic_size),
      multiple_writes_aggregate_(multiple_writes_aggregate),
      clear_after_read_(clear_after_read),
      is_grad_(is_grad),
      marked_size_(marked_size),
      element_shape_(element_shape),
      identical_element_shapes_(identical_element_shapes),
      tensors_(size) {}

// A copy: the handle holds a tstring, not a std::string a reference could point at.
std::string TensorArray::Name() const {
  // The handle needs at least two strings; the second one is the name shown in error messages.
  return std::string(handle_.flat<tensorflow::tstring>()(1));
}

Status TensorArray::LockedReturnIfClosed() const {
  if (closed_) {
    return errors::InvalidArgument("TensorArray ", Name(), " has already been closed.");
  }
  return Status::OK();
}

Status TensorArray::LockedReadImpl(OpKernelContext* ctx, int32_t index, Tensor* value,
                                   SetZero set_zero) {
  TF_RETURN_IF_ERROR(LockedReturnIfClosed());
  const size_t size = tensors_.size();
  // The negative test comes first because the cast would turn -1 into a huge index. A gradient
  // array may be read past its end and is grown further down.
  if (index < 0 || (!is_grad_ && static_cast<size_t>(index) >= size)) {
    return errors::InvalidArgument("Tried to read from index ", index,
                                   " but array size is: ", size);
  }
  const size_t at = static_cast<size_t>(index);
  // For a gradient array the size test must precede the element access; for other arrays the check
  // above has already put `at` in range.
  const bool needs_shape = is_grad_ ? (at >= size || !tensors_[at].written) : !tensors_[at].written;
  if (needs_shape) {
    TensorShape shape;
    if (is_grad_ && at < size && tensors_[at].shape.dims() > 0) {
      shape = tensors_[at].shape;
    } else if (!element_shape_.AsTensorShape(&shape)) {
      return errors::InvalidArgument(
          "TensorArray ", Name(), ": Could not read from TensorArray index ", index,
          ".  Furthermore, the element shape is not fully defined: ", element_shape_.DebugString(),
          ".  It is possible you are working with a resizeable TensorArray and stop_gradients "
          "is not allowing the gradients to be written.  If you set the full element_shape "
          "property on the forward TensorArray, the proper all-zeros tensor will be returned "
          "instead of incurring this error.");
    }
    // With 3 elements, a gradient read of index 5 grows the array to 6 and gives elements 3 to 5
    // the shape. An index already in range changes only its own element. As these elements now
    // count as written, a later write to 3 or 4 must match the shape and needs
    // multiple_writes_aggregate_.
    const size_t first = at >= size ? size : at;
    if (at >= size) tensors_.resize(at + 1);
    for (size_t i = first; i <= at; ++i) {
      tensors_[i].shape = shape;
      tensors_[i].written = true;
    }
  }
  // Taken only after the resize above, which may move the elements and would leave an earlier
  // reference dangling.
  TensorAndState& element = tensors_[at];
  if (element.cleared) {
    return errors::InvalidArgument("TensorArray ", Name(), ": Could not read index ", index,
                                   " twice because it was cleared after a previous read "
                                   "(perhaps try setting clear_after_read = false?).");
  }
  // A default Tensor has no elements and counts as initialized, so the element count is what
  // detects a missing value.
  if (!element.tensor.IsInitialized() || element.tensor.NumElements() == 0) {
    if (element.shape.num_elements() == 0) {
      tensorflow::AllocatorAttributes on_host;
      on_host.set_on_host(true);
      TF_RETURN_IF_ERROR(ctx->allocate_temp(dtype_, element.shape, &element.tensor, on_host));
    } else {
      // Zeros for an element never written: a host tensor, like every stored value.
      element.tensor = Tensor(dtype_, element.shape);
      TF_RETURN_IF_ERROR(set_zero(&element.tensor));
    }
  }
  *value = element.tensor;
  // `*value` already shares the buffer, so dropping the array's reference leaves the caller's
  // tensor intact.
  if (clear_after_read_) {
    element.tensor = Tensor();
    // Without this flag the next read would take the emptied tensor for an element never written
    // and return zeros.
    element.cleared = true;
  }
  element.read = true;
  return Status::OK();
}

Status TensorArray::LockedWriteOrAggregateImpl(int32_t index, const Tensor& value, Add add) {
  TF_RETURN_IF_ERROR(LockedReturnIfClosed());
  const size_t size = tensors_.size();
  if (index < 0 || (!dynamic_size_ && static_cast<size_t>(index) >= size)) {
    return errors::InvalidArgument("TensorArray ", Name(), ": Tried to write to index ", index,
                                   " but array is not resizeable and size is: ", size);
  }
  const size_t at = static_cast<size_t>(index);
  if (dynamic_size_) {
    // Doubling keeps a run of writes at growing indices to a few reallocations.
    if (at >= tensors_.capacity()) tensors_.reserve(2 * (at + 1));
    // With capacity 4, a write to index 4 reserves room for 10 elements and sets the size to 5.
    // Skipped indices become unwritten elements. Growth precedes the value checks, so a write
    // rejected below still leaves the array longer.
    if (at >= size) tensors_.resize(at + 1);
  }
  if (value.dtype() != dtype_) {
    return errors::InvalidArgument("TensorArray ", Name(),
                                   ": Could not write to TensorArray index ", index,
                                   " because the value dtype is ", DataTypeString(value.dtype()),
                                   " but TensorArray dtype is ", DataTypeString(dtype_), ".");
  }
  if (!element_shape_.IsCompatibleWith(value.shape())) {
    return errors::InvalidArgument(
        "TensorArray ", Name(), ": Could not write to TensorArray index ", index,
        " because the value shape is ", value.shape().DebugString(),
        " which is incompatible with the TensorArray's inferred element shape: ",
        element_shape_.DebugString(), " (consider setting infer_shape=False).");
  }
  // The first accepted shape becomes binding: with [?,3] declared, a write of [2,3] fixes [2,3],
  // and a later [4,3] is refused by the check above.
  if (identical_element_shapes_ && !element_shape_.IsFullyDefined()) {
    element_shape_ = PartialTensorShape(value.shape().dim_sizes());
  }
  TensorAndState& element = tensors_[at];
  // A reader may still share this buffer, and an in-place add would change the values it was
  // given.
  if (element.read) {
    return errors::InvalidArgument("TensorArray ", Name(),
                                   ": Could not write to TensorArray index ", index,
                                   " because it has already been read.");
  }
  if (!multiple_writes_aggregate_ && element.written) {
    return errors::InvalidArgument("TensorArray ", Name(),
                                   ": Could not write to TensorArray index ", index,
                                   " because it has already been written to.");
  }
  if (!element.written) {
    element.tensor = value;  // shared, not copied
    element.shape = value.shape();
    element.written = true;
    return Status::OK();
  }
  // The add functions walk flat indices without comparing shapes, so the shapes must be equal
  // here.
  if (value.shape() != element.shape) {
    return errors::InvalidArgument(
        "TensorArray ", Name(), ": Could not aggregate to TensorArray index ", index,
        " because the existing shape is ", element.shape.DebugString(),
        " but the new input shape is ", value.shape().DebugString(), ".");
  }
  // local_copy stays false because the buffer is still the producer's; the next write then sums
  // into a new one.
  if (!element.tensor.IsInitialized() || element.tensor.NumElements() == 0) {
    element.tensor = value;  // only a shape was recorded: nothing to add to
    return Status::OK();
  }
  // Writing 1, 2 and 3 to one index stores the first by reference, sums the second into a new
  // buffer holding 3, and adds the third in place to reach 6.
  if (element.local_copy) {
    TF_RETURN_IF_ERROR(add(&element.tensor, element.tensor, value));
  } else {
    // The written input's buffer belongs to its producer: sum into a buffer of the array's own.
    Tensor sum(element.tensor.dtype(), element.tensor.shape());
    TF_RETURN_IF_ERROR(add(&sum, element.tensor, value));
    element.tensor = sum;
    element.local_copy = true;
  }
  // Reached only after a real sum; a first write, or one that fills a recorded shape, leaves
  // gradients allowed.
  gradients_disallowed_ = true;
  return Status::OK();
}

// Counts unwritten elements too, and changes as writes or gradient reads grow the array.
Status TensorArray::Size(int32_t* size) {
  tensorflow::mutex_lock l(mu_);
  TF_RETURN_IF_ERROR(LockedReturnIfClosed());
  *size = static_cast<int32_t>(tensors_.size());
  return Status::OK();
}

Status TensorArray::MarkedSize(int32_t* size) {
  tensorflow::mutex_lock l(mu_);
  TF_RETURN_IF_ERROR(LockedReturnIfClosed());
  *size = marked_size_;
  return Status::OK();
}

// On a gradient array the call succeeds but changes nothing: its marked size stays as constructed.
Status TensorArray::SetMarkedSize(int32_t size) {
  tensorflow::mutex_lock l(mu_);
  TF_RETURN_IF_ERROR(LockedReturnIfClosed());
  if (!is_grad_) marked_size_ = size;
  return Status::OK();
}

Status TensorArray::ConcatSize(int32_t* size) {
  tensorflow::mutex_lock l(mu_);
  TF_RETURN_IF_ERROR(LockedReturnIfClosed());
  *size = is_grad_ ? marked_size_ : static_cast<int32_t>(tensors_.size());
  return Status::OK();
}

PartialTensorShape TensorArray::ElementShape() {
  tensorflow::mutex_lock l(mu_);
  return element_shape_;
}

// Merging [?,3] with [2,?] gives [2,3]. The result goes to a local first, so a conflict returns an
// error and leaves the element shape as it was.
Status TensorArray::MergeElementShape(const PartialTensorShape& candidate) {
  tensorflow::mutex_lock l(mu_);
  PartialTensorShape merged;
  TF_RETURN_IF_ERROR(element_shape_.MergeWith(candidate, &merged));
  element_shape_ = merged;
  return Status::OK();
}

// Later writes past the end fail instead of growing the array. Gradient reads can still grow it,
// as they depend on is_grad_ and not on this flag.
void TensorArray::DisableDynamicSize() {
  tensorflow::mutex_lock l(mu_);
  dynamic_size_ = false;
}

bool TensorArray::HasDynamicSize() {
  tensorflow::mutex_lock l(mu_);
  return dynamic_size_;
}

bool TensorArray::GradientsAllowed() {
  tensorflow::mutex_lock l(mu_);
  return !gradients_disallowed_;
}

void TensorArray::ClearAndClose() {
  tensorflow::mutex_lock l(mu_);
  tensors_.clear();
  closed_ = true;
}

// Holds both locks, this array's first, so `forward` must be a different array: the mutex is not
// recursive.
Status TensorArray::CopyShapesFrom(TensorArray* forward, const TensorShape* shape_to_prepend) {
  tensorflow::mutex_lock l(mu_);
  tensorflow::mutex_lock l_forward(forward->mu_);
  TF_RETURN_IF_ERROR(LockedReturnIfClosed());
  TF_RETURN_IF_ERROR(forward->LockedReturnIfClosed());
  if (tensors_.size() != forward->tensors_.size()) {
    return errors::InvalidArgument("TensorArray sizes do not match during CopyShapesFrom: ", Name(),
                                   " has size ", tensors_.size(), " but rhs ", forward->Name(),
                                   " has size ", forward->tensors_.size());
  }
  for (size_t i = 0; i < tensors_.size(); ++i) {
    const TensorAndState& from = forward->tensors_[i];
    if (!from.written) continue;
    TensorShape shape = from.shape;
    if (shape_to_prepend != nullptr) {
      // A prefix of [5] and an element shape of [2,3] give [5,2,3].
      shape = *shape_to_prepend;
      shape.AppendShape(from.shape);
    }
    tensors_[i].shape = shape;
    // Marks the element written although it has no tensor yet: a read makes zeros of this shape,
    // and a write takes the aggregation path, which requires multiple_writes_aggregate_.
    tensors_[i].written = true;
  }
  return Status::OK();
}

std::string TensorArray::DebugString() const {
  tensorflow::mutex_lock l(mu_);
  return absl::StrCat("TensorArray[", tensors_.size(), "]");
}

// Only builds a handle from key_; it neither registers the array nor looks it up.
tensorflow::ResourceHandle TensorArray::ResourceHandleFor(OpKernelContext* ctx) {
  return ctx->step_container()->MakeResourceHandle<TensorArray>(key_, *ctx->device());
}

}  // namespace tensorflow_kvu
