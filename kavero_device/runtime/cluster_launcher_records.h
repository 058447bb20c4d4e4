// Launch-tensor records of the cluster launcher: how a TensorFlow shape becomes the 25 sizes of
// a record, and how one record is filled. Shared by the launcher's source files only.
#ifndef KAVERO_DEVICE_RUNTIME_CLUSTER_LAUNCHER_RECORDS_H_
#define KAVERO_DEVICE_RUNTIME_CLUSTER_LAUNCHER_RECORDS_H_

#include <stdint.h>

#include <cstring>
#include <limits>
#include <string>

#include "corvane/corvane.h"
#include "corvane_helpers/tensor.h"
#include "kavero_device/helpers/kvu_assert.h"
#include "tensorflow/core/common_runtime/dma_helper.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/framework/tensor_shape.h"

namespace tensorflow_kvu {
namespace runtime {
namespace launcher_records {

// The highest TensorFlow rank a launched tensor can have. Larger ranks are refused before a
// recipe is compiled, so meeting one here is a broken invariant.
constexpr int kMaxTfRank = 8;

// `shape` as runtime sizes: dimensions innermost first, a scalar as rank 1 of extent 1, unused
// slots 1.
inline corvane_helpers::tensor::shape_t LaunchSizes(const tensorflow::TensorShape& shape) {
  const int rank = shape.dims();
  if (rank > kMaxTfRank) LOG(FATAL) << "Unsupported dimensionality " << rank;
  corvane_helpers::tensor::shape_t sizes;
  if (rank == 0) {
    sizes.push_back(1);
    return sizes;
  }
  for (int i = rank - 1; i >= 0; --i) {
    KVU_ASSERT(shape.dim_size(i) <= std::numeric_limits<unsigned>::max());
    sizes.push_back(static_cast<uint32_t>(shape.dim_size(i)));
  }
  return sizes;
}

// One zero-filled record. `name` must outlive the launch (it points into the cluster
// information, which the launch keeps alive).
inline crvLaunchTensorInfoExt MakeRecord(const std::string& name, uint64_t address,
                                         int32_t tensor_type,
                                         const corvane_helpers::tensor::shape_t& sizes,
                                         uint64_t tensor_id) {
  crvLaunchTensorInfoExt record;
  std::memset(&record, 0, sizeof(record));
  record.tensorName = name.c_str();
  record.pTensorAddress = address;
  record.tensorType = static_cast<crvTensorType>(tensor_type);
  for (uint32_t i = 0; i < CRV_MAX_DIMENSIONS_NUM; ++i) record.tensorSize[i] = sizes.dims()[i];
  record.tensorId = tensor_id;
  return record;
}

// The same record for a tensor of `shape`, its sizes written as LaunchSizes gives them: every
// tensor of every launch takes this road, so no runtime shape is built on the way.
inline crvLaunchTensorInfoExt MakeRecord(const std::string& name, uint64_t address,
                                         int32_t tensor_type, const tensorflow::TensorShape& shape,
                                         uint64_t tensor_id) {
  const int rank = shape.dims();
  if (rank > kMaxTfRank) LOG(FATAL) << "Unsupported dimensionality " << rank;
  crvLaunchTensorInfoExt record;
  std::memset(&record, 0, sizeof(record));
  record.tensorName = name.c_str();
  record.pTensorAddress = address;
  record.tensorType = static_cast<crvTensorType>(tensor_type);
  uint32_t slot = 0;
  for (int i = rank - 1; i >= 0; --i, ++slot) {
    KVU_ASSERT(shape.dim_size(i) <= std::numeric_limits<unsigned>::max());
    record.tensorSize[slot] = static_cast<uint32_t>(shape.dim_size(i));
  }
  for (; slot < CRV_MAX_DIMENSIONS_NUM; ++slot) record.tensorSize[slot] = 1;
  record.tensorId = tensor_id;
  return record;
}

// The device address TensorFlow holds for `t`'s buffer (a packed memory-pool handle for
// device tensors); 0 for a tensor without buffer.
inline uint64_t BufferAddress(const tensorflow::Tensor& t) {
  return reinterpret_cast<uint64_t>(tensorflow::DMAHelper::base(&t));
}

}  // namespace launcher_records
}  // namespace runtime
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_RUNTIME_CLUSTER_LAUNCHER_RECORDS_H_
