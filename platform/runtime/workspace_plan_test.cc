// The workspace planner alone: buffers live at one position never share bytes, whatever the
// lives; buffers that never live together do; the plan stays near the peak of live bytes.
#include "workspace_plan.h"

#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace kvusim {
namespace {

constexpr uint64_t kAlign = 128;
constexpr uint64_t kMax = uint64_t{1} << 48;

// Fails the test where two buffers live at one position share a byte, an offset is not
// aligned, or the size misses a buffer's end.
void ExpectSound(const std::vector<WorkspaceBuffer>& buffers, const WorkspacePlan& plan) {
  ASSERT_FALSE(plan.too_large);
  ASSERT_EQ(plan.offsets.size(), buffers.size());
  for (size_t a = 0; a < buffers.size(); ++a) {
    EXPECT_EQ(plan.offsets[a] % kAlign, 0u) << a;
    if (buffers[a].bytes == 0) continue;
    EXPECT_LE(plan.offsets[a] + buffers[a].bytes, plan.size) << a;
    for (size_t b = a + 1; b < buffers.size(); ++b) {
      if (buffers[b].bytes == 0) continue;
      const bool together = buffers[a].first <= buffers[b].last && buffers[b].first <= buffers[a].last;
      const bool overlap = plan.offsets[a] < plan.offsets[b] + buffers[b].bytes &&
                           plan.offsets[b] < plan.offsets[a] + buffers[a].bytes;
      EXPECT_FALSE(together && overlap) << "buffers " << a << " and " << b;
    }
  }
  EXPECT_GE(plan.size + kAlign, plan.peak_live);
}

TEST(WorkspacePlanTest, LivesThatNeverMeetShareBytes) {
  struct Case {
    const char* what;
    std::vector<WorkspaceBuffer> buffers;
    uint64_t size;
    uint64_t peak_live;
  };
  const std::vector<Case> cases = {
      {"none", {}, 0, 0},
      {"one", {{100, 0, 3}}, 100, 128},
      {"a chain of one-node lives", {{256, 0, 0}, {256, 1, 1}, {256, 2, 2}, {256, 3, 3}}, 256, 256},
      {"consecutive lives meet at their node", {{256, 0, 1}, {256, 1, 2}, {256, 2, 3}}, 512, 512},
      {"a long life beside short ones", {{256, 0, 9}, {512, 1, 2}, {512, 3, 4}, {512, 5, 9}},
       768, 768},
      // The large buffer goes first, at 0; the small ones fill the gap above it while it is
      // dead, not the space above it.
      {"small ones in a large one's gap", {{1024, 2, 3}, {128, 0, 1}, {128, 0, 1}, {128, 4, 5}},
       1024, 1024},
      {"zero bytes take none", {{0, 0, 5}, {128, 0, 5}}, 128, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const WorkspacePlan plan = PlanWorkspace(c.buffers, kAlign, kMax);
    ExpectSound(c.buffers, plan);
    EXPECT_EQ(plan.size, c.size);
    EXPECT_EQ(plan.peak_live, c.peak_live);
  }
}

// Random lives over a long execution order, as a large recipe has: sound every time, and within
// 1.25 times the peak of live bytes.
TEST(WorkspacePlanTest, RandomLivesStaySoundAndNearThePeak) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::vector<WorkspaceBuffer> buffers;
    const uint32_t positions = 200;
    for (int i = 0; i < 300; ++i) {
      const uint32_t first = rng() % positions;
      const uint32_t length = rng() % 8 == 0 ? rng() % positions : rng() % 6;
      const uint64_t bytes = (rng() % 4 == 0 ? 1 + rng() % 1000000 : 1 + rng() % 4096);
      buffers.push_back({bytes, first, std::min(positions - 1, first + length)});
    }
    const WorkspacePlan plan = PlanWorkspace(buffers, kAlign, kMax);
    ExpectSound(buffers, plan);
    EXPECT_LE(plan.size, plan.peak_live * 5 / 4) << "round " << round;
  }
}

TEST(WorkspacePlanTest, FiguresBeyondTheLimitAreRefused) {
  EXPECT_TRUE(PlanWorkspace({{kMax + 1, 0, 0}}, kAlign, kMax).too_large);
  // Each fits; together, live at once, they do not.
  EXPECT_TRUE(PlanWorkspace({{kMax / 2 + 1, 0, 1}, {kMax / 2 + 1, 1, 2}}, kAlign, kMax).too_large);
  EXPECT_FALSE(PlanWorkspace({{kMax / 2 + 1, 0, 0}, {kMax / 2 + 1, 1, 1}}, kAlign, kMax).too_large);
}

}  // namespace
}  // namespace kvusim
