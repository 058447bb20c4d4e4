// The small-allocation region on its own: unit packing, first fit, size queries, the shared id
// counter and the return of its chunk. The region never touches the memory it manages, so the
// chunk here is a fake address.
#include "kavero_device/helpers/bfc/small_allocs.h"

#include <cstdint>
#include <vector>

#include "gtest/gtest.h"

namespace corvane_helpers {
namespace {

int8_t* const kChunk = reinterpret_cast<int8_t*>(uintptr_t{0x7e0000000000});

void* At(size_t offset) { return kChunk + offset; }

class SmallAllocsTest : public ::testing::Test {
 protected:
  SmallAllocs MakeRegion() {
    return SmallAllocs(
        next_id_, SmallAllocs::ChunkPtr(kChunk, [this](int8_t* p) { released_.push_back(p); }));
  }

  int64_t next_id_ = 1;
  std::vector<int8_t*> released_;
};

struct UnitCase {
  size_t request;
  bool served;
  uint64_t allocated;  // bytes the allocation takes
};

TEST_F(SmallAllocsTest, RequestsUnderTheThresholdTakeOneOrTwoUnits) {
  const UnitCase cases[] = {
      {1, true, 128},   {128, true, 128}, {129, true, 256},
      {255, true, 256}, {256, false, 0},  {4096, false, 0},
  };
  for (const UnitCase& c : cases) {
    SCOPED_TRACE(c.request);
    SmallAllocs region = MakeRegion();
    void* p = region.Allocate(c.request);
    if (!c.served) {
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(region.UnitsOccupied(), 0u);
      continue;
    }
    ASSERT_EQ(p, At(0));
    EXPECT_TRUE(region.IsAllocated(p));
    EXPECT_EQ(region.UnitsOccupied(), c.allocated / SmallAllocs::kAlignment);
    EXPECT_EQ(region.AllocatedSize(p), c.allocated);
    EXPECT_EQ(region.RequestedSize(p), c.request);
    region.Deallocate(p);
    EXPECT_FALSE(region.IsAllocated(p));
    EXPECT_EQ(region.UnitsOccupied(), 0u);
  }
}

TEST_F(SmallAllocsTest, FirstFitReusesTheLowestHoleThatIsLargeEnough) {
  SmallAllocs region = MakeRegion();
  void* a = region.Allocate(100);
  void* b = region.Allocate(200);
  void* c = region.Allocate(50);
  EXPECT_EQ(a, At(0));
  EXPECT_EQ(b, At(128));
  EXPECT_EQ(c, At(384));

  region.Deallocate(a);
  // A one-unit request fits the hole at unit 0; a two-unit one does not and goes above c.
  void* d = region.Allocate(10);
  void* e = region.Allocate(150);
  EXPECT_EQ(d, At(0));
  EXPECT_EQ(e, At(512));
  EXPECT_EQ(region.AllocatedSize(b), 256u);
  EXPECT_EQ(region.RequestedSize(b), 200u);
  for (void* p : {b, c, d, e}) region.Deallocate(p);
}

TEST_F(SmallAllocsTest, TwoUnitRequestFailsWhenOnlySingleUnitsAreFree) {
  SmallAllocs region = MakeRegion();
  std::vector<void*> units;
  for (size_t i = 0; i < SmallAllocs::kUnits; ++i) {
    void* p = region.Allocate(1);
    ASSERT_EQ(p, At(i * SmallAllocs::kAlignment));
    units.push_back(p);
  }
  EXPECT_EQ(region.Allocate(1), nullptr) << "the region is full";
  // Free every other unit: half the region is free, but in 128-byte gaps only.
  for (size_t i = 0; i < units.size(); i += 2) region.Deallocate(units[i]);
  EXPECT_EQ(region.Allocate(129), nullptr);
  EXPECT_EQ(region.Allocate(128), At(0));
}

// A long mixed run against a plain first-fit model over the units: the region starts its
// search above the units it knows to be held, and must still hand out the lowest fitting run,
// before and after frees, on a full region and after a move.
TEST_F(SmallAllocsTest, LongRunsOfRequestsAndFreesFollowFirstFit) {
  std::vector<bool> model(SmallAllocs::kUnits, false);
  auto model_allocate = [&model](size_t units) -> void* {
    for (size_t u = 0; u + units <= model.size(); ++u) {
      bool fits = true;
      for (size_t k = 0; k < units && fits; ++k) fits = !model[u + k];
      if (!fits) continue;
      for (size_t k = 0; k < units; ++k) model[u + k] = true;
      return At(u * SmallAllocs::kAlignment);
    }
    return nullptr;
  };
  struct Live {
    void* p;
    size_t units;
  };
  SmallAllocs moved_from = MakeRegion();
  SmallAllocs region(std::move(moved_from));
  std::vector<Live> live;
  uint64_t state = 12345;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  for (int step = 0; step < 60000; ++step) {
    // Phases: mostly requests (filling the region past full), then mostly frees.
    const bool filling = (step / 15000) % 2 == 0;
    if (live.empty() || next() % 10 < (filling ? 8u : 3u)) {
      const size_t bytes = 1 + next() % 255;
      const size_t units = bytes > SmallAllocs::kAlignment ? 2 : 1;
      void* expected = model_allocate(units);
      void* got = region.Allocate(bytes);
      ASSERT_EQ(got, expected) << "step " << step << ", " << bytes << " bytes";
      if (got != nullptr) live.push_back({got, units});
    } else {
      const size_t k = next() % live.size();
      const size_t unit = (static_cast<int8_t*>(live[k].p) - kChunk) / SmallAllocs::kAlignment;
      for (size_t u = 0; u < live[k].units; ++u) model[unit + u] = false;
      region.Deallocate(live[k].p);
      live[k] = live.back();
      live.pop_back();
    }
  }
  for (const Live& l : live) region.Deallocate(l.p);
  EXPECT_EQ(region.UnitsOccupied(), 0u);
  EXPECT_EQ(region.Allocate(200), At(0));
}

TEST_F(SmallAllocsTest, IdsComeFromTheSharedCounter) {
  next_id_ = 41;
  SmallAllocs region = MakeRegion();
  void* a = region.Allocate(8);
  next_id_ += 10;  // the allocator draws ids for its chunks from the same counter
  void* b = region.Allocate(8);
  EXPECT_EQ(region.AllocationId(a), 41);
  EXPECT_EQ(region.AllocationId(b), 52);
  EXPECT_EQ(next_id_, 53);
  region.Deallocate(a);
  region.Deallocate(b);
}

TEST_F(SmallAllocsTest, AddressesOutsideTheRegionAreNotSmallAllocations) {
  SmallAllocs region = MakeRegion();
  void* a = region.Allocate(8);
  EXPECT_FALSE(region.IsAllocated(kChunk - SmallAllocs::kAlignment));
  EXPECT_FALSE(region.IsAllocated(kChunk + SmallAllocs::kSize));
  EXPECT_FALSE(region.IsAllocated(At(SmallAllocs::kAlignment))) << "a free unit";
  region.Deallocate(a);
}

TEST_F(SmallAllocsTest, ResetReturnsTheChunkOnceAndRefusesAfterwards) {
  {
    SmallAllocs region = MakeRegion();
    void* a = region.Allocate(8);
    region.Deallocate(a);
    region.Reset();
    ASSERT_EQ(released_.size(), 1u);
    EXPECT_EQ(released_[0], kChunk);
    EXPECT_EQ(region.GetChunkPtr(), nullptr);
    EXPECT_FALSE(region.IsAllocated(a));
    EXPECT_EQ(region.Allocate(8), nullptr);
  }
  EXPECT_EQ(released_.size(), 1u) << "the destructor must not release the chunk again";
}

TEST_F(SmallAllocsTest, OutstandingAllocationsAtResetStillReturnTheChunk) {
  {
    SmallAllocs region = MakeRegion();
    ASSERT_NE(region.Allocate(8), nullptr);
  }  // warns "Some small allocations were not freed."
  ASSERT_EQ(released_.size(), 1u);
  EXPECT_EQ(released_[0], kChunk);
}

TEST_F(SmallAllocsTest, WithoutAChunkEveryRequestIsRefused) {
  SmallAllocs region(next_id_, SmallAllocs::ChunkPtr(nullptr, [](int8_t*) {}));
  EXPECT_EQ(region.Allocate(1), nullptr);
  EXPECT_FALSE(region.IsAllocated(kChunk));
  EXPECT_EQ(next_id_, 1);
}

TEST_F(SmallAllocsTest, MoveHandsOverTheChunkAndItsAllocations) {
  SmallAllocs source = MakeRegion();
  void* a = source.Allocate(200);
  SmallAllocs target(std::move(source));
  EXPECT_EQ(source.GetChunkPtr(), nullptr);
  EXPECT_FALSE(source.IsAllocated(a));
  EXPECT_TRUE(target.IsAllocated(a));
  EXPECT_EQ(target.RequestedSize(a), 200u);
  target.Deallocate(a);
  EXPECT_TRUE(released_.empty());
}

using SmallAllocsDeathTest = SmallAllocsTest;

TEST_F(SmallAllocsDeathTest, FreeingTheSecondUnitOfAnAllocationIsFatal) {
  SmallAllocs region = MakeRegion();
  ASSERT_EQ(region.Allocate(200), At(0));
  EXPECT_DEATH(region.Deallocate(At(SmallAllocs::kAlignment)),
               "Assertion \\(num_bytes > 0\\) is false!");
}

TEST_F(SmallAllocsDeathTest, AnAddressOffTheUnitGridIsFatal) {
  SmallAllocs region = MakeRegion();
  ASSERT_EQ(region.Allocate(8), At(0));
  EXPECT_DEATH(region.IsAllocated(At(64)),
               "Assertion \\(offset_in_bytes % kAlignment == 0\\) is false!");
}

}  // namespace
}  // namespace corvane_helpers
