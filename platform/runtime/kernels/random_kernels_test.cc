// The random-number kernels: the generator against published Philox-4x32-10 answers, determinism
// in the seed bytes, ranges and moments, and the multinomial, shuffle and norm kernels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "corvane/random_params.h"
#include "kernel_test_util.h"
#include "random_philox.h"

namespace kvusim {
namespace kernels {
namespace {

using testing::TestNode;
using testing::TestTensor;

// Checks the Philox generator directly, then runs the kernels through test nodes. Draw and
// CounterForm build a node from its inputs, an output tensor and a parameter record, run it and
// hand the output back as floats; the other kernels get nodes built in place. Seeds are fixed, so
// the statistical checks give the same verdict on each run. Determinism is tested by exact
// equality of two draws, correctness by recomputing elements with Philox4x32 or by worked values,
// and refusals by status and message.
TEST(Philox, MatchesKnownAnswers) {
  struct Case {
    uint32_t ctr[4];
    uint32_t key[2];
    uint32_t out[4];
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, {0, 0}, {0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}},
      {{0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff},
       {0xffffffff, 0xffffffff},
       {0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}},
      {{0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344},
       {0xa4093822, 0x299f31d0},
       {0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}},
  };
  for (const Case& c : cases) {
    PhiloxCounter ctr;
    PhiloxKey key;
    std::copy(c.ctr, c.ctr + 4, ctr.w);
    std::copy(c.key, c.key + 2, key.w);
    const PhiloxBlock r = Philox4x32(key, ctr);
    // Wrapped in vectors so that the four words compare by value and a mismatch prints them; the
    // raw arrays would compare as pointers.
    EXPECT_EQ(std::vector<uint32_t>(r.w, r.w + 4), std::vector<uint32_t>(c.out, c.out + 4));
  }
}

// The low 64 bits start at 2^64 - 1, so adding 2 gives 2^64 + 1: the low words wrap to 1 and 0,
// and the carry goes into w[2].
TEST(Philox, CounterAddsAcross64Bits) {
  PhiloxCounter c;
  c.w[0] = c.w[1] = 0xffffffffu;
  const PhiloxCounter d = c.Plus(2);
  EXPECT_EQ(d.w[0], 1u);
  EXPECT_EQ(d.w[1], 0u);
  EXPECT_EQ(d.w[2], 1u);
}

TestTensor Seed(std::vector<int32_t> v) {
  return TestTensor::Of<int32_t>(crvDataTypeInt32, Shape::Of({v.size()}), v);
}

// Runs a seeded generator node of n float32 (or bf16) values.
std::vector<float> Draw(const std::string& guid, const TestTensor& seed, uint64_t n,
                        const void* record, uint32_t record_size,
                        crvDataType type = crvDataTypeFloat32,
                        std::vector<TestTensor> extra_inputs = {}) {
  TestNode node{guid, {seed}, {TestTensor(type, Shape::Of({n}))}};
  // Extra inputs sit between the seed and the shape, so the first of them becomes input 1 and the
  // shape tensor stays last.
  for (auto& t : extra_inputs) node.inputs.push_back(t);
  node.inputs.push_back(TestTensor::ShapeTensor(Shape::Of({n})));
  // The record travels as raw bytes, which lets one helper serve differently laid out parameter
  // structs; record_size must be the sizeof of the struct behind the pointer.
  node.record.assign(static_cast<const uint8_t*>(record),
                     static_cast<const uint8_t*>(record) + record_size);
  Status s = testing::RunTestNode(node);
  // An EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value;
  // after a failure the helper goes on and returns whatever the output holds.
  EXPECT_TRUE(s.ok()) << s.message;
  std::vector<float> out;
  if (type == crvDataTypeFloat32) return node.outputs[0].Values<float>();
  // Any type other than float32 is read as 16-bit patterns and widened, so callers compare plain
  // floats for both types.
  for (uint16_t b : node.outputs[0].Values<uint16_t>()) out.push_back(testing::Bf16BitsToFloat(b));
  return out;
}

// Two passes: the mean first, then the squared distances from it, divided by n. An empty v would
// make both results NaN and fail the checks. With 100003 values of spread 2.309 the mean may be
// off by 5 * 2.309 / 316.2, about 0.037.
void ExpectMoments(const std::vector<float>& v, double mean, double stddev, const char* what) {
  double m = 0, m2 = 0;
  for (float x : v) m += x;
  m /= v.size();
  for (float x : v) m2 += (x - m) * (x - m);
  const double sd = std::sqrt(m2 / v.size());
  // Five standard errors of the mean; the spread within 2 %.
  EXPECT_NEAR(m, mean, 5 * stddev / std::sqrt(double(v.size()))) << what;
  EXPECT_NEAR(sd, stddev, 0.02 * stddev) << what;
}

TEST(RandomKernels, UniformIsBoundedWithUniformMomentsAndDependsOnTheSeedOnly) {
  const ns_RandomUniform::Params p{-2.f, 6.f, 0};
  for (crvDataType type : {crvDataTypeFloat32, crvDataTypeBf16}) {
    const auto a = Draw("random_uniform_fwd_" + std::string(TypeSuffix(type)), Seed({7}), 100003,
                        &p, sizeof(p), type);
    // Fatal on a wrong count, since the moments below divide by the size.
    ASSERT_EQ(a.size(), 100003u);
    EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](float x) { return x >= -2.f && x < 6.f; }));
    // A uniform on [low, high) has mean (low + high) / 2 and deviation (high - low) / sqrt(12);
    // for [-2, 6) that is 2 and about 2.309.
    ExpectMoments(a, 2.0, 8.0 / std::sqrt(12.0), TypeSuffix(type));
    EXPECT_EQ(a, Draw("random_uniform_fwd_" + std::string(TypeSuffix(type)), Seed({7}), 100003, &p,
                      sizeof(p), type));
    EXPECT_NE(a, Draw("random_uniform_fwd_" + std::string(TypeSuffix(type)), Seed({8}), 100003, &p,
                      sizeof(p), type));
  }
  // Element i does not depend on the output's size: a prefix of a longer draw.
  const auto small = Draw("random_uniform_fwd_f32", Seed({7}), 6, &p, sizeof(p));
  const auto large = Draw("random_uniform_fwd_f32", Seed({7}), 1024, &p, sizeof(p));
  // Walks only the six elements of the short draw, and compares them exactly, without a tolerance.
  EXPECT_TRUE(std::equal(small.begin(), small.end(), large.begin()));
}

TEST(RandomKernels, UniformNeverReachesTheUpperBoundInBfloat16) {
  // A narrow range where many float values round to `high` in bfloat16.
  const ns_RandomUniform::Params p{1.f, 1.0078125f, 0};
  // bfloat16 steps by 1/128 = 0.0078125 between 1 and 2, so this range is exactly one step wide
  // and 1.0 is the only bfloat16 value inside it. A sample such as 1.006 would round to `high` if
  // converted to nearest without a correction.
  const auto v = Draw("random_uniform_fwd_bf16", Seed({3}), 4096, &p, sizeof(p), crvDataTypeBf16);
  EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](float x) { return x >= 1.f && x < 1.0078125f; }));
}

TEST(RandomKernels, NormalHasTheRecordsMeanAndSpread) {
  const ns_RandomNormal::Params p{3.f, 0.5f, 0};
  const auto a = Draw("random_normal_fwd_f32", Seed({1, 2}), 200001, &p, sizeof(p));
  ExpectMoments(a, 3.0, 0.5, "normal");
  // Tails are present but finite.
  EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](float x) { return std::isfinite(x); }));
  // The bound is 5, four deviations above the mean. About 3 in 100000 normal values lie beyond it,
  // so some six are expected among 200001; a generator with clipped tails would fail here.
  EXPECT_GT(*std::max_element(a.begin(), a.end()), 3.f + 4 * 0.5f);
  // The same two seed words in swapped order must give another stream, which a digest that merely
  // summed or xored the words would not.
  EXPECT_NE(a, Draw("random_normal_fwd_f32", Seed({2, 1}), 200001, &p, sizeof(p)));
}

TEST(RandomKernels, PhiloxSeededFormUsesSeedConstantAndSecondSeed) {
  const ns_PhiloxRandomUniform::ParamsV2 p{0.f, 1.f, 0, 11};
  const TestTensor c5 = Seed({5});
  const auto a =
      Draw("philox_random_uniform_f32", Seed({9}), 6, &p, sizeof(p), crvDataTypeFloat32, {c5});
  EXPECT_EQ(
      a, Draw("philox_random_uniform_f32", Seed({9}), 6, &p, sizeof(p), crvDataTypeFloat32, {c5}));
  // Only input 1 changes, from 5 to 6; the seed and the record stay as they were.
  EXPECT_NE(a, Draw("philox_random_uniform_f32", Seed({9}), 6, &p, sizeof(p), crvDataTypeFloat32,
                    {Seed({6})}));
  ns_PhiloxRandomUniform::ParamsV2 q = p;
  // q is a copy of p, so a differing draw can come only from seed2.
  q.seed2 = 12;
  EXPECT_NE(
      a, Draw("philox_random_uniform_f32", Seed({9}), 6, &q, sizeof(q), crvDataTypeFloat32, {c5}));
  EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](float x) { return x >= 0.f && x < 1.f; }));
}

std::vector<float> CounterForm(std::vector<uint32_t> counter, std::vector<uint32_t> key,
                               uint64_t n, float low = 0.f, float high = 1.f) {
  const ns_PhiloxRandomUniform::Params p{low, high, 0};
  // Same kernel name as the seeded form, but with a uint32 counter and key as the first two
  // inputs. No shape input is given, so the count comes from the output's shape.
  TestNode node{"philox_random_uniform_f32",
                {TestTensor::Of<uint32_t>(crvDataTypeUint32, Shape::Of({counter.size()}), counter),
                 TestTensor::Of<uint32_t>(crvDataTypeUint32, Shape::Of({key.size()}), key)},
                {TestTensor(crvDataTypeFloat32, Shape::Of({n}))}};
  node.SetRecord(p);
  Status s = testing::RunTestNode(node);
  EXPECT_TRUE(s.ok()) << s.message;
  return node.outputs[0].Values<float>();
}

TEST(RandomKernels, PhiloxCounterFormDependsOnCounterAndKeyOnly) {
  const auto a = CounterForm({1, 0, 0, 0}, {4, 0}, 10);
  EXPECT_EQ(a, CounterForm({1, 0, 0, 0}, {4, 0}, 10));
  EXPECT_NE(a, CounterForm({2, 0, 0, 0}, {4, 0}, 10));
  EXPECT_NE(a, CounterForm({1, 0, 0, 0}, {5, 0}, 10));
  // The first lane equals the published generator on that counter and key.
  const PhiloxBlock r = Philox4x32(PhiloxKey{{4, 0}}, PhiloxCounter{{1, 0, 0, 0}});
  // Dropping 8 bits leaves 24, which a float holds exactly; the largest result is (2^24 - 1) /
  // 2^24, still below 1. With low 0 and high 1 the mapping leaves this fraction unchanged.
  EXPECT_EQ(a[0], static_cast<float>(r.w[0] >> 8) * 0x1p-24f);
}

TEST(RandomKernels, Float32UniformsFollowTheGeneratorElementByElement) {
  // Element i is lane i % 4 of block start + i / 4, mapped to [low, high); a value that rounds
  // up to high is stepped just below it. Lengths around the kernel's batches of blocks, and a
  // counter whose low 64 bits carry within the draw.
  const struct {
    std::vector<uint32_t> counter;
    uint64_t n;
    float low, high;
  } cases[] = {
      {{0, 0, 0, 0}, 1, 0.f, 1.f},
      {{3, 0, 0, 0}, 63, -2.f, 6.f},
      {{3, 0, 0, 0}, 64, -2.f, 6.f},
      {{0xfffffff8u, 0xffffffffu, 7, 0}, 65, 0.f, 1.f},
      {{9, 1, 0, 0}, 64 * 5 + 3, -1.5f, -0.25f},
      // One float apart: every value rounds to low or to high, and high steps back to low.
      {{5, 0, 0, 0}, 200, 1.f, std::nextafter(1.f, 2.f)},
  };
  const PhiloxKey key{{0x1234u, 0xabcdu}};
  // A batch of 16 blocks holds 64 elements, so 63, 64 and 65 end just before, at and just after
  // its edge. In the carry case the low 64 bits start at 2^64 - 8: block 8, which holds elements
  // 32 to 35, wraps them to zero and raises word 2 from 7 to 8.
  for (const auto& c : cases) {
    const auto got = CounterForm(c.counter, {key.w[0], key.w[1]}, c.n, c.low, c.high);
    ASSERT_EQ(got.size(), c.n);
    PhiloxCounter start;
    std::copy(c.counter.begin(), c.counter.end(), start.w);
    for (uint64_t i = 0; i < c.n; ++i) {
      // Each element is recomputed alone with the scalar function, independent of batching;
      // element 37, for example, is word 1 of block start + 9.
      const uint32_t bits = Philox4x32(key, start.Plus(i / 4)).w[i % 4];
      // The comparison below is exact, so this expression must round at the same steps as the
      // kernel; reordering the arithmetic on one side can change the last bit.
      float want = c.low + (c.high - c.low) * (static_cast<float>(bits >> 8) * 0x1p-24f);
      if (!(want < c.high)) want = std::nextafter(c.high, c.low);
      ASSERT_EQ(got[i], want) << "n " << c.n << " element " << i;
    }
  }
}

TEST(RandomKernels, DrawsTakeTheCallsSizeFromTheirInputsAtLaunch) {
  // Outputs enter infer_shapes at the largest size of a range; the rule must give the call's.
  const ns_PhiloxRandomUniform::Params philox{0.f, 1.f, 0};
  const ns_RandomMultinomial::Params draw{3, 4, 0, 0};
  const ns_LpNormKernel::ParamsNorm norm{1.f, 0, 0, 1, {0, 0, 0}};
  const TestTensor counter =
      TestTensor::Of<uint32_t>(crvDataTypeUint32, Shape::Of({4}), {1, 0, 0, 0});
  const TestTensor key = TestTensor::Of<uint32_t>(crvDataTypeUint32, Shape::Of({2}), {4, 0});
  // Three classes by five rows. No values are set, because the checks on these cases read shapes
  // only.
  const TestTensor probs(crvDataTypeFloat32, Shape::Of({3, 5}));
  struct Case {
    const char* what;
    TestNode node;
    std::vector<Shape> want;
  };
  // The sizes 8 and 12 are the range maxima that inference must replace: the shape input turns [3,
  // 8] into [3, 2], and the five rows of probs turn 12 into 5. Without a shape input there is
  // nothing to narrow from, so [7] stays.
  Case cases[] = {
      {"philox with a shape input",
       {"philox_random_uniform_f32",
        {counter, key, TestTensor::ShapeTensor(Shape::Of({3, 2}))},
        {TestTensor(crvDataTypeFloat32, Shape::Of({3, 8}))}},
       {Shape::Of({3, 2})}},
      {"philox without one",
       {"philox_random_uniform_f32",
        {counter, key},
        {TestTensor(crvDataTypeFloat32, Shape::Of({7}))}},
       {Shape::Of({7})}},
      {"multinomial rows",
       {"random_multinomial_fwd_f32",
        {probs, Seed({1})},
        {TestTensor(crvDataTypeInt32, Shape::Of({4, 12}))}},
       {Shape::Of({4, 5})}},
      {"norm and its per-row sums",
       {"lpnorm_fwd_f32",
        {probs},
        {TestTensor(crvDataTypeFloat32, Shape::Of({3, 12})),
         TestTensor(crvDataTypeFloat32, Shape::Of({1, 12}))}},
       {Shape::Of({3, 5}), Shape::Of({1, 5})}},
  };
  cases[0].node.SetRecord(philox);
  cases[1].node.SetRecord(philox);
  cases[2].node.SetRecord(draw);
  cases[3].node.SetRecord(norm);
  for (Case& c : cases) {
    ASSERT_TRUE(testing::InferTestNode(c.node).ok()) << c.what;
    // Loops over the expected shapes because the norm case has two outputs, the second with one
    // sum per row.
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(c.node.outputs[i].shape.DebugString(), c.want[i].DebugString()) << c.what;
    }
  }
  // The shape input changes the count drawn, not the stream: a prefix of the longer draw.
  TestNode sized{"philox_random_uniform_f32",
                 {counter, key, TestTensor::ShapeTensor(Shape::Of({6}))},
                 {TestTensor(crvDataTypeFloat32, Shape::Of({6}))}};
  sized.SetRecord(philox);
  ASSERT_TRUE(testing::RunTestNode(sized).ok());
  const auto longer = CounterForm({1, 0, 0, 0}, {4, 0}, 10);
  const auto got = sized.outputs[0].Values<float>();
  EXPECT_TRUE(std::equal(got.begin(), got.end(), longer.begin()));
}

TEST(RandomKernels, RefusesSeedlessAndMismatchedNodes) {
  const ns_RandomUniform::Params p{0.f, 1.f, 0};
  // A shape tensor stands where the seed belongs: it has dimensions but no data. This refusal is
  // expected from ExecuteTestNode, the two below already from CheckTestNode.
  TestNode no_data{
      "random_uniform_fwd_f32",
      {TestTensor::ShapeTensor(Shape::Of({1})), TestTensor::ShapeTensor(Shape::Of({4}))},
      {TestTensor(crvDataTypeFloat32, Shape::Of({4}))}};
  no_data.SetRecord(p);
  EXPECT_TRUE(testing::IsRefusal(testing::ExecuteTestNode(no_data), crvStatusInvalidArgument,
                                 "input 0 must be a seed tensor with data"));
  // The seed is valid here, so the disagreement between shape input and output is the one thing
  // left to refuse.
  TestNode wrong_shape{"random_uniform_fwd_f32",
                       {Seed({1}), TestTensor::ShapeTensor(Shape::Of({5}))},
                       {TestTensor(crvDataTypeFloat32, Shape::Of({4}))}};
  wrong_shape.SetRecord(p);
  EXPECT_TRUE(testing::IsRefusal(testing::CheckTestNode(wrong_shape), crvStatusInvalidShape,
                                 "shape input [5] does not describe output [4]"));
  TestNode int_out{"random_uniform_fwd_i32",
                   {Seed({1}), TestTensor::ShapeTensor(Shape::Of({4}))},
                   {TestTensor(crvDataTypeInt32, Shape::Of({4}))}};
  int_out.SetRecord(p);
  EXPECT_TRUE(testing::IsRefusal(testing::CheckTestNode(int_out), crvStatusCompileFailed,
                                 "type suffix i32 not supported"));
}

TEST(RandomKernels, MultinomialFollowsTheWeights) {
  // Two rows (runtime [C=3, B=2]): weights {1, 0, 3} and {0, 0, 0}.
  const int32_t classes = 3, samples = 4000;
  TestNode node{"random_multinomial_fwd_f32",
                {TestTensor::Of<float>(crvDataTypeFloat32, Shape::Of({3, 2}), {1, 0, 3, 0, 0, 0}),
                 Seed({42})},
                {TestTensor(crvDataTypeInt32, Shape::Of({samples, 2}))}};
  node.SetRecord(ns_RandomMultinomial::Params{classes, samples, 0, 0});
  ASSERT_TRUE(testing::RunTestNode(node).ok());
  const auto y = node.outputs[0].Values<int32_t>();
  int counts[3] = {0, 0, 0};
  // The output is [samples, 2] with the first dimension contiguous, so the first 4000 entries
  // belong to row 0. Each is used as an index, which relies on classes staying within 0 to 2.
  for (int j = 0; j < samples; ++j) ++counts[y[j]];
  EXPECT_EQ(counts[1], 0);
  // Class 2 has weight 3 of a total 4, hence 0.75. The tolerance is five binomial standard errors,
  // about 0.034 for 4000 samples.
  EXPECT_NEAR(counts[2] / double(samples), 0.75, 5 * std::sqrt(0.75 * 0.25 / samples));
  // The second row has no weight at all; the kernel must then return class 0 for each sample.
  EXPECT_TRUE(std::all_of(y.begin() + samples, y.end(), [](int32_t c) { return c == 0; }));

  // The tensors still describe 3 classes; only the record now claims 4, so the check has to
  // compare the two.
  TestNode bad = node;
  bad.SetRecord(ns_RandomMultinomial::Params{4, samples, 0, 0});
  EXPECT_TRUE(testing::IsRefusal(testing::CheckTestNode(bad), crvStatusInvalidShape,
                                 "do not match the record's 4 classes and 4000 samples"));
}

TEST(RandomKernels, ShufflePermutesAndDependsOnTheSeed) {
  std::vector<int32_t> values(1000);
  // Values run from 100 to 1099, all distinct and offset from their positions, so output that
  // repeated a value or returned indices would fail the permutation check.
  std::iota(values.begin(), values.end(), 100);
  auto shuffle = [&](int32_t seed) {
    TestNode node{
        "random_shuffle_fwd_i32",
        {TestTensor::Of<int32_t>(crvDataTypeInt32, Shape::Of({1000}), values), Seed({seed})},
        {TestTensor(crvDataTypeInt32, Shape::Of({1000}))}};
    EXPECT_TRUE(testing::RunTestNode(node).ok());
    return node.outputs[0].Values<int32_t>();
  };
  const auto a = shuffle(1);
  // An unchanged order is one outcome in 1000!, so equality would mean that nothing was shuffled.
  EXPECT_NE(a, values);
  EXPECT_TRUE(std::is_permutation(a.begin(), a.end(), values.begin()));
  EXPECT_EQ(a, shuffle(1));
  EXPECT_NE(a, shuffle(2));
}

TEST(RandomKernels, LpNormNormalisesEachRowByItsMagnitudes) {
  TestNode node{"lpnorm_fwd_f32",
                {TestTensor::Of<float>(crvDataTypeFloat32, Shape::Of({2, 2}), {1, -3, 0, 0})},
                {TestTensor(crvDataTypeFloat32, Shape::Of({2, 2})),
                 TestTensor(crvDataTypeFloat32, Shape::Of({2, 2}))}};
  node.SetRecord(ns_LpNormKernel::ParamsNorm{1.f, 0, 0, 1, {0, 0, 0}});
  ASSERT_TRUE(testing::RunTestNode(node).ok());
  // Row 0 has magnitudes 1 + 3 = 4, giving 1/4 and -3/4 with the sign kept. The all-zero row must
  // give zeros, not the NaN of 0/0.
  EXPECT_EQ(node.outputs[0].Values<float>(), (std::vector<float>{0.25f, -0.75f, 0, 0}));
  // With a full-size second output the row's sum is repeated for each of its elements.
  EXPECT_EQ(node.outputs[1].Values<float>(), (std::vector<float>{4, 4, 0, 0}));
}

}  // namespace
}  // namespace kernels
}  // namespace kvusim
