#include "kvcl_rendezvous.h"

#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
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

struct JoinRequest {
  int32_t rank;
  int32_t nranks;
  uint16_t port;
  uint8_t address_length;
} __attribute__((packed));

std::string EncodeTable(const std::vector<PeerAddress>& table) {
  std::string out;
  for (const PeerAddress& peer : table) {
    out.append(reinterpret_cast<const char*>(&peer.port), sizeof(peer.port));
    out.push_back(static_cast<char>(peer.address.size()));
    out.append(peer.address);
  }
  return out;
}

bool DecodeTable(const std::string& bytes, int nranks, std::vector<PeerAddress>* table) {
  table->clear();
  size_t at = 0;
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
      if (!Listen(bind, &made->fd, &made->port, error)) return kvclSystemError;
      Listener* raw = made.get();
      std::thread([this, raw] { AcceptLoop(raw->fd.get()); }).detach();
      listener = std::move(made);
    }
    const std::string advertised = AdvertiseAddress();
    if (advertised.size() > kMaxAddressLength) {
      *error = "KVUSIM_KVCL_ADVERTISE is longer than 63 characters";
      return kvclInvalidArgument;
    }
    auto world = std::make_shared<World>();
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

 private:
  struct World {
    Secret secret{};
    int nranks = 0;  // 0 until the first rank joins
    std::map<int, PeerAddress> joined;
    bool complete = false;
    std::condition_variable changed;
  };

  // Listeners live until the process exits; each has its accepting thread.
  struct Listener {
    Fd fd;
    uint16_t port = 0;
  };

  void AcceptLoop(int listener) {
    for (;;) {
      Fd connection;
      if (!Accept(listener, Deadline::After(3600), &connection)) continue;
      std::thread([this, fd = connection.Release()] {
        Fd owned(fd);
        Serve(owned.get());
      }).detach();
    }
  }

  std::shared_ptr<World> Find(uint64_t tag) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = worlds_.find(tag);
    return it == worlds_.end() ? nullptr : it->second;
  }

  void Serve(int fd) {
    const Deadline deadline = Deadline::FromTimeout();
    char magic[8];
    uint64_t tag = 0;
    Nonce client_nonce{};
    if (!RecvAll(fd, magic, sizeof(magic), deadline) || memcmp(magic, kJoinMagic, 8) != 0 ||
        !RecvAll(fd, &tag, sizeof(tag), deadline) ||
        !RecvAll(fd, client_nonce.data(), client_nonce.size(), deadline)) {
      return;
    }
    std::shared_ptr<World> world = Find(tag);
    if (world == nullptr) {
      const uint8_t status = kJoinUnknownWorld;
      SendAll(fd, &status, 1, deadline);
      return;
    }
    Nonce server_nonce{};
    if (!RandomBytes(server_nonce.data(), server_nonce.size())) return;
    const Mac server_proof = Prove(world->secret, ProofInput("kvcl rendezvous")
                                                      .Add(tag)
                                                      .Add(client_nonce)
                                                      .Add(server_nonce));
    const uint8_t ok = kJoinOk;
    if (!SendAll(fd, &ok, 1, deadline) ||
        !SendAll(fd, server_nonce.data(), server_nonce.size(), deadline) ||
        !SendAll(fd, server_proof.data(), server_proof.size(), deadline)) {
      return;
    }
    Mac client_proof{};
    JoinRequest request{};
    char address[kMaxAddressLength];
    if (!RecvAll(fd, client_proof.data(), client_proof.size(), deadline) ||
        !RecvAll(fd, &request, sizeof(request), deadline) ||
        request.address_length > kMaxAddressLength ||
        !RecvAll(fd, address, request.address_length, deadline)) {
      return;
    }
    const std::string peer_address(address, request.address_length);
    const ProofInput claim = ProofInput("kvcl joining rank")
                                 .Add(tag)
                                 .Add(server_nonce)
                                 .Add(client_nonce)
                                 .Add(request)
                                 .Add(peer_address.data(), peer_address.size());
    uint8_t status = Verify(world->secret, claim, client_proof) ? Register(world.get(), request,
                                                                           peer_address, deadline)
                                                                  : kJoinBadProof;
    std::string table;
    if (status == kJoinOk) {
      std::lock_guard<std::mutex> lock(mu_);
      std::vector<PeerAddress> peers;
      for (const auto& entry : world->joined) peers.push_back(entry.second);
      table = EncodeTable(peers);
    }
    if (!SendAll(fd, &status, 1, deadline) || status != kJoinOk) return;
    const Mac table_proof = Prove(world->secret, ProofInput("kvcl rank table")
                                                     .Add(tag)
                                                     .Add(client_nonce)
                                                     .Add(table.data(), table.size()));
    const uint32_t table_size = static_cast<uint32_t>(table.size());
    SendAll(fd, &table_size, sizeof(table_size), deadline) &&
        SendAll(fd, table.data(), table.size(), deadline) &&
        SendAll(fd, table_proof.data(), table_proof.size(), deadline);
  }

  // Adds the rank and waits until the world is complete.
  uint8_t Register(World* world, const JoinRequest& request, const std::string& address,
                   const Deadline& deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    if (request.nranks < 1 || request.rank < 0 || request.rank >= request.nranks) {
      return kJoinBadRank;
    }
    if (world->nranks != 0 && world->nranks != request.nranks) return kJoinOtherSize;
    if (world->joined.count(request.rank) != 0) return kJoinDuplicateRank;
    world->nranks = request.nranks;
    world->joined[request.rank] = PeerAddress{address, request.port};
    if (static_cast<int>(world->joined.size()) == world->nranks) {
      world->complete = true;
      world->changed.notify_all();
    }
    while (!world->complete) {
      if (world->changed.wait_until(lock, std::chrono::steady_clock::now() +
                                              std::chrono::milliseconds(deadline.PollMs())) ==
              std::cv_status::timeout &&
          deadline.Passed()) {
        // Give the place back, so that a rank that starts again can take it.
        world->joined.erase(request.rank);
        if (world->joined.empty()) world->nranks = 0;
        return kJoinTimedOut;
      }
    }
    return kJoinOk;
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

kvclResult_t JoinWorld(const IdFields& id, int rank, int nranks, const PeerAddress& self,
                       std::vector<PeerAddress>* table, std::string* error) {
  if (self.address.size() > kMaxAddressLength) {
    *error = "KVUSIM_KVCL_ADVERTISE is longer than 63 characters";
    return kvclInvalidArgument;
  }
  const Deadline deadline = Deadline::FromTimeout();
  Fd fd;
  if (!Connect(id.address, id.port, deadline, &fd, error)) return kvclSystemError;
  Nonce client_nonce{};
  if (!RandomBytes(client_nonce.data(), client_nonce.size())) {
    *error = "no random bytes for a nonce";
    return kvclSystemError;
  }
  const auto lost = [&] {
    *error = "lost the connection to the rendezvous at " + id.address + ":" +
             std::to_string(id.port) + " (or it did not answer within KVUSIM_KVCL_TIMEOUT_S)";
    return kvclSystemError;
  };
  if (!SendAll(fd.get(), kJoinMagic, 8, deadline) ||
      !SendAll(fd.get(), &id.tag, sizeof(id.tag), deadline) ||
      !SendAll(fd.get(), client_nonce.data(), client_nonce.size(), deadline)) {
    return lost();
  }
  uint8_t status = 0;
  if (!RecvAll(fd.get(), &status, 1, deadline)) return lost();
  if (status != kJoinOk) {
    *error = JoinStatusText(status);
    return kvclInvalidUsage;
  }
  Nonce server_nonce{};
  Mac server_proof{};
  if (!RecvAll(fd.get(), server_nonce.data(), server_nonce.size(), deadline) ||
      !RecvAll(fd.get(), server_proof.data(), server_proof.size(), deadline)) {
    return lost();
  }
  if (!Verify(id.secret,
              ProofInput("kvcl rendezvous").Add(id.tag).Add(client_nonce).Add(server_nonce),
              server_proof)) {
    *error = "the rendezvous could not prove the communicator secret";
    return kvclInvalidUsage;
  }
  JoinRequest request{};
  request.rank = rank;
  request.nranks = nranks;
  request.port = self.port;
  request.address_length = static_cast<uint8_t>(self.address.size());
  const Mac client_proof = Prove(id.secret, ProofInput("kvcl joining rank")
                                                .Add(id.tag)
                                                .Add(server_nonce)
                                                .Add(client_nonce)
                                                .Add(request)
                                                .Add(self.address.data(), self.address.size()));
  if (!SendAll(fd.get(), client_proof.data(), client_proof.size(), deadline) ||
      !SendAll(fd.get(), &request, sizeof(request), deadline) ||
      !SendAll(fd.get(), self.address.data(), self.address.size(), deadline)) {
    return lost();
  }
  if (!RecvAll(fd.get(), &status, 1, deadline)) return lost();
  if (status == kJoinTimedOut) {
    *error = JoinStatusText(status);
    return kvclSystemError;
  }
  if (status != kJoinOk) {
    *error = JoinStatusText(status);
    return kvclInvalidUsage;
  }
  uint32_t table_size = 0;
  if (!RecvAll(fd.get(), &table_size, sizeof(table_size), deadline) ||
      table_size > static_cast<uint32_t>(nranks) * (3 + kMaxAddressLength)) {
    return lost();
  }
  std::string bytes(table_size, '\0');
  Mac table_proof{};
  if (!RecvAll(fd.get(), &bytes[0], bytes.size(), deadline) ||
      !RecvAll(fd.get(), table_proof.data(), table_proof.size(), deadline)) {
    return lost();
  }
  if (!Verify(id.secret,
              ProofInput("kvcl rank table").Add(id.tag).Add(client_nonce).Add(bytes.data(),
                                                                               bytes.size()),
              table_proof) ||
      !DecodeTable(bytes, nranks, table)) {
    *error = "the rendezvous sent a damaged rank table";
    return kvclSystemError;
  }
  return kvclSuccess;
}

}  // namespace kvcl
}  // namespace kvusim
