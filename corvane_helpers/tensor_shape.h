// Runtime shapes: the shape record of a runtime tensor and its minimum/maximum pair.
//
//   using corvane_helpers::tensor;
//   const uint32_t dims[] = {4, 3, 2};         // TF shape [2, 3, 4], innermost first
//   tensor::shape_t s(3, dims, 3);               // rank 3
//   tensor::shape_t grown;                       // rank 0, every slot 1
//   grown.push_back(7);                          // rank 1: [7]
//   tensor::dynamic_shape_t d(s, s);             // static: min == max
//   if (s.rank() != 3_D) ...
//
// A shape_t is 25 unsigned 32-bit dimension slots followed by an unsigned 32-bit rank (104
// bytes, the layout the runtime's geometry records use). Slot 0 is the innermost dimension.
// Invariant: every slot at and beyond the rank holds 1, so shapes of lower rank broadcast
// aligned at the innermost dimension and the product of all 25 slots is the element count.
// A rank-0 shape holds one element.
//
// This header is the single definition of these types for the plug-in and the helper library
// (the helper's `tensor` class exposes them as tensor::shape_t and tensor::dynamic_shape_t).
// Broken caller contracts (a dimension list that does not match the rank, a rank above 25)
// end the process with the message named at each member: a wrong shape would otherwise reach
// device memory.
//
// Thread-safety: plain values; as safe as any value type.
#ifndef CORVANE_HELPERS_TENSOR_SHAPE_H_
#define CORVANE_HELPERS_TENSOR_SHAPE_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <ostream>
#include <sstream>
#include <string>

namespace corvane_helpers {
namespace shape_types {

// A number of dimensions. A type of its own so that a rank is not mixed up with a dimension
// size; converts from unsigned implicitly, and `3_D` spells a rank literal.
struct dimension_count_t {
  uint32_t value = 0;

  constexpr dimension_count_t() = default;
  constexpr dimension_count_t(uint32_t v) : value(v) {}  // NOLINT: implicit by design

  friend constexpr bool operator==(dimension_count_t a, dimension_count_t b) {
    return a.value == b.value;
  }
  friend constexpr bool operator!=(dimension_count_t a, dimension_count_t b) {
    return a.value != b.value;
  }
  friend constexpr bool operator<(dimension_count_t a, dimension_count_t b) {
    return a.value < b.value;
  }
  friend constexpr bool operator<=(dimension_count_t a, dimension_count_t b) {
    return a.value <= b.value;
  }
  friend constexpr bool operator>(dimension_count_t a, dimension_count_t b) {
    return a.value > b.value;
  }
  friend constexpr bool operator>=(dimension_count_t a, dimension_count_t b) {
    return a.value >= b.value;
  }
};

[[noreturn]] inline void shape_fatal(const char* message) {
  fprintf(stderr, "corvane_helpers: %s\n", message);
  fflush(stderr);
  abort();
}

class shape_t {
 public:
  static constexpr uint32_t kMaxDims = 25;
  using dimension_count_t = shape_types::dimension_count_t;

  // Rank 0, every slot 1.
  shape_t() {
    for (uint32_t i = 0; i < kMaxDims; ++i) dims_[i] = 1;
  }

  // A shape of `rank` whose first `count` slots are copied from `dims` (innermost first); every
  // other slot is 1. With dims null (or count 0) all slots are 1 whatever the rank. A count
  // different from the rank while dims are given, or a rank above 25, ends the process with
  // "Wrong number of dimensions specified".
  shape_t(dimension_count_t rank, const uint32_t* dims = nullptr, uint64_t count = 0) {
    for (uint32_t i = 0; i < kMaxDims; ++i) dims_[i] = 0;
    rank_ = rank;
    const bool given = dims != nullptr && count > 0;
    if (rank.value > kMaxDims || (given && count != rank.value)) {
      shape_fatal("Wrong number of dimensions specified");
    }
    uint32_t i = 0;
    if (given) {
      for (; i < count && i < kMaxDims; ++i) dims_[i] = dims[i];
    }
    for (; i < kMaxDims; ++i) dims_[i] = 1;
  }

  dimension_count_t rank() const { return rank_; }
  // The 25 slots, innermost first.
  const uint32_t* dims() const { return dims_; }
  uint32_t* dims() { return dims_; }
  // Slot i; slots past the end read as 1.
  uint32_t operator[](uint32_t i) const { return i < kMaxDims ? dims_[i] : 1; }
  // Writes slot i. REQUIRES: i < 25; callers keep slots beyond the rank at 1.
  void set_dim(uint32_t i, uint32_t value) {
    if (i >= kMaxDims) shape_fatal("i < 25");
    dims_[i] = value;
  }

  // Appends one dimension: writes `size` into slot rank, then raises the rank by one. A shape
  // that already has 25 dimensions ends the process with "rank_.value < 25".
  void push_back(uint32_t size) {
    if (!(rank_.value < kMaxDims)) shape_fatal("rank_.value < 25");
    dims_[rank_.value] = size;
    ++rank_.value;
  }

  // Sets the rank. Slots at and beyond the new rank become 1 (so lowering the rank forgets the
  // outer dimensions and raising it adds dimensions of size 1). A rank above 25 ends the
  // process with "Wrong number of dimensions specified".
  void set_rank(dimension_count_t rank) {
    if (rank.value > kMaxDims) shape_fatal("Wrong number of dimensions specified");
    for (uint32_t i = rank.value; i < kMaxDims; ++i) dims_[i] = 1;
    rank_ = rank;
  }

  // Product of the dimensions below the rank (1 for rank 0).
  uint64_t num_elements() const {
    uint64_t n = 1;
    for (uint32_t i = 0; i < rank_.value && i < kMaxDims; ++i) n *= dims_[i];
    return n;
  }

  // Whether any slot has its top bit set: a dimension that a signed reader would see as
  // negative, i.e. not known.
  bool is_partial() const {
    for (uint32_t i = 0; i < kMaxDims; ++i) {
      if (static_cast<int32_t>(dims_[i]) < 0) return true;
    }
    return false;
  }

  // "crv_dimensions=(d0, d1, ..., d24) rank=(r)": all 25 slots as signed decimal numbers.
  std::string debug_string() const {
    std::ostringstream out;
    write(out);
    return out.str();
  }

  void write(std::ostream& out) const {
    out << "crv_dimensions=(";
    for (uint32_t i = 0; i < kMaxDims; ++i) {
      if (i > 0) out << ", ";
      out << static_cast<int32_t>(dims_[i]);
    }
    out << ") rank=(" << rank_.value << ")";
  }

  // Same rank and the same 25 slots.
  friend bool operator==(const shape_t& a, const shape_t& b) {
    if (a.rank_ != b.rank_) return false;
    for (uint32_t i = 0; i < kMaxDims; ++i) {
      if (a.dims_[i] != b.dims_[i]) return false;
    }
    return true;
  }
  friend bool operator!=(const shape_t& a, const shape_t& b) { return !(a == b); }

 private:
  uint32_t dims_[kMaxDims];
  dimension_count_t rank_;
};

static_assert(sizeof(shape_t) == 104, "shape record layout");

inline std::ostream& operator<<(std::ostream& out, const shape_t& shape) {
  shape.write(out);
  return out;
}

// The shape range of a tensor: the smallest and the largest shape it takes. A static tensor has
// min == max.
struct dynamic_shape_t {
  shape_t min;
  shape_t max;

  dynamic_shape_t() = default;
  dynamic_shape_t(const shape_t& min_shape, const shape_t& max_shape)
      : min(min_shape), max(max_shape) {}
  // A static shape: min = max = shape.
  explicit dynamic_shape_t(const shape_t& shape) : min(shape), max(shape) {}

  bool is_static() const { return min == max; }

  // "{min: <shape text>, max: <shape text>}".
  std::string debug_string() const {
    return "{min: " + min.debug_string() + ", max: " + max.debug_string() + "}";
  }

  friend bool operator==(const dynamic_shape_t& a, const dynamic_shape_t& b) {
    return a.min == b.min && a.max == b.max;
  }
  friend bool operator!=(const dynamic_shape_t& a, const dynamic_shape_t& b) { return !(a == b); }
};

inline std::ostream& operator<<(std::ostream& out, const dynamic_shape_t& shape) {
  return out << shape.debug_string();
}

}  // namespace shape_types

using shape_types::dimension_count_t;

// Rank literal: 3_D is a dimension_count_t of 3.
constexpr dimension_count_t operator""_D(unsigned long long value) {  // NOLINT
  return dimension_count_t(static_cast<uint32_t>(value));
}

}  // namespace corvane_helpers

#endif  // CORVANE_HELPERS_TENSOR_SHAPE_H_
