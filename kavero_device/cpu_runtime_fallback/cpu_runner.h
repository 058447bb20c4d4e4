// CpuRunner: the runner that runs its cluster on the host through a CPUExecutor. Made by
// CreateCpuRunner (cpu_runner_factory.h) for a cluster promoted to the host, for every cluster
// when the fallback is forced, for the CPU-backend launch op and for a single device kernel
// that cannot run on the device.
//
// A run holds, exclusively and for its whole length, the mutex of every device variable that it
// shadows, taken in ascending address order (the order every device launch takes them in) and
// released in descending order, so no device update made meanwhile is lost when the shadows
// are copied back.
//
// Thread-safety: runs of one runner may overlap when their variables differ; runs that share
// a variable are serialised by its mutex.
#ifndef KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_CPU_RUNNER_H_
#define KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_CPU_RUNNER_H_

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kavero_device/cpu_runtime_fallback/cgraph.h"
#include "kavero_device/cpu_runtime_fallback/cpu_executor.h"
#include "tensorflow/core/framework/resource_var.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/platform/mutex.h"
#include "tensorflow/core/platform/refcount.h"

namespace tensorflow_kvu {
namespace fallback {

// The exclusive locks of a set of variables, each mutex once, acquired in ascending and
// released in descending address order.
class VariableLocks {
 public:
  explicit VariableLocks(std::vector<tensorflow::core::RefCountPtr<tensorflow::Var>>&& vars);
  ~VariableLocks();
  VariableLocks(const VariableLocks&) = delete;
  VariableLocks& operator=(const VariableLocks&) = delete;

  size_t size() const { return mutexes_.size(); }

 private:
  std::vector<tensorflow::core::RefCountPtr<tensorflow::Var>> vars_;
  std::set<tensorflow::mutex*> mutexes_;
};

class CpuRunner : public Runner {
 public:
  // `name` labels the failures of a run.
  CpuRunner(std::unique_ptr<CPUExecutor>&& executor, Runner::Desc desc, std::string name);
  CpuRunner(const CpuRunner&) = delete;
  CpuRunner& operator=(const CpuRunner&) = delete;

  tensorflow::Status Run(RuntimeContext* ctx, Frame* frame) override;

 private:
  std::unique_ptr<CPUExecutor> executor_;
  std::string name_;
};

// True for the source, the sink, and argument and return-value nodes.
bool IsSpecialNode(const tensorflow::Node* node);

}  // namespace fallback
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_CPU_RUNNER_H_
