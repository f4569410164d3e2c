// Damaged SZRF recordings: one row per damage. Each loads (or fails with
// the code in its row), and every part of the model a client can reach is
// walked; the item the damage hits is missing, nothing crashes, hangs or
// allocates beyond the file's bytes (the sanitizer runs check the rest).
#include <gtest/gtest.h>

#include <functional>

#include "ErrorCodes.h"
#include "platform/atl.h"
#include "testing/error_info.h"
#include "testing/szrf_fixture.h"

namespace {

using namespace sorv::testing;
using ATL::Bstr;
using ATL::ComPtr;

// The damage functions address items by such "/" separated paths from the root of the tree.
// Several rows append a stream name to this one, and one row removes the storage whole and still
// expects both recorders.
constexpr char kFastAdministration[] = "Mainframe1/Fast/Administration";

std::string In(const std::string& folder, const std::string& name) { return folder + "/" + name; }

// Every part of the model a client reaches; the number of recorders seen.
size_t WalkEverything(IRecording* recording) {
  // The return codes of these getters are dropped, so a damaged item may fail its own call without
  // failing the row. What counts is that each call returns and that the recorder count at the end
  // is right.
  Bstr text;
  recording->get_Title(&text);
  recording->get_Comment(&text);
  recording->get_PreferredDisplayLayout(&text);
  ValuesOf(recording);
  ComPtr<IDataGroups> groups;
  recording->get_Groups(&groups);
  ComPtr<IDataChannels> all;
  recording->get_Channels(&all);
  const auto recorders = RecordersOf(recording);
  for (const auto& recorder : recorders) {
    MarksOf(recorder);
    TriggersOf(recorder);
    ComPtr<ISweeps> sweeps;
    recorder->get_Sweeps(&sweeps);
    for (const auto& channel : ChannelsOf(recorder))
      for (DataSourceSelect type : {DataSourceSelect_Continuous, DataSourceSelect_Sweeps, DataSourceSelect_Mixed}) {
        SweepsOf(channel, type);
        // The range is far wider than a short recording needs. A count taken unchecked from a
        // damaged index record would show here, as work out of proportion to the file.
        SamplesOf(channel, type, -1e9, 1e9);
      }
  }
  return recorders.size();
}

// Text with n nested elements.
std::vector<uint8_t> DeepXml(const std::u16string& root, int n) {
  // With root R and n = 2 the text is <R><a><a></a></a></R>. It is well formed, so depth is the
  // one thing wrong with it; at n = 100000 the nested tags come to 700000 characters.
  std::u16string text = u"<" + root + u">";
  for (int i = 0; i < n; ++i) text += u"<a>";
  for (int i = 0; i < n; ++i) text += u"</a>";
  text += u"</" + root + u">";
  return Utf16Text(text);
}

// The fill is one repeated value, so a row gives the same damage on each run.
std::vector<uint8_t> Bytes(size_t n, uint8_t value) { return std::vector<uint8_t>(n, value); }

using SzrfHostile = SzrfLoaderTest;

// Most rows expect both recorders of the typical recording. The rows that expect none damage
// RecordingInfo.xml, the System storage, or the mainframe's Administration or MainframeInfo.xml.
TEST_F(SzrfHostile, DamagedRecordingsLoadWithoutTheDamagedItem) {
  // The lambdas below that capture by reference read this string when the loop calls them, so it
  // has to live as long as the table.
  const std::string fastAdmin = kFastAdministration;
  const struct {
    const char* name;
    std::function<void(SzrfTree&)> damage;
    // The expected result also selects the checks: for a failure code the walk is skipped and the
    // recorder count of the row is not compared.
    HRESULT load;
    size_t recorders;
  } cases[] = {
      {"RecordingInfo.xml cut short", [](SzrfTree& t) { t.At("System/RecordingInfo.xml").data.resize(300); }, S_OK, 0},
      {"RecordingInfo.xml of random bytes", [](SzrfTree& t) { t.At("System/RecordingInfo.xml").data = Bytes(999, 0xC3); },
       S_OK, 0},
      {"RecordingInfo.xml nested 100000 deep",
       [](SzrfTree& t) { t.SetStream("System/RecordingInfo.xml", DeepXml(u"RecordingInfo", 100000)); }, S_OK, 0},
      {"System is a stream",
       [](SzrfTree& t) {
         // The storage goes first, so that the name ends up as a stream and not as both. This is
         // the one row that expects a code other than S_OK.
         t.Remove("System");
         t.SetStream("System", Bytes(10, 1));
       },
       RecordingError_NoSystemStorage, 0},
      {"summary information of random bytes",
       [](SzrfTree& t) { t.SetStream("System/\x05SummaryInformation", Bytes(100, 0xFE)); }, S_OK, 2},
      {"display layout of odd length",
       [](SzrfTree& t) { t.SetStream("System/PreferredDisplayLayout/PreferredDisplayLayout.xml", Bytes(7, 0x41)); },
       S_OK, 2},
      {"InfoData broken", [](SzrfTree& t) { t.At("System/InfoData/InfoData.data").data.resize(51); }, S_OK, 2},
      {"InfoData nested 100000 deep",
       [](SzrfTree& t) { t.SetStream("System/InfoData/InfoData.data", DeepXml(u"InfoData", 100000)); }, S_OK, 2},
      {"mainframe Administration missing", [](SzrfTree& t) { t.Remove("Mainframe1/Administration"); }, S_OK, 0},
      {"MainframeInfo.xml broken",
       [](SzrfTree& t) { t.At("Mainframe1/Administration/MainframeInfo.xml").data.resize(77); }, S_OK, 0},
      {"MainframeInfo.xml nested 100000 deep",
       [](SzrfTree& t) { t.SetStream("Mainframe1/Administration/MainframeInfo.xml", DeepXml(u"MainframeInfo", 100000)); },
       S_OK, 0},
      {"recorder Administration missing", [](SzrfTree& t) { t.Remove(kFastAdministration); }, S_OK, 2},
      {"ChannelInfo.xml broken", [&](SzrfTree& t) { t.At(In(fastAdmin, "ChannelInfo.xml")).data.resize(101); }, S_OK, 2},
      {"ChannelInfo.xml nested 100000 deep",
       [&](SzrfTree& t) { t.SetStream(In(fastAdmin, "ChannelInfo.xml"), DeepXml(u"ChannelInfo", 100000)); }, S_OK, 2},
      {"index property word -1", [&](SzrfTree& t) { t.At(In(fastAdmin, "SweepInfo")).properties = PropertyBlock(-1); },
       S_OK, 2},
      {"index property word huge",
       [&](SzrfTree& t) { t.At(In(fastAdmin, "ContinuousDataInfo")).properties = PropertyBlock(0x7FFFFFFF); }, S_OK, 2},
      {"index stream with a partial record",
       [&](SzrfTree& t) { t.At(In(fastAdmin, "ContinuousDataInfo")).data.resize(100); }, S_OK, 2},
      {"index stream all discarded",
       [&](SzrfTree& t) {
         auto& node = t.At(In(fastAdmin, "ContinuousDataInfo"));
         // The stream keeps its size, but its discarded head covers all of it: the bytes are
         // present in the node and none of them count as held.
         node.discarded = static_cast<int64_t>(node.data.size());
       },
       S_OK, 2},
      // Mended: a count beyond the file's bytes made a data request cut
      // its range into that many pieces (a hang).
      {"index records of huge counts and storage numbers",
       [&](SzrfTree& t) {
         // The values sit at both ends of the signed 64-bit range, where adding one or changing
         // the sign overflows.
         SzrfSegment segment{0, 1e-9, INT64_MAX, INT64_MIN, {}};
         // 1e-300 is tiny but still a normal double, so a comparison with zero lets it pass.
         SzrfSegment other{1, 1e-300, 0x7FFFFFFFFFFFLL, 0x7FFFFFFFFFFFFFFFLL, {}};
         std::vector<uint8_t> bytes = IndexRecordBytes(segment, 72);
         const std::vector<uint8_t> more = IndexRecordBytes(other, 72);
         bytes.insert(bytes.end(), more.begin(), more.end());
         // Just the data is replaced; the properties stay as the builder wrote them, so the damage
         // lies in the records alone.
         t.At(In(fastAdmin, "ContinuousDataInfo")).data = bytes;
       },
       S_OK, 2},
      {"scaling records of channel -1 and huge",
       [&](SzrfTree& t) {
         // The other fields keep their defaults. The two channel numbers lie below the first valid
         // index and at the top of the signed 32-bit range, where channel + 1 would overflow.
         SzrfVNorm low, high;
         low.channel = -1;
         high.channel = 0x7FFFFFFF;
         std::vector<uint8_t> bytes = VNormRecordBytes(low, 84);
         const std::vector<uint8_t> more = VNormRecordBytes(high, 84);
         bytes.insert(bytes.end(), more.begin(), more.end());
         t.At(In(fastAdmin, "VNorms")).data = bytes;
       },
       S_OK, 2},
      {"scaling property word 8", [&](SzrfTree& t) { t.At(In(fastAdmin, "VNorms")).properties = PropertyBlock(8); }, S_OK,
       2},
      {"trigger property word -24",
       [](SzrfTree& t) { t.At("Mainframe1/Administration/TriggerInfo").properties = PropertyBlock(-24); }, S_OK, 2},
      {"trigger property word 1 << 30",
       [](SzrfTree& t) { t.At("Mainframe1/Administration/TriggerInfo").properties = PropertyBlock(1 << 30); }, S_OK, 2},
      {"trigger stream with a partial record",
       [](SzrfTree& t) { t.At("Mainframe1/Administration/TriggerInfo").data.resize(30); }, S_OK, 2},
      {"time marks of length 0",
       [](SzrfTree& t) {
         auto& data = t.At("Mainframe1/Administration/Timemarks").data;
         // Clears the first 32-bit word, the length of the first mark. A loop stepping by that
         // length would stay in place for ever.
         std::fill_n(data.begin(), 4, 0);
       },
       S_OK, 2},
      {"time marks head word huge",
       [](SzrfTree& t) { t.At("Mainframe1/Administration/Timemarks").properties = PropertyBlock(0x7FFFFFFF); }, S_OK, 2},
      {"sample stream of format 0",
       [](SzrfTree& t) { t.At("Mainframe1/Fast/Continuous Data/Segment 1/Speed").properties = WordBlock(1, 0); }, S_OK, 2},
      {"sample stream of FREQ64",
       [](SzrfTree& t) { t.At("Mainframe1/Fast/Continuous Data/Segment 1/Speed").properties = WordBlock(1, 0x100003); },
       S_OK, 2},
      {"sample stream of odd length",
       [](SzrfTree& t) { t.At("Mainframe1/Fast/Continuous Data/Segment 1/Speed").data.resize(7); }, S_OK, 2},
      {"segment storage is a stream",
       [](SzrfTree& t) {
         // Segment 1 is left alone, so one good segment stands beside the name that no longer
         // opens as a storage.
         t.Remove("Mainframe1/Fast/Continuous Data/Segment 2");
         t.SetStream("Mainframe1/Fast/Continuous Data/Segment 2", Bytes(16, 0));
       },
       S_OK, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree for each row keeps the damages from adding up.
    SzrfTree tree = BuildSzrfTree(TypicalRecording());
    c.damage(tree);
    ComPtr<IRecording> recording;
    // The pointer is local to the loop body, so the recording is released before the next row
    // writes a file of the same name.
    EXPECT_EQ(c.load, TryLoad(Write(tree, "damaged.szrf"), &recording));
    if (FAILED(c.load)) {
      EXPECT_FALSE(recording);
      // A failed load must leave error information for the client, not just a code. It is taken
      // before another model call is made.
      EXPECT_TRUE(TakeErrorInfo().present);
      continue;
    }
    // The walk would call through a null pointer, so a missing recording ends the whole test here
    // and the rows after it do not run.
    ASSERT_TRUE(recording);
    EXPECT_EQ(c.recorders, WalkEverything(recording));
  }
}

}  // namespace
