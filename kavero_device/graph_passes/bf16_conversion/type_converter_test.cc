#include "kavero_device/graph_passes/bf16_conversion/type_converter.h"

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kavero_device/graph_passes/testing/pass_testing.h"
#include "kavero_device/util/graph_testing.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::DT_BFLOAT16;
using tensorflow::DT_FLOAT;
using tensorflow::Node;
using testing::AddNode;
using testing::AttrOf;
using testing::Values;

// Ops of these tests: "BfTestMatMul" (allow list), "BfTestGray" (conditional list), "BfTestAdd"
// (strict conditional list) have float and bfloat16 kernels on the accelerator;
// "BfTestFloatOnly" only a float one.
REGISTER_OP("BfTestMatMul").Input("a: T").Input("b: T").Output("y: T").Attr("T: {float, bfloat16}");
REGISTER_OP("BfTestGray").Input("x: T").Output("y: T").Attr("T: {float, bfloat16}");
REGISTER_OP("BfTestAdd").Input("x: T").Input("y: T").Output("z: T").Attr("T: {float, bfloat16}");
REGISTER_OP("BfTestFloatOnly").Input("x: T").Output("y: T").Attr("T: {float, bfloat16}");
// Both kernels, but no conversion guideline.
REGISTER_OP("BfTestNoGuideline").Input("x: T").Input("y: T").Output("z: T").Attr(
    "T: {float, bfloat16}");
// A resource of element type T, made from a value and updated with one.
REGISTER_OP("BfTestMakeResource").Input("x: T").Output("handle: resource").Attr(
    "T: {float, bfloat16}");
REGISTER_OP("BfTestUpdateResource").Input("handle: resource").Input("x: T").Output("y: T").Attr(
    "T: {float, bfloat16}");

class NoWork : public tensorflow::OpKernel {
 public:
  using OpKernel::OpKernel;
  void Compute(tensorflow::OpKernelContext*) override {}
};

#define KVU_TEST_KERNEL(op, type) \
  REGISTER_KERNEL_BUILDER(Name(op).Device("KVU").TypeConstraint<type>("T"), NoWork)
KVU_TEST_KERNEL("BfTestMatMul", float);
KVU_TEST_KERNEL("BfTestMatMul", tensorflow::bfloat16);
KVU_TEST_KERNEL("BfTestGray", float);
KVU_TEST_KERNEL("BfTestGray", tensorflow::bfloat16);
KVU_TEST_KERNEL("BfTestAdd", float);
KVU_TEST_KERNEL("BfTestAdd", tensorflow::bfloat16);
KVU_TEST_KERNEL("BfTestFloatOnly", float);
KVU_TEST_KERNEL("BfTestNoGuideline", float);
KVU_TEST_KERNEL("BfTestNoGuideline", tensorflow::bfloat16);
KVU_TEST_KERNEL("BfTestMakeResource", float);
KVU_TEST_KERNEL("BfTestMakeResource", tensorflow::bfloat16);
KVU_TEST_KERNEL("BfTestUpdateResource", float);
KVU_TEST_KERNEL("BfTestUpdateResource", tensorflow::bfloat16);
#undef KVU_TEST_KERNEL

const bool kGuidelines = [] {
  RegisterBF16ConversionGuideline("BfTestMatMul", {"T"});
  RegisterBF16ConversionGuideline("BfTestGray", {});
  RegisterBF16ConversionGuideline("BfTestAdd", {"T"});
  RegisterBF16ConversionGuideline("BfTestFloatOnly", {});
  RegisterBF16ConversionGuideline("BfTestMakeResource", {});
  RegisterBF16ConversionGuideline("BfTestUpdateResource", {});
  return true;
}();

constexpr char kConfig[] = R"({
  "allowlist": ["BfTestMatMul", "BfTestFloatOnly"],
  "conditional_list": ["BfTestGray"],
  "strict_conditional_list": ["BfTestAdd"],
  "non_convertible_exceptions": [["KEEP_FP32", ""]],
  "convertible_exceptions": [["FORCE_BF16", "BfTestGray"]]
})";

class TypeConverterTest : public ::testing::Test {
 protected:
  // Nodes whose name starts with "host" are on the CPU, the others on the accelerator.
  Node* Op(const std::string& name, const std::string& op, const std::vector<testing::Out>& in) {
    Node* n = AddNode(graph_.get(), name, op, in, {{"T", AttrOf(DT_FLOAT)}});
    Place(n);
    return n;
  }
  Node* Const(const std::string& name) {
    Node* n = testing::AddConst(graph_.get(), name, Values<float>({1, 2}));
    Place(n);
    return n;
  }
  void Place(Node* n) {
    n->set_assigned_device_name(n->name().rfind("host", 0) == 0 ? testing::kCpu0 : device_);
  }
  tensorflow::Status Convert(const char* config = kConfig) {
    auto list = Bf16ConversionList::Create(
        std::make_unique<nlohmann::json>(nlohmann::json::parse(config)));
    TypeConverter converter(*graph_, device_, std::move(list).ValueOrDie(), DT_FLOAT, DT_BFLOAT16);
    return converter();
  }
  tensorflow::DataType TypeOf(const std::string& name) {
    Node* n = testing::FindNode(*graph_, name);
    EXPECT_NE(n, nullptr) << name;
    return n == nullptr ? tensorflow::DT_INVALID : n->output_type(0);
  }
  // Every data edge whose ends disagree on the type, as "src->dst".
  std::vector<std::string> MismatchedEdges() {
    std::vector<std::string> bad;
    for (const tensorflow::Edge* e : graph_->edges()) {
      if (e->IsControlEdge()) continue;
      if (e->src()->output_type(e->src_output()) != e->dst()->input_type(e->dst_input())) {
        bad.push_back(e->src()->name() + "->" + e->dst()->name());
      }
    }
    return bad;
  }

  const std::string device_ = testing::kKvu0;
  std::unique_ptr<tensorflow::Graph> graph_ =
      std::make_unique<tensorflow::Graph>(tensorflow::OpRegistry::Global());
};

// host -> m1, m2, m3 (each also reads c); m1 -> host_out. One cast per producer output and
// direction, numbered in edge order across both directions.
TEST_F(TypeConverterTest, SharedAndNumberedCasts) {
  Node* host = Op("host_in", "BfTestGray", {Const("host_c")});
  Node* c = Const("c");
  for (const char* m : {"m1", "m2", "m3"}) Op(m, "BfTestMatMul", {host, c});
  Op("host_out", "BfTestGray", {testing::FindNode(*graph_, "m1")});
  Op("host_out2", "BfTestGray", {testing::FindNode(*graph_, "m1")});
  KVU_ASSERT_OK(Convert());

  EXPECT_THAT(testing::EdgeNames(*graph_),
              ::testing::IsSupersetOf(
                  {"host_in:0->host_in/fp32_to_bf16_cast_0:0", "c:0->c/fp32_to_bf16_cast_1:0",
                   "host_in/fp32_to_bf16_cast_0:0->m3:0", "c/fp32_to_bf16_cast_1:0->m3:1",
                   "m1:0->m1/bf16_to_fp32_cast_2:0", "m1/bf16_to_fp32_cast_2:0->host_out:0",
                   "m1/bf16_to_fp32_cast_2:0->host_out2:0"}));
  int casts = 0;
  for (Node* n : graph_->op_nodes()) {
    if (n->type_string() != "Cast") continue;
    ++casts;
    EXPECT_EQ(n->assigned_device_name(), device_) << n->name();
    EXPECT_EQ(n->requested_device(), device_) << n->name();
  }
  EXPECT_EQ(casts, 3);
  for (const char* m : {"m1", "m2", "m3"}) EXPECT_EQ(TypeOf(m), DT_BFLOAT16) << m;
  EXPECT_EQ(TypeOf("host_in"), DT_FLOAT);
  EXPECT_THAT(MismatchedEdges(), ::testing::IsEmpty());
}

// m1 -> gray -> m2: the conversion spreads through the conditional node and no cast sits
// between converted nodes; the strict node takes the conversion only from converted or
// constant inputs; exceptions win over the lists.
TEST_F(TypeConverterTest, SpreadStrictListAndExceptions) {
  Node* c = Const("c");
  Node* m1 = Op("m1", "BfTestMatMul", {c, c});
  Node* gray = Op("gray", "BfTestGray", {m1});
  Op("m2", "BfTestMatMul", {gray, gray});
  Node* host = Op("host_x", "BfTestGray", {c});
  Op("add_float_input", "BfTestAdd", {m1, host});
  Op("add_const_input", "BfTestAdd", {m1, c});
  Op("scope/KEEP_FP32/m3", "BfTestMatMul", {c, c});
  Op("scope/FORCE_BF16/g", "BfTestGray", {c});
  Op("unrelated_gray", "BfTestGray", {c});
  KVU_ASSERT_OK(Convert());

  struct Case {
    const char* node;
    tensorflow::DataType type;
  };
  const Case cases[] = {
      {"m1", DT_BFLOAT16},
      {"gray", DT_BFLOAT16},
      {"m2", DT_BFLOAT16},
      {"add_float_input", DT_FLOAT},
      {"add_const_input", DT_BFLOAT16},
      {"scope/KEEP_FP32/m3", DT_FLOAT},
      {"scope/FORCE_BF16/g", DT_BFLOAT16},
      {"unrelated_gray", DT_FLOAT},
  };
  for (const Case& k : cases) EXPECT_EQ(TypeOf(k.node), k.type) << k.node;
  EXPECT_EQ(testing::InputOf(*graph_, "gray")->name(), "m1");
  EXPECT_EQ(testing::InputOf(*graph_, "m2", 1)->name(), "gray");
  EXPECT_THAT(MismatchedEdges(), ::testing::IsEmpty());
}

// With two accelerator devices, converted nodes stay where the placer put them and each device
// gets its own cast of a tensor that both read.
TEST_F(TypeConverterTest, NodesAndCastsStayOnTheirOwnDevices) {
  Node* host = Op("host_in", "BfTestGray", {Const("host_c")});
  Node* m0 = Op("m0", "BfTestMatMul", {host, host});
  Node* m1 = Op("m1", "BfTestMatMul", {host, host});
  m1->set_assigned_device_name(testing::kKvu1);
  Op("host_out", "BfTestGray", {m1});
  KVU_ASSERT_OK(Convert());

  EXPECT_EQ(testing::FindNode(*graph_, "m0")->assigned_device_name(), testing::kKvu0);
  EXPECT_EQ(testing::FindNode(*graph_, "m1")->assigned_device_name(), testing::kKvu1);
  const Node* cast0 = testing::InputOf(*graph_, "m0");
  const Node* cast1 = testing::InputOf(*graph_, "m1");
  ASSERT_NE(cast0, cast1);
  EXPECT_EQ(cast0->assigned_device_name(), testing::kKvu0);
  EXPECT_EQ(cast1->assigned_device_name(), testing::kKvu1);
  EXPECT_EQ(cast1->requested_device(), testing::kKvu1);
  EXPECT_EQ(testing::InputOf(*graph_, "m1", 1), cast1);
  const Node* back = testing::InputOf(*graph_, "host_out");
  EXPECT_EQ(back->type_string(), "Cast");
  EXPECT_EQ(back->assigned_device_name(), testing::kKvu1);
  EXPECT_THAT(MismatchedEdges(), ::testing::IsEmpty());
  (void)m0;
}

// An allowed op without a bfloat16 kernel on the device stays float with no cast at its edges.
TEST_F(TypeConverterTest, OpWithoutBf16KernelIsLeftWhole) {
  Node* c = Const("c");
  Op("float_only", "BfTestFloatOnly", {c});
  const std::set<std::string> before = testing::EdgeNames(*graph_);
  KVU_ASSERT_OK(Convert());
  EXPECT_EQ(TypeOf("float_only"), DT_FLOAT);
  EXPECT_EQ(testing::EdgeNames(*graph_), before);
}

// An op without a guideline is left out, whichever way the configuration names it: as a
// convertible exception, or among the strict conditional ops next to a converted producer.
TEST_F(TypeConverterTest, OpWithoutAGuidelineIsLeftOut) {
  Node* c = Const("c");
  Node* m = Op("m", "BfTestMatMul", {c, c});
  Op("FORCE_BF16/n", "BfTestNoGuideline", {c, c});
  Op("strict", "BfTestNoGuideline", {m, c});
  KVU_ASSERT_OK(Convert(R"({"allowlist": ["BfTestMatMul"],
                            "strict_conditional_list": ["BfTestNoGuideline"],
                            "convertible_exceptions": [["FORCE_BF16", ""]]})"));
  EXPECT_EQ(TypeOf("m"), DT_BFLOAT16);
  EXPECT_EQ(TypeOf("FORCE_BF16/n"), DT_FLOAT);
  EXPECT_EQ(TypeOf("strict"), DT_FLOAT);
  EXPECT_EQ(testing::InputOf(*graph_, "strict")->type_string(), "Cast");
  EXPECT_THAT(MismatchedEdges(), ::testing::IsEmpty());
}

// A resource keeps the element type it was made with: neither its maker nor an op that takes it
// is retyped, even when the list names them; the value fed to the update is converted around it.
TEST_F(TypeConverterTest, NodesThatMakeOrTakeAResourceKeepTheirTypes) {
  Node* c = Const("c");
  Node* m = Op("m", "BfTestMatMul", {c, c});
  Node* made = Op("made", "BfTestMakeResource", {c});
  Op("update", "BfTestUpdateResource", {{made, 0}, {m, 0}});
  KVU_ASSERT_OK(Convert(R"({"allowlist": ["BfTestMatMul", "BfTestMakeResource",
                                          "BfTestUpdateResource"]})"));
  EXPECT_EQ(TypeOf("m"), DT_BFLOAT16);
  EXPECT_EQ(testing::FindNode(*graph_, "made")->input_type(0), DT_FLOAT);
  EXPECT_EQ(TypeOf("update"), DT_FLOAT);
  EXPECT_EQ(testing::InputOf(*graph_, "update", 1)->type_string(), "Cast");
  EXPECT_THAT(MismatchedEdges(), ::testing::IsEmpty());
}

// A float graph whose placement leaves nothing on the accelerator is not touched.
TEST_F(TypeConverterTest, NothingSelectedLeavesTheGraph) {
  Node* c = Const("host_c");
  Op("host_m", "BfTestMatMul", {c, c});
  const int nodes = graph_->num_nodes();
  KVU_ASSERT_OK(Convert());
  EXPECT_EQ(graph_->num_nodes(), nodes);
  EXPECT_EQ(TypeOf("host_m"), DT_FLOAT);
}

// Border edges come in ascending edge id, and the same graph built twice gets the same casts.
TEST_F(TypeConverterTest, DeterministicOrderAndNames) {
  // Producers wired out of order, so that edge ids and node ids disagree.
  auto build_with_inputs = [this] {
    graph_ = std::make_unique<tensorflow::Graph>(tensorflow::OpRegistry::Global());
    Node* c = Const("host_c");
    std::vector<Node*> hosts;
    for (int i = 0; i < 6; ++i) hosts.push_back(Op("host" + std::to_string(i), "BfTestGray", {c}));
    for (int i = 0; i < 6; ++i) {
      Op("m" + std::to_string(i), "BfTestMatMul", {hosts[(i * 5) % 6], hosts[(i + 2) % 6]});
    }
  };
  build_with_inputs();
  {
    auto list = Bf16ConversionList::Create(
        std::make_unique<nlohmann::json>(nlohmann::json::parse(kConfig)));
    TypeConverter converter(*graph_, device_, std::move(list).ValueOrDie(), DT_FLOAT, DT_BFLOAT16);
    KVU_ASSERT_OK(converter.CollectWhitelistNodes());
    KVU_ASSERT_OK(converter.CollectGraylistNodes());
    KVU_ASSERT_OK(converter.CollectInputConvertibleEdges());
    ASSERT_EQ(converter.input_edges().size(), 12u);
    EXPECT_TRUE(std::is_sorted(converter.input_edges().begin(), converter.input_edges().end(),
                               TF_NaturalOrder()));
    const auto nodes = converter.GetSortedNodesForConversion();
    ASSERT_EQ(nodes.size(), 6u);
    EXPECT_TRUE(std::is_sorted(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) {
      return a.first->id() < b.first->id();
    }));
  }
  build_with_inputs();
  KVU_ASSERT_OK(Convert());
  const std::set<std::string> first = testing::EdgeNames(*graph_);
  build_with_inputs();
  KVU_ASSERT_OK(Convert());
  EXPECT_EQ(testing::EdgeNames(*graph_), first);
  EXPECT_THAT(first, ::testing::Contains("host0:0->host0/fp32_to_bf16_cast_0:0"));
  EXPECT_THAT(MismatchedEdges(), ::testing::IsEmpty());

  // A second conversion of a converted graph finds nothing left to do.
  const int nodes = graph_->num_nodes();
  KVU_ASSERT_OK(Convert());
  EXPECT_EQ(graph_->num_nodes(), nodes);
}

TEST(TypeNamesTest, NamesOfTypesAndCasts) {
  EXPECT_EQ(dt_to_str(DT_FLOAT), "fp32");
  EXPECT_EQ(dt_to_str(DT_BFLOAT16), "bf16");
  EXPECT_EQ(dt_to_str(tensorflow::DT_HALF), "unsupported_type");
  EXPECT_EQ(get_cast_name("fp32", "bf16"), "fp32_to_bf16_cast");
  const tensorflow::Status s =
      MakeStatus(tensorflow::error::FAILED_PRECONDITION, "Failed to add edge.");
  EXPECT_EQ(s.code(), tensorflow::error::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(), "Failed to add edge.");
}

}  // namespace
}  // namespace tensorflow_kvu
