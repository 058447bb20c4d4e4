// The seed state of the random kernels and the two seed-provider kernels on the stand-in: the
// state's reference values, the kernels' values call after call, their construction checks and
// the grouped op's shape function.
#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/kernels/random/kvu_random_seed_op.h"
#include "kavero_device/kernels/random/random_seed.h"
#include "kavero_device/kernels/testing/op_tester.h"
#include "kavero_device/kernels/testing/test_kvu_device.h"
#include "kvusim/control.h"
#include "tensorflow/core/common_runtime/shape_refiner.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/graph/node_builder.h"
#include "tensorflow/core/public/version.h"
#include "tensorflow/core/util/determinism.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::DT_INT32;
using testing::IsError;
using testing::OpTester;

using SeedOp = KaveroRandomSeedOp<RandomSeedVariant::Scalar>;
using GroupedOp = KaveroRandomSeedOp<RandomSeedVariant::List>;

TEST(RandomSeedTest, MatchesTheMersenneTwisterReferenceValue) {
  // The generator's default seed 5489 gives 3499211612 as its first output.
  EXPECT_EQ(RandomSeed::GetRandomSeed(5489), static_cast<int32_t>(3499211612u - 2147483648u));
  EXPECT_EQ(RandomSeed::GetRandomSeed(5489), RandomSeed::GetRandomSeed(5489));
}

TEST(RandomSeedTest, StateOfAPairAndItsSteps) {
  RandomSeed state;
  const uint32_t one = state.InitRandomSeed(1, 0);
  EXPECT_EQ(one, static_cast<uint32_t>(RandomSeed::GetRandomSeed(1)) +
                     static_cast<uint32_t>(RandomSeed::GetRandomSeed(0)));
  EXPECT_EQ(state.next(), one * 6795u);
  EXPECT_EQ(RandomSeed().InitRandomSeed(0, 1), one);  // the sum is symmetric
  // Only the low 32 bits count: -1 is 2^32 - 1.
  EXPECT_EQ(RandomSeed().InitRandomSeed(-1, 7), RandomSeed().InitRandomSeed(0xffffffffL, 7));

  RandomSeed step;
  step.InitRandomSeed(3, 4);
  RandomSeed copy = step;
  const uint32_t first = step.next();
  EXPECT_EQ(copy.next(), first);  // a plain value: copies go on alike
}

TEST(RandomSeedTest, ZeroPairsDrawAFreshNonzeroState) {
  // 2^32 has zero low bits: the same as (0, 0).
  for (long seed : {0L, 1L << 32}) {  // NOLINT
    RandomSeed a;
    RandomSeed b;
    EXPECT_NE(a.InitRandomSeed(seed, 0), 0u);
    EXPECT_NE(b.InitRandomSeed(seed, 0), 0u);
    EXPECT_NE(a.state(), b.state());  // equal with probability 2^-32
  }
}

class RandomSeedOpTest : public testing::PoolDeviceTest {
 protected:
  // The values of `calls` successive calls of one kernel, each checked to lie on the device.
  // Every call's output is kept and read only after the last call: a consumer may read it that
  // late (a loop's next iteration can run its seed op first), so no later call may change it.
  std::vector<std::vector<int32_t>> Calls(OpTester& op, int calls) {
    std::vector<tensorflow::Tensor> kept;
    for (int i = 0; i < calls; ++i) {
      if (i > 0) op.NewContext();
      kvusim_counters before;
      kvusim_get_counters(&before);
      EXPECT_TRUE(op.Run().ok()) << op.ctx()->status();
      kvusim_counters after;
      kvusim_get_counters(&after);
      // The seeds cross from the host once; every call advances them on the device.
      EXPECT_EQ(after.copies_enqueued[HOST_TO_DRAM] - before.copies_enqueued[HOST_TO_DRAM],
                i == 0 ? 1u : 0u);
      EXPECT_EQ(after.launches - before.launches, 1u);
      if (tensorflow::Tensor* out = op.ctx()->mutable_output(0)) kept.push_back(*out);
    }
    std::vector<std::vector<int32_t>> values;
    for (const tensorflow::Tensor& t : kept) {
      const tensorflow::Tensor out = op.OnHost(t);
      EXPECT_EQ(out.dtype(), DT_INT32);
      const auto flat = out.flat<int32_t>();
      values.emplace_back(flat.data(), flat.data() + flat.size());
    }
    EXPECT_EQ(values.size(), static_cast<size_t>(calls));
    return values;
  }
};

TEST_F(RandomSeedOpTest, SeedStartsAtTheStatesFirstStepAndCountsUp) {
  OpTester op(kvu_.get(), "KaveroRandomSeed");
  op.Attr("seed", 1).Attr("seed2", 0).Output(DT_INT32).Kernel<SeedOp>();
  RandomSeed expected;
  expected.InitRandomSeed(1, 0);
  const int32_t first = static_cast<int32_t>(expected.next());
  // Each call yields the seed value of its own on-device update.
  const auto values = Calls(op, 3);
  EXPECT_EQ(values, (std::vector<std::vector<int32_t>>{{first + 1}, {first + 2}, {first + 3}}));

  // Another kernel of the same pair starts from the same value.
  OpTester again(kvu_.get(), "KaveroRandomSeed");
  again.Attr("seed", 1).Attr("seed2", 0).Output(DT_INT32).Kernel<SeedOp>();
  EXPECT_EQ(Calls(again, 1), (std::vector<std::vector<int32_t>>{{first + 1}}));
}

TEST_F(RandomSeedOpTest, GroupedElementsStandForSingleSeedsOfTheirPairs) {
  const std::vector<int64_t> seeds = {1, 2, 3};
  const std::vector<int64_t> seeds2 = {4, 5, 6};
  OpTester grouped(kvu_.get(), "KaveroRandomSeedGrouped");
  grouped.Attr("seed", seeds).Attr("seed2", seeds2).Output(DT_INT32).Kernel<GroupedOp>();
  const auto values = Calls(grouped, 2);

  for (size_t i = 0; i < seeds.size(); ++i) {
    OpTester single(kvu_.get(), "KaveroRandomSeed");
    single.Attr("seed", seeds[i]).Attr("seed2", seeds2[i]).Output(DT_INT32).Kernel<SeedOp>();
    const auto own = Calls(single, 2);
    ASSERT_EQ(values[0].size(), seeds.size());
    EXPECT_EQ(values[0][i], own[0][0]) << i;
    EXPECT_EQ(values[1][i], own[1][0]) << i;
  }
  EXPECT_NE(values[0][0], values[0][1]);
}

TEST_F(RandomSeedOpTest, ConstructionChecksTheSeeds) {
  const struct {
    const char* op;
    std::vector<int64_t> seed, seed2;
    bool determinism;
    const char* error;  // null: accepted
  } cases[] = {
      {"KaveroRandomSeed",
       {0},
       {0},
       true,
       "When determinism is enabled, random ops must have a seed specified"},
      {"KaveroRandomSeed", {0}, {5}, true, nullptr},
      {"KaveroRandomSeed", {0}, {0}, false, nullptr},
      {"KaveroRandomSeedGrouped", {0, 0}, {0, 0}, true, nullptr},
      {"KaveroRandomSeedGrouped", {1, 2}, {3}, false, "Seeds have to have same number of elements"},
      {"KaveroRandomSeedGrouped", {}, {}, false, "There need to be at least one seed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + (c.determinism ? " deterministic" : ""));
    tensorflow::EnableOpDeterminism(c.determinism);
    OpTester op(kvu_.get(), c.op);
    if (std::string(c.op) == "KaveroRandomSeed") {
      op.Attr("seed", c.seed[0]).Attr("seed2", c.seed2[0]).Kernel<SeedOp>();
    } else {
      op.Attr("seed", c.seed).Attr("seed2", c.seed2).Kernel<GroupedOp>();
    }
    op.Output(DT_INT32);
    const tensorflow::Status status = op.Construct();
    tensorflow::EnableOpDeterminism(false);
    if (c.error == nullptr) {
      EXPECT_TRUE(status.ok()) << status;
    } else {
      EXPECT_TRUE(IsError(status, tensorflow::error::INVALID_ARGUMENT, c.error));
    }
  }
}

TEST(RandomSeedOpsTest, ShapesOfTheSeedOutputs) {
  const struct {
    const char* op;
    std::vector<int32_t> seed, seed2;
    const char* shape;  // null: refused
  } cases[] = {
      {"KaveroRandomSeed", {7}, {9}, "[1]"},
      {"KaveroRandomSeedGrouped", {1, 2}, {3, 4}, "[2]"},
      {"KaveroRandomSeedGrouped", {}, {}, nullptr},
      {"KaveroRandomSeedGrouped", {1}, {1, 2}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    tensorflow::Graph graph(tensorflow::OpRegistry::Global());
    tensorflow::Node* node = nullptr;
    tensorflow::NodeBuilder builder("seeds", c.op);
    if (std::string(c.op) == "KaveroRandomSeed") {
      builder.Attr("seed", c.seed[0]).Attr("seed2", c.seed2[0]);
    } else {
      builder.Attr("seed", c.seed).Attr("seed2", c.seed2);
    }
    ASSERT_TRUE(builder.Finalize(&graph, &node).ok());
    tensorflow::ShapeRefiner refiner(TF_GRAPH_DEF_VERSION, tensorflow::OpRegistry::Global());
    const tensorflow::Status status = refiner.AddNode(node);
    if (c.shape == nullptr) {
      EXPECT_TRUE(IsError(status, tensorflow::error::INVALID_ARGUMENT,
                          "Seeds has to have equal size >= 1"));
      continue;
    }
    ASSERT_TRUE(status.ok()) << status;
    auto* context = refiner.GetContext(node);
    EXPECT_EQ(context->DebugString(context->output(0)), c.shape);
  }
}

TEST(RandomSeedOpsTest, SeedOpsAreStateful) {
  // Without inputs they would otherwise be folded or merged like constants.
  for (const char* op : {"KaveroRandomSeed", "KaveroRandomSeedGrouped"}) {
    const tensorflow::OpDef* def = nullptr;
    ASSERT_TRUE(tensorflow::OpRegistry::Global()->LookUpOpDef(op, &def).ok()) << op;
    EXPECT_TRUE(def->is_stateful()) << op;
  }
}

}  // namespace
}  // namespace tensorflow_kvu
