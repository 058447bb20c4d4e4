// KvuReducer, registered with TensorFlow's collective registry as "NcclReduce": the reduce
// kernels name it on the collective-executor road (KAVERO_USE_COLLECTIVE_EXECUTOR). TensorFlow's
// bookkeeping runs unchanged; the reduction itself runs on the device's world communicator with
// the merge and final ops of the parameters.
#include <memory>
#include <string>

#include "kavero_device/abstract_kavero_device.h"
#include "kavero_device/communicator_provider.h"
#include "kavero_device/kernels/collective/ce_support/util.h"
#include "kavero_device/kernels/collective/collective_frame.h"
#include "tensorflow/core/framework/collective.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace {

const char* ExpectedName(tensorflow::CollectiveType type) {
  switch (type) {
    case tensorflow::REDUCTION_COLLECTIVE:
      return "NcclReduce";
    case tensorflow::BROADCAST_COLLECTIVE:
      return "NcclBroadcast";
    case tensorflow::GATHER_COLLECTIVE:
      return "NcclGather";
    default:
      return nullptr;
  }
}

class KvuCollectiveBase : public tensorflow::CollectiveImplementationInterface {
 public:
  KvuCollectiveBase(tensorflow::CollectiveType type, std::string name)
      : type_(type), name_(std::move(name)) {}

  tensorflow::Status InitializeCollectiveParams(tensorflow::CollectiveParams* params) override {
    if (params->instance.type != type_) {
      return tensorflow::errors::Internal("Expected initialized type ", type_,
                                          " to match type in CollectiveParams ",
                                          params->instance.type);
    }
    const char* expected = ExpectedName(type_);
    if (expected == nullptr) {
      return tensorflow::errors::Internal("Unexpected CollectiveType ", type_);
    }
    if (params->instance.impl_details.collective_name != expected) {
      return tensorflow::errors::Internal(
          "Unexpected combination of collective type ", params->instance.type,
          " and collective name ", params->instance.impl_details.collective_name,
          ", expected name ", expected);
    }
    return tensorflow::Status::OK();
  }

  tensorflow::Status InitializeCollectiveContext(
      std::shared_ptr<tensorflow::CollectiveContext> context) override {
    context_ = std::move(context);
    params_ = context_->col_params.get();
    return InitializeDeviceAndLocality(context_->dev_mgr, context_->device_name,
                                       &context_->device, &context_->device_locality);
  }

 protected:
  const tensorflow::CollectiveType type_;
  const std::string name_;
  std::shared_ptr<tensorflow::CollectiveContext> context_;
  const tensorflow::CollectiveParams* params_ = nullptr;  // not owned
};

class KvuReducer : public KvuCollectiveBase {
 public:
  KvuReducer() : KvuCollectiveBase(tensorflow::REDUCTION_COLLECTIVE, "NcclReduce") {}

  void Run(tensorflow::StatusCallback done) override {
    VLOG(2) << "Creating KVU communicator for group_key=" << params_->group.group_key;
    auto* device = dynamic_cast<tensorflow::AbstractKaveroDevice*>(context_->device);
    if (device == nullptr || device->communicator_provider() == nullptr) {
      done(tensorflow::errors::Internal("The KVU reducer runs only on KVU devices, not on ",
                                        context_->device_name));
      return;
    }
    CommunicatorWrapper* communicator = nullptr;
    tensorflow::Status status =
        device->communicator_provider()->Communicator(params_->group.group_key, &communicator);
    ReducePlan plan;
    if (status.ok()) status = CheckWholeWorld(*communicator, params_->group.group_size);
    if (status.ok()) {
      // The merge and final ops the parameters name, which TensorFlow's own reducers apply.
      const std::string merge =
          params_->merge_op != nullptr ? params_->merge_op->type_string() : "Add";
      const std::string final_op =
          params_->final_op != nullptr ? params_->final_op->type_string() : "Id";
      status = ReductionOf(merge, final_op, &plan);
    }
    if (!status.ok()) {
      done(status);
      return;
    }
    AllreduceWithPlan(context_->op_ctx, communicator, plan, std::move(done));
  }
};

// TensorFlow's registration aborts on a name that is taken; a build of TensorFlow that brings its
// own "NcclReduce" keeps it, and the executor road then runs that one.
const bool kRegistered = [] {
  tensorflow::CollectiveImplementationInterface* existing = nullptr;
  if (tensorflow::CollectiveRegistry::Lookup("NcclReduce", &existing).ok()) {
    existing->Unref();
    LOG(ERROR) << "NcclReduce is already registered; the KVU reducer is not";
    return false;
  }
  static tensorflow::CollectiveRegistration registration(
      "NcclReduce", []() -> tensorflow::CollectiveImplementationInterface* {
        return new KvuReducer();
      });
  return true;
}();

}  // namespace
}  // namespace tensorflow_kvu
