// The recording root.
#include "model/recording.h"

#include <string>
#include <string_view>
#include <utility>

#include "model/recording_model.h"
#include "model/xml_helpers.h"
#include "runtime/critical_section_guard.h"
#include "model_helpers.h"

namespace sorv::model {

using runtime::CriticalSectionGuard;

namespace {

// The title made from a path: its file name, at most 259 characters, then
// without its extension.
std::u16string TitleFromPath(std::u16string_view path) {
  // Either slash ends the folder part, so "D:\data/run.1.dat" gives the name "run.1.dat". With no
  // separator the whole path is the name, and a path that ends in a separator gives an empty
  // title.
  const size_t separator = path.find_last_of(u"/\\");
  std::u16string_view name = separator == std::u16string_view::npos ? path : path.substr(separator + 1);
  if (name.size() > 259) name = name.substr(0, 259);
  std::u16string title(name);
  if (!title.empty()) {
    // Only the last dot counts: "run.1.dat" becomes "run.1", and ".dat" becomes an empty title.
    // The name was already cut to 259 characters, so for a longer name this is the last dot within
    // that cut.
    const size_t dot = title.rfind(u'.');
    if (dot != std::u16string::npos) title.resize(dot);
  }
  return title;
}

}  // namespace

// The start time holds the unset value until SetUTCTime is called. The lock is made here because
// every accessor of the fields takes it.
DataRecordingBase::DataRecordingBase() : utcSeconds_(UnsetDouble()) { InitializeCriticalSection(&fieldsLock_); }

DataRecordingBase::~DataRecordingBase() {
  // Must come before DeleteCriticalSection, because ReleaseAll takes fieldsLock_.
  ReleaseAll();
  SysFreeString(fileName_);
  SysFreeString(comment_);
  SysFreeString(title_);
  DeleteCriticalSection(&fieldsLock_);
}

// ---- Collections ------------------------------------------------------------

DataRecordersBase* DataRecordingBase::GetRecorderCollection() {
  // The lock covers only the read of the pointer. No reference is added for the caller, here or in
  // the getters below, and none of them builds anything: null means the collection has not been
  // made yet or was taken by ReleaseAll.
  CriticalSectionGuard guard(fieldsLock_);
  return recorders_;
}
DataGroupsBase* DataRecordingBase::GetGroupCollection() {
  CriticalSectionGuard guard(fieldsLock_);
  return groups_;
}
DataValuesBase* DataRecordingBase::GetValueCollection() {
  CriticalSectionGuard guard(fieldsLock_);
  return values_;
}
DataBookMarksBase* DataRecordingBase::GetBookMarks() {
  CriticalSectionGuard guard(fieldsLock_);
  return bookMarks_;
}
DataTriggersBase* DataRecordingBase::GetTriggers() {
  CriticalSectionGuard guard(fieldsLock_);
  return triggers_;
}
DataEventMarksBase* DataRecordingBase::GetEventMarks() {
  CriticalSectionGuard guard(fieldsLock_);
  return eventMarks_;
}
DataVoiceMarksBase* DataRecordingBase::GetVoiceMarks() {
  CriticalSectionGuard guard(fieldsLock_);
  return voiceMarks_;
}
DataMarkersBase* DataRecordingBase::GetMarkers() {
  CriticalSectionGuard guard(fieldsLock_);
  return markers_;
}
DataVideoMarksBase* DataRecordingBase::GetVideoMarks() {
  CriticalSectionGuard guard(fieldsLock_);
  return videoMarks_;
}

DataRecordersBase* DataRecordingBase::GetOrCreateRecorders() {
  CriticalSectionGuard guard(fieldsLock_);
  // Test and creation happen under one taking of the lock, so two threads cannot each make a
  // collection and lose one. If Create gives null the field stays null, and a later call tries
  // again.
  if (recorders_ == nullptr) recorders_ = ParentChildImpl<DataRecordersBase, DataRecordingBase>::Create(this);
  return recorders_;
}

DataGroupsBase* DataRecordingBase::GetOrCreateGroups() {
  CriticalSectionGuard guard(fieldsLock_);
  if (groups_ == nullptr) groups_ = ParentChildImpl<DataGroupsBase, DataRecordingBase>::Create(this);
  return groups_;
}

DataValuesBase* DataRecordingBase::GetOrCreateValues() {
  CriticalSectionGuard guard(fieldsLock_);
  if (values_ == nullptr) values_ = ParentChildImpl<DataValuesBase, DataRecordingBase>::Create(this);
  return values_;
}

HRESULT DataRecordingBase::CreateTimeMarkCollections() {
  // The tag is always a null pointer and is never read; only its type matters, as it names the
  // class to create. A field that is already filled is left alone, so a repeated call keeps the
  // existing marks.
  auto make = [this](auto*& field, auto* tag) {
    using Collection = std::remove_pointer_t<decltype(tag)>;
    if (field == nullptr) field = ParentChildImpl<Collection, DataRecordingBase>::Create(this);
  };
  CriticalSectionGuard guard(fieldsLock_);
  make(bookMarks_, static_cast<DataBookMarksBase*>(nullptr));
  make(eventMarks_, static_cast<DataEventMarksBase*>(nullptr));
  make(voiceMarks_, static_cast<DataVoiceMarksBase*>(nullptr));
  make(markers_, static_cast<DataMarkersBase*>(nullptr));
  make(triggers_, static_cast<DataTriggersBase*>(nullptr));
  make(videoMarks_, static_cast<DataVideoMarksBase*>(nullptr));
  return S_OK;
}

void DataRecordingBase::ReleaseAll() {
  // Every field taken under one taking of the lock, then let go in order
  // outside it. What a release makes anew meanwhile waits for the next call
  // (the destructor makes one).
  DataChannelsBase* list;
  DataGroupsBase* groups;
  DataRecordersBase* recorders;
  DataTimeMarksBase* marks[6];
  DataValuesBase* values;
  {
    CriticalSectionGuard guard(fieldsLock_);
    // Each exchange moves the field's reference into a local and leaves null behind, so a second
    // call finds nothing to release twice and the getters report no collection from here on.
    list = std::exchange(channelList_, nullptr);
    groups = std::exchange(groups_, nullptr);
    recorders = std::exchange(recorders_, nullptr);
    marks[0] = std::exchange(bookMarks_, nullptr);
    marks[1] = std::exchange(eventMarks_, nullptr);
    marks[2] = std::exchange(markers_, nullptr);
    marks[3] = std::exchange(voiceMarks_, nullptr);
    marks[4] = std::exchange(triggers_, nullptr);
    marks[5] = std::exchange(videoMarks_, nullptr);
    values = std::exchange(values_, nullptr);
  }
  if (list) {
    // Interface pointers to a collection may have been handed out, so the release below need not
    // be its end. It is therefore emptied explicitly first, as are the other collections that
    // follow.
    list->RemoveAllChannels();
    InternalReleaseOf(list);
  }
  if (groups) {
    groups->RemoveAll();
    InternalReleaseOf(groups);
  }
  if (recorders) {
    recorders->RemoveAll();
    InternalReleaseOf(recorders);
  }
  for (DataTimeMarksBase* collection : marks) {
    if (collection == nullptr) continue;
    collection->RemoveAllMarks();
    InternalReleaseOf(collection);
  }
  if (values) {
    values->RemoveAll();
    InternalReleaseOf(values);
  }
}

// ---- Lazy builds ------------------------------------------------------------

void DataRecordingBase::EnsureRecordersBuilt() {
  // get_Channels and get_Groups arrive here with the object lock already held, so it has to be a
  // lock that the same thread can take again.
  ObjectLock lock(this);
  if (recordersBuilt_) return;
  // Set before the build, so that a call that comes back here from inside BuildRecorders returns
  // at once instead of starting a second build. Other threads wait on the object lock until the
  // build is over.
  recordersBuilt_ = true;
  BuildRecorders();
}

void DataRecordingBase::EnsureValuesBuilt() {
  ObjectLock lock(this);
  if (valuesBuilt_) return;
  // Set first for the same reason as recordersBuilt_: BuildValues may ask for the values itself.
  valuesBuilt_ = true;
  BuildValues();
}

// ---- IRecording -------------------------------------------------------------

STDMETHODIMP DataRecordingBase::get_Title(BSTR* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = nullptr;
  // Held during the copy, so SetFileInfo cannot replace the title while it is being read.
  CriticalSectionGuard guard(fieldsLock_);
  return CopyTextOut(title_, pVal);
}

STDMETHODIMP DataRecordingBase::get_Recorders(IDataRecorders** pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = nullptr;
  return ATL::ComGuard([&] {
    EnsureRecordersBuilt();
    DataRecordersBase* recorders = GetRecorderCollection();
    // A recording without recorders is not an error: the call succeeds and leaves *pVal null, so
    // callers must test the pointer as well as the result.
    return recorders ? recorders->QueryInterface(IID_IDataRecorders, reinterpret_cast<void**>(pVal)) : S_OK;
  });
}

STDMETHODIMP DataRecordingBase::get_Channels(IDataChannels** pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = nullptr;
  return ATL::ComGuard([&]() -> HRESULT {
    // Held for the whole build, so that concurrent first callers end up with the same list.
    // fieldsLock_ is taken only briefly inside it. That order, object lock first and fields lock
    // second, must be kept to avoid a deadlock.
    ObjectLock lock(this);
    if (DataChannelsBase* list = [this] {
          CriticalSectionGuard guard(fieldsLock_);
          return channelList_;
        }())
      return list->QueryInterface(IID_IDataChannels, reinterpret_cast<void**>(pVal));
    // The smart pointer owns the new list until Detach, so leaving early while it is being filled
    // does not leak it.
    CModelPtr<DataChannelsBase> list = CModelPtr<DataChannelsBase>::Adopt(DataRecorderBase::CreateChannels(nullptr));
    if (!list) return ReportError(E_OUTOFMEMORY);
    IDataRecorders* built = nullptr;
    get_Recorders(&built);  // lets the loader build its recorders
    // The call was made only for its side effect of building; the loop below works on the
    // collection itself, so the interface reference is given back at once.
    if (built) built->Release();
    if (DataRecordersBase* recorders = GetRecorderCollection()) {
      const long count = recorders->GetCount();
      // Recorders and channels are counted from 1. Channels are added recorder by recorder: with
      // two in the first and three in the second, the second recorder's channels are added third
      // to fifth.
      for (long i = 1; i <= count; ++i) {
        DataRecorderBase* recorder = recorders->GetRecorder(i);
        DataChannelsBase* channels = recorder ? recorder->GetChannels() : nullptr;
        if (channels == nullptr) continue;
        for (long j = 1; j <= channels->GetCount(); ++j)
          if (DataChannelBase* channel = channels->GetChannel(j)) list->Add(channel);
      }
    }
    // From here channelList_ owns the reference. Later calls return this same list without walking
    // the recorders again, until ReleaseAll takes it.
    DataChannelsBase* made = list.Detach();
    {
      CriticalSectionGuard guard(fieldsLock_);
      channelList_ = made;
    }
    return made->QueryInterface(IID_IDataChannels, reinterpret_cast<void**>(pVal));
  });
}

STDMETHODIMP DataRecordingBase::get_TimeTagRecorders(IDataRecorders** pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = nullptr;
  // Succeeds with a null pointer, as get_Sweeps does, so S_OK alone does not mean that there is an
  // object to use.
  return S_OK;
}

STDMETHODIMP DataRecordingBase::get_Sweeps(ISweeps** pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = nullptr;
  return S_OK;
}

STDMETHODIMP DataRecordingBase::get_Filename(BSTR* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = nullptr;
  CriticalSectionGuard guard(fieldsLock_);
  return CopyTextOut(fileName_, pVal);
}

SharedText DataRecordingBase::GetSharedFilename() {
  CriticalSectionGuard guard(fieldsLock_);
  // The shared copy is made on first request and reused afterwards. SetFileInfo drops it when the
  // path changes, which is what keeps it in step with fileName_.
  if (!sharedFileName_) sharedFileName_ = ShareText(fileName_);
  return sharedFileName_;
}

STDMETHODIMP DataRecordingBase::get_Comment(BSTR* pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = nullptr;
  return ATL::ComGuard([&]() -> HRESULT {
    ObjectLock lock(this);
    bool missing;
    {
      // Released again before the values are asked for: get_DataValues takes the object lock and
      // may run a whole build, neither of which should happen under the fields lock.
      CriticalSectionGuard guard(fieldsLock_);
      missing = SysStringLen(comment_) == 0;
    }
    if (missing) {
      ATL::ComPtr<IDataValues> values;
      get_DataValues(&values);
      ATL::ComPtr<IDataValue> value;
      if (values) {
        // With no comment text of its own, the recording falls back on the data value named
        // "Comment".
        ATL::Variant key(u"Comment");
        values->get_Item(key, &value);
      }
      if (value) {
        ATL::Variant text;
        // A value of another type, such as a number, is not converted; the comment then stays
        // empty.
        if (SUCCEEDED(value->get_Value(&text)) && text.vt == VT_BSTR) {
          BSTR copy = nullptr;
          if (FAILED(CopyTextOut(text.bstrVal, &copy))) return ReportError(E_OUTOFMEMORY);
          CriticalSectionGuard guard(fieldsLock_);
          // The text found is kept in comment_, so the next call is answered without a lookup. If
          // the text found was empty, the lookup is repeated each time.
          CommitText(&comment_, copy);
        }
      }
    }
    CriticalSectionGuard guard(fieldsLock_);
    return CopyTextOut(comment_, pVal);
  });
}

STDMETHODIMP DataRecordingBase::get_Groups(IDataGroups** pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = nullptr;
  return ATL::ComGuard([&] {
    {
      // Keeps the test and the build together. The lock is given up before the collection is read
      // again below, and groups may still be absent then, which gives S_OK and null.
      ObjectLock lock(this);
      if (GetGroupCollection() == nullptr) {
        IDataRecorders* built = nullptr;
        get_Recorders(&built);  // a loader makes its groups with its recorders
        if (built) built->Release();
      }
    }
    DataGroupsBase* groups = GetGroupCollection();
    return groups ? groups->QueryInterface(IID_IDataGroups, reinterpret_cast<void**>(pVal)) : S_OK;
  });
}

STDMETHODIMP DataRecordingBase::GetUTCTime(LONG* Year, LONG* YearDay, DOUBLE* Time) {
  // One lock for all three fields, so the caller never gets the year of one SetUTCTime call with
  // the seconds of another. Any of the pointers may be null if that part is not wanted.
  CriticalSectionGuard guard(fieldsLock_);
  if (Year) *Year = utcYear_;
  if (YearDay) *YearDay = utcDay_;
  if (Time) *Time = utcSeconds_;
  return S_OK;
}

STDMETHODIMP DataRecordingBase::DeleteOnRelease() {
  CriticalSectionGuard guard(fieldsLock_);
  deleteOnRelease_ = true;
  return S_OK;
}

bool DataRecordingBase::IsDeleteOnRelease() {
  CriticalSectionGuard guard(fieldsLock_);
  return deleteOnRelease_;
}

STDMETHODIMP DataRecordingBase::get_PreferredDisplayLayout(BSTR* pVal) {
  if (pVal) *pVal = nullptr;
  return ATL::ComGuard([&]() -> HRESULT {
    ATL::Bstr text;
    HRESULT hr = GetPreferredDisplayLayoutText(&text);
    // A failure to get the layout text is reported as "no layout": S_OK with a null string. Only a
    // text that is not empty is wrapped in the opening and closing parts.
    if (FAILED(hr) || text.IsEmpty()) return S_OK;
    ATL::Bstr layout(kDisplayLayoutOpening);
    layout += text;
    layout += kDisplayLayoutClosing;
    // Detach passes ownership of the string to the caller, who has to free it.
    if (pVal) *pVal = layout.Detach();
    return S_OK;
  });
}

STDMETHODIMP DataRecordingBase::get_DataValues(IDataValues** pVal) {
  if (pVal == nullptr) return ReportError(E_POINTER);
  *pVal = nullptr;
  return ATL::ComGuard([&] {
    // The first request runs BuildValues; later ones go straight to the collection. Without a
    // collection the result is S_OK and null.
    EnsureValuesBuilt();
    DataValuesBase* values = GetValueCollection();
    return values ? values->QueryInterface(IID_IDataValues, reinterpret_cast<void**>(pVal)) : S_OK;
  });
}

// ---- Loaders' operations ----------------------------------------------------

HRESULT DataRecordingBase::SetFileInfo(const OLECHAR* path, const OLECHAR* comment, const OLECHAR* title) {
  return ATL::ComGuard([&]() -> HRESULT {
    // The title made from the path when none is given.
    const std::u16string made = title ? std::u16string() : TitleFromPath(path ? path : u"");
    CriticalSectionGuard guard(fieldsLock_);
    BSTR newPath = nullptr, newComment = nullptr, newTitle = nullptr;
    // All three texts are prepared before any field is touched, so running out of memory leaves
    // the old path, comment and title together as they were.
    bool ok = PrepareText(path, fileName_, &newPath) && PrepareText(comment, comment_, &newComment);
    if (ok) ok = PrepareText(title ? title : made.c_str(), title_, &newTitle);
    if (!ok) {
      // The current field is passed along because the prepared text can be that very string, which
      // must not be freed here. The title is prepared last, so when anything fails there is no new
      // title to discard.
      DiscardText(fileName_, newPath);
      DiscardText(comment_, newComment);
      return ReportError(E_OUTOFMEMORY);
    }
    // The same pointer means the path stays as it is and the shared copy still matches. This has
    // to be tested before CommitText, which makes the two equal.
    if (newPath != fileName_) sharedFileName_.reset();
    CommitText(&fileName_, newPath);
    CommitText(&comment_, newComment);
    CommitText(&title_, newTitle);
    return S_OK;
  });
}

void DataRecordingBase::SetUTCTime(SHORT year, SHORT dayOfYear, double seconds) {
  // Pairs with the lock in GetUTCTime, so that the three parts change as one.
  CriticalSectionGuard guard(fieldsLock_);
  utcYear_ = year;
  utcDay_ = dayOfYear;
  utcSeconds_ = seconds;
}

HRESULT DataRecordingBase::CreateVoiceMark(double, DataVoiceMarkBase** mark) {
  // This base version makes no mark but still succeeds, so callers have to check the pointer.
  if (mark) *mark = nullptr;
  return S_OK;
}

HRESULT DataRecordingBase::CreateVideoMark(double, DataVideoMarkBase** mark) {
  if (mark) *mark = nullptr;
  return S_OK;
}

HRESULT DataRecordingBase::AddBookMark(double time, const OLECHAR* text) {
  DataBookMarksBase* marks = GetBookMarks();
  // Marks never create their collection. Until CreateTimeMarkCollections has run, a bookmark,
  // event mark or marker is dropped and S_OK is returned.
  return marks ? marks->AddBookMark(time, text) : S_OK;
}

HRESULT DataRecordingBase::AddEventMark(double time, EventMarkType type, const OLECHAR* info) {
  DataEventMarksBase* marks = GetEventMarks();
  return marks ? marks->AddEventMark(time, type, info) : S_OK;
}

HRESULT DataRecordingBase::AddMarker(double time) {
  DataMarkersBase* marks = GetMarkers();
  return marks ? marks->AddMarker(time) : S_OK;
}

bool DataRecordingBase::AddVoiceMark(DataVoiceMarkBase* mark) {
  DataVoiceMarksBase* marks = GetVoiceMarks();
  // Unlike the calls above, this one tells the caller when the mark was not taken: false for no
  // collection, a null mark or a refused add.
  return marks && mark && marks->AddMark(mark);
}

DataTriggerBase* DataRecordingBase::AddTrigger(double time, LONG source, const OLECHAR* name, double matchTime,
                                               double internalTime, double tolerance, int* result) {
  // Set before anything else, so the caller reads a defined result even when there is no trigger
  // collection and null is returned.
  if (result) *result = kTriggerUnchanged;
  DataTriggersBase* triggers = GetTriggers();
  return triggers ? triggers->AddTrigger(time, source, name, matchTime, internalTime, tolerance, result) : nullptr;
}

DataGroupBase* DataRecordingBase::GetOrAddGroup(const OLECHAR* name) {
  DataGroupsBase* groups = GetOrCreateGroups();
  if (groups == nullptr) return nullptr;
  // Under the collection's lock, so two callers never add the same name.
  CriticalSectionGuard guard(groups->GetCollectionLock());
  if (DataGroupBase* found = groups->FindGroup(name)) return found;
  auto* group = ParentChildImpl<DataGroupBase, DataGroupsBase>::Create(groups);
  if (group == nullptr) return nullptr;
  // The name is set before the group is added, so the collection never shows a group without its
  // name. If either step fails, the release below drops the only reference and null is returned.
  const bool added = SUCCEEDED(group->SetName(name)) && groups->Add(group);
  group->InternalRelease();  // the collection's reference keeps it
  return added ? group : nullptr;
}

bool DataRecordingBase::AddValue(DataValueBase* value) {
  DataValuesBase* values = GetOrCreateValues();
  return values && value && values->Add(value);
}

HRESULT DataRecordingBase::AddValueOfKind(DataValueBase* value, const OLECHAR* groupName) {
  HRESULT hr = S_OK;
  // Null means that no group is set at all, while an empty name is still stored as the "Group"
  // property.
  if (groupName != nullptr) {
    VARIANT group;
    V_VT(&group) = VT_BSTR;
    V_BSTR(&group) = SysAllocString(groupName);
    // If the string could not be allocated, SetProperty is skipped. VariantClear is still correct
    // then, as freeing a null BSTR does nothing.
    hr = V_BSTR(&group) ? value->SetProperty(u"Group", group) : E_OUTOFMEMORY;
    VariantClear(&group);
  }
  if (SUCCEEDED(hr) && !AddValue(value)) hr = E_OUTOFMEMORY;
  // Runs on success and on failure alike: this method uses up the caller's reference, so the
  // caller must not touch or release the value afterwards.
  InternalReleaseOf(value);  // the collection's reference keeps it
  return hr;
}

HRESULT DataRecordingBase::AddStringValue(const OLECHAR* name, const OLECHAR* text, const OLECHAR* groupName) {
  DataValuesBase* values = GetOrCreateValues();
  if (values == nullptr) return ReportError(E_OUTOFMEMORY);
  auto* value = ParentChildImpl<DataValueString, DataValuesBase>::Create(values);
  if (value == nullptr) return ReportError(E_OUTOFMEMORY);
  const HRESULT hr = value->SetValue(name, text);
  if (FAILED(hr)) {
    // The value has not been passed on yet, so its reference is dropped here. Once AddValueOfKind
    // is called, that method does the release. AddNumberValue follows the same pattern.
    value->InternalRelease();
    return hr;
  }
  return AddValueOfKind(value, groupName);
}

HRESULT DataRecordingBase::AddNumberValue(const OLECHAR* name, double number, const OLECHAR* units,
                                          const OLECHAR* groupName) {
  DataValuesBase* values = GetOrCreateValues();
  if (values == nullptr) return ReportError(E_OUTOFMEMORY);
  auto* value = ParentChildImpl<DataValueNumber, DataValuesBase>::Create(values);
  if (value == nullptr) return ReportError(E_OUTOFMEMORY);
  const HRESULT hr = value->SetValue(name, number, units);
  if (FAILED(hr)) {
    value->InternalRelease();
    return hr;
  }
  return AddValueOfKind(value, groupName);
}

DataRecorderBase* DataRecordingBase::FindRecorder(LONG mainframe, LONG recorder) {
  DataRecordersBase* recorders = GetRecorderCollection();
  if (recorders == nullptr) return nullptr;
  for (long i = 1; i <= recorders->GetCount(); ++i) {
    DataRecorderBase* candidate = recorders->GetRecorder(i);
    if (candidate && candidate->GetMainframe() == mainframe && candidate->GetIndex() == recorder) {
      // The reference is for the caller, who must release it. The search looks only at recorders
      // that are already there and does not start the lazy build.
      candidate->AddRef();
      return candidate;
    }
  }
  return nullptr;
}

void DataRecordingBase::GetRecorderName(LONG mainframe, LONG recorder, BSTR* name) {
  if (name == nullptr) return;
  // The old string is freed first, so *name must be null or a valid BSTR on entry, never
  // uninitialised. It stays null if no recorder matches.
  SysFreeString(*name);
  *name = nullptr;
  if (DataRecorderBase* found = FindRecorder(mainframe, recorder)) {
    found->get_Name(name);
    found->Release();
  }
}

void DataRecordingBase::GetChannelName(LONG mainframe, LONG recorder, LONGLONG channelIndex, BSTR* name) {
  if (name == nullptr) return;
  SysFreeString(*name);
  *name = nullptr;
  DataRecorderBase* found = FindRecorder(mainframe, recorder);
  if (found == nullptr) return;
  if (DataChannelsBase* channels = found->GetChannels())
    if (DataChannelBase* channel = channels->FindByIndex(channelIndex)) channel->get_Name(name);
  // Comes after the name has been read, since the channels are reached through this recorder.
  // Every path past the null test gets here, which balances the AddRef in FindRecorder.
  found->Release();
}

void DataRecordingBase::NotifyRangeChanged(double start, double end) {
  DataRecordersBase* recorders = GetRecorderCollection();
  if (recorders == nullptr) return;
  // Recorders that have not been built yet are not notified, as this does not start the build. The
  // count is read again on each turn, and empty places are skipped.
  for (long i = 1; i <= recorders->GetCount(); ++i)
    if (DataRecorderBase* recorder = recorders->GetRecorder(i)) recorder->NotifyTimeMarksAdded(start, end);
}

}  // namespace sorv::model
