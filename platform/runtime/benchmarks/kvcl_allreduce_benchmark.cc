// Two-process float32 all-reduce from 4 bytes to 256 MiB, against what the same two processes
// get from a plain loopback TCP connection and from memcpy, measured in the same run:
//   <build>/bin/kvcl_allreduce_benchmark [--max-mib N]
// It starts its own second rank (this program with --peer). Bus bandwidth of an all-reduce of
// S bytes on n ranks taking t seconds is S * 2(n-1)/n / t, the bytes each rank's link carries.
// Ratios: bus bandwidth over the best TCP bandwidth of any size, and the 4-byte all-reduce time
// over a 4-byte TCP round trip.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corvane/corvane.h"
#include "corvane/kvcl.h"
#include "kvcl_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

[[noreturn]] void Die(const char* what) {
  fprintf(stderr, "kvcl_allreduce_benchmark: %s\n", what);
  exit(1);
}

void SendAll(int fd, const void* data, size_t size) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) Die("tcp send failed");
    p += n;
    size -= static_cast<size_t>(n);
  }
}

void RecvAll(int fd, void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = recv(fd, p, size, 0);
    if (n <= 0) Die("tcp recv failed");
    p += n;
    size -= static_cast<size_t>(n);
  }
}

void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

std::vector<uint64_t> Sizes(uint64_t max_bytes) {
  std::vector<uint64_t> sizes;
  for (uint64_t s = 4; s <= max_bytes; s *= 4) sizes.push_back(s);
  if (sizes.back() != max_bytes) sizes.push_back(max_bytes);
  return sizes;
}

int Iterations(uint64_t bytes) {
  return static_cast<int>(std::max<uint64_t>(3, std::min<uint64_t>(200, (256ull << 20) / bytes)));
}

struct Rank {
  int rank = 0;
  int tcp = -1;
  void* comm = nullptr;
  kvcl_test::RankDevice dev;
  uint64_t buffer = 0;
};

// Leader: sends `bytes`, peer acknowledges with one byte. Returns seconds per transfer.
double TcpTransfer(Rank& r, std::vector<char>& host, uint64_t bytes, int iterations) {
  char ack = 0;
  const auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) {
    if (r.rank == 0) {
      SendAll(r.tcp, host.data(), bytes);
      RecvAll(r.tcp, &ack, 1);
    } else {
      RecvAll(r.tcp, host.data(), bytes);
      SendAll(r.tcp, &ack, 1);
    }
  }
  return Seconds(start) / iterations;
}

double AllReduce(Rank& r, uint64_t bytes, int iterations) {
  const uint64_t count = bytes / 4;
  void* buffer = reinterpret_cast<void*>(r.buffer);
  // One untimed round so that both ranks start together.
  if (kvclAllReduce(buffer, buffer, count, kvclFloat32, kvclSum, r.comm, r.dev.stream) !=
          kvclSuccess ||
      crvStreamSynchronize(r.dev.stream) != crvStatusSuccess) {
    Die("all-reduce failed");
  }
  const auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) {
    if (kvclAllReduce(buffer, buffer, count, kvclFloat32, kvclSum, r.comm, r.dev.stream) !=
        kvclSuccess) {
      Die("all-reduce refused");
    }
  }
  if (crvStreamSynchronize(r.dev.stream) != crvStatusSuccess) Die("all-reduce failed");
  return Seconds(start) / iterations;
}

double Memcpy(std::vector<char>& a, std::vector<char>& b, uint64_t bytes, int iterations) {
  const auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) {
    memcpy(i % 2 == 0 ? b.data() : a.data(), i % 2 == 0 ? a.data() : b.data(), bytes);
  }
  const double t = Seconds(start) / iterations;
  if (a[bytes / 2] == 17) fprintf(stderr, " ");  // keeps the copies
  return t;
}

int Run(Rank& r, uint64_t max_bytes) {
  std::vector<char> host(max_bytes, 1), other(max_bytes, 2);
  r.buffer = r.dev.Malloc(max_bytes);
  if (r.buffer == 0) Die("no device memory");
  std::vector<uint8_t> zeros(max_bytes, 0);
  r.dev.Write(r.buffer, zeros);
  crvStreamSynchronize(r.dev.stream);

  // Round trips of 4 bytes: TCP ping-pong and the 4-byte all-reduce.
  const int rounds = 2000;
  char word[4] = {};
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (r.rank == 0) {
      SendAll(r.tcp, word, 4);
      RecvAll(r.tcp, word, 4);
    } else {
      RecvAll(r.tcp, word, 4);
      SendAll(r.tcp, word, 4);
    }
  }
  const double tcp_rtt = Seconds(start) / rounds;
  const double allreduce_4 = AllReduce(r, 4, rounds);

  struct Row {
    uint64_t bytes;
    double allreduce_s, tcp_s, memcpy_s;
  };
  std::vector<Row> rows;
  for (uint64_t bytes : Sizes(max_bytes)) {
    const int iterations = Iterations(bytes);
    Row row{bytes, 0, 0, 0};
    row.tcp_s = TcpTransfer(r, host, bytes, iterations);
    row.allreduce_s = AllReduce(r, bytes, iterations);
    row.memcpy_s = Memcpy(host, other, bytes, iterations);
    rows.push_back(row);
  }
  if (r.rank != 0) return 0;

  double tcp_peak = 0;
  for (const Row& row : rows) tcp_peak = std::max(tcp_peak, row.bytes / row.tcp_s);
  printf("float32 all-reduce, 2 processes; TCP and memcpy by the same processes in this run\n");
  printf("%12s %12s %12s %12s %12s %10s\n", "bytes", "allreduce_us", "busbw_GB/s", "tcp_GB/s",
         "memcpy_GB/s", "bus/tcp_pk");
  for (const Row& row : rows) {
    const double busbw = row.bytes / row.allreduce_s;  // 2(n-1)/n = 1 for n = 2
    printf("%12llu %12.1f %12.3f %12.3f %12.3f %10.2f\n",
           static_cast<unsigned long long>(row.bytes), row.allreduce_s * 1e6, busbw / 1e9,
           row.bytes / row.tcp_s / 1e9, row.bytes / row.memcpy_s / 1e9, busbw / tcp_peak);
  }
  printf("tcp peak %.3f GB/s; 4-byte all-reduce %.1f us, tcp round trip %.1f us, ratio %.2f\n",
         tcp_peak / 1e9, allreduce_4 * 1e6, tcp_rtt * 1e6, allreduce_4 / tcp_rtt);
  double worst_large = 1e9;
  for (const Row& row : rows) {
    if (row.bytes >= (16u << 20)) worst_large = std::min(worst_large, row.bytes / row.allreduce_s / tcp_peak);
  }
  if (worst_large < 1e9) printf("lowest bus/tcp_peak from 16 MiB: %.2f\n", worst_large);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Rank r;
  uint64_t max_mib = 256;
  std::string id_hex;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--max-mib" && i + 1 < argc) max_mib = strtoull(argv[++i], nullptr, 10);
    if (arg == "--peer" && i + 2 < argc) {
      r.rank = 1;
      id_hex = argv[++i];
      port = atoi(argv[++i]);
    }
  }
  const uint64_t max_bytes = std::max<uint64_t>(4, max_mib << 20);
  if (!r.dev.Open()) Die("no device");
  kvclUniqueId id{};
  kvcl_test::RankProcess* peer = nullptr;
  int listener = -1;
  if (r.rank == 0) {
    if (kvclGetUniqueId(&id) != kvclSuccess) Die("kvclGetUniqueId failed");
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      Die("tcp listen failed");
    }
    peer = new kvcl_test::RankProcess({"--peer", kvcl_test::ToHex(id),
                                       std::to_string(ntohs(addr.sin_port)), "--max-mib",
                                       std::to_string(max_mib)});
    if (!peer->started()) Die("cannot start the peer");
    r.tcp = accept(listener, nullptr, nullptr);
  } else {
    if (!kvcl_test::FromHex(id_hex, &id)) Die("bad id");
    r.tcp = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(r.tcp, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      Die("tcp connect failed");
    }
  }
  if (r.tcp < 0) Die("no tcp connection");
  NoDelay(r.tcp);
  if (kvclCommInitRank(&r.comm, 2, id, r.rank) != kvclSuccess) Die("kvclCommInitRank failed");
  const int result = Run(r, max_bytes);
  kvclCommDestroy(r.comm);
  close(r.tcp);
  if (peer != nullptr) {
    if (peer->Wait(60) != 0) Die("the peer failed");
    delete peer;
    close(listener);
  }
  return result;
}
