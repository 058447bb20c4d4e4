/*
 * Supplies the tensor stored in a node's "value" attribute, from host memory or from device
 * memory. Both kernels parse the attribute and check its type at construction, so later calls need
 * no input. The host kernel hands out the same tensor whether it runs alone or in a graph build.
 * The device kernel keeps the parsed value on the host until its first standalone run uploads it
 * or a graph build turns it into a constant, and then drops that copy. Once a build has consumed
 * the value, another build on the same kernel object fails.
 */
#include "kavero_device/kernels/general/kvu_const_op.h"

#include "absl/synchronization/notification.h"
#include "corvane_helpers/graph_builder/tensor_builder_base.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "tensorflow/core/common_runtime/device.h"
#include "tensorflow/core/framework/device_base.h"
#include "tensorflow/core/framework/tensor.pb.h"
#include "tensorflow/core/framework/types.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {

ConstantOp::ConstantOp(tensorflow::OpKernelConstruction* construction)
    : KaveroKernel(construction), value_(construction->output_type(0)) {
  const tensorflow::TensorProto* proto = nullptr;
  OP_REQUIRES_OK(construction, construction->GetAttr("value", &proto));
  // Without this attribute the device decides where the parsed tensor lives; with it the value
  // ends up in host memory.
  tensorflow::AllocatorAttributes on_host;
  on_host.set_on_host(true);
  OP_REQUIRES_OK(construction,
                 construction->device()->MakeTensorFromProto(*proto, on_host, &value_));
  // The proto carries its own dtype, which can disagree with the node's declared output type, so
  // the two are compared before a consumer sees the value.
  OP_REQUIRES(construction, construction->output_type(0) == value_.dtype(),
              tensorflow::errors::InvalidArgument(
                  "Type mismatch between value (", tensorflow::DataTypeString(value_.dtype()),
                  ") and dtype (", tensorflow::DataTypeString(construction->output_type(0)), ")"));
}

// Setting the output shares the reference-counted buffer of value_, so a run copies no data.
void ConstantOp::ComputeImpl(tensorflow::OpKernelContext* ctx) { ctx->set_output(0, value_); }

void ConstantOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph&,
                                       KvuTensorRefs& outputs, const std::vector<int>&) {
  ctx->set_output(0, value_);
  SetHostComputedOutputs(*this, outputs, 1);
}

template <typename T>
KaveroDevConstantOp<T>::KaveroDevConstantOp(tensorflow::OpKernelConstruction* construction)
    : KaveroKernel(construction) {
  host_value_.reset(new tensorflow::Tensor());
  const tensorflow::TensorProto* proto = nullptr;
  OP_REQUIRES_OK(construction, construction->GetAttr("value", &proto));
  OP_REQUIRES(construction, host_value_->FromProto(*proto),
              tensorflow::errors::InvalidArgument("Cannot parse tensor from proto: ",
                                                  proto->DebugString()));
  // The graph reads the value's data as T: a value of another type would end in a fatal type
  // check there, so it is refused here, as "Const" refuses it.
  const tensorflow::DataType dtype = tensorflow::DataTypeToEnum<T>::value;
  OP_REQUIRES(construction, host_value_->dtype() == dtype,
              tensorflow::errors::InvalidArgument(
                  "Type mismatch between value (", tensorflow::DataTypeString(host_value_->dtype()),
                  ") and dtype (", tensorflow::DataTypeString(dtype), ")"));
}

// Runs under transfer_once_. A failure leaves device_value_ null, and as the flag is spent by
// then, later runs end in the null check of ComputeImpl.
template <typename T>
void KaveroDevConstantOp<T>::Transfer(tensorflow::OpKernelContext* ctx) {
  auto* device = dynamic_cast<tensorflow::Device*>(ctx->device());
  if (device == nullptr) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, tensorflow::errors::Internal("Cannot lookup for KVU device"));
    return;
  }
  tensorflow::Tensor received;
  // A temp tensor and not an output, because it has to outlive this run and serve the following
  // ones.
  tensorflow::Status s = ctx->allocate_temp(host_value_->dtype(), host_value_->shape(), &received);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }
  if (host_value_->TotalBytes() > 0) {
    tensorflow::DeviceContext* device_context = ctx->op_device_context();
    if (device_context == nullptr) {
      KVU_FAIL_OP_REQUIRES_OK(ctx, tensorflow::errors::Internal("Cannot lookup for KVU device"));
      return;
    }
    // The callback writes s and done by reference and may run on another thread, so this frame
    // must stay until the wait ends. The wait also keeps the host buffer in place while it is
    // being read.
    absl::Notification done;
    device_context->CopyCPUTensorToDevice(host_value_.get(), device, &received,
                                          [&](const tensorflow::Status& copied) {
                                            s = copied;
                                            done.Notify();
                                          });
    done.WaitForNotification();
    if (!s.ok()) {
      KVU_FAIL_OP_REQUIRES_OK(ctx, s);
      return;
    }
  }
  // The new Tensor shares the buffer of received. The host copy is released only here, after the
  // transfer has succeeded.
  device_value_.reset(new tensorflow::Tensor(received));
  host_value_.reset();
}

template <typename T>
void KaveroDevConstantOp<T>::ComputeImpl(tensorflow::OpKernelContext* ctx) {
  std::call_once(transfer_once_, [&] { Transfer(ctx); });
  if (device_value_ == nullptr) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, tensorflow::errors::Internal("KVU tensor is not initialized"));
    return;
  }
  ctx->set_output(0, *device_value_);
}

template <typename T>
void KaveroDevConstantOp<T>::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                                   corvane_helpers::graph& graph,
                                                   KvuTensorRefs& outputs,
                                                   const std::vector<int>& output_indices) {
  auto& crv = CrvContext();
  if (host_value_ == nullptr) {
    ctx->CtxFailure(tensorflow::errors::Internal("KaveroDevConst value already consumed"));
    return;
  }
  tensorflow::Tensor* out = nullptr;
  tensorflow::Status s = AllocateOutput(ctx, output_indices, 0, host_value_->shape(), &out);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }
  if (out->TotalBytes() == 0) {
    VLOG(4) << "Created empty const tensor placeholder";
    outputs.push_back(AddPlaceholder(crv));
    host_value_.reset();
    return;
  }
  const bool static_pass =
      crv.get_compilation_pass() == corvane_helpers::graph_builder::CompilationPass::static_pass;
  corvane_helpers::tensor_builder_base desc =
      CheckedTensorBuilderFromTf(out->shape(), out->dtype());
  desc.persistent_ = false;
  // A raw pointer into the buffer of host_value_, which therefore must not be reset before
  // create_tensor has run.
  desc.data_tensor_host_data() = host_value_->flat<T>().data();
  // With no output_indices in a static pass, the constant itself is declared as output 0 and needs
  // no copy node. A dynamic pass, or a static one with output_indices, goes on to the separate
  // output tensor below.
  if (static_pass && output_indices.empty()) {
    desc.is_output_ = true;
    desc.output_index_ = 0;
  }
  auto constant = crv.create_tensor(desc);
  if (!constant.ok()) {
    FailOnGraphError(ctx, constant.error());
    return;
  }
  corvane_helpers::tensor& c = constant->get();
  if (static_pass && output_indices.empty()) {
    outputs.push_back(c);
    host_value_.reset();
    return;
  }
  // A separate output tensor: a copy node joins the recipe constant to it. The shapes of a
  // constant are the same in every pass, so one "identity" serves static and dynamic builds.
  if (FailOnGraphError(ctx, CreateOutputTensorFromTf(crv, *out, !output_indices.empty()))) return;
  corvane_helpers::tensor& o = crv.LastTensor();
  if (FailOnGraphError(ctx, graph.add_node({c.get_handle()}, {o.get_handle()}, nullptr, 0,
                                           std::string("identity"), nullptr))) {
    return;
  }
  outputs.push_back(o);
  host_value_.reset();
}

// The member functions are defined here and not in the header, so other units can link only
// against the types listed; a new type needs its own line.
template class KaveroDevConstantOp<float>;
template class KaveroDevConstantOp<Eigen::bfloat16>;
template class KaveroDevConstantOp<unsigned long>;  // NOLINT: the registered instance names
template class KaveroDevConstantOp<long>;           // NOLINT
template class KaveroDevConstantOp<int>;
template class KaveroDevConstantOp<signed char>;
template class KaveroDevConstantOp<unsigned char>;
template class KaveroDevConstantOp<bool>;
template class KaveroDevConstantOp<short>;  // NOLINT
template class KaveroDevConstantOp<unsigned int>;
template class KaveroDevConstantOp<unsigned short>;  // NOLINT

}  // namespace tensorflow_kvu
