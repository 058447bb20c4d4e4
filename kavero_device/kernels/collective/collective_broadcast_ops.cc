// Broadcast kernels of both generations, for TensorFlow's ops and the device's "Kvu" copies.
// The world communicator broadcasts from its worker leader: the send node must run on the
// leader's device and a receive node on every other worker's; a node on the wrong side fails
// with the communicator's message. Each side takes the element count from its own tensor.
#include <functional>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "kavero_device/kernels/collective/collective_frame.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "tensorflow/core/framework/common_shape_fns.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/tensor_util.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::OpKernelContext;
using tensorflow::Tensor;

// Sender's output: the input itself when TensorFlow lets it be forwarded, else a copy of it (the
// broadcast moves only the input's buffer, so a fresh output would stay unwritten).
tensorflow::Status SenderOutput(OpKernelContext* ctx, const tensorflow::TensorShape& shape) {
  if (ctx->mutable_output(0) != nullptr) return tensorflow::Status::OK();
  // TensorFlow writes the forwarded output through the last argument: it must not be null.
  Tensor* output = nullptr;
  if (ctx->forward_input_to_output_with_shape(0, 0, shape, &output)) {
    return tensorflow::Status::OK();
  }
  TF_RETURN_IF_ERROR(ctx->allocate_output(0, shape, &output));
  if (output->TotalBytes() == 0) return tensorflow::Status::OK();
  return CopyInSameDevice(ctx, ctx->input(0), output);
}

tensorflow::Status Send(OpKernelContext* ctx, const char* label, int group_key,
                        int64_t group_size, tensorflow::DataType type,
                        CommunicatorWrapper** communicator) {
  TF_RETURN_IF_ERROR(LookUpCommunicator(ctx, group_key, communicator));
  TF_RETURN_IF_ERROR(CheckWholeWorld(**communicator, group_size));
  LogInvoke(label, group_key, ctx->input(0).NumElements(), type);
  return (*communicator)->BroadcastSend(ctx->input(0), *ctx->mutable_output(0));
}

tensorflow::Status Receive(OpKernelContext* ctx, const char* label, int64_t group_size,
                           tensorflow::DataType type, CommunicatorWrapper** communicator) {
  TF_RETURN_IF_ERROR(LookUpCommunicator(ctx, kWorldFallbackGroupKey, communicator));
  TF_RETURN_IF_ERROR(CheckWholeWorld(**communicator, group_size));
  LogInvoke(label, kWorldFallbackGroupKey, ctx->mutable_output(0)->NumElements(), type);
  return (*communicator)->BroadcastRecv(*ctx->mutable_output(0));
}

// Once `prepared` (the output's set-up) is OK, sends input 0 (`is_source`) or receives output 0;
// calls `done` once the kernel may end.
void Broadcast(OpKernelContext* ctx, bool is_source, const char* label, int group_key,
               int64_t group_size, tensorflow::DataType type, const tensorflow::Status& prepared,
               std::function<void()> done) {
  CommunicatorWrapper* communicator = nullptr;
  tensorflow::Status queued = prepared;
  if (queued.ok()) {
    queued = is_source ? Send(ctx, label, group_key, group_size, type, &communicator)
                       : Receive(ctx, label, group_size, type, &communicator);
  }
  const bool issued_empty =
      queued.ok() && (is_source ? ctx->input(0) : *ctx->mutable_output(0)).TotalBytes() == 0;
  EndCollective(ctx, communicator, queued, issued_empty, std::move(done));
}

// First generation: group, instance and shape are attributes.
class BroadcastV1Base : public tensorflow::AsyncOpKernel {
 public:
  BroadcastV1Base(tensorflow::OpKernelConstruction* c, bool is_source) : AsyncOpKernel(c) {
    OP_REQUIRES_OK(c, c->GetAttr("group_size", &group_size_));
    int group_key = 0;
    OP_REQUIRES_OK(c, c->GetAttr("group_key", &group_key));
    OP_REQUIRES_OK(c, c->GetAttr("instance_key", &instance_key_));
    OP_REQUIRES_OK(c, c->GetAttr("T", &type_));
    OP_REQUIRES_OK(c, c->GetAttr("shape", &shape_));
    OP_REQUIRES_OK(c, c->GetAttr("communication_hint", &communication_hint_));
    name_ = absl::StrCat(name(), ": Broadcast(", is_source ? 1 : 0, ")");
  }

 protected:
  int group_size_ = 0;
  int instance_key_ = 0;
  tensorflow::DataType type_ = tensorflow::DT_INVALID;
  tensorflow::TensorShape shape_;
  std::string communication_hint_;
  std::string name_;
};

class KvuCollectiveBcastSendOpKernel : public BroadcastV1Base {
 public:
  explicit KvuCollectiveBcastSendOpKernel(tensorflow::OpKernelConstruction* c)
      : BroadcastV1Base(c, true) {}

  void ComputeAsync(OpKernelContext* ctx, DoneCallback done) override {
    OP_REQUIRES_ASYNC(ctx, shape_.IsSameSize(ctx->input(0).shape()),
                      tensorflow::errors::Internal("Declared shape of op ", name_,
                                                   " does not match shape of input"),
                      done);
    Broadcast(ctx, true, "CollectiveBcastSend", kWorldFallbackGroupKey, group_size_, type_,
              SenderOutput(ctx, shape_), std::move(done));
  }
};

class KvuCollectiveBcastRecvOpKernel : public BroadcastV1Base {
 public:
  explicit KvuCollectiveBcastRecvOpKernel(tensorflow::OpKernelConstruction* c)
      : BroadcastV1Base(c, false) {}

  void ComputeAsync(OpKernelContext* ctx, DoneCallback done) override {
    tensorflow::Status status = tensorflow::Status::OK();
    if (ctx->mutable_output(0) == nullptr) {
      Tensor* output = nullptr;
      status = ctx->allocate_output(0, shape_, &output);
    }
    Broadcast(ctx, false, "CollectiveBcastRecv", kWorldFallbackGroupKey, group_size_, type_,
              status, std::move(done));
  }
};

// Second generation: group size, key and instance are host scalars; the receiver's shape is an
// input.
class BroadcastV2Base : public tensorflow::AsyncOpKernel {
 public:
  BroadcastV2Base(tensorflow::OpKernelConstruction* c, bool is_source) : AsyncOpKernel(c) {
    OP_REQUIRES_OK(c, c->GetAttr("T", &type_));
    OP_REQUIRES_OK(c, c->GetAttr("communication_hint", &communication_hint_));
    OP_REQUIRES_OK(c, c->GetAttr("timeout_seconds", &timeout_seconds_));
    name_ = absl::StrCat(name(), ": Broadcast(", is_source ? 1 : 0, ")");
  }

 protected:
  // Inputs `first`, `first` + 1 and `first` + 2 must be scalars (size, key, instance).
  static tensorflow::Status CheckScalars(OpKernelContext* ctx, int first) {
    static const char* const kNames[] = {"group_size", "group_key", "instance_key"};
    for (int i = 0; i < 3; ++i) {
      if (ctx->input(first + i).dims() != 0) {
        return tensorflow::errors::Internal("Unexpected dimensions on input ", kNames[i]);
      }
    }
    return tensorflow::Status::OK();
  }

  tensorflow::DataType type_ = tensorflow::DT_INVALID;
  std::string communication_hint_;
  float timeout_seconds_ = 0;
  std::string name_;
};

class KvuCollectiveBcastSendV2OpKernel : public BroadcastV2Base {
 public:
  explicit KvuCollectiveBcastSendV2OpKernel(tensorflow::OpKernelConstruction* c)
      : BroadcastV2Base(c, true) {}

  void ComputeAsync(OpKernelContext* ctx, DoneCallback done) override {
    OP_REQUIRES_OK_ASYNC(ctx, CheckScalars(ctx, 1), done);
    const int group_size = ctx->input(1).scalar<int32_t>()();
    const int group_key = ctx->input(2).scalar<int32_t>()();
    Broadcast(ctx, true, "CollectiveBcastSendV2", group_key, group_size, type_,
              SenderOutput(ctx, ctx->input(0).shape()), std::move(done));
  }
};

class KvuCollectiveBcastRecvV2OpKernel : public BroadcastV2Base {
 public:
  explicit KvuCollectiveBcastRecvV2OpKernel(tensorflow::OpKernelConstruction* c)
      : BroadcastV2Base(c, false) {}

  void ComputeAsync(OpKernelContext* ctx, DoneCallback done) override {
    OP_REQUIRES_OK_ASYNC(ctx, CheckScalars(ctx, 0), done);
    const int group_size = ctx->input(0).scalar<int32_t>()();
    tensorflow::TensorShape shape;
    tensorflow::Status status = tensorflow::tensor::MakeShape(ctx->input(3), &shape);
    Tensor* output = nullptr;
    if (status.ok()) status = ctx->allocate_output(0, shape, &output);
    Broadcast(ctx, false, "CollectiveBcastRecvV2", kWorldFallbackGroupKey, group_size, type_,
              status, std::move(done));
  }
};

constexpr tensorflow::DataType kTfTypes[] = {tensorflow::DT_FLOAT, tensorflow::DT_INT32,
                                             tensorflow::DT_INT64};
constexpr tensorflow::DataType kKvuTypes[] = {tensorflow::DT_FLOAT, tensorflow::DT_BFLOAT16,
                                              tensorflow::DT_INT32, tensorflow::DT_INT64};

template <typename Kernel, bool kKvuOp, bool kV2Recv, bool kV2Send>
void RegisterBroadcast(KaveroOpRegistrar& r) {
  r.register_in_marker = false;
  const registration::TypeList types = kKvuOp ? registration::TypeList(kKvuTypes)
                                              : registration::TypeList(kTfTypes);
  if (kV2Recv) {
    registration::TypeVariants<Kernel>(r, "T", types,
                                       {"shape", "group_size", "group_key", "instance_key"});
  } else if (kV2Send) {
    registration::TypeVariants<Kernel>(r, "T", types, {"group_size", "group_key", "instance_key"});
  } else {
    registration::TypeVariants<Kernel>(r, "T", types);
  }
}

KaveroOpRegistrar recv_registrar(
    "CollectiveBcastRecv", NoBf16Conversion{},
    &RegisterBroadcast<KvuCollectiveBcastRecvOpKernel, false, false, false>);
KaveroOpRegistrar kvu_recv_registrar(
    "KvuCollectiveBcastRecv", NoBf16Conversion{},
    &RegisterBroadcast<KvuCollectiveBcastRecvOpKernel, true, false, false>);
KaveroOpRegistrar send_registrar(
    "CollectiveBcastSend", NoBf16Conversion{},
    &RegisterBroadcast<KvuCollectiveBcastSendOpKernel, false, false, false>);
KaveroOpRegistrar kvu_send_registrar(
    "KvuCollectiveBcastSend", NoBf16Conversion{},
    &RegisterBroadcast<KvuCollectiveBcastSendOpKernel, true, false, false>);
KaveroOpRegistrar recv_v2_registrar(
    "CollectiveBcastRecvV2", NoBf16Conversion{},
    &RegisterBroadcast<KvuCollectiveBcastRecvV2OpKernel, false, true, false>);
KaveroOpRegistrar kvu_recv_v2_registrar(
    "KvuCollectiveBcastRecvV2", NoBf16Conversion{},
    &RegisterBroadcast<KvuCollectiveBcastRecvV2OpKernel, true, true, false>);
KaveroOpRegistrar send_v2_registrar(
    "CollectiveBcastSendV2", NoBf16Conversion{},
    &RegisterBroadcast<KvuCollectiveBcastSendV2OpKernel, false, false, true>);
KaveroOpRegistrar kvu_send_v2_registrar(
    "KvuCollectiveBcastSendV2", NoBf16Conversion{},
    &RegisterBroadcast<KvuCollectiveBcastSendV2OpKernel, true, false, true>);

tensorflow::Status RecvV2Shape(tensorflow::shape_inference::InferenceContext* c) {
  tensorflow::shape_inference::ShapeHandle out;
  TF_RETURN_IF_ERROR(c->MakeShapeFromShapeTensor(3, &out));
  c->set_output(0, out);
  return tensorflow::Status::OK();
}

}  // namespace
}  // namespace tensorflow_kvu

REGISTER_OP("KvuCollectiveBcastSend")
    .Input("input: T")
    .Output("data: T")
    .Attr("T: {float, bfloat16, int32, int64}")
    .Attr("group_size: int")
    .Attr("group_key: int")
    .Attr("instance_key: int")
    .Attr("shape: shape")
    .Attr("communication_hint: string = 'auto'")
    .Attr("timeout_seconds: float = 0")
    .SetIsStateful()
    .SetIsDistributedCommunication()
    .SetShapeFn(tensorflow::shape_inference::ExplicitShape);

REGISTER_OP("KvuCollectiveBcastRecv")
    .Output("data: T")
    .Attr("T: {float, bfloat16, int32, int64}")
    .Attr("group_size: int")
    .Attr("group_key: int")
    .Attr("instance_key: int")
    .Attr("shape: shape")
    .Attr("communication_hint: string = 'auto'")
    .Attr("timeout_seconds: float = 0")
    .SetIsStateful()
    .SetIsDistributedCommunication()
    .SetShapeFn(tensorflow::shape_inference::ExplicitShape);

REGISTER_OP("KvuCollectiveBcastSendV2")
    .Input("input: T")
    .Input("group_size: int32")
    .Input("group_key: int32")
    .Input("instance_key: int32")
    .Output("data: T")
    .Attr("T: {float, bfloat16, int32, int64}")
    .Attr("communication_hint: string = 'auto'")
    .Attr("timeout_seconds: float = 0")
    .SetIsStateful()
    .SetIsDistributedCommunication()
    .SetShapeFn(tensorflow::shape_inference::UnchangedShape);

REGISTER_OP("KvuCollectiveBcastRecvV2")
    .Input("group_size: int32")
    .Input("group_key: int32")
    .Input("instance_key: int32")
    .Input("shape: Tshape")
    .Output("data: T")
    .Attr("T: {float, bfloat16, int32, int64}")
    .Attr("Tshape: {int32, int64} = DT_INT32")
    .Attr("communication_hint: string = 'auto'")
    .Attr("timeout_seconds: float = 0")
    .SetIsStateful()
    .SetIsDistributedCommunication()
    .SetShapeFn(tensorflow_kvu::RecvV2Shape);
