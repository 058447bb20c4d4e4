/*
 * Checks how environment variables become MarkerSettings and then, on a four-node chain, that the
 * settings change what RunPass marks. Tests of the settings and of the pass start from a CleanEnv
 * and put their own ScopedEnv values on top, so the environment of the test run does not leak in.
 * The constant size limit is the exception: it is fixed for the process at its first read, so the
 * tests compare it with ConstSizeLimit() and not with a number.
 */
#include "kavero_device/graph_passes/rava/marker_pass.h"

#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/graph_passes/testing/marker_testing.h"
#include "kavero_device/util/scoped_env_testing.h"
#include "tensorflow/core/graph/algorithm.h"

namespace tensorflow_kvu {
namespace {

using testing::Groups;
using testing::ScopedEnv;

constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

// Every variable the pass reads, unset for the test's scope.
class CleanEnv {
 public:
  // TF_MAX_CONST_SIZE_IN_CLUSTER is not in this list: once its value has been read, changing the
  // variable has no effect.
  CleanEnv()
      : a_("TF_DISABLE_VORUDE", nullptr),
        b_("TF_SLICE_CLUSTER_WITH_OP_NAMES", nullptr),
        c_("TF_ENABLE_DYNAMIC_MASKRCNN_WA", nullptr),
        d_("TF_ENABLE_WIDE_AND_DEEP_WA", nullptr),
        e_("TF_MAX_CLUSTER_SIZE", nullptr),
        f_("TF_DONT_CLUSTER", nullptr),
        g_("TF_ALLOW_CONTROL_EDGES_IN_KAVERO_OPS", nullptr) {}

 private:
  ScopedEnv a_, b_, c_, d_, e_, f_, g_;
};

TEST(MarkerSettingsTest, Defaults) {
  CleanEnv clean;
  const MarkerSettings settings = MarkerPass::ReadSettings();
  EXPECT_FALSE(settings.disabled);
  EXPECT_EQ(settings.max_cluster_size, kNoLimit);
  // Not compared with 16 MiB, because the variable may have been set when the process first read
  // it.
  EXPECT_EQ(settings.max_const_size, MarkerPass::ConstSizeLimit());
  EXPECT_EQ(settings.dont_cluster_regex, "");
  EXPECT_TRUE(settings.allow_control_edges);
  EXPECT_FALSE(settings.custom_slicing);
  EXPECT_TRUE(settings.slice_name_patterns.empty());
  EXPECT_TRUE(settings.slice_exclude_patterns.empty());
}

TEST(MarkerSettingsTest, SlicingPatterns) {
  const struct {
    const char* value;
    bool on;
    std::vector<std::string> names;
    std::vector<std::string> excludes;
  } cases[] = {
      {"a,,!b,c", true, {"a", "c"}, {"b"}},
      {"!b", false, {}, {"b"}},
      {"a,!", true, {"a"}, {""}},
      {" a", true, {" a"}, {}},  // blanks are kept
      {"", false, {}, {}},
  };
  for (const auto& c : cases) {
    // Must be declared before the case's own ScopedEnv; the other way round it would unset the
    // value under test.
    CleanEnv clean;
    ScopedEnv slicing("TF_SLICE_CLUSTER_WITH_OP_NAMES", c.value);
    const MarkerSettings settings = MarkerPass::ReadSettings();
    EXPECT_EQ(settings.custom_slicing, c.on) << c.value;
    EXPECT_EQ(settings.slice_name_patterns, c.names) << c.value;
    EXPECT_EQ(settings.slice_exclude_patterns, c.excludes) << c.value;
  }
}

TEST(MarkerSettingsTest, ClusterSizeLimit) {
  // The rows pin the precedence: an explicit size beats either workaround (50 or 20 becomes 100),
  // the first workaround beats the second, and a workaround set to "0" counts as off.
  const struct {
    const char* maskrcnn;
    const char* wide_and_deep;
    const char* max_size;
    uint64_t expected;
  } cases[] = {
      {"1", nullptr, nullptr, 50},       {nullptr, "1", nullptr, 20}, {"1", "1", nullptr, 50},
      {"1", nullptr, "100", 100},        {nullptr, "1", "100", 100},  {"0", "0", nullptr, kNoLimit},
      {nullptr, nullptr, "0", kNoLimit},  // out of range: the default, after a warning
  };
  for (const auto& c : cases) {
    CleanEnv clean;
    ScopedEnv maskrcnn("TF_ENABLE_DYNAMIC_MASKRCNN_WA", c.maskrcnn);
    ScopedEnv wide("TF_ENABLE_WIDE_AND_DEEP_WA", c.wide_and_deep);
    ScopedEnv max_size("TF_MAX_CLUSTER_SIZE", c.max_size);
    EXPECT_EQ(MarkerPass::ReadSettings().max_cluster_size, c.expected)
        << (c.maskrcnn ? c.maskrcnn : "-") << " " << (c.wide_and_deep ? c.wide_and_deep : "-")
        << " " << (c.max_size ? c.max_size : "-");
  }
}

TEST(MarkerSettingsTest, ExclusionControlEdgesAndConstLimit) {
  CleanEnv clean;
  {
    ScopedEnv dont("TF_DONT_CLUSTER", "Relu|Add");
    ScopedEnv control("TF_ALLOW_CONTROL_EDGES_IN_KAVERO_OPS", "false");
    const MarkerSettings settings = MarkerPass::ReadSettings();
    EXPECT_EQ(settings.dont_cluster_regex, "Relu|Add");
    EXPECT_FALSE(settings.allow_control_edges);
  }
  // Read once per process: a later change is not seen.
  const uint64_t first = MarkerPass::ConstSizeLimit();
  // The new value is picked to differ from the cached one, 6 if that is 5 and otherwise 5, so the
  // equality below cannot hold by chance.
  ScopedEnv limit("TF_MAX_CONST_SIZE_IN_CLUSTER", first == 5 ? "6" : "5");
  EXPECT_EQ(MarkerPass::ConstSizeLimit(), first);
  EXPECT_EQ(MarkerPass::ReadSettings().max_const_size, first);
}

class MarkerPassTest : public testing::MarkerTestBase {
 protected:
  tensorflow::Status RunPass() {
    // A graph built node by node can lack these edges. They tie nodes without inputs to the source
    // and nodes without outputs to the sink, which traversals starting at either end rely on.
    tensorflow::FixupSourceAndSinkEdges(graph_.get());
    auto options = Options();
    return pass_.RunPass(options);
  }
  MarkerPass pass_;
};

TEST_F(MarkerPassTest, MissingGraphs) {
  CleanEnv clean;
  tensorflow::GraphOptimizationPassOptions options;
  EXPECT_EQ(pass_.RunPass(options).error_message(), "MarkerPass: options.graph == nullptr");
  // Passes the outer pointer check but owns no graph, which brings the second error.
  std::unique_ptr<tensorflow::Graph> empty;
  options.graph = &empty;
  EXPECT_EQ(pass_.RunPass(options).error_message(), "graph should be available.");

  // The default options have a null graph, so OK here proves that the off switch is tested before
  // the pointers.
  ScopedEnv disabled("TF_DISABLE_VORUDE", "true");
  EXPECT_TRUE(pass_.RunPass(tensorflow::GraphOptimizationPassOptions()).ok());
}

TEST_F(MarkerPassTest, SettingsReachTheMarker) {
  // Builds the chain A -> B -> C -> D, innermost call first. All blocks below run on this same
  // graph.
  Op("D", {Op("C", {Op("B", {Op("A")})})});
  {
    CleanEnv clean;
    // The disabled run has to come first: the check for no groups would fail on a graph that an
    // earlier block had marked.
    ScopedEnv disabled("TF_DISABLE_VORUDE", "1");
    KVU_ASSERT_OK(RunPass());
    EXPECT_TRUE(MarkedGroups().empty());
  }
  {
    CleanEnv clean;
    ScopedEnv max_size("TF_MAX_CLUSTER_SIZE", "2");
    KVU_ASSERT_OK(RunPass());
    EXPECT_EQ(MarkedGroups(), (Groups{{"A", "B"}, {"C", "D"}}));
  }
  {
    CleanEnv clean;
    ScopedEnv dont("TF_DONT_CLUSTER", "^B$");
    KVU_ASSERT_OK(RunPass());
    // A cannot join C and D, since the path A -> B -> C would leave the merged cluster and come
    // back into it.
    EXPECT_EQ(MarkedGroups(), (Groups{{"A"}, {"B"}, {"C", "D"}}));
  }
  {
    CleanEnv clean;
    ScopedEnv slicing("TF_SLICE_CLUSTER_WITH_OP_NAMES", "C");
    KVU_ASSERT_OK(RunPass());
    // Only C matches the pattern. B and A follow as its producers inside the cluster, while the
    // consumer D stays behind.
    EXPECT_EQ(MarkedGroups(), (Groups{{"A", "B", "C"}, {"D"}}));
    // rfind with position 0 can match at the start of the string only, so this is a prefix test.
    EXPECT_EQ(ClusterAttr("C").rfind("custom_sliced_", 0), 0u);
  }
}

}  // namespace
}  // namespace tensorflow_kvu
