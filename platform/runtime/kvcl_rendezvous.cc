#include "kvcl_rendezvous.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "kvcl_socket.h"
#include "log.h"

namespace kvusim {
namespace kvcl {
namespace {

constexpr char kIdMagic[8] = {'K', 'V', 'U', 'S', 'I', 'M', 'I', 'D'};
constexpr char kJoinMagic[8] = {'K', 'V', 'C', 'L', 'J', 'O', 'I', 'N'};
constexpr uint16_t kIdVersion = 1;
constexpr size_t kIdFixedBytes = 40;
constexpr size_t kMaxAddressLength = 63;

// What the rendezvous answers a joining rank.
enum JoinStatus : uint8_t {
  kJoinOk = 0,
  kJoinUnknownWorld = 1,
  kJoinBadProof = 2,
  kJoinBadRank = 3,
  kJoinDuplicateRank = 4,
  kJoinOtherSize = 5,
  kJoinTimedOut = 6,
  kJoinWorldFailed = 7,  // followed by the cause (u16 length, text) and its proof
};

const char* JoinStatusText(uint8_t status) {
  switch (status) {
    case kJoinUnknownWorld:
      return "the rendezvous knows no such world";
    case kJoinBadProof:
      return "the rendezvous refused the proof of the secret";
    case kJoinBadRank:
      return "the rank is outside the world";
    case kJoinDuplicateRank:
      return "another process already joined with this rank";
    case kJoinOtherSize:
      return "other ranks joined with a different number of ranks";
    case kJoinTimedOut:
      return "not every rank joined within KVUSIM_KVCL_TIMEOUT_S";
    default:
      return "unknown answer of the rendezvous";
  }
}

// The rank's request; `failed` set: the rank cannot join, and `cause_length` bytes of cause
// follow its address. `serves_rendezvous` set: the rank's process is the rendezvous's.
struct JoinRequest {
  int32_t rank;
  int32_t nranks;
  uint16_t port;
  uint8_t address_length;
  uint8_t failed;
  uint16_t cause_length;
  uint8_t serves_rendezvous;
} __attribute__((packed));

// What a joined rank sends while it connects to its peers: one of these, then (for a failure)
// the cause (u16 length, text) and its proof.
enum JoinedReport : uint8_t {
  kReportConnected = 1,
  kReportFailed = 2,
};

constexpr size_t kHelloBytes = 8 + sizeof(uint64_t) + sizeof(Nonce);
constexpr size_t kRequestBytes = sizeof(Mac) + sizeof(JoinRequest);
constexpr size_t kMaxCauseLength = 512;

std::string Truncated(const std::string& cause) { return cause.substr(0, kMaxCauseLength); }

ProofInput RequestProof(uint64_t tag, const Nonce& server_nonce, const Nonce& client_nonce,
                        const JoinRequest& request, const std::string& address,
                        const std::string& cause) {
  return ProofInput("kvcl joining rank")
      .Add(tag)
      .Add(server_nonce)
      .Add(client_nonce)
      .Add(request)
      .Add(address.data(), address.size())
      .Add(cause.data(), cause.size());
}

// What a joined rank reports when it fails while connecting.
ProofInput RankFailedProof(uint64_t tag, const Nonce& server_nonce, const Nonce& client_nonce,
                           const std::string& cause) {
  return ProofInput("kvcl rank failed")
      .Add(tag)
      .Add(server_nonce)
      .Add(client_nonce)
      .Add(cause.data(), cause.size());
}

// What the rendezvous tells a rank of its failed world.
ProofInput WorldFailedProof(uint64_t tag, const Nonce& client_nonce, const std::string& cause) {
  return ProofInput("kvcl world failed").Add(tag).Add(client_nonce).Add(cause.data(), cause.size());
}

std::string WorldFailedFrame(const Secret& secret, uint64_t tag, const Nonce& client_nonce,
                             const std::string& cause) {
  const uint16_t length = static_cast<uint16_t>(cause.size());
  const Mac proof = Prove(secret, WorldFailedProof(tag, client_nonce, cause));
  std::string frame(1, static_cast<char>(kJoinWorldFailed));
  frame.append(reinterpret_cast<const char*>(&length), sizeof(length));
  frame.append(cause);
  frame.append(reinterpret_cast<const char*>(proof.data()), proof.size());
  return frame;
}

// Reads the cause and proof of a world-failed frame whose status byte was read.
bool ReadWorldFailed(int fd, const IdFields& id, const Nonce& client_nonce,
                     const Deadline& deadline, std::string* cause) {
  uint16_t length = 0;
  if (!RecvAll(fd, &length, sizeof(length), deadline) || length > kMaxCauseLength) return false;
  std::string text(length, '\0');
  Mac proof{};
  if (!RecvAll(fd, &text[0], text.size(), deadline) ||
      !RecvAll(fd, proof.data(), proof.size(), deadline) ||
      !Verify(id.secret, WorldFailedProof(id.tag, client_nonce, text), proof)) {
    return false;
  }
  *cause = std::move(text);
  return true;
}

// The rank table: the rank whose process serves the rendezvous (-1: none) and every rank's
// data listener.
std::string EncodeTable(int rendezvous_rank, const std::vector<PeerAddress>& table) {
  const int32_t served_by = rendezvous_rank;
  std::string out(reinterpret_cast<const char*>(&served_by), sizeof(served_by));
  for (const PeerAddress& peer : table) {
    out.append(reinterpret_cast<const char*>(&peer.port), sizeof(peer.port));
    out.push_back(static_cast<char>(peer.address.size()));
    out.append(peer.address);
  }
  return out;
}

bool DecodeTable(const std::string& bytes, int nranks, int* rendezvous_rank,
                 std::vector<PeerAddress>* table) {
  table->clear();
  int32_t served_by = 0;
  if (bytes.size() < sizeof(served_by)) return false;
  memcpy(&served_by, bytes.data(), sizeof(served_by));
  if (served_by < -1 || served_by >= nranks) return false;
  *rendezvous_rank = served_by;
  size_t at = sizeof(served_by);
  for (int r = 0; r < nranks; ++r) {
    if (bytes.size() - at < 3) return false;
    PeerAddress peer;
    memcpy(&peer.port, bytes.data() + at, 2);
    const size_t length = static_cast<uint8_t>(bytes[at + 2]);
    at += 3;
    if (bytes.size() - at < length) return false;
    peer.address = bytes.substr(at, length);
    at += length;
    table->push_back(std::move(peer));
  }
  return at == bytes.size();
}

class Rendezvous {
 public:
  static Rendezvous& Get() {
    static Rendezvous* rendezvous = new Rendezvous;  // lives until the process exits
    return *rendezvous;
  }

  kvclResult_t NewWorld(IdFields* fields, std::string* error) {
    std::lock_guard<std::mutex> lock(mu_);
    // One listener per bound address, so that a process can serve worlds on several networks.
    const std::string bind = BindAddress();
    auto& listener = listeners_[bind];
    if (listener == nullptr) {
      auto made = std::make_unique<Listener>();
      if (!Listen(bind, &made->fd, &made->port, error)) {
        listeners_.erase(bind);
        return kvclSystemError;
      }
      Listener* raw = made.get();
      try {
        std::thread([this, raw] { Loop(raw); }).detach();
      } catch (const std::system_error& e) {
        listeners_.erase(bind);
        *error = std::string("cannot start the rendezvous: ") + e.what();
        return kvclSystemError;
      }
      listener = std::move(made);
    }
    const std::string advertised = AdvertiseAddress();
    if (advertised.size() > kMaxAddressLength) {
      *error = "KVUSIM_KVCL_ADVERTISE is longer than 63 characters";
      return kvclInvalidArgument;
    }
    auto world = std::make_shared<World>();
    world->home = listener.get();
    uint64_t tag = 0;
    do {
      if (!RandomBytes(world->secret.data(), world->secret.size()) ||
          !RandomBytes(&tag, sizeof(tag))) {
        *error = "no random bytes for the communicator secret";
        return kvclSystemError;
      }
    } while (worlds_.count(tag) != 0);
    worlds_[tag] = world;
    fields->port = listener->port;
    fields->pid = static_cast<uint32_t>(getpid());
    fields->secret = world->secret;
    fields->tag = tag;
    fields->address = advertised;
    return kvclSuccess;
  }

  // Whether this process serves the world of `id`.
  bool Serves(const IdFields& id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = worlds_.find(id.tag);
    return it != worlds_.end() && it->second->secret == id.secret &&
           it->second->home->port == id.port;
  }

 private:
  struct Listener;

  // Changed only by the loop of its home listener (after NewWorld made it).
  struct World {
    Secret secret{};
    const Listener* home = nullptr;
    int nranks = 0;  // 0 while no rank waits
    std::map<int, PeerAddress> joined;
    int rendezvous_rank = -1;  // the joined rank whose process is this one, if any
    bool complete = false;
    std::string failure;  // why the world cannot form; empty while it can
  };

  // Listeners live until the process exits; each has its loop thread.
  struct Listener {
    Fd fd;
    uint16_t port = 0;
  };

  enum class Stage {
    kHello,    // reading magic, tag and the rank's nonce
    kRequest,  // reading the rank's proof and request
    kWaiting,  // registered, waiting for the other ranks
    kJoined,   // has the table; reports that it connected or that it failed
  };

  struct Connection {
    Fd fd;
    const Listener* home = nullptr;
    Stage stage = Stage::kHello;
    Deadline deadline;
    std::string in;    // bytes of the message being read
    size_t want = 0;   // bytes that message needs
    uint64_t tag = 0;
    Nonce client_nonce{};
    Nonce server_nonce{};
    std::shared_ptr<World> world;
    int rank = -1;

    bool authenticated() const { return stage == Stage::kWaiting || stage == Stage::kJoined; }
  };

  // Unauthenticated connections held at once; the oldest makes room for a new one.
  static constexpr size_t kMaxPending = 64;
  // How long accepting pauses when no descriptor is left.
  static constexpr double kExhaustedPauseS = 0.1;

  std::shared_ptr<World> Find(uint64_t tag, const Listener* home) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = worlds_.find(tag);
    return it == worlds_.end() || it->second->home != home ? nullptr : it->second;
  }

  // Serves the listener for the life of the process. Nothing may leave the thread.
  void Loop(Listener* listener) {
    std::vector<std::unique_ptr<Connection>> connections;
    Deadline paused = Deadline::After(0);
    bool warned = false;
    for (;;) {
      try {
        Step(listener, &connections, &paused, &warned);
      } catch (...) {
        // Out of memory, most likely: drop what is half-done and go on.
        LogWarning("kvcl rendezvous: dropping %zu connection(s) after an internal failure",
                   connections.size());
        for (auto& c : connections) Drop(c.get());
        connections.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }

  void Step(Listener* listener, std::vector<std::unique_ptr<Connection>>* connections,
            Deadline* paused, bool* warned) {
    std::vector<pollfd> fds;
    const bool accepting = paused->Passed();
    fds.push_back(pollfd{accepting ? listener->fd.get() : -1, POLLIN, 0});
    int wait_ms = accepting ? 1000 : std::min(1000, paused->PollMs());
    for (const auto& c : *connections) {
      fds.push_back(pollfd{c->fd.get(), POLLIN, 0});
      wait_ms = std::min(wait_ms, c->deadline.PollMs());
    }
    if (poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return;
    }
    for (size_t i = 0; i < connections->size(); ++i) {
      Connection* c = (*connections)[i].get();
      if (c->fd.valid() && fds[i + 1].revents != 0) Readable(c, *connections);
    }
    for (auto& c : *connections) {
      if (c->fd.valid() && c->deadline.Passed()) Expire(c.get(), *connections);
    }
    connections->erase(std::remove_if(connections->begin(), connections->end(),
                                      [](const std::unique_ptr<Connection>& c) {
                                        return !c->fd.valid();
                                      }),
                       connections->end());
    if (accepting && (fds[0].revents & POLLIN) != 0) {
      AcceptAll(listener, connections, paused, warned);
    }
  }

  void AcceptAll(Listener* listener, std::vector<std::unique_ptr<Connection>>* connections,
                 Deadline* paused, bool* warned) {
    for (;;) {
      Fd fd;
      const int result = TryAccept(listener->fd.get(), &fd);
      if (result == EAGAIN) return;
      if (result != 0) {
        // No descriptor (EMFILE, ENFILE) or no memory for one: free one that a stray may hold
        // and pause, instead of waking at once for the connection still queued.
        if (!*warned) {
          LogWarning("kvcl rendezvous cannot accept a connection: %s; pausing", strerror(result));
          *warned = true;
        }
        DropOldestPending(connections);
        *paused = Deadline::After(kExhaustedPauseS);
        return;
      }
      *warned = false;
      size_t pending = 0;
      for (const auto& c : *connections) pending += c->authenticated() ? 0 : 1;
      if (pending >= kMaxPending) DropOldestPending(connections);
      auto c = std::make_unique<Connection>();
      c->fd = std::move(fd);
      c->home = listener;
      c->deadline = HandshakeDeadline();
      c->want = kHelloBytes;
      connections->push_back(std::move(c));
    }
  }

  static void DropOldestPending(std::vector<std::unique_ptr<Connection>>* connections) {
    for (auto it = connections->begin(); it != connections->end(); ++it) {
      if (!(*it)->authenticated()) {
        connections->erase(it);
        return;
      }
    }
  }

  // Closes the connection. A rank still waiting gives its place back: only a failure of the
  // rendezvous itself drops one without failing its world, and the rank may then join again.
  static void Drop(Connection* c) {
    if (c->stage == Stage::kWaiting && c->world != nullptr && !c->world->complete) {
      World* world = c->world.get();
      world->joined.erase(c->rank);
      if (world->joined.empty()) world->nranks = 0;
      if (world->rendezvous_rank == c->rank) world->rendezvous_rank = -1;
    }
    c->fd.Reset();
  }

  static void Send(Connection* c, const void* data, size_t size) {
    // Answers are small and go to a connection that has read everything before: they fit its
    // socket buffer, and the short deadline only bounds a peer that stopped reading.
    if (!SendAll(c->fd.get(), data, size, HandshakeDeadline())) Drop(c);
  }

  // Who is missing from a world still forming, for its failure cause: "rank 2 did not join".
  static std::string NotJoined(const World& world) {
    constexpr int kNamed = 16;  // a cause is bounded; a huge world names its first few
    std::string names;
    int missing = 0;
    for (int r = 0; r < world.nranks; ++r) {
      if (world.joined.count(r) != 0) continue;
      if (++missing <= kNamed) names += (missing == 1 ? "" : ", ") + std::to_string(r);
    }
    if (missing == 0) return "";
    if (missing > kNamed) names += " and " + std::to_string(missing - kNamed) + " more";
    return (missing == 1 ? "rank " : "ranks ") + names + " did not join";
  }

  // The first waiting rank whose wait ends fails the world: the others would only wait as long
  // for the same missing ranks.
  void Expire(Connection* c, const std::vector<std::unique_ptr<Connection>>& all) {
    if (c->stage == Stage::kWaiting && c->world->failure.empty()) {
      Fail(c->world.get(),
           "not every rank joined within KVUSIM_KVCL_TIMEOUT_S; " + NotJoined(*c->world), all);
    }
    Drop(c);
  }

  void Readable(Connection* c, const std::vector<std::unique_ptr<Connection>>& all) {
    if (c->stage == Stage::kWaiting) {
      // A waiting rank sends nothing: its process died or gave up (or it broke the protocol).
      // The world cannot form without it, and the others would otherwise wait out their
      // timeout for a rank that may never come back.
      World* world = c->world.get();
      const std::string cause = "rank " + std::to_string(c->rank) +
                                " left the rendezvous before every rank joined (its process "
                                "died or closed the connection); " + NotJoined(*world);
      Drop(c);
      Fail(world, cause, all);
      return;
    }
    char buffer[1024];
    const size_t room = std::min(sizeof(buffer), c->want - c->in.size());
    const long n = RecvSome(c->fd.get(), buffer, room);
    if (n < 0 && c->stage == Stage::kJoined) {
      // A rank that connected to its peers says so before it closes: its process died (or it
      // gave up without a word) while its peers may still wait for its connection.
      World* world = c->world.get();
      const std::string cause = "rank " + std::to_string(c->rank) +
                                " left before it connected to its peers (its process died or "
                                "closed the connection to the rendezvous)";
      Drop(c);
      Fail(world, cause, all);
      return;
    }
    if (n < 0) {
      Drop(c);
      return;
    }
    c->in.append(buffer, static_cast<size_t>(n));
    if (c->in.size() < c->want) return;
    switch (c->stage) {
      case Stage::kHello:
        OnHello(c);
        break;
      case Stage::kRequest:
        OnRequest(c, all);
        break;
      case Stage::kJoined:
        OnJoinedReport(c, all);
        break;
      case Stage::kWaiting:
        break;
    }
  }

  void OnHello(Connection* c) {
    if (memcmp(c->in.data(), kJoinMagic, 8) != 0) {
      Drop(c);
      return;
    }
    memcpy(&c->tag, c->in.data() + 8, sizeof(c->tag));
    memcpy(c->client_nonce.data(), c->in.data() + 16, c->client_nonce.size());
    c->world = Find(c->tag, c->home);
    if (c->world == nullptr) {
      const uint8_t status = kJoinUnknownWorld;
      SendAll(c->fd.get(), &status, 1, HandshakeDeadline());
      Drop(c);
      return;
    }
    if (!RandomBytes(c->server_nonce.data(), c->server_nonce.size())) {
      Drop(c);
      return;
    }
    const Mac proof = Prove(c->world->secret, ProofInput("kvcl rendezvous")
                                                  .Add(c->tag)
                                                  .Add(c->client_nonce)
                                                  .Add(c->server_nonce));
    std::string answer(1, static_cast<char>(kJoinOk));
    answer.append(reinterpret_cast<const char*>(c->server_nonce.data()), c->server_nonce.size());
    answer.append(reinterpret_cast<const char*>(proof.data()), proof.size());
    c->stage = Stage::kRequest;
    c->in.clear();
    c->want = kRequestBytes;
    Send(c, answer.data(), answer.size());
  }

  void OnRequest(Connection* c, const std::vector<std::unique_ptr<Connection>>& all) {
    JoinRequest request{};
    memcpy(&request, c->in.data() + sizeof(Mac), sizeof(request));
    if (request.address_length > kMaxAddressLength || request.cause_length > kMaxCauseLength) {
      Drop(c);
      return;
    }
    const size_t whole = kRequestBytes + request.address_length + request.cause_length;
    if (c->in.size() < whole) {
      c->want = whole;
      return;
    }
    Mac proof{};
    memcpy(proof.data(), c->in.data(), proof.size());
    const std::string address = c->in.substr(kRequestBytes, request.address_length);
    const std::string cause = c->in.substr(kRequestBytes + request.address_length);
    World* world = c->world.get();
    if (!Verify(world->secret,
                RequestProof(c->tag, c->server_nonce, c->client_nonce, request, address, cause),
                proof)) {
      const uint8_t status = kJoinBadProof;
      SendAll(c->fd.get(), &status, 1, HandshakeDeadline());
      Drop(c);
      return;
    }
    if (request.failed != 0) {
      Fail(world, "rank " + std::to_string(request.rank) + " failed to join: " + cause, all);
      const std::string frame = WorldFailedFrame(world->secret, c->tag, c->client_nonce,
                                                 world->failure);
      SendAll(c->fd.get(), frame.data(), frame.size(), HandshakeDeadline());
      Drop(c);
      return;
    }
    uint8_t status = kJoinOk;
    if (request.nranks < 1 || request.rank < 0 || request.rank >= request.nranks) {
      status = kJoinBadRank;
    } else if (!world->failure.empty()) {
      status = kJoinWorldFailed;
    } else if (world->nranks != 0 && world->nranks != request.nranks) {
      status = kJoinOtherSize;
    } else if (world->joined.count(request.rank) != 0) {
      status = kJoinDuplicateRank;
    }
    if (status == kJoinWorldFailed) {
      const std::string frame =
          WorldFailedFrame(world->secret, c->tag, c->client_nonce, world->failure);
      SendAll(c->fd.get(), frame.data(), frame.size(), HandshakeDeadline());
      Drop(c);
      return;
    }
    if (status != kJoinOk) {
      SendAll(c->fd.get(), &status, 1, HandshakeDeadline());
      Drop(c);
      return;
    }
    world->nranks = request.nranks;
    world->joined[request.rank] = PeerAddress{address, request.port};
    if (request.serves_rendezvous != 0) world->rendezvous_rank = request.rank;
    c->rank = request.rank;
    c->stage = Stage::kWaiting;
    c->in.clear();
    c->want = 0;
    c->deadline = Deadline::FromTimeout();
    if (static_cast<int>(world->joined.size()) == world->nranks) Complete(world, all);
  }

  // Every rank has joined: each waiting connection gets the table, and stays open for a report.
  void Complete(World* world, const std::vector<std::unique_ptr<Connection>>& all) {
    world->complete = true;
    std::vector<PeerAddress> peers;
    for (const auto& entry : world->joined) peers.push_back(entry.second);
    const std::string table = EncodeTable(world->rendezvous_rank, peers);
    const uint32_t table_size = static_cast<uint32_t>(table.size());
    for (const auto& c : all) {
      if (!c->fd.valid() || c->world.get() != world || c->stage != Stage::kWaiting) continue;
      const Mac proof = Prove(world->secret, ProofInput("kvcl rank table")
                                                 .Add(c->tag)
                                                 .Add(c->client_nonce)
                                                 .Add(table.data(), table.size()));
      std::string answer(1, static_cast<char>(kJoinOk));
      answer.append(reinterpret_cast<const char*>(&table_size), sizeof(table_size));
      answer.append(table);
      answer.append(reinterpret_cast<const char*>(proof.data()), proof.size());
      c->stage = Stage::kJoined;
      c->want = 1;
      // Later than the rank's own deadline for its peers, which begins when this answer arrives:
      // a rank that runs out of time says so itself, and a connection closed from here would
      // read to its rank as the rendezvous gone.
      c->deadline = Deadline::After(TimeoutSeconds() + 5);
      Send(c.get(), answer.data(), answer.size());
    }
  }

  void OnJoinedReport(Connection* c, const std::vector<std::unique_ptr<Connection>>& all) {
    const uint8_t kind = static_cast<uint8_t>(c->in[0]);
    if (kind != kReportFailed) {
      // Connected (nothing follows, and its closing fails nothing), or a broken rank.
      Drop(c);
      return;
    }
    uint16_t length = 0;
    if (c->in.size() < 1 + sizeof(length)) {
      c->want = 1 + sizeof(length);
      return;
    }
    memcpy(&length, c->in.data() + 1, sizeof(length));
    if (length > kMaxCauseLength) {
      Drop(c);
      return;
    }
    const size_t whole = 1 + sizeof(length) + length + sizeof(Mac);
    if (c->in.size() < whole) {
      c->want = whole;
      return;
    }
    const std::string cause = c->in.substr(1 + sizeof(length), length);
    Mac proof{};
    memcpy(proof.data(), c->in.data() + 1 + sizeof(length) + length, proof.size());
    World* world = c->world.get();
    if (Verify(world->secret, RankFailedProof(c->tag, c->server_nonce, c->client_nonce, cause),
               proof)) {
      Fail(world, "rank " + std::to_string(c->rank) + " failed to join: " + cause, all);
    }
    Drop(c);
  }

  // The first cause stays; every other rank of the world that is still connected is told.
  void Fail(World* world, const std::string& cause,
            const std::vector<std::unique_ptr<Connection>>& all) {
    if (!world->failure.empty()) return;
    world->failure = Truncated(cause);
    for (const auto& c : all) {
      if (!c->fd.valid() || c->world.get() != world || !c->authenticated()) continue;
      const std::string frame =
          WorldFailedFrame(world->secret, c->tag, c->client_nonce, world->failure);
      SendAll(c->fd.get(), frame.data(), frame.size(), HandshakeDeadline());
      Drop(c.get());
    }
  }

  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Listener>> listeners_;  // guarded by mu_
  std::map<uint64_t, std::shared_ptr<World>> worlds_;  // guarded by mu_
};

}  // namespace

void EncodeId(const IdFields& fields, kvclUniqueId* id) {
  memset(id, 0, sizeof(*id));
  uint8_t* p = id->internal;
  memcpy(p, kIdMagic, 8);
  memcpy(p + 8, &kIdVersion, 2);
  memcpy(p + 10, &fields.port, 2);
  memcpy(p + 12, &fields.pid, 4);
  memcpy(p + 16, fields.secret.data(), fields.secret.size());
  memcpy(p + 32, &fields.tag, 8);
  const size_t length = std::min(fields.address.size(), kMaxAddressLength);
  memcpy(p + kIdFixedBytes, fields.address.data(), length);
  id->length = kIdFixedBytes + length + 1;
}

bool DecodeId(const kvclUniqueId& id, IdFields* fields) {
  const uint8_t* p = id.internal;
  if (id.length < kIdFixedBytes + 2 || id.length > kIdFixedBytes + kMaxAddressLength + 1) {
    return false;
  }
  uint16_t version = 0;
  memcpy(&version, p + 8, 2);
  if (memcmp(p, kIdMagic, 8) != 0 || version != kIdVersion) return false;
  const size_t address_length = id.length - kIdFixedBytes - 1;
  if (p[id.length - 1] != 0 || memchr(p + kIdFixedBytes, 0, address_length) != nullptr) {
    return false;
  }
  memcpy(&fields->port, p + 10, 2);
  memcpy(&fields->pid, p + 12, 4);
  memcpy(fields->secret.data(), p + 16, fields->secret.size());
  memcpy(&fields->tag, p + 32, 8);
  fields->address.assign(reinterpret_cast<const char*>(p + kIdFixedBytes), address_length);
  return fields->port != 0;
}

kvclResult_t CreateWorld(IdFields* fields, std::string* error) {
  return Rendezvous::Get().NewWorld(fields, error);
}

namespace {

// Opens a connection to the rendezvous of `id` and proves the secret both ways; then the caller
// sends its request. On failure `error` says why and the result is the call's status.
kvclResult_t OpenRendezvous(const IdFields& id, const Deadline& deadline, Fd* fd,
                            Nonce* client_nonce, Nonce* server_nonce, std::string* error) {
  const auto lost = [&] {
    *error = "lost the connection to the rendezvous at " + id.address + ":" +
             std::to_string(id.port) + " (or it did not answer within KVUSIM_KVCL_TIMEOUT_S)";
    return kvclSystemError;
  };
  if (!Connect(id.address, id.port, deadline, fd, error)) return kvclSystemError;
  if (!RandomBytes(client_nonce->data(), client_nonce->size())) {
    *error = "no random bytes for a nonce";
    return kvclSystemError;
  }
  if (!SendAll(fd->get(), kJoinMagic, 8, deadline) ||
      !SendAll(fd->get(), &id.tag, sizeof(id.tag), deadline) ||
      !SendAll(fd->get(), client_nonce->data(), client_nonce->size(), deadline)) {
    return lost();
  }
  uint8_t status = 0;
  if (!RecvAll(fd->get(), &status, 1, deadline)) return lost();
  if (status != kJoinOk) {
    *error = JoinStatusText(status);
    return kvclInvalidUsage;
  }
  Mac server_proof{};
  if (!RecvAll(fd->get(), server_nonce->data(), server_nonce->size(), deadline) ||
      !RecvAll(fd->get(), server_proof.data(), server_proof.size(), deadline)) {
    return lost();
  }
  if (!Verify(id.secret,
              ProofInput("kvcl rendezvous").Add(id.tag).Add(*client_nonce).Add(*server_nonce),
              server_proof)) {
    *error = "the rendezvous could not prove the communicator secret";
    return kvclInvalidUsage;
  }
  return kvclSuccess;
}

bool SendRequest(int fd, const IdFields& id, const Nonce& client_nonce, const Nonce& server_nonce,
                 JoinRequest request, const std::string& address, const std::string& cause,
                 const Deadline& deadline) {
  request.address_length = static_cast<uint8_t>(address.size());
  request.cause_length = static_cast<uint16_t>(cause.size());
  const Mac proof =
      Prove(id.secret, RequestProof(id.tag, server_nonce, client_nonce, request, address, cause));
  std::string message(reinterpret_cast<const char*>(proof.data()), proof.size());
  message.append(reinterpret_cast<const char*>(&request), sizeof(request));
  message.append(address);
  message.append(cause);
  return SendAll(fd, message.data(), message.size(), deadline);
}

}  // namespace

kvclResult_t JoinWorld(const IdFields& id, int rank, int nranks, const PeerAddress& self,
                       std::vector<PeerAddress>* table, JoinedWorld* joined, std::string* error) {
  if (self.address.size() > kMaxAddressLength) {
    *error = "KVUSIM_KVCL_ADVERTISE is longer than 63 characters";
    return kvclInvalidArgument;
  }
  const Deadline deadline = Deadline::FromTimeout();
  Fd fd;
  Nonce client_nonce{};
  Nonce server_nonce{};
  const kvclResult_t opened =
      OpenRendezvous(id, deadline, &fd, &client_nonce, &server_nonce, error);
  if (opened != kvclSuccess) return opened;
  const auto lost = [&] {
    *error = "lost the connection to the rendezvous at " + id.address + ":" +
             std::to_string(id.port) + " (or it did not answer within KVUSIM_KVCL_TIMEOUT_S)";
    return kvclSystemError;
  };
  JoinRequest request{};
  request.rank = rank;
  request.nranks = nranks;
  request.port = self.port;
  request.serves_rendezvous = Rendezvous::Get().Serves(id) ? 1 : 0;
  if (!SendRequest(fd.get(), id, client_nonce, server_nonce, request, self.address, "",
                   deadline)) {
    return lost();
  }
  // The rendezvous answers a rank that waited too long itself, a little after this rank's own
  // timeout began: wait for that answer a little longer, to report it.
  const Deadline answer_deadline = Deadline::After(TimeoutSeconds() + 5);
  uint8_t status = 0;
  if (!RecvAll(fd.get(), &status, 1, answer_deadline)) return lost();
  if (status == kJoinWorldFailed) {
    std::string cause;
    if (!ReadWorldFailed(fd.get(), id, client_nonce, HandshakeDeadline(), &cause)) return lost();
    *error = "the world cannot form: " + cause;
    return kvclSystemError;
  }
  if (status == kJoinTimedOut) {
    *error = JoinStatusText(status);
    return kvclSystemError;
  }
  if (status != kJoinOk) {
    *error = JoinStatusText(status);
    return kvclInvalidUsage;
  }
  uint32_t table_size = 0;
  if (!RecvAll(fd.get(), &table_size, sizeof(table_size), answer_deadline) ||
      table_size > sizeof(int32_t) + static_cast<uint32_t>(nranks) * (3 + kMaxAddressLength)) {
    return lost();
  }
  std::string bytes(table_size, '\0');
  Mac table_proof{};
  if (!RecvAll(fd.get(), &bytes[0], bytes.size(), answer_deadline) ||
      !RecvAll(fd.get(), table_proof.data(), table_proof.size(), answer_deadline)) {
    return lost();
  }
  if (!Verify(id.secret,
              ProofInput("kvcl rank table").Add(id.tag).Add(client_nonce).Add(bytes.data(),
                                                                               bytes.size()),
              table_proof) ||
      !DecodeTable(bytes, nranks, &joined->rendezvous_rank_, table)) {
    *error = "the rendezvous sent a damaged rank table";
    return kvclSystemError;
  }
  joined->fd_ = std::move(fd);
  joined->id_ = id;
  joined->client_nonce_ = client_nonce;
  joined->server_nonce_ = server_nonce;
  return kvclSuccess;
}

bool JoinedWorld::ReadFailure(std::string* cause) {
  uint8_t status = 0;
  const Deadline deadline = HandshakeDeadline();
  const bool failed = RecvAll(fd_.get(), &status, 1, deadline) && status == kJoinWorldFailed &&
                      ReadWorldFailed(fd_.get(), id_, client_nonce_, deadline, cause);
  // Whatever came, nothing more will: the rendezvous closes the connection after a notice.
  fd_.Reset();
  return failed;
}

void JoinedWorld::ReportFailure(const std::string& cause) {
  if (!fd_.valid() || reported_) return;
  reported_ = true;
  const std::string text = Truncated(cause);
  const uint16_t length = static_cast<uint16_t>(text.size());
  const Mac proof =
      Prove(id_.secret, RankFailedProof(id_.tag, server_nonce_, client_nonce_, text));
  std::string message(1, static_cast<char>(kReportFailed));
  message.append(reinterpret_cast<const char*>(&length), sizeof(length));
  message.append(text);
  message.append(reinterpret_cast<const char*>(proof.data()), proof.size());
  SendAll(fd_.get(), message.data(), message.size(), HandshakeDeadline());
}

void JoinedWorld::ReportConnected() {
  if (!fd_.valid() || reported_) return;
  reported_ = true;
  // Unproved: it only spares the world a failure when this connection closes.
  const uint8_t report = kReportConnected;
  SendAll(fd_.get(), &report, 1, HandshakeDeadline());
}

void ReportJoinFailure(const IdFields& id, int rank, int nranks, const std::string& cause) {
  const Deadline deadline = HandshakeDeadline();
  Fd fd;
  Nonce client_nonce{};
  Nonce server_nonce{};
  std::string ignored;
  if (OpenRendezvous(id, deadline, &fd, &client_nonce, &server_nonce, &ignored) != kvclSuccess) {
    return;
  }
  JoinRequest request{};
  request.rank = rank;
  request.nranks = nranks;
  request.failed = 1;
  if (!SendRequest(fd.get(), id, client_nonce, server_nonce, request, "", Truncated(cause),
                   deadline)) {
    return;
  }
  // The answer tells that the rendezvous has taken the report in.
  uint8_t status = 0;
  RecvAll(fd.get(), &status, 1, deadline);
}

}  // namespace kvcl
}  // namespace kvusim
