// The pass arena: storage handed out once until a reset, aligned, kept across resets; and build
// contexts drawing their stores from one shared arena.
#include "corvane_helpers/graph_builder/build_arena.h"

#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corvane_helpers/graph_builder/graph_build_context.h"
#include "gtest/gtest.h"
#include "test_device_allocator.h"

namespace corvane_helpers {
namespace graph_builder {
namespace {

struct Piece {
  unsigned char* data;
  size_t bytes;
  unsigned char fill;
};

// Fills each piece with its own byte and checks none was overwritten by a later one: storage
// handed out twice before a reset shows as a clobbered piece.
void ExpectDisjoint(const std::vector<Piece>& pieces, const char* what) {
  for (size_t i = 0; i < pieces.size(); ++i) {
    for (size_t b = 0; b < pieces[i].bytes; ++b) {
      if (pieces[i].data[b] != pieces[i].fill) {
        ADD_FAILURE() << what << ": piece " << i << " overwritten at byte " << b;
        return;
      }
    }
  }
}

TEST(BuildArenaTest, HandsOutDisjointAlignedStorageUntilReset) {
  struct Case {
    const char* what;
    std::vector<std::pair<size_t, size_t>> requests;  // (bytes, alignment)
  };
  const Case cases[] = {
      {"small mixed", {{1, 1}, {8, 8}, {3, 1}, {16, 16}, {336, 8}, {64, 8}, {512, 8}, {7, 4}}},
      {"filling several blocks", std::vector<std::pair<size_t, size_t>>(600, {336, 8})},
      {"larger than a block between small ones", {{24, 8}, {200 * 1024, 16}, {24, 8}, {8, 8}}},
      {"exactly a block", {{64 * 1024, 16}, {1, 1}, {64 * 1024, 8}}},
  };
  for (const Case& c : cases) {
    build_arena arena;
    for (int round = 0; round < 2; ++round) {  // the second round runs on kept blocks
      std::vector<Piece> pieces;
      unsigned char fill = 1;
      for (const auto& r : c.requests) {
        auto* p = static_cast<unsigned char*>(arena.allocate(r.first, r.second));
        ASSERT_NE(p, nullptr) << c.what;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % r.second, 0u) << c.what << " align " << r.second;
        memset(p, fill, r.first);
        pieces.push_back({p, r.first, fill});
        fill = static_cast<unsigned char>(fill % 250 + 1);
      }
      ExpectDisjoint(pieces, c.what);
      arena.reset();
    }
  }
}

TEST(BuildArenaTest, ResetKeepsTheBlocksForTheNextPass) {
  build_arena arena;
  std::vector<unsigned char*> first;
  for (int i = 0; i < 1000; ++i) first.push_back(static_cast<unsigned char*>(arena.allocate(336, 8)));
  const size_t taken = arena.blocks_taken();
  ASSERT_GT(taken, 1u);
  arena.reset();
  // The same requests again take no block from the heap and start where the first pass started.
  EXPECT_EQ(arena.allocate(336, 8), first[0]);
  for (int i = 1; i < 1000; ++i) arena.allocate(336, 8);
  EXPECT_EQ(arena.blocks_taken(), taken);
}

tensor::shape_t Shape(uint32_t n) { return tensor::shape_t(1, &n, 1); }

class ArenaContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto g = graph::create(*testing::GetTestDevice().dev, "arena_context_test", EagerModeT(false),
                           false);
    ASSERT_TRUE(g.ok()) << g.error().message;
    graph_ = std::move(*g);
  }
  std::unique_ptr<graph_build_context> Context(graph_build_context::TensorsNameMap& names,
                                               build_arena* arena) {
    return std::unique_ptr<graph_build_context>(new graph_build_context(
        *graph_, groups_, CompilationPass::static_pass, nullptr, names, nullptr, arena));
  }

  std::unique_ptr<graph> graph_;
  graph_build_context::InplaceGroupMap groups_;
};

// Contexts of one pass share an arena and are filled in turn: each keeps its own tensors and
// records, at addresses that stay valid while the others grow.
TEST_F(ArenaContextTest, ContextsSharingAnArenaKeepTheirOwnStores) {
  build_arena arena;
  graph_build_context::TensorsNameMap names_a("NodeA");
  graph_build_context::TensorsNameMap names_b("NodeB");
  auto a = Context(names_a, &arena);
  auto b = Context(names_b, &arena);
  std::vector<tensor*> a_tensors, b_tensors;
  std::vector<const uint32_t*> a_params;
  const uint32_t kCount = 300;  // several store blocks each, interleaved
  for (uint32_t i = 0; i < kCount; ++i) {
    tensor_builder_base da(Shape(i + 1), crvDataTypeFloat32);
    auto ta = a->create_tensor(da);
    ASSERT_TRUE(ta.ok()) << ta.error().message;
    tensor_builder_base db(Shape(2 * i + 1), crvDataTypeInt32);
    auto tb = b->create_tensor(db);
    ASSERT_TRUE(tb.ok()) << tb.error().message;
    a_tensors.push_back(&ta->get());
    b_tensors.push_back(&tb->get());
    a_params.push_back(a->StoreParams<uint32_t>(i * 7));
  }
  ASSERT_EQ(a->TensorCount(), kCount);
  ASSERT_EQ(b->TensorCount(), kCount);
  for (uint32_t i = 0; i < kCount; ++i) {
    EXPECT_EQ(&a->TensorAt(i), a_tensors[i]);
    EXPECT_EQ(&b->TensorAt(i), b_tensors[i]);
    EXPECT_EQ(a->TensorAt(i).shape().max, Shape(i + 1)) << i;
    EXPECT_EQ(b->TensorAt(i).shape().max, Shape(2 * i + 1)) << i;
    EXPECT_EQ(b->TensorAt(i).data_type(), crvDataTypeInt32) << i;
    EXPECT_EQ(*a_params[i], i * 7) << i;
    const std::string& name = a->TensorAt(i).name();
    EXPECT_EQ(name.substr(name.size() - 6), "_NodeA") << name;
  }
}

}  // namespace
}  // namespace graph_builder
}  // namespace corvane_helpers
