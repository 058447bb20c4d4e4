// Small value types shared by every part of the helper library and by its callers.
//
//   corvane_error        an error text with the runtime status that caused it
//   corvane_error_v<T>   either a T or a corvane_error (a result that may have failed)
//   value_or_ref<T>      either an owned T or a reference to a T that lives elsewhere
//   StrongType<T, Tag>   a T that only converts to and from T explicitly
//   device_nullptr       the device address (and handle value) that means "no memory"
//
// None of these types lock; they are as thread-safe as the values they hold.
#ifndef CORVANE_HELPERS_BASIC_TYPES_H_
#define CORVANE_HELPERS_BASIC_TYPES_H_

#include <stdint.h>

#include <string>
#include <type_traits>
#include <utility>

#include "absl/types/optional.h"
#include "corvane/corvane.h"

namespace corvane_helpers {

// The device address that holds no memory. Handle values use it as well (handle id 0).
constexpr uint64_t device_nullptr = 0;

// An error of the helper library or of the runtime below it. `status` is the runtime's code
// (corvane.h numbering); the helper reuses that numbering for its own errors.
//
// Many callers treat status 0 inside an error as success, so the library never produces an
// error with status 0: make_error() turns a 0 into crvStatusInternal. Operations whose result
// type is a plain corvane_error (copies, map, unmap) report success as status 0.
struct corvane_error {
  std::string message;
  crvStatus status = crvStatusSuccess;

  bool ok() const { return status == crvStatusSuccess; }
};

// Builds the error of a failed operation; see corvane_error for why 0 never comes out.
inline corvane_error make_error(std::string message, crvStatus status) {
  return corvane_error{std::move(message), status == crvStatusSuccess ? crvStatusInternal : status};
}

// The success value of operations that return a plain corvane_error.
inline corvane_error no_error() { return corvane_error{std::string(), crvStatusSuccess}; }

// A value of type T, or the error that prevented producing one. Both alternatives convert
// implicitly, so a function returning corvane_error_v<T> can `return value;` as well as
// `return make_error(...);`. An error passed in is kept unchanged (callers forward the error
// of a failed lookup as it is).
template <typename T>
class corvane_error_v {
 public:
  corvane_error_v(const T& value) : value_(value) {}                  // NOLINT: implicit by design
  corvane_error_v(T&& value) : value_(std::move(value)) {}            // NOLINT
  corvane_error_v(corvane_error error) : error_(std::move(error)) {}  // NOLINT

  // Anything a T can be built from (a string literal for corvane_error_v<std::string>, a
  // derived pointer for a shared_ptr of the base, ...).
  template <typename U,
            typename = typename std::enable_if<
                std::is_constructible<T, U&&>::value &&
                !std::is_same<typename std::decay<U>::type, T>::value &&
                !std::is_same<typename std::decay<U>::type, corvane_error>::value &&
                !std::is_same<typename std::decay<U>::type, corvane_error_v>::value>::type>
  corvane_error_v(U&& value) : value_(T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return value_.has_value(); }
  bool has_value() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  // REQUIRES: ok().
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

  // REQUIRES: !ok().
  const corvane_error& error() const { return error_; }
  corvane_error& error() { return error_; }

 private:
  absl::optional<T> value_;
  corvane_error error_;  // meaningful only while value_ is empty
};

// Either an owned T or a reference to a T owned by someone else (for instance an entry of a
// store that never moves its entries). Copying an owning object copies the value; copying a
// referring object refers to the same T.
template <typename T>
class value_or_ref {
 public:
  explicit value_or_ref(T&& value) : owned_(std::move(value)), ref_(nullptr) {}
  explicit value_or_ref(T& ref) : ref_(&ref) {}

  static value_or_ref own(T value) { return value_or_ref(std::move(value)); }
  static value_or_ref ref(T& target) { return value_or_ref(target); }

  value_or_ref(const value_or_ref& other) : owned_(other.owned_), ref_(other.ref_) {}
  value_or_ref(value_or_ref&& other) : owned_(std::move(other.owned_)), ref_(other.ref_) {}
  value_or_ref& operator=(const value_or_ref& other) {
    owned_ = other.owned_;
    ref_ = other.ref_;
    return *this;
  }
  value_or_ref& operator=(value_or_ref&& other) {
    owned_ = std::move(other.owned_);
    ref_ = other.ref_;
    return *this;
  }

  bool is_owned() const { return ref_ == nullptr; }

  T& get() { return ref_ != nullptr ? *ref_ : *owned_; }
  const T& get() const { return ref_ != nullptr ? *ref_ : *owned_; }
  T& operator*() { return get(); }
  const T& operator*() const { return get(); }
  T* operator->() { return &get(); }
  const T* operator->() const { return &get(); }

 private:
  absl::optional<T> owned_;  // holds the value when ref_ is null
  T* ref_;                   // not owned
};

// A T that the type system keeps apart from other Ts: a function taking
// StrongType<bool, EagerModeTTag> cannot be handed a plain bool or another flag by mistake.
template <typename T, typename Tag>
class StrongType {
 public:
  using value_type = T;

  StrongType() = default;
  explicit StrongType(const T& value) : value_(value) {}
  explicit StrongType(T&& value) : value_(std::move(value)) {}

  T& get() { return value_; }
  const T& get() const { return value_; }
  const T& operator*() const { return value_; }
  const T* operator->() const { return &value_; }

  friend bool operator==(const StrongType& a, const StrongType& b) { return a.value_ == b.value_; }
  friend bool operator!=(const StrongType& a, const StrongType& b) { return a.value_ != b.value_; }
  friend bool operator<(const StrongType& a, const StrongType& b) { return a.value_ < b.value_; }

 private:
  T value_{};
};

// Tags of the strong types in use. Tags are only declared: a StrongType never needs its tag
// to be complete, and the plug-in may define its own tags without clashing.
struct EagerModeTTag;        // bool: the graph is built for one eager operation
struct AddTypeSuffixTag;     // bool: append the data-type suffix to a node kernel name
struct DeviceTypeStringTag;  // std::string: a TensorFlow device type such as "KVU"

using EagerModeT = StrongType<bool, EagerModeTTag>;

}  // namespace corvane_helpers

// The plug-in spells the last two tags in its own namespace.
namespace tensorflow_kvu {
struct AddTypeSuffixTag;
struct DeviceTypeStringTag;
}  // namespace tensorflow_kvu

#endif  // CORVANE_HELPERS_BASIC_TYPES_H_
