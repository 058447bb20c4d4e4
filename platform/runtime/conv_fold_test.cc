// A convolution folded with the inference batch norm after it (and a residual add and a relu or
// relu6 after that)
// gives the bytes of its nodes run one by one (KVUSIM_FOLD_CONV_NORM=0), up to the last bits
// where it cuts a layer of few rows into pieces of columns; the fold is left out
// where another reader needs a value it never writes, where a node in between writes what it
// would read early, and for types the fold does not take.
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/conv_params.h"
#include "corvane/corvane.h"
#include "corvane/norm_params.h"
#include "graph_test_util.h"
#include "kvusim/control.h"

namespace kvusim_test {
namespace {

enum class Extra {
  kNone,
  kConvReadAgain,        // the convolution's output also goes to an identity
  kNormReadAgain,        // the batch norm's output also goes to an identity
  kScaleWrittenBetween,  // a node after the convolution, before the batch norm, writes its scale
  kInnerBound,           // a launch record binds the convolution's output
  kBf16,                 // every tensor bfloat16
  kResidual,             // add(z, s) after the batch norm, s bound by the launch
  kResidualFirst,        // add(s, z)
  kResidualBetween,      // s written by a node after the convolution, before the add
  kResidualBroadcast,    // s one value per channel
};

bool HasResidual(Extra e) {
  return e == Extra::kResidual || e == Extra::kResidualFirst || e == Extra::kResidualBetween ||
         e == Extra::kResidualBroadcast;
}

struct FoldCase {
  const char* what;
  uint64_t batch, rows, cols, in_c, out_c, k, stride;
  uint32_t groups;
  bool bias;
  const char* activation;  // guid, or "" for none
  Extra extra;
  uint64_t folded;  // nodes expected to run inside the convolution
  uint64_t now_batch = ~0ull;  // set: the tensors are dynamic in the batch (from 0), launched so
  // Few rows against many channels: the folded run cuts the product into pieces of columns,
  // which moves the last bits of some results.
  bool cut = false;
};

struct Outcome {
  std::map<std::string, std::vector<uint8_t>> bound;
  std::vector<uint8_t> workspace;
  uint64_t folded = 0;
  uint64_t nodes = 0;
  crvStatus synchronized = crvStatusSuccess;
};

struct TensorDef {
  std::string name;
  std::vector<uint64_t> dims;  // runtime order, the maximum
  bool bound;                  // by a launch record; else in the workspace
  bool batched;                // its last dimension is the batch
  bool positive;               // values in (0.5, 1.5): a variance
};

class ConvFoldTest : public GraphTest {
 protected:
  void Define(const FoldCase& c) {
    const uint64_t pad = c.k / 2;
    const uint64_t out_rows = (c.rows + 2 * pad - c.k) / c.stride + 1;
    const uint64_t out_cols = (c.cols + 2 * pad - c.k) / c.stride + 1;
    const std::vector<uint64_t> out = {c.out_c, out_cols, out_rows, c.batch};
    const bool act = c.activation[0] != '\0';
    defs_ = {{"x", {c.in_c, c.cols, c.rows, c.batch}, true, true, false},
             {"w", {c.out_c, c.in_c / c.groups, c.k, c.k}, true, false, false},
             {"offset", {c.out_c}, true, false, false},
             {"scale", {c.out_c}, true, false, false},
             {"mean", {c.out_c}, true, false, false},
             {"var", {c.out_c}, true, false, true},
             {"y", out, c.extra == Extra::kInnerBound, true, false},
             {"z", out, !act && !HasResidual(c.extra), true, false}};
    if (HasResidual(c.extra)) {
      const bool broadcast = c.extra == Extra::kResidualBroadcast;
      defs_.push_back({"s", broadcast ? std::vector<uint64_t>{c.out_c} : out,
                       c.extra != Extra::kResidualBetween, !broadcast, false});
      defs_.push_back({"a", out, !act, true, false});
      if (c.extra == Extra::kResidualBetween) defs_.push_back({"s_src", out, true, true, false});
    }
    if (c.bias) defs_.push_back({"bias", {c.out_c}, true, false, false});
    if (act) defs_.push_back({"r", out, true, true, false});
    if (c.extra == Extra::kConvReadAgain) defs_.push_back({"y2", out, true, true, false});
    if (c.extra == Extra::kNormReadAgain) defs_.push_back({"z2", out, true, true, false});
    if (c.extra == Extra::kScaleWrittenBetween) {
      defs_.push_back({"scale_src", {c.out_c}, true, false, false});
    }
  }

  InternalRecipeHandle* Build(TestGraph& g, const FoldCase& c) {
    const crvDataType type = c.extra == Extra::kBf16 ? crvDataTypeBf16 : crvDataTypeFloat32;
    std::map<std::string, internalTensor*> t;
    for (const TensorDef& d : defs_) {
      std::vector<uint64_t> min;
      if (d.batched && c.now_batch != ~0ull) {
        min = d.dims;
        min.back() = 0;
      }
      t[d.name] = d.bound ? g.Persistent(d.name, d.dims, DATA_TENSOR, type, min)
                          : g.Tensor(d.name, d.dims, DATA_TENSOR, type, min);
    }
    crvConvolutionParamsV2 conv{};
    conv.kW = conv.kH = static_cast<uint32_t>(c.k);
    conv.dW = conv.dH = static_cast<uint32_t>(c.stride);
    conv.padL = conv.padR = conv.padT = conv.padB = static_cast<int32_t>(c.k / 2);
    conv.dilW = conv.dilH = 1;
    conv.nGroups = c.groups;
    std::vector<internalTensor*> conv_in = {t["x"], t["w"]};
    if (c.bias) conv_in.push_back(t["bias"]);
    g.Node("spatial_convolution", conv_in, {t["y"]}, &conv, sizeof(conv), "conv");
    if (c.extra == Extra::kScaleWrittenBetween) g.Node("identity", {t["scale_src"]}, {t["scale"]});
    ns_BatchNormKernel::ParamsV2 norm{};
    norm.epsilon = 1e-3f;
    const std::string sfx = c.extra == Extra::kBf16 ? "bf16" : "f32";
    g.Node("batch_norm_inf_" + sfx, {t["y"], t["offset"], t["scale"], t["mean"], t["var"]},
           {t["z"]}, &norm, sizeof(norm), "norm");
    std::string last = "z";
    if (HasResidual(c.extra)) {
      if (c.extra == Extra::kResidualBetween) g.Node("identity", {t["s_src"]}, {t["s"]});
      const bool first = c.extra == Extra::kResidualFirst;
      g.Node("add_f32", {t[first ? "s" : "z"], t[first ? "z" : "s"]}, {t["a"]}, nullptr, 0, "add");
      last = "a";
    }
    if (c.activation[0] != '\0') {
      std::string guid = c.activation;
      if (c.extra == Extra::kBf16) guid.replace(guid.size() - 3, 3, "bf16");
      g.Node(guid, {t[last]}, {t["r"]}, nullptr, 0, "act");
    }
    if (c.extra == Extra::kConvReadAgain) g.Node("identity", {t["y"]}, {t["y2"]});
    if (c.extra == Extra::kNormReadAgain) g.Node("identity", {t["z"]}, {t["z2"]});
    return g.MustCompile(c.what);
  }

  Outcome Run(InternalRecipeHandle* recipe, const FoldCase& c, const char* fold) {
    ScopedEnv env("KVUSIM_FOLD_CONV_NORM", fold);
    const uint32_t width = c.extra == Extra::kBf16 ? 2 : 4;
    Outcome outcome;
    EXPECT_EQ(crvDeviceAcquire(&device_, nullptr), crvStatusSuccess);
    EXPECT_EQ(crvStreamCreate(&stream_, device_, STREAM_TYPE_COMPUTE, 0), crvStatusSuccess);
    std::vector<crvLaunchTensorInfoExt> records;
    std::map<std::string, std::pair<uint64_t, uint64_t>> where;
    uint32_t seed = 1;
    for (const TensorDef& d : defs_) {
      if (!d.bound) continue;
      std::vector<uint64_t> dims = d.dims;
      if (d.batched && c.now_batch != ~0ull) dims.back() = c.now_batch;
      uint64_t n = 1;
      for (uint64_t v : dims) n *= v;
      std::vector<uint8_t> bytes(n * width);
      for (uint64_t i = 0; i < n; ++i) {
        const uint64_t h = (i + 1) * 2654435761u + seed * 40503u;
        float f = static_cast<float>(static_cast<int64_t>(h % 2001) - 1000) * 1e-3f;
        if (d.positive) f = 1.0f + 0.5f * f;
        if (d.name == "x") f *= 4.0f;  // results beyond relu6's bound
        uint32_t u;
        std::memcpy(&u, &f, 4);
        if (width == 2) {
          const uint16_t half = static_cast<uint16_t>(u >> 16);
          std::memcpy(&bytes[i * 2], &half, 2);
        } else {
          std::memcpy(&bytes[i * 4], &u, 4);
        }
      }
      ++seed;
      const uint64_t address = Malloc(std::max<uint64_t>(bytes.size(), 128));
      if (!bytes.empty()) Write(address, bytes);
      where[d.name] = {address, bytes.size()};
      records.push_back(Record(d.name.c_str(), address, dims));
    }
    const uint64_t workspace = Workspace(recipe);
    uint64_t workspace_size = 0;
    EXPECT_EQ(crvWorkspaceGetSize(&workspace_size, recipe), crvStatusSuccess);
    if (workspace_size > 0) Write(workspace, std::vector<uint8_t>(workspace_size, 0xA5));
    const kvusim_counters before = Counters();
    EXPECT_EQ(Launch(recipe, records, workspace), crvStatusSuccess);
    outcome.synchronized = crvStreamSynchronize(stream_);
    const kvusim_counters after = Counters();
    outcome.folded = after.folded_nodes - before.folded_nodes;
    outcome.nodes = after.nodes_executed - before.nodes_executed;
    for (const auto& [name, place] : where) {
      outcome.bound[name] = place.second > 0 ? Read(place.first, place.second)
                                             : std::vector<uint8_t>();
    }
    if (workspace_size > 0) outcome.workspace = Read(workspace, workspace_size);
    return outcome;
  }

  std::vector<TensorDef> defs_;
};

const FoldCase kCases[] = {
    // what, batch, rows, cols, in_c, out_c, k, stride, groups, bias, activation, extra, folded
    {"3x3 with relu, odd channels", 2, 9, 7, 5, 7, 3, 1, 1, false, "relu_fwd_f32", Extra::kNone, 2},
    {"3x3 stride 2 with bias and relu6, even channels", 3, 10, 8, 4, 8, 3, 2, 1, true,
     "relu6_fwd_f32", Extra::kNone, 2},
    {"1x1 over the input rows, no activation", 2, 6, 6, 16, 9, 1, 1, 1, false, "", Extra::kNone,
     1},
    {"depthwise with relu", 1, 8, 8, 6, 6, 3, 1, 6, false, "relu_fwd_f32", Extra::kNone, 2},
    {"large enough for several blocks on the workers", 2, 40, 36, 8, 12, 3, 1, 1, false,
     "relu_fwd_f32", Extra::kNone, 2},
    {"the convolution's output read again", 2, 9, 7, 5, 7, 3, 1, 1, false, "relu_fwd_f32",
     Extra::kConvReadAgain, 0},
    {"the batch norm's output read again: no activation folded", 2, 9, 7, 5, 7, 3, 1, 1, false,
     "relu_fwd_f32", Extra::kNormReadAgain, 1},
    {"the scale written between the convolution and the batch norm", 2, 9, 7, 5, 7, 3, 1, 1,
     false, "relu_fwd_f32", Extra::kScaleWrittenBetween, 0},
    {"the convolution's output bound by the launch", 2, 9, 7, 5, 7, 3, 1, 1, false,
     "relu_fwd_f32", Extra::kInnerBound, 0},
    {"bfloat16 stays unfolded", 2, 9, 7, 5, 7, 3, 1, 1, false, "relu_fwd_f32", Extra::kBf16, 0},
    {"a dynamic batch of 1 of 3", 3, 9, 7, 5, 7, 3, 1, 1, true, "relu_fwd_f32", Extra::kNone, 2,
     1},
    {"a dynamic batch of 0", 3, 9, 7, 5, 7, 3, 1, 1, true, "relu_fwd_f32", Extra::kNone, 2, 0},
    {"a residual add and relu", 2, 9, 7, 5, 7, 3, 1, 1, false, "relu_fwd_f32", Extra::kResidual,
     3},
    {"the residual first, no activation", 2, 9, 7, 5, 7, 3, 1, 1, true, "",
     Extra::kResidualFirst, 2},
    {"a residual written after the convolution: only the batch norm folds", 2, 9, 7, 5, 7, 3, 1,
     1, false, "relu_fwd_f32", Extra::kResidualBetween, 1},
    {"a broadcast residual: only the batch norm folds", 2, 9, 7, 5, 7, 3, 1, 1, false,
     "relu_fwd_f32", Extra::kResidualBroadcast, 1},
    {"a residual over few rows and pieces of columns", 2, 7, 7, 48, 40, 1, 1, 1, false,
     "relu_fwd_f32", Extra::kResidual, 3, ~0ull, true},
    {"1x1 over few rows: pieces of columns, the last narrower", 2, 7, 7, 48, 40, 1, 1, 1, true,
     "relu_fwd_f32", Extra::kNone, 2, ~0ull, true},
    {"3x3 over few rows: three pieces of columns", 1, 6, 5, 8, 72, 3, 1, 1, false,
     "relu6_fwd_f32", Extra::kNone, 2, ~0ull, true},
};

std::vector<float> Floats(const std::vector<uint8_t>& bytes) {
  std::vector<float> v(bytes.size() / 4);
  std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

TEST_F(ConvFoldTest, FoldsGiveTheBytesOfTheirNodesRunOneByOne) {
  for (const FoldCase& c : kCases) {
    SCOPED_TRACE(c.what);
    Define(c);
    TestGraph g;
    InternalRecipeHandle* recipe = Build(g, c);
    const Outcome folded = Run(recipe, c, "1");
    const Outcome alone = Run(recipe, c, "0");
    EXPECT_EQ(folded.synchronized, crvStatusSuccess);
    EXPECT_EQ(alone.synchronized, crvStatusSuccess);
    EXPECT_EQ(folded.folded, c.folded);
    EXPECT_EQ(alone.folded, 0u);
    EXPECT_EQ(folded.nodes, alone.nodes);
    ASSERT_EQ(folded.bound.size(), alone.bound.size());
    for (const auto& [name, bytes] : alone.bound) {
      if (!c.cut) {
        EXPECT_TRUE(folded.bound.at(name) == bytes) << "tensor " << name;
        continue;
      }
      const std::vector<float> got = Floats(folded.bound.at(name)), want = Floats(bytes);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_NEAR(got[i], want[i], 1e-5 * (1 + std::fabs(want[i]))) << name << " at " << i;
      }
    }
    // The result is not the untouched input: the nodes ran.
    const std::string result =
        c.activation[0] != '\0' ? "r" : HasResidual(c.extra) ? "a" : "z";
    if (c.now_batch != 0) {
      EXPECT_NE(alone.bound.at(result), std::vector<uint8_t>(alone.bound.at(result).size(), 0));
    }
    crvRecipeDestroy(recipe);
  }
}

}  // namespace
}  // namespace kvusim_test
