// Float functions computed as TensorFlow's CPU kernels compute them: Eigen's functors from
// TensorFlow's headers, built for the instruction set and with the rounding of every step that
// TensorFlow's own CPU kernels were built with, so the device gives the CPU's bits.
//
// TensorFlow's CPU kernel evaluates a tensor of `count` elements as whole packets (8 floats
// with AVX) and computes the elements after the last whole packet with the scalar functor,
// whose result differs from the packet form for some functions. A row names its position in
// the tensor, so each element gets the form the CPU kernel gives it there.
#ifndef PLATFORM_RUNTIME_KERNELS_EIGEN_UNARY_H_
#define PLATFORM_RUNTIME_KERNELS_EIGEN_UNARY_H_

#include <cstdint>

namespace kvusim {
namespace kernels {

// Floats per packet of TensorFlow's CPU kernels (AVX).
constexpr uint64_t kEigenPacketFloats = 8;

enum class EigenFn : uint8_t { kTanh, kLogistic, kExp, kExpm1, kLog, kLog1p, kSqrt, kRsqrt, kSin,
                               kCos, kErf };

// y[i] = fn(x[i]) for elements [first, first + n) of a tensor of `count` elements; x and y
// point at element `first`. y may be x.
void EigenRow(EigenFn fn, const float* x, float* y, uint64_t first, uint64_t n, uint64_t count);

// The scalar functor alone (a value the CPU kernel computes outside any packet).
float EigenScalar(EigenFn fn, float x);

// y[i] = pow(a[i], b[i]) as TensorFlow's CPU Pow (Eigen's float pow), positioned as EigenRow; an
// operand that does not move is one value for the whole row (a broadcast scalar, which the CPU
// kernel puts in every lane of its packets).
void EigenPowRow(const float* a, bool a_moves, const float* b, bool b_moves, float* y,
                 uint64_t first, uint64_t n, uint64_t count);

// Row `row` of the log-softmax of a [rows, n] float32 matrix along n, as TensorFlow's CPU kernel
// computes it: exp in its reduction's packets (the element forms and the summing order of
// Eigen's inner-dimension sum, which splits rows longer than 8192 at packet boundaries of the
// whole matrix), the logarithm of the sums positioned over the rows as EigenRow. y may be x.
void EigenLogSoftmaxRow(const float* x, float* y, uint64_t row, uint64_t rows, uint64_t n);

}  // namespace kernels
}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_KERNELS_EIGEN_UNARY_H_
