// The warehouse hands out executed graphs: smallest id first, once per marking, with what was
// stored for them (or an empty entry), and keeps the entries themselves.
#include "kavero_device/util/summary_warehouse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {
namespace {

tensorflow::GraphDef GraphNamed(const std::string& node) {
  tensorflow::GraphDef g;
  g.add_node()->set_name(node);
  return g;
}

// The singleton is shared by every test of the binary: start from an empty record.
void DrainExecuted() {
  KvuSummaryWarehouse::GraphWarehouse ignored;
  while (KvuSummaryWarehouse::GetInstance().PopExecutedGraph(&ignored).ok()) {
  }
}

TEST(SummaryWarehouse, PopsExecutedGraphsInAscendingIdOnce) {
  DrainExecuted();
  KvuSummaryWarehouse& w = KvuSummaryWarehouse::GetInstance();
  w.SetPostOptimizationGraph(9007, GraphNamed("post7"));
  for (int id : {9007, 9003, 9005, 9007}) w.AddRunGraph(id);
  std::vector<int> popped;
  KvuSummaryWarehouse::GraphWarehouse entry;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(w.PopExecutedGraph(&entry).ok());
    popped.push_back(entry.post_optimization_graph.node_size() == 0
                         ? 0
                         : std::stoi(entry.post_optimization_graph.node(0).name().substr(4)));
  }
  // 9003 and 9005 were never stored: empty entries.
  EXPECT_EQ(popped, (std::vector<int>{0, 0, 7}));
  entry.post_optimization_graph = GraphNamed("untouched");
  const tensorflow::Status none = w.PopExecutedGraph(&entry);
  EXPECT_TRUE(tensorflow::errors::IsInternal(none)) << none;
  EXPECT_EQ(none.error_message(), "No graphs in warehouse");
  EXPECT_EQ(entry.post_optimization_graph.node(0).name(), "untouched");
}

TEST(SummaryWarehouse, AGraphThatRunsAgainComesBackWithWhatWasAdded) {
  DrainExecuted();
  KvuSummaryWarehouse& w = KvuSummaryWarehouse::GetInstance();
  w.AddCompiledGraphs(9100, GraphNamed("preA"), GraphNamed("postA"), "A");
  w.AddRunGraph(9100);
  KvuSummaryWarehouse::GraphWarehouse entry;
  ASSERT_TRUE(w.PopExecutedGraph(&entry).ok());
  EXPECT_EQ(entry.pre_graphs.size(), 1u);
  w.AddCompiledGraphs(9100, GraphNamed("preB"), GraphNamed("postB"), "B");
  w.AddRunGraph(9100);
  ASSERT_TRUE(w.PopExecutedGraph(&entry).ok());
  ASSERT_EQ(entry.post_graphs.size(), 2u);
  EXPECT_EQ(entry.post_graphs.back().second, "B");
  EXPECT_EQ(entry.post_graphs.back().first.node(0).name(), "postB");
}

}  // namespace
}  // namespace tensorflow_kvu
