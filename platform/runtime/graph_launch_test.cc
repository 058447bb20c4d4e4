// Launches: results against values computed here, node order, launch-time refusals, alias
// safety, dynamic shapes, external events, fault injection and the lifetime of recipes.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/conv_params.h"
#include "corvane/corvane.h"
#include "graph_test_util.h"
#include "kvusim/control.h"

namespace kvusim_test {
namespace {

std::vector<float> Iota(size_t n, float start = 1) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

std::vector<float> AxpyOf(const std::vector<float>& x, float a, float b) {
  std::vector<float> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = a * x[i] + b;
  return y;
}

// Test kernels registered through the control API.
// "test_reverse_f32": y[i] = x[n - 1 - i]; wrong when its output overlaps its input and
// nothing protects it.
crvStatus Reverse(const kvusim_kernel_tensor* in, uint32_t, kvusim_kernel_tensor* out, uint32_t,
                  const void*, uint32_t, void*) {
  uint64_t n = 1;
  for (uint32_t d = 0; d < out[0].rank; ++d) n *= out[0].sizes[d];
  const float* x = static_cast<const float*>(in[0].data);
  float* y = static_cast<float*>(out[0].data);
  for (uint64_t i = 0; i < n; ++i) y[i] = x[n - 1 - i];
  return crvStatusSuccess;
}

// "test_shape_of": writes the current shape of its input into a device shape tensor
// (uint32[5], runtime order, unused slots 1).
crvStatus ShapeOf(const kvusim_kernel_tensor* in, uint32_t, kvusim_kernel_tensor* out, uint32_t,
                  const void*, uint32_t, void*) {
  uint32_t* shape = static_cast<uint32_t*>(out[0].data);
  for (uint32_t d = 0; d < 5; ++d)
    shape[d] = d < in[0].rank ? static_cast<uint32_t>(in[0].sizes[d]) : 1;
  return crvStatusSuccess;
}

void RegisterTestKernels() {
  static bool registered = [] {
    EXPECT_EQ(
        kvusim_register_kernel("test_reverse_f32", crvDataTypeFloat32, 1, 1, 0, Reverse, nullptr),
        crvStatusSuccess);
    EXPECT_EQ(
        kvusim_register_kernel("test_shape_of", crvDataTypeFloat32, 1, 1, 0, ShapeOf, nullptr),
        crvStatusSuccess);
    return true;
  }();
  (void)registered;
}

// A device shape tensor's record: 5 in slot 0 and 0 elsewhere.
crvLaunchTensorInfoExt ShapeRecord(const char* name, uint64_t address) {
  crvLaunchTensorInfoExt r = Record(name, address, {5}, DEVICE_SHAPE_TENSOR);
  for (int i = 1; i < CRV_MAX_DIMENSIONS_NUM; ++i) r.tensorSize[i] = 0;
  return r;
}

class GraphLaunchTest : public GraphTest {
 protected:
  void SetUp() override {
    GraphTest::SetUp();
    RegisterTestKernels();
  }
};

TEST_F(GraphLaunchTest, NodesRunInDataOrderWhateverTheInsertionOrder) {
  // x -(2x+1)-> t1 -(3x)-> t2 -(x-4)-> y, the three nodes inserted in every order.
  const std::vector<float> x_values = Iota(16);
  const std::vector<float> expected = AxpyOf(AxpyOf(AxpyOf(x_values, 2, 1), 3, 0), 1, -4);
  std::vector<int> order = {0, 1, 2};
  do {
    TestGraph g;
    internalTensor* x = g.Persistent("x", {4, 4});
    internalTensor* t1 = g.Tensor("t1", {4, 4});
    internalTensor* t2 = g.Tensor("t2", {4, 4});
    internalTensor* y = g.Persistent("y", {4, 4});
    const std::function<void()> add[] = {
        [&] { g.Axpy(x, t1, 2, 1); }, [&] { g.Axpy(t1, t2, 3, 0); }, [&] { g.Axpy(t2, y, 1, -4); }};
    for (int i : order) add[i]();
    InternalRecipeHandle* recipe = g.MustCompile();
    const uint64_t xa = MallocFloats(x_values);
    const uint64_t ya = MallocFilled(16, -1);
    ASSERT_EQ(Launch(recipe, {Record("x", xa, {4, 4}), Record("y", ya, {4, 4})}, Workspace(recipe)),
              crvStatusSuccess);
    ASSERT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);
    EXPECT_EQ(ReadFloats(ya, 16), expected) << order[0] << order[1] << order[2];
    crvRecipeDestroy(recipe);
  } while (std::next_permutation(order.begin(), order.end()));
}

// Max pooling's indices are computed only where something needs them: a reader (the
// gradient), or a launch record. Unread, they stay unwritten in the workspace, and the pooled
// values are the same.
TEST_F(GraphLaunchTest, MaxPoolIndicesNobodyReadsAreNotWritten) {
  const uint64_t c = 3, w = 5, h = 5, n = 2, ow = 3, oh = 3;
  std::vector<float> x(c * w * h * n);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i * 37) % 23) - 11.f;
  // Channels-last reference: 3x3 windows at stride 2, one position of padding on each side.
  std::vector<float> want(c * ow * oh * n);
  for (uint64_t b = 0; b < n; ++b)
    for (uint64_t i = 0; i < oh; ++i)
      for (uint64_t j = 0; j < ow; ++j)
        for (uint64_t ch = 0; ch < c; ++ch) {
          float best = -1e30f;
          for (int64_t di = 0; di < 3; ++di)
            for (int64_t dj = 0; dj < 3; ++dj) {
              const int64_t r = static_cast<int64_t>(i * 2) - 1 + di;
              const int64_t q = static_cast<int64_t>(j * 2) - 1 + dj;
              if (r < 0 || q < 0 || r >= static_cast<int64_t>(h) || q >= static_cast<int64_t>(w)) {
                continue;
              }
              best = std::max(best, x[((b * h + r) * w + q) * c + ch]);
            }
          want[((b * oh + i) * ow + j) * c + ch] = best;
        }
  ns_SpatialReduction::Params pool{};
  pool.pad_w_begin = pool.pad_w_end = pool.pad_h_begin = pool.pad_h_end = 1;
  pool.kernel_w = pool.kernel_h = 3;
  pool.stride_w = pool.stride_h = 2;
  pool.dilation_w = pool.dilation_h = 1;
  enum class Indices { kUnread, kBound, kReadByGradient };
  for (Indices mode : {Indices::kUnread, Indices::kBound, Indices::kReadByGradient}) {
    SCOPED_TRACE(static_cast<int>(mode));
    TestGraph g;
    internalTensor* xt = g.Persistent("x", {c, w, h, n});
    internalTensor* values = g.Persistent("values", {c, ow, oh, n});
    internalTensor* indices =
        mode == Indices::kBound
            ? g.Persistent("indices", {c, ow, oh, n}, DATA_TENSOR, crvDataTypeUint8)
            : g.Tensor("indices", {c, ow, oh, n}, DATA_TENSOR, crvDataTypeUint8);
    g.Node("maxpool_2d_fwd_f32", {xt}, {indices, values}, &pool, sizeof(pool));
    internalTensor* dx = nullptr;
    if (mode == Indices::kReadByGradient) {
      dx = g.Persistent("dx", {c, w, h, n});
      g.Node("maxpool_2d_bwd_f32", {values, indices}, {dx}, &pool, sizeof(pool));
    }
    InternalRecipeHandle* recipe = g.MustCompile();
    const uint64_t xa = MallocFloats(x);
    const uint64_t va = MallocFilled(want.size(), 0.f);
    std::vector<crvLaunchTensorInfoExt> records = {Record("x", xa, {c, w, h, n}),
                                                   Record("values", va, {c, ow, oh, n})};
    const uint64_t ia = Malloc(want.size());
    if (mode == Indices::kBound) {
      Write(ia, std::vector<uint8_t>(want.size(), 0xA5));
      records.push_back(Record("indices", ia, {c, ow, oh, n}, DATA_TENSOR));
    }
    const uint64_t dxa = MallocFilled(x.size(), 0.f);
    if (dx != nullptr) records.push_back(Record("dx", dxa, {c, w, h, n}));
    uint64_t workspace_size = 0;
    ASSERT_EQ(crvWorkspaceGetSize(&workspace_size, recipe), crvStatusSuccess);
    const uint64_t workspace = Workspace(recipe);
    if (workspace_size > 0) Write(workspace, std::vector<uint8_t>(workspace_size, 0xA5));
    ASSERT_EQ(Launch(recipe, records, workspace), crvStatusSuccess);
    ASSERT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);
    EXPECT_EQ(ReadFloats(va, want.size()), want);
    const std::vector<uint8_t> untouched(want.size(), 0xA5);
    if (mode == Indices::kBound) {
      // Every window has 4 to 9 positions inside: each index names one of them.
      const std::vector<uint8_t> got = Read(ia, want.size());
      EXPECT_NE(got, untouched);
      for (uint8_t v : got) EXPECT_LT(v, 9);
    } else {
      ASSERT_GT(workspace_size, 0u);
      const std::vector<uint8_t> space = Read(workspace, workspace_size);
      const bool all_sentinel =
          std::all_of(space.begin(), space.end(), [](uint8_t b) { return b == 0xA5; });
      EXPECT_EQ(all_sentinel, mode == Indices::kUnread);
    }
    crvRecipeDestroy(recipe);
  }
}

TEST_F(GraphLaunchTest, ExplicitDependenciesOrderWritersOfOneSection) {
  // u and v share one persistent section: no data edge links their writers, so the section
  // ends with the value of whichever runs last.
  struct Case {
    const char* what;
    bool second_before_first;
    float expected;
  } cases[] = {
      {"insertion order", false, 20},
      {"dependency puts the first writer last", true, 10},
  };
  for (const Case& c : cases) {
    TestGraph g;
    InternalSectionHandle* shared = g.Section(true);
    internalTensor* x = g.Persistent("x", {4});
    internalTensor* u = g.Tensor("u", {4});
    internalTensor* v = g.Tensor("v", {4});
    g.Assign(u, shared, 0);
    g.Assign(v, shared, 0);
    const uint64_t first = g.Axpy(x, u, 0, 10);
    const uint64_t second = g.Axpy(x, v, 0, 20);
    if (c.second_before_first) g.Depend(second, first);
    InternalRecipeHandle* recipe = g.MustCompile();
    const uint64_t xa = MallocFilled(4, 1);
    const uint64_t section = MallocFilled(4, 0);
    // One record places the whole section.
    ASSERT_EQ(Launch(recipe, {Record("x", xa, {4}), Record("u", section, {4})}), crvStatusSuccess);
    ASSERT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);
    EXPECT_EQ(ReadFloats(section, 4), std::vector<float>(4, c.expected)) << c.what;
    crvRecipeDestroy(recipe);
  }
}

TEST_F(GraphLaunchTest, SectionsOfOneGroupShareStorage) {
  // u lives in section A, v in section B; only the group makes v see what was written to u.
  TestGraph g;
  InternalSectionHandle* a = g.Section(false);
  InternalSectionHandle* b = g.Section(false);
  ASSERT_EQ(crvSectionSetGroup(a, 7), crvStatusSuccess);
  ASSERT_EQ(crvSectionSetGroup(b, 7), crvStatusSuccess);
  internalTensor* x = g.Persistent("x", {4});
  internalTensor* u = g.Tensor("u", {4});
  internalTensor* v = g.Tensor("v", {4});
  g.Assign(u, a, 0);
  g.Assign(v, b, 0);
  const uint64_t write = g.Axpy(x, u, 1, 1);
  const uint64_t read = g.Axpy(v, g.Persistent("y", {4}), 2, 0);
  g.Depend(write, read);
  InternalRecipeHandle* recipe = g.MustCompile();
  uint64_t workspace_size = 0;
  ASSERT_EQ(crvWorkspaceGetSize(&workspace_size, recipe), crvStatusSuccess);
  EXPECT_EQ(workspace_size, 16u);  // one slot for the group
  const uint64_t xa = MallocFloats({1, 2, 3, 4});
  const uint64_t ya = MallocFilled(4, 0);
  ASSERT_EQ(Launch(recipe, {Record("x", xa, {4}), Record("y", ya, {4})}, Workspace(recipe)),
            crvStatusSuccess);
  ASSERT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);
  EXPECT_EQ(ReadFloats(ya, 4), (std::vector<float>{4, 6, 8, 10}));
  crvRecipeDestroy(recipe);
}

TEST_F(GraphLaunchTest, RecordsAreMatchedByIdOrByName) {
  TestGraph g(/*eager=*/true);
  internalTensor* x = g.Persistent("x", {4});
  g.Axpy(x, g.Persistent("y", {4}), 2, 0);
  InternalRecipeHandle* recipe = g.MustCompile();
  const char* names[] = {"x", "y"};
  uint64_t ids[2];
  ASSERT_EQ(crvTensorRetrieveIds(recipe, names, ids, 2), crvStatusSuccess);
  const uint64_t xa = MallocFloats({1, 2, 3, 4});
  const uint64_t ya = MallocFilled(4, 0);
  // By id the name is not read at all.
  ASSERT_EQ(Launch(recipe, {Record("wrong", xa, {4}, DATA_TENSOR, ids[0]),
                            Record(nullptr, ya, {4}, DATA_TENSOR, ids[1])}),
            crvStatusSuccess);
  ASSERT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);
  EXPECT_EQ(ReadFloats(ya, 4), (std::vector<float>{2, 4, 6, 8}));
  // A static tensor described in another rank with its element count has the same layout;
  // another element count does not.
  WriteFloats(xa, {5, 6, 7, 8});
  ASSERT_EQ(Launch(recipe, {Record("x", xa, {2, 2}), Record("y", ya, {4})}), crvStatusSuccess);
  ASSERT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);
  EXPECT_EQ(ReadFloats(ya, 4), (std::vector<float>{10, 12, 14, 16}));
  EXPECT_EQ(Launch(recipe, {Record("x", xa, {2, 3}), Record("y", ya, {4})}), crvStatusInvalidShape);
  crvRecipeDestroy(recipe);
}

TEST_F(GraphLaunchTest, RefusesLaunchesItCannotRunSafely) {
  // x (persistent) -> t (workspace) -> y (persistent); y shares its section with y2.
  TestGraph g;
  internalTensor* x = g.Persistent("x", {4}, DATA_TENSOR_DYNAMIC, crvDataTypeFloat32, {2});
  internalTensor* t = g.Tensor("t", {4}, DATA_TENSOR_DYNAMIC, crvDataTypeFloat32, {2});
  InternalSectionHandle* ys = g.Section(true);
  internalTensor* y = g.Tensor("y", {4}, DATA_TENSOR_DYNAMIC, crvDataTypeFloat32, {2});
  internalTensor* y2 = g.Tensor("y2", {4}, DATA_TENSOR_DYNAMIC, crvDataTypeFloat32, {2});
  g.Assign(y, ys, 0);
  g.Assign(y2, ys, 0);
  g.Axpy(x, t, 1, 0);
  g.Axpy(t, y, 1, 0);
  InternalRecipeHandle* recipe = g.MustCompile();
  const uint64_t xa = MallocFilled(4, 1);
  const uint64_t ya = MallocFilled(4, 0);
  const uint64_t other = MallocFilled(4, 0);
  const uint64_t workspace = Workspace(recipe);
  const uint64_t small_workspace = Malloc(8);
  const uint64_t short_buffer = Malloc(8);
  const auto ok_x = Record("x", xa, {4}, DATA_TENSOR_DYNAMIC);
  const auto ok_y = Record("y", ya, {4}, DATA_TENSOR_DYNAMIC);
  struct Case {
    const char* what;
    std::vector<crvLaunchTensorInfoExt> records;
    uint64_t workspace;
    crvStatus expected;
  } cases[] = {
      {"sound launch", {ok_x, ok_y}, workspace, crvStatusSuccess},
      {"unknown tensor name",
       {ok_x, ok_y, Record("nope", ya, {4})},
       workspace,
       crvStatusInvalidArgument},
      {"unknown tensor id",
       {ok_x, Record("y", ya, {4}, DATA_TENSOR_DYNAMIC, 999)},
       workspace,
       crvStatusInvalidArgument},
      {"no address for a persistent section", {ok_x}, workspace, crvStatusInvalidArgument},
      {"workspace too small", {ok_x, ok_y}, small_workspace, crvStatusInvalidArgument},
      {"no workspace", {ok_x, ok_y}, 0, crvStatusInvalidArgument},
      {"buffer shorter than the tensor",
       {Record("x", short_buffer, {4}, DATA_TENSOR_DYNAMIC), ok_y},
       workspace,
       crvStatusInvalidArgument},
      {"records of one section disagree",
       {ok_x, ok_y, Record("y2", other, {4}, DATA_TENSOR_DYNAMIC)},
       workspace,
       crvStatusInvalidArgument},
      {"coupled records of one section agree",
       {ok_x, ok_y, Record("y2", ya, {4}, DATA_TENSOR_DYNAMIC)},
       workspace,
       crvStatusSuccess},
      {"shape above the maximum",
       {Record("x", xa, {5}, DATA_TENSOR_DYNAMIC), ok_y},
       workspace,
       crvStatusInvalidShape},
      {"shape below the minimum",
       {Record("x", xa, {1}, DATA_TENSOR_DYNAMIC), ok_y},
       workspace,
       crvStatusInvalidShape},
      {"record of another tensor type",
       {Record("x", xa, {4}, SHAPE_TENSOR), ok_y},
       workspace,
       crvStatusInvalidArgument},
  };
  const kvusim_counters before = Counters();
  uint64_t accepted = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(Launch(recipe, c.records, c.workspace), c.expected) << c.what;
    accepted += c.expected == crvStatusSuccess;
  }
  EXPECT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);  // refusals queued nothing
  EXPECT_EQ(Counters().launches - before.launches, accepted);
  crvRecipeDestroy(recipe);
}

TEST_F(GraphLaunchTest, FaultInjectionFailsAtEnqueueOrOnTheStream) {
  TestGraph g;
  g.Axpy(g.Persistent("x", {4}), g.Persistent("y", {4}), 1, 0);
  InternalRecipeHandle* recipe = g.MustCompile("cluster_12");
  const uint64_t xa = MallocFilled(4, 1);
  const uint64_t ya = MallocFilled(4, 0);
  const std::vector<crvLaunchTensorInfoExt> records = {Record("x", xa, {4}), Record("y", ya, {4})};
  struct Case {
    const char* spec;
    crvStatus at_enqueue;
    crvStatus at_sync;
  } cases[] = {
      {"kvusim_test_axpy_*", crvStatusLaunchFailed, crvStatusSuccess},
      {"recipe:cluster_1*", crvStatusLaunchFailed, crvStatusSuccess},
      {"recipe:other", crvStatusSuccess, crvStatusSuccess},
      {"kvusim_*@async", crvStatusSuccess, crvStatusDeviceError},
  };
  for (const Case& c : cases) {
    crvStreamHandle stream = NewStream();
    ASSERT_EQ(kvusim_set_fault("launch", c.spec), crvStatusSuccess);
    EXPECT_EQ(crvLaunchExt(stream, records.data(), 2, 0, recipe, 0), c.at_enqueue) << c.spec;
    EXPECT_EQ(crvStreamSynchronize(stream), c.at_sync) << c.spec;
    crvStreamDestroy(stream);
  }
  kvusim_set_fault("launch", nullptr);
  crvRecipeDestroy(recipe);
}

// "#<n>" picks one launch out of those a pattern matches, counted from when the switch was set;
// setting it again restarts the count, and a malformed count fails nothing.
TEST_F(GraphLaunchTest, CountedLaunchFaultFailsOnlyTheNthMatchingLaunch) {
  TestGraph g;
  g.Axpy(g.Persistent("x", {4}), g.Persistent("y", {4}), 1, 0);
  InternalRecipeHandle* recipe = g.MustCompile("cluster_14");
  const std::vector<crvLaunchTensorInfoExt> records = {Record("x", MallocFilled(4, 1), {4}),
                                                       Record("y", MallocFilled(4, 0), {4})};
  struct Case {
    const char* spec;
    std::vector<bool> failed;  // per launch, in order
    bool async;
  } cases[] = {
      {"recipe:cluster_14#2", {false, true, false, false}, false},
      {"recipe:cluster_14#3@async", {false, false, true, false}, true},
      {"recipe:other#1;recipe:cluster_14#1", {true, false, false}, false},
      {"recipe:cluster_14#0", {false, false}, false},
      {"recipe:cluster_14#x", {false, false}, false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(kvusim_set_fault("launch", c.spec), crvStatusSuccess);
    for (size_t i = 0; i < c.failed.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << c.spec << ", launch " << i + 1);
      crvStreamHandle stream = NewStream();
      const bool refused = c.failed[i] && !c.async;
      EXPECT_EQ(crvLaunchExt(stream, records.data(), 2, 0, recipe, 0),
                refused ? crvStatusLaunchFailed : crvStatusSuccess);
      EXPECT_EQ(crvStreamSynchronize(stream),
                c.failed[i] && c.async ? crvStatusDeviceError : crvStatusSuccess);
      crvStreamDestroy(stream);
    }
  }
  kvusim_set_fault("launch", nullptr);
  crvRecipeDestroy(recipe);
}

// The switch is read at every launch from the environment too, unless an override (an empty one
// included) replaces it; an empty value is no switch.
TEST_F(GraphLaunchTest, LaunchFaultFromTheEnvironmentIsReadAtEveryLaunch) {
  TestGraph g;
  g.Axpy(g.Persistent("x", {4}), g.Persistent("y", {4}), 1, 0);
  InternalRecipeHandle* recipe = g.MustCompile("cluster_13");
  const std::vector<crvLaunchTensorInfoExt> records = {Record("x", MallocFilled(4, 1), {4}),
                                                       Record("y", MallocFilled(4, 0), {4})};
  struct Case {
    const char* env;       // KVUSIM_FAIL_LAUNCH, or null for unset
    const char* override;  // control-API override, or null for none
    crvStatus at_enqueue;
    crvStatus at_sync;
  } cases[] = {
      {"recipe:cluster_13", nullptr, crvStatusLaunchFailed, crvStatusSuccess},
      {nullptr, nullptr, crvStatusSuccess, crvStatusSuccess},
      {"", nullptr, crvStatusSuccess, crvStatusSuccess},
      {"kvusim_test_axpy_*@async", nullptr, crvStatusSuccess, crvStatusDeviceError},
      {"recipe:cluster_13", "", crvStatusSuccess, crvStatusSuccess},
      {"", "recipe:cluster_13", crvStatusLaunchFailed, crvStatusSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "env " << (c.env != nullptr ? c.env : "(unset)")
                                      << ", override "
                                      << (c.override != nullptr ? c.override : "(none)"));
    if (c.env != nullptr) {
      setenv("KVUSIM_FAIL_LAUNCH", c.env, 1);
    } else {
      unsetenv("KVUSIM_FAIL_LAUNCH");
    }
    ASSERT_EQ(kvusim_set_fault("launch", c.override), crvStatusSuccess);
    EXPECT_EQ(Launch(recipe, records), c.at_enqueue);
    EXPECT_EQ(crvStreamSynchronize(stream_), c.at_sync);
  }
  unsetenv("KVUSIM_FAIL_LAUNCH");
  kvusim_set_fault("launch", nullptr);
  crvRecipeDestroy(recipe);
}

TEST_F(GraphLaunchTest, NodesWhoseOutputOverlapsTheirInputSeeNoAliasing) {
  // The reverse kernel reads element n-1-i while it writes element i: without scratch memory an
  // in-place or overlapping run mirrors half of the values onto themselves. Input and output
  // (8 floats each) sit in one section of 12 floats, at the offsets of each case.
  struct Case {
    const char* what;
    bool same_tensor;
    size_t in_at;   // floats
    size_t out_at;  // floats
  } cases[] = {
      {"in place (one tensor read and written)", true, 0, 0},
      {"output starts inside the input", false, 0, 2},
      {"output ends inside the input", false, 2, 0},
      {"output behind the input (4 floats)", false, 0, 8},
  };
  for (const Case& c : cases) {
    TestGraph g;
    InternalSectionHandle* section = g.Section(true);
    internalTensor* in = g.Tensor("in", {8});
    g.Assign(in, section, c.in_at * sizeof(float));
    internalTensor* out = in;
    if (!c.same_tensor) {
      out = g.Tensor("out", {c.out_at == 8 ? 4u : 8u});
      g.Assign(out, section, c.out_at * sizeof(float));
    }
    g.Node("test_reverse_f32", {in}, {out});
    InternalRecipeHandle* recipe = g.MustCompile();
    const std::vector<float> data = Iota(12);
    const uint64_t base = MallocFloats(data);
    ASSERT_EQ(Launch(recipe, {Record("in", base + c.in_at * sizeof(float), {8})}), crvStatusSuccess)
        << c.what;
    ASSERT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);
    std::vector<float> expected = data;
    const size_t n = c.out_at == 8 ? 4 : 8;
    for (size_t i = 0; i < n; ++i) expected[c.out_at + i] = data[c.in_at + n - 1 - i];
    EXPECT_EQ(ReadFloats(base, 12), expected) << c.what;
    crvRecipeDestroy(recipe);
  }
}

TEST_F(GraphLaunchTest, DynamicRecipeRunsEveryCurrentShapeOfItsRange) {
  // x [2..8] -> t (workspace, shape from the kernel's rule) -> y; the shape of t also goes to
  // a device shape tensor.
  TestGraph g;
  internalTensor* x = g.Persistent("x", {8}, DATA_TENSOR_DYNAMIC, crvDataTypeFloat32, {2});
  internalTensor* t = g.Tensor("t", {8}, DATA_TENSOR_DYNAMIC, crvDataTypeFloat32, {2});
  internalTensor* y = g.Persistent("y", {8}, DATA_TENSOR_DYNAMIC, crvDataTypeFloat32, {2});
  internalTensor* shape = g.Persistent("shape", {5}, DEVICE_SHAPE_TENSOR, crvDataTypeUint32);
  g.Axpy(t, y, 1, 100);
  g.Node("test_shape_of", {t}, {shape});
  g.Axpy(x, t, 2, 0);
  InternalRecipeHandle* recipe = g.MustCompile();
  const uint64_t workspace = Workspace(recipe);
  for (uint64_t n : {3u, 8u, 2u, 5u}) {
    const std::vector<float> x_values = Iota(n);
    const uint64_t xa = MallocFloats(x_values);
    const uint64_t ya = MallocFilled(8, -7);  // beyond n it must stay untouched
    const uint64_t sa = Malloc(5 * sizeof(uint32_t));
    ASSERT_EQ(Launch(recipe,
                     {Record("x", xa, {n}, DATA_TENSOR_DYNAMIC),
                      Record("y", ya, {n}, DATA_TENSOR_DYNAMIC), ShapeRecord("shape", sa)},
                     workspace),
              crvStatusSuccess)
        << n;
    ASSERT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);
    std::vector<float> expected = AxpyOf(AxpyOf(x_values, 2, 0), 1, 100);
    expected.resize(8, -7);
    EXPECT_EQ(ReadFloats(ya, 8), expected) << n;
    EXPECT_EQ(ReadU32(sa, 5), (std::vector<uint32_t>{static_cast<uint32_t>(n), 1, 1, 1, 1})) << n;
  }
  crvRecipeDestroy(recipe);
}

TEST_F(GraphLaunchTest, DynamicRecipeIsCheckedWholeBeforeAnyNodeRuns) {
  // z = x + 1 runs first; then x is reshaped to the shape tensor s and y = 2 * that. A shape
  // value of another element count than x's passes every shape rule; the reshape could only
  // fail when it ran, after z was written. The launch is refused at enqueue instead, with the
  // refusal of a call's shapes, and nothing runs.
  TestGraph g;
  internalTensor* x = g.Persistent("x", {8}, DATA_TENSOR_DYNAMIC, crvDataTypeFloat32, {0});
  internalTensor* z = g.Persistent("z", {8}, DATA_TENSOR_DYNAMIC, crvDataTypeFloat32, {0});
  internalTensor* s = g.Tensor("s", {8}, SHAPE_TENSOR, crvDataTypeUint32, {0});
  internalTensor* r = g.Tensor("r", {8}, DATA_TENSOR_DYNAMIC, crvDataTypeFloat32, {0});
  internalTensor* y = g.Persistent("y", {8}, DATA_TENSOR_DYNAMIC, crvDataTypeFloat32, {0});
  g.Axpy(x, z, 1, 1);
  g.Node("reshape", {x, s}, {r});
  g.Axpy(r, y, 2, 0);
  InternalRecipeHandle* recipe = g.MustCompile();
  const uint64_t workspace = Workspace(recipe);
  const struct {
    uint64_t n;  // x's size
    uint64_t m;  // the shape value, and y's size
    crvStatus expected;
  } cases[] = {{5, 5, crvStatusSuccess}, {5, 4, crvStatusInvalidShape},
               {3, 6, crvStatusInvalidShape}, {1, 1, crvStatusSuccess},
               {0, 0, crvStatusSuccess},  {8, 8, crvStatusSuccess}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " as " + std::to_string(c.m));
    const std::vector<float> x_values = Iota(c.n);
    const uint64_t xa = MallocFilled(8, 0);
    if (c.n > 0) WriteFloats(xa, x_values);
    const uint64_t za = MallocFilled(8, -7);
    const uint64_t ya = MallocFilled(8, -7);
    const kvusim_counters before = Counters();
    EXPECT_EQ(Launch(recipe,
                     {Record("x", xa, {c.n}, DATA_TENSOR_DYNAMIC),
                      Record("z", za, {c.n}, DATA_TENSOR_DYNAMIC), Record("s", 0, {c.m}, SHAPE_TENSOR),
                      Record("y", ya, {c.m}, DATA_TENSOR_DYNAMIC)},
                     workspace),
              c.expected);
    // A refused launch queued nothing: the stream is not failed and z holds no result.
    EXPECT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);
    const bool ran = c.expected == crvStatusSuccess;
    EXPECT_EQ(Counters().launches - before.launches, ran ? 1u : 0u);
    std::vector<float> z_expected = ran ? AxpyOf(x_values, 1, 1) : std::vector<float>();
    z_expected.resize(8, -7);
    EXPECT_EQ(ReadFloats(za, 8), z_expected);
    std::vector<float> y_expected = ran ? AxpyOf(x_values, 2, 0) : std::vector<float>();
    y_expected.resize(8, -7);
    EXPECT_EQ(ReadFloats(ya, 8), y_expected);
  }
  crvRecipeDestroy(recipe);
}

// A launch with the same records as the one before reuses what that one worked out; anything
// that changes it (a shape, an address, a name, the workspace, a freed buffer, even one allocated
// again at the same address) must be worked out again, with the same refusals as a first launch.
TEST_F(GraphLaunchTest, RepeatedLaunchesFollowEveryChangeOfTheirRecords) {
  // x [2..4] -> t (workspace) -> y = 2x + 1.
  TestGraph g;
  internalTensor* x = g.Persistent("x", {4}, DATA_TENSOR_DYNAMIC, crvDataTypeFloat32, {2});
  internalTensor* t = g.Tensor("t", {4}, DATA_TENSOR_DYNAMIC, crvDataTypeFloat32, {2});
  internalTensor* y = g.Persistent("y", {4}, DATA_TENSOR_DYNAMIC, crvDataTypeFloat32, {2});
  g.Axpy(x, t, 2, 0);
  g.Axpy(t, y, 1, 1);
  InternalRecipeHandle* recipe = g.MustCompile();
  const uint64_t workspace = Workspace(recipe);
  const uint64_t xa = MallocFloats({1, 2, 3, 4});
  uint64_t ya = MallocFilled(4, -7);
  auto records = [&](uint64_t n, const char* y_name) {
    return std::vector<crvLaunchTensorInfoExt>{Record("x", xa, {n}, DATA_TENSOR_DYNAMIC),
                                               Record(y_name, ya, {n}, DATA_TENSOR_DYNAMIC)};
  };
  auto launched = [&](const std::vector<crvLaunchTensorInfoExt>& r, uint64_t ws) {
    const crvStatus status = Launch(recipe, r, ws);
    EXPECT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);
    return status;
  };

  ASSERT_EQ(launched(records(4, "y"), workspace), crvStatusSuccess);
  EXPECT_EQ(ReadFloats(ya, 4), (std::vector<float>{3, 5, 7, 9}));
  // Same records: the inputs are read afresh at each launch.
  WriteFloats(xa, {10, 20, 30, 40});
  ASSERT_EQ(launched(records(4, "y"), workspace), crvStatusSuccess);
  EXPECT_EQ(ReadFloats(ya, 4), (std::vector<float>{21, 41, 61, 81}));
  // Another current shape.
  WriteFloats(ya, {-7, -7, -7, -7});
  ASSERT_EQ(launched(records(2, "y"), workspace), crvStatusSuccess);
  EXPECT_EQ(ReadFloats(ya, 4), (std::vector<float>{21, 41, -7, -7}));
  // Only the name differs (records matched by name).
  EXPECT_EQ(launched(records(2, "nope"), workspace), crvStatusInvalidArgument);
  // Another workspace, too small for the recipe.
  EXPECT_EQ(launched(records(2, "y"), Malloc(8)), crvStatusInvalidArgument);
  // The same records once more, but y's buffer is gone: refused before anything is queued.
  ASSERT_EQ(launched(records(2, "y"), workspace), crvStatusSuccess);
  ASSERT_EQ(crvDeviceFree(device_, ya, 0), crvStatusSuccess);
  const kvusim_counters before = Counters();
  EXPECT_EQ(launched(records(2, "y"), workspace), crvStatusInvalidArgument);
  EXPECT_EQ(Counters().launches, before.launches);
  // A new buffer, wherever the device places it, is written again.
  ya = MallocFilled(4, -7);
  ASSERT_EQ(launched(records(2, "y"), workspace), crvStatusSuccess);
  EXPECT_EQ(ReadFloats(ya, 4), (std::vector<float>{21, 41, -7, -7}));
  crvRecipeDestroy(recipe);
}

TEST_F(GraphLaunchTest, ConstantsAreCapturedAndHostToDeviceTensorsReadAtLaunch) {
  TestGraph g;
  // c: constant data copied when set. h: host-to-device, values from the launch record (or,
  // without record, those given at compile).
  internalTensor* c = g.Tensor("c", {4});
  std::vector<float> constant = {1, 2, 3, 4};
  ASSERT_EQ(crvTensorSetHostPtr(c, constant.data(), 16, crvDataTypeFloat32, true),
            crvStatusSuccess);
  constant.assign(4, 99);  // the recipe keeps the copy
  internalTensor* h = g.Tensor("h", {4}, HOST_TO_DEVICE_TENSOR);
  std::vector<float> compiled_h = {5, 6, 7, 8};
  ASSERT_EQ(crvTensorSetHostPtr(h, compiled_h.data(), 16, crvDataTypeFloat32, true),
            crvStatusSuccess);
  g.Axpy(c, g.Persistent("yc", {4}), 1, 0);
  g.Axpy(h, g.Persistent("yh", {4}), 1, 0);
  InternalRecipeHandle* recipe = g.MustCompile();
  const uint64_t workspace = Workspace(recipe);
  const uint64_t yc = MallocFilled(4, 0);
  const uint64_t yh = MallocFilled(4, 0);
  std::vector<float> launch_h = {-1, -2, -3, -4};
  ASSERT_EQ(Launch(recipe,
                   {Record("yc", yc, {4}), Record("yh", yh, {4}),
                    Record("h", HostAddress(launch_h.data()), {4}, HOST_TO_DEVICE_TENSOR)},
                   workspace),
            crvStatusSuccess);
  ASSERT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);
  EXPECT_EQ(ReadFloats(yc, 4), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(ReadFloats(yh, 4), launch_h);
  ASSERT_EQ(Launch(recipe, {Record("yc", yc, {4}), Record("yh", yh, {4})}, workspace),
            crvStatusSuccess);
  ASSERT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);
  EXPECT_EQ(ReadFloats(yh, 4), compiled_h);
  crvRecipeDestroy(recipe);
}

TEST_F(GraphLaunchTest, OneTensorFeedsSeveralInputPositionsOfANode) {
  // y = concat(x, z, x, z) along the outer axis, z a zero row: the row list of an unrolled
  // gradient, where every untouched output row is the same zero tensor.
  TestGraph g;
  internalTensor* x = g.Persistent("x", {2});
  internalTensor* z = g.Tensor("z", {2});
  std::vector<float> zeros = {0, 0};
  ASSERT_EQ(crvTensorSetHostPtr(z, zeros.data(), 8, crvDataTypeFloat32, true), crvStatusSuccess);
  internalTensor* y = g.Persistent("y", {2, 4});
  internalTensor* x_row = g.Tensor("x_row", {2, 1});
  internalTensor* z_row = g.Tensor("z_row", {2, 1});
  g.Axpy(x, x_row, 1, 0);
  g.Axpy(z, z_row, 1, 0);
  const uint32_t axis = 1;  // runtime order: the outermost of two
  g.Node("concat", {x_row, z_row, x_row, z_row}, {y}, &axis, sizeof(axis));
  InternalRecipeHandle* recipe = g.MustCompile();
  const uint64_t xa = MallocFloats({1, 2});
  const uint64_t ya = MallocFilled(8, -1);
  ASSERT_EQ(Launch(recipe, {Record("x", xa, {2}), Record("y", ya, {2, 4})}, Workspace(recipe)),
            crvStatusSuccess);
  ASSERT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);
  EXPECT_EQ(ReadFloats(ya, 8), (std::vector<float>{1, 2, 0, 0, 1, 2, 0, 0}));
  crvRecipeDestroy(recipe);
}

TEST_F(GraphLaunchTest, ExternalEventsAreRecordedRightAfterTheirProducingNode) {
  ScopedEnv timing("KVUSIM_TIMING", "deterministic");
  ASSERT_EQ(crvDeviceAcquire(&device_, nullptr), crvStatusSuccess);
  ASSERT_EQ(crvStreamCreate(&stream_, device_, STREAM_TYPE_COMPUTE, 0), crvStatusSuccess);
  // x -> a (first node) -> b (second node); a is external.
  TestGraph g;
  internalTensor* x = g.Persistent("x", {1024});
  internalTensor* a = g.Persistent("a", {1024});
  ASSERT_EQ(crvTensorSetExternal(a, true), crvStatusSuccess);
  g.Axpy(a, g.Persistent("b", {1024}), 1, 0);
  g.Axpy(x, a, 1, 0);
  InternalRecipeHandle* recipe = g.MustCompile();
  const uint64_t xa = MallocFilled(1024, 1);
  const uint64_t aa = MallocFilled(1024, 0);
  const uint64_t ba = MallocFilled(1024, 0);
  const std::vector<crvLaunchTensorInfoExt> records = {
      Record("x", xa, {1024}), Record("a", aa, {1024}), Record("b", ba, {1024})};
  crvEventHandle start = NewEvent();
  crvEventHandle after_a = NewEvent();
  crvEventHandle unmapped = NewEvent();
  ASSERT_EQ(crvEventMapTensorExt(&after_a, 1, &records[1], recipe), crvStatusSuccess);
  crvEventHandle events[] = {after_a, unmapped};
  ASSERT_EQ(crvEventRecord(start, stream_), crvStatusSuccess);
  ASSERT_EQ(crvLaunchWithExternalEventsExt(stream_, records.data(), 3, 0, recipe, events, 2, 0),
            crvStatusSuccess);
  ASSERT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);
  uint64_t to_a = 0, to_end = 0;
  ASSERT_EQ(crvEventElapsedTime(&to_a, start, after_a), crvStatusSuccess);
  ASSERT_EQ(crvEventElapsedTime(&to_end, start, unmapped), crvStatusSuccess);
  // Launch 5 us, each node 1 + 8192 bytes / 1024 = 9 us.
  EXPECT_EQ(to_a, 5u + 9u);
  EXPECT_EQ(to_end, 5u + 9u + 9u);
  crvRecipeDestroy(recipe);
}

TEST_F(GraphLaunchTest, EventsOfAFailedLaunchStillComplete) {
  TestGraph g;
  internalTensor* y = g.Persistent("y", {4});
  ASSERT_EQ(crvTensorSetExternal(y, true), crvStatusSuccess);
  g.Axpy(g.Persistent("x", {4}), y, 1, 0);
  InternalRecipeHandle* recipe = g.MustCompile();
  const std::vector<crvLaunchTensorInfoExt> records = {Record("x", MallocFilled(4, 1), {4}),
                                                       Record("y", MallocFilled(4, 0), {4})};
  crvEventHandle event = NewEvent();
  ASSERT_EQ(crvEventMapTensorExt(&event, 1, &records[1], recipe), crvStatusSuccess);
  ASSERT_EQ(kvusim_set_fault("launch", "recipe:*@async"), crvStatusSuccess);
  ASSERT_EQ(crvLaunchWithExternalEventsExt(stream_, records.data(), 2, 0, recipe, &event, 1, 0),
            crvStatusSuccess);
  kvusim_set_fault("launch", nullptr);
  EXPECT_EQ(crvEventSynchronize(event), crvStatusDeviceError);  // returns: nobody hangs
  crvRecipeDestroy(recipe);
}

TEST_F(GraphLaunchTest, DestroyedRecipeStaysAliveForLaunchesInFlight) {
  TestGraph g;
  g.Axpy(g.Persistent("x", {4}), g.Persistent("y", {4}), 3, 0);
  InternalRecipeHandle* recipe = g.MustCompile();
  const uint64_t xa = MallocFloats({1, 2, 3, 4});
  const uint64_t ya = MallocFilled(4, 0);
  ASSERT_EQ(kvusim_stream_pause(stream_), crvStatusSuccess);
  ASSERT_EQ(Launch(recipe, {Record("x", xa, {4}), Record("y", ya, {4})}), crvStatusSuccess);
  ASSERT_EQ(crvRecipeDestroy(recipe), crvStatusSuccess);
  EXPECT_EQ(crvRecipeDestroy(recipe), crvStatusInvalidHandle);
  ASSERT_EQ(kvusim_stream_resume(stream_), crvStatusSuccess);
  ASSERT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);
  EXPECT_EQ(ReadFloats(ya, 4), (std::vector<float>{3, 6, 9, 12}));
}

TEST_F(GraphLaunchTest, MemoryFreedBeforeTheLaunchRunsFailsTheStreamInsteadOfTouchingIt) {
  TestGraph g;
  g.Axpy(g.Persistent("x", {4}), g.Persistent("y", {4}), 1, 0);
  InternalRecipeHandle* recipe = g.MustCompile();
  const uint64_t xa = MallocFilled(4, 1);
  const uint64_t ya = MallocFilled(4, 0);
  ASSERT_EQ(kvusim_stream_pause(stream_), crvStatusSuccess);
  ASSERT_EQ(Launch(recipe, {Record("x", xa, {4}), Record("y", ya, {4})}), crvStatusSuccess);
  ASSERT_EQ(crvDeviceFree(device_, ya, 0), crvStatusSuccess);
  ASSERT_EQ(kvusim_stream_resume(stream_), crvStatusSuccess);
  EXPECT_EQ(crvStreamSynchronize(stream_), crvStatusDeviceError);
  crvRecipeDestroy(recipe);
}

// The modelled time of a node grows by 1 us per kilobyte it reads and writes.
TEST_F(GraphLaunchTest, ModelledNodeTimeFollowsTheBytesMoved) {
  TestGraph g;
  internalTensor* t = g.Tensor("t", {1024});
  g.Axpy(g.Persistent("x", {1024}), t, 1, 0, "first");
  g.Axpy(t, g.Persistent("y", {1024}), 1, 0, "second");
  InternalRecipeHandle* recipe = g.MustCompile();
  const std::vector<crvLaunchTensorInfoExt> records = {Record("x", MallocFilled(1024, 1), {1024}),
                                                       Record("y", MallocFilled(1024, 0), {1024})};
  const uint64_t workspace = Workspace(recipe);
  const kvusim_counters before = Counters();
  ASSERT_EQ(Launch(recipe, records, workspace), crvStatusSuccess);
  ASSERT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);
  const kvusim_counters after = Counters();
  // Each node reads and writes 4 KiB each: 1 + 8192 / 1024 = 9 us.
  EXPECT_EQ(after.modelled_node_us - before.modelled_node_us, 18u);
  crvRecipeDestroy(recipe);
}

// A launch that an idle stream runs inside the launch call counts its run time there; one that
// waits behind a pause runs on the stream's worker and counts nothing.
TEST_F(GraphLaunchTest, CountsTheRunTimeOfLaunchesRunInsideTheLaunchCall) {
  TestGraph g;
  g.Axpy(g.Persistent("x", {4096}), g.Persistent("y", {4096}), 2, 1);
  InternalRecipeHandle* recipe = g.MustCompile();
  const std::vector<crvLaunchTensorInfoExt> records = {Record("x", MallocFilled(4096, 1), {4096}),
                                                       Record("y", MallocFilled(4096, 0), {4096})};
  const uint64_t workspace = Workspace(recipe);
  const kvusim_counters before = Counters();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Launch(recipe, records, workspace), crvStatusSuccess);
  const uint64_t call_ns = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                           start)
          .count());
  ASSERT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);
  const kvusim_counters in_place = Counters();
  EXPECT_GT(in_place.in_place_work_ns, before.in_place_work_ns);
  EXPECT_LE(in_place.in_place_work_ns - before.in_place_work_ns, call_ns);

  ASSERT_EQ(kvusim_stream_pause(stream_), crvStatusSuccess);
  ASSERT_EQ(Launch(recipe, records, workspace), crvStatusSuccess);
  ASSERT_EQ(kvusim_stream_resume(stream_), crvStatusSuccess);
  ASSERT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);
  const kvusim_counters queued = Counters();
  EXPECT_EQ(queued.launches - in_place.launches, 1u);
  EXPECT_EQ(queued.in_place_work_ns, in_place.in_place_work_ns);
  crvRecipeDestroy(recipe);
}

TEST_F(GraphLaunchTest, CountsLaunchesAndNodesAndTracesNodesOnTheGxuEngine) {
  TestGraph g;
  internalTensor* t = g.Tensor("t", {4});
  g.Axpy(g.Persistent("x", {4}), t, 1, 0, "first");
  g.Axpy(t, g.Persistent("y", {4}), 1, 0, "second");
  InternalRecipeHandle* recipe = g.MustCompile();
  const std::vector<crvLaunchTensorInfoExt> records = {Record("x", MallocFilled(4, 1), {4}),
                                                       Record("y", MallocFilled(4, 0), {4})};
  const uint64_t workspace = Workspace(recipe);
  const kvusim_counters before = Counters();
  ASSERT_EQ(crvProfilerStart(crvTraceDevice, device_), crvStatusSuccess);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Launch(recipe, records, workspace), crvStatusSuccess);
  ASSERT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);
  ASSERT_EQ(crvProfilerStop(crvTraceDevice, device_), crvStatusSuccess);
  const kvusim_counters after = Counters();
  EXPECT_EQ(after.launches - before.launches, 3u);
  EXPECT_EQ(after.nodes_executed - before.nodes_executed, 6u);
  // 1 us per node: 32 bytes read and written are under a kilobyte.
  EXPECT_EQ(after.modelled_node_us - before.modelled_node_us, 6u);

  const DeviceTrace trace = ReadDeviceTrace();
  const crvTraceEvent* records_out = trace.events();
  int begins = 0, ends = 0;
  for (uint64_t i = 0; i < trace.count; ++i) {
    const crvTraceEvent& e = records_out[i];
    if (e.engineType != 8 || e.engineIndex != 4 || e.type == 'M') continue;
    EXPECT_STREQ(e.name, kAxpy);
    begins += e.type == 'B';
    if (e.type == 'E') {
      ++ends;
      EXPECT_TRUE(strcmp(e.displayName, "first") == 0 || strcmp(e.displayName, "second") == 0);
    }
  }
  EXPECT_EQ(begins, 6);
  EXPECT_EQ(ends, 6);
  crvRecipeDestroy(recipe);
}

// A launch whose records differ from the last one's only in their addresses keeps what the last
// one worked out without them. Each case launches its recipe once over one buffer, then over a
// new buffer with the tensors placed in a new relation (aliasing, overlapping, freed, apart):
// the second launch must give the bytes (or the refusal) a freshly compiled recipe gives, and
// those must be the expected ones.
TEST_F(GraphLaunchTest, LaunchesAtNewAddressesMatchAFreshRecipeWhateverTheirNewAliasing) {
  using Records = std::vector<crvLaunchTensorInfoExt>;
  constexpr uint64_t F = sizeof(float);
  static std::vector<float> host_first = {1, 2, 3, 4};
  static std::vector<float> host_second = {-5, 6, -7, 8};
  struct Case {
    const char* what;
    std::function<void(TestGraph&)> build;
    size_t floats;  // one buffer of this many floats (1, 2, ...) holds every device tensor
    std::function<Records(uint64_t base)> first;
    std::function<Records(uint64_t base)> second;
    crvStatus status;  // of the second launch
    // The buffer after a successful second launch, from its initial values.
    std::function<std::vector<float>(std::vector<float>)> expected;
  };
  auto axpy_chain = [](TestGraph& g) {  // x -> 2x -> t (workspace) -> 2x + 1 -> y
    internalTensor* t = g.Tensor("t", {8});
    g.Axpy(g.Persistent("x", {8}), t, 2, 0);
    g.Axpy(t, g.Persistent("y", {8}), 1, 1);
  };
  auto reverse = [](TestGraph& g) {
    g.Node("test_reverse_f32", {g.Persistent("in", {8})}, {g.Persistent("out", {8})});
  };
  auto reversed_at = [](size_t in_at, size_t out_at) {
    return [=](std::vector<float> v) {
      const std::vector<float> in(v.begin() + in_at, v.begin() + in_at + 8);
      std::reverse_copy(in.begin(), in.end(), v.begin() + out_at);
      return v;
    };
  };
  auto in_out = [](size_t in_at, size_t out_at) {
    return [=](uint64_t b) {
      return Records{Record("in", b + in_at * F, {8}), Record("out", b + out_at * F, {8})};
    };
  };
  // v -> reshape -> t; then v is updated into v_out; z reads t after the update.
  auto reshape_then_update = [](TestGraph& g) {
    internalTensor* v = g.Tensor("v", {2, 4});
    internalTensor* t = g.Tensor("t", {8});
    const uint64_t reshape = g.Node("reshape", {v}, {t});
    const uint64_t update = g.Axpy(v, g.Tensor("v_out", {2, 4}), 1.f, 10.f);
    const uint64_t read = g.Axpy(t, g.Tensor("z", {8}), 1.f, 0.f);
    g.Depend(reshape, update);
    g.Depend(update, read);
  };
  auto update_records = [](size_t v_out_at) {
    return [=](uint64_t b) {
      return Records{Record("v", b, {2, 4}), Record("v_out", b + v_out_at * F, {2, 4}),
                     Record("z", b + 16 * F, {8})};
    };
  };
  // x -> 3x -> a -> reshape -> y, while `old` is read into z before the reshape runs.
  auto read_then_reshape = [](TestGraph& g) {
    internalTensor* a = g.Tensor("a", {8});
    const uint64_t produce = g.Axpy(g.Tensor("x", {8}), a, 3.f, 0.f);
    const uint64_t read = g.Axpy(g.Tensor("old", {8}), g.Tensor("z", {8}), 1.f, 0.f);
    const uint64_t reshape = g.Node("reshape", {a}, {g.Tensor("y", {2, 4})});
    g.Depend(produce, read);
    g.Depend(read, reshape);
  };
  auto read_records = [](size_t old_at) {
    return [=](uint64_t b) {
      return Records{Record("x", b, {8}), Record("old", b + old_at * F, {8}),
                     Record("z", b + 16 * F, {8}), Record("y", b + 24 * F, {2, 4})};
    };
  };
  // x and y share one persistent section, y 16 floats in.
  auto one_section = [](TestGraph& g) {
    InternalSectionHandle* section = g.Section(true);
    internalTensor* x = g.Tensor("x", {8});
    internalTensor* y = g.Tensor("y", {8});
    g.Assign(x, section, 0);
    g.Assign(y, section, 16 * F);
    g.Axpy(x, y, 2, 1);
  };
  auto section_records = [](uint64_t y_at) {
    return [=](uint64_t b) { return Records{Record("x", b, {8}), Record("y", b + y_at * F, {8})}; };
  };
  auto host_to_device = [](TestGraph& g) {
    g.Axpy(g.Tensor("h", {4}, HOST_TO_DEVICE_TENSOR), g.Persistent("y", {4}), 1, 0);
  };
  auto host_records = [](const std::vector<float>* host) {
    return [=](uint64_t b) {
      return Records{Record("y", b, {4}),
                     Record("h", HostAddress(host->data()), {4}, HOST_TO_DEVICE_TENSOR)};
    };
  };
  auto apart = [=](uint64_t b) {
    return Records{Record("x", b, {8}), Record("y", b + 8 * F, {8})};
  };
  const Case cases[] = {
      {"every buffer elsewhere", axpy_chain, 16, apart,
       [=](uint64_t b) {
         return Records{Record("x", b + 8 * F, {8}), Record("y", b, {8})};
       },
       crvStatusSuccess,
       [](std::vector<float> v) {
         for (size_t i = 0; i < 8; ++i) v[i] = 2 * v[8 + i] + 1;
         return v;
       }},
      {"output placed on its input", reverse, 16, in_out(0, 8), in_out(0, 0), crvStatusSuccess,
       reversed_at(0, 0)},
      {"output overlapping its input", reverse, 20, in_out(0, 12), in_out(0, 2), crvStatusSuccess,
       reversed_at(0, 2)},
      {"reshaped input updated in place later", reshape_then_update, 24, update_records(8),
       update_records(0), crvStatusSuccess,
       [](std::vector<float> v) {
         for (size_t i = 0; i < 8; ++i) v[16 + i] = v[i];
         for (size_t i = 0; i < 8; ++i) v[i] += 10;
         return v;
       }},
      {"reshape output read before the reshape", read_then_reshape, 32, read_records(8),
       read_records(24), crvStatusSuccess,
       [](std::vector<float> v) {
         for (size_t i = 0; i < 8; ++i) v[16 + i] = v[24 + i];
         for (size_t i = 0; i < 8; ++i) v[24 + i] = 3 * v[i];
         return v;
       }},
      {"host values from another host buffer", host_to_device, 4, host_records(&host_first),
       host_records(&host_second), crvStatusSuccess,
       [](std::vector<float>) { return host_second; }},
      {"two records of one tensor now disagree", axpy_chain, 16,
       [=](uint64_t b) {
         Records r = apart(b);
         r.push_back(Record("x", b, {8}));
         return r;
       },
       [=](uint64_t b) {
         Records r = apart(b);
         r.push_back(Record("x", b + 4 * F, {8}));
         return r;
       },
       crvStatusInvalidArgument, nullptr},
      {"one section placed at two addresses", one_section, 28, section_records(16),
       section_records(20), crvStatusInvalidArgument, nullptr},
      {"record below its section offset", one_section, 24, section_records(16),
       [](uint64_t b) {
         return Records{Record("x", b, {8}), Record("y", 4, {8})};
       },
       crvStatusInvalidArgument, nullptr},
      {"output past the end of its allocation", axpy_chain, 16, apart,
       [=](uint64_t b) {
         return Records{Record("x", b, {8}), Record("y", b + 12 * F, {8})};
       },
       crvStatusInvalidArgument, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<float> initial = Iota(c.floats);
    // The second launch on a recipe launched once before, and on a fresh one.
    std::vector<float> results[2];
    for (int fresh = 0; fresh < 2; ++fresh) {
      TestGraph g;
      c.build(g);
      InternalRecipeHandle* recipe = g.MustCompile();
      const uint64_t workspace = Workspace(recipe);
      if (!fresh) {
        const uint64_t earlier = MallocFloats(initial);
        ASSERT_EQ(Launch(recipe, c.first(earlier), workspace), crvStatusSuccess);
        ASSERT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);
      }
      const uint64_t base = MallocFloats(initial);
      const kvusim_counters before = Counters();
      EXPECT_EQ(Launch(recipe, c.second(base), workspace), c.status);
      ASSERT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);
      const kvusim_counters after = Counters();
      EXPECT_EQ(after.launches - before.launches, c.status == crvStatusSuccess ? 1u : 0u);
      results[fresh] = ReadFloats(base, c.floats);
      crvRecipeDestroy(recipe);
    }
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0], c.expected ? c.expected(initial) : initial);
  }
}

// Launches queued behind a pause keep their own addresses while later launches of the recipe
// bind others.
TEST_F(GraphLaunchTest, QueuedLaunchesKeepTheirAddressesWhileLaterOnesRebind) {
  TestGraph g;
  g.Axpy(g.Persistent("x", {4}), g.Persistent("y", {4}), 3, 1);
  InternalRecipeHandle* recipe = g.MustCompile();
  std::vector<std::vector<float>> inputs;
  std::vector<uint64_t> input_addresses, outputs;
  for (float start : {1.f, 10.f, 100.f}) {
    inputs.push_back(Iota(4, start));
    input_addresses.push_back(MallocFloats(inputs.back()));
    outputs.push_back(MallocFilled(4, 0));
  }
  ASSERT_EQ(kvusim_stream_pause(stream_), crvStatusSuccess);
  for (size_t i = 0; i < outputs.size(); ++i) {
    ASSERT_EQ(Launch(recipe, {Record("x", input_addresses[i], {4}), Record("y", outputs[i], {4})}),
              crvStatusSuccess);
  }
  ASSERT_EQ(kvusim_stream_resume(stream_), crvStatusSuccess);
  ASSERT_EQ(crvStreamSynchronize(stream_), crvStatusSuccess);
  for (size_t i = 0; i < outputs.size(); ++i) {
    EXPECT_EQ(ReadFloats(outputs[i], 4), AxpyOf(inputs[i], 3, 1)) << i;
  }
  crvRecipeDestroy(recipe);
}

}  // namespace
}  // namespace kvusim_test

namespace kvusim_test {
namespace {

// KVUSIM_HOLD_FAILED_LAUNCH_MS: an event record behind a launch that failed on its stream waits
// for another thread's synchronisation to end the error state, so the record lands on a healthy
// stream and its event passes, though the launch before it failed.
class HeldFailedLaunchTest : public GraphLaunchTest {
 protected:
  void SetUp() override {
    setenv("KVUSIM_HOLD_FAILED_LAUNCH_MS", "10000", 1);
    GraphLaunchTest::SetUp();
  }
  void TearDown() override {
    GraphLaunchTest::TearDown();
    unsetenv("KVUSIM_HOLD_FAILED_LAUNCH_MS");
  }
};

TEST_F(HeldFailedLaunchTest, ARecordAfterTheFailedLaunchWaitsForAnotherThreadsRecovery) {
  TestGraph g;
  g.Axpy(g.Persistent("x", {4}), g.Persistent("y", {4}), 1, 0);
  InternalRecipeHandle* recipe = g.MustCompile("cluster_7");
  const std::vector<crvLaunchTensorInfoExt> records = {Record("x", MallocFilled(4, 1), {4}),
                                                       Record("y", MallocFilled(4, 0), {4})};
  crvStreamHandle stream = NewStream();
  crvEventHandle after = NewEvent();
  ASSERT_EQ(kvusim_set_fault("launch", "recipe:cluster_7@async"), crvStatusSuccess);
  ASSERT_EQ(crvLaunchExt(stream, records.data(), 2, 0, recipe, 0), crvStatusSuccess);
  crvStatus recovered = crvStatusSuccess;
  std::thread other([&] {
    // Gives the record below the chance to go ahead of the recovery, as it would unheld.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    recovered = crvStreamSynchronize(stream);
  });
  EXPECT_EQ(crvEventRecord(after, stream), crvStatusSuccess);
  other.join();
  EXPECT_EQ(recovered, crvStatusDeviceError);              // the launch did fail
  EXPECT_EQ(crvEventSynchronize(after), crvStatusSuccess);  // recorded after the recovery
  kvusim_set_fault("launch", nullptr);
  crvRecipeDestroy(recipe);
}

}  // namespace
}  // namespace kvusim_test
