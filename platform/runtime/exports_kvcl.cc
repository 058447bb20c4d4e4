// Exported collective API (kvcl*) and device extension (kvclx*): thin wrappers over
// kvusim::kvcl (collectives.h). KVUSIM_FAIL_KVCL makes a named entry point fail before it does
// anything.
#include <algorithm>
#include <cstring>
#include <string>

#include "collectives.h"
#include "corvane/kvcl.h"
#include "kvusim/kvcl_errors.h"
#include "entry_point.h"
#include "runtime.h"

using kvusim::GlobalApiTrace;
using kvusim::GuardedCollectiveCall;
namespace kvcl = kvusim::kvcl;

namespace {

bool Refused(const char* name) { return kvusim::Runtime::Instance().faults().RefuseKvcl(name); }

kvcl::Op MakeOp(kvcl::Kind kind, uint64_t count, kvclDataType_t type, kvclRedOp_t op = kvclSum,
                int root = 0) {
  kvcl::Op o;
  o.kind = kind;
  o.count = count;
  o.type = type;
  o.op = op;
  o.root = root;
  return o;
}

}  // namespace

#define KVCL_CALL(name, call)                                                               \
  return GuardedCollectiveCall<kvclResult_t>(#name, kvclInternalError, [&]() -> kvclResult_t { \
    if (Refused(#name)) return kvclInternalError;                                           \
    return call;                                                                            \
  })
#define KVCLX_CALL(name, call)                                                  \
  return GuardedCollectiveCall<int>(#name, kvclInternalError, [&]() -> int {     \
    if (Refused(#name)) return kvclInternalError;                               \
    return call;                                                                \
  })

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
KVUSIM_EXPORT const char* kvusim_kvcl_last_error(void) { return kvcl::LastError(); }
KVUSIM_EXPORT size_t kvusim_kvcl_comm_failure(void* comm, char* buffer, size_t size) {
  const std::string cause = kvcl::CommFailureCause(comm);
  if (buffer != nullptr && size > 0) {
    const size_t n = std::min(cause.size(), size - 1);
    memcpy(buffer, cause.data(), n);
    buffer[n] = '\0';
  }
  return cause.size();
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
  KVCL_CALL(kvclReduce,
            (sendbuff == nullptr || recvbuff == nullptr)
                ? kvclInvalidArgument
                : kvcl::Issue(comm, stream, MakeOp(kvcl::Kind::kReduce, count, datatype, op, root),
                              sendbuff, recvbuff));
}
KVUSIM_EXPORT kvclResult_t kvclBcast(void* buff, uint64_t count, kvclDataType_t datatype, int root,
                                     void* comm, InternalStreamHandle* stream) {
  KVCL_CALL(kvclBcast,
            buff == nullptr
                ? kvclInvalidArgument
                : kvcl::Issue(comm, stream,
                              MakeOp(kvcl::Kind::kBroadcast, count, datatype, kvclSum, root), buff,
                              buff));
}
KVUSIM_EXPORT kvclResult_t kvclBroadcast(const void* sendbuff, void* recvbuff, uint64_t count,
                                         kvclDataType_t datatype, int root, void* comm,
                                         InternalStreamHandle* stream) {
  KVCL_CALL(kvclBroadcast,
            (sendbuff == nullptr || recvbuff == nullptr)
                ? kvclInvalidArgument
                : kvcl::Issue(comm, stream,
                              MakeOp(kvcl::Kind::kBroadcast, count, datatype, kvclSum, root),
                              sendbuff, recvbuff));
}
KVUSIM_EXPORT kvclResult_t kvclAllReduce(const void* sendbuff, void* recvbuff, uint64_t count,
                                         kvclDataType_t datatype, kvclRedOp_t op, void* comm,
                                         InternalStreamHandle* stream) {
  KVCL_CALL(kvclAllReduce,
            (sendbuff == nullptr || recvbuff == nullptr)
                ? kvclInvalidArgument
                : kvcl::Issue(comm, stream, MakeOp(kvcl::Kind::kAllReduce, count, datatype, op),
                              sendbuff, recvbuff));
}
KVUSIM_EXPORT kvclResult_t kvclReduceScatter(const void* sendbuff, void* recvbuff,
                                             uint64_t recvcount, kvclDataType_t datatype,
                                             kvclRedOp_t op, void* comm,
                                             InternalStreamHandle* stream) {
  KVCL_CALL(kvclReduceScatter,
            (sendbuff == nullptr || recvbuff == nullptr)
                ? kvclInvalidArgument
                : kvcl::Issue(comm, stream,
                              MakeOp(kvcl::Kind::kReduceScatter, recvcount, datatype, op),
                              sendbuff, recvbuff));
}
KVUSIM_EXPORT kvclResult_t kvclAllGather(const void* sendbuff, void* recvbuff, uint64_t sendcount,
                                         kvclDataType_t datatype, void* comm,
                                         InternalStreamHandle* stream) {
  KVCL_CALL(kvclAllGather,
            (sendbuff == nullptr || recvbuff == nullptr)
                ? kvclInvalidArgument
                : kvcl::Issue(comm, stream, MakeOp(kvcl::Kind::kAllGather, sendcount, datatype),
                              sendbuff, recvbuff));
}
KVUSIM_EXPORT kvclResult_t kvclAlltoAll(const void* sendbuff, void* recvbuff, uint64_t count,
                                        kvclDataType_t datatype, void* comm,
                                        InternalStreamHandle* stream) {
  KVCL_CALL(kvclAlltoAll,
            (sendbuff == nullptr || recvbuff == nullptr)
                ? kvclInvalidArgument
                : kvcl::Issue(comm, stream, MakeOp(kvcl::Kind::kAlltoAll, count, datatype),
                              sendbuff, recvbuff));
}
KVUSIM_EXPORT kvclResult_t kvclBarrier(void* comm, InternalStreamHandle* stream) {
  KVCL_CALL(kvclBarrier, kvcl::Issue(comm, stream, MakeOp(kvcl::Kind::kBarrier, 0, kvclFloat32),
                                     nullptr, nullptr));
}
KVUSIM_EXPORT kvclResult_t kvclSend(const void* sendbuff, uint64_t count, kvclDataType_t datatype,
                                    int peer, void* comm, InternalStreamHandle* stream) {
  kvcl::Op op = MakeOp(kvcl::Kind::kPointToPoint, count, datatype, kvclSum, peer);
  op.is_send = true;
  KVCL_CALL(kvclSend, sendbuff == nullptr ? kvclInvalidArgument
                                          : kvcl::Issue(comm, stream, op, sendbuff, nullptr));
}
KVUSIM_EXPORT kvclResult_t kvclRecv(void* recvbuff, uint64_t count, kvclDataType_t datatype,
                                    int peer, void* comm, InternalStreamHandle* stream) {
  const kvcl::Op op = MakeOp(kvcl::Kind::kPointToPoint, count, datatype, kvclSum, peer);
  KVCL_CALL(kvclRecv, recvbuff == nullptr ? kvclInvalidArgument
                                          : kvcl::Issue(comm, stream, op, nullptr, recvbuff));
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
  KVCLX_CALL(kvclxOpenDevice, kvcl::OpenOrCloseDevice(deviceId));
}
KVUSIM_EXPORT int kvclxCloseDevice(int deviceId) {
  KVCLX_CALL(kvclxCloseDevice, kvcl::OpenOrCloseDevice(deviceId));
}
KVUSIM_EXPORT int kvclxSetDevice(int deviceId) {
  KVCLX_CALL(kvclxSetDevice, kvcl::SetDevice(deviceId));
}
KVUSIM_EXPORT int kvclxLockDeviceAddress(void* const address, void** lockedAddress) {
  KVCLX_CALL(kvclxLockDeviceAddress, kvcl::LockDeviceAddress(address, lockedAddress));
}
KVUSIM_EXPORT int kvclxUnlockDeviceAddress(void* const address) {
  KVCLX_CALL(kvclxUnlockDeviceAddress, kvcl::UnlockDeviceAddress(address));
}
KVUSIM_EXPORT int kvclxAcquireCollectiveStream(int deviceId, crvStreamHandle* stream) {
  KVCLX_CALL(kvclxAcquireCollectiveStream,
             kvcl::AcquireStream(deviceId, STREAM_TYPE_COLLECTIVE, stream));
}
KVUSIM_EXPORT int kvclxReleaseCollectiveStream(crvStreamHandle stream) {
  KVCLX_CALL(kvclxReleaseCollectiveStream, kvcl::ReleaseStream(stream));
}
KVUSIM_EXPORT int kvclxAcquireCopyStream(int deviceId, crvStreamHandle* stream,
                                         kvclxMemcpyKind_t kind) {
  KVCLX_CALL(kvclxAcquireCopyStream, kvcl::AcquireCopyStream(deviceId, kind, stream));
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
  KVCLX_CALL(kvclxPrepareStream, kvcl::PrepareStream(stream, events, numEvents));
}
KVUSIM_EXPORT int kvclxSubmitEvents(crvStreamHandle stream, void** events, size_t numEvents,
                                    void (*callback)(void*), void* cookie) {
  KVCLX_CALL(kvclxSubmitEvents, kvcl::SubmitEvents(stream, events, numEvents, callback, cookie));
}
KVUSIM_EXPORT int kvclxStreamSynchronize(crvStreamHandle stream) {
  KVCLX_CALL(kvclxStreamSynchronize, kvcl::StreamSynchronize(stream));
}
KVUSIM_EXPORT int kvclxGetExecutionOrder(int64_t orderId, int64_t* order) {
  KVCLX_CALL(kvclxGetExecutionOrder, kvcl::GetExecutionOrder(orderId, order));
}
