/*
 * Records an operator's formula as a small list of commands and turns it into nodes of a Corvane
 * graph. Operations on a TensorHandle add a TensorData record for the result and a command to ir_,
 * both kept in the build state that lives for one AddNodeToCorvaneGraph call. That call runs
 * BuildFormula, resolves which value ends up in which variable or output, allocates the outputs,
 * adds control edges, then creates the runtime tensors and nodes. The steps share the tensor ids,
 * which are positions in tdata_, and their order matters because each reads what the one before it
 * changed.
 */
#include "kavero_device/kernels/kvu_arithm_engine.h"

#include <algorithm>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "corvane/index_params.h"
#include "corvane_helpers/binary_and_n_node_builder.h"
#include "kavero_device/helpers/debug_string.h"
#include "kavero_device/helpers/kvu_assert.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/tf_helpers.h"
#include "kavero_device/runtime/corvane_status.h"
#include "tensorflow/core/framework/resource_mgr.h"
#include "tensorflow/core/framework/resource_var.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/framework/types.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

namespace irc = corvane_helpers::graph_builder::add_ir_to_graph;
namespace bin = corvane_helpers::graph_builder::binary_and_n_node_builder;
using tensorflow::DataType;
using tensorflow::TensorShape;

// ------------------------------------------------------------------------------------------------
// Kernel names of the two-operand operators, read once at load time.
// ------------------------------------------------------------------------------------------------
const char* TensorHandle::add_node_name = bin::raw_name_from_op_type(bin::ADD);
const char* TensorHandle::sub_node_name = bin::raw_name_from_op_type(bin::SUB);
const char* TensorHandle::mul_node_name = bin::raw_name_from_op_type(bin::MULT);
const char* TensorHandle::div_node_name = bin::raw_name_from_op_type(bin::DIV);
const char* TensorHandle::max_node_name = bin::raw_name_from_op_type(bin::MAX);
const char* TensorHandle::min_node_name = bin::raw_name_from_op_type(bin::MIN);
const char* TensorHandle::pow_node_name = bin::raw_name_from_op_type(bin::POW);
const char* TensorHandle::ls_node_name = bin::raw_name_from_op_type(bin::LESS);
const char* TensorHandle::gt_node_name = bin::raw_name_from_op_type(bin::GREATER);
const char* TensorHandle::eq_node_name = bin::raw_name_from_op_type(bin::EQUAL);
const char* TensorHandle::and_node_name = bin::raw_name_from_op_type(bin::LOGICAL_AND);
const char* TensorHandle::or_node_name = bin::raw_name_from_op_type(bin::LOGICAL_OR);
const char* TensorHandle::lte_node_name = bin::raw_name_from_op_type(bin::LESS_EQUAL);
const char* TensorHandle::gte_node_name = bin::raw_name_from_op_type(bin::GREATER_EQUAL);

// ------------------------------------------------------------------------------------------------
// Records
// ------------------------------------------------------------------------------------------------
bool TensorData::hasAssignment() const {
  // BindVariableTensor puts the record of a variable's current value right after the variable's
  // own record. With ids 3 and 4, an assigned id of 4 means the formula has not written the
  // variable, and 9 means it now holds the value of record 9.
  if (is_variable_ && assigned_tensor_id_ != tensor_id_ + 1) return true;
  if (output_id_ < 0) return false;
  // An output starts out pointing at the shared placeholder record, so an id other than the
  // placeholder's means that the formula has written it.
  return assigned_tensor_id_ != engine_->build_context().empty_tensor_id_;
}

std::string TensorData::DebugString(const std::string& prefix) const {
  using corvane_helpers::ObjectDebugStringHelper;
  std::string text;
  auto line = [&](const char* label, const std::string& value) {
    text += prefix + label + value + "\n";
  };
  auto number = [](int v) { return ObjectDebugStringHelper<int>(v, std::string(), "", 0); };
  auto flag = [](bool v) { return ObjectDebugStringHelper<bool>(v, std::string(), "", 0); };
  // Skipped for a null name, since building a std::string from a null pointer is undefined.
  if (name_ != nullptr) line("name_ = ", name_);
  line("shape_ = ", shape_.DebugString());
  line("dtype_ = ", tensorflow::DataTypeString(dtype_));
  line("var_inout_pairs_id_ = ", number(var_inout_pairs_id_));
  line("is_variable_ = ", flag(is_variable_));
  line("can_be_aliased_ = ", flag(can_be_aliased_));
  line("assigned_tensor_id_ = ", number(assigned_tensor_id_));
  line("output_id_ = ", number(output_id_));
  line("new_tensors_id_ = ", number(new_tensors_id_));
  line("device_shape_tensor_id_ = ", number(device_shape_tensor_id_));
  line("tensor_id_ = ", number(tensor_id_));
  return text;
}

std::string BuildIrContext::DebugString(const std::string& prefix) const {
  const std::string next = corvane_helpers::NextLevelDebugPrefix(prefix);
  std::string text = prefix + " BuildIrContext:\n";
  auto line = [&](const std::string& label, const std::string& value) {
    text += next + label + value + "\n";
  };
  line("scoped_unrefs.size() = ", std::to_string(scoped_unrefs.size()));
  line("crv_id_ = ", std::to_string(crv_id_));
  line("out_id_ = ", std::to_string(out_id_));
  line("empty_tensor_id_ = ", std::to_string(empty_tensor_id_));
  line("zero_sized_tensor_handled_ = ", std::to_string(zero_sized_tensor_handled_ ? 1 : 0));
  line("tdata_ = ", corvane_helpers::IterableDebugString(tdata_, next, "\n"));
  line("preptd_ = ", "\n" + preptd_.DebugString(corvane_helpers::NextLevelDebugPrefix(next)));
  std::vector<const TensorData*> outs(outputs_.begin(), outputs_.end());
  std::string out_text;
  for (const TensorData* o : outs)
    out_text += o->DebugString(corvane_helpers::NextLevelDebugPrefix(next));
  line("outputs_ = ", "\n" + out_text);
  std::string ir_text;
  for (const auto& c : ir_)
    ir_text += "\n" + c.DebugString(corvane_helpers::NextLevelDebugPrefix(next));
  line("ir_ = ", ir_text);
  return text;
}

// Follows the assigned id to the record that holds the handle's present value. For a variable that
// is the current-value record until the formula writes it, then the record of the written value.
// The lookup goes through the build state, so it works only between StartBuild and EndBuild.
TensorData& TensorHandle::value() const {
  return data_->engine_->build_context().tdata_[data_->assigned_tensor_id_];
}

// Assignment has two meanings. On a variable or output it is a write, noted by copying the
// source's assigned id, with no command recorded here; ResolveAliases later decides whether a copy
// is needed. On other handles it just makes this handle point at the source's record. Initialising
// a new handle from another one does not come through here, so it does not write.
TensorHandle& TensorHandle::operator=(const TensorHandle& src) {
  // With an unbound side there is no record to write to or read from, and with the same record on
  // both sides there is nothing to write, so the pointer is simply taken over.
  if (data_ == nullptr || src.data_ == nullptr || data_->tensor_id_ == src.data_->tensor_id_) {
    data_ = src.data_;
    return *this;
  }
  TensorData& d = *data_;
  const TensorData& s = *src.data_;
  if (d.is_variable_ || d.output_id_ >= 0) {
    // Takes the source's value as of now, not the source itself. If out (id 5) is assigned from a
    // variable whose assigned id is 4, out gets 4 and keeps it even when the variable is written
    // later.
    d.assigned_tensor_id_ = s.assigned_tensor_id_;
    d.shape_ = s.shape_;
    d.dtype_ = s.dtype_;
  } else {
    data_ = src.data_;
  }
  return *this;
}

// Attaches to an output the tensor that carries its shape on the device. The call has no effect
// unless this handle is an output and the shape's present value has a new-tensor descriptor,
// because the mark is set on that descriptor.
void TensorHandle::AddDeviceShapeTensor(const TensorHandle& shape) {
  TensorData& v = shape.value();
  if (data_->output_id_ < 0 || v.new_tensors_id_ < 0) return;
  data_->device_shape_tensor_id_ = v.tensor_id_;
  data_->engine_->build_context().preptd_.new_tensors_[v.new_tensors_id_].is_device_shape_tensor_ =
      true;
}

// The section is stored in the new-tensor descriptor, so for records without one, such as inputs,
// variables and shape tensors, the call does nothing.
void TensorHandle::SetMemorySection(std::shared_ptr<corvane_helpers::memory_section> section) {
  if (data_->new_tensors_id_ < 0) return;
  data_->engine_->build_context().preptd_.new_tensors_[data_->new_tensors_id_].memory_section_ =
      std::move(section);
}

// ------------------------------------------------------------------------------------------------
// Engine: build state
// ------------------------------------------------------------------------------------------------
ArithmEngine::ArithmEngine(tensorflow::OpKernelConstruction* construction)
    : KaveroKernel(construction), scalar_shape_(), five_shape_({5}) {}

ArithmEngine::~ArithmEngine() = default;

// Starts from a fresh build state, so ids, counters and errors of an earlier build do not carry
// over. The context, graph and lists are passed on as pointers and have to outlive the build.
void ArithmEngine::StartBuild(tensorflow::OpKernelContext* op_ctx, corvane_helpers::graph* g,
                              BuildIrContext::OutputList* outputs,
                              const std::vector<int>* output_indices) {
  build_ctx_.reset();
  build_ctx_.emplace(op_ctx, g, outputs, output_indices);
}

// Destroys the records along with the build state, so handles made during the build must not be
// used after this.
void ArithmEngine::EndBuild() { build_ctx_.reset(); }

// Adds a record whose id is its index in tdata_, which is what makes tdata_[id] a valid lookup
// everywhere else. Handles, outputs_ and callers keep pointers or references to records across
// later appends, so tdata_ has to be a container that leaves its elements in place when it grows
// at the end.
TensorData& ArithmEngine::AppendRecord(const char* name, const TensorShape& shape, DataType type,
                                       bool new_tensor) {
  BuildIrContext& b = build_context();
  const int id = static_cast<int>(b.tdata_.size());
  b.tdata_.emplace_back(name, this, id);
  TensorData& r = b.tdata_.back();
  r.shape_ = shape;
  r.dtype_ = type;
  // Tensors that a command will produce also get a descriptor here. The record keeps the
  // descriptor's index and the descriptor keeps the record's id, so either can be found from the
  // other. Inputs, shape tensors, vector constants and null tensors pass false because they are
  // listed elsewhere in preptd_.
  if (new_tensor) {
    arithm_prep::NewTensorDescriptor desc;
    desc.shape_ = shape;
    desc.dtype_ = type;
    desc.tensor_id_ = id;
    r.new_tensors_id_ = static_cast<int>(b.preptd_.new_tensors_.size());
    b.preptd_.new_tensors_.push_back(std::move(desc));
  }
  return r;
}

// ------------------------------------------------------------------------------------------------
// Engine: declaring tensors
// ------------------------------------------------------------------------------------------------
TensorHandle ArithmEngine::NamedTensor(const char* name, Binder binder) {
  // The record has to exist before the binder runs, since the binder fills it in and may append a
  // further record right behind it. Shape and type are blank until then.
  TensorData& r = AppendRecord(name, TensorShape(), tensorflow::DT_INVALID, false);
  (this->*binder)(name, r, build_context().preptd_);
  return TensorHandle(&r);
}

// Binds the next operator input. Positions are handed out by crv_id_, so the order of declarations
// in the formula must match the order of the operator's inputs.
void ArithmEngine::AddTensorInput(const char* name, TensorData& record,
                                  arithm_prep::PrepareTensorsData& preptd) {
  BuildIrContext& b = build_context();
  const int i = b.crv_id_++;
  const tensorflow::Tensor& t = b.op_context->input(i);
  record.shape_ = t.shape();
  record.dtype_ = t.dtype();
  record.initialized_ = t.IsInitialized();
  preptd.existing_tensors_.emplace_back(i, record.tensor_id_);
}

void ArithmEngine::AddScalarInput(const char* name, TensorData& record,
                                  arithm_prep::PrepareTensorsData& preptd) {
  BuildIrContext& b = build_context();
  // Runs on the input that AddTensorInput is about to take, so it must come first: that call
  // advances crv_id_. Its return value is not used here.
  GetScalarInput(b.op_context, b.crv_id_, name);
  AddTensorInput(name, record, preptd);
}

// Binds the next input as a resource variable, giving it two records: its own, which stands for
// the value after the operator, and one for the value it holds now.
void ArithmEngine::AddVariableInput(const char* name, TensorData& record,
                                    arithm_prep::PrepareTensorsData&) {
  BuildIrContext& b = build_context();
  const int i = b.crv_id_++;
  // The entry is kept in the build state rather than in a local, so it lasts until the build ends
  // and not just until this method returns.
  b.scoped_unrefs.emplace_back();
  tensorflow::Tensor* t = GetInputVariable(b.op_context, i, name, b.scoped_unrefs.back());
  // The input position is already used up at this point. The record stays without a type and is
  // not marked as a variable.
  if (t == nullptr) return;
  const tensorflow::ResourceHandle& handle = tensorflow::HandleFromInput(b.op_context, i);
  BindVariableTensor(record, *t, handle.name());
  // A variable that was never assigned holds an empty tensor, which counts as initialised; its
  // own flag tells whether a value was ever written.
  tensorflow::core::RefCountPtr<tensorflow::Var> var;
  if (tensorflow::LookupResource(b.op_context, handle, &var).ok() && !var->is_initialized) {
    record.initialized_ = false;
    // Both records get the flag because AssertInitialized looks at the handle's present value,
    // which for an unwritten variable is this second record.
    b.tdata_[record.tensor_id_ + 1].initialized_ = false;
  }
}

// Declares the next output in declaration order and marks it as unwritten by pointing it at the
// placeholder record.
void ArithmEngine::RegisterOutput(const char* name, TensorData& record,
                                  arithm_prep::PrepareTensorsData&) {
  BuildIrContext& b = build_context();
  record.output_id_ = b.out_id_++;
  // The placeholder is made once, for the first output, and shared by the later ones. If the first
  // output has id 5, the placeholder gets id 6, and a second output also starts with assigned id
  // 6.
  if (b.empty_tensor_id_ == -1) {
    b.empty_tensor_id_ =
        AppendRecord("empty", TensorShape(), tensorflow::DT_INVALID, false).tensor_id_;
  }
  record.assigned_tensor_id_ = b.empty_tensor_id_;
  // ProcessOutputs and the final result list walk outputs_ in this order.
  b.outputs_.push_back(&record);
}

// Declares that an output has no elements. ProcessOutputs then produces it separately and no
// output descriptor is made for it. Both conditions are asserted: the handle must be an output,
// and the shape must have a zero dimension.
void ArithmEngine::SetEmptyOutput(const TensorHandle& output, const TensorShape& shape,
                                  DataType type) {
  TensorData& r = *output.data();
  KVU_ASSERT(r.output_id_ >= 0 && shape.num_elements() == 0);
  r.shape_ = shape;
  r.dtype_ = type;
  r.empty_output_ = true;
}

// Gives the formula a handle for an operand that is absent. It takes up an id like other records,
// so it can be passed in an operand list and keeps the positions of the operands after it.
TensorHandle ArithmEngine::NullTensor() {
  TensorData& r = AppendRecord("null", TensorShape(), tensorflow::DT_INVALID, false);
  build_context().preptd_.null_tensors_.emplace_back(r.tensor_id_);
  return TensorHandle(&r);
}

TensorHandle ArithmEngine::VectorConstTensor(const char* name, const TensorShape& shape,
                                             DataType type, std::vector<int> values) {
  // The values are handed to the runtime as they are stored: 32-bit elements.
  KVU_ASSERT(type == tensorflow::DT_INT32) << tensorflow::DataTypeString(type);
  TensorData& r = AppendRecord(name, shape, type, false);
  arithm_prep::VectorConstTensorDescriptor desc;
  desc.shape_ = shape;
  desc.dtype_ = type;
  desc.tensor_id_ = r.tensor_id_;
  desc.values_ = std::move(values);
  build_context().preptd_.vect_const_tensors_.push_back(std::move(desc));
  return TensorHandle(&r);
}

// The record carries the shape being described, not the dimensions of the tensor that holds it.
// Passing {2, 3} gives a record whose shape_ is {2, 3}, with the same shape in the descriptor.
TensorHandle ArithmEngine::ShapeTensor(const char* name, const TensorShape& shape) {
  TensorData& r = AppendRecord(name, shape, tensorflow::DT_INT32, false);
  build_context().preptd_.shape_tensors_.emplace_back(shape, r.tensor_id_);
  return TensorHandle(&r);
}

template <typename T>
TensorHandle ArithmEngine::Constant(DataType type, const TensorShape& shape, T value) {
  TensorData& r = AppendRecord("const", shape, type, true);
  BuildIrContext& b = build_context();
  switch (type) {
    case tensorflow::DT_FLOAT:
    case tensorflow::DT_DOUBLE:
    case tensorflow::DT_BFLOAT16:
    case tensorflow::DT_HALF:
      b.ir_.emplace_back(irc::IrCommandConstBase<float>{r.tensor_id_, static_cast<float>(value)});
      break;
    case tensorflow::DT_INT32:
    case tensorflow::DT_UINT8:
    case tensorflow::DT_INT16:
    case tensorflow::DT_INT8:
    case tensorflow::DT_INT64:
    case tensorflow::DT_BOOL:
    case tensorflow::DT_UINT16:
    case tensorflow::DT_UINT32:
    case tensorflow::DT_UINT64:
      b.ir_.emplace_back(irc::IrCommandConstBase<int>{r.tensor_id_, static_cast<int>(value)});
      break;
    default:
      // The error is stored and a handle is still returned, so the formula can run to its end;
      // StatusCheck then stops the build.
      b.build_status = tensorflow::errors::InvalidArgument(
          "Invalid data type for constant tensor: ", tensorflow::DataTypeString(type));
      break;
  }
  return TensorHandle(&r);
}

// The template body is in this file, so other files can link only against the instantiations
// listed here. A new value type needs a line of its own.
template TensorHandle ArithmEngine::Constant<float>(DataType, const TensorShape&, float);
template TensorHandle ArithmEngine::Constant<int>(DataType, const TensorShape&, int);

// Sets the failure on the op context but does not stop the caller. The formula goes on until
// StatusCheck sees the context's status.
void ArithmEngine::FailUnsupportedIndicesType(DataType type) {
  build_context().op_context->CtxFailure(
      __FILE__, __LINE__,
      tensorflow::errors::FailedPrecondition("indices must be one of the following types: ",
                                             tensorflow::DataTypeString(type)));
}

// ------------------------------------------------------------------------------------------------
// Engine: recording nodes
// ------------------------------------------------------------------------------------------------
std::string ArithmEngine::KernelName(const char* kernel_name, AddTypeSuffix suffix,
                                     DataType node_type) {
  std::string name(kernel_name);
  // Without a suffix the name is used as it is and node_type plays no part.
  if (!suffix.get()) return name;
  auto result = corvane_helpers::graph::name_suffix_from_type(
      static_cast<crvDataType>(TfToCorvaneDataType(node_type)));
  if (result.ok()) {
    name += *result;
  } else {
    // A type without a suffix leaves the name bare and stores the error, which StatusCheck reports
    // after the formula. If several nodes fail, the last error is the one kept.
    build_context().build_error =
        BuildIrContext::BuildError{result.error().message, result.error().status};
  }
  return name;
}

// Turns operand ids into the ids of their present values, so a command that uses a variable after
// the formula has written it reads the written value.
void ArithmEngine::TakeOperands(const absl::InlinedVector<int, 2>& operands,
                                irc::TensorIds* inputs) {
  BuildIrContext& b = build_context();
  for (int id : operands) {
    TensorData& v = b.tdata_[b.tdata_[id].assigned_tensor_id_];
    inputs->push_back(v.tensor_id_);
    // A value read by a node may no longer be redirected straight into a variable or output;
    // ResolveAliases gives it a copy command instead. For t = a + b, with t assigned to a variable
    // and also multiplied by c, the multiplication clears the flag on t.
    v.can_be_aliased_ = false;
  }
}

// Common end of the single-output nodes: adds the result record, resolves the operands and appends
// the command. Commands stay in the order in which the formula made them, and control edges later
// refer to them by that position.
TensorHandle ArithmEngine::SimpleNodeInternal(OneOutputTraits,
                                              const absl::InlinedVector<int, 2>& operands,
                                              const char* kernel_name, AddTypeSuffix suffix,
                                              const TensorShape& shape, DataType node_type,
                                              DataType output_type, const void* params,
                                              unsigned params_size) {
  TensorData& out = AppendRecord(kernel_name, shape, output_type, true);
  // Set for a fresh node result, so that it can be written straight to a variable or output.
  // TakeOperands clears it if a later node reads the result.
  out.can_be_aliased_ = true;
  irc::TensorIds inputs;
  TakeOperands(operands, &inputs);
  std::string name = KernelName(kernel_name, suffix, node_type);
  build_context().ir_.emplace_back(irc::IrCommandSimpleBase<int>{
      std::move(inputs), out.tensor_id_, std::move(name), params, params_size});
  return TensorHandle(&out);
}

// Variant for nodes with several results: each result gets a record and descriptor of its own, in
// the order of types, and the handles come back in that order.
absl::InlinedVector<TensorHandle, 2> ArithmEngine::SimpleNodeInternal(
    FewOutputsTraits, const absl::InlinedVector<int, 2>& operands, const char* kernel_name,
    AddTypeSuffix suffix,
    const absl::InlinedVector<std::reference_wrapper<const TensorShape>, 2>& shapes,
    DataType node_type, const absl::InlinedVector<DataType, 2>& types, const void* params,
    unsigned params_size) {
  // shapes and types are walked together by index, so their lengths must agree, and a node without
  // results is not accepted.
  KVU_ASSERT(!types.empty() && shapes.size() == types.size());
  absl::InlinedVector<TensorHandle, 2> handles;
  irc::TensorIds out_ids;
  for (size_t i = 0; i < types.size(); ++i) {
    TensorData& out = AppendRecord(kernel_name, shapes[i].get(), types[i], true);
    out.can_be_aliased_ = true;
    handles.emplace_back(&out);
    out_ids.push_back(out.tensor_id_);
  }
  irc::TensorIds inputs;
  TakeOperands(operands, &inputs);
  std::string name = KernelName(kernel_name, suffix, node_type);
  // A single result is stored as the plain one-output command, the same form that the other
  // overload makes, so later steps treat both alike.
  if (out_ids.size() == 1) {
    build_context().ir_.emplace_back(irc::IrCommandSimpleBase<int>{
        std::move(inputs), out_ids[0], std::move(name), params, params_size});
  } else {
    build_context().ir_.emplace_back(irc::IrCommandSimpleBase<irc::TensorIds>{
        std::move(inputs), std::move(out_ids), std::move(name), params, params_size});
  }
  return handles;
}

// Infers shape and types from the operands' present values. One operand passes its shape on, while
// two or three are broadcast together: {2, 1} with {1, 3} gives {2, 3}. Operands are given by
// record id, and at least one is required.
TensorHandle ArithmEngine::SimpleNode(const absl::InlinedVector<int, 2>& operands,
                                      const char* kernel_name, AddTypeSuffix suffix,
                                      bool bool_output) {
  KVU_ASSERT(!operands.empty());
  BuildIrContext& b = build_context();
  auto value_of = [&b](int id) -> const TensorData& {
    return b.tdata_[b.tdata_[id].assigned_tensor_id_];
  };
  const TensorData& first = value_of(operands[0]);
  // Shape and type are copied out of the record, because the result's record is built from them
  // further on.
  TensorShape shape = first.shape_;
  DataType node_type = first.dtype_;
  if (operands.size() == 2) {
    shape = calculate_broadcast_shape(first.shape_, value_of(operands[1]).shape_);
  } else if (operands.size() == 3) {
    shape = calculate_broadcast_shape(first.shape_, value_of(operands[1]).shape_,
                                      value_of(operands[2]).shape_);
    // With three operands, as in select, the first is the condition. The type comes from the
    // second, so a bool condition with float branches gives a float kernel and a float result.
    node_type = value_of(operands[1]).dtype_;
  }
  // This changes the type of the result but not the kernel: comparing two floats still picks the
  // float kernel through node_type, while the result is recorded as DT_BOOL.
  const DataType output_type = bool_output ? tensorflow::DT_BOOL : node_type;
  return SimpleNodeInternal(OneOutputTraits{}, operands, kernel_name, suffix, shape, node_type,
                            output_type, nullptr, 0);
}

// For nodes whose result shape does not follow from broadcasting. node_type only selects the
// kernel suffix and output_type only sets the type of the result, so the two may differ.
TensorHandle ArithmEngine::SimpleNode(const absl::InlinedVector<TensorHandle, 2>& operands,
                                      const char* kernel_name, AddTypeSuffix suffix,
                                      const TensorShape& shape, DataType node_type,
                                      DataType output_type) {
  return SimpleNodeInternal(OneOutputTraits{}, HandlesToIds(operands), kernel_name, suffix, shape,
                            node_type, output_type, nullptr, 0);
}

// The result is a new tensor. The record of target is not written, so a formula that means to
// update a variable has to assign the result to it.
TensorHandle ArithmEngine::ScatterNdUpdate(const TensorHandle& target, const TensorHandle& indices,
                                           const TensorHandle& updates,
                                           const TensorShape& output_shape) {
  return SimpleNode<ns_ScatterNdUpdateKernel::Params>(
      {target, indices, updates}, "scatter_nd_update_fwd_", AddTypeSuffix(true), output_shape,
      target.dtype(), target.dtype(), ns_ScatterNdUpdateKernel::Params{1});
}

// Uses the handles' own record ids, not those of their values, since TakeOperands follows the
// assigned id itself. The handles must be bound, as their records are read without a null check.
absl::InlinedVector<int, 2> ArithmEngine::HandlesToIds(
    const absl::InlinedVector<TensorHandle, 2>& handles) {
  absl::InlinedVector<int, 2> ids;
  for (const TensorHandle& h : handles) ids.push_back(h.data()->tensor_id_);
  return ids;
}

// ------------------------------------------------------------------------------------------------
// Engine: graph generation
// ------------------------------------------------------------------------------------------------
void ArithmEngine::BindVariableTensor(TensorData& record, const tensorflow::Tensor& var,
                                      const std::string& handle_name) {
  BuildIrContext& b = build_context();
  record.shape_ = var.shape();
  record.dtype_ = var.dtype();
  record.initialized_ = var.IsInitialized();
  record.is_variable_ = true;
  // Index of the pair about to be appended at the end of this method, so it has to be taken before
  // that append.
  record.var_inout_pairs_id_ = static_cast<int>(b.preptd_.var_inout_pairs_.size());
  const int k = record.tensor_id_;
  // Must be the first append after the variable's own record, because the ids k and k + 1 are used
  // as a fixed pair here, in hasAssignment and in ResolveAliases.
  TensorData& current = AppendRecord(record.name_, var.shape(), var.dtype(), false);
  current.initialized_ = record.initialized_;
  record.assigned_tensor_id_ = current.tensor_id_;
  // The first id, k + 1, is the value read; the second, k, is the value written. ResolveAliases
  // may replace the second one with the id of the node result that is assigned to the variable.
  b.preptd_.var_inout_pairs_.emplace_back(handle_name, var, k + 1, k);
}

// Fails the op if the handle's present value is an uninitialised input, and names that input in
// the message.
void ArithmEngine::AssertInitialized(const TensorHandle& h) {
  const TensorData& v = h.value();
  if (v.initialized_) return;
  BuildIrContext& b = build_context();
  // Inputs are bound in declaration order, one descriptor or variable pair each, so the
  // value's input position is the number of inputs bound before it.
  int index = 0;
  bool is_variable = h.data()->is_variable_;
  // Example: a tensor with id 0, a variable with ids 1 and 2, then a tensor with id 3. For the
  // last one, id 0 and the pair's read id 2 are both below 3, which gives input position 2.
  for (const auto& e : b.preptd_.existing_tensors_) index += e.tensor_id_ < v.tensor_id_;
  for (const auto& p : b.preptd_.var_inout_pairs_) {
    index += p.tensor_ids_[0] < v.tensor_id_;
    // Also catches a handle that is not a variable itself but was assigned the current value of
    // one.
    is_variable |= p.tensor_ids_[0] == v.tensor_id_;
  }
  // Falls back to the record's own name when the position lies beyond the inputs in the node
  // definition.
  const std::string input_name =
      index < def().input_size() ? def().input(index) : std::string(v.name_);
  // The condition is a literal false: the macro is used to set the error on the context and return
  // from this method.
  OP_REQUIRES(b.op_context, false,
              tensorflow::errors::FailedPrecondition("Attempting to use uninitialized ",
                                                     is_variable ? "variable" : "tensor", ": ",
                                                     input_name));
}

// Allocates the declared outputs and describes them to the runtime. Runs after ResolveAliases,
// because the descriptors take the assigned ids that it settles.
void ArithmEngine::ProcessOutputs() {
  BuildIrContext& b = build_context();
  const std::vector<int>& indices = *b.output_indices;
  for (TensorData* o : b.outputs_) {
    if (o->empty_output_) {
      const tensorflow::Status s = GetSingleEmptyOutputFromInputs(
          b.op_context, o->empty_position_, o->shape_, {}, o->output_id_);
      if (!s.ok() && b.build_status.ok()) b.build_status = s;
      // Its record makes no runtime tensor: a null slot keeps the slots one per record.
      b.preptd_.null_tensors_.emplace_back(o->tensor_id_);
      continue;
    }
    // With several outputs, an output is persistent if its id is among the indices. With a single
    // output the ids are not compared, and a non-empty list is enough.
    const bool persistent = b.outputs_.size() > 1 ? std::find(indices.begin(), indices.end(),
                                                              o->output_id_) != indices.end()
                                                  : !indices.empty();
    tensorflow::Tensor* out = nullptr;
    tensorflow::Status s = AllocateOutput(b.op_context, indices, o->output_id_, o->shape_, &out);
    if (!s.ok()) {
      if (b.build_status.ok()) b.build_status = s;  // the first failure is the one reported
      continue;
    }
    // An output that the formula did not write leaves the placeholder and uses its own record.
    // Done before ResolveAliases, this would make the output look written, with itself as the
    // source.
    if (!o->hasAssignment()) o->assigned_tensor_id_ = o->tensor_id_;
    arithm_prep::OutputTensorDescriptor desc;
    desc.output_ = out;
    desc.output_id_ = o->output_id_;
    desc.is_persistent_ = persistent;
    // Either the id of the node result that is written straight into this output, or the output's
    // own id when a copy command fills it or nothing was assigned.
    desc.tensor_id_ = o->assigned_tensor_id_;
    b.preptd_.output_tensors_.push_back(desc);
    // The shape tensor is returned beside its output, so it gets the same persistence.
    if (o->device_shape_tensor_id_ >= 0) {
      const TensorData& s_rec = b.tdata_[o->device_shape_tensor_id_];
      b.preptd_.new_tensors_[s_rec.new_tensors_id_].is_persistent_ = persistent;
    }
  }
}

// Reports the first problem found, looking at the op context, then the stored status, then the
// stored Corvane error. Returns false if the build must stop, in which case the failure has
// already been passed to the context.
bool ArithmEngine::StatusCheck() {
  BuildIrContext& b = build_context();
  tensorflow::OpKernelContext* ctx = b.op_context;
  if (!ctx->status().ok()) {
    FailOpRequiresOk(ctx, ctx->status(), __FILE__, __LINE__);
    return false;
  }
  if (!b.build_status.ok()) {
    FailOpRequiresOk(ctx, b.build_status, __FILE__, __LINE__);
    return false;
  }
  if (b.build_error) {
    ctx->CtxFailure(__FILE__, __LINE__,
                    runtime::FailedPreconditionFromCorvane(
                        {b.build_error->message, b.build_error->status}));
    return false;
  }
  return true;
}

// Entry point that takes one operator from formula to graph nodes. On failure it returns early
// with the error set on ctx, and outputs is refilled only after the nodes have been added.
void ArithmEngine::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                         corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                         const std::vector<int>& output_indices) {
  VLOG(10) << "RES_APPLY : AddNodeToCorvaneGraph";
  StartBuild(ctx, &graph, &outputs, &output_indices);
  // Every way out of this call destroys the build state.
  struct EndOnExit {
    ArithmEngine* e;
    ~EndOnExit() { e->EndBuild(); }
  } end_on_exit{this};
  // Fills the build state with records and commands. Errors inside the formula are mostly stored
  // rather than acted on, hence the check right after it.
  BuildFormula();
  if (!StatusCheck()) return;
  BuildIrContext& b = build_context();
  if (VLOG_IS_ON(10)) VLOG(10) << "RES_APPLY : IR build\n" << b.DebugString("RES_APPLY ");
  // The case is already dealt with, so no nodes are added and outputs is left as the caller passed
  // it.
  if (b.zero_sized_tensor_handled_) return;
  // Must come before ProcessOutputs, which replaces the placeholder id of unwritten outputs and so
  // hides whether they were written.
  ResolveAliases();
  if (VLOG_IS_ON(10)) {
    VLOG(10) << "RES_APPLY : Aliases resolved\n" << b.DebugString("RES_APPLY ");
  }
  ProcessOutputs();
  if (!StatusCheck()) return;
  if (VLOG_IS_ON(10)) {
    VLOG(10) << "RES_APPLY : Outputs processed\n" << b.DebugString("RES_APPLY ");
  }
  // Needs the final write id of each variable and the copy commands, both of which come from
  // ResolveAliases.
  AddControlEdges();
  if (VLOG_IS_ON(10)) {
    VLOG(10) << "RES_APPLY : Control edges added\n" << b.DebugString("RES_APPLY ");
  }
  auto tensors =
      corvane_helpers::graph_builder::prepare_tensors::prepare_tensors(CrvContext(), b.preptd_);
  if (!tensors.ok()) {
    ctx->CtxFailure(__FILE__, __LINE__,
                    runtime::FailedPreconditionFromCorvane(tensors.error()));
    return;
  }
  std::vector<corvane_helpers::tensor*>& crv_tensors = *tensors;
  // The commands name their tensors by id, and crv_tensors is the table that those ids index.
  if (auto error = irc::add_to_graph(CrvContext(), graph, b.ir_, crv_tensors)) {
    ctx->CtxFailure(__FILE__, __LINE__,
                    runtime::FailedPreconditionFromCorvane(*error));
    return;
  }
  VLOG(10) << "RES_APPLY : Added to graph";
  // The list is rebuilt in output order, with a shape tensor directly behind its output. If output
  // 0 has one and output 1 does not, the list is output 0, its shape, output 1, so positions here
  // can run ahead of the output ids.
  outputs.clear();
  for (TensorData* o : b.outputs_) {
    if (o->empty_output_) {
      outputs.push_back(CrvContext().TensorAt(o->empty_position_));
      continue;
    }
    VLOG(10) << "out_tensors[" << outputs.size() << "].tensor_id = " << o->assigned_tensor_id_;
    // The assigned id must have been given a runtime tensor, since the pointer is dereferenced on
    // the next step.
    KVU_ASSERT(crv_tensors[o->assigned_tensor_id_] != nullptr);
    outputs.push_back(*crv_tensors[o->assigned_tensor_id_]);
    if (o->device_shape_tensor_id_ >= 0) {
      outputs.push_back(*crv_tensors[o->device_shape_tensor_id_]);
    }
  }
}

namespace {
// The tensor ids that a command reads, and the first one it writes (-1 when none).
const irc::TensorIds* CommandInputs(const irc::IrCommand& c) {
  if (auto* s = absl::get_if<irc::IrCommandSimpleBase<int>>(&c)) return &s->inputs;
  if (auto* m = absl::get_if<irc::IrCommandSimpleBase<irc::TensorIds>>(&c)) return &m->inputs;
  if (auto* k = absl::get_if<irc::IrCommandCast>(&c)) return &k->inputs;
  // Commands such as memset and constants read no tensors.
  return nullptr;
}
int CommandFirstOutput(const irc::IrCommand& c) {
  // The case numbers are positions in the IrCommand variant. Reordering or inserting alternatives
  // there changes which case a command takes, so this switch has to follow.
  switch (c.index()) {
    case 0:
      return absl::get<0>(c).output;
    case 1:
      return absl::get<1>(c).output;
    case 2:
      return absl::get<2>(c).outputs;
    case 3:
      return absl::get<3>(c).outputs.empty() ? -1 : absl::get<3>(c).outputs[0];
    case 4:
      return absl::get<4>(c).output;
    case 5:
      return absl::get<5>(c).output;
    default:
      return -1;
  }
}
}  // namespace

// Decides how each written value reaches its variables and outputs: either the producing command
// writes there directly, or a copy command is appended. Records are grouped by the value assigned
// to them, because a value with more than one destination cannot be redirected to just one of
// them.
void ArithmEngine::ResolveAliases() {
  BuildIrContext& b = build_context();
  absl::flat_hash_map<int, absl::InlinedVector<int, 4>> assigned_to_writables;
  // True when a compilation context exists and the pass is not the static one. It affects only the
  // choice between the two copy kernels below.
  const bool dynamic =
      HasCrvContext() && CrvContext().get_compilation_pass() !=
                             corvane_helpers::graph_builder::CompilationPass::static_pass;
  for (const TensorData& r : b.tdata_) {
    if (r.hasAssignment()) assigned_to_writables[r.assigned_tensor_id_].push_back(r.tensor_id_);
  }
  for (const auto& entry : assigned_to_writables) {
    const int v = entry.first;
    const absl::InlinedVector<int, 4>& writables = entry.second;
    const TensorData& e = b.tdata_[v];
    // Example: variable 3, with current value 4, is assigned node result 9, which no other node
    // reads. Its pair changes from (4, 3) to (4, 9) and no copy is made. Had another node read 9,
    // the flag would be cleared and a copy from 9 to 3 added.
    if (e.can_be_aliased_ && writables.size() == 1) {
      const TensorData& w = b.tdata_[writables[0]];
      if (w.output_id_ >= 0) continue;  // the producing command writes the output directly
      // hasAssignment holds only for variables and outputs, and outputs have left the loop body
      // above, so this is a variable and the next record is its current value.
      const TensorData& current = b.tdata_[w.tensor_id_ + 1];
      // Direct writing needs the same size and type as the variable has now. The comparison uses
      // the current-value record, because assignment has already overwritten the shape and type in
      // the variable's own record.
      if (w.is_variable_ && current.shape_.IsSameSize(e.shape_) && current.dtype_ == e.dtype_) {
        b.preptd_.var_inout_pairs_[w.var_inout_pairs_id_].tensor_ids_[1] = v;
        continue;
      }
    }
    for (int w : writables) {
      TensorData& d = b.tdata_[w];
      // The copy fills the output's own tensor, so the output must point back at itself. A
      // variable needs no such change: the write id in its pair is still its own record id.
      if (!d.is_variable_) d.assigned_tensor_id_ = d.tensor_id_;
      // In a recipe for a range of shapes a memcpy's output keeps the largest shape; an
      // identity's takes its input's shape on each call.
      const bool whole =
          dynamic && d.shape_.IsSameSize(b.tdata_[v].shape_) && d.dtype_ == b.tdata_[v].dtype_;
      b.ir_.emplace_back(irc::IrCommandSimpleBase<int>{irc::TensorIds{v}, d.tensor_id_,
                                                       whole ? "identity" : "memcpy", nullptr, 0});
    }
  }
}

// Maps the id of a variable's current value to the index of its pair, so that reads of the old
// value can be recognised among command inputs.
absl::flat_hash_map<int, int> ArithmEngine::CreateTensorIdToVarIdMap() {
  absl::flat_hash_map<int, int> map;
  const auto& pairs = build_context().preptd_.var_inout_pairs_;
  for (size_t i = 0; i < pairs.size(); ++i) map[pairs[i].tensor_ids_[0]] = static_cast<int>(i);
  return map;
}

// Walks the commands once and builds two lookups: the command that produces each tensor id, with
// -1 for ids that no command is found to produce, and for each variable the set of commands that
// read its current value.
std::pair<std::vector<int>, std::vector<absl::flat_hash_set<int>>> ArithmEngine::CreateToCmdIdsMaps(
    const absl::flat_hash_map<int, int>& tensor_id_to_var_id) {
  BuildIrContext& b = build_context();
  // One entry per tensor id: every record has exactly one slot.
  std::vector<int> output_tensor_id_to_cmd_id(b.tdata_.size(), -1);
  std::vector<absl::flat_hash_set<int>> var_read_to_cmd_ids(b.preptd_.var_inout_pairs_.size());
  for (size_t i = 0; i < b.ir_.size(); ++i) {
    const irc::IrCommand& c = b.ir_[i];
    // A control edge refers to commands, not tensors, so it has nothing to add to either lookup.
    if (absl::holds_alternative<irc::IrCommandControlEdge>(c)) continue;
    const int out = CommandFirstOutput(c);
    if (out < 0) continue;
    KVU_ASSERT(out < static_cast<int>(output_tensor_id_to_cmd_id.size()));
    output_tensor_id_to_cmd_id[out] = static_cast<int>(i);
    if (const irc::TensorIds* inputs = CommandInputs(c)) {
      for (int t : *inputs) {
        auto it = tensor_id_to_var_id.find(t);
        if (it != tensor_id_to_var_id.end()) var_read_to_cmd_ids[it->second].insert(i);
      }
    }
  }
  return {std::move(output_tensor_id_to_cmd_id), std::move(var_read_to_cmd_ids)};
}

// Walks back from the written tensor through the inputs of the producing commands and marks each
// command reached. The marked ones are those that the write already depends on, the producer
// included.
std::vector<bool> ArithmEngine::VisitGraphFromVariableWrite(
    int tensor_id, const std::vector<int>& output_tensor_id_to_cmd_id) {
  BuildIrContext& b = build_context();
  std::vector<bool> visited(b.ir_.size(), false);
  bool any = false;
  std::vector<int> stack;
  stack.reserve(b.tdata_.size());
  stack.push_back(tensor_id);
  while (!stack.empty()) {
    const int t = stack.back();
    stack.pop_back();
    if (t < 0 || t >= static_cast<int>(output_tensor_id_to_cmd_id.size())) continue;
    const int c = output_tensor_id_to_cmd_id[t];
    // An id without a producer is an input or similar and ends this branch. A command already
    // marked is not expanded again, which keeps shared inputs from being walked twice.
    if (c < 0 || visited[c]) continue;
    visited[c] = true;
    any = true;
    if (const irc::TensorIds* inputs = CommandInputs(b.ir_[c])) {
      for (int in : *inputs) stack.push_back(in);
    }
  }
  // An empty result tells the caller that no command writes the tensor, as for a variable that the
  // formula only reads.
  if (!any) return {};
  return visited;
}

// Makes commands that read the variable's old value run before the command that writes the new
// one. The graph's data dependencies alone do not express this, since reader and writer use
// different tensor ids for the same variable.
void ArithmEngine::AddControlEdgeForOneVariable(
    int var_id, const std::vector<int>& output_tensor_id_to_cmd_id,
    const std::vector<absl::flat_hash_set<int>>& var_read_to_cmd_ids) {
  BuildIrContext& b = build_context();
  const int var_output_tensor_id = b.preptd_.var_inout_pairs_[var_id].tensor_ids_[1];
  VLOG(10) << "RES_APPLY var_output_tensor_id = " << var_output_tensor_id;
  std::vector<bool> cmds_visited =
      VisitGraphFromVariableWrite(var_output_tensor_id, output_tensor_id_to_cmd_id);
  // Without a writer there is nothing to order, and the lookup below would give -1.
  if (cmds_visited.empty()) return;
  const int dst_cmd_id = output_tensor_id_to_cmd_id[var_output_tensor_id];
  for (int c : var_read_to_cmd_ids[var_id]) {
    // Skips readers that the write already waits for through its inputs, and the writer itself.
    // Example: command 0 computes v + 1 and is written to v, command 1 computes v * 2. Both read
    // v, only 0 is marked, so one edge from 1 to 0 is added, although 1 was recorded later.
    if (cmds_visited[c]) continue;
    VLOG(4) << "RES_APPLY AddControlEdgeForOneVariable: Added control edge";
    VLOG(10) << "RES_APPLY src_cmd_id = " << c << " dst_cmd_id = " << dst_cmd_id;
    // Source and destination are positions in ir_. Appending keeps the earlier positions valid,
    // but commands must not be moved or removed after this.
    b.ir_.emplace_back(irc::IrCommandControlEdge{c, dst_cmd_id});
  }
}

void ArithmEngine::AddControlEdges() {
  const absl::flat_hash_map<int, int> tensor_id_to_var_id = CreateTensorIdToVarIdMap();
  // Built once for all variables. The edges added in the loop go to the end of ir_ and produce no
  // tensor, so the lookups stay correct.
  auto maps = CreateToCmdIdsMaps(tensor_id_to_var_id);
  const size_t pairs = build_context().preptd_.var_inout_pairs_.size();
  for (size_t var_id = 0; var_id < pairs; ++var_id) {
    VLOG(10) << "RES_APPLY var_id = " << var_id;
    AddControlEdgeForOneVariable(static_cast<int>(var_id), maps.first, maps.second);
  }
}

// ------------------------------------------------------------------------------------------------
// Handle operations
// ------------------------------------------------------------------------------------------------
TensorHandle TensorHandle::memset(const TensorShape& shape, DataType type) const {
  // The handle only supplies the engine; its own tensor is not read, and the result is a separate
  // new tensor.
  ArithmEngine& e = *data_->engine_;
  TensorData& r = e.AppendRecord("memset", shape, type, true);
  e.build_context().ir_.emplace_back(irc::IrCommandMemset{r.tensor_id_});
  return TensorHandle(&r);
}

TensorHandle TensorHandle::cast(DataType type) const {
  ArithmEngine& e = *data_->engine_;
  // The cast reads the handle's current value, so a cast of a variable or output that the
  // formula has written sees the written value.
  TensorData& v = value();
  const int source_id = v.tensor_id_;
  const DataType source_type = v.dtype_;
  const TensorShape shape = v.shape_;
  TensorData& r = e.AppendRecord("cast", shape, type, true);
  e.build_context().ir_.emplace_back(
      irc::IrCommandCast{irc::TensorIds{source_id}, source_type, r.tensor_id_, type});
  return TensorHandle(&r);
}

// Shared by reshape and broadcast: the target shape is passed to the kernel as a shape tensor in
// the second operand, and is also the shape of the result.
TensorHandle TensorHandle::ShapedNode(const char* record_name, const char* kernel_name,
                                      const TensorShape& shape) const {
  ArithmEngine& e = *data_->engine_;
  TensorHandle shape_record = e.ShapeTensor(record_name, shape);
  return e.SimpleNode({*this, shape_record}, kernel_name, AddTypeSuffix(true), shape, dtype(),
                      dtype());
}

TensorHandle TensorHandle::reshape(const TensorShape& shape) const {
  return ShapedNode("shape", "reshape_", shape);
}

TensorHandle TensorHandle::broadcast(const TensorShape& shape) const {
  return ShapedNode("shape", "broadcast_", shape);
}

// The result is an int32 tensor with five elements, whatever the rank of the input. dtype() is
// passed as the node type but has no effect, because no suffix is added.
TensorHandle TensorHandle::shape_kernel() const {
  return data_->engine_->SimpleNode({*this}, "shape_i32", AddTypeSuffix(false), TensorShape({5}),
                                    dtype(), tensorflow::DT_INT32);
}

// The axis reaches the kernel as a scalar int32 constant in the second operand, not as a parameter
// struct. The suffix still follows the type of the data, and the axis is passed on unchanged.
TensorHandle TensorHandle::reverse(int axis) const {
  ArithmEngine& e = *data_->engine_;
  TensorData& c = e.AppendRecord("const", TensorShape(), tensorflow::DT_INT32, true);
  e.build_context().ir_.emplace_back(irc::IrCommandConstBase<int>{c.tensor_id_, axis});
  return e.SimpleNode({*this, TensorHandle(&c)}, "reverse_", AddTypeSuffix(true), shape(), dtype(),
                      dtype());
}

// The sliced shape is worked out first, because it is needed twice: as the second operand and as
// the shape of the result.
TensorHandle TensorHandle::slice(const absl::InlinedVector<SliceAxis, 5>& axes) const {
  ArithmEngine& e = *data_->engine_;
  MakeSliceParamsResult made = MakeSliceParams(shape(), axes);
  TensorHandle shape_record = e.ShapeTensor("shape", made.shape);
  return e.SimpleNode({*this, shape_record}, "slice", AddTypeSuffix(false), made.shape, dtype(),
                      dtype(), made.params);
}

// The result shape comes with the kernel parameters from one calculation, which keeps the two
// consistent. The input's type selects no suffix here and only sets the type of the result.
TensorHandle TensorHandle::transpose(const absl::InlinedVector<MoveAxis, 5>& moves) const {
  MakeTransposeParamsResult made = MakeTransposeParams(shape(), moves);
  return data_->engine_->SimpleNode({*this}, "transpose", AddTypeSuffix(false), made.shape, dtype(),
                                    dtype(), made.params);
}

TensorHandle TensorHandle::cumprod(const CumprodParams& params) const {
  return data_->engine_->SimpleNode({*this}, "cumprod_fwd_", AddTypeSuffix(true), shape(), dtype(),
                                    dtype(), MakeCumprodParams(shape(), params));
}

// Static, with the engine taken from a, so both handles must belong to the same build. The adjoint
// flags go into the shape calculation as well as the kernel parameters and have to agree there.
TensorHandle TensorHandle::batch_matmul(const TensorHandle& a, const TensorHandle& b, bool adj_a,
                                        bool adj_b) {
  absl::optional<TensorShape> out =
      calc_output_shape::BatchMatmulOutShape(a.shape(), b.shape(), adj_a, adj_b);
  return a.data_->engine_->SimpleNode({a, b}, "batch_gemm", AddTypeSuffix(false),
                                      out ? *out : a.shape(), a.dtype(), a.dtype(),
                                      crvGEMMParams{adj_a, adj_b});
}

TensorHandle TensorHandle::reduce_sum(int axis) const {
  MakeReduceParamsResult made = MakeReduceParams(shape(), axis);
  return data_->engine_->SimpleNode({*this}, "reduce_sum_fwd_", AddTypeSuffix(true), made.shape,
                                    dtype(), dtype(), made.params);
}

// Flattens first, so that axis 0 covers all elements: {2, 3} becomes {6} and is then summed once.
// This adds two nodes to the graph.
TensorHandle TensorHandle::reduce_sum_all_axes() const {
  return reshape(TensorShape({shape().num_elements()})).reduce_sum(0);
}

// Goes through the id overload, so the result takes the shape and type of the handle's present
// value.
TensorHandle TensorHandle::Unary(const char* kernel_name, AddTypeSuffix suffix) const {
  return data_->engine_->SimpleNode({data_->tensor_id_}, kernel_name, suffix, false);
}

// Broadcasts the two operands and takes the kernel type from this one, the left operand. There is
// no conversion of the right operand; a formula that mixes types has to cast first.
TensorHandle TensorHandle::Binary(const TensorHandle& b, const char* kernel_name,
                                  bool bool_output) const {
  return data_->engine_->SimpleNode({data_->tensor_id_, b.data_->tensor_id_}, kernel_name,
                                    AddTypeSuffix(true), bool_output);
}

// Multiplies the value by itself, using the same record for both operands.
TensorHandle TensorHandle::square() const { return Binary(*this, mul_node_name, false); }
TensorHandle TensorHandle::operator-() const { return Unary("neg_fwd_", AddTypeSuffix(true)); }
TensorHandle TensorHandle::operator!() const { return Unary("not_fwd_", AddTypeSuffix(true)); }
TensorHandle TensorHandle::abs() const { return Unary("abs_fwd_", AddTypeSuffix(true)); }
TensorHandle TensorHandle::erf() const { return Unary("erf_fwd_", AddTypeSuffix(true)); }
TensorHandle TensorHandle::gammaln() const { return Unary("gammaln_fwd_", AddTypeSuffix(true)); }
TensorHandle TensorHandle::log1p() const { return Unary("log1p_fwd_", AddTypeSuffix(true)); }
TensorHandle TensorHandle::log() const { return Unary("log_fwd_", AddTypeSuffix(true)); }
TensorHandle TensorHandle::sign() const { return Unary("sign_fwd_", AddTypeSuffix(true)); }
TensorHandle TensorHandle::sqrt() const { return Unary("sqrt_fwd_", AddTypeSuffix(true)); }
TensorHandle TensorHandle::rsqrt() const { return Unary("rsqrt_fwd_", AddTypeSuffix(true)); }
TensorHandle TensorHandle::exp() const { return Unary("exp_fwd_", AddTypeSuffix(true)); }
TensorHandle TensorHandle::floor() const { return Unary("floor_fwd_", AddTypeSuffix(true)); }
TensorHandle TensorHandle::tan() const { return Unary("tan_fwd_", AddTypeSuffix(true)); }
TensorHandle TensorHandle::tanh() const { return Unary("tanh_fwd_", AddTypeSuffix(true)); }
TensorHandle TensorHandle::atan() const { return Unary("atan_fwd_", AddTypeSuffix(true)); }
TensorHandle TensorHandle::isfinite() const { return Unary("isfinite_fwd_", AddTypeSuffix(true)); }
TensorHandle TensorHandle::identity() const { return Unary("identity", AddTypeSuffix(false)); }
TensorHandle TensorHandle::sigmoid() const { return Unary("sigmoid_fwd_", AddTypeSuffix(true)); }

TensorHandle TensorHandle::operator+(const TensorHandle& b) const {
  return Binary(b, add_node_name, false);
}
TensorHandle TensorHandle::operator-(const TensorHandle& b) const {
  return Binary(b, sub_node_name, false);
}
TensorHandle TensorHandle::operator*(const TensorHandle& b) const {
  return Binary(b, mul_node_name, false);
}
TensorHandle TensorHandle::operator/(const TensorHandle& b) const {
  return Binary(b, div_node_name, false);
}
// Overloaded && and || do not short-circuit: both operands are built before the node is recorded.
// The result has the left operand's type.
TensorHandle TensorHandle::operator&&(const TensorHandle& b) const {
  return Binary(b, and_node_name, false);
}
TensorHandle TensorHandle::operator||(const TensorHandle& b) const {
  return Binary(b, or_node_name, false);
}
// The comparisons pass true so that the result is DT_BOOL, while the kernel is still chosen by the
// operand type.
TensorHandle TensorHandle::operator<(const TensorHandle& b) const {
  return Binary(b, ls_node_name, true);
}
TensorHandle TensorHandle::operator>(const TensorHandle& b) const {
  return Binary(b, gt_node_name, true);
}
TensorHandle TensorHandle::operator==(const TensorHandle& b) const {
  return Binary(b, eq_node_name, true);
}
TensorHandle TensorHandle::operator<=(const TensorHandle& b) const {
  return Binary(b, lte_node_name, true);
}
TensorHandle TensorHandle::operator>=(const TensorHandle& b) const {
  return Binary(b, gte_node_name, true);
}
TensorHandle TensorHandle::max(const TensorHandle& a, const TensorHandle& b) {
  return a.Binary(b, max_node_name, false);
}
TensorHandle TensorHandle::min(const TensorHandle& a, const TensorHandle& b) {
  return a.Binary(b, min_node_name, false);
}
TensorHandle TensorHandle::pow(const TensorHandle& a, const TensorHandle& b) {
  return a.Binary(b, pow_node_name, false);
}
// This handle is the condition and goes first, then the value for true and the value for false.
// The three-operand rule in SimpleNode relies on this order to take the type from a.
TensorHandle TensorHandle::select(const TensorHandle& a, const TensorHandle& b) const {
  return data_->engine_->SimpleNode({data_->tensor_id_, a.data_->tensor_id_, b.data_->tensor_id_},
                                    "where_fwd_", AddTypeSuffix(true), false);
}

}  // namespace tensorflow_kvu
