// Voice and video marks of SZRF recordings in tests: the mark collections of
// a recording, sample vectors to append and the samples a mark gives, the
// ".VoiceVideo" streams of a file on disk, and a file with marks written by
// the fixture builder. Tests of loading, changing and saving marks share
// them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "RecordingInterface.h"
#include "StructuredStorage.h"
#include "platform/atl.h"
#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/utf.h"
#include "testing/szrf_builder.h"
#include "testing/zss_fixture.h"

namespace sorv::testing {

// The recording's collection of that kind as interface iid; null when none.
template <class Collection>
ATL::ComPtr<Collection> MarkCollection(IRecording* recording, TimeMarkType type, REFIID iid) {
  ATL::ComPtr<IMarkerCollections> collections;
  ATL::ComPtr<ITimeMarks> marks;
  ATL::ComPtr<Collection> result;
  if (recording &&
      SUCCEEDED(recording->QueryInterface(IID_IMarkerCollections, reinterpret_cast<void**>(&collections))) &&
      SUCCEEDED(collections->GetCollection(type, &marks)) && marks)
    marks->QueryInterface(iid, reinterpret_cast<void**>(&result));
  return result;
}
inline ATL::ComPtr<IVoiceMarks> VoiceMarksOf(IRecording* recording) {
  return MarkCollection<IVoiceMarks>(recording, TimeMarkType_VoiceMark, IID_IVoiceMarks);
}
inline ATL::ComPtr<ITimeMarks> VideoMarksOf(IRecording* recording) {
  return MarkCollection<ITimeMarks>(recording, TimeMarkType_VideoMark, IID_ITimeMarks);
}
// Mark number (1-based) of a collection as Interface; null when none.
template <class Interface>
ATL::ComPtr<Interface> MarkAt(ITimeMarks* marks, LONG number, REFIID iid) {
  ATL::ComPtr<ITimeMark> mark;
  ATL::ComPtr<Interface> result;
  if (marks && SUCCEEDED(marks->get_Item(number, &mark)) && mark)
    mark->QueryInterface(iid, reinterpret_cast<void**>(&result));
  return result;
}
inline ATL::ComPtr<IVoiceMark> VoiceAt(IVoiceMarks* marks, LONG number) {
  return MarkAt<IVoiceMark>(marks, number, IID_IVoiceMark);
}
inline ATL::ComPtr<IVideoMark> VideoAt(ITimeMarks* marks, LONG number) {
  return MarkAt<IVideoMark>(marks, number, IID_IVideoMark);
}
inline LONG MarkCount(ITimeMarks* marks) {
  LONG count = 0;
  if (marks) marks->get_Count(&count);
  return count;
}

// A VT_ARRAY | VT_I2 vector of the values.
inline ATL::Variant Int16Vector(const std::vector<int16_t>& values) {
  ATL::Variant v;
  v.vt = VT_ARRAY | VT_I2;
  v.parray = SafeArrayCreateVector(VT_I2, 0, static_cast<ULONG>(values.size()));
  void* data = nullptr;
  if (v.parray && SUCCEEDED(SafeArrayAccessData(v.parray, &data))) {
    std::copy(values.begin(), values.end(), static_cast<int16_t*>(data));
    SafeArrayUnaccessData(v.parray);
  }
  return v;
}

// The values GetData gives (empty for VT_EMPTY); *hr its result.
inline std::vector<int> VoiceSamples(IVoiceMark* mark, LONG first, LONG count, HRESULT* hr = nullptr) {
  ATL::Variant v;
  const HRESULT result = mark->GetData(first, count, &v);
  if (hr) *hr = result;
  std::vector<int> out;
  if (v.vt == VT_EMPTY) return out;
  EXPECT_TRUE(v.vt == (VT_ARRAY | VT_I2) || v.vt == (VT_ARRAY | VT_I1));
  LONG upper = -1;
  SafeArrayGetUBound(v.parray, 1, &upper);
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(v.parray, &data))) return out;
  for (LONG i = 0; i <= upper; ++i)
    out.push_back(v.vt == (VT_ARRAY | VT_I2) ? static_cast<int16_t*>(data)[i] : static_cast<int8_t*>(data)[i]);
  SafeArrayUnaccessData(v.parray);
  return out;
}

// The root storage of a container file (null when it cannot be opened).
inline ATL::ComPtr<IZSSStorage> OpenContainer(const std::string& path, zssFlags flags = zssFlags_OpenStorageReadOnly) {
  ATL::ComPtr<IZSSFiles> files;
  ATL::ComPtr<IZSSStorage> root;
  if (SUCCEEDED(CoCreateInstance(CLSID_ZSSFiles, nullptr, CLSCTX_INPROC_SERVER, IID_IZSSFiles,
                                 reinterpret_cast<void**>(&files))))
    files->OpenStorage(ATL::Bstr(platform::ToUtf16(path).c_str()), flags, &root);
  return root;
}

// The bytes of the stream name in ".VoiceVideo" of the file; nothing when
// the stream is not there.
inline std::optional<std::vector<UCHAR>> VoiceVideoStream(const std::string& path, const char16_t* name) {
  ATL::ComPtr<IZSSStorage> root = OpenContainer(path), storage;
  ATL::ComPtr<IZSSStream> stream;
  if (!root || FAILED(root->OpenStorage(ATL::Bstr(u".VoiceVideo"), zssFlags_OpenStorageReadOnly, &storage)) ||
      FAILED(storage->OpenStream(ATL::Bstr(name), zssFlags_OpenStreamReadOnly, &stream)) || !stream)
    return std::nullopt;
  return ReadAll(stream);
}

// The tree of recording with ".VoiceVideo" holding the description and
// streams (stream identifier "VOIC").
inline SzrfTree TreeWithMarks(const SzrfRecording& recording, const std::u16string& description,
                              const std::vector<std::pair<std::string, std::vector<uint8_t>>>& streams) {
  SzrfTree tree = BuildSzrfTree(recording);
  tree.SetStream(".VoiceVideo/.VoiceVideo", Utf16Text(description));
  for (const auto& [stream, bytes] : streams) tree.SetStream(".VoiceVideo/" + stream, bytes, 0x43494F56);
  return tree;
}

}  // namespace sorv::testing
