#include "kavero_device/helpers/variable_helper.h"

#include "gtest/gtest.h"

namespace tensorflow_kvu {
namespace variable_helper {
namespace {

tensorflow::NodeDef Node(const char* op) {
  tensorflow::NodeDef def;
  def.set_name("n");
  def.set_op(op);
  return def;
}

TEST(VariableHelperTest, ClassifiesVariableUsers) {
  const struct {
    const char* op;
    bool reads;
    bool writes;
  } cases[] = {
      {"ReadVariableOp", true, false},
      {"AssignVariableOp", false, true},
      {"AssignAddVariableOp", false, true},
      {"Assign", false, true},
      {"ResourceApplyAdam", false, true},
      {"ResourceScatterAdd", false, true},
      {"ResourceSparseApplyFtrl", false, true},
      {"ResourceGather", false, false},
      {"VarHandleOp", false, false},
      {"Identity", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsReadVariableOp(Node(c.op)), c.reads) << c.op;
    EXPECT_EQ(IsVariableWritingOp(Node(c.op)), c.writes) << c.op;
  }
}

TEST(VariableHelperTest, BlacklistHoldsExactlyTheBookkeepingVariables) {
  for (const char* name :
       {"global_step", "accuracy/count", "accuracy/total", "mean/count", "mean/total"}) {
    EXPECT_TRUE(IsInVariableUserBlacklist(name)) << name;
  }
  for (const char* name : {"", "global_step_1", "model/global_step", "mean", "accuracy/Count"}) {
    EXPECT_FALSE(IsInVariableUserBlacklist(name)) << name;
  }
}

}  // namespace
}  // namespace variable_helper
}  // namespace tensorflow_kvu
