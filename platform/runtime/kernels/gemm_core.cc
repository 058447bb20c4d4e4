// Eigen behind the matrix-product core: its tensor contraction, and its packets for the thin
// products. Eigen comes from the headers the build already has; nothing else of them is used.
#define EIGEN_USE_THREADS
#include "gemm_core.h"

#include <immintrin.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "denormal_modes.h"
#include "unsupported/Eigen/CXX11/Tensor"

// Eigen's contraction kernel for float products, with the lhs block packed in another order and
// the first depth block of each output block adding to zeros instead of a cleared output.
//
// The contraction packs each lhs block (bm rows by bk of depth) into panels of 24, 16, 8, 4 and 1
// rows before its GEBP kernel runs. A row-major product's lhs is the right operand: a weight whose
// rows are the depth. Eigen packs one panel at a time down the whole depth, so a block of 104
// columns reads 96 bytes from each of 288 rows apart, walks them again for the next panel, and
// waits on memory for most of it: with 17 to 64 rows of activations against a cold weight (a
// serving call of a small batch) that packing cost about as much as the products. Here every panel
// takes a few rows of depth before the next panel does, so each row of the weight is read in one
// pass of short strides (such products 7-15 % faster; large ones the same). The packed layout, Eigen's blocking and its GEBP kernel are unchanged, so
// the products keep their bits; an lhs that is not contiguous along the panels' rows (a transposed
// operand, read by gathers) keeps Eigen's packer.
// (Packets are vector types whose alignment attributes a template argument drops, as inside
// Eigen's own headers, which silence the same warning.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
namespace Eigen {
namespace internal {

// The output of a product as its first depth block sees it: Eigen's block kernel adds its sums to
// what it loads from the output, and without a beta the contraction first clears the whole
// output for it, one more pass over memory (ResNet-50's convolutions: a megabyte or more of
// output per block, out of the second-level cache again before the kernel comes back to it).
// Here the loads of that first block read zeros and the stores go to the output, so the sums
// are added to the same zero as after the clear: the same bits.
template <typename Mapper>
class FreshOutput {
 public:
  typedef typename Mapper::LinearMapper BaseLinear;
  class LinearMapper {
   public:
    explicit LinearMapper(const BaseLinear& m) : m_(m) {}
    template <typename P>
    EIGEN_ALWAYS_INLINE P loadPacket(Index) const {
      return pset1<P>(0.f);
    }
    template <typename P>
    EIGEN_ALWAYS_INLINE void storePacket(Index i, const P& p) const {
      m_.storePacket(i, p);
    }
    EIGEN_ALWAYS_INLINE void prefetch(Index i) const { m_.prefetch(i); }

   private:
    BaseLinear m_;
  };
  // An element the kernel adds one sum into.
  struct Element {
    float* at;
    EIGEN_ALWAYS_INLINE void operator+=(float v) const { *at = 0.f + v; }
  };

  explicit FreshOutput(const Mapper& m) : m_(m) {}
  EIGEN_ALWAYS_INLINE LinearMapper getLinearMapper(Index i, Index j) const {
    return LinearMapper(m_.getLinearMapper(i, j));
  }
  template <typename P>
  EIGEN_ALWAYS_INLINE P gatherPacket(Index, Index) const {
    return pset1<P>(0.f);
  }
  template <typename P>
  EIGEN_ALWAYS_INLINE void scatterPacket(Index i, Index j, const P& p) const {
    m_.template scatterPacket<P>(i, j, p);
  }
  EIGEN_ALWAYS_INLINE Element operator()(Index i, Index j) const { return Element{&m_(i, j)}; }

 private:
  const Mapper& m_;
};

template <typename OutputMapper, typename LhsMapper, typename RhsMapper>
struct TensorContractionKernel<float, float, float, Index, OutputMapper, LhsMapper, RhsMapper> {
  // beta 0 on a product's first depth block (FreshOutput), 1 after it.
  enum { HasBeta = true };

  TensorContractionKernel(Index m, Index k, Index n, Index bm, Index bk, Index bn)
      : bm_(bm), bk_(bk), bn_(bn) {}

  typedef float* LhsBlock;
  typedef float* RhsBlock;
  typedef TensorContractionBlockMemAllocator<float, float> BlockMemAllocator;
  typedef typename BlockMemAllocator::BlockMemHandle BlockMemHandle;
  typedef gebp_traits<float, float> Traits;
  typedef typename LhsMapper::SubMapper LhsSubMapper;
  typedef gemm_pack_lhs<float, Index, LhsSubMapper, Traits::mr, Traits::LhsProgress,
                        typename Traits::LhsPacket4Packing, ColMajor>
      LhsPacker;
  typedef gemm_pack_rhs<float, Index, typename RhsMapper::SubMapper, Traits::nr, ColMajor>
      RhsPacker;
  typedef gebp_kernel<float, float, Index, OutputMapper, Traits::mr, Traits::nr, false, false>
      GebpKernel;
  typedef gebp_kernel<float, float, Index, FreshOutput<OutputMapper>, Traits::mr, Traits::nr,
                      false, false>
      FreshGebpKernel;

  template <typename Device>
  BlockMemHandle allocate(Device& d, LhsBlock* lhs_block, RhsBlock* rhs_block) {
    return BlockMemAllocator::allocate(d, bm_, bk_, bn_, lhs_block, rhs_block);
  }

  template <typename Device>
  BlockMemHandle allocateSlices(Device& d, const Index num_lhs, const Index num_rhs,
                                const Index num_slices, std::vector<LhsBlock>* lhs_blocks,
                                std::vector<RhsBlock>* rhs_blocks) {
    return BlockMemAllocator::allocateSlices(d, bm_, bk_, bn_, num_lhs, num_rhs, num_slices,
                                             lhs_blocks, rhs_blocks);
  }

  template <typename Device>
  static void deallocate(Device& d, BlockMemHandle handle) {
    BlockMemAllocator::deallocate(d, handle);
  }

  EIGEN_DONT_INLINE void packLhs(LhsBlock* lhs_block, const LhsSubMapper& lhs, const Index depth,
                                 const Index rows) {
    typedef typename Traits::LhsPacket4Packing Packet;
    typedef typename unpacket_traits<Packet>::half Half;
    constexpr int kP = unpacket_traits<Packet>::size;
    constexpr int kHalf = unpacket_traits<Half>::size;
    // The panels below are the ones Eigen's packer makes for 8-float packets with 24-row
    // panels and no quarter packets (AVX); any other configuration keeps Eigen's packer.
    constexpr bool kKnownPanels =
        kP == 8 && kHalf == 4 && Traits::mr == 3 * kP && Traits::LhsProgress == kP &&
        unpacket_traits<typename unpacket_traits<Half>::half>::size == kHalf;
    if constexpr (kKnownPanels && LhsSubMapper::UseDirectOffsets) {
      float* out = *lhs_block;
      const Index peeled3 = rows / (3 * kP) * (3 * kP);
      const Index peeled2 = peeled3 + (rows - peeled3) / (2 * kP) * (2 * kP);
      const Index peeled1 = peeled2 + (rows - peeled2) / kP * kP;
      const Index peeled_half = peeled1 + (rows - peeled1) / kHalf * kHalf;
      // Rows of depth each panel takes before the next: a few cache lines of every panel's rows
      // stay in flight together (measured: 4 and 8 best, 2 and 16 no faster than Eigen's order).
      constexpr Index kDepthStep = 8;
      for (Index k0 = 0; k0 < depth; k0 += kDepthStep) {
        const Index k1 = std::min(depth, k0 + kDepthStep);
        Index i = 0;
        for (; i < peeled3; i += 3 * kP) PackPanel<Packet, 3>(lhs, i, k0, k1, depth, out);
        for (; i < peeled2; i += 2 * kP) PackPanel<Packet, 2>(lhs, i, k0, k1, depth, out);
        for (; i < peeled1; i += kP) PackPanel<Packet, 1>(lhs, i, k0, k1, depth, out);
        for (; i < peeled_half; i += kHalf) PackPanel<Half, 1>(lhs, i, k0, k1, depth, out);
        for (; i < rows; ++i) {
          for (Index k = k0; k < k1; ++k) out[i * depth + k] = lhs(i, k);
        }
      }
    } else {
      LhsPacker()(*lhs_block, lhs, depth, rows, /*stride*/ 0, /*offset*/ 0);
    }
  }

  // A transposed left operand (a weight gradient's activations, contracted over the batch) is
  // the rhs here with its columns adjacent in memory and its depth rows apart: Eigen's packer
  // reads it one element at a time through the mapper's index arithmetic (a small batch's
  // weight gradients, 128 x 77 x 64 and 128 x 64 x 32: 11.7 us of packing a step, 8.7 so).
  // Each group of four columns at one depth is four adjacent floats, so it is copied as one,
  // row by row of the operand; the packed layout is Eigen's
  // (groups of nr = 4 columns depth by depth, then the remaining columns one by one), so the
  // products keep their bits.
  EIGEN_DONT_INLINE void packRhs(RhsBlock* rhs_block,
                                 const typename RhsMapper::SubMapper& rhs, const Index depth,
                                 const Index cols) {
    using Base = std::decay_t<decltype(rhs.base_mapper())>;
    using Strides = std::decay_t<decltype(rhs.base_mapper().contract_strides())>;
    using Columns = std::decay_t<decltype(rhs.base_mapper().nocontract_strides())>;
    if constexpr (Traits::nr == 4 && Base::DirectOffsets && array_size<Strides>::value == 1 &&
                  array_size<Columns>::value == 1) {
      const Base& base = rhs.base_mapper();
      if (base.nocontract_strides()[0] == 1) {
        const Index row_stride = base.contract_strides()[0];
        const float* first = base.tensor().data() + rhs.vert_offset() * row_stride +
                             rhs.horiz_offset();
        // Depth by depth, so that each row of the operand is read once, in order; group j of
        // four columns goes to its own run of the block, 4 * depth floats long.
        float* out = *rhs_block;
        const Index grouped = cols / 4 * 4;
        for (Index k = 0; k < depth; ++k) {
          const float* row = first + k * row_stride;
          float* to = out + 4 * k;
          for (Index j = 0; j < grouped; j += 4, to += 4 * depth) {
            std::memcpy(to, row + j, 4 * sizeof(float));
          }
        }
        out += grouped * depth;
        for (Index j = grouped; j < cols; ++j) {
          for (Index k = 0; k < depth; ++k) *out++ = first[k * row_stride + j];
        }
        return;
      }
    }
    RhsPacker()(*rhs_block, rhs, depth, cols);
  }

  EIGEN_DONT_INLINE void invoke(const OutputMapper& output, const LhsBlock& lhs_block,
                                const RhsBlock& rhs_block, const Index rows, const Index depth,
                                const Index cols, const float alpha, const float beta) {
    eigen_assert(beta == 0.f || beta == 1.f);
    if (beta == 0.f) {
      FreshGebpKernel()(FreshOutput<OutputMapper>(output), lhs_block, rhs_block, rows, depth,
                        cols, alpha, /*strideA*/ -1, /*strideB*/ -1, /*offsetA*/ 0,
                        /*offsetB*/ 0);
      return;
    }
    GebpKernel()(output, lhs_block, rhs_block, rows, depth, cols, alpha, /*strideA*/ -1,
                 /*strideB*/ -1, /*offsetA*/ 0, /*offsetB*/ 0);
  }

 private:
  // Depth [k0, k1) of the panel of `packets` packets of rows from row i: the panel starts at
  // i·depth of the block (every panel before it is as deep) and holds its rows depth by depth.
  template <typename P, int packets>
  static EIGEN_ALWAYS_INLINE void PackPanel(const LhsSubMapper& lhs, Index i, Index k0, Index k1,
                                            Index depth, float* out) {
    constexpr int kSize = unpacket_traits<P>::size;
    float* panel = out + i * depth;
    for (Index k = k0; k < k1; ++k) {
      for (int q = 0; q < packets; ++q) {
        pstoreu(panel + k * (packets * kSize) + q * kSize,
                lhs.template loadPacket<P>(i + q * kSize, k));
      }
    }
  }

  // The blocks' sizes, for the packed buffers.
  const Index bm_, bk_, bn_;
};

}  // namespace internal
}  // namespace Eigen
#pragma GCC diagnostic pop

namespace kvusim {
namespace kernels {
namespace {

// Eigen's own pointer traits under a name of this file: the maps' types, and with them every
// contraction class instantiated here, are local to it. The kernel specialised above changes the
// class's members, so an instantiation of the same types elsewhere in a program linking this
// core (a benchmark's Eigen reference built without these vector flags) would be another
// definition under the same name: the linker keeps one of them and the other's callers crash.
template <typename T>
struct CorePointer {
  typedef T* Type;
  typedef const T* ConstType;
};
using ConstMatrix =
    Eigen::TensorMap<Eigen::Tensor<const float, 2, Eigen::RowMajor>, Eigen::Unaligned, CorePointer>;
using Matrix =
    Eigen::TensorMap<Eigen::Tensor<float, 2, Eigen::RowMajor>, Eigen::Unaligned, CorePointer>;
using Dim = Eigen::Index;

// The cores this process may run on: a process bound to a few cores (taskset, a container's
// CPU set) gets as many workers, as TensorFlow sizes its own pools, instead of one per core of the
// machine that would take turns on the few it has.
int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// One pool for the process, sized to its cores; never destroyed, so products still running
// on other threads at exit do not meet a joined pool. Idle workers sleep at once instead of
// spinning: the host framework's own pools share the cores with them, and a worker spinning
// between two nodes takes a core from the thread that would launch the next one. ParallelFor's
// callers do not wait for a worker to wake (they claim blocks themselves), so nothing waits on
// the wake-up that spinning would have saved.
// The pool's threads run the nodes' pieces only: each flushes denormals from its start.
struct FlushingThreadEnvironment : Eigen::StlThreadEnvironment {
  EnvThread* CreateThread(std::function<void()> f) {
    return new EnvThread([f = std::move(f)] {
      FlushDenormalsOnThisThread();
      f();
    });
  }
};
using WorkerThreadPool = Eigen::ThreadPoolTempl<FlushingThreadEnvironment>;

WorkerThreadPool* WorkerPool() {
  static WorkerThreadPool* pool = new WorkerThreadPool(UsableCores(), /*allow_spinning=*/false);
  return pool;
}

const Eigen::ThreadPoolDevice& Workers() {
  static Eigen::ThreadPoolDevice* device =
      new Eigen::ThreadPoolDevice(WorkerPool(), WorkerPool()->NumThreads());
  return *device;
}

// Eigen's threaded contraction hands its tasks to the pool and sleeps until they are done, so the
// thread that starts a product gives its core away just after waking the workers for it. With
// as many workers as cores, both busy at that moment, the scheduler queued the second worker
// behind the first on one core and left the caller's core idle: a 256-row product of
// flan-t5-small's step on two cores ran on 1.25-1.4 cores' worth, one worker doing it all while
// the other waited its turn. Here the contraction runs asynchronously and its tasks go to a
// queue that the caller drains until its product is done, beside the workers the queue wakes
// (whichever thread gets a core takes the next task). The pool's size and so Eigen's blocks,
// depth slices and tasks are those of the pool itself: every output element keeps its bits.
class CallerJoinedPool final : public Eigen::ThreadPoolInterface {
 public:
  explicit CallerJoinedPool(WorkerThreadPool* workers) : workers_(workers) {}

  void Schedule(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      tasks_.push_back(std::move(fn));
    }
    // A worker that wakes after the queue ran dry finds nothing and goes back to sleep.
    workers_->Schedule([this] {
      while (RunOne()) {
      }
    });
  }
  int NumThreads() const override { return workers_->NumThreads(); }
  int CurrentThreadId() const override { return workers_->CurrentThreadId(); }

  // Runs the oldest queued task; false when none is queued.
  bool RunOne() {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (tasks_.empty()) return false;
      fn = std::move(tasks_.front());
      tasks_.pop_front();
    }
    fn();
    return true;
  }

 private:
  WorkerThreadPool* const workers_;
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
};

CallerJoinedPool& JoinedPool() {
  static CallerJoinedPool* pool = new CallerJoinedPool(WorkerPool());
  return *pool;
}

const Eigen::ThreadPoolDevice& JoinedWorkers() {
  static Eigen::ThreadPoolDevice* device =
      new Eigen::ThreadPoolDevice(&JoinedPool(), WorkerPool()->NumThreads());
  return *device;
}

// Below this many multiply-adds a product is not worth splitting; batches of them run one
// product per worker instead.
//
// Past it, Eigen's cost model still keeps a product of up to a few million multiply-adds on the
// calling thread (a small batch's dense layers and their gradients: 128 rows by 32-128, 10-30
// us). Cutting such a product into pieces of rows for two workers, with the same blocks and so
// the same bits, made it slower on a 2-core virtual machine (128x77x64: 23 us against 16;
// 128x64x32: 19 against 9): a sleeping worker took 7-15 us to start, more than the half it
// saved. With a worker kept spinning for the next piece the products alone ran 10-25 % faster,
// but a training step took 1.04-1.7x as long, the spinning worker holding a core the framework's
// threads needed. So the pool keeps these products whole; only a launch's helper (LaunchHelp),
// awake for that launch alone, takes pieces of them.
constexpr double kSplitWork = 64.0 * 64.0 * 64.0;

// A single product cut into row pieces for the caller and a launch's helper; false when there is
// no helper spinning for this thread or the product stays whole.
bool HelpedPieces(const GemmDims& d, const float* a, const float* b, float* c, bool accumulate);
// Sends this thread's launch helper to sleep for the rest of the launch before products that
// Eigen may split over the pool, which then needs every core.
void ParkHelperBefore(const GemmDims& d);

// A batch of at least this many products per worker runs whole products on each worker (balanced
// to within a quarter of a product each) instead of one product at a time across them. Past
// kSplitWork Eigen's cost model still runs a product of up to a few million multiply-adds on one
// thread, so a batch of such products (the attention of 64-token sequences: 96 products of
// 64x64x64) ran one at a time on one core while the others slept: 0.97 ms, 0.50 ms whole
// products per worker on two. Each product is then one thread's contraction, as Eigen ran it.
constexpr uint64_t kWholeProductsPerWorker = 4;

// A product's operands as stored (either may be transposed) and the dimensions it contracts.
struct ProductOperands {
  ProductOperands(const GemmDims& d, const float* a, const float* b)
      : x(a, static_cast<Dim>(d.transpose_a ? d.k : d.m),
          static_cast<Dim>(d.transpose_a ? d.m : d.k)),
        y(b, static_cast<Dim>(d.transpose_b ? d.n : d.k),
          static_cast<Dim>(d.transpose_b ? d.k : d.n)),
        contract({Eigen::IndexPair<Dim>(d.transpose_a ? 0 : 1, d.transpose_b ? 1 : 0)}) {}
  ConstMatrix x, y;
  Eigen::array<Eigen::IndexPair<Dim>, 1> contract;
};

template <typename Device>
void OneProduct(const Device& device, const GemmDims& d, const float* a, const float* b, float* c,
                bool accumulate) {
  Matrix out(c, static_cast<Dim>(d.m), static_cast<Dim>(d.n));
  if (d.k == 0) {
    if (!accumulate) out.device(device) = out.constant(0.f);
    return;
  }
  const ProductOperands p(d, a, b);
  if (accumulate) {
    out.device(device) += p.x.contract(p.y, p.contract);
  } else {
    out.device(device) = p.x.contract(p.y, p.contract);
  }
}

// One product over the workers, the calling thread among them (CallerJoinedPool); the same
// expressions as OneProduct's, so the same bits.
void JoinedProduct(const GemmDims& d, const float* a, const float* b, float* c, bool accumulate) {
  if (d.k == 0) {
    OneProduct(Eigen::DefaultDevice(), d, a, b, c, accumulate);
    return;
  }
  Matrix out(c, static_cast<Dim>(d.m), static_cast<Dim>(d.n));
  const ProductOperands p(d, a, b);
  // Set by the product's last task, which touches nothing of this frame after it.
  std::atomic<bool> done{false};
  auto finished = [&done] { done.store(true, std::memory_order_release); };
  if (accumulate) {
    // What `+=` builds: the contraction into a buffer of its own, then out + it.
    out.device(JoinedWorkers(), finished) = out + p.x.contract(p.y, p.contract);
  } else {
    out.device(JoinedWorkers(), finished) = p.x.contract(p.y, p.contract);
  }
  for (int idle = 0; !done.load(std::memory_order_acquire);) {
    if (JoinedPool().RunOne()) {
      idle = 0;
    } else if (++idle < 64) {
      _mm_pause();
    } else {
      std::this_thread::yield();
    }
  }
}

// ---- thin products -----------------------------------------------------------------------------
//
// A product with few rows (a decode step: one row per sequence against a layer's weights) or few
// columns. The tensor contraction runs a matrix-vector product on one thread over its generic
// input mappers, and for a handful of rows or columns it packs the whole large operand first,
// which costs as much as the product. Here the large operand is read in place instead, in tiles
// of whole rows or columns that run on the workers, by register-blocked kernels over Eigen's
// packets: every element of the large operand is loaded once per few rows of the small one.
//
// Each output element is summed the same way wherever it falls (its own fused multiply-adds over
// k in order, or its own lanes over k reduced in a fixed order, then the tail), and the tiles
// depend on the shape only, so every thread count gives the same bits (but see ThinRowLimit).

// Products with at most this many rows, or failing that this many columns, take the thin road.
// More columns than that are a layer with few output channels over many pixels: there the
// contraction's packed panels beat the dot products of the thin kernels.
constexpr uint64_t kThinRows = 16;
constexpr uint64_t kThinColumns = 4;
// A j-major large operand (each of its rows dotted with the small operand's) needs at least this
// long a contraction: every output element ends with a reduction of its lanes, which a shorter one
// does not repay. Such products take the contraction.
constexpr uint64_t kMinDotLength = 64;

using Packet = Eigen::internal::packet_traits<float>::type;
constexpr int kLanes = Eigen::internal::packet_traits<float>::size;

// Each tile covers about this many elements of the large operand (a quarter of a core's
// second-level cache), in whole multiples of twelve packets of rows or columns: enough tiles for
// the workers, each a whole number of the kernels' register blocks.
constexpr uint64_t kTileElements = uint64_t{1} << 15;
constexpr uint64_t kTileMultiple = 12 * kLanes;
// A tile of a k-major large operand reads a strip of each of its rows; a strip of a few hundred
// bytes every row apart starves the prefetchers, and the few rows of the small operand reuse too
// little of it for the cache to matter. Strips widen up to this many columns (3 KB) as long as
// every worker still gets a tile. The bits do not depend on the tiles: every column is summed
// over k in order wherever it falls.
constexpr uint64_t kKMajorTileColumns = 768;

// The thin product seen from its small side: out(r, j) = Σ_k small(r, k) · large(k, j) for r
// below `rows` (at most 64) and j below `length`. The small operand is row-major and
// dense; the large one is stored k-major (element (k, j) at large[k·ld + j]) or j-major
// (large[j·ld + k]); out(r, j) is at out[r·out_row + j·out_col].
struct ThinProduct {
  uint64_t rows = 0, length = 0, k = 0;
  const float* small = nullptr;
  const float* large = nullptr;
  uint64_t ld = 0;
  bool k_major = true;
  float* out = nullptr;
  uint64_t out_row = 0, out_col = 0;
  bool accumulate = false;
};

// One multiply-add exactly as a lane of the packet kernels does it (fused where they are), for
// the elements past their last whole packet.
inline float MulAdd(float x, float y, float acc) {
  using namespace Eigen::internal;
  return pfirst(pmadd(pset1<Packet>(x), pset1<Packet>(y), pset1<Packet>(acc)));
}

inline void Put(const ThinProduct& p, uint64_t r, uint64_t j, float v) {
  float& o = p.out[r * p.out_row + j * p.out_col];
  o = p.accumulate ? o + v : v;
}

// k-major large operand: the sums run over panels of kPanel rows of the large operand; each
// panel is walked along its rows (kept in the cache and in the prefetchers' streams) while the
// sums of kRows rows by kPackets packets of columns stay in registers. Between panels the sums
// wait in `partial` (rows × columns of the tile, exact floats), so every column is still summed
// by fused multiply-adds over k in order.
constexpr uint64_t kPanel = 64;
// The first group of rows reads each strip of a panel from memory: a few cache lines from each
// of rows a whole weight row apart, which the hardware prefetchers do not follow. It asks for
// the line this many rows ahead (thin products of 18-24 rows 5-10 % faster; the sums are the
// same).
constexpr uint64_t kFetchRows = 16;

template <int kRows, int kPackets>
void KMajorBlock(const ThinProduct& p, uint64_t t0, uint64_t t1, bool first, uint64_t r,
                 uint64_t j, float* partial, uint64_t stride) {
  using namespace Eigen::internal;
  Packet acc[kRows][kPackets];
  for (int i = 0; i < kRows; ++i) {
    for (int q = 0; q < kPackets; ++q) {
      acc[i][q] = first ? pset1<Packet>(0.f) : ploadu<Packet>(partial + i * stride + q * kLanes);
    }
  }
  const float* col = p.large + t0 * p.ld + j;
  const float* x = p.small + r * p.k;
  const bool fetch = r == 0;
  for (uint64_t t = t0; t < t1; ++t, col += p.ld) {
    if (fetch) {
      for (int q = 0; q < kPackets; q += 2) {
        __builtin_prefetch(col + kFetchRows * p.ld + q * kLanes);
      }
    }
    Packet y[kPackets];
    for (int q = 0; q < kPackets; ++q) y[q] = ploadu<Packet>(col + q * kLanes);
    for (int i = 0; i < kRows; ++i) {
      const Packet xi = pset1<Packet>(x[i * p.k + t]);
      for (int q = 0; q < kPackets; ++q) acc[i][q] = pmadd(xi, y[q], acc[i][q]);
    }
  }
  for (int i = 0; i < kRows; ++i) {
    for (int q = 0; q < kPackets; ++q) pstoreu(partial + i * stride + q * kLanes, acc[i][q]);
  }
}

// The columns of a tile as the k-major kernels take them: wide blocks, single packets, then
// the few columns past the last whole packet. Those are one more packet that ends at the tile's
// last column and overlaps columns already summed (the lanes of a column compute the same sums in
// any packet), kept apart in `partial`; a product narrower than one packet takes
// NarrowKMajorColumns instead.
struct KMajorColumns {
  uint64_t j0 = 0, j1 = 0, packets_end = 0;
  bool overlap = false;
  uint64_t width() const { return j1 - j0; }
  // partial holds rows × stride() floats: the tile's columns, then the overlapping packet.
  uint64_t stride() const { return width() + kLanes; }
};

// Columns [c0, c1) of the tile's whole packets for kRows rows from r; `last` when c1 ends them,
// so that the columns past the last whole packet follow.
template <int kRows>
void KMajorRows(const ThinProduct& p, const KMajorColumns& cols, uint64_t c0, uint64_t c1,
                bool last, uint64_t t0, uint64_t t1, uint64_t r, float* partial) {
  // Enough independent sums to cover the latency of the multiply-adds, few enough for the
  // registers; every width divides kTileMultiple.
  constexpr int kWidePackets = kRows == 1 ? 6 : kRows == 4 ? 3 : kRows >= 5 ? 2 : 4;
  constexpr uint64_t kWide = kWidePackets * kLanes;
  const bool first = t0 == 0;
  const uint64_t stride = cols.stride();
  uint64_t j = c0;
  for (; j + kWide <= c1; j += kWide) {
    KMajorBlock<kRows, kWidePackets>(p, t0, t1, first, r, j, partial + (j - cols.j0), stride);
  }
  for (; j < c1; j += kLanes) {
    KMajorBlock<kRows, 1>(p, t0, t1, first, r, j, partial + (j - cols.j0), stride);
  }
  if (last && cols.overlap) {
    KMajorBlock<kRows, 1>(p, t0, t1, first, r, cols.j1 - kLanes, partial + cols.width(), stride);
  }
}

// Every row of the small operand against the columns [j0, j1) of a k-major large operand
// narrower than one packet (the weight gradient of a layer with a dozen inputs and two outputs:
// a batch's features transposed against its two columns of gradients). Summed one by one, each
// column's chain of multiply-adds waited on the one before it (128x13x2: 7 us, against 2 for the
// contraction). Here each panel of the columns is copied into one packet's width, zeros past
// them, and the packet kernels sum all of them at once: each lane runs the same fused
// multiply-adds over k in order as the one-by-one loop did, so the bits are the same.
template <int kRows>
void NarrowRows(const ThinProduct& panel, uint64_t depth, bool first, uint64_t r, float* sums) {
  KMajorBlock<kRows, 1>(panel, 0, depth, first, r, 0, sums, kLanes);
}

void NarrowKMajorColumns(const ThinProduct& p, uint64_t j0, uint64_t j1) {
  thread_local std::vector<float> padded, partial;
  padded.assign(kPanel * kLanes, 0.f);
  if (partial.size() < p.rows * kLanes) partial.resize(p.rows * kLanes);
  float* sums = partial.data();
  const uint64_t width = j1 - j0;
  for (uint64_t t0 = 0; t0 < p.k; t0 += kPanel) {
    const uint64_t t1 = std::min(p.k, t0 + kPanel);
    for (uint64_t t = t0; t < t1; ++t) {
      std::memcpy(padded.data() + (t - t0) * kLanes, p.large + t * p.ld + j0,
                  width * sizeof(float));
    }
    // The panel as a product of its own: its rows of the large operand one packet apart, the
    // same depth of every row of the small one (whose rows stay k apart).
    ThinProduct panel = p;
    panel.large = padded.data();
    panel.ld = kLanes;
    panel.small = p.small + t0;
    const uint64_t depth = t1 - t0;
    const bool first = t0 == 0;
    uint64_t r = 0;
    for (; r + 6 <= p.rows; r += 6) NarrowRows<6>(panel, depth, first, r, sums + r * kLanes);
    float* rest = sums + r * kLanes;
    switch (p.rows - r) {
      case 5: NarrowRows<5>(panel, depth, first, r, rest); break;
      case 4: NarrowRows<4>(panel, depth, first, r, rest); break;
      case 3: NarrowRows<3>(panel, depth, first, r, rest); break;
      case 2: NarrowRows<2>(panel, depth, first, r, rest); break;
      case 1: NarrowRows<1>(panel, depth, first, r, rest); break;
      default: break;
    }
  }
  for (uint64_t r = 0; r < p.rows; ++r) {
    for (uint64_t j = j0; j < j1; ++j) Put(p, r, j, sums[r * kLanes + (j - j0)]);
  }
}

// Columns [j0, j1) of a thin product with a k-major large operand, every row of the small one.
// Within a panel every group of rows passes over a strip of kTileMultiple columns before the
// next strip: the strip (kPanel rows of it) stays in the first-level cache for all of them
// instead of coming back from the second level once per group.
void KMajorColumnsOf(const ThinProduct& p, uint64_t j0, uint64_t j1) {
  KMajorColumns cols;
  cols.j0 = j0;
  cols.j1 = j1;
  cols.packets_end = j0 + (j1 - j0) / kLanes * kLanes;
  cols.overlap = cols.packets_end < j1 && j1 >= kLanes;
  if (cols.packets_end == j0 && !cols.overlap) {
    NarrowKMajorColumns(p, j0, j1);
    return;
  }
  const uint64_t stride = cols.stride();
  thread_local std::vector<float> sums;
  if (sums.size() < p.rows * stride) sums.resize(p.rows * stride);
  float* partial = sums.data();
  for (uint64_t t0 = 0; t0 < p.k; t0 += kPanel) {
    const uint64_t t1 = std::min(p.k, t0 + kPanel);
    for (uint64_t c0 = j0;; c0 += kTileMultiple) {
      const uint64_t c1 = std::min(cols.packets_end, c0 + kTileMultiple);
      const bool last = c1 == cols.packets_end;
      // Groups of six rows (two packets of columns: twelve sums, two loads and one broadcast per
      // step, fifteen of the sixteen vector registers) read each strip from the first-level cache
      // fewer times than groups of four: 18 rows take three passes, not five (a served layer's
      // thin products 3-15 % faster). A column's sums are the same in any group.
      uint64_t r = 0;
      for (; r + 6 <= p.rows; r += 6) {
        KMajorRows<6>(p, cols, c0, c1, last, t0, t1, r, partial + r * stride);
      }
      float* rest = partial + r * stride;
      switch (p.rows - r) {
        case 5: KMajorRows<5>(p, cols, c0, c1, last, t0, t1, r, rest); break;
        case 4: KMajorRows<4>(p, cols, c0, c1, last, t0, t1, r, rest); break;
        case 3: KMajorRows<3>(p, cols, c0, c1, last, t0, t1, r, rest); break;
        case 2: KMajorRows<2>(p, cols, c0, c1, last, t0, t1, r, rest); break;
        case 1: KMajorRows<1>(p, cols, c0, c1, last, t0, t1, r, rest); break;
        default: break;
      }
      if (last) break;
    }
  }
  const uint64_t tail_from = cols.overlap ? cols.packets_end : j1;
  for (uint64_t r = 0; r < p.rows; ++r) {
    const float* sum = partial + r * stride;
    for (uint64_t j = j0; j < tail_from; ++j) Put(p, r, j, sum[j - j0]);
    for (uint64_t j = tail_from; j < j1; ++j) Put(p, r, j, sum[cols.width() + j - (j1 - kLanes)]);
  }
}

// j-major large operand: kRows rows of the small operand by kColumns columns from j, each
// element summed in its own lanes over whole packets of k, the lanes reduced, then the tail of k.
template <int kRows, int kColumns>
void JMajorBlock(const ThinProduct& p, uint64_t r, uint64_t j) {
  using namespace Eigen::internal;
  Packet acc[kRows][kColumns];
  for (int i = 0; i < kRows; ++i) {
    for (int c = 0; c < kColumns; ++c) acc[i][c] = pset1<Packet>(0.f);
  }
  const float* x = p.small + r * p.k;
  const float* y = p.large + j * p.ld;
  const uint64_t whole = p.k / kLanes * kLanes;
  for (uint64_t t = 0; t < whole; t += kLanes) {
    Packet yc[kColumns];
    for (int c = 0; c < kColumns; ++c) yc[c] = ploadu<Packet>(y + c * p.ld + t);
    for (int i = 0; i < kRows; ++i) {
      const Packet xi = ploadu<Packet>(x + i * p.k + t);
      for (int c = 0; c < kColumns; ++c) acc[i][c] = pmadd(xi, yc[c], acc[i][c]);
    }
  }
  for (int i = 0; i < kRows; ++i) {
    for (int c = 0; c < kColumns; ++c) {
      float v = predux(acc[i][c]);
      for (uint64_t t = whole; t < p.k; ++t) v = MulAdd(x[i * p.k + t], y[c * p.ld + t], v);
      Put(p, r + i, j + c, v);
    }
  }
}

template <int kRows>
void JMajorRows(const ThinProduct& p, uint64_t r, uint64_t j0, uint64_t j1) {
  uint64_t j = j0;
  for (; j + 4 <= j1; j += 4) JMajorBlock<kRows, 4>(p, r, j);
  for (; j < j1; ++j) JMajorBlock<kRows, 1>(p, r, j);
}

// Columns [j0, j1) of the thin product, every row of the small operand.
void ThinColumns(const ThinProduct& p, uint64_t j0, uint64_t j1) {
  if (p.k_major) {
    KMajorColumnsOf(p, j0, j1);
    return;
  }
  // A few columns of the large operand stay in the first-level cache while every row of the
  // small one passes over them.
  for (uint64_t j = j0; j < j1; j += 4) {
    const uint64_t j_end = std::min(j1, j + 4);
    uint64_t r = 0;
    for (; r + 2 <= p.rows; r += 2) JMajorRows<2>(p, r, j, j_end);
    if (r < p.rows) JMajorRows<1>(p, r, j, j_end);
  }
}

struct Tiling {
  bool thin = false;
  bool few_rows = true;  // the small side is op(a)'s rows, else op(b)'s columns
  uint64_t length = 0;   // elements of the large side per tile
  uint64_t count = 1;    // tiles per product
};

// The most rows a product with at least as many columns takes the thin road with, past
// kThinRows, on `workers` threads: the contraction runs such a product on one of them, while the
// thin tiles spread over all.
//  - k-major large operand (a weight as stored): on several workers up to 64 rows. Timed inside
//    warm serving calls of DistilBERT on two cores (each layer's weight read once per call, from
//    memory), contraction -> thin tiles per product: 18x768x3072 1.92 -> 1.14 ms; at 63 rows
//    63x768x768 0.98 -> 0.57, 63x768x3072 3.86 -> 2.93, 63x3072x768 3.97 -> 2.20; whole warm
//    calls of DistilBERT, BERT-base and t5-small at 18-64 rows 6-22 % faster. (Timed alone,
//    one product repeated, the contraction had measured faster against weights wider than deep,
//    and from 40 rows against the others.) On one worker the contraction keeps them from 17 rows
//    (thin 1.16-1.26 there), but for a large operand of one tile (attention's probabilities times
//    64-wide values): 0.57-0.95 on both.
//  - j-major large operand (a weight read transposed, a tied embedding) at least 512 deep: on
//    two cores 0.55-0.93 at 17-24 rows, 0.9-1.1 at 28-32, up to 1.47 at 48-64; on one 0.33-0.84
//    at 17-18 rows, 0.5-1.14 at 32. Deeper than twice its width (3072x768): 0.35-0.91 at every
//    row count to 64 on both. Shallower (the attention scores of 64-deep heads): 0.96-1.75 from
//    21 rows.
uint64_t ThinRowLimit(const GemmDims& d, bool k_major, uint32_t workers) {
  constexpr uint64_t kMaxRows = 64, kSomeRows = 24;
  if (k_major) return d.k * d.n <= kTileElements || workers > 1 ? kMaxRows : kThinRows;
  if (d.k < 512) return kThinRows;
  return d.k >= 2 * d.n ? kMaxRows : kSomeRows;
}

Tiling TilesOf(const GemmDims& d, uint32_t workers) {
  Tiling t;
  const bool more_rows = d.m > kThinRows && d.m <= d.n &&
                         d.m <= ThinRowLimit(d, !d.transpose_b, workers);
  if (d.k == 0 || (d.m > kThinRows && d.n > kThinColumns && !more_rows)) return t;
  t.few_rows = (d.m <= kThinRows || more_rows) && d.m <= d.n;
  const bool k_major = t.few_rows ? !d.transpose_b : d.transpose_a;
  if (!k_major && d.k < kMinDotLength) return t;
  // A single row against a k-major operand is a matrix-vector product bound by reading the
  // operand: the contraction's own (one pass over whole rows) beat the tiles by 1.1-2.7x on one
  // and two workers at every size measured (scripts/bench_matmul.py's decode shapes), and
  // matched them on four.
  if (t.few_rows && d.m == 1 && k_major) return t;
  t.thin = true;
  const uint64_t side = t.few_rows ? d.n : d.m;
  uint64_t want = std::max<uint64_t>(1, kTileElements / d.k);
  if (k_major) want = std::max(want, std::min(kKMajorTileColumns, side / WorkerCount()));
  t.length = std::min(side, (want + kTileMultiple - 1) / kTileMultiple * kTileMultiple);
  t.count = (side + t.length - 1) / t.length;
  return t;
}

// The small operand as a dense row-major matrix: in place, or gathered into this thread's
// buffer (a few rows of k elements) when it is stored the other way round.
const float* SmallRows(const float* s, uint64_t rows, uint64_t k, bool transposed) {
  if (!transposed) return s;
  thread_local std::vector<float> buffer;
  if (buffer.size() < rows * k) buffer.resize(rows * k);
  for (uint64_t t = 0; t < k; ++t) {
    for (uint64_t r = 0; r < rows; ++r) buffer[r * k + t] = s[t * rows + r];
  }
  return buffer.data();
}

// Tile `tile` of a thin product.
void ThinTile(const GemmDims& d, const Tiling& t, const float* a, const float* b, float* c,
              uint64_t tile, bool accumulate) {
  ThinProduct p;
  p.k = d.k;
  p.out = c;
  p.accumulate = accumulate;
  if (t.few_rows) {
    // out = op(a)·op(b): the rows of op(a) against the columns of op(b).
    p.rows = d.m;
    p.length = d.n;
    p.small = SmallRows(a, d.m, d.k, d.transpose_a);
    p.large = b;
    p.k_major = !d.transpose_b;
    p.ld = d.transpose_b ? d.k : d.n;
    p.out_row = d.n;
    p.out_col = 1;
  } else {
    // outᵀ = op(b)ᵀ·op(a)ᵀ: the columns of op(b) against the rows of op(a).
    p.rows = d.n;
    p.length = d.m;
    p.small = SmallRows(b, d.n, d.k, !d.transpose_b);
    p.large = a;
    p.k_major = d.transpose_a;
    p.ld = d.transpose_a ? d.m : d.k;
    p.out_row = 1;
    p.out_col = d.n;
  }
  const uint64_t first = tile * t.length;
  ThinColumns(p, first, std::min(p.length, first + t.length));
}

// A single row against an operand stored k-major (a layer's weight as stored: an untied output
// projection, a decode step's dense layers) is a matrix-vector product, which Eigen's contraction
// runs on the calling thread whatever its size: flan-t5-small's greedy decoding spent 80 % of
// each token's launch in such products on one of two cores (its 512 x 32128 output projection,
// 66 MB read per token, 2.7 ms). Here the output's columns are cut into pieces for the workers,
// each run by the contraction's own matrix-vector kernel over the same operand rows (the same
// stride, so the same depth blocks). Every piece but the last is a whole number of the kernel's
// widest row block (eight packets) and starts on one, so each column falls into the same kind of
// block as in the whole product, and the last piece keeps the whole product's tail: every output
// element keeps its bits. False where the product is not such a row or is too small to cut.
bool GemvInPieces(const GemmDims& d, const float* a, const float* b, float* c, bool accumulate) {
  using Mapper = Eigen::internal::const_blas_data_mapper<float, Dim, Eigen::ColMajor>;
  using Gemv = Eigen::internal::general_matrix_vector_product<Dim, float, Mapper, Eigen::ColMajor,
                                                             false, float, Mapper, false>;
  constexpr uint64_t kBlock = 8 * Eigen::internal::packet_traits<float>::size;
  // Below this many multiply-adds a piece is not worth a thread.
  constexpr uint64_t kPieceWork = 64 * 1024;
  if (d.m != 1 || d.transpose_b || d.k == 0 || d.n < 2 * kBlock) return false;
  const uint64_t pieces = std::min<uint64_t>({d.n / kBlock, 4 * WorkerCount(),
                                              d.n * d.k / kPieceWork});
  if (pieces < 2) return false;
  const uint64_t piece = (d.n / kBlock + pieces - 1) / pieces * kBlock;
  const uint64_t count = (d.n + piece - 1) / piece;
  ParallelForPieces(count, [&](uint64_t p) {
    const uint64_t j0 = p * piece, width = std::min(d.n, j0 + piece) - j0;
    // As the contraction does: the sums go into zeros, and a product that accumulates adds
    // them to the output afterwards.
    thread_local std::vector<float> sums;
    float* out = c + j0;
    if (accumulate) {
      if (sums.size() < width) sums.resize(width);
      out = sums.data();
    }
    std::fill(out, out + width, 0.f);
    Gemv::run(static_cast<Dim>(width), static_cast<Dim>(d.k), Mapper(b + j0, static_cast<Dim>(d.n)),
              Mapper(a, 1), out, 1, 1.f);
    if (accumulate) {
      for (uint64_t j = 0; j < width; ++j) c[j0 + j] = c[j0 + j] + out[j];
    }
  });
  return true;
}

// Whether the products are consecutive row blocks of a against one matrix of b: then they are a
// single product with count·m rows (the rows of every sequence of a batch against one weight).
bool OneTallProduct(const GemmDims& dims, const uint64_t* a_index, const uint64_t* b_index,
                    uint64_t count) {
  if (count < 2 || dims.transpose_a || b_index == nullptr) return false;
  for (uint64_t i = 0; i < count; ++i) {
    if (b_index[i] != b_index[0] || (a_index != nullptr && a_index[i] != a_index[0] + i)) {
      return false;
    }
  }
  return true;
}

}  // namespace

void BatchGemmF32(const GemmDims& dims, const float* a, const uint64_t* a_index, const float* b,
                  const uint64_t* b_index, float* c, uint64_t count, bool accumulate) {
  if (count == 0 || dims.m == 0 || dims.n == 0) return;
  if (OneTallProduct(dims, a_index, b_index, count)) {
    GemmDims tall = dims;
    tall.m = dims.m * count;
    const uint64_t first = a_index != nullptr ? a_index[0] : 0;
    BatchGemmF32(tall, a + first * dims.m * dims.k, nullptr, b + b_index[0] * dims.k * dims.n,
                 nullptr, c, 1, accumulate);
    return;
  }
  const uint64_t a_size = dims.m * dims.k, b_size = dims.k * dims.n, c_size = dims.m * dims.n;
  auto operands = [&](uint64_t i, const float** x, const float** y) {
    *x = a + (a_index ? a_index[i] : i) * a_size;
    *y = b + (b_index ? b_index[i] : i) * b_size;
  };
  const double work = static_cast<double>(dims.m) * dims.n * std::max<uint64_t>(dims.k, 1);
  const Tiling tiles = TilesOf(dims, WorkerCount());
  if (tiles.thin) {
    // Every tile of every product is one piece of work for the workers.
    ParallelFor(count * tiles.count, work / tiles.count, [&](uint64_t first, uint64_t last) {
      for (uint64_t i = first; i < last; ++i) {
        const uint64_t product = i / tiles.count;
        const float *x, *y;
        operands(product, &x, &y);
        ThinTile(dims, tiles, x, y, c + product * c_size, i % tiles.count, accumulate);
      }
    });
    return;
  }
  if (count == 1 && GemvInPieces(dims, a + (a_index ? a_index[0] : 0) * a_size,
                                 b + (b_index ? b_index[0] : 0) * b_size, c, accumulate)) {
    return;
  }
  if (count == 1 && HelpedPieces(dims, a + (a_index ? a_index[0] : 0) * a_size,
                                 b + (b_index ? b_index[0] : 0) * b_size, c, accumulate)) {
    return;
  }
  if (count == 1 || (work >= kSplitWork && count < kWholeProductsPerWorker * WorkerCount())) {
    ParkHelperBefore(dims);
    for (uint64_t i = 0; i < count; ++i) {
      const float *x, *y;
      operands(i, &x, &y);
      JoinedProduct(dims, x, y, c + i * c_size, accumulate);
    }
    return;
  }
  // Many products, or small ones: each worker takes whole products.
  ParallelFor(count, work, [&](uint64_t first, uint64_t last) {
    Eigen::DefaultDevice here;
    for (uint64_t i = first; i < last; ++i) {
      const float *x, *y;
      operands(i, &x, &y);
      OneProduct(here, dims, x, y, c + i * c_size, accumulate);
    }
  });
}

void LocalGemmF32(const GemmDims& dims, const float* a, const float* b, float* c,
                  bool accumulate) {
  if (dims.m == 0 || dims.n == 0) return;
  const Tiling tiles = TilesOf(dims, 1);
  if (tiles.thin) {
    for (uint64_t t = 0; t < tiles.count; ++t) ThinTile(dims, tiles, a, b, c, t, accumulate);
    return;
  }
  Eigen::DefaultDevice here;
  OneProduct(here, dims, a, b, c, accumulate);
}

uint32_t WorkerCount() { return static_cast<uint32_t>(Workers().numThreads()); }

namespace {

// The pieces of a ParallelFor: Eigen's own block choice for the same cost and pool (so a node's
// pieces are the ones Eigen's parallelFor would cut), claimed one at a time by whoever is free.
struct SharedBlocks {
  uint64_t items = 0, count = 0, size = 0, helpers = 0;
  const std::function<void(uint64_t, uint64_t)>* fn = nullptr;
  std::atomic<uint64_t> next{0}, done{0}, started{0};
  // Offered to a launch's helper, and whether it has started on them.
  bool offered = false;
  std::atomic<bool> joined{false};
};

uint64_t BlockSize(uint64_t n, double cost_per_item, uint64_t threads) {
  using CostModel = Eigen::TensorCostModel<Eigen::ThreadPoolDevice>;
  const Eigen::TensorOpCost cost(0, 0, 2.0 * cost_per_item);
  const double block_size_f = 1.0 / CostModel::taskSize(1, cost);
  auto divup = [](uint64_t a, uint64_t b) { return (a + b - 1) / b; };
  uint64_t block = std::min<uint64_t>(
      n, std::max<uint64_t>(divup(n, 4 * threads), static_cast<uint64_t>(block_size_f)));
  block = std::max<uint64_t>(block, 1);
  const uint64_t max_block = std::min(n, 2 * block);
  uint64_t count = divup(n, block);
  double efficiency = static_cast<double>(count) / (divup(count, threads) * threads);
  for (uint64_t prev = count; efficiency < 1.0 && prev > 1;) {
    const uint64_t coarser = divup(n, prev - 1);
    if (coarser > max_block) break;
    const uint64_t coarser_count = divup(n, coarser);
    prev = coarser_count;
    const double coarser_efficiency =
        static_cast<double>(coarser_count) / (divup(coarser_count, threads) * threads);
    if (coarser_efficiency + 0.01 >= efficiency) {
      block = coarser;
      if (efficiency < coarser_efficiency) efficiency = coarser_efficiency;
    }
  }
  return block;
}

void RunBlocks(const std::shared_ptr<SharedBlocks>& s);

// Work offered to a launch's helper: it runs parts of it until none is left, and says how many.
struct HelpOffer {
  virtual uint64_t Run() = 0;

 protected:
  ~HelpOffer() = default;
};

// Whether this thread's launch has a helper spinning now; the offer stays on the caller's stack
// until it is withdrawn, which waits until the helper has let go of it.
bool HelperSpinsForThisThread();
void OfferToHelper(HelpOffer* offer);
void WithdrawFromHelper(HelpOffer* offer);

// A ParallelFor's blocks for a launch's helper: claimed like any worker's, without bringing in
// more workers.
struct BlocksOffer final : HelpOffer {
  explicit BlocksOffer(SharedBlocks* blocks) : s(blocks) {}
  uint64_t Run() override {
    s->joined.store(true, std::memory_order_relaxed);
    uint64_t ran = 0;
    for (uint64_t b; (b = s->next.fetch_add(1, std::memory_order_relaxed)) < s->count; ++ran) {
      (*s->fn)(b * s->size, std::min((b + 1) * s->size, s->items));
      s->done.fetch_add(1, std::memory_order_release);
    }
    return ran;
  }
  SharedBlocks* s;
};

// Wakes one more worker while the helper budget allows.
void AddHelper(const std::shared_ptr<SharedBlocks>& s) {
  if (s->started.fetch_add(1, std::memory_order_relaxed) >= s->helpers) return;
  Workers().getPool()->Schedule([s] { RunBlocks(s); });
}

// Claims and runs blocks until none is left. A claim that leaves blocks unclaimed first brings in
// another helper, so the number of busy threads doubles per wake-up while work remains, and no
// thread is woken for the last block; a helper that starts late finds nothing and leaves.
void RunBlocks(const std::shared_ptr<SharedBlocks>& s) {
  for (;;) {
    const uint64_t b = s->next.fetch_add(1, std::memory_order_relaxed);
    if (b >= s->count) return;
    // A launch's helper the blocks are offered to takes the second block if it is spinning; a
    // claim after the first that finds it has not started (it was preempted, or went to sleep)
    // brings in the pool's workers instead.
    if (b + 1 < s->count && !(s->offered && (b == 0 || s->joined.load(std::memory_order_relaxed)))) {
      AddHelper(s);
    }
    (*s->fn)(b * s->size, std::min((b + 1) * s->size, s->items));
    s->done.fetch_add(1, std::memory_order_release);
  }
}

}  // namespace

// The caller takes blocks like any worker, so it never sleeps waiting for a worker to wake: on a
// busy machine it simply does more of the work itself. It waits only for blocks other threads
// already run, spinning briefly and then yielding.
namespace {

// Runs fn over blocks of `size` items claimed by the caller, the launch's helper and the pool.
void RunInBlocks(uint64_t count, uint64_t size, uint64_t threads,
                 const std::function<void(uint64_t first, uint64_t last)>& fn) {
  auto s = std::make_shared<SharedBlocks>();
  s->items = count;
  s->size = size;
  s->count = (count + size - 1) / size;
  s->fn = &fn;
  // A launch's helper, spinning already, starts at once where a pool worker would take 7-15 us
  // to wake: it counts as one of the threads.
  s->offered = HelperSpinsForThisThread();
  s->helpers = std::min(s->count - 1, s->offered ? threads - 1 : threads);
  BlocksOffer offer(s.get());
  const bool helped = s->offered;
  if (helped) OfferToHelper(&offer);
  RunBlocks(s);
  if (helped) WithdrawFromHelper(&offer);
  for (int spins = 0; s->done.load(std::memory_order_acquire) < s->count; ++spins) {
    if (spins >= 64) std::this_thread::yield();
  }
}

}  // namespace

void ParallelFor(uint64_t count, double cost_per_item,
                 const std::function<void(uint64_t first, uint64_t last)>& fn) {
  if (count == 0) return;
  const uint64_t threads = WorkerCount();
  const Eigen::TensorOpCost cost(0, 0, 2.0 * cost_per_item);
  if (count == 1 || threads == 1 ||
      Eigen::TensorCostModel<Eigen::ThreadPoolDevice>::numThreads(
          static_cast<double>(count), cost, static_cast<int>(threads)) == 1) {
    fn(0, count);
    return;
  }
  RunInBlocks(count, BlockSize(count, cost_per_item, threads), threads, fn);
}

void ParallelForPieces(uint64_t count, const std::function<void(uint64_t piece)>& fn) {
  if (count == 0) return;
  const uint64_t threads = WorkerCount();
  if (count == 1 || threads == 1) {
    for (uint64_t p = 0; p < count; ++p) fn(p);
    return;
  }
  RunInBlocks(count, 1, threads, [&fn](uint64_t first, uint64_t last) {
    for (uint64_t p = first; p < last; ++p) fn(p);
  });
}

namespace {

// ---- one product cut between the caller and a launch's helper ---------------------------------
//
// A product of a few tens of microseconds (a small batch's dense layers and their gradients) runs
// on the calling thread: Eigen's cost model gives it no second thread. Cut into pieces of op(a)'s
// rows, every output element is computed exactly as before when the pieces keep the blocks Eigen
// chose for the whole:
//  - the row-major product is Eigen's column-major cᵀ = op(b)ᵀ·op(a)ᵀ, so op(a)'s rows are the
//    contraction's columns; its kernel sums each column of a group of nr (or each single column
//    after the last whole group) in its own way, so pieces start at multiples of nr and only the
//    last piece has the columns past the last whole group, as the whole product does;
//  - the depth is cut into the same kc blocks, summed in the same order;
//  - neither the whole nor a piece cuts the contraction's rows (op(b)'s columns) into blocks, so
//    each column of c falls into the same packed panel kind;
//  - the whole product runs on one thread (its cost stays below what Eigen's cost model gives a
//    second thread for): its bits are those of the one-thread contraction, which each piece runs.
// A transposed op(a) (the weight gradient xᵀ·dy) has its rows strided in memory: each piece
// gathers them into a contiguous block of this thread's own first, the same values in the same
// layout.

using Blocking = Eigen::internal::TensorContractionBlocking<float, float, float, Dim,
                                                            Eigen::internal::ShardByCol>;
using GebpTraits = Eigen::internal::gebp_traits<float, float>;

// Eigen's cost model gives a contraction a second thread from 210000 cycles on; this stays below
// that for the largest cost per element it assigns (compute bandwidth 2 where a block is narrow,
// every operand load counted).
constexpr double kOneThreadCost = 190000;
// Below this many multiply-adds a piece is not worth handing over.
constexpr double kMinPieceWork = 96.0 * 1024;

// Whether blocks of the contraction's rows (op(b)'s columns) split them only where its packing
// would start a new panel anyway: none, or blocks of whole mr-row panels (the last block then
// holds the rest, packed into the same smaller panels as without blocks).
bool WholePanels(const Blocking& blocking, Dim rows) {
  return blocking.mc() >= rows || blocking.mc() % GebpTraits::mr == 0;
}

// The most cycles Eigen's cost model may give the product.
double OneThreadCostBound(const GemmDims& d) {
  const double m = static_cast<double>(d.m), n = static_cast<double>(d.n),
               k = static_cast<double>(d.k);
  return m * n * (k / 4 + 0.6875) + 0.6875 * k * (m + n + 1);
}

// Whether pieces of `piece` rows of op(a) (the last one the rest) keep Eigen's blocks of the
// whole product: the same depth blocks and whole panels (columns: op(a)'s rows).
bool PiecesKeepBlocks(const GemmDims& d, uint64_t piece) {
  if (piece == 0 || piece >= d.m) return false;
  const Dim rows = static_cast<Dim>(d.n), depth = static_cast<Dim>(d.k);
  const Blocking whole(depth, rows, static_cast<Dim>(d.m), 1);
  for (uint64_t cols : {piece, d.m - (d.m - 1) / piece * piece}) {
    const Blocking part(depth, rows, static_cast<Dim>(cols), 1);
    if (part.kc() != whole.kc() || !WholePanels(part, rows)) return false;
  }
  return WholePanels(whole, rows);
}

uint64_t RoundUpToPanels(uint64_t rows) {
  const uint64_t nr = GebpTraits::nr;
  return (rows + nr - 1) / nr * nr;
}

// Rows of op(a) per piece for `pieces` threads, or 0 to keep the product whole.
uint64_t RowPiece(const GemmDims& d, uint64_t pieces) {
  if (d.k < 2 || d.m < 2 * GebpTraits::nr) return 0;
  const double m = static_cast<double>(d.m), n = static_cast<double>(d.n),
               k = static_cast<double>(d.k);
  if (OneThreadCostBound(d) >= kOneThreadCost) return 0;
  pieces = std::min<uint64_t>(pieces, static_cast<uint64_t>(m * n * k / kMinPieceWork));
  if (pieces < 2) return 0;
  const uint64_t piece = RoundUpToPanels((d.m + pieces - 1) / pieces);
  return PiecesKeepBlocks(d, piece) ? piece : 0;
}

// The caller's piece of a product it shares with the helper; the helper takes the rest. The
// caller claims its piece as it offers the product, while the helper sees the offer a microsecond
// or two later and reads operands from the caller's core: with halves, the caller then waited
// for the helper a third as long as its own half took (a recommender's step over a batch of 128).
// The caller takes 9/16 of the rows where that keeps the blocks, else half.
uint64_t CallersRowPiece(const GemmDims& d) {
  const uint64_t half = RowPiece(d, 2);
  if (half == 0) return 0;
  const uint64_t lead = RoundUpToPanels(d.m * 9 / 16);
  return lead > half && PiecesKeepBlocks(d, lead) ? lead : half;
}

void RowPieceProduct(const GemmDims& d, uint64_t piece, uint64_t i, const float* a, const float* b,
                     float* c, bool accumulate) {
  GemmDims part = d;
  const uint64_t r0 = i * piece;
  part.m = std::min(d.m, r0 + piece) - r0;
  const float* rows = a + r0 * d.k;
  if (d.transpose_a) {
    thread_local std::vector<float> gathered;
    if (gathered.size() < part.m * d.k) gathered.resize(part.m * d.k);
    for (uint64_t t = 0; t < d.k; ++t) {
      std::memcpy(gathered.data() + t * part.m, a + t * d.m + r0, part.m * sizeof(float));
    }
    rows = gathered.data();
  }
  Eigen::DefaultDevice here;
  OneProduct(here, part, rows, b, c + r0 * d.n, accumulate);
}

// The pieces of one product, claimed one at a time by the caller and the helper.
struct Pieces final : HelpOffer {
  GemmDims dims;
  uint64_t piece = 0, count = 0;
  const float *a = nullptr, *b = nullptr;
  float* c = nullptr;
  bool accumulate = false;
  std::atomic<uint64_t> next{0};

  // Runs pieces until none is left; returns how many it ran.
  uint64_t Run() override {
    uint64_t ran = 0;
    for (uint64_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count; ++ran) {
      RowPieceProduct(dims, piece, i, a, b, c, accumulate);
    }
    return ran;
  }
};

// The helper thread of launches. It sleeps between launches; a launch's Begin wakes it, and it
// spins for pieces (a pause between looks, yielding the core every few microseconds to any other
// thread ready to run there) until the launch ends, parks it before a product the pool splits,
// or kIdle passes without a piece. The offered pieces live on the caller's stack: the helper
// announces the one it takes in `taking_` and checks the offer again before touching it, and the
// caller withdraws its offer and waits until the helper no longer names it before returning.
class LaunchHelper {
 public:
  // Null where the process has a single core. Never destroyed, like the pool.
  static LaunchHelper* Get() {
    static LaunchHelper* helper = UsableCores() > 1 ? new LaunchHelper : nullptr;
    return helper;
  }

  bool Begin() {
    bool free = false;
    if (!owned_.compare_exchange_strong(free, true, std::memory_order_acq_rel)) return false;
    active_.store(true, std::memory_order_release);
    {
      std::lock_guard<std::mutex> lock(mu_);
      wake_ = true;
    }
    cv_.notify_one();
    return true;
  }

  void End() {
    active_.store(false, std::memory_order_release);
    owned_.store(false, std::memory_order_release);
  }
  void Park() { active_.store(false, std::memory_order_release); }

  // Whether the helper is spinning now, for the launch of this thread.
  static bool HelpsThisThread() { return owner_depth_ > 0; }
  bool Spinning() const { return spinning_.load(std::memory_order_acquire); }
  uint64_t PiecesRun() const { return pieces_run_.load(std::memory_order_relaxed); }

  void Offer(HelpOffer* p) { offer_.store(p, std::memory_order_seq_cst); }
  void Withdraw(HelpOffer* p) {
    offer_.store(nullptr, std::memory_order_seq_cst);
    while (taking_.load(std::memory_order_seq_cst) == p) _mm_pause();
  }

  static thread_local int owner_depth_;

 private:
  // How long the helper spins without a piece before it sleeps until the next launch.
  static constexpr std::chrono::microseconds kIdle{100};
  // Between yields of the core.
  static constexpr std::chrono::microseconds kYield{4};

  // The clock of the spin, read every 16 looks. The C library reads the monotonic clock in user
  // space; the C++ library's steady clock may make a system call for it instead (the one this
  // builds with does), which took a fifth of the helper's time in a training step, in the kernel
  // where the helper sees no offer. This library has no use of the runtime's clocks (its tests
  // link it alone).
  struct Clock {
    using time_point = std::chrono::nanoseconds;
    static time_point now() {
      timespec ts;
      clock_gettime(CLOCK_MONOTONIC, &ts);
      return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    }
  };

  LaunchHelper() {
    std::thread([this] {
      FlushDenormalsOnThisThread();  // it runs pieces of the launches' nodes only
      Loop();
    }).detach();
  }

  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return wake_; });
      wake_ = false;
      lock.unlock();
      Spin();
      lock.lock();
    }
  }

  void Spin() {
    spinning_.store(true, std::memory_order_release);
    Clock::time_point last_piece = Clock::now(), last_yield = last_piece;
    for (uint32_t looks = 0; active_.load(std::memory_order_acquire); ++looks) {
      HelpOffer* p = offer_.load(std::memory_order_seq_cst);
      if (p != nullptr) {
        taking_.store(p, std::memory_order_seq_cst);
        if (offer_.load(std::memory_order_seq_cst) == p) pieces_run_.fetch_add(p->Run(), std::memory_order_relaxed);
        taking_.store(nullptr, std::memory_order_seq_cst);
        last_piece = last_yield = Clock::now();
        continue;
      }
      _mm_pause();
      if (looks % 16 != 15) continue;
      const Clock::time_point now = Clock::now();
      if (now - last_piece > kIdle) break;
      if (now - last_yield > kYield) {
        sched_yield();
        last_yield = now;
      }
    }
    spinning_.store(false, std::memory_order_release);
  }

  std::atomic<bool> owned_{false}, active_{false}, spinning_{false};
  std::atomic<HelpOffer*> offer_{nullptr}, taking_{nullptr};
  std::atomic<uint64_t> pieces_run_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool wake_ = false;
};

thread_local int LaunchHelper::owner_depth_ = 0;
constexpr std::chrono::microseconds LaunchHelper::kIdle;
constexpr std::chrono::microseconds LaunchHelper::kYield;

bool HelperSpinsForThisThread() {
  if (!LaunchHelper::HelpsThisThread()) return false;
  LaunchHelper* helper = LaunchHelper::Get();
  return helper != nullptr && helper->Spinning();
}

void OfferToHelper(HelpOffer* offer) { LaunchHelper::Get()->Offer(offer); }
void WithdrawFromHelper(HelpOffer* offer) { LaunchHelper::Get()->Withdraw(offer); }

void ParkHelperBefore(const GemmDims& d) {
  if (OneThreadCostBound(d) >= kOneThreadCost && HelperSpinsForThisThread()) {
    LaunchHelper::Get()->Park();
  }
}

bool HelpedPieces(const GemmDims& d, const float* a, const float* b, float* c, bool accumulate) {
  if (!HelperSpinsForThisThread()) return false;
  const uint64_t piece = CallersRowPiece(d);
  if (piece == 0) return false;
  Pieces p;
  p.dims = d;
  p.piece = piece;
  p.count = (d.m + piece - 1) / piece;
  p.a = a, p.b = b, p.c = c, p.accumulate = accumulate;
  OfferToHelper(&p);
  p.Run();
  WithdrawFromHelper(&p);
  return true;
}

}  // namespace

LaunchHelp::LaunchHelp() {
  if (LaunchHelper::owner_depth_ > 0) {
    ++LaunchHelper::owner_depth_;
    held_ = true;
    return;
  }
  LaunchHelper* helper = LaunchHelper::Get();
  if (helper != nullptr && helper->Begin()) {
    LaunchHelper::owner_depth_ = 1;
    held_ = true;
  }
}

LaunchHelp::~LaunchHelp() {
  if (!held_) return;
  if (--LaunchHelper::owner_depth_ == 0) LaunchHelper::Get()->End();
}

uint64_t HelpedRowPiece(const GemmDims& dims) { return CallersRowPiece(dims); }

bool RowBlocksKeepBits(uint64_t rows, uint64_t merged, uint64_t total, uint64_t k, uint64_t n) {
  const uint64_t nr = GebpTraits::nr;
  const uint64_t before_last = total == 0 ? 0 : (total - 1) / std::max<uint64_t>(rows, 1) * rows;
  if (rows == 0 || merged % rows != 0 || rows % nr != 0 || k < 2 || n == 0 ||
      before_last == 0) {
    return merged == rows;
  }
  // Each row's bits follow from Eigen's depth blocks (kc), the panel its column of the
  // contraction falls in (whole nr-groups from the product's first row; the rows past the last
  // whole group one by one) and the panels of op(b)'s columns (mr-row panels unless blocks cut
  // them elsewhere). The last block stays as it was; before it every block of either layout is
  // a multiple of nr rows, so no row there is past a whole group. What is left is that every
  // size involved takes the general road with the same kc and whole panels.
  const uint64_t merged_rows = std::min(merged, before_last);
  const uint64_t merged_last = before_last - (before_last - 1) / merged_rows * merged_rows;
  const Dim columns = static_cast<Dim>(n), depth = static_cast<Dim>(k);
  const Blocking reference(depth, columns, static_cast<Dim>(rows), 1);
  for (uint64_t size : {rows, merged_rows, merged_last}) {
    GemmDims d;
    d.m = size;
    d.k = k;
    d.n = n;
    if (TilesOf(d, 1).thin) return false;
    const Blocking blocking(depth, columns, static_cast<Dim>(size), 1);
    if (blocking.kc() != reference.kc() || !WholePanels(blocking, columns)) return false;
  }
  return true;
}

void GemmF32InRowPieces(const GemmDims& dims, uint64_t piece, const float* a, const float* b,
                        float* c, bool accumulate) {
  for (uint64_t i = 0; i * piece < dims.m; ++i) {
    RowPieceProduct(dims, piece, i, a, b, c, accumulate);
  }
}

uint64_t LaunchHelperPieces() {
  LaunchHelper* helper = LaunchHelper::Get();
  return helper != nullptr ? helper->PiecesRun() : 0;
}

}  // namespace kernels
}  // namespace kvusim
