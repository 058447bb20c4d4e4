// CommunicatorProvider: the per-device owner of the collective library's communicators, and
// CommunicatorWrapper: the collectives on device tensors that the collective kernels run.
//
// Every KVU device creates one provider. The workers of a job agree on one world communicator
// through a handshake: each worker produces a 1296-byte CommHandshake record (its worker order,
// its device name and, on the worker of order 0 only, a fresh unique id of the collective
// library); the job's graph gathers the records of all workers with TensorFlow's host-side
// collectives; every worker hands the whole set back to AcceptCollectiveHandshake, which joins
// the world (size = number of records; rank = worker order, the chief's -1 taking the last rank)
// and learns the worker leader, the rank with the lowest worker order, from which every broadcast
// flows. Every group key resolves to the world communicator.
//
// Misuse (a second handshake, records without an id, a lookup before the handshake, a broadcast
// on the wrong side) is reported as a status: it reaches Python as the op's failure and the
// process lives.
//
// The workers pair their collectives by issue order, so a worker whose step failed before it
// issued every collective of the step would pair its next step's collectives with its peers'
// pending ones: sums of two different steps, returned as success. EndWorld (called when an op of
// a step fails on this worker, or a collective is refused because what it reads holds no result)
// ends the world instead: this worker's later collectives are refused with the failure's text,
// and the world is aborted, so the peers' collectives fail rather than wait for, or pair with,
// this worker's. The steps' host collectives (TensorFlow's own, on the CPUs: a distributed
// dataset's sum of which workers still have data, a replica's integer sums) are aborted with
// it: a peer's pending one would wait for good for this worker's part, and this worker's next
// ones for the peers'.
//
// Thread-safety: mutex_ serialises the handshake and lookups; wrappers never move once stored,
// and leader_rank_ is written before initialized_ under the lock, so the returned wrapper is used
// without the lock.
#ifndef KAVERO_DEVICE_COMMUNICATOR_PROVIDER_H_
#define KAVERO_DEVICE_COMMUNICATOR_PROVIDER_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/types/optional.h"
#include "absl/types/span.h"
#include "corvane_helpers/basic_types.h"
#include "corvane/kvcl.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/platform/status.h"

namespace corvane_helpers {
class kvcl_communicator;
}  // namespace corvane_helpers

namespace tensorflow {
class CollectiveExecutor;
class Device;
namespace thread {
class ThreadPool;
}  // namespace thread
}  // namespace tensorflow

namespace tensorflow_kvu {

// The record a worker contributes to the handshake; travels as raw bytes (host byte order).
struct CommHandshake {
  int32_t worker_order;
  char device_name[256];  // NUL-padded
  uint8_t has_unique_id;
  uint8_t padding[3];
  kvclUniqueId unique_id;  // all zero unless has_unique_id

  static constexpr size_t kBytes = 1296;

  // Copies the record into `buffer`, which must be exactly kBytes long (fatal otherwise).
  void SerializeTo(void* buffer, size_t size) const;
  // Splits a non-zero multiple of kBytes into records (fatal otherwise; callers check first).
  static std::vector<CommHandshake> DeserializeMultipleFrom(const void* buffer, size_t size);
};
static_assert(sizeof(CommHandshake) == CommHandshake::kBytes, "handshake record layout");

class CommunicatorProvider;

class CommunicatorWrapper {
 public:
  CommunicatorWrapper(CommunicatorProvider* provider,
                      std::shared_ptr<corvane_helpers::kvcl_communicator> communicator);

  int Size() const;
  int Rank() const;

  // Each queues one collective and returns once it is queued; the tensors stay alive until it
  // has finished. `reduction` is "Add", "Minimum", "Maximum", "Mul" or "Mean" (the sum divided
  // by the rank count).
  tensorflow::Status Allreduce(const tensorflow::Tensor& input, const tensorflow::Tensor& output,
                               const std::string& reduction);
  // The leader's side of a broadcast: `input` is sent in place; `forwarded_output` (same type and
  // shape) is only kept alive.
  tensorflow::Status BroadcastSend(const tensorflow::Tensor& input,
                                   const tensorflow::Tensor& forwarded_output);
  // Every other worker's side: `tensor` receives the leader's bytes.
  tensorflow::Status BroadcastRecv(const tensorflow::Tensor& tensor);
  // Block r of `output` receives rank r's `input`; `output` must hold Size() times its bytes.
  tensorflow::Status Allgather(const tensorflow::Tensor& input, const tensorflow::Tensor& output);
  // Every rank's host bytes, in rank order, staged through the device; blocks until done.
  std::vector<uint8_t> Allgather(absl::Span<const uint8_t> input_data);

  // Calls `done` once the collectives this worker issued with no elements so far have ended
  // here: with OK, or with the error of one that failed. An empty collective writes nothing that
  // a consumer reads, so without this its failure (a peer's tensor was not empty) would end the
  // op as a success on this worker.
  void AwaitEmpty(std::function<void(const tensorflow::Status&)> done);

  // Aborts the world's communicator of this process (see EndWorld).
  void Abort();

  static int GetDataTypeSize(tensorflow::DataType type);
  // Float and bfloat16 stay; other types travel as float (byte size a multiple of 4) or bfloat16
  // words of the same bytes.
  static void EmulateDataType(tensorflow::DataType& type, int64_t& count);

 private:
  // OK for a queued collective; else its error. A collective refused because what it reads holds
  // no result ends the world (CommunicatorProvider::EndWorld): it is not issued on this worker.
  tensorflow::Status Submitted(const absl::optional<corvane_helpers::corvane_error>& refused,
                               const char* collective);

  // The device address a collective hands the library for a tensor of `bytes` bytes. A
  // collective of no elements is still issued: the ranks compare every collective's kind and
  // element count before moving data, so a rank whose tensor is empty while a peer's is not
  // fails the collective on every rank, where skipping it would pair the peer's collective with
  // this rank's next one (two different collectives combined, returned as success). An empty
  // tensor has no buffer, and the library reads and writes nothing of an empty collective but
  // takes only live device addresses: it gets a small buffer of the wrapper's own.
  tensorflow::Status AddressFor(const tensorflow::Tensor& tensor, uint64_t* address);
  // The completion of a collective that writes `written`, holding `buffers` until it ran: when
  // the collective failed on the device (a peer's failed step aborted the world, ranks that ran
  // different collectives), the host collectives end too (CommunicatorProvider::
  // AbortHostCollectives), whether or not an op of this worker's step reads what it wrote.
  std::function<void()> Watched(uint64_t written, std::vector<tensorflow::Tensor> buffers,
                                const char* collective);

  CommunicatorProvider* provider_;  // not owned
  std::shared_ptr<corvane_helpers::kvcl_communicator> communicator_;
  // Shared by the copies of the wrapper (the provider keeps it by value).
  struct EmptyBuffer {
    std::mutex mu;
    tensorflow::Tensor tensor;  // guarded by mu; allocated at the first empty collective
  };
  std::shared_ptr<EmptyBuffer> empty_ = std::make_shared<EmptyBuffer>();
};

class CommunicatorProvider {
 public:
  // The group key of the world communicator.
  static const int COMM_WORLD_GROUP_KEY;

  // `device` must outlive the provider. Fatal when `device_name` is not a TensorFlow device
  // name.
  CommunicatorProvider(tensorflow::Device& device, std::string device_name, uint32_t device_id);
  ~CommunicatorProvider();

  CommunicatorProvider(const CommunicatorProvider&) = delete;
  CommunicatorProvider& operator=(const CommunicatorProvider&) = delete;

  // The worker order of a device name: 0 without a job, -1 for the job "chief", the task
  // number for the job "worker" with a task, 0 otherwise. Fatal when the name cannot be parsed.
  static int ParseDeviceNameForWorkerOrder(const std::string& device_name);
  // The world rank of a worker: its order, the chief's -1 taking the last rank.
  static int RankOfWorker(int worker_order, int rank_count);
  // The index of the first record carrying a unique id; -1 when none does.
  static int FindUniqueIdRecord(const std::vector<CommHandshake>& records);
  // The rank of the first (worker order, rank) pair with the lowest order; -1 for no pairs.
  static int LeaderRank(const std::vector<std::pair<int32_t, int32_t>>& workers);

  // This worker's record. FAILED_PRECONDITION once the world exists.
  tensorflow::Status GenerateHandshake(CommHandshake* handshake);
  // Joins the world described by the records of all workers.
  tensorflow::Status AcceptCollectiveHandshake(std::vector<CommHandshake>&& handshakes);
  // The communicator of `group_key` (every key resolves to the world); FAILED_PRECONDITION
  // before the handshake.
  tensorflow::Status Communicator(int group_key, CommunicatorWrapper** communicator);

  // Whether this worker has joined a world whose collectives have not ended: the cheap check
  // before EndWorld.
  bool HasLiveWorld() const { return world_live_.load(std::memory_order_acquire); }
  // Ends the world's collectives on this worker for good (see above), `cause` naming the failure,
  // and the host collectives of `host_collectives` (the failing step's executor; nullptr: the one
  // remembered) with them; the aborts themselves run on another thread. Only the first call
  // counts.
  void EndWorld(const std::string& cause,
                tensorflow::CollectiveExecutor* host_collectives = nullptr);
  // Aborts the host collectives of `executor` (nullptr: the one remembered) for good, once, with
  // AbortedError naming `cause`: a peer whose step failed has left them, or will.
  void AbortHostCollectives(const std::string& cause,
                            tensorflow::CollectiveExecutor* executor = nullptr);
  // Remembers the executor of the host collectives of a step that runs the world's collectives
  // (a collective kernel's), for an EndWorld that comes without one: the first one seen, which
  // the eager steps of the process share. Held for the process's life, as the eager context
  // holds it.
  void RememberHostCollectives(tensorflow::CollectiveExecutor* executor);
  // The one thread that looks up the outcome of the world's collectives (CommunicatorWrapper::
  // Watched), made at the first.
  tensorflow::thread::ThreadPool& OutcomeThread();
  // OK while the world lives; else the error that every later collective gets.
  tensorflow::Status EndedStatus() const;

  const std::string& device_name() const { return device_name_; }
  uint32_t device_id() const { return device_id_; }
  int32_t worker_order() const { return worker_order_; }
  int32_t leader_rank() const { return leader_rank_; }
  // The world ranks in TensorFlow's order of the group's members (by device name: the chief's
  // before the workers', the workers' by task). A gather puts its blocks in that order; the
  // chief's world rank is the last. Set with the world.
  const std::vector<int>& ranks_in_group_order() const { return ranks_in_group_order_; }
  tensorflow::Device& device() { return device_; }

 private:
  tensorflow::Device& device_;  // not owned
  const std::string device_name_;
  const uint32_t device_id_;
  const int32_t worker_order_;

  mutable std::mutex mutex_;
  bool initialized_ = false;            // guarded by mutex_
  CommunicatorWrapper* world_ = nullptr;  // set once, before initialized_
  int32_t leader_rank_ = -1;              // set once, before initialized_
  std::vector<std::pair<int32_t, int32_t>> workers_;  // (worker order, world rank)
  std::vector<int> ranks_in_group_order_;              // set once, before initialized_
  std::unordered_map<int, CommunicatorWrapper> communicators_;
  std::atomic<bool> world_live_{false};  // joined and not ended
  std::atomic<bool> world_ended_{false};
  std::string end_cause_;  // guarded by mutex_, set once before world_ended_
  std::atomic<tensorflow::CollectiveExecutor*> host_collectives_{nullptr};  // one reference held
  std::atomic<bool> host_collectives_aborted_{false};
  std::once_flag outcome_thread_made_;
  tensorflow::thread::ThreadPool* outcome_thread_ = nullptr;  // set once, never destroyed
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_COMMUNICATOR_PROVIDER_H_
