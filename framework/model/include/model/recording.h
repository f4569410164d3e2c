// The root of a loaded recording: DataRecordingBase, the object behind
// IRecording from which a client walks recorders, groups, channels, values
// and the time-mark collections. Every loader derives its recording class
// from it and creates it as a CComObject of that class (the framework's
// classes have the null CLSID and join no object map).
//
// The recording owns one collection of each kind, each held with one internal
// reference: recorders (made and filled by the loader), groups and values
// (made on first use), the recording-wide channel list (built once by
// Channels) and the six time-mark collections (made by
// CreateTimeMarkCollections).
//
// Locks, outer first: the recording's object lock serialises the lazy builds
// (BuildRecorders and BuildValues of the loader, the channel list, the group
// request, the comment); it is held while they call into recorders and
// channels, so a recorder's own lazy build must not ask the recording for
// those properties. fieldsLock_ is a leaf: it guards the texts, the UTC start
// and the collection pointers and is never held while anything is called.
#pragma once

#include "RecordingInterface.h"
#include "model/parent_child.h"
#include "model/recording_dispatch.h"
#include "model/shared_text.h"
#include "platform/atl.h"
#include "platform/sync.h"
#include "runtime/error_reporting.h"

namespace sorv::model {

class DataBookMarksBase;
class DataChannelsBase;
class DataEventMarksBase;
class DataGroupBase;
class DataGroupsBase;
class DataMarkersBase;
class DataRecorderBase;
class DataRecordersBase;
class DataTimeMarksBase;
class DataTriggerBase;
class DataTriggersBase;
class DataValueBase;
class DataValuesBase;
class DataVideoMarkBase;
class DataVideoMarksBase;
class DataVoiceMarkBase;
class DataVoiceMarksBase;

// The text wrapped around the display layout by PreferredDisplayLayout.
inline constexpr const OLECHAR* kDisplayLayoutOpening = u"<PreferredDisplay>\n<TimeView>\n";
inline constexpr const OLECHAR* kDisplayLayoutClosing = u"\n</TimeView>\n</PreferredDisplay>\n";

class ATL_NO_VTABLE DataRecordingBase : public runtime::CErrorGenerator<GUID_NULL, IID_IRecording>,
                                        public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                        public ATL::CComCoClass<DataRecordingBase>,
                                        public SupportErrorInfoFor<IID_IRecording>,
                                        public RecordingDispatch<IRecording> {
 public:
  BEGIN_COM_MAP(DataRecordingBase)
  COM_INTERFACE_ENTRY(IRecording)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  DataRecordingBase();
  ~DataRecordingBase() override;

  // Makes the time-mark collections. A derived class that hides it calls it.
  HRESULT FinalConstruct() { return CreateTimeMarkCollections(); }
  // Releases every owned collection. A derived class that hides it calls it.
  void FinalRelease() { ReleaseCollections(); }

  // ---- Operations of the loaders (each may be overridden) ------------------

  // The mark collections, without a reference; null when not made. A
  // loader that fills a collection on its first request overrides its
  // accessor.
  virtual DataBookMarksBase* GetBookMarks();
  virtual DataEventMarksBase* GetEventMarks();
  virtual DataVoiceMarksBase* GetVoiceMarks();
  virtual DataMarkersBase* GetMarkers();
  virtual DataVideoMarksBase* GetVideoMarks();
  // Creates, stores and announces a voice (video) mark at time: *mark is the
  // new mark with one internal reference for the caller, or null. The base
  // makes none (*mark null when mark is not null) and answers S_OK.
  virtual HRESULT CreateVoiceMark(double time, DataVoiceMarkBase** mark);
  virtual HRESULT CreateVideoMark(double time, DataVideoMarkBase** mark);
  // A voice or video mark changed. Called without any lock of the model held.
  virtual void NotifyMarksChanged() = 0;
  // The display-layout text (empty or null when the recording has none), a
  // new BSTR for the caller.
  virtual HRESULT GetPreferredDisplayLayoutText(BSTR* text) = 0;
  // The loader's lazy loading: run once, under the object lock, before
  // Recorders (and Groups, Channels) or DataValues (and Comment) answer for
  // the first time. Nothing in the base.
  virtual void BuildRecorders() {}
  virtual void BuildValues() {}

  // ---- IRecording ----------------------------------------------------------
  // Every method clears its out parameters first; E_POINTER for a null one.

  STDMETHOD(get_Title)(BSTR* pVal) override;
  // The recorder collection (null when the loader made none).
  STDMETHOD(get_Recorders)(IDataRecorders** pVal) override;
  // The channel list, built once (under the object lock) from the channels
  // the recorders show when it is first asked for.
  STDMETHOD(get_Channels)(IDataChannels** pVal) override;
  // Null.
  STDMETHOD(get_TimeTagRecorders)(IDataRecorders** pVal) override;
  STDMETHOD(get_Sweeps)(ISweeps** pVal) override;
  STDMETHOD(get_Filename)(BSTR* pVal) override;
  // The file name shared, made on first use after each change (null when
  // none). Throws std::bad_alloc.
  SharedText GetSharedFilename();
  // The loader's comment; without one, the text of the value "Comment" (read
  // once and kept).
  STDMETHOD(get_Comment)(BSTR* pVal) override;
  // The group collection (null when there is none after the recorders were
  // built).
  STDMETHOD(get_Groups)(IDataGroups** pVal) override;
  // The UTC start; null pointers are skipped. Seconds are the unset value
  // when no start was set.
  STDMETHOD(GetUTCTime)(LONG* Year, LONG* YearDay, DOUBLE* Time) override;
  STDMETHOD(DeleteOnRelease)() override;
  // The layout text wrapped in kDisplayLayoutOpening and
  // kDisplayLayoutClosing; null when the text is empty.
  STDMETHOD(get_PreferredDisplayLayout)(BSTR* pVal) override;
  STDMETHOD(get_DataValues)(IDataValues** pVal) override;

  // ---- Operations for loaders and the framework ----------------------------

  // Stores copies of path and comment (null clears) and the title: the given
  // one, or made from the path's file name (at most 259 characters, then
  // without its extension). E_OUTOFMEMORY (nothing changed) when a copy
  // fails.
  HRESULT SetFileInfo(const OLECHAR* path, const OLECHAR* comment, const OLECHAR* title);
  void SetUTCTime(SHORT year, SHORT dayOfYear, double seconds);
  // Makes the bookmark, event-mark, voice-mark, marker, trigger and
  // video-mark collections (those not made yet). S_OK; a collection that
  // cannot be made stays null.
  HRESULT CreateTimeMarkCollections();
  // Create a mark and insert it by time; nothing without the collection.
  // E_OUTOFMEMORY when the mark cannot be made.
  HRESULT AddBookMark(double time, const OLECHAR* text);
  HRESULT AddEventMark(double time, EventMarkType type, const OLECHAR* info);
  HRESULT AddMarker(double time);
  // Inserts an already made voice mark by time (nothing without the
  // collection); false when it could not be inserted.
  bool AddVoiceMark(DataVoiceMarkBase* mark);
  // Adds or merges a trigger in the recording's trigger collection (see
  // DataTriggersBase::AddTrigger); null without the collection.
  DataTriggerBase* AddTrigger(double time, LONG source, const OLECHAR* name, double matchTime, double internalTime,
                              double tolerance, int* result);
  // The group of that name (exact, case-sensitive), made and appended when
  // no group has it; without a reference. Null when it cannot be made.
  DataGroupBase* GetOrAddGroup(const OLECHAR* name);
  // Make a value, give it its group (property "Group" when groupName is not
  // null) and append it. E_OUTOFMEMORY when it cannot be made.
  HRESULT AddStringValue(const OLECHAR* name, const OLECHAR* text, const OLECHAR* groupName);
  HRESULT AddNumberValue(const OLECHAR* name, double number, const OLECHAR* units, const OLECHAR* groupName);
  // Appends a value (made with the value collection as parent), making the
  // collection first when needed; false when it cannot be stored.
  bool AddValue(DataValueBase* value);
  // The value collection, made when missing; null when it cannot be made.
  DataValuesBase* GetOrCreateValues();

  // The recorder collection, made when missing (for the loader to fill);
  // null when it cannot be made. No reference.
  DataRecordersBase* GetOrCreateRecorders();
  // The owned collections, without a reference; null when not made.
  DataRecordersBase* GetRecorderCollection();
  DataGroupsBase* GetGroupCollection();
  DataValuesBase* GetValueCollection();
  DataTriggersBase* GetTriggers();
  // The group collection, made when missing (for a loader that makes groups
  // of its own class); null when it cannot be made. No reference.
  DataGroupsBase* GetOrCreateGroups();
  // The first recorder with both numbers, with a COM reference for the
  // caller (Release it); null when none.
  DataRecorderBase* FindRecorder(LONG mainframe, LONG recorder);
  // Free *name and set it to the recorder's (channel's) name, or null.
  void GetRecorderName(LONG mainframe, LONG recorder, BSTR* name);
  void GetChannelName(LONG mainframe, LONG recorder, LONGLONG channelIndex, BSTR* name);
  // Each recorder's time-marks source announces the range.
  void NotifyRangeChanged(double start, double end);
  bool IsDeleteOnRelease();
  // Empties and releases every owned collection (see ReleaseAll).
  void ReleaseCollections() { ReleaseAll(); }

 private:
  // Runs the loader's build once under the object lock.
  void EnsureRecordersBuilt();
  void EnsureValuesBuilt();
  HRESULT AddValueOfKind(DataValueBase* value, const OLECHAR* groupName);
  // Takes each collection out (channel list, groups, recorders, the marks,
  // values) and empties and releases it. A collection a client still holds
  // survives, empty.
  void ReleaseAll();

  CRITICAL_SECTION fieldsLock_;
  BSTR title_ = nullptr;
  BSTR comment_ = nullptr;
  BSTR fileName_ = nullptr;
  SharedText sharedFileName_;  // fileName_ once asked for, under fieldsLock_
  DataRecordersBase* recorders_ = nullptr;
  DataChannelsBase* channelList_ = nullptr;
  DataBookMarksBase* bookMarks_ = nullptr;
  DataEventMarksBase* eventMarks_ = nullptr;
  DataVoiceMarksBase* voiceMarks_ = nullptr;
  DataMarkersBase* markers_ = nullptr;
  DataGroupsBase* groups_ = nullptr;
  DataTriggersBase* triggers_ = nullptr;
  DataValuesBase* values_ = nullptr;
  DataVideoMarksBase* videoMarks_ = nullptr;
  SHORT utcYear_ = 2004;
  SHORT utcDay_ = 1;
  double utcSeconds_;
  bool deleteOnRelease_ = false;
  bool recordersBuilt_ = false;  // under the object lock
  bool valuesBuilt_ = false;     // under the object lock
};

}  // namespace sorv::model
