// Runtime tensors of the helper library: what create() hands the runtime, placeholders, sizes,
// names; the compilation-pass names.
#include <stdint.h>
#include <string.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvane_helpers/compilation_pass.h"
#include "corvane_helpers/device.h"
#include "corvane_helpers/graph.h"
#include "corvane_helpers/runtime_api.h"
#include "corvane_helpers/tensor.h"
#include "gtest/gtest.h"
#include "test_device_allocator.h"

namespace corvane_helpers {
namespace {

using shape_t = tensor::shape_t;
using dynamic_shape_t = tensor::dynamic_shape_t;

shape_t Shape(std::vector<uint32_t> dims) {
  return shape_t(static_cast<uint32_t>(dims.size()), dims.data(), dims.size());
}

class HelperTensorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_ = testing::GetTestDevice().dev.get();
    auto g = graph::create(*dev_, "tensors", EagerModeT(false), false);
    ASSERT_TRUE(g.ok());
    graph_ = std::move(*g);
  }

  tensor Describe(const std::string& name, dynamic_shape_t shape, bool persistent, bool rmw,
                  std::shared_ptr<memory_section> section, crvTensorType type,
                  const void* host = nullptr, const void* host2 = nullptr) {
    return tensor(graph_->get_id(), crvDataTypeFloat32,
                  detail::size_bytes_from_shape(shape.max, crvDataTypeFloat32), shape, name,
                  graph_->get_graph_handle(), persistent, rmw, std::move(section), 0, false, host,
                  host2, type, 0);
  }

  // Persistent flag of the runtime section the tensor was assigned to, read back through a
  // compiled recipe's persistent tensor count.
  uint64_t PersistentCount() {
    InternalRecipeHandle* recipe = nullptr;
    EXPECT_EQ(runtime_api().crvGraphCompile(&recipe, graph_->get_graph_handle(), "count", nullptr),
              crvStatusSuccess);
    const crvRecipeAttribute attribute = RECIPE_ATTRIBUTE_NUM_PERSISTENT_TENSORS;
    uint64_t count = 0;
    EXPECT_EQ(runtime_api().crvRecipeGetAttribute(&count, &attribute, 1, recipe), crvStatusSuccess);
    runtime_api().crvRecipeDestroy(recipe);
    return count;
  }

  device* dev_ = nullptr;
  std::unique_ptr<graph> graph_;
};

TEST_F(HelperTensorTest, PersistenceReachesTheRuntimeThroughSections) {
  std::shared_ptr<memory_section> shared;
  ASSERT_EQ(memory_section::Create(graph_->get_graph_handle(), true, shared), 0);
  std::shared_ptr<memory_section> workspace_section;
  ASSERT_EQ(memory_section::Create(graph_->get_graph_handle(), false, workspace_section), 0);
  const dynamic_shape_t s(Shape({4}));
  struct Case {
    const char* name;
    bool persistent;
    std::shared_ptr<memory_section> section;
    crvTensorType type;
    bool counts_as_persistent;
    bool gets_own_section;
  } cases[] = {
      {"plain", false, nullptr, DATA_TENSOR, false, false},
      {"persistent alone", true, nullptr, DATA_TENSOR, true, true},
      {"in a shared persistent section", false, shared, DATA_TENSOR, true, false},
      {"persistent in a workspace section", true, workspace_section, DATA_TENSOR, false, false},
      {"persistent shape tensor", true, nullptr, SHAPE_TENSOR, false, false},
      {"persistent device shape tensor", true, nullptr, DEVICE_SHAPE_TENSOR, true, true},
  };
  uint64_t expected = 0;
  for (const Case& c : cases) {
    tensor t = Describe(c.name, s, c.persistent, false, c.section, c.type);
    ASSERT_FALSE(t.create()) << c.name;
    EXPECT_NE(t.get_handle(), nullptr);
    EXPECT_EQ(t.is_persistent(), c.persistent);
    EXPECT_EQ(t.section() != nullptr && t.section() != c.section, c.gets_own_section) << c.name;
    expected += c.counts_as_persistent;
    EXPECT_EQ(PersistentCount(), expected) << c.name;
  }
}

TEST_F(HelperTensorTest, ReadModifyWriteMarksTheSection) {
  std::shared_ptr<memory_section> section;
  ASSERT_EQ(memory_section::Create(graph_->get_graph_handle(), true, section), 0);
  tensor t = Describe("rmw", dynamic_shape_t(Shape({4})), true, /*rmw=*/true, section, DATA_TENSOR);
  ASSERT_FALSE(t.create());
  bool rmw = false;
  ASSERT_EQ(runtime_api().crvSectionGetRMW(section->get_handle(), &rmw), crvStatusSuccess);
  EXPECT_TRUE(rmw);
}

TEST_F(HelperTensorTest, HostDataReachesTheRuntime) {
  std::vector<float> constant = {1, 2, 3, 4};
  std::vector<float> provider_buffer = {5, 6, 7, 8};
  struct Case {
    const char* name;
    crvTensorType type;
    const void* host2;
  } cases[] = {
      {"constant", DATA_TENSOR, nullptr},
      {"host-to-device without provider", HOST_TO_DEVICE_TENSOR, nullptr},
      {"host-to-device placed by a provider", HOST_TO_DEVICE_TENSOR, provider_buffer.data()},
  };
  for (const Case& c : cases) {
    const void* host = c.host2 != nullptr ? c.host2 : constant.data();
    tensor t =
        Describe(c.name, dynamic_shape_t(Shape({4})), false, false, nullptr, c.type, host, c.host2);
    ASSERT_FALSE(t.create()) << c.name;
    void* ptr = nullptr;
    uint64_t size = 0;
    crvDataType type = crvDataTypeInvalid;
    ASSERT_EQ(runtime_api().crvTensorGetHostPtr(t.get_handle(), &ptr, &size, &type),
              crvStatusSuccess);
    EXPECT_EQ(size, 16u) << c.name;
    EXPECT_EQ(type, crvDataTypeFloat32) << c.name;
    EXPECT_EQ(t.is_constant(), c.type == DATA_TENSOR) << c.name;
    EXPECT_EQ(t.is_host_to_device_tensor(), c.type == HOST_TO_DEVICE_TENSOR) << c.name;
    EXPECT_EQ(t.host_ptr(), host);
    EXPECT_EQ(t.host_buffer_ptr(), c.host2 != nullptr ? c.host2 : host);
  }
}

TEST_F(HelperTensorTest, MinimumShapeMakesTheRecipeDynamicOnlyWhenItDiffers) {
  for (bool differs : {false, true}) {
    auto g = graph::create(*dev_, "dyn", EagerModeT(false), false);
    ASSERT_TRUE(g.ok());
    const dynamic_shape_t s(differs ? Shape({2}) : Shape({8}), Shape({8}));
    tensor x((*g)->get_id(), crvDataTypeFloat32, 32, s, "x", (*g)->get_graph_handle(), true, false,
             nullptr, 0, false, nullptr, nullptr, differs ? DATA_TENSOR_DYNAMIC : DATA_TENSOR, 0);
    tensor y((*g)->get_id(), crvDataTypeFloat32, 32, s, "y", (*g)->get_graph_handle(), true, false,
             nullptr, 0, false, nullptr, nullptr, differs ? DATA_TENSOR_DYNAMIC : DATA_TENSOR, 0);
    ASSERT_FALSE(x.create());
    ASSERT_FALSE(y.create());
    const float params[2] = {1, 0};
    ASSERT_FALSE((*g)->add_node({x.get_handle()}, {y.get_handle()}, params, sizeof(params),
                                std::string("kvusim_test_axpy_f32"), nullptr));
    auto recipe = (*g)->compile();
    ASSERT_TRUE(recipe.ok());
    const crvRecipeAttribute attribute = RECIPE_ATTRIBUTE_IS_DYNAMIC;
    uint64_t dynamic = 9;
    ASSERT_EQ(runtime_api().crvRecipeGetAttribute(&dynamic, &attribute, 1, (*recipe)->recipe),
              crvStatusSuccess);
    EXPECT_EQ(dynamic, differs ? 1u : 0u);
  }
}

TEST_F(HelperTensorTest, ExternalFlagBeforeAndAfterCreate) {
  tensor early = Describe("early", dynamic_shape_t(Shape({4})), true, false, nullptr, DATA_TENSOR);
  ASSERT_FALSE(early.set_external(true));  // kept until create()
  ASSERT_FALSE(early.create());
  tensor late = Describe("late", dynamic_shape_t(Shape({4})), true, false, nullptr, DATA_TENSOR);
  ASSERT_FALSE(late.create());
  ASSERT_FALSE(late.set_external(true));
  for (const tensor* t : {&early, &late}) {
    bool external = false;
    ASSERT_EQ(runtime_api().crvTensorGetExternal(t->get_handle(), &external), crvStatusSuccess);
    EXPECT_TRUE(external) << t->name();
    EXPECT_TRUE(t->is_external());
  }
}

TEST_F(HelperTensorTest, CreateRefusesDuplicatesPlaceholdersAndSecondCalls) {
  tensor first = Describe("same", dynamic_shape_t(Shape({4})), false, false, nullptr, DATA_TENSOR);
  ASSERT_FALSE(first.create());
  auto again = first.create();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, crvStatusInvalidArgument);

  tensor twin = Describe("same", dynamic_shape_t(Shape({4})), false, false, nullptr, DATA_TENSOR);
  auto duplicate = twin.create();
  ASSERT_TRUE(duplicate.has_value());
  EXPECT_EQ(duplicate->status, crvStatusInvalidArgument);
  EXPECT_NE(duplicate->message.find("same"), std::string::npos);

  tensor placeholder = tensor::create_placeholder(graph_->get_id());
  EXPECT_TRUE(placeholder.is_placeholder());
  EXPECT_EQ(placeholder.get_handle(), nullptr);
  EXPECT_FALSE(placeholder.is_persistent());
  EXPECT_TRUE(placeholder.create().has_value());
  EXPECT_EQ(placeholder.get_handle(), nullptr);
}

TEST_F(HelperTensorTest, TensorIdsCountCreationsOfTheGraph) {
  tensor a = Describe("a", dynamic_shape_t(Shape({4})), true, false, nullptr, DATA_TENSOR);
  tensor b = Describe("b", dynamic_shape_t(Shape({4})), true, false, nullptr, DATA_TENSOR);
  EXPECT_EQ(a.tensor_id(), 0u);  // not created yet
  ASSERT_FALSE(a.create());
  ASSERT_FALSE(b.create());
  EXPECT_EQ(a.tensor_id(), 1u);
  EXPECT_EQ(b.tensor_id(), 2u);
}

TEST(HelperTensorDetailTest, SizeBytesFromShape) {
  const struct {
    std::vector<uint32_t> dims;
    crvDataType type;
    uint64_t bytes;
  } cases[] = {
      {{}, crvDataTypeFloat32, 4},  // rank 0: one element
      {{3, 4}, crvDataTypeFloat32, 48}, {{3, 4}, crvDataTypeBf16, 24},
      {{5}, crvDataTypeInt8, 5},        {{5}, crvDataTypeInt64, 40},
      {{7}, crvDataTypeInt4, 4},        {{2, 0, 3}, crvDataTypeFloat32, 0},
      {{5}, crvDataTypeInvalid, 0},     {{65536, 65536}, crvDataTypeUint64, 1ull << 35},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::size_bytes_from_shape(Shape(c.dims), c.type), c.bytes)
        << c.dims.size() << " dims, type " << c.type;
  }
}

TEST(HelperTensorDetailTest, GeneratedNamesAreUniqueAcrossThreads) {
  std::mutex mutex;
  std::set<std::string> names;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        const std::string name = detail::tensor_name_generator::generate();
        std::lock_guard<std::mutex> lock(mutex);
        names.insert(name);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(names.size(), 4000u);
  EXPECT_EQ(names.begin()->compare(0, 1, "t"), 0);
}

TEST(HelperCompilationPassTest, Names) {
  using graph_builder::CompilationPass;
  EXPECT_EQ(graph_builder::stringify(CompilationPass::dynamic_min), "dynamic_min");
  EXPECT_EQ(graph_builder::stringify(CompilationPass::dynamic_max), "dynamic_max");
  EXPECT_EQ(graph_builder::stringify(CompilationPass::dynamic_current), "dynamic_current");
  EXPECT_EQ(graph_builder::stringify(CompilationPass::static_pass), "static");
  EXPECT_EQ(static_cast<int>(CompilationPass::static_pass), 3);
}

}  // namespace
}  // namespace corvane_helpers
