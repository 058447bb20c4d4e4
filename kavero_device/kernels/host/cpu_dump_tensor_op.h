// DumpTensorOp: the host kernel of "KaveroDumpTensor", which writes each input tensor to a pair
// of gzip files under a directory prefix: "<prefix><stem>_data.gz" (the tensor's bytes) and
// "<prefix><stem>_metadata.gz" (one line "<name>;<dtype>;<shape>;<op_name>\n"). The stem is the
// dump name with every "/" replaced by "_". A resource input is a variable handle: the
// variable's current value is dumped and its name goes into the dump name at the first
// `var_name_placeholder`.
//
// A dump never overwrites: an existing pair is left alone (logged). On the local file system
// each file is written under a hidden name beside its own and then put at its name without
// replacing anything (the data first), so two executions racing on one name write one pair, a
// reader never finds part of a file, and a process that dies while it dumps leaves no file at
// the names. Dumping is a debugging aid
// and must not stop training: a file that cannot be created is logged at ERROR and the op goes
// on; only a failed write fails the op (the later inputs are still dumped).
//
// Thread-safety: one instance may run in several steps at once; mu_ guards the dump names (the
// only state that changes after construction). A variable's value is taken under the variable's
// lock, and the dump holds a reference to that buffer until it has written it: an update in
// place needs the buffer unshared (RefCountIsOne), so an assignment meanwhile goes to a fresh
// buffer and the dump is one whole value.
#ifndef KAVERO_DEVICE_KERNELS_HOST_CPU_DUMP_TENSOR_OP_H_
#define KAVERO_DEVICE_KERNELS_HOST_CPU_DUMP_TENSOR_OP_H_

#include <memory>
#include <string>
#include <vector>

#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/resource_var.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/lib/io/zlib_outputbuffer.h"
#include "tensorflow/core/platform/file_system.h"
#include "tensorflow/core/platform/mutex.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {

class DumpTensorFile;

class DumpTensorOp : public tensorflow::OpKernel {
 public:
  explicit DumpTensorOp(tensorflow::OpKernelConstruction* context);

  void Compute(tensorflow::OpKernelContext* context) override;

 private:
  // The value of variable input `index` and the variable's name: the variable's own buffer on
  // the host, a host copy for a variable of another device (an accelerator variable dumped by
  // this host kernel). False when the lookup or the copy failed (an empty lookup also fails the
  // op).
  bool HandleResourceTensor(tensorflow::OpKernelContext* context, int index,
                            tensorflow::Tensor* value, std::string* var_name);
  // The variable behind `handle` in the resource manager of the device the handle names, when
  // that is not this kernel's device.
  static bool LookupOnOwningDevice(tensorflow::OpKernelContext* context,
                                   const tensorflow::ResourceHandle& handle,
                                   tensorflow::core::RefCountPtr<tensorflow::Var>* var,
                                   tensorflow::Device** owner);
  void DumpTensor(tensorflow::OpKernelContext* context, const tensorflow::Tensor& tensor,
                  const std::string& name);
  // Opens both files of `name` to write; AlreadyExists when either name is taken. Logs why a
  // dump is not written.
  tensorflow::Status DumpTensorSetup(const std::string& name, DumpTensorFile* metadata_file,
                                     DumpTensorFile* data_file);
  static tensorflow::Status DumpTensorTeardown(tensorflow::io::ZlibOutputBuffer* metadata,
                                               tensorflow::io::ZlibOutputBuffer* data,
                                               DumpTensorFile* metadata_file,
                                               DumpTensorFile* data_file);
  // Logs that the dump `name` was not written, when `s` says so ("File already exist ..." for
  // a pair that is there).
  void ReportUnwritten(const std::string& name, const tensorflow::Status& s) const;

  // Constant after construction.
  std::string output_prefix_;
  std::string op_name_;
  std::string var_name_placeholder_;

  tensorflow::mutex mu_;
  // One per input; a variable's name replaces the placeholder once, for good.
  std::vector<std::string> tensor_names_ TF_GUARDED_BY(mu_);
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_HOST_CPU_DUMP_TENSOR_OP_H_
