// Exported collective API (kvcl*) and device extension (kvclx*): thin wrappers over
// kvusim::kvcl (collectives.h).
#include "collectives.h"
#include "corvane/kvcl.h"
#include "entry_point.h"

using kvusim::GlobalApiTrace;
using kvusim::GuardedCollectiveCall;
namespace kvcl = kvusim::kvcl;

#define KVCL_CALL(name, call) \
  return GuardedCollectiveCall<kvclResult_t>(#name, kvclInternalError, [&] { return call; })
#define KVCLX_CALL(name, call) \
  return GuardedCollectiveCall<int>(#name, kvclInternalError, [&] { return call; })

// --- collective library --------------------------------------------------------------------------
KVUSIM_EXPORT kvclResult_t kvclGetVersion(int* version) {
  KVCL_CALL(kvclGetVersion, kvcl::GetVersion(version));
}
KVUSIM_EXPORT kvclResult_t kvclGetUniqueId(kvclUniqueId* uniqueId) {
  KVCL_CALL(kvclGetUniqueId, kvcl::GetUniqueId(uniqueId));
}
KVUSIM_EXPORT kvclResult_t kvclCommInitRank(void** comm, int nranks, kvclUniqueId commId,
                                            int rank) {
  KVCL_CALL(kvclCommInitRank, kvcl::CommInitRank(comm, nranks, commId, rank));
}
KVUSIM_EXPORT kvclResult_t kvclCommInitAll(void** comms, int ndev, const int* devlist) {
  KVCL_CALL(kvclCommInitAll, kvcl::CommInitAll(comms, ndev, devlist));
}
KVUSIM_EXPORT kvclResult_t kvclCommDestroy(void* comm) {
  KVCL_CALL(kvclCommDestroy, kvcl::CommDestroy(comm, /*abort=*/false));
}
KVUSIM_EXPORT kvclResult_t kvclCommAbort(void* comm) {
  KVCL_CALL(kvclCommAbort, kvcl::CommDestroy(comm, /*abort=*/true));
}
KVUSIM_EXPORT const char* kvclGetErrorString(kvclResult_t result) {
  const char* text = kvcl::ErrorString(result);
  if (GlobalApiTrace().enabled()) GlobalApiTrace().Write("kvclGetErrorString", result);
  return text;
}
KVUSIM_EXPORT kvclResult_t kvclCommGetAsyncError(void* comm, kvclResult_t* asyncError) {
  KVCL_CALL(kvclCommGetAsyncError, kvcl::CommGetAsyncError(comm, asyncError));
}
KVUSIM_EXPORT kvclResult_t kvclCommCount(void* comm, int* count) {
  KVCL_CALL(kvclCommCount, kvcl::CommCount(comm, count));
}
KVUSIM_EXPORT kvclResult_t kvclCommUserRank(void* comm, int* rank) {
  KVCL_CALL(kvclCommUserRank, kvcl::CommUserRank(comm, rank));
}
KVUSIM_EXPORT kvclResult_t kvclCommCrvDevice(void* comm, int* device) {
  KVCL_CALL(kvclCommCrvDevice, kvcl::CommCrvDevice(comm, device));
}
KVUSIM_EXPORT int kvclLookupDMABuff(uint64_t addr, uint64_t size, int* fd) {
  KVCLX_CALL(kvclLookupDMABuff, kvcl::LookupDmaBuffer(addr, size, fd));
}
KVUSIM_EXPORT kvclResult_t kvclReduce(const void* sendbuff, void* recvbuff, uint64_t count,
                                      kvclDataType_t datatype, kvclRedOp_t op, int root, void* comm,
                                      InternalStreamHandle* stream) {
  const void* buffers[] = {sendbuff, recvbuff};
  KVCL_CALL(kvclReduce, kvcl::Collective(comm, stream, buffers, 2));
}
KVUSIM_EXPORT kvclResult_t kvclBcast(void* buff, uint64_t count, kvclDataType_t datatype, int root,
                                     void* comm, InternalStreamHandle* stream) {
  const void* buffers[] = {buff};
  KVCL_CALL(kvclBcast, kvcl::Collective(comm, stream, buffers, 1));
}
KVUSIM_EXPORT kvclResult_t kvclBroadcast(const void* sendbuff, void* recvbuff, uint64_t count,
                                         kvclDataType_t datatype, int root, void* comm,
                                         InternalStreamHandle* stream) {
  const void* buffers[] = {sendbuff, recvbuff};
  KVCL_CALL(kvclBroadcast, kvcl::Collective(comm, stream, buffers, 2));
}
KVUSIM_EXPORT kvclResult_t kvclAllReduce(const void* sendbuff, void* recvbuff, uint64_t count,
                                         kvclDataType_t datatype, kvclRedOp_t op, void* comm,
                                         InternalStreamHandle* stream) {
  const void* buffers[] = {sendbuff, recvbuff};
  KVCL_CALL(kvclAllReduce, kvcl::Collective(comm, stream, buffers, 2));
}
KVUSIM_EXPORT kvclResult_t kvclReduceScatter(const void* sendbuff, void* recvbuff,
                                             uint64_t recvcount, kvclDataType_t datatype,
                                             kvclRedOp_t op, void* comm,
                                             InternalStreamHandle* stream) {
  const void* buffers[] = {sendbuff, recvbuff};
  KVCL_CALL(kvclReduceScatter, kvcl::Collective(comm, stream, buffers, 2));
}
KVUSIM_EXPORT kvclResult_t kvclAllGather(const void* sendbuff, void* recvbuff, uint64_t sendcount,
                                         kvclDataType_t datatype, void* comm,
                                         InternalStreamHandle* stream) {
  const void* buffers[] = {sendbuff, recvbuff};
  KVCL_CALL(kvclAllGather, kvcl::Collective(comm, stream, buffers, 2));
}
KVUSIM_EXPORT kvclResult_t kvclAlltoAll(const void* sendbuff, void* recvbuff, uint64_t count,
                                        kvclDataType_t datatype, void* comm,
                                        InternalStreamHandle* stream) {
  const void* buffers[] = {sendbuff, recvbuff};
  KVCL_CALL(kvclAlltoAll, kvcl::Collective(comm, stream, buffers, 2));
}
KVUSIM_EXPORT kvclResult_t kvclBarrier(void* comm, InternalStreamHandle* stream) {
  KVCL_CALL(kvclBarrier, kvcl::Collective(comm, stream, nullptr, 0));
}
KVUSIM_EXPORT kvclResult_t kvclSend(const void* sendbuff, uint64_t count, kvclDataType_t datatype,
                                    int peer, void* comm, InternalStreamHandle* stream) {
  const void* buffers[] = {sendbuff};
  KVCL_CALL(kvclSend, kvcl::Collective(comm, stream, buffers, 1));
}
KVUSIM_EXPORT kvclResult_t kvclRecv(void* recvbuff, uint64_t count, kvclDataType_t datatype,
                                    int peer, void* comm, InternalStreamHandle* stream) {
  const void* buffers[] = {recvbuff};
  KVCL_CALL(kvclRecv, kvcl::Collective(comm, stream, buffers, 1));
}
KVUSIM_EXPORT kvclResult_t kvclGroupStart(void) {
  KVCL_CALL(kvclGroupStart, kvcl::Group(/*start=*/true));
}
KVUSIM_EXPORT kvclResult_t kvclGroupEnd(void) {
  KVCL_CALL(kvclGroupEnd, kvcl::Group(/*start=*/false));
}

// --- device extension ----------------------------------------------------------------------------
KVUSIM_EXPORT int kvclxCreateDevice(int ordinal, int* deviceId) {
  KVCLX_CALL(kvclxCreateDevice, kvcl::CreateDevice(ordinal, deviceId));
}
KVUSIM_EXPORT int kvclxOpenDevice(int deviceId) {
  KVCLX_CALL(kvclxOpenDevice, kvcl::DeviceControl(deviceId));
}
KVUSIM_EXPORT int kvclxCloseDevice(int deviceId) {
  KVCLX_CALL(kvclxCloseDevice, kvcl::DeviceControl(deviceId));
}
KVUSIM_EXPORT int kvclxSetDevice(int deviceId) {
  KVCLX_CALL(kvclxSetDevice, kvcl::DeviceControl(deviceId));
}
KVUSIM_EXPORT int kvclxLockDeviceAddress(void* const address, void** lockedAddress) {
  KVCLX_CALL(kvclxLockDeviceAddress, kvcl::LockDeviceAddress(address, lockedAddress));
}
KVUSIM_EXPORT int kvclxUnlockDeviceAddress(void* const address) {
  KVCLX_CALL(kvclxUnlockDeviceAddress, kvcl::UnlockDeviceAddress(address));
}
KVUSIM_EXPORT int kvclxAcquireCollectiveStream(int deviceId, crvStreamHandle* stream) {
  KVCLX_CALL(kvclxAcquireCollectiveStream, kvcl::AcquireStream(deviceId, stream));
}
KVUSIM_EXPORT int kvclxReleaseCollectiveStream(crvStreamHandle stream) {
  KVCLX_CALL(kvclxReleaseCollectiveStream, kvcl::ReleaseStream(stream));
}
KVUSIM_EXPORT int kvclxAcquireCopyStream(int deviceId, crvStreamHandle* stream,
                                         kvclxMemcpyKind_t kind) {
  KVCLX_CALL(kvclxAcquireCopyStream, kvcl::AcquireStream(deviceId, stream));
}
KVUSIM_EXPORT int kvclxReleaseCopyStream(crvStreamHandle stream) {
  KVCLX_CALL(kvclxReleaseCopyStream, kvcl::ReleaseStream(stream));
}
KVUSIM_EXPORT int kvclxMalloc(void** address, size_t size) {
  KVCLX_CALL(kvclxMalloc, kvcl::Malloc(address, size));
}
KVUSIM_EXPORT int kvclxFree(void* address) { KVCLX_CALL(kvclxFree, kvcl::Free(address)); }
KVUSIM_EXPORT int kvclxMemcpySync(void* dst, const void* src, size_t size, kvclxMemcpyKind_t kind) {
  KVCLX_CALL(kvclxMemcpySync, kvcl::MemcpySync(dst, src, size, kind));
}
KVUSIM_EXPORT int kvclxPrepareStream(crvStreamHandle stream, void** events, size_t numEvents) {
  KVCLX_CALL(kvclxPrepareStream, kvcl::StreamEvents(stream, events, numEvents));
}
KVUSIM_EXPORT int kvclxSubmitEvents(crvStreamHandle stream, void** events, size_t numEvents,
                                    void (*callback)(void*), void* cookie) {
  KVCLX_CALL(kvclxSubmitEvents, kvcl::StreamEvents(stream, events, numEvents));
}
KVUSIM_EXPORT int kvclxStreamSynchronize(crvStreamHandle stream) {
  KVCLX_CALL(kvclxStreamSynchronize, kvcl::StreamSynchronize(stream));
}
KVUSIM_EXPORT int kvclxGetExecutionOrder(int64_t orderId, int64_t* order) {
  KVCLX_CALL(kvclxGetExecutionOrder, kvcl::GetExecutionOrder(orderId, order));
}
