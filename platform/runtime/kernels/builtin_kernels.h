// Creation functions of the built-in node kernels and the table that names them. Internal to
// the kernels library; the registry (node_kernel.h) is the public way in.
#ifndef PLATFORM_RUNTIME_KERNELS_BUILTIN_KERNELS_H_
#define PLATFORM_RUNTIME_KERNELS_BUILTIN_KERNELS_H_

#include <cstddef>

#include "node_kernel.h"

namespace kvusim {
namespace kernels {

// The built-in table: every (name, creation function) pair, in one place.
const KernelRegistry::Entry* BuiltinKernelTable(size_t* count);

// elementwise_binary_*.cc (by kind: arith, div, extrema, compare, logical) and
// elementwise_select.cc
KernelDef AddKernel();
KernelDef SubKernel();
KernelDef MultKernel();
KernelDef DivKernel();
KernelDef DivNoNanKernel();
KernelDef MaxKernel();
KernelDef MinKernel();
KernelDef NextAfterKernel();
KernelDef PowKernel();
KernelDef FloorModKernel();
KernelDef GreaterKernel();
KernelDef GreaterEqualKernel();
KernelDef LessKernel();
KernelDef LessEqualKernel();
KernelDef EqualKernel();
KernelDef AndKernel();
KernelDef OrKernel();
KernelDef BitwiseAndKernel();
KernelDef BitwiseOrKernel();
KernelDef BitwiseXorKernel();
KernelDef SoftplusGradKernel();
KernelDef SoftsignGradKernel();
KernelDef SelectKernel();

// elementwise_unary_*.cc (by kind: float, numeric, grad)
KernelDef AbsKernel();
KernelDef AcosKernel();
KernelDef AcoshKernel();
KernelDef AsinKernel();
KernelDef AsinhKernel();
KernelDef AtanKernel();
KernelDef AtanhKernel();
KernelDef CeilKernel();
KernelDef CosKernel();
KernelDef CoshKernel();
KernelDef ErfKernel();
KernelDef ExpKernel();
KernelDef Expm1Kernel();
KernelDef FloorKernel();
KernelDef InvertKernel();
KernelDef LogKernel();
KernelDef Log1pKernel();
KernelDef NegKernel();
KernelDef NotKernel();
KernelDef ReciprocalKernel();
KernelDef RoundKernel();
KernelDef RsqrtKernel();
KernelDef Relu6Kernel();
KernelDef ReluKernel();
KernelDef SigmoidKernel();
KernelDef SignKernel();
KernelDef SinKernel();
KernelDef SinhKernel();
KernelDef SoftplusKernel();
KernelDef SoftsignKernel();
KernelDef SqrtKernel();
KernelDef TanKernel();
KernelDef TanhKernel();
KernelDef GammalnKernel();
KernelDef ErfinvKernel();
KernelDef EluKernel();
KernelDef SeluKernel();
KernelDef LeakyReluKernel();
KernelDef IsNanKernel();
KernelDef IsFiniteKernel();
KernelDef IsInfKernel();
KernelDef GeluKernel();
KernelDef ReluGradKernel();
KernelDef Relu6GradKernel();
KernelDef TanhGradKernel();
KernelDef SigmoidGradKernel();
KernelDef SqrtGradKernel();
KernelDef RsqrtGradKernel();
KernelDef ReciprocalGradKernel();
KernelDef EluGradKernel();
KernelDef SeluGradKernel();
KernelDef LeakyReluGradKernel();
KernelDef GeluGradKernel();

// cast.h: instantiated for every pair of the ten computable types (cast_from_*.cc).
template <typename S, typename D>
KernelDef CastKernel();

// copy_fill.cc
KernelDef IdentityKernel();
KernelDef MemcpyKernel();
KernelDef MemsetKernel();
KernelDef ConstFillKernel();

// layout.cc
KernelDef ReshapeKernel();
KernelDef ExpandDimsKernel();
KernelDef SqueezeKernel();
KernelDef SizeI32Kernel();
KernelDef BroadcastKernel();    // up to rank 5
KernelDef BroadcastNdKernel();  // any rank
KernelDef SliceKernel();
KernelDef TransposeKernel();         // records in runtime order
KernelDef TransposeTfOrderKernel();  // records in TensorFlow order
KernelDef ShapeI32Kernel();
KernelDef ConcatKernel();
KernelDef SplitKernel();

// axis_kernels.cc
KernelDef ReverseKernel();
KernelDef RollKernel();
KernelDef CumProdKernel();
KernelDef CumSumKernel();

// matmul_kernels.cc
KernelDef GemmKernel();
KernelDef BatchGemmKernel();
KernelDef MaskedBatchGemmKernel();

// reduce_kernels.cc
KernelDef ReduceSumKernel();
KernelDef ReduceProdKernel();
KernelDef ReduceMeanKernel();
KernelDef ReduceSumSquareKernel();
KernelDef ReduceMaxKernel();  // values and an optional int32 index output
KernelDef ReduceMinKernel();
KernelDef ArgMaxKernel();  // int32 or int64 index output
KernelDef ArgMinKernel();

// selection_kernels.cc
KernelDef TopKKernel();
KernelDef InTopKKernel();

// segment_kernels.cc
KernelDef UnsortedSegmentSumKernel();

// sparse_segment_kernels.cc
KernelDef SparseSegmentSumFwdKernel();
KernelDef SparseSegmentSumBwdKernel();

// bincount_kernels.cc
KernelDef BinCountKernel();

// clamp_kernels.cc
KernelDef ClampFwdKernel();
KernelDef ClampBwdKernel();

// optimizer_kernels.cc
KernelDef OptimizerSgdKernel();

// index_kernels.cc (gathers, scatters, sequences)
KernelDef GatherKernel();
KernelDef ScatterNdUpdateKernel();
KernelDef RangeKernel();
// scatter_kernels.cc
KernelDef ScatterAddKernel();
KernelDef ScatterSubKernel();
KernelDef ScatterMulKernel();
KernelDef ScatterDivKernel();
KernelDef ScatterMinKernel();
KernelDef ScatterMaxKernel();
// scatter_nd_kernels.cc
KernelDef GatherNdKernel();
KernelDef ScatterNdSumKernel();

// Normalization, softmax, dropout and loss family.
// batch_norm_kernels.cc
KernelDef BatchNormFwdKernel();
KernelDef BatchNormInfKernel();
KernelDef BatchNormBwdKernel();
// batch_norm_stage_kernels.cc
KernelDef BatchNormStage1FwdKernel();
KernelDef BatchNormStage1BwdKernel();
KernelDef BatchNormStage2FwdKernel();
KernelDef BatchNormStage2ReluFwdKernel();
KernelDef BatchNormStage2AddReluFwdKernel();
KernelDef BatchNormStage2BwdKernel();
KernelDef BatchNormStage2ReluBwdKernel();
KernelDef BatchNormStage2AddReluBwdKernel();
// softmax_kernels.cc
KernelDef SoftmaxFwdKernel();
KernelDef LogSoftmaxFwdKernel();
KernelDef SoftmaxXentFwdKernel();
KernelDef SparseSoftmaxXentFwdKernel();
KernelDef SoftmaxBwdKernel();
KernelDef MaskedSoftmaxFwdKernel();
KernelDef LogSoftmaxBwdKernel();
KernelDef SoftmaxDropoutFwdKernel();
// layer_norm_kernels.cc
KernelDef LayerNormFwdKernel();
KernelDef LayerNormBwdKernel();
KernelDef NormMomentsFwdKernel();
KernelDef InstanceNormFwdKernel();
KernelDef InstanceNormBwdKernel();
// dropout_kernels.cc
KernelDef DropoutFwdKernel();
KernelDef DropoutBwdKernel();

// random_kernels.cc (random-number family)
KernelDef RandomUniformKernel();
KernelDef RandomNormalKernel();
KernelDef PhiloxRandomUniformKernel();  // (seed, seed constant, SHAPE) or (counter, key)
KernelDef RandomMultinomialKernel();
KernelDef RandomShuffleKernel();
KernelDef LpNormKernel();

// Slicing, joining and layout family.
// tile_kernels.cc
KernelDef TileKernel();
// slice_grad_kernels.cc
KernelDef StridedSliceGradKernel();
// pad_kernels.cc
KernelDef PadKernel();
KernelDef PadGradKernel();
// space_batch_kernels.cc
KernelDef SpaceToBatchKernel();
KernelDef BatchToSpaceKernel();
// sequence_reverse_kernels.cc
KernelDef SequenceReverseKernel();

// diag_kernels.cc
KernelDef MatrixDiagPartKernel();
KernelDef MatrixDiagonalKernel();
KernelDef MatrixBandPartKernel();
KernelDef UpperTriangularKernel();

// einsum_kernels.cc
KernelDef EinsumKernel();

// max_min_grad_kernels.cc
KernelDef MaxBwdKernel();
KernelDef MinBwdKernel();

// div_mod_kernels.cc
KernelDef DivModKernel();

// nms_kernels.cc
KernelDef FilterAndSqueezeKernel();
KernelDef NmsTfKernel();
KernelDef PostNmsKernel();
KernelDef GatherWithValidCount2dKernel();
KernelDef MemsetFromValidCountKernel();
KernelDef NmsStage1Kernel();
KernelDef NmsStage2Kernel();

// bitshift_kernels.cc
KernelDef BitShiftKernel();

// sequence_kernels.cc
KernelDef OneHotKernel();
KernelDef UnravelIndexKernel();
KernelDef UniqueKernel();
KernelDef ScatterOneKernel();

// where_kernels.cc
KernelDef WhereStage1Kernel();
KernelDef WhereStage2Kernel();

}  // namespace kernels
}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_KERNELS_BUILTIN_KERNELS_H_
