// The wrapped recording: its initialisation from the legacy recording, the
// one build of its marks and recorders, and its voice marks.
#include "szrfloader/adapters/wrapper_recording.h"

#include <cstdio>

#include "build_result.h"
#include "display_layout.h"
#include "legacy_walk.h"
#include "model/groups.h"
#include "platform/utf.h"
#include "runtime/error_reporting.h"

namespace sorv::adapters {

using ATL::Bstr;
using ATL::ComPtr;

namespace {

bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

}  // namespace

// Builds the full path from the three parts of the legacy recording, adding a separator and a dot
// just where they are missing. Example: location "C:\rec", title "run1" and extension "szr" give
// "C:\rec\run1.szr".
std::u16string JoinRecordingPath(std::u16string_view location, std::u16string_view title,
                                 std::u16string_view extension) {
  std::u16string path(location);
  // The separator follows the location's own style: a backslash only when the location holds
  // backslashes and no forward slash. A mixed location, or one with neither, gets a forward slash.
  const char16_t separator = path.find(u'/') == std::u16string::npos && path.find(u'\\') != std::u16string::npos
                                 ? u'\\'
                                 : u'/';
  while (!title.empty() && IsSeparator(title.front())) title.remove_prefix(1);
  // An empty location gets no separator, so the title stays a relative name instead of turning
  // into a path at the root.
  if (!path.empty() && !IsSeparator(path.back())) path += separator;
  path += title;
  if (!extension.empty()) {
    // "szr" and ".szr" both end up as one dot and the extension.
    if (extension.front() != u'.') path += u'.';
    path += extension;
  }
  return path;
}

// ---- Voice marks ----------------------------------------------------------------------

HRESULT CZrfVoicemark::Init(legacy::IVoiceMark* mark) {
  if (mark == nullptr) return E_POINTER;
  mark_ = mark;
  const double time = NumberOf<double>(mark, &legacy::IVoiceMark::get_Time);
  const LONG channels = NumberOf<LONG>(mark, &legacy::IVoiceMark::get_Channels);
  const LONG rate = NumberOf<LONG>(mark, &legacy::IVoiceMark::get_SamplesPerSec);
  const LONG bits = NumberOf<LONG>(mark, &legacy::IVoiceMark::get_BitsPerSample);
  const LONG length = NumberOf<LONG>(mark, &legacy::IVoiceMark::get_Length);
  SetTimeAndType(time, TimeMarkType_VoiceMark);
  SetVoiceInfo(length, channels, rate, bits);
  return S_OK;
}

// The samples are not copied at Init; each call asks the legacy mark for them. Result is set to
// empty first, so a caller can clear it even when the mark is missing.
STDMETHODIMP CZrfVoicemark::GetData(LONG FirstSample, LONG Count, VARIANT* Result) {
  if (Result) VariantInit(Result);
  if (!mark_) return E_POINTER;
  return mark_->GetData(FirstSample, Count, Result);
}

// ---- Recording ------------------------------------------------------------------------

IRecordingRecording::~IRecordingRecording() {
  // Members are destroyed after this body, so legacy_ must already be empty here. FinalRelease
  // sees to that; a release of the legacy object after its library was unloaded would call code
  // that is no longer mapped.
  if (library_) FreeLibrary(library_);
}

void IRecordingRecording::FinalRelease() {
  DataRecordingBase::FinalRelease();
  ObjectLock lock(this);
  legacy_ = nullptr;
}

// Hands out a counted reference taken under the lock, so the caller can go on using the recording
// after the lock is gone. It is null before Init and after FinalRelease, and callers have to check
// for that.
ComPtr<legacy::IRecording> IRecordingRecording::Legacy() {
  ObjectLock lock(this);
  return legacy_;
}

HRESULT IRecordingRecording::Init(legacy::IRecording* recording, HMODULE library) {
  // Refused before the library is stored, so in this case the library reference stays with the
  // caller.
  if (recording == nullptr) return E_POINTER;
  return ATL::ComGuard([&]() -> HRESULT {
    {
      ObjectLock lock(this);
      if (library_ && library_ != library) FreeLibrary(library_);
      library_ = library;
      legacy_ = recording;
    }
    // The lock covered only the two fields. These calls into the legacy recording run without it.
    const std::u16string title = TextOf(recording, &legacy::IRecording::get_Title);
    const std::u16string location = TextOf(recording, &legacy::IRecording::get_Location);
    const std::u16string extension = TextOf(recording, &legacy::IRecording::get_Extension);
    const SHORT year = NumberOf<SHORT>(recording, &legacy::IRecording::get_UTCYear);
    const SHORT day = NumberOf<SHORT>(recording, &legacy::IRecording::get_UTCYearDay);
    const double seconds = NumberOf<double>(recording, &legacy::IRecording::get_UTCTimeOfDay);
    SetUTCTime(year, day, seconds);
    const std::u16string path = JoinRecordingPath(location, title, extension);
    const std::u16string comment = TextOf(recording, &legacy::IRecording::get_Comment);
    HRESULT hr = SetFileInfo(path.c_str(), comment.c_str(), title.c_str());
    if (SUCCEEDED(hr)) hr = AddStringValue(u"Comment", comment.c_str(), nullptr);
    // Drops the error object that a legacy read above may have left on this thread, so that it is
    // not taken for an error of this call.
    SetErrorInfo(0, nullptr);
    return FAILED(hr) ? E_OUTOFMEMORY : S_OK;
  });
}

// The build has no return value to report through, so its failure is parked in pendingFailure_,
// from where get_Recorders passes it to the caller. A successful build leaves the field as it was.
void IRecordingRecording::BuildRecorders() {
  const HRESULT hr = ATL::ComGuard([&] { return BuildModel(); });
  if (FAILED(hr)) pendingFailure_ = hr;  // under the object lock (the framework's build)
}

// Fills the model in a fixed order and stops at the first failure. What was added up to then is
// not taken back, so readers of the collections can meet a partly built model.
HRESULT IRecordingRecording::BuildModel() {
  ComPtr<legacy::IRecording> recording = Legacy();
  if (!recording) return E_POINTER;
  Bstr titleText;
  get_Title(&titleText);
  // Borrowed from titleText, which must therefore outlive both event marks below.
  const OLECHAR* title = titleText.m_str ? titleText.m_str : u"";

  // Bookmarks.
  ComPtr<legacy::IBookmarks> bookmarks;
  HRESULT hr = LegacyCollection(recording.Get(), legacy::zelRecColBookmarks, bookmarks);
  if (FAILED(hr)) return hr;
  // A collection that comes back null without a failure counts as empty. The voice marks and
  // markers below are treated the same way.
  if (bookmarks) {
    hr = ForEachElement<legacy::IBookmark>(bookmarks.Get(), [&](legacy::IBookmark* mark) {
      const double time = NumberOf<double>(mark, &legacy::IBookmark::get_Time);
      const std::u16string name = TextOf(mark, &legacy::IBookmark::get_Name);
      return AddBookMark(time, name.c_str());
    });
    if (FAILED(hr)) return hr;
  }

  // Start and end marks: a start after 0 is shown at 0.
  double start = NumberOf<double>(recording.Get(), &legacy::IRecording::get_StartTime);
  // A start of 2.5 becomes 0 while -1.5 stays as it is. The end time is passed on unchanged.
  if (start > 0) start = 0;
  hr = AddEventMark(start, EventMark_RecordingStart, title);
  if (FAILED(hr)) return hr;
  hr = AddEventMark(NumberOf<double>(recording.Get(), &legacy::IRecording::get_EndTime), EventMark_RecordingEnd, title);
  if (FAILED(hr)) return hr;

  // Voice marks.
  ComPtr<legacy::IVoiceMarks> voices;
  hr = LegacyCollection(recording.Get(), legacy::zelRecColVoicemarks, voices);
  if (FAILED(hr)) return hr;
  if (voices) {
    model::DataVoiceMarksBase* marks = GetVoiceMarks();
    hr = ForEachElement<legacy::IVoiceMark>(voices.Get(), [&](legacy::IVoiceMark* legacyMark) -> HRESULT {
      if (marks == nullptr) return S_OK;
      auto* mark = CZrfVoicemarkObject::Create(marks);
      if (mark == nullptr) return E_OUTOFMEMORY;
      HRESULT made = mark->Init(legacyMark);
      // Only a mark whose Init succeeded is added, so the collection gets no half-filled one. The
      // release below gives up the reference held here on success and failure alike.
      if (SUCCEEDED(made) && !AddVoiceMark(mark)) made = E_OUTOFMEMORY;
      mark->InternalRelease();
      return made;
    });
    if (FAILED(hr)) return hr;
  }

  // Markers.
  ComPtr<legacy::IMarkers> markers;
  hr = LegacyCollection(recording.Get(), legacy::zelRecColMarkers, markers);
  if (FAILED(hr)) return hr;
  if (markers) {
    hr = ForEachElement<legacy::IMarker>(markers.Get(), [&](legacy::IMarker* marker) {
      return AddMarker(NumberOf<double>(marker, &legacy::IMarker::get_Time));
    });
    if (FAILED(hr)) return hr;
  }

  // The group and a recorder per legacy channel group.
  model::DataGroupBase* group = GetOrAddGroup(u"Group1");
  if (group == nullptr) return E_OUTOFMEMORY;
  model::DataRecordersBase* recorders = GetOrCreateRecorders();
  if (recorders == nullptr) return E_OUTOFMEMORY;
  ComPtr<legacy::IChannelGroups> groups;
  hr = recording->get_ChannelGroups(&groups);
  if (FAILED(hr)) return hr;
  // Unlike the collections above, the channel groups are required: without them the build fails. A
  // count of 0 is fine and gives no recorders.
  if (!groups) return E_POINTER;
  const LONG count = NumberOf<LONG>(groups.Get(), &legacy::IChannelGroups::get_Count);
  // Legacy items are numbered from 1, so a count of 3 reads items 1, 2 and 3.
  for (LONG i = 1; i <= count; ++i) {
    ComPtr<legacy::IChannelGroup> channelGroup;
    hr = groups->get_Item(i, &channelGroup);
    if (FAILED(hr)) return hr;
    if (!channelGroup) return E_POINTER;
    auto* recorder = IRecordingRecorderObject::Create(recorders);
    if (recorder == nullptr) return E_OUTOFMEMORY;
    hr = recorder->CreateTimeMarksSourceName();
    if (SUCCEEDED(hr)) hr = recorder->Init(channelGroup.Get(), group);
    if (SUCCEEDED(hr) && !recorders->Add(recorder)) hr = E_OUTOFMEMORY;
    // Released before the result is checked, so the early return below does not leak the recorder.
    recorder->InternalRelease();
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

STDMETHODIMP IRecordingRecording::get_Recorders(IDataRecorders** pVal) {
  // The object lock over the framework's build and the look at its result:
  // the failure goes to the call that ran the build.
  ObjectLock lock(this);
  return AnswerAfterBuild(*this, DataRecordingBase::get_Recorders(pVal), pendingFailure_, pVal);
}

STDMETHODIMP IRecordingRecording::DeleteOnRelease() {
  ComPtr<legacy::IRecording> recording = Legacy();
  return recording ? recording->Remove() : S_OK;
}

// S_OK with a null text means that there is no layout. Only a null pointer argument or a failed
// allocation of the text is reported as an error.
HRESULT IRecordingRecording::GetPreferredDisplayLayoutText(BSTR* text) {
  if (text == nullptr) return E_POINTER;
  *text = nullptr;
  ComPtr<legacy::IRecording> recording = Legacy();
  if (!recording) return S_OK;
  // Traces name the channels as this model does (the second Temp is Temp_1).
  const szrf::WrappedChannelName wrappedName = [this](legacy::IChannelInfo* channel, LONG bit) {
    std::u16string name;
    ComPtr<legacy::IChannelGroup> group;
    LONG groupIndex = 0, index = 0;
    // A channel is identified by its group's index and its own index. If either cannot be read,
    // the name stays empty.
    if (channel && SUCCEEDED(channel->get_ChannelGroup(&group)) && group && SUCCEEDED(group->get_Index(&groupIndex)) &&
        SUCCEEDED(channel->get_Index(&index)))
      WrappedChannelName(groupIndex, index, bit, &name);
    return name;
  };
  std::u16string layout;
  const HRESULT hr = szrf::WriteDisplayLayout(recording.Get(), wrappedName, &layout);
  SetErrorInfo(0, nullptr);  // a recording without pages has no layout: no failure
  if (FAILED(hr) || layout.empty()) return S_OK;
  *text = SysAllocStringLen(layout.data(), UINT(layout.size()));
  return *text ? S_OK : E_OUTOFMEMORY;
}

bool IRecordingRecording::WrappedChannelName(LONG group, LONG index, LONG bit, std::u16string* name) {
  ComPtr<IDataRecorders> built;
  // Called to make sure the recorders are built. The result is not looked at, since a partly built
  // collection can still be searched.
  get_Recorders(&built);
  model::DataRecordersBase* recorders = GetRecorderCollection();
  if (recorders == nullptr) return false;
  for (long i = 1; i <= recorders->GetCount(); ++i) {
    auto* recorder = dynamic_cast<IRecordingRecorder*>(recorders->GetRecorder(i));
    if (recorder == nullptr) continue;
    // Matches on the legacy group's own index, not on the position in the collection. The first
    // recorder that matches gives the final answer.
    if (NumberOf<LONG>(recorder->ChannelGroup(), &legacy::IChannelGroup::get_Index) != group) continue;
    return recorder->WrappedChannelName(index, bit, name);
  }
  return false;
}

// Takes over the library reference on every path, including the refusals, so the caller must not
// free it after this call.
HRESULT CreateWrappedRecording(legacy::IRecording* recording, HMODULE library, ::IRecording** result) {
  // The library reference is the new recording's from Init on; before that
  // a failure gives it back here.
  const auto refuse = [library](HRESULT hr) {
    if (library) FreeLibrary(library);
    return hr;
  };
  if (result == nullptr) return refuse(E_POINTER);
  *result = nullptr;
  if (recording == nullptr) return refuse(E_POINTER);
  IRecordingRecordingObject* object = nullptr;
  if (FAILED(IRecordingRecordingObject::CreateInstance(&object)) || object == nullptr) return refuse(E_OUTOFMEMORY);
  ComPtr<IRecordingRecordingObject> made(object);
  const HRESULT hr = made->Init(recording, library);
  // Returned without refuse: Init has stored the library by now and the object's destructor frees
  // it. Freeing it here as well would give up the reference twice.
  if (FAILED(hr)) return hr;
  // The caller's reference comes from this query. If it fails, letting go of made destroys the
  // object and with it the library reference.
  return made->QueryInterface(IID_IRecording, reinterpret_cast<void**>(result));
}

}  // namespace sorv::adapters
