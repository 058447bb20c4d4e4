/*
 * Pins down the pure parts of the handshake and collectives: device name parsing, the record's
 * byte layout, the choice of unique id, rank and leader, and type emulation. The tests call static
 * functions and serialize plain records, so they construct no provider or wrapper and join no
 * world. Fatal paths run as death tests that match the message text, so rewording such a message
 * breaks them.
 */
#include "kavero_device/communicator_provider.h"

#include <stddef.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace tensorflow_kvu {
namespace {

// The chief's -1 sorts below worker 0, which is what makes LeaderRank pick the chief when there is
// one. A task number counts only for the job "worker": ps task 2 still yields 0.
TEST(CommunicatorProviderTest, WorkerOrderFromDeviceName) {
  const struct {
    const char* name;
    int order;
  } cases[] = {
      {"/job:chief/replica:0/task:0/device:KVU:0", -1},
      {"/job:worker/replica:0/task:3/device:KVU:0", 3},
      {"/job:worker/replica:0/task:0/device:KVU:0", 0},
      {"/job:localhost/replica:0/task:0/device:KVU:0", 0},
      {"/device:KVU:0", 0},                       // no job
      {"/job:worker/replica:0/device:KVU:0", 0},  // worker without a task
      {"/job:ps/replica:0/task:2/device:KVU:0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommunicatorProvider::ParseDeviceNameForWorkerOrder(c.name), c.order) << c.name;
  }
}

TEST(CommunicatorProviderDeathTest, UnparsableDeviceNameIsFatal) {
  // The expected text is a regular expression, so the message's literal parentheses are escaped;
  // bare ones would form a group and not match.
  EXPECT_DEATH(CommunicatorProvider::ParseDeviceNameForWorkerOrder("not a device name"),
               "Assertion \\(parsing_result\\) is false!");
}

// Builds a record with an empty device name; id_byte is ignored unless with_id is set.
CommHandshake Record(int order, bool with_id, uint8_t id_byte = 0) {
  CommHandshake h;
  // Clears the padding and the id too, since the whole struct travels as raw bytes and the id must
  // be zero without has_unique_id.
  memset(&h, 0, sizeof(h));
  h.worker_order = order;
  if (with_id) {
    h.has_unique_id = 1;
    h.unique_id.internal[0] = id_byte;
    h.unique_id.length = 32;
  }
  return h;
}

TEST(CommHandshakeTest, LayoutMatchesTheWireRecord) {
  EXPECT_EQ(sizeof(CommHandshake), 1296u);
  EXPECT_EQ(offsetof(CommHandshake, device_name), 4u);
  // 4 bytes of order plus 256 of name give 260; the flag and its 3 padding bytes put the id at
  // 264, leaving 1032 of the 1296 bytes.
  EXPECT_EQ(offsetof(CommHandshake, has_unique_id), 260u);
  EXPECT_EQ(offsetof(CommHandshake, unique_id), 264u);
}

TEST(CommHandshakeTest, RecordsRoundTripInOrder) {
  std::vector<uint8_t> buffer(2592);
  Record(1, false).SerializeTo(buffer.data(), 1296);
  // The worker of order 0 goes second, so the checks below would notice records being sorted by
  // order instead of kept in buffer order.
  Record(0, true, 0xab).SerializeTo(buffer.data() + 1296, 1296);
  const std::vector<CommHandshake> records =
      CommHandshake::DeserializeMultipleFrom(buffer.data(), buffer.size());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].worker_order, 1);
  EXPECT_EQ(records[0].has_unique_id, 0);
  EXPECT_EQ(records[1].worker_order, 0);
  EXPECT_EQ(records[1].has_unique_id, 1);
  EXPECT_EQ(records[1].unique_id.internal[0], 0xab);
  // Reads the raw buffer, because a round trip alone would miss a layout change that both
  // directions share.
  EXPECT_EQ(buffer[1296 + 260], 1);  // the has-id byte sits at 260
}

TEST(CommHandshakeDeathTest, WrongSizesAreFatal) {
  // 1300 bytes hold even the 1297-byte attempt, and are 4 more than one record, so they also serve
  // as a size that is no multiple.
  std::vector<uint8_t> buffer(1300);
  EXPECT_DEATH(Record(0, true).SerializeTo(buffer.data(), 1295),
               "Cannot serialize CommHandshake to a buffer of 1295 bytes. It must be exactly "
               "1296 bytes long.");
  EXPECT_DEATH(Record(0, true).SerializeTo(buffer.data(), 1297), "buffer of 1297 bytes");
  EXPECT_DEATH(CommHandshake::DeserializeMultipleFrom(buffer.data(), 1300),
               "Cannot deserialize CommHandshake objects from binary buffer of size 1300 bytes. "
               "It must be a multiple of 1296 bytes.");
  // Zero is a multiple of 1296, so it needs a rejection of its own.
  EXPECT_DEATH(CommHandshake::DeserializeMultipleFrom(buffer.data(), 0), "size 0 bytes");
}

TEST(CommunicatorProviderTest, UniqueIdComesFromTheFirstRecordCarryingOne) {
  // The result is a position in the list, not a worker order: the record at index 1 has order 0.
  EXPECT_EQ(CommunicatorProvider::FindUniqueIdRecord(
                {Record(1, false), Record(0, true, 1), Record(2, false)}),
            1);
  EXPECT_EQ(CommunicatorProvider::FindUniqueIdRecord({Record(0, true, 1), Record(1, true, 2)}), 0);
  EXPECT_EQ(CommunicatorProvider::FindUniqueIdRecord({Record(1, false), Record(2, false)}), -1);
}

TEST(CommunicatorProviderTest, RanksAndLeader) {
  // A chief and two workers: the chief takes the last rank and leads.
  EXPECT_EQ(CommunicatorProvider::RankOfWorker(-1, 3), 2);
  EXPECT_EQ(CommunicatorProvider::RankOfWorker(0, 3), 0);
  EXPECT_EQ(CommunicatorProvider::RankOfWorker(1, 3), 1);
  // Pairs are (worker order, rank): the lowest order is -1, so the answer is its rank, 2.
  EXPECT_EQ(CommunicatorProvider::LeaderRank({{0, 0}, {1, 1}, {-1, 2}}), 2);
  // Without a chief, worker 0 leads from rank 0.
  EXPECT_EQ(CommunicatorProvider::LeaderRank({{1, 1}, {0, 0}}), 0);
  // A tie on the lowest order: the first in gathered order.
  EXPECT_EQ(CommunicatorProvider::LeaderRank({{2, 5}, {0, 7}, {0, 3}}), 7);
  EXPECT_EQ(CommunicatorProvider::LeaderRank({}), -1);
}

TEST(CommunicatorWrapperTest, EmulationMovesBytesAsFloatOrBfloat16Words) {
  const struct {
    tensorflow::DataType type;
    int64_t count;
    tensorflow::DataType sent_as;
    int64_t sent_count;
  } cases[] = {
      {tensorflow::DT_FLOAT, 5, tensorflow::DT_FLOAT, 5},
      {tensorflow::DT_BFLOAT16, 5, tensorflow::DT_BFLOAT16, 5},
      {tensorflow::DT_INT32, 5, tensorflow::DT_FLOAT, 5},
      {tensorflow::DT_DOUBLE, 5, tensorflow::DT_FLOAT, 10},
      {tensorflow::DT_INT64, 3, tensorflow::DT_FLOAT, 6},
      {tensorflow::DT_INT64, 0, tensorflow::DT_FLOAT, 0},
      {tensorflow::DT_HALF, 4, tensorflow::DT_FLOAT, 2},
      {tensorflow::DT_HALF, 3, tensorflow::DT_BFLOAT16, 3},
  };
  // The byte total decides: 5 doubles are 40 bytes, so 10 floats; 4 halves are 8 bytes, so 2
  // floats; 3 halves are 6 bytes, no multiple of 4, so 3 bfloat16 words.
  for (const auto& c : cases) {
    // Copies, because EmulateDataType rewrites both arguments in place.
    tensorflow::DataType type = c.type;
    int64_t count = c.count;
    CommunicatorWrapper::EmulateDataType(type, count);
    EXPECT_EQ(type, c.sent_as) << tensorflow::DataTypeString(c.type) << " x" << c.count;
    EXPECT_EQ(count, c.sent_count) << tensorflow::DataTypeString(c.type) << " x" << c.count;
  }
}

TEST(CommunicatorWrapperDeathTest, TypesOutsideTheSizeTableAreFatal) {
  // The message prints the enum's number; DT_INT8 is 6.
  EXPECT_DEATH(CommunicatorWrapper::GetDataTypeSize(tensorflow::DT_INT8),
               "CommunicatorWrapper: Unsupported dtype=6");
}

}  // namespace
}  // namespace tensorflow_kvu
