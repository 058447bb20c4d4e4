// "bincount_"+sfx: counts of int32 values in [0, bins), or sums of their weights, as a vector of
// the suffix's type (float32 or int32). ns_BinCountKernel::Params says which inputs the node
// has: the bin count comes from the output (static forms, whose one-element size input must
// agree) or from a shape tensor [bins] (dynamic forms). Values at or above bins are ignored,
// as TensorFlow ignores them; negative values are ignored and counted as out of range.
#include <string>
#include <vector>

#include "builtin_kernels.h"
#include "corvane/selection_params.h"
#include "kernel_util.h"

namespace kvusim {
namespace kernels {
namespace {

// Used both for registration and for checking the output, so the two cannot drift apart.
constexpr uint32_t kCountTypes = crvDataTypeFloat32 | crvDataTypeInt32;

// The inputs of one call by role. The pointers borrow from call.inputs and last no longer than the
// call. After a successful PlanBinCount exactly one of size and shape is set, and null weights
// mean that each value counts as 1.
struct BinCountPlan {
  const TensorArg* weights = nullptr;
  const TensorArg* size = nullptr;   // static forms
  const TensorArg* shape = nullptr;  // dynamic forms
};

// Sorts the inputs into roles by the record's mode and checks them against each other. Check,
// infer and execute all go through here, so they agree on which input is which.
Status PlanBinCount(const NodeCall& call, BinCountPlan* p) {
  const auto* r = call.RecordAs<ns_BinCountKernel::Params>();
  if (r == nullptr) return MakeError(crvStatusInvalidArgument, call.Describe() + ": no record");
  const uint32_t count = call.inputs.size();
  const char* form = nullptr;  // the inputs the mode takes
  switch (r->mode) {
    case 1:
      form = "(values, size)";
      break;
    case 3:
      form = "(values, size, weights)";
      break;
    case 4:
      form = "(values, bins shape)";
      break;
    case 6:
      form = "(values, weights, bins shape)";
      break;
    default:
      return MakeError(
          crvStatusInvalidArgument,
          call.Describe() + ": unknown mode " + std::to_string(r->mode) + " (known: 1, 3, 4, 6)");
  }
  const uint32_t wanted = r->mode == 1 || r->mode == 4 ? 2u : 3u;
  // Must come before any input is indexed: the code below relies on the mode's exact input count.
  if (count != wanted) {
    return MakeError(crvStatusInvalidArgument, call.Describe() + ": mode " +
                                                   std::to_string(r->mode) + " takes " +
                                                   std::to_string(wanted) + " inputs " + form +
                                                   ", got " + std::to_string(count));
  }
  // Weights change places: they follow the size in mode 3 but come before the bins shape in mode
  // 6. The shape is always last, at index 1 for mode 4 and index 2 for mode 6.
  if (r->mode == 1 || r->mode == 3) {
    p->size = &call.inputs[1];
    if (r->mode == 3) p->weights = &call.inputs[2];
  } else {
    p->shape = &call.inputs[count - 1];
    if (r->mode == 6) p->weights = &call.inputs[1];
  }
  Status s = RequireType(call.inputs[0], crvDataTypeInt32, "input", 0);
  if (!s.ok()) return s;
  if (p->size != nullptr) {
    s = RequireType(*p->size, crvDataTypeInt32, "input", 1);
    if (!s.ok()) return s;
    if (p->size->NumElements() != 1) {
      return MakeError(crvStatusInvalidShape, call.Describe() + ": size " +
                                                  p->size->shape.DebugString());
    }
  }
  // The bin count is this tensor's single extent, not a value stored in it.
  if (p->shape != nullptr && (p->shape->kind != SHAPE_TENSOR || p->shape->shape.rank != 1)) {
    return MakeError(crvStatusInvalidShape, call.Describe() + ": bins shape tensor expected");
  }
  // Weights are added to the bins without conversion, so they must have the output's type. Only
  // element counts are compared: six weights in a row fit values of shape [2,3].
  if (p->weights != nullptr) {
    if (p->weights->type != call.outputs[0].type) {
      return MakeError(crvStatusUnsupportedShapeOrType,
                       call.Describe() + ": weights of type " + TypeName(p->weights->type));
    }
    if (p->weights->NumElements() != call.inputs[0].NumElements()) {
      return MakeError(crvStatusInvalidShape, call.Describe() + ": weights " +
                                                  p->weights->shape.DebugString() + " for " +
                                                  call.inputs[0].shape.DebugString());
    }
  }
  return Status::Ok();
}

Status CheckBinCount(NodeCall& call) {
  BinCountPlan p;
  Status s = PlanBinCount(call, &p);
  if (!s.ok()) return s;
  const TensorArg& y = call.outputs[0];
  s = RequireType(y, kCountTypes, "output", 0);
  if (!s.ok()) return s;
  // Both count types passed the test above; this one ties the output to the type the node's name
  // promises.
  if (y.type != call.suffix_type) {
    return MakeError(crvStatusUnsupportedShapeOrType, call.Describe() + ": output " +
                                                          TypeName(y.type) + " for its suffix");
  }
  if (y.shape.rank > 1) {
    return MakeError(crvStatusInvalidShape, call.Describe() + ": counts " +
                                                y.shape.DebugString() + " are no vector");
  }
  return Status::Ok();
}

// Only the dynamic forms set the output's shape; the static forms keep the one they were declared
// with.
Status InferBinCount(NodeCall& call) {
  BinCountPlan p;
  Status s = PlanBinCount(call, &p);
  if (s.ok() && p.shape != nullptr) call.outputs[0].shape = Shape::Of({p.shape->shape.dims[0]});
  return s;
}

// Clears the bins, then makes one pass over the values. With size 3, the values {0, 2, 2, 5, -1}
// give bins {1, 0, 2}: 5 is dropped silently and -1 raises *negative by one. That counter is added
// to, never reset here.
template <typename T>
void Count(const int32_t* values, uint64_t n, const T* weights, T* bins, uint64_t size,
           uint64_t* negative) {
  for (uint64_t i = 0; i < size; ++i) bins[i] = T(0);
  for (uint64_t i = 0; i < n; ++i) {
    const int32_t v = values[i];
    // Tested before the cast below, which would turn a negative value into a huge one and drop it
    // uncounted.
    if (v < 0) {
      ++*negative;
    } else if (static_cast<uint64_t>(v) < size) {
      bins[v] += weights != nullptr ? weights[i] : T(1);
    }
  }
}

Status ExecuteBinCount(NodeCall& call) {
  Status s = CheckBinCount(call);
  if (!s.ok()) return s;
  BinCountPlan p;
  // The status can be ignored, as CheckBinCount has just run the same plan successfully.
  PlanBinCount(call, &p);
  TensorArg& y = call.outputs[0];
  const uint64_t bins = y.NumElements();
  // The size's value is first read here; the check looks only at its type and element count. A
  // negative size becomes a huge unsigned number, so it cannot match and is refused.
  if (p.size != nullptr && static_cast<uint64_t>(*p.size->As<const int32_t>()) != bins) {
    return MakeError(crvStatusInvalidShape,
                     call.Describe() + ": size " + std::to_string(*p.size->As<const int32_t>()) +
                         " for " + std::to_string(bins) + " counts");
  }
  const int32_t* values = call.inputs[0].As<const int32_t>();
  const uint64_t n = call.inputs[0].NumElements();
  // The check lets only float32 and int32 through, so the other branch is int32.
  if (y.type == crvDataTypeFloat32) {
    Count<float>(values, n, p.weights ? p.weights->As<const float>() : nullptr, y.As<float>(),
                 bins, &call.out_of_range_indices);
  } else {
    Count<int32_t>(values, n, p.weights ? p.weights->As<const int32_t>() : nullptr,
                   y.As<int32_t>(), bins, &call.out_of_range_indices);
  }
  return Status::Ok();
}

}  // namespace

KernelDef BinCountKernel() {
  KernelDef def;
  def.data_types = kCountTypes;
  // These bounds span all modes; PlanBinCount enforces the exact count for each.
  def.min_inputs = 2;
  def.max_inputs = 3;
  def.record_sizes = {sizeof(ns_BinCountKernel::Params)};
  def.check = CheckBinCount;
  def.infer_shapes = InferBinCount;
  def.execute = ExecuteBinCount;
  return def;
}

}  // namespace kernels
}  // namespace kvusim
