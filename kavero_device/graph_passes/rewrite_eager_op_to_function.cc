#include "kavero_device/graph_passes/rewrite_eager_op_to_function.h"

#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "corvane_helpers/env_flags.h"
#include "kavero_device/abstract_kavero_device.h"
#include "kavero_device/graph_passes/rewrite_eager_op_to_container.h"
#include "kavero_device/util/env_switch.h"
#include "tensorflow/core/common_runtime/eager/context.h"
#include "tensorflow/core/framework/graph_to_functiondef.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/graph/algorithm.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/fingerprint.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {

namespace {

using tensorflow::EagerOperation;
using tensorflow::Status;

constexpr char kMarkerOp[] = "KaveroEagerMsg";

bool ForceDynamicEagerOps() {
  static const bool force =
      env_flags::getenv_by_type<bool>("TF_FORCE_DYNAMIC_EAGER_OPS", false).first;
  return force;
}

}  // namespace

const absl::flat_hash_set<std::string>& EagerToFuncIgnoredOps() {
  static const auto* const ops =
      new absl::flat_hash_set<std::string>{"Placeholder",
                                           "PlaceholderWithDefault",
                                           "Cast",
                                           "_Arg",
                                           "_Retval",
                                           "_EagerConst",
                                           "RemoteCall",
                                           "GeneratorDataset",
                                           "NextIteration",
                                           "TensorSliceDataset",
                                           "IteratorGetNext",
                                           "PrefetchDataset",
                                           "IteratorFromStringHandleV2",
                                           "IteratorToStringHandle",
                                           "IteratorGetNextAsOptional",
                                           "IteratorGetNextSync",
                                           "MakeIterator",
                                           "DeleteIterator",
                                           "SleepDataset",
                                           "ExperimentalSleepDataset",
                                           "WrapDatasetVariant",
                                           "UnwrapDatasetVariant",
                                           "IteratorV2",
                                           "AnonymousIterator",
                                           "AnonymousIteratorV2",
                                           "AnonymousIteratorV3",
                                           "RemoteCall",
                                           "MutexV2",
                                           "ConsumeMutexLock",
                                           "OptionalNone",
                                           "OptionalFromValue",
                                           "OptionalHasValue",
                                           "OptionalGetValue",
                                           "TensorListSetItem",
                                           "TensorListReserve",
                                           "TensorListPushBack",
                                           "TensorListElementShape",
                                           "EmptyTensorList",
                                           "TensorListResize",
                                           "TensorListConcatLists",
                                           "Stage",
                                           "Unstage",
                                           "KaveroRandomShuffle",
                                           "KaveroRandomUniform",
                                           "KaveroRandomUniformInt",
                                           "KaveroRandomUniformWithMaxval",
                                           "KaveroRandomUniformWithScale",
                                           "KaveroMultinomial",
                                           "RandomShuffleQueue",
                                           "RandomShuffleQueueV2",
                                           "RandomDataset",
                                           "RandomCrop",
                                           "RandomUniform",
                                           "RandomUniformInt",
                                           "RandomStandardNormal",
                                           "RandomShuffle",
                                           "RandomGamma",
                                           "RandomPoisson",
                                           "RandomPoissonV2",
                                           "TensorListFromTensor",
                                           "TensorListGetItem",
                                           "TensorListSplit",
                                           "TensorListPopBack"};
  return *ops;
}

std::string EagerOpFunctionName(EagerOperation* op, const std::string& device_name) {
  const tensorflow::Fprint128 key = op->MutableAttrs()->CacheKey(device_name);
  const uint64_t number = tensorflow::FingerprintCat64(key.high64, key.low64);
  return absl::StrFormat("_function_%s_%lu", op->MutableAttrs()->BuildNodeDef().name(),
                         static_cast<unsigned long>(number));  // NOLINT(runtime/int)
}

tensorflow::NodeDef BuildArgRetvalDef(const std::string& op_type, const std::string& name,
                                      tensorflow::DataType type, int index) {
  tensorflow::NodeDef def;
  def.set_name(name);
  def.set_op(op_type);
  tensorflow::AddNodeAttr("T", type, &def);
  tensorflow::AddNodeAttr("index", index, &def);
  return def;
}

Status AddArgRetvalNodes(const std::string& op_type, std::unique_ptr<tensorflow::Graph>& graph,
                         tensorflow::Node* node, const tensorflow::DataTypeVector& flat_types,
                         const tensorflow::OpDef& op_def, bool inputs) {
  const auto& args = inputs ? op_def.input_arg() : op_def.output_arg();
  int a = 0;
  for (const tensorflow::OpDef::ArgDef& arg : args) {
    int64_t count = 1;
    if (!arg.number_attr().empty()) {
      TF_RETURN_IF_ERROR(tensorflow::GetNodeAttr(node->attrs(), arg.number_attr(), &count));
    } else if (!arg.type_list_attr().empty()) {
      std::vector<tensorflow::DataType> types;
      TF_RETURN_IF_ERROR(tensorflow::GetNodeAttr(node->attrs(), arg.type_list_attr(), &types));
      count = types.size();
    }
    for (int64_t i = 0; i < count; ++i, ++a) {
      if (a >= static_cast<int>(flat_types.size())) {
        return tensorflow::errors::Internal("Node ", node->name(), " has ", flat_types.size(),
                                            " flat ", inputs ? "inputs" : "outputs",
                                            " but its arguments count more");
      }
      Status status;
      tensorflow::Node* added = graph->AddNode(
          BuildArgRetvalDef(op_type, absl::StrCat(arg.name(), "_", a), flat_types[a], a), &status);
      TF_RETURN_IF_ERROR(status);
      if (inputs) {
        graph->AddEdge(added, 0, node, a);
      } else {
        graph->AddEdge(node, a, added, 0);
      }
    }
  }
  return Status::OK();
}

Status RewriteEagerOpToFunction::BuildFunctionDef(tensorflow::FunctionDef* fdef,
                                                  const tensorflow::NodeDef& node_def,
                                                  const std::string& name) {
  auto graph = std::make_unique<tensorflow::Graph>(tensorflow::OpRegistry::Global());
  Status status;
  tensorflow::Node* node = graph->AddNode(node_def, &status);
  TF_RETURN_IF_ERROR(status);

  const tensorflow::OpDef* op_def = nullptr;
  TF_RETURN_IF_ERROR(tensorflow::OpRegistry::Global()->LookUpOpDef(node_def.op(), &op_def));
  tensorflow::DataTypeVector input_types;
  tensorflow::DataTypeVector output_types;
  TF_RETURN_IF_ERROR(tensorflow::InputTypesForNode(node_def, *op_def, &input_types));
  TF_RETURN_IF_ERROR(tensorflow::OutputTypesForNode(node_def, *op_def, &output_types));
  TF_RETURN_IF_ERROR(AddArgRetvalNodes("_DeviceArg", graph, node, input_types, *op_def, true));
  TF_RETURN_IF_ERROR(AddArgRetvalNodes("_DeviceRetval", graph, node, output_types, *op_def, false));

  if (!ForceDynamicEagerOps()) {
    tensorflow::Node* first_retval = nullptr;
    for (tensorflow::Node* candidate : graph->op_nodes()) {
      if (candidate->type_string() == "_DeviceRetval") {
        first_retval = candidate;
        break;
      }
    }
    if (first_retval != nullptr) {
      tensorflow::NodeDef marker_def;
      marker_def.set_name(kMarkerOp);
      marker_def.set_op(kMarkerOp);
      tensorflow::Node* marker = graph->AddNode(marker_def, &status);
      TF_RETURN_IF_ERROR(status);
      graph->AddControlEdge(marker, first_retval, /*allow_duplicates=*/false);
    }
  }

  tensorflow::FixupSourceAndSinkEdges(graph.get());
  TF_RETURN_IF_ERROR(tensorflow::GraphToFunctionDef(*graph, name, fdef));

  if (VLOG_IS_ON(7)) {
    VLOG(7) << " Function definition: name=" << fdef->signature().name()
            << " #input_args=" << fdef->signature().input_arg_size()
            << " #output_args=" << fdef->signature().output_arg_size()
            << " #control_output=" << fdef->signature().control_output_size();
    for (absl::string_view text_line : absl::StrSplit(tensorflow::DebugString(*fdef), '\n')) {
      VLOG(7) << "|| " << text_line;
    }
  }
  return Status::OK();
}

bool RewriteEagerOpToFunction::SkipOpToFuncRewriter(EagerOperation* op) {
  if (EnvSwitch("TF_DISABLE_EAGER_TO_FUNC_REWRITER", true)) {
    return true;
  }
  if (op->is_function()) return true;
  const std::string& device_type = op->GetDeviceParsedName().type;
  if (!device_type.empty() && device_type != tensorflow::DEVICE_KVU) return true;
  // A container operation carries its node for the unpack pass; inside a function with the
  // eager marker every device pass, the unpack pass included, would leave it alone, and the
  // container node, which computes nothing, would run in its place.
  if (absl::StartsWith(op->Name(), kEagerContainerOpPrefix)) return true;
  return EagerToFuncIgnoredOps().contains(op->Name());
}

Status RewriteEagerOpToFunction::Run(EagerOperation* orig_op,
                                     std::unique_ptr<EagerOperation>* out_op) {
  // Runs for every eager op: the text is only made when it is logged.
  const std::string description =
      VLOG_IS_ON(3) ? absl::StrCat("on Op ", orig_op->Name(), " as: is_function = ",
                                   orig_op->is_function() ? 1 : 0, ", running on device ",
                                   orig_op->GetDeviceParsedName().type)
                    : std::string();
  if (SkipOpToFuncRewriter(orig_op)) {
    VLOG(3) << "Skipping rewriter RewriteEagerOpToFunction " << description
            << ", ignored_ops.contains(orig_op->Name()) = "
            << (EagerToFuncIgnoredOps().contains(orig_op->Name()) ? 1 : 0);
    return Status::OK();
  }
  VLOG(3) << "Running rewriter RewriteEagerOpToFunction " << description;

  const std::string& device_name = orig_op->DeviceName();
  const std::string function_name = EagerOpFunctionName(orig_op, device_name);
  const tensorflow::NodeDef node_def = orig_op->MutableAttrs()->BuildNodeDef();
  tensorflow::EagerContext& context = orig_op->EagerContext();
  if (context.FindFunctionByName(function_name)) {
    VLOG(3) << "RewriteEagerOpToFunction::Run - function" << function_name << " already exists";
  } else {
    tensorflow::FunctionDef fdef;
    TF_RETURN_IF_ERROR(BuildFunctionDef(&fdef, node_def, function_name));
    TF_RETURN_IF_ERROR(context.AddFunctionDef(fdef));
  }

  auto call = std::make_unique<EagerOperation>(&context);
  TF_RETURN_IF_ERROR(call->Reset(function_name.c_str(), device_name.c_str(), /*remote=*/false,
                                 /*executor=*/nullptr));
  for (tensorflow::ImmediateExecutionTensorHandle* input : orig_op->Inputs()) {
    Status status = call->AddInput(input);
    if (!status.ok()) {
      return tensorflow::errors::Internal(absl::StrFormat(
          "RewriteEagerOpToFunction::Run Error: AddInput failed - %s", status.error_message()));
    }
  }
  call->MutableAttrs()->CopyAttributes(orig_op->Attrs());
  *out_op = std::move(call);
  return Status::OK();
}

namespace {

// After the container rewrite (1999), which therefore decides first whether an operation takes
// the container road.
const bool registered = [] {
  tensorflow::EagerOpRewriteRegistry::Global()->Register(
      tensorflow::EagerOpRewriteRegistry::POST_PLACEMENT, 2000,
      std::make_unique<RewriteEagerOpToFunction>("RewriteEagerOpToFunction", __FILE__,
                                                 std::to_string(__LINE__)));
  return true;
}();

}  // namespace
}  // namespace tensorflow_kvu
