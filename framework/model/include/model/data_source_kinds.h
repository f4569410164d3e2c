// The kinds of data source: CalculatedDataSourceBase (timestamped values of
// a calculation), EventDataSourceBase (one event bit), PackedDataSourceBase
// (a bit field of packed words) and TimerCounterDataSourceBase (decoded
// timer/counter words). Each chooses its reader (a wrapping reader over the
// channel's) and its segment class; loaders derive their sources from them
// and create them as ParentChildImpl<Source, DataChannelBase>.
//
// Times as in data_source.h: every kind applies the channel's time shift to
// a requested time before it looks for sweeps.
#pragma once

#include "model/async_sample_extractor.h"
#include "model/data_source.h"

namespace sorv::model {

// Values of a calculated channel: timestamped records, evenly spaced by the
// asynchronous sample converter (DataSegmentAsync), repeating the last value
// or (kind 33) interpolating between records.
class ATL_NO_VTABLE CalculatedDataSourceBase : public DataSourceBase {
 public:
  // The kind that interpolates between records; every other repeats.
  static constexpr LONG kInterpolatingKind = 33;

  // Holds one reference on extractor (may be null) while the source lives.
  CalculatedDataSourceBase(DataChannelBase* parent, IAsyncSampleExtractor* extractor);
  ~CalculatedDataSourceBase() override;

  // A DataSegmentAsync with the extractor, the calculation text and the
  // conversion mode Repeat (1) or Interpolate (2, kind 33), plus
  // Stop_After_Last_Sample while the source is dynamic.
  DataSegmentBase* CreateSegment(DataSegmentsBase* segments) override;
  // Stores a copy of the text (throws E_OUTOFMEMORY) and the kind.
  void SetCalculation(const OLECHAR* text, LONG kind) override;
  LONG GetCalculationKind();

  // DataSourceDataType_AnalogWaveform; S_OK and nothing written for a null
  // pointer.
  STDMETHOD(get_DataType)(DataSourceDataType* pVal) override;
  // DataSourceTimeInfo_Explicit.
  STDMETHOD(get_TimeInfo)(DataSourceTimeInfo* pVal) override;
  // The record value at Time (interpolated for kind 33, else the record at or
  // before it) from the sweep that ends at or after Time (a time less than
  // 1e-7 intervals before its first sample counts as that sample), when the
  // VNorm entry in force there is valid; not scaled. VT_EMPTY otherwise
  // (also when the reader reads no timestamped records). S_OK.
  STDMETHOD(GetValueAtTime)(DOUBLE Time, VARIANT* Data) override;

 private:
  BSTR calculation_ = nullptr;
  LONG kind_ = 17;
  CRefCountedPtr<IAsyncSampleExtractor> extractor_;
};

// One event bit of a channel's event words: the bit (index - 1) mod 64 of
// the parent channel's own index.
class ATL_NO_VTABLE EventDataSourceBase : public DataSourceBase {
 public:
  explicit EventDataSourceBase(DataChannelBase* parent) : DataSourceBase(parent) {}

  // The channel's reader in a DataEventReaderBase; without a channel the
  // mask of bit 0 (asserted "m_pParent != NULL"). Null when the channel has
  // no reader.
  CRefCountedPtr<DataReaderBase> CreateReader(DataRecorderSweepBase* sweep) override;

  // DataSourceDataType_DigitalWaveform.
  STDMETHOD(get_DataType)(DataSourceDataType* pVal) override;
  // VT_R8 0 or 1: the nearer of the samples at or before and after Time (the
  // earlier one at exactly half an interval), from the sweep that ends at or
  // after Time (a time less than 1e-7 intervals before its first sample
  // counts as that sample). Not interpolated, not scaled. VT_EMPTY
  // otherwise. S_OK.
  STDMETHOD(GetValueAtTime)(DOUBLE Time, VARIANT* Data) override;
};

// A bit field of a packed channel's words.
class ATL_NO_VTABLE PackedDataSourceBase : public DataSourceBase {
 public:
  explicit PackedDataSourceBase(DataChannelBase* parent) : DataSourceBase(parent) {}

  // Start bit, bit count and kind (0 one bit, 1 signed, 2 unsigned); all 1
  // after construction.
  void SetPackedChannelInfo(LONG startBit, LONG bitCount, LONG kind);
  // The channel's reader in a DataPackedReaderBase given the field; null when
  // the channel has no reader.
  CRefCountedPtr<DataReaderBase> CreateReader(DataRecorderSweepBase* sweep) override;

 private:
  LONG startBit_ = 1;
  LONG bitCount_ = 1;
  LONG kind_ = 1;
};

// Decoded timer/counter values.
class ATL_NO_VTABLE TimerCounterDataSourceBase : public DataSourceBase {
 public:
  explicit TimerCounterDataSourceBase(DataChannelBase* parent) : DataSourceBase(parent) {}

  // The channel's reader in a DataTimerCounterReaderBase; null when the
  // channel has no reader.
  CRefCountedPtr<DataReaderBase> CreateReader(DataRecorderSweepBase* sweep) override;
};

}  // namespace sorv::model
