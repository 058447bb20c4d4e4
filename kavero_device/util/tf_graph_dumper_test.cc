/*
 * Drives the graph dump code from its name filter to the registered save passes, mostly by writing
 * small graphs into fresh directories and then checking which files exist and what they parse to.
 * A test names its directory either as an argument or through TF_DUMP_GRAPH_PREFIX, and the save
 * passes also take their level from KVR_TF_GRAPH_DUMP. The environment, the op registry and the
 * serial counter belong to the whole process. Checks on the counter therefore compare with a value
 * read just before, not with a fixed number.
 */
#include "kavero_device/util/tf_graph_dumper.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "gtest/gtest.h"
#include "kavero_device/util/scoped_env_testing.h"
#include "tensorflow/core/framework/graph.pb.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/graph/node_builder.h"
#include "tensorflow/core/platform/env.h"

// Ops of the test graphs only: the test binary does not load TensorFlow's standard ops.
REGISTER_OP("KvuDumpTestSource").Output("out: T").Attr("T: type");
REGISTER_OP("KvuDumpTestConsumer").Input("in: T").Attr("T: type");
// Has no type attribute, so its DOT label has an empty type line, unlike the two ops above.
REGISTER_OP("KvuDumpTestUntyped").Output("out: float");

namespace tensorflow {
namespace {

using tensorflow_kvu::testing::ScopedEnv;

// Every Graph holds source and sink nodes of op "NoOp", which only TensorFlow's standard op
// library (not linked into this binary) registers. Register it here unless something else did.
class GraphOpsEnvironment : public ::testing::Environment {
 public:
  // gtest calls this before the first test, and again in the re-executed child of a "threadsafe"
  // death test, so graphs can be built there too.
  void SetUp() override {
    const OpDef* def = nullptr;
    // The lookup comes first because the registry treats a second registration of a name as an
    // error.
    if (!OpRegistry::Global()->LookUpOpDef("NoOp", &def).ok()) {
      OpRegistry::Global()->Register(
          [](OpRegistrationData* data) -> Status { return OpDefBuilder("NoOp").Finalize(data); });
    }
  }
};
::testing::Environment* const graph_ops_environment =
    ::testing::AddGlobalTestEnvironment(new GraphOpsEnvironment);

// A fresh directory below the test's temporary directory.
std::string MakeTempDir() {
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the same
  // string then holds the final path.
  std::string pattern = absl::StrCat(::testing::TempDir(), "/kvu_dump_XXXXXX");
  EXPECT_NE(mkdtemp(&pattern[0]), nullptr);
  return pattern;
}

// A directory that cannot be opened gives the same empty set as one without entries.
// Subdirectories are listed along with files.
std::set<std::string> ListDir(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    // Without this, no directory would ever compare as empty.
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(d);
  return names;
}

// A missing file reads as an empty string, not as an error.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The expected sets name just the nodes a test added, because a GraphDef written from a Graph
// leaves out its source and sink nodes.
std::set<std::string> NodeNamesOf(const GraphDef& def) {
  std::set<std::string> names;
  for (const NodeDef& node : def.node()) names.insert(node.name());
  return names;
}

// T must be given here, since the op has no input to infer it from. The graph owns the returned
// node, and a failed build aborts the process.
Node* AddSource(Graph* graph, const std::string& name, DataType type) {
  Node* node = nullptr;
  TF_CHECK_OK(NodeBuilder(name, "KvuDumpTestSource").Attr("T", type).Finalize(graph, &node));
  return node;
}

// Connects output 0 of `input`, which adds the data edge and lets NodeBuilder infer T from that
// output's type.
Node* AddConsumer(Graph* graph, const std::string& name, Node* input) {
  Node* node = nullptr;
  TF_CHECK_OK(NodeBuilder(name, "KvuDumpTestConsumer").Input(input).Finalize(graph, &node));
  return node;
}

// Ids in the DOT text are node addresses, so they differ from run to run and expected text has to
// be built from the live nodes.
std::string DotId(const Node* node) {
  std::ostringstream id;
  id << "node_" << static_cast<const void*>(node);
  return id.str();
}

// `type_line` brings its own trailing break: "float<br/>" ends the label in "A<br/>float<br/>>",
// while an empty one for a node without a type ends it in "C<br/>>".
std::string NodeLine(const Node* node, const std::string& type_line) {
  return absl::StrCat(DotId(node), " [label=<<b>", node->type_string(), "</b><br/>", node->name(),
                      "<br/>", type_line,
                      ">, shape=rect, style=\"filled\", fontcolor=\"#000000\", "
                      "color=\"#000000\", fillcolor=\"#f3c300\" ];\n");
}

// Evaluates the expression once and prints the status on failure. The do/while makes it a single
// statement, usable in an unbraced if.
#define EXPECT_STATUS_OK(expression)              \
  do {                                            \
    const ::tensorflow::Status _s = (expression); \
    EXPECT_TRUE(_s.ok()) << _s;                   \
  } while (0)

// Contains the literal word "title", so a test comparing with it must pass exactly that as the
// graph's title.
constexpr char kDotHeader[] =
    "digraph G {\nlabelloc=\"t\";\nlabel=<<b>TensorFlow Graph: title</b><br/><br/>>;\n";

// ---------------------------------------------------------------------------------------------
// Filter and file names

TEST(DumpFilterTest, CutsAtCommasAndMatchesSubstrings) {
  struct Case {
    const char* filter;
    const char* name;
    bool passes;
  };
  // One matching piece is enough: "before_encapsulation" lacks "cluster" but contains "encap",
  // while "bf16_conversion" contains neither and is dropped.
  const Case cases[] = {
      {"", "anything", true},  // no filter: every name
      {"cluster,encap", "mark_cluster_3", true},
      {"cluster,encap", "before_encapsulation", true},
      {"cluster,encap", "bf16_conversion", false},
      {"cluster,", "cluster_0", true},  // a trailing comma adds no piece
      {"cluster,", "segment", false},
      {"a,,b", "zzz", true},  // an empty piece is in every name
      {",", "zzz", true},
      {"Cluster", "cluster", false},  // case matters
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tensorflow_kvu::DumpFilter(c.filter).Passes(c.name), c.passes)
        << "filter '" << c.filter << "' name '" << c.name << "'";
  }
}

TEST(DumpFilterTest, PiecesFollowLineReading) {
  struct Case {
    const char* filter;
    std::vector<std::string> pieces;
  };
  // Pieces are what std::getline yields with a comma as delimiter: "a,," gives "a" and an empty
  // piece, and nothing after the last comma. An empty filter has no pieces and "," has one empty
  // piece. Both let every name through, but by different routes.
  const Case cases[] = {
      {"", {}},      {"a", {"a"}}, {"a,,b", {"a", "", "b"}},
      {"a,", {"a"}}, {",", {""}},  {"a,,", {"a", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tensorflow_kvu::DumpFilter(c.filter).pieces(), c.pieces) << c.filter;
  }
}

TEST(SanitizeDumpFileNameTest, KeepsOneComponentInsideTheDirectory) {
  struct Case {
    const char* name;
    const char* expected;
  };
  // Each unwanted character becomes one underscore, so the space and the parenthesis in "scope:0
  // (x)" leave two in a row. Dots are kept, which is why "." and ".." alone need the leading
  // underscore: unchanged, they would name a directory.
  const Case cases[] = {
      {"save_pass_PrePlacement", "save_pass_PrePlacement"},
      {"v1.2-x", "v1.2-x"},
      {"a/../../b", "a_.._.._b"},
      {"/etc/passwd", "_etc_passwd"},
      {"..", "_.."},
      {".", "_."},
      {"", "_"},
      {"scope:0 (x)", "scope_0__x_"},
      {"tab\there\\", "tab_here_"},
  };
  for (const Case& c : cases) {
    const std::string out = tensorflow_kvu::SanitizeDumpFileName(c.name);
    EXPECT_EQ(out, c.expected) << c.name;
    // Holds for every row independently of the expected strings: a separator in the result would
    // make it more than one path component.
    EXPECT_EQ(out.find('/'), std::string::npos);
  }
}

// The filter is read once per process, so each case runs in a fresh copy of this test binary;
// these bodies run there and return the child's exit code.
int FilteredDumpsInChild() {
  const std::string dir = MakeTempDir();
  // Has to be set before the first filtered dump, because the value found then stays in force for
  // the rest of the process.
  setenv("TF_DUMP_GRAPH_FILTER", "cluster,encap", 1);
  Graph graph(OpRegistry::Global());
  AddSource(&graph, "A", DT_FLOAT);
  FunctionDef fdef;
  fdef.mutable_signature()->set_name("f");

  // The result is the path of the written file, or an empty string when the filter drops the name.
  const std::string kept =
      tensorflow_kvu::DumpGraphToFileWithFilter("after_cluster", graph, nullptr, dir);
  const std::string dropped =
      tensorflow_kvu::DumpGraphToFileWithFilter("bf16", graph, nullptr, dir);
  const std::string kept_fn =
      tensorflow_kvu::DumpFunctionDefToFileWithFilter("encap_fn", fdef, dir);
  const std::string dropped_fn =
      tensorflow_kvu::DumpFunctionDefToFileWithFilter("segment_fn", fdef, dir);
  // A name from a graph cannot leave the directory.
  const std::string escaping =
      tensorflow_kvu::DumpGraphToFileWithFilter("cluster/../../escape", graph, nullptr, dir);
  // Read once: a later change of the variable changes nothing.
  setenv("TF_DUMP_GRAPH_FILTER", "bf16", 1);
  // "bf16" would pass the new value, so an empty result shows that the first one still applies.
  const std::string still_dropped =
      tensorflow_kvu::DumpGraphToFileWithFilter("bf16", graph, nullptr, dir);

  // The third name passes the filter through "cluster", and its two slashes then become
  // underscores. Dropped names must leave no file at all.
  const std::set<std::string> expected = {"after_cluster.pbtxt", "encap_fn.pbtxt",
                                          "cluster_.._.._escape.pbtxt"};
  // Results are collected in a bool because the parent process judges the child by its exit code.
  bool ok = kept == dir + "/after_cluster.pbtxt" && dropped.empty() &&
            kept_fn == dir + "/encap_fn.pbtxt" && dropped_fn.empty() &&
            escaping == dir + "/cluster_.._.._escape.pbtxt" && still_dropped.empty() &&
            ListDir(dir) == expected;
  GraphDef parsed;
  // Parsing is tried only if the paths were right, so `kept` is known to be a path here.
  ok = ok && ReadTextProto(Env::Default(), kept, &parsed).ok() &&
       NodeNamesOf(parsed) == std::set<std::string>{"A"};
  if (!ok) {
    // gtest shows the child's stderr when the death test fails, which makes this the way to see
    // which comparison went wrong.
    fprintf(stderr, "kept=%s dropped=%s kept_fn=%s dropped_fn=%s escaping=%s later=%s\n",
            kept.c_str(), dropped.c_str(), kept_fn.c_str(), dropped_fn.c_str(), escaping.c_str(),
            still_dropped.c_str());
    for (const std::string& f : ListDir(dir)) fprintf(stderr, "file %s\n", f.c_str());
  }
  // The caller leaves through _exit, which does not flush stdio buffers.
  fflush(stderr);
  return ok ? 0 : 1;
}

int UnsetFilterInChild() {
  const std::string dir = MakeTempDir();
  // The child inherits the parent's environment, where the variable may be set.
  unsetenv("TF_DUMP_GRAPH_FILTER");
  Graph graph(OpRegistry::Global());
  const std::string a = tensorflow_kvu::DumpGraphToFileWithFilter("one", graph, nullptr, dir);
  const std::string b = tensorflow_kvu::DumpGraphToFileWithFilter("two", graph, nullptr, dir);
  // Two unrelated names both yield files, even though the graph has no operations.
  return a == dir + "/one.pbtxt" && b == dir + "/two.pbtxt" ? 0 : 1;
}

TEST(DumpFilterTest, FilteredDumpsFollowTheEnvironment) {
  // This style re-executes the binary instead of only forking, so the child starts with a filter
  // that has not been read yet, whatever ran earlier in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child function runs to its end inside _exit's argument, and its result becomes the exit
  // code. Zero is the only passing value.
  EXPECT_EXIT(_exit(FilteredDumpsInChild()), ::testing::ExitedWithCode(0), "");
}

TEST(DumpFilterTest, UnsetFilterDumpsEveryName) {
  // Needs a process of its own, apart from the previous test's child, since one process can hold
  // only one filter value.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(UnsetFilterInChild()), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------------------------
// DumpGraphs

TEST(GraphDumperTest, MainGraphFileCarriesNameAndPaddedSerial) {
  const std::string dir = MakeTempDir();
  ScopedEnv prefix("TF_DUMP_GRAPH_PREFIX", dir.c_str());
  auto graph = absl::make_unique<Graph>(OpRegistry::Global());
  AddConsumer(graph.get(), "B", AddSource(graph.get(), "A", DT_INT32));
  GraphOptimizationPassOptions options;
  // The option is a pointer to the owning unique_ptr, so `graph` has to outlive every call that
  // uses `options`.
  options.graph = &graph;

  struct Case {
    int serial;
    const char* file;
  };
  // The serial is padded to four digits: 7 becomes 0007, while 12345 is already longer and is
  // written whole.
  const Case cases[] = {
      {7, "save_pass_PrePlacement_0007.pbtxt"},
      {0, "save_pass_PrePlacement_0000.pbtxt"},
      {12345, "save_pass_PrePlacement_12345.pbtxt"},  // the width is a minimum
  };
  for (const Case& c : cases) {
    // The last argument appears in none of the expected file names.
    GraphDumper::DumpGraphs(options, c.serial, "save_pass_PrePlacement", "ignored");
    GraphDef parsed;
    ASSERT_TRUE(ReadTextProto(Env::Default(), dir + "/" + c.file, &parsed).ok()) << c.file;
    // The extra parentheses keep the comma between the names from splitting the macro's arguments,
    // as braces do not protect it.
    EXPECT_EQ(NodeNamesOf(parsed), (std::set<std::string>{"A", "B"}));
  }
  // One file per call, so no dump replaced another or wrote a second file.
  EXPECT_EQ(ListDir(dir).size(), 3u);
}

TEST(GraphDumperTest, PartitionFilesAreNumberedInMapOrder) {
  const std::string dir = MakeTempDir();
  ScopedEnv prefix("TF_DUMP_GRAPH_PREFIX", dir.c_str());
  std::unordered_map<std::string, std::unique_ptr<Graph>> partitions;
  for (const char* device : {"/device:CPU:0", "/device:KVU:0", "/device:KVU:1"}) {
    auto graph = absl::make_unique<Graph>(OpRegistry::Global());
    // Each partition's only node carries its device name, which lets the loop below tell which
    // partition a file came from.
    AddSource(graph.get(), absl::StrCat("node_on", device), DT_FLOAT);
    partitions[device] = std::move(graph);
  }
  GraphOptimizationPassOptions options;
  // `graph` stays unset, so the partitions are all there is to dump.
  options.partition_graphs = &partitions;

  GraphDumper::DumpGraphs(options, 3, "save_pass_PostPartitioning", "graph_optimization");

  // The first number is the serial, shared by the whole call, and the second is the partition's
  // index: serial 3 with three partitions gives 0003_0000 to 0003_0002.
  EXPECT_EQ(ListDir(dir), (std::set<std::string>{"save_pass_PostPartitioning_0003_0000.pbtxt",
                                                 "save_pass_PostPartitioning_0003_0001.pbtxt",
                                                 "save_pass_PostPartitioning_0003_0002.pbtxt"}));
  int index = 0;
  // An unordered_map has no specified order, but iterating it again unmodified repeats the same
  // one, so counting along here reproduces the indices used for the files.
  for (const auto& partition : partitions) {
    GraphDef parsed;
    const std::string file =
        absl::StrFormat("%s/save_pass_PostPartitioning_0003_%04d.pbtxt", dir, index++);
    ASSERT_TRUE(ReadTextProto(Env::Default(), file, &parsed).ok()) << file;
    EXPECT_EQ(NodeNamesOf(parsed), std::set<std::string>{absl::StrCat("node_on", partition.first)});
  }
}

TEST(GraphDumperTest, NameFromAGraphStaysInsideTheDirectory) {
  const std::string parent = MakeTempDir();
  // The dump directory sits one level down, so that a file written through ".." would appear in
  // `parent`, which the test can list.
  const std::string dir = parent + "/dumps";
  ASSERT_TRUE(Env::Default()->CreateDir(dir).ok());
  ScopedEnv prefix("TF_DUMP_GRAPH_PREFIX", dir.c_str());
  auto graph = absl::make_unique<Graph>(OpRegistry::Global());
  GraphOptimizationPassOptions options;
  options.graph = &graph;

  GraphDumper::DumpGraphs(options, 1, "../escape", "graph_optimization");
  GraphDumper::DumpGraphs(options, 2, "..", "graph_optimization");

  EXPECT_EQ(ListDir(parent), std::set<std::string>{"dumps"});
  // The name is made harmless before the serial is appended: ".." becomes "_..", then
  // "_.._0002.pbtxt". In "../escape" only the slash changes.
  EXPECT_EQ(ListDir(dir), (std::set<std::string>{".._escape_0001.pbtxt", "_.._0002.pbtxt"}));
}

TEST(GraphDumperTest, MissingDirectoryAndEmptyOptionsWriteNothing) {
  const std::string dir = MakeTempDir();
  auto graph = absl::make_unique<Graph>(OpRegistry::Global());
  std::unique_ptr<Graph> no_graph;
  {
    ScopedEnv prefix("TF_DUMP_GRAPH_PREFIX", (dir + "/absent").c_str());
    // The graph itself is valid here, so the absent directory is the only reason for nothing being
    // written.
    GraphOptimizationPassOptions options;
    options.graph = &graph;
    GraphDumper::DumpGraphs(options, 1, "x", "g");  // the directory is not created
  }
  ScopedEnv prefix("TF_DUMP_GRAPH_PREFIX", dir.c_str());
  GraphOptimizationPassOptions empty;
  GraphDumper::DumpGraphs(empty, 2, "x", "g");
  GraphOptimizationPassOptions null_graph;
  // Differs from the empty options above: the pointer is set, but the unique_ptr it points to
  // holds no graph.
  null_graph.graph = &no_graph;
  GraphDumper::DumpGraphs(null_graph, 3, "x", "g");
  // Covers all three calls. ListDir also reports subdirectories, so "absent" was not created
  // either.
  EXPECT_TRUE(ListDir(dir).empty());
}

// A link planted at a dump's name, in a directory others can write, is refused: its target
// keeps its content, and the dump says why it wrote nothing.
TEST(GraphDumperTest, DumpsRefuseALinkPlantedAtTheirName) {
  const std::string dir = MakeTempDir();
  const std::string victim = dir + "/victim";
  // The temporary stream closes at the end of the statement, so the content is on disk before any
  // dump runs.
  std::ofstream(victim) << "keep";
  // One link for each way of writing: the first and second filtered dump of "planted", the save
  // dump with serial 1, and the DOT file.
  for (const char* name :
       {"planted.pbtxt", "planted_1.pbtxt", "save_pass_Planted_0001.pbtxt", "planted.dot"}) {
    ASSERT_EQ(symlink(victim.c_str(), (dir + "/" + name).c_str()), 0) << name;
  }
  Graph graph(OpRegistry::Global());
  AddSource(&graph, "A", DT_FLOAT);
  // The message is returned in place of the path, so a caller that logs the result shows the
  // reason.
  const std::string expected_error =
      "(failed to dump Graph to '" + dir + "/planted.pbtxt': is a symbolic link)";
  EXPECT_EQ(tensorflow_kvu::DumpGraphToFileWithFilter("planted", graph, nullptr, dir),
            expected_error);
  // The refused dump still used up its number, so the second attempt moves on to the suffix _1.
  EXPECT_EQ(
      tensorflow_kvu::DumpGraphToFileWithFilter("planted", graph, nullptr, dir),
      "(failed to dump Graph to '" + dir + "/planted_1.pbtxt': is a symbolic link)");
  // The next number is a free name and is written.
  EXPECT_EQ(tensorflow_kvu::DumpGraphToFileWithFilter("planted", graph, nullptr, dir),
            dir + "/planted_2.pbtxt");
  {
    ScopedEnv prefix("TF_DUMP_GRAPH_PREFIX", dir.c_str());
    auto owned = absl::make_unique<Graph>(OpRegistry::Global());
    GraphOptimizationPassOptions options;
    options.graph = &owned;
    // Returns nothing to check, like the DOT call below, so the unchanged target file is the
    // evidence for both.
    GraphDumper::DumpGraphs(options, 1, "save_pass_Planted", "graph_optimization");
  }
  GraphToDotFile(&graph, dir + "/planted.dot", "title");
  std::ifstream in(victim);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "keep");
  GraphDef parsed;
  ASSERT_TRUE(ReadTextProto(Env::Default(), dir + "/planted_2.pbtxt", &parsed).ok());
  EXPECT_EQ(NodeNamesOf(parsed), std::set<std::string>{"A"});
}

// ---------------------------------------------------------------------------------------------
// DOT rendering

TEST(GraphToDotTest, GraphWithoutOperationsHasOnlyTheFrame) {
  // The graph still holds its source and sink nodes, and the expected text shows that these are
  // not drawn.
  Graph graph(OpRegistry::Global());
  EXPECT_EQ(GraphToDot(&graph, "title"), absl::StrCat(kDotHeader, "}\n"));
}

TEST(GraphToDotTest, NodesAndEdgesInNodeIdOrder) {
  Graph graph(OpRegistry::Global());
  Node* a = AddSource(&graph, "A", DT_FLOAT);
  Node* b = AddConsumer(&graph, "B", a);
  Node* c = nullptr;
  // Built by hand because this op has neither an input nor a T to set.
  TF_CHECK_OK(NodeBuilder("C", "KvuDumpTestUntyped").Finalize(&graph, &c));
  graph.AddControlEdge(a, c);
  // Removed ids are skipped.
  Node* gone = AddSource(&graph, "Gone", DT_INT32);
  graph.RemoveNode(gone);

  // Each node's line is followed by its incoming edges, so A -> B comes after B's line and A -> C
  // after C's. Data edges are black (#000000) and control edges red (#ff0000).
  const std::string expected =
      absl::StrCat(kDotHeader, NodeLine(a, "float<br/>"), NodeLine(b, "float<br/>"), DotId(a),
                   " -> ", DotId(b), " [color=\"#000000\"]\n", NodeLine(c, ""), DotId(a), " -> ",
                   DotId(c), " [color=\"#ff0000\"]\n", "}\n");
  EXPECT_EQ(GraphToDot(&graph, "title"), expected);
}

TEST(GraphToDotTest, PbTextRoundTripDrawsTheSameGraph) {
  const std::string dir = MakeTempDir();
  Graph graph(OpRegistry::Global());
  AddConsumer(&graph, "B", AddSource(&graph, "A", DT_INT64));
  // The ops in this file must be registered, because turning the text back into a graph looks each
  // one up by name.
  GraphToPbTextFile(&graph, dir + "/g.pbtxt");
  GraphDef parsed;
  ASSERT_TRUE(ReadTextProto(Env::Default(), dir + "/g.pbtxt", &parsed).ok());
  EXPECT_EQ(NodeNamesOf(parsed), (std::set<std::string>{"A", "B"}));

  ::testing::internal::CaptureStdout();
  // Failures are reported on stdout, so empty captured output means that both reading and
  // conversion succeeded.
  PbTextFileToDotFile(dir + "/g.pbtxt", dir + "/g.dot", "title");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  const std::string dot = ReadFile(dir + "/g.dot");
  EXPECT_TRUE(absl::StartsWith(dot, kDotHeader));
  // The graph is rebuilt from text and its nodes have new addresses, so only parts of the output
  // without ids can be compared. The last ">" closes the label.
  EXPECT_TRUE(absl::StrContains(dot, "<b>KvuDumpTestSource</b><br/>A<br/>int64<br/>>")) << dot;
  EXPECT_TRUE(absl::StrContains(dot, "<b>KvuDumpTestConsumer</b><br/>B<br/>int64<br/>>"));
  EXPECT_TRUE(absl::StrContains(dot, " [color=\"#000000\"]\n"));

  // The file helpers truncate what was there before.
  Graph empty(OpRegistry::Global());
  // The new text is shorter than the old, so any remainder of the previous content would show in
  // the comparison.
  GraphToDotFile(&empty, dir + "/g.dot", "title");
  EXPECT_EQ(ReadFile(dir + "/g.dot"), absl::StrCat(kDotHeader, "}\n"));
}

TEST(GraphToDotTest, UnreadableInputsPrintTheirMessageAndWriteNothing) {
  const std::string dir = MakeTempDir();
  {
    // The inner scope closes the stream, so the text is complete before it is read back.
    std::ofstream unknown_op(dir + "/unknown.pbtxt");
    unknown_op << "node { name: \"X\" op: \"NoSuchOpAnywhere\" }\n";
  }
  struct Case {
    std::string input;
    const char* message;
  };
  // The two rows fail at different stages: the first has no file to parse, while the second is
  // valid text whose op is not in the registry.
  const Case cases[] = {
      {dir + "/missing.pbtxt", "Can't read protobuf graph"},
      {dir + "/unknown.pbtxt", "Can't convert graphdef to graph"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    PbTextFileToDotFile(c.input, dir + "/out.dot", "t");
    // The comparison is exact, so the message ends without a newline.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.message);
    EXPECT_EQ(ListDir(dir).count("out.dot"), 0u);
  }
  // An unopenable output path is silently skipped.
  Graph graph(OpRegistry::Global());
  GraphToDotFile(&graph, dir + "/absent/out.dot", "t");
  GraphToPbTextFile(&graph, dir + "/absent/out.pbtxt");
  // Only the input made by this test remains: no output file and no "absent" directory.
  EXPECT_EQ(ListDir(dir), std::set<std::string>{"unknown.pbtxt"});
}

// ---------------------------------------------------------------------------------------------
// Save passes

int SerialCounter() {
  // The lock covers only this read, so the value is exact only while no other thread runs a save
  // pass.
  std::lock_guard<std::mutex> lock(GraphDumper::s_serial_counter_mutex);
  return GraphDumper::s_serial_counter;
}

TEST(KaveroSavePassTest, DumpLevelParsesLikeStrtoul) {
  struct Case {
    const char* value;  // null: unset
    unsigned level;
  };
  // Parsing stops at the first character that is not a digit, so "3x" gives 3. Text without
  // leading digits gives 0, the same as an unset variable.
  const Case cases[] = {
      {nullptr, 0},      {"0", 0}, {"1", 1},  {"2", 2},  {"17", 17},
      {"abc", 0},        {"", 0},  {"3x", 3}, {" 2", 2},  // strtoul skips blanks
      {"4294967297", 1},                                  // only the low 32 bits count
  };
  for (const Case& c : cases) {
    ScopedEnv level("KVR_TF_GRAPH_DUMP", c.value);
    EXPECT_EQ(KaveroSavePass::GraphDumpLevel(), c.level) << (c.value ? c.value : "(unset)");
  }
}

TEST(KaveroSavePassTest, EachGroupingSavesFromItsLevel) {
  // Built once, before any level is set: the changing answers below show that SaveEnabled reads
  // the variable on each call.
  const KaveroSavePassPrePlacement pre;
  const KaveroSavePassPostPlacement post;
  const KaveroSavePassPostRewriteForExec rewrite;
  const KaveroSavePassPostPartitioning partitioning;
  struct Case {
    const char* level;
    bool before_partitioning;
    bool partitions;
  };
  // Level 1 saves only the partitioned graphs, and from level 2 the three earlier groupings are
  // saved as well. "junk" counts as 0.
  const Case cases[] = {
      {nullptr, false, false}, {"0", false, false}, {"junk", false, false},
      {"1", false, true},      {"2", true, true},   {"9", true, true},
  };
  for (const Case& c : cases) {
    ScopedEnv level("KVR_TF_GRAPH_DUMP", c.level);
    const char* shown = c.level ? c.level : "(unset)";
    EXPECT_EQ(pre.SaveEnabled(), c.before_partitioning) << shown;
    EXPECT_EQ(post.SaveEnabled(), c.before_partitioning) << shown;
    EXPECT_EQ(rewrite.SaveEnabled(), c.before_partitioning) << shown;
    EXPECT_EQ(partitioning.SaveEnabled(), c.partitions) << shown;
  }
}

TEST(KaveroSavePassTest, RunTakesTheNextSerialOnlyWhenSaving) {
  const std::string dir = MakeTempDir();
  ScopedEnv prefix("TF_DUMP_GRAPH_PREFIX", dir.c_str());
  auto graph = absl::make_unique<Graph>(OpRegistry::Global());
  AddSource(graph.get(), "A", DT_FLOAT);
  GraphOptimizationPassOptions options;
  options.graph = &graph;
  KaveroSavePassPostPlacement pass;

  {
    // One below what this pass needs, so it must neither take a serial nor write a file.
    ScopedEnv level("KVR_TF_GRAPH_DUMP", "1");
    const int before = SerialCounter();
    EXPECT_STATUS_OK(pass.Run(options));
    EXPECT_EQ(SerialCounter(), before);
    EXPECT_TRUE(ListDir(dir).empty());
  }
  ScopedEnv level("KVR_TF_GRAPH_DUMP", "2");
  // The counter holds the next serial to hand out, so the file carries this value and the counter
  // ends one higher. Earlier tests in the process may already have moved it.
  const int serial = SerialCounter();
  EXPECT_STATUS_OK(pass.Run(options));
  EXPECT_EQ(SerialCounter(), serial + 1);
  EXPECT_EQ(ListDir(dir),
            std::set<std::string>{absl::StrFormat("save_pass_PostPlacement_%04d.pbtxt", serial)});

  // A directory that cannot be written still leaves the optimization unharmed.
  ScopedEnv bad_prefix("TF_DUMP_GRAPH_PREFIX", (dir + "/absent").c_str());
  // Saving is still enabled, so the pass does try to dump. The failure must not reach the returned
  // status.
  EXPECT_STATUS_OK(pass.Run(options));
}

TEST(KaveroSavePassTest, ConcurrentSavesNeverShareASerial) {
  const std::string dir = MakeTempDir();
  ScopedEnv prefix("TF_DUMP_GRAPH_PREFIX", dir.c_str());
  // Both variables are set before the threads start, because changing the environment while other
  // threads read it is a data race.
  ScopedEnv level("KVR_TF_GRAPH_DUMP", "2");
  constexpr int kThreads = 4;
  constexpr int kSavesPerThread = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      // Every thread has its own graph, options and pass, which leaves the process-wide serial
      // counter as the state they compete for.
      auto graph = absl::make_unique<Graph>(OpRegistry::Global());
      GraphOptimizationPassOptions options;
      options.graph = &graph;
      KaveroSavePassPrePlacement pass;
      for (int i = 0; i < kSavesPerThread; ++i) TF_CHECK_OK(pass.Run(options));
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 4 threads with 25 saves each must leave 100 files. Two saves with the same serial would use
  // the same file name and lower the count.
  EXPECT_EQ(ListDir(dir).size(), static_cast<size_t>(kThreads * kSavesPerThread));
}

TEST(KaveroSavePassTest, RegisteredAtPhase999OfEachGrouping) {
  struct Case {
    OptimizationPassRegistry::Grouping grouping;
    const char* name;
  };
  const Case cases[] = {
      {OptimizationPassRegistry::PRE_PLACEMENT, "KaveroSavePassPrePlacement"},
      {OptimizationPassRegistry::POST_PLACEMENT, "KaveroSavePassPostPlacement"},
      {OptimizationPassRegistry::POST_REWRITE_FOR_EXEC, "KaveroSavePassPostRewriteForExec"},
      {OptimizationPassRegistry::POST_PARTITIONING, "KaveroSavePassPostPartitioning"},
  };
  // Maps a grouping to its phases, and each phase number to the list of passes registered there.
  const auto& groups = OptimizationPassRegistry::Global()->groups();
  for (const Case& c : cases) {
    auto group = groups.find(c.grouping);
    ASSERT_NE(group, groups.end()) << c.name;
    auto phase = group->second.find(999);
    ASSERT_NE(phase, group->second.end()) << c.name;
    int found = 0;
    // Each comparison adds 0 or 1. The total must be exactly 1, since 0 means the pass is not
    // registered and 2 that it would run twice.
    for (const auto& pass : phase->second) found += pass->name() == c.name;
    EXPECT_EQ(found, 1) << c.name;
  }
}

}  // namespace
}  // namespace tensorflow
