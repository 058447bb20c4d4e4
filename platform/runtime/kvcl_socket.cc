/*
 * Gives blocking-style connect, send and receive calls over nonblocking TCP sockets, with waits
 * bounded by a Deadline. Listen and Connect resolve a name and take the first address that works.
 * The transfer loops try the system call first and poll only when it would block, which relies on
 * the descriptor being nonblocking. TryAccept and RecvSome never wait, so a poll loop can call
 * them. Timeouts and local addresses come from environment variables, read anew at each call.
 */
#include "kvcl_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log.h"

namespace kvusim {
namespace kvcl {
namespace {

constexpr double kDefaultTimeoutS = 60;
constexpr double kHandshakeS = 5;
constexpr const char* kDefaultBind = "127.0.0.1";

// Frees the resolved list on every return path of Listen and Connect; head stays null when nothing
// was resolved.
struct AddrInfoList {
  addrinfo* head = nullptr;
  ~AddrInfoList() {
    if (head != nullptr) freeaddrinfo(head);
  }
};

// Returns getaddrinfo's own code, 0 on success, which needs gai_strerror rather than strerror.
// AF_UNSPEC can yield both IPv4 and IPv6 entries, so callers walk the list.
int Resolve(const std::string& address, uint16_t port, bool passive, AddrInfoList* list) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  const std::string service = std::to_string(port);
  return getaddrinfo(address.c_str(), service.c_str(), &hints, &list->head);
}

// Waits until `fd` is ready for `events`; false on the deadline or a poll error.
bool WaitReady(int fd, short events, const Deadline& deadline) {
  // A poll that times out or is interrupted loops back to the deadline check. An error or hangup
  // on the socket also counts as ready; the caller's next socket call then reports it.
  for (;;) {
    if (deadline.Passed()) return false;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, deadline.PollMs());
    if (n < 0 && errno != EINTR) return false;
    if (n > 0) return true;
  }
}

}  // namespace

Deadline Deadline::After(double seconds) {
  Deadline d;
  d.at_ = std::chrono::steady_clock::now() +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(seconds));
  return d;
}

Deadline Deadline::FromTimeout() { return After(TimeoutSeconds()); }

// A shorter configured timeout wins: a setting of 2 gives 2 seconds, the default 60 gives 5.
Deadline HandshakeDeadline() { return Deadline::After(std::min(kHandshakeS, TimeoutSeconds())); }

int Deadline::PollMs() const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        at_ - std::chrono::steady_clock::now())
                        .count();
  // The cast drops fractions, so 0.4 ms left becomes 0; adding 1 makes poll sleep instead of
  // spinning. The floor of 0 matters because a negative timeout makes poll wait forever. The 60000
  // cap keeps the value within int, and WaitReady simply polls again for longer deadlines.
  return static_cast<int>(std::max<long long>(0, std::min<long long>(left + 1, 60000)));
}

double TimeoutSeconds() {
  const char* text = getenv("KVUSIM_KVCL_TIMEOUT_S");
  if (text == nullptr || *text == '\0') return kDefaultTimeoutS;
  char* end = nullptr;
  const double value = strtod(text, &end);
  // Trailing text is refused, so "2.5s" falls back to 60. Writing !(value > 0) also catches NaN,
  // and the one-year limit excludes infinity and keeps the clock arithmetic in Deadline::After
  // within range.
  if (end == text || *end != '\0' || !(value > 0) || value > 86400 * 365) {
    LogWarning("KVUSIM_KVCL_TIMEOUT_S=%s is not a positive number of seconds; using %g", text,
               kDefaultTimeoutS);
    return kDefaultTimeoutS;
  }
  return value;
}

std::string BindAddress() {
  const char* text = getenv("KVUSIM_KVCL_BIND");
  return text != nullptr && *text != '\0' ? text : kDefaultBind;
}

std::string AdvertiseAddress() {
  const char* text = getenv("KVUSIM_KVCL_ADVERTISE");
  return text != nullptr && *text != '\0' ? text : BindAddress();
}

void Fd::Reset() {
  if (fd_ >= 0) close(fd_);
  // Clearing the descriptor makes a second Reset a no-op, so a number since reused elsewhere is
  // not closed.
  fd_ = -1;
}

void PrepareSocket(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  // The deadlines depend on this flag: on a blocking socket, recv or send could sleep past them.
  // Accepted sockets get it only here, as accept4 is asked for close-on-exec alone.
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));  // fails harmlessly on AF_UNIX
  int buffer = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
}

bool Listen(const std::string& address, Fd* listener, uint16_t* port, std::string* error) {
  AddrInfoList list;
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  const int rc = Resolve(address, 0, /*passive=*/true, &list);
  if (rc != 0) {
    *error = "cannot resolve " + address + ": " + gai_strerror(rc);
    return false;
  }
  for (addrinfo* a = list.head; a != nullptr; a = a->ai_next) {
    Fd fd(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd.valid()) continue;
    if (bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0 || listen(fd.get(), 128) != 0) {
      *error = "cannot listen on " + address + ": " + strerror(errno);
      // The message is kept while later addresses are tried, so error may hold text even when
      // Listen returns true; only the return value tells success.
      continue;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof(bound);
    if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) continue;
    *port = ntohs(bound.ss_family == AF_INET6
                      ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    *listener = std::move(fd);
    return true;
  }
  if (error->empty()) *error = "cannot listen on " + address;
  return false;
}

// Returns 0 with a connection, EAGAIN when none is queued, or another errno such as EMFILE, so the
// caller can tell an empty queue from a lack of descriptors.
int TryAccept(int listener, Fd* connection) {
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      *connection = Fd(fd);
      PrepareSocket(fd);
      return 0;
    }
    // A connection that was reset while queued is simply gone.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return errno == EWOULDBLOCK ? EAGAIN : errno;
  }
}

// Differs from recv: 0 means nothing to read yet, and -1 means the peer closed or the socket
// failed. The size must not be zero, since recv's 0 would then be taken for a close.
long RecvSome(int fd, void* data, size_t size) {
  for (;;) {
    const ssize_t n = recv(fd, data, size, 0);
    if (n > 0) return static_cast<long>(n);
    if (n == 0) return -1;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

bool Connect(const std::string& address, uint16_t port, const Deadline& deadline, Fd* connection,
             std::string* error) {
  AddrInfoList list;
  const int rc = Resolve(address, port, /*passive=*/false, &list);
  if (rc != 0) {
    *error = "cannot resolve " + address + ": " + gai_strerror(rc);
    return false;
  }
  for (addrinfo* a = list.head; a != nullptr; a = a->ai_next) {
    Fd fd(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd.valid()) continue;
    if (connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        *error = "cannot connect to " + address + ":" + std::to_string(port) + ": " +
                 strerror(errno);
        continue;
      }
      // One deadline covers all candidate addresses, so running out ends the call, whereas a
      // refused connection moves on to the next.
      if (!WaitReady(fd.get(), POLLOUT, deadline)) {
        *error = "timed out connecting to " + address + ":" + std::to_string(port);
        return false;
      }
      // Writability only says that the attempt has finished; SO_ERROR tells whether it succeeded.
      int so_error = 0;
      socklen_t length = sizeof(so_error);
      getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &length);
      if (so_error != 0) {
        *error = "cannot connect to " + address + ":" + std::to_string(port) + ": " +
                 strerror(so_error);
        continue;
      }
    }
    PrepareSocket(fd.get());
    *connection = std::move(fd);
    return true;
  }
  return false;
}

// On false, part of the data may already be sent, so the stream cannot be resumed at a message
// boundary. The deadline is consulted only when the send buffer is full.
bool SendAll(int fd, const void* data, size_t size, const Deadline& deadline) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // could end the process.
    const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitReady(fd, POLLOUT, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Succeeds only with exactly size bytes: if 10 are wanted and 4 arrive before the peer closes, it
// returns false with those 4 already in data. A size of 0 succeeds without touching the socket.
bool RecvAll(int fd, void* data, size_t size, const Deadline& deadline) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = recv(fd, p, size, 0);
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return false;  // the peer closed the connection
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitReady(fd, POLLIN, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace kvcl
}  // namespace kvusim
