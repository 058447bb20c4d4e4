#include "kavero_device/graph_passes/rava/marker.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/graph_passes/testing/marker_testing.h"
#include "kavero_device/graph_passes/util/graph_idx_helper.h"
#include "kavero_device/util/graph_testing.h"  // KVU_ASSERT_OK
#include "kavero_device/util/scoped_env_testing.h"
#include "tensorflow/core/framework/function.pb.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/resource_handle.h"
#include "tensorflow/core/framework/tensor.pb.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/graph/node_builder.h"

namespace tensorflow_kvu {
namespace {

// The tests need kernels to exist for their device, type and host-memory declarations; no graph is
// executed, so Compute has nothing to do.
class NothingOp : public tensorflow::OpKernel {
 public:
  using OpKernel::OpKernel;
  void Compute(tensorflow::OpKernelContext*) override {}
};

// The clusterable stand-in ops of marker_testing.h.
const bool kRegistered = [] {
  // Runs while kRegistered is initialized, before main, so the order of the tests does not matter.
  // KvuMkUnlisted is left out on purpose: it has a device kernel, and its absence here is what
  // keeps it out of clusters.
  for (const char* op :
       {"KvuMkOp", "KvuMkInt", "KvuMkHost", "KvuMkDevInt", "KvuMkHandled", "Const", "Identity",
        "IdentityN", "Where", "BroadcastGradientArgs", "VarHandleOp", "ReadVariableOp", "Add"}) {
    RegisterOpTypeInKvLOMarker(op);
  }
  // The type is also in the list above, which is necessary because a handler alone does not make
  // an op clusterable. The handler then turns down single nodes by name.
  RegisterOpHandlerInKvLOMarker("KvuMkHandled", [](const tensorflow::Node& node) {
    return node.name().find("reject") == std::string::npos;
  });
  return true;
}();

}  // namespace
}  // namespace tensorflow_kvu

// A type list that may be empty lets one op act as a source, a chain link or a join, with whatever
// inputs a test passes.
REGISTER_OP("KvuMkOp").Input("x: Tin").Attr("Tin: list(type) >= 0").Output("y: float");
REGISTER_OP("KvuMkInt").Input("x: Tin").Attr("Tin: list(type) >= 0").Output("y: int32");
REGISTER_OP("KvuMkHost").Input("x: float").Input("h: int32").Output("y: float");
REGISTER_OP("KvuMkDevInt").Input("h: int32").Output("y: float");
REGISTER_OP("KvuMkUnlisted").Output("y: float");
REGISTER_OP("KvuMkHandled").Output("y: float");
REGISTER_OP("KvuMkCpuOnly").Output("y: float");

using tensorflow_kvu::NothingOp;
REGISTER_KERNEL_BUILDER(Name("KvuMkOp").Device("KVU"), NothingOp);
REGISTER_KERNEL_BUILDER(Name("KvuMkInt").Device("KVU"), NothingOp);
// The h input is declared to live in host memory although the op itself runs on the device.
REGISTER_KERNEL_BUILDER(Name("KvuMkHost").Device("KVU").HostMemory("h"), NothingOp);
REGISTER_KERNEL_BUILDER(Name("KvuMkDevInt").Device("KVU"), NothingOp);
REGISTER_KERNEL_BUILDER(Name("KvuMkUnlisted").Device("KVU"), NothingOp);
REGISTER_KERNEL_BUILDER(Name("KvuMkHandled").Device("KVU"), NothingOp);
REGISTER_KERNEL_BUILDER(Name("KvuMkCpuOnly").Device(tensorflow::DEVICE_CPU), NothingOp);
// Two Const kernels split by dtype: float constants are produced in device memory, int32 constants
// in host memory.
REGISTER_KERNEL_BUILDER(Name("Const").Device("KVU").TypeConstraint<float>("dtype"), NothingOp);
REGISTER_KERNEL_BUILDER(
    Name("Const").Device("KVU").TypeConstraint<int32_t>("dtype").HostMemory("output"), NothingOp);
REGISTER_KERNEL_BUILDER(Name("Identity").Device("KVU").TypeConstraint<float>("T"), NothingOp);
REGISTER_KERNEL_BUILDER(Name("NoOp").Device("KVU"), NothingOp);
REGISTER_KERNEL_BUILDER(Name("IdentityN").Device("KVU"), NothingOp);
REGISTER_KERNEL_BUILDER(Name("Neg").Device("KVU").TypeConstraint<float>("T"), NothingOp);
REGISTER_KERNEL_BUILDER(Name("Add").Device("KVU").TypeConstraint<float>("T"), NothingOp);
REGISTER_KERNEL_BUILDER(Name("Where").Device("KVU").TypeConstraint<float>("T"), NothingOp);
// Shape reads a device tensor but leaves its int32 result on the host.
REGISTER_KERNEL_BUILDER(Name("Shape")
                            .Device("KVU")
                            .TypeConstraint<float>("T")
                            .TypeConstraint<int32_t>("out_type")
                            .HostMemory("output"),
                        NothingOp);
// Both inputs (s0, s1) and both outputs (r0, r1) are in host memory, so this device op touches no
// device memory.
REGISTER_KERNEL_BUILDER(Name("BroadcastGradientArgs")
                            .Device("KVU")
                            .TypeConstraint<int32_t>("T")
                            .HostMemory("s0")
                            .HostMemory("s1")
                            .HostMemory("r0")
                            .HostMemory("r1"),
                        NothingOp);
// The summed data stays on the device; just the reduction indices are read from the host.
REGISTER_KERNEL_BUILDER(
    Name("Sum").Device("KVU").TypeConstraint<float>("T").TypeConstraint<int32_t>("Tidx").HostMemory(
        "reduction_indices"),
    NothingOp);
REGISTER_KERNEL_BUILDER(Name("VarHandleOp").Device("KVU").HostMemory("resource"), NothingOp);
REGISTER_KERNEL_BUILDER(
    Name("ReadVariableOp").Device("KVU").TypeConstraint<float>("dtype").HostMemory("resource"),
    NothingOp);

namespace tensorflow_kvu {
namespace {

using tensorflow::Node;
using testing::AttrOf;
using testing::Groups;
using testing::kCpu0;
using testing::kKvu0;
using testing::Values;

// ---- Registry ------------------------------------------------------------------------------

TEST(MarkerRegistryTest, BuiltinOpTypesAreClusterableFromTheStart) {
  // Bound by reference to the process-wide set, so it also holds the types that the static
  // initializer above added.
  const auto& whitelist = Marker::GetNodeTypeWhitelist();
  for (const char* op : {"_FusedConv2D", "BiasAdd", "FusedBatchNormV3", "NoOp", "Relu", "Sum",
                         "Transpose", "Unpack"}) {
    EXPECT_EQ(whitelist.count(op), 1u) << op;
  }
  // Case-sensitive, whole names only.
  EXPECT_EQ(whitelist.count("relu"), 0u);
  EXPECT_EQ(whitelist.count("Rel"), 0u);
}

TEST(MarkerRegistryTest, RegisteringTwiceKeepsOneEntry) {
  auto& whitelist = Marker::GetNodeTypeWhitelist();
  // The set already has entries, so the checks use the change in size rather than an absolute
  // count.
  const size_t before = whitelist.size();
  RegisterOpTypeInKvLOMarker("Relu");  // built in already
  EXPECT_EQ(whitelist.size(), before);

  RegisterOpTypeInKvLOMarker("KvuMarkerNewOp");
  RegisterOpTypeInKvLOMarker("KvuMarkerNewOp");
  EXPECT_EQ(whitelist.size(), before + 1);
  EXPECT_EQ(whitelist.count("KvuMarkerNewOp"), 1u);
}

TEST(MarkerRegistryTest, FirstHandlerWinsAndAloneMakesNothingClusterable) {
  tensorflow::Graph graph(tensorflow::OpRegistry::Global());
  tensorflow::Node* a = nullptr;
  tensorflow::Node* b = nullptr;
  // These nodes merely carry the names A and B. The handlers are called on them directly, so their
  // op type does not matter.
  KVU_ASSERT_OK(tensorflow::NodeBuilder("A", "NoOp").Finalize(&graph, &a));
  KVU_ASSERT_OK(tensorflow::NodeBuilder("B", "NoOp").Finalize(&graph, &b));

  // The two handlers give opposite answers for A and B. Accepting A and refusing B below can
  // therefore only come from the first one.
  RegisterOpHandlerInKvLOMarker("KvuMarkerHandled",
                                [](const tensorflow::Node& n) { return n.name() == "A"; });
  RegisterOpHandlerInKvLOMarker("KvuMarkerHandled",
                                [](const tensorflow::Node& n) { return n.name() == "B"; });

  const auto& handlers = Marker::GetNodeTypeHandlers();
  ASSERT_EQ(handlers.count("KvuMarkerHandled"), 1u);
  EXPECT_TRUE(handlers.at("KvuMarkerHandled")(*a));
  EXPECT_FALSE(handlers.at("KvuMarkerHandled")(*b));
  EXPECT_EQ(Marker::GetNodeTypeWhitelist().count("KvuMarkerHandled"), 0u);
}

// ---- Constant sizes and transfer-free producers ---------------------------------------------

class ConstSizeTest : public testing::MarkerTestBase {};

TEST_F(ConstSizeTest, SizesAndFailures) {
  Node* scalar = Const("scalar", Values<float>({1}));
  // Sizes are in bytes: 2 * 3 floats of 4 bytes make 24, and the single float above makes 4.
  Node* matrix =
      Const("matrix", Values<float>({1, 2, 3, 4, 5, 6}, tensorflow::TensorShape({2, 3})));
  // String data has no fixed element size, so four strings count as 0 bytes and the call still
  // succeeds.
  Node* strings = Const("strings", tensorflow::Tensor(tensorflow::DT_STRING, {4}), kCpu0);
  unsigned long size = 0;
  KVU_ASSERT_OK(GetConstSize(scalar, size));
  EXPECT_EQ(size, 4u);
  KVU_ASSERT_OK(GetConstSize(matrix, size));
  EXPECT_EQ(size, 24u);
  KVU_ASSERT_OK(GetConstSize(strings, size));
  EXPECT_EQ(size, 0u);

  struct Case {
    const char* name;
    std::function<void(tensorflow::TensorShapeProto*)> shape;
    const char* message;
  };
  const Case cases[] = {
      {"unknown_rank", [](tensorflow::TensorShapeProto* s) { s->set_unknown_rank(true); },
       "Const with unknown rank"},
      {"unknown_dim", [](tensorflow::TensorShapeProto* s) { s->add_dim()->set_size(-1); },
       "Const with unknown dim size"},
      // Any other negative size is as unknown; it must not wrap around to a small size.
      {"negative_dim",
       [](tensorflow::TensorShapeProto* s) {
         s->add_dim()->set_size(3);
         s->add_dim()->set_size(-3);
       },
       "Const with unknown dim size"},
  };
  for (const Case& c : cases) {
    // The proto is written by hand because a Tensor object cannot carry an unknown rank or a
    // negative dimension.
    tensorflow::TensorProto proto;
    proto.set_dtype(tensorflow::DT_FLOAT);
    c.shape(proto.mutable_tensor_shape());
    Node* node = Add(c.name, "Const", {},
                     {{"dtype", AttrOf(tensorflow::DT_FLOAT)}, {"value", AttrOf(proto)}});
    // 77 is a marker value: a failing call has to leave the output argument as it was, which is
    // checked after each case.
    size = 77;
    const tensorflow::Status status = GetConstSize(node, size);
    EXPECT_EQ(status.error_message(), c.message) << c.name;
    EXPECT_EQ(size, 77u) << c.name;
  }
  Node* no_value = Op("no_value");
  EXPECT_EQ(GetConstSize(no_value, size).error_message(), "No 'value' attribute");
  Node* not_tensor = Op("not_tensor");
  // Here the attribute exists but holds an integer, which must give a different message from a
  // missing one.
  not_tensor->AddAttr("value", 3);
  EXPECT_EQ(GetConstSize(not_tensor, size).error_message(),
            "'value' attribute does not contain tensor");

  // Dimensions whose product does not fit count as too big, never as small.
  tensorflow::TensorProto huge;
  huge.set_dtype(tensorflow::DT_FLOAT);
  // Three dimensions of 2^40 make 2^120 elements, far beyond 64 bits. The call reports success
  // with the largest uint64 value, so an ordinary limit still rejects the constant.
  for (int i = 0; i < 3; ++i) huge.mutable_tensor_shape()->add_dim()->set_size(int64_t{1} << 40);
  KVU_ASSERT_OK(GetConstSize(
      Add("huge", "Const", {}, {{"dtype", AttrOf(tensorflow::DT_FLOAT)}, {"value", AttrOf(huge)}}),
      size));
  EXPECT_EQ(size, std::numeric_limits<uint64_t>::max());
}

TEST_F(ConstSizeTest, IrrelevantForDataTransfer) {
  // ConcatOffset takes a list of at least two shapes, so it is built with NodeBuilder, and the
  // same constant fills both places.
  auto ConcatOffset = [this] {
    Node* shape = Const("s", Values<int32_t>({1, 2}));
    tensorflow::NodeBuilder builder("offset", "ConcatOffset");
    builder.Input(Const("dim", Values<int32_t>({0})))
        .Input(std::vector<tensorflow::NodeBuilder::NodeOut>{{shape, 0}, {shape, 0}});
    return Finish(builder, kKvu0);
  };
  Node* c = Const("c", Values<float>({1}));
  Node* handle = Add(
      "h", "VarHandleOp", {},
      {{"dtype", AttrOf(tensorflow::DT_FLOAT)}, {"shape", AttrOf(tensorflow::TensorShape({}))}});
  // The answer depends on the node itself, not on what feeds it: Identity and the plain op read
  // the constant c, which is irrelevant for transfers, and still count as relevant.
  const struct {
    Node* node;
    bool expected;
  } cases[] = {
      {c, true},
      {handle, true},
      {Add("read", "ReadVariableOp", {handle}, {{"dtype", AttrOf(tensorflow::DT_FLOAT)}}), true},
      {Add("shape", "Shape", {c}), true},
      {ConcatOffset(), true},
      {Add("identity", "Identity", {c}), false},
      {Op("other", {c}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsNodeIrrelevantForDataTransfer(c.node), c.expected) << c.node->name();
  }
}

// ---- Candidate selection ------------------------------------------------------------------

class CandidateTest : public testing::MarkerTestBase {
 protected:
  // Runs the selection step alone, without forming clusters, and returns the names in the marker's
  // own order, so callers check the sorting as well as the membership.
  std::vector<std::string> Candidates(const testing::MarkerConfig& config) {
    auto marker = MakeMarker(config);
    auto options = Options();
    KVU_EXPECT_OK(marker->FindNodesForClustering(options));
    std::vector<std::string> names;
    for (const Node* node : marker->candidates()) names.push_back(node->name());
    return names;
  }
};

TEST_F(CandidateTest, EachTestLeavesNodesOut) {
  // Names sort in the opposite order of the node ids, so the sorting shows.
  Op("z_device");
  // This node and the next differ from z_device in their assigned device only: one is on the CPU,
  // the other has none. Both stay out.
  Op("y_on_cpu", {}, kCpu0);
  Op("x_unassigned", {}, "");
  Add("w_unlisted", "KvuMkUnlisted", {});
  Add("v_no_device_kernel", "KvuMkCpuOnly", {});
  // The limit set below is 8 bytes and inclusive: two floats (8 bytes) stay, three floats (12
  // bytes) go.
  Const("u_const_at_limit", Values<float>({1, 2}));       // 8 bytes
  Const("t_const_over_limit", Values<float>({1, 2, 3}));  // 12 bytes
  tensorflow::TensorProto unknown;
  unknown.set_dtype(tensorflow::DT_FLOAT);
  // GetConstSize fails for this shape. The constant is still expected among the candidates, so the
  // limit drops only constants whose size is known.
  unknown.mutable_tensor_shape()->add_dim()->set_size(-1);
  Add("s_const_unknown_size", "Const", {},
      {{"dtype", AttrOf(tensorflow::DT_FLOAT)}, {"value", AttrOf(unknown)}});
  // The two handles differ in name and shared_name alone, so the shared name decides: the
  // anonymous one is left out and the one called "v" is kept.
  const auto handle = [this](const std::string& name, const std::string& shared) {
    return Add(name, "VarHandleOp", {},
               {{"dtype", AttrOf(tensorflow::DT_FLOAT)},
                {"shape", AttrOf(tensorflow::TensorShape({}))},
                {"shared_name", AttrOf(shared)}});
  };
  handle("r_anonymous", tensorflow::ResourceHandle::ANONYMOUS_NAME);
  handle("q_named", "v");
  Add("p_handled", "KvuMkHandled", {});
  // The name contains "reject", so the handler registered at the top refuses it while p_handled
  // passes.
  Add("o_handled_reject", "KvuMkHandled", {});
  // The constant is placed on the CPU and is no candidate itself, which leaves the Shape node as
  // the only new entry.
  Add("n_shape", "Shape", {Const("m_const_input", Values<float>({1}), kCpu0)});

  testing::MarkerConfig config;
  config.max_const_size = 8;
  EXPECT_EQ(Candidates(config),
            (std::vector<std::string>{"n_shape", "p_handled", "q_named", "s_const_unknown_size",
                                      "u_const_at_limit", "z_device"}));

  // Without runtime constant folding, shape computations stay on the host side of clusters.
  testing::ScopedEnv folding("TF_CONST_HANDLING_MODE", "1");
  // The same list as before without n_shape: the mode affects the shape computation and none of
  // the constants here.
  EXPECT_EQ(Candidates(config),
            (std::vector<std::string>{"p_handled", "q_named", "s_const_unknown_size",
                                      "u_const_at_limit", "z_device"}));
}

// Zero is a real limit and does not mean unlimited: the 4-byte constant goes, while the tensor
// with no elements has 0 bytes and stays.
TEST_F(CandidateTest, ConstLimitZeroKeepsOnlySizelessConstants) {
  Const("a_float", Values<float>({1}));
  tensorflow::Tensor empty(tensorflow::DT_FLOAT, tensorflow::TensorShape({0}));
  Const("b_empty", empty);
  testing::MarkerConfig config;
  config.max_const_size = 0;
  EXPECT_EQ(Candidates(config), (std::vector<std::string>{"b_empty"}));
}

TEST_F(CandidateTest, NoDeviceSetOrNoAcceleratorGivesNoCandidates) {
  Op("a");
  auto marker = MakeMarker();
  // Without devices to choose from, marking still returns OK; it finds no candidates and writes no
  // attribute.
  auto options = testing::GraphOptions(&graph_);  // no device set
  KVU_ASSERT_OK(marker->MarkClusters(options));
  EXPECT_TRUE(marker->candidates().empty());
  EXPECT_EQ(ClusterAttr("a"), "");
}

// ---- Bad input: never fatal, left out of clusters -------------------------------------------

TEST_F(CandidateTest, FunctionCallsUnknownOpsAndUnplacedNodesStayOut) {
  // The function is complete, with signature, body and return mapping, because AddFunctionLibrary
  // adds it to the graph as a callable op.
  tensorflow::FunctionDefLibrary library;  // one function, called by node "call"
  tensorflow::FunctionDef* fn = library.add_function();
  fn->mutable_signature()->set_name("KvuMkFunction");
  fn->mutable_signature()->add_output_arg()->set_name("y");
  fn->mutable_signature()->mutable_output_arg(0)->set_type(tensorflow::DT_FLOAT);
  (*fn->mutable_ret())["y"] = "c:output:0";
  tensorflow::NodeDef* c = fn->add_node_def();
  c->set_name("c");
  c->set_op("Const");
  (*c->mutable_attr())["dtype"] = AttrOf(tensorflow::DT_FLOAT);
  (*c->mutable_attr())["value"] = AttrOf(Values<float>({1}));
  KVU_ASSERT_OK(graph_->AddFunctionLibrary(library));

  Node* a = Op("a");
  // Needs the graph's own registry: the function was added to this graph's library and is unknown
  // to the global registry.
  tensorflow::NodeBuilder call_builder("call", "KvuMkFunction", graph_->op_registry());
  Node* call = Finish(call_builder, kKvu0);
  Node* unlisted = Add("unlisted", "KvuMkUnlisted", {});
  Node* unplaced = Op("unplaced", {a}, "");
  // b consumes all four nodes, so each excluded node sits directly beside a clusterable one and
  // still has to stay out.
  Op("b", {a, call, unlisted, unplaced});
  KVU_ASSERT_OK(Mark());
  EXPECT_EQ(ClusterAttr("call"), "");
  EXPECT_EQ(ClusterAttr("unlisted"), "");
  EXPECT_EQ(ClusterAttr("unplaced"), "");
  EXPECT_NE(ClusterAttr("a"), "");
  // a -> unplaced -> b keeps a and b apart: merging them would close a cycle.
  EXPECT_NE(ClusterAttr("a"), ClusterAttr("b"));
}

// ---- Marking ------------------------------------------------------------------------------

class MarkingTest : public testing::MarkerTestBase {
 public:
  using MarkerTestBase::Add;
  // `node`, made to wait for `before`.
  Node* Control(Node* node, Node* before) {
    // AddControlEdge takes the source first, the reverse of this helper's argument order.
    // Returning the node lets calls be nested while a graph is built.
    graph_->AddControlEdge(before, node);
    return node;
  }
};

TEST_F(MarkingTest, ChainBecomesOneClusterNamedAfterItsFirstNode) {
  // The graph index becomes the suffix of the cluster name: cluster 0 of graph 3 is
  // "kavero_cluster_0_3".
  graph_idx_helper::UpdateGraphIdx(graph_.get(), 3);
  Op("C", {Op("B", {Op("A")})});
  KVU_ASSERT_OK(Mark());
  for (const char* name : {"A", "B", "C"}) EXPECT_EQ(ClusterAttr(name), "kavero_cluster_0_3");
  EXPECT_EQ(marker_->clusters().size(), 1u);
}

TEST_F(MarkingTest, TrivialClusterNamesFollowNodeNames) {
  graph_idx_helper::UpdateGraphIdx(graph_.get(), 3);
  // Added before "first" and so given the lower node id. Number 0 must still go to "first", which
  // shows that numbering follows the names.
  Node* second = Op("second");
  Node* first = Op("first");
  Op("cpu", {first, second}, kCpu0);  // keeps them apart
  KVU_ASSERT_OK(Mark());
  EXPECT_EQ(ClusterAttr("first"), "kavero_cluster_0_3");
  EXPECT_EQ(ClusterAttr("second"), "kavero_cluster_1_3");
}

TEST_F(MarkingTest, NoCandidatesNoAttributes) {
  Op("a", {}, kCpu0);
  KVU_ASSERT_OK(Mark());
  EXPECT_TRUE(MarkedGroups().empty());
}

TEST_F(MarkingTest, LoneNodesAndIdentityOnlyClusters) {
  Node* c = Const("lone_const", Values<float>({1}));
  Node* handle = Add("lone_handle", "VarHandleOp", {},
                     {{"dtype", AttrOf(tensorflow::DT_FLOAT)},
                      {"shape", AttrOf(tensorflow::TensorShape({}))},
                      {"shared_name", AttrOf(std::string("v"))}});
  // Pulls the constant into its cluster, and id1 and idn join behind it.
  Node* add = Add("lone_add", "Add", {c, c});
  Node* id1 = Add("id1", "Identity", {add});
  Op("idn", {id1}, kKvu0, {}, "IdentityN");
  (void)handle;
  // lone_add absorbs id1 and idn; separate them with a host hop to get an Identity-only cluster.
  Node* hop = Op("hop", {add}, kCpu0);
  Node* id2 = Add("id2", "Identity", {hop});
  Add("id3", "Identity", {id2});
  KVU_ASSERT_OK(Mark());
  // The handle has no consumer to join, so it stays alone and gets no attribute.
  EXPECT_EQ(ClusterAttr("lone_handle"), "");
  // Having two nodes is not enough: a cluster made of Identity nodes alone is left unmarked.
  EXPECT_EQ(ClusterAttr("id2"), "");
  EXPECT_EQ(ClusterAttr("id3"), "");
  EXPECT_NE(ClusterAttr("lone_add"), "");
  // The constant joined the Add's cluster, so it is marked with it.
  EXPECT_EQ(ClusterAttr("lone_const"), ClusterAttr("lone_add"));

  // A constant alone is not marked.
  graph_ = std::make_unique<tensorflow::Graph>(tensorflow::OpRegistry::Global());
  Const("alone", Values<float>({1}));
  KVU_ASSERT_OK(Mark());
  EXPECT_EQ(ClusterAttr("alone"), "");
}

// A function's output waits for its checks (automatic control dependencies): the check of a
// value made on the device (`equal`, on the host) and its "Assert" come after `b`, the output's
// Identity after the "Assert". The forwarding nodes that wait for the check stay out of the
// clusters, so the work before them is one cluster; with the Identity in it the cluster would
// close a cycle through the check, and the work split at `b` into {a, b} and {c, out}.
TEST_F(MarkingTest, ForwardersWaitingForAnAssertionStayOutAndTheWorkIsOneCluster) {
  struct Case {
    std::string name;
    // Adds the nodes between the assertion and the output; returns the output's producer.
    std::function<Node*(MarkingTest*, Node* assertion, Node* value)> wait;
    std::set<std::string> waiting;  // left out of every cluster
  };
  const std::vector<Case> cases = {
      {"identity",
       [](MarkingTest* t, Node* assertion, Node* value) {
         // The callback gets the fixture as an argument and calls Add from outside the class,
         // which is why MarkingTest makes Add public.
         return t->Control(t->Add("out", "Identity", {value}), assertion);
       },
       {"out"}},
      // The NoOp that gathers the checks for the outputs, as a function keeps it.
      {"no_op",
       [](MarkingTest* t, Node* assertion, Node* value) {
         // The wait now passes through two nodes, assertion -> gather -> out, and both of them
         // have to stay out.
         Node* gather = t->Control(t->Add("gather", "NoOp", {}), assertion);
         return t->Control(t->Add("out", "Identity", {value}), gather);
       },
       {"gather", "out"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with a new graph, since nodes left from the previous case would show up in
    // MarkedGroups.
    graph_ = std::make_unique<tensorflow::Graph>(tensorflow::OpRegistry::Global());
    Node* b = Op("b", {Op("a")});
    // Reads b on the CPU, which opens the path out of the device work: b -> equal -> assert ->
    // out.
    Node* equal = Add("equal", "Equal", {b, b}, {}, kCpu0);
    Node* assertion = nullptr;
    TF_CHECK_OK(tensorflow::NodeBuilder("assert", "Assert")
                    .Input(equal)
                    .Input(std::vector<tensorflow::NodeBuilder::NodeOut>{{b, 0}})
                    .Finalize(graph_.get(), &assertion));
    // The builder is used directly here, so the device has to be assigned by hand.
    assertion->set_assigned_device_name(kCpu0);
    // c also reads b and has no link to the check, so it can share a cluster with a and b.
    Node* out = c.wait(this, assertion, Op("c", {b}));
    Add("ret", "_Retval", {out}, {{"index", AttrOf(0)}});
    KVU_ASSERT_OK(Mark());
    EXPECT_EQ(MarkedGroups(), (Groups{{"a", "b", "c"}}));
    for (const std::string& name : c.waiting) {
      EXPECT_EQ(ClusterAttr(name), "") << name;
      // Still waiting: the check keeps failing the step before the output is returned.
      const Node* node = testing::FindNode(*graph_, name);
      ASSERT_NE(node, nullptr);
      // Exactly one incoming control edge must be left: marking may neither drop the wait nor add
      // another.
      EXPECT_EQ(std::count_if(node->in_edges().begin(), node->in_edges().end(),
                              [](const tensorflow::Edge* e) { return e->IsControlEdge(); }),
                1);
    }
  }

  // An Identity that waits for another node only joins the cluster as before.
  graph_ = std::make_unique<tensorflow::Graph>(tensorflow::OpRegistry::Global());
  Node* a = Op("a");
  // Both inputs of out, the data from c and the wait for a, come from inside the cluster. No path
  // leaves it and returns, so the control edge is no reason to keep out apart.
  Control(Add("out", "Identity", {Op("c", {a})}), a);
  KVU_ASSERT_OK(Mark());
  EXPECT_EQ(MarkedGroups(), (Groups{{"a", "c", "out"}}));
}

TEST_F(MarkingTest, VariableOnlyClustersAreLeftToBatchingWhenItIsOn) {
  Node* handle = Add("handle", "VarHandleOp", {},
                     {{"dtype", AttrOf(tensorflow::DT_FLOAT)},
                      {"shape", AttrOf(tensorflow::TensorShape({}))},
                      {"shared_name", AttrOf(std::string("v"))}});
  Node* read1 = Add("read1", "ReadVariableOp", {handle}, {{"dtype", AttrOf(tensorflow::DT_FLOAT)}});
  Node* read2 = Add("read2", "ReadVariableOp", {handle}, {{"dtype", AttrOf(tensorflow::DT_FLOAT)}});
  // The consumer is on the CPU, so the handle and its two reads have no other device op to join
  // and form a variable-only cluster.
  Op("cpu", {read1, read2}, kCpu0);
  {
    testing::ScopedEnv batch("TF_EXPERIMENTAL_BATCH_VARIABLES", "1");
    KVU_ASSERT_OK(Mark());
    // With batching on, that cluster is left without the attribute, although it has three nodes.
    EXPECT_TRUE(MarkedGroups().empty());
  }
  // The same variable again, now read by a device op. This needs a new graph so that the handle
  // and reads above do not take part.
  graph_ = std::make_unique<tensorflow::Graph>(tensorflow::OpRegistry::Global());
  handle = Add("handle", "VarHandleOp", {},
               {{"dtype", AttrOf(tensorflow::DT_FLOAT)},
                {"shape", AttrOf(tensorflow::TensorShape({}))},
                {"shared_name", AttrOf(std::string("v"))}});
  read1 = Add("read1", "ReadVariableOp", {handle}, {{"dtype", AttrOf(tensorflow::DT_FLOAT)}});
  // One ordinary op is enough: the cluster is no longer variable-only and is marked whole, handle
  // and read included, with batching still on.
  Op("user", {read1});
  testing::ScopedEnv batch("TF_EXPERIMENTAL_BATCH_VARIABLES", "1");
  KVU_ASSERT_OK(Mark());
  EXPECT_EQ(MarkedGroups(), (Groups{{"handle", "read1", "user"}}));
}

}  // namespace
}  // namespace tensorflow_kvu
