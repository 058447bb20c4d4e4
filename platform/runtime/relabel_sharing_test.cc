// Relabelling nodes ("reshape", "expand_dims", "squeeze") placed on one buffer with their neighbours: the results stay
// those of copying launches, the workspace slots of shared tensors are never written, and no
// sharing happens where a node could tell (an in-place update of the reshaped input, an output
// whose memory is read before the reshape writes it).
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/corvane.h"
#include "graph_test_util.h"

namespace kvusim_test {
namespace {

constexpr float kUntouched = -12345.f;

std::vector<float> Iota(size_t n) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), 1.f);
  return v;
}

std::vector<float> Axpy(const std::vector<float>& x, float a, float b) {
  std::vector<float> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = a * x[i] + b;
  return y;
}

class RelabelSharingTest : public GraphTest {};

// x [6, 4] -> relabel -> t -> axpy -> u -> relabel -> y [6, 4]: both relabellings share a
// buffer with their neighbours, so nothing ever lands in the workspace. Launched twice with
// other buffers: the sharing follows the records. One row per relabelling kernel.
TEST_F(RelabelSharingTest, RelabellingsAroundANodeLeaveTheWorkspaceUntouched) {
  struct Relabel {
    const char* guid;
    uint32_t at;  // expand_dims: where the one goes
  };
  const struct {
    const char* what;
    std::vector<uint64_t> t_dims;
    Relabel in, out;
  } cases[] = {
      {"reshape, reshape", {24}, {"reshape", 0}, {"reshape", 0}},
      {"expand_dims, squeeze", {6, 1, 4}, {"expand_dims", 1}, {"squeeze", 0}},
      {"expand_dims at 0, reshape", {1, 6, 4}, {"expand_dims", 0}, {"reshape", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestGraph g;
    internalTensor* x = g.Tensor("x", {6, 4});
    internalTensor* t = g.Tensor("t", c.t_dims);
    internalTensor* u = g.Tensor("u", c.t_dims);
    internalTensor* y = g.Tensor("y", {6, 4});
    auto relabel = [&](const Relabel& r, internalTensor* from, internalTensor* to) {
      if (std::string(r.guid) == "expand_dims") {
        g.Node(r.guid, {from}, {to}, &r.at, sizeof(r.at));
      } else {
        g.Node(r.guid, {from}, {to});
      }
    };
    relabel(c.in, x, t);
    g.Axpy(t, u, 2.f, 1.f);
    relabel(c.out, u, y);
    InternalRecipeHandle* recipe = g.MustCompile();
    uint64_t size = 0;
    ASSERT_EQ(crvWorkspaceGetSize(&size, recipe), crvStatusSuccess);
    ASSERT_GE(size, 2 * 24 * sizeof(float));
    const uint64_t workspace = MallocFilled(size / sizeof(float), kUntouched);
    for (float start : {1.f, 100.f}) {
      std::vector<float> in = Iota(24);
      for (float& v : in) v += start;
      const uint64_t xa = MallocFloats(in);
      const uint64_t ya = MallocFilled(24, 0.f);
      ASSERT_EQ(Launch(recipe, {Record("x", xa, {6, 4}), Record("y", ya, {6, 4})}, workspace),
                crvStatusSuccess);
      ASSERT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);
      EXPECT_EQ(ReadFloats(ya, 24), Axpy(in, 2.f, 1.f)) << start;
      EXPECT_EQ(ReadFloats(xa, 24), in) << start;
      EXPECT_EQ(ReadFloats(workspace, size / sizeof(float)),
                std::vector<float>(size / sizeof(float), kUntouched))
          << start;
    }
    crvRecipeDestroy(recipe);
  }
}

// Graphs in which sharing would change a result: the launch must copy instead.
TEST_F(RelabelSharingTest, NoSharingWhereANodeCouldTell) {
  const std::vector<float> in = Iota(8);
  {
    // v -> reshape -> t; v is then updated in place (v_out has v's address); z reads t after
    // the update and must still see the old values.
    TestGraph g;
    internalTensor* v = g.Tensor("v", {2, 4});
    internalTensor* v_out = g.Tensor("v_out", {2, 4});
    internalTensor* t = g.Tensor("t", {8});
    internalTensor* z = g.Tensor("z", {8});
    const uint64_t reshape = g.Node("reshape", {v}, {t});
    const uint64_t update = g.Axpy(v, v_out, 1.f, 10.f);
    const uint64_t read = g.Axpy(t, z, 1.f, 0.f);
    g.Depend(reshape, update);
    g.Depend(update, read);
    InternalRecipeHandle* recipe = g.MustCompile();
    const uint64_t va = MallocFloats(in);
    const uint64_t za = MallocFilled(8, 0.f);
    ASSERT_EQ(Launch(recipe,
                     {Record("v", va, {2, 4}), Record("v_out", va, {2, 4}), Record("z", za, {8})},
                     Workspace(recipe)),
              crvStatusSuccess);
    ASSERT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);
    EXPECT_EQ(ReadFloats(za, 8), in) << "reshape of an input updated in place later";
    EXPECT_EQ(ReadFloats(va, 8), Axpy(in, 1.f, 10.f));
    crvRecipeDestroy(recipe);
  }
  {
    // x -> axpy -> a -> reshape -> y, while `old` (y's address) is read into z before the
    // reshape runs: a producer writing straight into y would change z.
    TestGraph g;
    internalTensor* x = g.Tensor("x", {8});
    internalTensor* a = g.Tensor("a", {8});
    internalTensor* old = g.Tensor("old", {8});
    internalTensor* z = g.Tensor("z", {8});
    internalTensor* y = g.Tensor("y", {2, 4});
    const uint64_t produce = g.Axpy(x, a, 3.f, 0.f);
    const uint64_t read = g.Axpy(old, z, 1.f, 0.f);
    const uint64_t reshape = g.Node("reshape", {a}, {y});
    g.Depend(produce, read);
    g.Depend(read, reshape);
    InternalRecipeHandle* recipe = g.MustCompile();
    const uint64_t xa = MallocFloats(in);
    const std::vector<float> before(8, 7.f);
    const uint64_t ya = MallocFloats(before);
    const uint64_t za = MallocFilled(8, 0.f);
    ASSERT_EQ(Launch(recipe,
                     {Record("x", xa, {8}), Record("old", ya, {8}), Record("z", za, {8}),
                      Record("y", ya, {2, 4})},
                     Workspace(recipe)),
              crvStatusSuccess);
    ASSERT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);
    EXPECT_EQ(ReadFloats(za, 8), before) << "output read before the reshape";
    EXPECT_EQ(ReadFloats(ya, 8), Axpy(in, 3.f, 0.f));
    crvRecipeDestroy(recipe);
  }
}

}  // namespace
}  // namespace kvusim_test
