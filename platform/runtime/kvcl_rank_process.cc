// One rank of a multi-process collective test: kvcl_rank_process <scenario> <hex id> <nranks>
// <rank>. The exit status is the test's verdict: 0 when the scenario saw what it expects, the
// kvclResult_t of a refused call, or 100 + a step number when data came out wrong.
//   join       joins and leaves
//   host       makes the id (so that this process serves the rendezvous) and writes its hex form
//              to the file named in place of the id, then joins and leaves
//   allreduce  float32 and bfloat16 sums of several sizes, then a bit-exact broadcast, each
//              checked against the reference; rank inputs come from kvcl_test::Input
//   gather     an all-gather where the other ranks run an all-reduce: exits with the async error
//   idle       joins and sleeps (a peer that never issues the collective)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane/corvane.h"
#include "corvane/kvcl.h"
#include "kvcl_test_util.h"

namespace {

using kvcl_test::Input;
using kvcl_test::RankDevice;
using kvcl_test::Reference;

const uint64_t kCounts[] = {1, 1000, (1u << 22) + 3};

int AllReduceScenario(void* comm, RankDevice& dev, int nranks, int rank) {
  int step = 0;
  for (kvclDataType_t type : {kvclFloat32, kvclBfloat16}) {
    for (uint64_t count : kCounts) {
      ++step;
      std::vector<std::vector<uint8_t>> inputs;
      for (int r = 0; r < nranks; ++r) inputs.push_back(Input(type, r, count));
      const uint64_t bytes = inputs[0].size();
      const uint64_t buffer = dev.Malloc(bytes);
      std::vector<uint8_t> out(bytes);
      if (buffer == 0 || !dev.Write(buffer, inputs[rank])) return 100 + step;
      const kvclResult_t issued =
          kvclAllReduce(reinterpret_cast<void*>(buffer), reinterpret_cast<void*>(buffer), count,
                        type, kvclSum, comm, dev.stream);
      if (issued != kvclSuccess) return issued;
      if (!dev.Read(buffer, &out) || crvStreamSynchronize(dev.stream) != crvStatusSuccess) {
        return 100 + step;
      }
      if (out != Reference(type, kvclSum, inputs)) return 100 + step;
      crvDeviceFree(dev.device, buffer, 0);
    }
  }
  // Broadcast moves bits: NaN payloads and negative zeros arrive unchanged.
  ++step;
  std::vector<uint32_t> words(4099);
  for (size_t i = 0; i < words.size(); ++i) words[i] = 0x7FC00000u | static_cast<uint32_t>(i * 31);
  words[7] = 0x80000000u;
  std::vector<uint8_t> root_bytes(words.size() * 4);
  memcpy(root_bytes.data(), words.data(), root_bytes.size());
  const uint64_t buffer = dev.Malloc(root_bytes.size());
  std::vector<uint8_t> mine = rank == nranks - 1 ? root_bytes
                                                 : std::vector<uint8_t>(root_bytes.size(), 0x55);
  if (buffer == 0 || !dev.Write(buffer, mine)) return 100 + step;
  const kvclResult_t issued = kvclBcast(reinterpret_cast<void*>(buffer), words.size(),
                                        kvclFloat32, nranks - 1, comm, dev.stream);
  if (issued != kvclSuccess) return issued;
  std::vector<uint8_t> out(root_bytes.size());
  if (!dev.Read(buffer, &out) || crvStreamSynchronize(dev.stream) != crvStatusSuccess) {
    return 100 + step;
  }
  return out == root_bytes ? 0 : 100 + step;
}

int GatherScenario(void* comm, RankDevice& dev, int nranks) {
  const uint64_t count = 16;
  const uint64_t send = dev.Malloc(count * 4);
  const uint64_t recv = dev.Malloc(count * 4 * nranks);
  const kvclResult_t issued =
      kvclAllGather(reinterpret_cast<void*>(send), reinterpret_cast<void*>(recv), count,
                    kvclFloat32, comm, dev.stream);
  if (issued != kvclSuccess) return issued;
  crvStreamSynchronize(dev.stream);
  kvclResult_t async = kvclSuccess;
  kvclCommGetAsyncError(comm, &async);
  return async;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s <scenario> <hex id> <nranks> <rank>\n", argv[0]);
    return 2;
  }
  const std::string scenario = argv[1];
  kvclUniqueId id;
  if (scenario == "host") {
    const kvclResult_t made = kvclGetUniqueId(&id);
    if (made != kvclSuccess) return made;
    // Whole or not at all: the test reads the file as soon as it exists.
    const std::string path = argv[2];
    std::ofstream(path + ".part") << kvcl_test::ToHex(id);
    if (rename((path + ".part").c_str(), path.c_str()) != 0) return 3;
  } else if (!kvcl_test::FromHex(argv[2], &id)) {
    return 3;
  }
  const int nranks = atoi(argv[3]);
  const int rank = atoi(argv[4]);
  RankDevice dev;
  if (!dev.Open()) return 4;
  void* comm = nullptr;
  const kvclResult_t joined = kvclCommInitRank(&comm, nranks, id, rank);
  if (joined != kvclSuccess) return joined;
  int verdict = 0;
  if (scenario == "allreduce") {
    verdict = AllReduceScenario(comm, dev, nranks, rank);
  } else if (scenario == "gather") {
    verdict = GatherScenario(comm, dev, nranks);
  } else if (scenario == "idle") {
    std::this_thread::sleep_for(std::chrono::seconds(120));
  } else if (scenario != "join" && scenario != "host") {
    verdict = 5;
  }
  fflush(stdout);
  // Leave without draining: a failed world has nothing left to drain.
  kvclCommAbort(comm);
  return verdict;
}
