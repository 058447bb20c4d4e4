// The bootstrap kernels of the world communicator. Every worker runs the producer, which writes
// its handshake record into a [324] int32 host tensor; the job's graph gathers the records of all
// workers with TensorFlow's host collectives; every worker runs the consumer on all records,
// which joins the world. "CollectiveGroupInit" has a kernel that refuses to run.
#include <vector>

#include "kavero_device/abstract_kavero_device.h"
#include "kavero_device/communicator_provider.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "tensorflow/core/framework/common_shape_fns.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {
namespace {

constexpr int64_t kRecordElements = CommHandshake::kBytes / sizeof(int32_t);  // 324

tensorflow::Status Provider(tensorflow::OpKernelContext* ctx, CommunicatorProvider** provider) {
  *provider = GetKaveroDevice(ctx)->communicator_provider();
  if (*provider == nullptr) {
    return tensorflow::errors::FailedPrecondition("The device has no communicator provider");
  }
  return tensorflow::Status::OK();
}

class CollectiveCommHandshakeProducerOpKernel : public tensorflow::OpKernel {
 public:
  using OpKernel::OpKernel;

  void Compute(tensorflow::OpKernelContext* ctx) override {
    CommunicatorProvider* provider = nullptr;
    OP_REQUIRES_OK(ctx, Provider(ctx, &provider));
    CommHandshake handshake;
    OP_REQUIRES_OK(ctx, provider->GenerateHandshake(&handshake));
    tensorflow::Tensor* output = nullptr;
    const tensorflow::Status allocated = ctx->allocate_output(0, {kRecordElements}, &output);
    if (!allocated.ok()) {
      ctx->CtxFailureWithWarning(allocated);
      return;
    }
    handshake.SerializeTo(output->data(), output->NumElements() * sizeof(int32_t));
  }
};

class CollectiveCommHandshakeConsumerOpKernel : public tensorflow::OpKernel {
 public:
  using OpKernel::OpKernel;

  void Compute(tensorflow::OpKernelContext* ctx) override {
    const tensorflow::Tensor& input = ctx->input(0);
    OP_REQUIRES(ctx,
                input.dims() == 1 && input.NumElements() > 0 &&
                    input.NumElements() % kRecordElements == 0,
                tensorflow::errors::Internal("Invalid communication handshake"));
    std::vector<CommHandshake> records = CommHandshake::DeserializeMultipleFrom(
        input.data(), input.NumElements() * sizeof(int32_t));
    CommunicatorProvider* provider = nullptr;
    OP_REQUIRES_OK(ctx, Provider(ctx, &provider));
    OP_REQUIRES_OK(ctx, provider->AcceptCollectiveHandshake(std::move(records)));
    tensorflow::Tensor* output = nullptr;
    const tensorflow::Status allocated = ctx->allocate_output(0, {1}, &output);
    if (!allocated.ok()) {
      ctx->CtxFailureWithWarning(allocated);
      return;
    }
    // A readiness signal only; zero rather than leaving host memory unset.
    output->flat<int32_t>()(0) = 0;
  }
};

class CollectiveGroupInitOpKernel : public tensorflow::OpKernel {
 public:
  explicit CollectiveGroupInitOpKernel(tensorflow::OpKernelConstruction* c) : OpKernel(c) {
    OP_REQUIRES_OK(c, c->GetAttr("rank", &rank_));
    OP_REQUIRES_OK(c, c->GetAttr("group_size", &group_size_));
    OP_REQUIRES_OK(c, c->GetAttr("group_key", &group_key_));
    OP_REQUIRES_OK(c, c->GetAttr("group_ranks", &group_ranks_));
    OP_REQUIRES(c, static_cast<int64_t>(group_ranks_.size()) == group_size_,
                tensorflow::errors::InvalidArgument("group_ranks holds ", group_ranks_.size(),
                                                    " ranks but group_size is ", group_size_));
  }

  void Compute(tensorflow::OpKernelContext* ctx) override {
    ctx->CtxFailure(tensorflow::errors::Unimplemented("CollectiveGroupInit is not supported."));
  }

 private:
  int rank_ = 0;
  int group_size_ = 0;
  int group_key_ = 0;
  std::vector<int> group_ranks_;
};

void RegisterProducer(KaveroOpRegistrar& r) {
  r.register_in_marker = false;
  registration::Variant<CollectiveCommHandshakeProducerOpKernel>(
      r, [](tensorflow::KernelDefBuilder& b) { b.HostMemory("o"); });
}
void RegisterConsumer(KaveroOpRegistrar& r) {
  r.register_in_marker = false;
  registration::Variant<CollectiveCommHandshakeConsumerOpKernel>(
      r, [](tensorflow::KernelDefBuilder& b) { b.HostMemory("i").HostMemory("o"); });
}
void RegisterGroupInit(KaveroOpRegistrar& r) {
  r.register_in_marker = false;
  registration::Untyped<CollectiveGroupInitOpKernel>(r);
}

KaveroOpRegistrar producer_registrar("CollectiveCommHandshakeProducer", Bf16ConversionGuideline{},
                                     &RegisterProducer);
KaveroOpRegistrar consumer_registrar("CollectiveCommHandshakeConsumer", Bf16ConversionGuideline{},
                                     &RegisterConsumer);
KaveroOpRegistrar group_init_registrar("CollectiveGroupInit", NoBf16Conversion{},
                                       &RegisterGroupInit);

}  // namespace
}  // namespace tensorflow_kvu

REGISTER_OP("CollectiveCommHandshakeProducer")
    .Output("o: int32")
    .SetShapeFn(tensorflow::shape_inference::UnknownShape);

REGISTER_OP("CollectiveCommHandshakeConsumer")
    .Input("i: int32")
    .Output("o: int32")
    .SetShapeFn(tensorflow::shape_inference::UnknownShape);

REGISTER_OP("CollectiveGroupInit")
    .Attr("rank: int")
    .Attr("group_size: int")
    .Attr("group_key: int")
    .Attr("group_ranks: list(int)");
