/*
 * Checks the printed form and the hash of ResultShapes, which holds smallest and largest shapes
 * per input index. The printing tests fill min_shapes and max_shapes, which have to pair up in
 * entry count and in rank. The hash tests fill dynamic_shapes instead, and pin both exact values
 * and which edits change the result.
 */
#include "kavero_device/helpers/dynamic_bucket_info.h"

#include <functional>
#include <vector>

#include "gtest/gtest.h"

namespace tensorflow_kvu {
namespace {

using corvane_helpers::shape_types::shape_t;
using ResultShapes = DynamicBucketInfo::ResultShapes;

// Dimensions go in innermost first, the reverse of a TensorShape: a [24,4] tensor would be
// Runtime({4, 24}).
shape_t Runtime(std::vector<uint32_t> innermost_first) {
  return shape_t(static_cast<uint32_t>(innermost_first.size()), innermost_first.data(),
                 innermost_first.size());
}

TEST(ResultShapesTest, EmptyHashesToZeroAndPrintsNothing) {
  const ResultShapes shapes;
  EXPECT_EQ(shapes.Hash(), 0u);
  EXPECT_EQ(shapes.DebugString(), "");
}

TEST(ResultShapesTest, DebugString) {
  ResultShapes shapes;
  shapes.min_shapes[3] = tensorflow::TensorShape({2, 4});
  shapes.max_shapes[3] = tensorflow::TensorShape({2, 8});
  EXPECT_EQ(shapes.DebugString(), "3:[2,4,]-[2,8,] ");
  shapes.min_shapes[0] = tensorflow::TensorShape({});
  shapes.max_shapes[0] = tensorflow::TensorShape({});
  EXPECT_EQ(shapes.DebugString(), "0:[]-[] 3:[2,4,]-[2,8,] ");
}

TEST(ResultShapesDeathTest, UnpairedShapesAreFatal) {
  ResultShapes missing_max;
  missing_max.min_shapes[0] = tensorflow::TensorShape({2});
  EXPECT_DEATH(missing_max.DebugString(),
               "Assertion \\(min_shapes.size\\(\\) == max_shapes.size\\(\\)\\) is false!");
  // One entry on each side passes the size check, so this case reaches the rank check with 1
  // dimension against 2.
  ResultShapes other_rank;
  other_rank.min_shapes[0] = tensorflow::TensorShape({2});
  other_rank.max_shapes[0] = tensorflow::TensorShape({2, 2});
  EXPECT_DEATH(other_rank.DebugString(),
               "Assertion \\(imin->second.dims\\(\\) == imax->second.dims\\(\\)\\) is false!");
}

TEST(ResultShapesTest, FixedHashValues) {
  // The hash is part of recipe keys on disk; these values must never change.
  ResultShapes shapes;
  shapes.dynamic_shapes[1] = {Runtime({4}), Runtime({8})};
  EXPECT_EQ(shapes.Hash(), 0xc71896c36fa496a1ull);

  ResultShapes negative_index;
  negative_index.dynamic_shapes[-1] = {shape_t(), shape_t()};
  EXPECT_EQ(negative_index.Hash(), 0x1836aeeb3e656c41ull);
}

TEST(ResultShapesTest, OnlyDynamicShapesEnterTheHash) {
  ResultShapes a;
  a.dynamic_shapes[0] = {Runtime({2, 3}), Runtime({2, 9})};
  ResultShapes b = a;
  // The reversed dimensions and the flag set b apart from a, yet neither may alter a hash drawn
  // from dynamic_shapes alone.
  b.min_shapes[0] = tensorflow::TensorShape({3, 2});
  b.max_shapes[0] = tensorflow::TensorShape({9, 2});
  b.is_dynamic = true;
  EXPECT_EQ(a.Hash(), b.Hash());

  struct Case {
    const char* name;
    std::function<void(ResultShapes&)> change;
  };
  const std::vector<Case> cases = {
      {"min dimension", [](ResultShapes& s) { s.dynamic_shapes[0].min.set_dim(1, 4); }},
      {"max dimension", [](ResultShapes& s) { s.dynamic_shapes[0].max.set_dim(0, 3); }},
      {"input index",
       [](ResultShapes& s) {
         // The same pair of shapes moves from key 0 to key 1, so the index is all that differs.
         s.dynamic_shapes[1] = s.dynamic_shapes[0];
         s.dynamic_shapes.erase(0);
       }},
      {"another input",
       [](ResultShapes& s) {
         s.dynamic_shapes[5] = {Runtime({1}), Runtime({1})};
       }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one edit from hiding the effect of another.
    ResultShapes changed = a;
    c.change(changed);
    EXPECT_NE(changed.Hash(), a.Hash()) << c.name;
  }
}

}  // namespace
}  // namespace tensorflow_kvu
