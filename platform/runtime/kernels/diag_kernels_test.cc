// The diagonal and band nodes against hand-checked bands, a round trip over every alignment,
// and the records and shapes they must refuse.
#include <gtest/gtest.h>

#include <vector>

#include "corvane/linalg_params.h"
#include "kernel_test_util.h"

namespace kvusim {
namespace kernels {
namespace {

using testing::TestNode;
using testing::TestTensor;

// Two 3x4 matrices (runtime [4, 3, 2]).
const std::vector<float> kInput = {1, 2, 3, 4, 5, 6, 7, 8, 9, 8, 7, 6,
                                   5, 4, 3, 2, 1, 2, 3, 4, 5, 6, 7, 8};

// The padding comes last here so that it can default, while in the record it stands before the
// alignment.
ns_MatrixDiag::Params Band(int32_t lo, int32_t hi, int32_t rows, int32_t cols, DiagAlign_t a,
                           float pad = 0.0f) {
  return ns_MatrixDiag::Params{lo, hi, rows, cols, pad, a};
}

TEST(MatrixDiagPart, BandOfDiagonalsFollowsTheAlignment) {
  struct Case {
    DiagAlign_t align;
    std::vector<float> want;  // first matrix's band, kMax first
  };
  // The first matrix has rows 1 2 3 4, 5 6 7 8 and 9 8 7 6. Its diagonals 2, 1, 0 and -1 are {3,
  // 8}, {2, 7, 6}, {1, 6, 7} and {5, 8}, so only the first and last rows of the band need padding
  // and differ between alignments.
  const Case cases[] = {
      {RIGHT_LEFT, {0, 3, 8, 2, 7, 6, 1, 6, 7, 5, 8, 0}},
      {LEFT_RIGHT, {3, 8, 0, 2, 7, 6, 1, 6, 7, 0, 5, 8}},
      {LEFT_LEFT, {3, 8, 0, 2, 7, 6, 1, 6, 7, 5, 8, 0}},
      {RIGHT_RIGHT, {0, 3, 8, 2, 7, 6, 1, 6, 7, 0, 5, 8}},
  };
  for (const Case& c : cases) {
    TestNode node{"matrix_diag_part_fwd_f32",
                  {TestTensor::Of<float>(crvDataTypeFloat32, Shape::Of({4, 3, 2}), kInput)},
                  {TestTensor(crvDataTypeFloat32, Shape::Of({3, 4, 2}))}};
    // The default padding 0 does not occur in kInput, so each 0 in the expected bands marks a
    // padded slot.
    node.SetRecord(Band(-1, 2, 3, 4, c.align));
    ASSERT_TRUE(testing::RunTestNode(node).ok()) << c.align;
    std::vector<float> got = node.outputs[0].Values<float>();
    // Four diagonals of length 3 make 12 values per matrix; the second matrix's band is cut off
    // before the comparison.
    got.resize(12);
    EXPECT_EQ(got, c.want) << c.align;
  }
}

// Both batches are compared here: 1, 6, 7 comes from the first matrix and 5, 2, 7 from the second.
// The output has no num_diags dimension, as a single diagonal is taken.
TEST(MatrixDiagPart, WithoutARecordTakesTheMainDiagonal) {
  TestNode node{"matrix_diag_part_fwd_f32",
                {TestTensor::Of<float>(crvDataTypeFloat32, Shape::Of({4, 3, 2}), kInput)},
                {TestTensor(crvDataTypeFloat32, Shape::Of({3, 2}))}};
  ASSERT_TRUE(testing::RunTestNode(node).ok());
  EXPECT_EQ(node.outputs[0].Values<float>(), (std::vector<float>{1, 6, 7, 5, 2, 7}));
}

// A band taken out and put back is the input with everything off the band set to the padding.
TEST(MatrixDiagonal, RoundTripOverAlignmentsAndShapes) {
  struct Case {
    int32_t rows, cols, lo, hi;
  };
  // The shapes cover a band across the main diagonal, a tall matrix down to its last subdiagonal,
  // a wide one whose band leaves out the main diagonal, and two single-diagonal bands, which go
  // through the lower-rank layout.
  const Case cases[] = {{3, 4, -1, 2}, {5, 2, -4, 0}, {2, 5, 1, 3}, {4, 4, 0, 0}, {1, 1, 0, 0}};
  for (const Case& c : cases) {
    std::vector<float> x(static_cast<size_t>(c.rows * c.cols * 2));
    // Distinct values show an element put back in the wrong place, and starting from 1 keeps them
    // apart from the -1 used as padding in the band.
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i + 1);
    const Shape matrices = Shape::Of({uint64_t(c.cols), uint64_t(c.rows), 2});
    for (DiagAlign_t a : {RIGHT_RIGHT, RIGHT_LEFT, LEFT_RIGHT, LEFT_LEFT}) {
      TestNode part{"matrix_diag_part_fwd_f32",
                    {TestTensor::Of<float>(crvDataTypeFloat32, matrices, x)},
                    {TestTensor(crvDataTypeFloat32, Shape())}};
      part.SetRecord(Band(c.lo, c.hi, c.rows, c.cols, a, -1.0f));
      // The output starts without dimensions, so shape inference is exercised too; the tensor is
      // then rebuilt with the inferred shape before the run.
      ASSERT_TRUE(testing::InferTestNode(part).ok());
      part.outputs[0] = TestTensor(crvDataTypeFloat32, part.outputs[0].shape);
      ASSERT_TRUE(testing::RunTestNode(part).ok());
      TestNode back{"matrix_diagonal_fwd_f32", {part.outputs[0]},
                    {TestTensor(crvDataTypeFloat32, matrices)}};
      // A different padding from the first node's: if a padded slot of the band were copied into a
      // matrix, it would show up as -1 instead of 9.
      back.SetRecord(Band(c.lo, c.hi, c.rows, c.cols, a, 9.0f));
      ASSERT_TRUE(testing::RunTestNode(back).ok());
      std::vector<float> want = x;
      for (size_t i = 0; i < want.size(); ++i) {
        // The modulo drops the batch. For 3x4 matrices i = 17 gives 17 / 4 = 4, row 4 % 3 = 1 and
        // column 1, so col - r is 0 and the element is on the main diagonal.
        const int32_t r = static_cast<int32_t>(i / c.cols) % c.rows;
        const int32_t col = static_cast<int32_t>(i % c.cols);
        if (col - r < c.lo || col - r > c.hi) want[i] = 9.0f;
      }
      EXPECT_EQ(back.outputs[0].Values<float>(), want) << c.rows << "x" << c.cols << " " << a;
    }
  }
}

TEST(MatrixDiagonal, AllZeroRecordBuildsSquareMatrices) {
  TestNode node{"matrix_diagonal_fwd_bf16",
                {TestTensor::Of<uint16_t>(crvDataTypeBf16, Shape::Of({2}), {0x3F80, 0x4000})},
                {TestTensor(crvDataTypeBf16, Shape::Of({2, 2}))}};
  // A record is present here but all its bytes are zero, which must act like having none. The
  // values are compared as raw 16-bit patterns, so the copy has to be bit-exact.
  node.SetRecord(ns_MatrixDiag::Params{});
  ASSERT_TRUE(testing::RunTestNode(node).ok());
  EXPECT_EQ(node.outputs[0].Values<uint16_t>(), (std::vector<uint16_t>{0x3F80, 0, 0, 0x4000}));
}

TEST(MatrixDiag, RefusesBadBandsAndShapes) {
  struct Case {
    const char* what;
    ns_MatrixDiag::Params record;
    Shape out;
    crvStatus code;
    const char* reason;
  };
  // 3x4 matrices have diagonals -2..3, so 4 and -3 are the nearest values outside. The record is
  // judged before the output's shape, so only the last case depends on the shape given.
  const Case cases[] = {
      {"k beyond the columns", Band(0, 4, 3, 4, LEFT_LEFT), Shape::Of({1, 2}),
       crvStatusInvalidArgument, "diagonals 0..4 outside 3x4 matrices"},
      {"k beyond the rows", Band(-3, 0, 3, 4, LEFT_LEFT), Shape::Of({3, 4, 2}),
       crvStatusInvalidArgument, "diagonals -3..0 outside 3x4 matrices"},
      {"lower above upper", Band(1, 0, 3, 4, LEFT_LEFT), Shape::Of({3, 2, 2}),
       crvStatusInvalidArgument, "diagonals 1..0 outside 3x4 matrices"},
      {"record sizes differ", Band(0, 0, 4, 3, LEFT_LEFT), Shape::Of({3, 2}), crvStatusInvalidShape,
       "matrices are 3x4, the record says 4x3"},
      {"alignment", Band(0, 0, 3, 4, static_cast<DiagAlign_t>(7)), Shape::Of({3, 2}),
       crvStatusInvalidArgument, "alignment 7"},
      {"output too long", Band(0, 0, 3, 4, LEFT_LEFT), Shape::Of({4, 2}), crvStatusInvalidShape,
       "output [4,2], expected [3,2]"},
  };
  for (const Case& c : cases) {
    TestNode node{"matrix_diag_part_fwd_f32",
                  {TestTensor::Of<float>(crvDataTypeFloat32, Shape::Of({4, 3, 2}), kInput)},
                  {TestTensor(crvDataTypeFloat32, c.out)}};
    node.SetRecord(c.record);
    EXPECT_TRUE(testing::IsRefusal(testing::CheckTestNode(node), c.code, c.reason)) << c.what;
  }
  // A band too short for the matrices it is to fill.
  TestNode node{"matrix_diagonal_fwd_f32",
                {TestTensor(crvDataTypeFloat32, Shape::Of({2, 2}))},
                {TestTensor(crvDataTypeFloat32, Shape::Of({4, 3, 2}))}};
  // Here the matrices are the output, so the refusal names the input: the main diagonal of a 3x4
  // matrix has 3 elements and the band holds 2.
  node.SetRecord(Band(0, 0, 3, 4, LEFT_LEFT));
  EXPECT_TRUE(testing::IsRefusal(testing::CheckTestNode(node), crvStatusInvalidShape,
                                 "input [2,2], expected [3,2]"));
}

TEST(MatrixBandPart, KeepsTheBandAndZeroesTheRest) {
  struct Case {
    const char* guid;
    int32_t lower, upper;
    std::vector<float> want;  // first matrix
  };
  // Row 0 of the lower 0, upper 2 case loses its 4, which lies three columns right of the
  // diagonal. A limit of -1 keeps its whole side, so -1, -1 returns the input unchanged.
  const Case cases[] = {
      {"matrix_band_part_fwd_f32", 1, 0, {1, 0, 0, 0, 5, 6, 0, 0, 0, 8, 7, 0}},
      {"matrix_band_part_fwd_f32", -1, 0, {1, 0, 0, 0, 5, 6, 0, 0, 9, 8, 7, 0}},
      {"matrix_band_part_fwd_f32", 0, 2, {1, 2, 3, 0, 0, 6, 7, 8, 0, 0, 7, 6}},
      {"matrix_band_part_fwd_f32", -1, -1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 8, 7, 6}},
      {"upper_triangular_fwd_f32", 0, 0, {1, 2, 3, 4, 0, 6, 7, 8, 0, 0, 7, 6}},
  };
  for (const Case& c : cases) {
    TestNode node{c.guid, {TestTensor::Of<float>(crvDataTypeFloat32, Shape::Of({4, 3, 2}), kInput)},
                  {TestTensor(crvDataTypeFloat32, Shape::Of({4, 3, 2}))}};
    // The upper-triangular node gets no record; the limits in its case are placeholders that
    // appear only in failure messages.
    if (std::string(c.guid).rfind("matrix_band", 0) == 0) {
      node.SetRecord(ns_MatrixBandPartKernel::Params{c.lower, c.upper});
    }
    ASSERT_TRUE(testing::RunTestNode(node).ok()) << c.lower << " " << c.upper;
    std::vector<float> got = node.outputs[0].Values<float>();
    got.resize(12);
    EXPECT_EQ(got, c.want) << c.guid << " " << c.lower << " " << c.upper;
  }
}

}  // namespace
}  // namespace kernels
}  // namespace kvusim
