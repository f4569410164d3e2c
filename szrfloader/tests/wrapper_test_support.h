// Tests of the recording wrapper as a client meets it: the legacy library
// registered by regsvr, ZRF files written by the fixture builder and opened
// by its ZrfLoader (created by ProgID), and the legacy recording wrapped.
// Helpers read the wrapped model and compute what the written samples give.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "RecordingInterface.h"
#include "RecordingLoaders.h"
#include "model/ref_counted.h"
#include "platform/atl.h"
#include "platform/com.h"
#include "platform/utf.h"
#include "szrfloader/adapters/wrapper_reader.h"
#include "szrfloader/adapters/wrapper_recording.h"
#include "testing/child_process.h"
#include "testing/regsvr.h"
#include "testing/error_info.h"
#include "testing/temp_dir.h"
#include "testing/temp_registry.h"
#include "testing/zrf_builder.h"

namespace sorv::adapters::wrapper_test {

using ATL::Bstr;
using ATL::ComPtr;
using ATL::Variant;
using sorv::testing::ZrfDescription;
using sorv::testing::ZrfGroupDescription;

// The legacy library and what it loads, and the loader library (the
// wrapper class), registered while the suite runs.
class LegacyLibrary {
 public:
  // The members exist before this body runs, so the diagnostics folder has its path and the
  // temporary registry is in place before the first library is registered.
  LegacyLibrary() {
    setenv("SORV_DIAGNOSTICS_DIR", diagnostics_.path().c_str(), 1);
    for (const char* library : {"sorvRecordingInterface.olb", "libsorvLegacyRecording.so",
                                "libsorvStructuredStorage.so", "libsorvHostMessages.so",
                                "libsorvSZRFLoader.so"}) {
      const auto result = sorv::testing::RunRegsvr({"/s", sorv::testing::BinFolder() + "/" + library});
      // A failed registration doesn't end the loop. Its output is added to log_, so one run shows
      // each library that failed, and an empty log_ means that all of them exited with 0.
      if (result.exitCode != 0) log_ += std::string(library) + ": " + result.out + result.err + "\n";
    }
  }
  // This body runs before the members are destroyed, so the variable is gone before the folder it
  // names.
  ~LegacyLibrary() { unsetenv("SORV_DIAGNOSTICS_DIR"); }
  const std::string& log() const { return log_; }

 private:
  sorv::testing::TempDir diagnostics_;
  sorv::testing::TempRegistry registry_;
  std::string log_;
};

// One group with a single block of interleaved frames: the value of channel c in frame f is at
// index f * channels + c. With two channels, frame 1 holds 13 and 14 at indexes 2 and 3.
inline ZrfGroupDescription OneGroup(std::vector<sorv::testing::ZrfChannelDescription> channels, int32_t frames,
                             double start = 0.0) {
  ZrfGroupDescription group;
  group.channels = std::move(channels);
  // One norm set covers all frames: it begins at start, with samples 1 ms apart.
  group.hnorms = {{start, 0.001, frames}};
  std::vector<int16_t> values;
  // The remainder keeps values within 0 to 899. As 13 and 900 share no factor, a channel repeats
  // only after 900 frames, so a sample read from the wrong frame nearby shows up as a wrong value.
  for (int32_t f = 0; f < frames; ++f)
    for (size_t c = 0; c < group.channels.size(); ++c) values.push_back(static_cast<int16_t>((f * 13 + c) % 900));
  group.frames.push_back(values);
  return group;
}

// The number stays 0 here; Numbered gives the final one once the groups are put together.
inline sorv::testing::ZrfChannelDescription Analog(const std::u16string& name, std::u16string units = u"V") {
  sorv::testing::ZrfChannelDescription channel;
  channel.number = 0;
  channel.name = name;
  channel.units = std::move(units);
  channel.vnorms = {{0.0, 1.5, 0.25}};
  return channel;
}

// Numbers the channels of every group 1, 2, ... (their streams' names).
inline ZrfDescription Numbered(ZrfDescription r) {
  // The count runs on across groups: groups of two and one channels get 1, 2 and 3, while the
  // groups themselves are 1 and 2. The description is taken by value, so the caller's own stays
  // unnumbered.
  int32_t number = 1;
  for (size_t g = 0; g < r.groups.size(); ++g) {
    r.groups[g].number = static_cast<int32_t>(g) + 1;
    for (auto& channel : r.groups[g].channels) channel.number = number++;
  }
  return r;
}

// A null m_str stands for an empty text and can't be given to the string's constructor, hence the
// test.
inline std::u16string Text(const Bstr& text) { return text.m_str ? std::u16string(text.m_str) : std::u16string(); }

template <class C>
inline LONG Count(C* collection) {
  // Stays -1 for a null collection, so that a test can tell it from an empty one. Loops from 1 to
  // the count then don't run at all.
  LONG count = -1;
  if (collection) collection->get_Count(&count);
  return count;
}

// One entry for each index, with an empty name where the item or its name can't be had, so
// positions in the result still match the collection's 1-based indexes less one. A null collection
// gives an empty list.
inline std::vector<std::u16string> ChannelNames(IDataChannels* channels) {
  std::vector<std::u16string> names;
  for (LONG i = 1; i <= Count(channels); ++i) {
    ComPtr<IDataChannel> channel;
    channels->get_Item(Variant(static_cast<int>(i)), &channel);
    Bstr name;
    if (channel) channel->get_Name(&name);
    names.push_back(Text(name));
  }
  return names;
}

// Passes a string to the same get_Item that ChannelNames calls with a number. The HRESULT is
// dropped: a null result is how the caller learns that nothing was found.
inline ComPtr<IDataChannel> ChannelNamed(IDataChannels* channels, const char16_t* name) {
  ComPtr<IDataChannel> channel;
  if (channels) channels->get_Item(Variant(name), &channel);
  return channel;
}

// Pairs (maximum, minimum) per r samples of values from sample first
// (1-based), count pairs, never past last.
inline std::vector<int16_t> ExpectedPairs(const std::vector<int16_t>& values, int64_t first, int64_t count, int64_t r,
                                   int64_t last) {
  // Expects first and r to be at least 1. Blocks end at multiples of r, so only the first and the
  // last can be short: first 3, r 4 and last 10 give the samples 3 to 4, 5 to 8 and 9 to 10.
  std::vector<int16_t> pairs;
  last = std::min<int64_t>(last, static_cast<int64_t>(values.size()));
  for (int64_t k = 0, from = first; k < count && from <= last; ++k) {
    int64_t to = std::min(last, ((from - 1) / r + 1) * r);
    if (k == 0 && (first - 1) % r == 0) to = std::min(last, from + r - 1);
    // Turns the 1-based inclusive range into a half-open one: samples 5 to 8 become the offsets 4
    // up to, not including, 8. It is never empty, as from is at most last.
    const auto begin = values.begin() + (from - 1), end = values.begin() + to;
    pairs.push_back(*std::max_element(begin, end));
    pairs.push_back(*std::min_element(begin, end));
    from = to + 1;
  }
  return pairs;
}

// The elements of an array result of type VT_ARRAY | vt, in memory order.
template <class T>
std::vector<T> ArrayValues(const VARIANT& value, VARTYPE vt) {
  // Another type or a null array gives an empty vector, so a failed call shows up as a mismatch in
  // the test. T must have the size of an element of vt, because the data is only cast.
  if (value.vt != (VT_ARRAY | vt) || value.parray == nullptr) return {};
  ULONG n = 1;
  // The element count is the product of all dimensions: 2 by 50 gives 100.
  for (UINT d = 0; d < value.parray->cDims; ++d) n *= value.parray->rgsabound[d].cElements;
  const T* data = static_cast<const T*>(value.parray->pvData);
  return std::vector<T>(data, data + n);
}
inline std::vector<int16_t> Shorts(const VARIANT& value) { return ArrayValues<int16_t>(value, VT_I2); }
inline std::vector<double> Doubles(const VARIANT& value) { return ArrayValues<double>(value, VT_R8); }

// Legacy channel `channel` of group `group` (both 1-based); null when the
// walk finds none.
inline ComPtr<LegacyRecording::IChannelInfo> LegacyChannel(LegacyRecording::IRecording* recording, LONG group,
                                                           LONG channel) {
  ComPtr<LegacyRecording::IChannelGroups> groups;
  ComPtr<LegacyRecording::IChannelGroup> found;
  ComPtr<LegacyRecording::IChannelInfos> infos;
  ComPtr<LegacyRecording::IChannelInfo> info;
  // Each step needs the pointer of the one before, so the chain stops at the first failure and
  // info stays null.
  if (recording && SUCCEEDED(recording->get_ChannelGroups(&groups)) && groups &&
      SUCCEEDED(groups->get_Item(group, &found)) && found && SUCCEEDED(found->get_ChannelInfos(&infos)) && infos)
    infos->get_Item(channel, &info);
  return info;
}

// A reader of norm set 1 (from 0 s, 1 ms apart) of the legacy channel.
inline model::CRefCountedPtr<model::DataReaderBase> ReaderOf(LegacyRecording::IChannelInfo* info) {
  // Start and spacing repeat what OneGroup writes with its default start; a group with another
  // start needs a reader of its own.
  return model::CRefCountedPtr<model::DataReaderBase>(
      new model::CRefCountedObjectImpl<IRecordingDataReader>(1, 0.0, 0.001, info));
}

template <class Marks>
inline LONG MarkCount(Marks* marks) {
  ComPtr<ITimeMarks> face;
  // Asks for ITimeMarks so that one helper serves different mark interfaces. A null pointer and an
  // object without that interface both give -1.
  if (marks == nullptr || FAILED(marks->QueryInterface(IID_ITimeMarks, reinterpret_cast<void**>(&face)))) return -1;
  return Count(face.Get());
}

class WrapperTest : public ::testing::Test {
 protected:
  // Registered once for the suite, since each library costs a child process; the tests share the
  // result through library_.
  static void SetUpTestSuite() { library_ = new LegacyLibrary(); }
  static void TearDownTestSuite() {
    delete library_;
    library_ = nullptr;
  }
  void SetUp() override {
    // Comparing with an empty text prints the collected output when a registration failed, and the
    // fatal assertion keeps the test body from running.
    ASSERT_EQ("", library_->log());
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    CLSID clsid{};
    ASSERT_EQ(S_OK, CLSIDFromProgID(u"Sorvana.Legacy.ZrfLoader", &clsid));
    ASSERT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, LegacyRecording::IID_IZrfLoader,
                                     reinterpret_cast<void**>(&loader_)));
  }
  void TearDown() override {
    // The loader must be released while COM is still initialized, so this comes before
    // CoUninitialize.
    loader_ = nullptr;
    CoUninitialize();
  }

  ComPtr<LegacyRecording::IRecording> OpenLegacy(const ZrfDescription& description,
                                                 const std::string& name = "run1.zrf") {
    // Two recordings opened in one test need different names, or both descriptions go to the same
    // path.
    const std::string path = dir_.File(name);
    sorv::testing::WriteZrfCompoundFile(description, path);
    ComPtr<LegacyRecording::IRecording> legacy;
    // EXPECT rather than ASSERT, which can't be used in a function that returns a value. After a
    // failure the caller gets a null pointer.
    EXPECT_EQ(S_OK, loader_->OpenRecording(Bstr(platform::ToUtf16(path).c_str()), &legacy));
    return legacy;
  }

  ComPtr<IRecording> Wrap(const ZrfDescription& description) {
    ComPtr<LegacyRecording::IRecording> legacy = OpenLegacy(description);
    ComPtr<IRecording> recording;
    EXPECT_EQ(S_OK, CreateWrappedRecording(legacy.Get(), nullptr, &recording));
    return recording;
  }

  static ComPtr<IDataRecorder> RecorderAt(IRecording* recording, LONG i) {
    ComPtr<IDataRecorders> recorders;
    ComPtr<IDataRecorder> recorder;
    if (recording && SUCCEEDED(recording->get_Recorders(&recorders)) && recorders)
      recorders->get_Item(Variant(static_cast<int>(i)), &recorder);
    return recorder;
  }

  static ComPtr<IDataChannels> ChannelsOf(IDataRecorder* recorder) {
    ComPtr<IDataChannels> channels;
    if (recorder) {
      EXPECT_EQ(S_OK, recorder->get_Channels(&channels));
    }
    return channels;
  }

  // The first segment of the channel's source of a type over [start, end].
  static ComPtr<IDataSegment> FirstSegment(IDataChannel* channel, DataSourceSelect type, double start, double end) {
    ComPtr<IDataSrc> source;
    ComPtr<IDataSegment> segment;
    // Null at any step ends in a null segment, which the test has to check before use.
    if (!channel || FAILED(channel->get_DataSource(type, &source)) || !source) return segment;
    Variant data;
    source->Data(start, end, &data);
    ComPtr<IDataSegments> segments;
    // The segments come as an object inside the variant; any other content, such as an empty
    // variant after a failed call, leaves segments null.
    if (data.vt == VT_DISPATCH && data.pdispVal)
      data.pdispVal->QueryInterface(IID_IDataSegments, reinterpret_cast<void**>(&segments));
    if (segments) segments->get_Item(1, &segment);
    return segment;
  }

  sorv::testing::TempDir dir_;
  ComPtr<LegacyRecording::IZrfLoader> loader_;
  static inline LegacyLibrary* library_ = nullptr;
};

}  // namespace sorv::adapters::wrapper_test
