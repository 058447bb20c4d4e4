// The collective operations as plans over an Exchange, and their argument checks.
#ifndef PLATFORM_RUNTIME_KVCL_OPS_H_
#define PLATFORM_RUNTIME_KVCL_OPS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "corvane/kvcl.h"
#include "device_arena.h"
#include "kvcl_comm.h"
#include "kvcl_exchange.h"

namespace kvusim {
namespace kvcl {

// One operation as the caller issued it. Addresses are device addresses of the communicator's
// device; `root` is the root of reduce and broadcast and the peer of send and receive.
struct Op {
  Kind kind = Kind::kBarrier;
  bool is_send = false;  // kPointToPoint: send (else receive)
  kvclDataType_t type = kvclFloat32;
  kvclRedOp_t op = kvclSum;
  int root = 0;
  uint64_t count = 0;
  uint64_t send = 0;
  uint64_t recv = 0;
};

// Checks the arguments against the communicator and the device's live allocations.
kvclResult_t CheckOp(const Communicator& comm, const DeviceArena& arena, const Op& op);

// Runs `ops` in order (consecutive point-to-point operations together, so matched sends and
// receives of one group never wait for each other), holding the communicator's exchange_mu.
// A failure also becomes the communicator's async error.
kvclResult_t RunOps(Communicator& comm, const DeviceArena& arena, const std::vector<Op>& ops,
                    bool stream_failed, std::string* error);

}  // namespace kvcl
}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_KVCL_OPS_H_
