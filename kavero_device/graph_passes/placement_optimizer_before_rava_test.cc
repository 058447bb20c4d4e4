#include "kavero_device/graph_passes/placement_optimizer_before_rava.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "kavero_device/graph_passes/testing/pass_testing.h"
#include "tensorflow/core/framework/function.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/graph/algorithm.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/graph/node_builder.h"

namespace tensorflow_kvu {
namespace {

class NothingOp : public tensorflow::OpKernel {
 public:
  using OpKernel::OpKernel;
  void Compute(tensorflow::OpKernelContext*) override {}
};

}  // namespace
}  // namespace tensorflow_kvu

// An op that has no CPU kernel. (Constants of most types have TensorFlow's default-device
// kernels, which serve the accelerator too; string constants have none.)
REGISTER_OP("KvuTestDeviceOnlyOp").Input("x: float").Output("y: float");
REGISTER_KERNEL_BUILDER(Name("KvuTestDeviceOnlyOp").Device("KVU"), tensorflow_kvu::NothingOp);

namespace tensorflow_kvu {
namespace {

using tensorflow::Graph;
using tensorflow::Node;
using testing::AddConst;
using testing::AddNode;
using testing::kCpu0;
using testing::kKvu0;
using testing::kKvu1;
using testing::Values;

class PlacementOptimizerTest : public ::testing::Test {
 public:
  Node* Add(const std::string& name, const std::string& op, const std::string& device,
            const std::vector<testing::Out>& inputs = {}) {
    Node* node = AddNode(graph_.get(), name, op, inputs);
    node->set_assigned_device_name(device);
    return node;
  }
  Node* Const(const std::string& name, const std::string& device, tensorflow::Tensor value) {
    Node* node = AddConst(graph_.get(), name, value);
    node->set_assigned_device_name(device);
    return node;
  }
  Node* Const(const std::string& name, const std::string& device) {
    return Const(name, device, Values<float>({1, 2}));
  }
  // A device consumer of `input` that is not lonely: its own consumer is on the device too.
  void DeviceUser(const std::string& name, Node* input, const std::string& op = "Neg") {
    Add(name + "_next", op, kKvu0, {Add(name, op, kKvu0, {input})});
  }
  void Optimize() {
    KVU_ASSERT_OK(PlacementOptimizerBeforeRava::Optimize(graph_.get(), kKvu0, kCpu0));
  }

  std::unique_ptr<Graph> graph_ = std::make_unique<Graph>(tensorflow::OpRegistry::Global());
};

TEST_F(PlacementOptimizerTest, LightweightChainsFollowTheirCpuProducerInAnyNodeOrder) {
  Node* x = Const("x", kCpu0);
  // The outer Shape has the smaller id and is fed by the inner one, made after it.
  Node* outer = Add("outer", "Shape", kKvu0, {Const("int", kKvu0, Values<int32_t>({2}))});
  Node* inner = Add("inner", "Shape", kKvu0, {x});
  Add("outer_user", "Neg", kKvu0, {outer});  // keeps the lonely step off the outer Shape
  graph_->RemoveEdge(*outer->in_edges().begin());
  graph_->AddEdge(inner, 0, outer, 0);
  Node* shape = Const("shape", kKvu0, Values<int32_t>({2}));
  Node* pinned = Add("pinned", "Reshape", kKvu0, {x, shape});
  pinned->set_requested_device(kKvu0);
  Node* back = Add("back", "Reshape", kCpu0, {Const("y", kKvu0), shape});
  Optimize();
  EXPECT_EQ(inner->assigned_device_name(), kCpu0);
  EXPECT_EQ(outer->assigned_device_name(), kCpu0);
  EXPECT_EQ(pinned->assigned_device_name(), kKvu0);  // requested: never moved
  EXPECT_EQ(back->assigned_device_name(), kCpu0);    // only device-to-CPU is corrected
}

TEST_F(PlacementOptimizerTest, LonelyNodesMoveWhenTheCpuHasAKernel) {
  Node* x = Const("x", kCpu0);
  Node* lonely = Add("lonely", "Neg", kKvu0, {x});
  Add("after", "Neg", kCpu0, {lonely});
  Node* device_only = Add("device_only", "KvuTestDeviceOnlyOp", kKvu0, {x});
  Add("after_device_only", "Neg", kCpu0, {device_only});
  Node* watched = Add("watched", "Neg", kKvu0, {x});
  Add("after_watched", "Neg", kCpu0, {watched});
  graph_->AddControlEdge(Add("on_device", "NoOp", kKvu0), watched);
  Node* no_inputs = Add("no_inputs", "NoOp", kKvu0);
  graph_->AddControlEdge(graph_->source_node(), no_inputs);
  graph_->AddControlEdge(no_inputs, Add("cpu_noop", "NoOp", kCpu0));
  Node* other_device = Add("other_device", "Neg", kKvu0, {Const("y", kKvu1)});
  Add("after_other", "Neg", kCpu0, {other_device});
  Optimize();
  EXPECT_EQ(lonely->assigned_device_name(), kCpu0);
  EXPECT_EQ(device_only->assigned_device_name(), kKvu0);
  EXPECT_EQ(watched->assigned_device_name(), kKvu0);
  EXPECT_EQ(no_inputs->assigned_device_name(), kKvu0);  // joined to the source node
  EXPECT_EQ(other_device->assigned_device_name(), kKvu0);
}

TEST_F(PlacementOptimizerTest, ConstantsFollowTheirConsumers) {
  Node* to_kvu = Const("to_kvu", kCpu0);
  DeviceUser("kvu_user", to_kvu);
  Node* to_cpu = Const("to_cpu", kKvu0);
  Add("cpu_user", "Neg", kCpu0, {to_cpu});
  Node* both = Const("both", kKvu0);
  DeviceUser("kvu_user2", both);
  Add("cpu_user2", "Neg", kCpu0, {both});
  // Nothing consumes these: a constant that no device node reads goes to the CPU.
  Node* dangling_kvu = Const("dangling_kvu", kKvu0);
  Node* dangling_cpu = Const("dangling_cpu", kCpu0);
  // The device has no string constant kernel: the constant stays with the host.
  Node* no_kernel = Const("no_kernel", kCpu0, Values<tensorflow::tstring>({"a"}));
  DeviceUser("string_user", no_kernel, "Identity");
  Node* pinned = Const("pinned", kCpu0);
  pinned->set_requested_device(kCpu0);
  DeviceUser("pinned_user", pinned);
  Optimize();
  EXPECT_EQ(to_kvu->assigned_device_name(), kKvu0);
  EXPECT_EQ(to_cpu->assigned_device_name(), kCpu0);
  EXPECT_EQ(both->assigned_device_name(), kKvu0);
  EXPECT_EQ(dangling_kvu->assigned_device_name(), kCpu0);
  EXPECT_EQ(dangling_cpu->assigned_device_name(), kCpu0);
  EXPECT_EQ(no_kernel->assigned_device_name(), kCpu0);
  EXPECT_EQ(pinned->assigned_device_name(), kCpu0);
}

TEST_F(PlacementOptimizerTest, NodesWithoutADeviceAreOnNeither) {
  Node* unassigned = Add("unassigned", "Neg", "", {Const("x", kCpu0)});
  Node* fed = Add("fed", "Neg", kKvu0, {unassigned});
  Add("after", "Neg", kCpu0, {fed});
  Node* shape = Add("shape", "Shape", kKvu0, {unassigned});
  DeviceUser("shape_user", shape, "Identity");
  Node* c = Const("c", "");
  Add("c_user", "Neg", kCpu0, {c});
  Optimize();
  EXPECT_EQ(unassigned->assigned_device_name(), "");
  EXPECT_EQ(fed->assigned_device_name(), kKvu0);  // a producer off the CPU: not lonely
  EXPECT_EQ(shape->assigned_device_name(), kKvu0);
  EXPECT_EQ(c->assigned_device_name(), "");
}

// An int32 function argument pinned to the host moves to the device only when everything it
// feeds or controls runs there (or nothing reads it); other types, and arguments off the host,
// stay.
TEST_F(PlacementOptimizerTest, HostArgumentsFollowConsumersThatAreAllOnTheDevice) {
  struct Case {
    const char* name;
    tensorflow::DataType type;
    const char* arg_device;
    std::vector<const char*> data_users;     // devices of the nodes it feeds
    std::vector<const char*> control_users;  // devices of the nodes it controls
    const char* expected;
  };
  const Case cases[] = {
      {"ids", tensorflow::DT_INT32, kCpu0, {kKvu0, kKvu0}, {}, kKvu0},
      {"ids_and_control", tensorflow::DT_INT32, kCpu0, {kKvu0}, {kKvu0}, kKvu0},
      {"one_host_user", tensorflow::DT_INT32, kCpu0, {kKvu0, kCpu0}, {}, kCpu0},
      {"host_control", tensorflow::DT_INT32, kCpu0, {kKvu0}, {kCpu0}, kCpu0},
      {"control_only", tensorflow::DT_INT32, kCpu0, {}, {kKvu0}, kKvu0},
      {"unused", tensorflow::DT_INT32, kCpu0, {}, {}, kKvu0},
      {"other_device", tensorflow::DT_INT32, kCpu0, {kKvu1}, {}, kCpu0},
      {"floats", tensorflow::DT_FLOAT, kCpu0, {kKvu0}, {}, kCpu0},
      {"wide_ints", tensorflow::DT_INT64, kCpu0, {kKvu0}, {}, kCpu0},
      {"handle", tensorflow::DT_RESOURCE, kCpu0, {kKvu0}, {}, kCpu0},
      {"already_there", tensorflow::DT_INT32, kKvu0, {kKvu0}, {}, kKvu0},
  };
  std::vector<Node*> args;
  int index = 0;
  for (const Case& c : cases) {
    Node* arg = testing::AddArg(graph_.get(), c.name, c.type, index++);
    arg->set_assigned_device_name(c.arg_device);
    arg->set_requested_device(c.arg_device);  // as TensorFlow pins a function's arguments
    int user = 0;
    for (const char* device : c.data_users) {
      Add(absl::StrCat(c.name, "_user", user++), "Identity", device, {arg});
    }
    for (const char* device : c.control_users) {
      graph_->AddControlEdge(arg, Add(absl::StrCat(c.name, "_user", user++), "NoOp", device));
    }
    args.push_back(arg);
  }
  tensorflow::FixupSourceAndSinkEdges(graph_.get());
  KVU_ASSERT_OK(PlacementOptimizerBeforeRava::PlaceHostArgsWithTheirConsumers(graph_.get(), kKvu0,
                                                                             kCpu0));
  for (size_t i = 0; i < args.size(); ++i) {
    EXPECT_EQ(args[i]->assigned_device_name(), cases[i].expected) << cases[i].name;
  }
}

// The placer keeps a shape op with its input: on the host beside an argument. One that feeds
// only the device moves with the argument; one that feeds the host keeps both there.
TEST_F(PlacementOptimizerTest, HostShapeReadersOfAnArgumentMoveWithIt) {
  struct Case {
    const char* name;
    const char* op;
    const char* size_user;  // device of the node reading the shape op's value
    const char* expected;   // of the argument and of the shape op
  };
  const Case cases[] = {{"sized", "Size", kKvu0, kKvu0},
                        {"shaped", "Shape", kKvu0, kKvu0},
                        {"sized_for_host", "Size", kCpu0, kCpu0},
                        {"read_on_host", "Identity", kKvu0, kCpu0}};
  std::vector<std::pair<Node*, Node*>> moved;
  int index = 0;
  for (const Case& c : cases) {
    Node* arg = testing::AddArg(graph_.get(), c.name, tensorflow::DT_INT32, index++);
    arg->set_assigned_device_name(kCpu0);
    arg->set_requested_device(kCpu0);
    Add(absl::StrCat(c.name, "_gather"), "Identity", kKvu0, {arg});
    Node* reader = Add(absl::StrCat(c.name, "_", c.op), c.op, kCpu0, {arg});
    Add(absl::StrCat(c.name, "_user"), "Identity", c.size_user, {reader});
    moved.emplace_back(arg, reader);
  }
  tensorflow::FixupSourceAndSinkEdges(graph_.get());
  KVU_ASSERT_OK(PlacementOptimizerBeforeRava::PlaceHostArgsWithTheirConsumers(graph_.get(), kKvu0,
                                                                             kCpu0));
  for (size_t i = 0; i < moved.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(moved[i].first->assigned_device_name(), cases[i].expected);
    EXPECT_EQ(moved[i].second->assigned_device_name(), cases[i].expected);
  }
}

// A session's feeds are not pinned to their input's device, and a function may keep its int32
// values in device memory: the pass moves arguments of other function graphs only.
TEST_F(PlacementOptimizerTest, OnlyArgumentsOfFunctionsWithHostIntsMove) {
  struct Case {
    const char* name;
    bool function_graph;
    const char* ints_on_device;  // the function's attribute; null: none
    const char* expected;
  };
  const Case cases[] = {
      {"session", false, nullptr, kCpu0},
      {"function", true, nullptr, kKvu0},
      {"function_ints_on_host", true, "false", kKvu0},
      {"function_ints_on_device", true, "true", kCpu0},
  };
  for (const Case& c : cases) {
    graph_ = std::make_unique<Graph>(tensorflow::OpRegistry::Global());
    Node* arg = testing::AddArg(graph_.get(), "ids", tensorflow::DT_INT32, 0);
    arg->set_assigned_device_name(kCpu0);
    DeviceUser("user", arg, "Identity");
    testing::TestDeviceSet devices({kCpu0, kKvu0});
    tensorflow::GraphOptimizationPassOptions options = testing::GraphOptions(&graph_, devices.get());
    options.is_function_graph = c.function_graph;
    tensorflow::FunctionDef function;
    if (c.ints_on_device != nullptr) {
      (*function.mutable_attr())[tensorflow::FunctionLibraryDefinition::kIntsOnDeviceAttr]
          .set_b(std::string(c.ints_on_device) == "true");
    }
    if (c.function_graph) options.function_def = &function;
    PlacementOptimizerBeforeRava pass;
    KVU_ASSERT_OK(pass.RunPass(options));
    EXPECT_EQ(arg->assigned_device_name(), c.expected) << c.name;
  }
}

TEST_F(PlacementOptimizerTest, ALightweightOpWithoutInputIsAnErrorNotACrash) {
  Node* shape = Add("shape", "Shape", kKvu0, {Const("x", kCpu0)});
  graph_->RemoveEdge(*shape->in_edges().begin());
  EXPECT_FALSE(PlacementOptimizerBeforeRava::Optimize(graph_.get(), kKvu0, kCpu0).ok());
}

// A while loop that pushes one device value per iteration onto a list carried by a Merge on
// `merge_device`; the list leaves the loop into a stack. Returns the loop's nodes by name.
struct ListLoop {
  Node *shape, *empty, *enter, *merge, *pred, *sw, *exit, *stack, *identity, *cell, *push, *next;
  // A read of the list at a time index, and what feeds it.
  Node *counter, *index, *item_shape, *get, *reader;
};

Node* AddMerge(PlacementOptimizerTest& t, const std::string& name, const std::string& device,
               Node* input) {
  Node* node = nullptr;
  const std::vector<testing::Out> inputs = {input, input};
  EXPECT_TRUE(
      tensorflow::NodeBuilder(name, "Merge").Input(inputs).Finalize(t.graph_.get(), &node).ok());
  node->set_assigned_device_name(device);
  return node;
}

ListLoop AddListLoop(PlacementOptimizerTest& t, const std::string& merge_device) {
  ListLoop l;
  Node* shape = l.shape = t.Const("shape", kKvu0, Values<int32_t>({2}));
  const testing::Attrs floats = {{"element_dtype", testing::AttrOf(tensorflow::DT_FLOAT)}};
  auto on_device = [&t](const std::string& name, const std::string& op,
                        const std::vector<testing::Out>& inputs, const testing::Attrs& attrs) {
    Node* node = AddNode(t.graph_.get(), name, op, inputs, attrs);
    node->set_assigned_device_name(kKvu0);
    return node;
  };
  l.empty = on_device("empty", "EmptyTensorList",
                      {shape, t.Const("max", kKvu0, Values<int32_t>({-1}))}, floats);
  l.enter = on_device("enter", "Enter", {l.empty}, {{"frame_name", testing::AttrOf("loop")}});
  l.merge = AddMerge(t, "merge", merge_device, l.enter);
  l.pred = t.Const("pred", kCpu0, Values<bool>({true}));
  l.sw = t.Add("switch", "Switch", kKvu0, {l.merge, l.pred});
  l.exit = t.Add("exit", "Exit", kKvu0, {{l.sw, 0}});
  l.stack = on_device("stack", "TensorListStack", {l.exit, shape}, floats);
  l.identity = t.Add("identity", "Identity", kKvu0, {{l.sw, 1}});
  l.cell = t.Add("cell", "Neg", kKvu0, {t.Const("x", kKvu0)});
  l.push = t.Add("push", "TensorListPushBack", kKvu0, {l.identity, l.cell});
  l.next = t.Add("next", "NextIteration", kKvu0, {l.push});
  l.counter = t.Add("counter", "Neg", kKvu0, {t.Const("zero", kKvu0, Values<int32_t>({0}))});
  l.index = t.Add("index", "Identity", kKvu0, {l.counter});
  l.item_shape = t.Const("item_shape", kKvu0, Values<int32_t>({2}));
  l.get = on_device("get", "TensorListGetItem", {l.identity, l.index, l.item_shape}, floats);
  l.reader = t.Add("reader", "Neg", kKvu0, {l.get});
  const tensorflow::Edge* second = nullptr;
  EXPECT_TRUE(l.merge->input_edge(1, &second).ok());
  t.graph_->RemoveEdge(second);
  t.graph_->AddEdge(l.next, 0, l.merge, 1);
  return l;
}

TEST_F(PlacementOptimizerTest, ALoopsListNodesFollowItsMergeToTheCpu) {
  const ListLoop l = AddListLoop(*this, kCpu0);
  Optimize();
  // The list's path and its kernels, and the constant and identity that only feed them.
  for (const Node* moved : {l.sw, l.identity, l.push, l.next, l.exit, l.get, l.index,
                            l.item_shape}) {
    EXPECT_EQ(moved->assigned_device_name(), kCpu0) << moved->name();
  }
  // The list's producer before the loop and its reader after it, the cell whose value is
  // pushed and the one that uses the element read (no list edge leads there), what computes
  // the index, and a constant that a device node reads too, stay on the device.
  for (const Node* kept : {l.shape, l.empty, l.enter, l.stack, l.cell, l.reader, l.counter}) {
    EXPECT_EQ(kept->assigned_device_name(), kKvu0) << kept->name();
  }
}

TEST_F(PlacementOptimizerTest, CallsAndResourceUsersOfAHostLoopsListStayOnTheDevice) {
  const ListLoop l = AddListLoop(*this, kCpu0);
  tensorflow::NameAttrList body;
  body.set_name("cell_function");
  Node* call = nullptr;
  KVU_ASSERT_OK(tensorflow::NodeBuilder("call", "PartitionedCall")
                    .Input(std::vector<testing::Out>{l.identity})
                    .Attr("Tout", {tensorflow::DT_FLOAT})
                    .Attr("f", body)
                    .Finalize(graph_.get(), &call));
  call->set_assigned_device_name(kKvu0);
  Node* handle = AddNode(graph_.get(), "handle", "VarHandleOp", {},
                         {{"dtype", testing::AttrOf(tensorflow::DT_VARIANT)},
                          {"shape", testing::AttrOf(tensorflow::TensorShape({}))}});
  handle->set_assigned_device_name(kKvu0);
  Node* assign = AddNode(graph_.get(), "assign", "AssignVariableOp", {handle, l.identity},
                         {{"dtype", testing::AttrOf(tensorflow::DT_VARIANT)}});
  assign->set_assigned_device_name(kKvu0);
  Optimize();
  EXPECT_EQ(l.identity->assigned_device_name(), kCpu0);
  EXPECT_EQ(call->assigned_device_name(), kKvu0);
  EXPECT_EQ(assign->assigned_device_name(), kKvu0);
}

TEST_F(PlacementOptimizerTest, ListsStayWhereTheirMergeIsNotAHostLoopMerge) {
  // The loop's Merge on the device: nothing moves.
  const ListLoop l = AddListLoop(*this, kKvu0);
  // A host Merge that no NextIteration feeds (a conditional's): its reader stays too.
  Node* cond_merge = AddMerge(*this, "cond_merge", kCpu0, l.empty);
  Node* reader = Add("cond_reader", "Identity", kKvu0, {cond_merge});
  Add("cond_reader_next", "TensorListLength", kKvu0, {reader});
  Optimize();
  for (const Node* kept : {l.sw, l.identity, l.push, l.next, l.exit, l.get, l.index,
                           l.item_shape, reader}) {
    EXPECT_EQ(kept->assigned_device_name(), kKvu0) << kept->name();
  }
}

// A gradient loop as TensorFlow builds it for a list read in the forward loop: its Merges on the
// device (they carry a requested device), popping per iteration the recorded time index, list
// size and element shape (int32, which only the host-memory inputs of a reserve and a set-item
// read) and a recorded float that the device's cell computes with. The reserve sized by two
// pops and set at the third gives the read's gradient, a one-element list summed on the host.
struct GradientLoop {
  Node *pred, *cond, *element_shape, *cell, *sum;
  struct List {
    Node *source, *enter, *merge, *sw, *exit, *identity, *pop, *next;
  } index, size, shape, recorded;
  Node *reserve, *set;
};

GradientLoop AddGradientLoop(PlacementOptimizerTest& t) {
  GradientLoop g;
  const testing::Attrs ints = {{"element_dtype", testing::AttrOf(tensorflow::DT_INT32)}};
  const testing::Attrs floats = {{"element_dtype", testing::AttrOf(tensorflow::DT_FLOAT)}};
  g.pred = t.Add("less", "Less", kKvu0,
                 {t.Const("i", kKvu0, Values<int32_t>({0})), t.Const("n", kKvu0, Values<int32_t>({3}))});
  g.cond = t.Add("loop_cond", "LoopCond", kKvu0, {g.pred});
  Node* body_control = t.Add("loop_body_control", "Identity", kKvu0, {g.pred});
  g.element_shape = t.Const("element_shape", kKvu0, Values<int32_t>({-1}));
  t.graph_->AddControlEdge(body_control, g.element_shape);
  auto add_list = [&](const std::string& name, const testing::Attrs& attrs) {
    GradientLoop::List l;
    // The forward loop's accumulator, which left that loop on the host.
    l.source = AddNode(t.graph_.get(), name + "_recorded", "EmptyTensorList",
                       {t.Const(name + "_shape", kCpu0, Values<int32_t>({-1})),
                        t.Const(name + "_max", kCpu0, Values<int32_t>({-1}))},
                       attrs);
    l.source->set_assigned_device_name(kCpu0);
    l.enter = AddNode(t.graph_.get(), name + "_enter", "Enter", {l.source},
                      {{"frame_name", testing::AttrOf("grad")}});
    l.enter->set_assigned_device_name(kKvu0);
    l.merge = AddMerge(t, name + "_merge", kKvu0, l.enter);
    l.sw = t.Add(name + "_switch", "Switch", kKvu0, {l.merge, g.cond});
    l.exit = t.Add(name + "_exit", "Exit", kKvu0, {{l.sw, 0}});
    l.identity = t.Add(name + "_identity", "Identity", kKvu0, {{l.sw, 1}});
    l.pop = AddNode(t.graph_.get(), name + "_pop", "TensorListPopBack",
                    {l.identity, g.element_shape}, attrs);
    l.pop->set_assigned_device_name(kKvu0);
    l.next = t.Add(name + "_next", "NextIteration", kKvu0, {{l.pop, 0}});
    t.graph_->AddControlEdge(body_control, l.next);
    const tensorflow::Edge* second = nullptr;
    EXPECT_TRUE(l.merge->input_edge(1, &second).ok());
    t.graph_->RemoveEdge(second);
    t.graph_->AddEdge(l.next, 0, l.merge, 1);
    return l;
  };
  g.index = add_list("index", ints);
  g.size = add_list("size", ints);
  g.shape = add_list("shape", ints);
  g.recorded = add_list("recorded", floats);
  g.cell = t.Add("cell", "Neg", kKvu0, {{g.recorded.pop, 1}});
  g.reserve = AddNode(t.graph_.get(), "reserve", "TensorListReserve",
                      {{g.shape.pop, 1}, {g.size.pop, 1}},
                      {{"element_dtype", testing::AttrOf(tensorflow::DT_FLOAT)},
                       {"shape_type", testing::AttrOf(tensorflow::DT_INT32)}});
  g.reserve->set_assigned_device_name(kKvu0);
  g.set = AddNode(t.graph_.get(), "set", "TensorListSetItem", {g.reserve, {g.index.pop, 1}, g.cell},
                  floats);
  g.set->set_assigned_device_name(kKvu0);
  g.sum = t.Add("sum", "Identity", kCpu0, {g.set});
  // The loop body's control already reaches the host.
  t.graph_->AddControlEdge(body_control, t.Add("host_constant", "NoOp", kCpu0));
  tensorflow::FixupSourceAndSinkEdges(t.graph_.get());
  return g;
}

std::vector<const Node*> HostReadNodes(const GradientLoop& g) {
  std::vector<const Node*> nodes = {g.reserve, g.set};
  for (const GradientLoop::List* l : {&g.index, &g.size, &g.shape}) {
    nodes.insert(nodes.end(), {l->enter, l->merge, l->sw, l->exit, l->identity, l->pop, l->next});
  }
  return nodes;
}

TEST_F(PlacementOptimizerTest, LoopListsThatOnlyTheHostReadsMoveThere) {
  const GradientLoop g = AddGradientLoop(*this);
  Optimize();
  for (const Node* moved : HostReadNodes(g)) {
    EXPECT_EQ(moved->assigned_device_name(), kCpu0) << moved->name();
  }
  // The list whose elements the cell computes with, the cell, and the loop's condition stay.
  for (const Node* kept : {g.recorded.merge, g.recorded.sw, g.recorded.pop, g.recorded.next,
                           g.cell, g.pred, g.cond, g.element_shape}) {
    EXPECT_EQ(kept->assigned_device_name(), kKvu0) << kept->name();
  }
  // The element shape that every pop reads: the host's pops read a host copy of it, under the
  // same control; the device's pop keeps the original.
  const Node* host_shape = nullptr;
  KVU_ASSERT_OK(g.index.pop->input_node(1, &host_shape));
  EXPECT_NE(host_shape, g.element_shape);
  EXPECT_EQ(host_shape->assigned_device_name(), kCpu0);
  EXPECT_EQ(host_shape->type_string(), "Const");
  std::vector<std::string> controls;
  for (const tensorflow::Edge* edge : host_shape->in_edges()) {
    if (edge->IsControlEdge()) controls.push_back(edge->src()->name());
  }
  EXPECT_EQ(controls, std::vector<std::string>({"loop_body_control"}));
  for (const Node* pop : {g.size.pop, g.shape.pop}) {
    const Node* shape = nullptr;
    KVU_ASSERT_OK(pop->input_node(1, &shape));
    EXPECT_EQ(shape, host_shape);
  }
  const Node* device_shape = nullptr;
  KVU_ASSERT_OK(g.recorded.pop->input_node(1, &device_shape));
  EXPECT_EQ(device_shape, g.element_shape);
}

// Each change would make something cross every iteration that did not: the lists stay.
TEST_F(PlacementOptimizerTest, LoopListsStayWhenMovingThemWouldAddACrossing) {
  struct Case {
    const char* name;
    std::function<void(PlacementOptimizerTest&, const GradientLoop&)> change;
  };
  const Case cases[] = {
      {"an index the device computes with",
       [](PlacementOptimizerTest& t, const GradientLoop& g) {
         t.Add("index_user", "Neg", kKvu0, {{g.index.pop, 1}});
       }},
      {"the gradient list read on the device",
       [](PlacementOptimizerTest& t, const GradientLoop& g) {
         t.Add("list_length", "TensorListLength", kKvu0,
               {t.Add("list_user", "Identity", kKvu0, {g.set})});
       }},
      {"a device list set at the recorded index",
       [](PlacementOptimizerTest& t, const GradientLoop& g) {
         Node* other = AddNode(t.graph_.get(), "other", "TensorListReserve",
                               {t.Const("s", kKvu0, Values<int32_t>({-1})),
                                t.Const("k", kKvu0, Values<int32_t>({3}))},
                               {{"element_dtype", testing::AttrOf(tensorflow::DT_FLOAT)},
                                {"shape_type", testing::AttrOf(tensorflow::DT_INT32)}});
         other->set_assigned_device_name(kKvu0);
         Node* set = AddNode(t.graph_.get(), "other_set", "TensorListSetItem",
                             {t.Add("other_list", "Identity", kKvu0, {other}), {g.index.pop, 1},
                              g.cell},
                             {{"element_dtype", testing::AttrOf(tensorflow::DT_FLOAT)}});
         set->set_assigned_device_name(kKvu0);
         t.Add("other_sum", "Identity", kCpu0, {set});
       }},
      {"a device value pushed onto a recorded list",
       [](PlacementOptimizerTest& t, const GradientLoop& g) {
         Node* push = AddNode(t.graph_.get(), "push", "TensorListPushBack",
                              {{g.size.pop, 0}, t.Add("computed", "Neg", kKvu0,
                                                      {t.Const("seven", kKvu0,
                                                               Values<int32_t>({7}))})},
                              {{"element_dtype", testing::AttrOf(tensorflow::DT_INT32)}});
         push->set_assigned_device_name(kKvu0);
         t.Add("push_sink", "Identity", kCpu0, {push});
       }},
      {"a device node's control of a pop",
       [](PlacementOptimizerTest& t, const GradientLoop& g) {
         t.graph_->AddControlEdge(t.Add("device_only_control", "NoOp", kKvu0), g.size.pop);
       }},
  };
  for (const Case& c : cases) {
    graph_ = std::make_unique<Graph>(tensorflow::OpRegistry::Global());
    const GradientLoop g = AddGradientLoop(*this);
    c.change(*this, g);
    Optimize();
    for (const Node* kept : HostReadNodes(g)) {
      EXPECT_EQ(kept->assigned_device_name(), kKvu0) << c.name << ": " << kept->name();
    }
    // No host copy of the element shape either.
    for (const GradientLoop::List* l : {&g.index, &g.size, &g.shape, &g.recorded}) {
      const Node* shape = nullptr;
      KVU_ASSERT_OK(l->pop->input_node(1, &shape));
      EXPECT_EQ(shape, g.element_shape) << c.name;
    }
  }
}

// A loop's body control on the device (an Identity of its counter's Switch, true side) that
// controls host nodes crossed to the host every iteration as a dummy value; a host Identity of a
// host Switch on the same predicate is live in the same iterations and takes its place there.
TEST_F(PlacementOptimizerTest, HostNodesTakeTheirLoopBodyControlFromAHostSwitch) {
  struct Case {
    const char* name;
    bool host_switch;  // a host Switch on the loop's predicate exists
    int side;          // the Switch output the body control passes on
    bool data_reader;  // a node reads the body control's value
    bool moved;
  };
  const Case cases[] = {
      {"body control", true, 1, false, true},
      {"no host switch", false, 1, false, false},
      {"the exit side", true, 0, false, false},
      {"a value read", true, 1, true, false},
  };
  for (const Case& c : cases) {
    graph_ = std::make_unique<Graph>(tensorflow::OpRegistry::Global());
    Node* cond = Add("loop_cond", "LoopCond", kKvu0, {Const("p", kKvu0, Values<bool>({true}))});
    Node* counter = Add("counter_switch", "Switch", kKvu0,
                        {Const("i", kKvu0, Values<int32_t>({0})), cond});
    Node* host_list = Add("list_switch", "Switch", c.host_switch ? kCpu0 : kKvu0,
                          {Const("l", kCpu0), cond});
    Node* body = Add("loop_body_control", "Identity", kKvu0, {{counter, c.side}});
    Node* host_const = Const("element_shape", kCpu0, Values<int32_t>({-1}));
    Node* device_const = Const("device_shape", kKvu0, Values<int32_t>({-1}));
    graph_->AddControlEdge(body, host_const);
    graph_->AddControlEdge(body, device_const);
    Add("host_user", "Identity", kCpu0, {host_const});
    Add("device_user", "Identity", kKvu0, {device_const});
    if (c.data_reader) Add("reader", "Neg", kKvu0, {body});
    KVU_ASSERT_OK(PlacementOptimizerBeforeRava::GiveTheHostItsOwnBodyControl(graph_.get(), kKvu0,
                                                                            kCpu0));
    auto controls = [](const Node* node) {
      std::vector<const Node*> sources;
      for (const tensorflow::Edge* edge : node->in_edges()) {
        if (edge->IsControlEdge()) sources.push_back(edge->src());
      }
      return sources;
    };
    EXPECT_EQ(controls(device_const), std::vector<const Node*>({body})) << c.name;
    const std::vector<const Node*> host = controls(host_const);
    ASSERT_EQ(host.size(), 1u) << c.name;
    if (!c.moved) {
      EXPECT_EQ(host[0], body) << c.name;
      continue;
    }
    EXPECT_EQ(host[0]->type_string(), "Identity") << c.name;
    EXPECT_EQ(host[0]->assigned_device_name(), kCpu0) << c.name;
    const tensorflow::Edge* in = nullptr;
    KVU_ASSERT_OK(host[0]->input_edge(0, &in));
    EXPECT_EQ(in->src(), host_list) << c.name;
    EXPECT_EQ(in->src_output(), 1) << c.name;
  }
}

TEST_F(PlacementOptimizerTest, WithoutAnAcceleratorNothingMoves) {
  Node* lonely = Add("lonely", "Neg", kKvu0, {Const("x", kCpu0)});
  Add("after", "Neg", kCpu0, {lonely});
  testing::TestDeviceSet devices({kCpu0});
  PlacementOptimizerBeforeRava pass;
  KVU_ASSERT_OK(pass.RunPass(testing::GraphOptions(&graph_, devices.get())));
  EXPECT_EQ(lonely->assigned_device_name(), kKvu0);
  testing::ExpectMissingGraphsFail(pass);
}

}  // namespace
}  // namespace tensorflow_kvu
