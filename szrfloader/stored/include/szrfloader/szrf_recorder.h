// Recorders of an SZRF recording.
//
// SZRFRecorderBase (shared with the live reader) adds to the framework's
// recorder the storage mode (4: ABA data), the external-timebase flag, the
// top dead centre that shifts its time offset, and the trigger records that
// wait while the top dead centre is unknown. SZRFRecorder, the recorder of a
// stored file, reads its recorder storage: the channel catalogue
// ("ChannelInfo.xml"), the segment and sweep indexes ("ContinuousDataInfo",
// "SweepInfo"), the scaling records ("VNorms") and the old interleaved sweep
// streams.
//
// Locks, outer first (model/recorders.h): the recorder lock serialises the
// catalogue build (BuildChannels, run once before Channels answers) and the
// sweep index read; the reader lock serialises reader creation (and comes
// before a sweep's lock); szrfLock_ (the fields of SZRFRecorderBase and the
// pending trigger records), interleavedLock_ (the reads of old
// interleaved streams, also made under the reader lock) and parametersLock_
// (the first open of the two "Parameters" storages, which calls only the
// storage server) are leaves. The
// mainframe reader builds every recorder's channels while the recording
// builds its recorders, under the recording's lock, before any client sees
// the recorder.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "StructuredStorage.h"
#include "model/recording_model.h"
#include "platform/msxml.h"
#include "szrfloader/szrf_channel.h"
#include "szrfloader/szrf_records.h"

namespace sorv::szrf {

class SZRFBaseRecording;
class SZRFMainframeSaveInfo;
struct SZRFTimebase;

// Flag bits that callers adding several trigger records gather
// (SZRFRecorderBase::AddTriggerFlags) and act on once: a new trigger
// announces the range it falls in, a trigger that moved changes the sweeps.
inline constexpr int kTriggerFlagAnnounceRange = 1;
inline constexpr int kTriggerFlagSweepsChanged = 2;
static_assert(model::kTriggerAdded == kTriggerFlagAnnounceRange && model::kTriggerUpdated == kTriggerFlagSweepsChanged,
              "a trigger's addition result is its flag bit");

class ATL_NO_VTABLE SZRFRecorderBase : public model::DataRecorderBase {
 public:
  explicit SZRFRecorderBase(model::DataRecordersBase* parent);
  ~SZRFRecorderBase() override;

  // The framework's offset minus the top dead centre (NaN, asserted, while
  // the top dead centre is unknown).
  double GetTimeOffset() override;
  bool UseABACombiner() override { return GetStorageMode() == 4; }
  // The units of the recorder's external timebase; the framework's ("s")
  // without one.
  STDMETHOD(get_XUnits)(BSTR* pVal) override;
  // Stores the top dead centre; when it is a number the pending trigger
  // records are added now.
  virtual void SetTopDeadCenter(double seconds);
  double GetTopDeadCenter();
  bool IsTDCValid() { return !std::isnan(GetTopDeadCenter()); }
  LONG GetStorageMode();
  // For a recorder whose storage mode comes from elsewhere than its
  // "Recorder" element (the live reader's, from its writer).
  void SetStorageMode(LONG mode);
  bool HasExternalTimebase();

  // Adds a trigger from a record (channel names decoded with this recorder;
  // recorder number 0 names it): null while the top dead centre is unknown
  // (the record waits) and for source 0. *result: 0, 1 added, 2 updated.
  model::DataTriggerBase* AddTriggerRecord(const TriggerRecord& record, int* result);
  // AddTriggerRecord that ORs the record's flag bit (kTriggerFlag...) into
  // *flags, which the caller starts at 0; a waiting record adds none.
  model::DataTriggerBase* AddTriggerFlags(const TriggerRecord& record, int* flags);
  // Adds every waiting record and announces the change.
  void ApplyPendingTriggers();
  // A channel of the catalogue joins the collection (time information
  // External first, on an external timebase). False when it cannot be
  // stored.
  bool AddCatalogueChannel(model::DataChannelBase* channel);
  // What AddCatalogueChannel looks up for each channel: the recorder's
  // collection (made when missing; null without memory) and whether its
  // timebase is external. For a catalogue's loop, which looks them up once:
  // neither changes while the catalogue is read.
  struct CatalogueTarget {
    model::DataChannelsBase* channels;
    bool external;
  };
  CatalogueTarget GetCatalogueTarget();
  bool AddCatalogueChannel(model::DataChannelBase* channel, const CatalogueTarget& target);
  // AddCatalogueChannel for each of channels in order, the collection's
  // locks taken once; added[i] says whether channels[i] was stored.
  void AddCatalogueChannels(std::span<model::DataChannelBase* const> channels, const CatalogueTarget& target,
                            bool* added);

  // From the recorder's "Recorder" element of "MainframeInfo.xml".
  void ReadStorageMode(IXMLDOMNode* recorder);
  void ReadTimebases(IXMLDOMNode* recorder, bool force);
  // ReadTimebases with the text of "TimebaseSource" already read (empty
  // when none).
  void UseTimebase(IXMLDOMNode* recorder, std::u16string_view source, bool force);
  // The first "Timebase" child of timebases named name that has "Units";
  // null when none.
  std::unique_ptr<SZRFTimebase> ReadTimebase(IXMLDOMNode* timebases, std::u16string_view name);
  // The "Scalar" elements of the catalogue become values of the recording,
  // in the group "<group name>.<recorder name>".
  void ReadScalars(const std::vector<ATL::ComPtr<IXMLDOMNode>>& scalars);

  SZRFBaseRecording* GetSZRFRecording();

  // Whether time t lies in sweep n (counted from 1) of this recorder, from
  // its start to its end (with the ABA combiner: between the recorder's
  // first and last data time); a trigger time tt other than NaN must match
  // the sweep's. NaN bounds or times never match.
  bool IsTimeInSweep(LONG n, double tt, double t);

  // Saves the recorder into the mainframe target of info (counts it when
  // there is none): its storage, its administration, then the requested
  // segments and sweeps. The first failure.
  virtual HRESULT SaveToStorage(ISaveRecording* request, ISaveRecordingCallback* callback,
                                SZRFMainframeSaveInfo* info) = 0;

 private:
  CRITICAL_SECTION szrfLock_;
  LONG storageMode_ = 0;
  bool externalTimebase_ = false;
  double topDeadCenter_ = 0.0;
  ATL::Bstr xUnits_;
  std::vector<TriggerRecord> pending_;
};

class ATL_NO_VTABLE SZRFRecorder : public SZRFRecorderBase {
 public:
  explicit SZRFRecorder(model::DataRecordersBase* parent);
  ~SZRFRecorder() override;

  // Keeps the recorder storage, opens "Administration" (read only),
  // "Sweeps" and "Continuous Data" (missing ones stay empty; their
  // "Parameters" are opened when a reader first needs them), reads names,
  // storage mode and timebase from the element and hands names and group to
  // the framework.
  HRESULT ReadAdministration(IZSSStorage* recorderStorage, IXMLDOMNode* recorder, model::DataGroupBase* group);

  // The catalogue, once, under the recorder lock (BuildChannels): channels,
  // scalars, scaling records, then the sweep and segment indexes.
  void BuildChannels() override;
  // The catalogue's failure (0x81048002 when "ChannelInfo.xml" is missing,
  // with error info), else the framework's collection.
  STDMETHOD(get_Channels)(IDataChannels** pVal) override;
  // Reads the sweep index when not read yet; always S_OK and null (sweeps
  // are offered through the data sources).
  STDMETHOD(get_Sweeps)(ISweeps** pVal) override;
  // Under the reader lock: the item's reader (SZRFSweep::CreateDataReader)
  // for Continuous (1) and Sweeps (2); none otherwise.
  model::DataReaderBase* CreateDataReader(model::DataReaderBase** reader, DataSourceSelect type,
                                          model::DataChannelBase* channel, model::DataRecorderSweepBase* sweep) override;

  // Kind 0: "SweepInfo" into the sweep list, kind 1: "ContinuousDataInfo"
  // into the fragment list; E_FAIL for another kind. The stream's open
  // failure with error info; records of a refused size give 0x81048006 with
  // error info and nothing is read.
  HRESULT ReadDataInfo(LONG kind);
  // Attaches the scaling records to the channels of the index.
  HRESULT ReadVNorms(const ChannelIndex& channels);
  // Opens "Sweep n" (kind 0) or "Segment n" (kind 1) in the sweeps or
  // segments storage, and the same name in the matching "Parameters"; an
  // out pointer stays null when its parent is missing or the open fails.
  void MakeSegmentName(LONG kind, int64_t n, IZSSStorage** storage, IZSSStorage** parameters);
  // Where MakeSegmentName opens the item's storage: its parent (the sweeps
  // or segments storage, held by the recorder), its name and the flags it
  // opens with; false when the kind is another or the parent is missing.
  bool SegmentPlace(LONG kind, int64_t n, IZSSStorage** parent, std::u16string* name, zssFlags* flags);
  // Reads count samples (VT_ARRAY | VT_I2) of channel (1-based) from sample
  // first (1-based) of the old stream "Sweep n Data". 0x81048003 without
  // "Sweeps", 0x81048002 without the stream, 0x81048005 for samples other
  // than INT16, 0x81048006 for a channel count <= 0, a channel above it, a
  // block length <= 0, or first/count out of range; error info each time. A
  // stream that ends early gives fewer samples (VT_EMPTY for none).
  HRESULT ReadInterleavedSweep(int64_t n, LONG channel, int64_t first, LONG count, VARIANT* out);
  // Removes, from the last channel to the first, every channel whose
  // CheckDataSources answers 0; then lets the last items' readers go.
  void RemoveChannelsWithoutData();
  // The SZRF part of a channel this recorder's catalogue made (analog,
  // timer/counter, calculated, harmonic-analysis and alias channels); null
  // for any other channel. Filled while the catalogue is built (under the
  // recorder lock, before any client sees a channel) and only read after.
  ISZRFChannel* CatalogueChannel(const model::DataChannelBase* channel) const;
  bool IsOldLayout();

  // Saves the recorder into the mainframe target of info (counts it when
  // there is none): a storage named by the physical name, its
  // "Administration" with every element except the two index streams, then
  // the requested segments and sweeps. E_POINTER without an
  // "Administration" of its own; the first failure.
  HRESULT SaveToStorage(ISaveRecording* request, ISaveRecordingCallback* callback,
                        SZRFMainframeSaveInfo* info) override;

 private:
  HRESULT ReadCatalogue();
  // One channel (or event or packed family) per "Channel" element of the
  // catalogue (in document order), numbered by position; their numbers go
  // to index (szrf_channel_catalogue.cpp). Returns the catalogue's "Scalar"
  // elements, found in the same walk.
  std::vector<ATL::ComPtr<IXMLDOMNode>> ReadChannelElements(IXMLDOMNode* catalogue, ChannelIndex* index);
  HRESULT ReadIndexStream(const OLECHAR* name, model::DataRecorderSweepsBase* list);
  // ReadInterleavedSweep, with error info only when report is set (the
  // layout probes are silent).
  HRESULT ReadInterleaved(int64_t n, LONG channel, int64_t first, LONG count, VARIANT* out, bool report);
  // The sweep index once (one flag for Sweeps and the catalogue).
  void EnsureSweepIndex();

  // The "Parameters" storage of "Sweeps" (kind 0) or "Continuous Data"
  // (kind 1), opened on the first call (a missing one stays null); only
  // readers of stored levels need it, the load's data check does not. No
  // reference: the recorder keeps it.
  IZSSStorage* ParametersOf(LONG kind);

  ATL::ComPtr<IZSSStorage> recorderStorage_, administration_, sweeps_, segments_;
  // Serialises the reads of old interleaved streams (a leaf: readers call
  // it under the reader lock).
  CRITICAL_SECTION interleavedLock_;
  // Guards the two storages below and whether each was opened (a leaf).
  CRITICAL_SECTION parametersLock_;
  ATL::ComPtr<IZSSStorage> sweepParameters_, segmentParameters_;
  bool sweepParametersOpened_ = false;
  bool segmentParametersOpened_ = false;
  std::atomic<bool> oldLayout_{false};
  // Under the recorder lock.
  bool sweepIndexRead_ = false;
  bool segmentIndexRead_ = false;
  HRESULT catalogueResult_ = S_OK;
  // The SZRF parts of the catalogue's channels (CatalogueChannel), put in
  // channel order when the catalogue's channels are made; a channel the
  // data check removes keeps its entry with a null part.
  struct CataloguePart {
    const model::DataChannelBase* channel;
    ISZRFChannel* part;
  };
  std::vector<CataloguePart> catalogueParts_;
  // The position of channel's entry in the ordered list; the list's size
  // without one.
  size_t CataloguePartAt(const model::DataChannelBase* channel) const;
};

typedef model::ParentChildImpl<SZRFRecorder, model::DataRecordersBase> SZRFRecorderObject;

}  // namespace sorv::szrf
