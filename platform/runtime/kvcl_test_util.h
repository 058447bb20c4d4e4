// What the collective tests, their rank processes and the benchmark share: a rank's device,
// stream and buffers, deterministic inputs, an independent reference of every reduction, the
// hex form of an id for command lines, and a launcher of rank processes with bounded waits.
#ifndef PLATFORM_RUNTIME_KVCL_TEST_UTIL_H_
#define PLATFORM_RUNTIME_KVCL_TEST_UTIL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "corvane/corvane.h"
#include "corvane/kvcl.h"

namespace kvcl_test {

size_t TypeBytes(kvclDataType_t type);
const char* TypeName(kvclDataType_t type);
const char* OpName(kvclRedOp_t op);

// Input element i of `rank` (values that make float sums depend on their order).
std::vector<uint8_t> Input(kvclDataType_t type, int rank, uint64_t count, uint32_t seed = 0);

// The reduction of `inputs` (rank order) computed element by element, written independently of
// the library: floats accumulate in float32 in rank order, bfloat16 is rounded to the nearest
// even value by comparing neighbours, integers wrap.
std::vector<uint8_t> Reference(kvclDataType_t type, kvclRedOp_t op,
                               const std::vector<std::vector<uint8_t>>& inputs);

std::string ToHex(const kvclUniqueId& id);
bool FromHex(const std::string& text, kvclUniqueId* id);

// A rank's device, its stream and its buffers. Fails the process's test (or returns false in
// the rank processes) when the runtime refuses.
struct RankDevice {
  uint32_t device = 0;
  crvStreamHandle stream = nullptr;
  bool Open();  // acquires the next free device and makes a collective stream on it
  uint64_t Malloc(uint64_t bytes);
  bool Write(uint64_t address, const std::vector<uint8_t>& bytes);  // queued on the stream
  bool Read(uint64_t address, std::vector<uint8_t>* bytes);         // queued; caller syncs
};

// Rank processes: the program built beside the tests, started with `args`, the environment of
// this process plus `env` ("NAME=value").
class RankProcess {
 public:
  RankProcess(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
  ~RankProcess();  // kills the process if it still runs
  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // Waits at most `seconds`; returns the exit status, or -1 on a timeout (the process is then
  // killed) or a death by a signal.
  int Wait(double seconds);
  void Kill();

 private:
  int pid_ = -1;
};

std::string RankProcessPath();

}  // namespace kvcl_test

#endif  // PLATFORM_RUNTIME_KVCL_TEST_UTIL_H_
