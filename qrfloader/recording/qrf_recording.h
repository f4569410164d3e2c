// The object model of a loaded QRF recording (docs/qrf-format.md): the
// recording over its Jss container, its recorders (one per recorder of an
// internal mainframe), groups, channels, data sources with sweeps of their
// own, and voice marks. The framework supplies collections, properties and
// the interface plumbing; these classes read the container.
//
// Building: the open (Open) reads the documents, the UTC start, the comment
// and the triggers; the first Recorders (or Groups, Channels) builds
// recorders, channels, sweeps and scaling at once under the recording's
// object lock (BuildRecorders); the mark collections are filled on their
// first request, each once, under the recording's marks lock.
//
// Locks, outer first: the recording's object lock (the build), its marks
// lock (filling the mark collections), then the framework's locks. Sample
// readers lock themselves (qrf_data_reader.h).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "JssStgInterface.h"
#include "model/channels.h"
#include "model/data_path_rules.h"
#include "model/data_segment.h"
#include "model/data_source.h"
#include "model/data_sweeps.h"
#include "model/groups.h"
#include "model/mark_kinds.h"
#include "model/recorders.h"
#include "model/recording.h"
#include "model/stream_bytes.h"
#include "platform/atl.h"
#include "platform/msxml.h"
#include "platform/sync.h"
#include "qrf_data_reader.h"
#include "qrf_side_models.h"

namespace sorv::qrf {

class CQRFRecording;
class CQRFRecorder;

// A group of recorders of one GroupID: its sampling frequency and recording
// mode (1: sweep records, anything else continuous records).
class CQRFDataGroup : public model::DataGroupBase {
 public:
  explicit CQRFDataGroup(model::DataGroupsBase* parent) : DataGroupBase(parent) {}
  std::u16string groupId;
  double samplingFrequency = 0;
  int32_t recordingMode = 0;
};
typedef model::ParentChildImpl<CQRFDataGroup, model::DataGroupsBase> CQRFDataGroupObject;

// Where the data path of a QRF source keeps rules of its own (the
// framework's cutting, value and reduction code serves it under them;
// docs/qrf-format.md "Data sources"):
//   continuationIntervals 2: a sweep continues the one before when its
//     first sample lies at most 2 x max(previous interval, interval) after
//     that one's last (the recorders' rule: 1.0001 intervals);
//   grid 1e-5 / 1e-5: a range starts at the sample at or before its start
//     and ends at the sample at or after its end, a time within 1e-5
//     intervals of a sample counting as on it;
//   closedRanges: a sweep that meets the range only at one end gives the
//     sample there (a range of one time on a sweep's first sample gives it);
//   entryServesSampleAfterItsStart: each sample is scaled by the entry in
//     force at its time, also where an entry starts between two samples;
//   firstEntryServesEarlierSamples: samples before the first entry's time
//     are scaled by it in Data (GetValueAtTime answers VT_EMPTY there);
//   floats scaled: float samples are raw values (raw x gain + offset), not
//     physical values.
inline constexpr model::DataPathRules kQrfDataPathRules = {
    2.0, model::SampleGrid{1e-5, 1e-5}, true, true, true, model::FloatSamples::kScaled};

// A segment of a QRF source: a reduction below 1 or a negative count, and a
// sample format the reader does not read, are reported to the caller.
class CQRFDataSegment : public model::DataSegmentBase {
 public:
  explicit CQRFDataSegment(model::DataSegmentsBase* parent) : DataSegmentBase(parent) {}
  // E_INVALIDARG (error info) for a reduction below 1 or a negative count;
  // RecordingError_SampleTypeNotReadable (error info) for such a format.
  STDMETHOD(Waveform)(DataSourceResultType ResultDataType, LONG FirstSample, LONG ResultCount, LONG Reduction,
                      VARIANT* Data) override;
};
typedef model::ParentChildImpl<CQRFDataSegment, model::DataSegmentsBase> CQRFDataSegmentObject;

// The Continuous and Sweeps sources of a channel. Sweeps and scaling
// entries are the source's own (AddSweep, AddVNormEntry; entries hold the
// whole scaling, the user scale folded in). Data and GetValueAtTime are the
// framework's, under kQrfDataPathRules.
class CQRFDataSource : public model::DataSourceBase {
 public:
  explicit CQRFDataSource(model::DataChannelBase* parent) : DataSourceBase(parent) {}

  // Keeps only sweeps read through a CQRFDataReader (others are ignored).
  bool AddSweep(double start, double interval, int64_t count, double triggerTime, TriggerSourceInfo triggerSource,
                model::DataReaderBase* reader) override;
  model::DataSegmentBase* CreateSegment(model::DataSegmentsBase* segments) override;
  // kQrfDataPathRules.
  const model::DataPathRules& GetDataPathRules() override;
};
typedef model::ParentChildImpl<CQRFDataSource, model::DataChannelBase> CQRFDataSourceObject;

// A channel: its id (which names its data streams), input range and colour.
class CQRFChannel : public model::DataChannelBase {
 public:
  explicit CQRFChannel(model::DataChannelsBase* parent) : DataChannelBase(parent) {}
  // Makes the Continuous and Sweeps sources.
  HRESULT FinalConstruct();

  int32_t channelId = 0;
  double inputLow = -1.0;
  double inputHigh = 1.0;
  uint32_t colour = 0xFF00;
  // The Continuous source (no reference; the slot holds it).
  CQRFDataSource* Continuous();
};
typedef model::ParentChildImpl<CQRFChannel, model::DataChannelsBase> CQRFChannelObject;

// A recorder of an internal mainframe.
class CQRFRecorder : public model::DataRecorderBase {
 public:
  explicit CQRFRecorder(model::DataRecordersBase* parent) : DataRecorderBase(parent) {}
  // The recording's marks never end before time 0.
  double LastTimeStart() override { return 0.0; }

  std::u16string name, physicalName, serialNumber, groupId, mainframeName;
  CQRFDataGroup* group = nullptr;  // held by the recording's groups
  bool sweepRecords = false;
  bool continuousRecords = false;
  // The format word of the last data stream opened for this recorder.
  uint32_t lastFormat = 0;
};
typedef model::ParentChildImpl<CQRFRecorder, model::DataRecordersBase> CQRFRecorderObject;

// A voice mark over its sample stream.
class CQRFDataVoiceMark : public model::DataVoiceMarkBase {
 public:
  explicit CQRFDataVoiceMark(model::DataTimeMarksBase* parent) : DataVoiceMarkBase(parent) {}
  void FinalRelease();
  // Count samples from FirstSample (0-based) at BitsPerSample / 8 bytes
  // each: 1 byte VT_I1, 2 bytes VT_I2 (shorter reads shrink the vector,
  // nothing read gives VT_EMPTY); other widths S_FALSE and VT_EMPTY.
  // E_INVALIDARG for a negative position or count.
  HRESULT GetSamples(LONG firstSample, LONG count, VARIANT* result) override;
  HRESULT AppendSamples(const VARIANT&) override { return E_NOTIMPL; }
  HRESULT OnDelete() override { return E_NOTIMPL; }
  STDMETHOD(Delete)() override { return E_NOTIMPL; }
  STDMETHOD(Append)(VARIANT) override { return E_NOTIMPL; }

  // The sample stream, read through the byte seam (positioned reads: no
  // lock of the mark's own).
  model::StreamBytes stream;
  int32_t bitsPerSample = 0;
};

class CQRFRecording : public model::DataRecordingBase {
 public:
  CQRFRecording();
  ~CQRFRecording() override;
  HRESULT FinalConstruct() { return DataRecordingBase::FinalConstruct(); }
  void FinalRelease();

  // Opens the recording on root (the container's root storage): "System"
  // and "Data" are required, "RecordingInfo.xml" must be there and be
  // well-formed XML; the other documents, storages and the triggers are
  // optional. Reports its failure as error info (the parse error with its
  // line and column).
  HRESULT Open(IJssStorage* root);

  // ---- DataRecordingBase ----
  void NotifyMarksChanged() override {}
  HRESULT GetPreferredDisplayLayoutText(BSTR* text) override;
  void BuildRecorders() override;
  model::DataBookMarksBase* GetBookMarks() override;
  model::DataEventMarksBase* GetEventMarks() override;
  model::DataVoiceMarksBase* GetVoiceMarks() override;
  // A QRF recording takes no new voice marks: E_FAIL.
  HRESULT CreateVoiceMark(double, model::DataVoiceMarkBase** mark) override {
    if (mark) *mark = nullptr;
    return E_FAIL;
  }

  // ---- For the recorders and sources ----
  IJssStorage* Root() const { return root_; }
  // The settings' name of a channel id, else the id in decimal.
  std::u16string TriggerName(int64_t channelId) const;

 private:
  friend class RecordingBuilder;
  void ReadTriggers(IJssStorage* system);
  void ReadStartTime();
  // TestID and RecordingComment joined by ";" (each left out when empty).
  std::u16string ReadComment();

  ATL::ComPtr<IJssStorage> root_, data_, parameters_, dataContinuous_, parametersContinuous_, dataSweeps_,
      parametersSweeps_;
  ATL::ComPtr<IXMLDOMDocument> recordingInfo_, setting_, systemInfo_, markInfo_;
  std::unique_ptr<CQRFSettings> settings_;
  std::unique_ptr<CQRFSystemInfo> systemInfoModel_;
  bool hasTriggers_ = false;
  // The trigger records in file order (source 0 included): sweep n pairs
  // with record n.
  std::vector<TriggerRecord> triggerRecords_;
  // The mark collections' once-only fills, under marksLock_.
  CRITICAL_SECTION marksLock_;
  bool bookmarksRead_ = false;
  bool eventMarksMade_ = false;
  bool voiceMarksRead_ = false;
};
typedef ATL::CComObject<CQRFRecording> CQRFRecordingObject;

}  // namespace sorv::qrf
