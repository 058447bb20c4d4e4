// Deferred registration of the device kernels.
//
// Which kernel variants a KVU device can run depends on its generation, and the generation is
// only known once an accelerator has been acquired. So a kernel source file does not register
// its kernels with TensorFlow at load time: it defines one static KaveroOpRegistrar per op,
// which queues itself in the process-wide OpRegistrarData. When a device is created, its
// constructor calls OpRegistrarData::Build with the generation of the acquired accelerator;
// Build patches TensorFlow op definitions that the device needs widened, runs every queued
// registrar's callback (which registers the variants that generation supports), offers the ops
// to the cluster marker and records the hardware-capabilities table. The queue is emptied, so
// later device creations register nothing; registrars queued afterwards (a library loaded
// later, such as the media bridge) are run by the next Build.
//
// One queue serves every deliverable: the binding module and the media bridge reach it through
// the exported OpRegistrarData::instance_, so the layout of OpRegistrarData (member order and
// types) is part of the plug-in's exported interface.
//
// Example of a kernel source file:
//
//   void RegisterMyOp(KaveroOpRegistrar& r) {
//     r.VariantImpl<MyOp<float>>(&FloatT, {});
//     if (multigen::IsRealTypeSupported<multigen::fp8r152>(r.device_type)) { ... }
//   }
//   static KaveroOpRegistrar my_op_registrar("MyOp", Bf16ConversionGuideline{"T"}, &RegisterMyOp);
//
// Thread-safety: registrars are constructed during static initialization (single-threaded, no
// lock). Build holds OpRegistrarData::mutex for its whole run, so callbacks run under it and
// must neither call Build nor construct registrars. The capabilities table is written under the
// mutex and read without it after device creation.
#ifndef KAVERO_DEVICE_KERNELS_MULTIGEN_OP_REGISTRAR_H_
#define KAVERO_DEVICE_KERNELS_MULTIGEN_OP_REGISTRAR_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "absl/types/span.h"
#include "corvane/corvane.h"
#include "kavero_device/abstract_kavero_device.h"
#include "kavero_device/kernels/kvu_followed_dims.h"
#include "tensorflow/core/framework/kernel_def_builder.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/types.pb.h"
#include "tensorflow/core/graph/graph.h"

namespace tensorflow_kvu {

class KaveroOpRegistrar;

// The bfloat16 guideline argument of a registrar: either NoBf16Conversion (the op records no
// guideline) or a Bf16ConversionGuideline, the names of the op's type attributes whose tensors
// the bfloat16 conversion may convert (an empty list: all of them).
struct NoBf16Conversion {};
using Bf16ConversionGuideline = std::vector<std::string>;

namespace multigen {

// Type tag of the 8-bit floating-point format of the newer generations.
struct fp8r152 {
  uint8_t bits;
};

// The device generation a registrar holds while no callback of it runs.
constexpr crvDeviceType kNoDeviceType = static_cast<crvDeviceType>(7);

// What the callbacks of one Build did; zeroed at its start, shared by all its callbacks and
// logged at its end. The member names are the names printed in the log.
struct OpRegistrarCounters {
  // Variants left out at build time (for example a data type that is not compiled in).
  uint32_t KaveroOpRegistrar_Variant_compiled_out = 0;
  // Variants skipped because the device generation lacks their data type.
  uint32_t KaveroOpRegistrar_Variant_skipped_in_runtime_type_unsupported = 0;
  // Ops (or, for a family checked variant by variant, variants) left unregistered because the
  // device generation does not support them.
  uint32_t KaveroOpRegistrar_VariantImpl_skipped_in_runtime_op_unsupported = 0;
  // Variants registered without a generation check; VariantImpl adds 1 per variant.
  uint32_t OP_supported_for_all_devices = 0;
  // Ops (or variants, as above) whose support was tested against the device generation.
  uint32_t OP_support_verified_for_current_device_type = 0;
  // Multi-type constraints whose list of supported types came out empty / non-empty.
  uint32_t TypeConstraintMultiT_amount_with_length_zero = 0;
  uint32_t TypeConstraintMultiT_amount_with_length_non_zero = 0;
  // Total number of data types put into multi-type constraints.
  uint32_t TypeConstraintMultiT_FillSupportedDataTypes_total_filled_amount = 0;
};

// One variant's view into a table of data-type lists: a configurator that constrains k
// attributes by lists takes list(0) for the first, list(1) for the second, and so on.
class OpVariantMultiTDataRef {
 public:
  using TypeList = absl::Span<const tensorflow::DataType>;

  // A reference to no list, for variants whose configurator constrains single types only.
  OpVariantMultiTDataRef() = default;
  OpVariantMultiTDataRef(absl::Span<const TypeList> lists, size_t index)
      : lists_(lists), index_(index) {}

  // The list at the variant's index + `offset`. REQUIRES: it exists (fatal assertion).
  TypeList list(size_t offset = 0) const;

 private:
  absl::Span<const TypeList> lists_;  // not owned; static tables of the kernel source files
  size_t index_ = 0;
};

// Hardware-capabilities table: "dtype" -> type name -> supported, "OP" -> op name -> supported.
using HwCapabilities = std::map<std::string, std::map<std::string, bool>>;

// The process-wide queue of registrars.
class OpRegistrarData {
 public:
  // The singleton, created on first use without a lock (first use is static initialization).
  static OpRegistrarData* GetInstance();

  // Registers the queued kernels for device generation `device_type` and empties the queue;
  // does nothing at all when the queue is empty. Reports nothing to the caller; a failing
  // BuildCheck is fatal.
  void Build(crvDeviceType device_type);

  // The capabilities recorded by the last Build that found registrars queued; empty before.
  const HwCapabilities& GetHwCapabilities() const { return hw_capabilities; }

  // Exported; null until the first GetInstance().
  static OpRegistrarData* instance_;

  // Members in the exported layout, in this order.
  std::vector<KaveroOpRegistrar*> registrars;  // queue order = construction order; not owned
  std::mutex mutex;                            // held for the whole of Build
  HwCapabilities hw_capabilities;              // guarded by mutex while Build writes it
};

// A consistency check of the registration tables (for example: every op a block queues has a
// provider). Build runs every check before any callback; a failing check is a broken invariant
// of the plug-in's own tables and stops the process with the check's message.
using BuildCheck = tensorflow::Status (*)();

// Adds `check` to the checks of every Build. Called from static initializers; returns true.
bool AddBuildCheck(BuildCheck check);

// Runs every added check; the messages of all failures, one per line, or OK.
tensorflow::Status RunBuildChecks();

// The names of every op queued in this process so far (Build empties the queue, not this).
const std::set<std::string>& QueuedOpNames();

// True when generation `t` supports the data type T.
template <typename T>
bool IsRealTypeSupported(crvDeviceType t);

// fp8r152 is supported by generations 4 and 5 only.
template <>
bool IsRealTypeSupported<fp8r152>(crvDeviceType t);

// Expands the first type template of an op-definition text, a back-quoted slot holding one '%'
// (as in "T: {bfloat16, float`, %`}"). Appends to `out` the text before the slot and, unless
// `skip`, the slot with '%' replaced by `type_name`; returns the text after the slot. Text
// without a well-formed slot is returned unchanged and nothing is appended.
const char* TypeStrOne(const char* text, const char* type_name, std::string& out, bool skip);

}  // namespace multigen

// One queued op: its name, what its callback registered and what Build offers the marker.
// Defined with static storage duration by the kernel source files; must stay alive while it is
// queued. Neither copyable nor movable: the queue holds its address.
class KaveroOpRegistrar {
 public:
  // Registers the op's kernel variants; may read device_type, update counters and clear
  // register_in_marker or set marker_handler. Must not queue registrars or call Build.
  using Callback = void (*)(KaveroOpRegistrar&);
  // Adds the variant's type constraints and host-memory arguments to the builder.
  using VariantConfigurator = std::integral_constant<bool, true> (*)(
      tensorflow::KernelDefBuilder&, const multigen::OpVariantMultiTDataRef&);

  // Queues the op without a bfloat16 guideline.
  KaveroOpRegistrar(std::string op_name, NoBf16Conversion, Callback callback);
  // Queues the op and records its bfloat16 guideline at once (an empty list too).
  KaveroOpRegistrar(std::string op_name, const Bf16ConversionGuideline& guideline,
                    Callback callback);

  KaveroOpRegistrar(const KaveroOpRegistrar&) = delete;
  KaveroOpRegistrar& operator=(const KaveroOpRegistrar&) = delete;

  // The per-registrar step of OpRegistrarData::Build: runs the callback with `device_type` and
  // `counters` lent for its duration, then offers the op to the cluster marker.
  void Build(crvDeviceType device_type, multigen::OpRegistrarCounters* counters);

  // Registers one kernel variant of class Op (constructible from an OpKernelConstruction*) for
  // op_name on "KVU"; `configurator` may be null. The registration is kept in `variants`.
  template <typename Op>
  KaveroOpRegistrar& VariantImpl(VariantConfigurator configurator,
                                 const multigen::OpVariantMultiTDataRef& data);

  // Registers the kernel definition `builder` holds (op, device, constraints) as one variant of
  // class Op, named by the class's type-information name. Counts nothing: callers count.
  template <typename Op>
  void AddVariant(tensorflow::KernelDefBuilder& builder) {
    // OpKernelRegistrar takes ownership of the built definition.
    variants.emplace_back(builder.Build(), typeid(Op).name(), &CreateKernel<Op>);
  }

  std::string op_name;
  // One element per registered variant; constructing one registers it with TensorFlow.
  std::vector<tensorflow::kernel_factory::OpKernelRegistrar> variants;
  // While set, Build makes the op type clusterable in the marker.
  bool register_in_marker = true;
  // When set, Build hands it to the marker as the per-node clustering test of this op.
  std::function<bool(const tensorflow::Node&)> marker_handler;
  Callback callback = nullptr;
  // The generation being built while the callback runs; kNoDeviceType otherwise.
  crvDeviceType device_type = multigen::kNoDeviceType;
  // Lent by Build while the callback runs; null otherwise.
  multigen::OpRegistrarCounters* counters = nullptr;

 private:
  // Its first use records what class Op declares it follows (kvu_followed_dims.h).
  template <typename Op>
  static tensorflow::OpKernel* CreateKernel(tensorflow::OpKernelConstruction* context) {
    static const bool recorded = (RecordFollowedDims<Op>(), true);
    (void)recorded;
    return new Op(context);
  }

  void Enqueue();
};

template <typename Op>
KaveroOpRegistrar& KaveroOpRegistrar::VariantImpl(VariantConfigurator configurator,
                                                  const multigen::OpVariantMultiTDataRef& data) {
  if (counters != nullptr) ++counters->OP_supported_for_all_devices;
  tensorflow::KernelDefBuilder builder(op_name.c_str());
  builder.Device(tensorflow::DEVICE_KVU);
  if (configurator != nullptr) configurator(builder, data);
  AddVariant<Op>(builder);
  return *this;
}

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_MULTIGEN_OP_REGISTRAR_H_
