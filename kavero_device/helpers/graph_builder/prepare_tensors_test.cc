// Tensor preparation: which id gets which tensor, what the created tensors look like, the
// failures that reach the engine, and the debug texts of the descriptor lists.
#include "kavero_device/helpers/graph_builder/prepare_tensors.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/helpers/graph_builder/graph_run_testing.h"
#include "kavero_device/helpers/tensor_builder.h"

namespace corvane_helpers {
namespace graph_builder {
namespace prepare_tensors {
namespace {

using tensorflow::TensorShape;

bool EndsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

class PrepareTensorsTest : public tensorflow_kvu::testing::GraphRunTest {
 protected:
  // The kernel's inputs, the first tensors of its context.
  void AddInputs(int n) {
    for (int i = 0; i < n; ++i) {
      tensor_builder_base desc =
          tensorflow_kvu::TensorBuilderFromTf(TensorShape({2, 2}), tensorflow::DT_FLOAT);
      desc.persistent_ = true;
      ASSERT_TRUE(ctx_->create_tensor(desc).ok());
    }
  }
};

TEST_F(PrepareTensorsTest, EmptyListsGiveNothing) {
  auto r = prepare_tensors(*ctx_, PrepareTensorsData());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(ctx_->TensorCount(), 0u);
}

TEST_F(PrepareTensorsTest, BindingsAndPrecedence) {
  AddInputs(2);
  tensorflow::Tensor out(tensorflow::DT_FLOAT, TensorShape({2, 2}));
  PrepareTensorsData data;
  data.existing_tensors_.emplace_back(1, 0);  // id 0: input 1
  data.existing_tensors_.emplace_back(0, 1);  // id 1: input 0
  data.null_tensors_.emplace_back(2);         // id 2: nothing
  OutputTensorDescriptor o;
  o.output_ = &out;
  o.output_id_ = 0;
  o.is_persistent_ = true;
  o.tensor_id_ = 3;
  data.output_tensors_.push_back(o);                                          // id 3: output 0
  data.new_tensors_.emplace_back(TensorShape({9}), tensorflow::DT_INT32, 3);  // skipped
  data.new_tensors_.emplace_back(TensorShape({4}), tensorflow::DT_INT32, 4);  // id 4: new
  // Slots: 2 existing + 1 null + 1 output + 2 new + the placeholder = 7.
  auto r = prepare_tensors(*ctx_, data);
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->size(), 7u);
  const auto& s = *r;
  EXPECT_EQ(s[0], &ctx_->TensorAt(1));
  EXPECT_EQ(s[1], &ctx_->TensorAt(0));
  EXPECT_EQ(s[2], nullptr);
  ASSERT_NE(s[3], nullptr);
  EXPECT_TRUE(s[3]->is_persistent());
  EXPECT_EQ(s[3]->data_type(), crvDataTypeFloat32);
  EXPECT_TRUE(EndsWith(s[3]->name(), "_Node_7:0")) << s[3]->name();
  EXPECT_EQ(ctx_->output_positions().count(2), 1u);
  ASSERT_NE(s[4], nullptr);
  EXPECT_EQ(s[4]->data_type(), crvDataTypeInt32);
  EXPECT_FALSE(s[4]->is_persistent());
  EXPECT_EQ(s[5], nullptr);
  EXPECT_EQ(s[6], nullptr);
  EXPECT_EQ(ctx_->TensorCount(), 4u);  // two inputs, the output and one new tensor
}

TEST_F(PrepareTensorsTest, CreatedTensorKinds) {
  const float host_values[6] = {1, 2, 3, 4, 5, 6};
  tensorflow::Tensor out(tensorflow::DT_INT32, TensorShape({3}));
  PrepareTensorsData data;
  NewTensorDescriptor dev_shape(TensorShape({7, 7}), tensorflow::DT_FLOAT, 0);
  dev_shape.is_device_shape_tensor_ = true;
  data.new_tensors_.push_back(dev_shape);
  data.shape_tensors_.emplace_back(TensorShape({2, 3}), 1);
  data.input_describing_shape_tensors_.emplace_back(TensorShape({2, 3}), 2);
  HostToDeviceTensorDescriptor h2d;
  h2d.shape_ = TensorShape({2, 3});
  h2d.dtype_ = tensorflow::DT_FLOAT;
  h2d.tensor_id_ = 3;
  h2d.host_ptr_ = host_values;
  data.host_to_device_tensors_.push_back(h2d);
  data.vect_const_tensors_.emplace_back(TensorShape({3}), tensorflow::DT_INT32, 4,
                                        std::vector<int>{7, 8, 9});
  OutputTensorDescriptor o;
  o.output_ = &out;
  o.output_id_ = -1;
  o.tensor_id_ = 5;
  data.output_tensors_.push_back(o);
  auto r = prepare_tensors(*ctx_, data);
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->size(), 7u);
  const auto& s = *r;

  const struct {
    int id;
    crvTensorType type;
    uint32_t data_type;
    bool persistent;
    std::vector<uint32_t> runtime_dims;  // innermost first
  } cases[] = {
      {0, DEVICE_SHAPE_TENSOR, crvDataTypeUint32, false, {5}},
      {1, SHAPE_TENSOR, crvDataTypeUint32, true, {3, 2}},
      {2, INPUT_DESCRIBING_SHAPE_TENSOR, crvDataTypeUint32, true, {3, 2}},
      {3, HOST_TO_DEVICE_TENSOR, crvDataTypeFloat32, true, {3, 2}},
      {4, DATA_TENSOR, crvDataTypeInt32, false, {3}},
      {5, DATA_TENSOR, crvDataTypeInt32, false, {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_NE(s[c.id], nullptr);
    EXPECT_EQ(s[c.id]->tensor_type(), c.type);
    EXPECT_EQ(s[c.id]->data_type(), c.data_type);
    EXPECT_EQ(s[c.id]->is_persistent(), c.persistent);
    const tensor::shape_t& shape = s[c.id]->shape().max;
    ASSERT_EQ(shape.rank().value, c.runtime_dims.size());
    for (size_t d = 0; d < c.runtime_dims.size(); ++d) EXPECT_EQ(shape[d], c.runtime_dims[d]);
    EXPECT_EQ(s[c.id]->shape().min, shape);
  }
  EXPECT_EQ(s[3]->host_ptr(), host_values);
  // The constant's values live in the context, not in the (destroyed) descriptor lists.
  ASSERT_TRUE(s[4]->is_constant());
  data = PrepareTensorsData();
  const int* values = static_cast<const int*>(s[4]->host_ptr());
  EXPECT_EQ(std::vector<int>(values, values + 3), (std::vector<int>{7, 8, 9}));
  EXPECT_TRUE(s[4]->keep_own_shape());
  // An output without an output number is named after the node and is no kernel output.
  EXPECT_TRUE(EndsWith(s[5]->name(), "_Node_7")) << s[5]->name();
  EXPECT_TRUE(ctx_->output_positions().empty());
  EXPECT_EQ(s[6], nullptr);
}

TEST_F(PrepareTensorsTest, VariablePairOnAnEmptyGroupCreatesBothTensors) {
  tensorflow::Tensor var(tensorflow::DT_FLOAT, TensorShape({4}));
  PrepareTensorsData data;
  data.var_inout_pairs_.emplace_back("var_handle", var, 1, 0);
  auto r = prepare_tensors(*ctx_, data);
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->size(), 2u);
  ASSERT_EQ(ctx_->TensorCount(), 2u);
  EXPECT_EQ((*r)[1], &ctx_->TensorAt(0));
  EXPECT_EQ((*r)[0], &ctx_->TensorAt(1));
  EXPECT_EQ(groups_->get_last_tensor("var_handle"), (*r)[0]);
}

TEST_F(PrepareTensorsTest, FailuresReachTheCaller) {
  tensorflow::Tensor doubles(tensorflow::DT_DOUBLE, TensorShape({2}));
  {
    PrepareTensorsData data;
    OutputTensorDescriptor o;
    o.output_ = &doubles;
    o.output_id_ = 0;
    data.output_tensors_.push_back(o);
    auto r = prepare_tensors(*ctx_, data);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, 18);
    EXPECT_EQ(r.error().message, "Unsupported tensor dtype(DT_DOUBLE)");
  }
  {
    PrepareTensorsData data;
    data.var_inout_pairs_.emplace_back("d", doubles, 0, 1);
    data.new_tensors_.emplace_back(TensorShape({2}), tensorflow::DT_FLOAT, 2);
    auto r = prepare_tensors(*ctx_, data);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, 18);
  }
  EXPECT_EQ(ctx_->TensorCount(), 0u);  // later lists were not processed
  // Ids beyond the slot count and store positions beyond the store fail before anything is
  // created.
  const struct {
    const char* what;
    PrepareTensorsData data;
  } bad[] = {
      {"new tensor id",
       [] {
         PrepareTensorsData d;
         d.new_tensors_.emplace_back(TensorShape({2}), tensorflow::DT_FLOAT, 1);
         return d;
       }()},
      {"negative id",
       [] {
         PrepareTensorsData d;
         d.null_tensors_.emplace_back(-1);
         return d;
       }()},
      {"store position",
       [] {
         PrepareTensorsData d;
         d.existing_tensors_.emplace_back(3, 0);
         return d;
       }()},
  };
  for (const auto& c : bad) {
    auto r = prepare_tensors(*ctx_, c.data);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().status, 1) << c.what;
    EXPECT_EQ(ctx_->TensorCount(), 0u) << c.what;
  }
}

TEST(PrepareTensorsDebugStringTest, DescriptorsAndLists) {
  EXPECT_EQ(ExistingTensorDescriptor(3, 5).DebugString("  "), "  crv_id_ = 3\n  tensor_id_ = 5\n");
  tensorflow::Tensor var(tensorflow::DT_FLOAT, TensorShape({1}));
  EXPECT_EQ(VarInoutPairDescriptor("v", var, 4, 3).DebugString(""),
            "name_ = v\ntensor_ids_ = [size = 2] = [4, 3]\n");
  NewTensorDescriptor n(TensorShape({2, 3}), tensorflow::DT_FLOAT, 1);
  n.is_persistent_ = true;
  EXPECT_EQ(n.DebugString("P"),
            "Pshape_ = [2,3]\nPdtype_ = float\nPis_device_shape_tensor_ = 0\n"
            "Pis_persistent_ = 1\nPtensor_id_ = 1\n");

  const std::string empty = PrepareTensorsData().DebugString("");
  EXPECT_EQ(empty,
            "var_inout_pairs_ = [size = 0]\nexisting_tensors_ = [size = 0]\n"
            "new_tensors_ = [size = 0]\nnull_tensors_ = [size = 0]\n"
            "shape_tensors_ = [size = 0]\ninput_describing_shape_tensors_ = [size = 0]\n"
            "host_to_device_tensors_ = [size = 0]\nvect_const_tensors_ = [size = 0]\n"
            "output_tensors_ = [size = 0]\n");
  PrepareTensorsData data;
  data.null_tensors_.emplace_back(2);
  data.null_tensors_.emplace_back(4);
  const std::string text = data.DebugString("> ");
  EXPECT_NE(text.find("> null_tensors_ = [size = 2]\n>   tensor_id_ = 2\n>   ----------\n"
                      ">   tensor_id_ = 4\n>   ----------\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace prepare_tensors
}  // namespace graph_builder
}  // namespace corvane_helpers
