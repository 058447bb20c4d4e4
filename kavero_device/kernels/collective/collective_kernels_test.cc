/*
 * Checks the parts of the collective kernels that need no running world: how op names become a
 * ReducePlan, the type names of the log lines, and the device reducer's check of its parameters.
 * The first and last tests walk a table in which a null entry changes what is expected: a refusal
 * in the first, acceptance in the last.
 */
#include <string>

#include "gtest/gtest.h"
#include "kavero_device/kernels/collective/collective_frame.h"
#include "tensorflow/core/framework/collective.h"

namespace tensorflow_kvu {
namespace {

// Covers both ways to divide: "Add" with "Div" becomes the communicator's own "Mean", while
// "Minimum" and "Maximum" keep their name and set divide_after. An empty final op must act like
// "Id".
TEST(CollectiveFrameTest, ReductionsTheCommunicatorRuns) {
  const struct {
    const char* merge;
    const char* final_op;
    const char* reduction;  // null: refused
    bool divide_after;
  } cases[] = {
      {"Add", "Id", "Add", false},         {"Minimum", "Id", "Minimum", false},
      {"Maximum", "Id", "Maximum", false}, {"Mul", "Id", "Mul", false},
      {"Add", "Div", "Mean", false},       {"Maximum", "Div", "Maximum", true},
      {"Minimum", "Div", "Minimum", true}, {"Add", "", "Add", false},
      {"Sub", "Id", nullptr, false},       {"Add", "Sqrt", nullptr, false},
  };
  for (const auto& c : cases) {
    ReducePlan plan;
    const tensorflow::Status status = ReductionOf(c.merge, c.final_op, &plan);
    // For a refused pair only the code is checked, as the plan has no meaning then.
    if (c.reduction == nullptr) {
      EXPECT_EQ(status.code(), tensorflow::error::UNIMPLEMENTED) << c.merge << "," << c.final_op;
    } else {
      ASSERT_TRUE(status.ok()) << status;
      EXPECT_EQ(plan.reduction, c.reduction) << c.merge << "," << c.final_op;
      EXPECT_EQ(plan.divide_after, c.divide_after) << c.merge << "," << c.final_op;
    }
  }
  EXPECT_EQ(MergeName("Max"), "Maximum");
  EXPECT_EQ(MergeName("Min"), "Minimum");
  EXPECT_EQ(MergeName("Add"), "Add");
}

TEST(CollectiveFrameTest, ShortTypeNames) {
  EXPECT_STREQ(DataTypeShortName(tensorflow::DT_FLOAT), "f32");
  EXPECT_STREQ(DataTypeShortName(tensorflow::DT_BFLOAT16), "bf16");
  EXPECT_STREQ(DataTypeShortName(tensorflow::DT_INT64), "i64");
  // Pins the fallback: half has no short name.
  EXPECT_STREQ(DataTypeShortName(tensorflow::DT_HALF), "unsupported_type");
}

// The executor road finds the device's reducer under "NcclReduce" (TensorFlow's CPU build
// registers no implementation of that name), and it checks the parameters it is given.
TEST(KvuReducerTest, RegisteredAsNcclReduceAndChecksParameters) {
  const struct {
    tensorflow::CollectiveType type;
    const char* name;
    const char* error;  // null: accepted
  } cases[] = {
      {tensorflow::REDUCTION_COLLECTIVE, "NcclReduce", nullptr},
      {tensorflow::REDUCTION_COLLECTIVE, "RingReduce",
       "Unexpected combination of collective type 0 and collective name RingReduce, expected "
       "name NcclReduce"},
      {tensorflow::GATHER_COLLECTIVE, "NcclReduce",
       "Expected initialized type 0 to match type in CollectiveParams 2"},
  };
  for (const auto& c : cases) {
    tensorflow::CollectiveImplementationInterface* reducer = nullptr;
    ASSERT_TRUE(tensorflow::CollectiveRegistry::Lookup("NcclReduce", &reducer).ok());
    // Reference counted and created with one reference, so the loop ends with Unref and not with
    // delete.
    auto* params = new tensorflow::CollectiveParams();
    params->instance.type = c.type;
    params->instance.impl_details.collective_name = c.name;
    const tensorflow::Status status = reducer->InitializeCollectiveParams(params);
    if (c.error == nullptr) {
      EXPECT_TRUE(status.ok()) << status;
    } else {
      EXPECT_EQ(status.code(), tensorflow::error::INTERNAL);
      // The whole text is compared, including the numbers of the collective types (0 for
      // reduction, 2 for gather), so rewording the reducer's message breaks this test.
      EXPECT_EQ(status.error_message(), c.error);
    }
    params->Unref();
    reducer->Unref();
  }
}

}  // namespace
}  // namespace tensorflow_kvu
