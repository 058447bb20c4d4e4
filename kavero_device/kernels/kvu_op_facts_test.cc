// Facts about ops sit in several tables that the passes and the kernels read: the marker's
// clusterable ops, the bfloat16 conversion guidelines, the high-rank ready ops and the ops whose
// output rank is the length of a shape input. A queued registrar feeds the first two by itself;
// everything else is listed by hand. These tests name the table an op is missing from.
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/graph_passes/bf16_conversion/convertible_bf16_ops_list.h"
#include "kavero_device/graph_passes/place_high_ranks_on_cpu.h"
#include "kavero_device/graph_passes/rava/marker.h"
#include "kavero_device/helpers/graph_builder/checking_supported_rank.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "kavero_device/kernels/reuse_tf_kernels.h"
#include "tensorflow/core/framework/kernel_def.pb.h"
#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {
namespace {

// The plug-in's kernel definitions on "KVU" (the ops of the tests themselves left out). The
// registry keeps definitions of ops whose definition is not linked into this binary, too.
std::vector<tensorflow::KernelDef> KvuKernels() {
  const tensorflow::KernelList all = tensorflow::GetAllRegisteredKernels();
  std::vector<tensorflow::KernelDef> kvu;
  for (const tensorflow::KernelDef& k : all.kernel()) {
    if (k.device_type() == "KVU" && k.op().rfind("Kvu", 0) != 0) kvu.push_back(k);
  }
  return kvu;
}

// Ops registered on "KVU" at load, directly with TensorFlow (no registrar), by the plug-in's
// own kernels: the copies of TensorFlow's host-side kernels are left out (which of them exist
// depends on the TensorFlow libraries loaded).
std::set<std::string> LoadTimeKvuOps() {
  std::set<std::string> ops;
  const std::set<std::string>& queued = multigen::QueuedOpNames();
  const std::set<std::string> reused = ReusedTensorFlowOps();
  for (const tensorflow::KernelDef& k : KvuKernels()) {
    if (queued.count(k.op()) == 0 && reused.count(k.op()) == 0) ops.insert(k.op());
  }
  return ops;
}

// Every op the device has a kernel for, queued or registered at load.
std::set<std::string> DeviceOps() {
  std::set<std::string> ops = LoadTimeKvuOps();
  for (const std::string& op : multigen::QueuedOpNames()) {
    if (op.rfind("Kvu", 0) != 0) ops.insert(op);
  }
  return ops;
}

// Load-time kernels bypass the registrar, which would make their op clusterable and record its
// guideline: the marker's built-in list and the built-in guidelines must name them instead.
TEST(OpFacts, LoadTimeKernelsAreInTheMarkerAndGuidelineTables) {
  // Never clustered: graph plumbing, the batched variable nodes (made after clustering),
  // host-side shape arithmetic, the scoped-allocator kernels (plain kernels that hand out
  // buffers, no device nodes), TruncatedNormal (drawn on the host, no device graph), the list
  // kernels (copies only), function calls and the debugger's host-memory identity.
  const std::set<std::string> not_clustered = {
      "_DeviceRetval",     "_VarHandlesOp",     "_ReadVariablesOp",       "BroadcastArgs",
      "ApproximateEqual",  "InvertPermutation", "_ScopedAllocator",       "_ScopedAllocatorConcat",
      "_ScopedAllocatorSplit", "TruncatedNormal",
      "TensorListFromTensor", "TensorListGetItem", "TensorListPopBack", "TensorListSplit",
      "PartitionedCall", "StatefulPartitionedCall", "DebugIdentityV2"};
  // No bfloat16 guideline: the same, and ops the conversion leaves in their type ("FusedBatchNorm"
  // takes float only; the fused convolutions have no built-in guideline and no registrar; the
  // list kernels, function calls and the debug identity have none either; crop-and-resize is
  // float only; bilinear resizing keeps its float32 output and gradient whatever its image's
  // type).
  const std::set<std::string> no_guideline = {"_DeviceRetval",
                                              "FusedBatchNorm",
                                              "_VarHandlesOp",
                                              "_ReadVariablesOp",
                                              "BroadcastArgs",
                                              "ApproximateEqual",
                                              "NoOp",
                                              "Pow",
                                              "InvertPermutation",
                                              "_FusedConv2D",
                                              "_FusedConv3D",
                                              "TensorListFromTensor",
                                              "TensorListGetItem",
                                              "TensorListPopBack",
                                              "TensorListSplit",
                                              "PartitionedCall",
                                              "StatefulPartitionedCall",
                                              "CropAndResize",
                                              "CropAndResizeGradImage",
                                              "ResizeBilinear",
                                              "ResizeBilinearGrad",
                                              "DebugIdentityV2"};
  const std::set<std::string> ops = LoadTimeKvuOps();
  ASSERT_GT(ops.count("Pow"), 0u) << "the load-time registrations are missing altogether";
  const Marker::NodeTypeWhitelist& marker = Marker::GetNodeTypeWhitelist();
  const ConversionGuidelines& guidelines = GetConversionGuidelines();
  for (const std::string& op : ops) {
    EXPECT_TRUE(marker.count(op) != 0 || not_clustered.count(op) != 0)
        << op << " has a load-time KVU kernel but is not in the marker's built-in clusterable ops";
    EXPECT_TRUE(guidelines.count(op) != 0 || no_guideline.count(op) != 0)
        << op << " has a load-time KVU kernel but no built-in bfloat16 guideline";
  }
  // The exceptions are exact: each names a load-time op that the table really lacks.
  for (const std::string& op : not_clustered) {
    EXPECT_TRUE(ops.count(op) == 1 && marker.count(op) == 0) << op << " in not_clustered is stale";
  }
  for (const std::string& op : no_guideline) {
    EXPECT_TRUE(ops.count(op) == 1 && guidelines.count(op) == 0)
        << op << " in no_guideline is stale";
  }
}

// The hand-written op lists name ops the device has kernels for (a misspelt name silently
// matches no node), or ops whose kernels are still to come.
TEST(OpFacts, ListsNameDeviceOps) {
  const std::set<std::string> ops = DeviceOps();
  // Not the type of any node: the report name of the "Neg" kernel.
  const std::set<std::string> not_ops = {"Negative"};
  // Kernels still to come.
  const std::set<std::string> to_come = {};
  for (const std::string& op : PlaceHighRanksOnCpu::GetHighRankReadyOpsList()) {
    EXPECT_TRUE(ops.count(op) != 0 || not_ops.count(op) != 0 || to_come.count(op) != 0)
        << op << " in the high-rank ready ops has no KVU kernel";
  }
  for (const auto& entry : CheckingSupportedRank::ShapeInputOps()) {
    EXPECT_TRUE(ops.count(entry.first) != 0 || to_come.count(entry.first) != 0)
        << entry.first << " in the shape-input ops has no KVU kernel";
  }
  for (const std::string& op : to_come) EXPECT_EQ(ops.count(op), 0u) << op << " has come";
}

// The rank check reads the shape input's values on the host: every KVU kernel of such an op
// keeps an input in host memory, and every KVU kernel whose host-memory "shape" or "dims" input
// fixes the output rank is in the table.
TEST(OpFacts, ShapeInputOpsReadTheirShapeOnTheHost) {
  const auto& table = CheckingSupportedRank::ShapeInputOps();
  // Output rank from a host shape input, but not rank-checked through it yet; TruncatedNormal
  // is no device-graph kernel (it draws on the host), so no rank limit applies.
  const std::set<std::string> unchecked = {"Empty", "TruncatedNormal"};
  for (const tensorflow::KernelDef& k : KvuKernels()) {
    const std::set<std::string> host(k.host_memory_arg().begin(), k.host_memory_arg().end());
    if (table.count(k.op()) != 0) {
      EXPECT_FALSE(host.empty()) << k.op() << ": the shape input is not in host memory";
      continue;
    }
    for (const char* name : {"shape", "dims"}) {
      if (host.count(name) == 0) continue;
      EXPECT_EQ(unchecked.count(k.op()), 1u)
          << k.op() << " takes its output shape from host input " << name
          << " but is not in CheckingSupportedRank::ShapeInputOps";
    }
  }
}

}  // namespace
}  // namespace tensorflow_kvu
