#include "softmax_row.h"

#include <cfloat>
#include <cmath>
#include <vector>

#include "Eigen/Core"
#include "thread_owned.h"

namespace kvusim {
namespace kernels {
namespace {

// Sum in double over eight independent accumulators, so the loop is not one long chain.
double SumAsDouble(const float* v, uint64_t n) {
  double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  uint64_t j = 0;
  for (; j + 8 <= n; j += 8) {
    for (int k = 0; k < 8; ++k) acc[k] += v[j + k];
  }
  for (; j < n; ++j) acc[0] += v[j];
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

}  // namespace

void SoftmaxRowF32(const float* x, float* y, uint64_t n, bool log) {
  if (n == 0) return;
  const Eigen::Index len = static_cast<Eigen::Index>(n);
  Eigen::Map<const Eigen::ArrayXf> in(x, len);
  Eigen::Map<Eigen::ArrayXf> out(y, len);
  // A NaN anywhere makes the sum NaN below, whatever this maximum is.
  const float max = in.maxCoeff();
  // Plain array expressions only, so that Eigen evaluates them with its vectorised exp.
  if (log) {
    static ThreadOwned<std::vector<float>>& thread_e = *new ThreadOwned<std::vector<float>>;
    std::vector<float>& e = thread_e.Get();
    e.resize(n);
    out = in - max;  // y may alias x: the shifted values are read from y from here on
    Eigen::Map<Eigen::ArrayXf>(e.data(), len) = out.exp();
    out -= std::log(static_cast<float>(SumAsDouble(e.data(), n)));
    return;
  }
  out = (in - max).exp();
  // Eigen's exp clamps its argument, so an exp that underflows (exp(-inf) included) comes out
  // as a denormal rather than 0; those are taken as 0, as an exact 0 for -inf logits requires.
  for (uint64_t j = 0; j < n; ++j) y[j] = y[j] < FLT_MIN ? 0.f : y[j];
  out *= 1.f / static_cast<float>(SumAsDouble(y, n));
}

}  // namespace kernels
}  // namespace kvusim
