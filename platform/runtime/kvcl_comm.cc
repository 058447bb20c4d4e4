#include "kvcl_comm.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <system_error>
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

// A connection to the data listener that has not proved the secret yet.
struct PendingPeer {
  Fd fd;
  Deadline deadline;
  bool hello_read = false;  // then reading the connector's proof
  std::string in;
  PeerHello hello{};
  Nonce nonce{};
};

// Connections that have not proved the secret, held at once; the oldest makes room.
constexpr size_t kMaxPendingPeers = 64;

// Takes what arrived on `p`; false when the connection is to be dropped. A connection that
// completes the exchange moves into `links`.
bool ServePending(const IdFields& id, int rank, PendingPeer* p, std::vector<Fd>* links,
                  int* missing) {
  const size_t want = p->hello_read ? sizeof(Mac) : sizeof(PeerHello);
  char buffer[sizeof(PeerHello) + sizeof(Mac)];
  const long n = RecvSome(p->fd.get(), buffer, want - p->in.size());
  if (n < 0) return false;
  p->in.append(buffer, static_cast<size_t>(n));
  if (p->in.size() < want) return true;
  if (!p->hello_read) {
    memcpy(&p->hello, p->in.data(), sizeof(p->hello));
    const PeerHello& hello = p->hello;
    if (memcmp(hello.magic, kPeerMagic, 8) != 0 || hello.tag != id.tag || hello.to != rank ||
        hello.from < 0 || hello.from >= rank || (*links)[hello.from].valid() ||
        !RandomBytes(p->nonce.data(), p->nonce.size())) {
      return false;
    }
    const Mac proof = Prove(id.secret, AcceptorProof(hello, p->nonce));
    std::string answer(reinterpret_cast<const char*>(p->nonce.data()), p->nonce.size());
    answer.append(reinterpret_cast<const char*>(proof.data()), proof.size());
    p->hello_read = true;
    p->in.clear();
    return SendAll(p->fd.get(), answer.data(), answer.size(), p->deadline);
  }
  Mac connector_proof{};
  memcpy(connector_proof.data(), p->in.data(), connector_proof.size());
  if (!Verify(id.secret, ConnectorProof(p->hello, p->nonce), connector_proof) ||
      (*links)[p->hello.from].valid()) {
    return false;
  }
  const uint8_t accepted = 0;
  if (!SendAll(p->fd.get(), &accepted, 1, p->deadline)) return false;
  (*links)[p->hello.from] = std::move(p->fd);
  --*missing;
  return false;  // done with it: the link holds the connection
}

// Accepts the connections of every lower rank. Every connection is served at once, each with a
// few seconds for its exchange: connections that stay silent, do not prove the secret, or claim
// a rank already connected are dropped and accepting goes on. Returns early when the rendezvous
// tells that the world failed (`error` then holds why, and `world_failed` is set) or `cancel`
// becomes readable. The listener is closed on return, so that peers still connecting learn at
// once that nobody will answer.
bool AcceptPeers(const IdFields& id, int rank, Fd listener, const Deadline& deadline,
                 JoinedWorld* world, int cancel, std::vector<Fd>* links, bool* world_failed,
                 std::string* error) {
  int missing = rank;
  std::vector<std::unique_ptr<PendingPeer>> pending;
  Deadline paused = Deadline::After(0);
  bool warned = false;
  while (missing > 0) {
    if (deadline.Passed()) {
      *error = std::to_string(missing) + " lower rank(s) did not connect in time";
      return false;
    }
    const bool accepting = paused.Passed();
    std::vector<pollfd> fds = {pollfd{cancel, POLLIN, 0}, pollfd{world->fd(), POLLIN, 0},
                               pollfd{accepting ? listener.get() : -1, POLLIN, 0}};
    int wait_ms = std::min(deadline.PollMs(), accepting ? 60000 : paused.PollMs());
    for (const auto& p : pending) {
      fds.push_back(pollfd{p->fd.get(), POLLIN, 0});
      wait_ms = std::min(wait_ms, p->deadline.PollMs());
    }
    if (poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) {
      *error = std::string("poll: ") + strerror(errno);
      return false;
    }
    if (fds[0].revents != 0) {
      *error = "cancelled";
      return false;
    }
    if (fds[1].revents != 0) {
      std::string cause;
      if (world->ReadFailure(&cause)) {
        *error = "the world cannot form: " + cause;
        *world_failed = true;
        return false;
      }
      // The rendezvous went away, and with it the process that served it: if that was a rank
      // this one still waits for, its connection will never come.
      const int server = world->rendezvous_rank();
      if (server >= 0 && server < rank && !(*links)[server].valid()) {
        *error = "the world cannot form: rank " + std::to_string(server) +
                 " left before it connected to rank " + std::to_string(rank) +
                 " (its process, which served the rendezvous, is gone)";
        *world_failed = true;
        return false;
      }
    }
    for (size_t i = 0; i < pending.size(); ++i) {
      PendingPeer* p = pending[i].get();
      if (fds[i + 3].revents != 0 && !ServePending(id, rank, p, links, &missing)) p->fd.Reset();
      if (p->fd.valid() && p->deadline.Passed()) p->fd.Reset();
    }
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [](const std::unique_ptr<PendingPeer>& p) {
                                   return !p->fd.valid();
                                 }),
                  pending.end());
    if (!accepting || (fds[2].revents & POLLIN) == 0) continue;
    for (;;) {
      Fd fd;
      const int result = TryAccept(listener.get(), &fd);
      if (result == EAGAIN) break;
      if (result != 0) {
        // No descriptor left: free the oldest stray and pause, instead of spinning on the
        // connection that stays queued.
        if (!warned) {
          LogWarning("kvcl rank %d cannot accept a connection: %s; pausing", rank,
                     strerror(result));
          warned = true;
        }
        if (!pending.empty()) pending.erase(pending.begin());
        paused = Deadline::After(0.1);
        break;
      }
      warned = false;
      if (pending.size() >= kMaxPendingPeers) pending.erase(pending.begin());
      auto p = std::make_unique<PendingPeer>();
      p->fd = std::move(fd);
      p->deadline = HandshakeDeadline();
      pending.push_back(std::move(p));
    }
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

void Communicator::RecordFailureCause(const std::string& cause) {
  std::lock_guard<std::mutex> lock(cause_mu_);
  if (cause_.empty()) cause_ = cause;
}

std::string Communicator::failure_cause() const {
  std::lock_guard<std::mutex> lock(cause_mu_);
  return cause_;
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
  if (!Listen(BindAddress(), &listener, &self.port, error)) {
    // The others would wait for this rank until their timeout: tell them.
    ReportJoinFailure(id, rank, nranks, *error);
    return kvclSystemError;
  }
  std::vector<PeerAddress> table;
  JoinedWorld world;
  const kvclResult_t joined = JoinWorld(id, rank, nranks, self, &table, &world, error);
  if (joined != kvclSuccess) return joined;

  const Deadline deadline = Deadline::FromTimeout();
  const Fd cancel(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!cancel.valid()) {
    *error = std::string("eventfd: ") + strerror(errno);
    world.ReportFailure(*error);
    return kvclSystemError;
  }
  std::vector<Fd> links(nranks);
  std::string accept_error;
  bool accepted = true;
  bool world_failed = false;
  std::thread acceptor;
  try {
    acceptor = std::thread([&] {
      try {
        accepted = AcceptPeers(id, rank, std::move(listener), deadline, &world, cancel.get(),
                               &links, &world_failed, &accept_error);
      } catch (const std::exception& e) {  // nothing may leave the thread
        accepted = false;
        accept_error = std::string("accepting peers failed: ") + e.what();
      }
    });
  } catch (const std::system_error& e) {
    *error = std::string("cannot start a thread: ") + e.what();
    world.ReportFailure(*error);
    return kvclSystemError;
  }
  bool connected = true;
  for (int to = rank + 1; to < nranks && connected; ++to) {
    connected = ConnectPeer(id, rank, to, table[to], deadline, &links[to], error);
  }
  if (!connected) {
    const uint64_t one = 1;
    (void)!write(cancel.get(), &one, sizeof(one));
  }
  acceptor.join();
  if (world_failed) {
    // Another rank's failure, which is also why a peer of this one may have gone.
    *error = accept_error;
    return kvclSystemError;
  }
  if (!connected || !accepted) {
    if (connected) *error = accept_error;
    // The others learn from the rendezvous that this rank gives up.
    world.ReportFailure(*error);
    return kvclSystemError;
  }
  // Same-host peers move data through shared memory; both ends of a link negotiate at once,
  // lower ranks first, so that nobody waits for a rank that waits for someone else.
  std::vector<std::unique_ptr<Link>> made(nranks);
  for (int r = 0; r < nranks; ++r) {
    if (r != rank) made[r] = std::make_unique<Link>(std::move(links[r]));
  }
  if (!NegotiateLinks(rank, nranks, deadline, &made)) {
    *error = "a peer was lost while setting up shared memory";
    world.ReportFailure(*error);
    return kvclSystemError;
  }
  *comm = std::make_shared<Communicator>(rank, nranks, device, std::move(made));
  world.ReportConnected();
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
