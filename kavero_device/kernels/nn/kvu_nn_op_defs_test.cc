// The staged batch-norm shape function on an op of FusedBatchNormV3's signature with a seventh
// output (the copy of y), through TensorFlow's InferenceContext: known, partially known and
// unknown-rank inputs in both data formats, training and inference, and the failures TensorFlow
// reports for inputs that do not fit.
#include "kavero_device/kernels/nn/kvu_nn_op_defs.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tensorflow/core/framework/node_def_builder.h"
#include "tensorflow/core/framework/op_def_builder.h"
#include "tensorflow/core/framework/shape_inference.h"
#include "tensorflow/core/framework/tensor_shape.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::PartialTensorShape;
using tensorflow::shape_inference::InferenceContext;

// FusedBatchNormV3 with a seventh output; "data_format" takes any string, so that a bad one
// reaches the shape function.
tensorflow::OpRegistrationData StagedBatchNormOp() {
  // Built locally and never put in the global registry, so the op exists only for these tests. The
  // attributes the shape functions read by name, "data_format" and "is_training", have to be among
  // those declared.
  tensorflow::OpRegistrationData reg;
  TF_CHECK_OK(tensorflow::OpDefBuilder("StagedBatchNormForTest")
                  .Input("x: float")
                  .Input("scale: float")
                  .Input("offset: float")
                  .Input("mean: float")
                  .Input("variance: float")
                  .Output("y: float")
                  .Output("batch_mean: float")
                  .Output("batch_variance: float")
                  .Output("reserve_space_1: float")
                  .Output("reserve_space_2: float")
                  .Output("reserve_space_3: float")
                  .Output("y_copy: float")
                  .Attr("epsilon: float = 0.0001")
                  .Attr("exponential_avg_factor: float = 1.0")
                  .Attr("data_format: string = 'NHWC'")
                  .Attr("is_training: bool = true")
                  .Finalize(&reg));
  return reg;
}

// The seven outputs' shapes as InferenceContext prints them, or "error: " and the failure.
std::vector<std::string> StagedShapes(const std::vector<PartialTensorShape>& inputs,
                                      const std::string& format, bool is_training) {
  // The builder keeps a pointer to this op_def and AttrSlice refers to the NodeDef, so both locals
  // have to live until the shape function has run.
  const tensorflow::OpRegistrationData reg = StagedBatchNormOp();
  tensorflow::NodeDef def;
  tensorflow::NodeDefBuilder b("bn", &reg.op_def);
  // The inputs name a node "in" that does not exist: no graph is built, and only their number and
  // type have to match the op.
  for (int i = 0; i < 5; ++i) b.Input("in", i, tensorflow::DT_FLOAT);
  TF_CHECK_OK(b.Attr("data_format", format).Attr("is_training", is_training).Finalize(&def));
  // Null input tensors mean that no input value is known, so the result can depend on shapes and
  // attributes alone.
  InferenceContext c(1000, tensorflow::AttrSlice(def), reg.op_def, inputs,
                     std::vector<const tensorflow::Tensor*>(inputs.size(), nullptr), {}, {});
  TF_CHECK_OK(c.construction_status());
  const tensorflow::Status s = c.Run(KaveroFusedBatchNormStagedShape);
  // A failure gives one string where success gives seven, which lets a test tell them apart by
  // size.
  if (!s.ok()) return {"error: " + s.error_message()};
  std::vector<std::string> out;
  // An unknown rank prints as "?", an unknown dimension as "?" inside the brackets, as in
  // "[?,4,4,6]".
  for (int i = 0; i < c.num_outputs(); ++i) out.push_back(c.DebugString(c.output(i)));
  return out;
}

TEST(StagedBatchNormShape, CopyOfYTakesYsShapeBesideTensorFlowsOutputs) {
  // A default-constructed PartialTensorShape has unknown rank.
  const PartialTensorShape unknown;
  struct Case {
    const char* what;
    std::vector<PartialTensorShape> inputs;
    const char* format;
    bool is_training;
    std::vector<std::string> expected;
  };
  // In each row the first and last expected strings are equal: y and its copy. The NCHW row has 5
  // channels at dimension 1 and 4 at dimension 3, so reading the wrong one would clash with the
  // vectors of 5. The last two rows leave x's channel open, so it can only come from a statistics
  // vector.
  const Case cases[] = {
      {"known NHWC",
       {PartialTensorShape({8, 4, 4, 3}), PartialTensorShape({3}), PartialTensorShape({3}),
        PartialTensorShape({3}), PartialTensorShape({3})},
       "NHWC",
       true,
       {"[8,4,4,3]", "[3]", "[3]", "[3]", "[3]", "?", "[8,4,4,3]"}},
      {"known NCHW, inference",
       {PartialTensorShape({2, 5, 4, 4}), PartialTensorShape({5}), PartialTensorShape({5}),
        PartialTensorShape({5}), PartialTensorShape({5})},
       "NCHW",
       false,
       {"[2,5,4,4]", "[5]", "[5]", "[5]", "[5]", "?", "[2,5,4,4]"}},
      {"x of unknown rank: the channel comes from scale",
       {unknown, PartialTensorShape({3}), unknown, unknown, unknown},
       "NHWC",
       true,
       {"[?,?,?,3]", "[3]", "[3]", "[3]", "[3]", "?", "[?,?,?,3]"}},
      {"partially known x, channel from the variance in inference",
       {PartialTensorShape({-1, 4, 4, -1}), unknown, unknown, unknown, PartialTensorShape({6})},
       "NHWC",
       false,
       {"[?,4,4,6]", "[6]", "[6]", "[6]", "[6]", "?", "[?,4,4,6]"}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(StagedShapes(k.inputs, k.format, k.is_training), k.expected) << k.what;
  }
}

// TensorFlow's own function runs before the device's derivation, so these are the messages a user
// gets from the stock op.
TEST(StagedBatchNormShape, InputsThatDoNotFitFailAsInTensorFlow) {
  // v3 fits the three channels of x and v4 is one too long; each row changes a single thing from a
  // valid call.
  const PartialTensorShape v3({3}), v4({4}), x({2, 2, 2, 3});
  struct Case {
    const char* what;
    std::vector<PartialTensorShape> inputs;
    const char* format;
    bool is_training;
    std::string expected;
  };
  // The long mean is tried in inference because training does not compare mean and variance with
  // the channel. "NWHC" has the right letters in an order that is no known format.
  const Case cases[] = {
      {"x of rank 3",
       {PartialTensorShape({2, 2, 3}), v3, v3, v3, v3},
       "NHWC",
       true,
       "error: Shape must be rank 4 but is rank 3"},
      {"offset longer than the channel",
       {x, v3, v4, v3, v3},
       "NHWC",
       true,
       "error: Dimensions must be equal, but are 3 and 4"},
      {"mean longer than the channel in inference",
       {x, v3, v3, v4, v3},
       "NHWC",
       false,
       "error: Dimensions must be equal, but are 3 and 4"},
      {"unknown data format",
       {x, v3, v3, v3, v3},
       "NWHC",
       true,
       "error: Invalid data format string: NWHC"},
  };
  for (const Case& k : cases) {
    const std::vector<std::string> got = StagedShapes(k.inputs, k.format, k.is_training);
    // Has to stop the test: a call that wrongly succeeds returns seven shapes, and got[0] would
    // then be a shape instead of a message.
    ASSERT_EQ(got.size(), 1u) << k.what;
    // Only the beginning is compared, since InferenceContext::Run adds the node and its input
    // shapes to the message. The full text is printed if the check fails.
    EXPECT_EQ(got[0].substr(0, k.expected.size()), k.expected) << k.what << ": " << got[0];
  }
}

}  // namespace
}  // namespace tensorflow_kvu
