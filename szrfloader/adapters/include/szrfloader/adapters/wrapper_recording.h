// The recording wrapper: a recording of the legacy library (legacy
// IRecording, docs/zrf-format.md) shown as a recording of the object model.
// One legacy channel group is one recorder ("Recorder<group index>", in the
// group "Group1"); one horizontal norm set of it one recorder sweep (a sweep
// when a legacy trigger lies in it, else a continuous-data fragment); one
// legacy channel info one analog channel, or an event channel with a
// channel per named bit (wrapper_channels.h). Nothing is copied up front:
// the marks and recorders are built on the first Recorders, a recorder's
// channels, triggers and sweeps on its first Channels, and every sample is
// read through the legacy group's GetMuxData (wrapper_reader.h).
//
// Builds: each runs once, under the object lock of the object it fills (the
// framework's BuildRecorders / BuildChannels), so a second thread waits and
// then sees the whole result. A build that stops half way (a legacy call
// that gives no object, a failing query) is not repeated: the call that ran
// it returns the failure with error info; later calls answer the partial
// model.
//
// Locks, outer first: the recording's object lock (its build), a recorder's
// object lock (its channel and sweep builds), then the framework's locks.
// Legacy calls are made under them; the legacy library never calls back.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "LegacyRecording.h"
#include "RecordingWriter.h"
#include "model/mark_kinds.h"
#include "model/recorder_sweeps.h"
#include "model/recorders.h"
#include "model/recording.h"
#include "model/save_info_base.h"
#include "platform/atl.h"
#include "platform/module.h"
#include "szrfloader/adapters/wrapper_channels.h"
#include "szrfloader/save_target.h"

namespace sorv::adapters {

namespace legacy = ::LegacyRecording;

// The recording's file path from the legacy Location, Title and Extension:
// Title joined to Location with the separator Location uses ('\' only when
// it has no '/', else '/'; none after an empty Location or one that ends
// with a separator), then "." and Extension when Extension is not empty (its
// own leading "." kept, not doubled).
std::u16string JoinRecordingPath(std::u16string_view location, std::u16string_view title,
                                 std::u16string_view extension);

class IRecordingRecording;
class IRecordingRecorder;

// The save information of one wrapped recorder: the framework's, with the
// writer recorder that the recorder's pieces go to (null while counting)
// and the save's first failure (wrapper_save.cpp).
class IRecordingRecorderSaveInfo : public model::SaveInfoBase {
 public:
  IRecordingRecorderSaveInfo(IRWRecorder* writer, szrf::FirstFailure* failure)
      : writer_(writer), failure_(failure) {}
  ~IRecordingRecorderSaveInfo() override { writer_ = nullptr; }
  IRWRecorder* Writer() const { return writer_.Get(); }
  szrf::FirstFailure* Failure() const { return failure_; }

 private:
  ATL::ComPtr<IRWRecorder> writer_;
  szrf::FirstFailure* failure_;
};

// A voice mark over a legacy voice mark: its format is read once; its data
// are the legacy GetData.
class ATL_NO_VTABLE CZrfVoicemark : public model::DataVoiceMarkBase {
 public:
  explicit CZrfVoicemark(model::DataTimeMarksBase* parent) : DataVoiceMarkBase(parent) {}
  // Keeps the legacy mark and reads Time, Channels, SamplesPerSec,
  // BitsPerSample and Length (a failing read leaves 0). E_POINTER for null.
  HRESULT Init(legacy::IVoiceMark* mark);
  HRESULT GetSamples(LONG, LONG, VARIANT* result) override {
    if (result) VariantInit(result);
    return S_OK;
  }
  HRESULT AppendSamples(const VARIANT&) override { return S_OK; }
  HRESULT OnDelete() override { return S_OK; }
  // The legacy GetData, unchanged.
  STDMETHOD(GetData)(LONG FirstSample, LONG Count, VARIANT* Result) override;

 private:
  ATL::ComPtr<legacy::IVoiceMark> mark_;
};
typedef model::ParentChildImpl<CZrfVoicemark, model::DataTimeMarksBase> CZrfVoicemarkObject;

// One legacy norm set as a sweep or fragment.
class ATL_NO_VTABLE IRecordingSweep : public model::DataRecorderSweepBase {
 public:
  explicit IRecordingSweep(model::DataRecorderSweepsBase* parent) : DataRecorderSweepBase(parent) {}
  void SetNormSet(LONG index) { normSet_ = index; }
  LONG NormSet() const { return normSet_; }
  // One piece of the save (kind 1 a fragment, 2 a sweep; any other
  // nothing): while counting (no writer recorder in info) its samples x 2
  // as work to do; else a writer item (segment or sweep) with the piece's
  // timing, format 0x20001 and the group's raw samples (WriteGroupData),
  // then the samples x 2 as done; nothing once the request is aborted. A
  // failing writer call or read is noted in info's failure and the save
  // goes on (an item the writer refused gets no samples); E_POINTER (error
  // info) when the writer gives no item collection, which stops the save.
  HRESULT SaveToStorage(LONG kind, ISaveRecording* request, model::SaveInfoBase* info,
                        ISaveRecordingCallback* callback, int64_t firstSample, int64_t count) override;

 private:
  LONG normSet_ = 0;
};
typedef model::ParentChildImpl<IRecordingSweep, model::DataRecorderSweepsBase> IRecordingSweepObject;

class ATL_NO_VTABLE IRecordingRecorder : public model::DataRecorderBase {
 public:
  explicit IRecordingRecorder(model::DataRecordersBase* parent);
  ~IRecordingRecorder() override;

  // Keeps the legacy group and names the recorder "Recorder<Index>" in
  // group. E_POINTER for a null legacy group; E_OUTOFMEMORY.
  HRESULT Init(legacy::IChannelGroup* channelGroup, model::DataGroupBase* group);

  // ---- Framework overrides ----

  // EnsureChannels, once, under the object lock; its failure is kept for
  // the Channels call that ran it.
  void BuildChannels() override;
  bool UseABACombiner() override { return false; }
  // For an IRecordingSweep and the Continuous or Sweeps source of a channel
  // with index >= 1: an IRecordingDataReader (analog) or an
  // IRecordingEventDataReader (any other type); null otherwise.
  model::DataReaderBase* CreateDataReader(model::DataReaderBase** reader, DataSourceSelect type,
                                          model::DataChannelBase* channel, model::DataRecorderSweepBase* sweep) override;
  // The framework's, but the call that ran a failed build returns its
  // failure (error info) and no collection.
  STDMETHOD(get_Channels)(IDataChannels** pVal) override;
  // Builds the sweeps (once); S_OK with null.
  STDMETHOD(get_Sweeps)(ISweeps** pVal) override;
  // The legacy recording's XUnits (through the group), with its result.
  STDMETHOD(get_XUnits)(BSTR* pVal) override;

  // ---- The build (under the object lock) ----

  // Channels from the legacy channel infos in group order, then the legacy
  // triggers, then the sweeps. The first failure; what was added stays.
  HRESULT EnsureChannels();
  // name, or name_1, name_2 ... : the first no channel of the recorder has.
  std::u16string MakeUniqueChannelName(const std::u16string& name);
  // Every legacy trigger of the recording as a trigger of the recorder.
  HRESULT AddLegacyTriggers();
  // One sweep or fragment per legacy norm set, once. A norm set whose XStep
  // is not a positive number, whose start is not finite or whose Length is
  // negative makes none (RecordingError_BadSampleLayout, error info, after
  // the other sets).
  HRESULT BuildSweeps();

  // The name the wrapped channel of legacy channel `index` (1-based in the
  // group) has, for bit 0 (an analog channel) or a bit 1..16 of an event
  // channel; builds the channels first. False when there is none.
  bool WrappedChannelName(LONG index, LONG bit, std::u16string* name);

  legacy::IChannelGroup* ChannelGroup() const { return channelGroup_.Get(); }
  // The legacy recording (through the group); null when it gives none.
  ATL::ComPtr<legacy::IRecording> LegacyRecording();

  // ---- Saving through the outside writer (wrapper_save.cpp) ----

  // The recorder's part of a save into target (null while counting):
  // builds its channels and sweeps, makes the writer's group, mainframe
  // (with the recording's UTC start) and recorder, saves the channels and
  // then the pieces the request asks for (FillSaveInfo). Failing writer
  // calls are noted in failure; a failure returned stops the whole save (a
  // writer that gives no object: E_POINTER).
  HRESULT SaveToWriter(ISaveRecording* request, IRWRecording* target, ISaveRecordingCallback* callback,
                       const LONG utc[2], double utcSeconds, szrf::FirstFailure* failure);
  // Every legacy channel into writer (null: counted only), then the
  // channels' units (1024 each) reported.
  HRESULT SaveChannels(IRWRecorder* writer, ISaveRecordingCallback* callback, szrf::FirstFailure* failure);
  // The named bits of the event channel over info as the writer channel's
  // bit table. E_INVALIDARG without a writer channel.
  HRESULT SaveEventChannel(IRWChannel* channel, legacy::IChannelInfo* info, szrf::FirstFailure* failure);
  // count raw frames of norm set normSet from first into item, in chunks of
  // at most 100000, each channel's values by its position in the group. A
  // failing or malformed read is noted and ends the piece; so does an abort
  // of request, seen before each chunk after the first.
  void WriteGroupData(ISaveRecording* request, LONG normSet, IRWData* item, int64_t first, int64_t count,
                      szrf::FirstFailure* failure);
  // The legacy channel infos the channels were built from, in group order.
  std::vector<ATL::ComPtr<legacy::IChannelInfo>> SavedChannelInfos();

 private:
  HRESULT AddChannelInfo(LONG index, legacy::IChannelInfo* info);

  ATL::ComPtr<legacy::IChannelGroup> channelGroup_;
  // One legacy channel info per element, lower bound 1 (VT_UNKNOWN).
  SAFEARRAY* channelInfos_ = nullptr;
  // Under the object lock: whether the sweeps were built, the failure of
  // the channel build not yet handed out, the names given out and the next
  // suffix to try per name, the wrapped names by (index, bit).
  bool sweepsBuilt_ = false;
  HRESULT pendingFailure_ = S_OK;
  std::unordered_set<std::u16string> names_;
  std::unordered_map<std::u16string, int> nextSuffix_;
  std::map<std::pair<LONG, LONG>, std::u16string> wrappedNames_;
};
typedef model::ParentChildImpl<IRecordingRecorder, model::DataRecordersBase> IRecordingRecorderObject;

class ATL_NO_VTABLE IRecordingRecording : public model::DataRecordingBase,
                                          public model::RecordingDispatch<ISupportSave> {
 public:
  BEGIN_COM_MAP(IRecordingRecording)
  COM_INTERFACE_ENTRY(ISupportSave)
  COM_INTERFACE_ENTRY_CHAIN(model::DataRecordingBase)
  END_COM_MAP()

  IRecordingRecording() = default;
  ~IRecordingRecording() override;
  // The framework's release, then the legacy recording.
  void FinalRelease();

  // Keeps the library handle (freed when the recording is destroyed; may be
  // null) and the legacy recording, and reads its title, path, comment and
  // UTC start. Failing legacy reads leave texts empty and numbers 0.
  // E_POINTER for a null recording; E_OUTOFMEMORY.
  HRESULT Init(legacy::IRecording* recording, HMODULE library);
  // Nothing: the wrapper loads lazily.
  virtual void EnsureLoaded() {}

  // ---- Framework overrides ----

  // Bookmarks, start and end marks, voice marks, markers, the group
  // "Group1" and a recorder per legacy channel group, once; the failure is
  // kept for the Recorders call that ran it.
  void BuildRecorders() override;
  // The framework's, but the call that ran a failed build returns its
  // failure (error info) and no collection. (The framework's Channels and
  // Groups ask for the recorders themselves and answer the partial model.)
  STDMETHOD(get_Recorders)(IDataRecorders** pVal) override;
  // The legacy Remove, at once; S_OK without a legacy recording.
  STDMETHOD(DeleteOnRelease)() override;
  void NotifyMarksChanged() override {}
  // The "TimeDisplay" element of the legacy display pages, traces named by
  // the wrapped channel names; null when the recording gives no pages.
  HRESULT GetPreferredDisplayLayoutText(BSTR* text) override;

  // The name of the wrapped channel of legacy group `group` (its Index),
  // channel `index` (1-based in the group), bit 0 or 1..16; builds what is
  // needed. False when there is none. For the display layout.
  bool WrappedChannelName(LONG group, LONG index, LONG bit, std::u16string* name);

  ATL::ComPtr<legacy::IRecording> Legacy();

  // ---- Saving through the outside writer (wrapper_save.cpp) ----

  // ISupportSave. Initialize counts the work of a save (recorders, channels,
  // pieces; SaveStatusValue_ToProcess) and returns S_OK whatever it found.
  // Save writes the request's file through the outside writer, under a
  // temporary name that takes the target's name when the whole save
  // succeeded and was not aborted (else it is removed); the Storage argument
  // is not used. S_OK (also after an abort); E_INVALIDARG for a missing
  // request, an empty name or the recording's own file; the writer's
  // failure to start or create the file; else the first failure of the
  // save (the other pieces are still written). Every failure has error info.
  STDMETHOD(Save)(ISaveRecording* SaveRecording, IUnknown* Storage, ISaveRecordingCallback* Callback) override;
  STDMETHOD(Initialize)(ISaveRecording* SaveRecording, ISaveRecordingCallback* Callback) override;
  // Both passes: the recording's UTC start into target (when there is one),
  // then every recorder's SaveToWriter; stops at a recorder's failure.
  HRESULT SaveToWriter(ISaveRecording* request, ISaveRecordingCallback* callback, IRWRecording* target,
                       szrf::FirstFailure* failure);

 private:
  HRESULT BuildModel();

  ATL::ComPtr<legacy::IRecording> legacy_;  // under the object lock
  HMODULE library_ = nullptr;
  HRESULT pendingFailure_ = S_OK;  // under the object lock
};
typedef ATL::CComObject<IRecordingRecording> IRecordingRecordingObject;

// A new wrapped recording of legacy (its IRecording of the object model in
// *result), holding library when not null: the reference is taken over on
// every path (freed at once when the call fails before Init). The failure
// of Init (the object is destroyed).
HRESULT CreateWrappedRecording(legacy::IRecording* recording, HMODULE library, ::IRecording** result);

}  // namespace sorv::adapters
