// Worlds of several processes: this test process is rank 0 (or, where rank 0 is to die, the last
// rank), rank processes (kvcl_rank_process.cc) are the others. Every wait is bounded and
// children are killed when a test fails.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/corvane.h"
#include "corvane/kvcl.h"
#include "kvcl_test_util.h"
#include "kvusim/control.h"
#include "kvusim/kvcl_errors.h"

namespace {

using kvcl_test::Input;
using kvcl_test::RankDevice;
using kvcl_test::RankProcess;
using kvcl_test::Reference;

constexpr double kChildSeconds = 120;

void* Ptr(uint64_t address) { return reinterpret_cast<void*>(address); }

class KvclProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kvusim_reset_for_tests(), crvStatusSuccess);
    ASSERT_TRUE(dev_.Open());
  }
  void TearDown() override {
    if (comm_ != nullptr) kvclCommAbort(comm_);
    unsetenv("KVUSIM_KVCL_TIMEOUT_S");  // a test stopped by a failed assertion may leave it
    kvusim_reset_for_tests();
  }

  // Joins as rank 0 on another thread, so that rank processes can be started meanwhile.
  std::future<kvclResult_t> JoinAsync(const kvclUniqueId& id, int nranks) {
    return std::async(std::launch::async,
                      [this, id, nranks] { return kvclCommInitRank(&comm_, nranks, id, 0); });
  }

  kvclUniqueId NewId() {
    kvclUniqueId id{};
    EXPECT_EQ(kvclGetUniqueId(&id), kvclSuccess);
    return id;
  }

  RankDevice dev_;
  void* comm_ = nullptr;
};

// Rank 0's part of the rank processes' "allreduce" scenario.
void RunAllReduceScenario(void* comm, RankDevice& dev, int nranks) {
  for (kvclDataType_t type : {kvclFloat32, kvclBfloat16}) {
    for (uint64_t count : {1ull, 1000ull, (1ull << 22) + 3}) {
      SCOPED_TRACE(std::string(kvcl_test::TypeName(type)) + " x " + std::to_string(count));
      std::vector<std::vector<uint8_t>> inputs;
      for (int r = 0; r < nranks; ++r) inputs.push_back(Input(type, r, count));
      const uint64_t buffer = dev.Malloc(inputs[0].size());
      ASSERT_TRUE(dev.Write(buffer, inputs[0]));
      ASSERT_EQ(kvclAllReduce(Ptr(buffer), Ptr(buffer), count, type, kvclSum, comm, dev.stream),
                kvclSuccess);
      std::vector<uint8_t> out(inputs[0].size());
      ASSERT_TRUE(dev.Read(buffer, &out));
      ASSERT_EQ(crvStreamSynchronize(dev.stream), crvStatusSuccess);
      ASSERT_TRUE(out == Reference(type, kvclSum, inputs));
      crvDeviceFree(dev.device, buffer, 0);
    }
  }
  std::vector<uint8_t> mine(4099 * 4, 0x11);
  const uint64_t buffer = dev.Malloc(mine.size());
  ASSERT_TRUE(dev.Write(buffer, mine));
  ASSERT_EQ(kvclBcast(Ptr(buffer), 4099, kvclFloat32, nranks - 1, comm, dev.stream), kvclSuccess);
  ASSERT_EQ(crvStreamSynchronize(dev.stream), crvStatusSuccess);
}

TEST_F(KvclProcessTest, RanksInSeveralProcessesAllReduceAndBroadcast) {
  for (int nranks : {2, 3}) {
    SCOPED_TRACE(std::to_string(nranks) + " processes");
    const kvclUniqueId id = NewId();
    std::future<kvclResult_t> joined = JoinAsync(id, nranks);
    std::vector<std::unique_ptr<RankProcess>> children;
    for (int r = 1; r < nranks; ++r) {
      children.push_back(std::make_unique<RankProcess>(std::vector<std::string>{
          "allreduce", kvcl_test::ToHex(id), std::to_string(nranks), std::to_string(r)}));
      ASSERT_TRUE(children.back()->started());
    }
    ASSERT_EQ(joined.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_EQ(joined.get(), kvclSuccess);
    int count = 0;
    ASSERT_EQ(kvclCommCount(comm_, &count), kvclSuccess);
    EXPECT_EQ(count, nranks);
    RunAllReduceScenario(comm_, dev_, nranks);
    for (auto& child : children) EXPECT_EQ(child->Wait(kChildSeconds), 0);
    kvclCommDestroy(comm_);
    comm_ = nullptr;
  }
}

// Joining takes the secret, a free rank and the world's size; anything else is refused.
TEST_F(KvclProcessTest, RendezvousRefusesWrongSecretTakenRankAndOtherSize) {
  const kvclUniqueId id = NewId();
  std::future<kvclResult_t> joined = JoinAsync(id, 2);
  RankProcess first({"join", kvcl_test::ToHex(id), "2", "1"});
  ASSERT_EQ(joined.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(joined.get(), kvclSuccess);
  EXPECT_EQ(first.Wait(kChildSeconds), 0);

  kvclUniqueId wrong_secret = id;
  wrong_secret.internal[16] ^= 0x01;  // first byte of the secret
  struct Case {
    const char* what;
    kvclUniqueId id;
    const char* nranks;
    const char* rank;
  };
  const Case cases[] = {
      {"wrong secret", wrong_secret, "2", "1"},
      {"rank already taken", id, "2", "1"},
      {"other world size", id, "3", "2"},
  };
  for (const Case& c : cases) {
    RankProcess refused({"join", kvcl_test::ToHex(c.id), c.nranks, c.rank},
                        {"KVUSIM_KVCL_TIMEOUT_S=20"});
    EXPECT_EQ(refused.Wait(kChildSeconds), kvclInvalidUsage) << c.what;
  }
  // A damaged id is refused before anything is sent.
  kvclUniqueId damaged = id;
  damaged.internal[0] = 'X';
  void* comm = nullptr;
  EXPECT_EQ(kvclCommInitRank(&comm, 2, damaged, 1), kvclInvalidArgument);
  EXPECT_EQ(comm, nullptr);
}

// A peer that dies fails the collective on the survivors with kvclSystemError, well within the
// timeout; a peer that lives but never issues the collective, at the timeout. The short timeout
// is set once the world is joined: a rank process that starts slowly (a loaded machine, a
// sanitizer build) must not fail the join instead.
TEST_F(KvclProcessTest, LostOrSilentPeerFailsTheCollectiveWithinTheTimeout) {
  const double timeout_s = 3;
  for (bool kill_peer : {true, false}) {
    SCOPED_TRACE(kill_peer ? "killed peer" : "silent peer");
    const kvclUniqueId id = NewId();
    std::future<kvclResult_t> joined = JoinAsync(id, 2);
    RankProcess peer({"idle", kvcl_test::ToHex(id), "2", "1"});
    ASSERT_EQ(joined.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_EQ(joined.get(), kvclSuccess);
    setenv("KVUSIM_KVCL_TIMEOUT_S", "3", 1);
    if (kill_peer) peer.Kill();
    const uint64_t buffer = dev_.Malloc(1 << 20);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(kvclAllReduce(Ptr(buffer), Ptr(buffer), 1 << 18, kvclFloat32, kvclSum, comm_,
                            dev_.stream),
              kvclSuccess);
    EXPECT_EQ(crvStreamSynchronize(dev_.stream), crvStatusDeviceError);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    kvclResult_t async = kvclSuccess;
    ASSERT_EQ(kvclCommGetAsyncError(comm_, &async), kvclSuccess);
    EXPECT_EQ(async, kvclSystemError);
    if (kill_peer) {
      EXPECT_LT(seconds, timeout_s);
    } else {
      EXPECT_GE(seconds, timeout_s - 0.1);
      EXPECT_LT(seconds, timeout_s + 5);
    }
    // The failure sticks: the next collective fails at once.
    ASSERT_EQ(kvclBarrier(comm_, dev_.stream), kvclSuccess);
    EXPECT_EQ(crvStreamSynchronize(dev_.stream), crvStatusDeviceError);
    kvclCommAbort(comm_);
    comm_ = nullptr;
    unsetenv("KVUSIM_KVCL_TIMEOUT_S");
  }
}

// Different collectives at the same position fail on both processes with kvclInvalidUsage.
TEST_F(KvclProcessTest, MismatchFailsEveryProcess) {
  const kvclUniqueId id = NewId();
  std::future<kvclResult_t> joined = JoinAsync(id, 2);
  RankProcess peer({"gather", kvcl_test::ToHex(id), "2", "1"});
  ASSERT_EQ(joined.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(joined.get(), kvclSuccess);
  const uint64_t buffer = dev_.Malloc(16 * 4);
  ASSERT_EQ(kvclAllReduce(Ptr(buffer), Ptr(buffer), 16, kvclFloat32, kvclSum, comm_, dev_.stream),
            kvclSuccess);
  EXPECT_EQ(crvStreamSynchronize(dev_.stream), crvStatusDeviceError);
  kvclResult_t async = kvclSuccess;
  ASSERT_EQ(kvclCommGetAsyncError(comm_, &async), kvclSuccess);
  EXPECT_EQ(async, kvclInvalidUsage);
  EXPECT_EQ(peer.Wait(kChildSeconds), kvclInvalidUsage);
}

// Ports of the rendezvous and the ranks' listeners on another address than the default one:
// the id carries that address, 127.0.0.1 reaches nothing, and the world works across processes.
// Linux routes all of 127.0.0.0/8 to the loopback interface, so every machine has 127.0.0.2.
TEST_F(KvclProcessTest, BindsAndAdvertisesAnotherAddress) {
  const std::string address = "127.0.0.2";
  setenv("KVUSIM_KVCL_BIND", address.c_str(), 1);
  const kvclUniqueId id = NewId();
  unsetenv("KVUSIM_KVCL_BIND");
  // The address travels at the end of the id, after 40 fixed bytes.
  ASSERT_GT(id.length, 40u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(id.internal + 40)), address);
  uint16_t port = 0;
  memcpy(&port, id.internal + 10, 2);
  {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_port = htons(port);
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&loopback), sizeof(loopback)), 0)
        << "the rendezvous answers on the default address";
    close(fd);
  }
  setenv("KVUSIM_KVCL_BIND", address.c_str(), 1);
  std::future<kvclResult_t> joined = JoinAsync(id, 2);
  RankProcess peer({"allreduce", kvcl_test::ToHex(id), "2", "1"},
                   {"KVUSIM_KVCL_BIND=" + address});
  const bool ready = joined.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  unsetenv("KVUSIM_KVCL_BIND");
  ASSERT_TRUE(ready);
  ASSERT_EQ(joined.get(), kvclSuccess);
  RunAllReduceScenario(comm_, dev_, 2);
  EXPECT_EQ(peer.Wait(kChildSeconds), 0);
}

// An address no interface of this machine holds (TEST-NET-1, reserved for documentation) cannot
// be listened on: no id is made.
TEST_F(KvclProcessTest, AnAddressOfNoInterfaceIsRefused) {
  setenv("KVUSIM_KVCL_BIND", "192.0.2.1", 1);
  kvclUniqueId id{};
  const kvclResult_t result = kvclGetUniqueId(&id);
  unsetenv("KVUSIM_KVCL_BIND");
  EXPECT_EQ(result, kvclSystemError);
}

int ThreadCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

int ConnectTo(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_port = htons(port);
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&loopback), sizeof(loopback)), 0);
  return fd;
}

// The peer closed `fd` within `seconds` (an end of file or a reset).
bool ClosedWithin(int fd, int seconds) {
  pollfd p{fd, POLLIN, 0};
  char byte;
  return poll(&p, 1, seconds * 1000) == 1 && recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// Strays at the rendezvous cost it no thread: silent ones wait in its one loop, garbage is
// refused at once, and a world still forms beside them.
TEST_F(KvclProcessTest, RendezvousServesStraysFromItsOneThread) {
  const kvclUniqueId id = NewId();
  uint16_t port = 0;
  memcpy(&port, id.internal + 10, 2);
  const int threads = ThreadCount();
  std::vector<int> strays;
  for (int i = 0; i < 200; ++i) strays.push_back(ConnectTo(port));
  const int garbage = ConnectTo(port);
  const char text[] = "not a rank, not a hello, not anything at all";
  ASSERT_EQ(send(garbage, text, sizeof(text), MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(text)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(ThreadCount(), threads + 1);
  EXPECT_TRUE(ClosedWithin(garbage, 2));
  std::future<kvclResult_t> joined = JoinAsync(id, 2);
  RankProcess peer({"join", kvcl_test::ToHex(id), "2", "1"});
  ASSERT_EQ(joined.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_EQ(joined.get(), kvclSuccess);
  EXPECT_EQ(peer.Wait(kChildSeconds), 0);
  close(garbage);
  for (int fd : strays) close(fd);
}

struct TcpSocket {
  unsigned local_port;
  unsigned remote_port;
  unsigned state;  // 1 established, 10 listening
};

// The IPv4 TCP sockets process `pid` holds (read from its descriptors and its network
// namespace's table).
std::vector<TcpSocket> TcpSocketsOf(int pid) {
  std::set<unsigned long> inodes;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = opendir(fds.c_str())) {
    while (dirent* entry = readdir(dir)) {
      char target[64] = {};
      const std::string link = fds + "/" + entry->d_name;
      unsigned long inode = 0;
      if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 &&
          sscanf(target, "socket:[%lu]", &inode) == 1) {
        inodes.insert(inode);
      }
    }
    closedir(dir);
  }
  std::vector<TcpSocket> sockets;
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    TcpSocket socket{};
    unsigned long inode = 0;
    if (sscanf(line.c_str(), "%*d: %*x:%x %*x:%x %x %*x:%*x %*x:%*x %*x %*u %*u %lu",
               &socket.local_port, &socket.remote_port, &socket.state, &inode) == 4 &&
        inodes.count(inode) != 0) {
      sockets.push_back(socket);
    }
  }
  return sockets;
}

// True once process `pid` holds an established TCP connection to `port` on this host.
bool HoldsConnectionTo(int pid, uint16_t port) {
  for (const TcpSocket& socket : TcpSocketsOf(pid)) {
    if (socket.remote_port == port && socket.state == 1) return true;
  }
  return false;
}

// True once process `pid` holds an established TCP connection to a port that process `other`
// listens on.
bool ConnectedToAListenerOf(int pid, int other) {
  for (const TcpSocket& listener : TcpSocketsOf(other)) {
    if (listener.state == 10 && HoldsConnectionTo(pid, listener.local_port)) return true;
  }
  return false;
}

// Waits at most `seconds` for `condition`.
template <typename Condition>
bool Within(int seconds, Condition condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A world that cannot form fails on every rank within moments of the rank that failed, whatever
// that rank had reached, and names the cause; the timeout is a minute away. This process is
// rank 0 and reads the cause of its own failed join; rank 1 is a rank process.
TEST_F(KvclProcessTest, AWorldThatCannotFormFailsEveryRankAtOnceWithTheCause) {
  struct Case {
    const char* what;
    int nranks;
    std::string peer_env;   // for rank 1
    bool kill_peer;         // once rank 1 has joined, its process dies
    std::string cause;      // what rank 0 is told: the start of it, when `prefix`
    bool prefix;
  };
  const Case cases[] = {
      {"rank 1 cannot listen: it tells the rendezvous, which tells rank 0", 2,
       "KVUSIM_KVCL_BIND=192.0.2.1", false,
       "the world cannot form: rank 1 failed to join: cannot listen on 192.0.2.1: Cannot assign "
       "requested address",
       false},
      // Nothing listens on 127.0.0.3: rank 0 cannot connect, and rank 1, which waits for that
      // connection, learns from the rendezvous that rank 0 gave up.
      {"rank 1 names an address where it does not listen", 2, "KVUSIM_KVCL_ADVERTISE=127.0.0.3",
       false, "cannot connect to 127.0.0.3:", true},
      // Its closed connection is all the rendezvous hears of a killed rank.
      {"rank 1 dies while it waits for rank 2", 3, "", true,
       "the world cannot form: rank 1 left the rendezvous before every rank joined (its process "
       "died or closed the connection); rank 2 did not join",
       false},
  };
  setenv("KVUSIM_KVCL_TIMEOUT_S", "60", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const kvclUniqueId id = NewId();
    auto start = std::chrono::steady_clock::now();
    const std::string hex = kvcl_test::ToHex(id);
    const std::string nranks = std::to_string(c.nranks);
    std::future<std::pair<kvclResult_t, std::string>> joined =
        std::async(std::launch::async, [this, id, n = c.nranks] {
          const kvclResult_t result = kvclCommInitRank(&comm_, n, id, 0);
          return std::make_pair(result, std::string(kvusim_kvcl_last_error()));
        });
    RankProcess peer({"join", hex, nranks, "1"}, {c.peer_env, "KVUSIM_KVCL_TIMEOUT_S=60"});
    ASSERT_TRUE(peer.started());
    if (c.kill_peer) {
      uint16_t port = 0;
      memcpy(&port, id.internal + 10, 2);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!HoldsConnectionTo(peer.pid(), port) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_TRUE(HoldsConnectionTo(peer.pid(), port)) << "rank 1 never reached the rendezvous";
      // Connected, it proves the secret and joins within a few round trips.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      peer.Kill();
      start = std::chrono::steady_clock::now();
    }
    ASSERT_EQ(joined.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    const auto [result, cause] = joined.get();
    EXPECT_EQ(result, kvclSystemError);
    if (c.prefix) {
      EXPECT_EQ(cause.substr(0, c.cause.size()), c.cause) << cause;
    } else {
      EXPECT_EQ(cause, c.cause);
    }
    if (c.kill_peer) {
      // The failed world stays failed: the rank that comes late is told the same cause at once.
      RankProcess late({"join", hex, nranks, "2"}, {"KVUSIM_KVCL_TIMEOUT_S=60"});
      EXPECT_EQ(late.Wait(15), kvclSystemError);
    } else {
      EXPECT_EQ(peer.Wait(15), kvclSystemError);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 15);
  }
  // A world whose other ranks never come: the first wait that ends fails it, and the cause names
  // who is missing.
  setenv("KVUSIM_KVCL_TIMEOUT_S", "2", 1);
  void* comm = nullptr;
  EXPECT_EQ(kvclCommInitRank(&comm, 3, NewId(), 1), kvclSystemError);
  EXPECT_STREQ(kvusim_kvcl_last_error(),
               "the world cannot form: not every rank joined within KVUSIM_KVCL_TIMEOUT_S; ranks "
               "0, 2 did not join");
  unsetenv("KVUSIM_KVCL_TIMEOUT_S");
}

// A rank that dies once the table has arrived but before it connected to its peers fails the
// world on every rank within moments, whether or not its process served the rendezvous; the
// timeout is a minute away. Rank 0 (a rank process) is caught connecting to rank 1, which is
// stopped and cannot answer; this process is rank 2 and waits for both.
TEST_F(KvclProcessTest, ARankThatDiesBeforeConnectingFailsTheWorldAtOnce) {
  struct Case {
    const char* what;
    bool rank0_serves;  // rank 0's process made the id, so the rendezvous dies with it
    std::string cause;  // what rank 2 is told
  };
  const Case cases[] = {
      {"the rendezvous is this process's", false,
       "the world cannot form: rank 0 left before it connected to its peers (its process died or "
       "closed the connection to the rendezvous)"},
      {"rank 0's process serves the rendezvous", true,
       "the world cannot form: rank 0 left before it connected to rank 2 (its process, which "
       "served the rendezvous, is gone)"},
  };
  setenv("KVUSIM_KVCL_TIMEOUT_S", "60", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvclUniqueId id{};
    std::unique_ptr<RankProcess> rank0;
    if (c.rank0_serves) {
      const std::string path = "rank0_id.hex";  // in this test's own directory
      rank0 = std::make_unique<RankProcess>(std::vector<std::string>{"host", path, "3", "0"});
      ASSERT_TRUE(Within(60, [&] { return access(path.c_str(), F_OK) == 0; }))
          << "rank 0 made no id";
      std::ifstream file(path);
      std::string hex;
      file >> hex;
      ASSERT_TRUE(kvcl_test::FromHex(hex, &id));
    } else {
      id = NewId();
      rank0 = std::make_unique<RankProcess>(
          std::vector<std::string>{"join", kvcl_test::ToHex(id), "3", "0"});
    }
    ASSERT_TRUE(rank0->started());
    RankProcess rank1({"join", kvcl_test::ToHex(id), "3", "1"});
    ASSERT_TRUE(rank1.started());
    uint16_t port = 0;
    memcpy(&port, id.internal + 10, 2);
    ASSERT_TRUE(Within(60, [&] {
      return HoldsConnectionTo(rank0->pid(), port) && HoldsConnectionTo(rank1.pid(), port);
    })) << "ranks 0 and 1 never reached the rendezvous";
    // Connected, each proves the secret and joins within a few round trips.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(kill(rank1.pid(), SIGSTOP), 0);
    std::future<std::pair<kvclResult_t, std::string>> joined =
        std::async(std::launch::async, [this, id] {
          const kvclResult_t result = kvclCommInitRank(&comm_, 3, id, 2);
          return std::make_pair(result, std::string(kvusim_kvcl_last_error()));
        });
    // Rank 0 connects to rank 1 first and waits there for an answer that does not come.
    ASSERT_TRUE(Within(60, [&] { return ConnectedToAListenerOf(rank0->pid(), rank1.pid()); }))
        << "rank 0 never had the table";
    rank0->Kill();
    const auto start = std::chrono::steady_clock::now();
    const bool failed = joined.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
    kill(rank1.pid(), SIGCONT);
    ASSERT_TRUE(failed) << "rank 2 still waits";
    const auto [result, cause] = joined.get();
    EXPECT_EQ(result, kvclSystemError);
    EXPECT_EQ(cause, c.cause);
    EXPECT_EQ(rank1.Wait(15), kvclSystemError);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 15);
  }
  unsetenv("KVUSIM_KVCL_TIMEOUT_S");
}

}  // namespace
