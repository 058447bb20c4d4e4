/*
 * Runs one collective as queues of pieces per peer: the caller queues headers, data and expected
 * input, then Run moves them until every queue is empty. Run alternates a pass of writes with a
 * pass of reads and sleeps in poll only after a round in which no bytes moved. A completed header
 * passes through CheckHeader and, once the last peer's has matched, releases the OnceMatched
 * actions. Contribution bytes go into per-peer rings, from which CombineReady reduces whole chunks
 * and calls on_chunk, which may queue further sends while Run is going. The state has no lock of
 * its own.
 */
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
// With 1 MiB chunks, a contributing peer's ring takes at most 4 MiB, however large the reduction
// is.
constexpr uint64_t kRingChunks = 4;
constexpr uint64_t kMaxBytesPerCall = 4 << 20;  // keeps one busy peer from starving the others

}  // namespace

// Takes the raw byte because CheckHeader also prints headers received from a peer, whose kind may
// match no enumerator; such a value reaches the return after the switch.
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

// Leaves out `failed` and `reserved`. CheckHeader tests `failed` before it calls this, so a rank
// that cannot take part is not reported as a mismatch.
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

// One Peer per rank, this rank included, so that peers_ can be indexed by rank directly.
Exchange::Exchange(Communicator& comm) : comm_(comm), peers_(comm.size()) {}

void Exchange::SendHeader(int peer, const Header& header) {
  // The header is copied into headers_, so the caller's may go away. The piece has null data,
  // which marks it as a header, and finds its bytes by index.
  headers_.push_back(header);
  peers_[peer].out.push_back(OutPiece{nullptr, sizeof(Header), headers_.size() - 1});
}

// Keeps just the pointer, so the buffer must outlive the sending, and it must not be null when
// bytes is non-zero, because null data means a header. Empty data is dropped: Write pops a piece
// only after a send that moved bytes, so an empty one would block the queue.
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
  // headers_owed_ counts peers, not headers: two headers expected from the same peer raise it
  // once, and CheckHeader lowers it on the first.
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
  // Rounds up: 2.5 MiB makes 3 chunks, the last of 0.5 MiB. Zero bytes make 0 chunks, so the
  // reduction counts as complete from the start.
  chunks_ = (reduction_.bytes + chunk_bytes_ - 1) / chunk_bytes_;
  combined_ = 0;
}

void Exchange::ReceiveContribution(int peer) {
  Peer& p = peers_[peer];
  p.contributes = true;
  // Needs the size and chunk length that SetReduction stores. A block smaller than four chunks
  // gets a ring of just its own size, and its chunks never wrap.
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
  // The list is emptied before the actions run, so each runs once although this is called after
  // every completed header, and an action that registers another does not disturb the loop.
  std::vector<std::function<void()>> actions = std::move(matched_actions_);
  matched_actions_.clear();
  for (auto& action : actions) action();
}

// Decides whether the front piece may be read now. Headers may be read at any time; everything
// else waits until every owed first header has been checked. A contribution also stops at the
// ring's limit: with 1 chunk combined of a 10 MiB block, reading pauses at 5 MiB received.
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
  // The magic comes first because the other fields mean nothing without it. Each failure returns
  // before the piece is popped, and the error ends Run.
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
  const kvclResult_t result = ReadPieces(peer, error);
  std::string why;
  // Flushes only after a successful read, so a flush failure cannot replace the message ReadPieces
  // has left.
  if (result == kvclSuccess && !comm_.link(peer).Flush(&why)) {
    *error = "rank " + std::to_string(peer) + ": " + why;
    return kvclSystemError;
  }
  return result;
}

kvclResult_t Exchange::ReadPieces(int peer, std::string* error) {
  Peer& p = peers_[peer];
  uint64_t budget = kMaxBytesPerCall;
  // WantsRead is asked again for each piece, since finishing a header or combining a chunk changes
  // what may be read. Running out of budget is a success: Run comes back to this peer after
  // serving the others.
  while (budget > 0 && WantsRead(peer)) {
    InPiece& piece = p.in.front();
    char* target = nullptr;
    uint64_t room = 0;
    switch (piece.kind) {
      case InPiece::Kind::kHeader:
        // A header can arrive in parts, even over several calls; received_bytes remembers how much
        // of it is there.
        target = reinterpret_cast<char*>(&p.received) + p.received_bytes;
        room = sizeof(Header) - p.received_bytes;
        break;
      case InPiece::Kind::kDirect:
        target = piece.data;
        room = piece.left;
        break;
      case InPiece::Kind::kContribution: {
        // Maps the running byte count to a ring position. With 5.25 MiB received, the next byte
        // belongs to chunk 5, which uses slot 1, at 0.25 MiB into it. The room is then at most
        // 0.75 MiB, so one Recv never crosses a chunk's end and the wrap needs no split.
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
    std::string why;
    const int64_t n = comm_.link(peer).Recv(target, room, &why);
    if (n < 0) {
      *error = "rank " + std::to_string(peer) + ": " + why;
      return kvclSystemError;
    }
    // The room asked for is never zero here, so 0 means that nothing can be read at the moment;
    // the piece stays in front for the next call.
    if (n == 0) return kvclSuccess;
    moved_ = true;
    budget -= static_cast<uint64_t>(n);
    switch (piece.kind) {
      case InPiece::Kind::kHeader:
        p.received_bytes += static_cast<uint64_t>(n);
        if (p.received_bytes == sizeof(Header)) {
          // Reset so that a later header from this peer is read from its first byte, over the
          // previous one.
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
      // A partly sent header resumes from what is left: with 12 of 32 bytes left, sending goes on
      // at byte 20.
      data = reinterpret_cast<const char*>(&headers_[piece.header_index]) +
             (sizeof(Header) - piece.left);
    }
    std::string why;
    const int64_t n = comm_.link(peer).Send(data, std::min(piece.left, budget), &why);
    if (n < 0) {
      *error = "rank " + std::to_string(peer) + ": " + why;
      return kvclSystemError;
    }
    // Leaves the loop rather than the function, so the link is still flushed.
    if (n == 0) break;
    moved_ = true;
    budget -= static_cast<uint64_t>(n);
    piece.left -= static_cast<uint64_t>(n);
    // A header's pointer has to stay null, as that is what marks it; its progress is held in
    // `left` alone.
    if (piece.data != nullptr) piece.data += n;
    if (piece.left == 0) p.out.pop_front();
  }
  std::string why;
  if (!comm_.link(peer).Flush(&why)) {
    *error = "rank " + std::to_string(peer) + ": " + why;
    return kvclSystemError;
  }
  return kvclSuccess;
}

// Combines chunks in order and stops at the first one that some contributor has not delivered in
// full. Nothing is kept from an incomplete attempt; the next arrival gathers the sources again.
// Walking the ranks in ascending order keeps the source order independent of which peer's data
// came first.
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
      // `filled` counts from the start of the block, not of the ring, so it compares directly with
      // the chunk's end: the last chunk of a 2.5 MiB block needs 2.5 MiB received.
      if (p.filled < offset + bytes) return;  // this chunk of rank r is still on the wire
      sources.push_back(p.ring.data() + combined_ % kRingChunks * chunk_bytes_);
    }
    Combine(reduction_.type, reduction_.op, static_cast<int>(sources.size()), sources.data(),
            reduction_.out + offset, bytes / element, &scratch_);
    // Frees the chunk's slot in every ring, as WantsRead and the read limit derive from this
    // count. It comes after Combine, which still reads those slots.
    ++combined_;
    if (reduction_.on_chunk) reduction_.on_chunk(offset, bytes);
  }
}

// Empty queues are not enough: a link that still owes notices keeps Run going, as do pending
// actions and uncombined chunks. This rank's own link is null and must be skipped.
bool Exchange::Finished() {
  for (int r = 0; r < comm_.size(); ++r) {
    const Peer& p = peers_[r];
    if (!p.out.empty() || !p.in.empty()) return false;
    if (r != comm_.rank() && comm_.link(r).OwesNotices()) return false;
  }
  return matched_actions_.empty() && (!has_reduction_ || combined_ == chunks_);
}

kvclResult_t Exchange::Run(std::string* error) {
  const double timeout_s = TimeoutSeconds();
  const auto timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(timeout_s));
  auto last_progress = std::chrono::steady_clock::now();
  std::vector<pollfd> fds;
  RunMatchedActions();  // nothing to wait for: a world of one
  CombineReady();       // a world of one, or a reduction without remote contributions
  while (!Finished()) {
    if (comm_.aborted()) {
      *error = "the communicator was aborted";
      return kvclSystemError;
    }
    // Move what can move without waiting: every peer's sends first, so that this rank's headers
    // are out before it reads (and perhaps rejects) anyone's.
    moved_ = false;
    for (int r = 0; r < comm_.size(); ++r) {
      if (r == comm_.rank()) continue;
      Link& link = comm_.link(r);
      std::string why;
      if (link.shared_memory() && !link.Pump(&why)) {
        *error = "rank " + std::to_string(r) + ": " + why;
        return kvclSystemError;
      }
      // A closed link is an error only while it is still needed: for unsent pieces, or for
      // expected ones with nothing left to receive. Bytes that arrived before the close are still
      // read, and a peer that finished early and left does no harm.
      if (link.closed() &&
          (!peers_[r].out.empty() || (!peers_[r].in.empty() && !link.CanRecv()))) {
        *error = "rank " + std::to_string(r) + " closed its connection";
        return kvclSystemError;
      }
      if (!peers_[r].out.empty() && link.CanSend()) {
        const kvclResult_t written = Write(r, error);
        if (written != kvclSuccess) return written;
      }
    }
    for (int r = 0; r < comm_.size(); ++r) {
      if (r == comm_.rank() || !WantsRead(r) || !comm_.link(r).CanRecv()) continue;
      const kvclResult_t read = Read(r, error);
      if (read != kvclSuccess) {
        // Sends with its own error string, so the message from Read survives.
        FlushHeaders();
        return read;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    // Any moved byte restarts the timeout, which therefore limits a stall and not the whole
    // collective.
    if (moved_) {
      last_progress = now;
      continue;
    }
    if (now - last_progress > timeout) {
      *error = "no progress for " + std::to_string(static_cast<int>(timeout_s)) +
               " s (KVUSIM_KVCL_TIMEOUT_S): a peer is gone or did not issue the collective";
      return kvclSystemError;
    }
    // Wait for a peer: data or notices to read, room to write.
    fds.clear();
    for (int r = 0; r < comm_.size(); ++r) {
      if (r == comm_.rank()) continue;
      Link& link = comm_.link(r);
      const Peer& p = peers_[r];
      short events = 0;
      if (link.shared_memory()) {
        if (!p.out.empty() || !p.in.empty()) events |= POLLIN;  // notices
        if (link.OwesNotices()) events |= POLLOUT;
      } else {
        // A socket is watched for input only when its data may be taken. Otherwise unread bytes,
        // say for a full ring, would make poll return at once, over and over, and keep renewing
        // last_progress.
        if (WantsRead(r)) events |= POLLIN;
        if (!p.out.empty()) events |= POLLOUT;
      }
      if (events != 0) fds.push_back(pollfd{link.fd(), events, 0});
    }
    // Lets Abort end the wait; the check at the top of the loop then fails the collective.
    fds.push_back(pollfd{comm_.wake_fd(), POLLIN, 0});
    // The cast drops fractions, so 1 is added: with 0.4 ms left, poll waits 1 ms instead of
    // spinning with 0. The wait is capped at 1000 ms a round.
    const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             last_progress + timeout - now)
                             .count() +
                         1;
    const int ready =
        poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(wait_ms, 1000)));
    // An interrupted poll is no failure; the loop simply tries again.
    if (ready < 0 && errno != EINTR) {
      *error = std::string("poll: ") + strerror(errno);
      return kvclSystemError;
    }
    // A wakeup counts as progress even when no bytes follow, for instance when just a notice came
    // in.
    if (ready > 0) last_progress = std::chrono::steady_clock::now();
  }
  return kvclSuccess;
}

// Best effort under one deadline shared by all peers: errors are dropped, because the caller
// already has the one to report. For each peer it continues while a header is at the front of the
// queue, retrying after waits of up to 10 ms, and then tries to deliver the notices still owed.
void Exchange::FlushHeaders() {
  // A rank that stops on a failed check still owes its peers its own headers: without them a
  // third rank could not see the mismatch and would wait for the timeout.
  const Deadline deadline = Deadline::After(2);
  for (int r = 0; r < comm_.size(); ++r) {
    if (r == comm_.rank()) continue;
    Peer& p = peers_[r];
    Link& link = comm_.link(r);
    std::string ignored;
    while (!p.out.empty() && p.out.front().data == nullptr && !deadline.Passed()) {
      if (link.shared_memory() && !link.Pump(&ignored)) break;
      if (Write(r, &ignored) != kvclSuccess) break;
      if (!p.out.empty() && p.out.front().data == nullptr) {
        pollfd wait{link.fd(), static_cast<short>(link.shared_memory() ? POLLIN : POLLOUT), 0};
        poll(&wait, 1, 10);
      }
    }
    while (link.OwesNotices() && !deadline.Passed() && link.Pump(&ignored)) {
      pollfd wait{link.fd(), POLLOUT, 0};
      poll(&wait, 1, 10);
    }
  }
}

}  // namespace kvcl
}  // namespace kvusim
