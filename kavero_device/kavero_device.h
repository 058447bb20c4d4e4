// KaveroDevice: the TensorFlow device object of one KVU device.
//
// The constructor acquires the accelerator through the helper library's device singleton (which
// calls back create_kavero_device_allocator for the device memory pool), registers the queued
// device kernels for the accelerator's generation, and sets up what the device owns: its device
// context, scoped-allocator manager, recipe cache (with the disk cache when
// TF_RECIPE_CACHE_PATH is set), collective communicator provider, allocation-tracer sentinel and
// the memory monitor's device record. The factory makes devices only where the plug-in's version
// matches the runtime driver's (CheckDriverVersion; TF_SKIP_CORVANE_VERSION_CHECK skips it): a
// runtime of another version is a host without a device, so CPU work goes on.
//
// What all KVU devices of the process share:
//   - the helper-library device (one for the process, kept by the helper library until exit);
//   - the device allocator KVUAllocator, reached through the weak slot kvu_allocator_in_use.
//     The helper-library device's release hook holds one more reference, so a device created
//     after all others were destroyed reuses the same allocator;
//   - the attachment of the host allocator: the first live device attaches the accelerator to
//     the host allocator (its chunks get mapped for the device), the last one to go detaches it
//     (DeviceAllocatorHolder).
//
// Devices may be constructed on several threads at once; the shared allocator slot and the
// helper-library device's release hook are changed under one process-wide mutex. Once
// constructed, the accessors only read members set by the constructor and may be called from
// any thread.
#ifndef KAVERO_DEVICE_KAVERO_DEVICE_H_
#define KAVERO_DEVICE_KAVERO_DEVICE_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "absl/strings/string_view.h"
#include "kavero_device/abstract_kavero_device.h"
#include "kavero_device/helpers/allocation_tracer/allocation_tracer.h"
#include "tensorflow/core/common_runtime/scoped_allocator_mgr.h"
#include "tensorflow/core/framework/allocator.h"
#include "tensorflow/core/framework/device_base.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/framework/tensor.pb.h"
#include "tensorflow/core/platform/refcount.h"
#include "tensorflow/core/platform/status.h"
#include "tensorflow/core/platform/types.h"

namespace tensorflow_kvu {

class KVUAllocator;
class KaveroCpuAllocator;

// The entry limit of every device's recipe cache.
constexpr size_t kKernelCacheMaxEntries = 9990;
// The size of the buffer the driver writes its version text into.
constexpr int kDriverVersionBufferSize = 256;
// Set to true, devices skip the driver-version check. Read once, by the first device.
constexpr char kSkipVersionCheckEnv[] = "TF_SKIP_CORVANE_VERSION_CHECK";

// The part of a version text that the version check compares: the text up to (not including)
// its third separator, dots and blanks counted together. "2.3.4" stays "2.3.4"; "2.3.4.56",
// "2.3.4 sim" and "2.3.4 build 7" become "2.3.4".
std::string NormalizeVersion(absl::string_view version);

// Keeps `log` alive until the process exits and returns its address (null for a null log). The
// device interface hands the event log out as a raw address while the binding may replace the
// log at any time; retaining it keeps such an address valid.
EventLog* RetainEventLog(std::shared_ptr<EventLog> log);

// The life of one object of this type marks one device's attachment of the host allocator. The
// first live holder attaches the accelerator to the host allocator (which maps its chunks for
// the device); destroying the last one detaches it (which unmaps them).
class DeviceAllocatorHolder {
 public:
  // `host_allocator` may be null (TensorFlow's host allocator is not the plug-in's, for instance
  // when TensorFlow wrapped it): then this holder counts but attaches nothing.
  DeviceAllocatorHolder(KaveroCpuAllocator* host_allocator,
                        std::shared_ptr<corvane_helpers::device>& device);
  ~DeviceAllocatorHolder();

  DeviceAllocatorHolder(const DeviceAllocatorHolder&) = delete;
  DeviceAllocatorHolder& operator=(const DeviceAllocatorHolder&) = delete;

  // The number of live holders.
  static int64_t LiveHolders() { return counter_.load(); }

 private:
  // Serialises the attach and detach decisions of all devices.
  static std::mutex mtx_;
  static std::atomic<int64_t> counter_;
  // The host allocator the first holder attached; not owned. Guarded by mtx_.
  static KaveroCpuAllocator* allocator_;
};

// Counts the live KVU devices of the process (helpers/live_devices.h). When the process exits
// while a device was never destroyed (TensorFlow does not release eager-mode devices), a line
// at VLOG(1) says so once, so that the matching line in the kernel log can be told apart from a
// real fault.
class RunTrackKaveroDeviceDstr {
 public:
  RunTrackKaveroDeviceDstr();
  ~RunTrackKaveroDeviceDstr();

  RunTrackKaveroDeviceDstr(const RunTrackKaveroDeviceDstr&) = delete;
  RunTrackKaveroDeviceDstr& operator=(const RunTrackKaveroDeviceDstr&) = delete;

  static int64_t LiveDevices();
};

}  // namespace tensorflow_kvu

namespace tensorflow {

class KVUDeviceContext;

class KaveroDevice : public AbstractKaveroDevice {
 public:
  // Fatal when the accelerator cannot be acquired: the factory acquires it first
  // (AcquireAccelerator) and checks the versions (CheckDriverVersion), and makes no device
  // without both.
  KaveroDevice(const SessionOptions& options, const std::string& name, Bytes memory_limit,
               const DeviceLocality& locality);

  // Acquires the process's accelerator, or finds the one already acquired. UNAVAILABLE, with the
  // runtime's reason, when none is free (no accelerator on the host, or another user of this
  // process holds it).
  static Status AcquireAccelerator();
  // FAILED_PRECONDITION "TF version <plug-in> doesn't match corvane version <driver>" when the
  // runtime driver reports another version than the plug-in's (both cut before their third
  // separator); OK when they match or TF_SKIP_CORVANE_VERSION_CHECK (read once) is true.
  static Status CheckDriverVersion();
  ~KaveroDevice() override;

  KaveroDevice(const KaveroDevice&) = delete;
  KaveroDevice& operator=(const KaveroDevice&) = delete;

  // Host memory: TensorFlow's CPU allocator (the plug-in's host allocator); device memory: the
  // shared KVUAllocator.
  Allocator* GetAllocator(AllocatorAttributes attr) override;
  // The scoped allocator of `attr.scope_id` for `step_id`; for a scope id of 0 or less, logs the
  // unexpected call and returns GetAllocator(attr).
  Allocator* GetScopedAllocator(AllocatorAttributes attr, int64_t step_id) override;
  ScopedAllocatorMgr* GetScopedAllocatorMgr() const override;
  // Parses `proto` into host memory and, unless `attr` asks for host memory, copies it to the
  // device; blocks until the copy has been handed over.
  Status MakeTensorFromProto(const TensorProto& proto, const AllocatorAttributes attr,
                             Tensor* tensor) override;
  // Every kernel runs inside the device-work gate (helpers/live_devices.h); once the process's
  // exit has closed it, kernels fail with CANCELLED instead of touching a released device.
  void Compute(OpKernel* op_kernel, OpKernelContext* context) override;
  void ComputeAsync(AsyncOpKernel* op_kernel, OpKernelContext* context,
                    AsyncOpKernel::DoneCallback done) override;
  // Waits until the work the helper-library device accepted has finished.
  Status Sync() override;
  // A call does not sync the device when it ends: launches that no op waited for are deferred
  // ops of their call (runtime/deferred_launches.h), and the status at its end is the failure
  // of one of them, if any.
  bool AllowsSyncOnCompletion() const override { return false; }
  Status RefreshStatus() override;
  // Stores the device context with a new reference, which the caller owns. Fatal for null.
  Status TryGetDeviceContext(DeviceContext** out_context) override;
  // True: the device may call functions of other devices through RemoteCall, which is how
  // TensorFlow's multi-device iterator (the strategies' input, prefetch_to_device,
  // copy_to_device) runs its host pipeline from the device. TensorFlow's own answer serves only
  // its built-in device types; the call moves its arguments and results through the device
  // context that tensorflow_gpu_device_info() hands out.
  bool IsRemoteCallAllowed() const override;

  std::shared_ptr<corvane_helpers::device> corvane_device() override;
  // Fatal when the device has no provider (only during destruction).
  tensorflow_kvu::CommunicatorProvider* communicator_provider() override;
  bool GetMapperStateIfNotIsAllocatedAndMappedByCustomAllocator(const void* ptr) override;
  RecipeCache* kernel_cache() override;
  // The current event log, or null when event logging is off. The slot is kept for other
  // deliverables that call through the exported interface; a log handed out here stays alive
  // until the process exits even if Python replaces it meanwhile, so the pointer never
  // dangles (writes through an old pointer land in the old directory). Code of the plug-in
  // uses tensorflow_kvu::EventLog::Instance() instead, which holds the log for one write.
  tensorflow_kvu::EventLog* event_log() override;

  // Makes `*to` a copy of the host tensor `from` in the memory `attr` asks for: for host
  // memory `*to` shares `from`'s buffer and `done` runs at once with OK; otherwise a device
  // tensor is allocated and the copy is handed to the device context, and `done` receives its
  // status (`*to` is set only when it is OK). Every error is also returned.
  Status MaybeCopyTensorToKVU(const AllocatorAttributes& attr, const Tensor& from, Tensor* to,
                              std::function<void(const Status&)> done);

 private:
  GpuDeviceInfo accelerator_device_info_;
  KVUDeviceContext* device_context_ = nullptr;  // one reference held
  std::unique_ptr<ScopedAllocatorMgr> scoped_allocator_mgr_;
  std::shared_ptr<corvane_helpers::device> corvane_device_;
  std::unique_ptr<tensorflow_kvu::DeviceAllocatorHolder> device_allocator_holder_;
  std::shared_ptr<tensorflow_kvu::KVUAllocator> kvu_allocator_;
  std::unique_ptr<tensorflow_kvu::CommunicatorProvider> communicator_provider_;
  allocation_tracer::device_sentinel device_sentinel_;
  // The device's reference; the cache is deleted when it is released, unless a caller still
  // holds one of its own.
  core::RefCountPtr<RecipeCache> kernel_cache_;
  size_t kernel_cache_max_entries_ = tensorflow_kvu::kKernelCacheMaxEntries;
  tensorflow_kvu::RunTrackKaveroDeviceDstr tracker_;

  // The process-wide slot through which devices share the device allocator; read and written
  // under the constructor's slot mutex.
  static std::weak_ptr<tensorflow_kvu::KVUAllocator> kvu_allocator_in_use;
};

}  // namespace tensorflow

#endif  // KAVERO_DEVICE_KAVERO_DEVICE_H_
