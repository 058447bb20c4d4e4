#include "graph_test_util.h"

#include <cstring>

namespace kvusim_test {

TestGraph::TestGraph(bool eager) {
  const crvStatus status = eager ? crvGraphCreateEager(&graph_, crvDeviceTypeGen4)
                                 : crvGraphCreate(&graph_, crvDeviceTypeGen4);
  EXPECT_EQ(status, crvStatusSuccess);
}

TestGraph::~TestGraph() {
  if (graph_ != nullptr) crvGraphDestroy(graph_);
}

internalTensor* TestGraph::Tensor(const std::string& name, std::vector<uint64_t> max_dims,
                                  crvTensorType type, crvDataType data_type,
                                  std::vector<uint64_t> min_dims) {
  internalTensor* t = nullptr;
  EXPECT_EQ(crvTensorHandleCreate(&t, graph_, type, name.c_str()), crvStatusSuccess) << name;
  auto geometry = [](const std::vector<uint64_t>& dims) {
    crvTensorGeometryExt g;
    memset(&g, 0, sizeof(g));
    for (size_t i = 0; i < dims.size(); ++i) g.sizes[i] = dims[i];
    g.dims = static_cast<uint32_t>(dims.size());
    return g;
  };
  crvTensorGeometryExt max = geometry(max_dims);
  EXPECT_EQ(crvTensorSetGeometryExt(t, &max, crvGeometryMaxSizes), crvStatusSuccess);
  if (!min_dims.empty()) {
    crvTensorGeometryExt min = geometry(min_dims);
    EXPECT_EQ(crvTensorSetGeometryExt(t, &min, crvGeometryMinSizes), crvStatusSuccess);
  }
  EXPECT_EQ(crvTensorSetDeviceDataType(t, data_type), crvStatusSuccess);
  return t;
}

internalTensor* TestGraph::Persistent(const std::string& name, std::vector<uint64_t> max_dims,
                                      crvTensorType type, crvDataType data_type,
                                      std::vector<uint64_t> min_dims) {
  internalTensor* t = Tensor(name, std::move(max_dims), type, data_type, std::move(min_dims));
  Assign(t, Section(true), 0);
  return t;
}

InternalSectionHandle* TestGraph::Section(bool persistent) {
  InternalSectionHandle* section = nullptr;
  EXPECT_EQ(crvSectionCreate(&section, persistent ? 1 : 0, graph_), crvStatusSuccess);
  return section;
}

void TestGraph::Assign(internalTensor* tensor, InternalSectionHandle* section, uint64_t offset) {
  EXPECT_EQ(crvTensorAssignToSection(tensor, section, offset), crvStatusSuccess);
}

uint64_t TestGraph::Node(const std::string& guid, std::vector<internalTensor*> inputs,
                         std::vector<internalTensor*> outputs, const void* params,
                         uint32_t params_size, const std::string& name) {
  uint64_t id = 0;
  EXPECT_EQ(crvNodeCreateWithId(graph_, inputs.data(), outputs.data(),
                                static_cast<uint32_t>(inputs.size()),
                                static_cast<uint32_t>(outputs.size()), params, params_size,
                                guid.c_str(), name.c_str(), &id, nullptr, nullptr),
            crvStatusSuccess)
      << guid;
  return id;
}

uint64_t TestGraph::Axpy(internalTensor* x, internalTensor* y, float a, float b,
                         const std::string& name) {
  const AxpyParams params{a, b};
  return Node(kAxpy, {x}, {y}, &params, sizeof(params), name);
}

void TestGraph::Depend(uint64_t blocking, uint64_t blocked) {
  EXPECT_EQ(crvNodeDependencySet(graph_, &blocking, &blocked, 1, 1), crvStatusSuccess);
}

crvStatus TestGraph::Compile(InternalRecipeHandle** recipe, const std::string& name,
                             const char* build_log) {
  return crvGraphCompile(recipe, graph_, name.c_str(), build_log);
}

InternalRecipeHandle* TestGraph::MustCompile(const std::string& name) {
  InternalRecipeHandle* recipe = nullptr;
  EXPECT_EQ(Compile(&recipe, name), crvStatusSuccess) << name;
  return recipe;
}

crvLaunchTensorInfoExt Record(const char* name, uint64_t address, std::vector<uint64_t> dims,
                              crvTensorType type, uint64_t id) {
  crvLaunchTensorInfoExt r;
  memset(&r, 0, sizeof(r));
  r.tensorName = name;
  r.pTensorAddress = address;
  r.tensorType = type;
  for (size_t i = 0; i < CRV_MAX_DIMENSIONS_NUM; ++i)
    r.tensorSize[i] = i < dims.size() ? dims[i] : 1;
  r.tensorId = id;
  return r;
}

uint64_t GraphTest::MallocFloats(const std::vector<float>& values) {
  const uint64_t address = Malloc(values.size() * sizeof(float));
  WriteFloats(address, values);
  return address;
}

uint64_t GraphTest::MallocFilled(size_t count, float value) {
  return MallocFloats(std::vector<float>(count, value));
}

void GraphTest::WriteFloats(uint64_t address, const std::vector<float>& values) {
  std::vector<uint8_t> bytes(values.size() * sizeof(float));
  memcpy(bytes.data(), values.data(), bytes.size());
  Write(address, bytes);
}

std::vector<float> GraphTest::ReadFloats(uint64_t address, size_t count) {
  const std::vector<uint8_t> bytes = Read(address, count * sizeof(float));
  std::vector<float> values(count);
  memcpy(values.data(), bytes.data(), bytes.size());
  return values;
}

std::vector<uint32_t> GraphTest::ReadU32(uint64_t address, size_t count) {
  const std::vector<uint8_t> bytes = Read(address, count * sizeof(uint32_t));
  std::vector<uint32_t> values(count);
  memcpy(values.data(), bytes.data(), bytes.size());
  return values;
}

crvStatus GraphTest::Launch(InternalRecipeHandle* recipe,
                            const std::vector<crvLaunchTensorInfoExt>& records,
                            uint64_t workspace) {
  return crvLaunchExt(stream_, records.data(), static_cast<uint32_t>(records.size()), workspace,
                      recipe, 0);
}

uint64_t GraphTest::Workspace(InternalRecipeHandle* recipe) {
  uint64_t size = 0;
  EXPECT_EQ(crvWorkspaceGetSize(&size, recipe), crvStatusSuccess);
  return size > 0 ? Malloc(size) : 0;
}

GraphTest::DeviceTrace GraphTest::ReadDeviceTrace() {
  DeviceTrace trace;
  uint64_t size = 0;
  EXPECT_EQ(
      crvProfilerGetTrace(crvTraceDevice, device_, crvTraceFormatTEF, nullptr, &size, &trace.count),
      crvStatusSuccess);
  trace.bytes.resize(size);
  EXPECT_EQ(crvProfilerGetTrace(crvTraceDevice, device_, crvTraceFormatTEF, trace.bytes.data(),
                                &size, &trace.count),
            crvStatusSuccess);
  return trace;
}

}  // namespace kvusim_test
