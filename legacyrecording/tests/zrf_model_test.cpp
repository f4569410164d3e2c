// ZRF recordings through the legacy object model: the fixtures' trees as the
// interfaces and Invoke by name give them, a read-only copy, the ZSS twin,
// reference counts that keep the whole recording, names from paths, the
// norm-set searches, and the marks, physical channels and display pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "legacy_test_support.h"
#include "platform/utf.h"

namespace sorv::legacy::testing {
namespace {

using sorv::testing::TypicalZrf;
using sorv::testing::ZrfDescription;

class ZrfModel : public LegacyTest {};

// What the typical fixture's tree must show, opened from any container.
void ExpectTypicalTree(IRecording* recording, const ZrfDescription& written) {
  ASSERT_NE(nullptr, recording);
  Bstr text;
  recording->get_XUnits(&text);
  EXPECT_EQ(u"s", Text(text));
  SHORT year = 0, day = 0;
  double seconds = 0, hint = 0;
  recording->get_UTCYear(&year);
  recording->get_UTCYearDay(&day);
  recording->get_UTCTimeOfDay(&seconds);
  recording->get_TimePerDivisionHint(&hint);
  EXPECT_EQ(2021, year);
  EXPECT_EQ(45, day);
  EXPECT_DOUBLE_EQ(36000.5, seconds);
  EXPECT_DOUBLE_EQ(0.25, hint);
  recording->get_Comment(&text);
  EXPECT_EQ(u"typical", Text(text));

  ComPtr<IChannelGroups> groups;
  ASSERT_EQ(S_OK, recording->get_ChannelGroups(&groups));
  ASSERT_EQ(2, CountOf(groups.Get()));
  ComPtr<IChannelGroup> fast = GroupAt(recording, 1);
  ComPtr<IChannelInfos> channels;
  fast->get_ChannelInfos(&channels);
  EXPECT_EQ(3, CountOf(channels.Get()));
  EXPECT_EQ(u"Speed", NameOf(ChannelAt(fast, 1)));
  EXPECT_EQ(u"Torque", NameOf(ChannelAt(fast, 2)));
  // An event channel keeps its bit names and an empty name 0.
  ComPtr<IChannelInfo> event = ChannelAt(fast, 3);
  VARIANT_BOOL isEvent = VARIANT_FALSE;
  event->get_EventChannel(&isEvent);
  EXPECT_EQ(VARIANT_TRUE, isEvent);
  EXPECT_EQ(u"", NameOf(event));
  EXPECT_EQ(u"BitA", NameOf(event, 1));
  EXPECT_EQ(u"BitP", NameOf(event, 16));
  ComPtr<IChannelInfo> speed = ChannelAt(fast, 1);
  speed->get_YUnits(&text);
  EXPECT_EQ(u"km/h", Text(text));

  // Norm sets: two with a gap; the group's times span both.
  const int32_t frames = written.groups[0].hnorms[0].length;
  double start = 0, end = 0;
  fast->get_StartTime(&start);
  fast->get_EndTime(&end);
  EXPECT_DOUBLE_EQ(0.0, start);
  EXPECT_DOUBLE_EQ(3.0 + 0.001 * (frames - 1), end);
  ComPtr<IHNorm> second = HNormAt(fast, 2);
  LONG length = 0;
  second->get_Length(&length);
  EXPECT_EQ(frames, length);

  // Scaling: the change at 1.0 s; the last set ends 5 s after the group.
  ComPtr<IVNorms> vnorms;
  ASSERT_EQ(S_OK, speed->get_VNorms(&vnorms));
  ASSERT_EQ(2, CountOf(vnorms.Get()));
  ComPtr<IVNorm> vnorm;
  vnorms->get_Item(1, &vnorm);
  double vnormEnd = 0;
  vnorm->get_EndTime(&vnormEnd);
  EXPECT_DOUBLE_EQ(1.0, vnormEnd);
  vnorms->get_Item(2, &vnorm);
  vnorm->get_EndTime(&vnormEnd);
  EXPECT_DOUBLE_EQ(end + 5.0, vnormEnd);

  // Marks: the marker with flag 0 is not there.
  EXPECT_EQ(2, CountOf(CollectionOf<ITimemarks>(recording, zelRecColMarkers).Get()));
  EXPECT_EQ(2, CountOf(CollectionOf<IBookmarks>(recording, zelRecColBookmarks).Get()));
  EXPECT_EQ(2, CountOf(CollectionOf<ITimemarks>(recording, zelRecColTriggers).Get()));
  EXPECT_EQ(2, CountOf(CollectionOf<IVoiceMarks>(recording, zelRecColVoicemarks).Get()));
  EXPECT_EQ(3, CountOf(CollectionOf<IPhysicalChannels>(recording, zelRecColPhysicalChannelConfig).Get()));
  EXPECT_EQ(2, CountOf(CollectionOf<IDisplayPages>(recording, zelRecColDisplayPages).Get()));
}

// The raw samples of one channel of norm set k, first..first+count-1.
std::vector<int16_t> RawSamples(IChannelGroup* group, IChannelInfo* channel, LONG k, LONG first, LONG count) {
  auto list = ChannelList({channel});
  SAFEARRAY* result = nullptr;
  if (FAILED(group->GetMuxData(&list.m_psa, k, first, count, 1, &result))) return {};
  std::vector<int16_t> values = Elements<int16_t>(result);
  SafeArrayDestroy(result);
  return values;
}

TEST_F(ZrfModel, TypicalCompoundFileThroughTheInterfaces) {
  const ZrfDescription written = TypicalZrf();
  ComPtr<IRecording> recording = OpenCompound(written);
  ExpectTypicalTree(recording, written);
  Bstr title, location, extension;
  recording->get_Title(&title);
  recording->get_Extension(&extension);
  EXPECT_EQ(u"rec", Text(title));
  EXPECT_EQ(u"zrf", Text(extension));
  // Samples come back as written.
  ComPtr<IChannelGroup> fast = GroupAt(recording, 1);
  EXPECT_EQ(
      std::vector<int16_t>({sorv::testing::ZrfTypicalSample(1, 1, 1, 9), sorv::testing::ZrfTypicalSample(1, 1, 1, 10)}),
      RawSamples(fast, ChannelAt(fast, 2), 2, 10, 2));
}

// A container written through the storage server, with 16-byte index
// entries, gives what the compound file gives.
TEST_F(ZrfModel, ZssTwinReadsTheSame) {
  const ZrfDescription compound = TypicalZrf();
  ComPtr<IRecording> a = OpenCompound(compound);
  ComPtr<IRecording> b = Open(WriteZss(sorv::testing::TypicalZrfZssTwin()));
  ExpectTypicalTree(b, compound);
  for (LONG g = 1; g <= 2; ++g) {
    ComPtr<IChannelGroup> ga = GroupAt(a, g), gb = GroupAt(b, g);
    for (LONG c = 1; c <= (g == 1 ? 3 : 1); ++c) {
      for (LONG reduction : {1, 500, 1000, 7}) {
        auto la = ChannelList({ChannelAt(ga, c)}), lb = ChannelList({ChannelAt(gb, c)});
        SAFEARRAY *ra = nullptr, *rb = nullptr;
        EXPECT_EQ(S_OK, ga->GetMuxData(&la.m_psa, 1, 3, 1500, reduction, &ra));
        EXPECT_EQ(S_OK, gb->GetMuxData(&lb.m_psa, 1, 3, 1500, reduction, &rb));
        EXPECT_EQ(Elements<int16_t>(ra), Elements<int16_t>(rb)) << g << " " << c << " " << reduction;
        SafeArrayDestroy(ra);
        SafeArrayDestroy(rb);
      }
    }
  }
}

// A file the reader may not write opens read-only and reads the same.
TEST_F(ZrfModel, ReadOnlyCopyReadsTheSame) {
  const ZrfDescription written = TypicalZrf();
  const std::string path = WriteCompound(written);
  ReadOnlyFile readOnly(path);
  ComPtr<IRecording> recording = Open(path);
  ExpectTypicalTree(recording, written);
}

TEST_F(ZrfModel, InvokeByName) {
  ComPtr<IDispatch> loader;
  ASSERT_EQ(S_OK, loader_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&loader)));
  auto call = [](IDispatch* object, const char16_t* member, WORD flags, std::vector<Variant> args) {
    OLECHAR name[64] = {};
    std::u16string(member).copy(name, 63);
    LPOLESTR names[] = {name};
    DISPID id = 0;
    EXPECT_EQ(S_OK, object->GetIDsOfNames(IID_NULL, names, 1, 0, &id)) << platform::ToUtf8(member);
    std::reverse(args.begin(), args.end());
    DISPPARAMS params{args.empty() ? nullptr : args.data(), nullptr, static_cast<UINT>(args.size()), 0};
    Variant result;
    EXPECT_EQ(S_OK, object->Invoke(id, IID_NULL, 0, flags, &params, &result, nullptr, nullptr))
        << platform::ToUtf8(member);
    return result;
  };
  const std::string path = WriteCompound(TypicalZrf());
  Variant recording = call(loader, u"OpenRecording", DISPATCH_METHOD, {Variant(platform::ToUtf16(path).c_str())});
  ASSERT_EQ(VT_DISPATCH, recording.vt);
  Variant groups = call(recording.pdispVal, u"ChannelGroups", DISPATCH_PROPERTYGET, {});
  Variant group = call(groups.pdispVal, u"Item", DISPATCH_PROPERTYGET, {Variant(1)});
  Variant channels = call(group.pdispVal, u"ChannelInfos", DISPATCH_PROPERTYGET, {});
  Variant channel = call(channels.pdispVal, u"Item", DISPATCH_PROPERTYGET, {Variant(1)});
  Variant name = call(channel.pdispVal, u"Name", DISPATCH_PROPERTYGET, {});
  ASSERT_EQ(VT_BSTR, name.vt);
  EXPECT_EQ(u"Speed", Text(name.bstrVal));
  Variant count = call(groups.pdispVal, u"Count", DISPATCH_PROPERTYGET, {});
  EXPECT_EQ(2, count.lVal);
  Variant value = call(channel.pdispVal, u"GetValueAtTime", DISPATCH_METHOD, {Variant(0.5)});
  EXPECT_EQ(VT_R8, value.vt);
}

// Any reference keeps the whole recording: objects count on it, and a
// Release too many changes nothing.
TEST_F(ZrfModel, EveryReferenceKeepsTheRecording) {
  ComPtr<IVNorm> vnorm;
  ComPtr<ITimemark> marker;
  {
    ComPtr<IRecording> recording = OpenCompound(TypicalZrf());
    ComPtr<IChannelInfo> channel = ChannelAt(GroupAt(recording, 1), 1);
    ComPtr<IVNorms> vnorms;
    channel->get_VNorms(&vnorms);
    vnorms->get_Item(1, &vnorm);
    ComPtr<ITimemarks> markers = CollectionOf<ITimemarks>(recording, zelRecColMarkers);
    ComPtr<IUnknown> item;
    markers->get_Item(1, &item);
    item->QueryInterface(IID_ITimemark, reinterpret_cast<void**>(&marker));
    // A Release too many on a child answers 0 and leaves the recording alone.
    IHNorm* hnorm = HNormAt(GroupAt(recording, 1), 1).Detach();
    EXPECT_LT(0u, hnorm->Release());
    EXPECT_EQ(0u, hnorm->Release());
    EXPECT_EQ(0u, hnorm->Release());
  }
  // The recording lives on: a vertical norm set still answers, through its
  // channel and group.
  double end = 0;
  EXPECT_EQ(S_OK, vnorm->get_EndTime(&end));
  EXPECT_DOUBLE_EQ(1.0, end);
  ComPtr<IVNorms> parent;
  EXPECT_EQ(S_OK, vnorm->get_Parent(&parent));
  EXPECT_EQ(2, CountOf(parent.Get()));
  double time = 0;
  EXPECT_EQ(S_OK, marker->get_Time(&time));
  EXPECT_DOUBLE_EQ(0.5, time);
}

TEST_F(ZrfModel, NamesFromPaths) {
  const struct {
    const char* file;
    const char16_t* title;
    const char16_t* extension;
  } cases[] = {
      {"Test.ZRF", u"Test", u"ZRF"},
      {"dotted.name.zrf", u"dotted.name", u"zrf"},
      {"noextension", u"noextension", u""},
  };
  for (const auto& c : cases) {
    ComPtr<IRecording> recording = Open(WriteCompound(sorv::testing::MinimalZrf(), c.file));
    Bstr title, location, extension;
    recording->get_Title(&title);
    recording->get_Location(&location);
    recording->get_Extension(&extension);
    EXPECT_EQ(c.title, Text(title)) << c.file;
    EXPECT_EQ(c.extension, Text(extension)) << c.file;
    EXPECT_EQ(platform::ToUtf16(dir_.path()), Text(location)) << c.file;
  }
  // A dot in a folder's name is no extension.
  std::filesystem::create_directories(dir_.File("Data.v2"));
  ComPtr<IRecording> recording = Open(WriteCompound(sorv::testing::MinimalZrf(), "Data.v2/Test"));
  Bstr title, extension;
  recording->get_Title(&title);
  recording->get_Extension(&extension);
  EXPECT_EQ(u"Test", Text(title));
  EXPECT_EQ(u"", Text(extension));
}

TEST_F(ZrfModel, NormSetSearches) {
  ComPtr<IChannelGroup> fast = GroupAt(OpenCompound(TypicalZrf(100)), 1);
  ComPtr<IHNorms> hnorms;
  fast->get_HNorms(&hnorms);
  auto indexOf = [](IHNorm* hnorm) {
    LONG index = 0;
    if (hnorm) hnorm->get_Index(&index);
    return index;
  };
  const struct {
    double time;
    LONG firstEndingAfter;
    LONG lastStartingBefore;
  } cases[] = {
      {-1.0, 1, 0}, {0.0, 1, 1}, {0.099, 1, 1}, {0.0995, 2, 1}, {2.0, 2, 1}, {3.0, 2, 2}, {3.099, 2, 2}, {9.0, 0, 2},
  };
  for (const auto& c : cases) {
    ComPtr<IHNorm> found;
    EXPECT_EQ(S_OK, hnorms->GetFirstEndingAfter(c.time, &found));
    EXPECT_EQ(c.firstEndingAfter, indexOf(found)) << c.time;
    found = nullptr;
    EXPECT_EQ(S_OK, hnorms->GetLastStartingBefore(c.time, &found));
    EXPECT_EQ(c.lastStartingBefore, indexOf(found)) << c.time;
  }
  // Out-of-range items are S_OK and null.
  ComPtr<IHNorm> none;
  EXPECT_EQ(S_OK, hnorms->get_Item(0, &none));
  EXPECT_FALSE(none);
  EXPECT_EQ(S_OK, hnorms->get_Item(3, &none));
  EXPECT_FALSE(none);
}

// Bookmarks added in any order come back sorted by time, each after every
// bookmark of an equal time (also past ten equal ones); the returned item
// is the one added.
TEST_F(ZrfModel, BookmarksInsertAfterEqualTimes) {
  ComPtr<IRecording> recording = OpenCompound(sorv::testing::MinimalZrf());
  ComPtr<IBookmarks> bookmarks = CollectionOf<IBookmarks>(recording, zelRecColBookmarks);
  ASSERT_TRUE(bookmarks);
  const LONG before = CountOf(bookmarks.Get());
  const struct {
    double time;
    const char16_t* text;
  } adds[] = {{5.0, u"e1"}, {1.0, u"a"}, {5.0, u"e2"}, {9.0, u"z"}, {5.0, u"e3"}, {5.0, u"e4"},  {5.0, u"e5"},
              {5.0, u"e6"}, {5.0, u"e7"}, {5.0, u"e8"}, {5.0, u"e9"}, {5.0, u"e10"}, {5.0, u"e11"}, {-1.0, u"m"}};
  for (const auto& add : adds) {
    ComPtr<IBookmark> added;
    ASSERT_EQ(S_OK, bookmarks->Add(add.time, Bstr(add.text), &added));
    Bstr name;
    added->get_Name(&name);
    EXPECT_EQ(std::u16string(add.text), Text(name));
  }
  std::vector<std::u16string> order;
  for (LONG i = 1; i <= CountOf(bookmarks.Get()); ++i) {
    ComPtr<IBookmark> item;
    Bstr name;
    if (SUCCEEDED(bookmarks->get_Item(i, &item)) && item) item->get_Name(&name);
    order.push_back(Text(name));
  }
  const std::vector<std::u16string> added = {u"m",  u"a",  u"e1", u"e2", u"e3",  u"e4",  u"e5",
                                             u"e6", u"e7", u"e8", u"e9", u"e10", u"e11", u"z"};
  ASSERT_EQ(static_cast<size_t>(before) + added.size(), order.size());
  std::vector<std::u16string> ours;
  for (const std::u16string& name : order)
    if (std::find(added.begin(), added.end(), name) != added.end()) ours.push_back(name);
  EXPECT_EQ(added, ours);
}

// Bit names 0 to 16 of channels and physical channels; any other number,
// or a value that is no number, is error 10300.
TEST_F(ZrfModel, BitNumbersOutsideTheNamesAreRefused) {
  ComPtr<IRecording> recording = OpenCompound(TypicalZrf());
  ComPtr<IChannelInfo> event = ChannelAt(GroupAt(recording, 1), 3);
  ComPtr<IPhysicalChannels> physical = CollectionOf<IPhysicalChannels>(recording, zelRecColPhysicalChannelConfig);
  ComPtr<IPhysicalChannel> board;
  ASSERT_TRUE(physical && SUCCEEDED(physical->get_Item(1, &board)) && board);
  constexpr HRESULT kOutOfRange = static_cast<HRESULT>(0x80040000 | 10300);
  const struct {
    Variant bit;
    HRESULT expected;
  } cases[] = {{Variant(0), S_OK},           {Variant(16), S_OK},          {Variant(-1), kOutOfRange},
               {Variant(17), kOutOfRange},   {Variant(u"x"), kOutOfRange}, {Variant(u"16"), S_OK}};
  for (const auto& c : cases) {
    Bstr name;
    EXPECT_EQ(c.expected, event->get_Name(c.bit, &name));
    name = Bstr();
    EXPECT_EQ(c.expected, board->get_Name(c.bit, &name));
  }
}

}  // namespace
}  // namespace sorv::legacy::testing
