/*
 * Checks the expression engine by inspecting what a formula records, by launching recorded
 * commands on the accelerator against plain host loops, and by running complete graph builds.
 * FormulaEngine takes its formula from the test, InputsContext wraps the call's tensors, and Bind
 * joins both with the graph. Record then runs the formula and leaves the build state open, so a
 * test can read it, apply ResolveAliases and AddControlEdges in that order, or hand it to Launch.
 * Whole builds use Bind alone, because AddNodeToCorvaneGraph starts and ends its own state. The
 * literal ids are positions in tdata_ and ir_, so one more declaration or operator in a formula
 * shifts the numbers after it.
 */
#include "kavero_device/kernels/kvu_arithm_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvane/index_params.h"
#include "corvane_helpers/device.h"
#include "corvane_helpers/graph.h"
#include "gtest/gtest.h"
#include "kavero_device/helpers/kavero_memory_pool.h"
#include "kavero_device/helpers/process_device_testing.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "platform/helpers/testing/graph_run_testing.h"
#include "tensorflow/core/common_runtime/dma_helper.h"
#include "tensorflow/core/framework/device_attributes.pb.h"
#include "tensorflow/core/framework/device_base.h"
#include "tensorflow/core/framework/node_properties.h"
#include "tensorflow/core/framework/op_def.pb.h"
#include "tensorflow/core/framework/resource_mgr.h"
#include "tensorflow/core/framework/resource_var.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/platform/env.h"
#include "tensorflow/core/public/version.h"

namespace tensorflow_kvu {
namespace {

namespace irc = corvane_helpers::graph_builder::add_ir_to_graph;
using tensorflow::DataType;
using tensorflow::Tensor;
using tensorflow::TensorShape;

// A device whose host allocator serves TensorFlow output allocations.
class HostDevice : public tensorflow::DeviceBase {
 public:
  HostDevice() : DeviceBase(tensorflow::Env::Default()) {}
  // The requested attributes are ignored, so outputs allocated through the op context land in
  // plain host memory. The tests take those outputs' shapes from the context and their values from
  // the graph run.
  tensorflow::Allocator* GetAllocator(tensorflow::AllocatorAttributes) override {
    return tensorflow::cpu_allocator();
  }
  const tensorflow::DeviceAttributes& attributes() const override { return attributes_; }
  const std::string& name() const override { return attributes_.name(); }

 private:
  // MakeResourceHandle stores this device name in the variable handles, and TensorFlow's resource
  // lookup compares it with the name of the op's device. Both come from TestDevice(), so they
  // agree.
  tensorflow::DeviceAttributes attributes_ = [] {
    tensorflow::DeviceAttributes a;
    a.set_name("/job:localhost/replica:0/task:0/device:KVU:0");
    a.set_device_type("KVU");
    return a;
  }();
};

// One device serves the whole process and is deliberately not deleted: constructions, contexts and
// handles refer to it, and a static object could be destroyed at exit before its last user.
HostDevice& TestDevice() {
  static HostDevice* device = new HostDevice;
  return *device;
}

// The construction of a kernel node "formula" with four inputs and four float outputs. It owns
// everything the construction and the kernel made from it point to (the kernel keeps the op
// definition through its node properties), so it must outlive that kernel.
struct FormulaConstruction {
  FormulaConstruction() {
    op_def.set_name("TestFormula");
    node_def.set_name("formula");
    node_def.set_op("TestFormula");
    // Input i is named "producer:<i>". The name reaches error messages: a failure on the second
    // input reports "producer:1".
    for (int i = 0; i < 4; ++i) node_def.add_input("producer:" + std::to_string(i));
    // Declared types are float for all four slots, although some tests pass bool or resource
    // tensors. The output half matters when outputs are allocated, since
    // OpKernelContext::allocate_output takes the element type from the kernel, not from the
    // formula.
    const tensorflow::DataTypeVector types(4, tensorflow::DT_FLOAT);
    // NodeProperties copies the node definition but keeps just the address of the op definition.
    // The names and inputs therefore have to be filled in before this point, and op_def must stay
    // where it is.
    auto props =
        std::make_shared<const tensorflow::NodeProperties>(&op_def, node_def, types, types);
    construction.reset(new tensorflow::OpKernelConstruction(
        tensorflow::DeviceType("KVU"), &TestDevice(), tensorflow::cpu_allocator(), nullptr, nullptr,
        props, memory_types, memory_types, TF_GRAPH_DEF_VERSION, &status));
  }
  tensorflow::OpDef op_def;
  tensorflow::NodeDef node_def;
  const tensorflow::MemoryTypeVector memory_types =
      tensorflow::MemoryTypeVector(4, tensorflow::DEVICE_MEMORY);
  tensorflow::Status status;
  // Declared last so that it is destroyed first: it holds a pointer to `status` and views of
  // `memory_types`.
  std::unique_ptr<tensorflow::OpKernelConstruction> construction;
};

// An engine whose formula is given by the test.
// The construction comes first among the bases, so it is made before and destroyed after the
// engine.
class FormulaEngine : private FormulaConstruction, public ArithmEngine {
 public:
  FormulaEngine() : ArithmEngine(construction.get()) {}
  // Must be set before the build starts, because calling an empty std::function throws. Lambdas
  // that capture by reference need their captured variables alive until the formula has run.
  std::function<void(FormulaEngine&)> formula;
  void BuildFormula() override { formula(*this); }

  // Declarations bind by order, not by name: the n-th input declared takes the n-th tensor of the
  // call, and the n-th Out takes output n. The name is a label for records and messages.
  TensorHandle In(const char* name) { return NamedTensor(name, &ArithmEngine::AddTensorInput); }
  TensorHandle Scalar(const char* name) { return NamedTensor(name, &ArithmEngine::AddScalarInput); }
  TensorHandle Out(const char* name) { return NamedTensor(name, &ArithmEngine::RegisterOutput); }
  // A resource variable over `var`, bound as the next kernel input.
  TensorHandle Var(const char* name, const Tensor& var) {
    // The reference stays good while BindVariableTensor appends the value record k+1, because
    // tdata_ is a deque and appending to a deque does not move its elements. The variable's tensor
    // is passed in directly, so no resource manager is needed here.
    TensorData& r = AppendRecord(name, TensorShape(), tensorflow::DT_INVALID, false);
    // The variable uses up one kernel input. Without this step the next In would bind to the
    // variable's own slot; with it, a variable declared first leaves input 1 for the following
    // declaration. Tests therefore pass a resource tensor in that position as a filler.
    build_context().crv_id_++;
    BindVariableTensor(r, var, std::string(name) + "/handle");
    return TensorHandle(&r);
  }
  TensorData& Rec(int id) { return build_context().tdata_[id]; }
  // This is the live command vector. ResolveAliases and AddControlEdges can append to it, which
  // may move its elements, so a reference to a command must be fetched again after those steps.
  const std::vector<irc::IrCommand>& Ir() { return build_context().ir_; }
};

// One call of a formula kernel: its inputs and four outputs.
struct InputsContext {
  InputsContext(tensorflow::OpKernel* kernel, std::vector<Tensor> in) : tensors(std::move(in)) {
    // The values point at the elements of `tensors`, so this runs after the move into the member,
    // and the vector must not be resized later.
    for (Tensor& t : tensors) values.emplace_back(&t);
    params.op_kernel = kernel;
    params.device = &TestDevice();
    params.inputs = &values;
    params.output_attr_array = output_attrs;
    ctx.reset(new tensorflow::OpKernelContext(&params, 4));
  }
  tensorflow::AllocatorAttributes output_attrs[4];
  std::vector<Tensor> tensors;
  tensorflow::gtl::InlinedVector<tensorflow::TensorValue, 4> values;
  // The context keeps a pointer to these parameters instead of a copy. That is why a test can
  // still set `resource_manager` after Bind and have the kernel see it. Being declared before
  // `ctx`, they also outlive it.
  tensorflow::OpKernelContext::Params params;
  std::unique_ptr<tensorflow::OpKernelContext> ctx;
};

template <typename T>
Tensor MakeTensor(const TensorShape& shape, const std::vector<T>& values) {
  // `values` must hold as many elements as `shape`, in row-major order; the copy does not check
  // the count.
  Tensor t(tensorflow::DataTypeToEnum<T>::value, shape);
  std::copy(values.begin(), values.end(), t.flat<T>().data());
  return t;
}

// Valid for commands with a single output id. Nodes with several outputs, casts, constants and
// control edges are other alternatives of the variant, and absl::get fails on them instead of
// returning something wrong.
const irc::IrCommandSimpleBase<int>& Simple(const irc::IrCommand& c) {
  return absl::get<irc::IrCommandSimpleBase<int>>(c);
}

// A graph on the process's accelerator device with the kernel's graph-build context.
class ArithmEngineTest : public ::testing::Test {
 protected:
  // Tests that loop over cases call this again to get an empty graph for each case, since a graph
  // is compiled and launched once. A failed assertion here returns from SetUp alone, so such a
  // loop carries on after it.
  void SetUp() override {
    ASSERT_TRUE(tensorflow_kvu::testing::AcquireProcessDevice(&device_));
    auto g = corvane_helpers::graph::create(
        *device_, ::testing::UnitTest::GetInstance()->current_test_info()->name(),
        corvane_helpers::EagerModeT(false), false);
    ASSERT_TRUE(g.ok()) << g.error().message;
    graph_ = std::move(*g);
  }

  // Gives the kernel a build context on this test's graph, with the call's inputs as its first
  // tensors (as the runtime does before it asks the kernel for its nodes).
  void Bind(FormulaEngine& engine, std::vector<Tensor> inputs) {
    // Replaces the previous call's context, so at most one call is bound at a time. No build state
    // is created yet, which lets a test set the resource manager or create input tensors before
    // the formula runs.
    op_.reset(new InputsContext(&engine, std::move(inputs)));
    crv_ctx_ = &engine.ResetCrvContext(*graph_, groups_,
                                       corvane_helpers::graph_builder::CompilationPass::static_pass,
                                       nullptr, names_, nullptr);
  }

  // Runs the formula builder of `engine` over `inputs`; the build state stays for inspection.
  void Record(FormulaEngine& engine, std::vector<Tensor> inputs) {
    // Stops after the formula: no aliasing, copies or control edges have been worked out, so ir_
    // holds exactly the commands the operators recorded. The build state is not ended, and handles
    // saved by a test stay usable while it lasts.
    Bind(engine, std::move(inputs));
    engine.StartBuild(op_->ctx.get(), graph_.get(), &outputs_, &indices_);
    engine.BuildFormula();
  }

  // Turns the recorded commands into nodes, launches them once and returns the values of the
  // kernel outputs. Tensors are made here from the descriptor lists: inputs and output values
  // come with the launch, the rest live in the workspace.
  std::vector<Tensor> Launch(FormulaEngine& engine) {
    BuildIrContext& b = engine.build_context();
    std::vector<Tensor> results;
    EXPECT_TRUE(b.op_context->status().ok()) << b.op_context->status();
    EXPECT_TRUE(b.build_status.ok()) << b.build_status;
    EXPECT_FALSE(b.build_error.has_value());
    // Maps tensor id to device tensor for add_to_graph; an id that gets no tensor stays null. The
    // loops below cover inputs, new tensors, shape tensors and output values, so formulas given to
    // Launch must do without variable pairs, null tensors and vector constants.
    std::vector<corvane_helpers::tensor*> tensors(b.tdata_.size(), nullptr);
    auto make = [&](const TensorShape& shape, DataType type, bool persistent,
                    crvTensorType kind) -> corvane_helpers::tensor* {
      corvane_helpers::tensor_builder_base desc = TensorBuilderFromTf(shape, type);
      desc.persistent_ = persistent;
      desc.tensor_type_ = kind;
      auto t = crv_ctx_->create_tensor(desc);
      EXPECT_TRUE(t.ok()) << t.error().message;
      return t.ok() ? &t->get() : nullptr;
    };
    std::vector<bool> is_output_value(b.tdata_.size(), false);
    // Marks the record holding each output's value, not the output's own record. For `out = x + y`
    // with output 2 and sum 4, id 4 becomes persistent, so its contents can be read after the
    // launch; other new tensors stay in the workspace.
    for (TensorData* o : b.outputs_) is_output_value[o->assigned_tensor_id_] = true;
    std::map<corvane_helpers::tensor*, const Tensor*> inputs;
    for (const auto& e : b.preptd_.existing_tensors_) {
      tensors[e.tensor_id_] =
          make(b.tdata_[e.tensor_id_].shape_, b.tdata_[e.tensor_id_].dtype_, true, DATA_TENSOR);
      // crv_id_ is the position among the kernel's inputs, while tensor_id_ is the position among
      // the records. They differ as soon as something other than an input is declared in between.
      inputs[tensors[e.tensor_id_]] = &op_->tensors[e.crv_id_];
    }
    for (const auto& n : b.preptd_.new_tensors_) {
      tensors[n.tensor_id_] = make(n.shape_, n.dtype_, is_output_value[n.tensor_id_], DATA_TENSOR);
    }
    for (const auto& s : b.preptd_.shape_tensors_) {
      tensors[s.tensor_id_] = make(s.shape_, tensorflow::DT_INT32, false, SHAPE_TENSOR);
    }
    // Must come after the three loops above. An output that ResolveAliases gave a copy is assigned
    // to its own id, which has no new-tensor descriptor, so its tensor is made here. The null
    // check keeps the tensor already made when an output takes a computed value or an input, or
    // when two outputs share one.
    for (TensorData* o : b.outputs_) {
      if (tensors[o->assigned_tensor_id_] == nullptr) {
        tensors[o->assigned_tensor_id_] = make(o->shape_, o->dtype_, true, DATA_TENSOR);
      }
    }
    auto error = irc::add_to_graph(*crv_ctx_, *graph_, b.ir_, tensors);
    EXPECT_FALSE(error) << error->message;
    if (error) return results;
    std::vector<std::pair<corvane_helpers::tensor*, Tensor>> outs;
    for (TensorData* o : b.outputs_) {
      outs.emplace_back(tensors[o->assigned_tensor_id_], Tensor(o->dtype_, o->shape_));
    }
    return RunGraph(inputs, outs);
  }

  // Compiles the graph, launches it once with the given inputs and returns the outputs, each
  // read into a copy of the tensor given with it; `same_memory_as` as in RunGraph.
  std::vector<Tensor> RunGraph(
      const std::map<corvane_helpers::tensor*, const Tensor*>& inputs,
      const std::vector<std::pair<corvane_helpers::tensor*, Tensor>>& outputs,
      const std::map<corvane_helpers::tensor*, corvane_helpers::tensor*>& same_memory_as = {}) {
    corvane_helpers::testing::TensorBytes bytes;
    for (const auto& in : inputs) {
      const auto data = in.second->tensor_data();
      bytes[in.first].assign(data.begin(), data.end());
    }
    std::vector<corvane_helpers::tensor*> out_tensors;
    for (const auto& o : outputs) out_tensors.push_back(o.first);
    const auto got =
        corvane_helpers::testing::RunGraph(*device_, *graph_, bytes, out_tensors, same_memory_as);
    std::vector<Tensor> results;
    for (size_t i = 0; i < outputs.size(); ++i) {
      Tensor out(outputs[i].second.dtype(), outputs[i].second.shape());
      // Compared before the copy so that a wrong size can't overrun `out`. ASSERT macros need a
      // void function, so this reports the failure and returns an empty list, which the callers'
      // check of the result count then catches.
      if (got[i].size() != out.TotalBytes()) {
        ADD_FAILURE() << "output " << i << ": " << got[i].size() << " bytes for " << out.shape();
        return {};
      }
      // A tensor without elements may have a null buffer, and memcpy must not be given null even
      // for zero bytes.
      if (!got[i].empty())
        std::memcpy(tensorflow::DMAHelper::base(&out), got[i].data(), got[i].size());
      results.push_back(out);
    }
    return results;
  }

  std::shared_ptr<corvane_helpers::device> device_;
  // Declared after `device_`, so the graph is destroyed while its device is still held.
  std::unique_ptr<corvane_helpers::graph> graph_;
  corvane_helpers::graph_builder::graph_build_context::InplaceGroupMap groups_;
  corvane_helpers::graph_builder::graph_build_context::TensorsNameMap names_{"Formula_1"};
  corvane_helpers::graph_builder::graph_build_context* crv_ctx_ = nullptr;
  std::unique_ptr<InputsContext> op_;
  BuildIrContext::OutputList outputs_;
  // One element with the value 0, not an empty list: output 0 is listed as an output index for
  // tests that don't pass their own.
  std::vector<int> indices_{0};
};

// ------------------------------------------------------------------------------------------------
// Recording
// ------------------------------------------------------------------------------------------------
TEST_F(ArithmEngineTest, OutputAssignmentRecordsTheBroadcastSum) {
  FormulaEngine e;
  e.formula = [](FormulaEngine& f) {
    TensorHandle x = f.In("x");
    TensorHandle y = f.In("y");
    TensorHandle out = f.Out("out");
    EXPECT_FALSE(out.data()->hasAssignment());
    out = x + y;
  };
  Record(e, {Tensor(tensorflow::DT_FLOAT, TensorShape({3, 1})),
             Tensor(tensorflow::DT_FLOAT, TensorShape({4}))});
  BuildIrContext& b = e.build_context();
  // 0 x, 1 y, 2 out, 3 empty, 4 the sum.
  ASSERT_EQ(b.tdata_.size(), 5u);
  // The first declared output also appends the "empty" placeholder, which stands for "no value
  // yet" and is shared by later outputs. This is why the sum gets id 4 and not 3.
  EXPECT_EQ(b.empty_tensor_id_, 3);
  EXPECT_STREQ(e.Rec(3).name_, "empty");
  TensorData& out = e.Rec(2);
  EXPECT_EQ(out.output_id_, 0);
  EXPECT_EQ(out.assigned_tensor_id_, 4);
  // The output was declared without a shape or type and takes both from the assigned value: [3, 1]
  // and [4] broadcast to [3, 4].
  EXPECT_EQ(out.shape_, TensorShape({3, 4}));
  EXPECT_EQ(out.dtype_, tensorflow::DT_FLOAT);
  EXPECT_TRUE(out.hasAssignment());
  EXPECT_TRUE(e.Rec(4).can_be_aliased_);
  ASSERT_EQ(e.Ir().size(), 1u);
  const auto& add = Simple(e.Ir()[0]);
  EXPECT_EQ(add.inputs, (irc::TensorIds{0, 1}));
  EXPECT_EQ(add.outputs, 4);
  EXPECT_EQ(add.kernel_name, std::string(TensorHandle::add_node_name) + "f32");
  ASSERT_EQ(b.preptd_.existing_tensors_.size(), 2u);
  EXPECT_EQ(b.preptd_.existing_tensors_[1].crv_id_, 1);
  EXPECT_EQ(b.preptd_.existing_tensors_[1].tensor_id_, 1);
  ASSERT_EQ(b.preptd_.new_tensors_.size(), 1u);
  EXPECT_EQ(e.Rec(4).new_tensors_id_, 0);
}

TEST_F(ArithmEngineTest, RecordDebugTextListsEveryField) {
  FormulaEngine e;
  e.formula = [](FormulaEngine& f) {
    TensorHandle x = f.In("x");
    TensorHandle out = f.Out("out");
    out = -x;
    // The records are x (0), the output (1), the empty placeholder (2) and the negation (3), hence
    // the assigned id of 3. The output itself has no new-tensor descriptor, so that id stays -1.
    EXPECT_EQ(out.data()->DebugString("P "),
              "P name_ = out\nP shape_ = [2]\nP dtype_ = float\nP var_inout_pairs_id_ = -1\n"
              "P is_variable_ = 0\nP can_be_aliased_ = 0\nP assigned_tensor_id_ = 3\n"
              "P output_id_ = 0\nP new_tensors_id_ = -1\nP device_shape_tensor_id_ = -1\n"
              "P tensor_id_ = 1\n");
    const std::string text = f.build_context().DebugString("P");
    EXPECT_EQ(text.find("P BuildIrContext:\n"), 0u);
    EXPECT_NE(text.find("P  crv_id_ = 1\n"), std::string::npos);
    EXPECT_NE(text.find("P  empty_tensor_id_ = 2\n"), std::string::npos);
  };
  Record(e, {Tensor(tensorflow::DT_FLOAT, TensorShape({2}))});
}

TEST_F(ArithmEngineTest, OperatorsRecordTheirKernelsOperandsAndTypes) {
  FormulaEngine e;
  e.formula = [](FormulaEngine& f) {
    TensorHandle x = f.In("x");
    TensorHandle y = f.In("y");
    TensorHandle c = f.In("c");
    TensorHandle tmp = x;  // an ordinary handle: assignment only rebinds it
    tmp = y;
    EXPECT_EQ(tmp.data()->tensor_id_, 1);
    // Operators record when they are called, so dropping the result still leaves a command. The
    // two handle assignments above record nothing, which is why this comparison is command 0.
    x < y;                    // cmd 0
    x.square();               // cmd 1
    x.identity();             // cmd 2
    x.isfinite();             // cmd 3
    c.select(x, y);           // cmd 4
    x.shape_kernel();         // cmd 5
    TensorHandle::max(x, y);  // cmd 6
  };
  Record(e, {Tensor(tensorflow::DT_FLOAT, TensorShape({3, 1})),
             Tensor(tensorflow::DT_FLOAT, TensorShape({4})),
             Tensor(tensorflow::DT_BOOL, TensorShape({2, 1, 1}))});
  ASSERT_EQ(e.Ir().size(), 7u);
  // A square is recorded as x multiplied by itself, hence the inputs {0, 0}. isfinite yields
  // floats, unlike the comparison, which yields bool. The select broadcasts all three operands:
  // [2, 1, 1], [3, 1] and [4] give [2, 3, 4].
  struct Case {
    int cmd;
    std::string kernel;
    irc::TensorIds inputs;
    DataType type;
    TensorShape shape;
  } cases[] = {
      {0, std::string(TensorHandle::ls_node_name) + "f32", {0, 1}, tensorflow::DT_BOOL, {3, 4}},
      {1, std::string(TensorHandle::mul_node_name) + "f32", {0, 0}, tensorflow::DT_FLOAT, {3, 1}},
      {2, "identity", {0}, tensorflow::DT_FLOAT, {3, 1}},
      {3, "isfinite_fwd_f32", {0}, tensorflow::DT_FLOAT, {3, 1}},
      {4, "where_fwd_f32", {2, 0, 1}, tensorflow::DT_FLOAT, {2, 3, 4}},
      {5, "shape_i32", {0}, tensorflow::DT_INT32, {5}},
      {6, std::string(TensorHandle::max_node_name) + "f32", {0, 1}, tensorflow::DT_FLOAT, {3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kernel);
    const auto& cmd = Simple(e.Ir()[c.cmd]);
    EXPECT_EQ(cmd.kernel_name, c.kernel);
    EXPECT_EQ(cmd.inputs, c.inputs);
    EXPECT_EQ(e.Rec(cmd.outputs).dtype_, c.type);
    EXPECT_EQ(e.Rec(cmd.outputs).shape_, c.shape);
  }
}

TEST_F(ArithmEngineTest, ConstantsFollowTheirDataType) {
  FormulaEngine e;
  e.formula = [](FormulaEngine& f) {
    // The data type picks the kind of command and the C++ argument type does not: 2.7f as int32
    // becomes an integer constant of 2, and bfloat16 is recorded as a float constant. The string
    // type records no command and sets build_status, and the formula carries on, so three calls
    // leave two commands.
    f.Constant<float>(tensorflow::DT_INT32, TensorShape({2}), 2.7f);
    f.Constant<float>(tensorflow::DT_BFLOAT16, TensorShape(), 0.5f);
    f.Constant<int>(tensorflow::DT_STRING, TensorShape(), 1);
  };
  Record(e, {});
  ASSERT_EQ(e.Ir().size(), 2u);
  const auto& c0 = absl::get<irc::IrCommandConstBase<int>>(e.Ir()[0]);
  EXPECT_EQ(c0.output, 0);
  EXPECT_EQ(c0.value, 2);
  const auto& c1 = absl::get<irc::IrCommandConstBase<float>>(e.Ir()[1]);
  EXPECT_EQ(c1.value, 0.5f);
  const tensorflow::Status& s = e.build_context().build_status;
  EXPECT_EQ(s.code(), tensorflow::error::INVALID_ARGUMENT);
  EXPECT_EQ(s.error_message(), "Invalid data type for constant tensor: string");
  // The string constant still has its record and descriptor.
  EXPECT_EQ(e.build_context().preptd_.new_tensors_.size(), 3u);
}

TEST_F(ArithmEngineTest, SeveralOutputNodeTakesConsecutiveIds) {
  FormulaEngine e;
  absl::InlinedVector<TensorHandle, 2> two, one;
  e.formula = [&](FormulaEngine& f) {
    f.In("x");
    const TensorShape s1({2}), s2({3});
    // The "f32" suffix follows the node type alone; the second output being int32 does not change
    // it. The shapes are passed as references, so they must be named objects that live through the
    // call.
    two = f.SimpleNodeInternal(ArithmEngine::FewOutputsTraits{}, {0}, "split_", AddTypeSuffix(true),
                               {std::cref(s1), std::cref(s2)}, tensorflow::DT_FLOAT,
                               {tensorflow::DT_FLOAT, tensorflow::DT_INT32}, nullptr, 0);
    // A single output is recorded as an ordinary one-output command holding a plain id, not a list
    // of one, so code that looks for simple commands finds it too. Without the suffix flag the
    // kernel name is used as given.
    one = f.SimpleNodeInternal(ArithmEngine::FewOutputsTraits{}, {0}, "one_", AddTypeSuffix(false),
                               {std::cref(s1)}, tensorflow::DT_FLOAT, {tensorflow::DT_FLOAT},
                               nullptr, 0);
  };
  Record(e, {Tensor(tensorflow::DT_FLOAT, TensorShape({5}))});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].data()->tensor_id_, 1);
  EXPECT_EQ(two[1].data()->tensor_id_, 2);
  EXPECT_EQ(two[1].dtype(), tensorflow::DT_INT32);
  const auto& several = absl::get<irc::IrCommandSimpleBase<irc::TensorIds>>(e.Ir()[0]);
  EXPECT_EQ(several.outputs, (irc::TensorIds{1, 2}));
  EXPECT_EQ(several.kernel_name, "split_f32");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(Simple(e.Ir()[1]).kernel_name, "one_");
  EXPECT_EQ(Simple(e.Ir()[1]).outputs, 3);
}

TEST_F(ArithmEngineTest, CastReadsTheCurrentValueAndLeavesItAliasable) {
  FormulaEngine e;
  e.formula = [](FormulaEngine& f) {
    TensorHandle x = f.In("x");
    TensorHandle out = f.Out("out");
    out = -x;                                         // record 3
    TensorHandle c = out.cast(tensorflow::DT_INT32);  // record 4
    // The result of a cast is not marked as aliasable, unlike that of an arithmetic node. Reading
    // a value through a cast, in turn, leaves that value's own mark alone.
    EXPECT_FALSE(c.data()->can_be_aliased_);
  };
  Record(e, {Tensor(tensorflow::DT_FLOAT, TensorShape({2}))});
  const auto& cast = absl::get<irc::IrCommandCast>(e.Ir()[1]);
  // Reads the negation (3), not the output's own slot (1).
  EXPECT_EQ(cast.inputs, (irc::TensorIds{3}));
  EXPECT_EQ(cast.src_type, tensorflow::DT_FLOAT);
  EXPECT_EQ(cast.dst_type, tensorflow::DT_INT32);
  EXPECT_TRUE(e.Rec(3).can_be_aliased_);
  // A simple command that reads a value takes aliasing away from it.
  EXPECT_FALSE(e.Rec(0).can_be_aliased_);
}

TEST_F(ArithmEngineTest, DeviceShapeTensorOnlyForOutputsAndNewTensors) {
  FormulaEngine e;
  e.formula = [](FormulaEngine& f) {
    TensorHandle x = f.In("x");
    TensorHandle out = f.Out("out");
    TensorHandle s = x.shape_kernel();
    x.AddDeviceShapeTensor(s);    // not an output: nothing
    out.AddDeviceShapeTensor(x);  // not a new tensor: nothing
    EXPECT_EQ(out.data()->device_shape_tensor_id_, -1);
    out.AddDeviceShapeTensor(s);
    EXPECT_EQ(out.data()->device_shape_tensor_id_, s.data()->tensor_id_);
    EXPECT_TRUE(
        f.build_context().preptd_.new_tensors_[s.data()->new_tensors_id_].is_device_shape_tensor_);
  };
  Record(e, {Tensor(tensorflow::DT_FLOAT, TensorShape({2}))});
}

TEST_F(ArithmEngineTest, DeclarationErrorsFailTheOp) {
  const struct {
    const char* what;
    std::function<void(FormulaEngine&)> formula;
    tensorflow::error::Code code;
    std::string message;
  } cases[] = {
      {"scalar input of rank 1", [](FormulaEngine& f) { f.Scalar("alpha"); },
       tensorflow::error::INVALID_ARGUMENT, "alpha is not a scalar: [2]"},
      {"index type", [](FormulaEngine& f) { f.FailUnsupportedIndicesType(tensorflow::DT_HALF); },
       tensorflow::error::FAILED_PRECONDITION, "indices must be one of the following types: half"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FormulaEngine e;
    e.formula = c.formula;
    Record(e, {Tensor(tensorflow::DT_FLOAT, TensorShape({2}))});
    // Declaration errors go straight to the op context. The invalid constant type is different: it
    // waits in build_status, and a full graph build passes it on to the context.
    const tensorflow::Status& s = op_->ctx->status();
    EXPECT_EQ(s.code(), c.code);
    EXPECT_EQ(s.error_message(), c.message);
  }
}

TEST_F(ArithmEngineTest, NullTensorsGetIdsAndDescriptorsOfTheirOwn) {
  FormulaEngine e;
  std::vector<int> ids;
  e.formula = [&ids](FormulaEngine& f) {
    f.In("x");
    ids.push_back(f.NullTensor().data()->tensor_id_);
    ids.push_back(f.NullTensor().data()->tensor_id_);
  };
  Record(e, {Tensor(tensorflow::DT_FLOAT, TensorShape({2}))});
  ASSERT_TRUE(op_->ctx->status().ok()) << op_->ctx->status();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  const auto& nulls = e.build_context().preptd_.null_tensors_;
  // Each call adds a record and a descriptor, in contrast to the empty placeholder, which outputs
  // share.
  ASSERT_EQ(nulls.size(), 2u);
  EXPECT_EQ(nulls[0].tensor_id_, ids[0]);
  EXPECT_EQ(nulls[1].tensor_id_, ids[1]);
  EXPECT_STREQ(e.Rec(ids[0]).name_, "null");
}

// ------------------------------------------------------------------------------------------------
// Formulas on the device
// ------------------------------------------------------------------------------------------------
TEST_F(ArithmEngineTest, ArithmeticFormulaMatchesPlainComputation) {
  FormulaEngine e;
  e.formula = [](FormulaEngine& f) {
    TensorHandle x = f.In("x");  // [3, 1]
    TensorHandle y = f.In("y");  // [4]
    TensorHandle out = f.Out("out");
    TensorHandle half = f.Constant<float>(tensorflow::DT_FLOAT, TensorShape(), 0.5f);
    TensorHandle s = (x + y) * x - y / half;
    out = TensorHandle::max(s, -y).abs();
  };
  const std::vector<float> xv = {1.5f, -2.f, 3.f};
  const std::vector<float> yv = {0.25f, -1.f, 2.f, 4.f};
  Record(e, {MakeTensor<float>(TensorShape({3, 1}), xv), MakeTensor<float>(TensorShape({4}), yv)});
  std::vector<Tensor> got = Launch(e);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].shape(), TensorShape({3, 4}));
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 4; ++j) {
      // For x = -2 and y = 4, s is (-2 + 4) * -2 - 4 / 0.5 = -12. The maximum with -y is -4 and
      // its absolute value is 4, so this element would expose a missing abs or a swapped max.
      const float s = (xv[i] + yv[j]) * xv[i] - yv[j] / 0.5f;
      EXPECT_FLOAT_EQ(got[0].matrix<float>()(i, j), std::fabs(std::max(s, -yv[j])))
          << i << "," << j;
    }
  }
}

TEST_F(ArithmEngineTest, UnaryFunctionsMatchPlainComputation) {
  // All values are positive, which keeps log, sqrt, rsqrt and pow(x, x) defined.
  const std::vector<float> xv = {0.5f, 1.25f, 2.f, 3.5f};
  const struct {
    const char* what;
    std::function<TensorHandle(const TensorHandle&)> op;
    std::function<float(float)> expected;
  } cases[] = {
      {"neg", [](const TensorHandle& x) { return -x; }, [](float v) { return -v; }},
      {"exp", [](const TensorHandle& x) { return x.exp(); }, [](float v) { return std::exp(v); }},
      {"log", [](const TensorHandle& x) { return x.log(); }, [](float v) { return std::log(v); }},
      {"sqrt", [](const TensorHandle& x) { return x.sqrt(); },
       [](float v) { return std::sqrt(v); }},
      {"rsqrt", [](const TensorHandle& x) { return x.rsqrt(); },
       [](float v) { return 1.f / std::sqrt(v); }},
      {"tanh", [](const TensorHandle& x) { return x.tanh(); },
       [](float v) { return std::tanh(v); }},
      {"sigmoid", [](const TensorHandle& x) { return x.sigmoid(); },
       [](float v) { return 1.f / (1.f + std::exp(-v)); }},
      {"floor", [](const TensorHandle& x) { return x.floor(); },
       [](float v) { return std::floor(v); }},
      {"log1p", [](const TensorHandle& x) { return x.log1p(); },
       [](float v) { return std::log1p(v); }},
      {"square", [](const TensorHandle& x) { return x.square(); }, [](float v) { return v * v; }},
      {"pow", [](const TensorHandle& x) { return TensorHandle::pow(x, x); },
       [](float v) { return std::pow(v, v); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    FormulaEngine e;
    e.formula = [&](FormulaEngine& f) {
      TensorHandle x = f.In("x");
      TensorHandle out = f.Out("out");
      out = c.op(x);
    };
    Record(e, {MakeTensor<float>(TensorShape({4}), xv)});
    std::vector<Tensor> got = Launch(e);
    ASSERT_EQ(got.size(), 1u);
    for (int i = 0; i < 4; ++i) {
      // The tolerance is absolute near zero and relative for large results: exp(3.5) is about 33.1
      // and is allowed an error of about 3.4e-4.
      EXPECT_NEAR(got[0].flat<float>()(i), c.expected(xv[i]),
                  1e-5f * (1 + std::fabs(c.expected(xv[i]))))
          << i;
    }
  }
}

TEST_F(ArithmEngineTest, StructuralFormulaMatchesPlainComputation) {
  FormulaEngine e;
  e.formula = [](FormulaEngine& f) {
    TensorHandle x = f.In("x");  // [2, 3] float
    TensorHandle y = f.In("y");  // [3] float
    TensorHandle as_int = f.Out("as_int");
    TensorHandle picked = f.Out("picked");
    TensorHandle shaped = f.Out("shaped");
    as_int = x.cast(tensorflow::DT_INT32);
    TensorHandle yb = y.broadcast(TensorShape({2, 3}));
    picked = (x > yb).select(x, TensorHandle::min(x, yb) * yb);
    shaped = x.reshape(TensorShape({3, 2})) + x.reshape(TensorShape({3, 2}));
  };
  const std::vector<float> xv = {1.7f, -2.2f, 3.f, 0.5f, 4.9f, -6.f};
  const std::vector<float> yv = {1.f, -3.f, 5.f};
  Record(e, {MakeTensor<float>(TensorShape({2, 3}), xv), MakeTensor<float>(TensorShape({3}), yv)});
  std::vector<Tensor> got = Launch(e);
  ASSERT_EQ(got.size(), 3u);
  ASSERT_EQ(got[2].shape(), TensorShape({3, 2}));
  for (int i = 0; i < 6; ++i) {
    const float y = yv[i % 3];
    // Both sides truncate toward zero: -2.2 becomes -2 and 4.9 becomes 4.
    EXPECT_EQ(got[0].flat<int32_t>()(i), static_cast<int32_t>(xv[i])) << i;
    // The values take both branches. At i = 4, 4.9 > -3 picks x itself; at i = 2, 3 is not greater
    // than 5, so the result is min(3, 5) * 5 = 15.
    const float want = xv[i] > y ? xv[i] : std::min(xv[i], y) * y;
    EXPECT_FLOAT_EQ(got[1].flat<float>()(i), want) << i;
    EXPECT_FLOAT_EQ(got[2].flat<float>()(i), 2 * xv[i]) << i;
  }
}

TEST_F(ArithmEngineTest, StructuralOperationsRecordParametersAndShapes) {
  FormulaEngine e;
  e.formula = [](FormulaEngine& f) {
    TensorHandle x = f.In("x");                      // [2, 3]
    TensorHandle w = f.In("w");                      // [4, 3, 5]
    x.reduce_sum(-1);                                // record 2, cmd 0
    x.reduce_sum_all_axes();                         // shape 3, reshape 4, sum 5; cmds 1, 2
    TensorHandle::batch_matmul(x, w, false, false);  // record 6, cmd 3
    x.cumprod(CumprodParams{1, 0, 1});               // record 7, cmd 4
    // The axis goes into a constant unchanged, whereas reduce_sum and cumprod convert theirs to a
    // runtime axis. A reverse along -1 would fail when the node runs, so this formula is recorded
    // and not launched.
    x.reverse(-1);                                   // const 8 (cmd 5), record 9 (cmd 6)
  };
  Record(e, {Tensor(tensorflow::DT_FLOAT, TensorShape({2, 3})),
             Tensor(tensorflow::DT_FLOAT, TensorShape({4, 3, 5}))});
  ASSERT_EQ(e.Ir().size(), 7u);
  const auto& sum = Simple(e.Ir()[0]);
  EXPECT_EQ(sum.kernel_name, "reduce_sum_fwd_f32");
  EXPECT_EQ(e.Rec(2).shape_, TensorShape({2, 1}));
  ASSERT_EQ(sum.params_size, 4u);
  // TensorFlow counts axes from the outermost dimension and the runtime from the innermost. Axis
  // -1 of [2, 3] is the last one, so the node gets dimension 0, and the summed axis stays in the
  // shape as 1. The size assertion above guards this cast from an untyped pointer.
  EXPECT_EQ(static_cast<const ns_Reduction::Params*>(sum.params)->reductionDimension, 0);

  EXPECT_EQ(Simple(e.Ir()[1]).kernel_name, "reshape_f32");
  EXPECT_EQ(Simple(e.Ir()[1]).inputs, (irc::TensorIds{0, 3}));
  // Summing over all axes first flattens [2, 3] to [6], so one reduction along a single axis is
  // enough and leaves [1].
  EXPECT_EQ(e.Rec(4).shape_, TensorShape({6}));
  EXPECT_EQ(e.Rec(5).shape_, TensorShape({1}));

  const auto& mm = Simple(e.Ir()[3]);
  EXPECT_EQ(mm.kernel_name, "batch_gemm");
  // The [2, 3] operand has no batch dimension and is used for each of the four batches of [4, 3,
  // 5], giving [4, 2, 5].
  EXPECT_EQ(e.Rec(6).shape_, TensorShape({4, 2, 5}));
  ASSERT_EQ(mm.params_size, 2u);
  EXPECT_FALSE(static_cast<const crvGEMMParams*>(mm.params)->transpose_a);

  const auto& cp = Simple(e.Ir()[4]);
  EXPECT_EQ(cp.kernel_name, "cumprod_fwd_f32");
  ASSERT_EQ(cp.params_size, 12u);
  EXPECT_EQ(static_cast<const ns_CumProdKernel::Params*>(cp.params)->axis, 0);
  EXPECT_EQ(static_cast<const ns_CumProdKernel::Params*>(cp.params)->reverse, 1);

  EXPECT_EQ(absl::get<irc::IrCommandConstBase<int>>(e.Ir()[5]).value, -1);
  EXPECT_EQ(Simple(e.Ir()[6]).kernel_name, "reverse_f32");
  EXPECT_EQ(Simple(e.Ir()[6]).inputs, (irc::TensorIds{0, 8}));
}

TEST_F(ArithmEngineTest, StructuralOperationsMatchPlainComputation) {
  FormulaEngine e;
  e.formula = [](FormulaEngine& f) {
    TensorHandle x = f.In("x");  // [2, 3]
    TensorHandle w = f.In("w");  // [4, 3, 5]
    TensorHandle sum = f.Out("sum");
    TensorHandle mm = f.Out("mm");
    TensorHandle cp = f.Out("cp");
    TensorHandle rv = f.Out("rv");
    sum = x.reduce_sum(-1);                               // [2, 1]
    mm = TensorHandle::batch_matmul(x, w, false, false);  // [4, 2, 5]
    cp = x.cumprod(CumprodParams{1, 0, 1});               // reverse scan along axis 1
    rv = x.reverse(0);                                    // runtime axis 0: TF axis 1
  };
  const std::vector<float> xv = {1.5f, -2.f, 0.5f, 3.f, 0.25f, -1.f};
  std::vector<float> wv(60);
  // Neighbours along the batch, row and column axes lie 15, 5 and 1 elements apart. None of these
  // is a multiple of 7, so adjacent elements differ along each axis and a mixed-up index shows in
  // the products.
  for (int i = 0; i < 60; ++i) wv[i] = static_cast<float>(i % 7) * 0.5f - 1.25f;
  Record(e, {MakeTensor<float>(TensorShape({2, 3}), xv),
             MakeTensor<float>(TensorShape({4, 3, 5}), wv)});
  std::vector<Tensor> got = Launch(e);
  ASSERT_EQ(got.size(), 4u);
  auto x = [&](int r, int c) { return xv[r * 3 + c]; };
  auto sum = got[0].tensor<float, 2>();
  for (int r = 0; r < 2; ++r) EXPECT_FLOAT_EQ(sum(r, 0), x(r, 0) + x(r, 1) + x(r, 2)) << r;
  auto mm = got[1].tensor<float, 3>();
  for (int b = 0; b < 4; ++b)
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 5; ++c) {
        float want = 0;
        for (int k = 0; k < 3; ++k) want += x(r, k) * wv[(b * 3 + k) * 5 + c];
        EXPECT_NEAR(mm(b, r, c), want, 1e-5) << b << r << c;
      }
  auto cp = got[2].tensor<float, 2>();
  auto rv = got[3].tensor<float, 2>();
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) {
      float want = 1;
      // The reverse scan includes the element itself and runs to the end of the row. For the row
      // 1.5, -2, 0.5 the results are -1.5, -1 and 0.5.
      for (int k = c; k < 3; ++k) want *= x(r, k);
      EXPECT_FLOAT_EQ(cp(r, c), want) << r << c;
      EXPECT_EQ(rv(r, c), x(r, 2 - c)) << r << c;
    }
}

TEST_F(ArithmEngineTest, SliceAndTransposeMatchPlainComputation) {
  FormulaEngine e;
  e.formula = [](FormulaEngine& f) {
    TensorHandle x = f.In("x");  // [2, 3, 4]
    TensorHandle sliced = f.Out("sliced");
    TensorHandle moved = f.Out("moved");
    // The third number is the last index taken, inclusive, with -1 meaning the end of the axis.
    // {1, 1, -1} keeps indices 1 and 2 of axis 1, {2, 0, 1} keeps 0 and 1 of axis 2, and axis 0 is
    // not listed and stays whole.
    sliced = x.slice({SliceAxis{1, 1, -1}, SliceAxis{2, 0, 1}});  // [2, 2, 2]
    // Moves axis 2 to the front while the others keep their relative order, so [2, 3, 4] becomes
    // [4, 2, 3].
    moved = x.transpose({MoveAxis{2, 0}});                        // [4, 2, 3]
  };
  std::vector<float> xv(24);
  for (int i = 0; i < 24; ++i) xv[i] = static_cast<float>(i) * 1.5f - 7.f;
  Record(e, {MakeTensor<float>(TensorShape({2, 3, 4}), xv)});
  EXPECT_EQ(e.build_context().outputs_[0]->shape_, TensorShape({2, 2, 2}));
  EXPECT_EQ(e.build_context().outputs_[1]->shape_, TensorShape({4, 2, 3}));
  std::vector<Tensor> got = Launch(e);
  ASSERT_EQ(got.size(), 2u);
  auto in = [&](int a, int b, int c) { return xv[(a * 3 + b) * 4 + c]; };
  auto sliced = got[0].tensor<float, 3>();
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 2; ++b)
      for (int c = 0; c < 2; ++c) EXPECT_EQ(sliced(a, b, c), in(a, b + 1, c)) << a << b << c;
  auto moved = got[1].tensor<float, 3>();
  for (int c = 0; c < 4; ++c)
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 3; ++b) EXPECT_EQ(moved(c, a, b), in(a, b, c)) << c << a << b;
}

// The values of the update are checked end to end by the LSTM kernels' tests; here the node.
TEST_F(ArithmEngineTest, ScatterNdUpdateRecordsTargetIndicesUpdatesAndItsRecord) {
  FormulaEngine e;
  e.formula = [](FormulaEngine& f) {
    TensorHandle x = f.In("x");  // [2, 2]                                      record 0
    TensorHandle base = f.Constant<float>(tensorflow::DT_FLOAT, TensorShape({2, 3}), -1.f);  // 1
    // Read in pairs, the values are the positions (0,1), (0,2), (1,1) and (1,2). With updates 1 to
    // 4 the operation describes the rows -1, 1, 2 and -1, 3, 4. The updates need one value per
    // pair, which is why x is flattened to [4].
    TensorHandle idx = f.VectorConstTensor("vector_const", TensorShape({4, 2}),  // 2
                                           tensorflow::DT_INT32, {0, 1, 0, 2, 1, 1, 1, 2});
    TensorHandle flat = x.reshape(TensorShape({4}));  // shape 3, reshape 4
    f.ScatterNdUpdate(base, idx, flat, TensorShape({2, 3}));  // record 5
  };
  Record(e, {MakeTensor<float>(TensorShape({2, 2}), {1.f, 2.f, 3.f, 4.f})});
  const auto& node = Simple(e.Ir().back());
  EXPECT_EQ(node.kernel_name, "scatter_nd_update_fwd_f32");
  EXPECT_EQ(node.inputs, (irc::TensorIds{1, 2, 4}));
  EXPECT_EQ(e.Rec(5).shape_, TensorShape({2, 3}));
  EXPECT_EQ(e.Rec(5).dtype_, tensorflow::DT_FLOAT);
  ASSERT_EQ(node.params_size, 4u);
  EXPECT_EQ(static_cast<const ns_ScatterNdUpdateKernel::Params*>(node.params)->setting, 1);
  ASSERT_EQ(e.build_context().preptd_.vect_const_tensors_.size(), 1u);
  EXPECT_EQ(e.build_context().preptd_.vect_const_tensors_[0].values_,
            (std::vector<int>{0, 1, 0, 2, 1, 1, 1, 2}));
}

// ------------------------------------------------------------------------------------------------
// Aliasing and variable ordering
// ------------------------------------------------------------------------------------------------
int CountEdges(const std::vector<irc::IrCommand>& ir) {
  int n = 0;
  for (const auto& c : ir) n += absl::holds_alternative<irc::IrCommandControlEdge>(c);
  return n;
}

TEST_F(ArithmEngineTest, GradientDescentWritesInPlaceWithoutCopyOrEdge) {
  Tensor var = MakeTensor<float>(TensorShape({3}), {1.f, 2.f, 3.f});
  FormulaEngine e;
  e.formula = [&](FormulaEngine& f) {
    TensorHandle v = f.Var("var", var);
    EXPECT_FALSE(v.data()->hasAssignment());
    TensorHandle alpha = f.In("alpha");
    TensorHandle delta = f.In("delta");
    // On the right, `v` reads its current value, record 1; on the left, the assignment makes
    // record 5 the new value of record 0. The two ids stay separate until aliasing decides where
    // the result is written.
    v = v - alpha * delta;
  };
  Record(e, {Tensor(tensorflow::DT_RESOURCE, TensorShape()),
             Tensor(tensorflow::DT_FLOAT, TensorShape()),
             Tensor(tensorflow::DT_FLOAT, TensorShape({3}))});
  BuildIrContext& b = e.build_context();
  // 0 var, 1 its value, 2 alpha, 3 delta, 4 product, 5 difference.
  ASSERT_EQ(b.tdata_.size(), 6u);
  EXPECT_EQ(b.preptd_.var_inout_pairs_[0].name_, "var/handle");
  EXPECT_EQ(b.preptd_.var_inout_pairs_[0].tensor_ids_, (std::array<int, 2>{{1, 0}}));
  EXPECT_EQ(Simple(e.Ir()[0]).inputs, (irc::TensorIds{2, 3}));
  EXPECT_EQ(Simple(e.Ir()[1]).inputs, (irc::TensorIds{1, 4}));
  EXPECT_EQ(e.Rec(0).assigned_tensor_id_, 5);
  EXPECT_TRUE(e.Rec(5).can_be_aliased_);
  EXPECT_FALSE(e.Rec(4).can_be_aliased_);
  e.ResolveAliases();
  // The pair is {tensor read, tensor written}. Aliasing replaces the written id 0 with 5, so the
  // subtraction writes directly into the variable and no memcpy is added.
  EXPECT_EQ(b.preptd_.var_inout_pairs_[0].tensor_ids_, (std::array<int, 2>{{1, 5}}));
  auto maps = e.CreateToCmdIdsMaps(e.CreateTensorIdToVarIdMap());
  // Indexed by tensor id, with the writing command as the value: command 0 writes tensor 4,
  // command 1 writes tensor 5, and -1 marks tensors that no command produces.
  EXPECT_EQ(maps.first, (std::vector<int>{-1, -1, -1, -1, 0, 1}));
  // The one command that reads the old value is the subtraction, which is also the write, so there
  // is nothing to order.
  e.AddControlEdges();
  EXPECT_EQ(e.Ir().size(), 2u);  // no copy, no edge
}

TEST_F(ArithmEngineTest, CopiesWhereAValueCannotBeAliased) {
  Tensor var = MakeTensor<float>(TensorShape({2}), {1.f, 2.f});
  FormulaEngine e;
  e.formula = [&](FormulaEngine& f) {
    TensorHandle v = f.Var("var", var);      // 0, 1
    TensorHandle x = f.In("x");              // 2
    TensorHandle out1 = f.Out("out1");       // 3 (empty 4)
    TensorHandle out2 = f.Out("out2");       // 5
    TensorHandle wide = f.Var("wide", var);  // 6, 7
    TensorHandle s = x + x;                  // 8
    out1 = s;
    out2 = s;
    v = x;                                      // a kernel input: copied
    wide = (x + x).cast(tensorflow::DT_INT32);  // 9, 10: other type than the variable
  };
  Record(e, {Tensor(tensorflow::DT_RESOURCE, TensorShape()),
             Tensor(tensorflow::DT_FLOAT, TensorShape({2})),
             Tensor(tensorflow::DT_RESOURCE, TensorShape())});
  e.ResolveAliases();
  BuildIrContext& b = e.build_context();
  std::vector<std::pair<int, int>> copies;
  // The cast is a different kind of command, so get_if is used to pass over it; Simple() would
  // fail on it.
  for (const auto& c : e.Ir()) {
    auto* m = absl::get_if<irc::IrCommandSimpleBase<int>>(&c);
    if (m != nullptr && m->kernel_name == "memcpy") copies.emplace_back(m->inputs[0], m->outputs);
  }
  std::sort(copies.begin(), copies.end());
  // Pairs of source and destination. The shared sum 8 is copied into both outputs, input 2 into
  // the variable's slot 0, and the cast result 10 into slot 6. They are sorted first, so the order
  // in which copies are recorded is not part of the check.
  EXPECT_EQ(copies, (std::vector<std::pair<int, int>>{{2, 0}, {8, 3}, {8, 5}, {10, 6}}));
  // Outputs that take a copy get a tensor of their own; the variables keep their pairs.
  EXPECT_EQ(e.Rec(3).assigned_tensor_id_, 3);
  EXPECT_EQ(e.Rec(5).assigned_tensor_id_, 5);
  EXPECT_EQ(b.preptd_.var_inout_pairs_[0].tensor_ids_[1], 0);
  EXPECT_EQ(b.preptd_.var_inout_pairs_[1].tensor_ids_[1], 6);
}

TEST_F(ArithmEngineTest, ReaderOutsideTheWriteRunsBeforeIt) {
  Tensor var = MakeTensor<float>(TensorShape({2}), {1.f, 2.f});
  FormulaEngine e;
  e.formula = [&](FormulaEngine& f) {
    TensorHandle v = f.Var("var", var);         // 0, 1
    TensorHandle x = f.In("x");                 // 2
    TensorHandle out = f.Out("out");            // 3 (empty 4)
    TensorHandle read_only = f.Var("ro", var);  // 5, 6
    out = v + x + read_only;                    // cmds 0, 1: read the old value
    v = v * x;                                  // cmd 2: the write also reads it
  };
  Record(e, {Tensor(tensorflow::DT_RESOURCE, TensorShape()),
             Tensor(tensorflow::DT_FLOAT, TensorShape({2})),
             Tensor(tensorflow::DT_RESOURCE, TensorShape())});
  e.ResolveAliases();
  e.AddControlEdges();
  ASSERT_EQ(CountEdges(e.Ir()), 1);
  // Command 0 adds the old value of `v` and command 2 overwrites it in place, so without this edge
  // the add could read the product. Command 1 reads the result of command 0 and not the variable,
  // and needs no edge of its own.
  const auto& edge = absl::get<irc::IrCommandControlEdge>(e.Ir().back());
  EXPECT_EQ(edge.src_cmd, 0);
  EXPECT_EQ(edge.dst_cmd, 2);
  // The variable that is only read is not written: no walk result, no edge.
  auto maps = e.CreateToCmdIdsMaps(e.CreateTensorIdToVarIdMap());
  EXPECT_TRUE(e.VisitGraphFromVariableWrite(5, maps.first).empty());
}

TEST_F(ArithmEngineTest, OutputsTakingInputsAndSharedValuesLaunchCorrectly) {
  FormulaEngine e;
  e.formula = [](FormulaEngine& f) {
    TensorHandle x = f.In("x");
    TensorHandle copy = f.Out("copy");
    TensorHandle a = f.Out("a");
    TensorHandle b = f.Out("b");
    TensorHandle direct = f.Out("direct");
    copy = x;
    TensorHandle s = x * x;
    a = s;
    b = s;
    direct = s + x;
  };
  const std::vector<float> xv = {1.5f, -2.f, 4.f};
  Record(e, {MakeTensor<float>(TensorShape({3}), xv)});
  // `copy` takes a kernel input, and `a` and `b` share one product. This step gives each of the
  // three a memcpy into a tensor of its own, while `direct` takes the tensor of its sum. It has to
  // precede Launch, which builds its tensors from the resulting ids.
  e.ResolveAliases();
  e.AddControlEdges();
  std::vector<Tensor> got = Launch(e);
  ASSERT_EQ(got.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[0].flat<float>()(i), xv[i]);
    EXPECT_EQ(got[1].flat<float>()(i), xv[i] * xv[i]);
    EXPECT_EQ(got[2].flat<float>()(i), xv[i] * xv[i]);
    EXPECT_EQ(got[3].flat<float>()(i), xv[i] * xv[i] + xv[i]);
  }
}

// ------------------------------------------------------------------------------------------------
// The whole graph build of a kernel call
// ------------------------------------------------------------------------------------------------
TEST_F(ArithmEngineTest, GraphBuildAllocatesOutputsAndRunsTheFormula) {
  FormulaEngine e;
  e.formula = [](FormulaEngine& f) {
    TensorHandle x = f.In("x");
    TensorHandle y = f.In("y");
    TensorHandle sum = f.Out("sum");
    TensorHandle copy = f.Out("copy");
    f.Out("unset");  // never assigned
    sum = (x + y) * y;
    copy = x;
  };
  const std::vector<float> xv = {1.f, -2.5f, 3.f};
  const std::vector<float> yv = {0.5f, 2.f, -1.f};
  Bind(e, {MakeTensor<float>(TensorShape({3}), xv), MakeTensor<float>(TensorShape({3}), yv)});
  std::map<corvane_helpers::tensor*, const Tensor*> inputs;
  for (int i = 0; i < 2; ++i) {
    // The device tensors of the inputs are created in declaration order and before the build,
    // because the engine finds its inputs by position at the start of the build context.
    auto t = CreateTensorFromTf(*crv_ctx_, op_->tensors[i], -1, true);
    ASSERT_TRUE(t.ok()) << t.error().message;
    inputs[&t->get()] = &op_->tensors[i];
  }
  BuildIrContext::OutputList outs;
  const std::vector<int> indices = {0, 1, 2};
  e.AddNodeToCorvaneGraph(op_->ctx.get(), *graph_, outs, indices);
  ASSERT_TRUE(op_->ctx->status().ok()) << op_->ctx->status();
  EXPECT_FALSE(e.has_build_context());
  ASSERT_EQ(outs.size(), 3u);
  EXPECT_EQ(op_->ctx->mutable_output(0)->shape(), TensorShape({3}));
  EXPECT_EQ(op_->ctx->mutable_output(2)->shape(), TensorShape());
  // The third output is left out because no node writes it: it is still allocated, with a scalar
  // shape, but has no value to compare.
  std::vector<Tensor> got =
      RunGraph(inputs, {{&outs[0].get(), Tensor(tensorflow::DT_FLOAT, TensorShape({3}))},
                        {&outs[1].get(), Tensor(tensorflow::DT_FLOAT, TensorShape({3}))}});
  ASSERT_EQ(got.size(), 2u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[0].flat<float>()(i), (xv[i] + yv[i]) * yv[i]);
    EXPECT_EQ(got[1].flat<float>()(i), xv[i]);
  }
}

TEST_F(ArithmEngineTest, OutputPersistenceFollowsTheOutputIndices) {
  const struct {
    int outputs;
    std::vector<int> indices;
    std::vector<bool> persistent;
  } cases[] = {
      {1, {}, {false}},
      {1, {3}, {true}},  // one output: any listed index makes it persistent
      {2, {1}, {false, true}},
      {2, {}, {false, false}},
  };
  for (const auto& c : cases) {
    // Encodes the case in one number: two outputs with one listed index show as 201.
    SCOPED_TRACE(c.outputs * 100 + static_cast<int>(c.indices.size()));
    FormulaEngine e;
    e.formula = [&](FormulaEngine& f) {
      f.In("x");
      for (int i = 0; i < c.outputs; ++i) f.Out("out");  // never assigned
    };
    Bind(e, {Tensor(tensorflow::DT_FLOAT, TensorShape({2}))});
    e.StartBuild(op_->ctx.get(), graph_.get(), &outputs_, &c.indices);
    // The steps of a graph build are called by hand up to ProcessOutputs, because a full build
    // would discard the descriptors checked here. Aliases must be resolved first: that step
    // settles which tensor id each output descriptor carries.
    e.BuildFormula();
    e.ResolveAliases();
    e.ProcessOutputs();
    const auto& descs = e.build_context().preptd_.output_tensors_;
    ASSERT_EQ(descs.size(), c.persistent.size());
    for (size_t i = 0; i < descs.size(); ++i) {
      EXPECT_EQ(descs[i].is_persistent_, c.persistent[i]) << i;
      // An unassigned output gets its own tensor id instead of the empty placeholder.
      EXPECT_EQ(descs[i].tensor_id_, e.build_context().outputs_[i]->tensor_id_);
      EXPECT_EQ(descs[i].output_id_, static_cast<int>(i));
    }
  }
}

TEST_F(ArithmEngineTest, GraphBuildStopsOnRecordedFailuresAndZeroSizedShortcut) {
  const struct {
    const char* what;
    std::function<void(FormulaEngine&)> formula;
    tensorflow::error::Code code;  // OK: the call succeeds without adding anything
    std::string message_start;
  } cases[] = {
      {"constant of a type it can't hold",
       [](FormulaEngine& f) {
         TensorHandle out = f.Out("out");
         out = f.Constant<int>(tensorflow::DT_STRING, TensorShape(), 1);
       },
       tensorflow::error::INVALID_ARGUMENT, "Invalid data type for constant tensor: string"},
      {"failed op context",
       [](FormulaEngine& f) {
         f.FailUnsupportedIndicesType(tensorflow::DT_HALF);
         f.Out("out");
       },
       tensorflow::error::FAILED_PRECONDITION, "indices must be one of the following types: half"},
      {"outputs produced by the formula itself",
       [](FormulaEngine& f) {
         f.Out("out");
         // This flag tells the build that the formula has dealt with the outputs itself, so the
         // call ends successfully without touching the output list.
         f.build_context().zero_sized_tensor_handled_ = true;
       },
       tensorflow::error::OK, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    FormulaEngine e;
    e.formula = c.formula;
    Bind(e, {});
    auto made =
        CreateTensorFromTf(*crv_ctx_, Tensor(tensorflow::DT_FLOAT, TensorShape({1})), -1, false);
    ASSERT_TRUE(made.ok()) << made.error().message;
    corvane_helpers::tensor* marker = &made->get();
    // The list starts with a marker tensor, so both a failure that clears it and one that appends
    // to it would be noticed.
    BuildIrContext::OutputList outs = {*marker};
    e.AddNodeToCorvaneGraph(op_->ctx.get(), *graph_, outs, {0});
    EXPECT_EQ(op_->ctx->status().code(), c.code);
    EXPECT_EQ(op_->ctx->status().error_message().find(c.message_start), 0u) << op_->ctx->status();
    EXPECT_FALSE(e.has_build_context());
    ASSERT_EQ(outs.size(), 1u);  // left as passed in
    EXPECT_EQ(&outs[0].get(), marker);
  }
}

TEST_F(ArithmEngineTest, VariableWriteRunsAfterTheReadOfItsOldValue) {
  tensorflow::ResourceMgr rm;
  auto* var = new tensorflow::Var(tensorflow::DT_FLOAT);
  const std::vector<float> old_value = {2.f, -3.f, 0.5f};
  *var->tensor() = MakeTensor<float>(TensorShape({3}), old_value);
  // Needed for the variable to count as having a value; the next test shows the error when the
  // flag stays false.
  var->is_initialized = true;
  ASSERT_TRUE(rm.Create("c", "v", var).ok());
  Tensor handle(tensorflow::DT_RESOURCE, TensorShape());
  // Container, name and type must match the entry created in the resource manager, since the
  // handle holds these keys and not the variable itself.
  handle.scalar<tensorflow::ResourceHandle>()() = tensorflow::MakeResourceHandle(
      "c", "v", TestDevice(), tensorflow::TypeIndex::Make<tensorflow::Var>());

  FormulaEngine e;
  e.formula = [](FormulaEngine& f) {
    TensorHandle v = f.NamedTensor("var", &ArithmEngine::AddVariableInput);
    TensorHandle x = f.In("x");
    TensorHandle out = f.Out("out");
    out = v + x;  // reads the old value
    v = v * x;    // written in place into the variable
  };
  const std::vector<float> xv = {1.f, 4.f, -2.f};
  Bind(e, {handle, MakeTensor<float>(TensorShape({3}), xv)});
  op_->params.resource_manager = &rm;
  // The kernel's inputs are the first tensors of its build context.
  auto placeholder =
      CreateTensorFromTf(*crv_ctx_, Tensor(tensorflow::DT_FLOAT, TensorShape({1})), -1, true);
  // x is kernel input 1, so it has to be the second tensor of the context. The placeholder fills
  // position 0, which belongs to the variable's handle.
  auto x_tensor = CreateTensorFromTf(*crv_ctx_, op_->tensors[1], -1, true);
  ASSERT_TRUE(placeholder.ok() && x_tensor.ok());
  BuildIrContext::OutputList outs;
  e.AddNodeToCorvaneGraph(op_->ctx.get(), *graph_, outs, {0});
  ASSERT_TRUE(op_->ctx->status().ok()) << op_->ctx->status();
  ASSERT_EQ(outs.size(), 1u);

  const std::string handle_name = handle.scalar<tensorflow::ResourceHandle>()().name();
  // The variable's tensors are registered in the in-place group under the handle's name: first the
  // one holding the old value, then the one being written.
  auto* group = groups_.get_group(handle_name);
  ASSERT_NE(group, nullptr);
  ASSERT_EQ(group->tensors.size(), 2u);
  corvane_helpers::tensor* var_in = &group->tensors[0].get();
  corvane_helpers::tensor* var_out = &group->tensors[1].get();
  // The last argument puts both variable tensors in the same memory, so the order of the nodes
  // decides the result. At index 1 the old value is -3 and x is 4: the output must be 1 and the
  // variable -12, while a write that ran first would make the output -8.
  std::vector<Tensor> got =
      RunGraph({{var_in, var->tensor()}, {&x_tensor->get(), &op_->tensors[1]}},
               {{&outs[0].get(), Tensor(tensorflow::DT_FLOAT, TensorShape({3}))},
                {var_out, Tensor(tensorflow::DT_FLOAT, TensorShape({3}))}},
               {{var_out, var_in}});
  ASSERT_EQ(got.size(), 2u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[0].flat<float>()(i), old_value[i] + xv[i]) << i;
    EXPECT_EQ(got[1].flat<float>()(i), old_value[i] * xv[i]) << i;
  }
  var->Unref();
}

TEST_F(ArithmEngineTest, UninitializedVariableFailsTheOpWithItsInputName) {
  tensorflow::ResourceMgr rm;
  auto* var = new tensorflow::Var(tensorflow::DT_FLOAT);  // never assigned
  ASSERT_TRUE(rm.Create("c", "u", var).ok());
  Tensor handle(tensorflow::DT_RESOURCE, TensorShape());
  handle.scalar<tensorflow::ResourceHandle>()() = tensorflow::MakeResourceHandle(
      "c", "u", TestDevice(), tensorflow::TypeIndex::Make<tensorflow::Var>());
  FormulaEngine e;
  e.formula = [&](FormulaEngine& f) {
    TensorHandle x = f.In("x");
    TensorHandle v = f.NamedTensor("var", &ArithmEngine::AddVariableInput);
    f.AssertInitialized(x);  // initialised: no effect
    EXPECT_TRUE(f.build_context().op_context->status().ok());
    // Declaring the uninitialised variable is not an error in itself, as the check above shows;
    // the op fails when the formula asks for the value to be initialised.
    f.AssertInitialized(v);
  };
  Bind(e, {Tensor(tensorflow::DT_FLOAT, TensorShape({1})), handle});
  op_->params.resource_manager = &rm;
  // Record is not used because the resource manager has to be set between Bind and the formula,
  // which looks the variable up.
  e.StartBuild(op_->ctx.get(), graph_.get(), &outputs_, &indices_);
  e.BuildFormula();
  EXPECT_EQ(op_->ctx->status().code(), tensorflow::error::FAILED_PRECONDITION);
  EXPECT_EQ(op_->ctx->status().error_message(),
            "Attempting to use uninitialized variable: producer:1");
  var->Unref();
}

}  // namespace
}  // namespace tensorflow_kvu
