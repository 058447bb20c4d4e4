/*
 * Tests the fallback from its helpers up to the whole pass. One fixture covers name numbering,
 * kernel lookup, the search for accelerator resources, reassignment, analysis and rewrite as
 * separate calls; a fixture derived from it runs the complete pass. Graphs are built by hand, and
 * the outcome is read back through devices, attributes and edges written as text. Many expected
 * node names carry numbers, so those tests rely on a counter that stands at 0 when they start.
 */
#include "kavero_device/graph_passes/placer_fallback.h"

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/graph_passes/placer_fallback_fix.h"
#include "kavero_device/graph_passes/testing/placer_fallback_testing.h"
#include "kavero_device/util/scoped_env_testing.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/resource_handle.h"

namespace tensorflow_kvu {
namespace {

// Never run here; it exists to be registered. The unnamed namespace keeps it apart from a class of
// the same name in another test, while the registrations below still reach it through
// tensorflow_kvu.
class NothingOp : public tensorflow::OpKernel {
 public:
  using OpKernel::OpKernel;
  void Compute(tensorflow::OpKernelContext*) override {}
};

}  // namespace
}  // namespace tensorflow_kvu

// A CPU-only op without resources, a producer of handles that the origin search does not know,
// and a CPU-only resource consumer that names no value type.
REGISTER_OP("KvuPlfbHostOnly").Input("x: float").Output("y: float");
REGISTER_OP("KvuPlfbHandleMaker").Output("handle: resource").SetIsStateful();
REGISTER_OP("KvuPlfbUntypedUser").Input("handle: resource").SetIsStateful();
REGISTER_KERNEL_BUILDER(Name("KvuPlfbHostOnly").Device(tensorflow::DEVICE_CPU),
                        tensorflow_kvu::NothingOp);
REGISTER_KERNEL_BUILDER(Name("KvuPlfbHandleMaker").Device("KVU"), tensorflow_kvu::NothingOp);
REGISTER_KERNEL_BUILDER(Name("KvuPlfbUntypedUser").Device(tensorflow::DEVICE_CPU),
                        tensorflow_kvu::NothingOp);
// The device writes float variables; TensorFlow has no default-device kernel for it.
REGISTER_KERNEL_BUILDER(Name("AssignVariableOp").Device("KVU").TypeConstraint<float>("dtype"),
                        tensorflow_kvu::NothingOp);

namespace tensorflow_kvu {
namespace {

using tensorflow::DataType;
using tensorflow::Node;
using testing::AddArg;
using testing::AddNode;
using testing::AttrOf;
using testing::EdgeNames;
using testing::InputOf;
using testing::kCpu0;
using testing::kKvu0;
using testing::Out;
using testing::ScopedEnv;

constexpr char kColocPrefix[] = "loc:@";

std::vector<int> FallbackInputs(const Node* node) {
  std::vector<int> indices;
  // -1 is no valid input index, so a missing attribute cannot be mistaken for an empty list.
  if (!tensorflow::TryGetNodeAttr(node->attrs(), kPlacerFallbackAttr, &indices)) return {-1};
  return indices;
}

std::string Xfer(const Node* node) {
  std::string value;
  tensorflow::TryGetNodeAttr(node->attrs(), kPlacerFallbackXferAttr, &value);
  return value;
}

class PlacerFallbackServicesTest : public testing::PlacerFallbackTest {
 protected:
  // The resource and type GetKvuResourceInput finds at input `input` of `node`.
  std::pair<Node*, DataType> ResourceInput(Node* node, int input = 0) {
    // A search that finds nothing is no error: it must return OK and leave the caller with null
    // and DT_INVALID, the values set here.
    Node* resource = nullptr;
    DataType type = tensorflow::DT_INVALID;
    const tensorflow::Status status =
        GetKvuResourceInput(graph_.get(), node, input, &resource, &type);
    EXPECT_TRUE(status.ok()) << status;
    return {resource, type};
  }
  Node* Requested(Node* node, const std::string& device) {
    node->set_requested_device(device);
    return node;
  }
};

// One counter serves all names: two calls for dense/MatMul take 0 and 1, and the empty name then
// gets 2, without a leading slash.
TEST_F(PlacerFallbackServicesTest, NamesGrowFromTheCounterAndStayUniqueAcrossThreads) {
  EXPECT_EQ(PlacerFallbackNodeNameHelper::GetName("dense/MatMul"), "dense/MatMul/placerfallback/0");
  EXPECT_EQ(PlacerFallbackNodeNameHelper::GetName("dense/MatMul"), "dense/MatMul/placerfallback/1");
  EXPECT_EQ(PlacerFallbackNodeNameHelper::GetName(""), "placerfallback/2");

  // Four threads draw 500 names each under the same prefix, so 2000 distinct strings can come
  // about only if no number is handed out twice. Each thread fills its own list, so the lists
  // themselves need no lock.
  std::vector<std::vector<std::string>> names(4);
  std::vector<std::thread> threads;
  for (auto& list : names) {
    threads.emplace_back([&list] {
      for (int i = 0; i < 500; ++i) list.push_back(PlacerFallbackNodeNameHelper::GetName("t"));
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> unique;
  for (const auto& list : names) unique.insert(list.begin(), list.end());
  EXPECT_EQ(unique.size(), 2000u);
}

// The test world: default-device kernels count for the accelerator, optimizer applies do not.
TEST_F(PlacerFallbackServicesTest, KernelSupportComesFromTheRegistry) {
  Node* v = KvuVar("v");
  Node* read = AddNode(graph_.get(), "read", "ReadVariableOp", {v},
                       {{"dtype", AttrOf(tensorflow::DT_FLOAT)}});
  Node* apply = ApplyGd("apply", v);
  const std::vector<tensorflow::DeviceType> types = devices_.get()->PrioritizedDeviceTypeList();
  EXPECT_TRUE(IsSupportedByKvu(read, types));
  EXPECT_FALSE(IsSupportedByKvu(apply, types));
  // The list pairs each device type with a priority, hence first below; CPU as the sole entry is
  // what makes apply a candidate for the fallback.
  const auto supported = GetSupportedDeviceTypes(apply, types);
  ASSERT_EQ(supported.size(), 1u);
  EXPECT_EQ(supported[0].first.type_string(), "CPU");
}

TEST_F(PlacerFallbackServicesTest, FindsAcceleratorResourcesBehindPassThroughOps) {
  {
    SCOPED_TRACE("variable requested on the accelerator, behind an Identity");
    Node* id = Identity("id", Requested(Var("v1", tensorflow::DT_DOUBLE), "/device:KVU:0"));
    // The node reported is the Identity that feeds x1 directly, since transfers attach there; the
    // type comes from the variable behind it.
    EXPECT_EQ(ResourceInput(ApplyGd("x1", id)), std::make_pair(id, tensorflow::DT_DOUBLE));
  }
  {
    SCOPED_TRACE("output 1 of an IdentityN comes from its input 1");
    // The two variables differ in device and type, so following the wrong input would end at a CPU
    // variable and find nothing.
    Node* idn =
        IdentityN("idn", {Assigned(Var("on_cpu", tensorflow::DT_DOUBLE), kCpu0), KvuVar("on_kvu")});
    EXPECT_EQ(ResourceInput(ApplyGd("x0", Out(idn, 1))), std::make_pair(idn, tensorflow::DT_FLOAT));
  }
  {
    SCOPED_TRACE("an argument typed by its consumers");
    Node* arg = Assigned(AddArg(graph_.get(), "arg", tensorflow::DT_RESOURCE, 0), kKvu0);
    // An argument has no value type of its own, just DT_RESOURCE; the float comes from x2, which
    // consumes it.
    Node* x = ApplyGd("x2", arg);
    EXPECT_EQ(ResourceInput(x), std::make_pair(arg, tensorflow::DT_FLOAT));
  }
  Node* none = nullptr;
  const std::pair<Node*, DataType> nothing{none, tensorflow::DT_INVALID};
  {
    SCOPED_TRACE("the variable sits on the CPU");
    EXPECT_EQ(ResourceInput(ApplyGd("x3", Assigned(Var("cpu"), kCpu0))), nothing);
  }
  {
    SCOPED_TRACE("the variable asks for no device");
    EXPECT_EQ(ResourceInput(ApplyGd("x4", Var("free"))), nothing);
  }
  {
    SCOPED_TRACE("the chain ends in an op the search does not know");
    // The maker is assigned to the accelerator and has a kernel there, so the empty answer is due
    // to its op type and not to its placement.
    Node* maker = Assigned(AddNode(graph_.get(), "maker", "KvuPlfbHandleMaker"), kKvu0);
    EXPECT_EQ(ResourceInput(ApplyGd("x5", Identity("via", maker))), nothing);
  }
  {
    SCOPED_TRACE("a reference input is no resource");
    // VariableV2 yields a float reference and no DT_RESOURCE handle, so being on the accelerator
    // does not make it a resource input.
    Node* ref = Assigned(AddNode(graph_.get(), "ref", "VariableV2", {},
                                 {{"dtype", AttrOf(tensorflow::DT_FLOAT)},
                                  {"shape", AttrOf(tensorflow::TensorShape({}))}}),
                         kKvu0);
    EXPECT_EQ(ResourceInput(AddNode(graph_.get(), "assign", "Assign", {ref, Float("one")})),
              nothing);
  }
}

TEST_F(PlacerFallbackServicesTest, ReassignmentMovesRequestedOpsWithoutAcceleratorResources) {
  Node* host_op = Requested(AddNode(graph_.get(), "host_op", "KvuPlfbHostOnly", {Float("in")}),
                            "/device:KVU:0");
  Node* table = Requested(AddNode(graph_.get(), "table", "HashTableV2", {},
                                  {{"key_dtype", AttrOf(tensorflow::DT_INT64)},
                                   {"value_dtype", AttrOf(tensorflow::DT_INT64)}}),
                          "/device:KVU:0");
  // A variable that asks for no device is given to the accelerator, while pinned_var, which asks
  // for it already, is left unassigned.
  Node* free_var = Var("free_var");
  Node* pinned_var = Requested(Var("pinned_var"), "/device:KVU:0");
  // Like host_op this has no accelerator kernel, but it updates an accelerator variable. A plain
  // move would part it from its data, so it stays unassigned for the later rewrite.
  Node* reads_kvu = Requested(ApplyGd("reads_kvu", KvuVar("v")), "/device:KVU:0");
  Node* unrequested = AddNode(graph_.get(), "unrequested", "KvuPlfbHostOnly", {Float("in2")});

  auto transformation = Transformation();
  KVU_ASSERT_OK(transformation->ReassignNodes());
  EXPECT_EQ(host_op->assigned_device_name(), kCpu0);
  EXPECT_EQ(table->assigned_device_name(), kCpu0);
  EXPECT_EQ(free_var->assigned_device_name(), kKvu0);
  EXPECT_EQ(pinned_var->assigned_device_name(), "");
  EXPECT_EQ(reads_kvu->assigned_device_name(), "");
  EXPECT_EQ(unrequested->assigned_device_name(), "");
  // A moved resource source keeps the nodes that name it where they are.
  EXPECT_EQ(transformation->reassigned_roots(),
            (absl::flat_hash_set<std::string>{std::string(kColocPrefix) + "host_op"}));
}

TEST_F(PlacerFallbackServicesTest, AnalysisRecordsUnsupportedNodesOffTheCpu) {
  Node* v = KvuVar("v");
  Node* id = Identity("id", v);
  Node* reads = ApplyGd("reads", id);
  // A node already on the CPU needs no rewrite and is left out, although it updates the same
  // variable as reads.
  ApplyGd("on_cpu", v)->set_assigned_device_name(kCpu0);
  AddNode(graph_.get(), "unrequested", "KvuPlfbHostOnly", {Float("in")});
  Node* requested = Requested(AddNode(graph_.get(), "requested", "KvuPlfbHostOnly", {Float("in2")}),
                              "/device:KVU:0");
  Node* iterator = AddNode(graph_.get(), "iterator", "IteratorV2", {},
                           {{"shared_name", AttrOf(std::string("it"))},
                            {"container", AttrOf(std::string())},
                            {"output_types", AttrOf(std::vector<DataType>{tensorflow::DT_FLOAT})},
                            {"output_shapes", AttrOf(std::vector<tensorflow::TensorShape>{{}})}});
  Node* next =
      Requested(AddNode(graph_.get(), "next", "IteratorGetNext", {iterator},
                        {{"output_types", AttrOf(std::vector<DataType>{tensorflow::DT_FLOAT})},
                         {"output_shapes", AttrOf(std::vector<tensorflow::TensorShape>{{}})}}),
                "/device:KVU:0");
  // Guards the size check below: were next supported, its absence from the result would prove
  // nothing about how iterator consumers are treated.
  ASSERT_FALSE(IsSupportedByKvu(next, devices_.get()->PrioritizedDeviceTypeList()));

  auto transformation = Transformation();
  KVU_ASSERT_OK(transformation->AnalyseGraph());
  const auto& infos = transformation->infos();
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].node, reads);
  // The vectors run in parallel, one element for each input to copy. The resource recorded for
  // input 0 is id, its direct producer, and not v. For requested there is no input to copy, so the
  // node just has to move.
  EXPECT_EQ(infos[0].input_indices, std::vector<int>{0});
  EXPECT_EQ(infos[0].kvu_resources, std::vector<Node*>{id});
  EXPECT_EQ(infos[0].dtypes, std::vector<DataType>{tensorflow::DT_FLOAT});
  EXPECT_EQ(infos[1].node, requested);
  EXPECT_TRUE(infos[1].input_indices.empty());
}

TEST_F(PlacerFallbackServicesTest, RewriteEnclosesTheNodeInTransfersThroughACpuCopy) {
  Node* v = KvuVar("v");
  Node* x = ApplyGd("x", v);
  Node* before = AddNode(graph_.get(), "before", "NoOp");
  // This edge shows whether the load of the device variable inherits what x waited for; without
  // that it could read the variable before an earlier update.
  graph_->AddControlEdge(before, x);
  Node* after = AddNode(graph_.get(), "after", "NoOp", {}, {}, {x});
  KVU_ASSERT_OK(Rewrite());

  // The order is that of the node numbers: CPU variable 0, device read 1, write-in 2, CPU read 3,
  // write-back 4, destroy 5.
  const char* const kOps[] = {"VarHandleOp",    "ReadVariableOp",   "AssignVariableOp",
                              "ReadVariableOp", "AssignVariableOp", "DestroyResourceOp"};
  // The two nodes on the device side take the device of v at once. An empty entry is a node the
  // rewrite leaves unplaced; after the full pass such nodes are on the CPU, as the pass test below
  // expects.
  const char* const kDevices[] = {"", kKvu0, "", "", kKvu0, ""};
  for (int k = 0; k < 6; ++k) {
    const Node* n = Created("x", 0, k);
    ASSERT_NE(n, nullptr) << k;
    EXPECT_EQ(n->type_string(), kOps[k]) << k;
    EXPECT_EQ(n->assigned_device_name(), kDevices[k]) << k;
    EXPECT_EQ(n->requested_device(), kDevices[k]) << k;
  }
  const Node* cpu_var = Created("x", 0, 0);
  EXPECT_EQ(InputOf(*graph_, "x", 0), cpu_var);
  EXPECT_EQ(x->assigned_device_name(), kCpu0);
  EXPECT_EQ(FallbackInputs(x), std::vector<int>{0});
  EXPECT_EQ(Xfer(Created("x", 0, 2)), "in");
  EXPECT_EQ(Xfer(Created("x", 0, 4)), "out");

  // The copy of the variable's handle: same value type, shape and container, a fresh anonymous
  // resource in a colocation group of its own.
  std::string shared_name, container;
  tensorflow::PartialTensorShape shape;
  std::vector<std::string> colocation;
  KVU_ASSERT_OK(tensorflow::GetNodeAttr(cpu_var->attrs(), "shared_name", &shared_name));
  KVU_ASSERT_OK(tensorflow::GetNodeAttr(cpu_var->attrs(), "container", &container));
  KVU_ASSERT_OK(tensorflow::GetNodeAttr(cpu_var->attrs(), "shape", &shape));
  KVU_ASSERT_OK(
      tensorflow::GetNodeAttr(cpu_var->attrs(), tensorflow::kColocationAttrName, &colocation));
  // An anonymous name makes the runtime create a new resource on each execution, so the copy
  // cannot collide by name with a variable in the same container.
  EXPECT_EQ(shared_name, tensorflow::ResourceHandle::ANONYMOUS_NAME);
  EXPECT_EQ(container, "box");
  EXPECT_EQ(shape.DebugString(), "[2]");
  EXPECT_EQ(colocation, std::vector<std::string>{"loc:@x/placerfallback/0"});

  // An edge reads source:output, then target:input, with -1 for control edges. The write-back
  // takes its value from node 3 and the destroy waits for both, so the CPU variable lives until
  // its value has reached v.
  const std::set<std::string> edges = EdgeNames(*graph_);
  for (const char* edge : {
           "v:-1->x/placerfallback/0:-1",                   // H -> V
           "v:0->x/placerfallback/1:0",                     // read of the device variable
           "before:-1->x/placerfallback/1:-1",              // after what X waited for
           "x/placerfallback/0:0->x/placerfallback/2:0",    // write-in into V
           "x/placerfallback/1:0->x/placerfallback/2:1",    //
           "x/placerfallback/2:-1->x:-1",                   // write-in before X
           "x/placerfallback/0:0->x:0",                     // X works on V
           "x:-1->x/placerfallback/3:-1",                   // CPU read after X
           "x/placerfallback/0:0->x/placerfallback/3:0",    //
           "v:0->x/placerfallback/4:0",                     // write-back into H
           "x/placerfallback/3:0->x/placerfallback/4:1",    //
           "x/placerfallback/0:0->x/placerfallback/5:0",    // destroy V
           "x/placerfallback/3:-1->x/placerfallback/5:-1",  //
           "x/placerfallback/4:-1->x/placerfallback/5:-1",  // after the write-back
           "x/placerfallback/5:-1->after:-1",               // before X's consumers
       }) {
    EXPECT_EQ(edges.count(edge), 1u) << edge;
  }
  EXPECT_EQ(edges.count("v:0->x:0"), 0u);
  (void)after;
}

TEST_F(PlacerFallbackServicesTest, EachAcceleratorInputGetsItsOwnCopy) {
  // Through an Identity the copy is a fresh handle of unknown shape; from the handle itself it
  // copies the handle's attributes.
  Node* var = Requested(Var("var"), "/device:KVU:0");
  Node* accum = KvuVar("accum");
  // Input 0 comes through an Identity and input 1 straight from the variable. Each copy takes six
  // numbers, so the first uses 0 to 5 and the second 6 to 11.
  Node* x = ApplyAdagrad("x", Identity("id", var), accum);
  AddNode(graph_.get(), "after", "NoOp", {}, {}, {x});
  KVU_ASSERT_OK(Rewrite());

  EXPECT_EQ(FallbackInputs(x), (std::vector<int>{0, 1}));
  EXPECT_EQ(InputOf(*graph_, "x", 0), Created("x", 0, 0));
  EXPECT_EQ(InputOf(*graph_, "x", 1), Created("x", 6, 0));
  tensorflow::PartialTensorShape fresh, copied;
  KVU_ASSERT_OK(tensorflow::GetNodeAttr(Created("x", 0, 0)->attrs(), "shape", &fresh));
  KVU_ASSERT_OK(tensorflow::GetNodeAttr(Created("x", 6, 0)->attrs(), "shape", &copied));
  EXPECT_TRUE(fresh.unknown_rank());
  EXPECT_EQ(copied.DebugString(), "[2]");
  EXPECT_EQ(tensorflow::GetNodeAttrString(Created("x", 0, 0)->attrs(), "container"), "");

  const std::set<std::string> edges = EdgeNames(*graph_);
  EXPECT_EQ(edges.count("x/placerfallback/5:-1->after:-1"), 1u);
  EXPECT_EQ(edges.count("x/placerfallback/11:-1->after:-1"), 1u);
  // The second destroy does not wait for the first input's CPU read: only former consumers.
  EXPECT_EQ(edges.count("x/placerfallback/11:-1->x/placerfallback/3:-1"), 0u);
}

// A handle from output k of an IdentityN or from the true side of a Switch: the copy is loaded
// from and written back to that very output's variable.
TEST_F(PlacerFallbackServicesTest, TransfersUseTheOutputThatFedTheNode) {
  // Both outputs hold float variables, so mixing them up would cause no type error and would
  // silently update first instead of second.
  Node* idn = IdentityN("idn", {KvuVar("first"), KvuVar("second")});
  ApplyGd("x", Out(idn, 1));
  // y is rewritten second, so its nodes start at 6: its device read is 7 and its write-back 10.
  Node* sw = Switch("sw", KvuVar("third"));
  ApplyGd("y", Out(sw, 1));
  KVU_ASSERT_OK(Rewrite());

  const std::set<std::string> edges = EdgeNames(*graph_);
  for (const char* edge : {"idn:1->x/placerfallback/1:0", "idn:1->x/placerfallback/4:0",
                           "sw:1->y/placerfallback/7:0", "sw:1->y/placerfallback/10:0"}) {
    EXPECT_EQ(edges.count(edge), 1u) << edge;
  }
  for (const char* edge : {"idn:0->x/placerfallback/1:0", "idn:0->x/placerfallback/4:0",
                           "sw:0->y/placerfallback/7:0", "sw:0->y/placerfallback/10:0"}) {
    EXPECT_EQ(edges.count(edge), 0u) << edge;
  }
}

class PlacerFallbackPassTest : public PlacerFallbackServicesTest {
 protected:
  tensorflow::Status RunPass(tensorflow::DeviceSet* devices = nullptr) {
    PlacerFallbackPass pass;
    return pass.RunPass(testing::GraphOptions(&graph_, devices ? devices : devices_.get()));
  }
};

TEST_F(PlacerFallbackPassTest, MovesAnUnsupportedUpdateOfAnAcceleratorArgumentToTheCpu) {
  // The copy needs a value type, and here it comes from x as the argument's consumer; compare the
  // untyped consumer in the next test.
  Node* arg = Assigned(AddArg(graph_.get(), "arg", tensorflow::DT_RESOURCE, 0), kKvu0);
  Node* x = ApplyGd("x", arg);
  KVU_ASSERT_OK(RunPass());

  EXPECT_EQ(x->assigned_device_name(), kCpu0);
  // The device side stays with the argument; the copy, its transfers and X share the CPU.
  const char* const kDevices[] = {kCpu0, kKvu0, kCpu0, kCpu0, kKvu0, kCpu0};
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(Created("x", 0, k)->assigned_device_name(), kDevices[k]) << k;
  }
  EXPECT_EQ(arg->assigned_device_name(), kKvu0);

  // Nothing is missing afterwards, so the fix pass adds nothing.
  const std::string rewritten = GraphText();
  FixPlacerFallbackPass fix;
  KVU_ASSERT_OK(fix.RunPass(testing::GraphOptions(&graph_)));
  EXPECT_EQ(GraphText(), rewritten);
}

TEST_F(PlacerFallbackPassTest, LeavesInputsOfUnknownVariableTypeAlone) {
  Node* arg = Assigned(AddArg(graph_.get(), "arg", tensorflow::DT_RESOURCE, 0), kKvu0);
  AddNode(graph_.get(), "user", "KvuPlfbUntypedUser", {arg});
  KVU_ASSERT_OK(RunPass());
  EXPECT_EQ(InputOf(*graph_, "user", 0), arg);
  // -1 stands for a missing attribute: the node was not marked, so the fix pass will skip it.
  EXPECT_EQ(FallbackInputs(Find("user")), std::vector<int>{-1});
  // No name may contain the suffix, since giving up on an input must not leave part of a transfer
  // behind.
  for (const Node* n : graph_->nodes()) {
    EXPECT_EQ(n->name().find("placerfallback"), std::string::npos) << n->name();
  }
}

TEST_F(PlacerFallbackPassTest, SwitchedOffOrWithoutAcceleratorLeavesTheGraph) {
  ApplyGd("x", KvuVar("v"));
  // The reassignment would give this variable to the accelerator, so an unchanged text shows that
  // this phase was skipped too.
  Var("free_var");
  const std::string before = GraphText();
  {
    // The override is confined to this block, so the CPU-only run below meets the pass switched
    // on.
    ScopedEnv off("TF_PLACER_FALLBACK", "0");
    KVU_ASSERT_OK(RunPass());
    EXPECT_EQ(GraphText(), before);
  }
  // With just a CPU in the device set there is nothing to fall back from, and the pass must return
  // OK, not an error.
  testing::TestDeviceSet cpu_only({kCpu0});
  KVU_ASSERT_OK(RunPass(cpu_only.get()));
  EXPECT_EQ(GraphText(), before);
}

TEST_F(PlacerFallbackPassTest, MissingGraphsFail) {
  PlacerFallbackPass pass;
  testing::ExpectMissingGraphsFail(pass);
}

}  // namespace
}  // namespace tensorflow_kvu
