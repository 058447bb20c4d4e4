// The stack kernels of the list ops wait for the device build, and the build keeps them out of
// the cluster marker: they are plain kernels that copy, with nothing to add to a device graph.
#include <set>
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

std::vector<tensorflow::KernelDef> KvuKernelsOf(const std::string& op) {
  std::vector<tensorflow::KernelDef> found;
  const tensorflow::KernelList all = tensorflow::GetAllRegisteredKernels();
  for (const tensorflow::KernelDef& k : all.kernel()) {
    if (k.device_type() == "KVU" && k.op() == op) found.push_back(k);
  }
  return found;
}

TEST(ListKernels, StackIsRegisteredByTheDeviceBuildAndNeverClustered) {
  ASSERT_TRUE(KvuKernelsOf("TensorListStack").empty());
  std::vector<std::string> not_yet_clusterable;
  for (const std::string& op : multigen::QueuedOpNames()) {
    if (Marker::GetNodeTypeWhitelist().count(op) == 0) not_yet_clusterable.push_back(op);
  }
  // Its guideline (no type attribute converts) is recorded when the registrar is queued.
  ASSERT_EQ(GetConversionGuidelines().count("TensorListStack"), 1u);
  EXPECT_TRUE(GetConversionGuidelines().at("TensorListStack").empty());

  multigen::OpRegistrarData::GetInstance()->Build(static_cast<crvDeviceType>(4));

  const std::vector<tensorflow::KernelDef> stack = KvuKernelsOf("TensorListStack");
  std::multiset<tensorflow::DataType> types;  // the registry keeps no order
  for (const tensorflow::KernelDef& k : stack) {
    ASSERT_EQ(k.constraint_size(), 1);
    EXPECT_EQ(k.constraint(0).name(), "element_dtype");
    types.insert(k.constraint(0).allowed_values().list().type(0));
    EXPECT_EQ(std::vector<std::string>(k.host_memory_arg().begin(), k.host_memory_arg().end()),
              (std::vector<std::string>{"input_handle", "element_shape"}));
  }
  const std::multiset<tensorflow::DataType> expected = {
      tensorflow::DT_FLOAT, tensorflow::DT_INT32, tensorflow::DT_INT64, tensorflow::DT_BFLOAT16,
      tensorflow::DT_BOOL};
  EXPECT_EQ(types, expected);
  EXPECT_EQ(Marker::GetNodeTypeWhitelist().count("TensorListStack"), 0u);
  // The same build does make the queued ops of ordinary device kernels clusterable.
  int made_clusterable = 0;
  for (const std::string& op : not_yet_clusterable) {
    made_clusterable += Marker::GetNodeTypeWhitelist().count(op);
  }
  EXPECT_GT(made_clusterable, 10);
}

}  // namespace
}  // namespace tensorflow_kvu
