// The record reader of both loaders: records by index and byte runs stay
// inside the bytes the stream claims after its discarded head, and a read
// that delivers fewer bytes than asked is no record.
#include "model/record_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "testing/bytes.h"
#include "testing/zss_fixture.h"

namespace {

using namespace sorv::testing;
using sorv::model::RecordStream;

// The record reader every record stream goes through: positions stay inside
// the stream, and a read that delivers fewer bytes than asked is no record
// (the readers stop there instead of using what an earlier read left in
// their buffer).
TEST(RecordStreamTest, StopsAtAShortReadAndStaysInsideTheStream) {
  MemoryStream stream(std::vector<UCHAR>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  stream.properties[0] = 4;
  RecordStream records;
  ASSERT_EQ(S_OK, records.Open(&stream));
  EXPECT_EQ(10, records.Readable());
  EXPECT_EQ(4, records.PropertyInt(0));
  uint8_t record[4] = {};
  ASSERT_TRUE(records.Read(record, 4));
  EXPECT_EQ(1, record[0]);
  stream.readableEnd = 6;  // the stream gives less than it claims
  EXPECT_FALSE(records.Read(record, 4));
  EXPECT_FALSE(records.SeekTo(11));
  EXPECT_FALSE(records.SeekTo(-1));
  EXPECT_TRUE(records.SeekTo(10));

  // A stream that claims more bytes than it has.
  MemoryStream claiming(std::vector<UCHAR>(8, 7));
  claiming.claimedSize = 1 << 20;
  ASSERT_EQ(S_OK, records.Open(&claiming));
  std::vector<uint8_t> big(16);
  EXPECT_FALSE(records.Read(big.data(), 16));
  stream.failReads = E_FAIL;
  ASSERT_EQ(S_OK, records.Open(&stream));
  EXPECT_FALSE(records.Read(record, 4));
  EXPECT_EQ(E_POINTER, records.Open(static_cast<IZSSStream*>(nullptr)));
  EXPECT_FALSE(records.ReadAt(0, record, 1));
}

// Whole records by index: the last record that does not fit, a count that
// claims more records than the stream holds, and runs that reach past the
// end are no records.
TEST(RecordStreamTest, RecordsAreWholeAndInsideTheBytesThere) {
  const std::vector<BYTE> content = Pattern(10);
  MemoryStream stream(content);
  RecordStream records;
  ASSERT_EQ(S_OK, records.Open(&stream));
  EXPECT_EQ(2, records.RecordCount(4));  // the last 2 bytes are no record
  EXPECT_EQ(0, records.RecordCount(0));
  const uint8_t* second = records.Record(1, 4);
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(std::vector<uint8_t>(content.begin() + 4, content.begin() + 8), std::vector<uint8_t>(second, second + 4));
  for (int64_t index : {-1, 2, 3}) EXPECT_EQ(nullptr, records.Record(index, 4)) << index;
  EXPECT_EQ(nullptr, records.Record(0, 0));
  EXPECT_EQ(nullptr, records.Record(0, 11));

  // The stream claims 100 records of 4 bytes and holds 10 bytes: the count
  // is taken from the claim, the third record and every later one is none.
  stream.claimedSize = 400;
  ASSERT_EQ(S_OK, records.Open(&stream));
  EXPECT_EQ(100, records.RecordCount(4));
  EXPECT_NE(nullptr, records.Record(1, 4));
  for (int64_t index : {2, 50, 99}) EXPECT_EQ(nullptr, records.Record(index, 4)) << index;

  uint8_t run[4] = {};
  EXPECT_TRUE(records.ReadAt(6, run, 4));
  EXPECT_EQ(content[6], run[0]);
  EXPECT_FALSE(records.ReadAt(398, run, 4));  // past the claimed end
  EXPECT_FALSE(records.ReadAt(-1, run, 1));
  EXPECT_TRUE(records.ReadAt(400, run, 0));
}

// Records read one after another come from runs of the stream read ahead,
// and give exactly what reading each with Read gives: across run ends, at a
// stream that delivers less than it claims, at a read that fails part way
// (the records before the failure stay) and at one that always fails.
TEST(RecordStreamTest, NextRecordGivesWhatReadGivesWithFewReads) {
  struct Case {
    const char* what;
    size_t bytes;
    int32_t size;
    size_t readableEnd;
    size_t failFrom;
    HRESULT failReads;
  };
  const Case cases[] = {
      {"runs end inside records", 200003, 6, SIZE_MAX, SIZE_MAX, S_OK},
      {"one record larger than a run", 70000 * 3, 70000, SIZE_MAX, SIZE_MAX, S_OK},
      {"delivers less than it claims", 100000, 8, 70001, SIZE_MAX, S_OK},
      {"fails part way", 100000, 8, SIZE_MAX, 90004, S_OK},
      {"fails at once", 100, 4, SIZE_MAX, SIZE_MAX, E_FAIL},
      {"no whole record", 5, 6, SIZE_MAX, SIZE_MAX, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto damaged = [&] {
      auto stream = std::make_unique<MemoryStream>(Pattern(c.bytes));
      stream->readableEnd = c.readableEnd;
      stream->failFrom = c.failFrom;
      stream->failReads = c.failReads;
      return stream;
    };
    auto one = damaged(), ahead = damaged();
    RecordStream byRead, byRun;
    ASSERT_EQ(S_OK, byRead.Open(one.get()));
    ASSERT_EQ(S_OK, byRun.Open(ahead.get()));
    std::vector<uint8_t> expected(static_cast<size_t>(c.size)), got;
    int64_t records = 0;
    while (byRead.Read(expected.data(), c.size)) {
      const uint8_t* record = byRun.NextRecord(c.size);
      ASSERT_NE(nullptr, record) << records;
      ASSERT_EQ(expected, std::vector<uint8_t>(record, record + c.size)) << records;
      ++records;
    }
    EXPECT_EQ(nullptr, byRun.NextRecord(c.size)) << records;
    if (c.failFrom == SIZE_MAX) {
      EXPECT_LE(ahead->reads, static_cast<int>(c.bytes / 65536 * 2 + 6)) << records;
    }
  }
}

class RecordStreamServerTest : public ZssTest {};

// Records count from the first byte after the discarded head.
TEST_F(RecordStreamServerTest, RecordsStartAfterTheDiscardedHead) {
  auto root = NewContainer("records.zss");
  const std::vector<BYTE> content = Pattern(40);
  auto stream = NewStream(root, u"r");
  WriteBytes(stream, content);
  ASSERT_EQ(S_OK, stream->Discard(8));
  RecordStream records;
  ASSERT_EQ(S_OK, records.Open(stream));
  EXPECT_EQ(32, records.Readable());
  EXPECT_EQ(4, records.RecordCount(8));
  const uint8_t* first = records.Record(0, 8);
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(content[8], first[0]);
  EXPECT_EQ(nullptr, records.Record(4, 8));
}

}  // namespace
