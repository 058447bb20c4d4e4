// KVU_ASSERT: the plug-in's fatal assertion for broken invariants.
//
// A failing assertion writes TensorFlow's fatal log "Assertion (<condition>) is false!
// <file>:<line> " followed by whatever is streamed into it, and the process aborts. The condition's
// source text in the message tells which invariant broke without a debugger. Use it only for
// invariants no user input can break; report everything else as a Status.
#ifndef KAVERO_DEVICE_HELPERS_KVU_ASSERT_H_
#define KAVERO_DEVICE_HELPERS_KVU_ASSERT_H_

#include "tensorflow/core/platform/logging.h"
#include "tensorflow/core/platform/macros.h"

#define KVU_ASSERT(condition)            \
  while (TF_PREDICT_FALSE(!(condition))) \
  LOG(FATAL) << "Assertion (" #condition ") is false! " << __FILE__ << ":" << __LINE__ << " "

#endif  // KAVERO_DEVICE_HELPERS_KVU_ASSERT_H_
