// Communicator ids and the rendezvous through which the ranks of one world find each other.
//
// An id (kvclUniqueId, `length` meaningful bytes) holds:
//   magic "KVUSIMID" (8) | format version u16 = 1 | rendezvous port u16 | creating pid u32 |
//   secret (16) | world tag u64 | rendezvous address, NUL-terminated (at most 63 characters)
// The tag names the world at the rendezvous in the clear; the secret proves membership and is
// never sent (kvcl_auth.h).
//
// The rendezvous is one listener thread per process and bound address (KVUSIM_KVCL_BIND), started
// by the first kvclGetUniqueId that needs it and alive until the process exits; each id names a
// world of its own. A joining rank connects,
// both sides prove the secret, the rank sends (rank, nranks, the address and port of its data
// listener) and waits; once all nranks have joined, everyone receives the table of data
// addresses. A wrong secret, a rank outside [0, nranks), a rank already taken or another nranks
// is refused, and the joining call fails with kvclInvalidUsage. Thread-safe.
#ifndef PLATFORM_RUNTIME_KVCL_RENDEZVOUS_H_
#define PLATFORM_RUNTIME_KVCL_RENDEZVOUS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "corvane/kvcl.h"
#include "kvcl_auth.h"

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

// Joins the world of `id` as `rank`; on success `table` holds every rank's data listener.
kvclResult_t JoinWorld(const IdFields& id, int rank, int nranks, const PeerAddress& self,
                       std::vector<PeerAddress>* table, std::string* error);

}  // namespace kvcl
}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_KVCL_RENDEZVOUS_H_
