/*
 * Exercises the functions that copy, remove and add entries in TensorFlow's live kernel registry.
 * Probe ops and kernels are registered during static initialisation; a test then edits the
 * registry through those functions and compares the result with what TensorFlow's own listing,
 * lookup and kernel creation report. The registry is one object for the whole process and edits
 * stay in it after a test ends, so tests that edit use separate op names and take any "before"
 * snapshot ahead of the edit. Entries are compared as sorted text protos, which makes registration
 * order irrelevant and lets duplicates show.
 */
#include "kavero_device/helpers/op_registry_backdoor.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "tensorflow/core/framework/allocator.h"
#include "tensorflow/core/framework/device_base.h"
#include "tensorflow/core/framework/kernel_def.pb.h"
#include "tensorflow/core/framework/node_def_builder.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/platform/env.h"
#include "tensorflow/core/public/version.h"

namespace tensorflow {
namespace {

// Ops of these tests only; each test works on its own op so that the tests stay independent
// when the binary runs them all in one process.
#define KVU_PROBE_OP(name) \
  REGISTER_OP(name)        \
      .Input("x: T")       \
      .Input("aux: float") \
      .Output("y: T")      \
      .Attr("T: {float, int32, int64}")

// The type of "x" decides T, so one op can carry several kernels that differ only in their type
// constraint. "aux" is float whatever T is, which gives the tests a fixed argument whose memory
// type they can change.
KVU_PROBE_OP("KvuBackdoorLayout");
KVU_PROBE_OP("KvuBackdoorCopyAll");
KVU_PROBE_OP("KvuBackdoorCopySome");
KVU_PROBE_OP("KvuBackdoorLabelled");
KVU_PROBE_OP("KvuBackdoorForward");
KVU_PROBE_OP("KvuBackdoorDefault");
KVU_PROBE_OP("KvuBackdoorRuntime");

// The tests build kernels and inspect them but do not run them, so an empty Compute is enough.
class ProbeKernel : public OpKernel {
 public:
  explicit ProbeKernel(OpKernelConstruction* context) : OpKernel(context) {}
  void Compute(OpKernelContext* context) override {}
};

// A distinct C++ type with the same behaviour, so a test can tell which registration produced a
// kernel. Since it derives from ProbeKernel, a cast to the base would succeed for both classes;
// the checks therefore cast to this one.
class OtherProbeKernel : public ProbeKernel {
 public:
  using ProbeKernel::ProbeKernel;
};

// Three registrations share one registry key and differ in T. The int32 one uses the other class,
// so a copy that mixed up class names or factories between entries of the same key would be
// noticed.
#define KVU_REGISTER_CPU_PROBES(name)                                                             \
  REGISTER_KERNEL_BUILDER(Name(name).Device(DEVICE_CPU).TypeConstraint<float>("T"), ProbeKernel); \
  REGISTER_KERNEL_BUILDER(Name(name).Device(DEVICE_CPU).TypeConstraint<int32>("T"),               \
                          OtherProbeKernel);                                                      \
  REGISTER_KERNEL_BUILDER(Name(name).Device(DEVICE_CPU).TypeConstraint<int64_t>("T"), ProbeKernel)

KVU_REGISTER_CPU_PROBES("KvuBackdoorLayout");
KVU_REGISTER_CPU_PROBES("KvuBackdoorCopyAll");
KVU_REGISTER_CPU_PROBES("KvuBackdoorCopySome");
// The label is the last part of the key, giving "KvuBackdoorLabelled:CPU:special", so a search for
// the label-free CPU key does not reach this kernel.
REGISTER_KERNEL_BUILDER(Name("KvuBackdoorLabelled").Device(DEVICE_CPU).Label("special"),
                        ProbeKernel);
// Three entries under three different keys: DEFAULT without a label, DEFAULT labelled "kept", and
// CPU. Removal may touch only the first; the other two detect a match that is too broad.
REGISTER_KERNEL_BUILDER(Name("KvuBackdoorDefault").Device(DEVICE_DEFAULT), ProbeKernel);
REGISTER_KERNEL_BUILDER(Name("KvuBackdoorDefault").Device(DEVICE_DEFAULT).Label("kept"),
                        ProbeKernel);
REGISTER_KERNEL_BUILDER(Name("KvuBackdoorDefault").Device(DEVICE_CPU), ProbeKernel);

// A source factory that shows what it was given and what it returned.
struct ForwardRecord {
  OpKernelConstruction* context = nullptr;
  OpKernel* kernel = nullptr;
  int calls = 0;
};
// Shared by the factory and the test that reads it. The test resets it before it creates kernels,
// so the call count starts from zero there.
ForwardRecord forward_record;

class RecordingFactory : public kernel_factory::OpKernelFactory {
 public:
  OpKernel* Create(OpKernelConstruction* context) override {
    forward_record.context = context;
    // The caller of Create owns the kernel. The record keeps a plain pointer for identity checks,
    // valid only while the caller's kernel is alive.
    forward_record.kernel = new ProbeKernel(context);
    ++forward_record.calls;
    return forward_record.kernel;
  }
};

const bool forward_probe_registered = [] {
  // The registrar registers in its constructor and hands the factory over to the registry, so the
  // local object may go out of scope at once. Calling it directly, instead of using the macro, is
  // what allows a custom factory and a class name given as text.
  kernel_factory::OpKernelRegistrar registrar(register_kernel::Name("KvuBackdoorForward")
                                                  .Device(DEVICE_CPU)
                                                  .TypeConstraint<float>("T")
                                                  .Build(),
                                              "RecordingFactory",
                                              absl::make_unique<RecordingFactory>());
  return true;
}();

using tensorflow_kvu::op_registry_backdoor::kCpuKeySuffix;
using tensorflow_kvu::op_registry_backdoor::KernelRegistration;
using tensorflow_kvu::op_registry_backdoor::kKvuKeySuffix;
using tensorflow_kvu::op_registry_backdoor::Registry;
using tensorflow_kvu::op_registry_backdoor::RegistryMap;

// Kernels of `op` on `device` as TensorFlow's own query reports them (the query behind
// tensorflow.python.framework.kernels.get_registered_kernels_for_op), each as its text proto.
std::vector<std::string> KernelsOf(const std::string& op, const std::string& device) {
  std::vector<std::string> defs;
  const KernelList kernels = GetRegisteredKernelsForOp(op);
  for (const KernelDef& def : kernels.kernel()) {
    if (def.device_type() == device) defs.push_back(def.ShortDebugString());
  }
  // Sorted so that two listings can be compared as multisets, whatever order the registry holds
  // its entries in.
  std::sort(defs.begin(), defs.end());
  return defs;
}

std::vector<std::string> WithoutFirstOccurrences(std::vector<std::string> all,
                                                 const std::vector<std::string>& remove) {
  // Multiset difference: one element of `all` is erased for each element of `remove`, so {a, a, b}
  // without {a} leaves {a, b}. A set difference would hide a duplicate copy. The remaining order
  // is kept, so sorted input stays sorted.
  for (const std::string& r : remove) {
    auto it = std::find(all.begin(), all.end(), r);
    if (it != all.end()) all.erase(it);
  }
  return all;
}

NodeDef ProbeNode(const std::string& op, DataType type) {
  NodeDef node;
  // "a" and "b" are only input names; no such nodes need to exist. The builder infers T from the
  // type given for the first input. A failure here, such as an unregistered op, aborts the process
  // instead of failing one test.
  TF_CHECK_OK(NodeDefBuilder("n", op).Input("a", 0, type).Input("b", 0, DT_FLOAT).Finalize(&node));
  return node;
}

std::unique_ptr<OpKernel> CreateKernel(const std::string& device, const NodeDef& node,
                                       Status* status) {
  // Never deleted, so it outlives the kernels built with it. The registration is chosen by the
  // device string passed separately, which is why "KVU" kernels can be built without a KVU device.
  static DeviceBase* const device_base = new DeviceBase(Env::Default());
  return CreateOpKernel(DeviceType(device), device_base, cpu_allocator(), node,
                        TF_GRAPH_DEF_VERSION, status);
}

// The mirrored layout must describe TensorFlow's registry exactly: every entry that TensorFlow's
// own listing reports is reached through the mirror with the same definition, and every key is
// what TensorFlow forms from its definition.
TEST(OpRegistryBackdoorTest, MirrorMatchesTensorFlowsRegistry) {
  size_t mirrored_entries = 0;
  std::vector<std::string> mirrored_defs;
  {
    // Held only while the mirror is walked. The block ends before TensorFlow's listing is
    // requested, because that call takes the registry's lock itself.
    tf_shared_lock lock(Registry().mu);
    for (const auto& entry : RegistryMap()) {
      ++mirrored_entries;
      const KernelDef& def = entry.second.def;
      // A label-free kernel still has the second colon, as in "KvuBackdoorLayout:CPU:". If the
      // mirrored fields were laid out differently from TensorFlow's, the key and the definition
      // would not agree here.
      EXPECT_EQ(entry.first, absl::StrCat(def.op(), ":", def.device_type(), ":", def.label()));
      ASSERT_NE(entry.second.factory, nullptr) << entry.first;
      mirrored_defs.push_back(def.ShortDebugString());
    }
  }
  const KernelList all = GetAllRegisteredKernels();
  std::vector<std::string> listed_defs;
  for (const KernelDef& def : all.kernel()) listed_defs.push_back(def.ShortDebugString());
  std::sort(mirrored_defs.begin(), mirrored_defs.end());
  std::sort(listed_defs.begin(), listed_defs.end());
  EXPECT_EQ(mirrored_entries, static_cast<size_t>(all.kernel_size()));
  EXPECT_EQ(mirrored_defs, listed_defs);

  // Kernels registered through the macros show their class name and a working factory.
  std::map<std::string, std::string> class_by_type;
  {
    tf_shared_lock lock(Registry().mu);
    // The op name plus the suffix must be the complete key, since equal_range matches whole keys
    // and not prefixes.
    auto range = RegistryMap().equal_range(std::string("KvuBackdoorLayout") + kCpuKeySuffix);
    for (auto it = range.first; it != range.second; ++it) {
      const KernelRegistration& registration = it->second;
      ASSERT_EQ(registration.def.constraint_size(), 1);
      // TypeConstraint<T> allows exactly one type, so element 0 identifies the registration.
      // Keying by type makes the comparison below independent of the order within the key.
      class_by_type[DataTypeString(registration.def.constraint(0).allowed_values().list().type(
          0))] = registration.kernel_class_name;
    }
  }
  EXPECT_EQ(class_by_type, (std::map<std::string, std::string>{{"float", "ProbeKernel"},
                                                               {"int32", "OtherProbeKernel"},
                                                               {"int64", "ProbeKernel"}}));
  Status status;
  // int32 is the type with the different class, so this also shows that the lookup picks the entry
  // by its constraint and not merely the first one under the key.
  auto kernel = CreateKernel(DEVICE_CPU, ProbeNode("KvuBackdoorLayout", DT_INT32), &status);
  ASSERT_TRUE(status.ok()) << status;
  EXPECT_NE(dynamic_cast<OtherProbeKernel*>(kernel.get()), nullptr);
}

// Rows in the style of the load-time reuse: each copies the CPU kernels of an op to
// "KVU" with an edit, and TensorFlow's listing must show exactly the edited copies.
TEST(OpRegistryBackdoorTest, ReuseCopiesEveryCpuKernelWithTheEdit) {
  struct Case {
    const char* op;
    // Receives the copy and may change it; returning false drops that copy.
    std::function<bool(KernelDef&)> edit;
    std::vector<DataType> kept_types;
  };
  const Case cases[] = {
      {"KvuBackdoorCopyAll",
       [](KernelDef& def) {
         // Edits run outside the registry's lock: querying the registry here must not block.
         EXPECT_EQ(GetRegisteredKernelsForOp("KvuBackdoorCopyAll").kernel_size(), 3);
         def.add_host_memory_arg("aux");
         return true;
       },
       {DT_FLOAT, DT_INT32, DT_INT64}},
      {"KvuBackdoorCopySome",
       [](KernelDef& def) {
         // The priority is set before the type is examined, so the dropped int32 copy is edited
         // too. Only the float and int64 copies, both with priority 2, may appear in the listing.
         def.set_priority(2);
         return def.constraint(0).allowed_values().list().type(0) != DT_INT32;
       },
       {DT_FLOAT, DT_INT64}},
  };
  for (const Case& c : cases) {
    // Copies made below remain in the global registry, so this holds only for the first run in a
    // process. Existing entries would also spoil the exact comparison that follows.
    ASSERT_TRUE(KernelsOf(c.op, "KVU").empty()) << c.op;
    std::vector<std::string> expected;
    const KernelList sources = GetRegisteredKernelsForOp(c.op);
    // The snapshot is taken before the reuse and these ops have only CPU kernels, so no filter by
    // device is needed. The device type is changed before the edit runs, and a rejected copy is
    // left out of the expectation.
    for (const KernelDef& def : sources.kernel()) {
      KernelDef copy = def;
      copy.set_device_type("KVU");
      if (c.edit(copy)) expected.push_back(copy.ShortDebugString());
    }
    std::sort(expected.begin(), expected.end());

    tensorflow_kvu::op_registry_backdoor::ReuseKernelRegistrations(c.op, c.edit, kCpuKeySuffix,
                                                                   kKvuKeySuffix);

    EXPECT_EQ(KernelsOf(c.op, "KVU"), expected) << c.op;
    EXPECT_EQ(KernelsOf(c.op, "CPU").size(), 3u) << c.op;  // the sources stay
    for (DataType type : c.kept_types) {
      const NodeDef node = ProbeNode(c.op, type);
      const KernelDef* def = nullptr;
      std::string kvu_class;
      std::string cpu_class;
      ASSERT_TRUE(FindKernelDef(DeviceType("KVU"), node, &def, &kvu_class).ok()) << c.op;
      ASSERT_TRUE(FindKernelDef(DeviceType(DEVICE_CPU), node, nullptr, &cpu_class).ok());
      // The class name is not part of the KernelDef, so the proto comparison above cannot cover
      // it. For int32 in the first case both sides must be "OtherProbeKernel".
      EXPECT_EQ(kvu_class, cpu_class) << c.op << " " << DataTypeString(type);
      // The kernel is built on "KVU" with the edited memory types.
      Status status;
      auto kernel = CreateKernel("KVU", node, &status);
      ASSERT_TRUE(status.ok()) << status;
      // Input 1 is "aux". The first case adds it as a host argument, giving a count of 1 and
      // HOST_MEMORY; the second adds none, so the input stays in DEVICE_MEMORY.
      const bool aux_on_host = def->host_memory_arg_size() == 1;
      EXPECT_EQ(kernel->input_memory_types()[1], aux_on_host ? HOST_MEMORY : DEVICE_MEMORY);
    }
  }
  Status status;
  // The edit rejected int32, so the key exists on "KVU" but no entry under it accepts this type,
  // and creation must fail with NOT_FOUND.
  CreateKernel("KVU", ProbeNode("KvuBackdoorCopySome", DT_INT32), &status);
  EXPECT_EQ(status.code(), error::NOT_FOUND) << status;
}

TEST(OpRegistryBackdoorTest, ReuseFindsNothingUnderALabelOrForAnUnknownOp) {
  for (const char* op : {"KvuBackdoorLabelled", "KvuNoSuchOpAnywhere"}) {
    // The total is compared as well as the op's own list, so an entry added under some other op or
    // device would also be caught.
    const KernelList before = GetAllRegisteredKernels();
    tensorflow_kvu::op_registry_backdoor::ReuseKernelRegistrations(
        op, [](KernelDef&) { return true; }, kCpuKeySuffix, kKvuKeySuffix);
    EXPECT_EQ(GetAllRegisteredKernels().kernel_size(), before.kernel_size()) << op;
    EXPECT_TRUE(KernelsOf(op, "KVU").empty()) << op;
  }
}

TEST(OpRegistryBackdoorTest, ReusedKernelComesFromTheSourceFactory) {
  // A null edit is accepted and keeps the copies as they are, apart from the device.
  tensorflow_kvu::op_registry_backdoor::ReuseKernelRegistrations("KvuBackdoorForward", nullptr,
                                                                 kCpuKeySuffix, kKvuKeySuffix);
  forward_record = ForwardRecord();
  Status status;
  auto kernel = CreateKernel("KVU", ProbeNode("KvuBackdoorForward", DT_FLOAT), &status);
  ASSERT_TRUE(status.ok()) << status;
  EXPECT_EQ(forward_record.calls, 1);
  // Pointer identity shows that the copy passes on the very object the source factory made,
  // without wrapping or rebuilding it.
  EXPECT_EQ(kernel.get(), forward_record.kernel);
  EXPECT_EQ(kernel->type_string(), "KvuBackdoorForward");
  // The copied registration still owns its factory and keeps working.
  auto cpu_kernel = CreateKernel(DEVICE_CPU, ProbeNode("KvuBackdoorForward", DT_FLOAT), &status);
  ASSERT_TRUE(status.ok()) << status;
  EXPECT_EQ(forward_record.calls, 2);
  EXPECT_EQ(cpu_kernel.get(), forward_record.kernel);
}

TEST(OpRegistryBackdoorTest, RemoveDropsOnlyLabelFreeDefaultKernels) {
  ASSERT_EQ(KernelsOf("KvuBackdoorDefault", "DEFAULT").size(), 2u);
  const std::vector<std::string> cpu = KernelsOf("KvuBackdoorDefault", "CPU");

  tensorflow_kvu::op_registry_backdoor::RemoveDeviceDefaultRegistrations("KvuBackdoorDefault");
  const std::vector<std::string> left = KernelsOf("KvuBackdoorDefault", "DEFAULT");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0].find("label: \"kept\""), std::string::npos) << left[0];
  EXPECT_EQ(KernelsOf("KvuBackdoorDefault", "CPU"), cpu);

  // Nothing left to remove: nothing changes.
  const int total = GetAllRegisteredKernels().kernel_size();
  tensorflow_kvu::op_registry_backdoor::RemoveDeviceDefaultRegistrations("KvuBackdoorDefault");
  tensorflow_kvu::op_registry_backdoor::RemoveDeviceDefaultRegistrations("KvuNoSuchOpAnywhere");
  EXPECT_EQ(GetAllRegisteredKernels().kernel_size(), total);
}

// TensorFlow's own dataset wrapper kernels are registered by its framework library: copy one,
// edit its host-memory arguments, and check that TensorFlow lists exactly that copy.
TEST(OpRegistryBackdoorTest, RealOpKernelIsCopiedWithHostMemoryArguments) {
  const std::string op = "WrapDatasetVariant";
  const std::vector<std::string> cpu = KernelsOf(op, "CPU");
  ASSERT_FALSE(cpu.empty()) << "TensorFlow no longer registers " << op << " on CPU";
  // Kernels already registered on "KVU" are remembered and subtracted later, so the test does not
  // depend on whether there were any.
  const std::vector<std::string> kvu_before = KernelsOf(op, "KVU");

  tensorflow_kvu::op_registry_backdoor::ReuseKernelRegistrations(
      op,
      [](KernelDef& def) {
        def.add_host_memory_arg("input_handle");
        def.add_host_memory_arg("output_handle");
        return true;
      },
      kCpuKeySuffix, kKvuKeySuffix);

  std::vector<std::string> expected;
  // Read after the reuse, so the list now holds the new "KVU" copies as well; without the CPU
  // filter below they would be counted as sources.
  const KernelList sources = GetRegisteredKernelsForOp(op);
  for (const KernelDef& def : sources.kernel()) {
    if (def.device_type() != DEVICE_CPU) continue;
    KernelDef copy = def;
    copy.set_device_type("KVU");
    copy.add_host_memory_arg("input_handle");
    copy.add_host_memory_arg("output_handle");
    expected.push_back(copy.ShortDebugString());
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(WithoutFirstOccurrences(KernelsOf(op, "KVU"), kvu_before), expected);
  EXPECT_EQ(KernelsOf(op, "CPU"), cpu);
}

TEST(OpRegistryBackdoorTest, RegisterKernelServesLookupsWhileInserting) {
  KernelDef def;
  def.set_op("KvuBackdoorRuntime");
  def.set_device_type("KVU");
  // The definition has no type constraint, so it serves any T the op allows; the int64 node below
  // relies on that.
  tensorflow_kvu::op_registry_backdoor::RegisterKernel<OtherProbeKernel>("KvuBackdoorRuntime",
                                                                         "OtherProbeKernel", &def);

  const NodeDef node = ProbeNode("KvuBackdoorRuntime", DT_INT64);
  std::string class_name;
  ASSERT_TRUE(FindKernelDef(DeviceType("KVU"), node, nullptr, &class_name).ok());
  EXPECT_EQ(class_name, "OtherProbeKernel");
  Status status;
  auto kernel = CreateKernel("KVU", node, &status);
  ASSERT_TRUE(status.ok()) << status;
  EXPECT_NE(dynamic_cast<OtherProbeKernel*>(kernel.get()), nullptr);

  // Run-time insertions (which grow the bucket array) next to lookups on another thread.
  std::atomic<bool> done(false);
  std::atomic<int> misses(0);
  std::thread reader([&] {
    while (!done.load()) {
      // Counted instead of asserted, so the loop keeps running and the main thread reports once
      // after the join. The entry for `node` was inserted before this thread started, so a lookup
      // must find it at any moment.
      if (!KernelDefAvailable(DeviceType("KVU"), node)) ++misses;
    }
  });
  // Distinct names give 2000 new keys, which forces the table to grow while the reader searches
  // it. Each definition is a local that dies with its iteration, so the registry cannot rely on a
  // pointer to it.
  for (int i = 0; i < 2000; ++i) {
    KernelDef generated;
    generated.set_op(absl::StrCat("KvuBackdoorGenerated", i));
    generated.set_device_type("KVU");
    tensorflow_kvu::op_registry_backdoor::RegisterKernel<ProbeKernel>(generated.op(), "ProbeKernel",
                                                                      &generated);
  }
  // Must come before the join, because the reader leaves its loop only when it sees this flag.
  done = true;
  reader.join();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_EQ(KernelsOf("KvuBackdoorGenerated1999", "KVU").size(), 1u);
}

}  // namespace
}  // namespace tensorflow
