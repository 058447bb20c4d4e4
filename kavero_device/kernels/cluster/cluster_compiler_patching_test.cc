// The patching table of a compiled cluster, gathered from hand-made pass maps: which entry each
// input, output, shape tensor and host-to-device tensor gets, and where the lists point.
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/kernels/cluster/cluster_compiler.h"
#include "kavero_device/kernels/testing/op_tester.h"
#include "tensorflow/core/framework/device_base.h"

namespace tensorflow_kvu {
namespace runtime {
namespace {

using corvane_helpers::tensor;
using kavero_cache::ClusterInfo;
using kavero_cache::PatchingEntry;
using tensorflow::DT_FLOAT;
using tensorflow::DT_INT32;
using tensorflow::DT_RESOURCE;
using tensorflow::DT_UINT32;
using tensorflow::Tensor;
using tensorflow::TensorShape;

// A runtime tensor as a pass describes it; the table reads only its description.
tensor Described(const std::string& name, std::vector<uint32_t> dims = {4}, bool persistent = true,
                 crvTensorType type = DATA_TENSOR) {
  tensor::shape_t shape(static_cast<uint32_t>(dims.size()), dims.data(), dims.size());
  return tensor(0, crvDataTypeFloat32, 16, tensor::dynamic_shape_t(shape), name, nullptr,
                persistent, false, nullptr, 0, false, nullptr, nullptr, type, 0);
}

class HostOnlyDevice : public tensorflow::DeviceBase {
 public:
  HostOnlyDevice() : DeviceBase(tensorflow::Env::Default()) {}
  tensorflow::Allocator* GetAllocator(tensorflow::AllocatorAttributes) override {
    return tensorflow::cpu_allocator();
  }
};

class CallKernel : public tensorflow::OpKernel {
 public:
  using OpKernel::OpKernel;
  void Compute(tensorflow::OpKernelContext*) override {}
};

struct Expected {
  PatchingEntry::Source source;
  const char* name;
  int index;
  TensorShape shape;
  tensorflow::DataType dtype;
};

class PatchingTableTest : public ::testing::Test {
 protected:
  // The cluster's arguments and return values are named a<i> and r<i>.
  void Cluster(int args, int retvals) {
    for (int i = 0; i < args; ++i) cluster_.arg_names_.push_back("a" + std::to_string(i));
    for (int i = 0; i < retvals; ++i) cluster_.retval_names_.push_back("r" + std::to_string(i));
    compiler_ = std::make_unique<ClusterCompiler>(&cluster_, signature_, nullptr, "cluster", false,
                                                  pad_types_, pad_nodes_);
  }
  testing::OpTester& Call(const std::vector<Tensor>& inputs,
                          const std::vector<tensorflow::MemoryType>& input_memory,
                          const std::vector<tensorflow::MemoryType>& output_memory,
                          tensorflow::DataType output_type = DT_FLOAT) {
    call_ = std::make_unique<testing::OpTester>(&device_, "KvuTestCluster");
    for (size_t i = 0; i < inputs.size(); ++i) call_->Input(inputs[i], input_memory[i]);
    for (tensorflow::MemoryType m : output_memory) call_->Output(output_type, m);
    call_->Kernel<CallKernel>();
    EXPECT_TRUE(call_->Construct().ok());
    return *call_;
  }
  // `t` is the runtime tensor of `name`; created by node 7 at position `position`.
  void Bind(const std::string& name, tensor& t, int position = 0) {
    edges_[name] = EdgeAtrributes{&t, nullptr};
    locations_[t.name()] = TensorLocation{7, position};
  }
  tensorflow::Status Gather() {
    return compiler_->GatherPatchingTable(call_->ctx(), edges_, scopes_, locations_, info_);
  }
  void ExpectEntries(const std::vector<Expected>& expected) {
    ASSERT_EQ(info_.patching_entries_.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
      const PatchingEntry& e = info_.patching_entries_[k];
      EXPECT_EQ(e.source, expected[k].source) << "entry " << k;
      EXPECT_EQ(e.name, expected[k].name) << "entry " << k;
      EXPECT_EQ(e.index, expected[k].index) << "entry " << k;
      EXPECT_EQ(e.shape, expected[k].shape) << "entry " << k;
      EXPECT_EQ(e.dtype, expected[k].dtype) << "entry " << k;
    }
  }

  HostOnlyDevice device_;
  ClusterGraph cluster_;
  kavero_cache::ClusterDefSignature signature_{0, "patching", ""};
  std::unordered_set<std::string> pad_types_;
  std::unordered_map<std::string, PadNodeInfo> pad_nodes_;
  std::unique_ptr<ClusterCompiler> compiler_;
  std::unique_ptr<testing::OpTester> call_;
  EdgeMap edges_;
  ScopeMap scopes_;
  std::unordered_map<std::string, TensorLocation> locations_;
  ClusterInfo info_;
};

// Inputs: a0 device, a1 a variable, a2 host memory, a3 the same runtime tensor as a0, a4 feeds
// nothing. Outputs: r0 a device tensor, r1 the input a0 itself, r2 r0 again, r3 host memory,
// r4 a device tensor the pass left unset.
TEST_F(PatchingTableTest, EachInputAndOutputKind) {
  Cluster(5, 5);
  const Tensor device_in(DT_FLOAT, TensorShape({2, 2}));
  Call({device_in, Tensor(DT_RESOURCE, TensorShape({})), Tensor(DT_INT32, TensorShape({2})),
        device_in, Tensor(DT_FLOAT, TensorShape({3}))},
       {tensorflow::DEVICE_MEMORY, tensorflow::HOST_MEMORY, tensorflow::HOST_MEMORY,
        tensorflow::DEVICE_MEMORY, tensorflow::DEVICE_MEMORY},
       {tensorflow::DEVICE_MEMORY, tensorflow::DEVICE_MEMORY, tensorflow::DEVICE_MEMORY,
        tensorflow::HOST_MEMORY, tensorflow::DEVICE_MEMORY});
  tensor in = Described("in"), var = Described("var"), out = Described("out"),
         unset = Described("unset");
  tensor host = tensor::create_placeholder(0);
  Bind("a0", in);
  Bind("a1", var);
  Bind("a2", host);
  Bind("a3", in);
  Bind("r0", out, 3);
  Bind("r1", in);
  Bind("r2", out, 3);
  Bind("r3", host);
  Bind("r4", unset);
  Tensor out_value(DT_FLOAT, TensorShape({5, 1}));
  call_->ctx()->set_output(0, out_value);
  call_->ctx()->set_output(1, device_in);
  call_->ctx()->set_output(2, out_value);
  scopes_[RecognizableTFTensor(out_value)] = 4;

  tensorflow::Status status = Gather();
  ASSERT_TRUE(status.ok()) << status;
  ExpectEntries({
      {PatchingEntry::Input, "in", 0, TensorShape({2, 2}), DT_FLOAT},
      {PatchingEntry::Output, "out", 0, TensorShape({5, 1}), DT_FLOAT},
      {PatchingEntry::Input, "in", 0, TensorShape({2, 2}), DT_FLOAT},
      {PatchingEntry::ForkedOutput, "out", 0, TensorShape({5, 1}), DT_FLOAT},
      {PatchingEntry::HostMemory, "placeholder", -1, TensorShape({}), DT_FLOAT},
      {PatchingEntry::Output, "unset", 4, TensorShape({}), DT_FLOAT},
  });
  EXPECT_EQ(info_.input_patching_indices_, (std::vector<int>{0}));
  EXPECT_EQ(info_.output_patching_indices_, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(info_.patching_entries_[1].scope_id, 4);
  EXPECT_EQ(info_.patching_entries_[1].dynamic_shape_node_idx, 7);
  EXPECT_EQ(info_.patching_entries_[1].dynamic_shape_tensor_idx, 3);
  EXPECT_TRUE(info_.device_shape_tensor_indices_.empty());
}

// Outputs of nodes marked dynamic: a device output with its shape tensor, a host output.
TEST_F(PatchingTableTest, DynamicOutputsAndTheirDeviceShapeTensors) {
  Cluster(0, 3);
  Call({}, {}, {tensorflow::DEVICE_MEMORY, tensorflow::HOST_MEMORY, tensorflow::DEVICE_MEMORY});
  tensor out = Described("out"), plain = Described("plain");
  tensor shape = Described("shape", {5}, true, DEVICE_SHAPE_TENSOR);
  tensor host = tensor::create_placeholder(0);
  Bind("r0", out);
  edges_["r0"].device_shape_tensor = &shape;
  Bind("r1", host);
  Bind("r2", plain);
  info_.output_node_indices_ = {4, 5, 6};
  info_.dynamic_nodes_bitmap = {false, false, false, false, true, true, false};

  tensorflow::Status status = Gather();
  ASSERT_TRUE(status.ok()) << status;
  ExpectEntries({
      {PatchingEntry::DynamicOutput, "out", 0, TensorShape({}), DT_FLOAT},
      {PatchingEntry::DeviceShapeTensor, "shape", 0, TensorShape({5}), DT_UINT32},
      {PatchingEntry::DynamicHostMemory, "placeholder", -1, TensorShape({}), DT_FLOAT},
      {PatchingEntry::Output, "plain", 2, TensorShape({}), DT_FLOAT},
  });
  EXPECT_EQ(info_.output_patching_indices_, (std::vector<int>{0, 2, 3}));
  ASSERT_EQ(info_.device_shape_tensor_indices_.size(), 1u);
  EXPECT_EQ(info_.device_shape_tensor_indices_[0].patching_index, 1u);
  EXPECT_EQ(info_.device_shape_tensor_indices_[0].output_index, 0);
}

// Empty device outputs are placeholders, which all share one name: each keeps an entry of its
// own, with its own shape, and none is taken for the other returned twice.
TEST_F(PatchingTableTest, EmptyOutputsKeepTheirOwnShapes) {
  Cluster(0, 2);
  Call({}, {}, {tensorflow::DEVICE_MEMORY, tensorflow::DEVICE_MEMORY});
  tensor first = tensor::create_placeholder(0), second = tensor::create_placeholder(0);
  Bind("r0", first);
  Bind("r1", second);
  call_->ctx()->set_output(0, Tensor(DT_FLOAT, TensorShape({0, 3})));
  call_->ctx()->set_output(1, Tensor(DT_FLOAT, TensorShape({2, 0, 5})));

  tensorflow::Status status = Gather();
  ASSERT_TRUE(status.ok()) << status;
  ExpectEntries({
      {PatchingEntry::Output, "placeholder", 0, TensorShape({0, 3}), DT_FLOAT},
      {PatchingEntry::Output, "placeholder", 1, TensorShape({2, 0, 5}), DT_FLOAT},
  });
  EXPECT_EQ(info_.output_patching_indices_, (std::vector<int>{0, 1}));
}

// A placeholder that stands for a device output with elements (a constant the pass kept on the
// host) would be allocated and returned unwritten: the compilation fails instead.
TEST_F(PatchingTableTest, PlaceholderForADeviceOutputWithElementsFailsTheCompilation) {
  Cluster(0, 1);
  Call({}, {}, {tensorflow::DEVICE_MEMORY}, DT_INT32);
  tensor folded = tensor::create_placeholder(0);
  Bind("r0", folded);
  call_->ctx()->set_output(0, Tensor(DT_INT32, TensorShape({8})));
  tensorflow::Status status = Gather();
  EXPECT_EQ(status.code(), tensorflow::error::INTERNAL);
  EXPECT_NE(status.error_message().find("Output 0 (r0) of cluster cluster has 8 elements but no "
                                        "device tensor writes them"),
            std::string::npos)
      << status;
}

TEST_F(PatchingTableTest, DynamicOutputReturnedTwiceFailsTheCompilation) {
  Cluster(0, 2);
  Call({}, {}, {tensorflow::DEVICE_MEMORY, tensorflow::DEVICE_MEMORY});
  tensor out = Described("out");
  Bind("r0", out);
  Bind("r1", out);
  info_.output_node_indices_ = {0, 0};
  info_.dynamic_nodes_bitmap = {true};
  tensorflow::Status status = Gather();
  EXPECT_EQ(status.code(), tensorflow::error::INTERNAL);
  EXPECT_NE(status.error_message().find("Failed to produce forked output 1"), std::string::npos)
      << status;
}

TEST_F(PatchingTableTest, ClusterWithoutOutputsHasNoOutputPositions) {
  Cluster(1, 0);
  Call({Tensor(DT_FLOAT, TensorShape({3}))}, {tensorflow::DEVICE_MEMORY}, {});
  tensor in = Described("in");
  Bind("a0", in);
  ASSERT_TRUE(Gather().ok());
  EXPECT_TRUE(info_.output_patching_indices_.empty());
  EXPECT_EQ(info_.input_patching_indices_, (std::vector<int>{0}));
}

// Shape tensors: only persistent ones are patched, in order, at their locations.
TEST_F(PatchingTableTest, PersistentShapeTensorsOnly) {
  Cluster(0, 0);
  info_.patching_entries_.emplace_back(Described("earlier"), 0, PatchingEntry::Input,
                                       TensorShape({4}), DT_FLOAT, 0, -1, -1, Tensor());
  tensor kept = Described("kept", {3, 2}, true, SHAPE_TENSOR);
  tensor transient = Described("transient", {2}, false, SHAPE_TENSOR);
  tensor described = Described("described", {6}, true, INPUT_DESCRIBING_SHAPE_TENSOR);
  locations_["kept"] = TensorLocation{2, 5};
  locations_["described"] = TensorLocation{3, 1};
  ASSERT_TRUE(
      compiler_
          ->UpdatePatchingTableWithShapeTensors({&kept, &transient, &described}, locations_, info_)
          .ok());
  ExpectEntries({
      {PatchingEntry::Input, "earlier", 0, TensorShape({4}), DT_FLOAT},
      {PatchingEntry::ShapeTensor, "kept", 0, TensorShape({2, 3}), DT_UINT32},
      {PatchingEntry::ShapeTensor, "described", 0, TensorShape({6}), DT_UINT32},
  });
  EXPECT_EQ(info_.shape_tensor_patching_indices_, (std::vector<int>{1, 2}));
  EXPECT_EQ(info_.patching_entries_[1].dynamic_shape_node_idx, 2);
  EXPECT_EQ(info_.patching_entries_[1].dynamic_shape_tensor_idx, 5);

  tensor nameless = Described("", {1}, true, SHAPE_TENSOR);
  tensorflow::Status status =
      compiler_->UpdatePatchingTableWithShapeTensors({&nameless}, locations_, info_);
  EXPECT_EQ(status.code(), tensorflow::error::INTERNAL);
  EXPECT_EQ(status.error_message(), "empty shape tensor name!");
}

TEST_F(PatchingTableTest, HostToDeviceTensorsCarryTheirHostData) {
  Cluster(0, 0);
  tensor values = Described("values", {2}, true, HOST_TO_DEVICE_TENSOR);
  locations_["values"] = TensorLocation{1, 0};
  Tensor host(DT_INT32, TensorShape({2}));
  host.flat<int32_t>()(0) = 11;
  host.flat<int32_t>()(1) = 12;
  ASSERT_TRUE(
      compiler_->UpdatePatchingTableWithHostToDeviceTensors({&values}, {host}, locations_, info_)
          .ok());
  ExpectEntries({{PatchingEntry::ShapeTensor, "values", 0, TensorShape({2}), DT_UINT32}});
  EXPECT_EQ(info_.host_to_device_patching_indices_, (std::vector<int>{0}));
  // The entry shares the host buffer.
  EXPECT_EQ(info_.patching_entries_[0].host_tensor.tensor_data().data(), host.tensor_data().data());

  // Without host data nothing is looked at, not even the tensor list.
  ASSERT_TRUE(
      compiler_->UpdatePatchingTableWithHostToDeviceTensors({nullptr}, {}, locations_, info_).ok());
  EXPECT_EQ(info_.patching_entries_.size(), 1u);
}

}  // namespace
}  // namespace runtime
}  // namespace tensorflow_kvu
