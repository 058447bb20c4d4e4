#include "kvcl_comm.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <thread>

#include "kvcl_auth.h"
#include "log.h"

namespace kvusim {
namespace kvcl {
namespace {

constexpr char kPeerMagic[8] = {'K', 'V', 'C', 'L', 'P', 'E', 'E', 'R'};

struct PeerHello {
  char magic[8];
  uint64_t tag;
  int32_t from;
  int32_t to;
  Nonce nonce;
} __attribute__((packed));

ProofInput AcceptorProof(const PeerHello& hello, const Nonce& acceptor_nonce) {
  return ProofInput("kvcl peer acceptor").Add(hello).Add(acceptor_nonce);
}

ProofInput ConnectorProof(const PeerHello& hello, const Nonce& acceptor_nonce) {
  return ProofInput("kvcl peer connector").Add(acceptor_nonce).Add(hello);
}

// Rank `rank` opens the connection to `to` and proves the secret; the acceptor proves it first.
bool ConnectPeer(const IdFields& id, int rank, int to, const PeerAddress& where,
                 const Deadline& deadline, Fd* link, std::string* error) {
  if (!Connect(where.address, where.port, deadline, link, error)) return false;
  PeerHello hello{};
  memcpy(hello.magic, kPeerMagic, 8);
  hello.tag = id.tag;
  hello.from = rank;
  hello.to = to;
  if (!RandomBytes(hello.nonce.data(), hello.nonce.size())) return false;
  Nonce acceptor_nonce{};
  Mac acceptor_proof{};
  if (!SendAll(link->get(), &hello, sizeof(hello), deadline) ||
      !RecvAll(link->get(), acceptor_nonce.data(), acceptor_nonce.size(), deadline) ||
      !RecvAll(link->get(), acceptor_proof.data(), acceptor_proof.size(), deadline)) {
    *error = "rank " + std::to_string(to) + " did not answer";
    return false;
  }
  if (!Verify(id.secret, AcceptorProof(hello, acceptor_nonce), acceptor_proof)) {
    *error = "rank " + std::to_string(to) + " could not prove the communicator secret";
    return false;
  }
  const Mac proof = Prove(id.secret, ConnectorProof(hello, acceptor_nonce));
  uint8_t accepted = 1;
  if (!SendAll(link->get(), proof.data(), proof.size(), deadline) ||
      !RecvAll(link->get(), &accepted, 1, deadline) || accepted != 0) {
    *error = "rank " + std::to_string(to) + " refused the connection";
    return false;
  }
  return true;
}

// Accepts the connections of every lower rank. Connections that do not prove the secret, or
// claim a rank already connected, are dropped and accepting goes on.
bool AcceptPeers(const IdFields& id, int rank, int listener, const Deadline& deadline,
                 std::vector<Fd>* links, std::string* error) {
  int missing = rank;
  while (missing > 0) {
    Fd link;
    if (!Accept(listener, deadline, &link)) {
      *error = std::to_string(missing) + " lower rank(s) did not connect in time";
      return false;
    }
    PeerHello hello{};
    if (!RecvAll(link.get(), &hello, sizeof(hello), deadline) ||
        memcmp(hello.magic, kPeerMagic, 8) != 0 || hello.tag != id.tag || hello.to != rank ||
        hello.from < 0 || hello.from >= rank || (*links)[hello.from].valid()) {
      continue;
    }
    Nonce nonce{};
    if (!RandomBytes(nonce.data(), nonce.size())) continue;
    const Mac proof = Prove(id.secret, AcceptorProof(hello, nonce));
    Mac connector_proof{};
    if (!SendAll(link.get(), nonce.data(), nonce.size(), deadline) ||
        !SendAll(link.get(), proof.data(), proof.size(), deadline) ||
        !RecvAll(link.get(), connector_proof.data(), connector_proof.size(), deadline) ||
        !Verify(id.secret, ConnectorProof(hello, nonce), connector_proof)) {
      continue;
    }
    const uint8_t accepted = 0;
    if (!SendAll(link.get(), &accepted, 1, deadline)) continue;
    (*links)[hello.from] = std::move(link);
    --missing;
  }
  return true;
}

// Every pair (i, j), i < j, negotiates shared memory, in ascending (i, j) order on every rank:
// each rank works through its own pairs in that order, and the pair a rank waits on is always
// the smallest one still open, whose other rank reaches it too.
bool NegotiateLinks(int rank, int nranks, const Deadline& deadline,
                    std::vector<std::unique_ptr<Link>>* links) {
  for (int i = 0; i < nranks; ++i) {
    for (int j = i + 1; j < nranks; ++j) {
      if (i == rank && !(*links)[j]->NegotiateSharedMemory(/*connector=*/true, deadline)) {
        return false;
      }
      if (j == rank && !(*links)[i]->NegotiateSharedMemory(/*connector=*/false, deadline)) {
        return false;
      }
    }
  }
  return true;
}

struct Registry {
  std::mutex mu;
  uint64_t next = 1;
  std::map<uint64_t, std::shared_ptr<Communicator>> comms;
};

Registry& GetRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

// Handles are this tag plus a serial number: never a valid user-space pointer.
constexpr uint64_t kHandleTag = 0xC0C0000000000000ull;

}  // namespace

Communicator::Communicator(int rank, int size, uint32_t device,
                           std::vector<std::unique_ptr<Link>> links)
    : rank_(rank),
      size_(size),
      device_(device),
      links_(std::move(links)),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Communicator::SetAsyncError(kvclResult_t error) {
  kvclResult_t expected = kvclSuccess;
  async_error_.compare_exchange_strong(expected, error, std::memory_order_acq_rel);
}

void Communicator::Abort() {
  aborted_.store(true, std::memory_order_release);
  SetAsyncError(kvclSystemError);
  const uint64_t one = 1;
  if (wake_.valid()) (void)!write(wake_.get(), &one, sizeof(one));
}

void Communicator::AddPending() {
  std::lock_guard<std::mutex> lock(pending_mu_);
  ++pending_;
}

void Communicator::DonePending() {
  std::lock_guard<std::mutex> lock(pending_mu_);
  if (--pending_ == 0) pending_done_.notify_all();
}

void Communicator::WaitNoPending() {
  std::unique_lock<std::mutex> lock(pending_mu_);
  pending_done_.wait(lock, [&] { return pending_ == 0; });
}

kvclResult_t ConnectWorld(const IdFields& id, int nranks, int rank, uint32_t device,
                          std::shared_ptr<Communicator>* comm, std::string* error) {
  Fd listener;
  PeerAddress self;
  self.address = AdvertiseAddress();
  if (!Listen(BindAddress(), &listener, &self.port, error)) return kvclSystemError;
  std::vector<PeerAddress> table;
  const kvclResult_t joined = JoinWorld(id, rank, nranks, self, &table, error);
  if (joined != kvclSuccess) return joined;

  const Deadline deadline = Deadline::FromTimeout();
  std::vector<Fd> links(nranks);
  std::string accept_error;
  bool accepted = true;
  std::thread acceptor([&] {
    accepted = AcceptPeers(id, rank, listener.get(), deadline, &links, &accept_error);
  });
  bool connected = true;
  for (int to = rank + 1; to < nranks && connected; ++to) {
    connected = ConnectPeer(id, rank, to, table[to], deadline, &links[to], error);
  }
  acceptor.join();
  if (!accepted) *error = accept_error;
  if (!connected || !accepted) return kvclSystemError;
  // Same-host peers move data through shared memory; both ends of a link negotiate at once,
  // lower ranks first, so that nobody waits for a rank that waits for someone else.
  std::vector<std::unique_ptr<Link>> made(nranks);
  for (int r = 0; r < nranks; ++r) {
    if (r != rank) made[r] = std::make_unique<Link>(std::move(links[r]));
  }
  if (!NegotiateLinks(rank, nranks, deadline, &made)) {
    *error = "a peer was lost while setting up shared memory";
    return kvclSystemError;
  }
  *comm = std::make_shared<Communicator>(rank, nranks, device, std::move(made));
  return kvclSuccess;
}

kvclResult_t CreateLocalWorld(int n, const int* devices,
                              std::vector<std::shared_ptr<Communicator>>* comms,
                              std::string* error) {
  std::vector<std::vector<std::unique_ptr<Link>>> links(n);
  for (auto& row : links) row.resize(n);
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) {
      int pair[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        *error = std::string("socketpair: ") + strerror(errno);
        return kvclSystemError;
      }
      PrepareSocket(pair[0]);
      PrepareSocket(pair[1]);
      Link::MakeLocalPair(Fd(pair[0]), Fd(pair[1]), &links[i][j], &links[j][i]);
    }
  }
  comms->clear();
  for (int i = 0; i < n; ++i) {
    comms->push_back(std::make_shared<Communicator>(i, n, static_cast<uint32_t>(devices[i]),
                                                    std::move(links[i])));
  }
  return kvclSuccess;
}

void* RegisterCommunicator(std::shared_ptr<Communicator> comm) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mu);
  const uint64_t serial = registry.next++;
  registry.comms[serial] = std::move(comm);
  return reinterpret_cast<void*>(kHandleTag | serial);
}

std::shared_ptr<Communicator> FindCommunicator(void* handle) {
  const uint64_t value = reinterpret_cast<uint64_t>(handle);
  if ((value & kHandleTag) != kHandleTag) return nullptr;
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mu);
  auto it = registry.comms.find(value & ~kHandleTag);
  return it == registry.comms.end() ? nullptr : it->second;
}

std::shared_ptr<Communicator> UnregisterCommunicator(void* handle) {
  const uint64_t value = reinterpret_cast<uint64_t>(handle);
  if ((value & kHandleTag) != kHandleTag) return nullptr;
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mu);
  auto it = registry.comms.find(value & ~kHandleTag);
  if (it == registry.comms.end()) return nullptr;
  std::shared_ptr<Communicator> comm = std::move(it->second);
  registry.comms.erase(it);
  return comm;
}

}  // namespace kvcl
}  // namespace kvusim
