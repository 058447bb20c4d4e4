// The expression engine: device kernels written as formulas over TensorHandle values.
//
// A formula builder declares its inputs and outputs, combines handles with operators and
// functions and assigns results to its outputs. Nothing is computed while it runs: every
// declaration and operator appends a value record (TensorData), descriptors for tensor
// preparation and commands of a small IR (add_ir_to_graph::IrCommand) to the per-build state
// (BuildIrContext). A record's tensor id is its position in that state; commands name tensors
// by id.
#ifndef KAVERO_DEVICE_KERNELS_KVU_ARITHM_ENGINE_H_
#define KAVERO_DEVICE_KERNELS_KVU_ARITHM_ENGINE_H_

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "absl/types/optional.h"
#include "corvane/corvane.h"
#include "corvane_helpers/add_ir_to_graph.h"
#include "corvane_helpers/basic_types.h"
#include "corvane_helpers/graph.h"
#include "corvane_helpers/graph_builder/graph_build_context.h"
#include "corvane_helpers/tensor.h"
#include "kavero_device/helpers/graph_builder/prepare_tensors.h"
#include "kavero_device/kernels/kvu_axis_helpers.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/framework/types.pb.h"
#include "tensorflow/core/platform/refcount.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {

// The descriptor lists that tell tensor preparation what each tensor id becomes.
namespace arithm_prep = corvane_helpers::graph_builder::prepare_tensors;

class ArithmEngine;
class TensorHandle;

struct AddTypeSuffixTag {};
using AddTypeSuffix = corvane_helpers::StrongType<bool, AddTypeSuffixTag>;

// One value record of a formula.
struct TensorData {
  TensorData(const char* name, ArithmEngine* engine, int tensor_id)
      : name_(name), assigned_tensor_id_(tensor_id), engine_(engine), tensor_id_(tensor_id) {}

  // Whether the formula has given this variable or output a value of its own.
  bool hasAssignment() const;
  // One "<prefix><field> = <value>" line per field.
  std::string DebugString(const std::string& prefix) const;

  const char* name_;
  tensorflow::TensorShape shape_;
  tensorflow::DataType dtype_ = tensorflow::DT_INVALID;
  bool initialized_ = false;
  int var_inout_pairs_id_ = -1;
  bool is_variable_ = false;
  // A node output that no later simple command reads: it may be written straight into the
  // variable or output that takes it.
  bool can_be_aliased_ = false;
  int assigned_tensor_id_;
  int output_id_ = -1;
  int new_tensors_id_ = -1;
  int device_shape_tensor_id_ = -1;
  // An output without elements (SetEmptyOutput): set without nodes, as the placeholder at
  // `empty_position_` of the build context.
  bool empty_output_ = false;
  size_t empty_position_ = 0;
  ArithmEngine* engine_;
  int tensor_id_;
};

// The per-build state; exists only while one graph build of the engine runs.
struct BuildIrContext {
  using OutputList = absl::InlinedVector<std::reference_wrapper<corvane_helpers::tensor>, 4>;
  struct BuildError {
    std::string message;
    crvStatus status;
  };

  // The state's counters and lists, one labelled line or block each, for the verbose log.
  std::string DebugString(const std::string& prefix) const;

  BuildIrContext(tensorflow::OpKernelContext* op_ctx, corvane_helpers::graph* g,
                 OutputList* outputs, const std::vector<int>* output_indices)
      : op_context(op_ctx), graph(g), output_list(outputs), output_indices(output_indices) {}

  tensorflow::OpKernelContext* op_context;
  corvane_helpers::graph* graph;
  OutputList* output_list;
  const std::vector<int>* output_indices;
  std::deque<absl::optional<tensorflow::core::ScopedUnref>> scoped_unrefs;
  std::deque<TensorData> tdata_;  // never moves its records: handles point into it
  arithm_prep::PrepareTensorsData preptd_;
  absl::InlinedVector<TensorData*, 4> outputs_;
  std::vector<corvane_helpers::graph_builder::add_ir_to_graph::IrCommand> ir_;
  absl::optional<BuildError> build_error;
  tensorflow::Status build_status;
  int empty_tensor_id_ = -1;
  bool zero_sized_tensor_handled_ = false;
  int crv_id_ = 0;
  int out_id_ = 0;
};

// A value of a formula: a pointer to one record of the engine. Valid only during its build.
class TensorHandle {
 public:
  TensorHandle() = default;
  explicit TensorHandle(TensorData* data) : data_(data) {}
  TensorHandle(const TensorHandle&) = default;

  // The record whose value this handle's record currently holds.
  TensorData& value() const;
  tensorflow::DataType dtype() const { return data_->dtype_; }
  const tensorflow::TensorShape& shape() const { return data_->shape_; }
  TensorData* data() const { return data_; }

  // Writing a variable or an output records the write; any other handle is rebound.
  TensorHandle& operator=(const TensorHandle& src);

  // Marks `shape` (a new device tensor) as the device-side shape of this output.
  void AddDeviceShapeTensor(const TensorHandle& shape);
  void SetMemorySection(std::shared_ptr<corvane_helpers::memory_section> section);

  // Structural operations.
  TensorHandle memset(const tensorflow::TensorShape& shape, tensorflow::DataType type) const;
  TensorHandle cast(tensorflow::DataType type) const;
  TensorHandle reshape(const tensorflow::TensorShape& shape) const;
  TensorHandle broadcast(const tensorflow::TensorShape& shape) const;
  TensorHandle shape_kernel() const;
  // Reverses along one runtime axis (0 is the innermost dimension), passed to the node as it
  // is: a negative or out-of-rank axis fails the node when it runs.
  TensorHandle reverse(int axis) const;
  TensorHandle slice(const absl::InlinedVector<SliceAxis, 5>& axes) const;
  TensorHandle transpose(const absl::InlinedVector<MoveAxis, 5>& moves) const;
  TensorHandle cumprod(const CumprodParams& params) const;
  static TensorHandle batch_matmul(const TensorHandle& a, const TensorHandle& b, bool adj_a,
                                   bool adj_b);
  TensorHandle reduce_sum(int axis) const;
  TensorHandle reduce_sum_all_axes() const;

  // Elementwise operations.
  TensorHandle square() const;
  TensorHandle operator-() const;
  TensorHandle operator!() const;
  TensorHandle abs() const;
  TensorHandle erf() const;
  TensorHandle gammaln() const;
  TensorHandle log1p() const;
  TensorHandle log() const;
  TensorHandle sign() const;
  TensorHandle sqrt() const;
  TensorHandle rsqrt() const;
  TensorHandle exp() const;
  TensorHandle floor() const;
  TensorHandle tan() const;
  TensorHandle tanh() const;
  TensorHandle atan() const;
  TensorHandle isfinite() const;
  TensorHandle identity() const;
  TensorHandle sigmoid() const;
  TensorHandle operator+(const TensorHandle& b) const;
  TensorHandle operator-(const TensorHandle& b) const;
  TensorHandle operator*(const TensorHandle& b) const;
  TensorHandle operator/(const TensorHandle& b) const;
  TensorHandle operator&&(const TensorHandle& b) const;
  TensorHandle operator||(const TensorHandle& b) const;
  TensorHandle operator<(const TensorHandle& b) const;
  TensorHandle operator>(const TensorHandle& b) const;
  TensorHandle operator==(const TensorHandle& b) const;
  TensorHandle operator<=(const TensorHandle& b) const;
  TensorHandle operator>=(const TensorHandle& b) const;
  static TensorHandle max(const TensorHandle& a, const TensorHandle& b);
  static TensorHandle min(const TensorHandle& a, const TensorHandle& b);
  static TensorHandle pow(const TensorHandle& a, const TensorHandle& b);
  TensorHandle select(const TensorHandle& a, const TensorHandle& b) const;

  // Kernel names of the two-operand operators, from the helper library's op-type table.
  static const char* add_node_name;
  static const char* sub_node_name;
  static const char* mul_node_name;
  static const char* div_node_name;
  static const char* max_node_name;
  static const char* min_node_name;
  static const char* pow_node_name;
  static const char* ls_node_name;
  static const char* gt_node_name;
  static const char* eq_node_name;
  static const char* and_node_name;
  static const char* or_node_name;
  static const char* lte_node_name;
  static const char* gte_node_name;

 private:
  TensorHandle Unary(const char* kernel_name, AddTypeSuffix suffix) const;
  TensorHandle Binary(const TensorHandle& b, const char* kernel_name, bool bool_output) const;
  TensorHandle ShapedNode(const char* record_name, const char* kernel_name,
                          const tensorflow::TensorShape& shape) const;

  TensorData* data_ = nullptr;
};

// The base of expression kernels: the per-build state, every operation that records values
// and commands into it, and the graph generation from them. A kernel writes BuildFormula.
class ArithmEngine : public KaveroKernel {
 public:
  struct OneOutputTraits {};
  struct FewOutputsTraits {};

  explicit ArithmEngine(tensorflow::OpKernelConstruction* construction);
  ~ArithmEngine() override;

  // Records the formula and turns it into nodes of `graph`; the kernel's inputs are the first
  // tensors of its build context. On success `outputs` holds one tensor per registered output
  // (each followed by its device shape tensor when it has one).
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

  // The formula builder: declares, combines and assigns handles.
  virtual void BuildFormula() = 0;

  BuildIrContext& build_context() { return *build_ctx_; }
  bool has_build_context() const { return build_ctx_.has_value(); }

  // Creates a fresh per-build state bound to the call's arguments, first destroying one left
  // from an earlier build.
  void StartBuild(tensorflow::OpKernelContext* op_ctx, corvane_helpers::graph* g,
                  BuildIrContext::OutputList* outputs, const std::vector<int>* output_indices);
  void EndBuild();

  // Declaring tensors.
  using Binder = void (ArithmEngine::*)(const char*, TensorData&, arithm_prep::PrepareTensorsData&);
  TensorHandle NamedTensor(const char* name, Binder binder);
  void AddTensorInput(const char* name, TensorData& record, arithm_prep::PrepareTensorsData&);
  void AddScalarInput(const char* name, TensorData& record, arithm_prep::PrepareTensorsData&);
  void AddVariableInput(const char* name, TensorData& record, arithm_prep::PrepareTensorsData&);
  void RegisterOutput(const char* name, TensorData& record, arithm_prep::PrepareTensorsData&);
  // Declares the registered output `output` to have `shape`, which holds no elements: no node
  // writes it, the formula never assigns it, and its neighbours are built as usual.
  void SetEmptyOutput(const TensorHandle& output, const tensorflow::TensorShape& shape,
                      tensorflow::DataType type);
  TensorHandle NullTensor();
  // An int32 constant of `values` (the only type its 32-bit values describe).
  TensorHandle VectorConstTensor(const char* name, const tensorflow::TensorShape& shape,
                                 tensorflow::DataType type, std::vector<int> values);
  TensorHandle ShapeTensor(const char* name, const tensorflow::TensorShape& shape);
  template <typename T>
  TensorHandle Constant(tensorflow::DataType type, const tensorflow::TensorShape& shape, T value);
  void FailUnsupportedIndicesType(tensorflow::DataType type);

  // Recording nodes.
  TensorHandle SimpleNode(const absl::InlinedVector<int, 2>& operands, const char* kernel_name,
                          AddTypeSuffix suffix, bool bool_output);
  TensorHandle SimpleNode(const absl::InlinedVector<TensorHandle, 2>& operands,
                          const char* kernel_name, AddTypeSuffix suffix,
                          const tensorflow::TensorShape& shape, tensorflow::DataType node_type,
                          tensorflow::DataType output_type);
  template <typename Params>
  TensorHandle SimpleNode(const absl::InlinedVector<TensorHandle, 2>& operands,
                          const char* kernel_name, AddTypeSuffix suffix,
                          const tensorflow::TensorShape& shape, tensorflow::DataType node_type,
                          tensorflow::DataType output_type, const Params& params) {
    const Params* stored = CrvContext().StoreParams(params);
    return SimpleNodeInternal(OneOutputTraits{}, HandlesToIds(operands), kernel_name, suffix, shape,
                              node_type, output_type, stored, sizeof(Params));
  }
  TensorHandle SimpleNodeInternal(OneOutputTraits, const absl::InlinedVector<int, 2>& operands,
                                  const char* kernel_name, AddTypeSuffix suffix,
                                  const tensorflow::TensorShape& shape,
                                  tensorflow::DataType node_type, tensorflow::DataType output_type,
                                  const void* params, unsigned params_size);
  absl::InlinedVector<TensorHandle, 2> SimpleNodeInternal(
      FewOutputsTraits, const absl::InlinedVector<int, 2>& operands, const char* kernel_name,
      AddTypeSuffix suffix,
      const absl::InlinedVector<std::reference_wrapper<const tensorflow::TensorShape>, 2>& shapes,
      tensorflow::DataType node_type, const absl::InlinedVector<tensorflow::DataType, 2>& types,
      const void* params, unsigned params_size);
  // A copy of `target` whose elements at the index tuples `indices` ([K, rank], int32) are
  // replaced by `updates` ([K]); the caller gives the result back to the target's handle.
  TensorHandle ScatterNdUpdate(const TensorHandle& target, const TensorHandle& indices,
                               const TensorHandle& updates,
                               const tensorflow::TensorShape& output_shape);
  static absl::InlinedVector<int, 2> HandlesToIds(
      const absl::InlinedVector<TensorHandle, 2>& handles);

  // Graph generation steps over the recorded state (in this order after the formula builder):
  // every variable or output that the formula assigned either takes its value's tensor
  // (aliasing) or gets a "memcpy" command from it.
  void ResolveAliases();
  // Allocates the TensorFlow outputs and describes them for tensor preparation.
  void ProcessOutputs();
  // Orders every command that reads a variable's old value before the command that writes the
  // variable's new value in place.
  void AddControlEdges();
  absl::flat_hash_map<int, int> CreateTensorIdToVarIdMap();
  std::pair<std::vector<int>, std::vector<absl::flat_hash_set<int>>> CreateToCmdIdsMaps(
      const absl::flat_hash_map<int, int>& tensor_id_to_var_id);
  void AddControlEdgeForOneVariable(
      int var_id, const std::vector<int>& output_tensor_id_to_cmd_id,
      const std::vector<absl::flat_hash_set<int>>& var_read_to_cmd_ids);
  // The commands that the write of `tensor_id` depends on (itself included); empty when no
  // command writes it.
  std::vector<bool> VisitGraphFromVariableWrite(int tensor_id,
                                                const std::vector<int>& output_tensor_id_to_cmd_id);

  // Makes `record` (id k) the resource variable whose tensor is `var`: record k+1 becomes its
  // current value and a pair descriptor {handle_name, var, {k+1, k}} is added.
  void BindVariableTensor(TensorData& record, const tensorflow::Tensor& var,
                          const std::string& handle_name);

  // Fails the op when the value behind `h` is not initialised.
  void AssertInitialized(const TensorHandle& h);

  // Appends a record (tensor id = its position); with `new_tensor` it also gets a new-tensor
  // descriptor.
  TensorData& AppendRecord(const char* name, const tensorflow::TensorShape& shape,
                           tensorflow::DataType type, bool new_tensor);

 private:
  std::string KernelName(const char* kernel_name, AddTypeSuffix suffix,
                         tensorflow::DataType node_type);
  void TakeOperands(const absl::InlinedVector<int, 2>& operands,
                    corvane_helpers::graph_builder::add_ir_to_graph::TensorIds* inputs);

  bool StatusCheck();

  absl::optional<BuildIrContext> build_ctx_;
  tensorflow::TensorShape scalar_shape_;
  tensorflow::TensorShape five_shape_;
};

extern template TensorHandle ArithmEngine::Constant<float>(tensorflow::DataType,
                                                           const tensorflow::TensorShape&, float);
extern template TensorHandle ArithmEngine::Constant<int>(tensorflow::DataType,
                                                         const tensorflow::TensorShape&, int);

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_KVU_ARITHM_ENGINE_H_
