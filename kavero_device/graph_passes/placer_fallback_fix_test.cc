/*
 * Checks the repair of write-backs on a graph that the real rewrite has produced. SetUp builds and
 * rewrites the graph; the tests then remove or reroute a piece, run the pass and compare its
 * status, the edges or the whole graph text. Node numbers are part of the expectations: Created
 * takes a base and an offset, so base 6 with offset 2 is x/placerfallback/8, and nodes added by
 * the pass begin at 12.
 */
#include "kavero_device/graph_passes/placer_fallback_fix.h"

#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/graph_passes/placer_fallback.h"
#include "kavero_device/graph_passes/testing/placer_fallback_testing.h"
#include "kavero_device/util/scoped_env_testing.h"
#include "tensorflow/core/framework/node_def_util.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::Node;
using testing::AddNode;
using testing::EdgeNames;
using testing::kKvu0;
using testing::Out;

// x = ResourceApplyAdagrad(var: output 1 of an IdentityN of two device variables, accum: a
// device variable), with a consumer "after", rewritten by the fallback: nodes 0-5 serve input 0
// (the CPU variable is 0, its write-back 4), nodes 6-11 input 1 (write-back 10).
class FixPlacerFallbackTest : public testing::PlacerFallbackTest {
 protected:
  void SetUp() override {
    // x reads output 1, so a handle output wrongly taken as 0 would show up as an edge from idn:0.
    Node* idn = IdentityN("idn", {KvuVar("v0"), KvuVar("v1")});
    x_ = ApplyAdagrad("x", Out(idn, 1), KvuVar("accum"));
    AddNode(graph_.get(), "after", "NoOp", {}, {}, {x_});
    KVU_ASSERT_OK(Rewrite());
    // Node 11 is the last of the twelve; without it the numbers used in the tests would point
    // elsewhere.
    ASSERT_NE(Created("x", 0, 11), nullptr);
  }
  tensorflow::Status RunFix() {
    FixPlacerFallbackPass pass;
    return pass.RunPass(testing::GraphOptions(&graph_));
  }

  Node* x_ = nullptr;
};

TEST_F(FixPlacerFallbackTest, RestoresOnlyTheMissingWriteBack) {
  // Node 4 is input 0's write-back. Its CPU read, node 3, stays behind without a reader marked
  // "out", which is how the loss is recognised.
  graph_->RemoveNode(Created("x", 0, 4));
  KVU_ASSERT_OK(RunFix());

  const Node* read = Created("x", 12, 0);
  const Node* write_back = Created("x", 12, 1);
  const Node* destroy = Created("x", 12, 2);
  ASSERT_NE(destroy, nullptr);
  EXPECT_EQ(Created("x", 12, 3), nullptr);  // input 1 still has its write-back
  EXPECT_EQ(read->type_string(), "ReadVariableOp");
  EXPECT_EQ(write_back->type_string(), "AssignVariableOp");
  EXPECT_EQ(destroy->type_string(), "DestroyResourceOp");
  EXPECT_EQ(tensorflow::GetNodeAttrString(write_back->attrs(), kPlacerFallbackXferAttr), "out");
  EXPECT_EQ(write_back->assigned_device_name(), "");  // the IdentityN's, as placed so far

  const std::set<std::string> edges = EdgeNames(*graph_);
  for (const char* edge : {
           "x/placerfallback/0:0->x/placerfallback/12:0",     // reads the CPU variable
           "idn:1->x/placerfallback/13:0",                    // into the variable X saw
           "x/placerfallback/12:0->x/placerfallback/13:1",    //
           "x/placerfallback/0:0->x/placerfallback/14:0",     // destroys the CPU variable
           "x:-1->x/placerfallback/12:-1",                    //
           "x/placerfallback/12:-1->x/placerfallback/14:-1",  //
           "x/placerfallback/13:-1->x/placerfallback/14:-1",  //
           "x/placerfallback/14:-1->after:-1",
       }) {
    EXPECT_EQ(edges.count(edge), 1u) << edge;
  }
}

TEST_F(FixPlacerFallbackTest, LeavesGraphsWithNothingToRestore) {
  // An empty list gives the analysis no input to check, so the write-back removed below is not
  // looked for. The old value is cleared first so that the new one takes its place.
  x_->ClearAttr(kPlacerFallbackAttr);
  x_->AddAttr(kPlacerFallbackAttr, std::vector<int>{});
  graph_->RemoveNode(Created("x", 0, 4));
  const std::string before = GraphText();
  KVU_ASSERT_OK(RunFix());
  EXPECT_EQ(GraphText(), before);

  x_->ClearAttr(kPlacerFallbackAttr);
  const std::string without_attribute = GraphText();
  KVU_ASSERT_OK(RunFix());
  EXPECT_EQ(GraphText(), without_attribute);
}

TEST_F(FixPlacerFallbackTest, SwitchedOffDoesNothing) {
  graph_->RemoveNode(Created("x", 0, 4));
  const std::string before = GraphText();
  testing::ScopedEnv off("TF_PLACER_FALLBACK", "false");
  KVU_ASSERT_OK(RunFix());
  EXPECT_EQ(GraphText(), before);
}

TEST_F(FixPlacerFallbackTest, AnInputNoLongerFedByTheCpuVariableFails) {
  Node* cpu_var = Created("x", 0, 0);
  const tensorflow::Edge* edge = nullptr;
  KVU_ASSERT_OK(x_->input_edge(0, &edge));
  graph_->RemoveEdge(edge);
  // The handle still originates from the CPU variable, but only the direct producer counts, and
  // that is now an Identity.
  graph_->AddEdge(Identity("in_between", cpu_var), 0, x_, 0);
  const tensorflow::Status status = RunFix();
  EXPECT_EQ(status.code(), tensorflow::error::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "Invalid temporary cpu variable");
}

TEST_F(FixPlacerFallbackTest, ACpuVariableWithoutItsWriteInFails) {
  // Node 8 is the write-in of input 1. The write-back, node 10, is still there, yet the pass fails
  // because it finds the accelerator handle only through the write-in.
  graph_->RemoveNode(Created("x", 6, 2));
  const tensorflow::Status status = RunFix();
  EXPECT_EQ(status.code(), tensorflow::error::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "Cannot localize KVU DT_RESOURCE associated with operation");
}

}  // namespace
}  // namespace tensorflow_kvu
