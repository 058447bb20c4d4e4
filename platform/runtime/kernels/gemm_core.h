// The matrix-product core of the node kernels: "gemm", "batch_gemm", "masked_batch_gemm" and the
// contractions of "Einsum" all end here.
//
// Matrices are float32, row-major and dense. A product with at most a few rows or columns (a
// decode step's rows against a layer's weights; but a single row against a weight stored k-major,
// which the contraction's matrix-vector product reads faster) runs register-blocked kernels over
// Eigen's packets that read the large operand in place, cut into tiles of its rows or columns across the
// runtime's worker pool; the tiles follow from the shape alone, so the bits do not depend on the
// number of threads (which products take those kernels does for one class only: 17 to 64 rows
// against a weight as stored, larger than one tile, take them on several workers, not on one). Any other product runs Eigen's tensor contraction (cache-blocked, packed
// panels, vectorised) over the pool: one large product is split across the workers; many small
// ones, or a batch of four or more per worker, run side by side, one thread's contraction each.
// Every element of both operands
// enters the sums; nothing is skipped for zeros, so a NaN or an infinity anywhere in a row or
// column reaches the outputs it touches, as on TensorFlow's CPU kernels.
#ifndef PLATFORM_RUNTIME_KERNELS_GEMM_CORE_H_
#define PLATFORM_RUNTIME_KERNELS_GEMM_CORE_H_

#include <cstdint>
#include <functional>

namespace kvusim {
namespace kernels {

struct GemmDims {
  uint64_t m = 0, k = 0, n = 0;
  // Operand a is stored k×m instead of m×k; operand b n×k instead of k×n.
  bool transpose_a = false, transpose_b = false;
};

// For i in [0, count): c_i = op(a_i)·op(b_i), or c_i += op(a_i)·op(b_i) with `accumulate`.
// a_i is matrix a_index[i] of `a` (each m·k elements), b_i matrix b_index[i] of `b` (k·n), c_i
// matrix i of `c` (m·n). A null index list means the identity. With k = 0 the products are 0.
void BatchGemmF32(const GemmDims& dims, const float* a, const uint64_t* a_index, const float* b,
                  const uint64_t* b_index, float* c, uint64_t count, bool accumulate);

// One product: BatchGemmF32 with a single matrix.
inline void GemmF32(const GemmDims& dims, const float* a, const float* b, float* c,
                    bool accumulate = false) {
  BatchGemmF32(dims, a, nullptr, b, nullptr, c, 1, accumulate);
}

// One product on the calling thread only, for callers that already split their work across the
// workers (ParallelFor) and run one product per piece.
void LocalGemmF32(const GemmDims& dims, const float* a, const float* b, float* c,
                  bool accumulate = false);

// Held by the thread that runs a launch's nodes, for the launch's length: it wakes a helper
// thread that, while the launch runs, spins for pieces of the launch's mid-size products (too
// small for the pool, whose sleeping workers take longer to wake than half such a product
// takes) and for blocks of its ParallelFor calls; the pieces keep the products' bits. The helper
// goes back to sleep when the last LaunchHelp of the launch ends, after 100 us without a piece,
// or before a product that Eigen may split over the pool, so it never holds a core between
// launches. One launch at a time has it; none where the process has a single core. Nested ones
// (a launch inside a node of another) change nothing.
class LaunchHelp {
 public:
  LaunchHelp();
  ~LaunchHelp();
  LaunchHelp(const LaunchHelp&) = delete;
  LaunchHelp& operator=(const LaunchHelp&) = delete;

 private:
  bool held_ = false;
};

// The rows of op(a) of the first piece, the launch thread's own, of a single product it shares
// with its helper, which takes the rest; 0 when the product stays whole (a piece would change
// Eigen's blocks, or the product is too small or too large).
uint64_t HelpedRowPiece(const GemmDims& dims);

// The product as the pieces of `piece` rows of op(a) (HelpedRowPiece) make it, all on the calling
// thread.
void GemmF32InRowPieces(const GemmDims& dims, uint64_t piece, const float* a, const float* b,
                        float* c, bool accumulate = false);

// Whether a caller that cuts a tall product (`total` rows of op(a), k deep, against one k x n
// op(b), neither transposed, each piece by LocalGemmF32) into consecutive products of `rows`
// rows (the last one shorter or not) may cut the rows before that last product into products
// of `merged` rows (a multiple of `rows`; the last of them shorter or not) instead, keeping the
// last product as it was, and get every output row's bits unchanged.
bool RowBlocksKeepBits(uint64_t rows, uint64_t merged, uint64_t total, uint64_t k, uint64_t n);

// How many pieces the launches' helper has run in this process.
uint64_t LaunchHelperPieces();

// The number of workers of the pool behind the products.
uint32_t WorkerCount();

// Calls fn(first, last) over disjoint ranges covering [0, count), on the workers, and returns
// when all are done. `cost_per_item` (multiply-adds, roughly) decides how finely to split.
void ParallelFor(uint64_t count, double cost_per_item,
                 const std::function<void(uint64_t first, uint64_t last)>& fn);

// Calls fn(piece) for every piece in [0, count), each claimed on its own by whichever thread is
// free, and returns when all are done: for work the caller already cut into pieces large enough
// to be worth a claim each (a convolution's cache blocks, a millisecond or so apiece). Where
// ParallelFor's blocks group several of them, the thread that ends last ran up to a whole block
// alone while the others waited; here the threads end within one piece of each other.
void ParallelForPieces(uint64_t count, const std::function<void(uint64_t piece)>& fn);

}  // namespace kernels
}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_KERNELS_GEMM_CORE_H_
