// The stateful random kernels on the stand-in: the int64 state variable lives in device memory,
// every execution draws from it and advances it by exactly one, an empty shape vector gives a
// scalar, and a state of another type is refused before anything runs. The update adds one to
// every word of the state.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <future>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/kernels/random/kvu_stateful_distribution_ops.h"
#include "kavero_device/kernels/random/kvu_stateful_uniform_full_int_op.h"
#include "kavero_device/kernels/testing/op_tester.h"
#include "kavero_device/kernels/testing/test_kvu_device.h"
#include "tensorflow/core/framework/resource_mgr.h"
#include "tensorflow/core/framework/resource_var.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::DataType;
using tensorflow::DT_FLOAT;
using tensorflow::DT_INT32;
using tensorflow::DT_INT64;
using tensorflow::DT_RESOURCE;
using tensorflow::DT_UINT32;
using tensorflow::Tensor;
using tensorflow::TensorShape;
using testing::OpTester;

// Plays TensorFlow's part around one op: MakeState puts a variable in the resource manager, Call
// builds a tester whose handle input names that variable, and State reads the buffer back after a
// run. The three meet only through the variable's name and the default container, so both must
// agree.
class StatefulRandomTest : public testing::PoolDeviceTest {
 public:
  // The state buffers come from the device's allocator: give them back while it exists.
  void TearDown() override {
    rm()->Cleanup(rm()->default_container()).IgnoreError();
    PoolDeviceTest::TearDown();
  }

  tensorflow::ResourceMgr* rm() { return kvu_->resource_manager(); }
  // A device tensor's base pointer is its device address; it goes to accel_ as a number and is not
  // read through on the host.
  static uint64_t Address(const Tensor& t) {
    return reinterpret_cast<uint64_t>(tensorflow::DMAHelper::base(&t));
  }

  // Variable `name` whose device buffer holds `state`.
  template <typename T>
  void MakeState(const std::string& name, DataType type, const std::vector<T>& state) {
    const Tensor host = testing::TensorOf<T>(TensorShape({static_cast<int64_t>(state.size())}),
                                             state);
    // The new Var starts with one reference, which Create takes over at the end and Cleanup in
    // TearDown drops.
    auto* var = new tensorflow::Var(type);
    *var->tensor() = Tensor(kvu_->GetAllocator(tensorflow::AllocatorAttributes()), type,
                            host.shape());
    auto error = accel_->copy_data_to_device(host.tensor_data().data(), Address(*var->tensor()),
                                             host.TotalBytes(), {}, true);
    ASSERT_TRUE(error.ok()) << error.message;
    // The copy was started without a completion callback, so this wait is what puts the upload
    // before any kernel that reads the state.
    accel_->wait_until_address_ready(Address(*var->tensor()));
    var->is_initialized = true;
    ASSERT_TRUE(rm()->Create(rm()->default_container(), name, var).ok());
  }

  // Reads the words as int64 whatever the variable's type, so it fits only int64 states. A failed
  // lookup gives an empty vector, which then fails the caller's comparison.
  std::vector<int64_t> State(const std::string& name) {
    tensorflow::Var* var = nullptr;
    EXPECT_TRUE(rm()->Lookup(rm()->default_container(), name, &var).ok());
    if (var == nullptr) return {};
    // Lookup added a reference; it is dropped on every return from here, so that Cleanup can free
    // the buffer.
    tensorflow::core::ScopedUnref unref(var);
    const Tensor& t = *var->tensor();
    std::vector<int64_t> values(t.NumElements());
    std::promise<void> copied;
    auto error = accel_->copy_data_to_host(Address(t), values.data(), t.TotalBytes(),
                                           [&copied] { copied.set_value(); }, true);
    EXPECT_TRUE(error.ok()) << error.message;
    // The copy fills a local vector and its callback uses a local promise, so the function must
    // not return before the callback fires. After an error it may never fire, and waiting would
    // hang the test.
    if (error.ok()) copied.get_future().wait();
    return values;
  }

  Tensor Handle(const std::string& name) {
    Tensor handle(DT_RESOURCE, TensorShape({}));
    handle.scalar<tensorflow::ResourceHandle>()() = tensorflow::MakeResourceHandle(
        rm()->default_container(), name, *kvu_, tensorflow::TypeIndex::Make<tensorflow::Var>());
    return handle;
  }

  template <typename Op>
  std::unique_ptr<OpTester> Call(const char* op, const std::string& var, DataType dtype,
                                 const std::vector<int32_t>& shape) {
    auto call = std::make_unique<OpTester>(kvu_.get(), op);
    // Inputs go in the op's order: resource, algorithm, shape. An empty `shape` becomes a vector
    // of length 0, not a missing input.
    call->Resources(rm())
        .Attr("dtype", dtype)
        .Attr("shape_dtype", DT_INT32)
        .HostInput(Handle(var))
        .HostInput(testing::TensorOf<int64_t>({}, {1}))
        .HostInput(testing::TensorOf<int32_t>({static_cast<int64_t>(shape.size())}, shape))
        .Output(dtype)
        .Kernel<Op>();
    return call;
  }
};

// float, int32 and uint32 values all fit a double exactly, so the comparisons on the result lose
// nothing.
template <typename T>
std::vector<double> Values(const Tensor& t) {
  auto flat = t.flat<T>();
  return std::vector<double>(flat.data(), flat.data() + flat.size());
}

// The 0.0 start keeps the sum in double; an integer 0 would truncate it at each step. `v` must not
// be empty.
double Mean(const std::vector<double>& v) {
  return std::accumulate(v.begin(), v.end(), 0.0) / v.size();
}

TEST_F(StatefulRandomTest, EachExecutionDrawsFreshValuesAndAdvancesTheStateByOne) {
  const struct {
    const char* op;
    std::function<std::unique_ptr<OpTester>(StatefulRandomTest*, const std::string&)> make;
    double low, high, mean;  // bounds of every value and the expected mean
  } cases[] = {
      {"StatefulUniform",
       [](StatefulRandomTest* t, const std::string& v) {
         return t->Call<StatefulUniformOp>("StatefulUniform", v, DT_FLOAT, {40, 50});
       },
       0.0, 1.0, 0.5},
      {"StatefulStandardNormalV2",
       [](StatefulRandomTest* t, const std::string& v) {
         return t->Call<StatefulNormalOp>("StatefulStandardNormalV2", v, DT_FLOAT, {2000});
       },
       -10.0, 10.0, 0.0},
      {"StatefulUniformFullInt",
       [](StatefulRandomTest* t, const std::string& v) {
         return t->Call<StatefulUniformFullIntOp>("StatefulUniformFullInt", v, DT_INT32, {2000});
       },
       -2147483648.0, 2147483647.0, 0.0},
      {"StatefulUniformFullInt uint32",
       [](StatefulRandomTest* t, const std::string& v) {
         return t->Call<StatefulUniformFullIntOp>("StatefulUniformFullInt", v, DT_UINT32, {2000});
       },
       0.0, 4294967295.0, 2147483648.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // The variable is named after the case's label, not the op: two cases share the op
    // "StatefulUniformFullInt", and Create refuses a name already taken.
    const std::string var = std::string("state_") + c.op;
    MakeState<int64_t>(var, DT_INT64, {41, 7});
    auto call = c.make(this, var);
    std::vector<std::vector<double>> draws;
    for (int i = 0; i < 2; ++i) {
      if (i > 0) call->NewContext();
      testing::LaunchCounter launches;
      ASSERT_TRUE(call->Run().ok()) << call->ctx()->status();
      EXPECT_TRUE(launches.RanOnDevice());
      // From {41, 7} the first run leaves {42, 8} and the second {43, 9}, though each drew 2000
      // values.
      EXPECT_EQ(State(var), (std::vector<int64_t>{42 + i, 8 + i}));  // every word + 1
      const Tensor out = call->OutputOnHost(0);
      switch (out.dtype()) {
        case DT_FLOAT: draws.push_back(Values<float>(out)); break;
        case DT_INT32: draws.push_back(Values<int32_t>(out)); break;
        default: draws.push_back(Values<uint32_t>(out)); break;
      }
    }
    EXPECT_NE(draws[0], draws[1]);
    const std::vector<double>& v = draws[0];
    EXPECT_GE(*std::min_element(v.begin(), v.end()), c.low);
    EXPECT_LE(*std::max_element(v.begin(), v.end()), c.high);
    // Standard error of the mean of a uniform draw: the width over sqrt(12), divided by sqrt(n).
    // For the 32-bit cases with n = 2000 that is about 2.8e7.
    const double spread = (c.high - c.low) / std::sqrt(12.0 * v.size());
    // The normal case has deviation 1 and its bounds say nothing about it, so narrow ranges use 1
    // / sqrt(2000), about 0.022, and the mean may be off by 0.11. For the [0, 1) case this is
    // looser than its own spread would be.
    const double sd = c.high - c.low > 100 ? spread : 1.0 / std::sqrt(v.size());
    EXPECT_NEAR(Mean(v), c.mean, 5 * sd);
    if (c.low < 0 && c.high > 1e9) {  // the whole int32 range: both signs, low bits used
      EXPECT_TRUE(std::any_of(v.begin(), v.end(), [](double x) { return x < 0; }));
      EXPECT_TRUE(std::any_of(v.begin(), v.end(), [](double x) { return x > 0; }));
      // A float has 24 significant bits, so from 2^30 up to 2^31 neighbouring floats are 128
      // apart. One float draw stretched over the whole range would leave the low bits of large
      // values at zero; this check catches that.
      EXPECT_FALSE(std::all_of(v.begin(), v.end(),
                               [](double x) { return std::fmod(x, 128.0) == 0; }));
    }
  }
}

TEST_F(StatefulRandomTest, AnEmptyShapeVectorGivesAScalarAndAnEmptyShapeNoDraw) {
  MakeState<int64_t>("scalar_state", DT_INT64, {3});
  auto scalar = Call<StatefulUniformOp>("StatefulUniform", "scalar_state", DT_FLOAT, {});
  ASSERT_TRUE(scalar->Run().ok()) << scalar->ctx()->status();
  EXPECT_EQ(scalar->OutputOnHost(0).shape(), TensorShape({}));
  // One scalar drawn moves the state from 3 to 4.
  EXPECT_EQ(State("scalar_state"), (std::vector<int64_t>{4}));
  // No element to draw: the state keeps its value.
  auto empty = Call<StatefulNormalOp>("StatefulStandardNormalV2", "scalar_state", DT_FLOAT, {0, 5});
  ASSERT_TRUE(empty->Run().ok()) << empty->ctx()->status();
  EXPECT_EQ(empty->OutputOnHost(0).shape(), TensorShape({0, 5}));
  // The same variable is used again on purpose: an update added for the empty output would show
  // here as 5.
  EXPECT_EQ(State("scalar_state"), (std::vector<int64_t>{4}));
}

TEST_F(StatefulRandomTest, BadStateOrShapeIsRefusedBeforeAnyLaunch) {
  MakeState<int32_t>("int32_state", DT_INT32, {3, 4});
  MakeState<int64_t>("good_state", DT_INT64, {3});
  const struct {
    const char* var;
    std::vector<int32_t> shape;
    tensorflow::error::Code code;
    const char* message;
  } cases[] = {
      {"int32_state", {4}, tensorflow::error::INVALID_ARGUMENT,
       "dtype of RNG state variable must be int64, not int32"},
      {"good_state", {2, -1}, tensorflow::error::INVALID_ARGUMENT, "Dimension -1 must be >= 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.var);
    // Each case has a single fault: the int32 state comes with a valid shape, and the negative
    // dimension with a valid state. The expected message so names the check that refused it.
    auto call = Call<StatefulUniformOp>("StatefulUniform", c.var, DT_FLOAT, c.shape);
    // Counting starts after the states are uploaded and the tester is built, so only what Run
    // launches is seen.
    testing::LaunchCounter launches;
    EXPECT_TRUE(testing::IsError(call->Run(), c.code, c.message)) << call->ctx()->status();
    EXPECT_EQ(launches.launches(), 0u);
  }
  // Only the int64 variable is read back, as State cannot read an int32 one.
  EXPECT_EQ(State("good_state"), (std::vector<int64_t>{3}));
}

}  // namespace
}  // namespace tensorflow_kvu
