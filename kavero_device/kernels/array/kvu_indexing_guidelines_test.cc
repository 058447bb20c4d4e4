// The bfloat16 conversion guidelines of the indexing, gather, scatter and sequence ops, recorded
// by their registrars when the library loads. An op without its guideline is dropped from every
// conversion list, the built-in ones and a user's alike, and stays float32 in a bfloat16 graph.
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/graph_passes/bf16_conversion/convertible_bf16_ops_list.h"
#include "kavero_device/kernels/multigen/op_registrar.h"

namespace tensorflow_kvu {
namespace {

enum class Guideline { kNone, kAllTensors, kTparams };

TEST(IndexingRegistration, EveryOpRecordsItsBf16GuidelineAtLoad) {
  const struct {
    const char* op;
    Guideline guideline;
  } cases[] = {
      {"OneHot", Guideline::kAllTensors},
      {"Range", Guideline::kNone},
      {"LinSpace", Guideline::kAllTensors},
      {"DynamicPartition", Guideline::kAllTensors},
      {"Unique", Guideline::kNone},
      {"UniqueV2", Guideline::kNone},
      {"UniqueWithCounts", Guideline::kNone},
      {"UniqueWithCountsV2", Guideline::kNone},
      {"Gather", Guideline::kTparams},
      {"GatherV2", Guideline::kTparams},
      {"GatherNd", Guideline::kTparams},
      {"ResourceGather", Guideline::kNone},
      {"ScatterNd", Guideline::kAllTensors},
      {"TensorScatterUpdate", Guideline::kAllTensors},
      {"TensorScatterAdd", Guideline::kAllTensors},
      {"TensorScatterMax", Guideline::kAllTensors},
      {"TensorScatterMin", Guideline::kAllTensors},
      {"TensorScatterSub", Guideline::kAllTensors},
      {"ResourceScatterNdAdd", Guideline::kAllTensors},
      {"ResourceScatterNdMax", Guideline::kAllTensors},
      {"ResourceScatterNdMin", Guideline::kAllTensors},
      {"ResourceScatterNdSub", Guideline::kAllTensors},
      {"ResourceScatterNdUpdate", Guideline::kAllTensors},
      {"RaggedTensorToTensor", Guideline::kNone},
      {"SparseTensorDenseAdd", Guideline::kAllTensors},
      {"UnravelIndex", Guideline::kNone},
      {"Select", Guideline::kAllTensors},
      {"SelectV2", Guideline::kAllTensors},
      {"ClipByValue", Guideline::kAllTensors},
      {"LeftShift", Guideline::kNone},
      {"RightShift", Guideline::kNone},
      {"TruncateDiv", Guideline::kAllTensors},
  };
  const ConversionGuidelines& guidelines = GetConversionGuidelines();
  const std::set<std::string>& queued = multigen::QueuedOpNames();
  for (const auto& c : cases) {
    // Queued by a registrar: a misspelt or vanished op would pass a "no guideline" row unseen.
    EXPECT_EQ(queued.count(c.op), 1u) << c.op << " has no registrar";
    auto it = guidelines.find(c.op);
    if (c.guideline == Guideline::kNone) {
      EXPECT_EQ(it, guidelines.end()) << c.op << " records a guideline it should not have";
      continue;
    }
    if (it == guidelines.end()) {
      ADD_FAILURE() << c.op << " records no guideline";
      continue;
    }
    const std::vector<std::string> want = c.guideline == Guideline::kTparams
                                              ? std::vector<std::string>{"Tparams"}
                                              : std::vector<std::string>{};
    EXPECT_EQ(it->second, want) << c.op;
  }
}

}  // namespace
}  // namespace tensorflow_kvu
