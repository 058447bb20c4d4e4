#include "kavero_device/runtime/compile_only_helper.h"

#include <stdint.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/framework/types.h"

namespace tensorflow_kvu {
namespace compile_only_helper {
namespace {

using tensorflow::DataType;
using tensorflow::Tensor;
using tensorflow::TensorShape;

constexpr uint8_t kGarbage = 0xA5;

// A host tensor whose every byte holds kGarbage, so that written and untouched elements can be
// told apart.
Tensor GarbageTensor(DataType type, const TensorShape& shape) {
  Tensor tensor(type, shape);
  memset(const_cast<char*>(tensor.tensor_data().data()), kGarbage, tensor.TotalBytes());
  return tensor;
}

// The bytes of element `index`.
std::vector<uint8_t> ElementBytes(const Tensor& tensor, int64_t index) {
  const size_t width = tensorflow::DataTypeSize(tensor.dtype());
  const uint8_t* base = reinterpret_cast<const uint8_t*>(tensor.tensor_data().data());
  return std::vector<uint8_t>(base + index * width, base + (index + 1) * width);
}

// The little-endian bytes of the placeholder 1 of `type`.
std::vector<uint8_t> OneBytes(DataType type) {
  switch (type) {
    case tensorflow::DT_FLOAT:
      return {0x00, 0x00, 0x80, 0x3F};
    case tensorflow::DT_DOUBLE:
      return {0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
    case tensorflow::DT_BFLOAT16:
      return {0x80, 0x3F};
    default: {
      std::vector<uint8_t> one(tensorflow::DataTypeSize(type), 0);
      one[0] = 1;
      return one;
    }
  }
}

// Checks that exactly the elements in `ones` hold 1 and all others are untouched.
void ExpectOnesAt(const Tensor& tensor, const std::set<int64_t>& ones) {
  const std::vector<uint8_t> one = OneBytes(tensor.dtype());
  const std::vector<uint8_t> garbage(one.size(), kGarbage);
  for (int64_t i = 0; i < tensor.NumElements(); ++i) {
    EXPECT_EQ(ElementBytes(tensor, i), ones.count(i) != 0 ? one : garbage)
        << "element " << i << " of " << tensor.DebugString();
  }
}

// Every type with a filler gets 1 of its own width, and only where the layout asks for it.
struct FillCase {
  DataType type;
  std::vector<int64_t> dims;
  std::set<int64_t> ones;
};

TEST(CompileOnlyHelperTest, WritesFirstElementAndIdentityDiagonalsOnly) {
  using namespace tensorflow;  // NOLINT: DT_ enumerators
  const std::vector<FillCase> cases = {
      {DT_FLOAT, {5}, {0}},                         // rank 1: element 0 only
      {DT_FLOAT, {}, {0}},                          // scalar
      {DT_FLOAT, {3, 4}, {0}},                      // not square
      {DT_INT32, {2, 3, 3}, {0, 4, 8, 9, 13, 17}},  // a stack of two identities
      {DT_BOOL, {1, 1}, {0}},
      {DT_UINT8, {2, 2}, {0, 3}},
      {DT_BFLOAT16, {4, 4}, {0, 5, 10, 15}},
      {DT_DOUBLE, {2, 1, 2, 2}, {0, 3, 4, 7}},  // several leading dimensions
      {DT_INT64, {3, 3}, {0, 4, 8}},
      {DT_UINT64, {2}, {0}},
      {DT_INT16, {2, 2}, {0, 3}},
      {DT_UINT16, {2, 2}, {0, 3}},
      {DT_QINT16, {1}, {0}},
      {DT_QUINT16, {1}, {0}},
      {DT_UINT32, {2, 2}, {0, 3}},
      {DT_QINT32, {1}, {0}},
      {DT_INT8, {3, 3}, {0, 4, 8}},
      {DT_QINT8, {1}, {0}},
      {DT_QUINT8, {1}, {0}},
      {DT_FLOAT, {2, 3, 4}, {0}},  // last two dimensions differ
  };
  for (const FillCase& c : cases) {
    Tensor tensor = GarbageTensor(c.type, TensorShape(c.dims));
    ASSERT_TRUE(fillHostTensorWithDummyDataType(&tensor).ok()) << DataTypeString(c.type);
    ExpectOnesAt(tensor, c.ones);
  }
}

TEST(CompileOnlyHelperTest, ValuesReadBackAsOneOfTheElementType) {
  Tensor f(tensorflow::DT_FLOAT, TensorShape({2, 2}));
  f.flat<float>().setConstant(0.5f);
  ASSERT_TRUE(fillHostTensorWithDummyDataType(&f).ok());
  EXPECT_EQ(f.flat<float>()(0), 1.0f);
  EXPECT_EQ(f.flat<float>()(1), 0.5f);
  EXPECT_EQ(f.flat<float>()(3), 1.0f);

  Tensor b(tensorflow::DT_BOOL, TensorShape({3}));
  b.flat<bool>().setConstant(false);
  ASSERT_TRUE(fillHostTensorWithDummyDataType(&b).ok());
  EXPECT_TRUE(b.flat<bool>()(0));
  EXPECT_FALSE(b.flat<bool>()(1));

  Tensor u(tensorflow::DT_UINT64, TensorShape({1}));
  u.flat<tensorflow::uint64>()(0) = ~0ull;
  ASSERT_TRUE(fillHostTensorWithDummyDataType(&u).ok());
  EXPECT_EQ(u.flat<tensorflow::uint64>()(0), 1u);
}

TEST(CompileOnlyHelperTest, UnsupportedTypesFailAndWriteNothing) {
  using namespace tensorflow;  // NOLINT
  const std::vector<std::pair<DataType, std::string>> cases = {
      {DT_HALF, "half"}, {DT_COMPLEX64, "complex64"}, {DT_COMPLEX128, "complex128"}};
  for (const auto& c : cases) {
    Tensor tensor = GarbageTensor(c.first, TensorShape({2, 2}));
    const Status status = fillHostTensorWithDummyDataType(&tensor);
    EXPECT_FALSE(status.ok()) << c.second;
    EXPECT_EQ(status.error_message(),
              "Unsupported type " + c.second + " to fillHostTensorWithDummyDatatType");
    ExpectOnesAt(tensor, {});
  }
  // String tensors are not raw bytes; the helper must not write into them either.
  Tensor strings(DT_STRING, TensorShape({2}));
  strings.flat<tstring>()(0) = "keep";
  const Status status = fillHostTensorWithDummyDataType(&strings);
  EXPECT_EQ(status.error_message(), "Unsupported type string to fillHostTensorWithDummyDatatType");
  EXPECT_EQ(strings.flat<tstring>()(0), "keep");
}

TEST(CompileOnlyHelperTest, TensorsWithoutElementsAreLeftAlone) {
  // A zero dimension leaves no element 0 to write; writing it would land outside the buffer.
  for (const std::vector<int64_t>& dims :
       std::vector<std::vector<int64_t>>{{0}, {0, 0}, {2, 0, 0}, {3, 0}}) {
    Tensor tensor(tensorflow::DT_FLOAT, TensorShape(dims));
    EXPECT_TRUE(fillHostTensorWithDummyDataType(&tensor).ok());
    EXPECT_EQ(tensor.NumElements(), 0);
  }
}

}  // namespace
}  // namespace compile_only_helper
}  // namespace tensorflow_kvu
