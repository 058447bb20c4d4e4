// Max and average pooling over many channels against scalar loops over the definitions, compared
// bit for bit: the channel loops run several lanes at a time with a scalar tail, the images and
// rows are split across the workers, and the max selects must keep the first of equal values and
// treat NaN exactly as a strict greater-than scan does (a NaN at the first inside position stays,
// a later one never wins).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "corvane/conv_params.h"
#include "kernel_test_util.h"
#include "kernel_util.h"

namespace kvusim {
namespace kernels {
namespace {

using testing::TestNode;
using testing::TestTensor;

struct PoolCase {
  const char* what;
  uint64_t n, h, w, c;
  int32_t k, stride, pad_begin, pad_end;
  crvDataType index_type;
  crvDataType value_type;
  int special;  // 0: random values; 1: many ties; 2: NaN and infinities sprinkled in

  uint64_t Oh() const { return (h + pad_begin + pad_end - k) / stride + 1; }
  uint64_t Ow() const { return (w + pad_begin + pad_end - k) / stride + 1; }
  Shape X() const { return Shape::Of({c, w, h, n}); }
  Shape Y() const { return Shape::Of({c, Ow(), Oh(), n}); }
  ns_SpatialReduction::Params Record() const {
    ns_SpatialReduction::Params p{};
    p.kernel_w = p.kernel_h = k;
    p.stride_w = p.stride_h = stride;
    p.pad_w_begin = p.pad_h_begin = pad_begin;
    p.pad_w_end = p.pad_h_end = pad_end;
    p.dilation_w = p.dilation_h = 1;
    return p;
  }
  // Calls fn(window index, x offset) for the window positions of output (b, i, j) inside x.
  template <typename Fn>
  void Window(uint64_t b, uint64_t i, uint64_t j, Fn fn) const {
    for (int32_t ki = 0; ki < k; ++ki) {
      for (int32_t kj = 0; kj < k; ++kj) {
        const int64_t ih = int64_t(i) * stride - pad_begin + ki;
        const int64_t iw = int64_t(j) * stride - pad_begin + kj;
        if (ih < 0 || iw < 0 || ih >= int64_t(h) || iw >= int64_t(w)) continue;
        fn(ki * k + kj, ((b * h + uint64_t(ih)) * w + uint64_t(iw)) * c);
      }
    }
  }
};

const PoolCase kCases[] = {
    // c = 19: two 8-lane vectors and a tail of three; 2x2 stride 2 as in the small CNNs.
    {"2x2/2, 19 channels", 3, 8, 8, 19, 2, 2, 0, 0, crvDataTypeUint8, crvDataTypeFloat32, 0},
    {"ties", 2, 7, 6, 17, 3, 2, 1, 1, crvDataTypeInt32, crvDataTypeFloat32, 1},
    {"NaN and infinities", 2, 6, 7, 11, 3, 1, 1, 1, crvDataTypeInt64, crvDataTypeFloat32, 2},
    {"bfloat16 values, int16 indices", 2, 5, 5, 9, 2, 1, 0, 1, crvDataTypeInt16, crvDataTypeBf16,
     2},
    {"windows wholly in the padding", 1, 2, 2, 5, 2, 2, 2, 2, crvDataTypeUint8,
     crvDataTypeFloat32, 0},
    {"one channel", 4, 9, 9, 1, 3, 3, 0, 0, crvDataTypeUint8, crvDataTypeFloat32, 1},
    // Enough output rows that the pieces spread over every worker.
    {"many images", 64, 16, 16, 8, 2, 2, 0, 0, crvDataTypeUint8, crvDataTypeFloat32, 1},
};

// `count` values of the case's kind.
std::vector<float> Values(int special, uint64_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.f, 1.f);
  std::uniform_int_distribution<int> small(-2, 2), pick(0, 9);
  std::vector<float> v(count);
  for (float& f : v) {
    f = special == 1 ? float(small(rng)) : d(rng);
    if (special == 2) {
      const int r = pick(rng);
      if (r == 0) f = std::numeric_limits<float>::quiet_NaN();
      if (r == 1) f = -std::numeric_limits<float>::infinity();
      if (r == 2) f = std::numeric_limits<float>::infinity();
    }
  }
  return v;
}

std::string Guid(const char* stem, crvDataType type) {
  return std::string(stem) + (type == crvDataTypeFloat32 ? "f32" : "bf16");
}

bool SameFloat(float a, float b) {
  return std::isnan(a) ? std::isnan(b) : std::memcmp(&a, &b, sizeof(float)) == 0;
}

template <typename I>
std::vector<int64_t> Widen(const TestTensor& t) {
  std::vector<int64_t> r;
  for (I v : t.Values<I>()) r.push_back(int64_t(v));
  return r;
}

std::vector<int64_t> Indices(const TestTensor& t) {
  switch (t.type) {
    case crvDataTypeUint8: return Widen<uint8_t>(t);
    case crvDataTypeInt16: return Widen<int16_t>(t);
    case crvDataTypeInt32: return Widen<int32_t>(t);
    default: return Widen<int64_t>(t);
  }
}

// The values as the node sees them (bfloat16 inputs rounded) and its float outputs widened.
std::vector<float> AsStored(const std::vector<float>& v, crvDataType type) {
  if (type == crvDataTypeFloat32) return v;
  std::vector<float> r;
  for (float f : v) r.push_back(Bf16ToFloat(FloatToBf16(f)));
  return r;
}

TestTensor Tensor(crvDataType type, Shape s, const std::vector<float>& v) {
  if (type == crvDataTypeFloat32) return TestTensor::Of<float>(type, s, v);
  std::vector<bf16> b;
  for (float f : v) b.push_back(FloatToBf16(f));
  return TestTensor::Of<bf16>(type, s, b);
}

std::vector<float> Read(const TestTensor& t) {
  if (t.type == crvDataTypeFloat32) return t.Values<float>();
  std::vector<float> r;
  for (bf16 b : t.Values<bf16>()) r.push_back(Bf16ToFloat(b));
  return r;
}

TEST(MaxPoolChannels, ValuesIndicesAndGradientMatchAStrictScan) {
  for (const PoolCase& p : kCases) {
    const std::vector<float> x = AsStored(Values(p.special, p.X().NumElements(), 7), p.value_type);
    const std::vector<float> dy = AsStored(Values(0, p.Y().NumElements(), 8), p.value_type);
    // The strict scan, and the gradient routed through its indices (summed in float, in output
    // order, as one worker per image does).
    std::vector<float> want(p.Y().NumElements()), want_dx(x.size(), 0.f);
    std::vector<int64_t> want_index(want.size());
    for (uint64_t b = 0; b < p.n; ++b) {
      for (uint64_t i = 0; i < p.Oh(); ++i) {
        for (uint64_t j = 0; j < p.Ow(); ++j) {
          for (uint64_t ch = 0; ch < p.c; ++ch) {
            const uint64_t at = ((b * p.Oh() + i) * p.Ow() + j) * p.c + ch;
            bool first = true;
            float best = std::numeric_limits<float>::lowest();
            int64_t where = 0, source = -1;
            p.Window(b, i, j, [&](int64_t index, uint64_t off) {
              if (first || x[off + ch] > best) {
                best = x[off + ch];
                where = index;
                source = int64_t(off + ch);
              }
              first = false;
            });
            want[at] = best;
            want_index[at] = where;
            if (source >= 0) want_dx[uint64_t(source)] += dy[at];
          }
        }
      }
    }
    want = AsStored(want, p.value_type);

    TestNode fwd{Guid("maxpool_2d_fwd_", p.value_type),
                 {Tensor(p.value_type, p.X(), x)},
                 {TestTensor(p.index_type, p.Y()), TestTensor(p.value_type, p.Y())}};
    fwd.SetRecord(p.Record());
    Status s = testing::RunTestNode(fwd);
    ASSERT_TRUE(s.ok()) << p.what << ": " << s.message;
    const std::vector<float> got = Read(fwd.outputs[1]);
    EXPECT_EQ(Indices(fwd.outputs[0]), want_index) << p.what;
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_TRUE(SameFloat(got[i], want[i])) << p.what << " at " << i << ": " << got[i]
                                              << " want " << want[i];
    }

    TestNode bwd{Guid("maxpool_2d_bwd_", p.value_type),
                 {Tensor(p.value_type, p.Y(), dy), fwd.outputs[0], TestTensor::ShapeTensor(p.X())},
                 {TestTensor(p.value_type, p.X())}};
    bwd.SetRecord(p.Record());
    uint64_t dropped = 0;
    ASSERT_TRUE(testing::CheckTestNode(bwd).ok()) << p.what;
    s = testing::ExecuteTestNode(bwd, &dropped);
    ASSERT_TRUE(s.ok()) << p.what << ": " << s.message;
    const std::vector<float> dx = Read(bwd.outputs[0]);
    want_dx = AsStored(want_dx, p.value_type);
    for (size_t i = 0; i < dx.size(); ++i) {
      ASSERT_TRUE(SameFloat(dx[i], want_dx[i])) << p.what << " dx at " << i;
    }
    // Only windows wholly in the padding have an index naming no input position.
    uint64_t empty = 0;
    for (uint64_t b = 0; b < p.n; ++b)
      for (uint64_t i = 0; i < p.Oh(); ++i)
        for (uint64_t j = 0; j < p.Ow(); ++j) {
          bool any = false;
          p.Window(b, i, j, [&](int64_t, uint64_t) { any = true; });
          if (!any) empty += p.c;
        }
    EXPECT_EQ(dropped, empty) << p.what;
    EXPECT_TRUE(bwd.outputs[0].GuardIntact()) << p.what;
  }
}

TEST(MaxPoolChannels, AnyIndexOutsideTheWindowIsDroppedNotRouted) {
  const PoolCase p = kCases[0];
  const Shape y = p.Y();
  std::vector<int32_t> index(y.NumElements(), 0);
  // -1, the window size and a huge value: none may be read as a window position.
  index[0] = -1;
  index[1] = p.k * p.k;
  index[2] = std::numeric_limits<int32_t>::max();
  TestNode bwd{"maxpool_2d_bwd_f32",
               {TestTensor::Of<float>(crvDataTypeFloat32, y, std::vector<float>(index.size(), 1)),
                TestTensor::Of<int32_t>(crvDataTypeInt32, y, index),
                TestTensor::ShapeTensor(p.X())},
               {TestTensor(crvDataTypeFloat32, p.X())}};
  bwd.SetRecord(p.Record());
  uint64_t dropped = 0;
  ASSERT_TRUE(testing::ExecuteTestNode(bwd, &dropped).ok());
  EXPECT_EQ(dropped, 3u);
  // Every other element went to its window's first position: channel 0..2 of pixel 0 did not.
  const std::vector<float> dx = bwd.outputs[0].Values<float>();
  EXPECT_EQ(dx[0], 0.f);
  EXPECT_EQ(dx[1], 0.f);
  EXPECT_EQ(dx[2], 0.f);
  EXPECT_EQ(dx[3], 1.f);
}

TEST(AvgPoolChannels, SumsInWindowOrderDividedByTheInsideCount) {
  for (const PoolCase& p : kCases) {
    const std::vector<float> x = AsStored(Values(p.special, p.X().NumElements(), 9), p.value_type);
    std::vector<float> want(p.Y().NumElements(), 0.f);
    for (uint64_t b = 0; b < p.n; ++b)
      for (uint64_t i = 0; i < p.Oh(); ++i)
        for (uint64_t j = 0; j < p.Ow(); ++j)
          for (uint64_t ch = 0; ch < p.c; ++ch) {
            const uint64_t at = ((b * p.Oh() + i) * p.Ow() + j) * p.c + ch;
            uint64_t count = 0;
            p.Window(b, i, j, [&](int64_t, uint64_t off) {
              want[at] += x[off + ch];
              ++count;
            });
            if (count > 1) want[at] /= float(count);
          }
    want = AsStored(want, p.value_type);
    TestNode fwd{Guid("avg_pool_2d_fwd_", p.value_type),
                 {Tensor(p.value_type, p.X(), x)},
                 {TestTensor(p.value_type, p.Y())}};
    fwd.SetRecord(ns_AveragePooling::Params{p.Record(), 0});
    Status s = testing::RunTestNode(fwd);
    ASSERT_TRUE(s.ok()) << p.what << ": " << s.message;
    const std::vector<float> got = Read(fwd.outputs[0]);
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_TRUE(SameFloat(got[i], want[i])) << p.what << " at " << i;
    }
  }
}

// A record made for 8 columns (k 3, stride 2: SAME pads 0 before, 1 after) launched on 7
// (SAME pads 1 and 1, 4 outputs): SAME pads come from the call's size; the record's pads
// otherwise (3 outputs). The values 0..6 make each window's maximum its last inside position.
TEST(MaxPoolChannels, SamePadsFollowTheCallsSize) {
  struct Case {
    int32_t convention;
    std::vector<float> want;
  };
  for (const Case& c : {Case{2, {1, 3, 5, 6}}, Case{0, {2, 4, 6}}}) {
    ns_SpatialReduction::Params r{};
    r.kernel_w = 3;
    r.stride_w = 2;
    r.pad_w_end = 1;
    r.kernel_h = r.stride_h = r.dilation_w = r.dilation_h = 1;
    r.pooling_convention = c.convention;
    const Shape x = Shape::Of({1, 7, 1, 1}), y = Shape::Of({1, c.want.size(), 1, 1});
    TestNode fwd{"maxpool_2d_fwd_f32",
                 {TestTensor::Of(crvDataTypeFloat32, x, std::vector<float>{0, 1, 2, 3, 4, 5, 6})},
                 {TestTensor(crvDataTypeUint8, y), TestTensor(crvDataTypeFloat32, y)}};
    fwd.SetRecord(r);
    Status s = testing::RunTestNode(fwd);
    ASSERT_TRUE(s.ok()) << c.convention << ": " << s.message;
    EXPECT_EQ(fwd.outputs[1].Values<float>(), c.want) << "convention " << c.convention;
  }
}

}  // namespace
}  // namespace kernels
}  // namespace kvusim
