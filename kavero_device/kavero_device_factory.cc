#include "kavero_device/kavero_device_factory.h"

#include <stdint.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "corvane_helpers/env_flags.h"
#include "corvane_helpers/session.h"
#include "kavero_device/abstract_kavero_device.h"
#include "kavero_device/corvane_api.h"
#include "kavero_device/kavero_device.h"
#include "tensorflow/core/framework/device_attributes.pb.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"
#include "tensorflow/core/platform/strcat.h"
#include "tensorflow/core/protobuf/config.pb.h"
#include "tensorflow/core/protobuf/rewriter_config.pb.h"

namespace tensorflow {

int KvuDevicePriority() {
  // The helper library reads integers of the standard types only.
  using ULong = unsigned long;  // NOLINT(runtime/int)
  const ULong priority =
      env_flags::getenv_by_type<ULong>(kKvuDevicePriorityEnv, kDefaultKvuDevicePriority, 1,
                                       std::numeric_limits<ULong>::max())
          .first;
  // TensorFlow keeps priorities as int; a larger value must not wrap into a low priority.
  return static_cast<int>(std::min<ULong>(priority, std::numeric_limits<int>::max()));
}

namespace {

// The version check of every listing and device creation; a mismatch is logged once per process,
// with the way to override it, since the same process asks again at every session.
bool DriverVersionMatches() {
  // The runtime answers its version once it is initialized; without that, acquisition reports why.
  if (!corvane_helpers::session::get_or_create().ok()) return true;
  const Status matches = KaveroDevice::CheckDriverVersion();
  if (matches.ok()) return true;
  static std::once_flag logged;
  std::call_once(logged, [&matches] {
    LOG(ERROR) << matches.error_message()
               << "; no KVU device is made and work goes to the CPU (set "
               << tensorflow_kvu::kSkipVersionCheckEnv << "=1 to use the device anyway)";
  });
  return false;
}

}  // namespace

Status KVUDeviceFactory::ListPhysicalDevices(std::vector<std::string>* devices) {
  corvane_helpers::corvane_error_v<std::shared_ptr<corvane_helpers::session>> session =
      corvane_helpers::session::get_or_create();
  if (!session.ok()) return Status(error::INTERNAL, session.error().message);
  // A runtime of another version lists no device, as creation then makes none.
  if (!DriverVersionMatches()) return Status::OK();

  uint32_t count = 0;
  const crvStatus status = (*crv_api).crvDeviceGetCount(&count);
  if (status != crvStatusSuccess) {
    return Status(error::INTERNAL,
                  strings::StrCat("crvDeviceGetCount failed ", static_cast<int>(status)));
  }
  // A process drives one accelerator, whatever the machine holds.
  if (count > 0) devices->push_back(strings::StrCat("/physical_device:", DEVICE_KVU, ":0"));
  return Status::OK();
}

Status KVUDeviceFactory::GetDeviceDetails(int device_index,
                                          std::unordered_map<std::string, std::string>* details) {
  return Status::OK();
}

Status KVUDeviceFactory::CreateDevices(const SessionOptions& options,
                                       const std::string& name_prefix,
                                       std::vector<std::unique_ptr<Device>>* devices) {
  int count = 1;
  const auto& device_count = options.config.device_count();
  const auto it = device_count.find(DEVICE_KVU);
  if (it != device_count.end()) count = it->second;

  // The session's graph optimizers run on these options after its devices are created: the
  // device keeps its own memory plans, so grappler's memory optimizer only does what the user
  // marked by hand.
  RewriterConfig* rewrite_options = const_cast<SessionOptions&>(options)
                                        .config.mutable_graph_options()
                                        ->mutable_rewrite_options();
  rewrite_options->set_memory_optimization(RewriterConfig::MANUAL);
  if (env_flags::getenv_by_type<bool>(kDisableGrapplerRemappingEnv, false).first) {
    rewrite_options->set_remapping(RewriterConfig::OFF);
  }

  // Without a free accelerator, or with a runtime of another version, the factory makes no
  // device, and the process goes on with the CPU as on a host without one.
  if (count > 0) {
    if (!DriverVersionMatches()) return Status::OK();
    const Status acquired = KaveroDevice::AcquireAccelerator();
    if (!acquired.ok()) {
      LOG(WARNING) << "No KVU device is made: " << acquired.error_message();
      return Status::OK();
    }
  }
  for (int i = 0; i < count; ++i) {
    const std::string name = strings::StrCat(name_prefix, "/device:", DEVICE_KVU, ":", i);
    std::unique_ptr<KaveroDevice> device(
        new KaveroDevice(options, name, Bytes(kKvuDeviceMemoryLimit), DeviceLocality()));
    if (device->corvane_device() == nullptr) {
      return Status(error::UNAVAILABLE, "Device acquire failed");
    }
    devices->push_back(std::move(device));
  }
  return Status::OK();
}

namespace {

bool RegisterKvuDeviceFactory() {
  DeviceFactory::Register(DEVICE_KVU, std::unique_ptr<DeviceFactory>(new KVUDeviceFactory),
                          KvuDevicePriority(), /*is_pluggable_device=*/false);
  return true;
}

const bool kvu_device_factory_registered = RegisterKvuDeviceFactory();

}  // namespace

}  // namespace tensorflow
