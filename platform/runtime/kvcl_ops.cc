/*
 * Checks communication requests and turns them into sends, receives and local copies between the
 * ranks of a communicator. RunOps cuts its list into units; for each one RunUnit translates the
 * device addresses, has PlanOne register the work of every operation on a single Exchange, and
 * then runs that exchange. Planning does not check root, type or count itself, so an Op has to
 * pass CheckOp first. The first failure is stored in the communicator and ends the run, so later
 * units are not started.
 */
#include "kvcl_ops.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "kvcl_reduce.h"
#include "log.h"

namespace kvusim {
namespace kvcl {
namespace {

// Element counts above this are refused: byte sizes of whole worlds stay far from overflowing.
constexpr uint64_t kMaxCount = 1ull << 44;

bool Reduces(Kind kind) {
  return kind == Kind::kAllReduce || kind == Kind::kReduce || kind == Kind::kReduceScatter;
}
bool HasRoot(Kind kind) { return kind == Kind::kReduce || kind == Kind::kBroadcast; }

// Bytes this rank reads and writes for one operation. Zero means the rank has no such buffer, and
// its address is then never translated.
struct Sizes {
  uint64_t send = 0;
  uint64_t recv = 0;
};

// `count` is per rank, so the side that holds data for all ranks is n times larger. With 4 ranks
// and 1000 float32 elements, an all-gather sends 4000 bytes and receives 16000; a reduce-scatter
// is the reverse.
Sizes BufferBytes(const Op& op, int n, int rank) {
  const uint64_t b = op.count * ElementBytes(op.type);
  switch (op.kind) {
    case Kind::kAllReduce:
      return {b, b};
    case Kind::kReduce:
      return {b, rank == op.root ? b : 0};
    case Kind::kBroadcast:
      return {rank == op.root ? b : 0, b};
    case Kind::kAllGather:
      return {b, b * n};
    case Kind::kReduceScatter:
      return {b * n, b};
    case Kind::kAlltoAll:
      return {b * n, b * n};
    case Kind::kBarrier:
      return {0, 0};
    case Kind::kPointToPoint:
      return op.is_send ? Sizes{b, 0} : Sizes{0, b};
  }
  return {};
}

// What this rank announces for `op` in its message to `to` (payload: the data bytes that follow).
Header MakeHeader(const Op& op, uint64_t payload) {
  Header h;
  h.kind = static_cast<uint8_t>(op.kind);
  h.type = static_cast<uint8_t>(op.type);
  // Fields that mean nothing for the kind are zeroed, so ranks that differ only in an unused
  // argument still announce equal headers.
  h.op = Reduces(op.kind) ? static_cast<uint8_t>(op.op) : 0;
  h.root = HasRoot(op.kind) ? op.root : 0;
  h.count = op.kind == Kind::kBarrier ? 0 : op.count;
  h.payload = payload;
  return h;
}

struct Block {
  uint64_t offset;  // bytes
  uint64_t bytes;
};

// The part of a reduction that rank r combines.
Block ReducedBlock(const Op& op, int n, int r) {
  const uint64_t e = ElementBytes(op.type);
  if (op.kind == Kind::kReduceScatter) return {r * op.count * e, op.count * e};
  const uint64_t begin = op.count * r / n;
  const uint64_t end = op.count * (r + 1) / n;
  return {begin * e, (end - begin) * e};
}

// Treats the ranges as half-open: buffers that merely touch do not overlap, and an empty one
// overlaps nothing.
bool Overlap(const char* a, uint64_t a_bytes, const char* b, uint64_t b_bytes) {
  return a_bytes > 0 && b_bytes > 0 && a < b + b_bytes && b < a + a_bytes;
}

// Scratch that outlives the exchange built on it.
struct PlanStorage {
  std::vector<char> reduced;  // a reduce's block on a rank other than the root
  std::vector<char> sources;  // an all-to-all's input that overlaps its output
};

// Each rank combines one block of the vector: it sends every peer that peer's block of its own
// input and receives their inputs for its own block. All-reduce then passes the combined block on
// to all peers, reduce passes it to the root, and reduce-scatter keeps it.
void PlanReduction(Exchange& ex, const Op& op, int n, int me, const char* S, char* R,
                   PlanStorage& storage) {
  const Block mine = ReducedBlock(op, n, me);
  Exchange::Reduction reduction;
  reduction.type = op.type;
  reduction.op = op.op;
  reduction.own = S + mine.offset;
  reduction.bytes = mine.bytes;
  if (op.kind == Kind::kAllReduce) {
    reduction.out = R + mine.offset;
    // `out` is captured by value because `reduction` is moved away below. `ex` is captured by
    // reference, so the callback must not outlive the exchange.
    reduction.on_chunk = [&ex, n, me, out = reduction.out](uint64_t offset, uint64_t bytes) {
      for (int p = 0; p < n; ++p) {
        if (p != me) ex.SendData(p, out + offset, bytes);
      }
    };
  } else if (op.kind == Kind::kReduceScatter) {
    reduction.out = R;
  } else if (me == op.root) {
    reduction.out = R + mine.offset;
  } else {
    // R is null on a rank other than the root, so the block is combined in scratch. The resize has
    // to come before data() is taken.
    storage.reduced.resize(mine.bytes);
    reduction.out = storage.reduced.data();
    reduction.on_chunk = [&ex, root = op.root, out = reduction.out](uint64_t offset,
                                                                    uint64_t bytes) {
      ex.SendData(root, out + offset, bytes);
    };
  }
  ex.SetReduction(std::move(reduction));
  for (int p = 0; p < n; ++p) {
    if (p == me) continue;
    const Block theirs = ReducedBlock(op, n, p);
    // The announced payload covers the contribution only, not the combined chunks that on_chunk
    // sends later.
    ex.SendHeader(p, MakeHeader(op, theirs.bytes));
    ex.SendData(p, S + theirs.offset, theirs.bytes);
    ex.ExpectHeader(p, MakeHeader(op, mine.bytes));
    ex.ReceiveContribution(p);
    const bool gets_results =
        op.kind == Kind::kAllReduce || (op.kind == Kind::kReduce && me == op.root);
    // Registered after the contribution, in the order p sends the two. When S equals R, this
    // overwrites input that only p needed, and p must have had it to compute the result.
    if (gets_results) ex.ReceiveInto(p, R + theirs.offset, theirs.bytes);
  }
}

void PlanOne(Exchange& ex, const Op& op, int n, int me, const char* S, char* R,
             PlanStorage& storage) {
  const uint64_t b = op.count * ElementBytes(op.type);
  switch (op.kind) {
    case Kind::kAllReduce:
    case Kind::kReduce:
    case Kind::kReduceScatter:
      PlanReduction(ex, op, n, me, S, R, storage);
      return;
    case Kind::kBroadcast:
      // The size test also keeps memmove away from the null pointers that empty buffers have.
      if (me == op.root && S != R && b > 0) ex.OnceMatched([=] { memmove(R, S, b); });
      for (int p = 0; p < n; ++p) {
        if (p == me) continue;
        // Ranks other than the root swap headers with each other too, with payload 0, so each pair
        // of ranks can compare what it is running.
        ex.SendHeader(p, MakeHeader(op, me == op.root ? b : 0));
        if (me == op.root) ex.SendData(p, S, b);
        ex.ExpectHeader(p, MakeHeader(op, p == op.root ? b : 0));
        if (p == op.root) ex.ReceiveInto(p, R, b);
      }
      return;
    case Kind::kAllGather:
      // A caller working in place has its input already in its own slot of R, and no copy is
      // needed.
      if (R + me * b != S && b > 0) ex.OnceMatched([=] { memmove(R + me * b, S, b); });
      for (int p = 0; p < n; ++p) {
        if (p == me) continue;
        ex.SendHeader(p, MakeHeader(op, b));
        ex.SendData(p, S, b);
        ex.ExpectHeader(p, MakeHeader(op, b));
        ex.ReceiveInto(p, R + p * b, b);
      }
      return;
    case Kind::kAlltoAll: {
      const char* source = S;
      // Blocks arriving in R could overwrite input not yet sent, so overlapping input is copied
      // first and everything below reads the copy.
      if (Overlap(S, b * n, R, b * n)) {
        storage.sources.assign(S, S + b * n);
        source = storage.sources.data();
      }
      if (b > 0) ex.OnceMatched([=] { memmove(R + me * b, source + me * b, b); });
      for (int p = 0; p < n; ++p) {
        if (p == me) continue;
        ex.SendHeader(p, MakeHeader(op, b));
        ex.SendData(p, source + p * b, b);
        ex.ExpectHeader(p, MakeHeader(op, b));
        ex.ReceiveInto(p, R + p * b, b);
      }
      return;
    }
    case Kind::kBarrier:
      for (int p = 0; p < n; ++p) {
        if (p == me) continue;
        ex.SendHeader(p, MakeHeader(op, 0));
        ex.ExpectHeader(p, MakeHeader(op, 0));
      }
      return;
    case Kind::kPointToPoint: {
      Header h = MakeHeader(op, b);
      if (op.is_send) {
        // op.root names the other side, so it differs between the two ends. Both headers carry the
        // sender's rank instead: when rank 2 sends to rank 5, each side uses root 2.
        h.root = me;
        ex.SendHeader(op.root, h);
        ex.SendData(op.root, S, b);
      } else {
        h.root = op.root;
        ex.ExpectHeader(op.root, h);
        ex.ReceiveInto(op.root, R, b);
      }
      return;
    }
  }
}

// The peers an exchange unit talks to.
std::vector<int> UnitPeers(const std::vector<Op>& unit, int n, int me) {
  // A run of point-to-point operations may name a peer several times; it is listed once, so it
  // gets a single failure notice.
  std::vector<int> peers;
  if (unit.front().kind != Kind::kPointToPoint) {
    for (int p = 0; p < n; ++p) {
      if (p != me) peers.push_back(p);
    }
    return peers;
  }
  for (const Op& op : unit) {
    if (std::find(peers.begin(), peers.end(), op.root) == peers.end()) peers.push_back(op.root);
  }
  return peers;
}

// One collective, or a run of point-to-point operations.
kvclResult_t RunUnit(Communicator& comm, const DeviceArena& arena, const std::vector<Op>& unit,
                     bool stream_failed, std::string* error) {
  const int n = comm.size();
  const int me = comm.rank();
  Exchange ex(comm);
  // Plans hold raw pointers into these vectors, so they must stay alive and unresized until ex.Run
  // returns.
  std::vector<PlanStorage> storage(unit.size());
  kvclResult_t own_failure = stream_failed ? kvclUnhandledRuntimeError : kvclSuccess;
  if (stream_failed) *error = "the stream failed before the collective";
  struct Buffers {
    const char* send;
    char* recv;
  };
  std::vector<Buffers> buffers;
  for (const Op& op : unit) {
    // All buffers are translated before anything is planned, so a freed one is found while no data
    // has been sent.
    const Sizes sizes = BufferBytes(op, n, me);
    // Translated again now: the memory may have been freed since the call.
    const char* S =
        sizes.send > 0 ? static_cast<const char*>(arena.Translate(op.send, sizes.send)) : nullptr;
    char* R = sizes.recv > 0 ? static_cast<char*>(arena.Translate(op.recv, sizes.recv)) : nullptr;
    if ((sizes.send > 0 && S == nullptr) || (sizes.recv > 0 && R == nullptr)) {
      own_failure = kvclInvalidArgument;
      *error = "a buffer of the collective was freed before it ran";
    }
    buffers.push_back({S, R});
  }
  if (own_failure != kvclSuccess) {
    // Tell the peers instead of leaving them waiting.
    Header failed = MakeHeader(unit.front(), 0);
    failed.failed = 1;
    // A separate exchange that only sends headers and expects none. Its own outcome is dropped,
    // since the caller needs the original failure.
    Exchange notice(comm);
    for (int p : UnitPeers(unit, n, me)) notice.SendHeader(p, failed);
    std::string ignored;
    notice.Run(&ignored);
    return own_failure;
  }
  for (size_t i = 0; i < unit.size(); ++i) {
    PlanOne(ex, unit[i], n, me, buffers[i].send, buffers[i].recv, storage[i]);
  }
  return ex.Run(error);
}

}  // namespace

kvclResult_t CheckOp(const Communicator& comm, const DeviceArena& arena, const Op& op) {
  if (op.type < 0 || op.type >= kvclNumTypes) return kvclInvalidArgument;
  if (ElementBytes(op.type) == 0) return kvclUnsupported;
  // Has to precede BufferBytes, which multiplies by element size and world size. At the limit,
  // 4-byte elements and 1024 ranks give 2^56 bytes, which still fits in 64 bits.
  if (op.count > kMaxCount) return kvclInvalidArgument;
  if (Reduces(op.kind) && !ValidReduction(op.op)) return kvclInvalidArgument;
  if ((HasRoot(op.kind) || op.kind == Kind::kPointToPoint) &&
      (op.root < 0 || op.root >= comm.size())) {
    return kvclInvalidArgument;
  }
  // The planning code has no local path for a send to oneself; it would address this rank as a
  // peer.
  if (op.kind == Kind::kPointToPoint && op.root == comm.rank()) return kvclInvalidArgument;
  const Sizes sizes = BufferBytes(op, comm.size(), comm.rank());
  if (sizes.send > 0 && arena.Translate(op.send, sizes.send) == nullptr) {
    return kvclInvalidArgument;
  }
  if (sizes.recv > 0 && arena.Translate(op.recv, sizes.recv) == nullptr) {
    return kvclInvalidArgument;
  }
  return kvclSuccess;
}

kvclResult_t RunOps(Communicator& comm, const DeviceArena& arena, const std::vector<Op>& ops,
                    bool stream_failed, std::string* error) {
  std::lock_guard<std::mutex> lock(comm.exchange_mu());
  size_t i = 0;
  while (i < ops.size()) {
    // The connections are out of step after a failure: nothing more may go over them.
    if (comm.async_error() != kvclSuccess) {
      *error = std::string("the communicator failed earlier (") +
               (comm.aborted() ? "aborted" : "see the first error") + ")";
      return comm.async_error();
    }
    // A collective is a unit by itself, while neighbouring point-to-point operations are merged:
    // all-reduce, send, receive, barrier becomes the units [0,1), [1,3) and [3,4).
    size_t end = i + 1;
    if (ops[i].kind == Kind::kPointToPoint) {
      while (end < ops.size() && ops[end].kind == Kind::kPointToPoint) ++end;
    }
    const std::vector<Op> unit(ops.begin() + i, ops.begin() + end);
    const kvclResult_t result = RunUnit(comm, arena, unit, stream_failed, error);
    if (result != kvclSuccess) {
      // Storing the error makes later RunOps calls with work to do stop at the check above.
      comm.SetAsyncError(result);
      return result;
    }
    i = end;
  }
  return kvclSuccess;
}

}  // namespace kvcl
}  // namespace kvusim
