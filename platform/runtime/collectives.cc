#include "collectives.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api.h"
#include "config.h"
#include "kvcl_comm.h"
#include "kvcl_rendezvous.h"
#include "log.h"
#include "node_order_store.h"
#include "runtime.h"

namespace kvusim {
namespace kvcl {
namespace {

thread_local int current_device = 0;
thread_local std::string last_error;

struct HeldOp {
  std::shared_ptr<Communicator> comm;
  std::shared_ptr<Stream> stream;
  std::shared_ptr<Device> device;
  Op op;
};

struct GroupState {
  int depth = 0;
  std::vector<HeldOp> held;
};
thread_local GroupState group;

kvclResult_t Enqueue(std::shared_ptr<Communicator> comm, const std::shared_ptr<Stream>& stream,
                     std::shared_ptr<Device> device, std::vector<Op> ops) {
  comm->AddPending();
  Communicator* raw = comm.get();
  const crvStatus status = stream->EnqueuePeerWork(
      "kvcl collective", [comm = std::move(comm), device = std::move(device),
                          ops = std::move(ops)](bool stream_failed) {
        std::string error;
        const kvclResult_t result = RunOps(*comm, device->arena(), ops, stream_failed, &error);
        if (result != kvclSuccess) {
          const std::string cause = "rank " + std::to_string(comm->rank()) + " of " +
                                    std::to_string(comm->size()) + ": " +
                                    KindName(static_cast<uint8_t>(ops.front().kind)) +
                                    " failed (" + ErrorString(result) + "): " + error;
          LogWarning("kvcl %s", cause.c_str());
          // Asked by whoever waits on the stream: the status alone does not say why.
          comm->RecordFailureCause(cause);
        }
        comm->DonePending();
        return result == kvclSuccess ? crvStatusSuccess : crvStatusDeviceError;
      });
  if (status != crvStatusSuccess) {
    raw->DonePending();
    return kvclInvalidArgument;
  }
  return kvclSuccess;
}

std::shared_ptr<Device> DeviceOfAddress(uint64_t address) {
  if (address < kDeviceAddressBase) return nullptr;
  const uint64_t id = (address - kDeviceAddressBase) / kDeviceAddressStride;
  if (id >= kMaxDevices) return nullptr;
  return Runtime::Get().FindDevice(static_cast<uint32_t>(id));
}

int FromCrv(crvStatus status) {
  switch (status) {
    case crvStatusSuccess:
      return kvclSuccess;
    case crvStatusOutOfMemory:
      return kvclOutOfMemory;
    case crvStatusInvalidArgument:
    case crvStatusInvalidHandle:
    case crvStatusNotInitialized:
      return kvclInvalidArgument;
    case crvStatusDeviceNotFound:
      return kvclNoDeviceFound;
    default:
      return kvclUnhandledRuntimeError;
  }
}

}  // namespace

kvclResult_t GetVersion(int* version) {
  if (version == nullptr) return kvclInvalidArgument;
  *version = kVersion;
  return kvclSuccess;
}

const char* ErrorString(kvclResult_t result) {
  static const char* const kTexts[kvclNumResults] = {
      "success",
      "no device found",
      "unsupported",
      "out of memory",
      "unhandled runtime error",
      "system error",
      "internal error",
      "invalid argument",
      "invalid usage",
      "socket error",
      "fabric error",
      "try again",
      "busy",
  };
  if (result < 0 || result >= kvclNumResults) return "unknown result";
  return kTexts[result];
}

int LookupDmaBuffer(uint64_t address, uint64_t size, int* fd) {
  if (fd == nullptr) return kvclInvalidArgument;
  *fd = -1;  // device memory is never exported as a DMA buffer
  return kvclUnsupported;
}

const char* LastError() { return last_error.c_str(); }

kvclResult_t GetUniqueId(kvclUniqueId* id) {
  last_error.clear();
  if (id == nullptr) return kvclInvalidArgument;
  IdFields fields;
  std::string error;
  const kvclResult_t result = CreateWorld(&fields, &error);
  if (result != kvclSuccess) {
    LogWarning("kvclGetUniqueId: %s", error.c_str());
    last_error = error;
    return result;
  }
  EncodeId(fields, id);
  return kvclSuccess;
}

kvclResult_t CommInitRank(void** comm, int nranks, const kvclUniqueId& id, int rank) {
  last_error.clear();
  if (comm == nullptr || nranks < 1 || rank < 0 || rank >= nranks) return kvclInvalidArgument;
  IdFields fields;
  if (!DecodeId(id, &fields)) return kvclInvalidArgument;
  std::shared_ptr<Communicator> made;
  std::string error;
  const kvclResult_t result =
      ConnectWorld(fields, nranks, rank, static_cast<uint32_t>(current_device), &made, &error);
  if (result != kvclSuccess) {
    LogWarning("kvclCommInitRank (rank %d of %d): %s", rank, nranks, error.c_str());
    last_error = error;
    return result;
  }
  *comm = RegisterCommunicator(std::move(made));
  return kvclSuccess;
}

kvclResult_t CommInitAll(void** comms, int ndev, const int* devices) {
  if (comms == nullptr || ndev < 1) return kvclInvalidArgument;
  std::vector<int> ids(ndev);
  const uint32_t count = Runtime::Get().device_count();
  for (int i = 0; i < ndev; ++i) {
    ids[i] = devices != nullptr ? devices[i] : i;
    if (ids[i] < 0 || static_cast<uint32_t>(ids[i]) >= count) return kvclInvalidArgument;
  }
  std::vector<std::shared_ptr<Communicator>> made;
  std::string error;
  const kvclResult_t result = CreateLocalWorld(ndev, ids.data(), &made, &error);
  if (result != kvclSuccess) {
    LogWarning("kvclCommInitAll: %s", error.c_str());
    return result;
  }
  for (int i = 0; i < ndev; ++i) comms[i] = RegisterCommunicator(std::move(made[i]));
  return kvclSuccess;
}

kvclResult_t CommDestroy(void* comm, bool abort) {
  if (comm == nullptr) return kvclInvalidArgument;
  std::shared_ptr<Communicator> c = FindCommunicator(comm);
  if (c == nullptr) return kvclInvalidArgument;
  if (abort) {
    c->Abort();
  } else {
    c->WaitNoPending();
  }
  UnregisterCommunicator(comm);
  return kvclSuccess;
}

kvclResult_t CommGetAsyncError(void* comm, kvclResult_t* error) {
  if (comm == nullptr || error == nullptr) return kvclInvalidArgument;
  std::shared_ptr<Communicator> c = FindCommunicator(comm);
  if (c == nullptr) return kvclInvalidArgument;
  *error = c->async_error();
  return kvclSuccess;
}

std::string CommFailureCause(void* comm) {
  std::shared_ptr<Communicator> c = comm != nullptr ? FindCommunicator(comm) : nullptr;
  return c != nullptr ? c->failure_cause() : std::string();
}

kvclResult_t CommCount(void* comm, int* count) {
  if (comm == nullptr || count == nullptr) return kvclInvalidArgument;
  std::shared_ptr<Communicator> c = FindCommunicator(comm);
  if (c == nullptr) return kvclInvalidArgument;
  *count = c->size();
  return kvclSuccess;
}

kvclResult_t CommUserRank(void* comm, int* rank) {
  if (comm == nullptr || rank == nullptr) return kvclInvalidArgument;
  std::shared_ptr<Communicator> c = FindCommunicator(comm);
  if (c == nullptr) return kvclInvalidArgument;
  *rank = c->rank();
  return kvclSuccess;
}

kvclResult_t CommCrvDevice(void* comm, int* device) {
  if (comm == nullptr || device == nullptr) return kvclInvalidArgument;
  std::shared_ptr<Communicator> c = FindCommunicator(comm);
  if (c == nullptr) return kvclInvalidArgument;
  *device = static_cast<int>(c->device());
  return kvclSuccess;
}

kvclResult_t Issue(void* comm, InternalStreamHandle* stream, const Op& op, const void* send,
                   const void* recv) {
  if (comm == nullptr || stream == nullptr) return kvclInvalidArgument;
  std::shared_ptr<Communicator> c = FindCommunicator(comm);
  if (c == nullptr) return kvclInvalidArgument;
  Runtime& runtime = Runtime::Get();
  std::shared_ptr<Stream> s = runtime.FindStream(stream);
  if (s == nullptr || s->device_id() != c->device()) return kvclInvalidArgument;
  std::shared_ptr<Device> device = runtime.FindDevice(c->device());
  if (device == nullptr) return kvclInvalidArgument;
  Op checked = op;
  checked.send = reinterpret_cast<uint64_t>(send);
  checked.recv = reinterpret_cast<uint64_t>(recv);
  const kvclResult_t result = CheckOp(*c, device->arena(), checked);
  if (result != kvclSuccess) return result;
  if (group.depth > 0) {
    group.held.push_back(HeldOp{std::move(c), std::move(s), std::move(device), checked});
    return kvclSuccess;
  }
  return Enqueue(std::move(c), s, std::move(device), {checked});
}

kvclResult_t Group(bool start) {
  if (start) {
    ++group.depth;
    return kvclSuccess;
  }
  if (group.depth == 0) return kvclInvalidUsage;
  if (--group.depth > 0) return kvclSuccess;
  std::vector<HeldOp> held = std::move(group.held);
  group.held.clear();
  // One item per (communicator, stream), in the order of their first operation.
  std::vector<bool> taken(held.size(), false);
  kvclResult_t first_failure = kvclSuccess;
  for (size_t i = 0; i < held.size(); ++i) {
    if (taken[i]) continue;
    std::vector<Op> ops;
    for (size_t j = i; j < held.size(); ++j) {
      if (!taken[j] && held[j].comm == held[i].comm && held[j].stream == held[i].stream) {
        ops.push_back(held[j].op);
        taken[j] = true;
      }
    }
    const kvclResult_t result = Enqueue(held[i].comm, held[i].stream, held[i].device, ops);
    if (result != kvclSuccess && first_failure == kvclSuccess) first_failure = result;
  }
  return first_failure;
}

// --- device extension ------------------------------------------------------------------------

int CreateDevice(int ordinal, int* device) {
  if (device == nullptr || ordinal < 0) return kvclInvalidArgument;
  Runtime& runtime = Runtime::Get();
  if (static_cast<uint32_t>(ordinal) >= runtime.device_count()) return kvclNoDeviceFound;
  std::shared_ptr<Device> acquired;
  if (runtime.FindAcquiredDevice(static_cast<uint32_t>(ordinal), &acquired) != crvStatusSuccess) {
    uint32_t id = 0;
    const crvStatus status = runtime.AcquireDevice(
        [ordinal](const Device& d) { return d.id() == static_cast<uint32_t>(ordinal); }, &id);
    if (status != crvStatusSuccess) return FromCrv(status);
  }
  *device = ordinal;
  return kvclSuccess;
}

int OpenOrCloseDevice(int device) {
  std::shared_ptr<Device> acquired;
  if (device < 0 ||
      Runtime::Get().FindAcquiredDevice(static_cast<uint32_t>(device), &acquired) !=
          crvStatusSuccess) {
    return kvclInvalidArgument;
  }
  return kvclSuccess;
}

int SetDevice(int device) {
  if (device < 0 || static_cast<uint32_t>(device) >= Runtime::Get().device_count()) {
    return kvclInvalidArgument;
  }
  current_device = device;
  return kvclSuccess;
}

int LockDeviceAddress(void* address, void** locked) {
  if (address == nullptr || locked == nullptr) return kvclInvalidArgument;
  const uint64_t value = reinterpret_cast<uint64_t>(address);
  std::shared_ptr<Device> device = DeviceOfAddress(value);
  if (device == nullptr || device->arena().Translate(value, 1) == nullptr) {
    return kvclInvalidArgument;
  }
  *locked = address;
  return kvclSuccess;
}

int UnlockDeviceAddress(void* address) {
  if (address == nullptr) return kvclInvalidArgument;
  const uint64_t value = reinterpret_cast<uint64_t>(address);
  std::shared_ptr<Device> device = DeviceOfAddress(value);
  if (device == nullptr || device->arena().Translate(value, 1) == nullptr) {
    return kvclInvalidArgument;
  }
  return kvclSuccess;
}

int AcquireStream(int device, crvStreamType type, crvStreamHandle* stream) {
  if (stream == nullptr || device < 0) return kvclInvalidArgument;
  InternalStreamHandle* made = nullptr;
  const crvStatus status = api::StreamCreate(&made, static_cast<uint32_t>(device), type);
  if (status != crvStatusSuccess) return FromCrv(status);
  *stream = made;
  return kvclSuccess;
}

int AcquireCopyStream(int device, kvclxMemcpyKind_t kind, crvStreamHandle* stream) {
  switch (kind) {
    case kvclxMemcpyHostToDevice:
      return AcquireStream(device, STREAM_TYPE_COPY_HOST_TO_DEVICE, stream);
    case kvclxMemcpyDeviceToHost:
      return AcquireStream(device, STREAM_TYPE_COPY_DEVICE_TO_HOST, stream);
    case kvclxMemcpyDeviceToDevice:
      return AcquireStream(device, STREAM_TYPE_COPY_DEVICE_TO_DEVICE, stream);
    default:
      return kvclInvalidArgument;
  }
}

int ReleaseStream(crvStreamHandle stream) {
  if (stream == nullptr) return kvclInvalidArgument;
  return FromCrv(api::StreamDestroy(stream));
}

int Malloc(void** address, size_t size) {
  if (address == nullptr || size == 0) return kvclInvalidArgument;
  uint64_t made = 0;
  const crvStatus status =
      api::DeviceMalloc(static_cast<uint32_t>(current_device), size, &made);
  if (status != crvStatusSuccess) return FromCrv(status);
  *address = reinterpret_cast<void*>(made);
  return kvclSuccess;
}

int Free(void* address) {
  if (address == nullptr) return kvclInvalidArgument;
  const uint64_t value = reinterpret_cast<uint64_t>(address);
  std::shared_ptr<Device> device = DeviceOfAddress(value);
  if (device == nullptr) return kvclInvalidArgument;
  return FromCrv(api::DeviceFree(device->id(), value));
}

int MemcpySync(void* dst, const void* src, size_t size, kvclxMemcpyKind_t kind) {
  if (dst == nullptr || src == nullptr || kind < kvclxMemcpyHostToHost ||
      kind > kvclxMemcpyDefault) {
    return kvclInvalidArgument;
  }
  if (size == 0) return kvclSuccess;
  const uint64_t d = reinterpret_cast<uint64_t>(dst);
  const uint64_t s = reinterpret_cast<uint64_t>(src);
  std::shared_ptr<Device> dst_device = DeviceOfAddress(d);
  std::shared_ptr<Device> src_device = DeviceOfAddress(s);
  if (kind == kvclxMemcpyDefault) {
    kind = src_device != nullptr
               ? (dst_device != nullptr ? kvclxMemcpyDeviceToDevice : kvclxMemcpyDeviceToHost)
               : (dst_device != nullptr ? kvclxMemcpyHostToDevice : kvclxMemcpyHostToHost);
  }
  const bool src_on_device = kind == kvclxMemcpyDeviceToHost || kind == kvclxMemcpyDeviceToDevice;
  const bool dst_on_device = kind == kvclxMemcpyHostToDevice || kind == kvclxMemcpyDeviceToDevice;
  // Device sides must lie in one live allocation; host sides must not be device addresses.
  const void* from = src;
  void* to = dst;
  if (src_on_device) {
    from = src_device != nullptr ? src_device->arena().Translate(s, size) : nullptr;
  } else if (src_device != nullptr) {
    from = nullptr;
  }
  if (dst_on_device) {
    to = dst_device != nullptr ? dst_device->arena().Translate(d, size) : nullptr;
  } else if (dst_device != nullptr) {
    to = nullptr;
  }
  if (from == nullptr || to == nullptr) return kvclInvalidArgument;
  memmove(to, from, size);
  return kvclSuccess;
}

int PrepareStream(crvStreamHandle stream, void** events, size_t count) {
  if (stream == nullptr || (count > 0 && events == nullptr)) return kvclInvalidArgument;
  for (size_t i = 0; i < count; ++i) {
    const crvStatus status =
        api::StreamWaitEvent(stream, static_cast<EventInterfaceExternal*>(events[i]));
    if (status != crvStatusSuccess) return FromCrv(status);
  }
  return kvclSuccess;
}

int SubmitEvents(crvStreamHandle stream, void** events, size_t count, void (*callback)(void*),
                 void* cookie) {
  if (stream == nullptr || (count > 0 && events == nullptr)) return kvclInvalidArgument;
  std::shared_ptr<Stream> s = Runtime::Get().FindStream(stream);
  if (s == nullptr) return kvclInvalidArgument;
  for (size_t i = 0; i < count; ++i) {
    const crvStatus status =
        api::EventRecord(static_cast<EventInterfaceExternal*>(events[i]), stream);
    if (status != crvStatusSuccess) return FromCrv(status);
  }
  if (callback == nullptr) return kvclSuccess;
  // Peer work runs on the stream's worker, never on this thread inside the call.
  return FromCrv(s->EnqueuePeerWork("kvclx callback", [callback, cookie](bool) {
    callback(cookie);
    return crvStatusSuccess;
  }));
}

int StreamSynchronize(crvStreamHandle stream) {
  if (stream == nullptr) return kvclInvalidArgument;
  return FromCrv(api::StreamSynchronize(stream));
}

int GetExecutionOrder(int64_t order_id, int64_t* order) {
  if (order == nullptr) return kvclInvalidArgument;
  return NodeOrderStore::Get().GetOne(order_id, order) ? kvclSuccess : kvclInvalidArgument;
}

}  // namespace kvcl
}  // namespace kvusim
