/*
 * Writes the user's summary or graph first, then adds the device's executed graphs through the
 * same summary writer. Both Compute methods follow one path: the user's write, the environment
 * switch, a fresh lookup of writer and step, then AddAdditionalTags, which drains the process-wide
 * KvuSummaryWarehouse. The tensor summary takes that path only when its metadata names a supported
 * plug-in, while the graph summary builds its own metadata and needs no such test. Failures are
 * recorded on the op context, and the bool helpers return false so that their caller stops.
 */
#include "kavero_device/kernels/host/kvu_write_summary.h"

#include <memory>
#include <utility>

#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "kavero_device/util/env_switch.h"
#include "kavero_device/util/summary_warehouse.h"
#include "tensorflow/core/framework/graph.pb.h"
#include "tensorflow/core/framework/resource_mgr.h"
#include "tensorflow/core/framework/summary.pb.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"
#include "tensorflow/core/platform/protobuf.h"
#include "tensorflow/core/protobuf/config.pb.h"

namespace tensorflow_kvu {

using tensorflow::OpKernelContext;
using tensorflow::Status;
using tensorflow::SummaryWriterInterface;
using WriterPtr = tensorflow::core::RefCountPtr<SummaryWriterInterface>;

namespace {

constexpr char kVisualizationEnv[] = "KVR_ENABLE_CORVANE_TF_VISUALIZATION";
constexpr char kGraphVisualizationEnv[] = "GRAPH_VISUALIZATION";
// Stamped on the graphs added after a graph summary. It is also listed in SupportedPlugins(), so
// both kernels add graphs under a plug-in name that the set accepts.
constexpr char kGraphMetadataPlugin[] = "graph_run_metadata_graph";

// `status` failed `ctx` at the caller's line: false.
#define KVU_SUMMARY_OK(ctx, status)                \
  [&](const Status& s) {                           \
    if (s.ok()) return true;                       \
    KVU_FAIL_OP_REQUIRES_OK((ctx), s);             \
    return false;                                  \
  }(status)

// Input 0 is the writer's resource handle. The reference taken here is dropped when the WriterPtr
// is destroyed, so no path needs an explicit Unref.
bool LookupWriter(OpKernelContext* ctx, WriterPtr* writer) {
  return KVU_SUMMARY_OK(
      ctx, tensorflow::LookupResource(ctx, tensorflow::HandleFromInput(ctx, 0), writer));
}

// `*step` is assigned only on success; on false the failure is already on `ctx` and the caller
// must just return.
bool ReadStep(OpKernelContext* ctx, int64_t* step) {
  const tensorflow::Tensor* t = nullptr;
  if (!KVU_SUMMARY_OK(ctx, ctx->input("step", &t))) return false;
  *step = t->scalar<int64_t>()();
  return true;
}

// A scalar string holding a RunMetadata whose one function graph is `graph`: the layout of
// the graph dashboard's run-metadata graphs.
tensorflow::Tensor RunMetadataTensor(const tensorflow::GraphDef& graph) {
  tensorflow::RunMetadata metadata;
  *metadata.add_function_graphs()->mutable_pre_optimization_graph() = graph;
  // The empty shape makes a rank-0 tensor with exactly one element, which is what scalar() on the
  // next line requires.
  tensorflow::Tensor t(tensorflow::DT_STRING, tensorflow::TensorShape({}));
  t.scalar<tensorflow::tstring>()() = metadata.SerializeAsString();
  return t;
}

// What TensorFlow's own "WriteSummary" kernel does.
void WriteUserSummary(OpKernelContext* ctx) {
  WriterPtr writer;
  OP_REQUIRES_OK(ctx, tensorflow::LookupResource(ctx, tensorflow::HandleFromInput(ctx, 0), &writer));
  const tensorflow::Tensor* tmp = nullptr;
  OP_REQUIRES_OK(ctx, ctx->input("step", &tmp));
  const int64_t step = tmp->scalar<int64_t>()();
  OP_REQUIRES_OK(ctx, ctx->input("tag", &tmp));
  // Copied into a string because `tmp` is pointed at the next input right afterwards.
  const std::string tag = tmp->scalar<tensorflow::tstring>()();
  OP_REQUIRES_OK(ctx, ctx->input("summary_metadata", &tmp));
  const std::string metadata = tmp->scalar<tensorflow::tstring>()();
  const tensorflow::Tensor* t = nullptr;
  OP_REQUIRES_OK(ctx, ctx->input("tensor", &t));
  OP_REQUIRES_OK(ctx, writer->WriteTensor(step, *t, tag, metadata));
}

// What TensorFlow's own "WriteGraphSummary" kernel does.
void WriteUserGraph(OpKernelContext* ctx) {
  WriterPtr writer;
  OP_REQUIRES_OK(ctx, tensorflow::LookupResource(ctx, tensorflow::HandleFromInput(ctx, 0), &writer));
  const tensorflow::Tensor* t = nullptr;
  OP_REQUIRES_OK(ctx, ctx->input("step", &t));
  const int64_t step = t->scalar<int64_t>()();
  OP_REQUIRES_OK(ctx, ctx->input("tensor", &t));
  auto graph = std::make_unique<tensorflow::GraphDef>();
  // ParseProtoUnlimited lifts protobuf's default message size limit, which a large serialized
  // graph could exceed.
  if (!tensorflow::ParseProtoUnlimited(graph.get(), t->scalar<tensorflow::tstring>()())) {
    ctx->CtxFailureWithWarning(
        tensorflow::errors::DataLoss("Bad tf.GraphDef binary proto tensor string"));
    return;
  }
  // Ownership of the parsed graph passes to the writer; `graph` is null after this call.
  OP_REQUIRES_OK(ctx, writer->WriteGraph(step, std::move(graph)));
}

}  // namespace

std::atomic<int> KaveroSummaryOp::skip_log_count_{0};

const std::set<std::string>& KaveroSummaryOp::GraphPlugins() {
  // Allocated once and never freed, so the set stays valid for kernels still running while static
  // objects are destroyed at exit.
  static const auto* plugins = new std::set<std::string>{
      "graphs", "graph_run_metadata", "graph_run_metadata_graph", "graph_keras_model",
      "graph_tagged_run_metadata"};
  return *plugins;
}

const std::set<std::string>& KaveroSummaryOp::SupportedPlugins() {
  static const auto* plugins =
      new std::set<std::string>{"graph_run_metadata", "graph_run_metadata_graph"};
  return *plugins;
}

// The two sets separate silent refusals from logged ones. A name outside GraphPlugins(), such as
// "scalars" or an empty one, returns false quietly; "graph_keras_model" is a graph plug-in but not
// a supported one, so it is logged and refused; "graph_run_metadata" returns true.
bool KaveroSummaryOp::IsPluginSupported(const std::string& plugin_name) {
  if (GraphPlugins().count(plugin_name) == 0) return false;
  if (SupportedPlugins().count(plugin_name) != 0) return true;
  VLOG(4) << "Plugin " << plugin_name << "is not supported yet. skipping..";
  return false;
}

bool KaveroSummaryOp::CorvaneTFVisualizationDisabled() {
  if (EnvSwitch(kVisualizationEnv, true)) return false;
  // fetch_add returns the value before the increment, so calls that see 0, 1 and 2 log and the
  // fourth stays quiet. The counter is atomic because both kernels may run on several threads.
  if (skip_log_count_.fetch_add(1) <= 2) VLOG(1) << "Skipping corvane tf visualization";
  return true;
}

// Takes the writer by value and so holds its reference until the last graph is written. A failed
// write ends the whole drain: the entry already popped is not put back, and later entries stay in
// the warehouse for another call.
void KaveroSummaryOp::AddAdditionalTags(OpKernelContext* ctx, WriterPtr writer, int64_t step,
                                        const std::string& serialized_metadata) {
  KvuSummaryWarehouse& warehouse = KvuSummaryWarehouse::GetInstance();
  KvuSummaryWarehouse::GraphWarehouse entry;
  auto write = [&](const tensorflow::GraphDef& graph, const std::string& tag) {
    return KVU_SUMMARY_OK(
        ctx, writer->WriteTensor(step, RunMetadataTensor(graph), tag, serialized_metadata));
  };
  // The last, failing pop ("No graphs in warehouse") only ends the loop.
  for (unsigned n = 0; warehouse.PopExecutedGraph(&entry).ok(); ++n) {
    if (!write(entry.post_optimization_graph, "post_optimization_graph_" + std::to_string(n))) {
      return;
    }
    if (!EnvSwitch(kGraphVisualizationEnv, false)) {
      VLOG(4) << "Graph visualization is not enabled, skipping pre/post graphs...";
      // Skips only this entry's cluster graphs; the loop still pops the remaining entries and
      // writes their post-optimization graphs.
      continue;
    }
    // Each pair holds the graph first and its tag suffix second, so a suffix "a" gives the tag
    // "pre_graph_a".
    for (const auto& named : entry.pre_graphs) {
      if (!write(named.first, "pre_graph_" + named.second)) return;
    }
    for (const auto& named : entry.post_graphs) {
      if (!write(named.first, "post_graph_" + named.second)) return;
    }
  }
}

void KaveroWriteSummaryOp::Compute(OpKernelContext* ctx) {
  VLOG(10) << "KaveroWriteSummaryOp is taking over WriteSummary op";
  // Runs before any test of switch or plug-in, so the user's value is written even when nothing is
  // added.
  WriteUserSummary(ctx);
  if (CorvaneTFVisualizationDisabled()) return;
  const tensorflow::Tensor* metadata = nullptr;
  if (!KVU_SUMMARY_OK(ctx, ctx->input("summary_metadata", &metadata))) return;
  // Kept in serialized form because the added tensors carry these exact bytes as their metadata;
  // the parsed copy serves only to read the plug-in name.
  const std::string serialized = metadata->scalar<tensorflow::tstring>()();
  tensorflow::SummaryMetadata parsed;
  // An unparsable string leaves the plug-in name empty, which no graph plug-in has.
  (void)parsed.ParseFromString(serialized);
  if (!IsPluginSupported(parsed.plugin_data().plugin_name())) return;
  WriterPtr writer;
  int64_t step = 0;
  if (!LookupWriter(ctx, &writer) || !ReadStep(ctx, &step)) return;
  AddAdditionalTags(ctx, std::move(writer), step, serialized);
}

void KaveroWriteGraphSummaryOp::Compute(OpKernelContext* ctx) {
  VLOG(10) << "KaveroWriteGraphSummaryOp is taking over WriteGraphSummary op";
  WriteUserGraph(ctx);
  if (CorvaneTFVisualizationDisabled()) return;
  // "WriteGraphSummary" has no metadata input, so the metadata for the added graphs is built here.
  tensorflow::SummaryMetadata metadata;
  metadata.mutable_plugin_data()->set_plugin_name(kGraphMetadataPlugin);
  metadata.mutable_plugin_data()->set_content("1");
  WriterPtr writer;
  int64_t step = 0;
  if (!LookupWriter(ctx, &writer) || !ReadStep(ctx, &step)) return;
  AddAdditionalTags(ctx, std::move(writer), step, metadata.SerializeAsString());
}

namespace {

// The initializer runs during static initialization, which registers both kernels when the library
// is loaded. The priority must stay above that of TensorFlow's own CPU kernels: TensorFlow picks
// the highest match and reports an error when two matching registrations tie.
TF_ATTRIBUTE_UNUSED const bool kSummaryWritersRegistered = [] {
  registration::RegisterNow(
      tensorflow::KernelDefBuilder("WriteSummary").Device(tensorflow::DEVICE_CPU).Priority(101),
      "KaveroWriteSummaryOp", &registration::Create<KaveroWriteSummaryOp>);
  registration::RegisterNow(tensorflow::KernelDefBuilder("WriteGraphSummary")
                                .Device(tensorflow::DEVICE_CPU)
                                .Priority(101),
                            "KaveroWriteGraphSummaryOp",
                            &registration::Create<KaveroWriteGraphSummaryOp>);
  return true;
}();

}  // namespace
}  // namespace tensorflow_kvu
