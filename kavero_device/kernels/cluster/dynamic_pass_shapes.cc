/*
 * Translates between TensorFlow tensors and the runtime's shapes, and evaluates small integer
 * nodes on the host. A shape lists its dimensions innermost first, and for a small integer tensor
 * it can carry the tensor's values instead of its dimensions. The update functions put such values
 * into a pass's shapes, MarkDynamicNode compares the shapes of the minimum and maximum passes, and
 * SetDynamicNodesBitmap, which has to follow all marking, spreads the result to the producers. The
 * two record makers at the end return functions that turn the input shapes of a call into output
 * shapes without building the node.
 */
#include "kavero_device/kernels/cluster/dynamic_pass_shapes.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <unordered_set>

#include "absl/strings/str_cat.h"
#include "kavero_device/graph_passes/util/graph_utils.h"
#include "kavero_device/helpers/kvu_assert.h"
#include "kavero_device/kernels/cluster/cluster_compiler.h"
#include "kavero_device/kernels/cluster/host_value_nodes.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/runtime/natural_order.h"
#include "kavero_device/util/shape_op_names.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/grappler/optimizers/evaluation_utils.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"
#include "tensorflow/core/platform/mutex.h"
#include "tensorflow/core/public/version.h"

namespace tensorflow_kvu {
namespace runtime {
namespace dynamic_build_helpers {
namespace {

// Shapes whose values stand for a few dimensions.
constexpr int64_t kMaxShapeTensorElements = 8;

// Inserts a value at slot 0. Reading a tensor front to back through this leaves its last element
// in slot 0, so the values 2, 3, 4 become the slots (4, 3, 2).
void Prepend(shape_t& shape, uint32_t value) {
  const uint32_t rank = shape.rank().value;
  KVU_ASSERT(rank < shape_t::kMaxDims) << "rank_.value < 25";
  shape.set_rank(rank + 1);
  // The rank has already grown, so the top slot exists, and copying from the top down reads each
  // slot before it is overwritten.
  for (uint32_t i = rank; i > 0; --i) shape.set_dim(i, shape[i - 1]);
  shape.set_dim(0, value);
}

}  // namespace

// At most seven elements pass. The tensor's rank is not looked at, and an empty tensor passes too,
// so callers that need the dimensions of an empty tensor must test for it first.
bool IsConvertibleToShapeTensor(const tensorflow::Tensor* tensor) {
  return tensor != nullptr &&
         (tensor->dtype() == tensorflow::DT_INT32 || tensor->dtype() == tensorflow::DT_INT64) &&
         tensor->NumElements() < kMaxShapeTensorElements;
}

// Here 32-bit integers alone qualify, because GetShapeFromHostToDeviceTensor reads the host data
// through an int32_t pointer.
bool IsConvertibleToShapeTensor(const corvane_helpers::tensor& tensor) {
  return tensor.is_host_to_device_tensor() && tensor.data_type() == crvDataTypeInt32 &&
         tensor.num_elements() < static_cast<uint64_t>(kMaxShapeTensorElements);
}

bool IsConstFromArg(const tensorflow::Node* node) {
  return node->IsConstant() && node->attrs().Find("_host_arg_index") != nullptr;
}

// A negative value is kept as its unsigned 32-bit pattern: -1 is stored as 4294967295, and
// ValuesOf turns it back into -1. The type must be one of the two integer types, which
// IsConvertibleToShapeTensor checks.
shape_t GetShapeFromHostTensor(const tensorflow::Tensor& tensor) {
  shape_t shape;
  if (tensor.dtype() == tensorflow::DT_INT32) {
    auto values = tensor.flat<int32_t>();
    for (int64_t i = 0; i < values.size(); ++i) Prepend(shape, static_cast<uint32_t>(values(i)));
  } else if (tensor.dtype() == tensorflow::DT_INT64) {
    auto values = tensor.flat<int64_t>();
    for (int64_t i = 0; i < values.size(); ++i) Prepend(shape, static_cast<uint32_t>(values(i)));
  } else {
    KVU_ASSERT(false);
  }
  return shape;
}

// The elements are taken in storage order, without the reversal of GetShapeFromHostTensor: host
// data 4, 3, 2 gives the slots (4, 3, 2).
shape_t GetShapeFromHostToDeviceTensor(const corvane_helpers::tensor& tensor) {
  KVU_ASSERT(tensor.is_host_to_device_tensor());
  KVU_ASSERT(tensor.data_type() == crvDataTypeInt32);
  KVU_ASSERT(tensor.host_ptr());
  const int32_t* values = static_cast<const int32_t*>(tensor.host_ptr());
  shape_t shape;
  for (uint64_t i = 0; i < tensor.num_elements(); ++i) {
    shape.push_back(static_cast<uint32_t>(values[i]));
  }
  return shape;
}

// Walks the dimensions from the last to the first, so [8, 128] becomes the slots (128, 8). A
// dimension must fit 32 bits, which the assertion checks before the cast.
shape_t ShapeFromTensorShape(const tensorflow::TensorShape& shape) {
  KVU_ASSERT(shape.dims() <= static_cast<int>(shape_t::kMaxDims)) << "dims <= 25";
  shape_t result;
  for (int i = shape.dims(); i > 0; --i) {
    KVU_ASSERT(shape.dim_size(i - 1) <= std::numeric_limits<unsigned>::max());
    result.push_back(static_cast<uint32_t>(shape.dim_size(i - 1)));
  }
  return result;
}

// The inverse of ShapeFromTensorShape: the slots (128, 8) give [8, 128].
tensorflow::TensorShape TensorShapeFromShape(const shape_t& shape) {
  tensorflow::TensorShape result;
  for (uint32_t i = shape.rank().value; i > 0; --i) result.AddDim(shape[i - 1]);
  return result;
}

// Gathers the smallest and largest shape of each input. For a host input the current value is
// taken as the maximum and the minimum pass supplies the other end, so this belongs to a pass that
// runs after the minimum one. An input that cannot be described keeps its default entry, with
// neither flag set.
ChangingDims InputRanges(const tensorflow::Node& node, tensorflow::OpKernelContext& node_ctx,
                         KaveroKernel* kernel) {
  auto& crv = kernel->CrvContext();
  const std::vector<shape_t>* min_pass = crv.min_pass_shapes();
  std::vector<ChangingDims::Input> inputs(node_ctx.num_inputs());
  for (int i = 0; i < node_ctx.num_inputs() && static_cast<size_t>(i) < crv.TensorCount(); ++i) {
    const corvane_helpers::tensor& t = crv.TensorAt(i);
    if (kernel->input_memory_types()[i] == tensorflow::HOST_MEMORY) {
      // A vector of sizes read on the host (or a scalar one, such as a Range limit): the
      // minimum pass kept its values as a shape.
      const tensorflow::Tensor* value = node_ctx.has_input(i) ? &node_ctx.input(i) : nullptr;
      // The rank test ensures one recorded slot per element, which keeps the index used for the
      // minimum below in range.
      if (value != nullptr && t.is_placeholder() && value->dims() <= 1 &&
          value->NumElements() > 0 && IsConvertibleToShapeTensor(value) &&
          min_pass != nullptr && static_cast<size_t>(i) < min_pass->size() &&
          (*min_pass)[i].rank().value == static_cast<uint32_t>(value->NumElements())) {
        // Only lists of sizes: a begin, an end or a stride may be negative, and a product of
        // values need not fit a shape.
        tensorflow::TensorShape min, max;
        bool sizes = true;
        for (int64_t k = 0; k < value->NumElements() && sizes; ++k) {
          const int64_t at_max = value->dtype() == tensorflow::DT_INT32
                                     ? value->flat<int32_t>()(k)
                                     : value->flat<int64_t>()(k);
          // The record is innermost first while the tensor is read from the front: with three
          // elements, element 0 is in slot 2.
          const int64_t at_min = (*min_pass)[i][value->NumElements() - 1 - k];
          // A negative minimum was stored as a large unsigned number, so the upper bound rejects
          // it: -1 reads as 4294967295, above 2147483647. AddDimWithStatus returns an error when
          // the product of the sizes overflows, where AddDim would abort.
          sizes = at_max >= 0 && at_max <= std::numeric_limits<int32_t>::max() &&
                  at_min <= std::numeric_limits<int32_t>::max() &&
                  max.AddDimWithStatus(at_max).ok() && min.AddDimWithStatus(at_min).ok();
        }
        // One rejected element drops the whole input, so a partly filled min or max is never
        // passed on.
        if (sizes) {
          inputs[i].sizes = true;
          inputs[i].min = std::move(min);
          inputs[i].max = std::move(max);
        }
      }
      continue;
    }
    if (t.is_placeholder()) continue;
    inputs[i].on_device = true;
    // A device tensor carries both ends of its range itself, so the minimum pass's list is not
    // needed here.
    inputs[i].min = TensorShapeFromShape(t.shape().min);
    inputs[i].max = TensorShapeFromShape(t.shape().max);
  }
  return ChangingDims(absl::StrCat(node.type_string(), " (", node.name(), ")"), std::move(inputs));
}

// Replaces the recorded dimensions of small host-to-device tensors by their values. Entry n must
// describe tensor n of the kernel's context. Tensors without host data keep what was recorded.
void UpdateHostToDeviceTensorShapes(std::vector<shape_t>* shapes, KaveroKernel* kernel) {
  if (shapes == nullptr || shapes->empty()) return;
  auto& crv = kernel->CrvContext();
  for (size_t n = 0; n < shapes->size() && n < crv.TensorCount(); ++n) {
    const corvane_helpers::tensor& t = crv.TensorAt(n);
    if (IsConvertibleToShapeTensor(t) && t.host_ptr() != nullptr) {
      (*shapes)[n] = GetShapeFromHostToDeviceTensor(t);
    }
  }
}

// Does for placeholders what UpdateHostToDeviceTensorShapes does for host-to-device tensors,
// reading the TensorFlow values of the node's inputs and outputs. Input i maps to runtime tensor
// i, while outputs are mapped through crv_output_ids. Larger tensors and other types keep the
// entry they had.
void UpdatePlaceholderShapes(std::vector<shape_t>* shapes, const tensorflow::Node* node,
                             KaveroKernel* kernel,
                             const absl::InlinedVector<tensorflow::TensorValue, 4>& inputs,
                             const absl::InlinedVector<tensorflow::TensorValue, 4>& outputs,
                             const std::vector<int>& crv_output_ids, bool host_value) {
  if (shapes == nullptr || shapes->empty()) return;
  auto& crv = kernel->CrvContext();
  // A node evaluated on the host computes from its inputs' values, whatever runtime tensor
  // stands for them (a host-memory argument's is no placeholder): a range recipe re-evaluates
  // it from each call's values, so the pass records values there too.
  auto update = [&](const tensorflow::Tensor* value, size_t n, bool input) {
    if (value == nullptr || n >= crv.TensorCount()) return;
    if (!crv.TensorAt(n).is_placeholder() && !(input && host_value)) return;
    VLOG(10) << "Got node " << node->name() << " placeholder " << n << " with tensor shape "
             << value->shape().DebugString() << " num elements " << value->NumElements()
             << " dtype " << value->dtype();
    // Emptiness is tested first because an empty integer tensor also counts as convertible, and
    // its values would say nothing: [0, 3] has to be recorded as the slots (3, 0).
    if (value->NumElements() == 0) {
      VLOG(10) << "Got node " << node->name() << " with empty tensor " << n;
      shapes->at(n) = ShapeFromTensorShape(value->shape());
    } else if (IsConvertibleToShapeTensor(value)) {
      shapes->at(n) = GetShapeFromHostTensor(*value);
      VLOG(10) << "Got node " << node->name() << " with host memory tensor " << n << " of "
               << shapes->at(n).debug_string();
    }
  };
  for (size_t i = 0; i < inputs.size(); ++i) update(inputs[i].tensor, i, true);
  // Without exactly one id per output the pairing is unknown, so the output entries are left
  // alone. A negative id skips that output.
  if (crv_output_ids.size() != outputs.size()) return;
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (crv_output_ids[i] >= 0) {
      update(outputs[i].tensor, static_cast<size_t>(crv_output_ids[i]), false);
    }
  }
}

// Marks the node when any of its tensors differs between the two passes, for example (128, 2)
// against (128, 64). Because entries can hold values, a host tensor whose values change marks its
// node as well, even though its own dimensions are fixed. With force the comparison is skipped,
// but differing tensor counts are still an error.
tensorflow::Status MarkDynamicNode(CompilationContext& context, tensorflow::Node* node,
                                   KaveroKernel* kernel, const std::vector<shape_t>* min_shapes,
                                   const std::vector<shape_t>* max_shapes, bool force) {
  const size_t min_count = min_shapes == nullptr ? 0 : min_shapes->size();
  const size_t max_count = max_shapes == nullptr ? 0 : max_shapes->size();
  if (min_count != max_count) {
    return tensorflow::errors::FailedPrecondition(
        "Different number of tensors created in min/max pass for node", node->name());
  }
  if (!force) {
    size_t n = 0;
    while (n < min_count && (*min_shapes)[n] == (*max_shapes)[n]) ++n;
    // No difference was found. Two missing or empty lists also end here, leaving the node static.
    if (n == min_count) return tensorflow::Status::OK();
    if (VLOG_IS_ON(3)) {
      const shape_t& lo = (*min_shapes)[n];
      const shape_t& hi = (*max_shapes)[n];
      int differing = 0;
      for (uint32_t d = 0; d < lo.rank().value; ++d) differing += lo[d] != hi[d] ? 1 : 0;
      const int type = kernel != nullptr && kernel->HasCrvContext() &&
                               n < kernel->CrvContext().TensorCount()
                           ? static_cast<int>(kernel->CrvContext().TensorAt(n).tensor_type())
                           : -1;
      VLOG(3) << "Marking node as dynamic," << node->name() << ",tensor," << n << ",type,"
              << type << ",min," << lo.debug_string() << ",max," << hi.debug_string()
              << ",num_dyn," << differing;
    }
  }
  context.dynamic_nodes.insert(node);
  // The output index is recorded along with the node. It stays 0 when the attribute is absent or
  // not an integer.
  if (node->IsRetval()) {
    int64_t index = 0;
    const tensorflow::AttrValue* attr = node->attrs().Find("index");
    if (attr != nullptr && attr->value_case() == tensorflow::AttrValue::kI) index = attr->i();
    context.dynamic_retval_indices.insert(static_cast<int>(index));
  }
  return tensorflow::Status::OK();
}

// A dynamic node's shapes are inferred from those of its producers, and PerformLinearInference
// fills in shapes for marked nodes alone, so every node upstream must be marked too. In a chain A
// to B to C with C marked, A and B become dynamic as well.
void SetDynamicNodesBitmap(CompilationContext& context,
                           const std::vector<tensorflow::Node*>& nodes,
                           std::shared_ptr<kavero_cache::ClusterInfo>& cluster_info) {
  // The bitmap is left as it was. Its readers treat an index past its end as not dynamic.
  if (context.dynamic_nodes.empty()) return;
  // The queue is a copy because the set grows during the walk.
  std::deque<tensorflow::Node*> work(context.dynamic_nodes.begin(), context.dynamic_nodes.end());
  while (!work.empty()) {
    tensorflow::Node* node = work.front();
    work.pop_front();
    for (const tensorflow::Edge* edge : node->in_edges()) {
      // Only a first insertion is queued, so a producer shared by several consumers is expanded
      // once and the walk ends.
      if (context.dynamic_nodes.insert(edge->src()).second) work.push_back(edge->src());
    }
  }
  cluster_info->dynamic_nodes_bitmap.resize(nodes.size(), false);
  for (size_t i = 0; i < nodes.size(); ++i) {
    cluster_info->dynamic_nodes_bitmap[i] = context.dynamic_nodes.count(nodes[i]) > 0;
  }
}

// Writes the slots in reverse, undoing GetShapeFromHostTensor: (4, 3, 2) fills the tensor with 2,
// 3, 4. The caller must have allocated at least as many elements as the shape has slots, and of
// type T.
template <typename T>
void FillTensorWithShape(tensorflow::Tensor& tensor, const shape_t& shape) {
  auto values = tensor.flat<T>();
  const uint32_t rank = shape.rank().value;
  for (uint32_t i = 0; i < rank; ++i) values(i) = static_cast<T>(shape[rank - 1 - i]);
}

// A TensorShape is already outermost first, so this overload copies without reversing.
template <typename T>
void FillTensorWithShape(tensorflow::Tensor& tensor, const tensorflow::TensorShape& shape) {
  auto values = tensor.flat<T>();
  for (int i = 0; i < shape.dims(); ++i) values(i) = static_cast<T>(shape.dim_size(i));
}

// The template bodies are in this source file, so other files can link only to the instantiations
// listed here. A new element type needs a line of its own.
template void FillTensorWithShape<int32_t>(tensorflow::Tensor&, const shape_t&);
template void FillTensorWithShape<int64_t>(tensorflow::Tensor&, const shape_t&);
template void FillTensorWithShape<int32_t>(tensorflow::Tensor&, const tensorflow::TensorShape&);
template void FillTensorWithShape<int64_t>(tensorflow::Tensor&, const tensorflow::TensorShape&);

}  // namespace dynamic_build_helpers
}  // namespace runtime
}  // namespace tensorflow_kvu

// ---- host-value nodes ---------------------------------------------------------------------

namespace tensorflow_kvu {
namespace runtime {
namespace host_value_detail {

using kavero_cache::shape_t;
using tensorflow::Status;
using tensorflow::Tensor;

// One device shared by all host evaluations. It is never deleted, so the pointer that long-lived
// kernels hold stays valid until the process exits.
tensorflow::DeviceBase* HostDevice() {
  static tensorflow::grappler::DeviceSimple* const device = new tensorflow::grappler::DeviceSimple();
  return device;
}

// TensorFlow's CPU kernel of `def` on `inputs`; the outputs are owned by the caller.
Status Evaluate(const tensorflow::NodeDef& def, std::vector<Tensor>& inputs,
                std::vector<Tensor>* outputs) {
  // These entries point into the inputs vector, which must not be resized until the evaluation is
  // over.
  absl::InlinedVector<tensorflow::TensorValue, 4> values;
  for (Tensor& t : inputs) values.emplace_back(&t);
  absl::InlinedVector<tensorflow::TensorValue, 4> results;
  const Status status =
      tensorflow::grappler::EvaluateNode(def, values, HostDevice(), nullptr, &results);
  outputs->clear();
  // The result tensors are on the heap and belong to this function. They are moved out and freed
  // before the status is examined, so a failed evaluation does not leak them.
  for (tensorflow::TensorValue& r : results) {
    if (r.tensor == nullptr) continue;
    outputs->push_back(std::move(*r.tensor));
    delete r.tensor;
  }
  // Skipping a null result shifts the later ones to lower positions, so a short list cannot be
  // matched to output numbers and is refused.
  if (status.ok() && outputs->size() != results.size()) {
    return tensorflow::errors::Internal("missing output of ", def.name());
  }
  return status;
}

// TensorFlow's CPU kernel of `def`, made once for a record that runs it at every launch: making
// the kernel (registry lookup, attribute matching) costs more than the few integers it computes.
// Compute of these stateless kernels may run on several threads at once, as in an executor.
// Made from the node's own properties: from its NodeDef, TensorFlow would copy the NodeDef and
// work its properties out again for every kernel.
Status MakeHostKernel(const std::shared_ptr<const tensorflow::NodeProperties>& props,
                      std::shared_ptr<tensorflow::OpKernel>* out) {
  Status status;
  tensorflow::DeviceBase* device = HostDevice();
  std::unique_ptr<tensorflow::OpKernel> kernel =
      tensorflow::CreateOpKernel(tensorflow::DEVICE_CPU, device, device->GetAllocator({}), props,
                                 TF_GRAPH_DEF_VERSION, &status);
  // On failure the caller's pointer is left untouched.
  TF_RETURN_IF_ERROR(status);
  *out = std::move(kernel);
  return Status::OK();
}

// `kernel` on `inputs`, as Evaluate does with a kernel of its own.
Status EvaluateWith(tensorflow::OpKernel& kernel, std::vector<Tensor>& inputs,
                    std::vector<Tensor>* outputs) {
  // The context keeps pointers to these values and to the attributes below, so both are declared
  // before it and outlive it.
  absl::InlinedVector<tensorflow::TensorValue, 4> values;
  for (Tensor& t : inputs) values.emplace_back(&t);
  tensorflow::OpKernelContext::Params params;
  params.device = HostDevice();
  params.frame_iter = tensorflow::FrameAndIter(0, 0);
  params.inputs = tensorflow_ver::ProcessParamsInputsType(&values);
  params.op_kernel = &kernel;
  absl::InlinedVector<tensorflow::AllocatorAttributes, 4> attrs(kernel.num_outputs());
  for (tensorflow::AllocatorAttributes& attr : attrs) attr.set_on_host(true);
  params.output_attr_array = attrs.data();
  tensorflow::OpKernelContext context(&params);
  kernel.Compute(&context);
  outputs->clear();
  for (int i = 0; i < kernel.num_outputs(); ++i) {
    // release_output hands over ownership. Moving the Tensor keeps its buffer alive, and only the
    // emptied heap object is deleted.
    Tensor* result = context.release_output(i).tensor;
    if (result == nullptr) continue;
    outputs->push_back(std::move(*result));
    delete result;
  }
  TF_RETURN_IF_ERROR(context.status());
  if (static_cast<int>(outputs->size()) != kernel.num_outputs()) {
    return tensorflow::errors::Internal("missing output of ", kernel.name());
  }
  return Status::OK();
}

// The last few (input values -> output values) of one record. The kernels a record runs are
// pure functions of their integer inputs, so a launch at values seen before reads what they gave
// then: serving a handful of padded shapes again and again evaluates each node once per shape.
class RecentValues {
 public:
  // Compares the first count entries only, so the caller must pass at least that many. The lock is
  // held while the result is copied, so that Add cannot replace the entry meanwhile.
  bool Find(const std::vector<shape_t>& in, size_t count, std::vector<shape_t>* out) {
    tensorflow::mutex_lock lock(mu_);
    for (const Entry& e : entries_) {
      if (e.in.size() == count && std::equal(e.in.begin(), e.in.end(), in.begin())) {
        *out = e.out;
        return true;
      }
    }
    return false;
  }
  // Two threads that miss on the same inputs may both add an entry. That is harmless, since both
  // hold the same result and Find returns the first.
  void Add(const std::vector<shape_t>& in, size_t count, const std::vector<shape_t>& out) {
    tensorflow::mutex_lock lock(mu_);
    Entry entry{std::vector<shape_t>(in.begin(), in.begin() + count), out};
    if (entries_.size() < kKept) {
      entries_.push_back(std::move(entry));
    } else {
      // Once full, the oldest entry is replaced in turn: the 17th addition goes to slot 0, the
      // 18th to slot 1, and after slot 15 it starts over.
      entries_[next_] = std::move(entry);
      next_ = (next_ + 1) % kKept;
    }
  }

 private:
  static constexpr size_t kKept = 16;
  struct Entry {
    std::vector<shape_t> in;
    std::vector<shape_t> out;
  };
  // Guards entries_ and next_, as one record can be called from several launches at once.
  tensorflow::mutex mu_;
  std::vector<Entry> entries_;
  size_t next_ = 0;
};

// The record of one value as the range build keeps it (UpdatePlaceholderShapes): the shape of
// an empty tensor, the values of a small integer one. False for anything else.
bool RecordOf(const Tensor& t, shape_t* out) {
  if (t.NumElements() == 0) {
    *out = dynamic_build_helpers::ShapeFromTensorShape(t.shape());
    return true;
  }
  if (!dynamic_build_helpers::IsConvertibleToShapeTensor(&t)) return false;
  *out = dynamic_build_helpers::GetShapeFromHostTensor(t);
  return true;
}

// The values of a record back into a tensor of `shape` (slots innermost first; values that a
// signed reader sees as negative stay negative in 64 bits too).
bool ValuesOf(const shape_t& record, tensorflow::DataType type,
              const tensorflow::TensorShape& shape, Tensor* out) {
  *out = Tensor(type, shape);
  const int64_t n = shape.num_elements();
  // An empty tensor is fully described by its shape, so the record is not consulted.
  if (n == 0) return true;
  // One slot per element is required. A scalar counts as one element and needs one slot.
  if (static_cast<int64_t>(record.rank().value) != n) return false;
  for (int64_t i = 0; i < n; ++i) {
    // Going through int32_t restores the sign before any widening: 4294967295 becomes -1 in a
    // 64-bit tensor too, where a direct conversion would give 4294967295.
    const int32_t value = static_cast<int32_t>(record[static_cast<uint32_t>(n - 1 - i)]);
    if (type == tensorflow::DT_INT32) {
      out->flat<int32_t>()(i) = value;
    } else {
      out->flat<int64_t>()(i) = value;
    }
  }
  return true;
}

}  // namespace host_value_detail

using namespace host_value_detail;  // NOLINT: the helpers above

// A missing attribute, or one that is not a boolean, counts as false.
bool IsHostValueNode(const tensorflow::Node& node) {
  // Asked several times per node and pass: a hashed lookup, with the key made once.
  static const std::string* const key = new std::string(kHostValueAttr);
  const tensorflow::AttrValue* value = FindNodeAttr(node, *key);
  return value != nullptr && value->value_case() == tensorflow::AttrValue::kB && value->b();
}

Status MakeHostValueKernel(const std::shared_ptr<const tensorflow::NodeProperties>& props,
                           std::shared_ptr<tensorflow::OpKernel>* kernel) {
  return MakeHostKernel(props, kernel);
}

// With a null host_kernel, Evaluate makes a kernel for this one call. The outputs of the node's
// context are set only after the whole evaluation has succeeded, so an error leaves them unset.
Status EvaluateHostValueNode(const tensorflow::Node& node, tensorflow::OpKernelContext& node_ctx,
                             tensorflow::OpKernel* host_kernel) {
  std::vector<Tensor> inputs;
  for (int i = 0; i < node_ctx.num_inputs(); ++i) inputs.push_back(node_ctx.input(i));
  std::vector<Tensor> outputs;
  if (host_kernel != nullptr) {
    TF_RETURN_IF_ERROR(EvaluateWith(*host_kernel, inputs, &outputs));
  } else {
    TF_RETURN_IF_ERROR(Evaluate(node.def(), inputs, &outputs));
  }
  for (size_t o = 0; o < outputs.size(); ++o) node_ctx.set_output(static_cast<int>(o), outputs[o]);
  return Status::OK();
}

// Looks the attribute up itself. The overload below is for callers that already know the answer.
void AddNodeOrEvaluateOnHost(const tensorflow::Node& node, KaveroKernel* kernel,
                             tensorflow::OpKernelContext& node_ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs, const std::vector<int>& output_indices,
                             tensorflow::OpKernel* host_kernel) {
  AddNodeOrEvaluateOnHost(IsHostValueNode(node), node, kernel, node_ctx, graph, outputs,
                          output_indices, host_kernel);
}

// Nothing is returned: both refusals and evaluation errors are reported through the status of
// node_ctx, which the caller has to check.
void AddNodeOrEvaluateOnHost(bool host_value, const tensorflow::Node& node, KaveroKernel* kernel,
                             tensorflow::OpKernelContext& node_ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs, const std::vector<int>& output_indices,
                             tensorflow::OpKernel* host_kernel) {
  if (!host_value) {
    kernel->AddNodeToCorvaneGraph(&node_ctx, graph, outputs, output_indices);
    return;
  }
  // Values reach the node on the host (shape ops, constants, host-memory arguments); a value
  // computed on the device (a cut the fallback made) has no host data here.
  for (int i = 0; i < node_ctx.num_inputs(); ++i) {
    // A constant is accepted whatever runtime tensor stands for it, because its values are on the
    // host.
    const tensorflow::Edge* edge = nullptr;
    if (!node.input_edge(i, &edge).ok() || edge->src()->IsConstant()) continue;
    if (static_cast<size_t>(i) < kernel->CrvContext().TensorCount() &&
        !kernel->CrvContext().TensorAt(i).is_placeholder()) {
      node_ctx.SetStatus(tensorflow::errors::Unimplemented(
          "Input ", i, " of ", node.name(), " (", node.type_string(),
          ") is evaluated on the host, but ", edge->src()->name(), " computes it on the device"));
      return;
    }
  }
  const Status evaluated = EvaluateHostValueNode(node, node_ctx, host_kernel);
  if (!evaluated.ok()) {
    node_ctx.SetStatus(evaluated);
    return;
  }
  SetHostComputedOutputs(*kernel, outputs, node.num_outputs());
}

// Builds a function from the values of a call's inputs to the records of the node's outputs. The
// input shapes are captured and stay fixed, so only the values may vary between calls. A null
// result means that no exact record is possible. At a call, false tells the caller to build the
// node instead, and whatever is in the output list must then be ignored.
kavero_cache::ExactRecord MakeHostValueRecord(
    const tensorflow::Node& node, const std::vector<tensorflow::TensorShape>& input_shapes,
    const std::vector<shape_t>& max_shapes, std::shared_ptr<tensorflow::OpKernel> kernel) {
  const int n = node.num_inputs();
  if (static_cast<int>(input_shapes.size()) != n || static_cast<int>(max_shapes.size()) < n) {
    return nullptr;
  }
  std::vector<tensorflow::DataType> types;
  for (int i = 0; i < n; ++i) {
    // The limit of eight below has to agree with kMaxShapeTensorElements, since larger tensors are
    // never recorded by value.
    const int64_t elements = input_shapes[i].num_elements();
    const tensorflow::DataType type = node.input_type(i);
    const bool integer = type == tensorflow::DT_INT32 || type == tensorflow::DT_INT64;
    // A value the records cannot carry would be evaluated from a stale copy: no exact record.
    // (The record carries it when it holds one slot per element, as ValuesOf reads it.)
    if (!integer || elements >= 8) return nullptr;
    // A three-element vector recorded by value has rank 3. Recorded by its dimensions it has rank
    // 1, and is refused here.
    if (elements != 0 && static_cast<int64_t>(max_shapes[i].rank().value) != elements) {
      return nullptr;
    }
    types.push_back(type);
  }
  if (kernel == nullptr && !MakeHostKernel(node.properties(), &kernel).ok()) return nullptr;
  // Held by shared pointer so that copies of the returned function share one memory. The mutex
  // inside also makes the object itself impossible to copy.
  auto recent = std::make_shared<RecentValues>();
  return [kernel = std::move(kernel), types = std::move(types), input_shapes, recent](
             const std::vector<shape_t>& current, std::vector<shape_t>* out) {
    // The list may be longer than the inputs. Only the leading entries, one per input, are read
    // and used as the key.
    if (current.size() < types.size()) return false;
    if (recent->Find(current, types.size(), out)) return true;
    std::vector<Tensor> inputs(types.size());
    for (size_t i = 0; i < types.size(); ++i) {
      if (!ValuesOf(current[i], types[i], input_shapes[i], &inputs[i])) return false;
    }
    std::vector<Tensor> outputs;
    if (!EvaluateWith(*kernel, inputs, &outputs).ok()) return false;
    out->clear();
    for (const Tensor& t : outputs) {
      shape_t record;
      // An output with eight or more elements, or of another type, has no record, so the call is
      // refused even if earlier outputs were already added.
      if (!RecordOf(t, &record)) return false;
      out->push_back(record);
    }
    // Only complete results are remembered. Inputs that fail are evaluated again the next time.
    recent->Add(current, types.size(), *out);
    return true;
  };
}

// Derives the output shape of a gather from its two input shapes by rule alone. Each list must
// hold exactly the variable, the indices and the output, in that order.
kavero_cache::ExactRecord MakeVariableGatherRecord(const tensorflow::Node& node,
                                                   const std::vector<shape_t>& min_shapes,
                                                   const std::vector<shape_t>& max_shapes) {
  int64_t batch_dims = 0;
  if (!tensorflow::TryGetNodeAttr(node.attrs(), "batch_dims", &batch_dims)) batch_dims = 0;
  if (node.num_inputs() != 2 || batch_dims < 0 || min_shapes.size() != 3 ||
      max_shapes.size() != 3) {
    return nullptr;
  }
  // Slots innermost first: the variable's trailing dimensions, then the indices' own ones
  // (past the batch dimensions), then the variable's leading batch dimensions.
  auto rule = [batch_dims](const std::vector<shape_t>& in, std::vector<shape_t>* out) {
    if (in.size() < 2) return false;
    const shape_t& params = in[0];
    const shape_t& indices = in[1];
    const uint32_t p = params.rank().value;
    const uint32_t k = indices.rank().value;
    const uint32_t b = static_cast<uint32_t>(batch_dims);
    // There must be a dimension to gather along after the batch dimensions, the indices must
    // contain all batch dimensions, and the resulting rank must fit a shape.
    if (p <= b || k < b || p + k - b - 1 > shape_t::kMaxDims) return false;
    shape_t result;
    // With one batch dimension, a variable [8, 100, 16] has slots (16, 100, 8) and indices [8, 5]
    // have (5, 8). The loops push 16, then 5, then 8, which is [8, 5, 16]. The gathered dimension
    // 100 is dropped, and 8 is taken once, from the variable.
    for (uint32_t i = 0; i + b + 1 < p; ++i) result.push_back(params[i]);
    for (uint32_t i = 0; i + b < k; ++i) result.push_back(indices[i]);
    for (uint32_t i = p - b; i < p; ++i) result.push_back(params[i]);
    out->assign(1, result);
    return true;
  };
  // The rule is kept only if it reproduces the output recorded in both passes. A node that gathers
  // along another dimension and so disagrees gets no record.
  for (const std::vector<shape_t>* pass : {&min_shapes, &max_shapes}) {
    std::vector<shape_t> got;
    if (!rule(*pass, &got) || !(got[0] == (*pass)[2])) return nullptr;
  }
  return rule;
}

}  // namespace runtime
}  // namespace tensorflow_kvu
