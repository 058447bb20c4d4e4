#include "kavero_device/graph_passes/bf16_conversion/scoped_allocator_bf16.h"

#include <gtest/gtest.h>

namespace tensorflow_kvu {
namespace {

using Set = absl::flat_hash_set<std::string>;

TEST(EnforceBF16InScopedAllocator, DecidesFromTheAllowAndConditionalLists) {
  const Set all_three = {"_ScopedAllocator", "_ScopedAllocatorConcat", "_ScopedAllocatorSplit"};
  Set with_reduction = all_three;
  with_reduction.insert("CollectiveReduceV2");
  const Set reduction_only = {"HorovodAllreduce"};
  const Set conditional_reduction = {"KvuCollectiveReduce"};
  struct Case {
    const char* what;
    const Set* allow;
    const Set* conditional;
    bool ok;
    bool enforce;
  };
  const Set empty;
  const Set one_scoped = {"_ScopedAllocator"};
  const Case cases[] = {
      {"conversion off", nullptr, nullptr, true, false},
      {"none of the seven", &empty, &conditional_reduction, true, false},
      {"all three and an allowed reduction", &with_reduction, nullptr, true, true},
      {"all three and a conditional reduction", &all_three, &conditional_reduction, true, true},
      {"all three without a reduction", &all_three, &empty, false, false},
      {"a reduction without the three", &reduction_only, nullptr, false, false},
      {"one scoped op only", &one_scoped, &conditional_reduction, false, false},
  };
  for (const Case& c : cases) {
    auto result = EnforceBF16InScopedAllocator(c.allow, c.conditional);
    ASSERT_EQ(result.ok(), c.ok) << c.what << ": " << result.status();
    if (c.ok) {
      EXPECT_EQ(result.ValueOrDie(), c.enforce) << c.what;
    } else {
      EXPECT_EQ(result.status().code(), tensorflow::error::FAILED_PRECONDITION) << c.what;
      EXPECT_NE(result.status().error_message().find("Inconsistent bfloat16 conversion lists"),
                std::string::npos)
          << c.what;
    }
  }
}

}  // namespace
}  // namespace tensorflow_kvu
