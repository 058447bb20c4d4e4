// The host-tensor provider of one call: what each mode keeps, where the bytes land, the static
// bit of a node across the MIN and MAX passes, and failed or mismatched pushes.
#include "kavero_device/helpers/host_tensors_storage.h"

#include <cstring>
#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "tensorflow/core/framework/allocator.h"
#include "tensorflow/core/framework/device_base.h"
#include "tensorflow/core/framework/node_def.pb.h"
#include "tensorflow/core/framework/op_def.pb.h"
#include "tensorflow/core/platform/env.h"
#include "tensorflow/core/public/version.h"

namespace tensorflow_kvu {
namespace {

using shape_t = HostTensorsStorage::shape_t;

// Answers every allocation with null (an exhausted host pool).
class NoMemoryAllocator : public tensorflow::Allocator {
 public:
  std::string Name() override { return "no_memory"; }
  void* AllocateRaw(size_t, size_t) override { return nullptr; }
  void DeallocateRaw(void*) override {}
};

// A device whose every allocator is `allocator`.
class HostDevice : public tensorflow::DeviceBase {
 public:
  explicit HostDevice(tensorflow::Allocator* allocator)
      : DeviceBase(tensorflow::Env::Default()), allocator_(allocator) {}
  tensorflow::Allocator* GetAllocator(tensorflow::AllocatorAttributes) override {
    return allocator_;
  }
  const std::string& name() const override { return name_; }

 private:
  tensorflow::Allocator* allocator_;
  const std::string name_ = "/device:CPU:0";
};

class NoopKernel : public tensorflow::OpKernel {
 public:
  using OpKernel::OpKernel;
  void Compute(tensorflow::OpKernelContext*) override {}
};

// An op context of a kernel on a host device, enough for allocate_temp.
struct HostContext {
  explicit HostContext(tensorflow::Allocator* allocator = tensorflow::cpu_allocator())
      : device(allocator) {
    op_def.set_name("Noop");
    node_def.set_name("noop");
    node_def.set_op("Noop");
    auto props = std::make_shared<const tensorflow::NodeProperties>(
        &op_def, node_def, tensorflow::DataTypeVector(), tensorflow::DataTypeVector());
    tensorflow::Status status;
    tensorflow::OpKernelConstruction construction(
        tensorflow::DeviceType("CPU"), &device, allocator, nullptr, nullptr, props,
        tensorflow::MemoryTypeVector(), tensorflow::MemoryTypeVector(), TF_GRAPH_DEF_VERSION,
        &status);
    kernel.reset(new NoopKernel(&construction));
    params.op_kernel = kernel.get();
    params.device = &device;
    ctx.reset(new tensorflow::OpKernelContext(&params, 0));
  }
  HostDevice device;
  tensorflow::OpDef op_def;
  tensorflow::NodeDef node_def;
  std::unique_ptr<tensorflow::OpKernel> kernel;
  tensorflow::OpKernelContext::Params params;
  std::unique_ptr<tensorflow::OpKernelContext> ctx;
};

shape_t Shape(std::vector<uint32_t> innermost_first) {
  return shape_t(static_cast<uint32_t>(innermost_first.size()), innermost_first.data(),
                 innermost_first.size());
}

HostTensorsStorage::push_result Push(HostTensorsStorage& s, const std::vector<int32_t>& values,
                                     const shape_t& shape, uint64_t tensor_id = 0) {
  return s.push(tensor_id, values.data(), crvDataTypeInt32, shape, values.size() * 4);
}

TEST(HostTensorsStorage, FreshAndStaticStoragesKeepNothing) {
  HostContext host;
  HostTensorsStorage fresh;
  EXPECT_FALSE(Push(fresh, {1, 2}, Shape({2})).has_value());

  HostTensorsStorage s;
  s.prepare_min_compilation_storage(host.ctx.get());
  ASSERT_TRUE(Push(s, {1, 2}, Shape({2})).has_value());
  s.prepare_static_compilation_storage();
  EXPECT_FALSE(Push(s, {1, 2}, Shape({2})).has_value());
  EXPECT_TRUE(s.gather_compilation_tensors().empty());
}

TEST(HostTensorsStorage, MinPassKeepsValuesInTheSecondHalfOfADoubleBuffer) {
  const struct {
    std::vector<uint32_t> runtime_dims;  // innermost first
    std::vector<int32_t> values;
    tensorflow::TensorShape host_shape;
  } cases[] = {
      {{2}, {7, 9}, tensorflow::TensorShape({2, 2})},
      {{3, 1}, {1, 2, 3}, tensorflow::TensorShape({1, 3, 2})},
      {{}, {5}, tensorflow::TensorShape({2})},
  };
  for (const auto& c : cases) {
    HostContext host;
    HostTensorsStorage s;
    s.prepare_min_compilation_storage(host.ctx.get());
    auto placed = Push(s, c.values, Shape(c.runtime_dims));
    ASSERT_TRUE(placed.has_value());
    const size_t bytes = c.values.size() * 4;
    char* buffer = static_cast<char*>(placed->second);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(placed->first, buffer + bytes);
    EXPECT_EQ(std::memcmp(buffer + bytes, c.values.data(), bytes), 0);
    std::vector<tensorflow::Tensor> kept = s.gather_compilation_tensors();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].shape(), c.host_shape);
    EXPECT_EQ(kept[0].dtype(), tensorflow::DT_INT32);
    EXPECT_EQ(kept[0].tensor_data().data(), buffer);
  }
}

TEST(HostTensorsStorage, MaxPassFillsTheMinBuffersAndTracksStaticNodes) {
  HostContext host;
  HostTensorsStorage s;
  s.prepare_min_compilation_storage(host.ctx.get());
  s.set_node_id(0);
  auto a = Push(s, {1, 2}, Shape({2}));
  s.set_node_id(1);
  auto b = Push(s, {3, 4}, Shape({2}));
  auto c = Push(s, {5, 6}, Shape({2}));
  ASSERT_TRUE(a && b && c);

  s.prepare_max_compilation_storage();
  s.set_node_id(0);
  auto a_max = Push(s, {1, 2}, Shape({2}));  // equal values: node 0 stays static
  s.set_node_id(1);
  auto b_max = Push(s, {3, 8}, Shape({2}));  // different: node 1 is dynamic
  auto c_max = Push(s, {5, 6}, Shape({2}));  // equal again, node 1 stays dynamic
  ASSERT_TRUE(a_max && b_max && c_max);
  EXPECT_EQ(a_max->first, a->second);
  EXPECT_EQ(a_max->second, a->second);
  EXPECT_EQ(b_max->first, b->second);
  EXPECT_EQ(static_cast<int32_t*>(b->second)[1], 8);  // first half: the MAX values
  EXPECT_EQ(static_cast<int32_t*>(b->first)[1], 4);   // second half: the MIN values
  EXPECT_TRUE(s.is_static(0));
  EXPECT_FALSE(s.is_static(1));

  // More MAX pushes than MIN buffers: two null addresses.
  auto extra = Push(s, {1, 2}, Shape({2}));
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(extra->first, nullptr);
  EXPECT_EQ(extra->second, nullptr);
}

// Passes side by side: the MIN pass's storage hands each node's buffers over, the MAX pass's
// storage adopts them node by node (starting from none of its own) and fills them as a MAX pass
// on the same storage would; the recipe gathers every buffer in push order.
TEST(HostTensorsStorage, MaxPassOfAnotherStorageFillsTheHandedMinBuffers) {
  HostContext host;
  HostTensorsStorage min;
  min.prepare_min_compilation_storage(host.ctx.get());
  min.set_node_id(0);
  auto a = Push(min, {1, 2}, Shape({2}));
  std::vector<tensorflow::Tensor> node0 = min.take_new_compilation_tensors();
  min.set_node_id(1);
  std::vector<tensorflow::Tensor> node1 = min.take_new_compilation_tensors();  // pushed nothing
  min.set_node_id(2);
  auto b = Push(min, {3, 4}, Shape({2}));
  auto c = Push(min, {5, 6, 7}, Shape({3}));
  std::vector<tensorflow::Tensor> node2 = min.take_new_compilation_tensors();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(node0.size(), 1u);
  EXPECT_TRUE(node1.empty());
  EXPECT_EQ(node2.size(), 2u);
  EXPECT_TRUE(min.take_new_compilation_tensors().empty());

  // A storage that kept buffers of an earlier pass starts the handoff with none of them.
  HostTensorsStorage max;
  max.prepare_min_compilation_storage(host.ctx.get());
  ASSERT_TRUE(Push(max, {9}, Shape({1})).has_value());
  max.prepare_max_compilation_storage_for_handoff();
  max.set_node_id(0);
  max.adopt_min_tensors(node0);
  auto a_max = Push(max, {1, 2}, Shape({2}));
  max.set_node_id(1);
  max.adopt_min_tensors(node1);
  max.set_node_id(2);
  max.adopt_min_tensors(node2);
  auto b_max = Push(max, {3, 8}, Shape({2}));
  auto c_max = Push(max, {5, 6, 7}, Shape({3}));
  // A push beyond the node's adopted buffers never lands in a later node's.
  auto extra = Push(max, {5, 6}, Shape({2}));
  ASSERT_TRUE(a_max && b_max && c_max && extra);
  EXPECT_EQ(a_max->first, a->second);
  EXPECT_EQ(b_max->first, b->second);
  EXPECT_EQ(c_max->first, c->second);
  EXPECT_EQ(extra->first, nullptr);
  EXPECT_EQ(static_cast<int32_t*>(b->second)[1], 8);  // first half: the MAX values
  EXPECT_EQ(static_cast<int32_t*>(b->first)[1], 4);   // second half: the MIN values
  EXPECT_TRUE(max.is_static(0));
  EXPECT_TRUE(max.is_static(1));
  EXPECT_FALSE(max.is_static(2));
  std::vector<tensorflow::Tensor> gathered = max.gather_compilation_tensors();
  ASSERT_EQ(gathered.size(), 3u);
  EXPECT_EQ(gathered[0].tensor_data().data(), a->second);
  EXPECT_EQ(gathered[1].tensor_data().data(), b->second);
  EXPECT_EQ(gathered[2].tensor_data().data(), c->second);
}

TEST(HostTensorsStorage, MaxPushOfAnotherSizeWritesNothing) {
  HostContext host;
  HostTensorsStorage s;
  s.prepare_min_compilation_storage(host.ctx.get());
  auto min = Push(s, {1, 2}, Shape({2}));  // 8 bytes, buffer of 16
  ASSERT_TRUE(min.has_value());
  s.prepare_max_compilation_storage();
  const std::vector<int32_t> larger = {9, 9, 9, 9};  // 16 bytes: would overrun the half
  auto placed = Push(s, larger, Shape({4}));
  ASSERT_TRUE(placed.has_value());
  EXPECT_EQ(placed->first, nullptr);
  EXPECT_FALSE(s.is_static(0));
  const int32_t* buffer = static_cast<const int32_t*>(min->second);
  EXPECT_EQ(buffer[2], 1);  // the MIN values are intact
  EXPECT_EQ(buffer[3], 2);
}

TEST(HostTensorsStorage, LaunchModeRecordsTheLastCopyPerNodeAndTensor) {
  HostContext host;
  HostTensorsStorage s;
  s.prepare_launch_storage(host.ctx.get());
  s.set_node_id(3);
  auto first = Push(s, {1}, Shape({}), 5);
  auto second = Push(s, {2}, Shape({}), 5);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->first, first->second);
  EXPECT_NE(first->second, second->second);
  const auto& data = s.host_to_device_data();
  ASSERT_EQ(data.count(3), 1u);
  EXPECT_EQ(data.at(3).at(5), reinterpret_cast<uint64_t>(second->second));
  EXPECT_EQ(*static_cast<int32_t*>(second->second), 2);
  EXPECT_FALSE(s.launch_allocation_failed());
}

TEST(HostTensorsStorage, FailedHostAllocationsAnswerNullAndStopTheLaunch) {
  NoMemoryAllocator none;
  HostContext host(&none);
  HostTensorsStorage s;
  s.prepare_min_compilation_storage(host.ctx.get());
  auto min = Push(s, {1, 2}, Shape({2}));
  ASSERT_TRUE(min.has_value());
  EXPECT_EQ(min->first, nullptr);

  s.prepare_launch_storage(host.ctx.get());
  auto launch = Push(s, {1, 2}, Shape({2}), 1);
  ASSERT_TRUE(launch.has_value());
  EXPECT_EQ(launch->first, nullptr);
  EXPECT_TRUE(s.host_to_device_data().empty());
  EXPECT_TRUE(s.launch_allocation_failed());
}

TEST(HostTensorsStorage, TypesWithoutHostTensorTypeAreNotKept) {
  HostContext host;
  HostTensorsStorage s;
  s.prepare_launch_storage(host.ctx.get());
  const uint8_t bytes[2] = {1, 2};
  auto placed = s.push(0, bytes, crvDataTypeInt8, Shape({2}), 2);
  ASSERT_TRUE(placed.has_value());
  EXPECT_EQ(placed->first, nullptr);
}

TEST(HostTensorsStorage, NodeIdsAndDoubleBufferAddresses) {
  HostTensorsStorage s;
  s.set_node_id(4);
  s.set_node_id(2);
  s.prepare_max_compilation_storage();  // sized by the largest id ever set
  EXPECT_TRUE(s.is_static(4));
  char buffer[32];
  auto halves = HostTensorsStorage::get_host_tensor_data_ptr(buffer, 16);
  EXPECT_EQ(halves.first, buffer + 16);
  EXPECT_EQ(halves.second, buffer);
}

}  // namespace
}  // namespace tensorflow_kvu
