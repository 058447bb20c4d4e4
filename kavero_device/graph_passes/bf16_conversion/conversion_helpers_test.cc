/*
 * Exercises the conversion helpers and the conversion list from single attribute values up to
 * whole recipes. One group of tests builds small graphs, fixes the assigned device of their nodes
 * by hand and asks which ends of edges a guideline admits, then swaps a node and compares the
 * edges. Another writes configuration files and checks the exact error text for each way of
 * failing. The last group passes JSON text through ParseConfig or a direct parse into
 * Bf16ConversionList::Create and inspects the resulting maps. Most tests are tables of cases whose
 * label or text is printed on failure, so a new situation is usually a new row.
 */
#include "kavero_device/graph_passes/bf16_conversion/conversion_helpers.h"

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kavero_device/graph_passes/bf16_conversion/bf16_conversion_configs.h"
#include "kavero_device/graph_passes/testing/pass_testing.h"
#include "kavero_device/util/graph_testing.h"
#include "tensorflow/core/framework/op.h"

namespace tensorflow_kvu {
namespace bf16_conversion_helpers {
namespace {

using tensorflow::DT_FLOAT;
using tensorflow::DT_INT32;
using ::testing::UnorderedElementsAre;
using Helper = IsAllowedForConversionHelper;
using testing::AddConst;
using testing::AddNode;
using testing::AttrOf;
using testing::Out;
using testing::Values;
using Group = conversion_guideline_t::definition_group_t;

// Groups are kept in the order given. That order matters because the followed attribute comes from
// the first group that holds the argument.
conversion_guideline_t Guideline(std::vector<Group> groups) {
  conversion_guideline_t g;
  g.definition_groups = std::move(groups);
  return g;
}

// One group with empty argument sets and an empty attribute name, which is the default group. Its
// empty sets do not mean "no argument": it admits every port whose tensor has the requested type.
const conversion_guideline_t kDefault = Guideline({{{}, {}, ""}});

TEST(ConversionHelpersTest, TypesAndAttributeValues) {
  EXPECT_EQ(StripRef(tensorflow::DT_FLOAT_REF), DT_FLOAT);
  EXPECT_EQ(StripRef(tensorflow::DT_BFLOAT16), tensorflow::DT_BFLOAT16);

  tensorflow::AttrValue empty_list;
  // Calling mutable_list() selects the list member of the value without adding an element. This
  // gives a list with nothing in it rather than an unset value, and "all elements match" must not
  // hold for it.
  empty_list.mutable_list();
  struct Case {
    const char* what;
    tensorflow::AttrValue value;
    bool matches_float;
  };
  const Case cases[] = {
      {"float", AttrOf(DT_FLOAT), true},
      {"int32", AttrOf(DT_INT32), false},
      {"(float, float)", AttrOf(std::vector<tensorflow::DataType>{DT_FLOAT, DT_FLOAT}), true},
      {"(float, int32)", AttrOf(std::vector<tensorflow::DataType>{DT_FLOAT, DT_INT32}), false},
      {"empty type list", empty_list, false},
      {"an integer", AttrOf(int64_t{1}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AttrValueHasMatchingDataType(c.value, DT_FLOAT), c.matches_float) << c.what;
  }

  // A mixed list is used so that the check after the edit proves both elements were rewritten, not
  // just the one that was already float.
  tensorflow::AttrValue list = AttrOf(std::vector<tensorflow::DataType>{DT_FLOAT, DT_INT32});
  SetAttrDataType(list, tensorflow::DT_BFLOAT16);
  EXPECT_TRUE(AttrValueHasMatchingDataType(list, tensorflow::DT_BFLOAT16));
  // A value that holds no type at all is overwritten: the integer 3 gives way to the single type,
  // since an AttrValue holds one kind of value at a time.
  tensorflow::AttrValue integer = AttrOf(int64_t{3});
  SetAttrDataType(integer, tensorflow::DT_BFLOAT16);
  EXPECT_EQ(integer.value_case(), tensorflow::AttrValue::kType);
  EXPECT_EQ(integer.type(), tensorflow::DT_BFLOAT16);
}

// A graph whose nodes are on the accelerator unless their name starts with "host".
class PortTest : public ::testing::Test {
 protected:
  tensorflow::Node* Node(const std::string& name, const std::string& op,
                         const std::vector<Out>& inputs, const testing::Attrs& attrs = {}) {
    tensorflow::Node* n = AddNode(&graph_, name, op, inputs, attrs);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test:
    // "host_relu" goes to the CPU, while a name with "host" further on would stay on the
    // accelerator.
    n->set_assigned_device_name(name.rfind("host", 0) == 0 ? testing::kCpu0 : testing::kKvu0);
    return n;
  }
  tensorflow::Node* Const(const std::string& name, tensorflow::Tensor value) {
    tensorflow::Node* n = AddConst(&graph_, name, value);
    // Constants go to the accelerator whatever their name, so the "host" prefix has no effect
    // here.
    n->set_assigned_device_name(testing::kKvu0);
    return n;
  }
  // Also serves the output side: the edge into input 0 of a consumer is the edge out of its
  // producer's port. If the lookup fails, the failure is recorded and null is returned, so the
  // test goes on with a null edge.
  const tensorflow::Edge* InEdge(const tensorflow::Node* node, int input) {
    const tensorflow::Edge* edge = nullptr;
    EXPECT_TRUE(node->input_edge(input, &edge).ok());
    return edge;
  }

  // The graph owns the nodes and edges, so the raw pointers the helpers return stay valid only
  // until the node or edge is removed or the fixture ends.
  tensorflow::Graph graph_{tensorflow::OpRegistry::Global()};
};

// Ports of list arguments map to their argument through the node's list lengths, wherever the
// lists stand, and the type that counts is the tensor's own.
TEST_F(PortTest, ListArgumentsMapPortsToTheirArgument) {
  auto f = Const("f", Values<float>({1, 2}));
  auto i = Const("i", Values<int32_t>({0, 1}));
  auto axis = Const("axis", Values<int32_t>({0}, tensorflow::TensorShape()));
  // A vector passed to one Input call fills one list argument and sets its length. Here three
  // values and the axis give ports 0 to 2 for argument 0 and port 3 for argument 1. Nodes built
  // this way bypass the fixture's Node helper, so their device must be assigned separately or no
  // port would be admitted.
  tensorflow::Node* cat = nullptr;
  TF_CHECK_OK(tensorflow::NodeBuilder("cat", "ConcatV2")
                  .Input(std::vector<Out>{f, f, f})
                  .Input(axis)
                  .Finalize(&graph_, &cat));
  cat->set_assigned_device_name(testing::kKvu0);
  tensorflow::Node* addn = nullptr;
  TF_CHECK_OK(tensorflow::NodeBuilder("addn", "AddN")
                  .Input(std::vector<Out>{f, f})
                  .Finalize(&graph_, &addn));
  addn->set_assigned_device_name(testing::kKvu0);
  // The list mixes types, so all three ports belong to argument 0 while their tensors differ. Port
  // 1 is int32 and must be refused for float even though ports 0 and 2 are accepted.
  tensorflow::Node* idn = nullptr;
  TF_CHECK_OK(tensorflow::NodeBuilder("idn", "IdentityN")
                  .Input(std::vector<Out>{f, i, f})
                  .Finalize(&graph_, &idn));
  idn->set_assigned_device_name(testing::kKvu0);
  // Two lists in a row: indices take ports 0 and 1, data takes ports 2 and 3. Treating a port
  // number as an argument number would pick port 1, an index, for argument 1.
  tensorflow::Node* stitch = nullptr;
  TF_CHECK_OK(tensorflow::NodeBuilder("stitch", "DynamicStitch")
                  .Input(std::vector<Out>{i, i})
                  .Input(std::vector<Out>{f, f})
                  .Finalize(&graph_, &stitch));
  stitch->set_assigned_device_name(testing::kKvu0);

  const conversion_guideline_t t_group = Guideline({{{0}, {0}, "T"}});
  // The -1 in the output set stands for no output, because the attribute of the axis types none.
  const conversion_guideline_t tidx_group = Guideline({{{1}, {-1}, "Tidx"}});
  const conversion_guideline_t stitch_data = Guideline({{{1}, {0}, "T"}});
  struct Case {
    const char* what;
    const tensorflow::Node* node;
    int input;
    const conversion_guideline_t* guideline;
    tensorflow::DataType type;
    TypeAttrSet attrs;
    bool allowed;
    // Expected from the guideline and the argument alone. It therefore stays "T" in the row where
    // the attribute filter {"U"} refuses the port, and is empty where no group holds the argument.
    std::string followed;
  };
  const Case cases[] = {
      {"ConcatV2 value 0", cat, 0, &t_group, DT_FLOAT, {}, true, "T"},
      {"ConcatV2 value 2", cat, 2, &t_group, DT_FLOAT, {"T"}, true, "T"},
      {"ConcatV2 value 2 under U only", cat, 2, &t_group, DT_FLOAT, {"U"}, false, "T"},
      {"ConcatV2 axis as float", cat, 3, &t_group, DT_FLOAT, {}, false, ""},
      {"ConcatV2 axis under Tidx", cat, 3, &tidx_group, DT_INT32, {}, true, "Tidx"},
      {"AddN second input", addn, 1, &t_group, DT_FLOAT, {}, true, "T"},
      {"IdentityN float element", idn, 2, &kDefault, DT_FLOAT, {}, true, ""},
      {"IdentityN int32 element", idn, 1, &kDefault, DT_FLOAT, {}, false, ""},
      {"DynamicStitch indices", stitch, 1, &stitch_data, DT_FLOAT, {}, false, ""},
      {"DynamicStitch first data", stitch, 2, &stitch_data, DT_FLOAT, {}, true, "T"},
      {"DynamicStitch last data", stitch, 3, &stitch_data, DT_FLOAT, {}, true, "T"},
  };
  for (const Case& c : cases) {
    const tensorflow::Edge* e = InEdge(c.node, c.input);
    EXPECT_EQ(IsInputAllowedForConversion(*c.guideline, e, c.type, c.attrs), c.allowed) << c.what;
    EXPECT_EQ(GetFollowedInTypeAttr(*c.guideline, e), c.followed) << c.what;
  }
  // The outputs of IdentityN follow its inputs.
  EXPECT_EQ(ArgumentOfPort(*idn, /*input=*/false, 2), 0);
}

TEST_F(PortTest, PlacementControlEdgesAndOutputGroups) {
  auto a = Const("a", Values<float>({1, 2}));
  auto relu = Node("relu", "Relu", {a});
  auto host = Node("host_relu", "Relu", {a});
  graph_.AddControlEdge(a, relu);
  const tensorflow::Edge* control = nullptr;
  // Relu now has a data edge and a control edge from the same constant, and in_edges() has no
  // useful order, so the control edge is found by its kind.
  for (const tensorflow::Edge* e : relu->in_edges()) {
    if (e->IsControlEdge()) control = e;
  }
  ASSERT_NE(control, nullptr);
  EXPECT_FALSE(IsInputAllowedForConversion(kDefault, control, DT_FLOAT, {}));
  EXPECT_TRUE(IsInputAllowedForConversion(kDefault, InEdge(relu, 0), DT_FLOAT, {}));
  // Requested on the accelerator is not enough: the placer's choice counts.
  host->set_requested_device(testing::kKvu0);
  EXPECT_FALSE(IsNodeAssignedToKvu(host));
  EXPECT_FALSE(IsInputAllowedForConversion(kDefault, InEdge(host, 0), DT_FLOAT, {}));

  // A group whose attribute types no output never allows one; another group may.
  const tensorflow::Edge* out = InEdge(relu, 0);
  // The edge's source is the constant "a", so the output side is judged on that node's port 0 and
  // not on Relu's output. With -1 as the only output entry, argument 0 is not held, though the
  // tensor is float and on the accelerator.
  const conversion_guideline_t none = Guideline({{{0}, {-1}, "T"}});
  EXPECT_FALSE(IsOutputAllowedForConversion(none, out, DT_FLOAT, {}));
  EXPECT_EQ(GetFollowedOutTypeAttr(none, out), "");
  // The first group offers no output, so the search must go on to the second, which holds output
  // 0. "U" is returned because the name is taken from the guideline as written; the constant has
  // no such attribute.
  const conversion_guideline_t second = Guideline({{{0}, {-1}, "T"}, {{-1}, {0}, "U"}});
  EXPECT_TRUE(IsOutputAllowedForConversion(second, out, DT_FLOAT, {}));
  EXPECT_EQ(GetFollowedOutTypeAttr(second, out), "U");
  EXPECT_EQ(GetFollowedOutTypeAttr(kDefault, out), "");
}

TEST_F(PortTest, ReplaceGraphNodeKeepsEveryEdge) {
  auto a = Const("a", Values<float>({1, 2}));
  auto b = Const("b", Values<float>({3, 4}));
  auto add = Node("add", "AddV2", {a, b});
  auto neg = Node("neg", "Neg", {add});
  auto abs = Node("abs", "Abs", {add});
  graph_.AddControlEdge(b, add);
  graph_.AddControlEdge(add, abs);
  // Edges are compared by name, since the replacement is a different Node object. The set matches
  // only if the new node keeps the old name along with its data and control edges.
  const std::set<std::string> edges = testing::EdgeNames(graph_);
  // The definition is copied before the call because the old node is removed by it. After the
  // replacement, `add` must not be used.
  tensorflow::NodeDef def = add->def();
  (*def.mutable_attr())["T"] = AttrOf(tensorflow::DT_BFLOAT16);
  tensorflow::Node* replacement = nullptr;
  // The target differs from the device the old node was assigned to, which shows that the
  // assignment comes from the argument and is not carried over.
  KVU_ASSERT_OK(ReplaceGraphNode(graph_, add, def, testing::kKvu1, &replacement));
  EXPECT_EQ(testing::EdgeNames(graph_), edges);
  EXPECT_EQ(replacement->assigned_device_name(), testing::kKvu1);
  // The two constants still produce float, so the edges now join different types. Replacing a node
  // restores its wiring only; making the types agree is left to the caller.
  EXPECT_EQ(replacement->output_type(0), tensorflow::DT_BFLOAT16);
  EXPECT_EQ(testing::InputOf(graph_, "neg"), replacement);
  (void)neg;

  // This comes last because a rejected definition leaves the old node removed, so the graph and
  // `replacement` are not usable afterwards.
  tensorflow::NodeDef bad = replacement->def();
  bad.set_op("NoSuchOpForReplacement");
  EXPECT_FALSE(ReplaceGraphNode(graph_, replacement, bad, testing::kKvu0).ok());
}

class ConfigFileTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& text) {
    const std::string path = dir_.path() + "/config" + std::to_string(files_++) + ".json";
    // The stream is a temporary, so the text is flushed and the file closed at the end of this
    // statement, before the path is handed to a reader.
    std::ofstream(path) << text;
    return path;
  }
  testing::ScopedTempDir dir_;
  int files_ = 0;
};

TEST_F(ConfigFileTest, ReadsStrictlyAndReportsEachFault) {
  const std::string recipe =
      "No mixed precision recipe found. Check if the correct setting has been given to "
      "TF_BF16_CONVERSION. (" + dir_.path() + "/none.json: No such file or directory)";
  const std::string parsing = "Parsing error in the BF16 JSON config.";
  struct Case {
    const char* what;
    std::string path;
    std::string error;  // empty: parses
  };
  // The last two rows depend on Linux: a directory can be opened for reading but reading it fails,
  // and the start of /proc/self/mem is normally unmapped, so the read ends in an I/O error. They
  // reach the "cannot be read" message, while the missing file fails at opening.
  const Case cases[] = {
      {"missing file", dir_.path() + "/none.json", recipe},
      {"empty file", Write(""), parsing},
      {"two documents", Write("{} {}"), parsing},
      {"not JSON", Write("{\"allowlist\": [}"), parsing},
      {"trailing blanks", Write("{\"allowlist\": []}\n  \n"), ""},
      {"null", Write("null"), ""},
      // Opened, but every read fails: reported, never thrown out of the reader.
      {"directory", dir_.path(),
       "The mixed precision recipe " + dir_.path() +
           " cannot be read: Is a directory. Check if the correct setting has been given to "
           "TF_BF16_CONVERSION."},
      {"read error", "/proc/self/mem",
       "The mixed precision recipe /proc/self/mem cannot be read: Input/output error. Check if "
       "the correct setting has been given to TF_BF16_CONVERSION."},
  };
  for (const Case& c : cases) {
    auto result = ReadConfigFromFile(c.path.c_str(), "BF16");
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << c.what << ": " << result.status();
    } else {
      EXPECT_EQ(result.status().code(), tensorflow::error::INVALID_ARGUMENT) << c.what;
      EXPECT_EQ(result.status().error_message(), c.error) << c.what;
    }
  }
  // A second label shows that the variable named in the message follows the label, including the
  // longer name used for "FP8".
  EXPECT_EQ(ReadConfigFromFile("/no/such/file", "FP8").status().error_message(),
            "No mixed precision recipe found. Check if the correct setting has been given to "
            "EXPERIMENTAL_TF_FP8_CONVERSION. (/no/such/file: No such file or directory)");
}

TEST(ConversionListTest, BuiltInConfigurationsParse) {
  // The exact lengths pin the built-in texts, so an edit that changes the length of either must
  // update the number here.
  EXPECT_EQ(std::string(kBasicConversionConfig).size(), 627u);
  EXPECT_EQ(std::string(kFullConversionConfig).size(), 3222u);
  for (const char* text : {kBasicConversionConfig, kFullConversionConfig}) {
    auto config = ParseConfig(text, "BF16");
    ASSERT_TRUE(config.ok()) << config.status();
    // Create takes ownership of the parsed document, so `config` is spent after this call and its
    // status is checked before it.
    auto list = Bf16ConversionList::Create(std::move(config).ValueOrDie());
    ASSERT_TRUE(list.ok()) << list.status();
    // Both lists name ResizeNearestNeighbor, whose guideline is built in.
    EXPECT_TRUE(list.ValueOrDie()->GetGrayList().contains("ResizeNearestNeighbor"));
    ASSERT_EQ(list.ValueOrDie()->GetNonConvertibleExceptionsMapping().size(), 1u);
  }
}

std::unique_ptr<nlohmann::json> Json(const char* text) {
  // Parses directly instead of through ParseConfig, so these tests see only what Create does with
  // a document. The text must be valid JSON, since a bad one throws here.
  return std::make_unique<nlohmann::json>(nlohmann::json::parse(text));
}

std::vector<std::string> Keys(const Bf16ConversionList::ConversionMapT& map) {
  std::vector<std::string> keys;
  for (const auto& entry : map) keys.push_back(entry.first);
  return keys;
}

TEST(ConversionListTest, DocumentShapes) {
  // Where a list is given under both of its names, one is used and the other ignored, not merged:
  // "Neg" and "Sub" do not appear. The repeated "Shape" yields one entry, and an exception's third
  // element is dropped.
  auto both = Bf16ConversionList::Create(Json(
      R"({"allowlist": ["Relu"], "whitelist": ["Neg"], "graylist": ["Shape", "Shape"],
          "strict_conditional_list": ["AddV2"], "input_only_exceptions": ["Sub"],
          "convertible_exceptions": [["dense", "MatMul", "ignored"]]})"));
  ASSERT_TRUE(both.ok()) << both.status();
  const Bf16ConversionList& list = *both.ValueOrDie();
  EXPECT_THAT(Keys(list.GetWhiteList()), UnorderedElementsAre("Relu"));
  EXPECT_THAT(Keys(list.GetGrayList()), UnorderedElementsAre("Shape"));
  EXPECT_THAT(list.GetInputOnlyExceptionGrayList(), UnorderedElementsAre("AddV2"));
  ASSERT_EQ(list.GetConvertibleExceptionsMapping().size(), 1u);
  // The pattern is searched for anywhere in the node name, so "dense" matches in the middle of
  // "model/dense_2/MatMul" without wildcards.
  EXPECT_TRUE(
      list.GetConvertibleExceptionsMapping()[0].first->Search("model/dense_2/MatMul"));
  EXPECT_EQ(list.GetConvertibleExceptionsMapping()[0].second, "MatMul");

  // An unknown op name is skipped and the rest of the list is kept, so a spelling mistake in a
  // recipe does not show up as an error status.
  auto misspelled = Bf16ConversionList::Create(Json(R"({"whitelist": ["MatMull", "Relu"]})"));
  ASSERT_TRUE(misspelled.ok());
  EXPECT_THAT(Keys(misspelled.ValueOrDie()->GetWhiteList()), UnorderedElementsAre("Relu"));

  for (const char* empty : {"{}", "null"}) {
    auto none = Bf16ConversionList::Create(Json(empty));
    ASSERT_TRUE(none.ok()) << empty;
    EXPECT_TRUE(none.ValueOrDie()->GetWhiteList().empty()) << empty;
    EXPECT_TRUE(none.ValueOrDie()->GetConvertibleExceptionsMapping().empty()) << empty;
  }

  // Shapes that must be refused: a top level that is neither object nor null, a list that is not
  // an array, elements that are not strings, exceptions that are not arrays of at least two
  // strings, and a pattern that does not compile.
  for (const char* bad :
       {R"([])", R"("allowlist")", R"({"allowlist": "MatMul"})", R"({"conditional_list": [1]})",
        R"({"strict_conditional_list": [null]})", R"({"non_convertible_exceptions": [["x"]]})",
        R"({"convertible_exceptions": [["x", 3]]})", R"({"convertible_exceptions": ["x"]})",
        R"({"non_convertible_exceptions": [["(", ""]]})"}) {
    auto result = Bf16ConversionList::Create(Json(bad));
    EXPECT_EQ(result.status().code(), tensorflow::error::INVALID_ARGUMENT) << bad;
  }
}

// A recipe read from a file, from its text to its list: the status, and a message naming the
// element without printing it.
TEST(ConversionListTest, NestedDocumentsAndPatternsAreRefusedNotFatal) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The pattern is 20000 + 1 + 20000 = 40001 characters, so its length is what gets it refused.
  // The 69-character nested_32 stays under the limit of 1024.
  const std::string groups = std::string(20000, '(') + "a" + std::string(20000, ')');
  const std::string nested_32 = std::string(32, '(') + "dense" + std::string(32, ')');
  struct Case {
    std::string text;
    tensorflow::error::Code code;
    std::string message_part;
  };
  // For the depth rows, the object is level 1 and the "allowlist" array level 2. Another 62
  // brackets reach 64, which still parses and then fails in Create because element 0 is an array;
  // 63 brackets reach 65 and fail in ParseConfig.
  const Case cases[] = {
      {R"({"allowlist": [)" + deep + "]}", tensorflow::error::INVALID_ARGUMENT,
       "nested deeper than 64 levels"},
      {R"({"allowlist": [[]]})", tensorflow::error::INVALID_ARGUMENT, "(element 0, array)"},
      {R"({"allowlist": ["Relu", {"a": 1}]})", tensorflow::error::INVALID_ARGUMENT,
       "(element 1, object)"},
      {R"({"convertible_exceptions": [["d", "MatMul"], [)" + deep + "]]}",
       tensorflow::error::INVALID_ARGUMENT, "nested deeper than 64 levels"},
      {R"({"convertible_exceptions": [[")" + groups + R"(", "MatMul"]]})",
       tensorflow::error::INVALID_ARGUMENT, "not a valid regular expression (longer than 1024"},
      // Deeply nested groups cost the linear-time matcher nothing.
      {R"({"convertible_exceptions": [[")" + std::string(40, '(') + std::string(40, ')') +
           R"(", "MatMul"]]})",
       tensorflow::error::OK, ""},
      // Brackets inside a class and escaped ones open no group.
      {R"({"convertible_exceptions": [["[(]{40}\\({40})" + nested_32 + R"(", "MatMul"]]})",
       tensorflow::error::OK, ""},
      // As deep as a document may be: parsed, then refused for its shape.
      {R"({"allowlist": [)" + std::string(62, '[') + R"("Relu")" + std::string(62, ']') + "]}",
       tensorflow::error::INVALID_ARGUMENT, "(element 0, array)"},
      {R"({"allowlist": [)" + std::string(63, '[') + R"("Relu")" + std::string(63, ']') + "]}",
       tensorflow::error::INVALID_ARGUMENT, "nested deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    const std::string what = c.text.substr(0, 80);
    auto config = ParseConfig(c.text, "BF16");
    tensorflow::Status status = config.status();
    // Create runs only on a document that parsed; otherwise the parse status is the one checked.
    // Either stage may refuse a row, and the message part tells which did.
    if (config.ok()) status = Bf16ConversionList::Create(std::move(config).ValueOrDie()).status();
    EXPECT_EQ(status.code(), c.code) << what << ": " << status;
    // Rows that expect success have an empty message part, which is found in any string, so this
    // line checks nothing for them.
    EXPECT_NE(status.error_message().find(c.message_part), std::string::npos) << what << status;
    // Bounds the message so that it cannot echo a recipe of many thousands of characters.
    EXPECT_LT(status.error_message().size(), 400u) << what;
  }
}

TEST(ConversionListTest, FullMapGroupsFollowTheOpDefinitions) {
  RegisterBF16ConversionGuideline("BfTestNeverRegisteredOp", {});
  // "Fill" names no attribute and so gets the default group, with empty sets. "NoSuchOpAnywhere"
  // has no op definition from which arguments could be read, so it is left out of the map.
  ConversionGuidelines guidelines = {
      {"FusedBatchNormV3", {"T"}}, {"Fill", {}}, {"ArgMax", {"T"}}, {"NoSuchOpAnywhere", {}}};
  const auto map = Bf16ConversionList::GenerateFullConversionMap(guidelines);
  EXPECT_THAT(Keys(map), UnorderedElementsAre("FusedBatchNormV3", "Fill", "ArgMax"));
  struct Case {
    const char* op;
    std::vector<int32_t> inputs, outputs;
    std::string attr;
  };
  // The sets list the arguments typed by "T". In FusedBatchNormV3 that is only the first input and
  // first output, as the scale and statistics use another attribute. ArgMax's output has its own
  // type attribute, so its output set holds the marker for none.
  const Case cases[] = {
      {"FusedBatchNormV3", {0}, {0}, "T"},
      {"Fill", {}, {}, ""},
      {"ArgMax", {0}, {Bf16ConversionList::NONE_EDGE}, "T"},
  };
  for (const Case& c : cases) {
    const auto& groups = map.at(c.op).definition_groups;
    // Stops the test before groups[0] is read from an empty vector.
    ASSERT_EQ(groups.size(), 1u) << c.op;
    EXPECT_THAT(groups[0].input_args, ::testing::UnorderedElementsAreArray(c.inputs)) << c.op;
    EXPECT_THAT(groups[0].output_args, ::testing::UnorderedElementsAreArray(c.outputs)) << c.op;
    EXPECT_EQ(groups[0].type_attr, c.attr) << c.op;
  }
  // The process map is built from the registry: seeded ops are there, unknown ones are not.
  const auto& full = Bf16ConversionList::ConversionMap();
  EXPECT_EQ(full.at("FusedBatchNormV3").definition_groups[0].input_args.size(), 1u);
  EXPECT_FALSE(full.contains("BfTestNeverRegisteredOp"));
}

}  // namespace
}  // namespace bf16_conversion_helpers
}  // namespace tensorflow_kvu
