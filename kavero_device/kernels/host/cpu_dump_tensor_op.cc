#include "kavero_device/kernels/host/cpu_dump_tensor_op.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "absl/strings/str_replace.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/util/output_file.h"
#include "tensorflow/core/common_runtime/device.h"
#include "tensorflow/core/common_runtime/device_mgr.h"
#include "tensorflow/core/framework/function.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/resource_mgr.h"
#include "tensorflow/core/framework/resource_var.h"
#include "tensorflow/core/lib/io/zlib_compression_options.h"
#include "tensorflow/core/platform/env.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {

using tensorflow::Status;

namespace {

// Paths with a scheme other than "file" go through their file system as they are (none of
// TensorFlow's file systems offers an exclusive creation or a rename that keeps a taken name).
bool IsLocalPath(const std::string& path) {
  const size_t scheme = path.find("://");
  return scheme == std::string::npos || path.compare(0, scheme, "file") == 0;
}

std::string LocalPart(const std::string& path) {
  return path.compare(0, 7, "file://") == 0 ? path.substr(7) : path;
}

}  // namespace

// One file of a dump. On the local file system it is written under a hidden name in the dump's
// directory and put at its own name once whole, never over anything there: a reader finds the
// whole file or none, and a writer that dies on the way leaves only the hidden name, which
// keeps no later dump from the name and which no reader takes for a dump.
class DumpTensorFile {
 public:
  ~DumpTensorFile() {
    file_.reset();
    if (!temporary_.empty()) ::unlinkat(dir_fd_, temporary_.c_str(), 0);
    if (dir_fd_ >= 0) ::close(dir_fd_);
  }

  Status Open(const std::string& path) {
    path_ = path;
    if (!IsLocalPath(path)) return tensorflow::Env::Default()->NewWritableFile(path, &file_);
    std::string directory;
    SplitOutputPath(LocalPart(path), &directory, &base_);
    dir_fd_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int fd = dir_fd_ < 0 ? -1 : CreateFileBeside(dir_fd_, base_, &temporary_, 0644);
    if (fd < 0) {
      temporary_.clear();
      return tensorflow::errors::Unavailable("cannot create ", path, ": ", std::strerror(errno));
    }
    ::close(fd);
    return tensorflow::Env::Default()->NewWritableFile(
        DescriptorPath(dir_fd_) + "/" + temporary_, &file_);
  }

  tensorflow::WritableFile* file() { return file_.get(); }

  // Gives the written file its name; AlreadyExists when something took the name meanwhile.
  Status Place() {
    if (temporary_.empty()) return Status::OK();
    const int error = MoveBesideToNewName(dir_fd_, temporary_, base_);
    temporary_.clear();  // moved or removed
    if (error == EEXIST) return tensorflow::errors::AlreadyExists("file already exist");
    if (error != 0) {
      return tensorflow::errors::Unavailable("cannot create ", path_, ": ", std::strerror(error));
    }
    placed_ = true;
    return Status::OK();
  }

  // Takes back the name Place gave (the other file of the pair could not have its own).
  void Unplace() {
    if (placed_) ::unlinkat(dir_fd_, base_.c_str(), 0);
    placed_ = false;
  }

 private:
  std::string path_, base_, temporary_;
  int dir_fd_ = -1;
  bool placed_ = false;
  std::unique_ptr<tensorflow::WritableFile> file_;
};

DumpTensorOp::DumpTensorOp(tensorflow::OpKernelConstruction* context) : OpKernel(context) {
  std::vector<std::string> names;
  OP_REQUIRES_OK(context, context->GetAttr("output_stream", &output_prefix_));
  OP_REQUIRES_OK(context, context->GetAttr("tensorNames", &names));
  OP_REQUIRES_OK(context, context->GetAttr("op_name", &op_name_));
  OP_REQUIRES_OK(context, context->GetAttr("var_name_placeholder", &var_name_placeholder_));
  // Every input needs a name; reading past the list would take another input's files or none.
  OP_REQUIRES(context, names.size() >= static_cast<size_t>(context->num_inputs()),
              tensorflow::errors::InvalidArgument("KaveroDumpTensor: ", names.size(),
                                                  " tensorNames for ", context->num_inputs(),
                                                  " inputs"));
  tensorflow::mutex_lock lock(mu_);
  tensor_names_ = std::move(names);
}

void DumpTensorOp::Compute(tensorflow::OpKernelContext* context) {
  for (int i = 0; i < context->num_inputs(); ++i) {
    tensorflow::Tensor value = context->input(i);
    std::string name;
    if (context->input_dtype(i) == tensorflow::DT_RESOURCE) {
      std::string var_name;
      if (!HandleResourceTensor(context, i, &value, &var_name)) {
        tensorflow::mutex_lock lock(mu_);
        VLOG(1) << "Resource Tensor not found, " << tensorflow::HandleFromInput(context, i).name()
                << " tensorName: " << tensor_names_[i];
        continue;
      }
      tensorflow::mutex_lock lock(mu_);
      std::string& stored = tensor_names_[i];
      // An empty placeholder would match at the start of every name, at every execution.
      const size_t at =
          var_name_placeholder_.empty() ? std::string::npos : stored.find(var_name_placeholder_);
      if (at != std::string::npos) stored.replace(at, var_name_placeholder_.size(), var_name);
      name = stored;
    } else {
      tensorflow::mutex_lock lock(mu_);
      name = tensor_names_[i];
    }
    DumpTensor(context, value, name);
  }
}

bool DumpTensorOp::HandleResourceTensor(tensorflow::OpKernelContext* context, int index,
                                        tensorflow::Tensor* value, std::string* var_name) {
  const tensorflow::ResourceHandle& handle = tensorflow::HandleFromInput(context, index);
  tensorflow::core::RefCountPtr<tensorflow::Var> var;
  tensorflow::Device* owner = nullptr;
  if (!tensorflow::LookupResource(context, handle, &var).ok() &&
      !LookupOnOwningDevice(context, handle, &var, &owner)) {
    return false;
  }
  if (!var) {
    context->CtxFailure(
        tensorflow::errors::Internal("returned from LookupResource() is empty!"));
    return false;
  }
  *var_name = handle.name();
  // The copy shares the buffer and keeps it alive after the lock: an assignment replaces the
  // variable's tensor, it does not write into the one dumped here.
  tensorflow::Tensor current;
  {
    tensorflow::tf_shared_lock lock(*var->mu());
    current = *var->tensor();
  }
  if (owner == nullptr) {
    *value = current;
    return true;
  }
  // The variable lives in the accelerator's memory: its bytes come over to the host first.
  tensorflow::DeviceContext* device_context = nullptr;
  Status status = owner->TryGetDeviceContext(&device_context);
  tensorflow::core::ScopedUnref unref(device_context);
  tensorflow::Tensor host(tensorflow::cpu_allocator(), current.dtype(), current.shape());
  if (status.ok() && device_context == nullptr) {
    status = tensorflow::errors::Internal("no device context on ", owner->name());
  }
  if (status.ok()) {
    status = device_context->CopyDeviceTensorToCPUSync(&current, handle.name(), owner, &host);
  }
  if (!status.ok()) {
    LOG(ERROR) << "Variable '" << handle.name() << "' of " << owner->name()
               << " not dumped: " << status;
    return false;
  }
  *value = host;
  return true;
}

bool DumpTensorOp::LookupOnOwningDevice(tensorflow::OpKernelContext* context,
                                        const tensorflow::ResourceHandle& handle,
                                        tensorflow::core::RefCountPtr<tensorflow::Var>* var,
                                        tensorflow::Device** owner) {
  tensorflow::FunctionLibraryRuntime* library = context->function_library();
  if (library == nullptr || library->device_mgr() == nullptr) return false;
  tensorflow::Device* device = nullptr;
  if (!library->device_mgr()->LookupDevice(handle.device(), &device).ok() ||
      device == context->device() || device->resource_manager() == nullptr) {
    return false;
  }
  tensorflow::Var* found = nullptr;
  if (!device->resource_manager()->Lookup(handle.container(), handle.name(), &found).ok()) {
    return false;
  }
  var->reset(found);
  *owner = device;
  return true;
}

void DumpTensorOp::DumpTensor(tensorflow::OpKernelContext* context,
                              const tensorflow::Tensor& tensor, const std::string& name) {
  const tensorflow::io::ZlibCompressionOptions options =
      tensorflow::io::ZlibCompressionOptions::GZIP();
  DumpTensorFile metadata_file, data_file;
  if (!DumpTensorSetup(name, &metadata_file, &data_file).ok()) return;
  tensorflow::io::ZlibOutputBuffer metadata(metadata_file.file(), options.input_buffer_size,
                                            options.output_buffer_size, options);
  tensorflow::io::ZlibOutputBuffer data(data_file.file(), options.input_buffer_size,
                                        options.output_buffer_size, options);
  OP_REQUIRES_OK(context, metadata.Init());
  OP_REQUIRES_OK(context, data.Init());
  std::ostringstream line;
  line << name << ";" << tensorflow::DataTypeString(tensor.dtype()) << ";"
       << tensor.shape().DebugString() << ";" << op_name_ << "\n";
  OP_REQUIRES_OK(context, metadata.Append(line.str()));
  OP_REQUIRES_OK(context, data.Append(tensor.tensor_data()));
  OP_REQUIRES_OK(context, DumpTensorTeardown(&metadata, &data, &metadata_file, &data_file));
  // Both files are whole now; the pair takes its names, the data first: a reader that finds the
  // metadata finds its data. A pair that another dump placed meanwhile keeps its names.
  Status placed = data_file.Place();
  if (placed.ok()) placed = metadata_file.Place();
  if (!placed.ok()) data_file.Unplace();
  ReportUnwritten(name, placed);
}

Status DumpTensorOp::DumpTensorSetup(const std::string& name, DumpTensorFile* metadata_file,
                                     DumpTensorFile* data_file) {
  const std::string stem = absl::StrReplaceAll(name, {{"/", "_"}});
  const std::string metadata_path = output_prefix_ + stem + "_metadata.gz";
  const std::string data_path = output_prefix_ + stem + "_data.gz";
  tensorflow::Env* env = tensorflow::Env::Default();
  const bool exists =
      env->FileExists(data_path).ok() || env->FileExists(metadata_path).ok();
  Status s = exists ? tensorflow::errors::AlreadyExists("file already exist")
                    : metadata_file->Open(metadata_path);
  if (s.ok()) s = data_file->Open(data_path);
  ReportUnwritten(name, s);
  return s;
}

void DumpTensorOp::ReportUnwritten(const std::string& name, const Status& s) const {
  if (tensorflow::errors::IsAlreadyExists(s)) {
    LOG(ERROR) << "File already exist " << output_prefix_ << " file name "
               << absl::StrReplaceAll(name, {{"/", "_"}});
  } else if (!s.ok()) {
    // A lost dump must be visible, but it does not stop the step.
    LOG(ERROR) << "Tensor dump of '" << name << "' not written under '" << output_prefix_
               << "': " << s;
  }
}

Status DumpTensorOp::DumpTensorTeardown(tensorflow::io::ZlibOutputBuffer* metadata,
                                        tensorflow::io::ZlibOutputBuffer* data,
                                        DumpTensorFile* metadata_file, DumpTensorFile* data_file) {
  TF_RETURN_IF_ERROR(metadata->Flush());
  TF_RETURN_IF_ERROR(metadata->Close());
  TF_RETURN_IF_ERROR(data->Flush());
  TF_RETURN_IF_ERROR(data->Close());
  TF_RETURN_IF_ERROR(metadata_file->file()->Flush());
  TF_RETURN_IF_ERROR(metadata_file->file()->Close());
  TF_RETURN_IF_ERROR(data_file->file()->Flush());
  return data_file->file()->Close();
}

namespace {

REGISTER_OP("KaveroDumpTensor")
    .Input("inputs: T")
    .Attr("T: list(type) >= 1")
    .Attr("output_stream: string")
    .Attr("tensorNames: list(string)")
    .Attr("op_name: string")
    .Attr("var_name_placeholder: string = '%s'")
    .SetIsStateful()
    .SetShapeFn([](tensorflow::shape_inference::InferenceContext*) {
      return tensorflow::Status::OK();
    });

TF_ATTRIBUTE_UNUSED const bool kDumpTensorRegistered = [] {
  tensorflow::KernelDefBuilder builder("KaveroDumpTensor");
  builder.Device(tensorflow::DEVICE_CPU);
  registration::RegisterNow(builder, "DumpTensorOp", &registration::Create<DumpTensorOp>);
  return true;
}();

}  // namespace
}  // namespace tensorflow_kvu
