// Workspace by liveness: temporaries whose lives do not overlap share bytes, a node's output
// takes its dying input's bytes where the node works in place, and every launch computes what
// the same nodes compute with a slot per tensor (checked against the host). Each graph runs
// with its elementwise chains in blocks and node by node, twice queued on the stream before it
// is synchronised, over a workspace filled with garbage first.
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/corvane.h"
#include "graph_test_util.h"

namespace kvusim_test {
namespace {

struct NodeSpec {
  std::string guid;  // "axpy" (with a, b), "add_f32", "mult_f32", "reshape", "expand_dims" (at a)
  std::vector<std::string> in;
  std::string out;
  float a = 1, b = 0;
};

struct TensorSpec {
  std::string name;
  std::vector<uint64_t> dims;
  bool persistent = false;  // a launch record gives its address: the inputs and the results
};

struct Case {
  const char* what;
  std::vector<TensorSpec> tensors;
  std::vector<NodeSpec> nodes;
  uint64_t workspace;                // bytes the plan must give
  uint64_t range_min = 0;            // > 0: every dimension 1 is a range range_min..its size
  std::vector<uint64_t> launch_at;  // range recipes: the element counts launched, in turn
};

constexpr uint64_t Slots(uint64_t n, uint64_t bytes) {
  // n slots of `bytes` one after the other, each 128-byte aligned; the last one unpadded.
  return n == 0 ? 0 : (n - 1) * ((bytes + 127) / 128 * 128) + bytes;
}

// A chain of `n` temporaries t1..tn between x and y, each made from the last by `guid`.
Case Chain(const char* what, const std::string& guid, int n, uint64_t workspace) {
  Case c{what, {{"x", {1000}, true}, {"y", {1000}, true}}, {}, workspace};
  std::string last = "x";
  for (int i = 1; i <= n + 1; ++i) {
    const std::string out = i <= n ? "t" + std::to_string(i) : "y";
    if (i <= n) c.tensors.push_back({out, {1000}});
    if (guid == "axpy") {
      c.nodes.push_back({"axpy", {last}, out, 1.5f, float(i)});
    } else {
      c.nodes.push_back({guid, {last, "x"}, out});
    }
    last = out;
  }
  return c;
}

std::vector<Case> Cases() {
  const uint64_t kF = 1000 * sizeof(float);
  std::vector<Case> cases;
  // Elementwise nodes whose input dies there write over it: one temporary, whatever the length.
  cases.push_back(Chain("elementwise chain of 3", "add_f32", 3, Slots(1, kF)));
  cases.push_back(Chain("elementwise chain of 40", "add_f32", 40, Slots(1, kF)));
  // A node that is not elementwise may read its input after writing its output: two
  // temporaries take turns.
  cases.push_back(Chain("axpy chain of 40", "axpy", 40, Slots(2, kF)));
  // a feeds b and c, which meet in d: a, b and c are live together where c is made.
  cases.push_back({"diamond",
                   {{"x", {1000}, true},
                    {"a", {1000}},
                    {"b", {1000}},
                    {"c", {1000}},
                    {"y", {1000}, true}},
                   {{"axpy", {"x"}, "a", 2, 1},
                    {"axpy", {"a"}, "b", 3, 0},
                    {"axpy", {"a"}, "c", -1, 5},
                    {"add_f32", {"b", "c"}, "y"}},
                   Slots(3, kF)});
  // t0 is read again at the end: it keeps its bytes while the chain after it takes turns in two
  // others.
  {
    Case c{"long-lived tensor", {{"x", {1000}, true}, {"t0", {1000}}, {"y", {1000}, true}},
           {{"axpy", {"x"}, "t0", 0.5f, 2}}, Slots(3, kF)};
    std::string last = "t0";
    for (int i = 1; i <= 6; ++i) {
      const std::string out = "t" + std::to_string(i);
      c.tensors.push_back({out, {1000}});
      c.nodes.push_back({"axpy", {last}, out, -1, float(i)});
      last = out;
    }
    c.nodes.push_back({"add_f32", {"t0", last}, "y"});
    cases.push_back(c);
  }
  // A reshape's output shares its input's bytes even where the input lives on (neither is
  // written again); the dying reshape input after the axpy is shared too.
  cases.push_back({"reshapes in place",
                   {{"x", {1000}, true},
                    {"t", {1000}},
                    {"r", {10, 100}},
                    {"u", {1000}},
                    {"v", {10, 100}},
                    {"y", {10, 100}, true}},
                   {{"axpy", {"x"}, "t", 2, 0},
                    {"reshape", {"t"}, "r"},
                    {"axpy", {"t"}, "u", 1, 3},
                    {"reshape", {"u"}, "v"},
                    {"mult_f32", {"r", "v"}, "y"}},
                   Slots(2, kF)});
  // The same with a one inserted: an expand_dims frames its input's bytes as they are (a
  // tied embedding read as a batch of one), and copying them would cost a pass over them.
  cases.push_back({"expand_dims in place",
                   {{"x", {1000}, true},
                    {"t", {1000}},
                    {"e", {1000, 1}},
                    {"u", {1000}},
                    {"v", {1, 1000}},
                    {"w", {1000, 1}},
                    {"y", {1000, 1}, true}},
                   {{"axpy", {"x"}, "t", 2, 0},
                    {"expand_dims", {"t"}, "e", 1},
                    {"axpy", {"t"}, "u", 1, 3},
                    {"expand_dims", {"u"}, "v", 0},
                    {"reshape", {"v"}, "w"},
                    {"mult_f32", {"e", "w"}, "y"}},
                   Slots(2, kF)});
  // A range recipe: the slots are sized for the range's largest shape and every launched shape
  // computes right, growing, shrinking and back.
  {
    Case c{"range recipe",
           {{"x", {64}, true}, {"t1", {64}}, {"t2", {64}}, {"t3", {64}}, {"y", {64}, true}},
           {{"axpy", {"x"}, "t1", 2, 1},
            {"axpy", {"t1"}, "t2", -3, 0},
            {"add_f32", {"t1", "t2"}, "t3"},
            {"axpy", {"t3"}, "y", 1, 1}},
           Slots(2, 64 * sizeof(float)), 1, {64, 5, 1, 64, 2}};
    cases.push_back(c);
  }
  return cases;
}

// The host's result of `c` for input x.
std::vector<float> Expected(const Case& c, const std::vector<float>& x) {
  std::map<std::string, std::vector<float>> v{{"x", x}};
  for (const NodeSpec& n : c.nodes) {
    const std::vector<float>& p = v.at(n.in[0]);
    std::vector<float> out(p.size());
    for (size_t i = 0; i < p.size(); ++i) {
      if (n.guid == "axpy") out[i] = n.a * p[i] + n.b;
      if (n.guid == "reshape" || n.guid == "expand_dims") out[i] = p[i];
      if (n.guid == "add_f32") out[i] = p[i] + v.at(n.in[1])[i];
      if (n.guid == "mult_f32") out[i] = p[i] * v.at(n.in[1])[i];
    }
    v[n.out] = out;
  }
  return v.at("y");
}

uint64_t Elements(const std::vector<uint64_t>& dims) {
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;
  return n;
}

class WorkspaceLivenessTest : public GraphTest {
 protected:
  InternalRecipeHandle* Build(const Case& c, const std::string& build_log) {
    TestGraph g;
    std::map<std::string, internalTensor*> t;
    for (const TensorSpec& s : c.tensors) {
      std::vector<uint64_t> min;
      crvTensorType type = DATA_TENSOR;
      if (c.range_min > 0) {
        min = {c.range_min};
        type = DATA_TENSOR_DYNAMIC;
      }
      t[s.name] = s.persistent ? g.Persistent(s.name, s.dims, type, crvDataTypeFloat32, min)
                               : g.Tensor(s.name, s.dims, type, crvDataTypeFloat32, min);
    }
    for (const NodeSpec& n : c.nodes) {
      std::vector<internalTensor*> in;
      for (const std::string& name : n.in) in.push_back(t.at(name));
      if (n.guid == "axpy") {
        g.Axpy(in[0], t.at(n.out), n.a, n.b, n.out);
      } else if (n.guid == "expand_dims") {
        const uint32_t at = static_cast<uint32_t>(n.a);
        g.Node(n.guid, in, {t.at(n.out)}, &at, sizeof(at), n.out);
      } else {
        g.Node(n.guid, in, {t.at(n.out)}, nullptr, 0, n.out);
      }
    }
    InternalRecipeHandle* recipe = nullptr;
    EXPECT_EQ(g.Compile(&recipe, c.what, build_log.c_str()), crvStatusSuccess);
    return recipe;
  }
};

TEST_F(WorkspaceLivenessTest, TemporariesShareBytesAndResultsStayTheHosts) {
  char dir[] = "/tmp/kvusim_liveness_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string build_log = std::string(dir) + "/build.log";
  for (const Case& c : Cases()) {
    for (const char* fuse : {"1", "0"}) {
      SCOPED_TRACE(std::string(c.what) + ", KVUSIM_FUSE_ELEMENTWISE=" + fuse);
      ScopedEnv env("KVUSIM_FUSE_ELEMENTWISE", fuse);
      ASSERT_EQ(crvDeviceAcquire(&device_, nullptr), crvStatusSuccess);
      ASSERT_EQ(crvStreamCreate(&stream_, device_, STREAM_TYPE_COMPUTE, 0), crvStatusSuccess);
      InternalRecipeHandle* recipe = Build(c, build_log);
      ASSERT_NE(recipe, nullptr);
      uint64_t size = 0;
      ASSERT_EQ(crvWorkspaceGetSize(&size, recipe), crvStatusSuccess);
      EXPECT_EQ(size, c.workspace);
      // The build log tells the figures the plan is measured against.
      std::ifstream log(build_log);
      std::stringstream text;
      text << log.rdbuf();
      EXPECT_NE(text.str().find("bytes peak live, "), std::string::npos) << text.str();

      const uint64_t workspace = MallocFilled(size / sizeof(float) + 1, -7.f);
      const uint64_t full = Elements(c.tensors[0].dims);
      const std::vector<uint64_t> counts =
          c.launch_at.empty() ? std::vector<uint64_t>{full} : c.launch_at;
      for (uint64_t count : counts) {
        SCOPED_TRACE("elements " + std::to_string(count));
        // Two launches queued before the stream is synchronised, each with its own input.
        std::vector<std::vector<float>> inputs(2);
        std::vector<uint64_t> ys;
        for (int k = 0; k < 2; ++k) {
          for (uint64_t i = 0; i < count; ++i) inputs[k].push_back(0.25f * i - 3 + 10 * k);
          const uint64_t xa = MallocFloats(inputs[k]);
          ys.push_back(MallocFilled(count, 0.f));
          std::vector<uint64_t> dims = c.tensors[0].dims;
          std::vector<uint64_t> y_dims = c.tensors[1].persistent ? c.tensors[1].dims : dims;
          for (const TensorSpec& s : c.tensors) {
            if (s.name == "y") y_dims = s.dims;
          }
          if (!c.launch_at.empty()) dims = y_dims = {count};
          ASSERT_EQ(Launch(recipe, {Record("x", xa, dims), Record("y", ys[k], y_dims)}, workspace),
                    crvStatusSuccess);
        }
        ASSERT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);
        for (int k = 0; k < 2; ++k) {
          EXPECT_EQ(ReadFloats(ys[k], count), Expected(c, inputs[k])) << "launch " << k;
        }
      }
      crvRecipeDestroy(recipe);
    }
  }
}

}  // namespace
}  // namespace kvusim_test
