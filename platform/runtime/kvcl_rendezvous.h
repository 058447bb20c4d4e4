// Communicator ids and the rendezvous through which the ranks of one world find each other.
//
// An id (kvclUniqueId, `length` meaningful bytes) holds:
//   magic "KVUSIMID" (8) | format version u16 = 1 | rendezvous port u16 | creating pid u32 |
//   secret (16) | world tag u64 | rendezvous address, NUL-terminated (at most 63 characters)
// The tag names the world at the rendezvous in the clear; the secret proves membership and is
// never sent (kvcl_auth.h).
//
// The rendezvous is one thread per process and bound address (KVUSIM_KVCL_BIND), started by the
// first kvclGetUniqueId that needs it and alive until the process exits; each id names a world of
// its own. It serves every connection from one poll loop: a connection has a few seconds
// (HandshakeDeadline) for each opening message, unauthenticated connections are bounded (the
// oldest is dropped to make room), and when the process runs out of descriptors the loop drops
// such a connection and pauses accepting instead of spinning.
//
// A joining rank connects, both sides prove the secret, the rank sends (rank, nranks, the
// address and port of its data listener) and waits; once all nranks have joined, everyone
// receives the table of data addresses. A wrong secret, a rank outside [0, nranks), a rank
// already taken or another nranks is refused, and the joining call fails with kvclInvalidUsage.
// A rank that waits and hangs up (its process died) fails the world at once, and so does the end
// of the first rank's wait; the cause names the ranks that left or did not join.
//
// A world that cannot form fails on every rank within moments: each rank keeps its connection to
// the rendezvous open while it connects to its peers, and a rank that fails (before joining, as
// it cannot listen, or while connecting) reports its cause there; the world then stays failed,
// and every other rank of it is told that cause, waiting or connecting. Only a rank that proves
// the secret can fail a world. A rank that has connected to all its peers says so before it
// closes that connection; one that closes it without a word (its process died) fails the world
// too. The table names the rank whose process serves the rendezvous, if any: when that process
// dies the rendezvous goes with it, and a rank still waiting for that rank's connection fails at
// once instead of at its timeout. Thread-safe.
#ifndef PLATFORM_RUNTIME_KVCL_RENDEZVOUS_H_
#define PLATFORM_RUNTIME_KVCL_RENDEZVOUS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "corvane/kvcl.h"
#include "kvcl_auth.h"
#include "kvcl_socket.h"

namespace kvusim {
namespace kvcl {

struct IdFields {
  uint16_t port = 0;
  uint32_t pid = 0;
  Secret secret{};
  uint64_t tag = 0;
  std::string address;
};

void EncodeId(const IdFields& fields, kvclUniqueId* id);
bool DecodeId(const kvclUniqueId& id, IdFields* fields);

// A new world at this process's rendezvous (started when needed), described by `fields`.
kvclResult_t CreateWorld(IdFields* fields, std::string* error);

struct PeerAddress {
  std::string address;
  uint16_t port = 0;
};

// A joined rank's open connection to the rendezvous, while it connects to its peers.
class JoinedWorld {
 public:
  // Readable when the rendezvous has news for this rank (-1 once there can be none).
  int fd() const { return fd_.get(); }
  // Once fd() is readable: true, with `cause`, when the world failed. False when the rendezvous
  // went away instead, which says nothing about the world unless its process was a rank's
  // (rendezvous_rank); fd() is then -1.
  bool ReadFailure(std::string* cause);
  // Tells the rendezvous (once) that this rank failed, so that the others learn it.
  void ReportFailure(const std::string& cause);
  // Tells the rendezvous (once) that this rank is connected to all its peers.
  void ReportConnected();
  // The rank whose process serves the rendezvous; -1 when none of this world's does.
  int rendezvous_rank() const { return rendezvous_rank_; }

 private:
  friend kvclResult_t JoinWorld(const IdFields& id, int rank, int nranks, const PeerAddress& self,
                                std::vector<PeerAddress>* table, JoinedWorld* joined,
                                std::string* error);
  Fd fd_;
  IdFields id_;
  Nonce client_nonce_{};
  Nonce server_nonce_{};
  int rendezvous_rank_ = -1;
  bool reported_ = false;
};

// Joins the world of `id` as `rank`; on success `table` holds every rank's data listener and
// `joined` the connection to the rendezvous.
kvclResult_t JoinWorld(const IdFields& id, int rank, int nranks, const PeerAddress& self,
                       std::vector<PeerAddress>* table, JoinedWorld* joined, std::string* error);

// Reports to the rendezvous of `id` that `rank` cannot join, for `cause`: the world fails and
// its ranks are told. Best effort, bounded by a few seconds.
void ReportJoinFailure(const IdFields& id, int rank, int nranks, const std::string& cause);

}  // namespace kvcl
}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_KVCL_RENDEZVOUS_H_
