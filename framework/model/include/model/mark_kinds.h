// The generic kinds of time marks and their collections: bookmarks, event
// marks, markers, voice marks and video marks. Loaders derive their own
// marks from these (the stored recording's voice and video marks); the
// collections make the generic kinds themselves. Lock order: time_marks.h.
#pragma once

#include "RecordingInterface.h"
#include "model/time_marks.h"

namespace sorv::model {

// A bookmark (type 4) with a text.
class ATL_NO_VTABLE DataBookMarkBase : public DataTimeMarkKind<IBookMark> {
 public:
  explicit DataBookMarkBase(DataTimeMarksBase* parent) : DataTimeMarkKind(parent) {}
  ~DataBookMarkBase() override;
  // A copy of text (null clears); E_OUTOFMEMORY when it cannot be made.
  HRESULT SetText(const OLECHAR* text);
  // A copy of the text (null for none); E_POINTER for a null argument.
  STDMETHOD(get_Text)(BSTR* pVal) override;

 private:
  BSTR text_ = nullptr;
};

// An event mark (type 32) with an event type and an information text.
class ATL_NO_VTABLE DataEventMarkBase : public DataTimeMarkKind<IEventMark> {
 public:
  explicit DataEventMarkBase(DataTimeMarksBase* parent) : DataTimeMarkKind(parent) {}
  ~DataEventMarkBase() override;
  HRESULT SetEvent(EventMarkType type, const OLECHAR* info);
  STDMETHOD(get_EventType)(EventMarkType* pVal) override;
  STDMETHOD(get_EventInfo)(BSTR* pVal) override;

 private:
  EventMarkType eventType_ = static_cast<EventMarkType>(0);
  BSTR eventInfo_ = nullptr;
};

// A marker (type 8); its text is set only by loaders.
class ATL_NO_VTABLE DataMarkerBase : public DataTimeMarkKind<IMarker> {
 public:
  explicit DataMarkerBase(DataTimeMarksBase* parent) : DataTimeMarkKind(parent) {}
  ~DataMarkerBase() override;
  HRESULT SetText(const OLECHAR* text);
  // A copy of the text (null for none); E_POINTER for a null argument.
  virtual HRESULT GetMarkerText(BSTR* text);

 private:
  BSTR text_ = nullptr;
};

// A video mark (type 64): video information, format (Avi at construction)
// and the changed flag. Setting the flag tells the recording
// (NotifyMarksChanged), outside every lock.
class ATL_NO_VTABLE DataVideoMarkBase : public DataTimeMarkKind<IVideoMark> {
 public:
  explicit DataVideoMarkBase(DataTimeMarksBase* parent) : DataTimeMarkKind(parent) {}
  ~DataVideoMarkBase() override;

  // Writes the mark's video to its target; the base has nothing to write.
  virtual HRESULT Save() { return S_OK; }
  bool IsChanged();
  // Sets the flag and, when set, tells the recording.
  void SetChanged(bool changed);

  // Removes the mark from its collection and sets the changed flag.
  STDMETHOD(Delete)() override;
  // E_POINTER for null; a null stream in the base.
  STDMETHOD(get_Stream)(IUnknown** pVal) override;
  STDMETHOD(get_VideoInfo)(BSTR* pVal) override;
  STDMETHOD(put_VideoInfo)(BSTR newVal) override;
  STDMETHOD(get_VideoFormat)(VideoMarkFormat* pVal) override;
  // Sets the changed flag only when the format differs.
  STDMETHOD(put_VideoFormat)(VideoMarkFormat newVal) override;
  STDMETHOD(get_MarkerTime)(DOUBLE* pVal) override;
  // Moves the mark to the new time in every collection that holds it and
  // sets the changed flag.
  STDMETHOD(put_MarkerTime)(DOUBLE newVal) override;

 private:
  BSTR videoInfo_ = nullptr;
  VideoMarkFormat format_ = VideoMarkFormat_Avi;
  bool changed_ = false;
};

// A voice mark (type 16): audio of a number of channels, sample rate and
// bits per sample. The samples belong to the derived class.
class ATL_NO_VTABLE DataVoiceMarkBase : public DataTimeMarkKind<IVoiceMark> {
 public:
  explicit DataVoiceMarkBase(DataTimeMarksBase* parent) : DataTimeMarkKind(parent) {}

  virtual HRESULT Save() { return S_OK; }
  // count samples from firstSample into *result.
  virtual HRESULT GetSamples(LONG firstSample, LONG count, VARIANT* result) = 0;
  virtual HRESULT AppendSamples(const VARIANT& data) = 0;
  // Runs before the mark leaves its collection on Delete.
  virtual HRESULT OnDelete() = 0;

  void SetVoiceInfo(LONG length, LONG channels, LONG samplesPerSecond, LONG bitsPerSample);

  // OnDelete, then removes the mark from its collection.
  STDMETHOD(Delete)() override;
  // Fills all four through the getters below (null ones skipped).
  STDMETHOD(GetInfo)(LONG* Length, LONG* Channels, LONG* SampleRate, LONG* BitsPerSample) override;
  STDMETHOD(get_Length)(LONG* pVal) override;
  STDMETHOD(get_Channels)(LONG* pVal) override;
  STDMETHOD(get_SamplesPerSec)(LONG* pVal) override;
  STDMETHOD(get_BitsPerSample)(LONG* pVal) override;
  STDMETHOD(Remove)() override { return E_NOTIMPL; }
  // AppendSamples with a copy of Data; GetData is GetSamples. An exception
  // of either (an allocation that fails) is answered as its HRESULT.
  STDMETHOD(Append)(VARIANT Data) override;
  STDMETHOD(GetData)(LONG FirstSample, LONG Count, VARIANT* Result) override;

 private:
  LONG length_ = 0;
  LONG channels_ = 0;
  LONG samplesPerSecond_ = 0;
  LONG bitsPerSample_ = 0;
};

// The collections of the kinds, each created as ParentChildImpl<Collection,
// DataRecordingBase>. Add makes a generic mark of the kind and inserts it by
// time; a mark that cannot be made leaves the collection unchanged and Add
// still answers S_OK.
class ATL_NO_VTABLE DataBookMarksBase : public DataTimeMarksFace<IBookMarks> {
 public:
  BEGIN_COM_MAP(DataBookMarksBase)
  COM_INTERFACE_ENTRY(IBookMarks)
  COM_INTERFACE_ENTRY(ITimeMarks)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()
  explicit DataBookMarksBase(DataRecordingBase* parent) : DataTimeMarksFace(parent) {}
  // The bookmark made and inserted; E_OUTOFMEMORY when it cannot be.
  HRESULT AddBookMark(double time, const OLECHAR* text);
  STDMETHOD(Add)(DOUBLE Time, BSTR Text) override;
};

class ATL_NO_VTABLE DataEventMarksBase : public DataTimeMarksFace<IEventMarks> {
 public:
  BEGIN_COM_MAP(DataEventMarksBase)
  COM_INTERFACE_ENTRY(IEventMarks)
  COM_INTERFACE_ENTRY(ITimeMarks)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()
  explicit DataEventMarksBase(DataRecordingBase* parent) : DataTimeMarksFace(parent) {}
  HRESULT AddEventMark(double time, EventMarkType type, const OLECHAR* info);
  STDMETHOD(Add)(DOUBLE Time, EventMarkType EventType, BSTR EventInfo) override;
};

class ATL_NO_VTABLE DataMarkersBase : public DataTimeMarksFace<IMarkers> {
 public:
  BEGIN_COM_MAP(DataMarkersBase)
  COM_INTERFACE_ENTRY(IMarkers)
  COM_INTERFACE_ENTRY(ITimeMarks)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()
  explicit DataMarkersBase(DataRecordingBase* parent) : DataTimeMarksFace(parent) {}
  HRESULT AddMarker(double time);
  STDMETHOD(Add)(DOUBLE Time) override;
};

// Voice marks are made by the recording (DataRecordingBase::CreateVoiceMark).
class ATL_NO_VTABLE DataVoiceMarksBase : public DataTimeMarksFace<IVoiceMarks> {
 public:
  BEGIN_COM_MAP(DataVoiceMarksBase)
  COM_INTERFACE_ENTRY(IVoiceMarks)
  COM_INTERFACE_ENTRY(ITimeMarks)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()
  explicit DataVoiceMarksBase(DataRecordingBase* parent) : DataTimeMarksFace(parent) {}
  // E_INVALIDARG for a null out pointer (nothing made); without a recording,
  // or when the recording makes none, S_OK and null. Otherwise the mark gets
  // length 0, the format and the time, and *Voicemark is its IVoiceMark.
  STDMETHOD(Add)(DOUBLE dTime, LONG SamplesPerSecond, LONG BitsPerChannel, LONG Channels,
                 IVoiceMark** Voicemark) override;
};

// Video marks are made by the recording (DataRecordingBase::CreateVideoMark).
class ATL_NO_VTABLE DataVideoMarksBase : public DataTimeMarksFace<ITimeMarks>,
                                         public RecordingDispatch<IVideoMarks> {
 public:
  BEGIN_COM_MAP(DataVideoMarksBase)
  COM_INTERFACE_ENTRY(ITimeMarks)
  COM_INTERFACE_ENTRY(IVideoMarks)
  COM_INTERFACE_ENTRY2(IDispatch, ITimeMarks)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()
  explicit DataVideoMarksBase(DataRecordingBase* parent) : DataTimeMarksFace(parent) {}
  // The out pointer is cleared (when given); without a recording, or when
  // the recording makes none, S_OK and null; else the new mark's IVideoMark.
  STDMETHOD(AddVideoMark)(DOUBLE dTime, IVideoMark** Result) override;
};

}  // namespace sorv::model
