/*
 * Takes a collective through two chained asynchronous steps, where the callback of parameter
 * completion starts execution and the callback of execution ends the op. Errors travel through the
 * kernel context, not through return values, so a status is set before the completion callback
 * runs. The callbacks hold raw pointers to the context and the parameters, and both must stay
 * alive until that callback is called. The other two functions stand apart from this path: one
 * caches an environment switch under a lock, the other creates a nested kernel from a copied node
 * definition.
 */
#include "kavero_device/kernels/collective/collective_v2_op_base.h"

#include <map>
#include <mutex>
#include <utility>

#include "absl/strings/str_cat.h"
#include "corvane_helpers/env_flags.h"
#include "tensorflow/core/framework/node_def.pb.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {

void RunOnCollectiveExecutor(tensorflow::OpKernelContext* ctx,
                             tensorflow::CollectiveParams* params, const std::string& display_name,
                             std::function<void()> done) {
  tensorflow::CollectiveExecutor* executor = ctx->collective_executor();
  if (executor == nullptr) {
    ctx->CtxFailure(tensorflow::errors::Internal(
        "Failed to get CollectiveExecutor from OpKernelContext for Op ", display_name));
    done();
    return;
  }
  // `mutable` lets the stored `done` be moved on into the next callback; in a const closure
  // std::move would quietly copy it.
  executor->RunClosure([ctx, params, executor, done = std::move(done)]() mutable {
    const auto describe = [ctx, params]() {
      return absl::StrCat(params->name, " device ", ctx->device()->name(), " group ",
                          params->group.group_key, " instance ", params->instance.instance_key);
    };
    VLOG(1) << "Collective CompleteParams for " << describe();
    executor->CompleteParamsAsync(
        ctx->device()->attributes(), params, ctx->cancellation_manager(),
        [ctx, params, executor, describe, done = std::move(done)](const tensorflow::Status& s) {
          if (!s.ok()) {
            // Execution is skipped after a failed completion, so `done` has to be called here or
            // the op would never finish.
            ctx->SetStatus(s);
            done();
            return;
          }
          VLOG(1) << "Collective ExecuteAsync start for " << describe();
          // Frame and iteration keep runs of one instance in different loop steps apart: group 3,
          // instance 7, frame 0, iteration 2 gives "3:7:0:2".
          const std::string key =
              absl::StrCat(params->group.group_key, ":", params->instance.instance_key, ":",
                           ctx->frame_iter().frame_id, ":", ctx->frame_iter().iter_id);
          executor->ExecuteAsync(ctx, params, key,
                                 [ctx, describe, done](const tensorflow::Status& s) {
                                   VLOG(1) << "Collective ExecuteAsync done for " << describe()
                                           << " status " << s;
                                   if (!s.ok()) ctx->SetStatus(s);
                                   done();
                                 });
        });
  });
}

bool UseCollectiveExecutor(const char* kernel_label) {
  // The caller's label keeps one cache per kernel family.
  static std::mutex mu;
  // Allocated once and never deleted, so no destructor runs at process exit while another thread
  // may still look up a label.
  static auto* const cache = new std::map<std::string, bool>();
  std::lock_guard<std::mutex> lock(mu);
  const auto it = cache->find(kernel_label);
  if (it != cache->end()) return it->second;
  const bool use =
      env_flags::getenv_by_type<bool>("KAVERO_USE_COLLECTIVE_EXECUTOR", false).first;
  if (use) {
    LOG(WARNING) << "Using CollectiveExecutor in KVU " << kernel_label
                 << ": this mode of operation is experimental. In case of issues: unset "
                    "KAVERO_USE_COLLECTIVE_EXECUTOR flag.";
  }
  // Stored while the lock is still held, so the warning appears once per label, and later changes
  // to the variable don't affect a label already seen.
  cache->emplace(kernel_label, use);
  return use;
}

std::unique_ptr<tensorflow::OpKernel> BuildSubKernel(tensorflow::OpKernelConstruction* c,
                                                     const std::string& op,
                                                     tensorflow::NodeDef def) {
  // Null here leaves the status of `c` untouched, whereas null after a failed build comes with an
  // error recorded on `c`.
  if (op.empty() || op == "Id") return nullptr;
  // `def` is a by-value copy, so renaming it leaves the caller's node as it was, while its
  // attributes and inputs carry over to the new kernel.
  def.set_name(op);
  def.set_op(op);
  tensorflow::Status status;
  std::unique_ptr<tensorflow::OpKernel> kernel = tensorflow::CreateOpKernel(
      c->device_type(), c->device(), c->device()->GetAllocator(tensorflow::AllocatorAttributes()),
      def, c->graph_def_version(), &status);
  if (!status.ok()) {
    c->CtxFailureWithWarning(tensorflow::errors::Internal("Failed to build OpKernel for ", op,
                                                          " : ", status.error_message()));
    return nullptr;
  }
  return kernel;
}

}  // namespace tensorflow_kvu
