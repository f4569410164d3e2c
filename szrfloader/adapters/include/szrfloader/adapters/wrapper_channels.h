// The channels and data sources of a wrapped legacy recording: an analog
// channel per legacy channel info (IRecordingChannel), an event channel per
// legacy event channel (IRecordingEventChannel, kept apart from clients)
// with one event-bit channel per named bit (IRecordingEventBit), and their
// sources. Samples come from the legacy group through the recorder's
// readers (wrapper_reader.h); the data path is the framework's.
//
// Colours: a process-wide position into a table of seven (primary,
// secondary) pairs; each channel or bit made takes the next pair, in
// creation order, with one atomic step (NextColourPair).
//
// Locks: the framework's (channels.h); these classes add none.
#pragma once

#include <cstdint>
#include <string>

#include "LegacyRecording.h"
#include "model/channels.h"
#include "model/data_source.h"
#include "model/data_source_kinds.h"
#include "platform/atl.h"

namespace sorv::adapters {

namespace legacy = ::LegacyRecording;

// The colour table of the wrapped channels: COLORREF values (red in the low
// byte), used in (primary, secondary) pairs.
inline constexpr uint32_t kChannelColours[14] = {255,      192,      65280,    49152,    16711680,
                                                 12582912, 65535,    49344,    16711935, 12583104,
                                                 16776960, 12632064, 33023,    49344};

struct ColourPair {
  uint32_t primary;
  uint32_t secondary;
};

// The next pair of the process-wide cycle (one atomic step: threads that
// make channels at once each get their own pair, never one past the table).
ColourPair NextColourPair();

// Whether an x unit counts as seconds: empty, "s" exactly, or "sec",
// "second" or "seconds" in any case.
bool IsSecondsUnit(const OLECHAR* unit);

// A data source of an analog channel: the framework's, with the value at a
// time asked of the legacy channel.
class ATL_NO_VTABLE IRecordingDataSource : public model::DataSourceBase {
 public:
  explicit IRecordingDataSource(model::DataChannelBase* parent) : DataSourceBase(parent) {}
  // For an IRecordingChannel: VT_R8 from the legacy GetValueAtTime and its
  // result code (VT_EMPTY on failure); for any other channel VT_EMPTY and
  // S_OK. E_POINTER for a null Data.
  STDMETHOD(GetValueAtTime)(DOUBLE Time, VARIANT* Data) override;
};
typedef model::ParentChildImpl<IRecordingDataSource, model::DataChannelBase> IRecordingDataSourceObject;

// A data source of an event bit: the framework's event source.
class ATL_NO_VTABLE IRecordingEventDataSource : public model::EventDataSourceBase {
 public:
  explicit IRecordingEventDataSource(model::DataChannelBase* parent) : EventDataSourceBase(parent) {}
};
typedef model::ParentChildImpl<IRecordingEventDataSource, model::DataChannelBase> IRecordingEventDataSourceObject;

// An analog channel over one legacy channel info.
class ATL_NO_VTABLE IRecordingChannel : public model::DataChannelBase {
 public:
  explicit IRecordingChannel(model::DataChannelsBase* parent) : DataChannelBase(parent) {}
  // CreateDataSources.
  HRESULT FinalConstruct() { return CreateDataSources(); }

  // Its Sweeps source, a Continuous source (type 1) and the Mixed source.
  // E_OUTOFMEMORY when a source cannot be made.
  virtual HRESULT CreateDataSources();
  // Keeps the channel info and takes from it the time information (External
  // when the recording's x unit is not seconds), index, name and y unit,
  // the next colour pair ("PrimaryColor", "SecondaryColor"), one scaling
  // entry per legacy vertical norm set and the recording's UTC start for
  // the Mixed source. Legacy reads that fail leave texts empty and numbers
  // 0. E_POINTER for a null info; E_OUTOFMEMORY.
  virtual HRESULT Init(LONG index, legacy::IChannelInfo* info, const OLECHAR* name);

  legacy::IChannelInfo* Info() const { return info_.Get(); }
  ColourPair Colours() const { return colours_; }

 private:
  ATL::ComPtr<legacy::IChannelInfo> info_;
  ColourPair colours_{0, 0};
};
typedef model::ParentChildImpl<IRecordingChannel, model::DataChannelsBase> IRecordingChannelObject;

// A legacy event channel: the physical channel whose 16-bit words its bits
// read; no name and no sources of its own.
class ATL_NO_VTABLE IRecordingEventChannel : public model::DataPhysicalChannelBase {
 public:
  explicit IRecordingEventChannel(model::DataChannelsBase* parent) : DataPhysicalChannelBase(parent) {}
  DataChannelType GetChannelType() override { return DataChannelType_Event; }
  // Keeps the channel info and index, the time information as an analog
  // channel's, and one scaling entry (0 + r x 1, display 1 down to 0).
  HRESULT Init(LONG index, legacy::IChannelInfo* info);
  legacy::IChannelInfo* Info() const { return info_.Get(); }

 private:
  ATL::ComPtr<legacy::IChannelInfo> info_;
};
typedef model::ParentChildImpl<IRecordingEventChannel, model::DataChannelsBase> IRecordingEventChannelObject;

// One named bit of an event channel (its index is the bit number 1..16).
class ATL_NO_VTABLE IRecordingEventBit : public model::DataLogicalChannelBase {
 public:
  explicit IRecordingEventBit(model::DataChannelsBase* parent) : DataLogicalChannelBase(parent) {}
  DataChannelType GetChannelType() override { return DataChannelType_Event; }
  // Its Sweeps source, a Continuous source (type 1) and the Mixed source.
  HRESULT CreateDataSources();
  // The next colour pair, set as the sources' colour properties.
  void TakeColours();
  ColourPair Colours() const { return colours_; }

 private:
  ColourPair colours_{0, 0};
};
typedef model::ParentChildImpl<IRecordingEventBit, model::DataChannelsBase> IRecordingEventBitObject;

// The legacy channel info of a wrapped channel (analog or event channel);
// null for any other channel.
legacy::IChannelInfo* LegacyInfoOf(model::DataChannelBase* channel);

}  // namespace sorv::adapters
