#include "kvcl_exchange.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "kvcl_reduce.h"

namespace kvusim {
namespace kvcl {
namespace {

constexpr uint64_t kChunkBytes = 1 << 20;  // a multiple of every element size
constexpr uint64_t kRingChunks = 4;
constexpr uint64_t kMaxBytesPerCall = 4 << 20;  // keeps one busy peer from starving the others

}  // namespace

const char* KindName(uint8_t kind) {
  switch (static_cast<Kind>(kind)) {
    case Kind::kAllReduce:
      return "all-reduce";
    case Kind::kReduce:
      return "reduce";
    case Kind::kBroadcast:
      return "broadcast";
    case Kind::kAllGather:
      return "all-gather";
    case Kind::kReduceScatter:
      return "reduce-scatter";
    case Kind::kAlltoAll:
      return "all-to-all";
    case Kind::kBarrier:
      return "barrier";
    case Kind::kPointToPoint:
      return "send/receive";
  }
  return "unknown collective";
}

bool Header::SameCollective(const Header& other) const {
  return magic == other.magic && kind == other.kind && type == other.type && op == other.op &&
         root == other.root && count == other.count && payload == other.payload;
}

std::string Header::DebugString() const {
  char text[160];
  snprintf(text, sizeof(text), "%s of %llu elements of type %u, op %u, root %d",
           KindName(kind), static_cast<unsigned long long>(count), type, op, root);
  return text;
}

Exchange::Exchange(Communicator& comm) : comm_(comm), peers_(comm.size()) {}

void Exchange::SendHeader(int peer, const Header& header) {
  headers_.push_back(header);
  peers_[peer].out.push_back(OutPiece{nullptr, sizeof(Header), headers_.size() - 1});
}

void Exchange::SendData(int peer, const void* data, uint64_t bytes) {
  if (bytes == 0) return;
  peers_[peer].out.push_back(OutPiece{static_cast<const char*>(data), bytes, 0});
}

void Exchange::ExpectHeader(int peer, const Header& expected) {
  Peer& p = peers_[peer];
  InPiece piece;
  piece.kind = InPiece::Kind::kHeader;
  piece.left = sizeof(Header);
  piece.expected = expected;
  p.in.push_back(piece);
  if (!p.expects_header) {
    p.expects_header = true;
    ++headers_owed_;
  }
}

void Exchange::ReceiveInto(int peer, void* destination, uint64_t bytes) {
  if (bytes == 0) return;
  InPiece piece;
  piece.kind = InPiece::Kind::kDirect;
  piece.data = static_cast<char*>(destination);
  piece.left = bytes;
  peers_[peer].in.push_back(piece);
}

void Exchange::SetReduction(Reduction reduction) {
  reduction_ = std::move(reduction);
  has_reduction_ = true;
  chunk_bytes_ = kChunkBytes;
  chunks_ = (reduction_.bytes + chunk_bytes_ - 1) / chunk_bytes_;
  combined_ = 0;
}

void Exchange::ReceiveContribution(int peer) {
  Peer& p = peers_[peer];
  p.contributes = true;
  p.ring.resize(std::min(reduction_.bytes, kRingChunks * chunk_bytes_));
  if (reduction_.bytes == 0) return;
  InPiece piece;
  piece.kind = InPiece::Kind::kContribution;
  piece.left = reduction_.bytes;
  p.in.push_back(piece);
}

bool Exchange::HeadersSettled() const { return headers_owed_ == 0; }

void Exchange::OnceMatched(std::function<void()> action) {
  matched_actions_.push_back(std::move(action));
}

void Exchange::RunMatchedActions() {
  if (!HeadersSettled() || matched_actions_.empty()) return;
  std::vector<std::function<void()>> actions = std::move(matched_actions_);
  matched_actions_.clear();
  for (auto& action : actions) action();
}

bool Exchange::WantsRead(int peer) const {
  const Peer& p = peers_[peer];
  if (p.in.empty()) return false;
  const InPiece& piece = p.in.front();
  if (piece.kind == InPiece::Kind::kHeader) return true;
  if (!HeadersSettled()) return false;
  if (piece.kind == InPiece::Kind::kDirect) return true;
  // Room in the ring: chunks not yet combined hold their slots.
  return p.filled < std::min(reduction_.bytes, (combined_ + kRingChunks) * chunk_bytes_);
}

kvclResult_t Exchange::CheckHeader(int peer, std::string* error) {
  Peer& p = peers_[peer];
  const InPiece& piece = p.in.front();
  if (!p.first_header_seen) {
    p.first_header_seen = true;
    --headers_owed_;
  }
  if (p.received.magic != Header::kMagic) {
    *error = "rank " + std::to_string(peer) + " sent something that is not a collective";
    return kvclInvalidUsage;
  }
  if (p.received.failed != 0) {
    *error = "rank " + std::to_string(peer) + " could not take part in the " +
             KindName(piece.expected.kind);
    return kvclUnhandledRuntimeError;
  }
  if (!p.received.SameCollective(piece.expected)) {
    *error = "ranks run different collectives: rank " + std::to_string(comm_.rank()) + " runs " +
             piece.expected.DebugString() + ", rank " + std::to_string(peer) + " runs " +
             p.received.DebugString();
    return kvclInvalidUsage;
  }
  return kvclSuccess;
}

kvclResult_t Exchange::Read(int peer, std::string* error) {
  Peer& p = peers_[peer];
  uint64_t budget = kMaxBytesPerCall;
  while (budget > 0 && WantsRead(peer)) {
    InPiece& piece = p.in.front();
    char* target = nullptr;
    uint64_t room = 0;
    switch (piece.kind) {
      case InPiece::Kind::kHeader:
        target = reinterpret_cast<char*>(&p.received) + p.received_bytes;
        room = sizeof(Header) - p.received_bytes;
        break;
      case InPiece::Kind::kDirect:
        target = piece.data;
        room = piece.left;
        break;
      case InPiece::Kind::kContribution: {
        const uint64_t slot_offset = (p.filled / chunk_bytes_) % kRingChunks * chunk_bytes_;
        const uint64_t in_chunk = p.filled % chunk_bytes_;
        const uint64_t limit =
            std::min(reduction_.bytes, (combined_ + kRingChunks) * chunk_bytes_);
        target = p.ring.data() + slot_offset + in_chunk;
        room = std::min(chunk_bytes_ - in_chunk, limit - p.filled);
        break;
      }
    }
    room = std::min(room, budget);
    const ssize_t n = recv(comm_.link(peer), target, room, MSG_DONTWAIT);
    if (n == 0) {
      *error = "rank " + std::to_string(peer) + " closed its connection";
      return kvclSystemError;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return kvclSuccess;
      *error = "connection to rank " + std::to_string(peer) + " failed: " + strerror(errno);
      return kvclSystemError;
    }
    budget -= static_cast<uint64_t>(n);
    switch (piece.kind) {
      case InPiece::Kind::kHeader:
        p.received_bytes += static_cast<uint64_t>(n);
        if (p.received_bytes == sizeof(Header)) {
          p.received_bytes = 0;
          const kvclResult_t checked = CheckHeader(peer, error);
          if (checked != kvclSuccess) return checked;
          p.in.pop_front();
          RunMatchedActions();
        }
        break;
      case InPiece::Kind::kDirect:
        piece.data += n;
        piece.left -= static_cast<uint64_t>(n);
        if (piece.left == 0) p.in.pop_front();
        break;
      case InPiece::Kind::kContribution:
        p.filled += static_cast<uint64_t>(n);
        piece.left -= static_cast<uint64_t>(n);
        if (piece.left == 0) p.in.pop_front();
        CombineReady();
        break;
    }
  }
  return kvclSuccess;
}

kvclResult_t Exchange::Write(int peer, std::string* error) {
  Peer& p = peers_[peer];
  uint64_t budget = kMaxBytesPerCall;
  while (budget > 0 && !p.out.empty()) {
    OutPiece& piece = p.out.front();
    const char* data = piece.data;
    if (data == nullptr) {
      data = reinterpret_cast<const char*>(&headers_[piece.header_index]) +
             (sizeof(Header) - piece.left);
    }
    const ssize_t n = send(comm_.link(peer), data, std::min(piece.left, budget),
                           MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return kvclSuccess;
      *error = "connection to rank " + std::to_string(peer) + " failed: " + strerror(errno);
      return kvclSystemError;
    }
    budget -= static_cast<uint64_t>(n);
    piece.left -= static_cast<uint64_t>(n);
    if (piece.data != nullptr) piece.data += n;
    if (piece.left == 0) p.out.pop_front();
  }
  return kvclSuccess;
}

void Exchange::CombineReady() {
  if (!has_reduction_ || !HeadersSettled()) return;
  const int n = comm_.size();
  std::vector<const void*> sources;
  sources.reserve(n);
  const size_t element = ElementBytes(reduction_.type);
  while (combined_ < chunks_) {
    const uint64_t offset = combined_ * chunk_bytes_;
    const uint64_t bytes = std::min(chunk_bytes_, reduction_.bytes - offset);
    sources.clear();
    for (int r = 0; r < n; ++r) {
      if (r == comm_.rank()) {
        sources.push_back(reduction_.own + offset);
        continue;
      }
      const Peer& p = peers_[r];
      if (!p.contributes) continue;
      if (p.filled < offset + bytes) return;  // this chunk of rank r is still on the wire
      sources.push_back(p.ring.data() + combined_ % kRingChunks * chunk_bytes_);
    }
    Combine(reduction_.type, reduction_.op, static_cast<int>(sources.size()), sources.data(),
            reduction_.out + offset, bytes / element, &scratch_);
    ++combined_;
    if (reduction_.on_chunk) reduction_.on_chunk(offset, bytes);
  }
}

bool Exchange::Finished() const {
  for (const Peer& p : peers_) {
    if (!p.out.empty() || !p.in.empty()) return false;
  }
  return matched_actions_.empty() && (!has_reduction_ || combined_ == chunks_);
}

kvclResult_t Exchange::Run(std::string* error) {
  const double timeout_s = TimeoutSeconds();
  auto last_progress = std::chrono::steady_clock::now();
  const auto timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(timeout_s));
  std::vector<pollfd> fds;
  std::vector<int> fd_peer;
  // Headers go out first and at once: a rank that finds a mismatch stops, and every peer must
  // still learn what it runs. They are small and the connections are idle between collectives.
  const Deadline deadline = Deadline::FromTimeout();
  for (int r = 0; r < comm_.size(); ++r) {
    Peer& p = peers_[r];
    if (r == comm_.rank() || p.out.empty() || p.out.front().data != nullptr) continue;
    if (!SendAll(comm_.link(r), &headers_[p.out.front().header_index], sizeof(Header),
                 deadline)) {
      *error = "cannot reach rank " + std::to_string(r);
      return kvclSystemError;
    }
    p.out.pop_front();
  }
  RunMatchedActions();  // nothing to wait for: a world of one
  CombineReady();       // a world of one, or a reduction without remote contributions
  while (!Finished()) {
    if (comm_.aborted()) {
      *error = "the communicator was aborted";
      return kvclSystemError;
    }
    fds.clear();
    fd_peer.clear();
    for (int r = 0; r < comm_.size(); ++r) {
      if (r == comm_.rank()) continue;
      short events = 0;
      if (WantsRead(r)) events |= POLLIN;
      if (!peers_[r].out.empty()) events |= POLLOUT;
      if (events == 0) continue;
      fds.push_back(pollfd{comm_.link(r), events, 0});
      fd_peer.push_back(r);
    }
    if (fds.empty()) {
      // Nothing can move, yet the exchange is not finished: a plan that waits for itself.
      *error = "internal error: the collective cannot make progress";
      return kvclInternalError;
    }
    fds.push_back(pollfd{comm_.wake_fd(), POLLIN, 0});
    const auto now = std::chrono::steady_clock::now();
    if (now - last_progress > timeout) {
      *error = "no progress for " + std::to_string(static_cast<int>(timeout_s)) +
               " s (KVUSIM_KVCL_TIMEOUT_S): a peer is gone or did not issue the collective";
      return kvclSystemError;
    }
    const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             last_progress + timeout - now)
                             .count() +
                         1;
    const int ready =
        poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(wait_ms, 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      *error = std::string("poll: ") + strerror(errno);
      return kvclSystemError;
    }
    if (ready == 0) continue;
    last_progress = std::chrono::steady_clock::now();
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      const int peer = fd_peer[i];
      const short revents = fds[i].revents;
      if (revents == 0) continue;
      if ((revents & POLLOUT) != 0 || ((revents & (POLLERR | POLLHUP)) != 0 &&
                                       (fds[i].events & POLLIN) == 0)) {
        const kvclResult_t written = Write(peer, error);
        if (written != kvclSuccess) return written;
      }
      if ((revents & (POLLIN | POLLERR | POLLHUP)) != 0 && (fds[i].events & POLLIN) != 0) {
        const kvclResult_t read = Read(peer, error);
        if (read != kvclSuccess) return read;
      }
    }
  }
  return kvclSuccess;
}

}  // namespace kvcl
}  // namespace kvusim
