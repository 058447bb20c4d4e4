// Test support: one kernel call with node attributes, and attribute values.
#ifndef KAVERO_DEVICE_KERNELS_KVU_KERNEL_CALL_TESTING_H_
#define KAVERO_DEVICE_KERNELS_KVU_KERNEL_CALL_TESTING_H_

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "tensorflow/core/framework/attr_value.pb.h"
#include "tensorflow/core/framework/node_def.pb.h"
#include "tensorflow/core/framework/op_def.pb.h"
#include "tensorflow/core/framework/partial_tensor_shape.h"
#include "tensorflow/core/framework/tensor.pb.h"
#include "tensorflow/core/public/version.h"

namespace tensorflow_kvu {
namespace testing {

// One kernel call with node attributes: KernelCall's construction with the node's attributes
// (and further def inputs, such as control inputs) set first, and the construction status kept
// for tests of constructors that fail.
struct Call {
  using Factory = std::function<tensorflow::OpKernel*(tensorflow::OpKernelConstruction*)>;
  Call(tensorflow::DeviceBase* device, const std::string& op, std::vector<tensorflow::Tensor> in,
       const std::vector<std::pair<std::string, tensorflow::AttrValue>>& attrs,
       tensorflow::DataType output_type, int num_outputs,
       std::function<tensorflow::OpKernel*(tensorflow::OpKernelConstruction*)> make,
       const std::vector<std::string>& extra_def_inputs = {})
      : inputs(std::move(in)) {
    op_def.set_name(op);
    node_def.set_name("node");
    node_def.set_op(op);
    tensorflow::DataTypeVector types;
    for (size_t i = 0; i < inputs.size(); ++i) {
      node_def.add_input("producer:" + std::to_string(i));
      types.push_back(inputs[i].dtype());
    }
    for (const std::string& name : extra_def_inputs) node_def.add_input(name);
    for (const auto& a : attrs) (*node_def.mutable_attr())[a.first] = a.second;
    auto props = std::make_shared<const tensorflow::NodeProperties>(
        &op_def, node_def, types, tensorflow::DataTypeVector(num_outputs, output_type));
    input_memory_types.assign(types.size(), tensorflow::DEVICE_MEMORY);
    output_memory_types.assign(num_outputs, tensorflow::DEVICE_MEMORY);
    tensorflow::OpKernelConstruction construction(
        tensorflow::DeviceType("KVU"), device, tensorflow::cpu_allocator(), nullptr, nullptr, props,
        input_memory_types, output_memory_types, TF_GRAPH_DEF_VERSION, &construction_status);
    op_kernel.reset(make(&construction));
    kernel = dynamic_cast<KaveroKernel*>(op_kernel.get());
    for (tensorflow::Tensor& t : inputs) values.emplace_back(&t);
    params.op_kernel = op_kernel.get();
    params.device = device;
    params.inputs = &values;
    params.output_attr_array = output_attrs;
    ctx.reset(new tensorflow::OpKernelContext(&params, num_outputs));
  }

  tensorflow::Status construction_status;
  tensorflow::OpDef op_def;
  tensorflow::NodeDef node_def;
  // The construction keeps only views of these: they live as long as the kernel.
  tensorflow::MemoryTypeVector input_memory_types;
  tensorflow::MemoryTypeVector output_memory_types;
  std::unique_ptr<tensorflow::OpKernel> op_kernel;
  KaveroKernel* kernel = nullptr;
  std::vector<tensorflow::Tensor> inputs;
  tensorflow::gtl::InlinedVector<tensorflow::TensorValue, 4> values;
  tensorflow::AllocatorAttributes output_attrs[4];
  tensorflow::OpKernelContext::Params params;
  std::unique_ptr<tensorflow::OpKernelContext> ctx;
};

template <typename Op>
inline tensorflow::OpKernel* New(tensorflow::OpKernelConstruction* c) {
  return new Op(c);
}

inline tensorflow::AttrValue TypeAttr(tensorflow::DataType t) {
  tensorflow::AttrValue v;
  v.set_type(t);
  return v;
}
inline tensorflow::AttrValue IntsAttr(const std::vector<int>& ints) {
  tensorflow::AttrValue v;
  for (int i : ints) v.mutable_list()->add_i(i);
  return v;
}
inline tensorflow::AttrValue IntAttr(int64_t i) {
  tensorflow::AttrValue v;
  v.set_i(i);
  return v;
}
inline tensorflow::AttrValue ShapeAttr(const tensorflow::PartialTensorShape& s) {
  tensorflow::AttrValue v;
  s.AsProto(v.mutable_shape());
  return v;
}
inline tensorflow::AttrValue TensorAttr(const tensorflow::Tensor& t) {
  tensorflow::AttrValue v;
  t.AsProtoTensorContent(v.mutable_tensor());
  return v;
}

}  // namespace testing
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_KVU_KERNEL_CALL_TESTING_H_
