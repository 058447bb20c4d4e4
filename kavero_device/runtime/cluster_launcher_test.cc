// The cluster launcher on the stand-in device: static recipes, forwarded outputs, failures,
// ordering on the device and the lifetime of what a launch uses.
#include "kavero_device/runtime/cluster_launcher.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/runtime/cluster_launcher_records.h"
#include "kavero_device/runtime/cluster_launcher_testing.h"
#include "tensorflow/core/platform/refcount.h"

namespace tensorflow_kvu {
namespace runtime {
namespace {

using corvane_helpers::tensor;
using corvane_helpers::tensor_builder_base;
using kavero_cache::ClusterInfo;
using kavero_cache::PatchingEntry;
using launcher_testing::AddRecipe;
using launcher_testing::ClusterLauncherTest;
using launcher_testing::Iota;
using launcher_testing::OpCall;
using launcher_testing::PausedStream;
using launcher_testing::RuntimeShape;
using launcher_testing::TestRecipe;
using tensorflow::DataType;
using tensorflow::Status;
using tensorflow::Tensor;
using tensorflow::TensorShape;

// ------------------------------------------------------------------------------------------------
// Records
// ------------------------------------------------------------------------------------------------

TEST(LaunchRecordsTest, RecordOfATensorShapeEqualsTheRecordOfItsRuntimeSizes) {
  // Besides ordinary shapes, the list covers the edges: a scalar with no dimensions, an extent of
  // 0, and rank 8, the highest kMaxTfRank allows. In [65536, 70000] each dimension fits 32 bits
  // although the element count, 4,587,520,000, does not, so the range check has to stay per
  // dimension.
  const TensorShape shapes[] = {TensorShape({}),        TensorShape({7}),
                                TensorShape({0, 3}),    TensorShape({2, 3, 4}),
                                TensorShape({65536, 70000}),
                                TensorShape({1, 2, 3, 4, 5, 6, 7, 8})};
  const std::string name = "t";
  for (const TensorShape& shape : shapes) {
    SCOPED_TRACE(shape.DebugString());
    // This overload writes the sizes straight from the TensorFlow shape, while the one below
    // copies CRV_MAX_DIMENSIONS_NUM entries out of a runtime shape. The two loops are separate
    // code, so a change to one has to be mirrored in the other.
    const crvLaunchTensorInfoExt direct =
        launcher_records::MakeRecord(name, 0x1234, DATA_TENSOR, shape, 42);
    const crvLaunchTensorInfoExt via_sizes = launcher_records::MakeRecord(
        name, 0x1234, DATA_TENSOR, launcher_records::LaunchSizes(shape), 42);
    // The byte comparison also covers fields that neither overload assigns, which is why both must
    // zero the record before filling it. The records also have to be built from the same `name`
    // object, because they hold its character pointer.
    EXPECT_EQ(memcmp(&direct, &via_sizes, sizeof(direct)), 0);
    // Both sides are character pointers, so this compares addresses, not text: the record borrows
    // the string's buffer instead of copying it.
    EXPECT_EQ(direct.tensorName, name.c_str());
    EXPECT_EQ(direct.tensorId, 42u);
    // Innermost first; the slots past the rank (all of them for a scalar) hold 1.
    for (int i = 0; i < CRV_MAX_DIMENSIONS_NUM; ++i) {
      // For [2, 3, 4], slot 0 maps to dimension 2 (extent 4), slot 1 to dimension 1 (3) and slot 2
      // to dimension 0 (2). From slot 3 on the index is negative and 1 is expected. An extent of 0
      // is a real size and stays 0: [0, 3] gives 3, 0, 1 and so on.
      const int dim = shape.dims() - 1 - i;
      EXPECT_EQ(direct.tensorSize[i], dim >= 0 ? static_cast<uint64_t>(shape.dim_size(dim)) : 1u)
          << "slot " << i;
    }
  }
}

// ------------------------------------------------------------------------------------------------
// Static launches
// ------------------------------------------------------------------------------------------------

TEST_F(ClusterLauncherTest, InputsAndOutputsArePatchedAndTheResultIsComputed) {
  // Rank 0 is launched as rank 1 of extent 1; [2, 3, 4] as runtime sizes 4, 3, 2.
  const TensorShape shapes[] = {TensorShape({}), TensorShape({5}), TensorShape({2, 3, 4}),
                                TensorShape({0, 3})};
  for (const TensorShape& shape : shapes) {
    SCOPED_TRACE(shape.DebugString());
    TestRecipe r(*device_, TestName());
    auto info = AddRecipe(*device_, TestName(), shape, r);
    // This is 1 for the scalar and 0 for [0, 3]. In the empty case the final comparison is between
    // two empty vectors, so what counts there is that the launch succeeds and the output keeps its
    // shape.
    const int64_t n = shape.num_elements();
    OpCall call(kvu_.get(),
                {DeviceTensorOf(tensorflow::DT_FLOAT, shape, Iota(n, 1)),
                 DeviceTensorOf(tensorflow::DT_FLOAT, shape, Iota(n, 100))},
                {tensorflow::DT_FLOAT});
    Launch(call, info);
    ASSERT_TRUE(call.ctx()->status().ok()) << call.ctx()->status();
    const Tensor& out = *call.ctx()->mutable_output(0);
    EXPECT_EQ(out.shape(), shape);
    std::vector<float> expected(n);
    // The inputs count up from 1 and from 100, so element i is (1 + i) + (100 + i). For shape [5]
    // that gives 101, 103, 105, 107, 109; swapped or shifted elements would show up as a wrong
    // value.
    for (int64_t i = 0; i < n; ++i) expected[i] = 101 + 2 * i;
    EXPECT_EQ(Values<float>(out), expected);
  }
}

TEST_F(ClusterLauncherTest, OutputsAreForwardedFromTheirSources) {
  // Output 0 is computed; the others come from an input, output 0, a variable, a host-memory
  // entry and the host-memory mark (-2) of a single kernel.
  const TensorShape shape({4});
  TestRecipe r(*device_, TestName());
  tensor& a = r.Data(shape, tensorflow::DT_FLOAT);
  tensor& b = r.Data(shape, tensorflow::DT_FLOAT);
  tensor& out = r.Data(shape, tensorflow::DT_FLOAT);
  r.Node("add_fwd_f32", {&a, &b}, {&out});
  ClusterInfo& info = r.info();
  info.input_patching_indices_ = {r.Entry(a, 0, PatchingEntry::Input, shape, tensorflow::DT_FLOAT),
                                  r.Entry(b, 1, PatchingEntry::Input, shape, tensorflow::DT_FLOAT)};
  // The host-memory output has no runtime tensor in the recipe, so a placeholder fills that
  // argument of its entry.
  tensor& host = r.Placeholder();
  // The position in this list is the op's output number, while the index given to Entry selects
  // within the source kind. Output 1 therefore takes input 1, output 2 takes output 0, output 3
  // takes variable 0 and output 4 takes host tensor 4.
  info.output_patching_indices_ = {
      r.Entry(out, 0, PatchingEntry::Output, shape, tensorflow::DT_FLOAT),
      r.Entry(a, 1, PatchingEntry::Input, shape, tensorflow::DT_FLOAT),
      r.Entry(out, 0, PatchingEntry::ForkedOutput, shape, tensorflow::DT_FLOAT),
      r.Entry(a, 0, PatchingEntry::Variable, shape, tensorflow::DT_RESOURCE),
      r.Entry(host, 4, PatchingEntry::HostMemory, TensorShape({}), tensorflow::DT_INT32),
      -2};
  Tensor host4(tensorflow::DT_INT32, TensorShape({}));
  host4.scalar<int32_t>()() = 44;
  Tensor host5(tensorflow::DT_INT32, TensorShape({2}));
  host5.vec<int32_t>()(0) = 5;
  host5.vec<int32_t>()(1) = 55;
  // The keys equal the output numbers. The -2 in the list above carries no index of its own, so
  // output 5 can be matched to its host tensor by position alone.
  info.host_tensors_[4] = host4;
  info.host_tensors_[5] = host5;
  auto compiled = r.Compile();

  auto vars = NoVars();
  // Variable 0 gets a buffer of its own, counting from 7. Its entry reuses the runtime tensor `a`,
  // so a launcher that followed the runtime tensor instead of the entry's kind would forward input
  // 0, and the address check below would catch it.
  vars->var_tensors_.push_back(DeviceTensorOf(tensorflow::DT_FLOAT, shape, Iota(4, 7)));
  OpCall call(kvu_.get(),
              {DeviceTensorOf(tensorflow::DT_FLOAT, shape, Iota(4, 1)),
               DeviceTensorOf(tensorflow::DT_FLOAT, shape, Iota(4, 10))},
              {tensorflow::DT_FLOAT, tensorflow::DT_FLOAT, tensorflow::DT_FLOAT,
               tensorflow::DT_FLOAT, tensorflow::DT_INT32, tensorflow::DT_INT32});
  Launch(call, compiled, vars);
  ASSERT_TRUE(call.ctx()->status().ok()) << call.ctx()->status();

  auto* ctx = call.ctx();
  // The table is built after the launch because the source of output 2 is output 0, which the
  // launch itself creates.
  const struct {
    int output;
    const Tensor* source;
  } forwarded[] = {
      {1, &call.input(1)}, {2, ctx->mutable_output(0)}, {3, &vars->var_tensors_[0]}, {4, &host4},
      {5, &host5},
  };
  for (const auto& f : forwarded) {
    SCOPED_TRACE(f.output);
    ASSERT_NE(ctx->mutable_output(f.output), nullptr);
    // An equal buffer address proves that the output shares its source's memory. Comparing values
    // would not tell forwarding from a copy.
    EXPECT_EQ(tensorflow::DMAHelper::base(ctx->mutable_output(f.output)),
              tensorflow::DMAHelper::base(f.source));
    // Tensors of different shape can share one buffer, so the address check says nothing about the
    // shape.
    EXPECT_EQ(ctx->mutable_output(f.output)->shape(), f.source->shape());
  }
  // 1 + 10, 2 + 11, 3 + 12 and 4 + 13: the computed output is still right with five forwarded ones
  // beside it.
  EXPECT_EQ(Values<float>(*ctx->mutable_output(0)), (std::vector<float>{11, 13, 15, 17}));
  EXPECT_EQ(ctx->mutable_output(5)->vec<int32_t>()(1), 55);
}

TEST_F(ClusterLauncherTest, VariableHandleOutputsForwardTheHandleInput) {
  // Input 1 is a variable's handle; output 0 hands it back.
  const TensorShape shape({2});
  TestRecipe r(*device_, TestName());
  tensor& a = r.Data(shape, tensorflow::DT_FLOAT);
  tensor& out = r.Data(shape, tensorflow::DT_FLOAT);
  r.Node("identity", {&a}, {&out});
  ClusterInfo& i = r.info();
  i.input_patching_indices_ = {r.Entry(a, 0, PatchingEntry::Input, shape, tensorflow::DT_FLOAT)};
  // The index 0 in the VarHandle entry counts variables, not op inputs: the handle is op input 1,
  // and op input 0 is a float tensor. The launcher needs the call's variable information to get
  // from one number to the other.
  i.output_patching_indices_ = {
      r.Entry(a, 0, PatchingEntry::VarHandle, TensorShape({}), tensorflow::DT_RESOURCE),
      r.Entry(out, 1, PatchingEntry::Output, shape, tensorflow::DT_FLOAT)};
  auto info = r.Compile();

  Tensor handle(tensorflow::DT_RESOURCE, TensorShape({}));
  // The name is what identifies the handle at the end of the test. No variable is created behind
  // it, since the recipe neither reads nor writes one.
  handle.scalar<tensorflow::ResourceHandle>()().set_name("v");
  OpCall call(kvu_.get(), {DeviceTensorOf(tensorflow::DT_FLOAT, shape, Iota(2)), handle},
              {tensorflow::DT_RESOURCE, tensorflow::DT_FLOAT});
  ClusterVarsInfo vars_info(call.ctx());
  // The single resource input has to be counted as variable 0, which is the index used by the
  // VarHandle entry.
  ASSERT_EQ(vars_info.var_infos().size(), 1u);
  auto vars = std::make_shared<ClusterVarsComputeInfo>(&vars_info);
  Launch(call, info, vars);
  ASSERT_TRUE(call.ctx()->status().ok()) << call.ctx()->status();
  ASSERT_NE(call.ctx()->mutable_output(0), nullptr);
  EXPECT_EQ(call.ctx()->mutable_output(0)->scalar<tensorflow::ResourceHandle>()().name(), "v");
  EXPECT_EQ(Values<float>(*call.ctx()->mutable_output(1)), (std::vector<float>{0, 1}));
}

TEST_F(ClusterLauncherTest, CallsThatProduceNothingOnTheDeviceAreNotLaunched) {
  const TensorShape shape({3});
  const struct {
    const char* name;
    bool compile;  // false: the graph had no node, so there is no recipe
  } cases[] = {{"forwarded_only", true}, {"empty_recipe", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRecipe r(*device_, std::string(TestName()) + c.name);
    tensor& a = r.Data(shape, tensorflow::DT_FLOAT);
    tensor& out = r.Data(shape, tensorflow::DT_FLOAT);
    r.info().input_patching_indices_ = {
        r.Entry(a, 0, PatchingEntry::Input, shape, tensorflow::DT_FLOAT)};
    if (c.compile) {
      r.Node("identity", {&a}, {&out});
      // The recipe does contain a node, but its result `out` is not among the outputs. The one
      // output is input 0 handed on, so running the recipe would have no visible effect.
      r.info().output_patching_indices_ = {
          r.Entry(a, 0, PatchingEntry::Input, shape, tensorflow::DT_FLOAT)};
    } else {
      r.info().output_patching_indices_ = {
          r.Entry(out, 0, PatchingEntry::Output, shape, tensorflow::DT_FLOAT)};
    }
    // Copying the information without compiling leaves the recipe handle null, which the next
    // check confirms. The launcher has to cope with that instead of treating it as an error.
    auto info = c.compile ? r.Compile() : std::make_shared<ClusterInfo>(r.info());
    EXPECT_EQ(info->recipe_handle_ != nullptr, c.compile);
    OpCall call(kvu_.get(), {DeviceTensorOf(tensorflow::DT_FLOAT, shape, Iota(3))},
                {tensorflow::DT_FLOAT});
    const uint64_t before = Launches();
    Launch(call, info);
    ASSERT_TRUE(call.ctx()->status().ok()) << call.ctx()->status();
    // The counter is compared with its value just before the call, so launches made by other tests
    // or by the previous case do not matter.
    EXPECT_EQ(Launches(), before);
    // Skipping the launch must not skip the outputs: the forwarded one is set and the one without
    // a recipe is still allocated. Just the shape is checked, because nothing has written the
    // contents in the second case.
    ASSERT_NE(call.ctx()->mutable_output(0), nullptr);
    EXPECT_EQ(call.ctx()->mutable_output(0)->shape(), shape);
  }
}

TEST_F(ClusterLauncherTest, PlaceholderOutputsAreAllocatedButNotPatched) {
  // An empty output has no runtime tensor: the op still gets its (empty) output tensor.
  const TensorShape shape({2});
  TestRecipe r(*device_, TestName());
  auto info = AddRecipe(*device_, TestName(), shape, r);
  tensor& none = r.Placeholder();
  // The entry is added after compilation, so the recipe knows nothing of this output. Appending
  // puts it at position 1, which makes it op output 1 next to the computed output 0.
  info->output_patching_indices_.push_back(
      r.Entry(none, 1, PatchingEntry::Output, TensorShape({0, 2}), tensorflow::DT_FLOAT));
  OpCall call(kvu_.get(),
              {DeviceTensorOf(tensorflow::DT_FLOAT, shape, Iota(2)),
               DeviceTensorOf(tensorflow::DT_FLOAT, shape, Iota(2))},
              {tensorflow::DT_FLOAT, tensorflow::DT_FLOAT});
  Launch(call, info);
  ASSERT_TRUE(call.ctx()->status().ok()) << call.ctx()->status();
  ASSERT_NE(call.ctx()->mutable_output(1), nullptr);
  EXPECT_EQ(call.ctx()->mutable_output(1)->shape(), TensorShape({0, 2}));
  // Both inputs are 0, 1, so the sums are 0 and 2. The extra entry must not disturb the patching
  // of the real output.
  EXPECT_EQ(Values<float>(*call.ctx()->mutable_output(0)), (std::vector<float>{0, 2}));
}

TEST_F(ClusterLauncherTest, FailedCallsLaunchNothingAndReleaseTheVariableLocks) {
  const TensorShape shape({2});
  const struct {
    const char* name;
    // Applied to the compiled information, so the recipe itself is good and the launcher is what
    // has to notice the broken entry.
    std::function<void(ClusterInfo&)> spoil;
    const char* launch_fault;
    tensorflow::error::Code code;
    const char* message;
  } cases[] = {
      {"resource_input",
       [](ClusterInfo& i) { i.patching_entries_[1].dtype = tensorflow::DT_RESOURCE; }, "",
       tensorflow::error::INTERNAL, "Non-variable resource expected at input index: 1"},
      {"plain_variable",
       [](ClusterInfo& i) {
         i.variable_patching_indices_ = {-3, 0};
       },
       "", tensorflow::error::INTERNAL, "Variable resource expected at index: 0"},
      {"launch_refused", [](ClusterInfo&) {}, "recipe:*launch_refused*",
       tensorflow::error::INTERNAL, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name goes into the recipe's name, which lets the fault pattern of the last case
    // match its own recipe and not those of the others.
    TestRecipe r(*device_, std::string(TestName()) + "_" + c.name);
    auto info = AddRecipe(*device_, TestName(), shape, r);
    c.spoil(*info);
    kvusim_set_fault("launch", c.launch_fault);
    tensorflow::core::RefCountPtr<tensorflow::Var> var(new tensorflow::Var(tensorflow::DT_FLOAT));
    ClusterVarsLockHolderPtr locks(new ClusterVarsLockHolder);
    // The lock is taken before the call, as the launcher receives it already held. Ownership then
    // moves with the holder into Launch, so this function can no longer release it.
    locks->AcquireLock(var.get());
    auto vars = NoVars();
    vars->var_tensors_.push_back(DeviceTensorOf(tensorflow::DT_FLOAT, shape, Iota(2)));
    OpCall call(kvu_.get(),
                {DeviceTensorOf(tensorflow::DT_FLOAT, shape, Iota(2)),
                 DeviceTensorOf(tensorflow::DT_FLOAT, shape, Iota(2))},
                {tensorflow::DT_FLOAT});
    const uint64_t before = Launches();
    Launch(call, info, vars, std::move(locks));
    EXPECT_EQ(call.ctx()->status().code(), c.code) << call.ctx()->status();
    EXPECT_NE(call.ctx()->status().error_message().find(c.message), std::string::npos)
        << call.ctx()->status();
    // The message must carry the source location that the OP_REQUIRES macros add, also when the
    // error arises below the launcher.
    EXPECT_NE(call.ctx()->status().error_message().find(" from OP_REQUIRES failed at "),
              std::string::npos);
    EXPECT_EQ(Launches(), before);
    // This succeeds only if the launcher has let go of the holder's lock. The check takes the
    // mutex itself, so the unlock has to follow before the variable is destroyed.
    EXPECT_TRUE(var->mu()->try_lock());
    var->mu()->unlock();
  }
}

TEST_F(ClusterLauncherTest, FailedLaunchStillClosesTheTimeSlot) {
  TestRecipe r(*device_, TestName());
  auto info = AddRecipe(*device_, TestName(), TensorShape({2}), r);
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    // The fault pattern has to match the recipe's name, which comes from the test's name. Renaming
    // the test without changing the pattern would leave the failing round without a failure.
    kvusim_set_fault("launch", fail ? "recipe:*TimeSlot*" : "");
    auto& cache = device_->get_event_handle_cache();
    auto slot = std::make_shared<corvane_helpers::TimeSlot>(
        device_->get_compute_stream_handle(),
        corvane_helpers::TimeSlot::Event{true, cache, cache->get_free_handle()},
        corvane_helpers::TimeSlot::Event{true, cache, cache->get_free_handle()});
    OpCall call(kvu_.get(),
                {DeviceTensorOf(tensorflow::DT_FLOAT, TensorShape({2}), Iota(2)),
                 DeviceTensorOf(tensorflow::DT_FLOAT, TensorShape({2}), Iota(2))},
                {tensorflow::DT_FLOAT});
    kavero_cache::ComputeInfo compute;
    compute.cluster_info_ = info;
    compute.time_slot_ = slot;
    // The launcher is called directly here because the compute information must carry a time slot,
    // which the Launch helper takes no argument for.
    ClusterLauncher launcher(builder_);
    launcher.Launch(call.ctx(), *device_, compute, NoVars(), nullptr,
                    std::make_shared<HostTensorsStorage>());
    EXPECT_EQ(call.ctx()->status().ok(), !fail) << call.ctx()->status();
    // The launcher must drop its reference on success and on failure alike. The local `slot` keeps
    // the object alive so that its time can be read below.
    EXPECT_EQ(compute.time_slot_, nullptr);
    // The time can be read once the slot's events have completed, so stream events are flushed and
    // the device is left to go idle first.
    device_->flush_stream_events();
    kvusim_wait_idle();
    // A value exists only if the end of the slot was recorded as well as its start. In the failing
    // round that must happen although the launch between them was refused.
    EXPECT_TRUE(slot->elapsed_time().has_value());
  }
}

// ------------------------------------------------------------------------------------------------
// Launches that fail on the device
// ------------------------------------------------------------------------------------------------

TEST_F(ClusterLauncherTest, LaunchFailedOnTheDeviceFailsTheCopyWaitingForItsOutput) {
  // The device accepts the launch and fails it on the stream. A copy of its output to the host,
  // queued before the launch ran (the launch stream held) or after the failure, reports the
  // failure with the launch's recipe; the host buffer is never handed over as a result. A launch
  // reading that output fails without being enqueued, and independent work runs again.
  const TensorShape shape({4});
  for (bool copy_queued_first : {false, true}) {
    const std::string name =
        std::string(TestName()) + (copy_queued_first ? "_copy_queued_first" : "_copy_after");
    SCOPED_TRACE(name);
    TestRecipe r(*device_, name);
    auto info = AddRecipe(*device_, name, shape, r);
    // The suffix makes the device accept the launch and fail it later on the stream. Without it
    // the launch call itself is refused, as in the launch_refused case above.
    ASSERT_EQ(kvusim_set_fault("launch", ("recipe:*" + name + "*@async").c_str()),
              crvStatusSuccess);
    OpCall call(kvu_.get(),
                {DeviceTensorOf(tensorflow::DT_FLOAT, shape, Iota(4, 1)),
                 DeviceTensorOf(tensorflow::DT_FLOAT, shape, Iota(4, 10))},
                {tensorflow::DT_FLOAT});
    PausedStream paused(device_->get_launch_stream());
    ASSERT_TRUE(paused.held());
    // With the stream running, the failure can already have happened when the copy is queued. The
    // Resume further down is then the second one for this object, so a repeated call has to be
    // harmless.
    if (!copy_queued_first) paused.Resume();
    Launch(call, info);
    ASSERT_TRUE(call.ctx()->status().ok()) << call.ctx()->status();  // accepted
    // This copy shares the buffer, so the failed output stays allocated at the same address for
    // the reader launched later.
    const Tensor out = *call.ctx()->mutable_output(0);

    Tensor host(tensorflow::DT_FLOAT, shape);
    std::promise<Status> copied;
    tensorflow::core::RefCountPtr<tensorflow::KVUDeviceContext> context(
        new tensorflow::KVUDeviceContext);
    // The callback refers to the local promise, so the test must wait for it before leaving this
    // scope. The error arrives through this status, while the launch's own context stays OK.
    context->CopyDeviceTensorToCPU(&out, "out", kvu_.get(), &host,
                                   [&copied](const Status& s) { copied.set_value(s); });
    paused.Resume();
    const Status status = copied.get_future().get();
    EXPECT_EQ(status.code(), tensorflow::error::INTERNAL) << status;
    EXPECT_NE(status.error_message().find("graph::launch of recipe " + name), std::string::npos)
        << status;
    EXPECT_NE(status.error_message().find("failed on the device"), std::string::npos) << status;
    // Clearing the fault first matters: from here on, an error of the reader can come only from
    // its failed input, and the independent launch is able to succeed.
    kvusim_set_fault("launch", nullptr);

    const uint64_t before = Launches();
    OpCall reader(kvu_.get(), {out, DeviceTensorOf(tensorflow::DT_FLOAT, shape, Iota(4, 0))},
                  {tensorflow::DT_FLOAT});
    Launch(reader, info);
    EXPECT_EQ(reader.ctx()->status().code(), tensorflow::error::INTERNAL) << reader.ctx()->status();
    EXPECT_NE(reader.ctx()->status().error_message().find("graph::launch of recipe " + name),
              std::string::npos)
        << reader.ctx()->status();
    // The reader shares the recipe with the independent launch below and differs in its inputs, so
    // it must be stopped by the failed address and not by the recipe.
    EXPECT_EQ(Launches(), before);

    OpCall independent(kvu_.get(),
                       {DeviceTensorOf(tensorflow::DT_FLOAT, shape, Iota(4, 1)),
                        DeviceTensorOf(tensorflow::DT_FLOAT, shape, Iota(4, 10))},
                       {tensorflow::DT_FLOAT});
    Launch(independent, info);
    ASSERT_TRUE(independent.ctx()->status().ok()) << independent.ctx()->status();
    EXPECT_EQ(Values<float>(*independent.ctx()->mutable_output(0)),
              (std::vector<float>{11, 13, 15, 17}));
  }
}

// ------------------------------------------------------------------------------------------------
// Ordering on the device and lifetime of what the launch uses
// ------------------------------------------------------------------------------------------------

TEST_F(ClusterLauncherTest, LaunchWaitsForTheProducersOfWhatItReads) {
  // out = a + b, where `a` is an input or a variable read in place. New values of `a` are held
  // back on the host-to-device stream until after the launch was enqueued; the launch must
  // still see them.
  const TensorShape shape({4});
  for (bool variable : {false, true}) {
    SCOPED_TRACE(variable ? "variable" : "input");
    TestRecipe r(*device_, TestName());
    tensor& a = r.Data(shape, tensorflow::DT_FLOAT);
    tensor& b = r.Data(shape, tensorflow::DT_FLOAT);
    tensor& out = r.Data(shape, tensorflow::DT_FLOAT);
    r.Node("add_fwd_f32", {&a, &b}, {&out});
    ClusterInfo& i = r.info();
    // In both variants `b` is op input 0. As a variable, `a` is variable 0 and no op input;
    // otherwise it is op input 1, which is why it is appended after `b` when the inputs are built.
    if (variable) {
      i.input_patching_indices_ = {
          r.Entry(b, 0, PatchingEntry::Input, shape, tensorflow::DT_FLOAT)};
      i.variable_patching_indices_ = {
          r.Entry(a, 0, PatchingEntry::Variable, shape, tensorflow::DT_RESOURCE)};
    } else {
      i.input_patching_indices_ = {
          r.Entry(a, 1, PatchingEntry::Input, shape, tensorflow::DT_FLOAT),
          r.Entry(b, 0, PatchingEntry::Input, shape, tensorflow::DT_FLOAT)};
    }
    i.output_patching_indices_ = {
        r.Entry(out, 0, PatchingEntry::Output, shape, tensorflow::DT_FLOAT)};
    auto info = r.Compile();

    Tensor a_values = DeviceTensorOf(tensorflow::DT_FLOAT, shape, Iota(4, 0));
    Tensor b_values = DeviceTensorOf(tensorflow::DT_FLOAT, shape, Iota(4, 10));
    // The first values of `a` must have landed before the stream is held. A launch that does not
    // wait would then compute with 0, 1, 2, 3 and give 10, 12, 14, 16, a clear difference from the
    // expected result.
    device_->wait_until_address_ready(Address(a_values));
    auto vars = NoVars();
    std::vector<Tensor> inputs = {b_values};
    if (variable) {
      vars->var_tensors_.push_back(a_values);
      // A variable is not among the op's inputs, so its address is listed here for the launcher to
      // wait on.
      vars->consumed_addresses_.push_back(Address(a_values));
    } else {
      inputs.push_back(a_values);
    }
    corvane_helpers::stream& h2d =
        device_->get_stream(corvane_helpers::stream_flavor::host_to_device);
    PausedStream paused(h2d);
    ASSERT_TRUE(paused.held());
    const std::vector<float> fresh = {100, 200, 300, 400};
    ASSERT_TRUE(device_->copy_data_to_device(fresh.data(), Address(a_values), 16, {}, true).ok());
    OpCall call(kvu_.get(), inputs, {tensorflow::DT_FLOAT});
    // The launch is enqueued while the copy is still held, so waiting has to happen on the device.
    // If Launch blocked the host until `a` was ready, the Resume on the next line would never be
    // reached.
    Launch(call, info, vars);
    paused.Resume();
    ASSERT_TRUE(call.ctx()->status().ok()) << call.ctx()->status();
    // 100 + 10, 200 + 11, 300 + 12 and 400 + 13, which needs the new values of `a`.
    EXPECT_EQ(Values<float>(*call.ctx()->mutable_output(0)),
              (std::vector<float>{110, 211, 312, 413}));
  }
}

TEST_F(ClusterLauncherTest, WrittenVariablesAreProducedByTheLaunch) {
  // v = a + a; the variable's buffer is in the call's updated addresses, and a later reader of
  // the variable (here a copy to the host) waits for the launch.
  const TensorShape shape({3});
  TestRecipe r(*device_, TestName());
  tensor& a = r.Data(shape, tensorflow::DT_FLOAT);
  tensor& v = r.Data(shape, tensorflow::DT_FLOAT);
  r.Node("add_fwd_f32", {&a, &a}, {&v});
  ClusterInfo& info = r.info();
  info.input_patching_indices_ = {r.Entry(a, 0, PatchingEntry::Input, shape, tensorflow::DT_FLOAT)};
  info.variable_patching_indices_ = {
      -3, r.Entry(v, 0, PatchingEntry::Variable, shape, tensorflow::DT_RESOURCE)};
  auto compiled = r.Compile();

  auto vars = NoVars();
  vars->var_tensors_.push_back(DeviceTensorOf(tensorflow::DT_FLOAT, shape, Iota(3, 1)));
  const Tensor var = vars->var_tensors_[0];
  vars->consumed_addresses_.push_back(Address(var));
  vars->updated_addresses_.push_back(Address(var));
  // The op has no outputs, so the variable's buffer is the only place where the result can appear.
  OpCall call(kvu_.get(), {DeviceTensorOf(tensorflow::DT_FLOAT, shape, Iota(3, 10))}, {});

  corvane_helpers::stream& compute = device_->get_launch_stream();
  PausedStream paused(compute);
  ASSERT_TRUE(paused.held());
  Launch(call, compiled, vars);
  // The launcher takes the addresses over while enqueueing: the list is already empty although the
  // stream is held and nothing has run.
  EXPECT_TRUE(vars->updated_addresses_.empty());
  std::vector<float> seen(3);
  std::promise<void> copied;
  // Queued while the launch is held back. If the launch were not registered as the producer of
  // this address, the copy could go ahead and read the old values 1, 2, 3. The size is 12 bytes
  // for three floats.
  ASSERT_TRUE(device_
                  ->copy_data_to_host(
                      Address(var), seen.data(), 12, [&copied] { copied.set_value(); }, true)
                  .ok());
  paused.Resume();
  copied.get_future().wait();
  ASSERT_TRUE(call.ctx()->status().ok()) << call.ctx()->status();
  EXPECT_EQ(seen, (std::vector<float>{20, 22, 24}));
}

TEST_F(ClusterLauncherTest, WhatTheLaunchUsesStaysAliveUntilTheDeviceIsDone) {
  const TensorShape shape({4});
  // Weak references observe the objects without keeping them alive, so what is seen below depends
  // on the launch's own references.
  std::weak_ptr<ClusterInfo> info_seen;
  std::weak_ptr<ClusterVarsComputeInfo> vars_seen;
  std::weak_ptr<HostTensorsStorage> host_seen;
  Tensor output;
  corvane_helpers::stream& compute = device_->get_launch_stream();
  PausedStream paused(compute);
  ASSERT_TRUE(paused.held());
  {
    TestRecipe r(*device_, TestName());
    auto info = AddRecipe(*device_, TestName(), shape, r);
    auto vars = NoVars();
    auto host = std::make_shared<HostTensorsStorage>();
    info_seen = info;
    vars_seen = vars;
    host_seen = host;
    OpCall call(kvu_.get(),
                {DeviceTensorOf(tensorflow::DT_FLOAT, shape, Iota(4, 1)),
                 DeviceTensorOf(tensorflow::DT_FLOAT, shape, Iota(4, 2))},
                {tensorflow::DT_FLOAT});
    Launch(call, info, vars, nullptr, host);
    ASSERT_TRUE(call.ctx()->status().ok()) << call.ctx()->status();
    // Keeps the output buffer, and nothing else of the call, beyond the inner scope.
    output = *call.ctx()->mutable_output(0);
  }
  // The call, its inputs and the caller's references are gone; the launch has not run yet.
  EXPECT_FALSE(info_seen.expired());
  EXPECT_FALSE(vars_seen.expired());
  EXPECT_FALSE(host_seen.expired());
  // Memory freed now would be reused by these and overwritten before the launch reads it.
  std::vector<Tensor> reuse;
  // Same shape and type as the inputs, so a freed input buffer would be a likely pick for the
  // allocator. If both were reused, the result would start at 2000 instead of 3.
  for (int i = 0; i < 4; ++i) {
    reuse.push_back(DeviceTensorOf(tensorflow::DT_FLOAT, shape, Iota(4, 1000)));
  }
  paused.Resume();
  EXPECT_EQ(Values<float>(output), (std::vector<float>{3, 5, 7, 9}));
  // The launch's references are dropped when its completion is processed, so the flush has to come
  // before the checks that they are gone.
  device_->flush_stream_events();
  EXPECT_TRUE(info_seen.expired());
  EXPECT_TRUE(vars_seen.expired());
  EXPECT_TRUE(host_seen.expired());
}

// With per-output signalling, an external output is produced by its own event: a reader of it
// (a copy to the host, queued while the launch is held back) waits for that event. Runs in a
// child process, which reads the setting on its first launch.
int SignalledLaunchInChild(ClusterLauncherTest& t) {
  // Must be set before this process launches anything, because the setting is read once, on the
  // first launch.
  setenv("TF_USE_SIGNALING_FROM_ENCAP_OP", "1", 1);
  const TensorShape shape({4});
  TestRecipe r(*t.device_, "SignalledLaunch");
  tensor& a = r.Data(shape, tensorflow::DT_FLOAT);
  tensor& b = r.Data(shape, tensorflow::DT_FLOAT);
  tensor& first = r.Data(shape, tensorflow::DT_FLOAT);
  tensor& second = r.Data(shape, tensorflow::DT_FLOAT);
  // A true result means the call failed. Every failing step returns its own number, which becomes
  // the child's exit code and tells where it stopped.
  if (first.set_external(true)) return 1;
  r.Node("add_fwd_f32", {&a, &b}, {&first});
  // Reads `first`, so the external output is ready before the whole recipe has finished.
  r.Node("add_fwd_f32", {&first, &b}, {&second});
  ClusterInfo& i = r.info();
  i.input_patching_indices_ = {r.Entry(a, 0, PatchingEntry::Input, shape, tensorflow::DT_FLOAT),
                               r.Entry(b, 1, PatchingEntry::Input, shape, tensorflow::DT_FLOAT)};
  i.output_patching_indices_ = {
      r.Entry(first, 0, PatchingEntry::Output, shape, tensorflow::DT_FLOAT),
      r.Entry(second, 1, PatchingEntry::Output, shape, tensorflow::DT_FLOAT)};
  auto info = r.Compile();
  // The launcher looks up external outputs by tensor id, so the id is entered by hand to match the
  // tensor marked above.
  info->external_tensor_ids_.insert(first.tensor_id());

  OpCall call(t.kvu_.get(),
              {t.DeviceTensorOf(tensorflow::DT_FLOAT, shape, Iota(4, 1)),
               t.DeviceTensorOf(tensorflow::DT_FLOAT, shape, Iota(4, 10))},
              {tensorflow::DT_FLOAT, tensorflow::DT_FLOAT});
  corvane_helpers::stream& compute = t.device_->get_launch_stream();
  PausedStream paused(compute);
  if (!paused.held()) return 2;
  t.Launch(call, info);
  std::vector<float> seen(4);
  std::promise<void> copied;
  const bool queued = t.device_
                          ->copy_data_to_host(
                              ClusterLauncherTest::Address(*call.ctx()->mutable_output(0)),
                              seen.data(), 16, [&copied] { copied.set_value(); }, true)
                          .ok();
  // Resumed before the early returns, and the checks come before the wait: if the copy was not
  // queued, its callback would not run and the wait would hang.
  paused.Resume();
  if (!call.ctx()->status().ok()) return 3;
  if (!queued) return 4;
  copied.get_future().wait();
  if (seen != std::vector<float>({11, 13, 15, 17})) return 5;
  // 11 + 10, 13 + 11, 15 + 12 and 17 + 13: the second node must still see the first one's results.
  if (t.Values<float>(*call.ctx()->mutable_output(1)) != std::vector<float>({21, 24, 27, 30})) {
    return 6;
  }
  return 0;
}

TEST_F(ClusterLauncherTest, ExternalOutputsAreProducedByTheirOwnEvents) {
  // In this style the child starts the test binary afresh and runs just this test, so no launch of
  // an earlier test has fixed the setting already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _exit ends the child with the returned code without running exit handlers or static
  // destructors, so teardown cannot change the result.
  EXPECT_EXIT(_exit(SignalledLaunchInChild(*this)), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace runtime
}  // namespace tensorflow_kvu
