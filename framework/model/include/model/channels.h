// Channels: DataChannelBase, one measured signal of a recorder with up to
// three data sources (Continuous, Sweeps, Mixed) and its vertical
// normalisations; DataPhysicalChannelBase (a channel with a stream of its
// own, kept apart from clients) and DataLogicalChannelBase (a signal cut out
// of a physical channel); and the channel collection DataChannelsBase.
// Loaders create their channel classes as ParentChildImpl<Channel,
// DataChannelsBase>.
//
// Locks: a channel's object lock is a leaf guarding its source slots, texts
// and announced end; sources are handed out with a reference
// (CModelPtr<DataSourceBase>) and used and released outside the lock. The
// live reader replaces sources and announces data while clients read them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "RecordingInterface.h"
#include "model/object_collection.h"
#include "model/parent_child.h"
#include "model/recording_dispatch.h"
#include "model/shared_text.h"
#include "model/ref_counted.h"
#include "model/simple_array.h"
#include "model/vnorm.h"
#include "platform/atl.h"
#include "platform/sync.h"

namespace sorv::model {

class DataChannelsBase;
class DataReaderBase;
class DataRecorderBase;
class DataRecorderSweepBase;
class DataRecorderSweepsBase;
class DataRecordingBase;
class DataSourceBase;

// The text of the assertion for a data-source type outside 1..3.
inline constexpr const char* kSourceTypeAssertion =
    "Type >= DataSourceSelect_Continuous && Type <= DataSourceSelect_Mixed";

class ATL_NO_VTABLE DataChannelBase : public ParentChildDef<DataChannelsBase>,
                                      public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                      public ATL::CComCoClass<DataChannelBase>,
                                      public SupportErrorInfoFor<IID_IDataChannel>,
                                      public RecordingDispatch<IDataChannel>,
                                      public IRefCountedObject {
 public:
  BEGIN_COM_MAP(DataChannelBase)
  COM_INTERFACE_ENTRY(IDataChannel)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  explicit DataChannelBase(DataChannelsBase* parent);
  ~DataChannelBase() override;

  HRESULT FinalConstruct() { return S_OK; }
  // Releases the sources and the VNorm list, as ReleaseDataSources does
  // but without the locks: no other thread reaches the channel any more.
  void FinalRelease() { TakeSourcesAndEntries(/*exclusive=*/true); }
  // IRefCountedObject: Release and AddRef are the COM ones.
  void Reserved() override {}

  // ---- Virtual operations --------------------------------------------------

  // The source of a type, with a reference: Continuous (1) and Sweeps (2)
  // their slots; Mixed (3) the Mixed slot, else Sweeps, else Continuous.
  // Another type is asserted (level 2) and answered with null.
  virtual CModelPtr<DataSourceBase> GetDataSourceSlot(LONG type);
  virtual DataChannelType GetChannelType() { return DataChannelType_Analog; }
  // The DataSourceSelect bits (1, 2) whose sources hold data.
  virtual LONG CheckDataSources() { return 3; }
  // The name string itself (not a copy); loaders set it before clients see
  // the channel.
  virtual const OLECHAR* GetInternalName();
  // The channel that stores the samples.
  virtual DataChannelBase* GetPhysicalChannel() { return this; }
  // Whether it is a DataPhysicalChannelBase.
  bool IsPhysicalKind() const { return physicalKind_; }
  // The recorder's list of the type; null without a recorder. No reference.
  virtual DataRecorderSweepsBase* GetSweepList(LONG type);
  // The recorder's reader for this channel (a logical channel: its physical
  // channel) in sweep, in *reader (cleared first) and returned; null without
  // a recorder.
  virtual DataReaderBase* GetDataReader(DataReaderBase** reader, LONG type, DataRecorderSweepBase* sweep);
  // The entry at a 0-based index, null outside the list. No reference: the
  // entries live as long as the channel.
  virtual const CDataVNorm* GetVNorm(int index);
  // Announces new data of a type: from = max(start, announced end), to =
  // min(end, limit); nothing when from >= to; a Mixed announcement moves the
  // announced end to `to`; the source of the type fires DataAdded(from, to).
  virtual void NotifyDataAdded(LONG type, double start, double end, double limit);
  // The source of the type fires InfoChanged(mask).
  virtual void FireInfoChanged(LONG type, LONG mask);
  virtual LONG GetTimeInfo();
  virtual ULONG GetDataStreamTag() { return 0; }
  virtual ULONG GetReducedStreamTag() { return 0; }
  // Makes the Mixed source of CreateMixedDataSource
  // (CreateCombinedDataSource), with an internal reference for the caller.
  virtual DataSourceBase* MakeCombinedSource(bool abaMode, DataSourceBase* sweeps, DataSourceBase* continuous);

  // ---- IDataChannel ----------------------------------------------------------
  // Out parameters are cleared first; E_POINTER for null ones.

  STDMETHOD(get_Name)(BSTR* pVal) override;
  STDMETHOD(get_Recording)(IRecording** pVal) override;
  STDMETHOD(get_Recorder)(IDataRecorder** pVal) override;
  // Types 1..3 as GetDataSourceSlot; any other type is asserted and answers
  // S_OK with null (the time-marks source is the recorder's).
  STDMETHOD(get_DataSource)(DataSourceSelect Type, IDataSrc** pVal) override;
  STDMETHOD(get_ChannelType)(DataChannelType* pVal) override;
  // Always 0.0: the channel's delay is applied by its sources.
  STDMETHOD(get_TimeShift)(DOUBLE* pVal) override;

  // ---- Operations for loaders and the data path ------------------------------

  // Stores index and copies of both texts (null clears); E_OUTOFMEMORY when
  // a copy fails (nothing changed).
  HRESULT SetInfo(LONG index, const OLECHAR* name, const OLECHAR* yUnit);
  // The same with both texts taken over instead of copied (a text is kept
  // up to its first zero, as the copy would keep it).
  HRESULT SetInfo(LONG index, ATL::Bstr&& name, ATL::Bstr&& yUnit);
  void SetTimeInfo(LONG timeInfo);
  LONG GetIndex();
  // The parent collection's recorder / that recorder's recording; null
  // without. No reference.
  DataRecorderBase* GetRecorder();
  DataRecordingBase* GetRecording();
  // New copies (null when unset or without a recorder).
  BSTR GetYUnit();
  BSTR GetXUnit();
  double GetTimeShift();
  void SetTimeShift(double seconds);
  // Sets the gate time; a gate time that is a number becomes the time shift.
  void SetGateTime(double seconds);
  double GetGateTime();
  void SetDataTypeCode(LONG code);
  LONG GetDataTypeCode();

  // Puts source (made with this channel as parent; may be null) into the
  // slot of type 1..3, taking over the caller's internal reference; the old
  // source is released. Then publishes the properties and the UTC start to
  // every source (while a PublishingDeferral of the channel lives, when the
  // last one ends). Another type is asserted and changes nothing.
  void SetDataSource(LONG type, DataSourceBase* source);
  // As SetDataSource, but publishes nothing: the publishing is owed to the
  // end of the channel's next PublishingDeferral, which publishes to every
  // source then in the slots even when no SetDataSource came in between.
  // For a loader whose build settles the slots under a deferral later (its
  // channels publish once instead of once at creation and again then).
  void PutDataSourceForLaterPublishing(LONG type, DataSourceBase* source);
  // For a channel being built, whose sources are checked next: puts the
  // Sweeps and the Continuous source just made (no other thread reaches
  // them yet; a null one leaves its slot as it is) into their slots under
  // one taking of the lock, each first given the published values
  // (DataSourceBase::PublishNew, the values of the recorder's round or, out
  // of one, looked up now), so that no publishing is owed for them; then
  // leaves an empty Mixed slot as RefreshMixedDataSource(true) would (owed
  // a source). Without a recorder the publishing is owed, as
  // PutDataSourceForLaterPublishing owes it. Returns the DataSourceSelect
  // bits of the Continuous and Sweeps slots that hold a source, read under
  // the same taking of the lock, or -1 when the Mixed slot holds one: a
  // check that empties no slot after a put that returned a mask need not
  // look at the slots nor refresh the Mixed one.
  LONG PutPublishedNewSources(DataSourceBase* sweeps, DataSourceBase* continuous);
  // While one lives, SetDataSource leaves the publishing to the end of the
  // outermost one, which publishes once to the sources then in the slots
  // when any SetDataSource came in between. For a loader that fills or
  // empties several slots of a channel it is building: every source ends
  // with what publishing after each call would have left, and a source's
  // events fire once for the batch instead of once per call. Any thread; the
  // channel's object lock is not held while publishing.
  class PublishingDeferral {
   public:
    explicit PublishingDeferral(DataChannelBase* channel);
    // As above; (*filled)[type - 1] tells whether the Continuous, Sweeps
    // and Mixed slots hold a source, read under the same taking of the lock.
    PublishingDeferral(DataChannelBase* channel, std::array<bool, 3>* filled);
    ~PublishingDeferral();
    PublishingDeferral(const PublishingDeferral&) = delete;
    PublishingDeferral& operator=(const PublishingDeferral&) = delete;

   private:
    DataChannelBase* channel_;
  };
  // While one lives, publishing on its thread to a channel of its recorder
  // takes the time-marks source name, the recording's file name and UTC
  // start as they were when it was made, instead of looking them up for
  // every channel. For a loader's round that publishes to every channel of
  // a recorder it is building, in which none of the three changes. Rounds
  // nest (the innermost one of the recorder serves). The recorder holds
  // the round (no thread-local state: the loaders are modules loaded at
  // run time); a round opened while another thread has one open on the
  // same recorder serves nobody, and publishing looks the values up.
  class PublishingRound {
   public:
    explicit PublishingRound(DataRecorderBase* recorder);
    ~PublishingRound();
    PublishingRound(const PublishingRound&) = delete;
    PublishingRound& operator=(const PublishingRound&) = delete;

   private:
    friend class DataChannelBase;
    DataRecorderBase* recorder_;
    DataRecordingBase* recording_ = nullptr;
    SharedText timeMarks_;
    SharedText file_;
    LONG year_ = 0;
    LONG day_ = 0;
    double seconds_ = 0;
    // The recorder's round before this one (of this thread); whether this
    // one is the recorder's.
    const void* outer_ = nullptr;
    bool registered_ = false;
  };
  // Makes the Mixed source (through CreateCombinedDataSource) from the Sweeps
  // and Continuous sources and puts it into the Mixed slot. Returns it (no
  // reference), or null when none can be made (GetDataSourceSlot(3) then
  // falls back to Sweeps or Continuous).
  DataSourceBase* CreateMixedDataSource();
  // Hands a combined Mixed source the current Sweeps and Continuous sources
  // again (removes it when both are gone); makes one when the slot is empty.
  // With makeWhenAsked an empty slot is instead owed a source, made from the
  // Sweeps and Continuous sources then in their slots when the Mixed source
  // is first asked for (GetDataSourceSlot(3) and what uses it,
  // AddSourceProperty) and published on its own then: a loader that opens
  // many channels spares the sources that no client asks for.
  void RefreshMixedDataSource(bool makeWhenAsked = false);
  // Sets the property on every present source (no fallback; an owed Mixed
  // source is made first).
  void AddSourceProperty(const OLECHAR* name, const VARIANT& value);
  // For each type 1..3 the source GetDataSourceSlot gives: on a change to
  // static it first announces the data from the announced end (or the data
  // start) to the data end, when that range is not empty; then the source
  // takes the status.
  void SetStatus(DataSourceStatus status);
  // Releases the three sources and the VNorm list (the channel's final
  // release).
  void ReleaseDataSources();
  // Whether a source has sweeps.
  bool HasSweepData();
  // The Mixed source's data start / end; 0.0 without a source.
  double GetDataStartTime();
  double GetDataEndTime();
  double GetAnnouncedEnd();

  // Makes an entry (with a copy of the linearization record when given:
  // linearizationSize bytes may be read there) and adds it: an invalid entry
  // is dropped while the list is empty. E_OUTOFMEMORY when it cannot be
  // stored; E_INVALIDARG for a linearization record that cannot be read.
  HRESULT AddVNorm(SHORT valid, double startTime, double y0Intern, double yStepIntern, double y0User,
                   double yStepUser, double y0, double yStep, double displayFrom, double displayTo,
                   const void* linearization, size_t linearizationSize);
  HRESULT AddVNormEntry(std::unique_ptr<CDataVNorm> entry);
  int GetVNormCount();
  // The index of the entry in force at t: the last of the leading entries
  // whose start is not later than t (a NaN start counts as not later); -1
  // before the first entry.
  int GetVNormIndexAt(double t);

 protected:
  // Sets "TimeMarksDS" and "RecordingFile" on every source, then hands them
  // the recording's UTC start (nothing but the first without a recording).
  void PublishToSources();
  // Set once by DataPhysicalChannelBase: its collection files it apart
  // without asking the type at every add.
  bool physicalKind_ = false;

 private:
  // PublishToSources' rounds on the given sources (null ones skipped).
  void PublishTo(DataRecorderBase* recorder, std::span<const CModelPtr<DataSourceBase>> sources);
  // Runs publish(round) with the recorder's round of this thread, else with
  // the values looked up now.
  template <class Publish>
  static void WithRound(DataRecorderBase* recorder, Publish&& publish);
  // The values publishing hands the sources, as a round's are: looked up
  // now. recording_ is null without a recording (the rest then unset).
  static void ReadPublished(DataRecorderBase* recorder, PublishingRound* into);
  // The combined source of the Sweeps and Continuous sources now in their
  // slots (MakeCombinedSource), with an internal reference; null when none.
  DataSourceBase* MakeMixedFromSlots(DataRecorderBase* recorder);
  // Makes an owed Mixed source (RefreshMixedDataSource), publishes to it
  // and puts it into the empty slot; nothing when none is owed.
  void MakeOwedMixedSource();
  CModelPtr<DataSourceBase> Slot(LONG type);
  // The Continuous, Sweeps and Mixed slots, taken under one lock.
  std::array<CModelPtr<DataSourceBase>, 3> Slots();
  // The same, for a caller that holds the object lock.
  std::array<CModelPtr<DataSourceBase>, 3> SlotsLocked();
  // PublishToSources with the slots the caller took (null ones skipped).
  void PublishToSlots(std::span<const CModelPtr<DataSourceBase>> sources);
  // Puts source into the slot (a type outside 1..3 is asserted and changes
  // nothing) and releases the old one; true when the caller publishes now,
  // false when the publishing is owed to a deferral (later, or one lives).
  bool PutInSlot(LONG type, DataSourceBase* source, bool later);
  bool HasSourceClass(DataSourceBase* source);
  // Empties the slots and the VNorm list and releases what they held; under
  // the object lock and the list's lock unless exclusive (the final
  // release, or the destructor).
  void TakeSourcesAndEntries(bool exclusive);

  LONG index_ = 0;
  LONG timeInfo_ = DataSourceTimeInfo_Implicit;
  BSTR name_ = nullptr;
  BSTR yUnit_ = nullptr;
  DataSourceBase* sources_[3] = {nullptr, nullptr, nullptr};  // each one internal reference
  VNormEntries vnorms_;
  double timeShift_ = 0;
  double gateTime_;
  double announcedEnd_;
  LONG dataTypeCode_ = 0;
  // Living PublishingDeferrals, and whether publishing is owed to the end of
  // the next one (both under the object lock).
  int publishingDeferrals_ = 0;
  bool publishingPending_ = false;
  // Whether the Mixed slot is owed a source made when first asked for
  // (under the object lock).
  bool mixedOwed_ = false;
};

// A channel with a stream of its own; its collection keeps it apart from
// clients.
class ATL_NO_VTABLE DataPhysicalChannelBase : public DataChannelBase {
 public:
  explicit DataPhysicalChannelBase(DataChannelsBase* parent) : DataChannelBase(parent) { physicalKind_ = true; }
};

// A signal cut out of a physical channel (not referenced; set by the
// loader). Its number for FindByIndex is index x 65536 + the physical
// channel's index.
class ATL_NO_VTABLE DataLogicalChannelBase : public DataChannelBase {
 public:
  explicit DataLogicalChannelBase(DataChannelsBase* parent) : DataChannelBase(parent) {}

  void SetPhysicalChannel(DataChannelBase* channel);
  DataChannelBase* GetPhysicalChannel() override;
  DataReaderBase* GetDataReader(DataReaderBase** reader, LONG type, DataRecorderSweepBase* sweep) override;
  // Its own entry, else the physical channel's.
  const CDataVNorm* GetVNorm(int index) override;
  // The physical channel's; 0 without one.
  LONG GetTimeInfo() override;

 private:
  DataChannelBase* physical_ = nullptr;
};

// The number of a logical channel with index own cut from physical channel
// physical.
inline int64_t LogicalChannelNumber(LONG own, LONG physical) { return int64_t{own} * 65536 + physical; }

typedef ObjectCollection<class DataChannelsBase, DataChannelBase, IDataChannel, DataRecorderBase, false,
                         RecordingDispatch<IDataChannels>>
    DataChannelsCollection;

// A recorder's channel collection, or the recording's channel list (no
// parent). Created as ParentChildImpl<DataChannelsBase, DataRecorderBase>.
// Count, Item and _NewEnum show the ordinary and logical channels; physical
// channels are kept in a second array.
class ATL_NO_VTABLE DataChannelsBase : public DataChannelsCollection,
                                       public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                       public SupportErrorInfoFor<IID_IDataChannels> {
 public:
  BEGIN_COM_MAP(DataChannelsBase)
  COM_INTERFACE_ENTRY(IDataChannels)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  explicit DataChannelsBase(DataRecorderBase* parent) : DataChannelsCollection(parent) {}
  ~DataChannelsBase() override;

  void FinalRelease() { RemoveAllChannels(); }
  // Takes every channel out (items, then physical ones) and releases it.
  void RemoveAllChannels();

  // Adds an internal reference and stores the channel: physical channels
  // apart, the others at the end. False when it cannot be stored.
  bool Add(DataChannelBase* channel);
  // Add for each of channels in order, the collection's lock and each
  // array's lock taken once (the items' array before the physical one);
  // added[i] (as many as channels) says whether channels[i] was stored.
  void AddAll(std::span<DataChannelBase* const> channels, bool* added);
  // The first channel with number n: physical channels by index, then
  // logical ones by LogicalChannelNumber and the others by index. Logical
  // channels without a physical channel are skipped. No reference.
  DataChannelBase* FindByIndex(int64_t number);
  // The first logical channel with index own whose physical channel has
  // index physical. No reference.
  DataChannelBase* FindLogicalChannel(LONG physical, LONG own);
  // The channel at a 1-based number (null outside 1..Count), without a
  // reference.
  DataChannelBase* GetChannel(long number) { return GetAtNumber(number); }
  // The channels of Count and Item in order, each with a reference, taken
  // under one taking of the collection's lock: for a walk over every
  // channel that may remove some of them.
  std::vector<CModelPtr<DataChannelBase>> GetChannelList();
  int GetPhysicalCount();
  // The physical channel at a 0-based position (null outside), without a
  // reference.
  DataChannelBase* GetPhysicalAt(int position);
  // The recorder's recording; null without.
  HRESULT GetRecording(IRecording** recording);

 private:
  CZelSimpleArray<DataChannelBase*> physical_;
};

}  // namespace sorv::model
