// The data sources of SZRF channels: one thin class per framework kind
// (analog, event bit, packed field, timer/counter, calculated), so that the
// channels can create them, and the alias source, which hands out the data
// of another channel's source.
//
// Every source is created as ParentChildImpl<Source, DataChannelBase> with
// its channel as parent; its source type starts at Sweeps (2).
#pragma once

#include "model/recording_model.h"

namespace sorv::szrf {

class ATL_NO_VTABLE SZRFDataSource : public model::DataSourceBase {
 public:
  explicit SZRFDataSource(model::DataChannelBase* parent) : model::DataSourceBase(parent) {}
};
typedef model::ParentChildImpl<SZRFDataSource, model::DataChannelBase> SZRFDataSourceObject;

class ATL_NO_VTABLE SZRFEventDataSource : public model::EventDataSourceBase {
 public:
  explicit SZRFEventDataSource(model::DataChannelBase* parent) : model::EventDataSourceBase(parent) {}
};
typedef model::ParentChildImpl<SZRFEventDataSource, model::DataChannelBase> SZRFEventDataSourceObject;

class ATL_NO_VTABLE SZRFPackedDataSource : public model::PackedDataSourceBase {
 public:
  explicit SZRFPackedDataSource(model::DataChannelBase* parent) : model::PackedDataSourceBase(parent) {}
};
typedef model::ParentChildImpl<SZRFPackedDataSource, model::DataChannelBase> SZRFPackedDataSourceObject;

class ATL_NO_VTABLE SZRFTimerCounterDataSource : public model::TimerCounterDataSourceBase {
 public:
  explicit SZRFTimerCounterDataSource(model::DataChannelBase* parent) : model::TimerCounterDataSourceBase(parent) {}
};
typedef model::ParentChildImpl<SZRFTimerCounterDataSource, model::DataChannelBase> SZRFTimerCounterDataSourceObject;

// The source of calculated and harmonic-analysis channels; it holds one
// reference on its extractor (may be null).
class ATL_NO_VTABLE SZRFCalculatedDataSource : public model::CalculatedDataSourceBase {
 public:
  SZRFCalculatedDataSource(model::DataChannelBase* parent, model::IAsyncSampleExtractor* extractor)
      : model::CalculatedDataSourceBase(parent, extractor) {}
};
typedef model::ParentChildImpl<SZRFCalculatedDataSource, model::DataChannelBase> SZRFCalculatedDataSourceObject;

// Makes a source of class Source (with the extra constructor arguments) for
// channel with the source type, and puts it into the channel's slot of that
// type. False when it cannot be made.
template <class Source, class... Args>
bool PutNewSource(model::DataChannelBase* channel, LONG type, Args&&... args) {
  auto* source = model::ParentChildImpl<Source, model::DataChannelBase>::Create(channel, std::forward<Args>(args)...);
  if (source == nullptr) return false;
  source->SetSourceType(type);
  channel->SetDataSource(type, source);  // the slot takes the creation reference
  return true;
}

// The source of an alias channel: the alias channel's name, everything else
// from the referenced source, which it holds (one internal reference) from
// SetReference on. Without a reference every forwarded call answers
// E_INVALIDARG.
class ATL_NO_VTABLE SZRFAliasDataSource : public model::DataSourceBase {
 public:
  explicit SZRFAliasDataSource(model::DataChannelBase* parent) : model::DataSourceBase(parent) {}

  void SetReference(model::DataSourceBase* source);
  model::CModelPtr<model::DataSourceBase> GetReference();

  STDMETHOD(get_XUnit)(BSTR* pVal) override;
  STDMETHOD(get_YUnit)(BSTR* pVal) override;
  STDMETHOD(get_DataType)(DataSourceDataType* pVal) override;
  STDMETHOD(get_TimeInfo)(DataSourceTimeInfo* pVal) override;
  STDMETHOD(get_Status)(DataSourceStatus* pVal) override;
  STDMETHOD(Data)(DOUBLE StartTime, DOUBLE EndTime, VARIANT* Data) override;
  STDMETHOD(get_Value)(VARIANT* pVal) override;
  STDMETHOD(get_Sweeps)(IDataSweeps** pVal) override;
  STDMETHOD(get_Properties)(IProperties** pVal) override;
  STDMETHOD(GetValueAtTime)(DOUBLE Time, VARIANT* Data) override;
  STDMETHOD(GetUTCTime)(LONG* Year, LONG* YearDay, DOUBLE* Time, VARIANT_BOOL* Valid) override;

  // The referenced source's data (what the framework's segments read).
  model::CRefCountedPtr<model::DataReaderBase> CreateReader(model::DataRecorderSweepBase* sweep) override;
  bool HasSweeps() override;
  double GetDataEndTime() override;
  double GetDataStartTime() override;

 private:
  model::CModelPtr<model::DataSourceBase> reference_;
};
typedef model::ParentChildImpl<SZRFAliasDataSource, model::DataChannelBase> SZRFAliasDataSourceObject;

}  // namespace sorv::szrf
