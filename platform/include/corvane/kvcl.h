// Public interface of the collective communication library (kvcl*) and its device extension
// (kvclx*). Both are exported by libCorvane.so.
//
// Communicators are opaque void*; stream arguments are runtime streams; buffers are device
// addresses of the runtime. Every collective is an item of its stream: it starts after the
// stream's earlier work and later work waits for it. The call itself fails only for bad
// arguments; failures while running are reported through the stream and kvclCommGetAsyncError.
#ifndef PLATFORM_INCLUDE_CORVANE_KVCL_H_
#define PLATFORM_INCLUDE_CORVANE_KVCL_H_

#include <stddef.h>
#include <stdint.h>

#include "corvane/corvane.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KVCL_UNIQUE_ID_BYTES 1024

typedef struct kvclUniqueId {
  uint8_t internal[KVCL_UNIQUE_ID_BYTES];
  uint64_t length;  // meaningful bytes of internal
} kvclUniqueId;

typedef enum kvclDataType_t : int {
  kvclInt8 = 0,
  kvclChar = 0,
  kvclUint8 = 1,
  kvclInt32 = 2,
  kvclUint32 = 3,
  kvclInt64 = 4,
  kvclUint64 = 5,
  kvclFloat16 = 6,
  kvclFloat32 = 7,
  kvclFloat64 = 8,
  kvclBfloat16 = 9,
  kvclNumTypes = 10,
} kvclDataType_t;

typedef enum kvclRedOp_t : int {
  kvclSum = 0,
  kvclProd = 1,
  kvclMin = 2,
  kvclMax = 3,
  kvclAvg = 4,
  kvclOpNone = 5,
} kvclRedOp_t;

typedef enum kvclResult_t : int {
  kvclSuccess = 0,
  kvclNoDeviceFound = 1,
  kvclUnsupported = 2,
  kvclOutOfMemory = 3,
  kvclUnhandledRuntimeError = 4,
  kvclSystemError = 5,
  kvclInternalError = 6,
  kvclInvalidArgument = 7,
  kvclInvalidUsage = 8,
  kvclSocketError = 9,
  kvclFabricError = 10,
  kvclTryAgain = 11,
  kvclBusy = 12,
  kvclNumResults = 13,
} kvclResult_t;

typedef enum kvclxMemcpyKind_t : int {
  kvclxMemcpyHostToHost = 0,
  kvclxMemcpyHostToDevice = 1,
  kvclxMemcpyDeviceToHost = 2,
  kvclxMemcpyDeviceToDevice = 3,
  kvclxMemcpyDefault = 4,
} kvclxMemcpyKind_t;

// --- collective library (in the order of the plug-in's dispatch table) ------------------------
kvclResult_t kvclGetVersion(int* version);
kvclResult_t kvclGetUniqueId(kvclUniqueId* uniqueId);
kvclResult_t kvclCommInitRank(void** comm, int nranks, kvclUniqueId commId, int rank);
kvclResult_t kvclCommInitAll(void** comms, int ndev, const int* devlist);
kvclResult_t kvclCommDestroy(void* comm);
kvclResult_t kvclCommAbort(void* comm);
const char* kvclGetErrorString(kvclResult_t result);
kvclResult_t kvclCommGetAsyncError(void* comm, kvclResult_t* asyncError);
kvclResult_t kvclCommCount(void* comm, int* count);
kvclResult_t kvclCommUserRank(void* comm, int* rank);
int kvclLookupDMABuff(uint64_t addr, uint64_t size, int* fd);
kvclResult_t kvclReduce(const void* sendbuff, void* recvbuff, uint64_t count,
                        kvclDataType_t datatype, kvclRedOp_t op, int root, void* comm,
                        InternalStreamHandle* stream);
kvclResult_t kvclBcast(void* buff, uint64_t count, kvclDataType_t datatype, int root, void* comm,
                       InternalStreamHandle* stream);
kvclResult_t kvclBroadcast(const void* sendbuff, void* recvbuff, uint64_t count,
                           kvclDataType_t datatype, int root, void* comm,
                           InternalStreamHandle* stream);
kvclResult_t kvclAllReduce(const void* sendbuff, void* recvbuff, uint64_t count,
                           kvclDataType_t datatype, kvclRedOp_t op, void* comm,
                           InternalStreamHandle* stream);
kvclResult_t kvclReduceScatter(const void* sendbuff, void* recvbuff, uint64_t recvcount,
                               kvclDataType_t datatype, kvclRedOp_t op, void* comm,
                               InternalStreamHandle* stream);
kvclResult_t kvclAllGather(const void* sendbuff, void* recvbuff, uint64_t sendcount,
                           kvclDataType_t datatype, void* comm, InternalStreamHandle* stream);
kvclResult_t kvclAlltoAll(const void* sendbuff, void* recvbuff, uint64_t count,
                          kvclDataType_t datatype, void* comm, InternalStreamHandle* stream);
kvclResult_t kvclBarrier(void* comm, InternalStreamHandle* stream);
kvclResult_t kvclSend(const void* sendbuff, uint64_t count, kvclDataType_t datatype, int peer,
                      void* comm, InternalStreamHandle* stream);
kvclResult_t kvclRecv(void* recvbuff, uint64_t count, kvclDataType_t datatype, int peer, void* comm,
                      InternalStreamHandle* stream);
kvclResult_t kvclGroupStart(void);
kvclResult_t kvclGroupEnd(void);
// Not in the dispatch table: the runtime device of a communicator.
kvclResult_t kvclCommCrvDevice(void* comm, int* device);

// --- device extension -----------------------------------------------------------------------
int kvclxCreateDevice(int ordinal, int* deviceId);
int kvclxOpenDevice(int deviceId);
int kvclxCloseDevice(int deviceId);
int kvclxSetDevice(int deviceId);
int kvclxLockDeviceAddress(void* const address, void** lockedAddress);
int kvclxUnlockDeviceAddress(void* const address);
int kvclxAcquireCollectiveStream(int deviceId, crvStreamHandle* stream);
int kvclxReleaseCollectiveStream(crvStreamHandle stream);
int kvclxAcquireCopyStream(int deviceId, crvStreamHandle* stream, kvclxMemcpyKind_t kind);
int kvclxReleaseCopyStream(crvStreamHandle stream);
int kvclxMalloc(void** address, size_t size);
int kvclxFree(void* address);
int kvclxMemcpySync(void* dst, const void* src, size_t size, kvclxMemcpyKind_t kind);
int kvclxPrepareStream(crvStreamHandle stream, void** events, size_t numEvents);
int kvclxSubmitEvents(crvStreamHandle stream, void** events, size_t numEvents,
                      void (*callback)(void*), void* cookie);
int kvclxStreamSynchronize(crvStreamHandle stream);
int kvclxGetExecutionOrder(int64_t orderId, int64_t* order);

#ifdef __cplusplus
}  // extern "C"
static_assert(sizeof(kvclUniqueId) == 1032, "unique id layout");
#endif

#endif  // PLATFORM_INCLUDE_CORVANE_KVCL_H_
