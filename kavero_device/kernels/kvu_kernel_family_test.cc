#include "kavero_device/kernels/kvu_kernel_family.h"

#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "tensorflow/core/framework/tensor.h"

namespace tensorflow_kvu {
namespace {

template <typename T>
tensorflow::Tensor Make(std::vector<T> values, tensorflow::TensorShape shape) {
  tensorflow::Tensor t(tensorflow::DataTypeToEnum<T>::value, shape);
  for (size_t i = 0; i < values.size(); ++i) t.flat<T>()(i) = values[i];
  return t;
}
template <typename T>
tensorflow::Tensor Vec(std::vector<T> values) {
  const int64_t n = static_cast<int64_t>(values.size());
  return Make<T>(std::move(values), tensorflow::TensorShape({n}));
}

TEST(HostIndexValues, ReadsInt32AndInt64ScalarsAndVectors) {
  const struct {
    const char* what;
    tensorflow::Tensor t;
    std::vector<int64_t> values;
  } cases[] = {
      {"int32 vector", Vec<int32_t>({3, -1, 0}), {3, -1, 0}},
      {"int64 vector beyond int32", Vec<int64_t>({int64_t{1} << 40, -2}), {int64_t{1} << 40, -2}},
      {"int32 scalar", Make<int32_t>({-7}, tensorflow::TensorShape({})), {-7}},
      {"empty vector", Vec<int64_t>({}), {}},
  };
  for (const auto& c : cases) {
    std::vector<int64_t> values = {99};  // replaced, not appended to
    const tensorflow::Status s = HostIndexValues(c.t, "axis", &values);
    EXPECT_TRUE(s.ok()) << c.what << ": " << s;
    EXPECT_EQ(values, c.values) << c.what;
  }
}

TEST(HostIndexValues, RejectsOtherTypesAndRanks) {
  std::vector<int64_t> values;
  tensorflow::Status s = HostIndexValues(Vec<float>({1.0f}), "axis", &values);
  EXPECT_EQ(s.code(), tensorflow::error::INVALID_ARGUMENT);
  EXPECT_NE(s.error_message().find("axis must be int32 or int64"), std::string::npos) << s;
  s = HostIndexValues(Make<int32_t>({1, 2, 3, 4}, tensorflow::TensorShape({2, 2})), "shape",
                      &values);
  EXPECT_EQ(s.code(), tensorflow::error::INVALID_ARGUMENT);
  EXPECT_NE(s.error_message().find("shape must be a scalar or a vector"), std::string::npos) << s;
}

}  // namespace
}  // namespace tensorflow_kvu
