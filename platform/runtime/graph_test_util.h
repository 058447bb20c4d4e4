// Helpers of the graph engine's tests: building graphs through the runtime API, launch records,
// float buffers on the device.
#ifndef PLATFORM_RUNTIME_GRAPH_TEST_UTIL_H_
#define PLATFORM_RUNTIME_GRAPH_TEST_UTIL_H_

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/corvane.h"
#include "runtime_test_util.h"

namespace kvusim_test {

constexpr const char* kAxpy = "kvusim_test_axpy_f32";

struct AxpyParams {
  float a;
  float b;
};

// A runtime graph; every call fails the test (ADD_FAILURE) when the runtime refuses it.
class TestGraph {
 public:
  explicit TestGraph(bool eager = false);
  ~TestGraph();
  TestGraph(const TestGraph&) = delete;
  TestGraph& operator=(const TestGraph&) = delete;

  InternalGraphHandle* handle() const { return graph_; }

  // A tensor with the given maximum shape (runtime order) and, when given, minimum shape.
  internalTensor* Tensor(const std::string& name, std::vector<uint64_t> max_dims,
                         crvTensorType type = DATA_TENSOR,
                         crvDataType data_type = crvDataTypeFloat32,
                         std::vector<uint64_t> min_dims = {});
  // The same, in a persistent section of its own (its address comes with each launch).
  internalTensor* Persistent(const std::string& name, std::vector<uint64_t> max_dims,
                             crvTensorType type = DATA_TENSOR,
                             crvDataType data_type = crvDataTypeFloat32,
                             std::vector<uint64_t> min_dims = {});
  InternalSectionHandle* Section(bool persistent);
  void Assign(internalTensor* tensor, InternalSectionHandle* section, uint64_t offset);

  // Adds a node; returns its id.
  uint64_t Node(const std::string& guid, std::vector<internalTensor*> inputs,
                std::vector<internalTensor*> outputs, const void* params = nullptr,
                uint32_t params_size = 0, const std::string& name = "");
  uint64_t Axpy(internalTensor* x, internalTensor* y, float a, float b,
                const std::string& name = "");
  void Depend(uint64_t blocking, uint64_t blocked);

  crvStatus Compile(InternalRecipeHandle** recipe, const std::string& name = "test_recipe",
                    const char* build_log = nullptr);
  // Compiles and fails the test on refusal.
  InternalRecipeHandle* MustCompile(const std::string& name = "test_recipe");

 private:
  InternalGraphHandle* graph_ = nullptr;
};

// A launch record for `name` (id 0: matched by name) with the sizes in runtime order.
crvLaunchTensorInfoExt Record(const char* name, uint64_t address, std::vector<uint64_t> dims,
                              crvTensorType type = DATA_TENSOR, uint64_t id = 0);

// Fixture with device memory helpers for float buffers.
class GraphTest : public RuntimeTest {
 protected:
  uint64_t MallocFloats(const std::vector<float>& values);
  uint64_t MallocFilled(size_t count, float value);
  void WriteFloats(uint64_t address, const std::vector<float>& values);
  std::vector<float> ReadFloats(uint64_t address, size_t count);
  std::vector<uint32_t> ReadU32(uint64_t address, size_t count);
  crvStatus Launch(InternalRecipeHandle* recipe, const std::vector<crvLaunchTensorInfoExt>& records,
                   uint64_t workspace = 0);
  // A workspace of the recipe's size (0 when it needs none).
  uint64_t Workspace(InternalRecipeHandle* recipe);

  // The device trace gathered so far, in TEF form: the events lie at the start of `bytes`, and
  // their texts point into it.
  struct DeviceTrace {
    std::vector<uint8_t> bytes;
    uint64_t count = 0;
    const crvTraceEvent* events() const {
      return reinterpret_cast<const crvTraceEvent*>(bytes.data());
    }
  };
  DeviceTrace ReadDeviceTrace();
};

}  // namespace kvusim_test

#endif  // PLATFORM_RUNTIME_GRAPH_TEST_UTIL_H_
