// The TensorFlow side of the recipe-cache lookup benchmark (TensorFlow's std::string ABI).
#include <memory>
#include <string>
#include <vector>

#include "kavero_device/benchmarks/recipe_cache_workload.h"
#include "kavero_device/helpers/kavero_cache.h"
#include "tensorflow/core/framework/device_base.h"
#include "tensorflow/core/framework/node_def.pb.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/platform/env.h"
#include "tensorflow/core/platform/refcount.h"

namespace kavero_benchmarks {
namespace {

using kavero_cache::ClusterDefSignature;
using kavero_cache::ClusterSignature;

// One kernel call: its node definition and its two inputs.
struct Call {
  // The members point at one another: params holds the addresses of device and values, values
  // those of the tensors in inputs, and ctx is built from the address of params. A Call must
  // therefore stay where it was constructed, and these steps keep their order.
  explicit Call(int i) {
    tensorflow::NodeDef node;
    node.set_name("model/layer_" + std::to_string(i) + "/MatMul");
    node.set_op("MatMul");
    node.set_device("/job:localhost/replica:0/task:0/device:KVU:0");
    node.add_input("model/layer_" + std::to_string(i) + "/input");
    node.add_input("model/layer_" + std::to_string(i) + "/kernel/Read/ReadVariableOp");
    (*node.mutable_attr())["T"].set_type(tensorflow::DT_FLOAT);
    (*node.mutable_attr())["transpose_a"].set_b(false);
    (*node.mutable_attr())["transpose_b"].set_b(false);
    def.reset(new ClusterDefSignature(2, node.name(), node.SerializeAsString()));
    // The inner dimensions agree, as a MatMul needs: i = 8 gives 64x129 and 129x256. Shapes repeat
    // every seven entries, so entries 0 and 7 differ only in their node definition.
    inputs.emplace_back(tensorflow::DT_FLOAT, tensorflow::TensorShape({64, 128 + i % 7}));
    inputs.emplace_back(tensorflow::DT_FLOAT, tensorflow::TensorShape({128 + i % 7, 256}));
    // Taken only after both tensors are in place, since a growing vector would move them and leave
    // these pointers dangling.
    for (tensorflow::Tensor& t : inputs) values.emplace_back(&t);
    params.device = &device;
    params.inputs = &values;
    ctx.reset(new tensorflow::OpKernelContext(&params, 0));
  }

  ClusterSignature Signature() const {
    return ClusterSignature(*def, ctx.get(), {}, {}, nullptr, nullptr, nullptr);
  }

  std::unique_ptr<ClusterDefSignature> def;
  tensorflow::DeviceBase device{tensorflow::Env::Default()};
  std::vector<tensorflow::Tensor> inputs;
  tensorflow::gtl::InlinedVector<tensorflow::TensorValue, 4> values;
  tensorflow::OpKernelContext::Params params;
  // Declared last, hence destroyed first, while the params, values and device it was built on
  // still exist.
  std::unique_ptr<tensorflow::OpKernelContext> ctx;
};

// A miss shows either as another alternative of the variant, for which get_if gives null, or as an
// empty shared_ptr.
bool Hit(const kavero_cache::CacheFindResult& result) {
  const auto* info = absl::get_if<std::shared_ptr<kavero_cache::ClusterInfo>>(&result);
  return info != nullptr && *info != nullptr;
}

}  // namespace

// signatures[i] belongs to calls[i]. The calls sit behind unique_ptr so that growing the vector
// moves pointers and never a Call.
struct RecipeCacheWorkload {
  tensorflow::core::RefCountPtr<kavero_cache::KaveroKernelLRUCacheMemLimit> cache;
  std::vector<std::unique_ptr<Call>> calls;
  std::vector<ClusterSignature> signatures;
};

RecipeCacheWorkload* RecipeCacheWorkloadCreate(int entries) {
  auto* workload = new RecipeCacheWorkload;
  // The shift is done in 64 bits because 16 << 30 is 17179869184, more than a 32-bit int holds.
  workload->cache.reset(
      new kavero_cache::KaveroKernelLRUCacheMemLimit(uint64_t{16} << 30, uint64_t{9990}));
  for (int i = 0; i < entries; ++i) {
    workload->calls.emplace_back(new Call(i));
    workload->signatures.push_back(workload->calls.back()->Signature());
    auto info = std::make_shared<kavero_cache::ClusterInfo>();
    info->cluster_name_ = workload->calls.back()->def->name;
    workload->cache->Insert(info, workload->signatures.back());
  }
  return workload;
}

void RecipeCacheWorkloadDestroy(RecipeCacheWorkload* workload) { delete workload; }

int RecipeCacheWorkloadFind(RecipeCacheWorkload* workload, int i) {
  // With 100 entries, i = 250 reads entry 50. The workload needs at least one entry, as a modulo
  // by zero is undefined.
  const size_t at = static_cast<size_t>(i) % workload->signatures.size();
  return Hit(workload->cache->Find(workload->signatures[at])) ? 1 : 0;
}

int RecipeCacheWorkloadBuildAndFind(RecipeCacheWorkload* workload, int i) {
  const size_t at = static_cast<size_t>(i) % workload->calls.size();
  return Hit(workload->cache->Find(workload->calls[at]->Signature())) ? 1 : 0;
}

}  // namespace kavero_benchmarks
