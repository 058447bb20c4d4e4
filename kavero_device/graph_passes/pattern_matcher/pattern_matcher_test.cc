// Finding matches (alternatives, pattern inputs, devices, processed roots, loop frames) and the
// matcher's run: the selection file and its log, the switches, the edge check after a rewriter.
#include "kavero_device/graph_passes/pattern_matcher/pattern_matcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/graph_passes/pattern_matcher/loop_fixtures_testing.h"
#include "kavero_device/graph_passes/pattern_matcher/pattern_matcher_testing.h"
#include "kavero_device/graph_passes/testing/pass_testing.h"
#include "kavero_device/util/scoped_env_testing.h"
#include "tensorflow/core/platform/env.h"

namespace tensorflow_kvu {
namespace {

using testing::FloatOp;
using testing::GraphFromText;
using testing::kCpu;
using testing::kKvu;
using testing::NodesByName;
using testing::Placeholder;
using testing::ScopedTempDir;

const std::string kConst =
    "node { name: 'c' op: 'Const' attr { key: 'dtype' value { type: DT_FLOAT } }"
    " attr { key: 'value' value { tensor { dtype: DT_FLOAT tensor_shape {} float_val: 2 } } } }\n";

struct MatchRow {
  std::string what;
  std::string graph;
  std::function<Pattern()> pattern;
  std::string expected_root;  // empty: no match
  std::vector<std::string> processed = {};
  std::string expected_binding = "";  // "name=node", checked when given
};

Pattern CommutativeMul(bool commutative) {
  PatternNode mul("m", "Mul", {"x", "c"});
  if (commutative) mul.SetCommutative();
  return Pattern({mul, PatternNode("c", "Const", {})});
}

Pattern SharedInput() {
  return Pattern({PatternNode("s", "AddV2", {"x", "n"}), PatternNode("n", "Neg", {"x"})});
}

Pattern BranchDown() {
  return Pattern({PatternNode("n", "Neg", {"x"}).SetBranchDown(), PatternNode("e", "Exp", {"n"})});
}

TEST(MatchWithPatternTest, Table) {
  const std::vector<MatchRow> rows = {
      {"commutative swap",
       Placeholder("a") + kConst + FloatOp("m", "Mul", {"c", "a"}),
       [] { return CommutativeMul(true); },
       "m",
       {},
       "x=a"},
      {"no swap without the mark", Placeholder("a") + kConst + FloatOp("m", "Mul", {"c", "a"}),
       [] { return CommutativeMul(false); }, ""},
      {"pattern input, one producer",
       Placeholder("a") + FloatOp("n", "Neg", {"a"}) + FloatOp("s", "AddV2", {"a", "n"}),
       SharedInput, "s"},
      {"pattern input, two producers",
       Placeholder("a") + Placeholder("b") + FloatOp("n", "Neg", {"b"}) +
           FloatOp("s", "AddV2", {"a", "n"}),
       SharedInput, ""},
      {"branch-down finds the consumer",
       Placeholder("a") + FloatOp("n", "Neg", {"a"}) + FloatOp("l", "Log", {"n"}) +
           FloatOp("e", "Exp", {"n"}),
       BranchDown,
       "n",
       {},
       "e=e"},
      {"branch-down without the consumer",
       Placeholder("a") + FloatOp("n", "Neg", {"a"}) + FloatOp("l", "Log", {"n"}), BranchDown, ""},
      {"node on another device", Placeholder("a") + FloatOp("n", "Neg", {"a"}, kCpu),
       [] { return Pattern({PatternNode("n", "Neg", {"x"})}); }, ""},
      {"node on the device", Placeholder("a") + FloatOp("n", "Neg", {"a"}, kKvu),
       [] { return Pattern({PatternNode("n", "Neg", {"x"})}); }, "n"},
      {"root op *", Placeholder("a") + FloatOp("n", "Neg", {"a"}),
       [] { return Pattern({PatternNode("n", "*", {"x"})}); }, ""},
      {"processed root",
       Placeholder("a") + FloatOp("n", "Neg", {"a"}),
       [] { return Pattern({PatternNode("n", "Neg", {"x"})}); },
       "",
       {"n/"}},
      {"processed root, next candidate",
       Placeholder("a") + FloatOp("n", "Neg", {"a"}) + FloatOp("n2", "Neg", {"n"}),
       [] { return Pattern({PatternNode("n", "Neg", {"x"})}); },
       "n2",
       {"n/"}},
      {"port mismatch", Placeholder("a") + FloatOp("n", "Neg", {"a"}) + FloatOp("e", "Exp", {"n"}),
       [] {
         return Pattern({PatternNode("e", "Exp", {"n:1"}), PatternNode("n", "Neg", {"x"})});
       },
       ""},
      {"forward-only refuses a gradient", Placeholder("a") + FloatOp("gradients/n", "Neg", {"a"}),
       [] { return Pattern({PatternNode("n", "Neg", {"x"}).SetFwdOnly()}); }, ""},
  };
  for (const MatchRow& row : rows) {
    SCOPED_TRACE(row.what);
    auto graph = GraphFromText(row.graph);
    const Pattern pattern = row.pattern();
    ASSERT_TRUE(pattern.status().ok()) << pattern.status();
    absl::flat_hash_set<std::string> processed(row.processed.begin(), row.processed.end());
    PatternMatch match;
    ASSERT_TRUE(
        PatternMatcher::MatchWithPattern(pattern, graph.get(), match, processed, kKvu).ok());
    if (row.expected_root.empty()) {
      EXPECT_EQ(match.root_key, "");
      continue;
    }
    EXPECT_EQ(match.root_key, row.expected_root + "/");
    EXPECT_EQ(match.nodes.size(), pattern.names().size());
    EXPECT_TRUE(match.frame_stack.empty());
    if (!row.expected_binding.empty()) {
      const size_t eq = row.expected_binding.find('=');
      EXPECT_EQ(match.nodes.at(row.expected_binding.substr(0, eq))->name(),
                row.expected_binding.substr(eq + 1));
    }
  }
}

TEST(MatchWithPatternTest, Errors) {
  auto graph =
      GraphFromText(Placeholder("a") + FloatOp("e", "Exp", {"a"}) + FloatOp("n", "Neg", {"e"}));
  PatternMatch match;
  const Pattern too_many({PatternNode("n", "Neg", {"y"}), PatternNode("y", "*", {"p", "q"})});
  const tensorflow::Status status =
      PatternMatcher::MatchWithPattern(too_many, graph.get(), match, {}, kKvu);
  EXPECT_EQ(status.code(), tensorflow::error::INVALID_ARGUMENT) << status;
  EXPECT_NE(status.error_message().find("input_edge"), std::string::npos) << status;

  const Pattern faulty({PatternNode("n", "Neg", {"x:3"})});
  EXPECT_EQ(PatternMatcher::MatchWithPattern(faulty, graph.get(), match, {}, kKvu),
            faulty.status());
}

TEST(MatchWithPatternTest, FrameStackInTwoNestedLoops) {
  const std::string inner = testing::WhileLoop(
      "outer/inner", "outer/Identity", FloatOp("outer/inner/neg", "Neg", {"outer/inner/Identity"}),
      "outer/inner/neg");
  auto graph = GraphFromText(Placeholder("x") + FloatOp("top", "Exp", {"x"}) +
                             testing::WhileLoop("outer", "x", inner, "outer/inner/Exit"));
  auto nodes = NodesByName(*graph);
  PatternMatch match;
  ASSERT_TRUE(PatternMatcher::MatchWithPattern(Pattern({PatternNode("n", "Neg", {"x"})}),
                                               graph.get(), match, {}, kKvu)
                  .ok());
  ASSERT_EQ(match.root_key, "outer/inner/neg/");
  EXPECT_EQ(match.frame_stack,
            (std::vector<tensorflow::Node*>{nodes["outer/inner/Enter"], nodes["outer/Enter"],
                                            graph->source_node()}));
  PatternMatch outside;
  ASSERT_TRUE(PatternMatcher::MatchWithPattern(Pattern({PatternNode("e", "Exp", {"x"})}),
                                               graph.get(), outside, {}, kKvu)
                  .ok());
  EXPECT_EQ(outside.root_key, "top/");
  EXPECT_TRUE(outside.frame_stack.empty());
}

// --- The run --------------------------------------------------------------------------------

// Offered every match of Neg(x) (or of another op); records the roots and changes nothing.
class CountingRewriter : public PatternRewriter {
 public:
  explicit CountingRewriter(std::string op) : pattern_({PatternNode("n", op, {"x"})}) {}
  tensorflow::Status Rewrite(PatternMatch& match, const std::string&, const std::string&) override {
    roots.push_back(match.root_key);
    return tensorflow::Status::OK();
  }
  const Pattern& pattern() const override { return pattern_; }
  std::vector<std::string> roots;

 private:
  Pattern pattern_;
};

std::vector<PatternMatcher::PatternRewriterWithName> FourRewriters() {
  std::vector<PatternMatcher::PatternRewriterWithName> list;
  for (const char* name : {"Alpha", "Beta", "Gamma", "Delta"}) {
    list.push_back({std::make_unique<CountingRewriter>("NoSuchOp"), name});
  }
  return list;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

const char kLog[] = "TF_REWRITERS_CONFIG_FILE_stage.log";

struct SelectionRow {
  std::string what;
  std::string file;  // absent when "<none>"
  std::vector<unsigned int> ids;
  std::string log;
  bool stderr_pointer;
};

TEST(RewriterSelectionTest, Table) {
  const std::string long_line(1100, 'B');
  const std::vector<SelectionRow> rows = {
      {"the example",
       "Gamma\n# comment\n  Alpha  # first\nBeta\nZeta\n",
       {2, 0, 1},
       "Sequence of rewriters executed:\n"
       "Gamma     : moved, was between Beta and Delta\n"
       "Alpha\n"
       "Beta\n"
       "\n"
       "List of skipped rewriters:\n"
       "Delta\n"
       "\n"
       "ERRORS:\n"
       "Requested rewriter does not exist: Zeta\n",
       true},
      {"empty file",
       "",
       {},
       "Sequence of rewriters executed:\n\nList of skipped rewriters:\nAlpha\nBeta\nDelta\nGamma\n",
       false},
      {"repeated name",
       "Alpha\nBeta\nGamma\nDelta\nBeta\n",
       {0, 1, 2, 3, 1},
       "Sequence of rewriters executed:\nAlpha\nBeta\nGamma\nDelta\n"
       "Beta     : moved, was between Alpha and Gamma\n"
       "\nList of repeated rewriters:\nBeta x 2\n",
       false},
      {"only the last",
       "Delta\n",
       {3},
       "Sequence of rewriters executed:\nDelta     : moved, was between Gamma and [None]\n"
       "\nList of skipped rewriters:\nAlpha\nBeta\nGamma\n",
       false},
      // Ignored whole and reported; the lines after it still count.
      {"a line over 1023 characters",
       "Alpha\n" + long_line + "\nGamma\n",
       {0, 2},
       "Sequence of rewriters executed:\nAlpha\n"
       "Gamma     : moved, was between Beta and Delta\n"
       "\nList of skipped rewriters:\nBeta\nDelta\n"
       "\nERRORS:\nLine longer than 1023 characters ignored: sel_stage:2\n",
       true},
      {"a name followed by blanks up to 1024 characters, the last line",
       "Gamma\nAlpha" + std::string(1019, ' '),
       {2},
       "Sequence of rewriters executed:\nGamma     : moved, was between Beta and Delta\n"
       "\nList of skipped rewriters:\nAlpha\nBeta\nDelta\n"
       "\nERRORS:\nLine longer than 1023 characters ignored: sel_stage:2\n",
       true},
      {"a line of exactly 1023 characters",
       "Alpha" + std::string(1018, ' ') + "\nBeta\n",
       {0, 1},
       "Sequence of rewriters executed:\nAlpha\nBeta\n"
       "\nList of skipped rewriters:\nDelta\nGamma\n",
       false},
      {"a last line of exactly 1023 characters without a newline",
       "Alpha\nBeta" + std::string(1019, ' '),
       {0, 1},
       "Sequence of rewriters executed:\nAlpha\nBeta\n"
       "\nList of skipped rewriters:\nDelta\nGamma\n",
       false},
      {"missing file",
       "<none>",
       {0, 1, 2, 3},
       "Sequence of rewriters executed:\nAlpha\nBeta\nGamma\nDelta\n"
       "\nERRORS:\nError opening config file: sel_stage\n",
       true},
  };
  for (const SelectionRow& row : rows) {
    SCOPED_TRACE(row.what);
    testing::ScopedEnv env("TF_REWRITERS_CONFIG_FILE", "sel");
    tensorflow::Env::Default()->DeleteFile("sel_stage").IgnoreError();
    if (row.file != "<none>") WriteFile("sel_stage", row.file);
    PatternMatcher matcher("stage", FourRewriters(), false, true);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(matcher.GetActiveRewritersIds(), row.ids);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ReadFile(kLog), row.log);
    EXPECT_EQ(err.find("Errors while processing rewriters config file. See log file "
                       "TF_REWRITERS_CONFIG_FILE_stage.log") != std::string::npos,
              row.stderr_pointer)
        << err;
  }
}

// Files that open but cannot be read select every rewriter once, as a missing one does, and say
// why; a name that cannot be opened at all is reported as a missing file is.
TEST(RewriterSelectionTest, UnreadableFilesSelectEveryRewriterAndAreReported) {
  const std::string all = "Sequence of rewriters executed:\nAlpha\nBeta\nGamma\nDelta\n\nERRORS:\n";
  struct Row {
    std::string what;
    std::function<void()> make;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"a directory", [] { ASSERT_EQ(mkdir("sel_stage", 0755), 0); },
       "Error reading config file: sel_stage: Is a directory\n"},
      // Reading the first page of a process's memory fails.
      {"a read that fails", [] { ASSERT_EQ(symlink("/proc/self/mem", "sel_stage"), 0); },
       "Error reading config file: sel_stage: Input/output error\n"},
      {"a link to itself", [] { ASSERT_EQ(symlink("sel_stage", "sel_stage"), 0); },
       "Error opening config file: sel_stage\n"},
      // Neither is read for ever or waited on.
      {"a link to an endless device", [] { ASSERT_EQ(symlink("/dev/zero", "sel_stage"), 0); },
       "Error reading config file: sel_stage: Not a regular file\n"},
      {"a FIFO without a writer", [] { ASSERT_EQ(mkfifo("sel_stage", 0600), 0); },
       "Error reading config file: sel_stage: Not a regular file\n"},
  };
  // A reader that waits or reads for ever fails the test instead of hanging it.
  std::promise<void> finished;
  std::thread watchdog([done = finished.get_future()]() {
    if (done.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) {
      std::fprintf(stderr, "Reading a rewriter selection did not end within 60 s\n");
      std::_Exit(1);
    }
  });
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    testing::ScopedEnv env("TF_REWRITERS_CONFIG_FILE", "sel");
    unlink("sel_stage");
    rmdir("sel_stage");
    row.make();
    PatternMatcher matcher("stage", FourRewriters(), false, true);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(matcher.GetActiveRewritersIds(), (std::vector<unsigned int>{0, 1, 2, 3}));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ReadFile(kLog), all + row.error);
    EXPECT_NE(err.find("Errors while processing rewriters config file. See log file "
                       "TF_REWRITERS_CONFIG_FILE_stage.log"),
              std::string::npos)
        << err;
    unlink("sel_stage");
    rmdir("sel_stage");
  }
  finished.set_value();
  watchdog.join();
}

// Without a log to point to, the problems themselves go to stderr.
TEST(RewriterSelectionTest, ProblemsGoToStderrWhenTheLogCannotBeWritten) {
  unlink(kLog);
  ASSERT_EQ(mkdir(kLog, 0755), 0);
  testing::ScopedEnv env("TF_REWRITERS_CONFIG_FILE", "sel");
  WriteFile("sel_stage", "Alpha\nZeta\n");
  PatternMatcher matcher("stage", FourRewriters(), false, true);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(matcher.GetActiveRewritersIds(), (std::vector<unsigned int>{0}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error creating TF_REWRITERS_CONFIG_FILE_stage.log file: Is a directory\n"
            "Errors while processing rewriters config file:\n"
            "Requested rewriter does not exist: Zeta\n");
  rmdir(kLog);
}

// Records, for each match, whether "Later" runs after it in the run's sequence.
class ScheduleRewriter : public PatternRewriter {
 public:
  ScheduleRewriter() : pattern_({PatternNode("n", "Neg", {"x"})}) {}
  tensorflow::Status Rewrite(PatternMatch& match, const std::string&, const std::string&) override {
    seen.push_back(RunsLater(match, {"Later"}));
    seen_in_order.push_back(RunsLater(match, {"Later", "Last"}));
    return tensorflow::Status::OK();
  }
  const Pattern& pattern() const override { return pattern_; }
  std::vector<bool> seen;
  std::vector<bool> seen_in_order;

 private:
  Pattern pattern_;
};

TEST(PatternMatcherRunTest, ARewriteSeesWhatRunsAfterIt) {
  struct Row {
    std::string file;  // "<none>": no selection
    std::vector<bool> later;
    std::vector<bool> in_order;
  };
  const std::vector<Row> rows = {
      {"<none>", {true}, {true}},
      {"Probe\n", {false}, {false}},
      {"Later\nProbe\n", {false}, {false}},
      {"Probe\nLast\nLater\n", {true}, {false}},
      {"Probe\nLater\nProbe\nLast\n", {true, false}, {true, false}},
  };
  auto graph = GraphFromText(Placeholder("a") + FloatOp("n1", "Neg", {"a"}));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    auto* probe = new ScheduleRewriter();
    std::vector<PatternMatcher::PatternRewriterWithName> list;
    list.push_back({std::unique_ptr<PatternRewriter>(probe), "Probe"});
    list.push_back({std::make_unique<CountingRewriter>("NoSuchOp"), "Later"});
    list.push_back({std::make_unique<CountingRewriter>("NoSuchOp"), "Last"});
    testing::ScopedEnv env("TF_REWRITERS_CONFIG_FILE", row.file == "<none>" ? nullptr : "sel");
    if (row.file != "<none>") WriteFile("sel_stage", row.file);
    PatternMatcher matcher("stage", std::move(list), false, true);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(matcher.Run(graph.get(), kKvu, kCpu).ok());
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(probe->seen, row.later);
    EXPECT_EQ(probe->seen_in_order, row.in_order);
  }
  PatternMatch outside_a_run;
  EXPECT_FALSE(RunsLater(outside_a_run, {"Later"}));
}

TEST(RewriterSelectionTest, FoundByNameWithInnerBlank) {
  std::vector<PatternMatcher::PatternRewriterWithName> list;
  list.push_back({std::make_unique<CountingRewriter>("NoSuchOp"), "Foo Bar"});
  testing::ScopedEnv env("TF_REWRITERS_CONFIG_FILE", "sel");
  WriteFile("sel_s2", "  Foo Bar  # comment\n");
  PatternMatcher matcher("s2", std::move(list), false, true);
  EXPECT_EQ(matcher.GetActiveRewritersIds(), (std::vector<unsigned int>{0}));
}

TEST(RewriterSelectionTest, WithoutTheVariableNoFileIsTouched) {
  unlink(kLog);
  testing::ScopedEnv env("TF_REWRITERS_CONFIG_FILE", nullptr);
  PatternMatcher matcher("stage", FourRewriters(), false, true);
  EXPECT_EQ(matcher.GetActiveRewritersIds(), (std::vector<unsigned int>{0, 1, 2, 3}));
  EXPECT_FALSE(tensorflow::Env::Default()->FileExists(kLog).ok());
}

// What is planted at the log's name in the working directory is refused, named on stderr, and
// left as it is; the selection still holds.
TEST(RewriterSelectionTest, LogRefusesWhatIsPlantedAtItsName) {
  struct Row {
    const char* what;
    std::function<void()> plant;
    const char* refusal;
  };
  const std::vector<Row> rows = {
      {"link", [] { ASSERT_EQ(symlink("victim", kLog), 0); }, "is a symbolic link"},
      {"hard link", [] { ASSERT_EQ(link("victim", kLog), 0); }, "has another name (a hard link)"},
      {"FIFO", [] { ASSERT_EQ(mkfifo(kLog, 0666), 0); }, "is not a regular file"},
      {"file of another user",
       [] {
         WriteFile(kLog, "theirs\n");
         ASSERT_EQ(chown(kLog, 65534, 65534), 0);
       },
       "belongs to another user"},
  };
  ASSERT_EQ(geteuid(), 0u)
      << "the suite runs as the superuser: only it can make the file of another user "
         "these rows plant";
  alarm(60);  // an open that waited on the FIFO would end the test instead of hanging it
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    unlink(kLog);
    WriteFile("victim", "precious\n");
    row.plant();
    testing::ScopedEnv env("TF_REWRITERS_CONFIG_FILE", "sel");
    WriteFile("sel_stage", "Alpha\n");
    PatternMatcher matcher("stage", FourRewriters(), false, true);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(matcher.GetActiveRewritersIds(), (std::vector<unsigned int>{0}));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  std::string("Error creating TF_REWRITERS_CONFIG_FILE_stage.log file: ") +
                  row.refusal),
              std::string::npos);
    EXPECT_EQ(ReadFile("victim"), "precious\n");
    unlink(kLog);
    unlink("victim");
  }
  alarm(0);
}

TEST(PatternMatcherRunTest, RunsTheSelectionEachUntilNoRootIsLeft) {
  auto graph =
      GraphFromText(Placeholder("a") + FloatOp("n1", "Neg", {"a"}) + FloatOp("n2", "Neg", {"n1"}));
  auto* counter = new CountingRewriter("Neg");
  std::vector<PatternMatcher::PatternRewriterWithName> list;
  list.push_back({std::unique_ptr<PatternRewriter>(counter), "Counter"});
  testing::ScopedEnv env("TF_REWRITERS_CONFIG_FILE", "sel");
  WriteFile("sel_stage", "Counter\nCounter\n");
  PatternMatcher matcher("stage", std::move(list), false, true);
  ASSERT_TRUE(matcher.Run(graph.get(), kKvu, kCpu).ok());
  EXPECT_EQ(counter->roots, (std::vector<std::string>{"n1/", "n2/", "n1/", "n2/"}));
}

TEST(PatternMatcherRunTest, FaultyPatternFailsTheRunOnlyWhenSelected) {
  std::vector<PatternMatcher::PatternRewriterWithName> list;
  list.push_back({std::make_unique<testing::TestRewriter>(
                      Pattern({PatternNode("n", "Neg", {"x:1"})}), Rewriter({}, {})),
                  "Faulty"});
  PatternMatcher matcher("stage", std::move(list), false, true);
  auto graph = GraphFromText(Placeholder("a"));
  EXPECT_EQ(matcher.Run(graph.get(), kKvu, kCpu).code(), tensorflow::error::INTERNAL);
  testing::ScopedEnv env("TF_REWRITERS_CONFIG_FILE", "sel");
  WriteFile("sel_stage", "");
  EXPECT_TRUE(matcher.Run(graph.get(), kKvu, kCpu).ok());
}

// Exp(Sqrt(x)) roots; the rewrite of one moves the input of an earlier Exp onto its Sqrt, which
// makes that earlier candidate, refused before, a match: the run must come back to it.
class RewireRewriter : public PatternRewriter {
 public:
  explicit RewireRewriter(bool journalled)
      : journalled_(journalled),
        pattern_({PatternNode("r", "Exp", {"s"}), PatternNode("s", "Sqrt", {"x"})}) {}
  tensorflow::Status Rewrite(PatternMatch& match, const std::string&, const std::string&) override {
    roots.push_back(match.root_key);
    tensorflow::Graph* graph = match.graph;
    for (tensorflow::Node* node : graph->op_nodes()) {
      if (node->name() != "e1") continue;
      const tensorflow::Edge* in = nullptr;
      TF_RETURN_IF_ERROR(node->input_edge(0, &in));
      if (in->src()->type_string() == "Sqrt") break;
      if (journalled_) Rewriter::StashRemovedEdge(match, in);
      graph->RemoveEdge(in);
      const tensorflow::Edge* added = graph->AddEdge(match.nodes.at("s"), 0, node, 0);
      if (journalled_) Rewriter::StashAddedEdge(match, added);
    }
    return tensorflow::Status::OK();
  }
  const Pattern& pattern() const override { return pattern_; }
  std::vector<std::string> roots;

 private:
  bool journalled_;
  Pattern pattern_;
};

TEST(PatternMatcherRunTest, ComesBackToACandidateARewriteMadeMatch) {
  for (bool journalled : {true, false}) {
    SCOPED_TRACE(journalled ? "journalled" : "direct edit");
    auto graph =
        GraphFromText(Placeholder("a") + FloatOp("n", "Neg", {"a"}) + FloatOp("e1", "Exp", {"n"}) +
                      FloatOp("s", "Sqrt", {"a"}) + FloatOp("e2", "Exp", {"s"}));
    auto* rewriter = new RewireRewriter(journalled);
    PatternMatcher matcher(
        "stage", testing::OneRewriter(std::unique_ptr<PatternRewriter>(rewriter)), false, true);
    ASSERT_TRUE(matcher.Run(graph.get(), kKvu, kCpu).ok());
    EXPECT_EQ(rewriter->roots, (std::vector<std::string>{"e2/", "e1/"}));
  }
}

// Refuses the first root it is offered.
class PickyRewriter : public ConditionalPatternRewriter {
 public:
  PickyRewriter()
      : ConditionalPatternRewriter(
            Pattern({PatternNode("n", "Neg", {"x"})}),
            Rewriter({RewriterNode("e", "Exp", {"x"}).CopyAttrFrom("T", "n", "")}, {"n=e"})) {}
  bool CheckCondition(PatternMatch& match) override {
    offered.push_back(match.root_key);
    return offered.size() > 1;
  }
  std::vector<std::string> offered;
};

TEST(PatternMatcherRunTest, RefusedRootIsNotOfferedAgain) {
  auto graph = GraphFromText(Placeholder("a") + FloatOp("n1", "Neg", {"a"}) +
                             FloatOp("n2", "Neg", {"n1"}) + FloatOp("o", "Identity", {"n2"}));
  auto* rewriter = new PickyRewriter;
  PatternMatcher matcher("stage", testing::OneRewriter(std::unique_ptr<PatternRewriter>(rewriter)),
                         false, true);
  ASSERT_TRUE(matcher.Run(graph.get(), kCpu, kCpu).ok());
  EXPECT_EQ(rewriter->offered, (std::vector<std::string>{"n1/", "n2/"}));
  auto nodes = NodesByName(*graph);
  EXPECT_EQ(nodes.count("n1"), 1u);
  EXPECT_EQ(nodes.count("n2/e"), 1u);
}

// A rewriter whose result matches its own pattern rewrites each original root once and stops.
TEST(PatternMatcherRunTest, OwnResultsAreNotOfferedAgain) {
  auto graph = GraphFromText(Placeholder("a") + FloatOp("n1", "Neg", {"a"}) +
                             FloatOp("n2", "Neg", {"n1"}) + FloatOp("o", "Identity", {"n2"}));
  std::vector<PatternMatcher::PatternRewriterWithName> list;
  list.push_back(
      {std::make_unique<testing::TestRewriter>(
           Pattern({PatternNode("n", "Neg", {"x"})}),
           Rewriter({RewriterNode("again", "Neg", {"x"}).CopyAttrFrom("T", "n", "")}, {"n=again"})),
       "Again"});
  PatternMatcher matcher("stage", std::move(list), false, true);
  ASSERT_TRUE(matcher.Run(graph.get(), kCpu, kCpu).ok());
  auto nodes = NodesByName(*graph);
  EXPECT_EQ(nodes.count("n1/again"), 1u);
  EXPECT_EQ(nodes.count("n2/again"), 1u);
  EXPECT_EQ(nodes.size(), 4u);
}

TEST(PatternMatcherTest, IsDisabledTruthTable) {
  struct Row {
    const char* enable;
    const char* disable;
    bool disabled;
  };
  const std::vector<Row> rows = {
      {nullptr, nullptr, false}, {"0", nullptr, true},  {"false", "0", true},     {"1", "1", false},
      {nullptr, "1", true},      {nullptr, "0", false}, {"true", nullptr, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.enable ? row.enable : "unset") + "/" +
                 (row.disable ? row.disable : "unset"));
    testing::ScopedEnv enable("TF_ENABLE_PATTERN_MATCHER", row.enable);
    testing::ScopedEnv disable("TF_DISABLE_VORUDE", row.disable);
    EXPECT_EQ(PatternMatcher::IsDisabled(), row.disabled);
  }
}

// The edge check reads its switch once per process: the case runs in a fresh process.
TEST(PatternMatcherRunDeathTest, FailedEdgeCheckDumpsAndNamesTheRewriter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Made and removed by the parent: the child leaves through std::exit, which runs no destructor.
  ScopedTempDir dump_dir;
  EXPECT_EXIT(
      {
        setenv("TF_ENABLE_SANITY_EDGE_CHECK", "1", 1);
        setenv("TF_DUMP_GRAPH_PREFIX", dump_dir.path().c_str(), 1);
        auto graph = GraphFromText(Placeholder("a") + FloatOp("n", "Neg", {"a"}) +
                                   FloatOp("e", "Exp", {"n"}));
        // The new node hands an int32 output to a float input.
        std::vector<PatternMatcher::PatternRewriterWithName> list;
        list.push_back({std::make_unique<testing::TestRewriter>(
                            Pattern({PatternNode("n", "Neg", {"x"})}),
                            Rewriter({RewriterNode("cast", "Cast", {"x"})
                                          .SetAttr("SrcT", tensorflow::DT_FLOAT)
                                          .SetAttr("DstT", tensorflow::DT_INT32)},
                                     {"n=cast"})),
                        "Breaker"});
        PatternMatcher matcher("stage", std::move(list), false, true);
        const tensorflow::Status status = matcher.Run(graph.get(), kCpu, kCpu);
        const bool message =
            status.code() == tensorflow::error::INTERNAL &&
            status.error_message().rfind(
                "SanityEdgeCheck failed after rewriting with Breaker, Err: Edge between two "
                "nodes has different data types",
                0) == 0;
        const bool dumped =
            dump_dir.Files() ==
            std::vector<std::string>{"FAIL_sanity_edge_check_after_PM_Breaker.pbtxt"};
        std::exit(message && dumped ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tensorflow_kvu
