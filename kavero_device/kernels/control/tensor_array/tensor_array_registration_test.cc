// The tensor-array kernels wait for the device build, which keeps their ops out of the cluster
// marker: plain kernels that move host elements, with nothing to add to a device graph.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/graph_passes/bf16_conversion/convertible_bf16_ops_list.h"
#include "kavero_device/graph_passes/rava/marker.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "tensorflow/core/framework/kernel_def.pb.h"
#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {
namespace {

const std::vector<std::string> kOps = {
    "TensorArraySizeV3",    "TensorArrayV3",       "TensorArrayWriteV3", "TensorArrayReadV3",
    "TensorArrayScatterV3", "TensorArrayGatherV3", "TensorArrayGradV3",  "TensorArrayGradWithShape",
    "TensorArraySplitV3",   "TensorArrayCloseV3",  "TensorArrayConcatV3"};

TEST(TensorArrayKernels, RegisteredByTheDeviceBuildAndNeverClustered) {
  for (const std::string& op : kOps) {
    // Recorded when the registrar is queued: no type attribute of these ops converts.
    ASSERT_EQ(GetConversionGuidelines().count(op), 1u) << op;
    EXPECT_TRUE(GetConversionGuidelines().at(op).empty()) << op;
  }
  multigen::OpRegistrarData::GetInstance()->Build(static_cast<crvDeviceType>(4));
  int kernels = 0;
  const tensorflow::KernelList all = tensorflow::GetAllRegisteredKernels();
  for (const tensorflow::KernelDef& k : all.kernel()) {
    if (k.device_type() != "KVU") continue;
    for (const std::string& op : kOps) kernels += k.op() == op;
  }
  EXPECT_EQ(kernels, 21);
  for (const std::string& op : kOps) {
    EXPECT_EQ(Marker::GetNodeTypeWhitelist().count(op), 0u) << op;
  }
}

}  // namespace
}  // namespace tensorflow_kvu
