/*
 * Checks how per-dimension dynamic flags are seeded, carried through a graph and read back. A
 * fixture test builds a small graph, fills seed_ by hand through Input or by rule through
 * BuildInputDynamicityInfoMap, and gives it to the refiner with a list of node ids. Results come
 * back in a map keyed by node name, with one flag vector per output port, and in two sets of node
 * ids. The order of the list matters: a node that is not seeded needs its producers visited before
 * it, and Merge alone is tested with one of them missing. The plain TEST cases call the seeding
 * and port helpers without a refiner.
 */
#include "kavero_device/graph_passes/rava/dynamicity_refiner.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/graph_passes/testing/dynamicity_testing.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/tensor_shape.pb.h"
#include "tensorflow/core/graph/graph.h"

namespace tensorflow_kvu {
namespace {

using dynamicity_inference_helpers::BuildInputDynamicityInfoMap;
using dynamicity_inference_helpers::GetDynamicDimsForPort;
using tensorflow::DT_FLOAT;
using tensorflow::DT_INT32;
using tensorflow::DT_RESOURCE;
using tensorflow::Node;
using tensorflow::PartialTensorShape;
using testing::AddConst;
using testing::AddNode;
using testing::AttrOf;
using testing::FlaggedInput;
using testing::Flags;
using testing::ProducersFirst;
using testing::Values;

// One-letter names let a flag vector read like a shape: {T, F} is a rank 2 tensor whose dimension
// 0 is dynamic, and {} is a scalar.
constexpr bool T = true;
constexpr bool F = false;

class DynamicityRefinerTest : public ::testing::Test {
 protected:
  // Passes seed_ along with the flags, so an input made here already has its entry when Run
  // starts, without a call to BuildInputDynamicityInfoMap.
  Node* Input(const std::string& name, const Flags& flags, tensorflow::DataType type = DT_FLOAT) {
    return FlaggedInput(&graph_, &seed_, name, flags, type);
  }
  // For nodes made inline as an argument of Op, to which the test holds no pointer. The result is
  // dereferenced at once, so the name must belong to a node of graph_.
  int FindNodeId(const std::string& name) { return testing::FindNode(graph_, name)->id(); }
  Node* Op(const std::string& name, const std::string& op, const std::vector<testing::Out>& in,
           const testing::Attrs& attrs = {}) {
    return AddNode(&graph_, name, op, in, attrs);
  }
  // Uses seed_ as it stands at the call, so seeds have to be in place first. A test may call it
  // again on the same refiner with another order.
  tensorflow::Status Run(const std::vector<int>& order) {
    return refiner_.RunDynamicityInference(seed_, order);
  }
  // operator[] inserts an empty entry for a name that is absent. Tests that a node has no entry
  // must therefore use count() or empty() on the map, before any Entry() call for that name.
  std::vector<Flags>& Entry(const std::string& name) { return refiner_.GetDynamicityMap()[name]; }
  // The two sets hold node ids, whereas the dynamicity map is keyed by name.
  bool Introduces(const Node* n) { return refiner_.dynamicity_introducing_nodes_.count(n->id()); }
  bool Terminates(const Node* n) { return refiner_.dynamicity_terminating_nodes_.count(n->id()); }

  // Must stay declared before refiner_, which takes its address: members are built in declaration
  // order and destroyed in reverse.
  tensorflow::Graph graph_{tensorflow::OpRegistry::Global()};
  DynamicityMap seed_;
  DynamicityRefiner refiner_{&graph_};
};

// Flags travel through several handlers in producer-first order, also when a consumer has a
// smaller node id than its producer.
TEST_F(DynamicityRefinerTest, PropagatesInReversePostOrder) {
  Node* data = Input("data", {T, F});
  Node* early = Op("early", "Relu", {Input("static", {F, F})});  // rewired below
  Node* shape = Op("shape", "Shape", {Op("relu", "Relu", {data})});
  Node* reshape = Op("reshape", "Reshape", {Input("flat", {F}), shape});
  // Replaces the static input of early with the output of reshape. early was created first and so
  // has the smaller id, yet now depends on the later node; a walk by ascending id would reach it
  // too soon.
  KVU_ASSERT_OK(graph_.UpdateEdge(reshape, 0, early, 0));
  Node* mm = Op("mm", "MatMul", {early, Input("w", {F, F})});

  const std::vector<int> order = ProducersFirst(&graph_);
  // Guards the premise of the test: if ids already followed the data flow, the checks below would
  // pass without proving anything about the order.
  ASSERT_LT(early->id(), reshape->id());
  KVU_ASSERT_OK(Run(order));
  // Shape yields a rank 1 tensor, but its entry has two flags: they describe the dimensions listed
  // in its value, those of data. Reshape takes them over as the flags of its own result, which is
  // how {T, F} reaches early.
  EXPECT_EQ(Entry("shape"), (std::vector<Flags>{{T, F}}));
  EXPECT_EQ(Entry("early"), (std::vector<Flags>{{T, F}}));
  EXPECT_EQ(Entry("mm"), (std::vector<Flags>{{T, F}}));
  // The list is flat pairs of output port and dimension, so {0, 0} says that dimension 0 of output
  // 0 is dynamic.
  EXPECT_EQ(refiner_.GetDynamicDims(mm), (std::vector<int>{0, 0}));
}

TEST_F(DynamicityRefinerTest, RecordsNodesThatIntroduceOrTerminateDynamicity) {
  // Where returns one row per true element, a number known only at run time, and one column per
  // mask dimension. A static mask {F, F} thus gives {T, F}, and the node counts as introducing
  // dynamicity.
  Node* where = Op("where", "Where", {Input("mask", {F, F})});
  // Size returns a scalar, which has no dimension to flag: a dynamic input goes in and nothing
  // dynamic comes out.
  Node* size = Op("size", "Size", {Input("dyn", {T, F})});
  Node* relu = Op("relu", "Relu", {Input("half", {F, T})});
  Node* leaf = Op("leaf", "Placeholder", {}, {{"dtype", AttrOf(DT_FLOAT)}});
  Node* konst = AddConst(&graph_, "konst", Values<float>({1}));
  // Adds the entry for konst; the three inputs already have theirs from Input, and existing
  // entries are kept.
  KVU_ASSERT_OK(BuildInputDynamicityInfoMap(&graph_, seed_));
  KVU_ASSERT_OK(Run(ProducersFirst(&graph_)));

  EXPECT_EQ(Entry("where"), (std::vector<Flags>{{T, F}}));
  EXPECT_TRUE(Introduces(where));
  EXPECT_FALSE(Terminates(where));
  // One output with an empty vector, that is a scalar. This differs from an empty outer vector,
  // which would mean no outputs at all.
  EXPECT_EQ(Entry("size"), (std::vector<Flags>{{}}));
  EXPECT_TRUE(Terminates(size));
  EXPECT_FALSE(Introduces(size));
  EXPECT_EQ(Entry("relu"), (std::vector<Flags>{{F, T}}));
  EXPECT_FALSE(Introduces(relu) || Terminates(relu));
  // Not seeded, no inputs: the default's five static flags, in neither set.
  EXPECT_EQ(Entry("leaf"), (std::vector<Flags>{{F, F, F, F, F}}));
  EXPECT_FALSE(Introduces(leaf) || Terminates(leaf));
  // Seeded nodes are never classified, even a scalar constant without flags.
  EXPECT_EQ(Entry("konst"), (std::vector<Flags>{{}}));
  EXPECT_FALSE(Introduces(konst) || Terminates(konst));
  // The totals also cover the nodes not asked about above: the ids of mask, dyn and half must be
  // in neither set.
  EXPECT_EQ(refiner_.dynamicity_introducing_nodes_.size(), 1u);
  EXPECT_EQ(refiner_.dynamicity_terminating_nodes_.size(), 1u);
}

TEST_F(DynamicityRefinerTest, VisitsOnlyRealNodesOfTheOrder) {
  Node* relu = Op("relu", "Relu", {Input("in", {T})});
  Node* unvisited = Op("unvisited", "Relu", {relu});
  // None of these ids names a node to infer: -1 is below the range, source and sink are the
  // graph's own bookkeeping nodes, and num_node_ids() is one past the largest id. All must be
  // skipped without an error.
  KVU_ASSERT_OK(Run({-1, tensorflow::Graph::kSourceId, tensorflow::Graph::kSinkId,
                     graph_.num_node_ids(), graph_.num_node_ids() + 7}));
  // Even the seeded input has no entry yet: a seed reaches the refiner's map when its node is
  // visited, not when the run starts.
  EXPECT_TRUE(refiner_.GetDynamicityMap().empty());

  KVU_ASSERT_OK(Run({FindNodeId("in"), relu->id(), relu->id()}));  // a repeat is harmless
  EXPECT_EQ(Entry("relu"), (std::vector<Flags>{{T}}));
  EXPECT_EQ(refiner_.GetDynamicDims(unvisited), std::vector<int>{});
  // Comes after the GetDynamicDims call on purpose, so it also shows that asking about an
  // unvisited node adds no entry for it.
  EXPECT_EQ(refiner_.GetDynamicityMap().count("unvisited"), 0u);
}

TEST_F(DynamicityRefinerTest, RepeatedVisitRecordsOnce) {
  Node* where = Op("where", "Where", {Input("mask", {F})});
  // The second visit meets an entry and a recorded id that are already there. The set must stay at
  // one id, and the entry must keep one vector for the one output.
  KVU_ASSERT_OK(Run({FindNodeId("mask"), where->id(), where->id()}));
  EXPECT_EQ(refiner_.dynamicity_introducing_nodes_.size(), 1u);
  EXPECT_EQ(Entry("where"), (std::vector<Flags>{{T, F}}));
}

TEST_F(DynamicityRefinerTest, HandlerFailureEndsTheRunNamingTheNode) {
  Node* in = Input("in", {T});
  // MatMul needs rank 2 or more on both sides, and in has a single flag, so its handler reports
  // the error expected below.
  Node* mm = Op("mm", "MatMul", {in, Input("w", {F, F})});
  Node* after = Op("after", "Relu", {mm});
  const tensorflow::Status status = Run(ProducersFirst(&graph_));
  EXPECT_EQ(status.code(), tensorflow::error::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(),
            "DynamicityRefiner::AddNode for node mm failed with status: given TensorDynamicity "
            "shape must be at least rank 2 but is rank 1");
  // after follows mm in the order and the run stopped at mm, so it was never reached.
  EXPECT_EQ(refiner_.GetDynamicityMap().count(after->name()), 0u);
}

TEST_F(DynamicityRefinerTest, UnvisitedProducerFailsExceptForMerge) {
  Node* in = Input("in", {T, F});
  Node* late = Op("late", "Neg", {Input("late_in", {F, F})});
  Node* add = Op("add", "AddV2", {in, late});
  // late is wired to add but left out of the order, so add finds flags for its input 0 and none
  // for input 1.
  const tensorflow::Status status = Run({in->id(), add->id()});
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error_message().find("DynamicityRefiner::AddNode for node add failed with "
                                        "status: Missing entry for input node late (Neg) to node "
                                        "add (AddV2) in dynamicity inference map"),
            std::string::npos)
      << status;
}

// A loop's Merge comes before its back edge's producer: the missing input borrows the vector of
// the input that was visited.
TEST_F(DynamicityRefinerTest, MergeBorrowsItsVisitedInput) {
  Node* in = Input("in", {T, F});
  Node* back = Op("back", "Neg", {Input("back_in", {F, F})});
  Node* merge = testing::AddListNode(&graph_, "merge", "Merge", {in, back});
  // merge runs while back has no entry yet and uses the flags of in for both inputs. It is not
  // visited again once back is known.
  KVU_ASSERT_OK(Run({in->id(), merge->id(), FindNodeId("back_in"), back->id()}));
  // Merge has two outputs: the forwarded tensor, here {T, F}, and the scalar index of the input
  // that arrived, which has no flags.
  EXPECT_EQ(Entry("merge"), (std::vector<Flags>{{T, F}, {}}));
}

TEST_F(DynamicityRefinerTest, MergeWithoutAnyVisitedInputFails) {
  Node* a = Op("a", "Neg", {Input("a_in", {F})});
  Node* merge =
      testing::AddListNode(&graph_, "merge", "Merge", {a, Op("b", "Neg", {Input("b_in", {F})})});
  // a is in the order but comes too late: at merge neither input has an entry, so there is nothing
  // to borrow.
  const tensorflow::Status status = Run({merge->id(), a->id()});
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error_message().find("merge"), std::string::npos) << status;
}

TEST_F(DynamicityRefinerTest, SeededEntryOfWrongSizeAborts) {
  Node* split =
      Op("split", "Split", {AddConst(&graph_, "dim", Values<int>({0})), Input("value", {F})},
         {{"num_split", AttrOf(2)}});
  // One vector for a node with two outputs. The mismatch ends the process through a check instead
  // of coming back as a status.
  seed_["split"] = {{F}};
  // The death test runs the statement in a child process and matches the pattern against its error
  // output. The pattern is a regular expression, hence the escaped brackets.
  EXPECT_DEATH(Run({split->id()}).IgnoreError(), "GetDynamicityMap\\(\\)\\[node->name\\(\\)\\]");
}

TEST_F(DynamicityRefinerTest, DynamicDimsListEveryDynamicDimensionInOrder) {
  Node* split =
      Op("split", "Split", {AddConst(&graph_, "dim", Values<int>({0})), Input("value", {F})},
         {{"num_split", AttrOf(3)}});
  // Sets the entry directly, one vector per output of split, so no run is needed before reading it
  // back.
  KVU_ASSERT_OK(refiner_.SetDynamicity(split, {{F, T}, {T}, {F, T, T}}));
  // Read as pairs: port 0 {F, T} gives 0,1; port 1 {T} gives 1,0; port 2 {F, T, T} gives 2,1 and
  // 2,2. Static dimensions leave no trace.
  EXPECT_EQ(refiner_.GetDynamicDims(split), (std::vector<int>{0, 1, 1, 0, 2, 1, 2, 2}));
  // A second call replaces the earlier entry, and an output without flags is accepted.
  KVU_ASSERT_OK(refiner_.SetDynamicity(split, {{F}, {}, {F, F}}));
  EXPECT_EQ(refiner_.GetDynamicDims(split), std::vector<int>{});
}

TEST(GetDynamicDimsForPortTest, KeepsThePortsPairsRenumbered) {
  // The input pairs are (0,1), (1,0) and (1,2). Those of port 1 are kept in order and their port
  // is rewritten to 3, giving (3,0) and (3,2).
  EXPECT_EQ(GetDynamicDimsForPort({0, 1, 1, 0, 1, 2}, 1, 3), (std::vector<int>{3, 0, 3, 2}));
  EXPECT_EQ(GetDynamicDimsForPort({0, 1, 1, 0}, 2, 0), std::vector<int>{});
  EXPECT_EQ(GetDynamicDimsForPort({}, 0, 0), std::vector<int>{});
  // An odd length cannot be split into pairs and aborts.
  EXPECT_DEATH(GetDynamicDimsForPort({0, 1, 1}, 0, 0), "port_dims_in.size\\(\\) % 2 == 0");
}

// --- Seeding -----------------------------------------------------------------------------------

tensorflow::AttrValue Shapes(const std::vector<PartialTensorShape>& shapes) {
  return AttrOf(tensorflow::gtl::ArraySlice<PartialTensorShape>(shapes));
}

TEST(BuildInputDynamicityInfoMapTest, SeedsArgumentsVariablesAndConstantsByRank) {
  tensorflow::Graph graph(tensorflow::OpRegistry::Global());
  testing::AddArg(&graph, "plain_arg", DT_FLOAT, 0);
  Node* shaped = testing::AddArg(&graph, "shaped_arg", DT_FLOAT, 1);
  // The unknown size -1 still gives a static flag: seeding goes by rank alone, so this shape
  // yields {F, F, F}. plain_arg, which has no shape attribute, falls back to five flags.
  shaped->AddAttr("_output_shapes", Shapes({PartialTensorShape({2, -1, 3})}));
  Node* unknown = testing::AddArg(&graph, "unknown_rank_arg", DT_FLOAT, 2);
  // A default-constructed PartialTensorShape has unknown rank. It is seeded with an empty vector,
  // just like a scalar.
  unknown->AddAttr("_output_shapes", Shapes({PartialTensorShape()}));
  // A resource argument is as long as its variable's shape, not its handle's.
  Node* resource = testing::AddArg(&graph, "resource_arg", DT_RESOURCE, 3);
  resource->AddAttr("_output_shapes", Shapes({PartialTensorShape({})}));
  resource->AddAttr("_handle_shapes", Shapes({PartialTensorShape({4, 5})}));
  resource->AddAttr("_handle_dtypes", AttrOf(std::vector<tensorflow::DataType>{DT_FLOAT}));
  Node* untyped = testing::AddArg(&graph, "resource_arg_no_dtypes", DT_RESOURCE, 4);
  untyped->AddAttr("_output_shapes", Shapes({PartialTensorShape({7})}));
  untyped->AddAttr("_handle_shapes", Shapes({PartialTensorShape({4, 5})}));
  // With no handle type listed, the handle shape {4, 5} is passed over and the output shape {7}
  // decides: one flag, not two.
  untyped->AddAttr("_handle_dtypes", AttrOf(std::vector<tensorflow::DataType>{}));
  AddNode(&graph, "var", "VarHandleOp", {},
          {{"dtype", AttrOf(DT_FLOAT)}, {"shape", AttrOf(PartialTensorShape({2, 3, 4}))}});
  AddConst(&graph, "matrix", Values<float>({1, 2, 3, 4}, tensorflow::TensorShape({2, 2})));
  AddConst(&graph, "scalar", Values<int>({1}));
  // Only the constant c gets an entry. relu is neither an argument, a variable nor a constant, and
  // must be missing from the expected map.
  AddNode(&graph, "relu", "Relu", {AddConst(&graph, "c", Values<float>({1, 2}))});

  DynamicityMap map = {{"scalar", {{T, T}}}};  // an existing entry stays
  KVU_ASSERT_OK(BuildInputDynamicityInfoMap(&graph, map));
  const DynamicityMap expected = {{"plain_arg", {{F, F, F, F, F}}},
                                  {"shaped_arg", {{F, F, F}}},
                                  {"unknown_rank_arg", {{}}},
                                  {"resource_arg", {{F, F}}},
                                  {"resource_arg_no_dtypes", {{F}}},
                                  {"var", {{F, F, F}}},
                                  {"matrix", {{F, F}}},
                                  {"scalar", {{T, T}}},
                                  {"c", {{F}}}};
  EXPECT_EQ(map, expected);
}

TEST(BuildInputDynamicityInfoMapTest, VariableWithoutFullShapeFails) {
  tensorflow::Graph graph(tensorflow::OpRegistry::Global());
  AddConst(&graph, "first", Values<float>({1, 2}));
  // The rank is known to be 2, which would do for an argument, but a variable's shape must be
  // known in full.
  AddNode(&graph, "var", "VarHandleOp", {},
          {{"dtype", AttrOf(DT_FLOAT)}, {"shape", AttrOf(PartialTensorShape({-1, 3}))}});
  DynamicityMap map;
  EXPECT_FALSE(BuildInputDynamicityInfoMap(&graph, map).ok());
  EXPECT_EQ(map.count("var"), 0u);
}

// --- Context -----------------------------------------------------------------------------------

TEST_F(DynamicityRefinerTest, ContextReadsConstantsAndDescribesItself) {
  Node* konst = AddConst(&graph_, "konst", Values<int64_t>({7}));
  Node* flt = AddConst(&graph_, "flt", Values<float>({1}));
  // Fill's first input holds the sizes of the result, so its flags {T, F} become the flags of the
  // output, as the [1,0] for output 0 below shows.
  Node* fill = Op("fill", "Fill", {Input("dims", {T, F}, DT_INT32), konst});
  KVU_ASSERT_OK(BuildInputDynamicityInfoMap(&graph_, seed_));
  KVU_ASSERT_OK(Run(ProducersFirst(&graph_)));

  // Built after the run because it reads the flags of the inputs and outputs from the refiner's
  // map.
  DynamicityInferenceContext context(fill, refiner_);
  KVU_ASSERT_OK(context.status());
  tensorflow::Tensor* tensor = nullptr;
  // An input that is not a constant is no error: the status is OK and the pointer stays null, so
  // callers must check both.
  KVU_ASSERT_OK(context.input_tensor(tensor, 0));
  EXPECT_EQ(tensor, nullptr);  // fed by a placeholder
  KVU_ASSERT_OK(context.input_tensor(tensor, 1));
  ASSERT_NE(tensor, nullptr);
  // The caller owns the tensor it gets. The unique_ptr frees it even when a later assertion leaves
  // the test early.
  std::unique_ptr<tensorflow::Tensor> owned(tensor);
  int64_t value = 0;
  KVU_ASSERT_OK(context.GetScalarFromTensor(owned.get(), &value));
  EXPECT_EQ(value, 7);
  const tensorflow::Tensor real = Values<float>({1});
  EXPECT_EQ(context.GetScalarFromTensor(&real, &value).error_message(),
            "Scalar input must be int32 or int64_t.");
  EXPECT_EQ(context.DebugString(),
            "DynamicityRefiner::DynamicityInferenceContext for node: fill input 0: [1,0] input "
            "1: [] output 0: [1,0]");
  // The rank is the number of flags, whatever their values.
  EXPECT_EQ(context.RankAtLeast({T}, 2).error_message(),
            "given TensorDynamicity shape must be at least rank 2 but is rank 1");
  EXPECT_EQ(context.RankEqual({T, F, F}, 2).error_message(),
            "given TensorDynamicity shape must have rank equal to 2 but is rank 3");
  KVU_EXPECT_OK(context.RankEqual({}, 0));

  // A node without inputs: the description goes straight from the node's name to its output.
  DynamicityInferenceContext leaf(flt, refiner_);
  EXPECT_EQ(leaf.num_inputs(), 0);
  EXPECT_EQ(leaf.DebugString(),
            "DynamicityRefiner::DynamicityInferenceContext for node: flt output 0: []");
}

}  // namespace
}  // namespace tensorflow_kvu
