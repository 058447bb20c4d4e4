// The helpers every kernel registration unit uses, and the named data-type lists of the
// registrations.
//
// Two roads lead a kernel into TensorFlow's registry:
//  - queued (the default): a KaveroOpRegistrar whose callback adds the variants when a device
//    is created, for the generation of that device. Each variant is one call here:
//      void RegisterAbs(KaveroOpRegistrar& r) { TypeVariants<AbsOp>(r, "T", kFloatAndInt32Types); }
//  - load time: RegisterNow / RegisterNowEach, for the kernels that are registered with
//    TensorFlow directly by a unit's static initializer (each such row says why).
//
// Every queued variant counts itself in the build counters as supported on every generation;
// a callback that registers only for some generations counts as multigen::OpRegistrarCounters
// describes.
#ifndef KAVERO_DEVICE_KERNELS_KVU_REGISTRATION_H_
#define KAVERO_DEVICE_KERNELS_KVU_REGISTRATION_H_

#include <initializer_list>
#include <typeinfo>

#include "absl/types/span.h"
#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "tensorflow/core/framework/kernel_def_builder.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/types.pb.h"

namespace tensorflow_kvu {
namespace registration {

using tensorflow::DT_BFLOAT16;
using tensorflow::DT_BOOL;
using tensorflow::DT_FLOAT;
using tensorflow::DT_INT16;
using tensorflow::DT_INT32;
using tensorflow::DT_INT64;
using tensorflow::DT_INT8;
using tensorflow::DT_RESOURCE;
using tensorflow::DT_STRING;
using tensorflow::DT_UINT16;
using tensorflow::DT_UINT32;
using tensorflow::DT_UINT64;
using tensorflow::DT_UINT8;
using tensorflow::DT_VARIANT;

using Factory = tensorflow::OpKernel* (*)(tensorflow::OpKernelConstruction*);
using TypeList = absl::Span<const tensorflow::DataType>;

// ---- named type lists (each in the order its registrations use) ----------------------------

// The device's floating types; float alone for functions without a bfloat16 node.
constexpr tensorflow::DataType kFloatTypes[] = {DT_FLOAT, DT_BFLOAT16};
constexpr tensorflow::DataType kFloat32Types[] = {DT_FLOAT};
constexpr tensorflow::DataType kFloatAndInt32Types[] = {DT_FLOAT, DT_BFLOAT16, DT_INT32};
// The 8/16/32-bit integers of the bitwise nodes.
constexpr tensorflow::DataType kBitwiseTypes[] = {DT_INT8,   DT_UINT8, DT_INT16,
                                                  DT_UINT16, DT_INT32, DT_UINT32};
// The types an ordered comparison compares on the device.
constexpr tensorflow::DataType kOrderedComparisonTypes[] = {
    DT_FLOAT, DT_BFLOAT16, DT_INT32, DT_INT8, DT_UINT8, DT_INT16, DT_UINT16, DT_UINT32};
// The real number types of the arithmetic nodes (TensorFlow's realnumbertypes the device has).
constexpr tensorflow::DataType kRealNumberTypes[] = {
    DT_FLOAT, DT_BFLOAT16, DT_INT8, DT_UINT8, DT_INT16, DT_UINT16, DT_INT32, DT_UINT32, DT_INT64};
// Index attributes ("Tidx", "Tshape", "out_type", ...).
constexpr tensorflow::DataType kIndexTypes[] = {DT_INT32, DT_INT64};
// What the identity family forwards.
constexpr tensorflow::DataType kIdentityTypes[] = {DT_FLOAT,  DT_BFLOAT16, DT_INT64,    DT_INT32,
                                                   DT_INT8,   DT_INT16,    DT_UINT8,    DT_UINT16,
                                                   DT_UINT32, DT_BOOL,     DT_RESOURCE, DT_STRING};
// Element types of the optimizer-apply kernels.
constexpr tensorflow::DataType kOptimizerTypes[] = {DT_FLOAT, DT_BFLOAT16};

// ---- queued variants ------------------------------------------------------------------------

// The factory of kernel class Op. Its first use records what the class declares it follows
// (kvu_followed_dims.h), before any range build can ask: every road that makes kernels through
// it, load-time rows included, is covered.
template <typename Op>
tensorflow::OpKernel* Create(tensorflow::OpKernelConstruction* c) {
  static const bool recorded = (RecordFollowedDims<Op>(), true);
  (void)recorded;
  return new Op(c);
}

// One variant of class Op on the registrar's op: `configure` (any callable taking the
// KernelDefBuilder&) adds its type constraints and host-memory arguments.
template <typename Op, typename Configure>
void Variant(KaveroOpRegistrar& r, Configure configure) {
  if (r.counters != nullptr) ++r.counters->OP_supported_for_all_devices;
  tensorflow::KernelDefBuilder builder(r.op_name.c_str());
  builder.Device(tensorflow::DEVICE_KVU);
  configure(builder);
  r.AddVariant<Op>(builder);
}

// One unconstrained variant (ops without a type attribute, or one kernel for all types).
template <typename Op>
void Untyped(KaveroOpRegistrar& r) {
  Variant<Op>(r, [](tensorflow::KernelDefBuilder&) {});
}

// One variant per type of attribute `attr`, in list order, each with the host-memory
// arguments `host_memory`.
template <typename Op>
void TypeVariants(KaveroOpRegistrar& r, const char* attr, TypeList types,
                  std::initializer_list<const char*> host_memory = {}) {
  for (tensorflow::DataType type : types) {
    Variant<Op>(r, [&](tensorflow::KernelDefBuilder& b) {
      b.TypeConstraint(attr, type);
      for (const char* name : host_memory) b.HostMemory(name);
    });
  }
}

// Runs `register_variants` (a callable taking the registrar) only when the device generation
// being built supports the op (`supported`); the call counts once as verified for the
// generation (and once as skipped when unsupported), the variants it registers not as supported
// on every generation. A family whose variants each count is called once per variant.
template <typename RegisterVariants>
void OnlyOnGenerations(KaveroOpRegistrar& r, bool supported, RegisterVariants register_variants) {
  multigen::OpRegistrarCounters* counters = r.counters;
  if (counters != nullptr) ++counters->OP_support_verified_for_current_device_type;
  if (!supported) {
    if (counters != nullptr)
      ++counters->KaveroOpRegistrar_VariantImpl_skipped_in_runtime_op_unsupported;
    return;
  }
  r.counters = nullptr;
  register_variants(r);
  r.counters = counters;
}

// One attribute constrained to a whole list of types.
struct ListConstraint {
  const char* attr;
  TypeList types;
};

// Adds the counters of a variant whose attribute is constrained to a list of `length` types.
void CountList(KaveroOpRegistrar& r, size_t length);

// One variant of class Op whose attributes are each constrained to a list (counted as such).
template <typename Op>
void ListVariant(KaveroOpRegistrar& r, std::initializer_list<ListConstraint> constraints,
                 std::initializer_list<const char*> host_memory = {}) {
  for (const ListConstraint& c : constraints) CountList(r, c.types.size());
  Variant<Op>(r, [&](tensorflow::KernelDefBuilder& b) {
    for (const ListConstraint& c : constraints) {
      b.TypeConstraint(c.attr, tensorflow::DataTypeSlice(c.types.data(), c.types.size()));
    }
    for (const char* name : host_memory) b.HostMemory(name);
  });
}

// ---- load-time registrations ----------------------------------------------------------------

// Registers one kernel with TensorFlow at once, named `class_name` (the registry keeps a copy, so
// a temporary name will do); kept for the life of the process, as TensorFlow's own static
// registrars are.
void RegisterNow(tensorflow::KernelDefBuilder& builder, const char* class_name, Factory factory);
inline void RegisterNow(tensorflow::KernelDefBuilder&& builder, const char* class_name,
                        Factory factory) {
  RegisterNow(builder, class_name, factory);
}

// Registers class Op for `op` on "KVU" at once, one kernel per type of attribute `attr`;
// `configure` (a callable taking the KernelDefBuilder&) adds the rest of each definition.
template <typename Op, typename Configure>
void RegisterNowEach(const char* op, const char* class_name, const char* attr, TypeList types,
                     Configure configure) {
  for (tensorflow::DataType type : types) {
    tensorflow::KernelDefBuilder b(op);
    b.Device(tensorflow::DEVICE_KVU).TypeConstraint(attr, type);
    configure(b);
    RegisterNow(b, class_name, &Create<Op>);
  }
}

// The same, one kernel per type of "T" and nothing else.
template <typename Op>
void RegisterNowForTypes(const char* op, const char* class_name, TypeList types) {
  RegisterNowEach<Op>(op, class_name, "T", types, [](tensorflow::KernelDefBuilder&) {});
}

}  // namespace registration
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_KVU_REGISTRATION_H_
