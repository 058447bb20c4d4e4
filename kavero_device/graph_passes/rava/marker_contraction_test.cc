// Edge contraction, its limits, the cycle graph with loops, and custom slicing.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/graph_passes/rava/marker.h"
#include "kavero_device/graph_passes/testing/marker_testing.h"
#include "kavero_device/util/graph_testing.h"
#include "kavero_device/util/shape_op_names.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/graph/algorithm.h"
#include "tensorflow/core/graph/node_builder.h"

namespace tensorflow_kvu {
namespace {

class HostValueStandIn : public tensorflow::OpKernel {
 public:
  using OpKernel::OpKernel;
  void Compute(tensorflow::OpKernelContext*) override {}
};

// The shape-code ops of the host-value cases, with the memory types of their device kernels.
const bool kShapeCodeOpsClusterable = [] {
  for (const char* op : {"StridedSlice", "Pack", "Reshape", "Sub", "AddV2", "Range", "Squeeze"}) {
    RegisterOpTypeInKvLOMarker(op);
  }
  return true;
}();

}  // namespace
}  // namespace tensorflow_kvu

using tensorflow_kvu::HostValueStandIn;
REGISTER_KERNEL_BUILDER(Name("StridedSlice")
                            .Device("KVU")
                            .TypeConstraint<int32_t>("T")
                            .HostMemory("begin")
                            .HostMemory("end")
                            .HostMemory("strides"),
                        HostValueStandIn);
REGISTER_KERNEL_BUILDER(Name("Pack").Device("KVU").TypeConstraint<int32_t>("T"), HostValueStandIn);
REGISTER_KERNEL_BUILDER(Name("Sub").Device("KVU").TypeConstraint<int32_t>("T"), HostValueStandIn);
REGISTER_KERNEL_BUILDER(Name("AddV2").Device("KVU").TypeConstraint<int32_t>("T"), HostValueStandIn);
REGISTER_KERNEL_BUILDER(Name("Squeeze").Device("KVU").TypeConstraint<int32_t>("T"),
                        HostValueStandIn);
REGISTER_KERNEL_BUILDER(Name("Range")
                            .Device("KVU")
                            .TypeConstraint<int32_t>("Tidx")
                            .HostMemory("start")
                            .HostMemory("limit")
                            .HostMemory("delta"),
                        HostValueStandIn);
REGISTER_KERNEL_BUILDER(Name("Reshape").Device("KVU").TypeConstraint<float>("T").HostMemory("shape"),
                        HostValueStandIn);

namespace tensorflow_kvu {
namespace {

using tensorflow::Node;
using testing::AttrOf;
using testing::FindNode;
using testing::Groups;
using testing::kCpu0;
using testing::kKvu0;
using testing::kKvu1;
using testing::MarkerConfig;
using testing::Values;

class ContractionTest : public testing::MarkerTestBase {
 protected:
  // A -> B -> C -> D, all on the first accelerator.
  void Chain() { Op("D", {Op("C", {Op("B", {Op("A")})})}); }
};

TEST_F(ContractionTest, SizeLimit) {
  const struct {
    uint64_t limit;
    Groups expected;
  } cases[] = {
      // Post order D, C, B, A: each node's cluster absorbs its consumer's cluster if it fits.
      {1, {{"A"}, {"B"}, {"C"}, {"D"}}},
      {2, {{"A", "B"}, {"C", "D"}}},
      {3, {{"A"}, {"B", "C", "D"}}},
      {4, {{"A", "B", "C", "D"}}},
  };
  for (const auto& c : cases) {
    graph_ = std::make_unique<tensorflow::Graph>(tensorflow::OpRegistry::Global());
    Chain();
    MarkerConfig config;
    config.max_cluster_size = c.limit;
    KVU_ASSERT_OK(Mark(config));
    EXPECT_EQ(MarkedGroups(), c.expected) << "limit " << c.limit;
  }
}

TEST_F(ContractionTest, DifferentDevicesNeverMerge) {
  Node* a = Op("A");
  Node* b = Op("B", {a}, kKvu1);
  Op("C", {b}, kKvu1);
  KVU_ASSERT_OK(Mark());
  EXPECT_EQ(MarkedGroups(), (Groups{{"A"}, {"B", "C"}}));
}

TEST_F(ContractionTest, ControlEdges) {
  for (bool allowed : {false, true}) {
    graph_ = std::make_unique<tensorflow::Graph>(tensorflow::OpRegistry::Global());
    Node* a = Op("A");
    Op("B", {}, kKvu0, {a});
    MarkerConfig config;
    config.allow_control_edges = allowed;
    KVU_ASSERT_OK(Mark(config));
    const Groups expected = allowed ? Groups{{"A", "B"}} : Groups{{"A"}, {"B"}};
    EXPECT_EQ(MarkedGroups(), expected) << allowed;
  }
}

TEST_F(ContractionTest, MemoryTypesOfInputs) {
  // Each case: a producer feeding one input of a consumer; does the pair merge?
  struct Case {
    const char* what;
    std::function<void()> build;  // makes nodes "P" and "S"
    bool merged;
  };
  auto x = [this] { return Op("x"); };
  const Case cases[] = {
      {"shape into host input",
       [&] {
         Add("S", "KvuMkHost", {x(), Add("P", "Shape", {Op("in")})});
       },
       true},
      {"shape into device input", [&] { Add("S", "KvuMkDevInt", {Add("P", "Shape", {Op("in")})}); },
       false},
      {"const into host input",
       [&] {
         Add("S", "KvuMkHost", {x(), Const("P", Values<int32_t>({1}))});
       },
       true},
      {"computed int into host input",
       [&] {
         Add("S", "KvuMkHost", {x(), Op("P", {}, kKvu0, {}, "KvuMkInt")});
       },
       false},
      {"broadcast args into reduction indices",
       [&] {
         Node* s = Const("s", Values<int32_t>({2, 2}));
         Add("S", "Sum", {x(), {Add("P", "BroadcastGradientArgs", {s, s}), 1}});
       },
       false},
      {"broadcast args into another host input",
       [&] {
         Node* s = Const("s", Values<int32_t>({2, 2}));
         Add("S", "KvuMkHost", {x(), {Add("P", "BroadcastGradientArgs", {s, s}), 1}});
       },
       true},
  };
  for (const Case& c : cases) {
    graph_ = std::make_unique<tensorflow::Graph>(tensorflow::OpRegistry::Global());
    c.build();
    KVU_ASSERT_OK(Mark());
    const std::string p = ClusterAttr("P");
    const std::string s = ClusterAttr("S");
    ASSERT_NE(s, "") << c.what;
    EXPECT_EQ(p == s, c.merged) << c.what;
  }
}

TEST_F(ContractionTest, NodesThatEndTheirCluster) {
  // Where's output size depends on its values: its consumer is compiled separately. It still
  // joins its producer. IdentityN ends its cluster the same way.
  Node* where = Add("where", "Where", {Op("before_where")});
  Op("after_where", {where});
  Node* idn = Op("idn", {Op("before_idn")}, kKvu0, {}, "IdentityN");
  Op("after_idn", {idn});
  KVU_ASSERT_OK(Mark());
  EXPECT_EQ(ClusterAttr("before_where"), ClusterAttr("where"));
  EXPECT_NE(ClusterAttr("where"), ClusterAttr("after_where"));
  EXPECT_EQ(ClusterAttr("before_idn"), ClusterAttr("idn"));
  EXPECT_NE(ClusterAttr("idn"), ClusterAttr("after_idn"));
}

TEST_F(ContractionTest, ExcludedNodesStayAlone) {
  const struct {
    const char* pattern;
    Groups expected;
  } cases[] = {
      {"xcl", {{"A"}, {"Excl"}, {"C"}}},        // part of the name
      {"^KvuMkDev", {{"A"}, {"Excl"}, {"C"}}},  // the op type
      {"nothing", {{"A", "Excl", "C"}}},
      {"(", {{"A", "Excl", "C"}}},  // not a regular expression: ignored after a warning
  };
  for (const auto& c : cases) {
    graph_ = std::make_unique<tensorflow::Graph>(tensorflow::OpRegistry::Global());
    Node* excl = Add("Excl", "KvuMkDevInt", {Op("A", {}, kKvu0, {}, "KvuMkInt")});
    Op("C", {excl});
    MarkerConfig config;
    config.dont_cluster_regex = c.pattern;
    KVU_ASSERT_OK(Mark(config));
    EXPECT_EQ(MarkedGroups(), c.expected) << c.pattern;
  }
}

// Patterns that would hold a backtracking matcher for hours on a long name, or overflow its
// compiler's stack: over at once, the second ignored after a warning.
TEST_F(ContractionTest, ExclusionPatternsCostLinearTime) {
  const std::string long_name(60, 'a');
  std::string too_long;
  while (too_long.size() < 130000) too_long += "a|";
  const struct {
    std::string pattern;
    Groups expected;
  } cases[] = {
      {"(a+)+b", {{"A", long_name, "C"}}},
      {"(a+)+$", {{"A"}, {long_name}, {"C"}}},
      {too_long + "a", {{"A", long_name, "C"}}},
  };
  for (const auto& c : cases) {
    graph_ = std::make_unique<tensorflow::Graph>(tensorflow::OpRegistry::Global());
    Node* middle = Add(long_name, "KvuMkDevInt", {Op("A", {}, kKvu0, {}, "KvuMkInt")});
    Op("C", {middle});
    MarkerConfig config;
    config.dont_cluster_regex = c.pattern;
    KVU_ASSERT_OK(Mark(config));
    EXPECT_EQ(MarkedGroups(), c.expected) << c.pattern.substr(0, 20);
  }
}

TEST_F(ContractionTest, MergeThatWouldCloseACycleIsRefused) {
  // A -> B directly and through a host node: one cluster {A, B} would feed the host node and
  // consume it.
  Node* a = Op("A");
  Op("B", {a, Op("host", {a}, kCpu0)});
  KVU_ASSERT_OK(Mark());
  EXPECT_EQ(MarkedGroups(), (Groups{{"A"}, {"B"}}));
  EXPECT_TRUE(marker_->cycles().HasEdge(a->id(), FindNode(*graph_, "B")->id()));
}

TEST_F(ContractionTest, CycleThroughAThirdClusterIsRefused) {
  // A -> B, A -> M -> B, with M on another device: A and B may not merge, M stays apart.
  Node* a = Op("A");
  Node* m = Op("M", {a}, kKvu1);
  Op("B", {a, m});
  KVU_ASSERT_OK(Mark());
  EXPECT_EQ(MarkedGroups(), (Groups{{"A"}, {"B"}, {"M"}}));
}

TEST_F(ContractionTest, CyclicGraphFails) {
  Node* a = Op("A");
  Node* b = Op("B", {a});
  tensorflow::FixupSourceAndSinkEdges(graph_.get());
  graph_->AddControlEdge(b, a);
  const tensorflow::Status status = Mark();
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(ClusterAttr("A"), "");
}

TEST_F(ContractionTest, WideFanOutAndFanInMerge) {
  Node* producer = Op("producer");
  std::vector<Node*> consumers;
  for (int i = 0; i < 2000; ++i) consumers.push_back(Op("c" + std::to_string(i), {producer}));
  Op("sink", consumers);
  KVU_ASSERT_OK(Mark());
  EXPECT_EQ(MarkedGroups().size(), 1u);
  EXPECT_EQ(marker_->clusters().size(), 1u);
}

// ---- Loops --------------------------------------------------------------------------------

class LoopTest : public testing::MarkerTestBase {
 protected:
  // before -> Enter -> Merge -> Switch -> (body -> NextIteration -> Merge) / Exit -> after,
  // and before -> after directly.
  void BuildLoop() {
    Node* before = Op("before");
    const testing::Attrs frame = {{"frame_name", AttrOf(std::string("loop"))}};
    Node* enter = Add("enter", "Enter", {before}, frame);
    tensorflow::NodeBuilder merge_builder("merge", "Merge");
    merge_builder.Input(std::vector<testing::Out>{{enter, 0}, {enter, 0}});
    merge_ = Finish(merge_builder, kKvu0);
    Node* truth = Const("true", Values<bool>({true}), kCpu0);
    testing::Attrs constant = frame;
    constant.emplace_back("is_constant", AttrOf(true));
    Node* pred =
        Add("pred", "LoopCond", {Add("pred_enter", "Enter", {truth}, constant, kCpu0)}, {}, kCpu0);
    Node* sw = Add("switch", "Switch", {merge_, pred});
    Op("body", {sw});
    next_ = Add("next", "NextIteration", {Add("body_out", "Identity", {{sw, 1}})});
    KVU_ASSERT_OK(graph_->UpdateEdge(next_, 0, merge_, 1));
    Node* exit = Add("exit", "Exit", {sw});
    Op("after", {exit, before});
    tensorflow::FixupSourceAndSinkEdges(graph_.get());
  }
  Node* next_ = nullptr;
  Node* merge_ = nullptr;
};

TEST_F(LoopTest, FramesAreOneNodeAndBackEdgesAreDropped) {
  BuildLoop();
  auto marker = MakeMarker();
  tensorflow::GraphCycles cycles;
  KVU_ASSERT_OK(marker->BuildCycleDetectionGraph(graph_.get(), &cycles));
  const int frame = graph_->num_node_ids();  // the one frame node
  EXPECT_EQ(cycles.AllNodesInPostOrder().size(), static_cast<size_t>(frame + 1));
  const int before = FindNode(*graph_, "before")->id();
  const int enter = FindNode(*graph_, "enter")->id();
  const int exit = FindNode(*graph_, "exit")->id();
  const int after = FindNode(*graph_, "after")->id();
  EXPECT_TRUE(cycles.HasEdge(before, frame));
  EXPECT_FALSE(cycles.HasEdge(before, enter));
  EXPECT_TRUE(cycles.HasEdge(frame, after));
  EXPECT_FALSE(cycles.HasEdge(exit, after));
  EXPECT_FALSE(cycles.HasEdge(next_->id(), merge_->id()));
}

TEST_F(LoopTest, ClustersDoNotStraddleALoop) {
  BuildLoop();
  KVU_ASSERT_OK(Mark());
  // before and after are joined directly, but also through the loop's frame.
  EXPECT_NE(ClusterAttr("before"), "");
  EXPECT_NE(ClusterAttr("before"), ClusterAttr("after"));
  EXPECT_NE(ClusterAttr("body"), ClusterAttr("before"));
}

TEST_F(LoopTest, RemovedNodeIdsKeepTheirCycleNode) {
  Node* gone = Op("gone");
  Op("kept");
  graph_->RemoveNode(gone);
  tensorflow::FixupSourceAndSinkEdges(graph_.get());
  auto marker = MakeMarker();
  tensorflow::GraphCycles cycles;
  KVU_ASSERT_OK(marker->BuildCycleDetectionGraph(graph_.get(), &cycles));
  EXPECT_EQ(cycles.AllNodesInPostOrder().size(), static_cast<size_t>(graph_->num_node_ids()));
}

// ---- Custom slicing -----------------------------------------------------------------------

class SlicingTest : public testing::MarkerTestBase {};

TEST_F(SlicingTest, MatchingNodesAndTheirProducersMove) {
  Node* in = Op("input");
  Node* prep = Op("prep_grad", {in});  // feeds a moved node: moves although excluded
  Node* mm = Op("dense_1/MatMul", {prep});
  Node* bias = Op("dense_1/BiasAdd", {mm});
  Op("gradients/dense_1/MatMul_grad/MatMul", {bias});
  MarkerConfig config;
  config.slice_names = {"dense"};
  config.slice_excludes = {"grad"};
  KVU_ASSERT_OK(Mark(config));
  const std::string sliced = ClusterAttr("dense_1/MatMul");
  EXPECT_EQ(sliced.rfind("custom_sliced_kavero_cluster_", 0), 0u) << sliced;
  EXPECT_EQ(MarkedGroups(), (Groups{{"input", "prep_grad", "dense_1/MatMul", "dense_1/BiasAdd"},
                                    {"gradients/dense_1/MatMul_grad/MatMul"}}));
}

TEST_F(SlicingTest, NoMatchLeavesClustersAlone) {
  Op("b", {Op("a")});
  MarkerConfig config;
  config.slice_names = {"nothing"};
  KVU_ASSERT_OK(Mark(config));
  EXPECT_EQ(MarkedGroups(), (Groups{{"a", "b"}}));
  EXPECT_EQ(ClusterAttr("a").rfind("kavero_cluster_", 0), 0u);
}

TEST_F(SlicingTest, OnlyTheFirstClusterInReversePostOrderIsSliced) {
  Node* a = Op("first_dense");
  Op("first_tail", {a});
  Node* mid = Op("host", {a}, kCpu0);
  Node* b = Op("second_dense", {mid});
  Op("second_tail", {b});
  MarkerConfig config;
  config.slice_names = {"dense"};
  KVU_ASSERT_OK(Mark(config));
  EXPECT_EQ(ClusterAttr("first_dense").rfind("custom_sliced_", 0), 0u);
  EXPECT_EQ(ClusterAttr("second_dense").rfind("kavero_cluster_", 0), 0u);
  EXPECT_EQ(ClusterAttr("second_dense"), ClusterAttr("second_tail"));
}

}  // namespace
}  // namespace tensorflow_kvu

namespace tensorflow_kvu {
namespace {

class DynamicityTest : public testing::MarkerTestBase {
 protected:
  std::vector<int64_t> DynamicDims(const std::string& name) {
    std::vector<int64_t> dims;
    tensorflow::TryGetNodeAttr(testing::FindNode(*graph_, name)->attrs(), "kavero_dynamic_dims",
                               &dims);
    return dims;
  }
};

TEST_F(DynamicityTest, DimsAreWrittenOnlyWithTheRefinerOn) {
  Node* where = Add("where", "Where", {Const("c", Values<float>({1, 0}))});
  Op("after", {where});
  {
    testing::ScopedEnv off("TF_ENABLE_DYNAMICITY_REFINER", nullptr);
    KVU_ASSERT_OK(Mark());
    for (const Node* node : graph_->op_nodes()) EXPECT_TRUE(DynamicDims(node->name()).empty());
  }
  testing::ScopedEnv on("TF_ENABLE_DYNAMICITY_REFINER", "1");
  KVU_ASSERT_OK(Mark());
  // Where's result has as many rows as true elements: dimension 0 of output 0 is dynamic.
  EXPECT_EQ(DynamicDims("where"), (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(ClusterAttr("c"), ClusterAttr("where"));
  EXPECT_NE(ClusterAttr("where"), ClusterAttr("after"));
}

// Shape code on a cluster's own tensor: x -> Shape -> StridedSlice [0] -> Pack [n, -1] (or
// through a Sub of two sizes) read by a Reshape of x as its target, or by a host input that is
// not a target. Only monotone shape code read as dimensions joins the cluster, evaluated on the
// host; the rest stays a cluster of its own, as a value computed on the device. A size that a
// device op reads as well (a causal mask's `j - ns + nd`) reaches that op through a one-element
// Range of it, which the device computes from host bounds: the size and the target made of it
// stay host values of the cluster (without the Range, a node evaluated on the host would have
// had to read a value the device computes, and the size was computed apart on the device).
TEST_F(ContractionTest, ShapeCodeReadAsDimensionsJoinsItsCluster) {
  const struct {
    const char* what;
    bool difference;    // the packed size is a Sub of two sizes
    bool as_target;     // read by Reshape's shape, else by KvuMkHost's host input
    bool also_on_device;  // the size is also read by a Sub computed on the device
    bool joins;
  } cases[] = {
      {"reshape target", false, true, false, true},
      {"host input that is not a target", false, false, false, false},
      {"difference of sizes", true, true, false, false},
      {"size also read on the device", false, true, true, true},
  };
  for (const auto& c : cases) {
    graph_ = std::make_unique<tensorflow::Graph>(tensorflow::OpRegistry::Global());
    Node* x = Op("x");
    Node* shape = Add("shape", "Shape", {x});
    Node* zero = Const("zero", Values<int32_t>({0}));
    Node* one = Const("one", Values<int32_t>({1}));
    tensorflow::NodeBuilder slice("n", "StridedSlice");
    slice.Input(shape).Input(zero).Input(one).Input(one).Attr("shrink_axis_mask", 1);
    Node* n = Finish(slice, kKvu0);
    Node* size = n;
    if (c.difference) size = Add("size", "Sub", {n, Const("two", tensorflow::Tensor(int32_t{2}))});
    if (c.also_on_device) Add("on_device", "Sub", {n, Const("three", tensorflow::Tensor(int32_t{3}))});
    tensorflow::NodeBuilder pack("target", "Pack");
    pack.Input(std::vector<tensorflow::NodeBuilder::NodeOut>{
        {size, 0}, {Const("rest", tensorflow::Tensor(int32_t{-1})), 0}});
    Node* target = Finish(pack, kKvu0);
    Node* reader = c.as_target ? Add("reader", "Reshape", {x, target})
                               : Add("reader", "KvuMkHost", {x, target});
    ASSERT_NE(reader, nullptr);
    KVU_ASSERT_OK(Mark());
    EXPECT_EQ(ClusterAttr("target") == ClusterAttr("reader"), c.joins) << c.what;
    // Shape code computed apart cuts the reader off its data's cluster.
    EXPECT_EQ(ClusterAttr("x") == ClusterAttr("reader"), c.joins) << c.what;
    for (const char* name : {"n", "target"}) {
      bool host_value = false;
      tensorflow::TryGetNodeAttr(FindNode(*graph_, name)->attrs(), kHostValueAttr, &host_value);
      EXPECT_EQ(host_value, c.joins) << c.what << ": " << name;
    }
    // Only a device reader of a size the host reads too gets the Range (a difference that
    // only the device reads is computed there); a reader on the host takes the size itself.
    const Node* read = FindNode(*graph_, "n/kavero_device_read");
    EXPECT_EQ(read != nullptr, c.also_on_device) << c.what;
    if (read == nullptr) continue;
    const Node* on_device = FindNode(*graph_, "on_device");
    const tensorflow::Edge* edge = nullptr;
    ASSERT_TRUE(on_device->input_edge(0, &edge).ok());
    EXPECT_EQ(edge->src(), read) << c.what;
    const Node* range = FindNode(*graph_, "n/kavero_device_read/range");
    ASSERT_NE(range, nullptr);
    const Node* start = nullptr;
    ASSERT_TRUE(range->input_node(0, &start).ok());
    EXPECT_EQ(start->name(), "n");
    EXPECT_TRUE(ReadsDimensionsAt(*range, 0));
    EXPECT_EQ(ClusterAttr(on_device->name()), ClusterAttr("n/kavero_device_read/range"))
        << c.what;
    EXPECT_EQ(ClusterAttr("n"), ClusterAttr("n/kavero_device_read/range")) << c.what;
  }
}

// A size that two clusters read as dimensions, sliced from the Shape of a tensor that no
// cluster makes (a function argument's, placed on the host): the second cluster gets a copy of
// its own rather than a host-memory result of the first, whose value would be fixed when that
// cluster is built.
TEST_F(ContractionTest, ASizeReadByTwoClustersIsCopiedIntoTheSecond) {
  Node* arg = Op("arg", {}, kCpu0);
  Node* shape = Add("shape", "Shape", {arg}, {}, kCpu0);
  Node* zero = Const("zero", Values<int32_t>({0}));
  Node* one = Const("one", Values<int32_t>({1}));
  tensorflow::NodeBuilder slice("n", "StridedSlice");
  slice.Input(shape).Input(zero).Input(one).Input(one).Attr("shrink_axis_mask", 1);
  Node* n = Finish(slice, kKvu0);
  auto reshape = [&](const std::string& stem, Node* x) {
    tensorflow::NodeBuilder pack(stem + "_target", "Pack");
    pack.Input(std::vector<tensorflow::NodeBuilder::NodeOut>{
        {n, 0}, {Const(stem + "_rest", tensorflow::Tensor(int32_t{-1})), 0}});
    return Add(stem, "Reshape", {x, Finish(pack, kKvu0)});
  };
  Node* first = reshape("first", Op("x", {arg}));
  reshape("second", Op("y", {Op("host", {first}, kCpu0)}));
  KVU_ASSERT_OK(Mark());
  ASSERT_NE(ClusterAttr("first"), ClusterAttr("second"));
  EXPECT_EQ(ClusterAttr("n"), ClusterAttr("first"));
  const Node* target = FindNode(*graph_, "second_target");
  const Node* copy = nullptr;
  ASSERT_TRUE(target->input_node(0, &copy).ok());
  EXPECT_NE(copy, n);
  EXPECT_EQ(copy->type_string(), "StridedSlice");
  EXPECT_EQ(ClusterAttr(copy->name()), ClusterAttr("second"));
  bool host_value = false;
  EXPECT_TRUE(tensorflow::TryGetNodeAttr(copy->attrs(), kHostValueAttr, &host_value));
  EXPECT_TRUE(host_value);
  // The copy slices the same Shape; its bounds are constants of its own cluster.
  for (int i = 0; i < 4; ++i) {
    const Node* src = nullptr;
    ASSERT_TRUE(copy->input_node(i, &src).ok());
    if (i == 0) {
      EXPECT_EQ(src, shape);
    } else {
      EXPECT_TRUE(src->IsConstant());
      EXPECT_EQ(ClusterAttr(src->name()), ClusterAttr("second")) << i;
    }
  }
  for (const tensorflow::Edge* edge : n->out_edges()) {
    if (edge->IsControlEdge()) continue;
    EXPECT_EQ(ClusterAttr(edge->dst()->name()), ClusterAttr("first"));
  }
}

}  // namespace
}  // namespace tensorflow_kvu
