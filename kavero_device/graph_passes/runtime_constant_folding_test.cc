/*
 * Checks shape inference and runtime constant folding on small graphs built in memory, mostly by
 * holding the results against TensorFlow's own ShapeRefiner and ConstantFold. A graph is described
 * once as a build function, and the helpers instantiate it as often as a comparison needs, with
 * equal node names, so results are matched by name. Shapes reach inference either as an explicit
 * list for ShapeInferenceHelper or through the inputs of a test kernel context, which
 * RuntimeConstantFolding::InferShapes reads. The resulting map then feeds FoldConstants, so
 * inference comes before any folding that depends on shapes. Some tests also set process-wide
 * environment variables and have to clear them again.
 */
#include "kavero_device/graph_passes/runtime_constant_folding.h"

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/graph_passes/testing/kernel_context_testing.h"
#include "kavero_device/util/graph_testing.h"
#include "tensorflow/core/common_runtime/constant_folding.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/resource_var.h"
#include "tensorflow/core/graph/algorithm.h"

// Registered without a shape function on purpose: NodeWithoutShapeFunctionOnlySetsTheFlag needs an
// op the refiner can't handle. It goes into the global registry, which is the one NewGraph builds
// its graphs from.
REGISTER_OP("KvuShapeTestNoShapeFn").Input("in: float").Output("out: float");

namespace tensorflow_kvu {
namespace {

using tensorflow::DT_FLOAT;
using tensorflow::DT_INT32;
using tensorflow::DT_RESOURCE;
using tensorflow::Graph;
using tensorflow::Node;
using tensorflow::PartialTensorShape;
using tensorflow::Tensor;
using tensorflow::TensorShape;
using testing::AddArg;
using testing::AddConst;
using testing::AddNode;
using testing::AddRetval;
using testing::AttrOf;
using testing::FindNode;
using testing::InputOf;
using testing::KernelContext;
using testing::Values;

// Builds a graph whose inputs come from `input`: (graph, name, type, index, shape).
using InputMaker =
    std::function<Node*(Graph*, const std::string&, tensorflow::DataType, int, PartialTensorShape)>;

// Drops the shape: an argument node carries none, so a test has to supply it by a list of input
// shapes or by the kernel context's inputs.
Node* ArgInput(Graph* g, const std::string& name, tensorflow::DataType type, int index,
               PartialTensorShape) {
  return AddArg(g, name, type, index);
}

// TensorFlow's own road to shapes: placeholders that carry them.
Node* PlaceholderInput(Graph* g, const std::string& name, tensorflow::DataType type, int,
                       PartialTensorShape shape) {
  // The index is dropped instead, as a placeholder has no such attribute. The refiner takes the
  // output shape from the "shape" attribute with no further help.
  return AddNode(g, name, "Placeholder", {}, {{"dtype", AttrOf(type)}, {"shape", AttrOf(shape)}});
}

// The edges are fixed up after `build`, so each node without inputs hangs on the source and each
// node without outputs leads to the sink. A node added to the graph later gets neither edge unless
// the test adds it, and some tests rely on that to make a stray node.
std::unique_ptr<Graph> NewGraph(const std::function<void(Graph*)>& build) {
  auto graph = std::make_unique<Graph>(tensorflow::OpRegistry::Global());
  build(graph.get());
  tensorflow::FixupSourceAndSinkEdges(graph.get());
  return graph;
}

// ---- graph shape inference against TensorFlow's shape refiner -----------------------------------

struct ShapeCase {
  std::string name;
  // The position is also the argument index that BuildShapeCase passes on, so reordering the
  // entries changes which input `build` sees as in[0].
  std::vector<std::pair<std::string, TensorShape>> inputs;  // float inputs, by index
  std::function<void(Graph*, const std::vector<Node*>&)> build;
};

std::vector<ShapeCase> ShapeCases() {
  return {
      {"identity",
       {{"a", TensorShape({2, 3})}},
       [](Graph* g, const std::vector<Node*>& in) { AddNode(g, "id", "Identity", {in[0]}); }},
      {"matmul_and_transpose",
       {{"a", TensorShape({2, 3})}, {"b", TensorShape({3, 5})}},
       [](Graph* g, const std::vector<Node*>& in) {
         // [2,3] by [3,5] gives [2,5], and the permutation {1,0} turns it into [5,2]. The second
         // step needs the value of the constant "perm", not just its shape.
         Node* product = AddNode(g, "product", "MatMul", {in[0], in[1]});
         Node* perm = AddConst(g, "perm", Values<int32_t>({1, 0}));
         AddNode(g, "transposed", "Transpose", {product, perm});
       }},
      {"shape_feeds_fill",
       {{"a", TensorShape({4, 1, 2})}},
       [](Graph* g, const std::vector<Node*>& in) {
         // The shape of Fill's output is the value of its first input, so it is only known if
         // inference carries the value [4,1,2] through the Shape node.
         Node* shape = AddNode(g, "shape", "Shape", {in[0]});
         Node* one = AddConst(g, "one", Values<float>({1}));
         Node* ones = AddNode(g, "ones", "Fill", {shape, one});
         AddNode(g, "sum", "Add", {ones, in[0]});
       }},
      {"reshape_with_unknown_dim",
       {{"a", TensorShape({6, 4})}},
       [](Graph* g, const std::vector<Node*>& in) {
         // The input has 24 elements, so the -1 resolves to 24 / 3 = 8 and "reshaped" is [8,3].
         // Summing over axis 1 leaves [8].
         Node* dims = AddConst(g, "dims", Values<int32_t>({-1, 3}));
         Node* reshaped = AddNode(g, "reshaped", "Reshape", {in[0], dims});
         Node* axis = AddConst(g, "axis", Values<int32_t>({1}));
         AddNode(g, "summed", "Sum", {reshaped, axis});
         // "flat" is a vector of 24. Unique has two outputs that differ in what is known: the
         // distinct values have rank 1 and an unknown length, while the indices have length 24.
         // The case thus covers both a second output and a partial shape.
         AddNode(
             g, "unique", "Unique",
             {AddNode(g, "flat", "Reshape",
                      {in[0], AddConst(g, "minus_one", Values<int32_t>({-1}, TensorShape({1})))})});
       }},
      {"broadcast_and_concat",
       {{"a", TensorShape({2, 1})}, {"b", TensorShape({1, 3})}},
       [](Graph* g, const std::vector<Node*>& in) {
         // Broadcasting [2,1] with [1,3] gives [2,3], and joining two of these along axis 0 gives
         // [4,3].
         Node* product = AddNode(g, "product", "Mul", {in[0], in[1]});
         Node* axis = AddConst(g, "axis", Values<int32_t>({0}));
         Node* joined = nullptr;
         // ConcatV2 takes its values as one list input, which NodeBuilder wants in a single Input
         // call, separate from the axis.
         KVU_EXPECT_OK(tensorflow::NodeBuilder("joined", "ConcatV2")
                           .Input(std::vector<testing::Out>{product, product})
                           .Input(axis)
                           .Finalize(g, &joined));
       }},
  };
}

// Called with ArgInput and with PlaceholderInput, it yields two graphs that differ just in their
// input nodes. Names and indices come from the case, so outputs can be compared by node name.
std::unique_ptr<Graph> BuildShapeCase(const ShapeCase& c, const InputMaker& input) {
  return NewGraph([&](Graph* g) {
    std::vector<Node*> inputs;
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      inputs.push_back(input(g, c.inputs[i].first, DT_FLOAT, static_cast<int>(i),
                             PartialTensorShape(c.inputs[i].second)));
    }
    c.build(g, inputs);
  });
}

// googletest finds this overload by argument lookup and prints the case name in failures. It must
// stay in the namespace of ShapeCase, or the raw bytes of the struct are printed.
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class ShapesAgainstTensorFlowTest : public ::testing::TestWithParam<ShapeCase> {};

// The same graph once with arguments and given shapes, once with placeholders that carry the
// shapes, refined by TensorFlow alone: every output has the same shape, or none where TensorFlow
// does not know the rank.
TEST_P(ShapesAgainstTensorFlowTest, SameShapeForEveryOutput) {
  const ShapeCase& c = GetParam();
  std::unique_ptr<Graph> ours = BuildShapeCase(c, ArgInput);
  tensorflow::ShapeRefiner our_refiner(ours->versions(), ours->op_registry());
  ShapeInferenceHelper helper(ours.get(), &our_refiner, false);
  InputShapeList given;
  // A listing is matched to its node by name, so the names here must be those BuildShapeCase gave
  // to the arguments.
  for (const auto& input : c.inputs) given.push_back({input.first, {DT_FLOAT, input.second}});
  KVU_ASSERT_OK(helper.PropagateShapeInference(given));
  EXPECT_FALSE(helper.inference_failed());
  TensorShapeMap map;
  KVU_ASSERT_OK(helper.BuildTensorShapeMapFromGraph(map));

  std::unique_ptr<Graph> theirs = BuildShapeCase(c, PlaceholderInput);
  tensorflow::ShapeRefiner refiner(theirs->versions(), theirs->op_registry());
  std::vector<Node*> order;
  // The refiner can add a node only after the nodes it reads, and a reverse post-order from the
  // source gives that order for these acyclic graphs.
  tensorflow::GetReversePostOrder(*theirs, &order);
  int compared = 0;
  for (Node* n : order) {
    KVU_ASSERT_OK(refiner.AddNode(n));
    auto* context = refiner.GetContext(n);
    for (int i = 0; i < n->num_outputs(); ++i) {
      // Looked up with count() before any at(): an absent node or output is a legitimate result
      // here, and at() would throw on it.
      const bool present = map.count(n->name()) != 0 && map.at(n->name()).count(i) != 0;
      if (!context->RankKnown(context->output(i))) {
        EXPECT_FALSE(present) << n->name() << ":" << i;
        continue;
      }
      std::vector<int64_t> dims;
      for (int j = 0; j < context->Rank(context->output(i)); ++j) {
        // An unknown dimension has the value -1, which PartialTensorShape reads as unknown again.
        // The first output of "unique" therefore becomes [?] on both sides.
        dims.push_back(context->Value(context->Dim(context->output(i), j)));
      }
      ASSERT_TRUE(present) << n->name() << ":" << i;
      const PartialTensorShape& got = map.at(n->name()).at(i).shape;
      // IsIdenticalTo demands the same rank and the same unknown dimensions. A mere compatibility
      // check would accept [?] where TensorFlow knows [24].
      EXPECT_TRUE(got.IsIdenticalTo(PartialTensorShape(dims)))
          << n->name() << ":" << i << " " << got.DebugString();
      ++compared;
    }
  }
  // Keeps the test from passing on nothing: if no output had a known rank, the loop would compare
  // no shapes at all.
  EXPECT_GT(compared, 1);
}

// The case name becomes part of the test name, so it has to be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Graphs, ShapesAgainstTensorFlowTest, ::testing::ValuesIn(ShapeCases()),
                         [](const auto& info) { return info.param.name; });

// Runs the helper alone, with no kernel context and no folding. It uses EXPECT rather than ASSERT
// because the fatal macros return without a value and so can't be used in a function that returns
// a map. `failed` is written only when the caller passes a pointer.
TensorShapeMap InferWith(Graph* graph, const InputShapeList& given, bool* failed = nullptr) {
  tensorflow::ShapeRefiner refiner(graph->versions(), graph->op_registry());
  ShapeInferenceHelper helper(graph, &refiner, false);
  TensorShapeMap map;
  EXPECT_TRUE(helper.PropagateShapeInference(given).ok());
  EXPECT_TRUE(helper.BuildTensorShapeMapFromGraph(map).ok());
  if (failed != nullptr) *failed = helper.inference_failed();
  return map;
}

TEST(ShapeInferenceTest, IdentityOfAnArgumentAndTheSpecialNodes) {
  auto graph =
      NewGraph([](Graph* g) { AddNode(g, "id", "Identity", {AddArg(g, "a", DT_FLOAT, 0)}); });
  const TensorShapeMap map = InferWith(graph.get(), {{"a", {DT_FLOAT, TensorShape({2, 3})}}});
  // Just "a" and "id": the source and sink nodes have no outputs and so must leave no entries.
  ASSERT_EQ(map.size(), 2u);
  for (const char* name : {"a", "id"}) {
    ASSERT_EQ(map.at(name).size(), 1u) << name;
    EXPECT_EQ(map.at(name).at(0).shape.DebugString(), "[2,3]") << name;
    EXPECT_TRUE(map.at(name).at(0).IsKnown()) << name;
  }
}

TEST(ShapeInferenceTest, LaterListingWins) {
  auto graph =
      NewGraph([](Graph* g) { AddNode(g, "id", "Identity", {AddArg(g, "a", DT_FLOAT, 0)}); });
  const TensorShapeMap map = InferWith(
      graph.get(), {{"a", {DT_FLOAT, TensorShape({2, 3})}}, {"a", {DT_FLOAT, TensorShape({7})}}});
  // Both listings name "a", and the [7] that comes second replaces [2,3] without an error from a
  // mismatch of ranks.
  EXPECT_EQ(map.at("id").at(0).shape.DebugString(), "[7]");
}

TEST(ShapeInferenceTest, NodeThatCannotReachTheSinkIsNotVisited) {
  auto graph =
      NewGraph([](Graph* g) { AddNode(g, "id", "Identity", {AddArg(g, "a", DT_FLOAT, 0)}); });
  // Added after the sink edges: nothing leads from it to the sink.
  AddNode(graph.get(), "stray", "Neg", {FindNode(*graph, "a")});
  const TensorShapeMap map = InferWith(graph.get(), {{"a", {DT_FLOAT, TensorShape({2})}}});
  EXPECT_EQ(map.count("stray"), 0u);
  // "id" still gets its entry, because NewGraph tied it to the sink before the stray node was
  // added.
  EXPECT_EQ(map.count("id"), 1u);
}

TEST(ShapeInferenceTest, ResourceArgumentGivesReadsTheVariableShape) {
  auto graph = NewGraph([](Graph* g) {
    Node* v = AddArg(g, "v", DT_RESOURCE, 0);
    AddNode(g, "read", "ReadVariableOp", {v}, {{"dtype", AttrOf(DT_FLOAT)}});
  });
  // The listing for a resource argument describes what the handle refers to, not the handle: type
  // float and shape [4,5], although the argument itself is of type DT_RESOURCE.
  const TensorShapeMap map = InferWith(graph.get(), {{"v", {DT_FLOAT, TensorShape({4, 5})}}});
  EXPECT_EQ(map.at("read").at(0).shape.DebugString(), "[4,5]");
}

TEST(ShapeInferenceTest, UnknownRankHasNoEntryAndPartialShapeKeepsItsRank) {
  auto graph = NewGraph([](Graph* g) {
    Node* a = AddArg(g, "a", DT_FLOAT, 0);
    Node* dims = AddConst(g, "dims", Values<int32_t>({-1, 3}));
    AddNode(g, "reshaped", "Reshape", {a, dims});
    AddNode(g, "unknown", "Identity", {AddArg(g, "b", DT_FLOAT, 1)});
  });
  // Nothing is listed, so both arguments have an unknown rank. The -1 in {-1,3} can't be resolved
  // without the element count of "a", which leaves [?,3].
  const TensorShapeMap map = InferWith(graph.get(), {});
  EXPECT_EQ(map.count("unknown"), 0u);
  EXPECT_EQ(map.count("b"), 0u);
  // An entry exists as soon as the rank is known, but IsKnown() asks for every dimension. Callers
  // that need full shapes must therefore check IsKnown(), not just whether the entry is there.
  const TensorShapeKnown& partial = map.at("reshaped").at(0);
  EXPECT_FALSE(partial.IsKnown());
  EXPECT_EQ(partial.shape.dims(), 2);
  EXPECT_EQ(partial.shape.dim_size(1), 3);
  EXPECT_EQ(DebugString({{"reshaped", {{0, partial}}}}),
            "reshaped:\n\t0: [?,3], shape is UNKNOWN\n");
}

TEST(ShapeInferenceTest, NodeWithoutShapeFunctionOnlySetsTheFlag) {
  auto graph = NewGraph([](Graph* g) {
    Node* a = AddArg(g, "a", DT_FLOAT, 0);
    Node* odd = AddNode(g, "odd", "KvuShapeTestNoShapeFn", {a});
    AddNode(g, "after", "Identity", {odd});
  });
  bool failed = false;
  // InferWith also expects both helper calls to return OK, so the missing shape function is
  // reported through the flag alone. "after" loses its entry too, since its shape depends on
  // "odd", while "a" keeps its own.
  const TensorShapeMap map = InferWith(graph.get(), {{"a", {DT_FLOAT, TensorShape({2})}}}, &failed);
  EXPECT_TRUE(failed);
  EXPECT_EQ(map.count("odd"), 0u);
  EXPECT_EQ(map.count("after"), 0u);
  EXPECT_EQ(map.count("a"), 1u);
}

TEST(ShapeInferenceTest, ListedShapeThatCannotBeSetFails) {
  auto graph = NewGraph([](Graph* g) {
    AddNode(g, "id", "Identity",
            {AddNode(g, "p", "Placeholder", {},
                     {{"dtype", AttrOf(DT_FLOAT)}, {"shape", AttrOf(PartialTensorShape({3}))}})});
  });
  tensorflow::ShapeRefiner refiner(graph->versions(), graph->op_registry());
  ShapeInferenceHelper helper(graph.get(), &refiner, false);
  // The placeholder already says [3], and the listed [4] contradicts it. This is an error in what
  // the caller gave, so it comes back as a status and the flag for nodes that couldn't be inferred
  // stays false.
  EXPECT_FALSE(helper.PropagateShapeInference({{"p", {DT_FLOAT, TensorShape({4})}}}).ok());
  EXPECT_FALSE(helper.inference_failed());
}

TEST(ShapeInferenceTest, DebugStringOfOneKnownShape) {
  EXPECT_EQ(DebugString({{"n", {{0, TensorShapeKnown(PartialTensorShape({2, 3}))}}}}),
            "n:\n\t0: [2,3], shape is KNOWN\n");
  // An empty map prints as nothing at all, not even a line break.
  EXPECT_EQ(DebugString({}), "");
}

// ---- runtime constant folding
// ---------------------------------------------------------------------

TEST(RuntimeConstantFoldingTest, EnabledOnlyInModeZero) {
  struct Case {
    const char* value;  // null: unset
    bool enabled;
  };
  // An unset variable must act like "0". The environment belongs to the whole process, so each
  // round sets or clears the variable explicitly rather than relying on the round before.
  for (const Case& c : {Case{nullptr, true}, Case{"0", true}, Case{"1", false}, Case{"2", false}}) {
    if (c.value == nullptr) {
      unsetenv("TF_CONST_HANDLING_MODE");
    } else {
      setenv("TF_CONST_HANDLING_MODE", c.value, 1);
    }
    EXPECT_EQ(RuntimeConstantFolding::IsEnabled(), c.enabled) << (c.value ? c.value : "unset");
  }
  // Leaves the variable unset for tests that run later in the same process.
  unsetenv("TF_CONST_HANDLING_MODE");
}

// x: [2,3] -> Shape -> Fill(., 1) -> Add(x, .) -> ret; and Size(x) -> ret.
void ShapeDrivenGraph(Graph* g, const InputMaker& input) {
  // With x known to be [2,3], "shape" is the constant [2,3], "ones" a 2 by 3 tensor of ones and
  // "size" the scalar 6. "sum" can't fold, because it reads the contents of x, which are known
  // only when the graph runs.
  Node* x = input(g, "x", DT_FLOAT, 0, PartialTensorShape({2, 3}));
  Node* shape = AddNode(g, "shape", "Shape", {x});
  Node* one = AddConst(g, "one", Values<float>({1}));
  Node* ones = AddNode(g, "ones", "Fill", {shape, one});
  AddRetval(g, "ret0", AddNode(g, "sum", "Add", {x, ones}), 0);
  AddRetval(g, "ret1", AddNode(g, "size", "Size", {x}), 1);
}

class RuntimeFoldingTest : public ::testing::Test {
 protected:
  // googletest creates a new fixture object for each test, so inputs and variables set in one test
  // don't reach the next.
  KernelContext context_;
};

// Our folding with the call's shapes against TensorFlow's with the shapes its refiner finds from
// placeholders: the return values read constants of the same values or the same nodes, and
// nothing dead is left.
TEST_F(RuntimeFoldingTest, FoldsLikeTensorFlowAndLeavesNothingDead) {
  // Only the shape of this tensor matters, so its contents are left unset: no folded node reads
  // the values of x.
  context_.SetInputs({Tensor(DT_FLOAT, TensorShape({2, 3}))});
  auto ours = NewGraph([](Graph* g) { ShapeDrivenGraph(g, ArgInput); });
  RuntimeConstantFolding folding(ours.get(), false);
  std::vector<Node*> args = {FindNode(*ours, "x")};
  TensorShapeMap shapes;
  // Fills `shapes` from the context's inputs. FoldConstants can only turn Shape, Fill and Size
  // into constants because it receives this map afterwards.
  KVU_ASSERT_OK(folding.InferShapes(context_.get(), args, {}, {}, shapes));
  ASSERT_FALSE(folding.inference_failed());
  KVU_ASSERT_OK(folding.FoldConstants(context_.get(), *ours, shapes));

  auto with_placeholders = NewGraph([](Graph* g) { ShapeDrivenGraph(g, PlaceholderInput); });
  tensorflow::ShapeRefiner refiner(with_placeholders->versions(), with_placeholders->op_registry());
  std::vector<Node*> order;
  tensorflow::GetReversePostOrder(*with_placeholders, &order);
  // ConstantFold expects one vector per node name, indexed by output number, so a shape has to be
  // pushed for each output, even one of unknown rank.
  std::unordered_map<std::string, std::vector<PartialTensorShape>> tf_shapes;
  for (Node* n : order) {
    KVU_ASSERT_OK(refiner.AddNode(n));
    auto* c = refiner.GetContext(n);
    for (int i = 0; i < n->num_outputs(); ++i) {
      tensorflow::TensorShapeProto proto;
      c->ShapeHandleToProto(c->output(i), &proto);
      tf_shapes[n->name()].push_back(PartialTensorShape(proto));
    }
  }
  // TensorFlow's folding also runs on the graph with arguments, so both results start from the
  // same nodes. The shapes found on the placeholder graph fit because the input has the name "x"
  // in both.
  auto theirs = NewGraph([](Graph* g) { ShapeDrivenGraph(g, ArgInput); });
  tensorflow::ConstantFoldingOptions options;
  // The options hold just a pointer, so tf_shapes has to outlive the ConstantFold call.
  options.shape_map = &tf_shapes;
  bool mutated = false;
  KVU_ASSERT_OK(tensorflow::ConstantFold(options, nullptr, tensorflow::Env::Default(), nullptr,
                                         theirs.get(), &mutated));
  // If TensorFlow had folded nothing, agreement with it below would show little.
  ASSERT_TRUE(mutated);

  for (const char* ret : {"ret0", "ret1"}) {
    const Node* our_input = InputOf(*ours, ret);
    const Node* their_input = InputOf(*theirs, ret);
    ASSERT_NE(our_input, nullptr);
    ASSERT_NE(their_input, nullptr);
    EXPECT_EQ(our_input->type_string(), their_input->type_string()) << ret;
    // The value attribute holds type, shape and contents, so equal text means equal constants.
    // Names aren't compared, as each folding may name its new constants differently.
    if (our_input->IsConstant()) {
      EXPECT_EQ(our_input->def().attr().at("value").DebugString(),
                their_input->def().attr().at("value").DebugString());
    }
  }
  // "sum" reads the folded ones.
  const Node* folded = InputOf(*ours, "sum", 1);
  ASSERT_NE(folded, nullptr);
  EXPECT_TRUE(folded->IsConstant());
  // "shape" and "ones" were computed into the new constant and "size" into another. "one" was read
  // by "ones" alone, so it must go once its reader is gone.
  for (const char* gone : {"shape", "ones", "one", "size"}) {
    EXPECT_EQ(FindNode(*ours, gone), nullptr) << gone;
  }
  // The graph was built without assigned devices, so the names seen here come from the folding.
  // nodes() includes source and sink, so these are covered too.
  for (Node* n : ours->nodes()) {
    EXPECT_EQ(n->assigned_device_name(), context_.device_name()) << n->name();
  }

  // Shapes again, on the folded graph: entries of removed nodes are gone, new constants are in.
  KVU_ASSERT_OK(folding.InferShapes(context_.get(), args, {}, {}, shapes));
  EXPECT_EQ(shapes.count("shape"), 0u);
  // The constant's name is taken from the node itself, since the folding chooses it.
  EXPECT_EQ(shapes.at(folded->name()).at(0).shape.DebugString(), "[2,3]");
  EXPECT_EQ(shapes.at("sum").at(0).shape.DebugString(), "[2,3]");
}

// The map in a fixed order, shapes as text: hash maps of equal content may iterate apart.
std::map<std::string, std::map<int, std::string>> Sorted(const TensorShapeMap& map) {
  std::map<std::string, std::map<int, std::string>> sorted;
  for (const auto& node : map) {
    for (const auto& output : node.second) {
      sorted[node.first][output.first] = output.second.shape.DebugString();
    }
  }
  return sorted;
}

// With every shape full before folding, the shapes carried through the folding are those that
// inferring them again on the folded graph gives; a node whose shape was not full, or one the
// map does not know that is no constant, leaves the map as it was.
TEST_F(RuntimeFoldingTest, ShapesCarriedThroughFoldingAreThoseInferredAgain) {
  context_.SetInputs({Tensor(DT_FLOAT, TensorShape({2, 3}))});
  auto graph = NewGraph([](Graph* g) { ShapeDrivenGraph(g, ArgInput); });
  RuntimeConstantFolding folding(graph.get(), false);
  std::vector<Node*> args = {FindNode(*graph, "x")};
  TensorShapeMap before;
  KVU_ASSERT_OK(folding.InferShapes(context_.get(), args, {}, {}, before));
  KVU_ASSERT_OK(folding.FoldConstants(context_.get(), *graph, before));
  TensorShapeMap inferred;
  KVU_ASSERT_OK(folding.InferShapes(context_.get(), args, {}, {}, inferred));

  // Works on a copy because CarryShapesThroughFolding edits the map in place, and the refusals
  // below start again from `before`.
  TensorShapeMap carried = before;
  ASSERT_TRUE(CarryShapesThroughFolding(*graph, carried));
  // This equality is what allows the cheap carrying of shapes to stand in for a second inference
  // when all shapes were full beforehand.
  EXPECT_EQ(Sorted(carried), Sorted(inferred));
  EXPECT_EQ(carried.count("shape"), 0u);
  const Node* folded = InputOf(*graph, "sum", 1);
  ASSERT_NE(folded, nullptr);
  EXPECT_EQ(carried.at(folded->name()).at(0).shape.DebugString(), "[2,3]");

  // Each entry breaks one condition for carrying: a shape of [2,?] that isn't full, a missing
  // output entry, and a node unknown to the map that isn't a constant.
  const struct {
    const char* name;
    std::function<void(TensorShapeMap&, Graph&)> change;
  } refusals[] = {
      {"partial shape left",
       [](TensorShapeMap& m, Graph&) { m["sum"][0] = TensorShapeKnown(PartialTensorShape({2, -1})); }},
      {"output without a shape", [](TensorShapeMap& m, Graph&) { m["sum"].erase(0); }},
      {"new node that is no constant",
       [](TensorShapeMap&, Graph& g) {
         // The control edge ties the new node to the sink, as NewGraph's fixup would have done had
         // the node been there earlier.
         g.AddControlEdge(AddNode(&g, "extra", "Neg", {FindNode(g, "sum")}), g.sink_node());
       }},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    // A fresh copy for each round, as a change may edit the graph. Copy keeps the node names, so
    // the map still applies.
    auto copy = std::make_unique<Graph>(graph->op_registry());
    copy->Copy(*graph);
    TensorShapeMap map = before;
    r.change(map, *copy);
    // Taken after the deliberate change and before the call, so the comparison shows only what the
    // call itself does to the map.
    const auto unchanged = Sorted(map);
    EXPECT_FALSE(CarryShapesThroughFolding(*copy, map));
    EXPECT_EQ(Sorted(map), unchanged);
  }
}

TEST_F(RuntimeFoldingTest, PruningHandsControlSuccessorsToTheFirstInput) {
  for (const bool edge_exists : {false, true}) {
    auto graph = NewGraph([&](Graph* g) {
      Node* x = AddArg(g, "x", DT_FLOAT, 0);
      // Nobody reads the output of "unread"; its one tie to "kept" is a control edge. Removing the
      // node must keep the order it imposed, so its first input, x, has to take over that edge.
      Node* unread = AddNode(g, "unread", "Neg", {x});
      std::vector<Node*> controls = {unread};
      // The second round starts with a control edge from x to "kept" already in place, so handing
      // over the edge from "unread" must not produce a duplicate.
      if (edge_exists) controls.push_back(x);
      AddRetval(g, "ret0", AddNode(g, "kept", "Identity", {x}, {}, controls), 0);
    });
    RuntimeConstantFolding folding(graph.get(), false);
    KVU_ASSERT_OK(folding.FoldConstants(context_.get(), *graph, {}));
    EXPECT_EQ(FindNode(*graph, "unread"), nullptr);
    std::vector<std::string> control_sources;
    for (const tensorflow::Edge* e : FindNode(*graph, "kept")->in_edges()) {
      if (e->IsControlEdge()) control_sources.push_back(e->src()->name());
    }
    // Exactly one source in both rounds: an empty list would mean the ordering was lost, {"x",
    // "x"} that the edge was doubled. The data edge from x is skipped by the filter above.
    EXPECT_EQ(control_sources, std::vector<std::string>{"x"}) << edge_exists;
  }
}

TEST_F(RuntimeFoldingTest, KeepsSideEffectsAndConstantsThatOrderOthers) {
  auto graph = NewGraph([](Graph* g) {
    Node* x = AddArg(g, "x", DT_FLOAT, 0);
    // No node reads this constant's value, but "kept" waits for it through a control edge, which
    // is enough to keep it.
    Node* ordering = AddConst(g, "ordering", Values<float>({1}));
    AddRetval(g, "ret0", AddNode(g, "kept", "Identity", {x}, {}, {ordering}), 0);
    // RandomUniform is a stateful op, so it is neither folded nor pruned although its output is
    // unread. Its input "dims" has to stay with it.
    AddNode(g, "random", "RandomUniform", {AddConst(g, "dims", Values<int32_t>({2}))},
            {{"dtype", AttrOf(DT_FLOAT)}});
  });
  // Unconnected, so not needed by anything.
  AddConst(graph.get(), "stray", Values<float>({2}));
  RuntimeConstantFolding folding(graph.get(), false);
  KVU_ASSERT_OK(folding.FoldConstants(context_.get(), *graph, {}));
  EXPECT_NE(FindNode(*graph, "ordering"), nullptr);
  EXPECT_NE(FindNode(*graph, "random"), nullptr);
  EXPECT_NE(FindNode(*graph, "dims"), nullptr);
  EXPECT_EQ(FindNode(*graph, "stray"), nullptr);
  // The source node has no data outputs either, so pruning by unread outputs has to leave it out
  // explicitly or in effect.
  EXPECT_NE(graph->source_node(), nullptr);
  EXPECT_TRUE(graph->source_node()->IsSource());
}

// The host's CPU kernels refuse NCHW convolutions (when they run) and pools (when they are
// made): such a node stays for the device to compile, and the rest of the constants still fold.
TEST_F(RuntimeFoldingTest, NodeTheHostKernelRefusesStaysForTheDevice) {
  // A new Tensor has uninitialized memory, so it is cleared to give the constants defined
  // contents.
  auto zeros = [](TensorShape shape) {
    Tensor t(DT_FLOAT, shape);
    t.flat<float>().setZero();
    return t;
  };
  for (const std::string op : {"Conv2D", "MaxPool"}) {
    auto graph = NewGraph([&](Graph* g) {
      // In NCHW order this is a batch of 1 with 2 channels of 4 by 4. It is a constant like the
      // filter below, so the inputs themselves give no reason to keep the node from folding.
      std::vector<testing::Out> inputs = {AddConst(g, "x", zeros(TensorShape({1, 2, 4, 4})))};
      testing::Attrs attrs = {{"T", AttrOf(DT_FLOAT)},
                              {"padding", AttrOf(std::string("VALID"))},
                              {"data_format", AttrOf(std::string("NCHW"))}};
      if (op == "Conv2D") {
        // Filters are laid out as height, width, input channels, output channels whatever the data
        // format: 1 by 1, with the 2 input channels matching x, and 3 outputs.
        inputs.push_back(AddConst(g, "f", zeros(TensorShape({1, 1, 2, 3}))));
        attrs.push_back({"strides", AttrOf(std::vector<int>{1, 1, 1, 1})});
      } else {
        // Window and strides follow the data format, so the 2 by 2 sits in the last two places.
        attrs.push_back({"ksize", AttrOf(std::vector<int>{1, 1, 2, 2})});
        attrs.push_back({"strides", AttrOf(std::vector<int>{1, 1, 2, 2})});
      }
      AddRetval(g, "ret0", AddNode(g, "nchw", op, inputs, attrs), 0);
      AddRetval(g, "ret1", AddNode(g, "neg", "Neg", {AddConst(g, "c", Values<float>({2}))}), 1);
    });
    RuntimeConstantFolding folding(graph.get(), false);
    // The status must be OK: a kernel that refuses a node costs only that node's folding, not the
    // whole pass.
    KVU_ASSERT_OK(folding.FoldConstants(context_.get(), *graph, {}));
    const Node* kept = InputOf(*graph, "ret0");
    ASSERT_NE(kept, nullptr) << op;
    EXPECT_EQ(kept->type_string(), op);
    // The kept node still reads "x", so pruning must not take its input away.
    EXPECT_NE(FindNode(*graph, "x"), nullptr) << op;
    const Node* folded = InputOf(*graph, "ret1");
    ASSERT_NE(folded, nullptr) << op;
    EXPECT_TRUE(folded->IsConstant()) << op;
    EXPECT_EQ(FindNode(*graph, "neg"), nullptr) << op;
  }
}

TEST_F(RuntimeFoldingTest, SizeLimitIsReadOnceAtTheFirstFolding) {
  // Cleared first so that, if this test is the first in the process to fold, the limit is read
  // with the variable unset.
  unsetenv("TF_MAX_CONST_SIZE_IN_CLUSTER");
  // Builds a new graph and a new folding object on each call, so the only thing that could carry
  // over from one call to the next is state held outside them.
  auto fold_sum = [&] {
    auto graph = NewGraph([](Graph* g) {
      Node* a = AddConst(g, "a", Values<float>({1, 2}));
      AddRetval(g, "ret0", AddNode(g, "sum", "Add", {a, a}), 0);
    });
    RuntimeConstantFolding folding(graph.get(), false);
    EXPECT_TRUE(folding.FoldConstants(context_.get(), *graph, {}).ok());
    return InputOf(*graph, "ret0")->IsConstant();
  };
  EXPECT_TRUE(fold_sum());
  setenv("TF_MAX_CONST_SIZE_IN_CLUSTER", "0", 1);
  // The value set in between makes no difference, even to a new RuntimeConstantFolding object. A
  // process must therefore have the variable in place before its first folding.
  EXPECT_TRUE(fold_sum());
  unsetenv("TF_MAX_CONST_SIZE_IN_CLUSTER");
}

TEST_F(RuntimeFoldingTest, ArgumentShapesFromInputsOverridesAndVariables) {
  context_.SetInputs({Tensor(DT_FLOAT, TensorShape({2})), Tensor(DT_FLOAT, TensorShape({3})),
                      context_.VariableHandle("v", Tensor(DT_FLOAT, TensorShape({4, 5})))});
  auto graph = NewGraph([](Graph* g) {
    AddNode(g, "a_id", "Identity", {AddArg(g, "a", DT_FLOAT, 0)});
    AddNode(g, "b_id", "Identity", {AddArg(g, "b", DT_FLOAT, 1)});
    AddNode(g, "read", "ReadVariableOp", {AddArg(g, "v", DT_RESOURCE, 2)},
            {{"dtype", AttrOf(DT_FLOAT)}});
  });
  RuntimeConstantFolding folding(graph.get(), false);
  // The list deliberately holds "a_id", which is no argument, and so "b" stands at position 2 with
  // index 1. Inputs and overrides must be looked up by the argument's own index, not by its place
  // in this list.
  std::vector<Node*> args = {FindNode(*graph, "a"), FindNode(*graph, "a_id"), FindNode(*graph, "b"),
                             FindNode(*graph, "v")};
  // Index 0 uninitialized (the input is used), index 1 overridden.
  const std::vector<Tensor> overrides = {Tensor(DT_FLOAT, TensorShape({9}), nullptr),
                                         Tensor(DT_FLOAT, TensorShape({6, 1}))};
  // The entry for an unknown node shows that a successful call replaces the map's contents rather
  // than adding to them.
  TensorShapeMap shapes = {{"stale", {{0, TensorShapeKnown()}}}};
  KVU_ASSERT_OK(folding.InferShapes(context_.get(), args, {}, overrides, shapes));
  EXPECT_EQ(shapes.at("a_id").at(0).shape.DebugString(), "[2]");
  EXPECT_EQ(shapes.at("b_id").at(0).shape.DebugString(), "[6,1]");
  // No override exists at index 2, as that list ends at 1, so the shape comes from the variable
  // behind the third input.
  EXPECT_EQ(shapes.at("read").at(0).shape.DebugString(), "[4,5]");
  EXPECT_EQ(shapes.count("stale"), 0u);
}

TEST_F(RuntimeFoldingTest, VariableLockedByTheCallIsReadWithoutWaitingForItsLock) {
  const Tensor handle = context_.VariableHandle("v", Tensor(DT_FLOAT, TensorShape({4, 5})));
  context_.SetInputs({handle});
  auto graph = NewGraph([](Graph* g) {
    AddNode(g, "read", "ReadVariableOp", {AddArg(g, "v", DT_RESOURCE, 0)},
            {{"dtype", AttrOf(DT_FLOAT)}});
  });
  RuntimeConstantFolding folding(graph.get(), false);
  std::vector<Node*> args = {FindNode(*graph, "v")};
  tensorflow::Var* var = nullptr;
  // A reference into the memory of `handle`, which stays alive to the end of the test.
  const tensorflow::ResourceHandle& h = handle.scalar<tensorflow::ResourceHandle>()();
  KVU_ASSERT_OK(
      context_.get()->resource_manager()->Lookup<tensorflow::Var>(h.container(), h.name(), &var));
  // Lookup hands out a reference of its own, which has to be released on every way out of the
  // test.
  tensorflow::core::ScopedUnref unref(var);
  // A cluster that writes the variable holds its lock exclusively while it compiles.
  var->mu()->lock();
  TensorShapeMap shapes;
  // Inference runs on a second thread because the lock is held by this one. Called directly, an
  // inference that waits for the lock would hang the test instead of failing it.
  auto inferred = std::async(std::launch::async, [&] {
    return folding.InferShapes(context_.get(), args, {}, {}, shapes);
  });
  const bool finished = inferred.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // The lock must be released before anything that can leave the function. The future of
  // std::async blocks in its destructor until the task is done, so leaving with the lock held
  // could hang for good.
  var->mu()->unlock();
  EXPECT_TRUE(finished) << "inference waited for the lock its own call holds";
  // get() waits for the task, so `shapes` may be read on this thread only after it.
  KVU_ASSERT_OK(inferred.get());
  EXPECT_EQ(shapes.at("read").at(0).shape.DebugString(), "[4,5]");
}

TEST_F(RuntimeFoldingTest, ArgumentIndexBeyondTheInputsIsRefused) {
  context_.SetInputs({Tensor(DT_FLOAT, TensorShape({2}))});
  // The one argument has index 1 while the context has a single input, at index 0.
  auto graph =
      NewGraph([](Graph* g) { AddNode(g, "id", "Identity", {AddArg(g, "a", DT_FLOAT, 1)}); });
  RuntimeConstantFolding folding(graph.get(), false);
  std::vector<Node*> args = {FindNode(*graph, "a")};
  TensorShapeMap shapes;
  const tensorflow::Status status = folding.InferShapes(context_.get(), args, {}, {}, shapes);
  EXPECT_EQ(status.code(), tensorflow::error::INVALID_ARGUMENT) << status;
  // An override at that index is used without asking the kernel.
  KVU_ASSERT_OK(folding.InferShapes(context_.get(), args, {},
                                    {Tensor(), Tensor(DT_FLOAT, TensorShape({5}))}, shapes));
  // The tensor at position 0 of the overrides only fills the place, since no argument here has
  // index 0. The [5] at position 1 reaches "id" although the context has no such input.
  EXPECT_EQ(shapes.at("id").at(0).shape.DebugString(), "[5]");
}

TEST_F(RuntimeFoldingTest, FailedInferenceLeavesTheMap) {
  tensorflow::ResourceHandle missing;
  missing.set_container("nowhere");
  missing.set_name("missing");
  // The hash code is that of tensorflow::Var, so the handle isn't turned down for naming another
  // type of resource.
  missing.set_hash_code(tensorflow::TypeIndex::Make<tensorflow::Var>().hash_code());
  Tensor handle(DT_RESOURCE, TensorShape({}));
  handle.scalar<tensorflow::ResourceHandle>()() = missing;
  context_.SetInputs({handle});
  auto graph = NewGraph([](Graph* g) {
    AddNode(g, "read", "ReadVariableOp", {AddArg(g, "v", DT_RESOURCE, 0)},
            {{"dtype", AttrOf(DT_FLOAT)}});
  });
  RuntimeConstantFolding folding(graph.get(), false);
  std::vector<Node*> args = {FindNode(*graph, "v")};
  TensorShapeMap shapes = {{"previous", {{0, TensorShapeKnown(PartialTensorShape({1}))}}}};
  // On failure the caller keeps the shapes it had: nothing is cleared beforehand and no partial
  // result is written.
  EXPECT_FALSE(folding.InferShapes(context_.get(), args, {}, {}, shapes).ok());
  ASSERT_EQ(shapes.size(), 1u);
  EXPECT_EQ(shapes.count("previous"), 1u);
}


// ---- shape values given to inference as constants -------------------------------------------------

// tf.shape(x)[i] as shape code writes it.
Node* Dim(Graph* g, Node* shape, int i, const std::string& name) {
  // Takes the range from i to i + 1 and drops that axis by the mask, which gives a scalar: for a
  // shape of [2,6,8] and i = 1 the result is 6, not [6]. StridedSlice requires vectors for its
  // bounds, hence the explicit shape of one element. The constants are named after `name`, so that
  // must be unique in the graph.
  return AddNode(g, name, "StridedSlice",
                 {shape, AddConst(g, name + "/begin", Values<int32_t>({i}, TensorShape({1}))),
                  AddConst(g, name + "/end", Values<int32_t>({i + 1}, TensorShape({1}))),
                  AddConst(g, name + "/strides", Values<int32_t>({1}, TensorShape({1})))},
                 {{"Index", AttrOf(DT_INT32)}, {"shrink_axis_mask", AttrOf(1)}});
}

Node* Scalar(Graph* g, const std::string& name, int32_t v) {
  return AddConst(g, name, Values<int32_t>({v}));
}

// An op whose first input is a list (Pack, ConcatV2), then `rest`.
Node* ListNode(Graph* g, const std::string& name, const std::string& op,
               const std::vector<testing::Out>& list, const std::vector<testing::Out>& rest = {}) {
  // The list has to go in as one Input call, because a list input is a single argument of the op,
  // while each element of `rest` is an argument of its own. If the node can't be built, the test
  // is marked as failed and the caller gets null.
  tensorflow::NodeBuilder builder(name, op);
  builder.Input(list);
  for (const testing::Out& input : rest) builder.Input(input);
  Node* node = nullptr;
  KVU_EXPECT_OK(builder.Finalize(g, &node));
  return node;
}

struct ValueCase {
  std::string name;
  std::vector<TensorShape> inputs;  // float arguments, by index
  std::function<void(Graph*, const std::vector<Node*>&)> build;
  // A lower bound, so a change that hands on more values doesn't break the case. Zero asks for
  // nothing.
  int min_given;  // node outputs at least handed on as constants
};

std::vector<ValueCase> ValueCases() {
  return {
      // Attention's head split and mask reshape: (bs, -1, heads, dim) and [bs, 1, 1, len].
      {"reshape_targets_from_shape_code",
       {TensorShape({2, 6, 8}), TensorShape({2, 6})},
       [](Graph* g, const std::vector<Node*>& in) {
         // With x0 of [2,6,8], "heads" is [2,-1,4,2] and the -1 resolves to 96 / 16 = 6. "split"
         // is then [2,6,4,2] and "t" [2,4,6,2]. "mask_shape" is [2,1,1,6], which fits the 12
         // elements of x1.
         Node* shape = AddNode(g, "shape", "Shape", {in[0]});
         Node* bs = Dim(g, shape, 0, "bs");
         Node* len = Dim(g, shape, 1, "len");
         Node* heads = ListNode(g, "heads", "Pack", {bs, Scalar(g, "m1", -1), Scalar(g, "h", 4),
                                                          Scalar(g, "d", 2)});
         Node* split = AddNode(g, "split", "Reshape", {in[0], heads});
         Node* perm = AddConst(g, "perm", Values<int32_t>({0, 2, 1, 3}));
         AddRetval(g, "r0", AddNode(g, "t", "Transpose", {split, perm}), 0);
         Node* mask_shape = ListNode(g, "mask_shape", "Pack", {bs, Scalar(g, "one_a", 1),
                                                               Scalar(g, "one_b", 1), len});
         AddRetval(g, "r1", AddNode(g, "mask", "Reshape", {in[1], mask_shape}), 1);
       },
       4},
      // Keras' tensordot over a 3-D input: gathered dimensions, their product, a concat back.
      {"tensordot_products_and_concat",
       {TensorShape({3, 5, 8})},
       [](Graph* g, const std::vector<Node*>& in) {
         // For [3,5,8], "free" is [3,5] and "rows" 15, so "flat" is [15,8]. The product with [8,4]
         // is [15,4], and "out_shape" [3,5,4] has the same 60 elements.
         Node* shape = AddNode(g, "shape", "Shape", {in[0]});
         Node* free = AddNode(g, "free", "GatherV2",
                              {shape, AddConst(g, "free_axes", Values<int32_t>({0, 1})),
                               Scalar(g, "axis", 0)});
         Node* rows = AddNode(g, "rows", "Prod", {free, Scalar(g, "prod_axis", 0)});
         Node* flat_shape =
             ListNode(g, "flat_shape", "Pack", {rows, Scalar(g, "k", 8)});
         Node* flat = AddNode(g, "flat", "Reshape", {in[0], flat_shape});
         // The weights are left uninitialized, as inference reads their shape but not their
         // values.
         Node* weights = AddConst(g, "w", Tensor(DT_FLOAT, TensorShape({8, 4})));
         Node* product = AddNode(g, "product", "MatMul", {flat, weights});
         Node* out_shape = ListNode(
             g, "out_shape", "ConcatV2",
             {free, AddConst(g, "units", Values<int32_t>({4}, TensorShape({1})))},
             {Scalar(g, "concat_axis", 0)});
         AddRetval(g, "r0", AddNode(g, "out", "Reshape", {product, out_shape}), 0);
       },
       4},
      // Unpack's scalars, combined: one constant per output.
      {"unstacked_shape",
       {TensorShape({2, 3, 4})},
       [](Graph* g, const std::vector<Node*>& in) {
         // The scalars are 2, 3 and 4. "merged" is 2 * 3 = 6, so "target" is [6,4] and matches the
         // input's 24 elements.
         Node* shape = AddNode(g, "shape", "Shape", {in[0]});
         Node* dims = AddNode(g, "dims", "Unpack", {shape}, {{"num", AttrOf(3)}});
         Node* merged = AddNode(g, "merged", "Mul", {testing::Out(dims, 0), testing::Out(dims, 1)});
         Node* target = ListNode(g, "target", "Pack", {merged, testing::Out(dims, 2)});
         AddRetval(g, "r0", AddNode(g, "out", "Reshape", {in[0], target}), 0);
       },
       3},
      // Paddings computed from constants: Pad reads the whole tensor.
      {"pad_from_computed_paddings",
       {TensorShape({2, 3})},
       [](Graph* g, const std::vector<Node*>& in) {
         // The doubled paddings are {{0,0},{2,4}}, so [2,3] becomes [2,9]: nothing is added to the
         // rows, and 2 columns go before and 4 after.
         Node* base = AddConst(g, "base", Values<int32_t>({0, 0, 1, 2}, TensorShape({2, 2})));
         Node* paddings = AddNode(g, "paddings", "Mul", {base, Scalar(g, "two", 2)});
         AddRetval(g, "r0", AddNode(g, "padded", "Pad", {in[0], paddings}), 0);
       },
       1},
      // Read as partial shapes, these know less than their values: a slice with an ellipsis is
      // an unknown shape, a Pack over Size reads it as a value on its own, a Pack
      // element below -1 is an unknown dimension; inference must see what it saw before.
      {"partial_shape_readings_that_know_less",
       {TensorShape({4, 6}), TensorShape({24}), TensorShape({6})},
       [](Graph* g, const std::vector<Node*>& in) {
         // By value, the slice of [4,6] is [6]: the ellipsis covers the first entry, the slice
         // starts at 1, and the end mask ignores the given end. That fits the 6 elements of the
         // third input, yet the refiner's reading must win.
         Node* shape = AddNode(g, "shape", "Shape", {in[0]});
         Node* tail = AddNode(
             g, "tail", "StridedSlice",
             {shape, AddConst(g, "tb", Values<int32_t>({0, 1})),
              AddConst(g, "te", Values<int32_t>({0, 0})), AddConst(g, "ts", Values<int32_t>({1, 1}))},
             {{"Index", AttrOf(DT_INT32)}, {"ellipsis_mask", AttrOf(1)}, {"end_mask", AttrOf(2)}});
         AddRetval(g, "r0", AddNode(g, "by_tail", "Reshape", {in[2], tail}), 0);
         // "size" is the scalar 24, so by value "counts" is [24], the same length as the second
         // input.
         Node* counts = ListNode(g, "counts", "Pack", {AddNode(g, "size", "Size", {in[0]})});
         AddRetval(g, "r1", AddNode(g, "by_counts", "Reshape", {in[1], counts}), 1);
         Node* odd = ListNode(g, "odd", "Pack", {Dim(g, shape, 0, "rows"), Scalar(g, "m2", -2)});
         AddRetval(g, "r2", AddNode(g, "by_odd", "Reshape", {in[1], odd}), 2);
         // Gives the target shape [4,6] as 64-bit integers, so a shape value also passes through a
         // change of type.
         Node* wide = AddNode(g, "wide", "Cast", {shape}, {{"DstT", AttrOf(tensorflow::DT_INT64)}});
         AddRetval(g, "r3", AddNode(g, "by_cast", "Reshape", {in[1], wide}), 3);
       },
       1},
      // A division by zero fails on the host kernel: nothing to give, inference as before.
      {"value_the_kernel_refuses",
       {TensorShape({4, 6}), TensorShape({24})},
       [](Graph* g, const std::vector<Node*>& in) {
         Node* rows = Dim(g, AddNode(g, "shape", "Shape", {in[0]}), 0, "rows");
         Node* none = AddNode(g, "none", "FloorDiv", {rows, Scalar(g, "zero", 0)});
         Node* target =
             ListNode(g, "target", "Pack", {none, Scalar(g, "m1", -1)});
         AddRetval(g, "r0", AddNode(g, "out", "Reshape", {in[1], target}), 0);
       },
       0},
  };
}

void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class ShapeValuesTest : public ::testing::TestWithParam<ValueCase> {
 protected:
  KernelContext context_;
};

// The arguments are named x0, x1 and so on by index. The test below lists its shapes under the
// same names, so both places must change together.
std::unique_ptr<Graph> BuildValueCase(const ValueCase& c) {
  return NewGraph([&](Graph* g) {
    std::vector<Node*> inputs;
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      inputs.push_back(AddArg(g, "x" + std::to_string(i), DT_FLOAT, static_cast<int>(i)));
    }
    c.build(g, inputs);
  });
}

// The compile step's inference, which hands shape values on as constants, against the refiner
// alone on the same graph: the same shape for every output and the same failure flag; the
// constants were made (the refiner's own evaluation of each is what they save) and stay out of
// the graph that is folded next.
TEST_P(ShapeValuesTest, SameShapesAsTheRefinerAlone) {
  const ValueCase& c = GetParam();
  std::vector<Tensor> inputs;
  for (const TensorShape& shape : c.inputs) inputs.emplace_back(DT_FLOAT, shape);
  context_.SetInputs(inputs);

  auto ours = BuildValueCase(c);
  // Counted before inference, so constants left behind in the graph would show up as a higher
  // count.
  const int nodes_before = ours->num_nodes();
  std::vector<Node*> args;
  for (Node* n : ours->op_nodes()) {
    if (n->IsArg()) args.push_back(n);
  }
  RuntimeConstantFolding folding(ours.get(), false);
  TensorShapeMap shapes;
  KVU_ASSERT_OK(folding.InferShapes(context_.get(), args, {}, {}, shapes));
  EXPECT_GE(folding.values_given(), c.min_given);
  EXPECT_EQ(ours->num_nodes(), nodes_before);

  // A second, untouched build of the same case, so that nothing done to the first graph can
  // influence the expected shapes.
  auto plain = BuildValueCase(c);
  tensorflow::ShapeRefiner refiner(plain->versions(), plain->op_registry());
  ShapeInferenceHelper helper(plain.get(), &refiner, false);
  InputShapeList given;
  for (size_t i = 0; i < c.inputs.size(); ++i) {
    given.push_back({"x" + std::to_string(i), {DT_FLOAT, c.inputs[i]}});
  }
  KVU_ASSERT_OK(helper.PropagateShapeInference(given));
  TensorShapeMap expected;
  KVU_ASSERT_OK(helper.BuildTensorShapeMapFromGraph(expected));

  // Equal flags alone would also hold if both sides had failed, so the reference run is first
  // required to have succeeded.
  EXPECT_FALSE(helper.inference_failed());
  EXPECT_EQ(folding.inference_failed(), helper.inference_failed());
  // Equal sizes plus the lookup of each expected name mean that neither map has an entry the other
  // lacks. The outputs of each node are compared the same way.
  ASSERT_EQ(shapes.size(), expected.size());
  for (const auto& node : expected) {
    ASSERT_EQ(shapes.count(node.first), 1u) << node.first;
    const auto& outputs = shapes.at(node.first);
    ASSERT_EQ(outputs.size(), node.second.size()) << node.first;
    for (const auto& output : node.second) {
      ASSERT_EQ(outputs.count(output.first), 1u) << node.first << ":" << output.first;
      // An output known more precisely than the refiner has it also fails here, which is what the
      // partial-shape case depends on.
      EXPECT_TRUE(outputs.at(output.first).shape.IsIdenticalTo(output.second.shape))
          << node.first << ":" << output.first << " " << outputs.at(output.first).shape.DebugString()
          << " against " << output.second.shape.DebugString();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ShapeValuesTest, ::testing::ValuesIn(ValueCases()),
                         [](const ::testing::TestParamInfo<ValueCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace tensorflow_kvu
