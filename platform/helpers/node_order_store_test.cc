// The node order store: entries added, read and rewritten through the helper class, seen by the
// collective extension's execution-order lookup.
#include <stdint.h>

#include <vector>

#include "corvane/kvcl.h"
#include "corvane_helpers/node_order_store.h"
#include "gtest/gtest.h"

namespace corvane_helpers {
namespace {

// Ids of this test file, fresh for every case run: the store is process-wide and keeps its
// entries (a repeated run must not meet its own earlier ids).
int64_t FreshBase() {
  static int64_t next = 7000000;
  return next += 1000;
}

TEST(HelperNodeOrderStoreTest, AddReadRewriteAndTheCollectiveLookupAgree) {
  NodeOrderStore& store = NodeOrderStore::Instance();
  const int64_t kBase = FreshBase();
  ASSERT_FALSE(store.AddEntry(kBase + 1, 40));
  ASSERT_FALSE(store.AddEntry(kBase + 2, 7));
  auto orders = store.GetExecutionOrders({kBase + 2, kBase + 1});
  ASSERT_TRUE(orders.ok());
  EXPECT_EQ(*orders, (std::vector<int64_t>{7, 40}));

  ASSERT_FALSE(store.UpdateExecutionOrders({kBase + 1, kBase + 2}, {7, 40}));
  int64_t order = 0;
  ASSERT_EQ(kvclxGetExecutionOrder(kBase + 1, &order), kvclSuccess);
  EXPECT_EQ(order, 7);
  ASSERT_EQ(kvclxGetExecutionOrder(kBase + 2, &order), kvclSuccess);
  EXPECT_EQ(order, 40);
  EXPECT_EQ(kvclxGetExecutionOrder(kBase + 99, &order), kvclInvalidArgument);
}

TEST(HelperNodeOrderStoreTest, RefusedCallsChangeNothing) {
  NodeOrderStore& store = NodeOrderStore::Instance();
  const int64_t kBase = FreshBase();
  ASSERT_FALSE(store.AddEntry(kBase + 10, 1));
  ASSERT_FALSE(store.AddEntry(kBase + 11, 2));

  auto duplicate = store.AddEntry(kBase + 10, 5);
  ASSERT_TRUE(duplicate.has_value());
  auto unknown = store.GetExecutionOrders({kBase + 10, kBase + 12});
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().message.find(std::to_string(kBase + 12)), std::string::npos);
  EXPECT_TRUE(store.UpdateExecutionOrders({kBase + 10, kBase + 12}, {8, 9}).has_value());
  EXPECT_TRUE(store.UpdateExecutionOrders({kBase + 10}, {8, 9}).has_value());

  auto orders = store.GetExecutionOrders({kBase + 10, kBase + 11});
  ASSERT_TRUE(orders.ok());
  EXPECT_EQ(*orders, (std::vector<int64_t>{1, 2}));
}

}  // namespace
}  // namespace corvane_helpers
