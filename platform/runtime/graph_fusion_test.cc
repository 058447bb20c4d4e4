// Chains of elementwise nodes run block by block: every chain gives the bytes its nodes give one
// by one (KVUSIM_FUSE_ELEMENTWISE=0), tensors that live only inside a chain never reach the
// workspace, and counters, traces and failures stay those of single nodes.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/corvane.h"
#include "graph_test_util.h"
#include "kvusim/control.h"

namespace kvusim_test {
namespace {

constexpr crvDataType kF32 = crvDataTypeFloat32;
constexpr uint8_t kSentinel = 0xA5;

struct TensorSpec {
  std::string name;
  std::vector<uint64_t> dims;  // runtime order; the maximum
  crvDataType type = kF32;
  // Bound by a launch record to a buffer of its own; else it lives in the workspace.
  bool bound = true;
  std::vector<uint64_t> min_dims = {};  // set: dynamic
  // In the one persistent section the case shares, at this byte offset; -1: not.
  int64_t shared_at = -1;
};

struct NodeSpec {
  std::string guid;
  std::vector<std::string> in;
  std::vector<std::string> out;
  std::string name = "";
};

struct ChainCase {
  const char* what;
  std::vector<TensorSpec> tensors;
  std::vector<NodeSpec> nodes;
  // Current sizes of the dynamic tensors (their records); empty: the maximum.
  std::vector<uint64_t> now = {};
  // Every workspace tensor is produced and consumed inside one chain.
  bool only_chain_internal_in_workspace = false;
};

uint64_t Elements(const std::vector<uint64_t>& dims) {
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;
  return n;
}

uint32_t Width(crvDataType type) {
  switch (type) {
    case crvDataTypeInt8:
      return 1;
    case crvDataTypeBf16:
      return 2;
    default:
      return 4;
  }
}

// Varied values with NaN, infinities and signed zeros among the floats; every element differs
// from its neighbours so that a shifted or stale element shows.
std::vector<uint8_t> Values(crvDataType type, uint64_t n, uint32_t seed) {
  std::vector<uint8_t> bytes(n * Width(type));
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t k = i * 2654435761u + seed * 40503u;
    float f = static_cast<float>(static_cast<int64_t>(k % 2001) - 1000) * 0.01f;
    if (i % 97 == 5) f = NAN;
    if (i % 89 == 7) f = (i & 1) ? INFINITY : -INFINITY;
    if (i % 83 == 3) f = -0.0f;
    if (type == kF32) {
      memcpy(&bytes[i * 4], &f, 4);
    } else if (type == crvDataTypeBf16) {
      uint32_t u;
      memcpy(&u, &f, 4);
      const uint16_t h = static_cast<uint16_t>(u >> 16);
      memcpy(&bytes[i * 2], &h, 2);
    } else if (type == crvDataTypeInt32) {
      const int32_t v = static_cast<int32_t>(k % 4001) - 2000;
      memcpy(&bytes[i * 4], &v, 4);
    } else {
      bytes[i] = static_cast<uint8_t>(k % 3 == 0);
    }
  }
  return bytes;
}

struct Outcome {
  std::map<std::string, std::vector<uint8_t>> bound;  // every bound tensor after the launch
  std::vector<uint8_t> workspace;
  uint64_t nodes_executed = 0;
  crvStatus synchronized = crvStatusSuccess;
};

// "" when equal, else where the first difference is.
std::string FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) {
      return "byte " + std::to_string(i) + ": " + std::to_string(a[i]) + " and " +
             std::to_string(b[i]);
    }
  }
  return "";
}

bool AllSentinel(const std::vector<uint8_t>& bytes) {
  for (uint8_t b : bytes) {
    if (b != kSentinel) return false;
  }
  return true;
}

class GraphFusionTest : public GraphTest {
 protected:
  InternalRecipeHandle* Build(TestGraph& g, const ChainCase& c) {
    InternalSectionHandle* shared = nullptr;
    for (const TensorSpec& t : c.tensors) {
      internalTensor* h = g.Tensor(t.name, t.dims, DATA_TENSOR, t.type, t.min_dims);
      tensors_[t.name] = h;
      if (t.shared_at >= 0) {
        if (shared == nullptr) shared = g.Section(true);
        g.Assign(h, shared, static_cast<uint64_t>(t.shared_at));
      } else if (t.bound) {
        g.Assign(h, g.Section(true), 0);
      }
    }
    for (const NodeSpec& n : c.nodes) {
      std::vector<internalTensor*> in, out;
      for (const std::string& name : n.in) in.push_back(tensors_.at(name));
      for (const std::string& name : n.out) out.push_back(tensors_.at(name));
      g.Node(n.guid, in, out, nullptr, 0, n.name.empty() ? n.guid : n.name);
    }
    return g.MustCompile(c.what);
  }

  // One launch of `recipe` with KVUSIM_FUSE_ELEMENTWISE=`fuse` on a fresh runtime, the same
  // input values every time and a workspace filled with the sentinel; `perturb`, when given, is
  // set through the control API on that fresh runtime.
  Outcome Run(InternalRecipeHandle* recipe, const ChainCase& c, const char* fuse,
              const char* perturb = nullptr) {
    ScopedEnv env("KVUSIM_FUSE_ELEMENTWISE", fuse);
    if (perturb != nullptr) {
      EXPECT_EQ(kvusim_set_fault("perturb", perturb), crvStatusSuccess);
    }
    Outcome outcome;
    EXPECT_EQ(crvDeviceAcquire(&device_, nullptr), crvStatusSuccess);
    EXPECT_EQ(crvStreamCreate(&stream_, device_, STREAM_TYPE_COMPUTE, 0), crvStatusSuccess);
    uint64_t shared_bytes = 0;
    for (const TensorSpec& t : c.tensors) {
      if (t.shared_at >= 0) {
        shared_bytes = std::max<uint64_t>(shared_bytes,
                                          t.shared_at + Elements(t.dims) * Width(t.type));
      }
    }
    const uint64_t shared = shared_bytes > 0 ? Malloc(shared_bytes) : 0;
    if (shared != 0) Write(shared, Values(kF32, shared_bytes / 4, 99));
    std::vector<crvLaunchTensorInfoExt> records;
    std::map<std::string, std::pair<uint64_t, uint64_t>> where;  // name -> (address, bytes)
    uint32_t seed = 1;
    for (const TensorSpec& t : c.tensors) {
      if (!t.bound && t.shared_at < 0) continue;
      const std::vector<uint64_t> dims = !t.min_dims.empty() && !c.now.empty() ? c.now : t.dims;
      const uint64_t bytes = Elements(dims) * Width(t.type);
      uint64_t address = 0;
      if (t.shared_at >= 0) {
        address = shared + t.shared_at;
      } else {
        address = Malloc(std::max<uint64_t>(bytes, 128));
        if (bytes > 0) Write(address, Values(t.type, Elements(dims), seed++));
      }
      where[t.name] = {address, bytes};
      records.push_back(Record(t.name.c_str(), address, dims));
    }
    const uint64_t workspace = Workspace(recipe);
    uint64_t workspace_size = 0;
    EXPECT_EQ(crvWorkspaceGetSize(&workspace_size, recipe), crvStatusSuccess);
    if (workspace_size > 0) Write(workspace, std::vector<uint8_t>(workspace_size, kSentinel));
    const uint64_t before = Counters().nodes_executed;
    EXPECT_EQ(Launch(recipe, records, workspace), crvStatusSuccess) << c.what;
    outcome.synchronized = crvStreamSynchronize(stream_);
    outcome.nodes_executed = Counters().nodes_executed - before;
    for (const auto& [name, place] : where) {
      outcome.bound[name] = place.second > 0 ? Read(place.first, place.second)
                                             : std::vector<uint8_t>();
    }
    if (workspace_size > 0) outcome.workspace = Read(workspace, workspace_size);
    return outcome;
  }

  std::map<std::string, internalTensor*> tensors_;
};

TensorSpec F32(const std::string& name, uint64_t n, bool bound = true) {
  TensorSpec t;
  t.name = name;
  t.dims = {n};
  t.bound = bound;
  return t;
}

TensorSpec Typed(const std::string& name, uint64_t n, crvDataType type, bool bound = true) {
  TensorSpec t = F32(name, n, bound);
  t.type = type;
  return t;
}

TensorSpec Dynamic(const std::string& name, uint64_t n, uint64_t min, bool bound = true) {
  TensorSpec t = F32(name, n, bound);
  t.min_dims = {min};
  return t;
}

TensorSpec Shared(const std::string& name, uint64_t n, int64_t at) {
  TensorSpec t = F32(name, n);
  t.shared_at = at;
  return t;
}

// Not a multiple of the 4096-element block, below the size that goes to the workers.
constexpr uint64_t kN = 3 * 4096 + 5;
// Split over the workers.
constexpr uint64_t kBig = 70001;
// Less than one block.
constexpr uint64_t kSmall = 256;

// Adam's update as the optimizer kernel builds it, its variables updated in place; `bound`
// names an inner value that a launch record binds to memory of its own (none: "").
ChainCase AdamCase(const char* what, uint64_t n, const std::string& bound) {
  const std::vector<NodeSpec> nodes = {
      {"sub_f32", {"g", "m"}, {"t0"}},        {"mult_f32", {"t0", "b1"}, {"t1"}},
      {"add_f32", {"m", "t1"}, {"m_new"}},    {"sub_f32", {"one", "beta2"}, {"b2"}},
      {"mult_f32", {"g", "g"}, {"t3"}},       {"sub_f32", {"t3", "v"}, {"t4"}},
      {"mult_f32", {"t4", "b2"}, {"t5"}},     {"add_f32", {"v", "t5"}, {"v_new"}},
      {"sqrt_fwd_f32", {"v_new"}, {"t7"}},    {"add_f32", {"t7", "eps"}, {"t8"}},
      {"mult_f32", {"m_new", "lr_t"}, {"t9"}}, {"div_f32", {"t9", "t8"}, {"t10"}},
      {"sub_f32", {"var", "t10"}, {"var_out"}}, {"memcpy", {"m_new"}, {"m_out"}},
      {"memcpy", {"v_new"}, {"v_out"}}};
  const int64_t bytes = static_cast<int64_t>(n * 4);
  std::vector<TensorSpec> tensors = {
      F32("g", n), F32("b1", 1), F32("one", 1), F32("beta2", 1), F32("b2", 1, false),
      F32("eps", 1), F32("lr_t", 1), Shared("var", n, 0), Shared("var_out", n, 0),
      Shared("m", n, bytes), Shared("m_out", n, bytes), Shared("v", n, 2 * bytes),
      Shared("v_out", n, 2 * bytes)};
  for (const char* inner : {"t0", "t1", "m_new", "t3", "t4", "t5", "v_new", "t7", "t8", "t9",
                            "t10"}) {
    tensors.push_back(F32(inner, n, bound == inner));
  }
  return {what, tensors, nodes};
}

std::vector<ChainCase> Cases() {
  const NodeSpec add_c{"add_f32", {"x", "c"}, {"t1"}};
  const NodeSpec mult_x{"mult_f32", {"t1", "x"}, {"t2"}};
  const NodeSpec sub_c{"sub_f32", {"t2", "c"}, {"y"}};
  return {
      {"a broadcast scalar and chain-internal tensors",
       {F32("x", kN), F32("c", 1), F32("t1", kN, false), F32("t2", kN, false), F32("y", kN)},
       {add_c, mult_x, sub_c},
       {},
       true},
      {"blocks split over the workers",
       {F32("x", kBig), F32("c", 1), F32("t1", kBig, false), F32("t2", kBig, false),
        F32("y", kBig)},
       {add_c, mult_x, sub_c},
       {},
       true},
      {"a chain's tensor also read after the chain",
       {F32("x", kN), F32("c", 1), F32("t1", kN, false), F32("t2", kN, false), F32("y", kN),
        F32("z", kN)},
       {add_c,
        {"relu_fwd_f32", {"t1"}, {"t2"}},
        {"mult_f32", {"t2", "c"}, {"y"}},
        {"identity", {"t1"}, {"z"}}}},
      {"an output in the middle of the chain",
       {F32("x", kN), F32("c", 1), F32("t1", kN), F32("t2", kN, false), F32("y", kN)},
       {add_c, {"mult_f32", {"t1", "t1"}, {"t2"}}, {"relu_bwd_f32", {"t2", "x"}, {"y"}}}},
      {"mixed types, casts, a comparison and a select",
       {F32("x", kN), F32("c", 1), Typed("k", 1, crvDataTypeInt32),
        Typed("i", kN, crvDataTypeInt32, false), Typed("j", kN, crvDataTypeInt32, false),
        Typed("h", kN, crvDataTypeBf16, false), Typed("hh", kN, crvDataTypeBf16, false),
        F32("f", kN, false), Typed("m", kN, crvDataTypeInt8, false), F32("y", kN)},
       {{"cast_f32_to_i32", {"x"}, {"i"}},
        {"add_i32", {"i", "k"}, {"j"}},
        {"cast_i32_to_bf16", {"j"}, {"h"}},
        {"mult_bf16", {"h", "h"}, {"hh"}},
        {"cast_bf16_to_f32", {"hh"}, {"f"}},
        {"greater_fwd_f32", {"x", "c"}, {"m"}},
        {"where_fwd_f32", {"m", "f", "x"}, {"y"}}},
       {},
       true},
      // Block scratch holds bfloat16, not the float each node computes in: every node rounds
      // its own output, so (x + c) * x - c, tanh of it, is rounded four times as node by node.
      {"a bfloat16 chain rounds at every node",
       {Typed("x", kN, crvDataTypeBf16), Typed("c", 1, crvDataTypeBf16),
        Typed("t1", kN, crvDataTypeBf16, false), Typed("t2", kN, crvDataTypeBf16, false),
        Typed("t3", kN, crvDataTypeBf16, false), Typed("y", kN, crvDataTypeBf16)},
       {{"add_bf16", {"x", "c"}, {"t1"}},
        {"mult_bf16", {"t1", "x"}, {"t2"}},
        {"sub_bf16", {"t2", "c"}, {"t3"}},
        {"tanh_fwd_bf16", {"t3"}, {"y"}}},
       {},
       true},
      {"an output in its input's memory, read again after the write",
       {F32("g", kN), F32("c", 1), F32("t", kN, false), Shared("var", kN, 0),
        Shared("var_out", kN, 0), F32("y", kN)},
       {{"mult_f32", {"g", "c"}, {"t"}},
        {"sub_f32", {"var", "t"}, {"var_out"}},
        {"add_f32", {"var", "c"}, {"y"}}}},
      {"an output overlapping an input three elements on",
       {F32("c", 1), F32("t", kN, false), Shared("a", kN, 0), Shared("b", kN, 12), F32("y", kN)},
       {{"add_f32", {"a", "c"}, {"t"}},
        {"mult_f32", {"t", "c"}, {"b"}},
        {"sub_f32", {"a", "c"}, {"y"}}}},
      {"one-element nodes between chain nodes run once, before the blocks",
       {F32("x", kN), F32("c", 1), F32("d", 1), F32("s", 1), F32("s2", 1), F32("t1", kN, false),
        F32("t2", kN, false), F32("y", kN)},
       {add_c,
        {"sub_f32", {"c", "d"}, {"s"}},
        {"mult_f32", {"s", "s"}, {"s2"}},
        {"mult_f32", {"t1", "s2"}, {"t2"}},
        {"add_f32", {"t2", "x"}, {"y"}}},
       {},
       true},
      {"a one-element node writing the memory an earlier chain node read",
       {F32("x", kN), F32("d", 1), Shared("c", 1, 0), Shared("c_new", 1, 0),
        F32("t1", kN, false), F32("t2", kN, false), F32("y", kN)},
       {{"add_f32", {"x", "c"}, {"t1"}},
        {"mult_f32", {"d", "d"}, {"c_new"}},
        {"mult_f32", {"t1", "c"}, {"t2"}},
        {"add_f32", {"t2", "x"}, {"y"}}}},
      {"a copy into a variable's memory ends the chain",
       {F32("g", kN), F32("c", 1), F32("t", kN, false), F32("v", kN, false),
        Shared("var", kN, 0), Shared("var_out", kN, 0)},
       {{"mult_f32", {"g", "c"}, {"t"}},
        {"sub_f32", {"var", "t"}, {"v"}},
        {"memcpy", {"v"}, {"var_out"}}},
       {},
       true},
      {"dynamic shapes below their maximum",
       {Dynamic("x", kN, 1), F32("c", 1), Dynamic("t1", kN, 1, false),
        Dynamic("t2", kN, 1, false), Dynamic("y", kN, 1)},
       {add_c, mult_x, sub_c},
       {kN - 4100},
       true},
      // Block scratch is sized by the chain's current element count; a thread's scratch from a
      // larger chain before is reused, not cleared.
      {"a chain smaller than one block",
       {F32("x", kSmall), F32("c", 1), F32("t1", kSmall, false), F32("t2", kSmall, false),
        F32("y", kSmall)},
       {add_c, mult_x, sub_c},
       {},
       true},
      {"dynamic shapes smaller than one block",
       {Dynamic("x", kN, 1), F32("c", 1), Dynamic("t1", kN, 1, false),
        Dynamic("t2", kN, 1, false), Dynamic("y", kN, 1)},
       {add_c, {"tanh_fwd_f32", {"t1"}, {"t2"}}, sub_c},
       {kSmall - 3},
       true},
      AdamCase("Adam's update as one loop, in place", kN, ""),
      AdamCase("Adam's update as one loop, over the workers", kBig, ""),
      // The inner value must then reach its memory: the chain runs in blocks.
      AdamCase("Adam's update with an inner value bound by the launch", kN, "t9"),
      {"empty tensors",
       {Dynamic("x", kN, 0), F32("c", 1), Dynamic("t1", kN, 0, false),
        Dynamic("t2", kN, 0, false), Dynamic("y", kN, 0)},
       {add_c, mult_x, sub_c},
       {0}},
  };
}

TEST_F(GraphFusionTest, ChainsGiveTheBytesOfTheirNodesRunOneByOne) {
  for (const ChainCase& c : Cases()) {
    SCOPED_TRACE(c.what);
    TestGraph g;
    tensors_.clear();
    InternalRecipeHandle* recipe = Build(g, c);
    const Outcome fused = Run(recipe, c, "1");
    const Outcome alone = Run(recipe, c, "0");
    EXPECT_EQ(fused.synchronized, crvStatusSuccess);
    EXPECT_EQ(alone.synchronized, crvStatusSuccess);
    ASSERT_EQ(fused.bound.size(), alone.bound.size());
    for (const auto& [name, bytes] : alone.bound) {
      EXPECT_EQ(FirstDifference(fused.bound.at(name), bytes), "") << "tensor " << name;
    }
    EXPECT_EQ(fused.nodes_executed, c.nodes.size());
    EXPECT_EQ(alone.nodes_executed, c.nodes.size());
    if (c.only_chain_internal_in_workspace) {
      // Node by node, the chain's tensors are written to the workspace; in blocks they never
      // leave the block scratch.
      EXPECT_FALSE(AllSentinel(alone.workspace));
      EXPECT_TRUE(AllSentinel(fused.workspace));
    }
    crvRecipeDestroy(recipe);
  }
}

// KVUSIM_PERTURB adds 1.0 to every float output of the nodes it names, also inside a chain
// (which then runs node by node), so a later node computes from the offset value.
TEST_F(GraphFusionTest, PerturbedNodesOffsetTheirOutputsInsideAndOutsideChains) {
  const ChainCase c = Cases()[0];  // y = (x + c) * x - c, t1 and t2 inside the chain
  struct Row {
    const char* spec;
    bool add, mult, sub;
  } rows[] = {
      {"", false, false, false},
      {"mult_f32", false, true, false},
      {"add_*;sub_*", true, false, true},
      {"recipe:*", true, true, true},
      {"recipe:other;relu*", false, false, false},
  };
  // Each row through the environment variable, then through the control API's override.
  for (const bool control : {false, true})
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.spec) + (control ? " (kvusim_set_fault)" : ""));
    TestGraph g;
    tensors_.clear();
    InternalRecipeHandle* recipe = Build(g, c);
    // The override replaces the variable, which names no node of this recipe.
    ScopedEnv perturb("KVUSIM_PERTURB", control ? "recipe:other" : row.spec);
    for (const char* fuse : {"1", "0"}) {
      const Outcome got = Run(recipe, c, fuse, control ? row.spec : nullptr);
      ASSERT_EQ(got.synchronized, crvStatusSuccess);
      const std::vector<uint8_t>& xb = got.bound.at("x");
      const std::vector<uint8_t>& cb = got.bound.at("c");
      const std::vector<uint8_t>& yb = got.bound.at("y");
      float cv;
      memcpy(&cv, cb.data(), 4);
      uint64_t wrong = 0;
      for (uint64_t i = 0; i < kN; ++i) {
        float x, y;
        memcpy(&x, &xb[i * 4], 4);
        memcpy(&y, &yb[i * 4], 4);
        float t1 = x + cv;
        if (row.add) t1 += 1.0f;
        float t2 = t1 * x;
        if (row.mult) t2 += 1.0f;
        float want = t2 - cv;
        if (row.sub) want += 1.0f;
        const bool same = std::isnan(want) ? std::isnan(y) : memcmp(&want, &y, 4) == 0;
        wrong += !same;
      }
      EXPECT_EQ(wrong, 0u) << "fuse " << fuse;
    }
    crvRecipeDestroy(recipe);
  }
}

TEST_F(GraphFusionTest, RecipeReadBackFromAFileRunsItsChainsInBlocks) {
  const ChainCase c = Cases()[0];
  TestGraph g;
  InternalRecipeHandle* compiled = Build(g, c);
  char dir[] = "/tmp/kvusim_fusion_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/chain.recipe";
  ASSERT_EQ(crvRecipeSerialize(compiled, path.c_str()), crvStatusSuccess);
  InternalRecipeHandle* loaded = nullptr;
  ASSERT_EQ(crvRecipeDeSerialize(&loaded, path.c_str()), crvStatusSuccess);
  unlink(path.c_str());
  rmdir(dir);
  const Outcome from_file = Run(loaded, c, "1");
  const Outcome alone = Run(compiled, c, "0");
  EXPECT_EQ(FirstDifference(from_file.bound.at("y"), alone.bound.at("y")), "");
  EXPECT_TRUE(AllSentinel(from_file.workspace));
  crvRecipeDestroy(loaded);
  crvRecipeDestroy(compiled);
}

// "test_fail_f32": fails every time it runs.
crvStatus Fail(const kvusim_kernel_tensor*, uint32_t, kvusim_kernel_tensor*, uint32_t, const void*,
               uint32_t, void*) {
  return crvStatusInvalidArgument;
}

TEST_F(GraphFusionTest, NodeFailingBetweenChainsIsReportedAndNothingAfterItRuns) {
  static const bool registered =
      kvusim_register_kernel("test_fail_f32", kF32, 1, 1, 0, Fail, nullptr) == crvStatusSuccess;
  ASSERT_TRUE(registered);
  // Two chains around the failing node: the first runs, the second never does.
  const ChainCase c{"around a failing node",
                    {F32("x", kN), F32("c", 1), F32("t1", kN, false), F32("mid", kN),
                     F32("t3", kN, false), F32("t4", kN, false), F32("y", kN)},
                    {{"add_f32", {"x", "c"}, {"t1"}, "first"},
                     {"mult_f32", {"t1", "c"}, {"mid"}, "second"},
                     {"test_fail_f32", {"mid"}, {"t3"}, "broken"},
                     {"add_f32", {"t3", "c"}, {"t4"}, "fourth"},
                     {"mult_f32", {"t4", "c"}, {"y"}, "fifth"}}};
  TestGraph g;
  InternalRecipeHandle* recipe = Build(g, c);
  char dir[] = "/tmp/kvusim_fusion_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::map<std::string, Outcome> outcomes;
  std::map<std::string, std::vector<std::string>> traced;  // fuse -> node lines
  for (const char* fuse : {"1", "0"}) {
    SCOPED_TRACE(std::string("KVUSIM_FUSE_ELEMENTWISE=") + fuse);
    // A file per run: the runtime may keep writing to the one it opened first.
    const std::string trace_path = std::string(dir) + "/trace" + fuse + ".txt";
    ScopedEnv trace("KVUSIM_TRACE", trace_path.c_str());
    outcomes[fuse] = Run(recipe, c, fuse);
    EXPECT_EQ(outcomes[fuse].synchronized, crvStatusDeviceError);
    EXPECT_EQ(outcomes[fuse].nodes_executed, 3u);
    std::ifstream in(trace_path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(" api node ") == std::string::npos) continue;
      // "<us> api node <guid> '<name>' of recipe <recipe> -> <status> [tid <tid>]"
      const size_t at = line.find(" api node ") + 10;
      traced[fuse].push_back(line.substr(at, line.find(" [tid") - at));
    }
    unlink(trace_path.c_str());
  }
  rmdir(dir);
  const std::vector<std::string> expected = {
      "add_f32 'first' of recipe around a failing node -> 0",
      "mult_f32 'second' of recipe around a failing node -> 0",
      "test_fail_f32 'broken' of recipe around a failing node -> " +
          std::to_string(crvStatusInvalidArgument)};
  EXPECT_EQ(traced["1"], expected);
  EXPECT_EQ(traced["0"], expected);
  // The chain before the failure wrote its output; the one after it left y as it was. Bound
  // tensors take seeds 1, 2, ... in order: x, c, mid, y.
  std::vector<float> x(kN), mid(kN);
  float cv;
  memcpy(x.data(), Values(kF32, kN, 1).data(), kN * 4);
  memcpy(&cv, Values(kF32, 1, 2).data(), 4);
  for (uint64_t i = 0; i < kN; ++i) mid[i] = (x[i] + cv) * cv;
  std::vector<uint8_t> mid_bytes(kN * 4);
  memcpy(mid_bytes.data(), mid.data(), mid_bytes.size());
  for (const char* fuse : {"1", "0"}) {
    EXPECT_EQ(FirstDifference(outcomes[fuse].bound.at("mid"), mid_bytes), "") << fuse;
    EXPECT_EQ(FirstDifference(outcomes[fuse].bound.at("y"), Values(kF32, kN, 4)), "") << fuse;
  }
  crvRecipeDestroy(recipe);
}

}  // namespace
}  // namespace kvusim_test

namespace kvusim_test {
namespace {

TEST_F(GraphFusionTest, ElementwiseNodeWritingOverItsInputComputesFromTheOldValues) {
  // var_out = var - c, with var_out on var's very elements (no scratch copy needed) and c either
  // a tensor of its own or var's first element (which the node overwrites while workers still
  // read it for other pieces: it must subtract the old value everywhere).
  struct Case {
    const char* what;
    bool c_is_first_element;
  } cases[] = {{"c of its own", false}, {"c is var's first element", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TestGraph g;
    InternalSectionHandle* section = g.Section(true);
    internalTensor* var = g.Tensor("var", {kBig});
    internalTensor* var_out = g.Tensor("var_out", {kBig});
    internalTensor* c = g.Tensor("c", {1});
    g.Assign(var, section, 0);
    g.Assign(var_out, section, 0);
    g.Assign(c, k.c_is_first_element ? section : g.Section(true), 0);
    g.Node("sub_f32", {var, c}, {var_out});
    InternalRecipeHandle* recipe = g.MustCompile();
    std::vector<float> values(kBig);
    for (uint64_t i = 0; i < kBig; ++i) values[i] = static_cast<float>(i % 251) * 0.5f - 7.0f;
    const uint64_t var_at = MallocFloats(values);
    const uint64_t c_at = k.c_is_first_element ? var_at : MallocFloats({2.5f});
    const float cv = k.c_is_first_element ? values[0] : 2.5f;
    ASSERT_EQ(Launch(recipe, {Record("var", var_at, {kBig}), Record("var_out", var_at, {kBig}),
                              Record("c", c_at, {1})}),
              crvStatusSuccess);
    ASSERT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);
    std::vector<float> expected(kBig);
    for (uint64_t i = 0; i < kBig; ++i) expected[i] = values[i] - cv;
    EXPECT_EQ(ReadFloats(var_at, kBig), expected);
    crvRecipeDestroy(recipe);
  }
}

}  // namespace
}  // namespace kvusim_test

namespace kvusim_test {
namespace {

TEST_F(GraphFusionTest, WhileTheProfilerRecordsEnginesEveryNodeOfAChainHasItsOwnEvents) {
  TestGraph g;
  internalTensor* x = g.Persistent("x", {kN});
  internalTensor* c = g.Persistent("c", {1});
  internalTensor* t1 = g.Tensor("t1", {kN});
  internalTensor* t2 = g.Tensor("t2", {kN});
  internalTensor* y = g.Persistent("y", {kN});
  g.Node("add_f32", {x, c}, {t1}, nullptr, 0, "first");
  g.Node("mult_f32", {t1, x}, {t2}, nullptr, 0, "second");
  g.Node("sub_f32", {t2, c}, {y}, nullptr, 0, "third");
  InternalRecipeHandle* recipe = g.MustCompile();
  const std::vector<crvLaunchTensorInfoExt> records = {Record("x", MallocFilled(kN, 2), {kN}),
                                                       Record("c", MallocFilled(1, 3), {1}),
                                                       Record("y", MallocFilled(kN, 0), {kN})};
  ASSERT_EQ(crvProfilerStart(crvTraceDevice, device_), crvStatusSuccess);
  ASSERT_EQ(Launch(recipe, records, Workspace(recipe)), crvStatusSuccess);
  ASSERT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);
  ASSERT_EQ(crvProfilerStop(crvTraceDevice, device_), crvStatusSuccess);
  EXPECT_EQ(ReadFloats(records[2].pTensorAddress, kN), std::vector<float>(kN, (2 + 3) * 2 - 3));

  const DeviceTrace trace = ReadDeviceTrace();
  const crvTraceEvent* events = trace.events();
  std::vector<std::string> seen;  // "B guid" / "E name", in order
  for (uint64_t i = 0; i < trace.count; ++i) {
    const crvTraceEvent& e = events[i];
    if (e.engineType != 8 || e.engineIndex != 4 || (e.type != 'B' && e.type != 'E')) continue;
    seen.push_back(e.type == 'B' ? std::string("B ") + e.name : std::string("E ") + e.displayName);
  }
  const std::vector<std::string> expected = {"B add_f32",  "E first", "B mult_f32",
                                             "E second",   "B sub_f32", "E third"};
  EXPECT_EQ(seen, expected);
  crvRecipeDestroy(recipe);
}

}  // namespace
}  // namespace kvusim_test
