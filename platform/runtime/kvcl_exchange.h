// One collective's traffic over a communicator's connections, driven by poll().
//
// A collective is described as, per peer, the ordered pieces it sends (headers, then data) and
// the ordered pieces it receives (the header it expects, data written straight to its place, or
// contributions to this rank's reduction). Every message opens with a header that states the
// kind, element count, data type, reduction and root of the collective the sender is running,
// so the ranks compare what they run: no data is read from any peer before every peer's first
// header has arrived and matched, and a mismatch fails the collective on every rank with
// kvclInvalidUsage (each rank sees every header it is owed, so each finds the mismatch).
//
// Data moves straight between device memory and the sockets. Contributions to a reduction land
// in a small ring of chunks per peer and are combined chunk by chunk as soon as every rank's
// chunk is there, in ascending rank order, while the next chunks are still on the wire; the
// ring's size bounds memory and, through TCP's flow control, the peers.
//
// A wait without progress for KVUSIM_KVCL_TIMEOUT_S, a closed connection or an aborted
// communicator fail the collective with kvclSystemError. Run uses the communicator's connections
// and must hold its exchange_mu.
#ifndef PLATFORM_RUNTIME_KVCL_EXCHANGE_H_
#define PLATFORM_RUNTIME_KVCL_EXCHANGE_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "corvane/kvcl.h"
#include "kvcl_comm.h"

namespace kvusim {
namespace kvcl {

enum class Kind : uint8_t {
  kAllReduce = 1,
  kReduce = 2,
  kBroadcast = 3,
  kAllGather = 4,
  kReduceScatter = 5,
  kAlltoAll = 6,
  kBarrier = 7,
  kPointToPoint = 8,
};
const char* KindName(uint8_t kind);

struct Header {
  uint32_t magic = kMagic;
  uint8_t kind = 0;
  uint8_t type = 0;
  uint8_t op = 0;
  uint8_t failed = 0;  // the sender cannot take part (its stream failed, its buffer is gone)
  int32_t root = 0;
  uint32_t reserved = 0;
  uint64_t count = 0;
  uint64_t payload = 0;  // data bytes that follow this header

  static constexpr uint32_t kMagic = 0x4843564Bu;  // "KVCH"
  bool SameCollective(const Header& other) const;
  std::string DebugString() const;
};
static_assert(sizeof(Header) == 32, "header layout");

class Exchange {
 public:
  explicit Exchange(Communicator& comm);

  // Outgoing pieces for `peer`, in order.
  void SendHeader(int peer, const Header& header);
  void SendData(int peer, const void* data, uint64_t bytes);
  // Incoming pieces from `peer`, in order.
  void ExpectHeader(int peer, const Header& expected);
  void ReceiveInto(int peer, void* destination, uint64_t bytes);
  // This rank's contribution of `peer` to the reduction (SetReduction first).
  void ReceiveContribution(int peer);

  // The block this rank reduces: `own` is its own contribution, `out` receives the result (it
  // may be `own`); `on_chunk(offset, bytes)` runs once each part of `out` is final (it may
  // queue more pieces, e.g. send the result on). Sources of ranks without a
  // ReceiveContribution are not combined.
  struct Reduction {
    kvclDataType_t type = kvclFloat32;
    kvclRedOp_t op = kvclSum;
    const char* own = nullptr;
    char* out = nullptr;
    uint64_t bytes = 0;
    std::function<void(uint64_t offset, uint64_t bytes)> on_chunk;
  };
  void SetReduction(Reduction reduction);

  // Local work on this rank's outputs (its own block of a gather, the root's copy of a
  // broadcast): runs once every peer's first header has matched, so that a failed check leaves
  // the outputs untouched.
  void OnceMatched(std::function<void()> action);

  // Moves everything; kvclSuccess, or the failure with a message in `error`.
  kvclResult_t Run(std::string* error);

 private:
  struct OutPiece {
    const char* data;
    uint64_t left;
    size_t header_index;  // into headers_ when data is null
  };
  struct InPiece {
    enum class Kind { kHeader, kDirect, kContribution } kind;
    char* data = nullptr;
    uint64_t left = 0;
    Header expected;
  };
  struct Peer {
    std::deque<OutPiece> out;
    std::deque<InPiece> in;
    bool first_header_seen = false;
    bool expects_header = false;
    Header received;
    uint64_t received_bytes = 0;  // of the header being read
    // Reduction ring.
    bool contributes = false;
    std::vector<char> ring;
    uint64_t filled = 0;  // contribution bytes received
  };

  bool HeadersSettled() const;
  void RunMatchedActions();
  bool WantsRead(int peer) const;
  kvclResult_t Read(int peer, std::string* error);
  kvclResult_t ReadPieces(int peer, std::string* error);
  kvclResult_t Write(int peer, std::string* error);
  kvclResult_t CheckHeader(int peer, std::string* error);
  void CombineReady();
  bool Finished();
  void FlushHeaders();

  Communicator& comm_;
  std::vector<Peer> peers_;
  std::deque<Header> headers_;  // storage of outgoing headers
  int headers_owed_ = 0;        // peers whose first header has not arrived
  std::vector<std::function<void()>> matched_actions_;
  Reduction reduction_;
  bool has_reduction_ = false;
  uint64_t chunk_bytes_ = 0;
  uint64_t chunks_ = 0;
  uint64_t combined_ = 0;
  std::vector<char> scratch_;
  bool moved_ = false;  // bytes moved since the last check
};

}  // namespace kvcl
}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_KVCL_EXCHANGE_H_
