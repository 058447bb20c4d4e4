// add_slice_node: the record and inputs the "slice" node receives (seen through a dispatch table
// that records node creation, as the plug-in's table would carry it), the leading box it copies
// when launched, and its failure paths.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "corvane/node_params.h"
#include "corvane_helpers/graph.h"
#include "corvane_helpers/graph_builder/graph_build_context.h"
#include "graph_run_testing.h"
#include "gtest/gtest.h"
#include "test_device_allocator.h"

// What the plug-in exports; this executable is linked with its symbols exported.
corvane_api_t* crv_api = nullptr;

namespace corvane_helpers {
namespace graph_builder {
namespace {

using testing::As;
using testing::Bytes;

// Dimensions are listed in runtime order, fastest-varying first, so TF [5, 4] is written Shape({4,
// 5}).
tensor::shape_t Shape(std::initializer_list<uint32_t> runtime_dims) {
  std::vector<uint32_t> d(runtime_dims);
  return tensor::shape_t(static_cast<uint32_t>(d.size()), d.data(), d.size());
}

// The record is held as raw bytes, so a test can check its size before reading it as a struct.
struct CreatedNode {
  std::string guid;
  uint32_t inputs = 0;
  uint32_t outputs = 0;
  std::vector<uint8_t> record;
};

// Forwards to the runtime and records every node creation; node creation can be made to fail.
struct RecordingTable {
  corvane_api_t table;
  std::vector<CreatedNode> nodes;
  crvStatus fail_with = crvStatusSuccess;

  // The hook captures `this`, so the object has to stay at one address while its table is in use.
  RecordingTable() {
    // Filling comes first, since it would otherwise overwrite the hook installed next.
    corvane_shim::FillWithLibraryFunctions(&table);
    table.crvNodeCreateWithId = [this](InternalGraphHandle* g, internalTensor* const* in,
                                       internalTensor* const* out, uint32_t n_in, uint32_t n_out,
                                       const void* params, uint32_t size, const char* guid,
                                       const char* name, uint64_t* id, const char** il,
                                       const char** ol) {
      CreatedNode n{guid, n_in, n_out, {}};
      // With a size of zero, `params` is never read, so it may be null.
      if (size > 0) {
        const auto* b = static_cast<const uint8_t*>(params);
        n.record.assign(b, b + size);
      }
      // Recorded before the forced failure, so a rejected creation still shows up in `nodes`.
      nodes.push_back(n);
      if (fail_with != crvStatusSuccess) return fail_with;
      // Calls the library function directly; going through the table would enter this hook again.
      return ::crvNodeCreateWithId(g, in, out, n_in, n_out, params, size, guid, name, id, il, ol);
    };
  }
};

class AddSliceNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    crv_api = &recording_.table;
    auto g = graph::create(dev_, ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                           EagerModeT(false), false);
    ASSERT_TRUE(g.ok()) << g.error().message;
    graph_ = std::move(*g);
    // The name must be set before the context is built, because the two-argument constructor takes
    // it from the graph then and uses it to name tensors.
    graph_->set_current_node_name("Slice");
    ctx_.reset(new graph_build_context(*graph_, groups_));
  }
  void TearDown() override { crv_api = nullptr; }

  // The returned reference points into the context's deque, so it stays valid as later tensors are
  // appended.
  tensor& Io(tensor::shape_t shape, crvDataType type) {
    tensor_builder_base desc(shape, type);
    desc.persistent_ = true;
    auto t = ctx_->create_tensor(desc);
    EXPECT_TRUE(t.ok()) << t.error().message;
    return t->get();
  }

  crvSliceParamsNDims RecordOf(const CreatedNode& n) {
    crvSliceParamsNDims p;
    EXPECT_EQ(n.record.size(), sizeof(p));
    // A failed EXPECT_EQ does not end the function, so the smaller of the two sizes bounds the
    // copy.
    std::memcpy(&p, n.record.data(), std::min(n.record.size(), sizeof(p)));
    return p;
  }

  // Members are destroyed in reverse order: the context goes before the groups and the graph it
  // refers to, and the table goes last.
  RecordingTable recording_;
  device& dev_ = *testing::GetTestDevice().dev;
  std::unique_ptr<graph> graph_;
  graph_build_context::InplaceGroupMap groups_;
  std::unique_ptr<graph_build_context> ctx_;
};

TEST_F(AddSliceNodeTest, RecordShapeTensorAndLeadingBox) {
  // Input TF [5, 4], output TF [4, 3]: runtime shapes [4, 5] and [3, 4].
  tensor& x = Io(Shape({4, 5}), crvDataTypeFloat32);
  tensor& y = Io(Shape({3, 4}), crvDataTypeFloat32);
  const size_t before = ctx_->TensorCount();
  ASSERT_FALSE(add_slice_node(*ctx_, x, y).has_value());

  // The count goes from 2 to 3: the one addition is the shape tensor, which is why LastTensor()
  // finds it.
  ASSERT_EQ(ctx_->TensorCount(), before + 1);
  const tensor& shape = ctx_->LastTensor();
  EXPECT_EQ(shape.data_type(), crvDataTypeUint32);
  EXPECT_EQ(shape.tensor_type(), SHAPE_TENSOR);
  EXPECT_TRUE(shape.is_persistent());
  // This context has no MIN shapes to merge, so both bounds equal the output's shape.
  EXPECT_EQ(shape.shape().min, Shape({3, 4}));
  EXPECT_EQ(shape.shape().max, Shape({3, 4}));

  ASSERT_EQ(recording_.nodes.size(), 1u);
  const CreatedNode& node = recording_.nodes[0];
  EXPECT_EQ(node.guid, "slice");
  EXPECT_EQ(node.inputs, 2u);
  EXPECT_EQ(node.outputs, 1u);
  const crvSliceParamsNDims p = RecordOf(node);
  const uint32_t axes[] = {0, 1}, ends[] = {3, 4};
  // Checks the unused slots as well: the record starts zeroed and only slots below the output's
  // rank are filled, so with rank 2 even `steps` is 0 from slot 2 on.
  for (int i = 0; i < 25; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(p.axes[i], i < 2 ? axes[i] : 0u);
    EXPECT_EQ(p.starts[i], 0u);
    EXPECT_EQ(p.ends[i], i < 2 ? ends[i] : 0u);
    EXPECT_EQ(p.steps[i], i < 2 ? 1u : 0u);
  }

  std::vector<float> xs(20);
  for (int i = 0; i < 20; ++i) xs[i] = static_cast<float>(i);
  // Element (r, c) holds 4r + c. Keeping columns 0 to 2 of rows 0 to 3 drops 3, 7, 11 and 15, and
  // the whole last row, 16 to 19.
  auto out = testing::RunGraph(dev_, *graph_, {{&x, Bytes(xs)}}, {&y});
  // TF x[:4, :3] of a [5, 4] row-major input.
  EXPECT_EQ(As<float>(out[0]), (std::vector<float>{0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14}));
}

TEST_F(AddSliceNodeTest, SameShapeCopiesAndRankZeroIsOneElement) {
  tensor& x = Io(Shape({3, 2}), crvDataTypeInt32);
  tensor& y = Io(Shape({3, 2}), crvDataTypeInt32);
  // A TensorFlow scalar is runtime shape [1].
  tensor& s = Io(Shape({1}), crvDataTypeInt32);
  tensor& t = Io(Shape({1}), crvDataTypeInt32);
  // Here the ends equal the input's sizes, so the box is the whole tensor.
  ASSERT_FALSE(add_slice_node(*ctx_, x, y).has_value());
  ASSERT_FALSE(add_slice_node(*ctx_, s, t).has_value());
  ASSERT_EQ(recording_.nodes.size(), 2u);
  // Nodes are recorded in call order, so index 1 is the scalar's slice.
  const crvSliceParamsNDims scalar = RecordOf(recording_.nodes[1]);
  EXPECT_EQ(scalar.axes[0], 0u);
  EXPECT_EQ(scalar.ends[0], 1u);
  EXPECT_EQ(scalar.steps[0], 1u);
  EXPECT_EQ(scalar.ends[1], 0u);

  const std::vector<int32_t> xs = {1, 2, 3, 4, 5, 6};
  auto out = testing::RunGraph(dev_, *graph_, {{&x, Bytes(xs)}, {&s, Bytes(std::vector<int32_t>{9})}},
                               {&y, &t});
  EXPECT_EQ(As<int32_t>(out[0]), xs);
  EXPECT_EQ(As<int32_t>(out[1]), std::vector<int32_t>{9});
}

TEST_F(AddSliceNodeTest, NodeFailureKeepsTheShapeTensorAndTheRecord) {
  tensor& x = Io(Shape({4}), crvDataTypeFloat32);
  tensor& y = Io(Shape({2}), crvDataTypeFloat32);
  // Only node creation is made to fail, so the shape tensor is still created and the error comes
  // from add_node.
  recording_.fail_with = crvStatusInvalidArgument;
  const size_t before = ctx_->TensorCount();
  auto error = add_slice_node(*ctx_, x, y);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->status, crvStatusInvalidArgument);
  // The shape tensor was stored before the node was attempted and nothing removes it afterwards.
  EXPECT_EQ(ctx_->TensorCount(), before + 1);
}

}  // namespace
}  // namespace graph_builder
}  // namespace corvane_helpers
