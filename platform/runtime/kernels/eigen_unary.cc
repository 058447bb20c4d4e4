// Built with AVX and without fused multiply-adds (CMakeLists.txt): TensorFlow's CPU kernels run
// Eigen's 8-float AVX packets with every multiply and add rounded on its own.
#include "eigen_unary.h"

#include "unsupported/Eigen/CXX11/Tensor"

namespace kvusim {
namespace kernels {
namespace {

using Eigen::internal::pload;
using Eigen::internal::pset1;
using Eigen::internal::ploadu;
using Eigen::internal::pstoreu;
using Packet = Eigen::internal::packet_traits<float>::type;
// Without AVX (no TensorFlow binary runs there) the packets are narrower: the forms still
// follow the CPU kernel's positions.
constexpr uint64_t kPacket = Eigen::internal::packet_traits<float>::size;

template <typename F>
void Row(const float* x, float* y, uint64_t first, uint64_t n, uint64_t count) {
  const F f;
  // Elements from `whole` on lie outside the tensor's whole packets.
  const uint64_t whole = count - count % kEigenPacketFloats;
  static_assert(kEigenPacketFloats % kPacket == 0, "packets tile the CPU kernel's");
  const uint64_t last = first + n;
  const uint64_t packet_end = last < whole ? last : whole;
  uint64_t i = first;
  // The packets cover the same elements whether or not they start on a packet boundary: each
  // element's result depends on its own value only.
  for (; i + kPacket <= packet_end; i += kPacket) {
    pstoreu(y + (i - first), f.packetOp(ploadu<Packet>(x + (i - first))));
  }
  if (i < packet_end) {
    // The end of this row's share of whole packets: computed as one padded packet.
    alignas(32) float in[kPacket] = {}, out[kPacket];
    const uint64_t k = packet_end - i;
    for (uint64_t j = 0; j < k; ++j) in[j] = x[i - first + j];
    pstoreu(out, f.packetOp(pload<Packet>(in)));
    for (uint64_t j = 0; j < k; ++j) y[i - first + j] = out[j];
    i = packet_end;
  }
  for (; i < last; ++i) y[i - first] = f(x[i - first]);
}

template <typename F>
float Scalar(float x) {
  return F()(x);
}

template <typename R, typename Visit>
R WithFunctor(EigenFn fn, Visit&& visit) {
  using namespace Eigen::internal;  // NOLINT: the functor names
  switch (fn) {
    case EigenFn::kTanh: return visit(scalar_tanh_op<float>());
    case EigenFn::kLogistic: return visit(scalar_logistic_op<float>());
    case EigenFn::kExp: return visit(scalar_exp_op<float>());
    case EigenFn::kExpm1: return visit(scalar_expm1_op<float>());
    case EigenFn::kLog: return visit(scalar_log_op<float>());
    case EigenFn::kLog1p: return visit(scalar_log1p_op<float>());
    case EigenFn::kSqrt: return visit(scalar_sqrt_op<float>());
    case EigenFn::kRsqrt: return visit(scalar_rsqrt_op<float>());
    case EigenFn::kSin: return visit(scalar_sin_op<float>());
    case EigenFn::kCos: return visit(scalar_cos_op<float>());
  }
  return visit(scalar_exp_op<float>());
}

// One operand of a binary row: its packet at element i of the row, or the broadcast value.
struct PowOperand {
  const float* p;
  bool moves;
  Packet At(uint64_t i) const { return moves ? ploadu<Packet>(p + i) : pset1<Packet>(p[0]); }
  float Scalar(uint64_t i) const { return moves ? p[i] : p[0]; }
};

}  // namespace

void EigenPowRow(const float* a, bool a_moves, const float* b, bool b_moves, float* y,
                 uint64_t first, uint64_t n, uint64_t count) {
  const Eigen::internal::scalar_pow_op<float, float> f;
  const PowOperand pa{a, a_moves}, pb{b, b_moves};
  const uint64_t whole = count - count % kEigenPacketFloats;
  const uint64_t last = first + n;
  const uint64_t packet_end = last < whole ? last : whole;
  uint64_t i = first;
  for (; i + kPacket <= packet_end; i += kPacket) {
    pstoreu(y + (i - first), f.packetOp(pa.At(i - first), pb.At(i - first)));
  }
  if (i < packet_end) {
    alignas(32) float in_a[kPacket] = {}, in_b[kPacket] = {}, out[kPacket];
    const uint64_t k = packet_end - i;
    for (uint64_t j = 0; j < k; ++j) {
      in_a[j] = pa.Scalar(i - first + j);
      in_b[j] = pb.Scalar(i - first + j);
    }
    pstoreu(out, f.packetOp(pload<Packet>(in_a), pload<Packet>(in_b)));
    for (uint64_t j = 0; j < k; ++j) y[i - first + j] = out[j];
    i = packet_end;
  }
  for (; i < last; ++i) y[i - first] = f(pa.Scalar(i - first), pb.Scalar(i - first));
}

void EigenRow(EigenFn fn, const float* x, float* y, uint64_t first, uint64_t n, uint64_t count) {
  WithFunctor<void>(fn, [&](auto f) { Row<decltype(f)>(x, y, first, n, count); });
}

float EigenScalar(EigenFn fn, float x) {
  return WithFunctor<float>(fn, [&](auto f) { return Scalar<decltype(f)>(x); });
}

}  // namespace kernels
}  // namespace kvusim
