// The helper library's graph builders: binary and add-N nodes, unary nodes, casts, fills and
// copies. Each adds nodes of the runtime's kernel library through graph::add_node; records the
// nodes need are stored in the build context so their addresses live as long as the build.
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "corvane/node_params.h"
#include "corvane_helpers/binary_and_n_node_builder.h"
#include "corvane_helpers/cast_node_builder.h"
#include "corvane_helpers/fill_and_copy_nodes.h"
#include "corvane_helpers/graph_builder/graph_build_context.h"
#include "corvane_helpers/unary_node_builder.h"
#include "graph_builders_internal.h"

namespace corvane_helpers {
namespace graph_builder {
namespace {

// stem + the suffix of `type`, or the suffix lookup's error.
corvane_error_v<std::string> SuffixedName(const char* stem, crvDataType type) {
  corvane_error_v<std::string> sfx = graph::name_suffix_from_type(type);
  if (!sfx.ok()) return sfx.error();
  return std::string(stem) + *sfx;
}

// A new tensor in `ctx` with `like`'s maximum shape (static) and type `type`.
corvane_error_v<std::reference_wrapper<tensor>> CreateLike(graph_build_context& ctx,
                                                           const tensor& like, crvDataType type,
                                                           bool persistent,
                                                           const std::string& name_suffix,
                                                           uint32_t output_index) {
  tensor_builder_base desc(like.shape().max, type);
  desc.persistent_ = persistent;
  desc.name_suffix_ = name_suffix;
  if (output_index != ~0u) {
    desc.is_output_ = true;
    desc.output_index_ = output_index;
  }
  return ctx.create_tensor(desc);
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Binary and add-N
// ------------------------------------------------------------------------------------------------
namespace binary_and_n_node_builder {

const char* raw_name_from_op_type(op_type type) {
  // Indexed by op type; 7 (real division) shares 1's kernel, 15 is the equality of not-equal.
  static const char* const kStems[] = {
      "add_",                // 0
      "div_",                // 1
      "sub_",                // 2
      "mult_",               // 3
      "max_fwd_",            // 4
      "min_fwd_",            // 5
      "nextafter_fwd_",      // 6
      "div_",                // 7
      "div_no_nan_fwd_",     // 8
      "pow_fwd_",            // 9
      "greater_fwd_",        // 10
      "greater_equal_fwd_",  // 11
      "less_fwd_",           // 12
      "less_equal_fwd_",     // 13
      "equal_fwd_",          // 14
      "equal_fwd_",          // 15
      "floor_mod_fwd_",      // 16
      "and_fwd_",            // 17
      "or_fwd_",             // 18
      "bitwise_and_fwd_",    // 19
      "bitwise_or_fwd_",     // 20
      "bitwise_xor_fwd_",    // 21
      "softplus_bwd_",       // 22
      "softsign_bwd_",       // 23
  };

  const uint32_t index = static_cast<uint32_t>(type);
  return index < sizeof(kStems) / sizeof(kStems[0]) ? kStems[index] : nullptr;
}

corvane_error_v<std::string> name_from_op_type(op_type type) {
  const char* stem = raw_name_from_op_type(type);
  if (stem == nullptr) {
    return make_error("Unknown binary op type " + std::to_string(static_cast<uint32_t>(type)),
                      crvStatusInvalidArgument);
  }
  return std::string(stem);
}

absl::optional<corvane_error> add_binary_to_graph(op_type type, graph& g,
                                                  std::pair<tensor&, tensor&> inputs, tensor& out) {
  corvane_error_v<std::string> stem = name_from_op_type(type);
  if (!stem.ok()) return stem.error();
  return g.add_node({inputs.first.get_handle(), inputs.second.get_handle()}, {out.get_handle()},
                    nullptr, 0, SuffixedName(stem->c_str(), inputs.first.data_type()), nullptr);
}

absl::optional<corvane_error> prepare_immediate_tensors(graph_build_context& ctx, int count,
                                                        tensor& pattern) {
  for (int i = 0; i < count; ++i) {
    auto t = CreateLike(ctx, pattern, pattern.data_type(), false, std::string(), ~0u);
    if (!t.ok()) return t.error();
  }
  return absl::nullopt;
}

absl::optional<corvane_error> add_n_to_graph(
    op_type type, graph& g, const std::vector<std::reference_wrapper<tensor>>& inputs, tensor& out,
    const std::vector<std::reference_wrapper<tensor>>& intermediates) {
  const size_t n = inputs.size();
  if (n == 0) return make_error("add_n_to_graph without inputs", crvStatusInvalidArgument);
  if (n == 1) {
    tensor& in = inputs[0].get();
    if (in.data_type() == out.data_type()) {
      return g.add_node({in.get_handle()}, {out.get_handle()}, nullptr, 0, std::string("identity"),
                        nullptr);
    }
    // The sum of one tensor in another type (an int32 input of an int64 sum) is a cast.
    auto from = cast_node_builder::RuntimeTypeToCastType(in.data_type());
    auto to = cast_node_builder::RuntimeTypeToCastType(out.data_type());
    if (!from || !to) {
      return make_error("add_n_to_graph: no cast from data type " + std::to_string(in.data_type()) +
                            " to " + std::to_string(out.data_type()),
                        crvStatusUnsupported);
    }
    return internal::AddCastNode(g, nullptr, {*from, *to}, in, out, absl::nullopt, nullptr);
  }
  if (intermediates.size() < n - 2) {
    return make_error("add_n_to_graph: " + std::to_string(n) + " inputs need " +
                          std::to_string(n - 2) + " intermediate tensors, got " +
                          std::to_string(intermediates.size()),
                      crvStatusInvalidArgument);
  }
  // acc_1 = in_0 op in_1; acc_k = acc_{k-1} op in_k; the last one is written into out.
  tensor* acc = &inputs[0].get();
  for (size_t k = 1; k < n; ++k) {
    tensor& target = k + 1 == n ? out : intermediates[intermediates.size() - k].get();
    if (auto error = add_binary_to_graph(type, g, {*acc, inputs[k].get()}, target)) return error;
    acc = &target;
  }
  return absl::nullopt;
}

}  // namespace binary_and_n_node_builder

// ------------------------------------------------------------------------------------------------
// Unary
// ------------------------------------------------------------------------------------------------
namespace unary_node_builder {

const char* raw_name_from_op_type(op_type type) {
  static const char* const kStems[] = {
      "abs_fwd_",        "acos_fwd_",  "acosh_fwd_", "asin_fwd_",     "asinh_fwd_",
      "atan_fwd_",       "atanh_fwd_", "ceil_fwd_",  "cos_fwd_",      "cosh_fwd_",
      "erf_fwd_",        "exp_fwd_",   "expm1_fwd_", "floor_fwd_",    "reciprocal_fwd_",
      "invert_fwd_",     "log_fwd_",   "log1p_fwd_", "neg_fwd_",      "not_fwd_",
      "reciprocal_fwd_", "round_fwd_", "rsqrt_fwd_", "relu6_fwd_",    "sigmoid_fwd_",
      "sign_fwd_",       "sin_fwd_",   "sinh_fwd_",  "softplus_fwd_", "softsign_fwd_",
      "sqrt_fwd_",       "tan_fwd_",   "tanh_fwd_",
  };
  const uint32_t index = static_cast<uint32_t>(type);
  return index < sizeof(kStems) / sizeof(kStems[0]) ? kStems[index] : nullptr;
}

absl::optional<corvane_error> add_to_graph(graph& g, graph_build_context& ctx, op_type type,
                                           s_tensors_t& tensors) {
  const char* stem = raw_name_from_op_type(type);
  if (stem == nullptr) {
    return make_error("Unknown unary op type " + std::to_string(static_cast<uint32_t>(type)),
                      crvStatusInvalidArgument);
  }
  tensor& in = tensors.in.get().input.get();
  tensor& out = tensors.out.get();
  return g.add_node({in.get_handle()}, {out.get_handle()}, nullptr, 0,
                    SuffixedName(stem, in.data_type()), nullptr);
}

}  // namespace unary_node_builder

// ------------------------------------------------------------------------------------------------
// Casts
// ------------------------------------------------------------------------------------------------
namespace cast_node_builder {
namespace {

// TensorFlow's DataType values (types.proto), for the ten types that have a cast type.
constexpr int kDtFloat = 1, kDtInt32 = 3, kDtUint8 = 4, kDtInt16 = 5, kDtInt8 = 6, kDtInt64 = 9,
              kDtBool = 10, kDtBfloat16 = 14, kDtUint16 = 17, kDtUint32 = 22, kDtUint64 = 23;

struct CastTypeInfo {
  CastType cast;
  crvDataType runtime;
  int tf;
};

constexpr CastTypeInfo kCastTypes[] = {
    {F32, crvDataTypeFloat32, kDtFloat}, {BF16, crvDataTypeBf16, kDtBfloat16},
    {I8, crvDataTypeInt8, kDtInt8},      {I16, crvDataTypeInt16, kDtInt16},
    {I32, crvDataTypeInt32, kDtInt32},   {I64, crvDataTypeInt64, kDtInt64},
    {U8, crvDataTypeUint8, kDtUint8},    {U16, crvDataTypeUint16, kDtUint16},
    {U32, crvDataTypeUint32, kDtUint32}, {U64, crvDataTypeUint64, kDtUint64},
};

const CastTypeInfo* FindCast(CastType type) {
  for (const CastTypeInfo& c : kCastTypes) {
    if (c.cast == type) return &c;
  }
  return nullptr;
}

}  // namespace

absl::optional<CastType> DataTypeToCastType(tensorflow::DataType type) {
  const int tf = static_cast<int>(type);
  if (tf == kDtBool) return I8;
  for (const CastTypeInfo& c : kCastTypes) {
    if (c.tf == tf) return c.cast;
  }
  return absl::nullopt;
}

corvane_error_v<tensorflow::DataType> CastTypeToDataType(CastType type) {
  const CastTypeInfo* c = FindCast(type);
  if (c == nullptr) {
    return make_error("Unknown cast type " + std::to_string(static_cast<int>(type)),
                      crvStatusUnsupported);
  }
  return static_cast<tensorflow::DataType>(c->tf);
}

crvDataType CastTypeToRuntimeType(CastType type) {
  const CastTypeInfo* c = FindCast(type);
  return c == nullptr ? crvDataTypeInvalid : c->runtime;
}

absl::optional<CastType> RuntimeTypeToCastType(crvDataType type) {
  for (const CastTypeInfo& c : kCastTypes) {
    if (c.runtime == type) return c.cast;
  }
  return absl::nullopt;
}

absl::optional<corvane_error> add_to_graph(graph& g, graph_build_context& ctx, CastTypes types,
                                           tensor& src, tensor& dst,
                                           absl::optional<RoundingMode> rounding) {
  return internal::AddCastNode(g, &ctx, types, src, dst, rounding, nullptr);
}

corvane_error_v<std::reference_wrapper<tensor>> add_cast_ops(
    graph& g, graph_build_context& ctx, CastTypes types, CastIoType io, tensor& t, bool persistent,
    const std::vector<std::string>& names, uint32_t output_index,
    absl::optional<RoundingMode> rounding) {
  if (io != INPUTS && io != OUTPUT) {
    return make_error("Unknown cast io type " + std::to_string(static_cast<uint32_t>(io)),
                      crvStatusInvalidArgument);
  }
  const CastType other = io == INPUTS ? types.dst : types.src;
  const crvDataType other_type = CastTypeToRuntimeType(other);
  if (other_type == crvDataTypeInvalid) {
    return make_error("Unsupported cast types " + std::to_string(types.packed()),
                      crvStatusUnsupported);
  }
  auto created = CreateLike(ctx, t, other_type, persistent,
                            names.empty() ? std::string() : names.front(), output_index);
  if (!created.ok()) return created.error();
  tensor& fresh = created->get();
  auto error = io == INPUTS ? add_to_graph(g, ctx, types, t, fresh, rounding)
                            : add_to_graph(g, ctx, types, fresh, t, rounding);
  if (error) return *error;
  return std::ref(fresh);
}

corvane_error_v<std::pair<std::reference_wrapper<tensor>, std::reference_wrapper<tensor>>>
add_cast_ops(graph& g, graph_build_context& ctx, CastTypes types, CastIoType io,
             std::pair<tensor&, tensor&> tensors, bool persistent,
             const std::vector<std::string>& names, uint32_t output_index,
             absl::optional<RoundingMode> rounding) {
  auto name_at = [&](size_t i) {
    return i < names.size() ? std::vector<std::string>{names[i]} : std::vector<std::string>{};
  };
  auto first = add_cast_ops(g, ctx, types, io, tensors.first, persistent, name_at(0), output_index,
                            rounding);
  if (!first.ok()) return first.error();
  auto second = add_cast_ops(g, ctx, types, io, tensors.second, persistent, name_at(1),
                             output_index, rounding);
  if (!second.ok()) return second.error();
  return std::make_pair(*first, *second);
}

}  // namespace cast_node_builder

// ------------------------------------------------------------------------------------------------
// Fills and copies
// ------------------------------------------------------------------------------------------------
absl::optional<corvane_error> add_const_node(graph_build_context& ctx, tensor& t, float value) {
  return internal::AddConstFill(ctx, ctx.get_graph(), t, internal::FloatFill(value), nullptr);
}

absl::optional<corvane_error> add_const_node(graph_build_context& ctx, tensor& t, int value) {
  return internal::AddConstFill(ctx, ctx.get_graph(), t, internal::IntFill(value), nullptr);
}

absl::optional<corvane_error> add_memset_node(graph_build_context& ctx, tensor& t) {
  return ctx.get_graph().add_node({}, {t.get_handle()}, nullptr, 0, std::string("memset"), nullptr);
}

absl::optional<corvane_error> add_memcpy_node(graph& g, tensor& src, tensor& dst) {
  return g.add_node({src.get_handle()}, {dst.get_handle()}, nullptr, 0, std::string("memcpy"),
                    nullptr);
}

// ------------------------------------------------------------------------------------------------
// Shared steps
// ------------------------------------------------------------------------------------------------
namespace internal {

absl::optional<corvane_error> AddCastNode(graph& g, graph_build_context* ctx,
                                          cast_node_builder::CastTypes types, tensor& src,
                                          tensor& dst,
                                          absl::optional<cast_node_builder::RoundingMode> rounding,
                                          uint64_t* node_id) {
  using cast_node_builder::CastTypeToRuntimeType;
  const crvDataType from = CastTypeToRuntimeType(types.src);
  const crvDataType to = CastTypeToRuntimeType(types.dst);
  if (from == crvDataTypeInvalid || to == crvDataTypeInvalid) {
    return make_error("Unsupported cast types " + std::to_string(types.packed()),
                      crvStatusUnsupported);
  }
  corvane_error_v<std::string> from_sfx = graph::name_suffix_from_type(from);
  if (!from_sfx.ok()) return from_sfx.error();
  corvane_error_v<std::string> to_sfx = graph::name_suffix_from_type(to);
  if (!to_sfx.ok()) return to_sfx.error();
  const std::string name = "cast_" + *from_sfx + "_to_" + *to_sfx;
  // A cast whose tensors do not hold the types it names would reinterpret memory.
  if (src.data_type() != from || dst.data_type() != to) {
    return make_error(name + ": tensors " + src.name() + " and " + dst.name() +
                          " have data types " + std::to_string(src.data_type()) + " and " +
                          std::to_string(dst.data_type()),
                      crvStatusInvalidArgument);
  }
  const void* params = nullptr;
  uint32_t size = 0;
  if (rounding) {
    if (ctx == nullptr)
      return make_error(name + ": a rounding mode needs a build context", crvStatusInternal);
    params = ctx->StoreParams(ns_CastKernel::Params{static_cast<int32_t>(*rounding)});
    size = sizeof(ns_CastKernel::Params);
  }
  return g.add_node({src.get_handle()}, {dst.get_handle()}, params, size, name, node_id);
}

absl::optional<corvane_error> AddConstFill(graph_build_context& ctx, graph& g, tensor& t,
                                           const crvConstFillParams& record, uint64_t* node_id) {
  const crvConstFillParams* stored = ctx.StoreParams(record);
  return g.add_node({}, {t.get_handle()}, stored, sizeof(crvConstFillParams),
                    std::string("const_fill"), node_id);
}

crvConstFillParams FloatFill(float value) {
  crvConstFillParams record{};
  record.kind = 0;
  record.value.f = value;
  return record;
}

crvConstFillParams IntFill(int value) {
  crvConstFillParams record{};
  record.kind = 1;
  record.value.i = value;
  return record;
}

}  // namespace internal

}  // namespace graph_builder
}  // namespace corvane_helpers
