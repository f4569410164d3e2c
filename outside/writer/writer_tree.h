// The structure of a recording that the writer stand-in writes: channels,
// recorders, mainframes and the recording (writer_objects.h has the data
// items and the values handed out as objects; the same rules hold here).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "writer_objects.h"

namespace sorv::writer {

// A recorder's VNorm records and linearizations, shared with its channels
// (which add scalings to it).
struct RecorderData {
  std::vector<uint8_t> vnorms;  // 84-byte records
  struct Linearization {
    ULONG id = 0;
    LONG type = 1;
    std::vector<double> values;
  };
  std::vector<Linearization> linearizations;
};

class ATL_NO_VTABLE CRWChannel : public CComObjectRootEx<CComMultiThreadModel>,
                                 public RW_DISPATCH(IRWChannel),
                                 public RW_DISPATCH(IRWDataInfo),
                                 public IConnectionPointContainerImpl<CRWChannel>,
                                 public IConnectionPointImpl<CRWChannel, &DIID__IRWChannelBaseEvents> {
 public:
  BEGIN_COM_MAP(CRWChannel)
  COM_INTERFACE_ENTRY(IRWChannel)
  COM_INTERFACE_ENTRY(IRWChannelBase)
  COM_INTERFACE_ENTRY2(IDispatch, IRWChannel)
  COM_INTERFACE_ENTRY(IRWDataInfo)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()
  BEGIN_CONNECTION_POINT_MAP(CRWChannel)
  CONNECTION_POINT_ENTRY(DIID__IRWChannelBaseEvents)
  END_CONNECTION_POINT_MAP()

  // The description: <Channel> with ChannelType, Name, PhysicalName,
  // TechnicalUnits, DataType, colours and the extra elements.
  STDMETHOD(GetChannelDescription)(BSTR* description) override;
  RW_RESERVED(2)
  STDMETHOD(SetChannelInfo)(BSTR name, BSTR unit, BSTR physicalName) override;
  STDMETHOD(SetColors)(LONG primaryColor, LONG secondaryColor) override;
  RW_RESERVED(5)
  RW_RESERVED(6)
  RW_RESERVED(7)
  RW_RESERVED(8)
  RW_RESERVED(9)
  // Appends an 84-byte VNorm record to the recorder's; *scaling a value
  // object (released by callers at once).
  STDMETHOD(AddScaling)(LONG channel, LONG valid, double startTime, double y0, double yStep, double y0Intern,
                        double yStepIntern, double y0User, double yStepUser, double displayFrom, double displayTo,
                        IUnknown** scaling) override;
  RW_RESERVED(11)
  RW_RESERVED(12)
  RW_RESERVED(13)
  RW_RESERVED(14)
  RW_RESERVED(15)
  RW_RESERVED(16)
  RW_RESERVED(17)
  RW_RESERVED(18)
  RW_RESERVED(19)
  RW_RESERVED(20)
  RW_RESERVED(21)
  RW_RESERVED(22)
  // The bit table of an event channel (kind 1): eight rank-1 arrays of one
  // element per bit (names and descriptions, the texts of the low and high
  // state as VT_BSTR; primary and secondary colours, the used flag and the
  // 1-based bit number 1..64 as VT_I4), each bit an <EventBit> element of
  // the description (StartBit = bit number - 1; Storage = the used flag),
  // replacing an earlier table. E_INVALIDARG for arrays of another type,
  // rank or length or a bit number outside 1..64; E_UNEXPECTED on a channel
  // of another kind.
  STDMETHOD(SetEventBits)(VARIANT names, VARIANT descriptions, VARIANT lowTexts, VARIANT highTexts,
                          VARIANT primaryColors, VARIANT secondaryColors, VARIANT used, VARIANT bitNumbers,
                          LONG reserved1, LONG reserved2) override;

  // IRWDataInfo: the channel's sample format, for its samples and its
  // pre-reduced streams (the channel argument is not used).
  STDMETHOD(GetDataType)(LONG channel, LONG* format, LONG* reducedFormat) override;

  // Adds elements to the description and fires ChannelChanged.
  HRESULT ChangeDescription(const std::u16string& extraXml);
  // The description text. Lock held.
  std::u16string DescriptionLocked() const;

  std::shared_ptr<WriterState> state;
  std::shared_ptr<RecorderData> recorderData;
  LONG number = 0;
  LONG type = 0;  // ChannelType
  LONG format = kFormatInt16;
  std::u16string name, physicalName, unit, extraXml;
  std::u16string bitsXml;  // SetEventBits' <EventBit> elements
  LONG primaryColor = 255, secondaryColor = 255;
  LiveObject counted_;
};

class ATL_NO_VTABLE CRWRecorder : public CComObjectRootEx<CComMultiThreadModel>,
                                  public RW_DISPATCH(IRWRecorder),
                                  public RW_DISPATCH(IRWRecorderInfo),
                                  public IConnectionPointContainerImpl<CRWRecorder>,
                                  public IConnectionPointImpl<CRWRecorder, &DIID__IRWRecorderEvents> {
 public:
  BEGIN_COM_MAP(CRWRecorder)
  COM_INTERFACE_ENTRY(IRWRecorder)
  COM_INTERFACE_ENTRY2(IDispatch, IRWRecorder)
  COM_INTERFACE_ENTRY(IRWRecorderInfo)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()
  BEGIN_CONNECTION_POINT_MAP(CRWRecorder)
  CONNECTION_POINT_ENTRY(DIID__IRWRecorderEvents)
  END_CONNECTION_POINT_MAP()

  STDMETHOD(SetRecorderNames)(BSTR name, BSTR physicalName) override;
  RW_RESERVED(2)
  // The channel of that name, made on the first request (kind 0 analog, 1
  // event).
  STDMETHOD(GetChannelByName)(BSTR name, LONG kind, IRWChannelBase** channel) override;
  STDMETHOD(GetChannelCount)(LONG* count) override;
  STDMETHOD(GetChannel)(LONG number, IRWChannelBase** channel) override;
  STDMETHOD(GetSweepItems)(IUnknown** items) override;
  STDMETHOD(GetSweepCount)(LONG* count) override;
  STDMETHOD(GetSweep)(LONG number, IUnknown** item) override;
  STDMETHOD(GetSegmentItems)(IUnknown** items) override;
  STDMETHOD(GetChannelInfo)(BSTR* info) override;
  STDMETHOD(GetVNormCount)(LONG* count) override;
  STDMETHOD(GetVNorms)(LONG first, LONG count, VARIANT* records) override;
  RW_RESERVED(13)
  STDMETHOD(GetIdentity)(BSTR* name, BSTR* serialNumber, BSTR* physicalName) override;
  STDMETHOD(GetSegmentCount)(LONG* count) override;
  STDMETHOD(GetSegment)(LONG number, IUnknown** item) override;
  RW_RESERVED(17)
  RW_RESERVED(18)
  RW_RESERVED(19)
  STDMETHOD(IsFinished)(VARIANT_BOOL* finished) override;
  RW_RESERVED(21)
  STDMETHOD(GetSweepSettings)(double* duration, double* preTrigger, LONG* storageMode) override;
  // IRWRecorderInfo.
  RW_RESERVED(1)
  STDMETHOD(GetLinearization)(ULONG id, IRWLinearization** linearization) override;
  STDMETHOD(GetCurrentEndTime)(double* time) override;

  // Adds a channel of type (ChannelType) with its format; no event.
  ComPtr<CComObject<CRWChannel>> AddChannel(const std::u16string& name, LONG type, LONG format,
                                            const std::u16string& unit);
  // Starts a new item (sweep or segment) with its timing; fires SweepsAdded
  // or SegmentsAdded. The item.
  ComPtr<CComObject<CRWItem>> AddItem(bool sweep, double start, double interval, double triggerTime,
                                      LONG triggerSource, LONG triggerChannel, LONGLONG itemNumber, bool canDiscard = true);
  // The newest item of a kind, or null.
  ComPtr<CComObject<CRWItem>> Newest(bool sweep);
  // Appends a VNorm record (and the linearization it names, when given);
  // fires VNormsAdded.
  HRESULT AddVNorm(LONG channel, double time, double y0, double yStep, ULONG linearization);
  HRESULT AddLinearization(ULONG id, LONG type, std::vector<double> values);
  // Fires DataProcessedTo.
  HRESULT ProcessedTo(double time);
  // Sets finished, writes the recorder's administration and fires Finished.
  HRESULT Finish();
  // Writes ChannelInfo.xml, VNorms, Linearization and the index streams.
  // Lock held.
  HRESULT WriteAdministrationLocked();
  // The recorder's <Recorder> element of the mainframe information.
  std::u16string InfoElementLocked() const;

  std::shared_ptr<WriterState> state;
  std::shared_ptr<RecorderData> data = std::make_shared<RecorderData>();
  std::u16string name, physicalName, serial, group;
  std::u16string mainframeName;
  LONG storageMode = 0;
  double sweepDuration = 0, preTrigger = 0;
  double processedTo = 0;
  bool finished = false;
  std::vector<ComPtr<CComObject<CRWChannel>>> channels;
  std::vector<ComPtr<CComObject<CRWItem>>> sweeps, segments;
  std::vector<Reduction> reductions;  // given to new items
  ComPtr<IZSSStorage> storage, administration;
  // "Sweeps" and "Continuous Data", kept open once an item needs them: a
  // storage with an open child cannot be opened again.
  ComPtr<IZSSStorage> sweepFolder, segmentFolder;
  LiveObject counted_;
};

class ATL_NO_VTABLE CRWMainframe : public CComObjectRootEx<CComMultiThreadModel>,
                                   public RW_DISPATCH(IRWMainframe),
                                   public IConnectionPointContainerImpl<CRWMainframe>,
                                   public IConnectionPointImpl<CRWMainframe, &DIID__IRWMainframeEvents> {
 public:
  BEGIN_COM_MAP(CRWMainframe)
  COM_INTERFACE_ENTRY(IRWMainframe)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()
  BEGIN_CONNECTION_POINT_MAP(CRWMainframe)
  CONNECTION_POINT_ENTRY(DIID__IRWMainframeEvents)
  END_CONNECTION_POINT_MAP()

  STDMETHOD(SetMainframeNames)(BSTR kind, BSTR name, BSTR groupName) override;
  RW_RESERVED(2)
  STDMETHOD(CreateRecorder)(BSTR name, IRWRecorder** recorder) override;
  STDMETHOD(GetRecorderCount)(LONG* count) override;
  STDMETHOD(GetRecorder)(LONG number, IRWRecorder** recorder) override;
  RW_RESERVED(6)
  RW_RESERVED(7)
  RW_RESERVED(8)
  STDMETHOD(GetMainframeInfo)(BSTR* info) override;
  RW_RESERVED(10)
  STDMETHOD(GetTriggerCount)(LONG* count) override;
  STDMETHOD(GetTrigger)(LONG number, IRWTrigger** trigger) override;
  STDMETHOD(GetName)(BSTR* name) override;
  RW_RESERVED(14)
  RW_RESERVED(15)
  STDMETHOD(SetMainframeUTCTime)(LONG year, LONG dayOfYear, double seconds) override;
  RW_RESERVED(17)
  RW_RESERVED(18)
  STDMETHOD(GetEventCount)(LONG* count) override;
  STDMETHOD(GetEvent)(LONG number, double* time, double* time2, LONG* kind, VARIANT* value) override;

  // A new recorder (its storage made in the container); no event.
  ComPtr<CComObject<CRWRecorder>> AddRecorder(const std::u16string& name, const std::u16string& serial,
                                              const std::u16string& group);
  ComPtr<CComObject<CRWRecorder>> FindRecorder(const std::u16string& name);
  // Records a trigger and fires TriggerInfoChanged.
  HRESULT AddTrigger(double time, double time2, LONG source, LONG channel);
  // Records an event and fires RecordingEvent.
  HRESULT AddEvent(double time, double time2, LONG kind, const VARIANT& value);
  // Fires TopDeadCenterChanged with the value.
  HRESULT TopDeadCenter(double value);
  // Sets the UTC start and fires UTCTimeChanged.
  HRESULT UtcStart(LONG year, LONG day, double seconds);
  // Sets the UTC start (RecordingInfo.xml's mainframe element); no event.
  // Takes the lock.
  void SetUtc(LONG year, LONG day, double seconds);
  // MainframeInfo.xml's text. Lock held.
  std::u16string InfoLocked() const;
  // Writes MainframeInfo.xml and TriggerInfo. Lock held.
  HRESULT WriteAdministrationLocked();

  struct Event {
    double time = 0, time2 = 0;
    LONG kind = 0;
    Variant value;
  };
  std::shared_ptr<WriterState> state;
  std::u16string name, kind, group;
  LONG utcYear = 0, utcDay = 0;
  double utcSeconds = 0;
  std::vector<ComPtr<CComObject<CRWRecorder>>> recorders;
  std::vector<ComPtr<CComObject<CRWTrigger>>> triggers;
  std::vector<Event> events;
  ComPtr<IZSSStorage> storage, administration;
  LiveObject counted_;
};

class ATL_NO_VTABLE CRWRecording : public CComObjectRootEx<CComMultiThreadModel>,
                                   public RW_DISPATCH(IRWRecording),
                                   public RW_DISPATCH(IRWRecordingClose),
                                   public RW_DISPATCH(IRWDiscard),
                                   public IConnectionPointContainerImpl<CRWRecording>,
                                   public IConnectionPointImpl<CRWRecording, &DIID__IRWRecordingEvents> {
 public:
  BEGIN_COM_MAP(CRWRecording)
  COM_INTERFACE_ENTRY(IRWRecording)
  COM_INTERFACE_ENTRY2(IDispatch, IRWRecording)
  COM_INTERFACE_ENTRY(IRWRecordingClose)
  COM_INTERFACE_ENTRY(IRWDiscard)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()
  BEGIN_CONNECTION_POINT_MAP(CRWRecording)
  CONNECTION_POINT_ENTRY(DIID__IRWRecordingEvents)
  END_CONNECTION_POINT_MAP()

  STDMETHOD(GetName)(BSTR* name) override;
  STDMETHOD(CreateMainframe)(BSTR groupName, IRWMainframe** mainframe) override;
  STDMETHOD(GetMainframeCount)(LONG* count) override;
  STDMETHOD(GetMainframe)(LONG number, IRWMainframe** mainframe) override;
  STDMETHOD(SetUTCTime)(LONG year, LONG dayOfYear, double seconds) override;
  RW_RESERVED(6)
  RW_RESERVED(7)
  STDMETHOD(GetRecordingInfo)(BSTR* info) override;
  STDMETHOD(CreateGroup)(BSTR name, IRWGroup** group) override;
  RW_RESERVED(10)
  RW_RESERVED(11)
  // Counts the reader's end notice.
  STDMETHOD(AllRecordersFinished)() override;
  STDMETHOD(GetStorages)(IUnknown** root, IUnknown** system) override;
  // IRWRecordingClose: counts the reader's close notice.
  STDMETHOD(ReaderClosed)() override;
  // IRWDiscard: the file is removed when the recording is released.
  STDMETHOD(RequestDiscard)(LONG flags) override;

  // Creates the container at path and its "System" storage. flags as
  // IRWFileWriter::CreateRecording's.
  HRESULT Create(const std::u16string& path, LONG flags);
  ComPtr<CComObject<CRWMainframe>> AddMainframe(const std::u16string& name);
  ComPtr<CComObject<CRWMainframe>> FindMainframe(const std::u16string& name);
  // Sets the UTC start and fires UTCTimeChanged.
  HRESULT UtcStart(LONG year, LONG day, double seconds);
  // RecordingInfo.xml's text. Lock held.
  std::u16string InfoLocked() const;
  // Writes every administration stream and RecordingInfo.xml, and flushes
  // the container.
  HRESULT WriteAll();
  void FinalRelease();

  std::shared_ptr<WriterState> state = std::make_shared<WriterState>();
  std::u16string path;
  LONG utcYear = 0, utcDay = 0;
  double utcSeconds = 0;
  std::vector<ComPtr<CComObject<CRWMainframe>>> mainframes;
  std::atomic<long> endNotices{0}, closeNotices{0};
  bool discardRequested = false;
  ComPtr<IZSSStorage> root, system;
  LiveObject counted_;
};

}  // namespace sorv::writer
