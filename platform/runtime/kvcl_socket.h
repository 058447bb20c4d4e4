// Sockets of the collective transport: listeners, connections and whole-message transfers, every
// wait bounded by a deadline.
//
// Where to listen and what to tell peers come from the environment, read at each call:
//   KVUSIM_KVCL_BIND       address the rendezvous and the ranks' data listeners bind
//                          (default 127.0.0.1: nothing is reachable from other hosts unless asked)
//   KVUSIM_KVCL_ADVERTISE  address peers are told to connect to (default: the bound address)
//   KVUSIM_KVCL_TIMEOUT_S  seconds any wait for a peer may last (default 60)
// Every socket is non-blocking and close-on-exec; TCP connections have Nagle's delay off, since
// collectives are request-response traffic. Thread-compatible: an Fd belongs to one user.
#ifndef PLATFORM_RUNTIME_KVCL_SOCKET_H_
#define PLATFORM_RUNTIME_KVCL_SOCKET_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kvusim {
namespace kvcl {

class Deadline {
 public:
  static Deadline After(double seconds);
  static Deadline FromTimeout();  // KVUSIM_KVCL_TIMEOUT_S from now
  bool Passed() const { return std::chrono::steady_clock::now() >= at_; }
  // Milliseconds left for poll(), at least 0 and at most a minute.
  int PollMs() const;

 private:
  std::chrono::steady_clock::time_point at_;
};

double TimeoutSeconds();
// How long a connection may take over its opening exchange (its hello, its proofs): a peer sends
// each of them at once, so a connection that stays silent that long is a stray and is dropped.
// Never longer than KVUSIM_KVCL_TIMEOUT_S.
Deadline HandshakeDeadline();
std::string BindAddress();
std::string AdvertiseAddress();

// Owns a file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset();

 private:
  int fd_ = -1;
};

// Listens on `address` with an ephemeral port; false (with `error` set) when it cannot.
bool Listen(const std::string& address, Fd* listener, uint16_t* port, std::string* error);
// One accept without waiting: 0 with `connection` set, EAGAIN when nobody waits, else the errno of
// accept (EMFILE and ENFILE when this process or the system has no descriptor left).
int TryAccept(int listener, Fd* connection);
// Receives what is there now, at most `size` bytes: the count (0 when nothing has arrived), or -1
// when the connection is closed or failed.
long RecvSome(int fd, void* data, size_t size);
bool Connect(const std::string& address, uint16_t port, const Deadline& deadline, Fd* connection,
             std::string* error);
// Moves exactly `size` bytes; false on a closed connection, an error or the deadline.
bool SendAll(int fd, const void* data, size_t size, const Deadline& deadline);
bool RecvAll(int fd, void* data, size_t size, const Deadline& deadline);

void PrepareSocket(int fd);  // non-blocking, no Nagle delay on TCP, larger buffers

}  // namespace kvcl
}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_KVCL_SOCKET_H_
