// Compilation: refusals, fault injection, strict section checks, tensor ids, execution order of
// external tensors, recipe attributes, graph-symbol files and the build log.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/corvane.h"
#include "graph_test_util.h"
#include "kvusim/control.h"

namespace kvusim_test {
namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using GraphCompileTest = GraphTest;

// Each case builds a graph that the compiler must refuse, with the status it must give.
struct RefusedCase {
  const char* what;
  crvStatus expected;
  std::function<void(TestGraph&)> build;
};

TEST_F(GraphCompileTest, RefusesGraphsThatCannotRun) {
  const RefusedCase cases[] = {
      {"unknown kernel", crvStatusUnknownKernel,
       [](TestGraph& g) {
         g.Node("no_such_kernel_f32", {g.Tensor("x", {4})}, {g.Tensor("y", {4})});
       }},
      {"record of a size the kernel does not know", crvStatusCompileFailed,
       [](TestGraph& g) {
         const float a = 2;
         g.Node(kAxpy, {g.Tensor("x", {4})}, {g.Tensor("y", {4})}, &a, sizeof(a));
       }},
      {"wrong input count", crvStatusCompileFailed,
       [](TestGraph& g) {
         const AxpyParams p{1, 0};
         g.Node(kAxpy, {g.Tensor("x", {4}), g.Tensor("z", {4})}, {g.Tensor("y", {4})}, &p,
                sizeof(p));
       }},
      {"type the kernel does not compute", crvStatusUnsupportedShapeOrType,
       [](TestGraph& g) {
         g.Axpy(g.Tensor("x", {4}, DATA_TENSOR, crvDataTypeInt32),
                g.Tensor("y", {4}, DATA_TENSOR, crvDataTypeInt32), 1, 0);
       }},
      {"minimum shape larger than the maximum", crvStatusInvalidShape,
       [](TestGraph& g) {
         g.Axpy(g.Tensor("x", {4}, DATA_TENSOR_DYNAMIC, crvDataTypeFloat32, {5}),
                g.Tensor("y", {4}), 1, 0);
       }},
      {"tensor whose byte size would wrap around", crvStatusInvalidShape,
       [](TestGraph& g) {
         g.Axpy(g.Tensor("x", {1ull << 40, 1ull << 40}), g.Tensor("y", {4}), 1, 0);
       }},
      {"dependency cycle", crvStatusCompileFailed,
       [](TestGraph& g) {
         internalTensor* x = g.Tensor("x", {4});
         internalTensor* t = g.Tensor("t", {4});
         const uint64_t a = g.Axpy(x, t, 1, 0);
         const uint64_t b = g.Axpy(t, g.Tensor("y", {4}), 1, 0);
         g.Depend(b, a);  // b reads what a writes, and must also run before it
       }},
      {"constant data shorter than its tensor", crvStatusInvalidArgument,
       [](TestGraph& g) {
         internalTensor* c = g.Tensor("c", {4});
         float two[2] = {1, 2};
         EXPECT_EQ(crvTensorSetHostPtr(c, two, sizeof(two), crvDataTypeFloat32, true),
                   crvStatusSuccess);
         g.Axpy(c, g.Tensor("y", {4}), 1, 0);
       }},
  };
  for (const RefusedCase& c : cases) {
    TestGraph g;
    c.build(g);
    InternalRecipeHandle* recipe = nullptr;
    EXPECT_EQ(g.Compile(&recipe), c.expected) << c.what;
    EXPECT_EQ(recipe, nullptr) << c.what;
  }
}

TEST_F(GraphCompileTest, FaultInjectionRefusesMatchingGuidsAndRecipeNames) {
  struct Case {
    const char* spec;
    const char* recipe_name;
    crvStatus expected;
  } cases[] = {
      {"kvusim_test_*", "r1", crvStatusCompileFailed},
      {"maxpool_*;kvusim_test_axpy_f32", "r2", crvStatusCompileFailed},
      {"recipe:cluster_*", "cluster_7", crvStatusCompileFailed},
      {"recipe:cluster_*", "other", crvStatusSuccess},
      {"maxpool_2d_fwd_*", "r3", crvStatusSuccess},
      {"", "r4", crvStatusSuccess},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(kvusim_set_fault("compile", c.spec), crvStatusSuccess);
    TestGraph g;
    g.Axpy(g.Persistent("x", {4}), g.Persistent("y", {4}), 1, 0);
    InternalRecipeHandle* recipe = nullptr;
    EXPECT_EQ(g.Compile(&recipe, c.recipe_name), c.expected) << c.spec << " / " << c.recipe_name;
    if (recipe != nullptr) crvRecipeDestroy(recipe);
  }
  kvusim_set_fault("compile", nullptr);
}

TEST_F(GraphCompileTest, StrictModeWantsAnOrderBetweenWritersOfOneSection) {
  ScopedEnv strict("KVUSIM_STRICT", "1");
  for (bool ordered : {false, true}) {
    TestGraph g;
    InternalSectionHandle* shared = g.Section(true);
    internalTensor* x = g.Persistent("x", {4});
    internalTensor* u = g.Tensor("u", {4});
    internalTensor* v = g.Tensor("v", {4});
    g.Assign(u, shared, 0);
    g.Assign(v, shared, 0);
    const uint64_t first = g.Axpy(x, u, 1, 0);
    const uint64_t second = g.Axpy(x, v, 2, 0);
    if (ordered) g.Depend(first, second);
    InternalRecipeHandle* recipe = nullptr;
    EXPECT_EQ(g.Compile(&recipe), ordered ? crvStatusSuccess : crvStatusCompileFailed)
        << "ordered=" << ordered;
    if (recipe != nullptr) crvRecipeDestroy(recipe);
  }
}

TEST_F(GraphCompileTest, TensorIdsFollowCreationOrderAndUnknownNamesAreReported) {
  TestGraph g;
  internalTensor* x = g.Persistent("x", {4});
  internalTensor* unused = g.Tensor("unused", {4});
  ASSERT_EQ(crvTensorDestroy(unused), crvStatusSuccess);
  g.Axpy(x, g.Persistent("y", {4}), 1, 0);
  InternalRecipeHandle* recipe = g.MustCompile();

  const char* names[] = {"y", "x"};
  uint64_t ids[2] = {0, 0};
  ASSERT_EQ(crvTensorRetrieveIds(recipe, names, ids, 2), crvStatusSuccess);
  EXPECT_EQ(ids[0], 3u);  // the destroyed tensor keeps its number: ids are creation positions
  EXPECT_EQ(ids[1], 1u);

  const char* with_unknown[] = {"x", "nope"};
  uint64_t partial[2] = {0, 77};
  EXPECT_EQ(crvTensorRetrieveIds(recipe, with_unknown, partial, 2), crvStatusInvalidArgument);
  EXPECT_EQ(partial[0], 1u);
  EXPECT_EQ(partial[1], 77u);  // nothing written for the unknown name
  crvRecipeDestroy(recipe);
}

TEST_F(GraphCompileTest, ExecutionOrderSortsTensorsByTheirWriters) {
  // Nodes inserted c, b, a but data-ordered a -> b -> c.
  TestGraph g;
  internalTensor* x = g.Persistent("x", {4});
  internalTensor* ta = g.Persistent("ta", {4});
  internalTensor* tb = g.Persistent("tb", {4});
  internalTensor* tc = g.Persistent("tc", {4});
  g.Axpy(tb, tc, 1, 0);
  g.Axpy(ta, tb, 1, 0);
  g.Axpy(x, ta, 1, 0);
  InternalRecipeHandle* recipe = g.MustCompile();
  const char* names[] = {"x", "ta", "tb", "tc"};
  uint64_t id[4];
  ASSERT_EQ(crvTensorRetrieveIds(recipe, names, id, 4), crvStatusSuccess);
  uint64_t order[] = {id[3], id[0], id[1], id[2]};  // tc, x (never written), ta, tb
  ASSERT_EQ(crvTensorExtExtractExecutionOrder(recipe, 4, order), crvStatusSuccess);
  EXPECT_EQ(std::vector<uint64_t>(order, order + 4),
            (std::vector<uint64_t>{id[1], id[2], id[3], id[0]}));
  uint64_t bogus[] = {999};
  EXPECT_EQ(crvTensorExtExtractExecutionOrder(recipe, 1, bogus), crvStatusInvalidArgument);
  crvRecipeDestroy(recipe);
}

TEST_F(GraphCompileTest, AttributesDescribeTheRecipe) {
  TestGraph g;
  internalTensor* x = g.Persistent("x", {8}, DATA_TENSOR_DYNAMIC, crvDataTypeFloat32, {2});
  internalTensor* t = g.Tensor("t", {8}, DATA_TENSOR_DYNAMIC, crvDataTypeFloat32, {2});
  g.Axpy(x, t, 1, 0);
  g.Axpy(t, g.Persistent("y", {8}, DATA_TENSOR_DYNAMIC, crvDataTypeFloat32, {2}), 1, 0);
  InternalRecipeHandle* recipe = g.MustCompile();
  const crvRecipeAttribute attributes[] = {
      RECIPE_ATTRIBUTE_NUM_PERSISTENT_TENSORS, RECIPE_ATTRIBUTE_WORKSPACE_SIZE,
      RECIPE_ATTRIBUTE_HOST_MEM_SIZE, RECIPE_ATTRIBUTE_NUM_NODES, RECIPE_ATTRIBUTE_IS_DYNAMIC};
  uint64_t values[5] = {};
  ASSERT_EQ(crvRecipeGetAttribute(values, attributes, 5, recipe), crvStatusSuccess);
  EXPECT_EQ(values[0], 2u);
  EXPECT_EQ(values[1], 8 * sizeof(float));  // t alone lives in the workspace
  EXPECT_GT(values[2], 0u);
  EXPECT_EQ(values[3], 2u);
  EXPECT_EQ(values[4], 1u);
  uint64_t workspace = 0;
  ASSERT_EQ(crvWorkspaceGetSize(&workspace, recipe), crvStatusSuccess);
  EXPECT_EQ(workspace, values[1]);
  const crvRecipeAttribute bad = static_cast<crvRecipeAttribute>(99);
  EXPECT_EQ(crvRecipeGetAttribute(values, &bad, 1, recipe), crvStatusInvalidArgument);
  crvRecipeDestroy(recipe);
}

TEST_F(GraphCompileTest, WorkspaceSlotsAre128ByteAlignedAndNotShared) {
  TestGraph g;
  internalTensor* x = g.Persistent("x", {3});
  internalTensor* t1 = g.Tensor("t1", {3});  // 12 bytes
  internalTensor* t2 = g.Tensor("t2", {3});
  g.Axpy(x, t1, 1, 0);
  g.Axpy(t1, t2, 1, 0);
  g.Axpy(t2, g.Persistent("y", {3}), 1, 0);
  InternalRecipeHandle* recipe = g.MustCompile();
  uint64_t workspace = 0;
  ASSERT_EQ(crvWorkspaceGetSize(&workspace, recipe), crvStatusSuccess);
  EXPECT_EQ(workspace, 128u + 12u);
  crvRecipeDestroy(recipe);
}

class GraphSymbolFilesTest : public GraphTest {
 protected:
  void SetUp() override {
    GraphTest::SetUp();
    char pattern[] = "/tmp/kvusim_symbols_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_NE(getcwd(old_cwd_, sizeof(old_cwd_)), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(chdir(old_cwd_), 0);
    std::string cleanup = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cleanup.c_str()), 0);
    GraphTest::TearDown();
  }

  std::string dir_;
  char old_cwd_[4096];
};

TEST_F(GraphSymbolFilesTest, WrittenUnderASanitisedNameWhenVisualizationIsOn) {
  setenv("GRAPH_VISUALIZATION", "true", 1);
  TestGraph g;
  internalTensor* x = g.Persistent("x", {4});
  internalTensor* t = g.Tensor("t", {4});
  const uint64_t consumer = g.Axpy(t, g.Persistent("y", {4}), 1, 0, "consumer");
  const uint64_t producer = g.Axpy(x, t, 1, 0, "producer");
  const uint64_t last = g.Axpy(x, g.Persistent("z", {4}), 1, 0, "last");
  g.Depend(consumer, last);
  (void)producer;
  InternalRecipeHandle* recipe = nullptr;
  const crvStatus status = g.Compile(&recipe, "../evil/name x");
  unsetenv("GRAPH_VISUALIZATION");
  ASSERT_EQ(status, crvStatusSuccess);
  crvRecipeDestroy(recipe);

  const std::string pre = ReadText(dir_ + "/_.._evil_name_x-PreGraph-symbol.pbtxt");
  const std::string post = ReadText(dir_ + "/_.._evil_name_x-PostGraph-symbol.pbtxt");
  ASSERT_FALSE(pre.empty());
  ASSERT_FALSE(post.empty());
  // Pre: insertion order. Post: execution order, the producer's output feeding the consumer,
  // the explicit dependency as a control input.
  EXPECT_LT(pre.find("name: \"consumer\""), pre.find("name: \"producer\""));
  EXPECT_LT(post.find("name: \"producer\""), post.find("name: \"consumer\""));
  EXPECT_NE(post.find("input: \"producer\""), std::string::npos);
  EXPECT_NE(post.find("input: \"^consumer\""), std::string::npos);
  EXPECT_NE(post.find("op: \"kvusim_test_axpy_f32\""), std::string::npos);
  EXPECT_NE(post.find("type: DT_FLOAT"), std::string::npos);
}

// What is planted at a graph-symbol file's name in the working directory (a link, a hard link,
// a FIFO, a file of another user) is refused without waiting and left as it is; the other file
// is still written and the compilation succeeds.
TEST_F(GraphSymbolFilesTest, WhatIsPlantedAtTheNamesIsRefused) {
  std::ofstream("victim") << "precious";
  struct Row {
    const char* recipe;
    int (*plant)(const char* at);
    bool as_root_only;
  };
  const Row rows[] = {
      {"symlinked", [](const char* at) { return symlink("victim", at); }, false},
      {"hardlinked", [](const char* at) { return link("victim", at); }, false},
      {"fifo", [](const char* at) { return mkfifo(at, 0666); }, false},
      // Root owns every file it makes: the file of another user is made, then given away.
      {"foreign",
       [](const char* at) {
         std::ofstream(at) << "theirs";
         return chown(at, 65534, 65534);
       },
       true},
  };
  TestGraph g;
  g.Axpy(g.Persistent("x", {4}), g.Persistent("y", {4}), 1, 0);
  setenv("GRAPH_VISUALIZATION", "1", 1);
  ASSERT_EQ(geteuid(), 0u)
      << "the suite runs as the superuser: only it can make the file of another user "
         "these rows plant";
  alarm(60);  // an open that waited on the FIFO would end the test instead of hanging it
  for (const Row& row : rows) {
    SCOPED_TRACE(row.recipe);
    const std::string planted = std::string(row.recipe) + "-PreGraph-symbol.pbtxt";
    ASSERT_EQ(row.plant(planted.c_str()), 0) << strerror(errno);
    InternalRecipeHandle* recipe = nullptr;
    ASSERT_EQ(g.Compile(&recipe, row.recipe), crvStatusSuccess);
    crvRecipeDestroy(recipe);
    EXPECT_EQ(ReadText("victim"), "precious");
    if (row.as_root_only) {
      EXPECT_EQ(ReadText(planted), "theirs");
    }
    EXPECT_FALSE(ReadText(std::string(row.recipe) + "-PostGraph-symbol.pbtxt").empty());
  }
  alarm(0);
  unsetenv("GRAPH_VISUALIZATION");
}

TEST_F(GraphSymbolFilesTest, NameStartingWithADotGetsAPrefixAndNothingIsWrittenWhenOff) {
  TestGraph g;
  g.Axpy(g.Persistent("x", {4}), g.Persistent("y", {4}), 1, 0);
  for (const char* setting : {"0", "1"}) {
    setenv("GRAPH_VISUALIZATION", setting, 1);
    InternalRecipeHandle* recipe = nullptr;
    ASSERT_EQ(g.Compile(&recipe, ".hidden"), crvStatusSuccess);
    crvRecipeDestroy(recipe);
    struct stat st;
    const bool written = stat((dir_ + "/_.hidden-PostGraph-symbol.pbtxt").c_str(), &st) == 0;
    EXPECT_EQ(written, setting[0] == '1') << setting;
  }
  unsetenv("GRAPH_VISUALIZATION");
}

TEST_F(GraphSymbolFilesTest, BuildLogListsTensorsAndNodesInExecutionOrder) {
  TestGraph g;
  internalTensor* t = g.Tensor("t", {4});
  g.Axpy(t, g.Persistent("y", {4}), 1, 0, "second");
  g.Axpy(g.Persistent("x", {4}), t, 1, 0, "first");
  InternalRecipeHandle* recipe = nullptr;
  const std::string log = dir_ + "/build.log";
  ASSERT_EQ(g.Compile(&recipe, "logged", log.c_str()), crvStatusSuccess);
  crvRecipeDestroy(recipe);
  const std::string text = ReadText(log);
  EXPECT_NE(text.find("recipe logged"), std::string::npos);
  EXPECT_NE(text.find("'t'"), std::string::npos);
  EXPECT_LT(text.find("'first'"), text.find("'second'"));
}

}  // namespace
}  // namespace kvusim_test
