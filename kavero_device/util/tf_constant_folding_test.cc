/*
 * Checks constant folding in two ways. A table of small graphs is folded both by this library and
 * by TensorFlow, and each return value must then read an equal constant or the same node. Further
 * tests cover what the comparison does not: the byte limit, control edges, naming, carried
 * attributes, the recorded values, failed evaluation and the reuse of host kernels. Most of these
 * build a graph with a lambda, pass it through Fold and look at what feeds "ret0", "ret1" and so
 * on, since replaced nodes stay in the graph.
 */
#include "kavero_device/util/tf_constant_folding.h"

#include <cmath>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "gtest/gtest.h"
#include "kavero_device/util/host_graph_run.h"
#include "kavero_device/util/graph_testing.h"
#include "tensorflow/core/common_runtime/constant_folding.h"
#include "tensorflow/core/framework/graph.pb.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/graph/algorithm.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::DT_FLOAT;
using tensorflow::DT_INT32;
using tensorflow::DT_INT64;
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
using testing::Values;

std::unique_ptr<Graph> NewGraph(const std::function<void(Graph*)>& build) {
  auto graph = std::make_unique<Graph>(tensorflow::OpRegistry::Global());
  build(graph.get());
  // Ties nodes without inputs to the source and those without outputs to the sink. Folding walks
  // back from the sink, so without this it would not reach the nodes built here.
  tensorflow::FixupSourceAndSinkEdges(graph.get());
  return graph;
}

// The whole graph as text, so that one string comparison notices a changed node, edge or
// attribute.
std::string Text(const Graph& graph) {
  tensorflow::GraphDef def;
  graph.ToGraphDef(&def);
  return def.DebugString();
}

bool SameTensor(const Tensor& a, const Tensor& b) {
  // Compares raw bytes, so floats must match bit for bit; a result that is only close needs
  // another check.
  return a.dtype() == b.dtype() && a.shape() == b.shape() && a.tensor_data() == b.tensor_data();
}

// A node without a "value" attribute gives a default-constructed tensor, which does not match the
// values expected here.
Tensor ConstValue(const Node& n) {
  Tensor value;
  const tensorflow::TensorProto* proto = nullptr;
  if (tensorflow::TryGetNodeAttr(n.attrs(), "value", &proto)) {
    EXPECT_TRUE(value.FromProto(*proto));
  }
  return value;
}

// ---- against TensorFlow's own constant folding ------------------------------------------------

struct FoldCase {
  // Also becomes part of the generated test's name, so it must be unique and made of letters,
  // digits and underscores.
  std::string name;
  std::function<void(Graph*)> build;
  // Handed to both foldings. The entry {"x", {{2, 3}}} says that x has one known output, of shape
  // [2, 3].
  OutputShapeTable shapes;
  bool folds;  // at least one tensor replaced
};

// Folds to {4, 6}; several tests below rely on that value or on the name "sum".
void TwoAddends(Graph* g) {
  Node* a = AddConst(g, "a", Values<float>({1, 2}));
  Node* b = AddConst(g, "b", Values<float>({3, 4}));
  Node* sum = AddNode(g, "sum", "Add", {a, b});
  AddRetval(g, "ret0", sum, 0);
}

// x is an argument without a value, so the shape can fold only through the table.
void ShapeOf(Graph* g, tensorflow::DataType out_type) {
  Node* x = AddArg(g, "x", DT_FLOAT, 0);
  Node* shape = AddNode(g, "shape", "Shape", {x}, {{"out_type", AttrOf(out_type)}});
  AddRetval(g, "ret0", shape, 0);
}

// The shape cases probe both sides of each limit. 2147483648 is one above the largest int32, so
// the int32 output stays and the int64 output folds. A dimension of -1 is unknown: Shape and Size
// of [-1, 3] stay, while Rank of the same shape folds to 2.
std::vector<FoldCase> FoldCases() {
  return {
      {"only_constants",
       [](Graph* g) { AddRetval(g, "ret0", AddConst(g, "c", Values<float>({1})), 0); },
       {},
       false},
      {"add_of_constants", TwoAddends, {}, true},
      {"chain_of_constants",
       [](Graph* g) {
         Node* a = AddConst(g, "a", Values<int32_t>({2, 3}));
         Node* product = AddNode(g, "product", "Mul", {a, a});
         Node* x = AddArg(g, "x", DT_INT32, 0);
         // x is known only at run time, so this node stays and its second input becomes the
         // constant {4, 9}.
         Node* mixed = AddNode(g, "mixed", "Add", {x, product});
         AddRetval(g, "ret0", mixed, 0);
       },
       {},
       true},
      {"shape_from_table", [](Graph* g) { ShapeOf(g, DT_INT32); }, {{"x", {{2, 3}}}}, true},
      {"shape_int32_overflow",
       [](Graph* g) { ShapeOf(g, DT_INT32); },
       {{"x", {{2147483648LL}}}},
       false},
      {"shape_int64_large",
       [](Graph* g) { ShapeOf(g, DT_INT64); },
       {{"x", {{2147483648LL}}}},
       true},
      {"shape_partial", [](Graph* g) { ShapeOf(g, DT_INT32); }, {{"x", {{-1, 3}}}}, false},
      {"shape_without_entry", [](Graph* g) { ShapeOf(g, DT_INT32); }, {{"y", {{2}}}}, false},
      {"shape_n",
       [](Graph* g) {
         Node* x = AddArg(g, "x", DT_FLOAT, 0);
         Node* y = AddArg(g, "y", DT_FLOAT, 1);
         Node* shapes = nullptr;
         // ShapeN takes its inputs as one list, hence the builder used directly. It folds to two
         // constants, {2} and {4, 5, 6}, one for each output.
         KVU_EXPECT_OK(tensorflow::NodeBuilder("shapes", "ShapeN")
                           .Input(std::vector<testing::Out>{x, y})
                           .Finalize(g, &shapes));
         AddRetval(g, "ret0", {shapes, 0}, 0);
         AddRetval(g, "ret1", {shapes, 1}, 1);
       },
       {{"x", {{2}}}, {"y", {{4, 5, 6}}}},
       true},
      {"rank_of_unknown_rank",
       [](Graph* g) {
         // The table has an entry for x, but one without a rank, which is not the same as a
         // missing entry.
         AddRetval(g, "ret0", AddNode(g, "rank", "Rank", {AddArg(g, "x", DT_FLOAT, 0)}), 0);
       },
       {{"x", {PartialTensorShape()}}},
       false},
      {"rank_of_partial",
       [](Graph* g) {
         AddRetval(g, "ret0", AddNode(g, "rank", "Rank", {AddArg(g, "x", DT_FLOAT, 0)}), 0);
       },
       {{"x", {{-1, 3}}}},
       true},
      {"size_of_partial",
       [](Graph* g) {
         AddRetval(g, "ret0", AddNode(g, "size", "Size", {AddArg(g, "x", DT_FLOAT, 0)}), 0);
       },
       {{"x", {{-1, 3}}}},
       false},
      {"size_of_known",
       [](Graph* g) {
         // Folds to the scalar 12.
         AddRetval(g, "ret0", AddNode(g, "size", "Size", {AddArg(g, "x", DT_FLOAT, 0)}), 0);
       },
       {{"x", {{4, 3}}}},
       true},
      {"stateful_and_what_depends_on_it",
       [](Graph* g) {
         // RandomUniform is stateful and is refused, which also refuses the Add that reads it.
         // Only the constants remain accepted, and those alone count as nothing to fold.
         Node* dims = AddConst(g, "dims", Values<int32_t>({2}));
         Node* random =
             AddNode(g, "random", "RandomUniform", {dims}, {{"dtype", AttrOf(DT_FLOAT)}});
         Node* one = AddConst(g, "one", Values<float>({1, 1}));
         AddRetval(g, "ret0", AddNode(g, "shifted", "Add", {random, one}), 0);
       },
       {},
       false},
      {"scoped_allocator_attribute",
       [](Graph* g) {
         Node* a = AddConst(g, "a", Values<float>({1}));
         // Without the attribute this would fold like any sum of constants, so the case shows that
         // the attribute alone prevents it.
         Node* sum = AddNode(g, "sum", "Add", {a, a},
                             {{"_scoped_allocator", AttrOf(std::vector<int>{0, 1})}});
         AddRetval(g, "ret0", sum, 0);
       },
       {},
       false},
      {"three_consumers",
       [](Graph* g) {
         TwoAddends(g);
         Node* sum = FindNode(*g, "sum");
         // Three return values read the same output; the producer count at the end of the test
         // checks that they share one constant.
         AddRetval(g, "ret1", sum, 1);
         AddRetval(g, "ret2", sum, 2);
       },
       {},
       true},
  };
}

// GoogleTest finds this overload by argument type and prints the case's name rather than the bytes
// of the struct.
void PrintTo(const FoldCase& c, std::ostream* os) { *os << c.name; }

class AgainstTensorFlowTest : public ::testing::TestWithParam<FoldCase> {};

// Both foldings see the same graph; every return value must then read the same thing: the same
// node, or constants of equal value.
TEST_P(AgainstTensorFlowTest, SameReplacementsAndValues) {
  const FoldCase& c = GetParam();
  // Folding edits the graph in place, so each side needs its own graph from the same builder.
  std::unique_ptr<Graph> ours = NewGraph(c.build);
  std::unique_ptr<Graph> theirs = NewGraph(c.build);
  const std::string before = Text(*ours);

  ConstantFoldingOptions options;
  options.output_shapes = &c.shapes;
  bool our_mutation = false;
  KVU_ASSERT_OK(ConstantFold(options, nullptr, ours.get(), &our_mutation, nullptr));
  tensorflow::ConstantFoldingOptions tf_options;
  tf_options.shape_map = &c.shapes;
  bool their_mutation = false;
  KVU_ASSERT_OK(tensorflow::ConstantFold(tf_options, nullptr, tensorflow::Env::Default(), nullptr,
                                         theirs.get(), &their_mutation));

  EXPECT_EQ(our_mutation, c.folds);
  EXPECT_EQ(our_mutation, their_mutation);
  if (!c.folds) {
    // Stricter than the flag: a graph reported as unchanged must also read the same as before.
    EXPECT_EQ(Text(*ours), before);
  }
  int retvals = 0;
  std::set<std::string> our_producers;
  std::set<std::string> their_producers;
  for (Node* ret : ours->nodes()) {
    // Replaced nodes are still in the graph, so the comparison looks at what the return values
    // read and not at the full node list.
    if (!ret->IsRetval()) continue;
    ++retvals;
    const Node* our_input = InputOf(*ours, ret->name());
    const Node* their_input = InputOf(*theirs, ret->name());
    ASSERT_NE(our_input, nullptr);
    ASSERT_NE(their_input, nullptr);
    our_producers.insert(our_input->name());
    their_producers.insert(their_input->name());
    ASSERT_EQ(our_input->IsConstant(), their_input->IsConstant()) << ret->name();
    if (our_input->IsConstant()) {
      EXPECT_TRUE(SameTensor(ConstValue(*our_input), ConstValue(*their_input)))
          << ret->name() << ": " << ConstValue(*our_input).DebugString() << " vs "
          << ConstValue(*their_input).DebugString();
      // The "__cf__" in a generated name tells a new constant from one that was in the graph
      // already, as in the case with only constants.
      EXPECT_EQ(absl::StrContains(our_input->name(), "__cf__"),
                absl::StrContains(their_input->name(), "__cf__"))
          << our_input->name();
    } else {
      EXPECT_EQ(our_input->name(), their_input->name());
    }
  }
  // Guards against a graph without return values, for which the loop would compare nothing and
  // pass.
  EXPECT_GT(retvals, 0);
  // One constant per replaced output, however many read it.
  EXPECT_EQ(our_producers.size(), their_producers.size());
}

INSTANTIATE_TEST_SUITE_P(Graphs, AgainstTensorFlowTest, ::testing::ValuesIn(FoldCases()),
                         [](const auto& info) { return info.param.name; });

// ---- the plug-in's own additions ----------------------------------------------------------------

struct Folded {
  std::unique_ptr<Graph> graph;
  bool mutated = false;
  tensorflow::Status status;
};

Folded Fold(const std::function<void(Graph*)>& build, const ConstantFoldingOptions& options,
            FoldedConstantsInfo* info = nullptr) {
  Folded folded;
  folded.graph = NewGraph(build);
  // Starts as true, so a test expecting false also shows that ConstantFold wrote the flag.
  folded.mutated = true;
  // No device is given, so memory types are not tested and kernels are looked up for the CPU.
  folded.status = ConstantFold(options, nullptr, folded.graph.get(), &folded.mutated, info);
  return folded;
}

// Reads the attribute directly. The library's PreRewriteNames falls back to the node's own name,
// which would hide a missing attribute.
std::vector<std::string> PreRewriteNamesOf(const Node& n) {
  std::vector<std::string> names;
  tensorflow::TryGetNodeAttr(n.attrs(), "_kavero_pre_rewrite_name", &names);
  return names;
}

TEST(ConstantFoldTest, ByteLimitKeepsLargeTensorsOutAndCountsOnlyItsLow32Bits) {
  auto build = [](Graph* g) {
    // The sums take 400, 4 and 0 bytes: 100 floats, one float and none.
    Node* big = AddConst(g, "big", Values<float>(std::vector<float>(100, 1.0f)));
    AddRetval(g, "ret0", AddNode(g, "big_sum", "Add", {big, big}), 0);
    Node* small = AddConst(g, "small", Values<float>({1}));
    AddRetval(g, "ret1", AddNode(g, "small_sum", "Add", {small, small}), 1);
    Node* empty = AddConst(g, "empty", Values<float>({}, TensorShape({0})));
    AddRetval(g, "ret2", AddNode(g, "empty_sum", "Add", {empty, empty}), 2);
  };
  struct Case {
    uint64_t limit;
    bool big, small, empty;
  };
  // A tensor exactly at the limit still folds, so 400 lets all three through, while 100 stops the
  // large one. 2^32 has low bits of 0 and admits only the empty tensor; 2^32 + 4 acts as 4 and
  // admits the single float too.
  for (const Case& c : {Case{400, true, true, true}, Case{100, false, true, true},
                        Case{uint64_t{1} << 32, false, false, true},
                        Case{(uint64_t{1} << 32) + 4, false, true, true}}) {
    ConstantFoldingOptions options;
    options.max_constant_bytes = c.limit;
    Folded folded = Fold(build, options);
    KVU_ASSERT_OK(folded.status);
    // Holds for every limit because the empty tensor always fits.
    EXPECT_TRUE(folded.mutated);
    EXPECT_EQ(InputOf(*folded.graph, "ret0")->IsConstant(), c.big) << c.limit;
    EXPECT_EQ(InputOf(*folded.graph, "ret1")->IsConstant(), c.small) << c.limit;
    EXPECT_EQ(InputOf(*folded.graph, "ret2")->IsConstant(), c.empty) << c.limit;
  }
}

TEST(ConstantFoldTest, NewConstantKeepsTheControlOfNonConstantProducers) {
  auto build = [](Graph* g) {
    Node* x = AddArg(g, "x", DT_FLOAT, 0);
    // A constant that must wait for x. The Neg that reads it has no edge from x, so the dependency
    // has to be carried over to the constant replacing Neg.
    Node* guarded = AddConst(g, "guarded", Values<float>({1}), {x});
    AddRetval(g, "ret0", AddNode(g, "from_guarded", "Neg", {guarded}), 0);
    Node* free = AddConst(g, "free", Values<float>({2}));
    AddRetval(g, "ret1", AddNode(g, "from_free", "Neg", {free}), 1);
  };
  Folded folded = Fold(build, ConstantFoldingOptions());
  KVU_ASSERT_OK(folded.status);
  auto control_sources = [&](const std::string& ret) {
    std::vector<std::string> names;
    for (const tensorflow::Edge* e : InputOf(*folded.graph, ret)->in_edges()) {
      if (e->IsControlEdge()) names.push_back(e->src()->name());
    }
    return names;
  };
  EXPECT_EQ(control_sources("ret0"), std::vector<std::string>{"x"});
  // With nothing to wait for, the new constant hangs on the source node.
  EXPECT_EQ(control_sources("ret1"), std::vector<std::string>{"_SOURCE"});
}

TEST(ConstantFoldTest, DefaultNamesCountOnAcrossCalls) {
  std::vector<int64_t> numbers;
  for (int call = 0; call < 2; ++call) {
    Folded folded = Fold(TwoAddends, ConstantFoldingOptions());
    KVU_ASSERT_OK(folded.status);
    const std::string name = InputOf(*folded.graph, "ret0")->name();
    const size_t at = name.find("__cf__");
    ASSERT_NE(at, std::string::npos) << name;
    // Graph::NewName may add to the old name, so only the beginning of the part before the marker
    // is checked.
    EXPECT_EQ(name.substr(0, at).rfind("sum", 0), 0u) << name;
    // The marker "__cf__" is six characters long; the number follows it.
    numbers.push_back(std::stoll(name.substr(at + 6)));
  }
  // Each call makes exactly one constant, so the counter moves by one, provided nothing else in
  // the process folds in between.
  EXPECT_EQ(numbers[1], numbers[0] + 1);
}

TEST(ConstantFoldTest, NameGeneratorNamesTheNewConstants) {
  ConstantFoldingOptions options;
  options.name_generator = [](Graph*, std::string old_name) { return old_name + "/folded"; };
  Folded folded = Fold(TwoAddends, options);
  KVU_ASSERT_OK(folded.status);
  // The generator's name is used as it stands, without a marker or counter.
  EXPECT_EQ(InputOf(*folded.graph, "ret0")->name(), "sum/folded");
}

TEST(ConstantFoldTest, ConstantsCarryThePreRewriteNames) {
  auto build = [](Graph* g) {
    TwoAddends(g);
    Node* a = FindNode(*g, "a");
    // A node that already carries names: its constant must repeat "3;foo;1" and not "0;renamed;0".
    Node* renamed =
        AddNode(g, "renamed", "Neg", {a},
                {{"_kavero_pre_rewrite_name", AttrOf(std::vector<std::string>{"3;foo;1"})}});
    AddRetval(g, "ret1", renamed, 1);
    Node* x = AddArg(g, "x", DT_FLOAT, 0);
    AddRetval(g, "ret2", AddNode(g, "shape", "Shape", {x}), 2);
  };
  ConstantFoldingOptions options;
  const OutputShapeTable shapes = {{"x", {{7}}}};
  // The options hold only a pointer, so the table is a named local that outlives the call to Fold.
  options.output_shapes = &shapes;
  Folded folded = Fold(build, options);
  KVU_ASSERT_OK(folded.status);
  EXPECT_EQ(PreRewriteNamesOf(*InputOf(*folded.graph, "ret0")),
            std::vector<std::string>{"0;sum;0"});
  EXPECT_EQ(PreRewriteNamesOf(*InputOf(*folded.graph, "ret1")),
            std::vector<std::string>{"3;foo;1"});
  EXPECT_EQ(PreRewriteNamesOf(*InputOf(*folded.graph, "ret2")),
            std::vector<std::string>{"0;shape;0"});
}

TEST(ConstantFoldTest, EvaluationErrorChangesNothing) {
  auto build = [](Graph* g) {
    Node* six = AddConst(g, "six", Values<float>({1, 2, 3, 4, 5, 6}));
    Node* four = AddConst(g, "four", Values<int32_t>({4}));
    // Six elements cannot take a shape of four. Both inputs are constants, so the node is
    // accepted, and the mismatch shows only when its kernel runs. The sum added next could be
    // folded on its own, yet it must stay too, because everything is evaluated in a single run.
    AddRetval(g, "ret0", AddNode(g, "reshaped", "Reshape", {six, four}), 0);
    TwoAddends(g);
  };
  FoldedConstantsInfo info;
  const std::string before = Text(*NewGraph(build));
  Folded folded = Fold(build, ConstantFoldingOptions(), &info);
  EXPECT_FALSE(folded.status.ok());
  EXPECT_FALSE(folded.mutated);
  EXPECT_EQ(Text(*folded.graph), before);
  // Values are recorded only after a successful run, so not even the sum appears.
  EXPECT_TRUE(info.folded_tensors.empty());
}

TEST(ConstantFoldTest, InfoHoldsEveryFetchedTensorByEvaluatedName) {
  auto build = [](Graph* g) {
    TwoAddends(g);
    Node* x = AddArg(g, "x", DT_FLOAT, 0);
    AddRetval(g, "ret1", AddNode(g, "shape", "Shape", {x}), 1);
  };
  ConstantFoldingOptions options;
  const OutputShapeTable shapes = {{"x", {{5, 2}}}};
  options.output_shapes = &shapes;
  options.name_generator = [](Graph*, std::string old_name) { return old_name + "/c"; };
  FoldedConstantsInfo info;
  Folded folded = Fold(build, options, &info);
  KVU_ASSERT_OK(folded.status);
  // One fetched tensor per folded part; a and b are read only by the sum and are not fetched
  // themselves.
  ASSERT_EQ(info.folded_tensors.size(), 2u);
  // The copied node under its own name, the folded shape under its constant's.
  EXPECT_TRUE(SameTensor(info.folded_tensors.at({"sum", 0}), Values<float>({4, 6})));
  // The generator already names the shape's constant in the evaluated graph, so that name is the
  // key and not "shape".
  EXPECT_TRUE(SameTensor(info.folded_tensors.at({"shape/c", 0}), Values<int32_t>({5, 2})));
}

// Each compilation of a cluster folds a copy of the cluster's graph, and the copies share their
// nodes' definitions, by which the host kernels are kept: a second signature runs the kept
// kernels, and must fold its own values, not the first one's.
TEST(ConstantFoldTest, CopiesOfOneGraphFoldTheirOwnShapesWithKeptKernels) {
  const std::unique_ptr<Graph> original = NewGraph([](Graph* g) {
    Node* x = AddArg(g, "x", DT_FLOAT, 0);
    Node* shape = AddNode(g, "shape", "Shape", {x});
    // The product of the shape vector, 6 for [2, 3]. Only the Shape node folds from the table; the
    // product, cast and reciprocal square root then need real kernels, which is what the test is
    // about.
    Node* size = AddNode(g, "size", "Prod", {shape, AddConst(g, "axis", Values<int32_t>({0}))});
    Node* scale = AddNode(g, "scale", "Rsqrt", {AddNode(g, "as_float", "Cast", {size},
                                                        {{"SrcT", AttrOf(DT_INT32)},
                                                         {"DstT", AttrOf(DT_FLOAT)}})});
    AddRetval(g, "ret0", size, 0);
    AddRetval(g, "ret1", scale, 1);
  });
  struct Signature {
    OutputShapeTable shapes;
    int32_t size;
  };
  size_t kernels_after_first = 0;
  // The third signature repeats the first, so values left over from the second, 20 in place of 6,
  // would be noticed.
  for (const Signature& signature : {Signature{{{"x", {{2, 3}}}}, 6},
                                     Signature{{{"x", {{4, 5}}}}, 20},
                                     Signature{{{"x", {{2, 3}}}}, 6}}) {
    // Folding edits its graph, so each pass works on a fresh copy and the original stays as built.
    Graph copy(tensorflow::OpRegistry::Global());
    copy.Copy(*original);
    ConstantFoldingOptions options;
    options.output_shapes = &signature.shapes;
    bool mutated = false;
    KVU_ASSERT_OK(ConstantFold(options, nullptr, &copy, &mutated, nullptr));
    ASSERT_TRUE(mutated);
    EXPECT_TRUE(SameTensor(ConstValue(*InputOf(copy, "ret0")), Values<int32_t>({signature.size})));
    Tensor scale(tensorflow::DT_FLOAT, TensorShape({}));
    scale.scalar<float>()() = 1.0f / std::sqrt(static_cast<float>(signature.size));
    const Tensor folded = ConstValue(*InputOf(copy, "ret1"));
    // Within rounding of the exact value: the host's Rsqrt is TensorFlow's, not this division.
    ASSERT_EQ(folded.NumElements(), 1);
    EXPECT_NEAR(folded.scalar<float>()(), scale.scalar<float>()(), 1e-6);
    // Zero marks the first pass, whose count becomes the reference. Later passes need the same
    // kernels, so a higher count would mean that some were created again.
    if (kernels_after_first == 0) {
      kernels_after_first = HostRunKernelCount();
    } else {
      EXPECT_EQ(HostRunKernelCount(), kernels_after_first) << "kernels were made again";
    }
  }
}

// The runtime's table leaves out outputs of unknown rank, so a producer may list fewer outputs
// than a shape operation reads: not folded, and the process lives.
TEST(ConstantFoldTest, ShortShapeListLeavesTheShapeOperation) {
  auto build = [](Graph* g) {
    Node* x = AddArg(g, "x", DT_FLOAT, 0);
    Node* unique = AddNode(g, "unique", "Unique", {x});
    // Reads output 1 of Unique, while the table below lists only output 0 for that node.
    AddRetval(g, "ret0", AddNode(g, "shape", "Shape", {{unique, 1}}), 0);
  };
  ConstantFoldingOptions options;
  const OutputShapeTable shapes = {{"x", {{4}}}, {"unique", {{-1}}}};
  options.output_shapes = &shapes;
  Folded folded = Fold(build, options);
  KVU_ASSERT_OK(folded.status);
  // Unique reads an argument and the Shape has no known input, so nothing is accepted and the
  // graph stays as it was.
  EXPECT_FALSE(folded.mutated);
  EXPECT_EQ(InputOf(*folded.graph, "ret0")->name(), "shape");
}

}  // namespace
}  // namespace tensorflow_kvu
