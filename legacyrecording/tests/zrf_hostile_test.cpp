// Damaged ZRF recordings, one row per damaged field of each stream: each
// opens with an error or a partial model that a full walk reads within a
// second, and resampling every channel takes another second at most; no
// crash, no hang, no huge allocation (the sanitizer runs add to it).
// Counts, sizes and steps read from a file are bound by the bytes there.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

#include "platform/utf.h"
#include "save_test_support.h"
#include "testing/bytes.h"
#include "testing/hang_limit.h"

namespace sorv::legacy::testing {
namespace {

using sorv::testing::CfbNode;
using sorv::testing::ZrfBytes;

// Matches one path element per level: for {"Data", "ChGroup1", "HNorms02"}, at runs 0, 1, 2, and
// the node is returned when at + 1 reaches 3. The first node with a matching name decides, and a
// dead end below it returns null without trying a later sibling of the same name. The path must
// not be empty. The pointer leads into the caller's vectors, so it holds only while they live and
// are not resized.
CfbNode* FindNode(std::vector<CfbNode>& nodes, const std::vector<std::u16string>& path, size_t at = 0) {
  for (CfbNode& node : nodes) {
    if (node.name != path[at]) continue;
    if (at + 1 == path.size()) return &node;
    return FindNode(node.children, path, at + 1);
  }
  return nullptr;
}

// Turns a builder's bytes into the type of a node's data, so that a damage function can replace a
// whole stream instead of patching it.
std::vector<BYTE> Bytes(const ZrfBytes& bytes) { return std::vector<BYTE>(bytes.data.begin(), bytes.data.end()); }

// Overwrites in place and never grows the data, so at + 4 must lie within the stream. memcpy
// allows the unaligned offsets that the rows use, such as 4 + 30 = 34.
void PutInt32(std::vector<BYTE>& data, size_t at, int32_t value) { std::memcpy(data.data() + at, &value, 4); }
void PutDouble(std::vector<BYTE>& data, size_t at, double value) { std::memcpy(data.data() + at, &value, 8); }

// One damaged field: the stream's path from the root of the compound file, the edit made to its
// bytes, and what must still be seen afterwards. A null check leaves only the open, the walk and
// the time limits to test.
struct Row {
  const char* what;
  std::vector<std::u16string> stream;
  // Gets the intact bytes of the stream and changes them in place. The offsets in the rows count
  // on the layout that the typical recording writes.
  std::function<void(std::vector<BYTE>&)> damage;
  HRESULT open;  // what OpenRecording answers
  // What the partial model shows (may be empty).
  std::function<void(IRecording*)> check;
};

LONG Markers(IRecording* r) { return CountOf(CollectionOf<ITimemarks>(r, zelRecColMarkers).Get()); }
LONG Triggers(IRecording* r) { return CountOf(CollectionOf<ITimemarks>(r, zelRecColTriggers).Get()); }
// A missing group 1 leaves hnorms null, and CountOf is then asked about a null collection.
LONG HNormCount(IRecording* r) {
  ComPtr<IHNorms> hnorms;
  if (ComPtr<IChannelGroup> group = GroupAt(r, 1)) group->get_HNorms(&hnorms);
  return CountOf(hnorms.Get());
}
// Asks norm set 1 for up to 100000 items from sample 1, far more than its 2000 samples, so the
// answer shows how much the reader could find: 2000 at reduction 1, and (2000 - 1) / 500 + 1 = 4
// at 500. A stream cut to 4 + 16 + 6 * 100 bytes keeps 100 frames of three 2-byte samples, hence
// 100. Group 1 must exist.
ULONG SpeedItems(IRecording* r, LONG reduction) {
  ComPtr<IChannelGroup> group = GroupAt(r, 1);
  auto list = ChannelList({ChannelAt(group, 1)});
  SAFEARRAY* result = nullptr;
  group->GetMuxData(&list.m_psa, 1, 1, 100000, reduction, &result);
  // A SAFEARRAY stores its bounds in reverse, so rgsabound[0] is the last dimension: the items,
  // both in a plain vector and in the [2][N] array of (max, min) pairs. No array counts as 0, so 0
  // stands for a failed call as well as for an empty result.
  const ULONG items = result ? result->rgsabound[0].cElements : 0;
  if (result) SafeArrayDestroy(result);
  return items;
}

// Built once and shared by both tests that go through the rows. Each row expects S_OK from the
// open, so the damage may show only in the model. Where a field sits decides how much survives: a
// norm-set record takes 20 bytes after the 4-byte count, with its step at 8. A step of 0 at 4 + 20
// + 8 = 32 hits the second record and leaves one set, while NaN at 4 + 8 = 12 hits the first and
// leaves none.
const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"recording items: a negative length",
       {u"Data", u"Intern01"},
       [](auto& d) { d = Bytes(ZrfBytes().Item(2, ZrfBytes().Text(u"x")).Int16(8).Int32(-6).Int32(2021)); },
       S_OK,
       [](IRecording* r) {
         // The length -6 cancels the item's own header of 2 + 4 bytes, so a reader that added it
         // to its position would meet the same item again without end. The year only has to differ
         // from the 2021 written behind that length.
         SHORT year = 0;
         r->get_UTCYear(&year);
         EXPECT_NE(2021, year);
       }},
      {"recording items: a length past the end",
       {u"Data", u"Intern01"},
       [](auto& d) { d = Bytes(ZrfBytes().Int16(2).Int32(0x7FFFFFFF).Int32(7)); },
       S_OK,
       nullptr},
      {"groups list cut inside a number",
       {u"Data", u"Config01"},
       [](auto& d) { d.resize(2); },
       S_OK,
       [](IRecording* r) { EXPECT_EQ(nullptr, GroupAt(r, 1).Get()); }},
      {"markers: a huge count",
       {u"Data", u"Markers01"},
       [](auto& d) { PutInt32(d, 0, 0x7FFFFFFF); },
       S_OK,
       [](IRecording* r) { EXPECT_EQ(0, Markers(r)); }},
      {"markers: a negative count",
       {u"Data", u"Markers01"},
       [](auto& d) { PutInt32(d, 0, -3); },
       S_OK,
       [](IRecording* r) { EXPECT_EQ(0, Markers(r)); }},
      {"markers: records cut below 12 bytes",
       {u"Data", u"Markers01"},
       [](auto& d) { d.resize(4 + 3 * 11); },
       S_OK,
       [](IRecording* r) { EXPECT_EQ(0, Markers(r)); }},
      {"bookmarks: a huge count",
       {u"Data", u"Bookmarks01"},
       [](auto& d) { PutInt32(d, 0, 0x7FFFFFFF); },
       S_OK,
       [](IRecording* r) { EXPECT_EQ(2, CountOf(CollectionOf<IBookmarks>(r, zelRecColBookmarks).Get())); }},
      {"bookmarks: text without its end",
       {u"Data", u"Bookmarks01"},
       [](auto& d) { d.resize(d.size() - 2); },
       S_OK,
       nullptr},
      {"triggers: record size 0",
       {u"Data", u"Triggers01"},
       [](auto& d) { PutInt32(d, 4, 0); },
       S_OK,
       [](IRecording* r) { EXPECT_EQ(0, Triggers(r)); }},
      {"triggers: negative record size",
       {u"Data", u"Triggers01"},
       [](auto& d) { PutInt32(d, 4, -100); },
       S_OK,
       [](IRecording* r) { EXPECT_EQ(0, Triggers(r)); }},
      {"triggers: second record past the end",
       {u"Data", u"Triggers01"},
       [](auto& d) { PutInt32(d, 4 + 30, 0x7FFFFFF0); },
       S_OK,
       [](IRecording* r) { EXPECT_EQ(1, Triggers(r)); }},
      {"triggers: a huge count",
       {u"Data", u"Triggers01"},
       [](auto& d) { PutInt32(d, 0, 0x7FFFFFFF); },
       S_OK,
       [](IRecording* r) { EXPECT_EQ(2, Triggers(r)); }},
      {"physical channels: record size 0",
       {u"Data", u"PhysicalChannelInfo"},
       [](auto& d) { PutInt32(d, 0, 0); },
       S_OK,
       [](IRecording* r) {
         // A record size of 0 gives no step to a next record, so the collection has to be empty
         // rather than repeat the first one.
         EXPECT_EQ(0, CountOf(CollectionOf<IPhysicalChannels>(r, zelRecColPhysicalChannelConfig).Get()));
       }},
      {"physical channels: record size past the end",
       {u"Data", u"PhysicalChannelInfo"},
       [](auto& d) { PutInt32(d, 0, 0x7FFFFFFF); },
       S_OK,
       nullptr},
      {"voice marks: a huge count",
       {u"Data", u"Voicemarks", u"Intern01"},
       [](auto& d) { PutInt32(d, 0, 0x7FFFFFFF); },
       S_OK,
       [](IRecording* r) { EXPECT_EQ(2, CountOf(CollectionOf<IVoiceMarks>(r, zelRecColVoicemarks).Get())); }},
      {"voice marks: 64 bits a sample",
       {u"Data", u"Voicemarks", u"Intern01"},
       [](auto& d) { PutInt32(d, 4 + 12, 64); },
       S_OK,
       [](IRecording* r) {
         // The bad sample width does not remove the mark: item 1 is still there, and only its
         // GetData fails.
         ComPtr<IUnknown> item;
         ComPtr<IVoiceMark> mark;
         CollectionOf<IVoiceMarks>(r, zelRecColVoicemarks)->get_Item(1, &item);
         item->QueryInterface(IID_IVoiceMark, reinterpret_cast<void**>(&mark));
         Variant data;
         EXPECT_EQ(E_FAIL, mark->GetData(1, 10, &data));
       }},
      {"voice samples shorter than the record says",
       {u"Data", u"Voicemarks", u"Voicemark1"},
       [](auto& d) { d.resize(10); },
       S_OK,
       [](IRecording* r) {
         ComPtr<IUnknown> item;
         ComPtr<IVoiceMark> mark;
         CollectionOf<IVoiceMarks>(r, zelRecColVoicemarks)->get_Item(1, &item);
         item->QueryInterface(IID_IVoiceMark, reinterpret_cast<void**>(&mark));
         Variant data;
         // Must be an ASSERT, because the next line reads through data.parray. It leaves only this
         // lambda, so the remaining rows still run.
         ASSERT_EQ(S_OK, mark->GetData(1, 100, &data));
         // 100 samples are asked for, but the stream was cut to 10 bytes, which gives 10 elements.
         EXPECT_EQ(10u, data.parray->rgsabound[0].cElements);
       }},
      {"norm sets: a huge count",
       {u"Data", u"ChGroup1", u"HNorms02"},
       [](auto& d) { PutInt32(d, 0, 0x7FFFFFFF); },
       S_OK,
       [](IRecording* r) { EXPECT_EQ(2, HNormCount(r)); }},
      {"norm sets: step 0",
       {u"Data", u"ChGroup1", u"HNorms02"},
       [](auto& d) { PutDouble(d, 4 + 20 + 8, 0.0); },
       S_OK,
       [](IRecording* r) { EXPECT_EQ(1, HNormCount(r)); }},
      {"norm sets: step NaN",
       {u"Data", u"ChGroup1", u"HNorms02"},
       [](auto& d) { PutDouble(d, 4 + 8, NAN); },
       S_OK,
       [](IRecording* r) { EXPECT_EQ(0, HNormCount(r)); }},
      {"norm sets: negative length",
       {u"Data", u"ChGroup1", u"HNorms02"},
       [](auto& d) { PutInt32(d, 4 + 16, -1); },
       S_OK,
       [](IRecording* r) { EXPECT_EQ(0, HNormCount(r)); }},
      {"norm sets: a huge length",
       {u"Data", u"ChGroup1", u"HNorms02"},
       [](auto& d) { PutInt32(d, 4 + 16, 0x7FFFFFFF); },
       S_OK,
       [](IRecording* r) { EXPECT_EQ(2000u, SpeedItems(r, 1)); }},
      {"data index: a huge count",
       {u"Data", u"ChGroup1", u"MuxData02"},
       [](auto& d) { PutInt32(d, 0, 0x7FFFFFFF); },
       S_OK,
       nullptr},
      {"data index: a negative offset",
       {u"Data", u"ChGroup1", u"MuxData02"},
       [](auto& d) { PutInt32(d, 4, -8); },
       S_OK,
       [](IRecording* r) { EXPECT_EQ(0u, SpeedItems(r, 1)); }},
      {"data index: an offset past the end",
       {u"Data", u"ChGroup1", u"MuxData02"},
       [](auto& d) { PutInt32(d, 4, 0x7FFFFFF0); },
       S_OK,
       [](IRecording* r) { EXPECT_EQ(0u, SpeedItems(r, 1)); }},
      {"data index: a huge item count",
       {u"Data", u"ChGroup1", u"MuxData02"},
       [](auto& d) { PutInt32(d, 8, 0x7FFFFFFF); },
       S_OK,
       [](IRecording* r) { EXPECT_EQ(2000u, SpeedItems(r, 1)); }},
      {"data shorter than the index says",
       {u"Data", u"ChGroup1", u"MuxData02"},
       [](auto& d) { d.resize(4 + 16 + 6 * 100); },
       S_OK,
       [](IRecording* r) { EXPECT_EQ(100u, SpeedItems(r, 1)); }},
      {"data index without entries",
       {u"Data", u"ChGroup1", u"MuxData02"},
       [](auto& d) { d.resize(4); },
       S_OK,
       [](IRecording* r) {
         // Calls GetMuxData directly to see its HRESULT, since SpeedItems would report this
         // failure as 0 items, just like an empty array. The cut keeps the 4-byte count, which now
         // announces entries that do not follow.
         ComPtr<IChannelGroup> group = GroupAt(r, 1);
         auto list = ChannelList({ChannelAt(group, 1)});
         SAFEARRAY* result = nullptr;
         EXPECT_EQ(static_cast<HRESULT>(0x80042778), group->GetMuxData(&list.m_psa, 1, 1, 5, 1, &result));
       }},
      {"reduced data cut",
       {u"Data", u"ChGroup1", u"MuxData500"},
       [](auto& d) { d.resize(30); },
       S_OK,
       [](IRecording* r) { EXPECT_EQ(0u, SpeedItems(r, 500)); }},
      {"reduction factor 0",
       {u"Data", u"ChGroup1", u"Config01"},
       [](auto& d) { PutInt32(d, 16 + 6, 0); },
       S_OK,
       [](IRecording* r) { EXPECT_EQ(4u, SpeedItems(r, 500)); }},
      {"reduction factor negative",
       {u"Data", u"ChGroup1", u"Config01"},
       [](auto& d) { PutInt32(d, 16 + 6, -500); },
       S_OK,
       [](IRecording* r) { EXPECT_EQ(4u, SpeedItems(r, 500)); }},
      {"channel list of 100000 channels",
       {u"Data", u"ChGroup1", u"Config01"},
       [](auto& d) {
         // Replaces the whole stream with the distinct numbers 100 to 100099 and a closing -1,
         // about 400 KB. These bytes are really there, so a check of the count against the
         // stream's size does not stop them, and the time limits are what this row tests.
         ZrfBytes list;
         for (int i = 0; i < 100000; ++i) list.Int32(i + 100);
         d = Bytes(list.Int32(-1));
       },
       S_OK,
       nullptr},
      {"scaling: a huge count",
       {u"Data", u"ChGroup1", u"Channel1", u"VNorms01"},
       [](auto& d) { PutInt32(d, 0, 0x7FFFFFFF); },
       S_OK,
       nullptr},
      {"scaling: a record cut",
       {u"Data", u"ChGroup1", u"Channel1", u"VNorms01"},
       [](auto& d) { d.resize(4 + 30); },
       S_OK,
       nullptr},
      {"channel items: a negative length",
       {u"Data", u"ChGroup1", u"Channel1", u"Intern01"},
       [](auto& d) { d = Bytes(ZrfBytes().Int16(0).Int32(-2).Text(u"Speed")); },
       S_OK,
       [](IRecording* r) { EXPECT_EQ(u"", NameOf(ChannelAt(GroupAt(r, 1), 1))); }},
      {"channel items: an odd text length",
       {u"Data", u"ChGroup1", u"Channel1", u"Intern01"},
       [](auto& d) {
         // Three bytes hold one whole UTF-16 unit, "A", and half of another. The half must be
         // dropped, not completed with a byte from beyond the text.
         d = Bytes(ZrfBytes().Item(0, std::vector<uint8_t>{'A', 0, 'B'}).End());
       },
       S_OK,
       [](IRecording* r) { EXPECT_EQ(u"A", NameOf(ChannelAt(GroupAt(r, 1), 1))); }},
      {"display pages: an empty layout",
       {u"Display Setup", u"PageSetup 1"},
       [](auto& d) { d.clear(); },
       S_OK,
       [](IRecording* r) { EXPECT_EQ(2, CountOf(CollectionOf<IDisplayPages>(r, zelRecColDisplayPages).Get())); }},
      {"summary information of another kind",
       {u"\005SummaryInformation"},
       [](auto& d) { d.assign(40, 0xFF); },
       S_OK,
       [](IRecording* r) {
         // The typical recording carries a comment, so an empty text shows that nothing was taken
         // from the 40 overwritten bytes.
         Bstr comment;
         r->get_Comment(&comment);
         EXPECT_EQ(u"", Text(comment));
       }},
  };
  return rows;
}

// Gives both row tests the same damaged file for a row, so that the save test works on exactly
// what the open test has checked.
class ZrfHostile : public LegacyTest {
 protected:
  // The typical recording with the row's damage, as a compound file; its
  // path ("" when the row names no stream of it).
  std::string WriteDamaged(const Row& row) {
    // Built anew for each call, so the damage of one row never adds to that of another.
    std::vector<CfbNode> tree = sorv::testing::ZrfTree(sorv::testing::TypicalZrf());
    CfbNode* node = FindNode(tree, row.stream);
    // The tests assert that the path is not empty. A row whose stream is no longer found therefore
    // fails instead of passing on an undamaged file.
    if (node == nullptr) return "";
    // node points into tree, so this edit is part of what BuildCompoundFile writes below.
    row.damage(node->data);
    // The same name serves each row and overwrites the file of the row before. The tests keep
    // their recording inside the loop body, so it is released before the next write.
    const std::string path = dir_.File("hostile.zrf");
    sorv::testing::WriteFileBytes(path, sorv::testing::BuildCompoundFile(tree));
    return path;
  }
};

TEST_F(ZrfHostile, EachDamagedFieldGivesAnErrorOrAPartialModelQuickly) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.what);
    const std::string path = WriteDamaged(row);
    ASSERT_NE("", path);
    // Started after the file is written, so the limit covers the open, the walk and the row's
    // check, but not the building of the fixture.
    const auto start = std::chrono::steady_clock::now();
    ComPtr<IRecording> recording;
    // Plain & on a ComPtr yields the address of the interface pointer inside it, as in the get_
    // calls; std::addressof passes the ComPtr itself.
    EXPECT_EQ(row.open, TryOpen(path, std::addressof(recording)));
    WalkRecording(recording);
    if (recording && row.check) row.check(recording);
    EXPECT_LT(std::chrono::steady_clock::now() - start, sorv::testing::kHangLimit);
    // A second clock, so that a slow open and a slow resampling each fail on their own limit.
    const auto resampled = std::chrono::steady_clock::now();
    ResampleEveryChannel(recording);
    EXPECT_LT(std::chrono::steady_clock::now() - resampled, sorv::testing::kHangLimit);
  }
}

// Saving every damaged recording that opens ends, Ready or ErrorOccurred,
// within seconds; what is saved opens and reads.
TEST_F(ZrfHostile, SavingEachDamagedRecordingEnds) {
  auto save =
      Export<std::remove_pointer_t<LegacyRecording::PfnSaveRecording>>(LegacyRecording::kSaveRecordingExport);
  // Checked once before the loop, as each row calls through this pointer.
  ASSERT_NE(nullptr, save);
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.what);
    const std::string path = WriteDamaged(row), out = dir_.File("saved.zrf");
    ASSERT_NE("", path);
    ComPtr<IRecording> recording;
    // Whether a row should open is the other test's concern; here only recordings that open
    // matter.
    if (FAILED(TryOpen(path, std::addressof(recording)))) continue;
    const std::vector<ComPtr<IChannelInfo>> channels = AllChannels(recording);
    // Some damage leaves nothing to save, such as the cut groups list, after which group 1 is
    // gone.
    if (channels.empty()) continue;
    ComPtr<ISaveRecordingProgress> progress;
    auto list = ListOf(channels);
    // A save refused at once has also ended, so the row is passed over and no progress object is
    // waited for.
    if (FAILED(save(Bstr(platform::ToUtf16(out).c_str()), &list.m_psa, kWhole, kWhole, zelSaveRecordingFlags(0),
                    &progress))) {
      continue;
    }
    SaveOutcome outcome;
    WaitForEnd(progress, &outcome);
    // Either end is accepted, since damaged data may rightly make a save fail. Any other last
    // state means that the save did not finish.
    EXPECT_TRUE(outcome.last() == zelSRS_Ready || outcome.last() == zelSRS_ErrorOccurred) << outcome.last();
    // Lets go of the save's progress object before its output file is opened below.
    progress = nullptr;
    // Only Ready promises a complete file. After ErrorOccurred the output is not opened, as
    // nothing is claimed about it.
    if (outcome.last() == zelSRS_Ready) {
      ComPtr<IRecording> saved;
      EXPECT_EQ(S_OK, TryOpen(out, std::addressof(saved)));
      WalkRecording(saved);
    }
  }
}

// Files that are no recording: the open's error and no recording.
TEST_F(ZrfHostile, FilesThatAreNoRecording) {
  const std::string empty = dir_.File("empty.zrf"), text = dir_.File("text.zrf");
  // Opening for writing and closing at once leaves a file of zero bytes.
  std::fclose(std::fopen(empty.c_str(), "wb"));
  std::FILE* file = std::fopen(text.c_str(), "wb");
  std::fputs("not a recording at all", file);
  std::fclose(file);
  // missing.zrf is never created, so the third case is a path with no file. Each pass has its own
  // ComPtr, so the null check below cannot see a result from an earlier pass.
  for (const std::string& path : {empty, text, dir_.File("missing.zrf")}) {
    ComPtr<IRecording> recording;
    EXPECT_TRUE(FAILED(TryOpen(path, std::addressof(recording)))) << path;
    EXPECT_FALSE(recording);
  }
  // A compound file without "Data".
  const std::vector<BYTE> bytes = sorv::testing::BuildCompoundFile({});
  const std::string noData = dir_.File("nodata.zrf");
  file = std::fopen(noData.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
  ComPtr<IRecording> recording;
  // This container is well formed and merely empty, so the exact error is checked, whereas the
  // files above may fail with any code.
  EXPECT_EQ(STG_E_INVALIDNAME, TryOpen(noData, std::addressof(recording)));
}

}  // namespace
}  // namespace sorv::legacy::testing
