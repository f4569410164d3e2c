// Linearizations of SZRF recorders: the "Linearization" records (bytes
// written by hand against the fixture builder, the acceptance rule, the
// stream reader on damaged streams), and channels whose scaling records
// name a characteristic giving linearized values through a client's calls.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ErrorCodes.h"
#include "platform/oleauto.h"
#include "platform/utf.h"
#include "szrfloader/szrf_linearization.h"
#include "szrfloader/szrf_zss.h"
#include "testing/szrf_fixture.h"
#include "testing/szrf_linearization_bytes.h"

namespace {

using namespace sorv::szrf;
namespace t = sorv::testing;
using ATL::Bstr;
using ATL::ComPtr;

// Writes the low byte first, whatever the machine's own order: 0x3FF00000 becomes 00 00 F0 3F.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return out;
}

// 1.0 = 0x3FF0000000000000, 2.0 = 0x4000000000000000.
TEST(SzrfLinearizationRecords, BuilderWritesTheRecordByteForByte) {
  // The head is four words: length, id, type and count. The length covers the head too, so two
  // doubles give 16 + 2 * 8 = 32. Each double is given low word first, hence 0 before 0x3FF00000.
  const std::vector<uint8_t> byHand = Words({32, 7, 1, 2, 0, 0x3FF00000u, 0, 0x40000000u});
  EXPECT_EQ(byHand, t::LinearizationRecordBytes({7, 1, {1.0, 2.0}}));
  // In type 2 the count is of segments, not of doubles. One segment takes four doubles, so the
  // count is 1 and the length 16 + 32 = 48, the twelve words listed.
  EXPECT_EQ(Words({16 + 32, 9, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0}), t::LinearizationRecordBytes({9, 2, {0, 0, 0, 0}}));
}

TEST(SzrfLinearizationRecords, AcceptanceRule) {
  // A record lists id, type and data, then optionally a count and a length that replace the
  // derived ones. Type 1 needs 8 bytes per count and type 2 needs 32: count 3 over two doubles
  // asks for 40 bytes where the length says 32. The count 0x08000000 times 32 is 2^32, which is 0
  // in 32 bits and would seem to fit. Spare bytes after the counted data are accepted.
  struct Case {
    const char* what;
    t::SzrfLinearization record;
    bool valid;
  } cases[] = {
      {"polynomial", {1, 1, {1, 2, 3}}, true},
      {"segments", {1, 2, {0, 1, 2, 3, 4, 5, 6, 7}}, true},
      {"no coefficients", {1, 1, {}}, true},
      {"another type, any count", {1, 3, {1}, 1000}, true},
      {"count beyond the length", {1, 1, {1, 2}, 3}, false},
      {"segment count beyond the length", {1, 2, {0, 1, 2, 3}, 2}, false},
      {"negative count", {1, 1, {1}, -1}, false},
      {"count whose bytes overflow 32 bits", {1, 2, {1}, 0x08000000}, false},
      {"fewer data than the count, padded length", {1, 1, {1, 2, 3}, 2}, true},
      {"length word other than the size", {1, 1, {1}, 1, 16}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.valid, IsLinearizationRecordValid(t::LinearizationRecordBytes(c.record))) << c.what;
  // The length word agrees with the 12 bytes, so it is the missing fourth head word that has the
  // record refused.
  const std::vector<uint8_t> shortHead = Words({12, 1, 1});
  EXPECT_FALSE(IsLinearizationRecordValid(shortHead));
}

// ---- The stream reader ---------------------------------------------------------------

class SzrfLinearizationStream : public t::SzrfLoaderTest {
 protected:
  // The administration storage of the minimal recording's recorder, with
  // "Linearization" holding `bytes` (of which the first `discarded` are the
  // discarded head); without bytes, no such stream.
  ComPtr<IZSSStorage> Administration(const std::vector<uint8_t>* bytes, int64_t discarded = 0) {
    const t::SzrfRecording recording = t::MinimalRecording();
    t::SzrfTree tree = t::BuildSzrfTree(recording);
    // The stream is placed by this path, while the storages below are opened by literal names.
    // Both must lead to the same recorder, or the tests would read a storage without the stream.
    const std::string path =
        t::RecorderPath(recording.mainframes[0], recording.mainframes[0].recorders[0]) + "/Administration";
    if (bytes) tree.SetStream(path + "/Linearization", *bytes, 0, {}, discarded);
    const std::string file = Write(tree);
    ComPtr<IZSSFiles> files;
    // The checks are EXPECT because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_EQ(S_OK, CreateZSSFiles(&files));
    ComPtr<IZSSStorage> storage;
    EXPECT_EQ(S_OK, files->OpenStorage(Bstr(platform::ToUtf16(file).c_str()), zssFlags_OpenStorageReadOnly,
                                       &storage));
    // Descends one level per pass; each opened child becomes the parent of the next.
    for (const char16_t* name : {u"Mainframe1", u"Recorder1", u"Administration"}) {
      ComPtr<IZSSStorage> child;
      EXPECT_EQ(S_OK, storage->OpenStorage(Bstr(name), zssFlags_OpenStorageReadOnly, &child));
      storage = child;
    }
    return storage;
  }

  // An unknown id also gives S_OK, with an empty span, so both conditions are needed. The result
  // follows the order of the candidates, not that of the stream.
  static std::vector<uint32_t> Ids(const CLinearizationInfos& list, std::initializer_list<uint32_t> candidates) {
    std::vector<uint32_t> found;
    for (uint32_t id : candidates) {
      std::span<const uint8_t> record;
      if (list.FindById(id, &record) == S_OK && !record.empty()) found.push_back(id);
    }
    return found;
  }
};

TEST_F(SzrfLinearizationStream, TheLastRecordOfAnIdWins) {
  const std::vector<uint8_t> bytes =
      t::LinearizationStreamBytes({{7, 1, {1, 2}}, {3, 2, {0, 1, 1, 0}}, {7, 1, {5, 6, 7}}});
  CLinearizationInfos list;
  // The temporary storage pointer is gone after this statement, so the lookups below rely on what
  // the list has kept.
  ASSERT_EQ(S_OK, list.Read(Administration(&bytes).Get()));
  // Count is of records, not of distinct ids: the two records of id 7 both count.
  EXPECT_EQ(3u, list.Count());
  std::span<const uint8_t> record;
  ASSERT_EQ(S_OK, list.FindById(7, &record));
  EXPECT_EQ(t::LinearizationRecordBytes({7, 1, {5, 6, 7}}), std::vector<uint8_t>(record.begin(), record.end()));
  // The span still holds the record of id 7 from the call before, so finding it empty shows that a
  // miss resets it.
  EXPECT_EQ(S_OK, list.FindById(99, &record));
  EXPECT_TRUE(record.empty());
  EXPECT_EQ(E_FAIL, list.FindById(7, nullptr));
}

// The stream is optional: its absence, or a null storage, is a success with no records and not an
// error.
TEST_F(SzrfLinearizationStream, WithoutStreamOrStorageTheListIsEmpty) {
  CLinearizationInfos list;
  EXPECT_EQ(S_OK, list.Read(Administration(nullptr).Get()));
  EXPECT_EQ(0u, list.Count());
  EXPECT_EQ(S_OK, list.Read(nullptr));
  EXPECT_EQ(0u, list.Count());
}

// The reader starts at the first held byte: the discarded head holds bytes
// that look like a record and must not be read as one.
TEST_F(SzrfLinearizationStream, DiscardedHeadIsSkipped) {
  std::vector<uint8_t> bytes = t::LinearizationRecordBytes({5, 1, {9}});
  const std::vector<uint8_t> kept = t::LinearizationRecordBytes({6, 1, {1, 2}});
  bytes.insert(bytes.end(), kept.begin(), kept.end());
  CLinearizationInfos list;
  // 24 is exactly the size of the first record, a 16-byte head and one double. A reader that
  // ignored the discarded size would find id 5 as well.
  ASSERT_EQ(S_OK, list.Read(Administration(&bytes, 24).Get()));
  EXPECT_EQ((std::vector<uint32_t>{6}), Ids(list, {5, 6}));
}

// Damage: the records before it stay; a record whose count does not fit is
// left out and the reading goes on (its length still frames it); a record
// whose length cannot frame it ends the reading.
TEST_F(SzrfLinearizationStream, DamagedRecords) {
  const std::vector<uint8_t> good1 = t::LinearizationRecordBytes({1, 1, {1, 2}});
  const std::vector<uint8_t> good2 = t::LinearizationRecordBytes({2, 2, {0, 1, 1, 0}});
  // Puts the parts back to back without padding, since the length of one record is what locates
  // the next.
  auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  // 16 + 3 * 8 = 40 bytes. The row below cuts off the last 8, while the length word still says 40
  // with 32 bytes left.
  const std::vector<uint8_t> truncated = t::LinearizationRecordBytes({3, 1, {1, 2, 3}});
  // The good record after the damage tells the two outcomes apart. With a length of 0, 12 or a
  // negative one there is no next position, so id 2 is lost. With a count of 100 in a 24-byte
  // record the length still leads to id 2, which is kept.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> kept;
  } cases[] = {
      {"length 0", join({good1, Words({0, 3, 1, 0}), good2}), {1}},
      {"length below the head", join({good1, Words({12, 3, 1, 0}), good2}), {1}},
      {"negative length", join({good1, Words({0x80000000u, 3, 1, 0}), good2}), {1}},
      {"record past the end", join({good1, std::vector<uint8_t>(truncated.begin(), truncated.end() - 8)}), {1}},
      {"less than a head at the end", join({good1, good2, Words({40, 4})}), {1, 2}},
      {"count beyond the length", join({good1, t::LinearizationRecordBytes({3, 1, {1}, 100}), good2}), {1, 2}},
      {"negative count", join({good1, t::LinearizationRecordBytes({3, 2, {1, 2, 3, 4}, -1}), good2}), {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CLinearizationInfos list;
    // Both kinds of damage give this code, even though the list stays usable. A caller that
    // dropped the list on failure would lose the good records.
    EXPECT_EQ(RecordingError_BadSampleLayout, list.Read(Administration(&c.bytes).Get()));
    // Ids 3 and 4 belong to the damaged records and must not be found.
    EXPECT_EQ(c.kept, Ids(list, {1, 2, 3, 4}));
  }
}

// ---- Linearized channels ----------------------------------------------------------------

using SzrfLinearizedChannels = t::SzrfLoaderTest;

// The minimal recording (samples 0 .. 9 scaled by 0.5) whose scaling record
// names linearization 7, with `stream` as its "Linearization" stream.
t::SzrfTree LinearizedRecording(const std::vector<uint8_t>& stream) {
  t::SzrfRecording recording = t::MinimalRecording();
  recording.mainframes[0].recorders[0].vnorms[0].linearization = 7;
  // This record makes the builder write the stream, which is checked below before its bytes are
  // replaced. Its id 99 does not match the 7 named above, so it could not pass for the
  // characteristic under test.
  recording.mainframes[0].recorders[0].linearizations = {{99, 1, {}}};
  t::SzrfTree tree = t::BuildSzrfTree(recording);
  const std::string path = t::RecorderPath(recording.mainframes[0], recording.mainframes[0].recorders[0]);
  EXPECT_TRUE(tree.Has(path + "/Administration/Linearization")) << "the builder writes the stream";
  tree.SetStream(path + "/Administration/Linearization", stream);
  return tree;
}

std::vector<double> ChannelSamples(IRecording* recording) {
  ComPtr<IDataRecorders> recorders;
  EXPECT_EQ(S_OK, recording->get_Recorders(&recorders));
  // at(0) throws when there is no recorder or channel, which gtest reports as a failure of the
  // test.
  const auto channels = t::ChannelsOf(t::RecordersOf(recording).at(0).Get());
  return t::SamplesOf(channels.at(0).Get(), DataSourceSelect_Continuous, -1, 1);
}

// Covers the way from the stream to the client: the raw sample is scaled first, and the
// characteristic is then applied to the scaled value.
TEST_F(SzrfLinearizedChannels, ValuesPassTheCharacteristic) {
  // Polynomial coefficients start with the constant: sample 3 is scaled to 1.5 and gives 1 + 3 +
  // 2.25 = 6.25. A segment is start, end, slope and offset. The two here meet at 2 with the value
  // 20, and the second goes on past its end at 3, so sample 9, scaled to 4.5, gives 22.5. In the
  // last row the length word is 0, so no record is kept; had it been used, all values would be 1.
  struct Case {
    const char* what;
    std::vector<t::SzrfLinearization> records;
    // A plain function pointer suffices because the lambdas capture nothing.
    double (*expected)(double scaled);
  } cases[] = {
      {"polynomial 1 + 2x + x^2", {{7, 1, {1, 2, 1}}}, [](double x) { return 1 + 2 * x + x * x; }},
      {"segments, extrapolated above", {{7, 2, {0, 2, 10, 0, 2, 3, 1, 18}}},
       [](double x) { return x <= 2 ? 10 * x : x + 18; }},
      {"the later record of the id", {{7, 1, {100}}, {7, 1, {0, 3}}}, [](double x) { return 3 * x; }},
      {"another id only: scaled values", {{8, 1, {100}}}, [](double x) { return x; }},
      {"damaged stream: scaled values", {{7, 1, {1}, 1, 0}}, [](double x) { return x; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ComPtr<IRecording> recording = Load(Write(LinearizedRecording(t::LinearizationStreamBytes(c.records))));
    ASSERT_TRUE(recording);
    const std::vector<double> values = ChannelSamples(recording.Get());
    // Without the count an empty result would pass, as the loop below would compare nothing.
    ASSERT_EQ(10u, values.size());
    // The raw samples are 0 to 9, so the index stands for the raw value and half of it is the
    // scaled one.
    for (size_t i = 0; i < values.size(); ++i) EXPECT_DOUBLE_EQ(c.expected(0.5 * static_cast<double>(i)), values[i]) << i;
  }
}

}  // namespace
