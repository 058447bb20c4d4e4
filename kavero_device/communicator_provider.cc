/*
 * Joins a device to one KVCL world shared by the job's workers and runs TensorFlow tensor
 * collectives on it. Each worker's handshake record is generated first; once all are exchanged,
 * accepting them creates the world, gathers every worker's order and rank over it, and picks the
 * leader. Only then does the provider hand out a communicator wrapper. A tensor collective checks
 * that the world has not ended, translates types and addresses, and submits with a completion
 * callback that looks up the outcome on a separate thread. A collective refused for a device error
 * ends the world, and later ones return Aborted.
 */
#include "kavero_device/communicator_provider.h"

#include <sched.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <utility>

#include "absl/strings/str_cat.h"
#include "corvane_helpers/device.h"
#include "corvane_helpers/kvcl_communicator.h"
#include "kavero_device/abstract_kavero_device.h"
#include "kavero_device/helpers/kvu_assert.h"
#include "tensorflow/core/common_runtime/device.h"
#include "tensorflow/core/framework/collective.h"
#include "tensorflow/core/framework/device_base.h"
#include "tensorflow/core/platform/env.h"
#include "tensorflow/core/platform/threadpool.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"
#include "tensorflow/core/util/device_name_utils.h"

namespace tensorflow_kvu {
namespace {

// An empty tensor may have no buffer and so no usable address; the collectives take theirs from
// AddressFor, which calls this only for tensors with bytes behind them.
uint64_t Address(const tensorflow::Tensor& tensor) {
  return reinterpret_cast<uint64_t>(tensor.data());
}

// Broadcast and All-Gather run EmulateDataType first and so arrive with float or bfloat16.
// All-Reduce passes its own type, because the arithmetic depends on it: a DT_HALF reduction ends
// in Unimplemented. On an error, *out is left as it was.
tensorflow::Status AdaptDataType(tensorflow::DataType type, kvclDataType_t* out) {
  switch (type) {
    case tensorflow::DT_INT32:
      *out = kvclInt32;
      return tensorflow::Status::OK();
    case tensorflow::DT_BFLOAT16:
      *out = kvclBfloat16;
      return tensorflow::Status::OK();
    case tensorflow::DT_FLOAT:
      *out = kvclFloat32;
      return tensorflow::Status::OK();
    default:
      return tensorflow::errors::Unimplemented(
          "KVU Collective Operation encountered an unsupported data type: ", type);
  }
}

// Names must match exactly, including case. The map is built on first use and never freed, so a
// collective still running at exit cannot find it destroyed.
tensorflow::Status AdaptMergeOp(const std::string& reduction, kvclRedOp_t* out) {
  static const auto* const reduction_op_map = new std::map<std::string, kvclRedOp_t>{
      {"Add", kvclSum},   {"Minimum", kvclMin}, {"Maximum", kvclMax},
      {"Mul", kvclProd},  {"Mean", kvclAvg}};
  const auto it = reduction_op_map->find(reduction);
  if (it == reduction_op_map->end()) {
    return tensorflow::errors::Unimplemented(
        "KVU Collective Operation encountered an unsupported merge/reduction op: '", reduction,
        "'");
  }
  *out = it->second;
  return tensorflow::Status::OK();
}

// Waits for a copy of the device context; a failed copy is as fatal as a failed collective: the
// gathered bytes would be garbage.
class CopyWaiter {
 public:
  // The status is written before done_ is set, so a waiter that sees done_ also sees the status.
  // The callback captures this: the waiter must stay in place until Wait returns, and serves one
  // copy, since done_ is never reset.
  tensorflow::StatusCallback Callback() {
    return [this](const tensorflow::Status& status) {
      status_ = status;
      done_.store(true);
    };
  }
  // Spins, yielding the processor, and so holds the calling thread until the callback has run.
  tensorflow::Status Wait() {
    while (!done_.load()) sched_yield();
    return status_;
  }

 private:
  std::atomic<bool> done_{false};
  tensorflow::Status status_;
};

}  // namespace

// --- CommHandshake ------------------------------------------------------------------------------

// The definition C++14 needs where the constant is bound to a reference (the log's stream
// operator): unoptimised builds, such as the sanitizer builds, link only with it.
constexpr size_t CommHandshake::kBytes;

// Copies the object's raw bytes, so every worker must be built with the same layout and byte
// order. A buffer of any other size ends the process.
void CommHandshake::SerializeTo(void* buffer, size_t size) const {
  if (size != kBytes) {
    LOG(FATAL) << "Cannot serialize CommHandshake to a buffer of " << size
               << " bytes. It must be exactly " << kBytes << " bytes long.";
  }
  memcpy(buffer, this, kBytes);
}

// The inverse of SerializeTo for records laid end to end: a buffer of 3 * kBytes gives three
// records in buffer order. An empty buffer is as fatal as a partial record. Copying, rather than
// casting, lets the buffer have any alignment.
std::vector<CommHandshake> CommHandshake::DeserializeMultipleFrom(const void* buffer,
                                                                  size_t size) {
  if (size == 0 || size % kBytes != 0) {
    LOG(FATAL) << "Cannot deserialize CommHandshake objects from binary buffer of size " << size
               << " bytes. It must be a multiple of " << kBytes << " bytes.";
  }
  std::vector<CommHandshake> records(size / kBytes);
  memcpy(records.data(), buffer, size);
  return records;
}

// --- CommunicatorWrapper ------------------------------------------------------------------------

CommunicatorWrapper::CommunicatorWrapper(
    CommunicatorProvider* provider,
    std::shared_ptr<corvane_helpers::kvcl_communicator> communicator)
    : provider_(provider), communicator_(std::move(communicator)) {}

// Turns the result of a KVCL call into a status. No error means that the collective was accepted,
// not that it has finished. A device error also ends the world, because this worker has now
// skipped a collective that its peers issue; other errors are only reported.
tensorflow::Status CommunicatorWrapper::Submitted(
    const absl::optional<corvane_helpers::corvane_error>& refused, const char* collective) {
  if (!refused) return tensorflow::Status::OK();
  if (refused->status != crvStatusDeviceError) {
    return tensorflow::errors::Internal(collective, " failed: a call to KVCL failed");
  }
  // What it was to read holds no result (its producer failed on the device): the collective is
  // not issued here while the peers issue theirs.
  const std::string cause = absl::StrCat(collective, " not issued: ", refused->message);
  provider_->EndWorld(cause);
  return tensorflow::errors::Internal(cause);
}

// Builds the completion callback of a collective that writes to the address `written`. It captures
// the provider rather than this wrapper, and keeps `collective` as a bare pointer, so that must be
// a string literal or live as long.
std::function<void()> CommunicatorWrapper::Watched(uint64_t written,
                                                  std::vector<tensorflow::Tensor> buffers,
                                                  const char* collective) {
  // Stays null for a device that is not an AbstractKaveroDevice; the callback then looks up no
  // outcome and serves only to hold the buffers.
  auto* kvu = dynamic_cast<tensorflow::AbstractKaveroDevice*>(&provider_->device());
  std::shared_ptr<corvane_helpers::device> device =
      kvu == nullptr ? nullptr : kvu->corvane_device();
  CommunicatorProvider* provider = provider_;
  // The buffers stay allocated until the collective has finished (and its outcome is known).
  auto held = std::make_shared<std::vector<tensorflow::Tensor>>(std::move(buffers));
  return [device, provider, written, held, collective]() {
    if (device == nullptr) return;
    // A completion function may not wait: the outcome is looked up on the provider's own
    // thread, where the failure is on record once the completions have run.
    provider->OutcomeThread().Schedule([device, provider, written, held, collective] {
      // Blocks the outcome thread until the result for this address is known; lookups scheduled
      // later wait behind it.
      const corvane_helpers::corvane_error result = device->wait_for_result(written);
      if (result.status == crvStatusDeviceError) {
        provider->AbortHostCollectives(
            absl::StrCat(collective, " failed on the device: ", result.message));
      }
    });
  };
}

// Gives the address to hand to KVCL. A worker with an empty tensor must still issue its
// collective, as the workers pair them by order, so all empty tensors share a one-element buffer,
// allocated on first need under its own mutex.
tensorflow::Status CommunicatorWrapper::AddressFor(const tensorflow::Tensor& tensor,
                                                   uint64_t* address) {
  if (tensor.TotalBytes() > 0) {
    *address = Address(tensor);
    return tensorflow::Status::OK();
  }
  std::lock_guard<std::mutex> lock(empty_->mu);
  // A default-constructed Tensor has no elements, which marks the buffer as not yet made. A failed
  // allocation leaves it so, and the next empty collective tries again.
  if (empty_->tensor.NumElements() == 0) {
    tensorflow::Allocator* allocator =
        provider_->device().GetAllocator(tensorflow::AllocatorAttributes());
    tensorflow::Tensor buffer(allocator, tensorflow::DT_FLOAT, tensorflow::TensorShape({1}));
    if (!buffer.IsInitialized()) {
      return tensorflow::errors::ResourceExhausted(
          "No device memory for the address of an empty collective");
    }
    empty_->tensor = std::move(buffer);
  }
  *address = Address(empty_->tensor);
  return tensorflow::Status::OK();
}

// Calls done once the empty collectives queued so far have finished, by reading their shared
// buffer back to the host. The tensor is copied under the lock, sharing its memory, so that
// nothing below runs with the lock held. Without a context, or before any empty collective has
// made the buffer, done gets an error before this returns.
void CommunicatorWrapper::AwaitEmpty(std::function<void(const tensorflow::Status&)> done) {
  tensorflow::Tensor buffer;
  {
    std::lock_guard<std::mutex> lock(empty_->mu);
    buffer = empty_->tensor;
  }
  tensorflow::Device& device = provider_->device();
  tensorflow::DeviceContext* context = nullptr;
  const tensorflow::Status found = device.TryGetDeviceContext(&context);
  if (!found.ok() || context == nullptr || buffer.NumElements() == 0) {
    done(found.ok() ? tensorflow::errors::Internal("No device buffer to await an empty collective")
                    : found);
    if (context != nullptr) context->Unref();
    return;
  }
  // Every empty collective writes this buffer: its read waits for the last one queued, and fails
  // with the collective's cause when that one failed (as every one after a failure does).
  auto source = std::make_shared<tensorflow::Tensor>(buffer);
  // Source and destination live on the heap and are held by the callback, because the copy may
  // still be running after this function has returned. The context's reference is likewise dropped
  // only in the callback.
  auto host = std::make_shared<tensorflow::Tensor>(tensorflow::DT_FLOAT, buffer.shape());
  context->CopyDeviceTensorToCPU(
      source.get(), "", &device, host.get(),
      [context, source, host, done = std::move(done)](const tensorflow::Status& s) {
        context->Unref();
        done(s);
      });
}

int CommunicatorWrapper::Size() const { return communicator_->Size(); }
int CommunicatorWrapper::Rank() const { return communicator_->Rank(); }

// Bytes per element, for EmulateDataType. Any type not listed ends the process, one-byte types
// such as DT_BOOL included.
int CommunicatorWrapper::GetDataTypeSize(tensorflow::DataType type) {
  switch (type) {
    case tensorflow::DT_FLOAT:
    case tensorflow::DT_INT32:
      return 4;
    case tensorflow::DT_DOUBLE:
    case tensorflow::DT_INT64:
      return 8;
    case tensorflow::DT_BFLOAT16:
    case tensorflow::DT_HALF:
      return 2;
    default:
      LOG(FATAL) << "CommunicatorWrapper: Unsupported dtype=" << type;
  }
  return 0;
}

// Rewrites type and count so that the same bytes travel as a type KVCL is given here. Three
// DT_INT64 are 24 bytes and become 6 DT_FLOAT; three DT_HALF are 6 bytes, not divisible by 4, and
// become 3 DT_BFLOAT16. This holds only for collectives that move bytes: a reduction on the
// rewritten type would compute nonsense.
void CommunicatorWrapper::EmulateDataType(tensorflow::DataType& type, int64_t& count) {
  if (type == tensorflow::DT_FLOAT || type == tensorflow::DT_BFLOAT16) return;
  const int64_t bytes = count * GetDataTypeSize(type);
  if (bytes % 2 != 0) LOG(FATAL) << "Unable to emulate 1-byte dtype";
  if (bytes % 4 == 0) {
    type = tensorflow::DT_FLOAT;
    count = bytes / 4;
  } else {
    type = tensorflow::DT_BFLOAT16;
    count = bytes / 2;
  }
}

// Everything that can be refused locally is checked before an address is taken or KVCL is called.
// The type is passed without emulation because the values are combined. An OK status means
// submitted; a later failure on the device reaches the provider through the Watched callback.
tensorflow::Status CommunicatorWrapper::Allreduce(const tensorflow::Tensor& input,
                                                  const tensorflow::Tensor& output,
                                                  const std::string& reduction) {
  TF_RETURN_IF_ERROR(provider_->EndedStatus());
  VLOG(1) << "Calling Allreduce for " << provider_->device_name() << " " << Rank() << " size "
          << Size();
  VLOG(2) << "Calling allreduce on communicator " << Address(input) << " " << input.dtype()
          << " num elements " << input.NumElements();
  kvclRedOp_t op = kvclSum;  // set by AdaptMergeOp
  TF_RETURN_IF_ERROR(AdaptMergeOp(reduction, &op));
  kvclDataType_t type = kvclFloat32;  // set by AdaptDataType
  TF_RETURN_IF_ERROR(AdaptDataType(input.dtype(), &type));
  // Compares element counts, not shapes: an input of {2, 3} and an output of {6} pass.
  if (output.NumElements() != input.NumElements() || output.dtype() != input.dtype()) {
    return tensorflow::errors::InvalidArgument("All-Reduce output ", output.DebugString(),
                                               " does not match its input ", input.DebugString());
  }
  uint64_t send = 0;
  uint64_t recv = 0;
  TF_RETURN_IF_ERROR(AddressFor(input, &send));
  TF_RETURN_IF_ERROR(AddressFor(output, &recv));
  const std::function<void()> done = Watched(recv, {input, output}, "All-Reduce");
  return Submitted(communicator_->allreduce(send, recv, input.NumElements(), type, op, done),
                   "All-Reduce");
}

// The leader's half of a broadcast; the other ranks call BroadcastRecv. KVCL gets the input's
// address alone: the output is checked and kept alive but not written here, so it must already
// share the input's contents.
tensorflow::Status CommunicatorWrapper::BroadcastSend(
    const tensorflow::Tensor& input_tensor, const tensorflow::Tensor& forwarded_output_tensor) {
  KVU_ASSERT(input_tensor.dtype() == forwarded_output_tensor.dtype());
  KVU_ASSERT(input_tensor.shape() == forwarded_output_tensor.shape());
  TF_RETURN_IF_ERROR(provider_->EndedStatus());
  const int leader = provider_->leader_rank();
  if (Rank() != leader) {
    return tensorflow::errors::FailedPrecondition(
        "Broadcast Send invoked for a worker '", provider_->device_name(), "' with rank ", Rank(),
        ", who is not a worker leader. Only a worker leader may Broadcast Send.");
  }
  VLOG(1) << "Calling BroadcastSend for " << provider_->device_name() << " " << Rank()
          << " size " << Size();
  tensorflow::DataType dtype = input_tensor.dtype();
  int64_t count = input_tensor.NumElements();
  // BroadcastRecv applies the same rewrite, so equal dtypes and element counts on both sides give
  // KVCL equal types and counts.
  EmulateDataType(dtype, count);
  VLOG(2) << "Calling broadcast send on communicator " << leader << " " << Address(input_tensor)
          << " " << dtype << " num elements " << count;
  kvclDataType_t type = kvclFloat32;  // set by AdaptDataType
  TF_RETURN_IF_ERROR(AdaptDataType(dtype, &type));
  uint64_t buffer = 0;
  TF_RETURN_IF_ERROR(AddressFor(input_tensor, &buffer));
  const std::function<void()> done =
      Watched(buffer, {input_tensor, forwarded_output_tensor}, "Broadcast");
  return Submitted(communicator_->broadcast(leader, buffer, count, type, done), "Broadcast");
}

// The receiving half: it names the leader as root, like BroadcastSend, but here the buffer is
// overwritten with the leader's data. The leader itself is turned away, since it has to send.
tensorflow::Status CommunicatorWrapper::BroadcastRecv(const tensorflow::Tensor& tensor) {
  TF_RETURN_IF_ERROR(provider_->EndedStatus());
  const int leader = provider_->leader_rank();
  if (Rank() == leader) {
    return tensorflow::errors::FailedPrecondition(
        "Broadcast Receive invoked for a worker '", provider_->device_name(), "' with rank ",
        Rank(), ", who is a worker leader. Only non-leader workers may Broadcast Receive.");
  }
  VLOG(1) << "Calling BroadcastRecv for " << provider_->device_name() << " with rank " << Rank()
          << " size " << Size();
  tensorflow::DataType dtype = tensor.dtype();
  int64_t count = tensor.NumElements();
  EmulateDataType(dtype, count);
  VLOG(2) << "Calling broadcast recv on communicator " << leader << " " << Address(tensor) << " "
          << dtype << " num elements " << count;
  kvclDataType_t type = kvclFloat32;  // set by AdaptDataType
  TF_RETURN_IF_ERROR(AdaptDataType(dtype, &type));
  uint64_t buffer = 0;
  TF_RETURN_IF_ERROR(AddressFor(tensor, &buffer));
  const std::function<void()> done = Watched(buffer, {tensor}, "Broadcast");
  return Submitted(communicator_->broadcast(leader, buffer, count, type, done), "Broadcast");
}

// Gathers each rank's input into every rank's output. With 4 ranks and 10 DT_INT64, the input is
// 80 bytes and the output must be exactly 320. KVCL gets the count of one rank's block, here 20
// floats after emulation, not the total.
tensorflow::Status CommunicatorWrapper::Allgather(const tensorflow::Tensor& input,
                                                  const tensorflow::Tensor& output) {
  TF_RETURN_IF_ERROR(provider_->EndedStatus());
  VLOG(1) << "Calling Allgather for " << provider_->device_name() << " " << Rank() << " size "
          << Size();
  // The collective writes Size() input-sized blocks: a smaller output would be overrun.
  if (output.dtype() != input.dtype() ||
      output.TotalBytes() != static_cast<size_t>(Size()) * input.TotalBytes()) {
    return tensorflow::errors::InvalidArgument(
        "All-Gather output of ", output.TotalBytes(), " bytes cannot hold ", Size(),
        " blocks of the input's ", input.TotalBytes(), " bytes");
  }
  tensorflow::DataType dtype = input.dtype();
  int64_t count = input.NumElements();
  EmulateDataType(dtype, count);
  VLOG(2) << "Calling allgather on communicator " << Address(input) << " " << dtype
          << " num elements " << count;
  kvclDataType_t type = kvclFloat32;  // set by AdaptDataType
  TF_RETURN_IF_ERROR(AdaptDataType(dtype, &type));
  uint64_t send = 0;
  uint64_t recv = 0;
  TF_RETURN_IF_ERROR(AddressFor(input, &send));
  TF_RETURN_IF_ERROR(AddressFor(output, &recv));
  const std::function<void()> done = Watched(recv, {input, output}, "All-Gather");
  return Submitted(communicator_->allgather(send, recv, count, type, done), "All-Gather");
}

void CommunicatorWrapper::Abort() { communicator_->abort(); }

// Gathers host bytes by staging them through device tensors, and blocks until the result is back
// on the host. The bytes travel as DT_INT32, hence the multiple of 4, and every rank must pass the
// same length. With 8 bytes on 4 ranks, n is 2, host_out has 8 elements and 32 bytes come back in
// rank order. A failed copy or collective ends the process.
std::vector<uint8_t> CommunicatorWrapper::Allgather(absl::Span<const uint8_t> input_data) {
  KVU_ASSERT(input_data.size() % 4 == 0);
  VLOG(1) << "Calling Allgather aggregated for " << provider_->device_name() << " " << Rank()
          << " size " << Size();
  tensorflow::Device& device = provider_->device();
  tensorflow::DeviceContext* context = nullptr;
  const tensorflow::Status status = device.TryGetDeviceContext(&context);
  KVU_ASSERT(status.ok());
  // Drops the context reference on return, by which time both copies have been waited for.
  tensorflow::core::ScopedUnref unref_context(context);

  const int64_t n = input_data.size() / 4;
  tensorflow::Tensor host_in(tensorflow::DT_INT32, tensorflow::TensorShape({n}));
  memcpy(host_in.data(), input_data.data(), input_data.size());
  tensorflow::Tensor host_out(tensorflow::DT_INT32, tensorflow::TensorShape({n * Size()}));
  tensorflow::Allocator* allocator = device.GetAllocator(tensorflow::AllocatorAttributes());
  tensorflow::Tensor device_in(allocator, tensorflow::DT_INT32, host_in.shape());
  tensorflow::Tensor device_out(allocator, tensorflow::DT_INT32, host_out.shape());

  CopyWaiter to_device;
  context->CopyCPUTensorToDevice(&host_in, &device, &device_in, to_device.Callback(),
                                 /*sync_dst_compute=*/false);
  const tensorflow::Status to_device_status = to_device.Wait();
  if (!to_device_status.ok()) {
    LOG(FATAL) << "Assertion (Allgather(input_tensor_kvu, output_tensor_kvu).ok()) is false! "
               << "Staging copy to the device failed: " << to_device_status;
  }
  const tensorflow::Status gathered = Allgather(device_in, device_out);
  if (!gathered.ok()) {
    LOG(FATAL) << "Assertion (Allgather(input_tensor_kvu, output_tensor_kvu).ok()) is false! "
               << gathered;
  }
  // Nothing waits for the collective itself: reading device_out back waits for the work that
  // writes it, and reports that work's failure.
  CopyWaiter to_host;
  context->CopyDeviceTensorToCPU(&device_out, "", &device, &host_out, to_host.Callback());
  const tensorflow::Status to_host_status = to_host.Wait();
  if (!to_host_status.ok()) {
    LOG(FATAL) << "Assertion (Allgather(input_tensor_kvu, output_tensor_kvu).ok()) is false! "
               << "Staging copy to the host failed: " << to_host_status;
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(host_out.data());
  return std::vector<uint8_t>(bytes, bytes + host_out.TotalBytes());
}

// --- CommunicatorProvider -----------------------------------------------------------------------

const int CommunicatorProvider::COMM_WORLD_GROUP_KEY = 0;

// worker_order_ is parsed from the member, as the parameter has been moved from by then;
// device_name_ must therefore stay declared before it. The device is held by reference and has to
// outlive the provider.
CommunicatorProvider::CommunicatorProvider(tensorflow::Device& device, std::string device_name,
                                           uint32_t device_id)
    : device_(device),
      device_name_(std::move(device_name)),
      device_id_(device_id),
      worker_order_(ParseDeviceNameForWorkerOrder(device_name_)) {
  VLOG(1) << "Creating communicator provider " << device_name_ << " " << device_id_;
}

CommunicatorProvider::~CommunicatorProvider() = default;

// Gives the worker's order in the job: "/job:worker/replica:0/task:2/device:KVU:0" gives 2, the
// same name with job chief gives -1, and any other job, such as localhost, gives 0. The chief's
// task index is ignored, so the scheme has room for one chief.
int CommunicatorProvider::ParseDeviceNameForWorkerOrder(const std::string& device_name) {
  tensorflow::DeviceNameUtils::ParsedName parsed;
  const bool parsing_result = tensorflow::DeviceNameUtils::ParseFullName(device_name, &parsed);
  KVU_ASSERT(parsing_result);
  if (!parsed.has_job) return 0;
  // The chief leads the job and takes the last rank; workers are ordered by their task.
  if (parsed.job == "chief") return -1;
  if (parsed.job == "worker" && parsed.has_task) return parsed.task;
  return 0;
}

// With 4 records, worker 2 gets rank 2 and the chief, whose order is -1, gets rank 3. The result
// is not checked against rank_count here; the caller does that.
int CommunicatorProvider::RankOfWorker(int worker_order, int rank_count) {
  return worker_order >= 0 ? worker_order : rank_count - 1;
}

// Index of the first record that carries a unique id, or -1 if none does.
int CommunicatorProvider::FindUniqueIdRecord(const std::vector<CommHandshake>& records) {
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].has_unique_id != 0) return static_cast<int>(i);
  }
  return -1;
}

// Takes pairs of worker order and rank, and returns the rank of the lowest order. From {0, 0}, {1,
// 1}, {-1, 2} it returns 2, so a chief leads although its rank is last; without one, worker 0
// leads. An empty list gives -1.
int CommunicatorProvider::LeaderRank(const std::vector<std::pair<int32_t, int32_t>>& workers) {
  const auto leader = std::min_element(
      workers.begin(), workers.end(),
      [](const std::pair<int32_t, int32_t>& a, const std::pair<int32_t, int32_t>& b) {
        return a.first < b.first;
      });
  return leader == workers.end() ? -1 : leader->second;
}

// Fills this worker's record and leaves the provider's state alone. It fails once the handshake
// has been accepted.
tensorflow::Status CommunicatorProvider::GenerateHandshake(CommHandshake* handshake) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (initialized_) {
    return tensorflow::errors::FailedPrecondition("Communicator already initialized.");
  }
  VLOG(1) << "Initializaing communicator - starting handshake";
  // The record is sent as raw bytes, so clearing it first keeps stray memory out of it, sets
  // has_unique_id to 0 and zero-fills the name's tail.
  memset(handshake, 0, sizeof(*handshake));
  handshake->worker_order = worker_order_;
  // Strictly smaller, so that at least one zero byte remains to end the name.
  KVU_ASSERT(device_name_.size() < sizeof(handshake->device_name));
  memcpy(handshake->device_name, device_name_.data(), device_name_.size());
  // All ranks must join under a single id, so one worker makes it: the one of order 0, which
  // exists with or without a chief.
  if (worker_order_ == 0) {
    handshake->has_unique_id = 1;
    handshake->unique_id = corvane_helpers::kvcl_communicator::generate_unique_id(0);
  }
  return tensorflow::Status::OK();
}

// Joins the world described by the exchanged records. Every worker must call this, as the gather
// below needs all ranks. The mutex is held throughout, so a concurrent Communicator call waits
// until the world is ready. An error return leaves the provider uninitialized.
tensorflow::Status CommunicatorProvider::AcceptCollectiveHandshake(
    std::vector<CommHandshake>&& handshakes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (initialized_) {
    return tensorflow::errors::FailedPrecondition("Communicator already initialized.");
  }
  VLOG(1) << "Initializaing communicator";
  const int with_id = FindUniqueIdRecord(handshakes);
  if (with_id < 0) {
    return tensorflow::errors::InvalidArgument(
        "Unable to establish communication: None of the workers exchanged kvclUniqueId_t during "
        "handshake.");
  }
  VLOG(1) << "KVCL -> create world";
  const int count = static_cast<int>(handshakes.size());
  const int rank = RankOfWorker(worker_order_, count);
  // Turns away a task index beyond the record count: worker 3 among 3 records would get rank 3,
  // where the last valid rank is 2.
  if (rank < 0 || rank >= count) {
    return tensorflow::errors::InvalidArgument("Worker order ", worker_order_, " of ",
                                               device_name_, " has no rank among ", count,
                                               " handshake records");
  }
  std::string reason;
  std::shared_ptr<corvane_helpers::kvcl_communicator> world =
      corvane_helpers::kvcl_communicator::get_or_create_world(
          device_id_, count, rank, handshakes[with_id].unique_id, &reason);
  if (world == nullptr) {
    return tensorflow::errors::Internal("Unable to establish communication: joining a world of ",
                                        count, " ranks as rank ", rank, " failed: ", reason);
  }
  communicators_.emplace(COMM_WORLD_GROUP_KEY, CommunicatorWrapper(this, std::move(world)));
  CommunicatorWrapper& wrapper = communicators_.at(COMM_WORLD_GROUP_KEY);

  int32_t record[2] = {worker_order_, wrapper.Rank()};
  const std::vector<uint8_t> gathered = wrapper.Allgather(
      absl::MakeConstSpan(reinterpret_cast<const uint8_t*>(record), sizeof(record)));
  std::vector<std::pair<int32_t, int32_t>> id_entries;
  // Three ranks return 24 bytes, read as pairs at offsets 0, 8 and 16; the condition admits
  // complete pairs only.
  for (size_t offset = 0; offset + sizeof(record) <= gathered.size(); offset += sizeof(record)) {
    int32_t pair[2];
    memcpy(pair, gathered.data() + offset, sizeof(pair));
    id_entries.emplace_back(pair[0], pair[1]);
  }
  const int leader = LeaderRank(id_entries);
  if (leader < 0) LOG(FATAL) << "Assertion (leader_id_iter != std::end(id_entries)) is false!";
  // Points at the map's own element, which must therefore be neither erased nor moved while the
  // provider is in use.
  world_ = &wrapper;
  leader_rank_ = leader;
  workers_ = std::move(id_entries);
  // Worker orders: the chief's -1, then the task indices.
  std::vector<std::pair<int32_t, int32_t>> by_order = workers_;
  // Pairs sort by worker order first: {0, 0}, {1, 1}, {-1, 2} gives the ranks 2, 0, 1, with the
  // chief in front.
  std::sort(by_order.begin(), by_order.end());
  ranks_in_group_order_.clear();
  for (const auto& entry : by_order) ranks_in_group_order_.push_back(entry.second);
  initialized_ = true;
  // Set last, with release order: a thread that reads true with acquire order also sees the
  // leader, the workers and the world pointer written above.
  world_live_.store(true, std::memory_order_release);
  return tensorflow::Status::OK();
}

// The single thread that waits for collective outcomes, made on first use. With one thread,
// lookups run in the order in which they were scheduled.
tensorflow::thread::ThreadPool& CommunicatorProvider::OutcomeThread() {
  std::call_once(outcome_thread_made_, [this] {
    // Never destroyed: its last lookups may come after the device's end at exit.
    outcome_thread_ = new tensorflow::thread::ThreadPool(tensorflow::Env::Default(),
                                                         "kvu_collective_outcomes", 1);
  });
  return *outcome_thread_;
}

// Keeps the first executor it is given, for aborts that name none. The reference is taken before
// the pointer is published, so no other thread can load an executor that is not yet held; whoever
// loses the race gives its reference back.
void CommunicatorProvider::RememberHostCollectives(tensorflow::CollectiveExecutor* executor) {
  if (executor == nullptr || host_collectives_.load(std::memory_order_acquire) != nullptr) return;
  executor->Ref();
  tensorflow::CollectiveExecutor* none = nullptr;
  if (!host_collectives_.compare_exchange_strong(none, executor)) executor->Unref();
}

// Aborts the host collectives at most once, preferring the executor passed in over the remembered
// one. The null test comes before the exchange on purpose: a call that finds no executor does not
// use up the one abort.
void CommunicatorProvider::AbortHostCollectives(const std::string& cause,
                                                tensorflow::CollectiveExecutor* executor) {
  if (executor == nullptr) executor = host_collectives_.load(std::memory_order_acquire);
  if (executor == nullptr || host_collectives_aborted_.exchange(true)) return;
  // This reference belongs to the closure, which may run after the caller has let go of the
  // executor.
  executor->Ref();
  const tensorflow::Status aborted = tensorflow::errors::Aborted(
      "The collectives of ", device_name_, " ended: ", cause,
      ". The workers' host collectives end with them: a peer's would wait for this worker's "
      "part for good. Start the job again.");
  tensorflow::Env::Default()->SchedClosure([executor, aborted] {
    executor->StartAbort(aborted);
    executor->Unref();
  });
}

// Ends the collectives for good; the first cause wins, and calls before the handshake is accepted
// or after the end do nothing. Only the state change happens under the mutex. Logging and both
// aborts follow outside it, so neither can hold up a thread that needs the provider.
void CommunicatorProvider::EndWorld(const std::string& cause,
                                    tensorflow::CollectiveExecutor* host_collectives) {
  CommunicatorWrapper* world = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_ || world_ended_.load()) return;
    // Stored before the flag, so whoever sees the world ended finds its cause. It is not changed
    // afterwards, because later calls return above.
    end_cause_ = cause;
    world_ended_.store(true, std::memory_order_release);
    world_live_.store(false, std::memory_order_release);
    world = world_;
  }
  LOG(WARNING) << "The collectives of " << device_name_
               << " end here, on every worker of the job: " << cause;
  AbortHostCollectives(absl::StrCat("an op of a step on this worker failed (", cause, ")"),
                       host_collectives);
  // Aborting may wait for the device's collective stream, whose work may be what failed here.
  tensorflow::Env::Default()->SchedClosure([world] { world->Abort(); });
}

// Asked at the start of each tensor collective, so the usual case costs one atomic load; the mutex
// is taken only to read the cause once the world has ended.
tensorflow::Status CommunicatorProvider::EndedStatus() const {
  if (!world_ended_.load(std::memory_order_acquire)) return tensorflow::Status::OK();
  std::lock_guard<std::mutex> lock(mutex_);
  return tensorflow::errors::Aborted(
      "The collectives of ", device_name_, " ended when an op of a step on this worker failed (",
      end_cause_, "): the workers pair their collectives by the order in which they issue them, "
      "which a step that fails part-way leaves out of step. Start the job again.");
}

// A group key without an entry of its own falls back to the world: key 7 yields the communicator
// under key 0, and an error then names 0. The pointer refers to the provider's own element and is
// not the caller's to delete. An ended world is still handed out; its collectives return the
// Aborted status themselves.
tensorflow::Status CommunicatorProvider::Communicator(int group_key,
                                                      CommunicatorWrapper** communicator) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = communicators_.find(group_key);
  int tried = group_key;
  if (it == communicators_.end()) {
    tried = COMM_WORLD_GROUP_KEY;
    it = communicators_.find(tried);
  }
  if (it == communicators_.end() || !initialized_) {
    return tensorflow::errors::FailedPrecondition(
        "Unable to acquire KVU communicator for group_key=", tried,
        ". Initialize the communicator prior to using KVU collective operations.");
  }
  *communicator = &it->second;
  return tensorflow::Status::OK();
}

}  // namespace tensorflow_kvu
