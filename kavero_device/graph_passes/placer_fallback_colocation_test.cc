// The colocation phases of the placer fallback: resource groups and one device per group.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/graph_passes/placer_fallback.h"
#include "kavero_device/graph_passes/testing/placer_fallback_testing.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {
namespace {

// Registration alone makes an op count as supported on a device; the tests build and rewrite
// graphs without running them, so Compute stays empty.
class NothingOp : public tensorflow::OpKernel {
 public:
  using OpKernel::OpKernel;
  void Compute(tensorflow::OpKernelContext*) override {}
};

}  // namespace
}  // namespace tensorflow_kvu

// The two ops share a signature and differ only in where their kernel is registered, so a
// difference in treatment comes from kernel support alone.
REGISTER_OP("KvuPlfbColocKvuOnly").Input("x: float").Output("y: float");
REGISTER_OP("KvuPlfbColocCpuOnly").Input("x: float").Output("y: float");
REGISTER_KERNEL_BUILDER(Name("KvuPlfbColocKvuOnly").Device("KVU"), tensorflow_kvu::NothingOp);
REGISTER_KERNEL_BUILDER(Name("KvuPlfbColocCpuOnly").Device(tensorflow::DEVICE_CPU),
                        tensorflow_kvu::NothingOp);

namespace tensorflow_kvu {
namespace {

using tensorflow::Node;
using testing::AddNode;
using testing::AttrOf;
using testing::kCpu0;
using testing::kKvu0;
using testing::Out;
using Entries = std::vector<std::string>;

// The colocation entries, or {"<none>"} without the attribute.
Entries ColocationOf(const Node* node) {
  Entries entries;
  // A missing attribute yields a marker instead of an empty list, so a test can tell a removed
  // attribute from one left with no entries.
  if (!tensorflow::TryGetNodeAttr(node->attrs(), tensorflow::kColocationAttrName, &entries)) {
    return {"<none>"};
  }
  return entries;
}

class PlacerFallbackColocationTest : public testing::PlacerFallbackTest {
 protected:
  Node* Op(const std::string& name, const std::string& op, Out input, const Entries& entries = {},
           const std::string& assigned = "") {
    testing::Attrs attrs;
    if (!entries.empty()) attrs.push_back({tensorflow::kColocationAttrName, AttrOf(entries)});
    return Assigned(AddNode(graph_.get(), name, op, {input}, attrs), assigned);
  }
  Node* Read(const std::string& name, Out handle) {
    return AddNode(graph_.get(), name, "ReadVariableOp", {handle},
                   {{"dtype", AttrOf(tensorflow::DT_FLOAT)}});
  }
};

// The handle of v travels over two resource edges, v to id and id to read, so all three get the
// entry named after v. The edge from read to user carries a float, which ends the walk although
// user depends on the variable's value.
TEST_F(PlacerFallbackColocationTest, ResourceGroupsFollowHandlesAlongResourceEdgesOnly) {
  Node* v = Var("v");
  Node* read = Read("read", Identity("id", v));
  Node* user = Op("user", "KvuPlfbColocCpuOnly", read);
  // Neither a variable assigned to a COMPOSITE device nor its reader joins a group, even though a
  // resource edge links them just as it links id and read.
  Node* composite =
      Assigned(Var("composite"), "/job:localhost/replica:0/task:0/device:COMPOSITE:0");
  Node* composite_read = Read("composite_read", composite);
  auto transformation = Transformation();
  KVU_ASSERT_OK(transformation->ResourceColocation());
  KVU_ASSERT_OK(transformation->ResourceColocation());  // adds nothing twice

  const Entries group = {"loc:@v/placer_var_coloc"};
  EXPECT_EQ(ColocationOf(v), group);
  EXPECT_EQ(ColocationOf(Find("id")), group);
  EXPECT_EQ(ColocationOf(read), group);
  EXPECT_EQ(ColocationOf(user), Entries{"<none>"});
  EXPECT_EQ(ColocationOf(composite), Entries{"<none>"});
  EXPECT_EQ(ColocationOf(composite_read), Entries{"<none>"});
}

// Merge, Switch, Identity and NextIteration pass the handle round in a cycle, so the walk must
// recognise nodes it has already grouped or it would not return. merge is reached from enter and
// from next, yet must hold the entry once.
TEST_F(PlacerFallbackColocationTest, AHandleCarriedRoundALoopIsGroupedOnceAndTheWalkEnds) {
  Node* v = Var("v");
  Node* enter =
      AddNode(graph_.get(), "enter", "Enter", {v}, {{"frame_name", AttrOf(std::string("loop"))}});
  Node* merge = nullptr;
  // Merge needs both inputs when it is built, but next does not exist yet, so enter fills both
  // slots and UpdateEdge below turns input 1 into the back edge.
  KVU_ASSERT_OK(tensorflow::NodeBuilder("merge", "Merge")
                    .Input(std::vector<Out>{enter, enter})
                    .Finalize(graph_.get(), &merge));
  Node* sw = Switch("switch", merge);
  Node* next = AddNode(graph_.get(), "next", "NextIteration", {Identity("body", Out(sw, 1))});
  KVU_ASSERT_OK(graph_->UpdateEdge(next, 0, merge, 1));
  Node* exit = AddNode(graph_.get(), "exit", "Exit", {Out(sw, 0)});
  auto transformation = Transformation();
  KVU_ASSERT_OK(transformation->ResourceColocation());
  for (const Node* n : {v, enter, merge, sw, Find("body"), next, exit}) {
    EXPECT_EQ(ColocationOf(n), Entries{"loc:@v/placer_var_coloc"}) << n->name();
  }
}

TEST_F(PlacerFallbackColocationTest, DropsEntriesThatNoLongerFit) {
  // "moved" asks for the accelerator without a kernel there: phase 1 moves it to the CPU.
  Node* moved = Op("moved", "KvuPlfbColocCpuOnly", Float("in"));
  moved->set_requested_device(kKvu0);
  // Without an accelerator kernel only the entry ending in /placer_var_coloc survives; loc:@a goes
  // although nothing named a was moved, and loc:@moved goes as well.
  Node* unsupported = Op("unsupported", "KvuPlfbColocCpuOnly", Float("in1"),
                         {"loc:@a", "loc:@b/placer_var_coloc", "loc:@moved"});
  Node* only_foreign = Op("only_foreign", "KvuPlfbColocCpuOnly", Float("in2"), {"loc:@a"});
  // With an accelerator kernel, just the entry naming the moved node is dropped; loc:@kept stays
  // although it lacks the suffix.
  Node* supported =
      Op("supported", "KvuPlfbColocKvuOnly", Float("in3"), {"loc:@moved", "loc:@kept"});
  auto transformation = Transformation();
  // The order matters, and so does using one transformation object: ReassignNodes records moved as
  // a root that changed device, and the removal step then strips entries naming it.
  KVU_ASSERT_OK(transformation->ReassignNodes());
  KVU_ASSERT_OK(transformation->RemoveColocationAttrTroubledOps());
  EXPECT_EQ(ColocationOf(unsupported), Entries{"loc:@b/placer_var_coloc"});
  EXPECT_EQ(ColocationOf(only_foreign), Entries{"<none>"});
  EXPECT_EQ(ColocationOf(supported), Entries{"loc:@kept"});
}

// a and b name the same two groups in opposite order, so the merge must not depend on which entry
// comes first. V and W join too, since loc:@V refers to the node of that name. The entry plain has
// no loc:@ prefix, yet still ties c and d together.
TEST_F(PlacerFallbackColocationTest, MergesOverlappingEntriesIntoOneGroup) {
  Node* v = Float("V");
  Node* w = Float("W");
  Node* a = Op("a", "Identity", Float("in1"), {"loc:@V", "loc:@W"});
  Node* b = Op("b", "Identity", Float("in2"), {"loc:@W", "loc:@V"});
  Node* c = Op("c", "Identity", Float("in3"), {"plain"});
  Node* d = Op("d", "Identity", Float("in4"), {"plain"});
  Node* alone = Op("alone", "Identity", Float("in5"));
  PlacerFallbackTransformation::ColocationGroups groups;
  KVU_ASSERT_OK(Transformation()->MergeColocationGroups(groups));

  // Returns the first group holding the node, or an empty set; a node sitting in two groups is
  // caught by the total below, not here.
  const auto group_of = [&groups](const Node* n) {
    for (const auto& group : groups) {
      if (group.second.count(const_cast<Node*>(n)) != 0) return group.second;
    }
    return std::set<Node*>();
  };
  EXPECT_EQ(group_of(a), (std::set<Node*>{a, b, v, w}));
  EXPECT_EQ(group_of(c), (std::set<Node*>{c, d}));
  EXPECT_EQ(group_of(alone), std::set<Node*>{alone});
  // num_nodes() also counts the graph's source and sink, so these two must appear in the groups as
  // well.
  size_t members = 0;
  for (const auto& group : groups) members += group.second.size();
  EXPECT_EQ(members, static_cast<size_t>(graph_->num_nodes()));  // every node exactly once
}

// One colocation group of three members ("first", "second", "third", the last two naming the
// first), each with its op type and assigned device; the devices phase 5 gives them.
struct GroupCase {
  const char* name;
  std::string ops[3];
  std::string assigned[3];
  std::string expected[3];
};

void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }

class AssignGroupDeviceTest : public PlacerFallbackColocationTest,
                              public ::testing::WithParamInterface<GroupCase> {};

TEST_P(AssignGroupDeviceTest, GivesTheGroupOneDeviceItsMembersSupport) {
  const GroupCase& c = GetParam();
  const char* const member_names[] = {"first", "second", "third"};
  std::vector<Node*> members;
  for (int i = 0; i < 3; ++i) {
    const Entries entries = i == 0 ? Entries{} : Entries{"loc:@first"};
    // An _Arg takes no input and needs an argument index, so it cannot be built by Op, which feeds
    // its node one input.
    members.push_back(
        c.ops[i] == "_Arg"
            ? Assigned(testing::AddArg(graph_.get(), member_names[i], tensorflow::DT_FLOAT, i),
                       c.assigned[i])
            : Op(member_names[i], c.ops[i], Float(std::string("in") + member_names[i]), entries,
                 c.assigned[i]));
  }
  if (c.ops[0] == "_Arg") {
    for (int i = 1; i < 3; ++i) {
      members[i]->ClearAttr(tensorflow::kColocationAttrName);
      members[i]->AddAttr(tensorflow::kColocationAttrName, Entries{"loc:@first"});
    }
  }
  KVU_ASSERT_OK(Transformation()->Recolocate());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(members[i]->assigned_device_name(), c.expected[i]) << member_names[i];
  }
}

// A group with no placed member stays unplaced. If the placed members are all on the accelerator,
// the unplaced one follows. One member on the CPU draws the group there when both device types are
// common. Kernel support outranks the present placement: if the first member has no CPU kernel,
// the second moves from kCpu0 to kKvu0. An _Arg keeps its device while the other two settle on the
// CPU.
INSTANTIATE_TEST_SUITE_P(
    Groups, AssignGroupDeviceTest,
    ::testing::Values(GroupCase{"NothingPlacedYet",
                                {"Identity", "Identity", "Identity"},
                                {"", "", ""},
                                {"", "", ""}},
                      GroupCase{"PlacedMembersAllOnTheAccelerator",
                                {"Identity", "Identity", "Identity"},
                                {kKvu0, "", kKvu0},
                                {kKvu0, kKvu0, kKvu0}},
                      GroupCase{"OneOnTheCpuWithBothTypesCommon",
                                {"Identity", "Identity", "Identity"},
                                {kKvu0, kCpu0, ""},
                                {kCpu0, kCpu0, kCpu0}},
                      GroupCase{"OnlyTheAcceleratorIsCommon",
                                {"KvuPlfbColocKvuOnly", "Identity", "Identity"},
                                {"", kCpu0, ""},
                                {kKvu0, kKvu0, kKvu0}},
                      GroupCase{"ArgumentsAreNeverMoved",
                                {"_Arg", "Identity", "Identity"},
                                {kKvu0, kCpu0, ""},
                                {kKvu0, kCpu0, kCpu0}}),
    [](const ::testing::TestParamInfo<GroupCase>& info) { return info.param.name; });

TEST_F(PlacerFallbackColocationTest, AGroupNoDeviceSupportsIsAnError) {
  Op("cpu_only", "KvuPlfbColocCpuOnly", Float("in1"));
  // kvu_only is already placed, unlike the members of NothingPlacedYet, and the two kernels have
  // no device type in common, so Recolocate must fail.
  Op("kvu_only", "KvuPlfbColocKvuOnly", Float("in2"), {"loc:@cpu_only"}, kKvu0);
  const tensorflow::Status status = Transformation()->Recolocate();
  EXPECT_EQ(status.code(), tensorflow::error::INTERNAL);
  EXPECT_EQ(status.error_message(),
            "There is no device that support all nodes in 'cpu_only' colocation group");
}

}  // namespace
}  // namespace tensorflow_kvu
