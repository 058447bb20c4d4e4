// ThreadSanitizer builds only: a Tensor's reference count orders a holder's last read of a shared
// buffer before another holder's update in place (TensorFlow's rule: a buffer is written in place
// only while RefCountIsOne). Both ends of that handover, the release in Tensor's destructor and
// the acquiring check of Tensor::RefCountIsOne, are compiled out of line into TensorFlow's own,
// uninstrumented library, so the sanitizer sees neither and reports every such handover as a
// race; a suppression broad enough to hide it would hide a read through no reference at all just
// as well. These definitions take the place of TensorFlow's (every call reaches them through the
// dynamic linker, TensorFlow's own calls included) and are the same code, compiled here: the
// buffer's inline Unref and RefCountIsOne, whose atomics the sanitizer then sees.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/framework/tensor_shape.h"

namespace tensorflow {

Tensor::~Tensor() {
  if (buf_) buf_->Unref();
}

bool Tensor::RefCountIsOne() const {
  return buf_ != nullptr && buf_->RefCountIsOne() && buf_->root_buffer()->RefCountIsOne() &&
         buf_->OwnsMemory();
}

// The destructor above frees a large shape through this function of TensorFlow's, found when
// first called, so that the test binaries that do without TensorFlow still link.
void TensorShapeRep::DestructorOutOfLine() {
  static const auto next = reinterpret_cast<void (*)(TensorShapeRep*)>(
      dlsym(RTLD_NEXT, "_ZN10tensorflow14TensorShapeRep19DestructorOutOfLineEv"));
  if (next == nullptr) {
    fprintf(stderr, "TensorFlow's TensorShapeRep::DestructorOutOfLine is missing: %s\n",
            dlerror());
    abort();
  }
  next(this);
}

}  // namespace tensorflow
