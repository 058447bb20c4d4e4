// The connection between two ranks: a socket, and for peers on the same host a pair of rings in
// shared memory that carry the data while the socket only carries notices.
//
// Over the socket alone, every byte is copied into the kernel and out again. Between processes
// of one host the connecting rank offers a shared memory object (POSIX shm, mode 0600, a random
// name, unlinked as soon as the peer has answered); the accepting rank takes it when it can open
// the object and finds the cookie the offer named in it. Each direction then has a ring of
// kRingBytes: the writer copies data into its ring and notices "produced so far" over the socket;
// the reader copies out and notices "consumed so far" every half ring. Notices are totals, so a late one is never
// wrong, and the socket's closing still tells that the peer is gone. KVUSIM_KVCL_SHM=0 keeps every
// link on the socket.
//
// Send and Recv never block: they move what fits and return the count (0: nothing now, -1: the
// link failed, with `error` set). Thread-compatible: one collective uses a link at a time.
#ifndef PLATFORM_RUNTIME_KVCL_LINK_H_
#define PLATFORM_RUNTIME_KVCL_LINK_H_

#include <cstdint>
#include <memory>
#include <string>

#include "kvcl_socket.h"

namespace kvusim {
namespace kvcl {

class Link {
 public:
  static constexpr uint64_t kRingBytes = 8 << 20;

  explicit Link(Fd socket) : socket_(std::move(socket)) {}
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  int fd() const { return socket_.get(); }
  bool shared_memory() const { return tx_ != nullptr; }

  // Two ends of one process's socket pair, sharing memory unless KVUSIM_KVCL_SHM=0.
  static void MakeLocalPair(Fd a, Fd b, std::unique_ptr<Link>* first,
                            std::unique_ptr<Link>* second);

  // Both ends call this right after the connection is authenticated; the connector offers.
  // Failing to share memory is no error (the link stays on the socket); false only when the
  // connection itself failed.
  bool NegotiateSharedMemory(bool connector, const Deadline& deadline);

  // Over shared memory, what Send and Recv moved is noticed to the peer at the next Flush (or
  // Pump): one notice for a batch of pieces.
  int64_t Send(const void* data, uint64_t size, std::string* error);
  int64_t Recv(void* data, uint64_t size, std::string* error);
  bool Flush(std::string* error);

  // Shared memory only. Reads the notices that arrived and writes the ones still owed; false
  // when the peer is gone.
  bool Pump(std::string* error);
  bool OwesNotices() const { return !outgoing_.empty(); }
  // The peer closed its end. Over shared memory what it wrote before is still there to read;
  // a link that still has to send, or to receive more than arrived, has failed.
  bool closed() const { return closed_; }
  // Whether Send or Recv could move bytes now (always true on a plain socket).
  bool CanSend() const;
  bool CanRecv() const;

 private:
  void Notice(uint64_t kind, uint64_t total);
  bool WriteNotices(std::string* error);

  Fd socket_;
  // Shared memory rings (null on a plain socket): the object holds two rings; the connector
  // writes the first and reads the second.
  void UseMapping(std::shared_ptr<char> mapping, bool first_ring_is_mine);

  std::shared_ptr<char> mapping_;  // unmapped with its last link
  char* tx_ = nullptr;
  char* rx_ = nullptr;
  uint64_t tx_produced_ = 0;  // bytes written into tx_
  uint64_t tx_consumed_ = 0;  // bytes the peer has read from it (its notices)
  uint64_t rx_produced_ = 0;  // bytes the peer has written into rx_ (its notices)
  uint64_t rx_consumed_ = 0;  // bytes read from rx_
  uint64_t rx_noticed_ = 0;   // rx_consumed_ as last noticed to the peer
  std::string outgoing_;      // notices not written yet
  char incoming_[16];         // a notice being read
  size_t incoming_bytes_ = 0;
  bool closed_ = false;
};

}  // namespace kvcl
}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_KVCL_LINK_H_
