// The interface through which kernels, the runtime, the collectives, the graph passes and the
// media bridge reach a KVU device without knowing its implementation.
//
// The order of the virtual operations added here is part of the plug-in's exported interface:
// other deliverables derive from this class and call through its virtual table, so never reorder
// them or insert one in between. Every implementation keeps the accessors cheap and free of side
// effects; TensorFlow's executor threads may call them concurrently.
#ifndef KAVERO_DEVICE_ABSTRACT_KAVERO_DEVICE_H_
#define KAVERO_DEVICE_ABSTRACT_KAVERO_DEVICE_H_

#include <memory>
#include <string>

#include "tensorflow/core/common_runtime/local_device.h"
#include "tensorflow/core/framework/device_attributes.pb.h"
#include "tensorflow/core/platform/macros.h"
#include "tensorflow/core/public/session_options.h"

namespace corvane_helpers {
class device;
}  // namespace corvane_helpers

namespace kavero_cache {
namespace evict_strategy {
class MemoryAndNumberLimit;
}  // namespace evict_strategy
template <typename EvictStrategy>
class KaveroKernelLRUCache;
}  // namespace kavero_cache

namespace tensorflow_kvu {
class CommunicatorProvider;
class EventLog;
}  // namespace tensorflow_kvu

namespace tensorflow {

// The device type string, "KVU". Kernel registrations and device names use it; the media bridge
// imports it.
TF_EXPORT extern const char* const DEVICE_KVU;

class NodeFileWriter;

class AbstractKaveroDevice : public LocalDevice {
 public:
  using RecipeCache =
      kavero_cache::KaveroKernelLRUCache<kavero_cache::evict_strategy::MemoryAndNumberLimit>;

  // Builds the attributes of a "KVU" device named `name` (for example
  // "/job:localhost/replica:0/task:0/device:KVU:0") announcing `memory_limit` bytes.
  AbstractKaveroDevice(const SessionOptions& options, const std::string& name, Bytes memory_limit,
                       const DeviceLocality& locality);

  // A new reference to the helper-library device of the accelerator; empty when the device
  // holds none (the factory treats that as a failed acquisition).
  virtual std::shared_ptr<corvane_helpers::device> corvane_device() = 0;

  // The device's provider of collective communicators.
  virtual tensorflow_kvu::CommunicatorProvider* communicator_provider() = 0;

  // True when the host buffer at `ptr` does not lie in a host chunk that is already mapped for
  // the accelerator, so that a copy from or to it has to map it first.
  virtual bool GetMapperStateIfNotIsAllocatedAndMappedByCustomAllocator(const void* ptr) = 0;

  // The device's recipe cache.
  virtual RecipeCache* kernel_cache() = 0;

  // The process-wide event log; null when event logging is off.
  virtual tensorflow_kvu::EventLog* event_log() = 0;

 protected:
  NodeFileWriter* node_file_writer_ = nullptr;  // not owned; set by the implementation
};

}  // namespace tensorflow

#endif  // KAVERO_DEVICE_ABSTRACT_KAVERO_DEVICE_H_
