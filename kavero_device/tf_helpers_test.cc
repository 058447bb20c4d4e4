#include "kavero_device/tf_helpers.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::TensorShape;

struct BroadcastCase {
  TensorShape a;
  TensorShape b;
  TensorShape expected;
};

TEST(BroadcastShapeTest, TwoShapes) {
  const BroadcastCase cases[] = {
      {TensorShape({2, 1, 3}), TensorShape({4, 1}), TensorShape({2, 4, 3})},
      {TensorShape({0, 3}), TensorShape({5, 3}), TensorShape({0, 3})},  // 0 against 5: no error
      {TensorShape({3, 1}), TensorShape({0}), TensorShape({3, 0})},
      {TensorShape({0, 2}), TensorShape({2}), TensorShape({0, 2})},  // leading 0 passes
      {TensorShape({}), TensorShape({7}), TensorShape({7})},
      {TensorShape({}), TensorShape({}), TensorShape({})},
      {TensorShape({5, 1, 1}), TensorShape({1, 6, 1}), TensorShape({5, 6, 1})},
      {TensorShape({9, 8, 7}), TensorShape({9, 8, 7}), TensorShape({9, 8, 7})},
  };
  for (const BroadcastCase& c : cases) {
    EXPECT_EQ(calculate_broadcast_shape(c.a, c.b), c.expected)
        << c.a.DebugString() << " with " << c.b.DebugString();
    EXPECT_EQ(calculate_broadcast_shape(c.b, c.a), c.expected)
        << c.b.DebugString() << " with " << c.a.DebugString();
  }
}

TEST(BroadcastShapeTest, ThreeShapes) {
  const struct {
    TensorShape a, b, c, expected;
  } cases[] = {
      {TensorShape({1, 3}), TensorShape({2, 1}), TensorShape({3}), TensorShape({2, 3})},
      {TensorShape({0, 3}), TensorShape({5, 1}), TensorShape({3}), TensorShape({0, 3})},
      {TensorShape({4, 1}), TensorShape({1}), TensorShape({2, 1, 0}), TensorShape({2, 4, 0})},
      {TensorShape({2, 1}), TensorShape({1, 4}), TensorShape({}), TensorShape({2, 4})},
      {TensorShape({}), TensorShape({}), TensorShape({6}), TensorShape({6})},
      {TensorShape({}), TensorShape({}), TensorShape({}), TensorShape({})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calculate_broadcast_shape(c.a, c.b, c.c), c.expected)
        << c.a.DebugString() << ", " << c.b.DebugString() << ", " << c.c.DebugString();
  }
}

TEST(BroadcastShapeDeathTest, IncompatibleShapesAreABrokenInvariant) {
  const std::string where = " is false! .*kavero_device/tf_helpers\\.cc:[0-9]+";
  EXPECT_DEATH(calculate_broadcast_shape(TensorShape({2, 3}), TensorShape({4})),
               "Assertion \\(d1 == 1 \\|\\| d2 == 1 \\|\\| d1 == d2\\)" + where);
  const struct {
    TensorShape a, b, c;
    const char* condition;
  } cases[] = {
      // Checked in this order, so the first failing pair is the one reported.
      {TensorShape({2, 3}), TensorShape({3, 3}), TensorShape({3}),
       "d1 == 1 \\|\\| d2 == 1 \\|\\| d1 == d2"},
      {TensorShape({2}), TensorShape({1}), TensorShape({3}),
       "d1 == 1 \\|\\| d3 == 1 \\|\\| d1 == d3"},
      {TensorShape({1}), TensorShape({2}), TensorShape({3}),
       "d2 == 1 \\|\\| d3 == 1 \\|\\| d2 == d3"},
  };
  for (const auto& c : cases) {
    EXPECT_DEATH(calculate_broadcast_shape(c.a, c.b, c.c),
                 std::string("Assertion \\(") + c.condition + "\\)" + where);
  }
}

TEST(GraphDumpingTest, EnabledWhenThePrefixIsSetToAnything) {
  const char* old = std::getenv("TF_DUMP_GRAPH_PREFIX");
  const std::string saved = old == nullptr ? "" : old;
  const struct {
    const char* value;  // null: unset
    bool enabled;
  } cases[] = {{nullptr, false}, {"/tmp/dumps", true}, {"/no/such/dir", true}, {"", true}};
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      unsetenv("TF_DUMP_GRAPH_PREFIX");
    } else {
      setenv("TF_DUMP_GRAPH_PREFIX", c.value, 1);
    }
    EXPECT_EQ(IsGraphDumpingEnabled(), c.enabled) << (c.value ? c.value : "(unset)");
  }
  if (old == nullptr) {
    unsetenv("TF_DUMP_GRAPH_PREFIX");
  } else {
    setenv("TF_DUMP_GRAPH_PREFIX", saved.c_str(), 1);
  }
}

TEST(ReorderableOutputsTest, OutputIndexesAreTheEvenPositions) {
  EXPECT_THAT(ReorderableOutputsToIndexes({3, 17, 0, 18, 3, 19}), ::testing::ElementsAre(0, 3));
  EXPECT_THAT(ReorderableOutputsToIndexes({}), ::testing::IsEmpty());
  EXPECT_THAT(ReorderableOutputsToIndexes({5, 0}), ::testing::ElementsAre(5));
}

}  // namespace
}  // namespace tensorflow_kvu
