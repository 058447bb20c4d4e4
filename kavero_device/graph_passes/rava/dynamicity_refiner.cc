/*
 * Carries per-dimension flags through a graph, from seeded nodes to every consumer, in the order
 * the caller gives. The seeding helper builds starting entries by rank, and the run either copies
 * such an entry or builds a context and calls the handler for the node's op type. Contexts hold
 * references into the refiner's single map, so what a handler writes to an output is what later
 * contexts read as their input. This is why producers must come first and why entries must not be
 * resized once bound. Handlers come from a static table filled during static initialization, with
 * a default for unlisted ops.
 */
#include "kavero_device/graph_passes/rava/dynamicity_refiner.h"

#include <memory>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "kavero_device/graph_passes/rava/dynamicity_inference.h"
#include "kavero_device/helpers/kvu_assert.h"
#include "tensorflow/core/framework/attr_value.pb.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/framework/types.pb.h"
#include "tensorflow/core/lib/core/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {

using tensorflow::Node;
using tensorflow::Status;

namespace dynamicity_inference_helpers {
namespace {

// An unknown rank comes back as 0, so the caller builds an empty vector for it, exactly as for a
// scalar.
int RankOf(const tensorflow::TensorShapeProto& shape) {
  return shape.unknown_rank() ? 0 : shape.dim_size();
}

// The rank an argument node is known to have; 5 when nothing says.
int ArgRank(const Node& node) {
  // The fallback survives only when no shape attribute is usable. A recorded shape of unknown rank
  // does replace it, with 0.
  int rank = 5;
  const tensorflow::AttrValue* shapes = node.attrs().Find("_output_shapes");
  if (shapes != nullptr && shapes->list().shape_size() > 0) rank = RankOf(shapes->list().shape(0));
  // A resource argument: the variable's own shape matters, not the handle's.
  const tensorflow::AttrValue* type = node.attrs().Find("T");
  const tensorflow::AttrValue* handle_shapes = node.attrs().Find("_handle_shapes");
  const tensorflow::AttrValue* handle_dtypes = node.attrs().Find("_handle_dtypes");
  // The handle's shape overrides the rank taken from _output_shapes only when both handle lists
  // are non-empty; otherwise the earlier value stands. Only the first entry of the list is read.
  if (type != nullptr && type->type() == tensorflow::DT_RESOURCE && handle_shapes != nullptr &&
      handle_dtypes != nullptr && handle_shapes->list().shape_size() > 0 &&
      handle_dtypes->list().type_size() > 0) {
    rank = RankOf(handle_shapes->list().shape(0));
  }
  return rank;
}

}  // namespace

Status BuildInputDynamicityInfoMap(
    tensorflow::Graph* graph,
    std::unordered_map<std::string, std::vector<std::vector<bool>>>& map) {
  // Node ids can have gaps where nodes were removed, so the loop runs over the id range and skips
  // ids that map to no node.
  for (int id = 0; id < graph->num_node_ids(); ++id) {
    const Node* node = graph->FindNodeId(id);
    if (node == nullptr) continue;
    int rank;
    if (node->IsArg()) {
      rank = ArgRank(*node);
    } else if (node->type_string() == "VarHandleOp") {
      tensorflow::TensorShape shape;
      TF_RETURN_IF_ERROR(tensorflow::GetNodeAttr(node->attrs(), "shape", &shape));
      rank = shape.dims();
    } else if (node->IsConstant() || node->type_string() == "KaveroDevConst") {
      // The whole tensor is decoded just to learn its rank. A constant of shape [2,3] has rank 2
      // and is seeded as one vector {false, false}.
      tensorflow::Tensor value;
      TF_RETURN_IF_ERROR(tensorflow::GetNodeAttr(node->attrs(), "value", &value));
      rank = value.dims();
    } else {
      continue;
    }
    // One vector is stored per node, for output 0. The run later asserts that an entry has as many
    // vectors as its node has outputs, so the seeded kinds must be single-output nodes.
    map.emplace(node->name(), std::vector<std::vector<bool>>{std::vector<bool>(rank, false)});
  }
  return Status::OK();
}

// Works on the flat pair list that GetDynamicDims returns. With {0,1, 2,0, 2,3}, port 2 and
// new_port 0, the pair (0,1) is dropped and the result is {0,0, 0,3}.
std::vector<int> GetDynamicDimsForPort(const std::vector<int>& port_dims_in, int port,
                                       int new_port) {
  KVU_ASSERT(port_dims_in.size() % 2 == 0);
  std::vector<int> dims;
  for (size_t i = 0; i < port_dims_in.size(); i += 2) {
    if (port_dims_in[i] != port) continue;
    dims.push_back(new_port);
    dims.push_back(port_dims_in[i + 1]);
  }
  return dims;
}

}  // namespace dynamicity_inference_helpers

// --- Context ---------------------------------------------------------------------------------

DynamicityRefiner::DynamicityInferenceContext::DynamicityInferenceContext(
    const Node* node, DynamicityRefiner& refiner)
    : node_(node), refiner_(refiner) {
  // Binding takes two passes: the first checks that producers have entries and remembers one that
  // does, the second binds the inputs by index. The node's own entry is created only after both,
  // so a failed precondition leaves the map as it was.
  DynamicityMap& map = refiner_.GetDynamicityMap();
  bool missing_input = false;
  const tensorflow::Edge* last_present = nullptr;
  for (const tensorflow::Edge* edge : node->in_edges()) {
    // Control edges carry no tensor, so they have no output index to look up and need no entry.
    if (edge->IsControlEdge()) continue;
    const Node* src = edge->src();
    if (map.count(src->name()) != 0) {
      last_present = edge;
      continue;
    }
    const std::string message = absl::StrCat("Missing entry for input node ", src->name(), " (",
                                             src->type_string(), ") to node ", node->name(), " (",
                                             node->type_string(), ") in dynamicity inference map");
    if (!node->IsMerge()) {
      status_ = tensorflow::errors::FailedPrecondition(message);
      return;
    }
    LOG(WARNING) << message;
    missing_input = true;
  }
  // A loop's Merge meets its back edge before the body is visited; with no visited input at all
  // there is nothing it could borrow.
  if (missing_input && last_present == nullptr) {
    status_ = tensorflow::errors::FailedPrecondition("No input of Merge node ", node->name(),
                                                     " has an entry in dynamicity inference map");
    return;
  }
  // All input edges at once: asking edge by edge would be quadratic in a node's inputs.
  std::vector<const tensorflow::Edge*> edges;
  // The edges come back ordered by input index, which in_edges() does not promise. Handlers rely
  // on inputs_[i] being data input i.
  KVU_ASSERT(node_->input_edges(&edges) == Status::OK());
  for (const tensorflow::Edge* edge : edges) {
    auto entry = map.find(edge->src()->name());
    if (entry == map.end()) {
      // Reached only for a Merge with a missing producer, and the check above has then made sure
      // last_present is set. The edge is swapped along with the entry so that the output index
      // used below belongs to the borrowed producer.
      entry = map.find(last_present->src()->name());
      edge = last_present;
    }
    KVU_ASSERT(static_cast<int>(entry->second.size()) > edge->src_output());
    // Stores a reference to the producer's vector, not a copy, so the context sees whatever that
    // entry holds when the handler runs.
    inputs_.emplace_back(entry->second[edge->src_output()]);
  }
  KVU_ASSERT(static_cast<int>(inputs_.size()) == node->num_inputs());
  // Inserting here may rehash the map, but unordered_map keeps its elements in place, so the input
  // references bound above stay valid.
  std::vector<std::vector<bool>>& own = map[node->name()];
  // The size must be final before the references are taken: growing this outer vector later could
  // move the inner vectors and leave outputs_ dangling. Handlers may replace an inner vector's
  // contents freely.
  own.resize(node->num_outputs());
  for (std::vector<bool>& output : own) outputs_.emplace_back(output);
}

int DynamicityRefiner::DynamicityInferenceContext::num_inputs() const {
  return node_->num_inputs();
}

int DynamicityRefiner::DynamicityInferenceContext::num_outputs() const {
  return node_->num_outputs();
}

std::string DynamicityRefiner::DynamicityInferenceContext::node_name() const {
  return node_->name();
}

std::vector<bool>& DynamicityRefiner::DynamicityInferenceContext::input(int input_idx) {
  KVU_ASSERT(static_cast<int>(inputs_.size()) > input_idx);
  return inputs_[input_idx].get();
}

std::vector<bool>& DynamicityRefiner::DynamicityInferenceContext::output(int output_idx) {
  KVU_ASSERT(static_cast<int>(outputs_.size()) > output_idx);
  return outputs_[output_idx].get();
}

void DynamicityRefiner::DynamicityInferenceContext::set_output(
    int output_idx, const std::vector<bool>& dynamicity) {
  KVU_ASSERT(static_cast<int>(outputs_.size()) > output_idx);
  // Assigning through get() overwrites the vector inside the map entry, which is how the result
  // reaches consumers. The new vector may have a different length, since an output's rank is
  // whatever the handler sets.
  outputs_[output_idx].get() = dynamicity;
}

bool DynamicityRefiner::DynamicityInferenceContext::IsDynamic(
    const std::vector<bool>& dynamicity) const {
  // An empty vector, meaning a scalar, has no flag to find and so counts as static.
  for (bool flag : dynamicity) {
    if (flag) return true;
  }
  return false;
}

Status DynamicityRefiner::DynamicityInferenceContext::RankAtLeast(
    const std::vector<bool>& dynamicity, unsigned int rank) const {
  if (dynamicity.size() >= rank) return Status::OK();
  return tensorflow::errors::InvalidArgument("given TensorDynamicity shape must be at least rank ",
                                             rank, " but is rank ", dynamicity.size());
}

Status DynamicityRefiner::DynamicityInferenceContext::RankEqual(const std::vector<bool>& dynamicity,
                                                                unsigned int rank) const {
  if (dynamicity.size() == rank) return Status::OK();
  return tensorflow::errors::InvalidArgument(
      "given TensorDynamicity shape must have rank equal to ", rank, " but is rank ",
      dynamicity.size());
}

// Lets a handler use an input's value, such as an axis, when it is known from the graph. The
// caller should set the pointer to null first, because an OK status alone does not say whether a
// tensor was produced.
Status DynamicityRefiner::DynamicityInferenceContext::input_tensor(tensorflow::Tensor*& tensor,
                                                                   int input_idx) {
  const tensorflow::Edge* edge = nullptr;
  TF_RETURN_IF_ERROR(node_->input_edge(input_idx, &edge));
  const Node* src = edge->src();
  if (!src->IsConstant()) return Status::OK();
  auto value = std::make_unique<tensorflow::Tensor>();
  // A value that cannot be decoded is treated like a non-constant input: the status is OK and the
  // pointer is left alone. Ownership passes to the caller only on success.
  if (value->FromProto(src->def().attr().at("value").tensor())) tensor = value.release();
  return Status::OK();
}

Status DynamicityRefiner::DynamicityInferenceContext::GetScalarFromTensor(
    const tensorflow::Tensor* tensor, int64_t* value) {
  if (tensor->dtype() != tensorflow::DT_INT32 && tensor->dtype() != tensorflow::DT_INT64) {
    return tensorflow::errors::InvalidArgument("Scalar input must be int32 or int64_t.");
  }
  // A constant fed where a scalar belongs is refused rather than read out of bounds.
  if (tensor->NumElements() != 1) {
    return tensorflow::errors::InvalidArgument("Scalar input of node ", node_->name(), " holds ",
                                               tensor->NumElements(), " elements");
  }
  if (tensor->dtype() == tensorflow::DT_INT32) {
    *value = tensor->scalar<tensorflow::int32>()();
  } else {
    *value = tensor->scalar<int64_t>()();
  }
  return Status::OK();
}

std::string DynamicityRefiner::DynamicityInferenceContext::DebugString() {
  const auto flags = [](const std::vector<bool>& v) {
    return absl::StrJoin(v, ",",
                         [](std::string* out, bool flag) { out->append(flag ? "1" : "0"); });
  };
  std::string text =
      absl::StrCat("DynamicityRefiner::DynamicityInferenceContext for node: ", node_->name());
  for (size_t i = 0; i < inputs_.size(); ++i) {
    absl::StrAppend(&text, " input ", i, ": [", flags(inputs_[i].get()), "]");
  }
  for (size_t i = 0; i < outputs_.size(); ++i) {
    absl::StrAppend(&text, " output ", i, ": [", flags(outputs_[i].get()), "]");
  }
  return text;
}

// --- Refiner ---------------------------------------------------------------------------------

Status DynamicityRefiner::RunDynamicityInference(
    std::unordered_map<std::string, std::vector<std::vector<bool>>>& input_map,
    const std::vector<int>& order) {
  for (int id : order) {
    // The order may also list stand-ins for loop frames, which are no graph nodes.
    if (id < 0 || id >= graph_->num_node_ids()) continue;
    Node* node = graph_->FindNodeId(id);
    if (node == nullptr || id == tensorflow::Graph::kSourceId || id == tensorflow::Graph::kSinkId) {
      continue;
    }
    // Seeded nodes get no context and are not classified, so they appear in neither the
    // introducing nor the terminating set.
    auto seed = input_map.find(node->name());
    if (seed != input_map.end()) {
      TF_RETURN_IF_ERROR(SetDynamicity(node, seed->second));
    } else {
      const Status status = AddNode(node);
      if (!status.ok()) {
        // The original code is kept so callers can still tell error kinds apart; only the text
        // gains the node's name.
        return Status(status.code(),
                      absl::StrCat("DynamicityRefiner::AddNode for node ", node->name(),
                                   " failed with status: ", status.error_message()));
      }
      // These calls do more than feed the log line: each records the node's id in its set when it
      // returns true. They need the context that AddNode has just stored.
      const bool terminates = CheckNodeTerminatesDynamicity(node);
      const bool introduces = CheckNodeIntroducesDynamicity(node);
      VLOG(10) << "node: " << node->name() << " dynamicity introduces: " << introduces
               << " terminates: " << terminates;
    }
    // Consumers index this entry by output number, so a seed with the wrong number of vectors is
    // caught here rather than at a later node.
    KVU_ASSERT(static_cast<int>(GetDynamicityMap()[node->name()].size()) == node->num_outputs());
  }
  return Status::OK();
}

Status DynamicityRefiner::AddNode(Node* node) {
  auto context = contexts_.find(node->name());
  if (context == contexts_.end()) {
    // Built as a local first, so that only contexts with an OK status enter contexts_. Moving it
    // into the map is harmless because its references point into dynamicity_map_, not into itself.
    DynamicityInferenceContext created(node, *this);
    TF_RETURN_IF_ERROR(created.status());
    // A second call for the same node finds this context and reuses its bindings, so a Merge input
    // that borrowed a vector keeps the borrowed one.
    context = contexts_.emplace(node->name(), std::move(created)).first;
  }
  // The lookup uses the exact op type string; an op without a row in the table gets the default
  // handler.
  auto handler = op_dynamic_inference_fns_.find(node->type_string());
  const DynamicityInferenceFn& fn =
      handler != op_dynamic_inference_fns_.end() ? handler->second : default_dyn_inf_fn_;
  TF_RETURN_IF_ERROR(fn(&context->second));
  VLOG(10) << context->second.DebugString();
  return Status::OK();
}

Status DynamicityRefiner::SetDynamicity(Node* node,
                                        const std::vector<std::vector<bool>>& dynamicity) {
  // This assignment can reallocate the entry's outer vector, so it has to happen before any
  // context binds to the entry. The producers-first order of the run provides that for seeded
  // nodes.
  dynamicity_map_[node->name()] = dynamicity;
  return Status::OK();
}

namespace {

// Scans either all inputs or all outputs, and returns false when there are none.
bool AnyDynamic(DynamicityRefiner::DynamicityInferenceContext& context, bool inputs) {
  const int count = inputs ? context.num_inputs() : context.num_outputs();
  for (int i = 0; i < count; ++i) {
    if (context.IsDynamic(inputs ? context.input(i) : context.output(i))) return true;
  }
  return false;
}

}  // namespace

bool DynamicityRefiner::CheckNodeIntroducesDynamicity(const Node* node) {
  auto found = contexts_.find(node->name());
  DynamicityInferenceContext* context = found == contexts_.end() ? nullptr : &found->second;
  KVU_ASSERT(context != nullptr);
  // A node with no data inputs counts as having static inputs. Input flags [0,0] with output flags
  // [1,0] pass this test, while a dynamic flag on both sides means the node merely passes
  // dynamicity on.
  if (AnyDynamic(*context, /*inputs=*/true) || !AnyDynamic(*context, /*inputs=*/false)) {
    return false;
  }
  dynamicity_introducing_nodes_.insert(node->id());
  return true;
}

bool DynamicityRefiner::CheckNodeTerminatesDynamicity(const Node* node) {
  auto found = contexts_.find(node->name());
  // A seeded or unvisited node has no context, and asking about it aborts at the assertion below.
  DynamicityInferenceContext* context = found == contexts_.end() ? nullptr : &found->second;
  KVU_ASSERT(context != nullptr);
  // Input flags [1,0] with an empty output vector pass this test. So does a node with a dynamic
  // input and no outputs at all, since it has no dynamic output. No node can pass both this test
  // and the introducing one.
  if (!AnyDynamic(*context, /*inputs=*/true) || AnyDynamic(*context, /*inputs=*/false)) {
    return false;
  }
  dynamicity_terminating_nodes_.insert(node->id());
  return true;
}

std::vector<int> DynamicityRefiner::GetDynamicDims(const Node* node) {
  std::vector<int> dims;
  auto entry = dynamicity_map_.find(node->name());
  // Using find keeps a query for an unvisited node from adding an empty entry to the map.
  if (entry == dynamicity_map_.end()) return dims;
  for (size_t output = 0; output < entry->second.size(); ++output) {
    const std::vector<bool>& flags = entry->second[output];
    // For the entry {[0,1], [], [1,0,1]} the loops give {0,1, 2,0, 2,2}: the scalar output adds
    // nothing, but the outputs after it keep their own index.
    for (size_t dim = 0; dim < flags.size(); ++dim) {
      if (!flags[dim]) continue;
      dims.push_back(static_cast<int>(output));
      dims.push_back(static_cast<int>(dim));
    }
  }
  return dims;
}

// --- Handler table ---------------------------------------------------------------------------

std::unordered_map<std::string, DynamicityRefiner::DynamicityInferenceFn>
    DynamicityRefiner::op_dynamic_inference_fns_;
// Empty until the registration below assigns it; calling an empty std::function would throw.
DynamicityRefiner::DynamicityInferenceFn DynamicityRefiner::default_dyn_inf_fn_;

namespace {

// Adapts a handler that also needs an input index to the one-argument form of the table. The index
// names the input holding the output's shape: 1 for Reshape, whose second input is the target
// shape, and 0 for Fill, whose first input is the dimensions.
DynamicityRefiner::DynamicityInferenceFn ShapeFromInput(int shape_input) {
  return [shape_input](DynamicityInferenceContext* context) {
    return ShapeFromInputDynamicity(context, shape_input);
  };
}

// Fills the table before any graph pass can run; defined after the members it fills, so they
// are constructed first.
const bool kHandlersRegistered = [] {
  using Fn = DynamicityRefiner::DynamicityInferenceFn;
  // Ops in one row share a handler. To support a new op, add its exact type string to a fitting
  // row or give it a row of its own.
  const std::vector<std::pair<std::vector<std::string>, Fn>> table = {
      {{"All", "Any", "EuclideanNorm", "Max", "Mean", "Min", "Prod", "Sum"}, ReductionDynamicity},
      {{"ArgMax", "ArgMin"}, ArgMinMaxDynamicity},
      {{"BiasAdd"}, BiasAddDynamicity},
      {{"BiasAddGrad"}, BiasAddGradDynamicity},
      {{"Conv2D"}, Conv2DDynamicity},
      {{"Conv2DBackpropInput", "Fill", "KaveroRandomUniformWithMaxval",
        "KaveroRandomUniformWithScale", "ParameterizedTruncatedNormal", "RandomStandardNormal",
        "RandomUniform", "RandomUniformInt", "TruncatedNormal"},
       ShapeFromInput(0)},
      {{"Conv2DBackpropFilter", "Reshape"}, ShapeFromInput(1)},
      {{"CropAndResizeGradImage"}, ShapeFromInput(3)},
      {{"CropAndResize"}, CropAndResizeDynamicity},
      {{"ResizeNearestNeighbor", "ResizeNearestNeighborGrad"}, ResizeNearestNeighborDynamicity},
      {{"ExpandDims"}, ExpandDimsDynamicity},
      {{"FusedBatchNorm", "FusedBatchNormV2"}, FusedBatchNormDynamicity},
      {{"FusedBatchNormV3"}, FusedBatchNormV3Dynamicity},
      {{"FusedBatchNormGrad", "FusedBatchNormGradV2", "FusedBatchNormGradV3"},
       FusedBatchNormGradDynamicity},
      {{"GatherV2"}, GatherV2Dynamicity},
      {{"GatherNd"}, GatherNdDynamicity},
      {{"KaveroNonMaxSuppression", "Where"}, DynamicRowsDynamicity},
      {{"KaveroSize", "L2Loss", "Rank", "Size", "VarIsInitializedOp"}, ScalarDynamicity},
      {{"KaveroSum"}, KaveroSumDynamicity},
      {{"MatMul"}, MatMulDynamicity},
      {{"Merge"}, MergeDynamicity},
      {{"NonMaxSuppressionV2", "NonMaxSuppressionV3"}, DynamicVectorDynamicity},
      {{"OneHot"}, OneHotDynamicity},
      {{"Pack"}, Pack},
      {{"Range"}, StaticVectorDynamicity},
      {{"Slice"}, SliceDynamicity},
      {{"Split"}, Split},
      {{"SparseSoftmaxCrossEntropyWithLogits"}, SparseSoftmaxCrossEntropyDynamicity},
      {{"Squeeze"}, SqueezeDynamicity},
  };
  for (const auto& row : table) {
    for (const std::string& op : row.first) {
      // emplace does not overwrite, so if an op were listed twice the earlier row would win.
      DynamicityRefiner::op_dynamic_inference_fns_.emplace(op, row.second);
    }
  }
  DynamicityRefiner::default_dyn_inf_fn_ = DefaultDynamicity;
  return true;
}();

}  // namespace

}  // namespace tensorflow_kvu
