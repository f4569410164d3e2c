// The recording root: texts and UTC start, the display layout, the comment
// from the values, the channel list, groups, finding recorders, and the
// lifetimes that client references give the whole tree.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "test_recording.h"
#include "testing/error_info.h"

namespace {

using namespace sorv::model;
using namespace sorv::model::test;

// Adds a short way to reach the sample's recording. The pointer is borrowed from the sample and
// must not be released by a test.
class RecordingTest : public SampleRecordingTest {
 protected:
  TestRecording* Recording() { return sample_.recording; }
};

// A null BSTR becomes a visible marker, since SysStringLen reports 0 for null and for an empty
// string alike and the tests must tell the two apart. Taking the length from the BSTR also keeps
// embedded null characters.
std::u16string Text(BSTR text) { return text ? std::u16string(text, SysStringLen(text)) : u"<null>"; }

// Without a given title, the part after the last slash or backslash is cut to 259 characters, and
// then everything from its last dot is removed. The order of the two steps shows only with long
// names.
TEST_F(RecordingTest, TitleIsMadeFromThePathUnlessGiven) {
  // With 300 letters the cut falls before the dot, so no extension is left to remove and 259
  // letters remain.
  const std::u16string long300(300, u'a');
  // With the extension this makes 260 characters. The cut leaves 255 letters and ".szr", and
  // removing from the dot then gives the 255 letters. Removing the extension first would give the
  // same here, but not for a name cut before its dot.
  const std::u16string long255(255, u'b');
  struct Case {
    const char* what;
    std::u16string path;
    const char16_t* title;
    std::u16string expected;
  } cases[] = {
      {"extension removed", u"/data/run.szrf", nullptr, u"run"},
      {"no extension", u"/data/run", nullptr, u"run"},
      {"last dot only", u"C:\\data\\a.b.c", nullptr, u"a.b"},
      {"given title", u"/data/run.szrf", u"My title", u"My title"},
      {"cut to 259 first", u"/x/" + long300 + u".szrf", nullptr, std::u16string(259, u'a')},
      {"extension cut, then removed", u"/x/" + long255 + u".szrf", nullptr, long255},
  };
  // The cases share one recording, so a null title after the case with a given one also shows that
  // the earlier title does not linger.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(S_OK, Recording()->SetFileInfo(c.path.c_str(), u"note", c.title));
    Bstr title, file;
    ASSERT_EQ(S_OK, Recording()->get_Title(&title));
    EXPECT_EQ(c.expected, Text(title));
    // The file name property returns the whole path as it was given, neither cut nor stripped.
    ASSERT_EQ(S_OK, Recording()->get_Filename(&file));
    EXPECT_EQ(c.path, Text(file));
  }
}

// Year 2004 and day 1 are placeholders that look like a real date, so only the NaN in the seconds
// tells a caller that no start has been set.
TEST_F(RecordingTest, UtcStartIsUnsetUntilTheLoaderSetsIt) {
  LONG year = 0, day = 0;
  double seconds = 0;
  ASSERT_EQ(S_OK, Recording()->GetUTCTime(&year, &day, &seconds));
  EXPECT_EQ(2004, year);
  EXPECT_EQ(1, day);
  EXPECT_TRUE(std::isnan(seconds));
  Recording()->SetUTCTime(2021, 45, 3600.5);
  // Each out pointer may be null on its own, and the others are still filled.
  EXPECT_EQ(S_OK, Recording()->GetUTCTime(nullptr, &day, nullptr));
  EXPECT_EQ(45, day);
  ASSERT_EQ(S_OK, Recording()->GetUTCTime(&year, &day, &seconds));
  EXPECT_EQ(2021, year);
  EXPECT_EQ(3600.5, seconds);
}

// An empty layout gives a null string and not an empty wrapper, so a client can tell that there is
// none.
TEST_F(RecordingTest, LayoutTextIsWrappedAndAnEmptyOneGivesNull) {
  Bstr layout;
  ASSERT_EQ(S_OK, Recording()->get_PreferredDisplayLayout(&layout));
  EXPECT_EQ(nullptr, static_cast<BSTR>(layout));
  Recording()->layout = u"abc";
  ASSERT_EQ(S_OK, Recording()->get_PreferredDisplayLayout(&layout));
  EXPECT_EQ(u"<PreferredDisplay>\n<TimeView>\nabc\n</TimeView>\n</PreferredDisplay>\n", Text(layout));
  // The wrapper lines with their line breaks take 63 characters and the text "abc" takes 3.
  EXPECT_EQ(66u, layout.Length());
}

// The text is first taken from the sample's value, with no loader comment given. A comment set
// through SetFileInfo has priority from then on.
TEST_F(RecordingTest, CommentComesFromTheValueOnceAndIsKept) {
  Bstr comment;
  ASSERT_EQ(S_OK, Recording()->get_Comment(&comment));
  EXPECT_EQ(u"hello", Text(comment));
  // Kept: a loader's comment given later replaces it, the value does not.
  ASSERT_EQ(S_OK, Recording()->SetFileInfo(u"/r.szrf", u"loader's", nullptr));
  ASSERT_EQ(S_OK, Recording()->get_Comment(&comment));
  EXPECT_EQ(u"loader's", Text(comment));
}

TEST(RecordingComment, WithoutATextValueTheCommentIsNull) {
  ComPtr<TestRecordingObject> recording = MakeRecording();
  Bstr comment;
  ASSERT_EQ(S_OK, recording->get_Comment(&comment));
  EXPECT_EQ(nullptr, static_cast<BSTR>(comment));
  // The name matches but the value is a number, which is not converted to text.
  ASSERT_EQ(S_OK, recording->AddNumberValue(u"Comment", 1.0, nullptr, nullptr));
  ASSERT_EQ(S_OK, recording->get_Comment(&comment));
  EXPECT_EQ(nullptr, static_cast<BSTR>(comment));
}

TEST_F(RecordingTest, PropertiesRefuseNullOutPointersAndEmptyOnesAnswerNull) {
  TestRecording* r = Recording();
  EXPECT_EQ(E_POINTER, r->get_Title(nullptr));
  EXPECT_EQ(E_POINTER, r->get_Recorders(nullptr));
  EXPECT_EQ(E_POINTER, r->get_Channels(nullptr));
  EXPECT_EQ(E_POINTER, r->get_TimeTagRecorders(nullptr));
  EXPECT_EQ(E_POINTER, r->get_Sweeps(nullptr));
  EXPECT_EQ(E_POINTER, r->get_Filename(nullptr));
  EXPECT_EQ(E_POINTER, r->get_Comment(nullptr));
  EXPECT_EQ(E_POINTER, r->get_Groups(nullptr));
  EXPECT_EQ(E_POINTER, r->get_DataValues(nullptr));
  // The marker shows that the call writes null itself. Time-tag recorders and sweeps are not
  // available here, and this counts as success.
  IDataRecorders* timeTag = reinterpret_cast<IDataRecorders*>(1);
  EXPECT_EQ(S_OK, r->get_TimeTagRecorders(&timeTag));
  EXPECT_EQ(nullptr, timeTag);
  ISweeps* sweeps = reinterpret_cast<ISweeps*>(1);
  EXPECT_EQ(S_OK, r->get_Sweeps(&sweeps));
  EXPECT_EQ(nullptr, sweeps);
  EXPECT_EQ(S_OK, r->DeleteOnRelease());
  EXPECT_TRUE(r->IsDeleteOnRelease());
  // Discards the error info left by the refused calls above, so that what is taken next can come
  // only from the one call between.
  sorv::testing::TakeErrorInfo();
  EXPECT_EQ(E_POINTER, r->get_Title(nullptr));
  const sorv::testing::TakenErrorInfo info = sorv::testing::TakeErrorInfo();
  EXPECT_TRUE(info.present);
  EXPECT_TRUE(IsEqualGUID(IID_IRecording, info.guid));
  // The help context repeats the result code, and the GUID names the interface that reported the
  // error.
  EXPECT_EQ(static_cast<DWORD>(E_POINTER), info.helpContext);
}

// Error info is claimed only for the object's own interface: the recording answers S_FALSE for the
// recorder's interface although it contains recorders.
TEST_F(RecordingTest, ClassesHaveTheNullClsidAndReportErrorsForTheirInterfaceOnly) {
  EXPECT_TRUE(IsEqualGUID(GUID_NULL, DataRecordingBase::GetObjectCLSID()));
  EXPECT_TRUE(IsEqualGUID(GUID_NULL, DataChannelBase::GetObjectCLSID()));
  EXPECT_TRUE(IsEqualGUID(GUID_NULL, DataValueBase::GetObjectCLSID()));
  EXPECT_EQ(S_OK, Recording()->InterfaceSupportsErrorInfo(IID_IRecording));
  EXPECT_EQ(S_FALSE, Recording()->InterfaceSupportsErrorInfo(IID_IDataRecorder));
  EXPECT_EQ(S_OK, sample_.a->InterfaceSupportsErrorInfo(IID_IDataRecorder));
  EXPECT_EQ(S_OK, sample_.a1->InterfaceSupportsErrorInfo(IID_IDataChannel));
}

// The first request collects the channels of the recorders into one list, and later requests
// return that same object. A loader therefore has to add its channels before anyone asks for the
// list.
TEST_F(RecordingTest, ChannelListIsBuiltOnceFromWhatTheRecordersShow) {
  ComPtr<IDataChannels> first, second;
  ASSERT_EQ(S_OK, Recording()->get_Channels(&first));
  LONG count = 0;
  ASSERT_EQ(S_OK, first->get_Count(&count));
  EXPECT_EQ(4, count) << "a1, a2, bit5, b1: the physical channel stays with its recorder";
  // Added between the two requests on purpose: a list rebuilt on the second request would count
  // five.
  AddChannel(sample_.b, 2, u"later");
  ASSERT_EQ(S_OK, Recording()->get_Channels(&second));
  EXPECT_EQ(first.Get(), second.Get());
  ASSERT_EQ(S_OK, second->get_Count(&count));
  EXPECT_EQ(4, count) << "channels added afterwards do not appear";
}

// The lookup is case-sensitive. "G" exists in the sample and is returned again, while "g" makes a
// new group, so the count below is two.
TEST_F(RecordingTest, GroupsAreFoundByExactNameOrMade) {
  DataGroupBase* g = Recording()->GetOrAddGroup(u"G");
  EXPECT_EQ(g, Recording()->GetOrAddGroup(u"G"));
  EXPECT_NE(g, Recording()->GetOrAddGroup(u"g"));
  ComPtr<IDataGroups> groups;
  ASSERT_EQ(S_OK, Recording()->get_Groups(&groups));
  LONG count = 0;
  groups->get_Count(&count);
  EXPECT_EQ(2, count);
  ComPtr<IDataRecorders> members;
  // Both recorders of the sample belong to "G", and asking for "g" did not move them.
  ASSERT_EQ(S_OK, g->get_Recorders(&members));
  members->get_Count(&count);
  EXPECT_EQ(2, count);
  ComPtr<IDataGroup> group;
  ASSERT_EQ(S_OK, sample_.a->get_Group(&group));
  ComPtr<IRecording> recording;
  ASSERT_EQ(S_OK, group->get_Recording(&recording));
  // The cast selects the interface pointer that get_Recording hands out, so the two addresses can
  // be compared.
  EXPECT_EQ(static_cast<IRecording*>(Recording()), recording.Get());
}

// Groups become known only when the recorders are built, so asking for groups has to trigger that
// build once. If there are still none, the answer is null and not an empty collection.
TEST(RecordingGroups, WithoutGroupsTheRecordersAreAskedAndTheAnswerIsNull) {
  ComPtr<TestRecordingObject> recording = MakeRecording();
  ComPtr<IDataGroups> groups;
  ASSERT_EQ(S_OK, recording->get_Groups(&groups));
  EXPECT_EQ(nullptr, groups.Get());
  EXPECT_EQ(1, recording->recorderBuilds.load());
}

TEST_F(RecordingTest, RecordersAreFoundByTheirNumbers) {
  // Has the same numbers as "A" and comes later in the list, so the lookup must return the first
  // match.
  AddRecorder(Recording(), u"A again", 1, 1);
  struct Case {
    LONG mainframe, recorder;
    const char16_t* name;
  } cases[] = {{1, 1, u"A"}, {1, 2, u"B"}, {2, 1, nullptr}};
  for (const Case& c : cases) {
    DataRecorderBase* found = Recording()->FindRecorder(c.mainframe, c.recorder);
    // The old text has to be replaced even when no recorder matches: for 2 and 1 the result is
    // null, not "stale".
    BSTR name = SysAllocString(u"stale");
    Recording()->GetRecorderName(c.mainframe, c.recorder, &name);
    EXPECT_EQ(c.name ? c.name : u"<null>", Text(name));
    SysFreeString(name);
    EXPECT_EQ(c.name != nullptr, found != nullptr);
    // FindRecorder returns a counted reference. Without this release the recording would outlive
    // the test.
    if (found) found->Release();
  }
  BSTR channel = nullptr;
  // The combined number names bit 5 of physical channel 3, while the plain 3 below names the
  // physical channel itself. Both lookups go through the same method.
  Recording()->GetChannelName(1, 1, LogicalChannelNumber(5, 3), &channel);
  EXPECT_EQ(u"bit5", Text(channel));
  Recording()->GetChannelName(1, 1, 3, &channel);
  EXPECT_EQ(u"p3", Text(channel));
  SysFreeString(channel);
}

// A client reference on any object keeps the whole chain up to the recording
// alive; releasing it releases everything (TearDown checks the lock count).
TEST(RecordingLifetime, AClientReferenceOnAnyObjectKeepsTheChain) {
  // The count is compared with this starting value and not with zero, so locks held elsewhere do
  // not matter.
  const LONG baseLocks = ModuleLockCount();
  struct Case {
    const char* what;
    // Builds one reference from the sample and returns it as the only thing that may survive the
    // sample. The smart pointers used on the way are released when the function returns.
    std::function<ComPtr<IUnknown>(SampleRecording&)> hold;
  } cases[] = {
      {"channel", [](SampleRecording& s) { return ComPtr<IUnknown>(static_cast<IDataChannel*>(s.b1)); }},
      {"recorder collection",
       [](SampleRecording& s) {
         ComPtr<IDataRecorders> recorders;
         s.recording->get_Recorders(&recorders);
         return ComPtr<IUnknown>(recorders.Get());
       }},
      {"bookmark",
       [](SampleRecording& s) {
         s.recording->AddBookMark(1.0, u"mark");
         ComPtr<ITimeMark> mark;
         s.recording->GetBookMarks()->ItemOf(1, &mark);
         return ComPtr<IUnknown>(mark.Get());
       }},
      {"value property",
       [](SampleRecording& s) {
         // The longest chain: from the values to one value, its data source, the properties and a
         // single property. The property alone must keep what lies above it alive.
         ComPtr<IDataValues> values;
         s.recording->get_DataValues(&values);
         ComPtr<IDataValue> gain;
         values->get_Item(Variant(u"Gain"), &gain);
         ComPtr<IDataSrc> source;
         gain.QueryInterface(&source);
         ComPtr<IProperties> properties;
         source->get_Properties(&properties);
         ComPtr<IProperty> group;
         properties->get_Item(Variant(1), &group);
         return ComPtr<IUnknown>(group.Get());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SampleRecording sample = BuildSampleRecording();
    ComPtr<IUnknown> held = c.hold(sample);
    ASSERT_TRUE(held);
    // A plain pointer without a reference. It stays valid only as long as the held object keeps
    // the recording alive, which is the point under test.
    TestRecording* recording = sample.recording;
    sample = SampleRecording();  // the test's own reference goes
    Bstr title;
    EXPECT_EQ(S_OK, recording->get_Title(&title)) << "the recording is still there";
    EXPECT_GT(ModuleLockCount(), baseLocks);
    // Must come after the last use of the plain pointer, because the recording is destroyed here.
    held = nullptr;
    EXPECT_EQ(baseLocks, ModuleLockCount()) << "releasing the last reference released everything";
  }
}

}  // namespace
