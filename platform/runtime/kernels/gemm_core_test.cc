// The matrix-product core and the "gemm" / "masked_batch_gemm" nodes against a naive product in
// double precision.
#include "gemm_core.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "corvane/node_params.h"
#include "kernel_test_util.h"

namespace kvusim {
namespace kernels {
namespace {

using testing::TestNode;
using testing::TestTensor;

std::vector<float> Random(uint64_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  std::vector<float> v(n);
  for (float& e : v) e = dist(gen);
  return v;
}

// c = op(a)·op(b) for one m×k by k×n product; also the bound of rounding error per element.
void Naive(const GemmDims& d, const float* a, const float* b, std::vector<double>* c,
           std::vector<double>* bound) {
  c->assign(d.m * d.n, 0.0);
  bound->assign(d.m * d.n, 0.0);
  for (uint64_t i = 0; i < d.m; ++i) {
    for (uint64_t j = 0; j < d.n; ++j) {
      double acc = 0, mag = 0;
      for (uint64_t t = 0; t < d.k; ++t) {
        const double x = d.transpose_a ? a[t * d.m + i] : a[i * d.k + t];
        const double y = d.transpose_b ? b[j * d.k + t] : b[t * d.n + j];
        acc += x * y;
        mag += std::fabs(x * y);
      }
      (*c)[i * d.n + j] = acc;
      (*bound)[i * d.n + j] = 1e-6 * (mag + 1) * (1 + d.k / 64.0);
    }
  }
}

struct CoreCase {
  uint64_t m, k, n;
  bool ta, tb;
  uint64_t batches;
};

TEST(GemmCore, MatchesNaiveProduct) {
  const CoreCase cases[] = {
      {1, 1, 1, false, false, 1},     {1, 1, 1, true, true, 1},
      {3, 4, 5, false, false, 1},     {3, 4, 5, true, false, 1},
      {3, 4, 5, false, true, 1},      {3, 4, 5, true, true, 1},
      {257, 129, 131, false, false, 1},  // off every block edge, split across workers
      {131, 257, 67, true, true, 1},  {1, 300, 1, false, false, 1},
      {65, 1, 33, false, true, 1},    {7, 9, 11, true, false, 37},  // small ones side by side
      {70, 70, 70, false, true, 3},
  };
  for (const CoreCase& c : cases) {
    GemmDims d;
    d.m = c.m, d.k = c.k, d.n = c.n, d.transpose_a = c.ta, d.transpose_b = c.tb;
    const std::vector<float> a = Random(c.batches * c.m * c.k, 1);
    const std::vector<float> b = Random(c.batches * c.k * c.n, 2);
    // Batch i multiplies a's matrix i with b's matrix (batches - 1 - i).
    std::vector<uint64_t> bi(c.batches);
    for (uint64_t i = 0; i < c.batches; ++i) bi[i] = c.batches - 1 - i;
    for (bool accumulate : {false, true}) {
      std::vector<float> out(c.batches * c.m * c.n, 0.5f);
      BatchGemmF32(d, a.data(), nullptr, b.data(), bi.data(), out.data(), c.batches, accumulate);
      for (uint64_t i = 0; i < c.batches; ++i) {
        std::vector<double> ref, bound;
        Naive(d, a.data() + i * c.m * c.k, b.data() + bi[i] * c.k * c.n, &ref, &bound);
        for (uint64_t e = 0; e < ref.size(); ++e) {
          const double want = ref[e] + (accumulate ? 0.5 : 0.0);
          ASSERT_NEAR(out[i * c.m * c.n + e], want, bound[e])
              << c.m << "x" << c.k << "x" << c.n << " ta=" << c.ta << " tb=" << c.tb
              << " batch " << i << " element " << e << " accumulate=" << accumulate;
        }
      }
    }
  }
}

// Products with a few rows (a decode step) or a few columns, under every transpose: one row and
// a few, row counts off the register blocks, columns off every packet and tile edge, k of one,
// odd k (a tail past the last packet), products narrower than a packet, and the first sizes past
// the thin road; groups of six rows and every remainder over several panels of k and several
// strips of columns, the last strip partial and ending past a packet.
TEST(GemmCore, ThinProductsMatchNaiveProduct) {
  struct Shape3 {
    uint64_t m, k, n, batches;
  };
  const Shape3 shapes[] = {
      {1, 768, 3077, 1}, {1, 769, 200, 1},  {2, 33, 131, 1}, {3, 9, 70, 1},    {5, 64, 1000, 1},
      {8, 300, 257, 1},  {16, 17, 95, 1},   {4, 1, 77, 1},   {17, 20, 300, 1}, {300, 65, 1, 1},
      {257, 100, 3, 1},  {1000, 31, 4, 1},  {700, 5, 17, 1}, {1, 64, 128, 12}, {3, 7, 5, 9},
      {3, 70, 5, 1},     {16, 130, 1003, 1}, {13, 200, 389, 1},
      // Past 16 rows: up to 64 against a weight as stored (on several workers; read transposed,
      // up to 24, or 64 when deeper than twice its width), up to 64 against a weight of one tile,
      // and one past each; a weight wider than deep at and past 64.
      {24, 600, 257, 1}, {25, 600, 700, 1},  {63, 1100, 500, 1}, {65, 1100, 500, 1},
      {64, 40, 200, 3},  {65, 40, 200, 1},   {64, 300, 1100, 1}, {65, 300, 1100, 1},
  };
  for (const Shape3& c : shapes) {
    for (int t = 0; t < 4; ++t) {
      GemmDims d;
      d.m = c.m, d.k = c.k, d.n = c.n, d.transpose_a = t & 1, d.transpose_b = t & 2;
      const std::vector<float> a = Random(c.batches * c.m * c.k, 11);
      const std::vector<float> b = Random(c.batches * c.k * c.n, 12);
      for (bool accumulate : {false, true}) {
        std::vector<float> out(c.batches * c.m * c.n, 0.5f);
        BatchGemmF32(d, a.data(), nullptr, b.data(), nullptr, out.data(), c.batches, accumulate);
        for (uint64_t i = 0; i < c.batches; ++i) {
          std::vector<double> ref, bound;
          Naive(d, a.data() + i * c.m * c.k, b.data() + i * c.k * c.n, &ref, &bound);
          for (uint64_t e = 0; e < ref.size(); ++e) {
            ASSERT_NEAR(out[i * c.m * c.n + e], ref[e] + (accumulate ? 0.5 : 0.0), bound[e])
                << c.m << "x" << c.k << "x" << c.n << " ta=" << d.transpose_a
                << " tb=" << d.transpose_b << " batch " << i << " element " << e
                << " accumulate=" << accumulate;
          }
        }
      }
    }
  }
}

// The rows of every sequence of a batch against one weight, and the same weight under other
// index patterns: each product still meets its own rows.
TEST(GemmCore, BatchOfRowsAgainstOneWeight) {
  const uint64_t m = 1, k = 96, n = 200, batches = 6;
  const std::vector<float> a = Random((batches + 2) * m * k, 13), b = Random(2 * k * n, 14);
  const std::vector<uint64_t> weight(batches, 1);
  std::vector<uint64_t> shifted(batches), reversed(batches);
  for (uint64_t i = 0; i < batches; ++i) shifted[i] = i + 2, reversed[i] = batches - 1 - i;
  for (const std::vector<uint64_t>* rows : {&shifted, &reversed}) {
    for (bool tb : {false, true}) {
      for (uint64_t rows_per_product : {m, uint64_t{5}}) {
        GemmDims d;
        d.m = rows_per_product, d.k = k, d.n = n, d.transpose_b = tb;
        const std::vector<float> x = Random((batches + 2) * d.m * k, 15);
        std::vector<float> out(batches * d.m * n, 0.f);
        BatchGemmF32(d, x.data(), rows->data(), b.data(), weight.data(), out.data(), batches,
                     false);
        for (uint64_t i = 0; i < batches; ++i) {
          std::vector<double> ref, bound;
          Naive(d, x.data() + (*rows)[i] * d.m * k, b.data() + k * n, &ref, &bound);
          for (uint64_t e = 0; e < ref.size(); ++e) {
            ASSERT_NEAR(out[i * d.m * n + e], ref[e], bound[e])
                << (rows == &shifted ? "shifted" : "reversed") << " tb=" << tb << " m=" << d.m
                << " batch " << i << " element " << e;
          }
        }
      }
    }
  }
}

// A thin product gives the same bits on the calling thread alone as on the workers, and while
// other threads run the same product at the same time.
TEST(GemmCore, ThinProductsGiveTheSameBitsOnOneThreadAndOnTheWorkers) {
  struct Shape3 {
    uint64_t m, k, n;
    bool ta, tb;
  };
  const Shape3 shapes[] = {{1, 768, 3072, false, false}, {4, 768, 3072, true, false},
                           {8, 513, 2000, false, true},  {2, 3072, 771, true, true},
                           {3000, 257, 4, false, false}, {2900, 64, 3, true, true}};
  for (const Shape3& c : shapes) {
    GemmDims d;
    d.m = c.m, d.k = c.k, d.n = c.n, d.transpose_a = c.ta, d.transpose_b = c.tb;
    const std::vector<float> a = Random(c.m * c.k, 16), b = Random(c.k * c.n, 17);
    for (bool accumulate : {false, true}) {
      std::vector<float> one(c.m * c.n, 0.25f);
      LocalGemmF32(d, a.data(), b.data(), one.data(), accumulate);
      std::vector<std::vector<float>> many(4, std::vector<float>(c.m * c.n, 0.25f));
      std::vector<std::thread> callers;
      for (auto& out : many) {
        callers.emplace_back(
            [&, o = out.data()] { GemmF32(d, a.data(), b.data(), o, accumulate); });
      }
      for (auto& t : callers) t.join();
      for (const auto& out : many) {
        ASSERT_EQ(0, std::memcmp(out.data(), one.data(), one.size() * sizeof(float)))
            << c.m << "x" << c.k << "x" << c.n << " ta=" << c.ta << " tb=" << c.tb
            << " accumulate=" << accumulate;
      }
    }
  }
}

// A process bound to a few cores gets one worker per core it may use, not per core of the
// machine: more workers than cores only take turns. The pool is made once per process, so the
// binding happens in a fresh one.
TEST(GemmCore, WorkersMatchTheCoresTheProcessMayUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(0, sched_getaffinity(0, sizeof(allowed), &allowed));
  std::vector<int> cores;
  for (int c = 0; c < CPU_SETSIZE && cores.size() < 2; ++c) {
    if (CPU_ISSET(c, &allowed)) cores.push_back(c);
  }
  for (size_t count = 1; count <= cores.size(); ++count) {
    EXPECT_EXIT(
        {
          cpu_set_t bound;
          CPU_ZERO(&bound);
          for (size_t i = 0; i < count; ++i) CPU_SET(cores[i], &bound);
          if (sched_setaffinity(0, sizeof(bound), &bound) != 0) std::exit(2);
          std::exit(WorkerCount() == count ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << "bound to " << count << " cores";
  }
}

TEST(GemmCore, EmptyContractionGivesZerosOrKeepsTheSum) {
  for (uint64_t m : {1, 3, 40}) {
    GemmDims d;
    d.m = m, d.k = 0, d.n = 4;
    std::vector<float> out(m * d.n, 7.f);
    GemmF32(d, nullptr, nullptr, out.data(), /*accumulate=*/true);
    for (float v : out) EXPECT_EQ(v, 7.f) << m;
    GemmF32(d, nullptr, nullptr, out.data());
    for (float v : out) EXPECT_EQ(v, 0.f) << m;
  }
}

TEST(GemmCore, NanAndInfinityReachTheirRowAndColumnOnly) {
  // Zero operands everywhere except one NaN in a and one infinity in b: a product that skipped
  // zero blocks would lose them.
  // The large product and thin ones (one row, a few columns).
  for (uint64_t shape : {0, 1, 2}) {
    GemmDims d;
    d.m = shape == 1 ? 1 : 130, d.k = 140, d.n = shape == 2 ? 3 : 150;
    const uint64_t nan_row = std::min<uint64_t>(5, d.m - 1);
    const uint64_t inf_col = std::min<uint64_t>(100, d.n - 1);
    std::vector<float> a(d.m * d.k, 0.f), b(d.k * d.n, 0.f), c(d.m * d.n, 1.f);
    a[nan_row * d.k + 77] = std::numeric_limits<float>::quiet_NaN();
    b[3 * d.n + inf_col] = std::numeric_limits<float>::infinity();
    GemmF32(d, a.data(), b.data(), c.data());
    for (uint64_t i = 0; i < d.m; ++i) {
      for (uint64_t j = 0; j < d.n; ++j) {
        const float v = c[i * d.n + j];
        // The NaN's row meets it; the infinity's column meets infinity times a zero, NaN too.
        if (i == nan_row || j == inf_col) {
          EXPECT_TRUE(std::isnan(v)) << d.m << "x" << d.n << " " << i << "," << j;
        } else {
          ASSERT_EQ(v, 0.f) << d.m << "x" << d.n << " " << i << "," << j;
        }
      }
    }
  }
}

// ---- the nodes ---------------------------------------------------------------------------------

std::vector<uint16_t> Bf16Bits(const std::vector<float>& v) {
  std::vector<uint16_t> r(v.size());
  for (size_t i = 0; i < v.size(); ++i) r[i] = testing::Bf16BitsReference(v[i]);
  return r;
}
std::vector<float> Bf16Values(const std::vector<float>& v) {
  std::vector<float> r(v.size());
  for (size_t i = 0; i < v.size(); ++i) r[i] = testing::RoundToBf16Reference(v[i]);
  return r;
}

TestTensor Operand(crvDataType type, Shape shape, const std::vector<float>& v) {
  return type == crvDataTypeFloat32 ? TestTensor::Of<float>(type, shape, v)
                                    : TestTensor::Of<uint16_t>(type, shape, Bf16Bits(v));
}

std::vector<float> OutputValues(const TestTensor& t) {
  if (t.type == crvDataTypeFloat32) return t.Values<float>();
  std::vector<float> r;
  for (uint16_t bits : t.Values<uint16_t>()) r.push_back(testing::Bf16BitsToFloat(bits));
  return r;
}

TEST(GemmNode, TypeMixesAndTransposes) {
  struct Case {
    crvDataType a, b, out;
    bool ta, tb;
  };
  const crvDataType f32 = crvDataTypeFloat32, bf = crvDataTypeBf16;
  const Case cases[] = {
      {f32, f32, f32, false, false}, {f32, f32, f32, true, true},  {bf, bf, f32, false, true},
      {bf, bf, bf, true, false},     {bf, f32, f32, false, false},
  };
  // A general product, one row (a decode step) and a few columns.
  const std::array<uint64_t, 3> sizes[] = {{33, 17, 65}, {1, 40, 70}, {70, 41, 3}};
  for (const auto& size : sizes) {
    const uint64_t m = size[0], k = size[1], n = size[2];
    for (const Case& c : cases) {
      GemmDims d;
      d.m = m, d.k = k, d.n = n, d.transpose_a = c.ta, d.transpose_b = c.tb;
      std::vector<float> a = Random(m * k, 3), b = Random(k * n, 4);
      // The product sees the operands as stored, bfloat16 ones already rounded.
      if (c.a == bf) a = Bf16Values(a);
      if (c.b == bf) b = Bf16Values(b);
      std::vector<double> ref, bound;
      Naive(d, a.data(), b.data(), &ref, &bound);
      TestNode node{"gemm",
                    {Operand(c.a, c.ta ? Shape::Of({m, k}) : Shape::Of({k, m}), a),
                     Operand(c.b, c.tb ? Shape::Of({k, n}) : Shape::Of({n, k}), b)},
                    {TestTensor(c.out, Shape::Of({n, m}))}};
      node.SetRecord(crvGEMMParams{c.ta, c.tb});
      ASSERT_TRUE(testing::InferTestNode(node).ok());
      EXPECT_EQ(node.outputs[0].shape, Shape::Of({n, m}));
      const Status s = testing::RunTestNode(node);
      ASSERT_TRUE(s.ok()) << s.message;
      const std::vector<float> out = OutputValues(node.outputs[0]);
      for (size_t e = 0; e < ref.size(); ++e) {
        const double tol = c.out == bf ? std::fabs(ref[e]) / 128 + bound[e] : bound[e];
        ASSERT_NEAR(out[e], ref[e], tol) << m << "x" << k << "x" << n << " " << e;
      }
    }
  }
}

TEST(GemmNode, RefusesWhatIsNotAProductOfMatrices) {
  struct Case {
    Shape a, b, out;
    const char* reason;
  };
  const Case cases[] = {
      {Shape::Of({3, 2}), Shape::Of({5, 4}), Shape::Of({5, 2}),
       "contraction of [3,2] and [5,4] does not match"},
      {Shape::Of({3, 2, 2}), Shape::Of({5, 3}), Shape::Of({5, 2, 2}),
       "operands [3,2,2] and [5,3] must be matrices"},
      {Shape::Of({3, 2}), Shape::Of({5, 3}), Shape::Of({4, 2}),
       "output shape [4,2], expected [5,2]"},
  };
  for (const Case& c : cases) {
    TestNode node{"gemm",
                  {TestTensor(crvDataTypeFloat32, c.a), TestTensor(crvDataTypeFloat32, c.b)},
                  {TestTensor(crvDataTypeFloat32, c.out)}};
    node.SetRecord(crvGEMMParams{false, false});
    EXPECT_TRUE(testing::IsRefusal(testing::CheckTestNode(node), crvStatusInvalidShape, c.reason));
    EXPECT_TRUE(
        testing::IsRefusal(testing::ExecuteTestNode(node), crvStatusInvalidShape, c.reason));
  }
}

TEST(MaskedBatchGemmNode, AddsTheMasksProductOverEveryHead) {
  // x [B,H,M,K] · y [B,H,K,N] + mask_x [B,1,M,R] · mask_y [B,1,R,N], TensorFlow order.
  const uint64_t B = 2, H = 3, M = 5, K = 4, N = 6, R = 2;
  for (bool ta : {false, true}) {
    for (bool tb : {false, true}) {
      const std::vector<float> x = Random(B * H * M * K, 5), y = Random(B * H * K * N, 6);
      const std::vector<float> mx = Random(B * M * R, 7), my = Random(B * R * N, 8);
      auto shape = [](uint64_t b, uint64_t h, uint64_t rows, uint64_t cols, bool t) {
        return t ? Shape::Of({rows, cols, h, b}) : Shape::Of({cols, rows, h, b});
      };
      TestNode node{"masked_batch_gemm",
                    {TestTensor::Of<float>(crvDataTypeFloat32, shape(B, H, M, K, ta), x),
                     TestTensor::Of<float>(crvDataTypeFloat32, shape(B, H, K, N, tb), y),
                     TestTensor::Of<float>(crvDataTypeFloat32, shape(B, 1, M, R, ta), mx),
                     TestTensor::Of<float>(crvDataTypeFloat32, shape(B, 1, R, N, tb), my)},
                    {TestTensor(crvDataTypeFloat32, Shape::Of({N, M, H, B}))}};
      node.SetRecord(crvGEMMParams{ta, tb});
      const Status s = testing::RunTestNode(node);
      ASSERT_TRUE(s.ok()) << s.message;
      const std::vector<float> out = node.outputs[0].Values<float>();
      GemmDims d, dm;
      d.m = M, d.k = K, d.n = N, d.transpose_a = ta, d.transpose_b = tb;
      dm = d;
      dm.k = R;
      for (uint64_t b = 0; b < B; ++b) {
        std::vector<double> low, lb;
        Naive(dm, mx.data() + b * M * R, my.data() + b * R * N, &low, &lb);
        for (uint64_t h = 0; h < H; ++h) {
          std::vector<double> ref, bound;
          const uint64_t mat = b * H + h;
          Naive(d, x.data() + mat * M * K, y.data() + mat * K * N, &ref, &bound);
          for (uint64_t e = 0; e < M * N; ++e) {
            ASSERT_NEAR(out[mat * M * N + e], ref[e] + low[e], 1e-5)
                << "ta=" << ta << " tb=" << tb << " b=" << b << " h=" << h << " e=" << e;
          }
        }
      }
    }
  }
}

TEST(MaskedBatchGemmNode, RefusesMasksThatDoNotCoverTheOutput) {
  // mask_x rows 4 against x rows 5.
  TestNode node{"masked_batch_gemm",
                {TestTensor(crvDataTypeFloat32, Shape::Of({4, 5, 3, 2})),
                 TestTensor(crvDataTypeFloat32, Shape::Of({6, 4, 3, 2})),
                 TestTensor(crvDataTypeFloat32, Shape::Of({2, 4, 1, 2})),
                 TestTensor(crvDataTypeFloat32, Shape::Of({6, 2, 1, 2}))},
                {TestTensor(crvDataTypeFloat32, Shape::Of({6, 5, 3, 2}))}};
  node.SetRecord(crvGEMMParams{false, false});
  EXPECT_TRUE(testing::IsRefusal(testing::CheckTestNode(node), crvStatusInvalidShape,
                                 "mask product [6,4,1,2] does not broadcast to [6,5,3,2]"));
}

// Every index in exactly one piece; pieces are whole blocks of one size (the last may be
// shorter), whoever runs them. A piece may itself split its work (the caller of the inner split
// is then a worker), and several threads may split work at once: all of it completes.
TEST(ParallelFor, CoversEveryIndexOnceInEqualBlocks) {
  struct Case {
    uint64_t count;
    double cost_per_item;
  };
  const Case cases[] = {{1, 1e6}, {7, 1.0}, {7, 1e6}, {1000, 4.0}, {1000, 5e3}, {100003, 16.0},
                        {5000, 1e5}};
  for (const Case& c : cases) {
    std::vector<std::atomic<int>> seen(c.count);
    std::mutex m;
    std::vector<std::pair<uint64_t, uint64_t>> pieces;
    ParallelFor(c.count, c.cost_per_item, [&](uint64_t first, uint64_t last) {
      for (uint64_t i = first; i < last; ++i) seen[i].fetch_add(1);
      std::lock_guard<std::mutex> lock(m);
      pieces.emplace_back(first, last);
    });
    for (uint64_t i = 0; i < c.count; ++i) {
      ASSERT_EQ(seen[i].load(), 1) << c.count << " items, index " << i;
    }
    std::sort(pieces.begin(), pieces.end());
    const uint64_t block = pieces[0].second - pieces[0].first;
    for (size_t p = 0; p < pieces.size(); ++p) {
      EXPECT_EQ(pieces[p].first, p * block) << c.count << " items";
      if (p + 1 < pieces.size()) {
        EXPECT_EQ(pieces[p].second - pieces[p].first, block);
      }
    }
    EXPECT_EQ(pieces.back().second, c.count);
  }
}

// Every piece runs once, each claimed on its own: a piece that waits until the next one has
// started is never grouped with it on one thread (which would wait forever; the wait is
// bounded so that such a fault fails instead of hanging). Inside a ParallelFor block too.
TEST(ParallelForPieces, RunsEveryPieceOnceEachClaimedAlone) {
  for (uint64_t count : {0, 1, 2, 5, 64}) {
    std::vector<std::atomic<int>> runs(count);
    ParallelForPieces(count, [&](uint64_t p) { runs[p].fetch_add(1); });
    for (uint64_t p = 0; p < count; ++p) ASSERT_EQ(runs[p].load(), 1) << count << " pieces, " << p;
  }
  ASSERT_GE(WorkerCount(), 2u) << "the test needs a second core";
  constexpr uint64_t kPieces = 16;
  std::vector<std::atomic<bool>> started(kPieces);
  std::atomic<uint64_t> waited_out{0};
  ParallelForPieces(kPieces, [&](uint64_t p) {
    started[p].store(true);
    if (p % 2 != 0) return;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!started[p + 1].load()) {
      if (waited_out.load() > 0 || std::chrono::steady_clock::now() > limit) {
        waited_out.fetch_add(1);
        return;
      }
      std::this_thread::yield();
    }
  });
  EXPECT_EQ(waited_out.load(), 0u) << "a piece ran behind the one before it on the same thread";
  std::atomic<uint64_t> sum{0};
  ParallelFor(8, 1e7, [&](uint64_t first, uint64_t last) {
    for (uint64_t o = first; o < last; ++o) {
      ParallelForPieces(100, [&](uint64_t p) { sum.fetch_add(o * 100 + p + 1); });
    }
  });
  EXPECT_EQ(sum.load(), 800u * 801u / 2u);
}

TEST(ParallelFor, NestedAndConcurrentSplitsAllComplete) {
  constexpr uint64_t kOuter = 64, kInner = 4096;
  std::vector<std::atomic<uint64_t>> sums(4);
  std::vector<std::thread> callers;
  for (size_t t = 0; t < sums.size(); ++t) {
    callers.emplace_back([&, t] {
      ParallelFor(kOuter, 1e5, [&](uint64_t first, uint64_t last) {
        for (uint64_t o = first; o < last; ++o) {
          ParallelFor(kInner, 64.0, [&](uint64_t a, uint64_t b) {
            uint64_t local = 0;
            for (uint64_t i = a; i < b; ++i) local += i + 1;
            sums[t].fetch_add(local);
          });
        }
      });
    });
  }
  for (auto& c : callers) c.join();
  for (auto& s : sums) EXPECT_EQ(s.load(), kOuter * kInner * (kInner + 1) / 2);
}

}  // namespace
}  // namespace kernels
}  // namespace kvusim
