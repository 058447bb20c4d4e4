// Shape and layout kernels: "reshape", "expand_dims", "squeeze", "size_i32", "broadcast",
// "slice", "transpose", "shape_i32", "concat" and "split".
//
// All of them move elements without computing on them, so they work on raw element widths.
// Every read position is derived from the tensors' current shapes and checked against the input
// before any byte moves: a record or shape-tensor input that points outside the input fails the
// node instead of reading beyond the buffer.
#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "builtin_kernels.h"
#include "gemm_core.h"
#include "parallel_copy.h"
#include "strided_copy.h"
#include "corvane/node_params.h"
#include "kernel_util.h"
#include "strided_slice_walk.h"

namespace kvusim {
namespace kernels {
namespace {

// Element strides of a dense tensor, innermost first.
void DenseStrides(const Shape& s, uint64_t* strides) {
  // Slots past the rank join the product too, so they must hold 1 for the outer strides to come
  // out right. Sizes {4, 3, 2}, innermost first, give strides 1, 4, 12 and then 24 for each slot
  // beyond.
  uint64_t acc = 1;
  for (uint32_t d = 0; d < kMaxDims; ++d) {
    strides[d] = acc;
    acc *= s.dims[d];
  }
}

// Only the widths have to agree, so an int32 input may feed a float32 output: the bytes are moved,
// not converted. A width of 0 is refused even when both types match, since every byte offset
// computed from it would be 0.
Status RequireSameWidth(const TensorArg& x, const TensorArg& y) {
  if (ElementSize(x.type) == 0 || ElementSize(x.type) != ElementSize(y.type)) {
    return MakeError(crvStatusUnsupportedShapeOrType, "input type " + TypeName(x.type) +
                                                          " and output type " + TypeName(y.type) +
                                                          " differ in width");
  }
  return Status::Ok();
}

// For kernels whose output shape does not follow from the input's sizes (size_i32 and shape_i32):
// the shape the output came with stays, and the check step judges it.
Status KeepOutputShapes(NodeCall&) { return Status::Ok(); }

// A shape-tensor input's value is its current shape.
const Shape* ShapeInput(const NodeCall& call, uint32_t index) {
  // Null covers both a node with fewer inputs and an optional slot left out. Callers then fall
  // back to the output's compiled shape or to the values in the record.
  if (index >= call.inputs.size() || !call.inputs[index].present) return nullptr;
  return &call.inputs[index].shape;
}

// ---- reshape ------------------------------------------------------------------------------------
Status CheckReshape(NodeCall& call) {
  Status s = RequireSameWidth(call.inputs[0], call.outputs[0]);
  if (!s.ok()) return s;
  if (call.inputs.size() > 1) {
    // Only the type of the shape tensor is tested. Its sizes reach the output through
    // InferReshapeShapes, and its data is not read.
    s = RequireType(call.inputs[1], crvDataTypeUint32 | crvDataTypeInt32, "input", 1);
    if (!s.ok()) return s;
  }
  // The bytes stay as they are: a shape of another element count is no view of them.
  if (call.inputs[0].NumElements() != call.outputs[0].NumElements()) {
    return MakeError(crvStatusInvalidShape, "cannot reshape " + call.inputs[0].shape.DebugString() +
                                                " to " + call.outputs[0].shape.DebugString());
  }
  return s;
}

// Broadcast uses this step as well. With no shape tensor the output keeps the shape it arrived
// with, which the check then compares with the input's.
Status InferReshapeShapes(NodeCall& call) {
  if (const Shape* s = ShapeInput(call, 1)) call.outputs[0].shape = *s;
  return Status::Ok();
}

// Squeeze runs this directly and expand_dims runs it through ExecuteExpandDims: none of the three
// changes the order of elements, so one flat copy of the bytes serves them all.
Status ExecuteReshape(NodeCall& call) {
  const TensorArg& x = call.inputs[0];
  TensorArg& y = call.outputs[0];
  // The copy below takes its length from y alone, so a y with more elements than x would make it
  // read past the end of x.
  if (x.NumElements() != y.NumElements()) {
    return MakeError(crvStatusInvalidShape,
                     "cannot reshape " + x.shape.DebugString() + " to " + y.shape.DebugString());
  }
  // The launch may have placed both on one buffer: the bytes are already there.
  if (y.data == x.data) return Status::Ok();
  // Reshapes frame whole tensors (rank-folded views of big inputs): one long run, copied by
  // the workers together.
  ParallelCopy({{static_cast<uint8_t*>(y.data), static_cast<const uint8_t*>(x.data),
                 y.ByteSize()}});
  return Status::Ok();
}

// ---- broadcast ----------------------------------------------------------------------------------
template <uint32_t MaxRank>
Status CheckBroadcast(NodeCall& call) {
  const TensorArg& x = call.inputs[0];
  const TensorArg& y = call.outputs[0];
  Status s = RequireSameWidth(x, y);
  if (!s.ok()) return s;
  // This limit is the one difference between the two broadcast kernels, 5 for one and kMaxDims for
  // the other. ExecuteBroadcast has no limit of its own.
  if (y.shape.rank > MaxRank) {
    return MakeError(
        crvStatusUnsupportedShapeOrType,
        "output rank " + std::to_string(y.shape.rank) + " above " + std::to_string(MaxRank));
  }
  // Sizes are matched from the innermost dimension outwards, and a dimension x lacks counts as
  // size 1. Innermost first, {3} therefore fits {3, 2}, while {2} does not fit {3, 2}.
  for (uint32_t d = 0; d < kMaxDims; ++d) {
    if (x.shape.dims[d] != 1 && x.shape.dims[d] != y.shape.dims[d]) {
      return MakeError(crvStatusInvalidShape, "cannot broadcast " + x.shape.DebugString() + " to " +
                                                  y.shape.DebugString());
    }
  }
  return Status::Ok();
}

Status ExecuteBroadcast(NodeCall& call) {
  const TensorArg& x = call.inputs[0];
  TensorArg& y = call.outputs[0];
  uint64_t dense[kMaxDims], strides[kMaxDims];
  DenseStrides(x.shape, dense);
  // A stride of 0 makes each step along that output dimension read the same input element again,
  // which is all the repetition a broadcast needs. For x {1, 3} into y {4, 3}, innermost first,
  // the strides start 0, 1: outputs 0 to 3 read element 0 and outputs 4 to 7 read element 1.
  for (uint32_t d = 0; d < kMaxDims; ++d) {
    if (x.shape.dims[d] == y.shape.dims[d]) {
      strides[d] = dense[d];
    } else if (x.shape.dims[d] == 1) {
      strides[d] = 0;
    } else {
      return MakeError(crvStatusInvalidShape, "cannot broadcast " + x.shape.DebugString() + " to " +
                                                  y.shape.DebugString());
    }
  }
  return StridedCopy(ElementSize(y.type), x.data, x.NumElements(), 0, strides, y.shape, y.data);
}

// ---- slice --------------------------------------------------------------------------------------
// Inputs: x, then optionally SHAPE(y), STEPS, STARTS (shape tensors whose dimensions are values).
Status CheckSlice(NodeCall& call) {
  // The loop stops at the first failure because its condition tests s, so the reported error is
  // that of the lowest bad input. Starts, steps and sizes are not compared with x here; the
  // execute step does that once all of them are known.
  Status s = RequireSameWidth(call.inputs[0], call.outputs[0]);
  for (uint32_t i = 1; s.ok() && i < call.inputs.size(); ++i) {
    if (call.inputs[i].present) {
      s = RequireType(call.inputs[i], crvDataTypeUint32 | crvDataTypeInt32, "input", i);
    }
  }
  return s;
}

// Under a crvStridedSliceParams record, the selection of x's current shape.
Status InferStridedSliceShape(NodeCall& call, const crvStridedSliceParams& p) {
  // Inference and execution both resolve the record against x's current shape, so they arrive at
  // the same sizes as long as that shape does not change in between.
  ResolvedSlice r;
  Status s = ResolveStridedSlice(p, call.inputs[0].shape, &r);
  if (!s.ok()) return s;
  Shape& y = call.outputs[0].shape;
  for (uint32_t d = 0; d < kMaxDims; ++d) y.dims[d] = r.size[d];
  // The rank only grows: an output compiled with more dimensions than x keeps them.
  y.rank = std::max(y.rank, call.inputs[0].shape.rank);
  return Status::Ok();
}

Status ExecuteStridedSlice(NodeCall& call, const crvStridedSliceParams& p) {
  const TensorArg& x = call.inputs[0];
  TensorArg& y = call.outputs[0];
  ResolvedSlice r;
  Status s = ResolveStridedSlice(p, x.shape, &r);
  if (!s.ok()) return s;
  // The walk below follows the sizes in r, not those of y. With a y of other sizes its output
  // positions would no longer match y's layout and could run past its buffer.
  for (uint32_t d = 0; d < kMaxDims; ++d) {
    if (y.shape.dims[d] != r.size[d]) {
      return MakeError(crvStatusInvalidShape, "strided slice of " + x.shape.DebugString() +
                                                  " into " + y.shape.DebugString());
    }
  }
  const uint32_t esize = ElementSize(y.type);
  const uint8_t* in = static_cast<const uint8_t*>(x.data);
  uint8_t* out = static_cast<uint8_t*>(y.data);
  // Each call hands over one run: `at` is the first input element, `to` the first output element,
  // n the count and step the signed distance between input elements. With at = 7, n = 3 and step =
  // -2 it reads elements 7, 5, 3 and writes them to `to`, `to` + 1, `to` + 2. Only a step of 1 is
  // contiguous in the input and can go as one memcpy.
  WalkStridedSlice(r, x.shape, [&](int64_t at, uint64_t to, uint64_t n, int64_t step) {
    if (step == 1) {
      std::memcpy(out + to * esize, in + at * esize, n * esize);
      return;
    }
    for (uint64_t j = 0; j < n; ++j) {
      // The cast keeps the product signed. Without it a negative step would be converted to
      // unsigned before the multiplication.
      std::memcpy(out + (to + j) * esize, in + (at + static_cast<int64_t>(j) * step) * esize,
                  esize);
    }
  });
  return Status::Ok();
}

// A strided-slice record decides the shape by itself, and the shape-tensor inputs are then left
// unread. ExecuteSlice tries the records in the same order, so both steps follow the same form.
Status InferSliceShapes(NodeCall& call) {
  if (const auto* p = call.RecordAs<crvStridedSliceParams>()) {
    return InferStridedSliceShape(call, *p);
  }
  if (const Shape* s = ShapeInput(call, 1)) call.outputs[0].shape = *s;
  return Status::Ok();
}

Status ExecuteSlice(NodeCall& call) {
  if (const auto* p = call.RecordAs<crvStridedSliceParams>()) {
    return ExecuteStridedSlice(call, *p);
  }
  const TensorArg& x = call.inputs[0];
  TensorArg& y = call.outputs[0];
  const auto& p = *call.RecordAs<crvSliceParamsNDims>();
  const Shape* steps = ShapeInput(call, 2);
  const Shape* starts = ShapeInput(call, 3);
  uint64_t dense[kMaxDims], strides[kMaxDims];
  DenseStrides(x.shape, dense);
  uint64_t base = 0;
  for (uint32_t d = 0; d < kMaxDims; ++d) {
    // Starts and steps are chosen dimension by dimension: the shape tensor wins below its own rank
    // and the record fills in the rest, so a tensor of rank 2 overrides dimensions 0 and 1 only.
    uint64_t start = (starts != nullptr && d < starts->rank) ? starts->dims[d] : p.starts[d];
    uint64_t step = (steps != nullptr && d < steps->rank) ? steps->dims[d] : p.steps[d];
    if (step == 0) step = 1;  // slots beyond the record's rank hold 0
    // An empty output needs no copy. Leaving here also keeps the size minus 1 below from wrapping
    // around, as the sizes are unsigned.
    if (y.shape.dims[d] == 0) return Status::Ok();
    // The highest index read along this dimension. Start 2, step 3 and size 4 read 2, 5, 8 and 11,
    // so x needs at least 12 elements there.
    const uint64_t last = start + (y.shape.dims[d] - 1) * step;
    if (last >= x.shape.dims[d]) {
      return MakeError(crvStatusInvalidArgument, "slice of dimension " + std::to_string(d) +
                                                     " reads index " + std::to_string(last) +
                                                     " of input shape " + x.shape.DebugString());
    }
    // The starts fold into one offset and the steps scale the strides, which turns the slice into
    // a plain strided copy. For x {10, 6}, innermost first, with starts {2, 1} and steps {3, 2},
    // the base is 2 + 10 = 12 and the strides are 3 and 20.
    base += start * dense[d];
    strides[d] = step * dense[d];
  }
  return StridedCopy(ElementSize(y.type), x.data, x.NumElements(), base, strides, y.shape, y.data);
}

// ---- transpose ----------------------------------------------------------------------------------
// The runtime-order permutation of a node: out runtime dimension i takes input dimension perm[i].
// `tf_order`: the 24- and 16-byte records name TensorFlow dimensions instead.
Status ReadPermutation(const NodeCall& call, bool tf_order, uint32_t* rank, uint32_t* perm) {
  // Entries of all three record forms are widened to int64_t, so the single test below catches
  // negative and too large values alike.
  int64_t raw[kMaxDims];
  uint32_t r = 0;
  // Each transpose kernel lists two of the three record sizes, and this chain serves both. The
  // record only tells where rank and entries are found; tf_order alone decides how the entries are
  // read.
  if (auto* p = call.RecordAs<crvTransposeParams>()) {
    r = p->tensorDim;
    if (r > 5) {
      return MakeError(crvStatusInvalidArgument,
                       "transpose rank " + std::to_string(r) + " above 5");
    }
    for (uint32_t i = 0; i < r; ++i) raw[i] = p->permutation[i];
  } else if (auto* p = call.RecordAs<crvTransposeParamsNDims>()) {
    // The rank is signed in this record, so it is tested for negative values before the cast to
    // unsigned, which would turn them into huge counts.
    if (p->tensorDim < 0 || p->tensorDim > static_cast<int32_t>(kMaxDims)) {
      return MakeError(crvStatusInvalidArgument, "transpose rank " + std::to_string(p->tensorDim));
    }
    r = static_cast<uint32_t>(p->tensorDim);
    for (uint32_t i = 0; i < r; ++i) raw[i] = p->permutation[i];
  } else if (auto* p = call.RecordAs<ns_TransposeKernel::Params>()) {
    // Four entries; the rank is the input's, entries at and beyond it are unused.
    r = call.inputs[0].shape.rank;
    if (r > 4) {
      return MakeError(crvStatusInvalidArgument,
                       "transpose record of 4 entries for rank " + std::to_string(r));
    }
    for (uint32_t i = 0; i < r; ++i) raw[i] = p->axes[i];
  } else {
    return MakeError(crvStatusInvalidArgument, "no transpose record");
  }
  bool seen[kMaxDims] = {false};
  for (uint32_t i = 0; i < r; ++i) {
    // The range tests must come before seen[raw[i]], which uses the entry as an index. Since r
    // entries all lie in [0, r) and none repeats, each dimension is named exactly once. {0, 0, 1}
    // fails at entry 1.
    if (raw[i] < 0 || raw[i] >= static_cast<int64_t>(r) || seen[raw[i]]) {
      return MakeError(crvStatusInvalidArgument,
                       "transpose entry " + std::to_string(i) + " = " + std::to_string(raw[i]) +
                           " is not a permutation of rank " + std::to_string(r));
    }
    seen[raw[i]] = true;
  }
  // Both the position and the value are mirrored. For r = 3 the TensorFlow permutation {0, 2, 1}
  // becomes perm[0] = 2 - 1 = 1, perm[1] = 2 - 2 = 0 and perm[2] = 2 - 0 = 2: swapping the last
  // two TensorFlow dimensions swaps the two innermost runtime ones.
  for (uint32_t i = 0; i < r; ++i) {
    // TensorFlow order: runtime dim k is TF dim r-1-k, so perm_rt[k] = r-1-perm_tf[r-1-k].
    perm[i] =
        tf_order ? r - 1 - static_cast<uint32_t>(raw[r - 1 - i]) : static_cast<uint32_t>(raw[i]);
  }
  // Dimensions from r on map to themselves, so callers can loop over all kMaxDims slots without
  // looking at the rank.
  for (uint32_t i = r; i < kMaxDims; ++i) perm[i] = i;
  *rank = r;
  return Status::Ok();
}

template <bool TfOrder>
Status CheckTranspose(NodeCall& call) {
  const TensorArg& x = call.inputs[0];
  const TensorArg& y = call.outputs[0];
  Status s = RequireSameWidth(x, y);
  uint32_t rank, perm[kMaxDims];
  // A width error is kept: the permutation is read only when the widths agree, and rank and perm
  // are used only after both steps succeed.
  if (s.ok()) s = ReadPermutation(call, TfOrder, &rank, perm);
  if (!s.ok()) return s;
  for (uint32_t i = 0; i < kMaxDims; ++i) {
    if (y.shape.dims[i] != x.shape.dims[perm[i]]) {
      return MakeError(crvStatusInvalidShape, "output shape " + y.shape.DebugString() +
                                                  " is not the input shape " +
                                                  x.shape.DebugString() + " permuted");
    }
  }
  return Status::Ok();
}

template <bool TfOrder>
Status InferTransposeShapes(NodeCall& call) {
  uint32_t rank, perm[kMaxDims];
  Status s = ReadPermutation(call, TfOrder, &rank, perm);
  if (!s.ok()) return s;
  // Starting from the output's own shape keeps its compiled rank. All sizes are then replaced, and
  // the rank is raised if the permutation covers more dimensions.
  Shape out = call.outputs[0].shape;
  for (uint32_t i = 0; i < kMaxDims; ++i) out.dims[i] = call.inputs[0].shape.dims[perm[i]];
  out.rank = std::max(out.rank, rank);
  call.outputs[0].shape = out;
  return Status::Ok();
}

template <bool TfOrder>
Status ExecuteTranspose(NodeCall& call) {
  const TensorArg& x = call.inputs[0];
  TensorArg& y = call.outputs[0];
  uint32_t rank, perm[kMaxDims];
  Status s = ReadPermutation(call, TfOrder, &rank, perm);
  if (!s.ok()) return s;
  uint64_t dense[kMaxDims], strides[kMaxDims];
  DenseStrides(x.shape, dense);
  for (uint32_t i = 0; i < kMaxDims; ++i) {
    if (y.shape.dims[i] != x.shape.dims[perm[i]]) {
      return MakeError(crvStatusInvalidShape, "output shape " + y.shape.DebugString() +
                                                  " is not the input shape " +
                                                  x.shape.DebugString() + " permuted");
    }
    // Output dimension i walks the input along perm[i], so it takes that dimension's stride. For x
    // {4, 3}, innermost first, with perm {1, 0}, y is {3, 4} and the strides are 4 and 1: the
    // first three outputs read elements 0, 4 and 8.
    strides[i] = dense[perm[i]];
  }
  return StridedCopy(ElementSize(y.type), x.data, x.NumElements(), 0, strides, y.shape, y.data);
}

// ---- shape_i32 ----------------------------------------------------------------------------------
Status CheckShapeI32(NodeCall& call) {
  Status s = RequireType(call.outputs[0], crvDataTypeInt32, "output", 0);
  // Only the count matters, because the execute step writes exactly five values in a row whatever
  // the output's rank.
  if (s.ok() && call.outputs[0].NumElements() != 5) {
    s = MakeError(crvStatusInvalidShape, "output shape " + call.outputs[0].shape.DebugString() +
                                             " does not hold 5 elements");
  }
  return s;
}

Status ExecuteShapeI32(NodeCall& call) {
  const Shape& x = call.inputs[0].shape;
  int32_t* out = call.outputs[0].As<int32_t>();
  // Sizes go out in runtime order, innermost first, padded with 1 up to five values: {4, 3, 2} is
  // written as 4, 3, 2, 1, 1. The data of x is not touched.
  for (uint32_t d = 0; d < 5; ++d) {
    out[d] = d < x.rank ? static_cast<int32_t>(x.dims[d]) : 1;
  }
  return Status::Ok();
}

// ---- concat and split ---------------------------------------------------------------------------
// From this many outer rows on, whole rows go to the workers; fewer rows are cut into pieces.
constexpr uint64_t kRowsPerWorkerSplit = 64;

Status ReadAxis(const NodeCall& call, uint32_t* axis) {
  // The -1 handed over lies outside the accepted range, so if it comes back the node is refused
  // and no default axis is assumed. The range test also comes before the narrowing to uint32_t,
  // where a negative axis would look large and positive.
  const int64_t a = ReadAxisRecord(call, -1);
  if (a < 0 || a >= static_cast<int64_t>(kMaxDims)) {
    return MakeError(crvStatusInvalidArgument, "axis " + std::to_string(a) + " out of range");
  }
  *axis = static_cast<uint32_t>(a);
  return Status::Ok();
}

// `whole` is split along `axis` into `parts`: same type, same extents elsewhere, extents along
// the axis summing to the whole's.
Status CheckParts(const TensorArg& whole, const TensorArg* parts, uint32_t n, uint32_t axis,
                  const char* part_name) {
  uint64_t sum = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const TensorArg& t = parts[i];
    // It is the widths that are compared, not the types: parts of another type with the same
    // element size are accepted, since the blocks are copied as bytes.
    if (ElementSize(t.type) == 0 || ElementSize(t.type) != ElementSize(whole.type)) {
      return MakeError(crvStatusUnsupportedShapeOrType,
                       std::string(part_name) + " " + std::to_string(i) + " has type " +
                           TypeName(t.type) + ", expected " + TypeName(whole.type));
    }
    // All kMaxDims slots are compared, not only those below the rank, because AroundAxis
    // multiplies over all of them as well.
    for (uint32_t d = 0; d < kMaxDims; ++d) {
      if (d != axis && t.shape.dims[d] != whole.shape.dims[d]) {
        return MakeError(crvStatusInvalidShape, std::string(part_name) + " " + std::to_string(i) +
                                                    " shape " + t.shape.DebugString() +
                                                    " does not fit " + whole.shape.DebugString() +
                                                    " along axis " + std::to_string(axis));
      }
    }
    sum += t.shape.dims[axis];
  }
  // With the other sizes equal, this makes the bytes of the parts add up to those of the whole,
  // and the block copies in ExecuteConcat and ExecuteSplit rely on it. Parts of 2, 0 and 3 fit a
  // size of 5.
  if (sum != whole.shape.dims[axis]) {
    return MakeError(crvStatusInvalidShape, std::string(part_name) + "s sum to " +
                                                std::to_string(sum) + " along axis " +
                                                std::to_string(axis) + ", expected " +
                                                std::to_string(whole.shape.dims[axis]));
  }
  return Status::Ok();
}

Status CheckConcat(NodeCall& call) {
  uint32_t axis;
  Status s = ReadAxis(call, &axis);
  if (!s.ok()) return s;
  if (call.inputs.empty()) {
    if (call.outputs[0].NumElements() != 0) {
      return MakeError(crvStatusInvalidArgument, "concat without inputs into a non-empty output");
    }
    return Status::Ok();
  }
  return CheckParts(call.outputs[0], call.inputs.items, call.inputs.size(), axis, "input");
}

Status InferConcatShapes(NodeCall& call) {
  uint32_t axis;
  Status s = ReadAxis(call, &axis);
  // With no inputs s is still Ok here, so the output simply keeps its compiled shape.
  if (!s.ok() || call.inputs.empty()) return s;
  Shape out = call.inputs[0].shape;
  // The first input only supplies the other sizes. Its extent along the axis is cleared because
  // the loop adds every input, the first included.
  out.dims[axis] = 0;
  for (const TensorArg& t : call.inputs) {
    out.dims[axis] += t.shape.dims[axis];
    out.rank = std::max(out.rank, t.shape.rank);
  }
  // The axis may lie beyond the inputs' rank: joining rank 2 inputs along axis 2 gives an output
  // of rank 3, where each input counts as size 1.
  out.rank = std::max({out.rank, axis + 1, call.outputs[0].shape.rank});
  call.outputs[0].shape = out;
  return Status::Ok();
}

// Element counts below and above the axis of `s`.
void AroundAxis(const Shape& s, uint32_t axis, uint64_t* inner, uint64_t* outer) {
  *inner = 1;
  *outer = 1;
  // For sizes {4, 3, 2} and axis 1, inner is 4 and outer is 2. Elements below the axis stay
  // contiguous, so inner times the axis size is one block, and outer is the number of such blocks.
  for (uint32_t d = 0; d < axis; ++d) *inner *= s.dims[d];
  for (uint32_t d = axis + 1; d < kMaxDims; ++d) *outer *= s.dims[d];
}

Status ExecuteConcat(NodeCall& call) {
  uint32_t axis;
  Status s = ReadAxis(call, &axis);
  // The copy below has no bounds test of its own, so block sizes are trusted only after this check
  // against the shapes of the moment.
  if (s.ok()) s = CheckParts(call.outputs[0], call.inputs.items, call.inputs.size(), axis, "input");
  if (!s.ok()) return s;
  TensorArg& y = call.outputs[0];
  const uint64_t esize = ElementSize(y.type);
  uint64_t inner, outer;
  AroundAxis(y.shape, axis, &inner, &outer);
  uint8_t* out = static_cast<uint8_t*>(y.data);
  const uint64_t row = y.shape.dims[axis] * inner * esize;  // output bytes per outer index
  // Each outer index is one row of contiguous blocks, one per input.
  auto copy_rows = [&](uint64_t first, uint64_t last) {
    // Source and destination follow from o alone and no cursor is carried between rows, so ranges
    // can run in any order and write separate bytes. With axis sizes 2 and 3, inner 4 and 4-byte
    // elements, the blocks are 32 and 48 bytes and the row 80: row 1 starts at output byte 80 and
    // reads from byte 32 of the first input and byte 48 of the second.
    for (uint64_t o = first; o < last; ++o) {
      uint8_t* dst = out + o * row;
      for (const TensorArg& t : call.inputs) {
        const uint64_t block = t.shape.dims[axis] * inner * esize;
        if (block == 0) continue;
        std::memcpy(dst, static_cast<const uint8_t*>(t.data) + o * block, block);
        dst += block;
      }
    }
  };
  if (outer >= kRowsPerWorkerSplit) {
    ParallelFor(outer, static_cast<double>(row) / 8, copy_rows);
    return Status::Ok();
  }
  // A few long rows: their blocks are cut into pieces for the workers.
  std::vector<CopyRun> runs;
  // Fewer than kRowsPerWorkerSplit rows get here, so the list holds at most 63 runs per input.
  for (uint64_t o = 0; o < outer; ++o) {
    uint8_t* dst = out + o * row;
    for (const TensorArg& t : call.inputs) {
      const uint64_t block = t.shape.dims[axis] * inner * esize;
      runs.push_back({dst, static_cast<const uint8_t*>(t.data) + o * block, block});
      dst += block;
    }
  }
  ParallelCopy(runs);
  return Status::Ok();
}

// The split's axis and how its parts are sized (crvSplitParams::sizing).
Status ReadSplit(const NodeCall& call, uint32_t* axis, int32_t* sizing) {
  *sizing = crvSplitAsCompiled;
  // Without this record the node has only an axis, read the same way as for concat, and the sizing
  // stays crvSplitAsCompiled.
  if (const auto* p = call.RecordAs<crvSplitParams>()) {
    if (p->axis >= kMaxDims) {
      return MakeError(crvStatusInvalidArgument,
                       "axis " + std::to_string(p->axis) + " out of range");
    }
    *axis = p->axis;
    *sizing = p->sizing;
    return Status::Ok();
  }
  return ReadAxis(call, axis);
}

Status CheckSplit(NodeCall& call) {
  uint32_t axis;
  int32_t sizing;
  Status s = ReadSplit(call, &axis, &sizing);
  if (!s.ok()) return s;
  return CheckParts(call.inputs[0], call.outputs.items, call.outputs.size(), axis, "output");
}

// Outputs take the input's extents except along the axis, where each keeps its compiled extent
// or takes the share the record's sizing gives it.
Status InferSplitShapes(NodeCall& call) {
  uint32_t axis;
  int32_t sizing;
  Status s = ReadSplit(call, &axis, &sizing);
  if (!s.ok()) return s;
  const uint64_t whole = call.inputs[0].shape.dims[axis];
  const uint64_t parts = call.outputs.size();
  // SplitKernel asks for at least one output, which keeps the divisor from being 0. Sizes are not
  // rounded: 10 into 5 parts gives 2 each, while 10 into 4 parts is refused.
  if (sizing == crvSplitEqualParts && whole % parts != 0) {
    return MakeError(crvStatusInvalidShape, std::to_string(parts) + " equal parts of " +
                                                call.inputs[0].shape.DebugString());
  }
  // A sizing of 0 or more is the index of the part that takes what the others leave. For a whole
  // of 10, sizing 1 and compiled extents 3 and 4 for parts 0 and 2, `others` is 7 and part 1 gets
  // 3.
  uint64_t others = 0;
  for (uint32_t j = 0; j < parts; ++j) {
    if (static_cast<int64_t>(j) != sizing) others += call.outputs[j].shape.dims[axis];
  }
  // This must precede the subtraction below: with `others` above the whole, the unsigned result
  // would wrap to a huge extent.
  if (sizing >= 0 && (static_cast<uint64_t>(sizing) >= parts || others > whole)) {
    return MakeError(crvStatusInvalidShape, "part " + std::to_string(sizing) + " of the rest of " +
                                                call.inputs[0].shape.DebugString());
  }
  // `others` is summed beforehand because this loop overwrites the compiled extents it comes from.
  // Compiled extents that do not add up to the whole pass through here and are refused by
  // CheckSplit.
  for (uint32_t j = 0; j < parts; ++j) {
    TensorArg& t = call.outputs[j];
    Shape out = call.inputs[0].shape;
    out.dims[axis] = sizing == crvSplitEqualParts        ? whole / parts
                     : static_cast<int64_t>(j) == sizing ? whole - others
                                                         : t.shape.dims[axis];
    out.rank = std::max(out.rank, t.shape.rank);
    t.shape = out;
  }
  return Status::Ok();
}

Status ExecuteSplit(NodeCall& call) {
  uint32_t axis;
  int32_t sizing;
  Status s = ReadSplit(call, &axis, &sizing);
  if (s.ok())
    s = CheckParts(call.inputs[0], call.outputs.items, call.outputs.size(), axis, "output");
  if (!s.ok()) return s;
  const TensorArg& x = call.inputs[0];
  const uint64_t esize = ElementSize(x.type);
  uint64_t inner, outer;
  AroundAxis(x.shape, axis, &inner, &outer);
  const uint8_t* in = static_cast<const uint8_t*>(x.data);
  // `in` runs once through x from front to back, so the order of the two loops is fixed: outer
  // index first, then part. With axis parts of 2 and 3 and inner 1, elements 0-1 go to part 0, 2-4
  // to part 1, and 5-6 to part 0 again at its elements 2-3.
  for (uint64_t o = 0; o < outer; ++o) {
    for (TensorArg& t : call.outputs) {
      const uint64_t block = t.shape.dims[axis] * inner * esize;
      if (block == 0) continue;
      std::memcpy(static_cast<uint8_t*>(t.data) + o * block, in, block);
      in += block;
    }
  }
  return Status::Ok();
}

template <uint32_t MaxRank>
KernelDef MakeBroadcast() {
  KernelDef def;
  def.data_types = kAllByteTypes;
  def.min_inputs = 1;
  def.max_inputs = 2;
  def.check = CheckBroadcast<MaxRank>;
  def.infer_shapes = InferReshapeShapes;  // the SHAPE input gives the output's shape
  def.execute = ExecuteBroadcast;
  return def;
}

// All three steps must be built with the same TfOrder. Otherwise the shape inferred and the order
// in which elements are read would follow different permutations.
template <bool TfOrder>
KernelDef MakeTranspose(std::vector<uint32_t> record_sizes) {
  KernelDef def;
  def.data_types = kAllByteTypes;
  def.min_inputs = def.max_inputs = 1;
  def.record_sizes = std::move(record_sizes);
  def.check = CheckTranspose<TfOrder>;
  def.infer_shapes = InferTransposeShapes<TfOrder>;
  def.execute = ExecuteTranspose<TfOrder>;
  return def;
}

}  // namespace

KernelDef ReshapeKernel() {
  KernelDef def;
  def.data_types = kAllByteTypes;
  def.min_inputs = 1;
  def.max_inputs = 2;
  def.check = CheckReshape;
  def.infer_shapes = InferReshapeShapes;
  def.execute = ExecuteReshape;
  // The output may share input 0's buffer; ExecuteReshape then finds equal pointers and returns
  // without copying.
  def.in_place_input = 0;
  def.in_place_relabels = true;
  return def;
}

// ---- expand_dims: a dimension of size 1 inserted at the record's runtime position ------------
namespace {

// The input's shape with a 1 inserted at runtime position `at`; false when `at` is beyond the
// input's rank or the result would have too many dimensions.
bool ExpandedShape(const Shape& in, uint32_t at, Shape* out) {
  // A position equal to the rank is allowed and adds a new outermost dimension: {4, 3} becomes {4,
  // 1, 3} for position 1 and {4, 3, 1} for position 2. The test also keeps the loop in bounds, as
  // exactly one of its rank + 1 turns writes the 1 and j never passes the last input size.
  if (at > in.rank || in.rank + 1 > kMaxDims) return false;
  uint64_t sizes[kMaxDims];
  for (uint32_t i = 0, j = 0; i <= in.rank; ++i) sizes[i] = i == at ? 1 : in.dims[j++];
  *out = Shape(sizes, in.rank + 1);
  return true;
}

Status CheckExpandDims(NodeCall& call) {
  Status s = RequireSameWidth(call.inputs[0], call.outputs[0]);
  if (!s.ok()) return s;
  const uint32_t at = *call.RecordAs<uint32_t>();
  Shape expected;
  if (!ExpandedShape(call.inputs[0].shape, at, &expected) ||
      call.outputs[0].NumElements() != call.inputs[0].NumElements()) {
    return MakeError(crvStatusInvalidArgument, "expand_dims at " + std::to_string(at) + " of " +
                                                   call.inputs[0].shape.DebugString() + " into " +
                                                   call.outputs[0].shape.DebugString());
  }
  return Status::Ok();
}

Status InferExpandDimsShapes(NodeCall& call) {
  Shape expanded;
  if (!ExpandedShape(call.inputs[0].shape, *call.RecordAs<uint32_t>(), &expanded)) {
    return MakeError(crvStatusInvalidArgument, "expand_dims position beyond the input's rank");
  }
  // The compiled shape is replaced outright, rank included, since input and position settle both.
  call.outputs[0].shape = expanded;
  return Status::Ok();
}

Status ExecuteExpandDims(NodeCall& call) { return ExecuteReshape(call); }

// ---- squeeze: the input's elements with its dimensions of size 1 dropped ------------------------
// The input's sizes other than 1, innermost first.
std::vector<uint64_t> NonUnitDims(const Shape& s) {
  std::vector<uint64_t> dims;
  for (uint32_t d = 0; d < s.rank; ++d) {
    // A size of 0 is kept, so an empty tensor does not pass for a scalar. {4, 1, 3, 1} gives {4,
    // 3}.
    if (s.dims[d] != 1) dims.push_back(s.dims[d]);
  }
  return dims;
}

Status CheckSqueeze(NodeCall& call) {
  Status s = RequireSameWidth(call.inputs[0], call.outputs[0]);
  if (!s.ok()) return s;
  // The sizes must agree in value and order, which is stricter than an equal element count: {2, 6}
  // does not squeeze into {3, 4}, though both hold 12. Sizes of 1 left in the output do no harm,
  // as they are dropped on both sides.
  if (NonUnitDims(call.inputs[0].shape) != NonUnitDims(call.outputs[0].shape)) {
    return MakeError(crvStatusInvalidShape, "cannot squeeze " +
                                                call.inputs[0].shape.DebugString() + " into " +
                                                call.outputs[0].shape.DebugString());
  }
  return Status::Ok();
}

// The output keeps its compiled rank (a size that became 1 at launch stays a dimension), or
// takes more when the launch's input has more sizes other than 1.
Status InferSqueezeShapes(NodeCall& call) {
  const std::vector<uint64_t> dims = NonUnitDims(call.inputs[0].shape);
  const uint32_t rank =
      std::max<uint32_t>(call.outputs[0].shape.rank, static_cast<uint32_t>(dims.size()));
  uint64_t sizes[kMaxDims];
  // The sizes other than 1 fill the inner positions and the 1s go outermost, whichever dimension
  // became 1. An input of {1, 1, 3} with compiled rank 2 gives {3, 1}; {4, 3, 2} raises that rank
  // to 3.
  for (uint32_t d = 0; d < rank; ++d) sizes[d] = d < dims.size() ? dims[d] : 1;
  call.outputs[0].shape = Shape(sizes, rank);
  return Status::Ok();
}

// ---- size_i32: the input's element count as an int32 scalar -------------------------------------
Status CheckSizeI32(NodeCall& call) {
  if (call.outputs[0].type != crvDataTypeInt32 || call.outputs[0].NumElements() != 1) {
    return MakeError(crvStatusUnsupportedShapeOrType, "size_i32 writes one int32 element");
  }
  return Status::Ok();
}

Status ExecuteSizeI32(NodeCall& call) {
  const uint64_t n = call.inputs[0].NumElements();
  // The largest count that can be written is 2147483647. The test precedes the cast, which would
  // not preserve a larger one.
  if (n > static_cast<uint64_t>(INT32_MAX)) {
    return MakeError(crvStatusInvalidArgument, "element count beyond int32");
  }
  *call.outputs[0].As<int32_t>() = static_cast<int32_t>(n);
  return Status::Ok();
}

}  // namespace

KernelDef ExpandDimsKernel() {
  KernelDef def;
  def.data_types = kAllByteTypes;
  def.min_inputs = def.max_inputs = 1;
  def.record_sizes = {sizeof(uint32_t)};
  def.check = CheckExpandDims;
  def.infer_shapes = InferExpandDimsShapes;
  def.execute = ExecuteExpandDims;
  def.in_place_input = 0;
  def.in_place_relabels = true;
  return def;
}

KernelDef SqueezeKernel() {
  KernelDef def;
  def.data_types = kAllByteTypes;
  def.min_inputs = def.max_inputs = 1;
  def.check = CheckSqueeze;
  def.infer_shapes = InferSqueezeShapes;
  // CheckSqueeze demands equal sizes apart from the 1s, so the element counts that ExecuteReshape
  // compares are equal as well.
  def.execute = ExecuteReshape;
  def.in_place_input = 0;
  def.in_place_relabels = true;
  return def;
}

KernelDef SizeI32Kernel() {
  KernelDef def;
  def.data_types = kAllByteTypes;
  def.min_inputs = def.max_inputs = 1;
  def.check = CheckSizeI32;
  def.infer_shapes = KeepOutputShapes;
  def.execute = ExecuteSizeI32;
  return def;
}

KernelDef BroadcastKernel() { return MakeBroadcast<5>(); }
KernelDef BroadcastNdKernel() { return MakeBroadcast<kMaxDims>(); }

KernelDef SliceKernel() {
  KernelDef def;
  def.data_types = kAllByteTypes;
  def.min_inputs = 1;
  def.max_inputs = 4;
  // Bit i stands for input i: bits 1 to 3 are set and bit 0 is clear, so x itself is required.
  def.optional_inputs = 0b1110;  // SHAPE(y), STEPS, STARTS
  def.record_sizes = {sizeof(crvSliceParamsNDims), sizeof(crvStridedSliceParams)};
  def.check = CheckSlice;
  def.infer_shapes = InferSliceShapes;
  def.execute = ExecuteSlice;
  return def;
}

KernelDef TransposeKernel() {
  // Entries of both records are taken as runtime dimensions already, innermost first.
  return MakeTranspose<false>({sizeof(crvTransposeParams), sizeof(crvTransposeParamsNDims)});
}

KernelDef TransposeTfOrderKernel() {
  // crvTransposeParams is accepted by both transpose kernels, but the same entries mean TensorFlow
  // dimensions here, so a record cannot be moved from one kernel to the other unchanged.
  return MakeTranspose<true>({sizeof(crvTransposeParams), sizeof(ns_TransposeKernel::Params)});
}

KernelDef ShapeI32Kernel() {
  KernelDef def;
  def.data_types = crvDataTypeInt32;
  def.min_inputs = def.max_inputs = 1;
  def.check = CheckShapeI32;
  def.infer_shapes = KeepOutputShapes;
  def.execute = ExecuteShapeI32;
  return def;
}

KernelDef ConcatKernel() {
  KernelDef def;
  def.data_types = kAllByteTypes;
  // A concat may have no inputs at all, which is why CheckConcat and InferConcatShapes test for an
  // empty list before they touch input 0.
  def.min_inputs = 0;
  def.max_inputs = kUnbounded;
  def.record_sizes = {4};
  def.check = CheckConcat;
  def.infer_shapes = InferConcatShapes;
  def.execute = ExecuteConcat;
  return def;
}

KernelDef SplitKernel() {
  KernelDef def;
  def.data_types = kAllByteTypes;
  def.min_inputs = def.max_inputs = 1;
  def.min_outputs = 1;
  def.max_outputs = kUnbounded;
  // ReadSplit accepts either form: a bare axis, or crvSplitParams, which adds the sizing rule.
  def.record_sizes = {4, sizeof(crvSplitParams)};
  def.check = CheckSplit;
  def.infer_shapes = InferSplitShapes;
  def.execute = ExecuteSplit;
  return def;
}

}  // namespace kernels
}  // namespace kvusim
