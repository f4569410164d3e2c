// The four stand-in reader libraries of the foreign formats as the loaders
// use them: loaded by name from this folder, CreateIRecording on files of
// the stand-ins' format, and the legacy model walked and read through its
// interfaces; the misbehaviour a file asks for; hostile files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <memory>

#include "LegacyRecording.h"
#include "platform/atl.h"
#include "platform/storage.h"
#include "platform/utf.h"
#include "testing/bytes.h"
#include "testing/foreign_builder.h"
#include "testing/foreign_reader.h"
#include "testing/temp_dir.h"

namespace {

using namespace LegacyRecording;
using sorv::testing::ForeignDescription;
using sorv::testing::ForeignReaderLibrary;
using sorv::testing::TypicalForeign;

class ForeignReaderTest : public ::testing::Test {
 protected:
  std::string Write(const std::vector<uint8_t>& bytes, const std::string& name = "run.raw") {
    const std::string path = dir_.path() + "/" + name;
    sorv::testing::WriteFileBytes(path, bytes);
    return path;
  }
  std::string Write(const ForeignDescription& d) { return Write(sorv::testing::BuildForeignFile(d)); }

  static ForeignReaderLibrary& Bastor() {
    static ForeignReaderLibrary library(u"BasZelRecording.dll");
    return library;
  }

  sorv::testing::TempDir dir_;
};

template <class T>
ComPtr<T> Query(IUnknown* object, REFIID iid) {
  ComPtr<T> result;
  if (object) object->QueryInterface(iid, reinterpret_cast<void**>(&result));
  return result;
}

std::u16string Text(BSTR text) {
  std::u16string copy = text ? std::u16string(text, SysStringLen(text)) : std::u16string();
  SysFreeString(text);
  return copy;
}

// A group record of one channel and one norm set of length frames, without
// its frames.
std::vector<uint8_t> OneChannelGroup(int32_t length) {
  sorv::testing::ForeignBytes out;
  out.U32(1).Text(u"a").Text(u"").U32(0);
  for (int i = 0; i < 16; ++i) out.Text(u"");
  out.U32(0).U32(1).F64(0).F64(1).I32(length);
  return out.data;
}

// The element count of dimension dim (1-based, the platform's order).
LONG Extent(SAFEARRAY* array, UINT dim) {
  LONG low = 0, high = -1;
  SafeArrayGetLBound(array, dim, &low);
  SafeArrayGetUBound(array, dim, &high);
  return high - low + 1;
}

TEST_F(ForeignReaderTest, EachLibraryReadsFilesOfItsOwnMagicOnly) {
  struct Library {
    const char16_t* name;
    uint32_t own;
  };
  const Library libraries[] = {{u"OrbZelRecording.dll", sorv::testing::kOrbelMagic},
                               {u"SulZelRecording.dll", sorv::testing::kSulvaneMagic},
                               {u"KavorZelRecording.dll", sorv::testing::kKavorMagic},
                               {u"BasZelRecording.dll", sorv::testing::kBastorMagic}};
  const uint32_t words[] = {sorv::testing::kOrbelMagic, sorv::testing::kSulvaneMagic, 0x55AAAA00,
                            0x56AAAA00, sorv::testing::kBastorMagic, 0x627627FF, 0x12345678};
  for (const Library& library : libraries) {
    ForeignReaderLibrary reader(library.name);
    ASSERT_TRUE(reader.loaded()) << platform::ToUtf8(library.name);
    for (uint32_t word : words) {
      ForeignDescription d = TypicalForeign(word, 10);
      const bool kavor = library.own == sorv::testing::kKavorMagic;
      const bool same = (word & 0xFFFFFF00) == (library.own & 0xFFFFFF00) &&
                        (library.own != sorv::testing::kOrbelMagic || word == library.own);
      EXPECT_EQ(kavor || same, reader.Open(Write(d)) != nullptr) << platform::ToUtf8(library.name) << " " << word;
    }
  }
}

TEST_F(ForeignReaderTest, TheModelAnswersWhatTheFileHolds) {
  ForeignDescription d = TypicalForeign(sorv::testing::kBastorMagic, 1200);
  ComPtr<IRecording> recording = Bastor().Open(Write(d));
  ASSERT_TRUE(recording);
  BSTR text = nullptr;
  recording->get_Title(&text);
  EXPECT_EQ(u"run1", Text(text));
  recording->get_Location(&text);
  EXPECT_EQ(u"/data", Text(text));
  recording->get_Extension(&text);
  EXPECT_EQ(u"RAW", Text(text));
  recording->get_Comment(&text);
  EXPECT_EQ(u"typical", Text(text));
  SHORT year = 0, day = 0;
  double seconds = 0, start = 0, end = 0;
  recording->get_UTCYear(&year);
  recording->get_UTCYearDay(&day);
  recording->get_UTCTimeOfDay(&seconds);
  EXPECT_EQ(2021, year);
  EXPECT_EQ(45, day);
  EXPECT_EQ(3600.5, seconds);
  recording->get_StartTime(&start);
  recording->get_EndTime(&end);
  EXPECT_EQ(0.0, start);
  EXPECT_DOUBLE_EQ(10.0 + 0.001 * 1199, end);

  ComPtr<IChannelGroups> groups;
  ASSERT_EQ(S_OK, recording->get_ChannelGroups(&groups));
  LONG count = 0;
  groups->get_Count(&count);
  ASSERT_EQ(2, count);
  ComPtr<IChannelGroup> group;
  groups->get_Item(1, &group);
  ComPtr<IRecording> back;
  group->get_Recording(&back);
  EXPECT_EQ(recording.Get(), back.Get());
  ComPtr<IChannelInfos> infos;
  group->get_ChannelInfos(&infos);
  infos->get_Count(&count);
  ASSERT_EQ(3, count);
  ComPtr<IChannelInfo> events;
  infos->get_Item(3, &events);
  VARIANT_BOOL isEvent = VARIANT_FALSE;
  events->get_EventChannel(&isEvent);
  EXPECT_EQ(VARIANT_TRUE, isEvent);
  VARIANT bit;
  VariantInit(&bit);
  events->get_Name(bit, &text);
  EXPECT_EQ(u"", Text(text)) << "an event channel has no name of its own";
  bit.vt = VT_I4;
  bit.lVal = 2;
  events->get_Name(bit, &text);
  EXPECT_EQ(u"Door", Text(text));
  bit.lVal = 17;
  EXPECT_EQ(E_INVALIDARG, events->get_Name(bit, &text));

  ComPtr<IChannelInfo> temp;
  infos->get_Item(1, &temp);
  ComPtr<IVNorms> vnorms;
  temp->get_VNorms(&vnorms);
  ComPtr<IVNorm> last;
  vnorms->GetFromTime(50.0, &last);
  double y0 = 0, vend = 0;
  last->get_Y0(&y0);
  last->get_EndTime(&vend);
  EXPECT_EQ(5.0, y0);
  EXPECT_DOUBLE_EQ(end + 5.0, vend) << "the last scaling ends 5 s after the group";
  double value = 0;
  ASSERT_EQ(S_OK, temp->GetValueAtTime(0.5, &value));
  EXPECT_DOUBLE_EQ(0.01 * sorv::testing::ForeignTypicalSample(0, 0, 500), value);

  ComPtr<IHNorms> hnorms;
  group->get_HNorms(&hnorms);
  ComPtr<IHNorm> hnorm;
  hnorms->GetLastStartingBefore(10.5, &hnorm);
  LONG index = 0, length = 0;
  hnorm->get_Index(&index);
  hnorm->get_Length(&length);
  EXPECT_EQ(2, index);
  EXPECT_EQ(1200, length);
  hnorm.Release();
  hnorms->GetFirstEndingAfter(1e9, &hnorm);
  EXPECT_FALSE(hnorm);

  // Marks in time order, found by time.
  ComPtr<IUnknown> collection;
  recording->get_Collection(zelRecColTriggers, &collection);
  auto triggers = Query<ITriggerInfos>(collection.Get(), IID_ITriggerInfos);
  ASSERT_TRUE(triggers);
  LONG first = 0, lastIndex = 0;
  triggers->GetIndicesFromTime(10.0, 11.0, &first, &lastIndex);
  EXPECT_EQ(2, first);
  EXPECT_EQ(2, lastIndex);
  triggers->GetIndicesFromTime(20.0, 21.0, &first, &lastIndex);
  EXPECT_EQ(-1, first);
  EXPECT_EQ(-1, lastIndex);
  ComPtr<IUnknown> item;
  triggers->get_Item(2, &item);
  auto trigger = Query<ITriggerInfo>(item.Get(), IID_ITriggerInfo);
  ComPtr<IChannelInfo> source;
  trigger->get_ChannelInfo(&source);
  EXPECT_EQ(temp.Get(), source.Get());
  collection.Release();
  recording->get_Collection(zelRecColVoicemarks, &collection);
  auto voices = Query<IVoiceMarks>(collection.Get(), IID_IVoiceMarks);
  item.Release();
  voices->get_Item(1, &item);
  auto voice = Query<IVoiceMark>(item.Get(), IID_IVoiceMark);
  VARIANT samples;
  ASSERT_EQ(S_OK, voice->GetData(2, 10, &samples));
  EXPECT_EQ(VT_ARRAY | VT_I2, samples.vt);
  EXPECT_EQ(3u, samples.parray->rgsabound[0].cElements) << "cut to the mark's length";
  EXPECT_EQ(2, static_cast<int16_t*>(samples.parray->pvData)[0]);
  VariantClear(&samples);

  // Physical channels lead to the stored channel infos.
  collection.Release();
  recording->get_Collection(zelRecColPhysicalChannelConfig, &collection);
  auto physical = Query<IPhysicalChannels>(collection.Get(), IID_IPhysicalChannels);
  ComPtr<IChannelInfo> found;
  physical->FindChannelInfo(1, 3, &found);
  EXPECT_EQ(events.Get(), found.Get());
  found.Release();
  EXPECT_EQ(S_OK, physical->FindChannelInfo(1, 4, &found));
  EXPECT_FALSE(found) << "not stored";

  // Display pages: every call a stream of its own over the page's bytes.
  collection.Release();
  recording->get_Collection(zelRecColDisplayPages, &collection);
  auto pages = Query<IDisplayPages>(collection.Get(), IID_IDisplayPages);
  ComPtr<IDisplayPage> page;
  pages->get_Item(1, &page);
  ComPtr<IUnknown> a, b;
  page->get_PageSetup(&a);
  page->get_PageSetup(&b);
  auto sa = Query<IStream>(a.Get(), IID_IStream), sb = Query<IStream>(b.Get(), IID_IStream);
  std::vector<uint8_t> bytes(d.pages->front().pageSetup->size() + 8);
  ULONG got = 0;
  sa->Read(bytes.data(), 4, &got);
  sb->Read(bytes.data(), ULONG(bytes.size()), &got);
  bytes.resize(got);
  EXPECT_EQ(*d.pages->front().pageSetup, bytes) << "the second stream starts at 0 and holds the page's bytes";
}

TEST_F(ForeignReaderTest, MuxDataGivesFramesAndPairsAndIsLogged) {
  ForeignDescription d = TypicalForeign(sorv::testing::kBastorMagic, 2000);
  // Stored pairs that differ from the frames' own show which serve a read.
  auto& set = d.groups[0].normSets[0];
  set.pairs = sorv::testing::ForeignStoredPairs(d.groups[0], 0);
  for (size_t i = 0; i < set.pairs->size(); i += 2) {
    if ((i / 2) % 3 != 2) (*set.pairs)[i] = static_cast<int16_t>((*set.pairs)[i] + 1);  // analog maxima
  }
  ComPtr<IRecording> recording = Bastor().Open(Write(d));
  ASSERT_TRUE(recording);
  ComPtr<IChannelGroups> groups;
  recording->get_ChannelGroups(&groups);
  ComPtr<IChannelGroup> group;
  groups->get_Item(1, &group);
  ComPtr<IChannelInfos> infos;
  group->get_ChannelInfos(&infos);
  ComPtr<IChannelInfo> ch[3];
  for (LONG c = 0; c < 3; ++c) infos->get_Item(c + 1, &ch[c]);

  struct Case {
    std::vector<int> channels;  // 0-based
    LONG first, count, reduction;
    LONG items;
    bool stored;  // pairs from the stored pairs
  };
  const Case cases[] = {
      {{0}, 1, 5, 1, 5, false},          {{1, 0}, 1998, 10, 1, 3, false},  {{0}, 1, 2, 500, 2, true},
      {{0, 2}, 501, 9, 1000, 2, true},   {{0}, 1, 3, 250, 3, false},       {{0}, 2, 2, 500, 2, false},
      {{2}, 1, 4, 750, 3, false},        {{0}, 2000, 9, 1500, 1, false},
  };
  for (const Case& c : cases) {
    SAFEARRAY* list = SafeArrayCreateVector(VT_DISPATCH, 1, ULONG(c.channels.size()));
    auto** elements = static_cast<IDispatch**>(list->pvData);
    for (size_t i = 0; i < c.channels.size(); ++i) {
      elements[i] = ch[c.channels[i]].Get();
      elements[i]->AddRef();
    }
    Bastor().ClearLog();
    SAFEARRAY* result = nullptr;
    ASSERT_EQ(S_OK, group->GetMuxData(&list, 1, c.first, c.count, c.reduction, &result)) << c.first;
    const bool pairs = c.reduction > 1;
    const size_t rows = c.channels.size() * (pairs ? 2 : 1);
    LONG low = -1;
    SafeArrayGetLBound(result, 1, &low);
    if (rows == 1) {
      EXPECT_EQ(1u, SafeArrayGetDim(result));
      EXPECT_EQ(0, low);
    } else {
      ASSERT_EQ(2u, SafeArrayGetDim(result));
      EXPECT_EQ(LONG(rows), Extent(result, 1));
      EXPECT_EQ(1, low);
    }
    const size_t items = size_t(Extent(result, rows == 1 ? 1 : 2));
    ASSERT_EQ(size_t(c.items), items) << c.first << " " << c.reduction;
    const auto* values = static_cast<const int16_t*>(result->pvData);
    for (size_t item = 0; item < items; ++item) {
      for (size_t r = 0; r < c.channels.size(); ++r) {
        const size_t channel = size_t(c.channels[r]);
        const int32_t from = c.first - 1 + int32_t(item) * c.reduction;
        const int32_t to = std::min<int32_t>(from + c.reduction, 2000);
        int32_t high = channel == 2 ? 0 : -32768, low = channel == 2 ? 0xFFFF : 32767;
        for (int32_t f = from; f < (pairs ? to : from + 1); ++f) {
          const int16_t v = sorv::testing::ForeignTypicalSample(0, channel, f);
          if (channel == 2) {
            high |= uint16_t(v);
            low &= uint16_t(v);
          } else {
            high = std::max<int32_t>(high, v);
            low = std::min<int32_t>(low, v);
          }
        }
        if (c.stored && channel != 2) ++high;  // the planted difference
        const int16_t* at = values + item * rows + r * (pairs ? 2 : 1);
        EXPECT_EQ(int16_t(high), at[0]) << c.first << "/" << c.reduction << " item " << item << " row " << r;
        if (pairs) {
          EXPECT_EQ(int16_t(low), at[1]) << c.first << "/" << c.reduction << " item " << item;
        }
      }
    }
    SafeArrayDestroy(result);
    const auto calls = Bastor().MuxCalls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(1, calls[0].group);
    EXPECT_EQ(c.first, calls[0].firstSample);
    EXPECT_EQ(c.count, calls[0].itemCount);
    EXPECT_EQ(c.reduction, calls[0].reduction);
    EXPECT_EQ(LONG(c.channels.size()), calls[0].channels);
    EXPECT_EQ(S_OK, calls[0].result);
    SafeArrayDestroy(list);
  }

  // Refusals, each logged with its result.
  SAFEARRAY* list = SafeArrayCreateVector(VT_DISPATCH, 1, 1);
  static_cast<IDispatch**>(list->pvData)[0] = ch[0].Get();
  ch[0]->AddRef();
  struct Bad {
    LONG set, first, count, reduction;
  };
  for (const Bad& bad : {Bad{0, 1, 1, 1}, Bad{3, 1, 1, 1}, Bad{1, 0, 1, 1}, Bad{1, 2001, 1, 1}, Bad{1, 1, 0, 1},
                         Bad{1, 1, 1, 0}}) {
    SAFEARRAY* result = nullptr;
    EXPECT_EQ(E_INVALIDARG, group->GetMuxData(&list, bad.set, bad.first, bad.count, bad.reduction, &result));
    EXPECT_EQ(nullptr, result);
  }
  ComPtr<IChannelGroup> other;
  groups->get_Item(2, &other);
  SAFEARRAY* result = nullptr;
  EXPECT_EQ(E_FAIL, other->GetMuxData(&list, 1, 1, 1, 1, &result)) << "a channel of another group";
  SafeArrayDestroy(list);
}

TEST_F(ForeignReaderTest, MisbehaviourOnRequest) {
  using namespace sorv::testing;
  struct Case {
    ForeignMisbehaviourDescription asked;
    const char* what;
  };
  const Case cases[] = {
      {{kForeignWithholdCollection, zelRecColBookmarks}, "bookmarks withheld"},
      {{kForeignFailCollectionQuery, zelRecColMarkers, E_NOINTERFACE}, "markers fail their query"},
      {{kForeignFailElementQuery, zelRecColVoicemarks, E_ACCESSDENIED}, "a voice mark fails its query"},
      {{kForeignWithholdElement, kForeignTargetChannelInfos}, "channel 1 withheld"},
      {{kForeignWithholdPart, kForeignTargetHNorms}, "norm sets withheld"},
      {{kForeignFailMuxData, 1, E_UNEXPECTED}, "GetMuxData of group 1 fails"},
      {{kForeignRefuseFile}, "no recording"},
  };
  for (const Case& c : cases) {
    ForeignDescription d = TypicalForeign(kBastorMagic, 10);
    d.misbehaviour.push_back(c.asked);
    ComPtr<IRecording> recording = Bastor().Open(Write(d));
    if (c.asked.kind == kForeignRefuseFile) {
      EXPECT_FALSE(recording) << c.what;
      continue;
    }
    ASSERT_TRUE(recording) << c.what;
    ComPtr<IChannelGroups> groups;
    recording->get_ChannelGroups(&groups);
    ComPtr<IChannelGroup> group;
    groups->get_Item(1, &group);
    ComPtr<IUnknown> collection;
    switch (c.asked.kind) {
      case kForeignWithholdCollection:
        EXPECT_EQ(S_OK, recording->get_Collection(zelRecColBookmarks, &collection));
        EXPECT_FALSE(collection) << c.what;
        break;
      case kForeignFailCollectionQuery: {
        recording->get_Collection(zelRecColMarkers, &collection);
        ComPtr<IMarkers> markers;
        EXPECT_EQ(E_NOINTERFACE, collection->QueryInterface(IID_IMarkers, reinterpret_cast<void**>(&markers)));
        break;
      }
      case kForeignFailElementQuery: {
        recording->get_Collection(zelRecColVoicemarks, &collection);
        auto voices = Query<IVoiceMarks>(collection.Get(), IID_IVoiceMarks);
        ComPtr<IUnknown> unknown;
        voices->get__NewEnum(&unknown);
        auto enumerator = Query<IEnumVARIANT>(unknown.Get(), IID_IEnumVARIANT);
        VARIANT element;
        VariantInit(&element);
        ULONG fetched = 0;
        ASSERT_EQ(S_OK, enumerator->Next(1, &element, &fetched));
        ComPtr<IVoiceMark> mark;
        EXPECT_EQ(E_ACCESSDENIED, element.pdispVal->QueryInterface(IID_IVoiceMark, reinterpret_cast<void**>(&mark)));
        VariantClear(&element);
        break;
      }
      case kForeignWithholdElement: {
        ComPtr<IChannelInfos> infos;
        group->get_ChannelInfos(&infos);
        ComPtr<IChannelInfo> info;
        EXPECT_EQ(S_OK, infos->get_Item(1, &info));
        EXPECT_FALSE(info);
        infos->get_Item(2, &info);
        EXPECT_TRUE(info);
        break;
      }
      case kForeignWithholdPart: {
        ComPtr<IHNorms> hnorms;
        EXPECT_EQ(S_OK, group->get_HNorms(&hnorms));
        EXPECT_FALSE(hnorms);
        break;
      }
      case kForeignFailMuxData: {
        ComPtr<IChannelInfos> infos;
        group->get_ChannelInfos(&infos);
        ComPtr<IChannelInfo> info;
        infos->get_Item(1, &info);
        SAFEARRAY* list = SafeArrayCreateVector(VT_DISPATCH, 1, 1);
        static_cast<IDispatch**>(list->pvData)[0] = info.Get();
        info->AddRef();
        SAFEARRAY* result = nullptr;
        Bastor().ClearLog();
        EXPECT_EQ(E_UNEXPECTED, group->GetMuxData(&list, 1, 1, 1, 1, &result));
        ASSERT_EQ(1u, Bastor().MuxCalls().size());
        EXPECT_EQ(E_UNEXPECTED, Bastor().MuxCalls()[0].result);
        SafeArrayDestroy(list);
        break;
      }
      default:
        break;
    }
  }
}

TEST_F(ForeignReaderTest, HostileFilesGiveNoRecordingOrAModel) {
  using namespace sorv::testing;
  // Every cut of a small file: refused, or a model that answers.
  const std::vector<uint8_t> whole = BuildForeignFile(TypicalForeign(kBastorMagic, 600));
  for (size_t size = 0; size < whole.size(); size += (size < 200 ? 1 : 7)) {
    ComPtr<IRecording> recording =
        Bastor().Open(Write(std::vector<uint8_t>(whole.begin(), whole.begin() + std::ptrdiff_t(size))));
    if (recording) {
      double start = 0;
      EXPECT_EQ(S_OK, recording->get_StartTime(&start));
    }
  }
  // Counts and sizes far beyond the bytes: refused at once.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  auto record = [](const char(&tag)[5], const std::vector<uint8_t>& data, uint32_t size) {
    ForeignBytes out;
    out.data = ForeignHeader(kBastorMagic);
    out.data.insert(out.data.end(), tag, tag + 4);
    out.U32(size).Bytes(data);
    return out.data;
  };
  const Case cases[] = {
      {"a record larger than the file", record("MARK", {}, 0xFFFFFFF0u)},
      {"a huge marker count", record("MARK", ForeignBytes().U32(0x7FFFFFFF).data, 4)},
      {"a huge channel count", record("GRUP", ForeignBytes().U32(0xFFFFFFFF).data, 4)},
      {"a huge text", record("RECD", ForeignBytes().U32(0x7FFFFFFF).data, 4)},
      {"frames promised but not there", record("GRUP", OneChannelGroup(0x7FFFFFFF), uint32_t(OneChannelGroup(0x7FFFFFFF).size()))},
      {"a wrong signature", std::vector<uint8_t>{0x01, 0x27, 0x76, 0x62, 'F', 'R', 'G', 'X', 1, 0, 0, 0}},
      {"an unknown version", std::vector<uint8_t>{0x01, 0x27, 0x76, 0x62, 'F', 'R', 'G', 'N', 2, 0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_FALSE(Bastor().Open(Write(c.bytes))) << c.what;

  // Zero, NaN and negative norm sets are answered as they are: the reader
  // of the model decides.
  ForeignDescription d = TypicalForeign(kBastorMagic, 10);
  d.groups[1].normSets = {{0, 0.0, 5, {}, std::nullopt}, {1, std::nan(""), 5, {}, std::nullopt},
                          {2, 0.01, -3, {}, std::nullopt}, {3, 0.01, INT32_MIN, {}, std::nullopt}};
  ComPtr<IRecording> recording = Bastor().Open(Write(d));
  ASSERT_TRUE(recording);
  ComPtr<IChannelGroups> groups;
  recording->get_ChannelGroups(&groups);
  ComPtr<IChannelGroup> group;
  groups->get_Item(2, &group);
  ComPtr<IHNorms> hnorms;
  group->get_HNorms(&hnorms);
  ComPtr<IHNorm> hnorm;
  hnorms->get_Item(3, &hnorm);
  LONG length = 0;
  hnorm->get_Length(&length);
  EXPECT_EQ(-3, length);
  // The lowest length reads as it is; times from it are computed without
  // overflow.
  hnorm = nullptr;
  hnorms->get_Item(4, &hnorm);
  ASSERT_TRUE(hnorm);
  double duration = 0, end = 0;
  EXPECT_EQ(S_OK, hnorm->get_Duration(&duration));
  EXPECT_EQ(S_OK, group->get_EndTime(&end));
  EXPECT_LT(duration, 0.0);

  // Not a regular file, no path, no file: no recording, at once.
  const std::string fifo = dir_.path() + "/pipe.raw";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(Bastor().Open(fifo));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_EQ(nullptr, Bastor().Create(nullptr));
  EXPECT_FALSE(Bastor().Open(dir_.path() + "/none.raw"));
  EXPECT_FALSE(Bastor().Open(dir_.path()));
}

TEST_F(ForeignReaderTest, PathsAreUtf8) {
  // The ANSI code page is UTF-8 here: three bytes for most of these characters.
  const std::vector<uint8_t> bytes = sorv::testing::BuildForeignFile(TypicalForeign(sorv::testing::kBastorMagic, 10));
  ComPtr<IRecording> recording = Bastor().Open(Write(bytes, "\xE6\xB8\xAC\xE9\x87\x8F run.raw"));
  EXPECT_TRUE(recording);
}

TEST_F(ForeignReaderTest, TheCommittedFuzzSeedsAreWhatTheBuilderWritesAndTheyOpen) {
  const std::string folder = std::string(SORV_SOURCE_DIR) + "/fuzz/seeds/foreign_load/";
  for (const auto& [name, bytes] : sorv::testing::ForeignFuzzSeeds()) {
    EXPECT_EQ(bytes, sorv::testing::FileBytes(folder + name)) << name;
    EXPECT_TRUE(Bastor().Open(Write(bytes))) << name;
  }
}

TEST_F(ForeignReaderTest, AnyObjectHoldsTheWholeModel) {
  const int32_t live = Bastor().Count(legacy::kForeignCountLiveRecordings);
  ComPtr<IRecording> recording = Bastor().Open(Write(TypicalForeign()));
  ASSERT_TRUE(recording);
  EXPECT_EQ(live + 1, Bastor().Count(legacy::kForeignCountLiveRecordings));
  ComPtr<IChannelGroups> groups;
  recording->get_ChannelGroups(&groups);
  recording.Release();
  ComPtr<IChannelGroup> group;
  groups->get_Item(1, &group);
  groups.Release();
  ComPtr<IRecording> again;
  ASSERT_EQ(S_OK, group->get_Recording(&again));
  Bastor().ClearLog();
  EXPECT_EQ(S_OK, again->Remove());
  EXPECT_EQ(1, Bastor().Count(legacy::kForeignCountRemoveCalls));
  again.Release();
  group.Release();
  EXPECT_EQ(live, Bastor().Count(legacy::kForeignCountLiveRecordings));
}

}  // namespace
