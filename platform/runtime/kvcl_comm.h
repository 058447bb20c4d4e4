// A communicator: one rank's membership in a world, with a connection to every other rank.
//
// Worlds across processes are made by ConnectWorld (rendezvous, then rank i connects to every
// rank j > i, each connection opening with a proof of the secret in both directions); worlds
// inside one process (kvclCommInitAll) by CreateLocalWorld over socket pairs, so both run the
// same collective code. Collectives are stream items that run one at a time per communicator
// (exchange_mu) and move data over the connections (kvcl_exchange.h).
//
// Errors are sticky: the first failure of a collective (a lost peer, a mismatch between ranks,
// a rank that could not take part) leaves the connections out of step, so the communicator keeps
// that error (async_error) and every later collective on it fails at once. Abort wakes a running
// collective and fails it. Thread-safe.
#ifndef PLATFORM_RUNTIME_KVCL_COMM_H_
#define PLATFORM_RUNTIME_KVCL_COMM_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/kvcl.h"
#include "kvcl_link.h"
#include "kvcl_rendezvous.h"
#include "kvcl_socket.h"

namespace kvusim {
namespace kvcl {

class Communicator {
 public:
  // `links[r]` is the connection to rank r (null for `rank` itself).
  Communicator(int rank, int size, uint32_t device, std::vector<std::unique_ptr<Link>> links);

  int rank() const { return rank_; }
  int size() const { return size_; }
  uint32_t device() const { return device_; }
  Link& link(int peer) { return *links_[peer]; }
  // Readable once the communicator is aborted, to wake a collective waiting in poll().
  int wake_fd() const { return wake_.get(); }

  kvclResult_t async_error() const { return async_error_.load(std::memory_order_acquire); }
  // Keeps the first error.
  void SetAsyncError(kvclResult_t error);
  // Why the communicator failed, in words: the first cause recorded ("" for none yet).
  void RecordFailureCause(const std::string& cause);
  std::string failure_cause() const;
  bool aborted() const { return aborted_.load(std::memory_order_acquire); }
  void Abort();

  // Held by a running collective: the connections carry one collective at a time.
  std::mutex& exchange_mu() { return exchange_mu_; }

  // Collectives queued and not finished, so that destroying can drain them.
  void AddPending();
  void DonePending();
  void WaitNoPending();

 private:
  // Constant after construction.
  const int rank_;
  const int size_;
  const uint32_t device_;
  std::vector<std::unique_ptr<Link>> links_;
  Fd wake_;

  std::atomic<kvclResult_t> async_error_{kvclSuccess};
  mutable std::mutex cause_mu_;
  std::string cause_;
  std::atomic<bool> aborted_{false};
  std::mutex exchange_mu_;
  std::mutex pending_mu_;
  std::condition_variable pending_done_;
  int pending_ = 0;  // guarded by pending_mu_
};

// Joins the world of `id` as `rank` of `nranks` (blocks until every rank has joined and
// connected, bounded by KVUSIM_KVCL_TIMEOUT_S).
kvclResult_t ConnectWorld(const IdFields& id, int nranks, int rank, uint32_t device,
                          std::shared_ptr<Communicator>* comm, std::string* error);

// `n` connected communicators of this process, rank i on devices[i].
kvclResult_t CreateLocalWorld(int n, const int* devices,
                              std::vector<std::shared_ptr<Communicator>>* comms,
                              std::string* error);

// Handles given to callers: opaque values, never reused, never pointers.
void* RegisterCommunicator(std::shared_ptr<Communicator> comm);
std::shared_ptr<Communicator> FindCommunicator(void* handle);
std::shared_ptr<Communicator> UnregisterCommunicator(void* handle);

}  // namespace kvcl
}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_KVCL_COMM_H_
