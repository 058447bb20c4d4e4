// Internal implementations of the collective API (kvcl*) and its device extension (kvclx*).
//
// The exported symbols (exports_kvcl.cc) wrap these. Communicators are made by the rendezvous
// and connections of kvcl_rendezvous.h / kvcl_comm.h; each collective call is checked (pointers,
// communicator, stream of the communicator's device, types, reductions, roots, and every buffer
// inside one live allocation of that device) and queued as one item of its stream
// (kvcl_ops.h). Between kvclGroupStart and kvclGroupEnd the calling thread's operations are
// held and queued at the end, one item per communicator and stream.
//
// The device extension works on real device addresses. Its "current device" (kvclxSetDevice)
// belongs to the calling thread, starts at 0, and is the device of communicators made by
// kvclCommInitRank and of kvclxMalloc.
#ifndef PLATFORM_RUNTIME_COLLECTIVES_H_
#define PLATFORM_RUNTIME_COLLECTIVES_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "corvane/kvcl.h"
#include "kvcl_ops.h"

namespace kvusim {
namespace kvcl {

constexpr int kVersion = 2604;  // 2.6.4

kvclResult_t GetVersion(int* version);
const char* ErrorString(kvclResult_t result);  // never null
int LookupDmaBuffer(uint64_t address, uint64_t size, int* fd);

// Why the calling thread's last GetUniqueId or CommInitRank failed ("" after a success).
const char* LastError();
kvclResult_t GetUniqueId(kvclUniqueId* id);
kvclResult_t CommInitRank(void** comm, int nranks, const kvclUniqueId& id, int rank);
kvclResult_t CommInitAll(void** comms, int ndev, const int* devices);
kvclResult_t CommDestroy(void* comm, bool abort);
kvclResult_t CommGetAsyncError(void* comm, kvclResult_t* error);
// The first failure of the communicator's collectives, in words ("" for none, or an unknown
// communicator).
std::string CommFailureCause(void* comm);
kvclResult_t CommCount(void* comm, int* count);
kvclResult_t CommUserRank(void* comm, int* rank);
kvclResult_t CommCrvDevice(void* comm, int* device);

// Checks and queues (or, inside a group, holds) one operation; `send`/`recv` may be null where
// the operation has no such buffer.
kvclResult_t Issue(void* comm, InternalStreamHandle* stream, const Op& op, const void* send,
                   const void* recv);
kvclResult_t Group(bool start);

// Device extension.
int CreateDevice(int ordinal, int* device);
int OpenOrCloseDevice(int device);
int SetDevice(int device);
int LockDeviceAddress(void* address, void** locked);
int UnlockDeviceAddress(void* address);
int AcquireStream(int device, crvStreamType type, crvStreamHandle* stream);
int AcquireCopyStream(int device, kvclxMemcpyKind_t kind, crvStreamHandle* stream);
int ReleaseStream(crvStreamHandle stream);
int Malloc(void** address, size_t size);
int Free(void* address);
int MemcpySync(void* dst, const void* src, size_t size, kvclxMemcpyKind_t kind);
int PrepareStream(crvStreamHandle stream, void** events, size_t count);
int SubmitEvents(crvStreamHandle stream, void** events, size_t count, void (*callback)(void*),
                 void* cookie);
int StreamSynchronize(crvStreamHandle stream);
int GetExecutionOrder(int64_t order_id, int64_t* order);

}  // namespace kvcl
}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_COLLECTIVES_H_
