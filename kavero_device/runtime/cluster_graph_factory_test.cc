// Cluster graphs: instantiation from functions and ready graphs, host-memory marks, copies and
// the name-independent fingerprint.
#include "kavero_device/runtime/cluster_graph_factory.h"

#include <memory>
#include <string>
#include <vector>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "kavero_device/runtime/runtime_testing.h"
#include "tensorflow/core/common_runtime/graph_constructor.h"
#include "tensorflow/core/framework/function.h"
#include "tensorflow/core/framework/graph.pb.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/tensor_shape.h"

namespace tensorflow_kvu {
namespace runtime {
namespace {

using FDH = tensorflow::FunctionDefHelper;
using tensorflow::DT_FLOAT;
using tensorflow::DT_INT32;
using tensorflow::DT_INVALID;
using tensorflow::FunctionDef;
using tensorflow::Status;
using tensorflow::Tensor;
using tensorflow::TensorShape;

// SetUp runs before each TEST_F and registers the ops that Body and kReadyGraph name by string.
// Graph building looks them up in the global op registry, so a test that uses these helpers
// belongs on this fixture.
class ClusterGraphTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::RegisterRuntimeTestOps(); }
};

// One knob per kind of difference the fingerprint test needs: the node names and debug_name change
// labels, while scale and swap_inputs change the computation. The defaults give a function called
// "body_ab".
struct BodyOptions {
  std::string unary = "a";  // node names
  std::string binary = "b";
  int scale = 1;
  bool swap_inputs = false;
  std::string debug_name;  // original node name recorded on the unary node, if any
};

//   x -> unary(scale) -> binary(., y) -> out
FunctionDef Body(const BodyOptions& o) {
  // Function bodies refer to a node's result as node:output:index, so "a:y:0" is element 0 of
  // output y of node a. The plain "y" in the next line is the function's own argument.
  const std::string u = o.unary + ":y:0";
  std::vector<std::string> binary_inputs = {u, "y"};
  // Turns {"a:y:0", "y"} into {"y", "a:y:0"}. Nodes and attributes stay the same, so the two
  // bodies differ just in which input slot each edge enters.
  if (o.swap_inputs) std::swap(binary_inputs[0], binary_inputs[1]);
  // The node names are part of the function name, so renaming nodes renames the function as well.
  // A fingerprint that matches across such variants therefore cannot depend on the function's
  // name.
  FunctionDef fdef =
      FDH::Create("body_" + o.unary + o.binary, {"x: float", "y: float"}, {"out: float"}, {},
                  {{{o.unary}, "KvuRuntimeTestUnary", {"x"}, {{"T", DT_FLOAT}, {"scale", o.scale}}},
                   {{o.binary}, "KvuRuntimeTestBinary", binary_inputs, {{"T", DT_FLOAT}}}},
                  {{"out", o.binary + ":z:0"}});
  if (!o.debug_name.empty()) {
    for (auto& node : *fdef.mutable_node_def()) {
      if (node.name() == o.unary) {
        node.mutable_experimental_debug_info()->add_original_node_names(o.debug_name);
        node.mutable_experimental_debug_info()->add_original_func_names("f_" + o.debug_name);
      }
    }
  }
  return fdef;
}

std::unique_ptr<ClusterGraph> FromFunction(const FunctionDef& fdef) {
  std::unique_ptr<ClusterGraph> cluster;
  Status status = InstantiateClusterGraph(tensorflow::NodeDef(), fdef, {}, {}, {}, cluster);
  // A non-fatal check, because gtest's ASSERT macros can be used only in functions that return
  // void.
  EXPECT_TRUE(status.ok()) << status;
  return cluster;
}

std::string Fingerprint(const ClusterGraph& cluster) {
  std::string fingerprint;
  Status status = cluster.CreateNamelessFingerprint(fingerprint);
  EXPECT_TRUE(status.ok()) << status;
  return fingerprint;
}

TEST_F(ClusterGraphTest, FingerprintIgnoresNamesButNotStructure) {
  BodyOptions base;
  BodyOptions with_debug;
  with_debug.debug_name = "first";
  // Two references are taken because the recorded-names variant has to be compared with a body
  // that carries debug info too. Whether adding debug info changes the fingerprint is left open
  // here.
  const std::string base_print = Fingerprint(*FromFunction(Body(base)));
  std::unique_ptr<ClusterGraph> debug_cluster = FromFunction(Body(with_debug));
  const std::string debug_print = Fingerprint(*debug_cluster);
  bool has_debug_info = false;
  for (tensorflow::Node* node : debug_cluster->graph_->nodes()) {
    // Looks at the instantiated graph, not the FunctionDef, since the debug info has to survive
    // instantiation to have a chance of reaching the fingerprint.
    has_debug_info |= node->def().has_experimental_debug_info();
  }
  ASSERT_TRUE(has_debug_info);  // else the recorded-names variant below would test nothing
  ASSERT_FALSE(base_print.empty());

  // `reference` points at one of the two fingerprints above, and `same` says whether the variant
  // must match it or must differ from it.
  struct Variant {
    const char* what;
    BodyOptions options;
    const std::string* reference;
    bool same;
  };
  std::vector<Variant> variants;
  BodyOptions renamed;
  renamed.unary = "first_node";
  renamed.binary = "second_node";
  variants.push_back({"other node names", renamed, &base_print, true});
  // Starts from with_debug and changes both kinds of name at once: recorded "first" becomes
  // "second" and node "a" becomes "c". The result must still equal debug_print.
  BodyOptions other_debug = with_debug;
  other_debug.debug_name = "second";
  other_debug.unary = "c";
  variants.push_back({"other recorded names", other_debug, &debug_print, true});
  variants.push_back({"the same body again", base, &base_print, true});
  BodyOptions scaled;
  scaled.scale = 2;
  variants.push_back({"other attribute", scaled, &base_print, false});
  BodyOptions swapped;
  swapped.swap_inputs = true;
  variants.push_back({"other edge", swapped, &base_print, false});
  for (const Variant& v : variants) {
    // Comparing the equality with `same` covers both directions in one check: scale 2 against 1
    // must give false == false, renamed nodes true == true.
    EXPECT_EQ(Fingerprint(*FromFunction(Body(v.options))) == *v.reference, v.same) << v.what;
  }
}

// Ignoring names must not be achieved by renaming the cluster's own nodes, so the names are copied
// before fingerprinting and compared afterwards, in iteration order.
TEST_F(ClusterGraphTest, FingerprintLeavesTheClusterGraphAlone) {
  std::unique_ptr<ClusterGraph> cluster = FromFunction(Body(BodyOptions()));
  std::vector<std::string> names;
  for (tensorflow::Node* node : cluster->graph_->nodes()) names.push_back(node->name());
  const std::string first = Fingerprint(*cluster);
  // A second call on the same object must repeat the result, which would fail if the first call
  // left changes behind that feed into the text.
  EXPECT_EQ(Fingerprint(*cluster), first);
  std::vector<std::string> after;
  for (tensorflow::Node* node : cluster->graph_->nodes()) after.push_back(node->name());
  EXPECT_EQ(after, names);
  EXPECT_NE(first.find("experimental_ints_on_device"), std::string::npos);
}

TEST_F(ClusterGraphTest, FunctionInstantiationRecordsArgumentsAndItsText) {
  tensorflow::FunctionDefLibrary proto;
  *proto.add_function() = Body(BodyOptions());
  tensorflow::FunctionLibraryDefinition library(tensorflow::OpRegistry::Global(), proto);

  std::unique_ptr<ClusterGraph> cluster;
  Status status = InstantiateClusterGraph(tensorflow::NodeDef(), library, "no_such_function", {},
                                          {}, {}, cluster);
  // A failed lookup leaves the null output null, and the message carries the requested name.
  EXPECT_EQ(status.code(), tensorflow::error::NOT_FOUND);
  EXPECT_EQ(status.error_message(),
            "Library definition does not contain function named: no_such_function");
  EXPECT_EQ(cluster, nullptr);

  status =
      InstantiateClusterGraph(tensorflow::NodeDef(), library, "body_ab", {1}, {0}, {4, 9}, cluster);
  ASSERT_TRUE(status.ok()) << status;
  // Names and types come in the order of the signature, whereas for a ready graph the names are
  // those of the argument nodes.
  EXPECT_EQ(cluster->arg_names_, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(cluster->arg_types_, (tensorflow::DataTypeVector{DT_FLOAT, DT_FLOAT}));
  EXPECT_EQ(cluster->retval_names_.size(), 1u);
  EXPECT_EQ(cluster->retval_types_, (tensorflow::DataTypeVector{DT_FLOAT}));
  EXPECT_EQ(cluster->reorderable_outputs_, (std::vector<tensorflow::int64>{4, 9}));
  FunctionDef parsed;
  // The stored text is parsed back instead of compared as a string, because protobuf does not
  // promise a stable text layout.
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(cluster->function_def_text_, &parsed));
  EXPECT_EQ(parsed.signature().name(), "body_ab");
  std::unique_ptr<ClusterGraph> copy = cluster->Clone();
  EXPECT_EQ(copy->function_def_text_, cluster->function_def_text_);
  EXPECT_EQ(Fingerprint(*copy), Fingerprint(*cluster));
}

// Node a reads b and b reads a, so no execution order exists. The output starts as a real object,
// to show that this failure neither resets nor replaces it.
TEST_F(ClusterGraphTest, CyclicFunctionIsRejectedAndTheOutputKept) {
  FunctionDef cyclic =
      FDH::Create("cyclic", {"x: float"}, {"out: float"}, {},
                  {{{"a"}, "KvuRuntimeTestBinary", {"x", "b:z:0"}, {{"T", DT_FLOAT}}},
                   {{"b"}, "KvuRuntimeTestBinary", {"a:z:0", "x"}, {{"T", DT_FLOAT}}}},
                  {{"out", "b:z:0"}});
  std::unique_ptr<ClusterGraph> cluster = absl::make_unique<ClusterGraph>();
  ClusterGraph* before = cluster.get();
  Status status = InstantiateClusterGraph(tensorflow::NodeDef(), cyclic, {}, {}, {}, cluster);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(cluster.get(), before);
}

// Arguments 0 and 2 (no 1), two return values; host memory for argument 2 (and 5, which no
// node has) and return value 1.
constexpr char kReadyGraph[] = R"pb(
  node {
    name: "A"
    op: "_Arg"
    attr {
      key: "T"
      value { type: DT_FLOAT }
    }
    attr {
      key: "index"
      value { i: 0 }
    }
  }
  node {
    name: "C"
    op: "_Arg"
    attr {
      key: "T"
      value { type: DT_INT32 }
    }
    attr {
      key: "index"
      value { i: 2 }
    }
  }
  node {
    name: "U"
    op: "KvuRuntimeTestUnary"
    input: "A"
    attr {
      key: "T"
      value { type: DT_FLOAT }
    }
  }
  node {
    name: "R0"
    op: "_Retval"
    input: "U"
    attr {
      key: "T"
      value { type: DT_FLOAT }
    }
    attr {
      key: "index"
      value { i: 0 }
    }
  }
  node {
    name: "R1"
    op: "_Retval"
    input: "C"
    attr {
      key: "T"
      value { type: DT_INT32 }
    }
    attr {
      key: "index"
      value { i: 1 }
    }
  }
)pb";

// Builds a new graph on each call, because InstantiateClusterGraph takes ownership of the one it
// is given.
std::unique_ptr<tensorflow::Graph> ReadyGraph() {
  tensorflow::GraphDef graph_def;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(kReadyGraph, &graph_def));
  auto graph = absl::make_unique<tensorflow::Graph>(tensorflow::OpRegistry::Global());
  tensorflow::GraphConstructorOptions options;
  // _Arg and _Retval are internal ops, their names starting with an underscore, and graph
  // construction rejects such nodes without this option.
  options.allow_internal_ops = true;
  Status status = tensorflow::ConvertGraphDefToGraph(options, graph_def, graph.get());
  EXPECT_TRUE(status.ok()) << status;
  return graph;
}

tensorflow::Node* Named(const ClusterGraph& cluster, const std::string& name) {
  for (tensorflow::Node* node : cluster.graph_->nodes()) {
    if (node->name() == name) return node;
  }
  return nullptr;
}

// The mark is a list attribute that must equal {0}, the sole output of an _Arg or the sole input
// of a _Retval. An absent attribute and a different list both count as unmarked.
bool MarkedHostMemory(const tensorflow::Node* node, const char* attr) {
  std::vector<int> value;
  return tensorflow::TryGetNodeAttr(node->attrs(), attr, &value) && value == std::vector<int>{0};
}

TEST_F(ClusterGraphTest, ReadyGraphGivesArgumentFactsAndHostMemoryMarks) {
  std::unique_ptr<ClusterGraph> cluster;
  Status status = InstantiateClusterGraph(ReadyGraph(), {2, 5}, {1}, {3, 7, 1}, cluster);
  ASSERT_TRUE(status.ok()) << status;
  // Entries are placed by the "index" attribute, not by node order. The highest index is 2, so
  // there are three slots, and the gap at 1 holds an empty name and DT_INVALID. Host-memory index
  // 5 adds no slot.
  EXPECT_EQ(cluster->arg_names_, (std::vector<std::string>{"A", "", "C"}));
  EXPECT_EQ(cluster->arg_types_, (tensorflow::DataTypeVector{DT_FLOAT, DT_INVALID, DT_INT32}));
  EXPECT_EQ(cluster->retval_names_, (std::vector<std::string>{"R0", "R1"}));
  EXPECT_EQ(cluster->retval_types_, (tensorflow::DataTypeVector{DT_FLOAT, DT_INT32}));
  EXPECT_TRUE(cluster->function_def_text_.empty());
  EXPECT_EQ(cluster->graph_time_id_, 0);
  // An index without a matching argument node is accepted and stays in the set.
  EXPECT_TRUE(cluster->input_hostmem_.contains(5));
  // The order given by the caller is kept: 3, 7, 1 is not sorted.
  EXPECT_EQ(cluster->reorderable_outputs_, (std::vector<tensorflow::int64>{3, 7, 1}));

  const struct {
    const char* node;
    const char* attr;
    bool marked;
  } marks[] = {
      {"A", "_output_hostmem", false},
      {"C", "_output_hostmem", true},
      {"R0", "_input_hostmem", false},
      {"R1", "_input_hostmem", true},
  };
  for (const auto& m : marks) {
    tensorflow::Node* node = Named(*cluster, m.node);
    ASSERT_NE(node, nullptr) << m.node;
    // The unmarked rows matter as much as the marked ones: A and R0 show that marks go to the
    // listed indices instead of to every boundary node.
    EXPECT_EQ(MarkedHostMemory(node, m.attr), m.marked) << m.node;
  }

  // A copy holds the same facts in a graph of its own.
  cluster->graph_time_id_ = 17;
  // The time id was set to 17 first, since a copy that dropped the field would otherwise still
  // agree on the initial 0.
  std::unique_ptr<ClusterGraph> copy = cluster->Clone();
  EXPECT_NE(copy->graph_.get(), cluster->graph_.get());
  EXPECT_EQ(copy->graph_->num_nodes(), cluster->graph_->num_nodes());
  EXPECT_EQ(copy->arg_names_, cluster->arg_names_);
  EXPECT_EQ(copy->arg_types_, cluster->arg_types_);
  EXPECT_EQ(copy->retval_names_, cluster->retval_names_);
  EXPECT_EQ(copy->retval_types_, cluster->retval_types_);
  EXPECT_EQ(copy->input_hostmem_, cluster->input_hostmem_);
  EXPECT_EQ(copy->output_hostmem_, cluster->output_hostmem_);
  EXPECT_EQ(copy->reorderable_outputs_, cluster->reorderable_outputs_);
  EXPECT_EQ(copy->graph_time_id_, 17);
  // The marks live on the nodes as attributes, so the copied graph has to carry them itself.
  EXPECT_TRUE(MarkedHostMemory(Named(*copy, "C"), "_output_hostmem"));
}

TEST_F(ClusterGraphTest, BoundaryNodeWithoutTypeFails) {
  const struct {
    const char* node;
    const char* message;
  } cases[] = {
      {"A", "Missing T in arg node"},
      {"R1", "Missing T in retval node"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<tensorflow::Graph> graph = ReadyGraph();
    for (tensorflow::Node* node : graph->nodes()) {
      // T is removed after the graph is built, because construction needs it to work out the
      // node's input and output types.
      if (node->name() == c.node) node->ClearAttr("T");
    }
    std::unique_ptr<ClusterGraph> cluster;
    Status status = InstantiateClusterGraph(std::move(graph), {}, {}, {}, cluster);
    EXPECT_EQ(status.code(), tensorflow::error::INTERNAL) << c.node;
    EXPECT_EQ(status.error_message(), c.message);
    // Unlike the cyclic function, this failure leaves a cluster object behind, with no graph in
    // it. Callers must go by the status, not by whether the pointer is set.
    ASSERT_NE(cluster, nullptr);
    EXPECT_EQ(cluster->graph_, nullptr);
  }
}

// Makes a one-dimensional tensor, so an empty list gives shape {0}. Any type other than DT_INT32
// is filled as int64, and flat() aborts on a type mismatch, so pass DT_INT32 or DT_INT64.
Tensor Values(tensorflow::DataType type, const std::vector<int>& values) {
  Tensor t(type, TensorShape({static_cast<int64_t>(values.size())}));
  for (size_t i = 0; i < values.size(); ++i) {
    if (type == DT_INT32) {
      t.flat<tensorflow::int32>()(i) = values[i];
    } else {
      t.flat<tensorflow::int64>()(i) = values[i];
    }
  }
  return t;
}

TEST(ValidateAndMakeShapeFromHostTensorTest, Cases) {
  const struct {
    std::vector<int> values;
    bool result;
    TensorShape shape;  // expected when the result is true
  } cases[] = {
      {{2, 3}, true, TensorShape({2, 3})},
      {{2, -1}, false, TensorShape()},
      {{}, true, TensorShape({})},
      {{0, 4}, true, TensorShape({0, 4})},
  };
  for (const auto& c : cases) {
    for (tensorflow::DataType type : {DT_INT32, tensorflow::DT_INT64}) {
      const Tensor tensor = Values(type, c.values);
      // No case expects {9, 9, 9}, so any write to the shape shows.
      TensorShape shape({9, 9, 9});
      Status status = tensorflow::errors::Unknown("untouched");
      const bool result =
          type == DT_INT32
              ? ValidateAndMakeShapeFromHostTensor<tensorflow::int32>(tensor, shape, status)
              : ValidateAndMakeShapeFromHostTensor<tensorflow::int64>(tensor, shape, status);
      EXPECT_EQ(result, c.result) << tensor.DebugString();
      if (c.result) {
        EXPECT_TRUE(status.ok()) << status;
        EXPECT_EQ(shape, c.shape);
      } else {
        // For {2, -1} the false result is the sole signal: neither the status nor the shape is
        // written. In the successful cases the status goes from Unknown to OK, an empty tensor
        // gives a scalar shape, and a zero dimension is allowed.
        EXPECT_EQ(status.error_message(), "untouched");
        EXPECT_EQ(shape, TensorShape({9, 9, 9}));
      }
    }
  }
}

}  // namespace
}  // namespace runtime
}  // namespace tensorflow_kvu
