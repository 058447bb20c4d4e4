// The sparse segment family's bfloat16 conversion guidelines, recorded when the library loads.
#include <string>

#include "gtest/gtest.h"
#include "kavero_device/graph_passes/bf16_conversion/convertible_bf16_ops_list.h"

namespace tensorflow_kvu {
namespace {

// Keeps two states apart: an op missing from the guidelines, and an op listed with an empty entry.
// A lookup that treated both as "nothing to convert" would hide the difference.
TEST(SparseSegmentRegistration, SumsHaveNoBf16GuidelineTheOthersAnEmptyOne) {
  const ConversionGuidelines& guidelines = GetConversionGuidelines();
  for (const char* op : {"SparseSegmentSum", "SparseSegmentSumWithNumSegments", "SparseToDense"}) {
    EXPECT_EQ(guidelines.count(op), 0u) << op;
  }
  for (const char* op :
       {"SparseSegmentSumGrad", "SparseSegmentMean", "SparseSegmentMeanWithNumSegments",
        "SparseSegmentMeanGrad", "SparseSegmentSqrtNGrad", "KaveroSparseSegmentSumBwd",
        "SparseSegmentSqrtNWithNumSegments", "SparseSegmentSqrtN"}) {
    auto it = guidelines.find(op);
    // Has to be an ASSERT: it ends the test before the next line dereferences an end iterator.
    ASSERT_NE(it, guidelines.end()) << op;
    EXPECT_TRUE(it->second.empty()) << op;
  }
}

}  // namespace
}  // namespace tensorflow_kvu
