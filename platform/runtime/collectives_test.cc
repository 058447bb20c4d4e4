// The collective entry points that work before the transport does, and argument checks of the
// rest.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "corvane/kvcl.h"

namespace {

TEST(RuntimeCollectivesTest, VersionIs2604) {
  int version = 0;
  ASSERT_EQ(kvclGetVersion(&version), kvclSuccess);
  // Must match `kVersion` in collectives.h, so a version bump changes both.
  EXPECT_EQ(version, 2604);
  EXPECT_EQ(kvclGetVersion(nullptr), kvclInvalidArgument);
}

TEST(RuntimeCollectivesTest, EveryResultHasItsOwnText) {
  // A set drops duplicates: two results sharing one text would leave its size at `kvclNumResults`
  // - 1.
  std::set<std::string> texts;
  for (int r = 0; r < kvclNumResults; ++r) {
    const char* text = kvclGetErrorString(static_cast<kvclResult_t>(r));
    // ASSERT rather than EXPECT, because building a `std::string` from null on the insert below is
    // undefined.
    ASSERT_NE(text, nullptr) << r;
    texts.insert(text);
  }
  EXPECT_EQ(texts.size(), static_cast<size_t>(kvclNumResults));
  EXPECT_STREQ(kvclGetErrorString(kvclSuccess), "success");
  EXPECT_STREQ(kvclGetErrorString(kvclNoDeviceFound), "no device found");
  // Values on either side of the enum's range must still give a printable string.
  EXPECT_NE(kvclGetErrorString(static_cast<kvclResult_t>(-1)), nullptr);
  EXPECT_NE(kvclGetErrorString(static_cast<kvclResult_t>(1000)), nullptr);
}

TEST(RuntimeCollectivesTest, DmaBufferLookupIsUnsupported) {
  // Starts at something other than -1, so the check below proves the call wrote `fd` even though
  // it reports unsupported.
  int fd = 5;
  EXPECT_EQ(kvclLookupDMABuff(0x00000D0000000000ull, 64, &fd), kvclUnsupported);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(kvclLookupDMABuff(0, 64, nullptr), kvclInvalidArgument);
}

TEST(RuntimeCollectivesTest, CommunicatorQueriesCheckTheirArguments) {
  // A marker value: still finding 17 at the end shows that no refused query wrote its output.
  int value = 17;
  // Non-null, but the address of a local, so it cannot match any communicator the library made.
  void* unknown = &value;
  EXPECT_EQ(kvclCommCount(nullptr, &value), kvclInvalidArgument);
  EXPECT_EQ(kvclCommCount(unknown, nullptr), kvclInvalidArgument);
  EXPECT_EQ(kvclCommUserRank(nullptr, &value), kvclInvalidArgument);
  EXPECT_EQ(kvclCommCrvDevice(nullptr, &value), kvclInvalidArgument);
  EXPECT_EQ(kvclCommCrvDevice(unknown, nullptr), kvclInvalidArgument);
  EXPECT_EQ(kvclCommCount(unknown, &value), kvclInvalidArgument);  // no such communicator
  EXPECT_EQ(value, 17);
}

TEST(RuntimeCollectivesTest, CallsRefuseNullsAndUnknownHandles) {
  int buffer = 0;
  void* comm = &buffer;
  // Never a real stream; each call using it must be refused before any work is queued.
  auto* stream = reinterpret_cast<InternalStreamHandle*>(&buffer);
  EXPECT_EQ(kvclAllReduce(nullptr, &buffer, 1, kvclFloat32, kvclSum, comm, stream),
            kvclInvalidArgument);
  EXPECT_EQ(kvclAllReduce(&buffer, &buffer, 1, kvclFloat32, kvclSum, nullptr, stream),
            kvclInvalidArgument);
  EXPECT_EQ(kvclAllReduce(&buffer, &buffer, 1, kvclFloat32, kvclSum, comm, stream),
            kvclInvalidArgument);  // no such communicator
  EXPECT_EQ(kvclBcast(nullptr, 1, kvclFloat32, 0, comm, stream), kvclInvalidArgument);
  EXPECT_EQ(kvclGetUniqueId(nullptr), kvclInvalidArgument);
  kvclUniqueId id = {};
  void* out = nullptr;
  // Ranks run from 0 to `nranks` - 1, so with 2 ranks the first bad one is 2.
  EXPECT_EQ(kvclCommInitRank(&out, 2, id, 2), kvclInvalidArgument);  // rank out of range
  EXPECT_EQ(kvclCommInitRank(nullptr, 2, id, 0), kvclInvalidArgument);
  EXPECT_EQ(kvclCommInitRank(&out, 2, id, 0), kvclInvalidArgument);  // not an id
  // A refused init leaves the caller's handle as it was.
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(kvclxMalloc(nullptr, 64), kvclInvalidArgument);
  EXPECT_EQ(kvclxGetExecutionOrder(1, nullptr), kvclInvalidArgument);
  // Groups belong to the calling thread, so this relies on no earlier test leaving one open on it.
  EXPECT_EQ(kvclGroupEnd(), kvclInvalidUsage);
}

}  // namespace
