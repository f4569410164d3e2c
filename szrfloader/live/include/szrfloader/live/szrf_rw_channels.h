// The channels of a live recorder: each stands for one channel object of the
// outside writer and takes its whole description from the writer's XML text
// (channel_description.h), which it reapplies whenever the writer reports a
// change. Event and packed channels make their bit and logical channels from
// the same text. Every channel with samples owns its Sweeps, Continuous and
// Mixed sources, which start Dynamic; their data comes through the
// framework's data path from the live sweeps' readers (szrf_rw_sweep.h).
//
// Classes (the recorder picks one by the description's "ChannelType"):
//   SZRFRWChannel (0, analog), SZRFRWTimerChannel (3, 4),
//   SZRFRWCalculatedChannel (5 with 16-byte records), SZRFRWEventChannel (1)
//   with its SZRFRWEventBitChannel children, SZRFRWPackedChannel (2) with
//   its SZRFRWPackedLogicalChannel children. Aliases (6) are the stored
//   reader's SZRFAliasChannel with a live lookup (SZRFRWAliasChannel).
//
// Lifetime: a subscribed channel is held by its receiver (through
// IRWChannelEventReceiverCallback), which holds the chain up to the
// recording, until Shutdown; the recorder shuts its channels down when it
// finishes, detaches or is torn down.
//
// Locks, outer first: the recorder's locks (creation and Attach run under
// them); a channel's callback lock (its whole change handling, writer call
// included); the channel collection's lock (bit and logical channels are
// looked up and appended under it); the receiver's lock is a leaf. Data
// reads take none of these.
#pragma once

#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

#include "RecordingWriter.h"
#include "model/recording_model.h"
#include "platform/msxml.h"
#include "szrfloader/live/channel_description.h"
#include "szrfloader/live/event_receiver.h"
#include "szrfloader/szrf_calculated_channel.h"
#include "szrfloader/szrf_channel.h"

namespace sorv::szrf {

// What a live channel answers beyond the framework's channel.
class ISZRFRWChannel {
 public:
  // The reader choice of the live sweep: 0 analog, 1 event, 2 packed, 3
  // timer, 4 uni-timer, 5 calculated (what the description said for
  // SZRFRWChannel; -1 before it was read).
  virtual int GetChannelTypeCode() = 0;
  // Binds the writer channel (number: its 1-based place in its recorder),
  // subscribes to its change events (nothing is advised once the recording
  // is torn down) and applies its description. Raises E_POINTER for a null
  // channel; a failed subscription is raised too.
  virtual void Attach(LONG number, IRWChannelBase* channel) = 0;
  // Ends the subscription (bit and logical channels: their physical
  // channel's). Any thread; idempotent.
  virtual void Shutdown() = 0;
  // Shutdown, and the writer channel is let go (at the recording's
  // release).
  virtual void Detach() { Shutdown(); }
  // The writer channel's settings a live reader needs (timer/counter
  // channels); NaN and 1 for the others.
  virtual double GetGateTimeSetting() { return std::nan(""); }
  virtual LONG GetPulseTimeoutSetting() { return 1; }

 protected:
  ~ISZRFRWChannel() = default;
};

// What the channel receiver calls: a COM-counted interface, so that the
// receiver keeps its channel alive while subscribed.
class IRWChannelEventReceiverCallback : public IUnknown {
 public:
  // The writer reports a changed description. Raises on failure.
  virtual void OnChannelChanged() = 0;

 protected:
  ~IRWChannelEventReceiverCallback() = default;
};

class ATL_NO_VTABLE CRWChannelEventReceiver
    : public CEventReceiverBase<CRWChannelEventReceiver, IRWChannelEventReceiverCallback,
                                &DIID__IRWChannelBaseEvents> {
 public:
  BEGIN_SINK_MAP(CRWChannelEventReceiver)
  SINK_ENTRY_EX(1, DIID__IRWChannelBaseEvents, 3, &CRWChannelEventReceiver::OnChannelChanged)
  END_SINK_MAP()

  // Errors stay here (asserted); the writer always gets S_OK.
  HRESULT OnChannelChanged();
};

// The steps every live channel applies from a description element: physical
// name, name and units, "DataType", "Delay", colours, "Units0"/"Units1" and
// the "Property" elements as source properties. Returns the physical name
// (null when the element has none).
ATL::Bstr ApplyCommonChannelInfo(model::DataChannelBase* channel, IXMLDOMElement* element);

// The framework channel Base with the physical name the description gives.
template <class Base>
class ATL_NO_VTABLE SZRFRWChannelBase : public Base, public ISZRFRWChannel {
 public:
  explicit SZRFRWChannelBase(model::DataChannelsBase* parent) : Base(parent) {}

  // The name the save gives the channel's streams.
  const OLECHAR* GetInternalName() override {
    typename Base::ObjectLock lock(this);
    return physical_.m_str;
  }
  // Applies one description element (the common steps).
  virtual void ApplyChannelInfo(IXMLDOMElement* element) {
    ATL::Bstr physical = ApplyCommonChannelInfo(this, element);
    typename Base::ObjectLock lock(this);
    // The old text stays alive until the channel goes: a reader may hold
    // the pointer GetInternalName gave.
    if (physical.m_str && physical_.m_str && physical.View() == physical_.View()) return;
    retired_.push_back(std::move(physical_));
    physical_ = std::move(physical);
  }

 private:
  ATL::Bstr physical_;
  std::vector<ATL::Bstr> retired_;
};

// The subscription of a channel that follows its writer channel's changes:
// the writer channel, the receiver and the callback lock.
class ChannelSubscription {
 public:
  ChannelSubscription();
  ~ChannelSubscription();
  ChannelSubscription(const ChannelSubscription&) = delete;
  ChannelSubscription& operator=(const ChannelSubscription&) = delete;

  // Keeps the writer channel and advises a new receiver for owner (not when
  // the recording is torn down). Raises the advise failure.
  void Subscribe(IRWChannelBase* channel, IRWChannelEventReceiverCallback* owner, bool tornDown);
  // Unadvises and drops the receiver; the writer channel too when
  // dropWriter.
  void Shutdown(bool dropWriter);
  ATL::ComPtr<IRWChannelBase> Writer();
  CRITICAL_SECTION& CallbackLock() { return callbackLock_; }

 private:
  CRITICAL_SECTION callbackLock_;
  CRITICAL_SECTION fieldsLock_;  // a leaf: writer and receiver pointers
  ATL::ComPtr<IRWChannelBase> writer_;
  ATL::ComPtr<CRWChannelEventReceiver> receiver_;
};

// A channel that follows its writer channel: Attach, Shutdown and the
// change handling (rereading the description under the callback lock, then
// ApplyDescription).
template <class Base>
class ATL_NO_VTABLE SZRFRWFollowingChannel : public SZRFRWChannelBase<Base>, public IRWChannelEventReceiverCallback {
 public:
  explicit SZRFRWFollowingChannel(model::DataChannelsBase* parent) : SZRFRWChannelBase<Base>(parent) {}
  ~SZRFRWFollowingChannel() override { subscription_.Shutdown(true); }

  void Attach(LONG number, IRWChannelBase* channel) override;
  void Shutdown() override { subscription_.Shutdown(DropsWriterAtShutdown()); }
  void Detach() override { subscription_.Shutdown(true); }
  void OnChannelChanged() override;
  // The class's part of a change: the parsed description's root.
  virtual void ApplyDescription(IXMLDOMElement* root) = 0;
  virtual bool DropsWriterAtShutdown() { return false; }

 protected:
  ChannelSubscription subscription_;
};

// The live channels' CheckDataSources (the sources without data are
// dropped, the DataSourceSelect bits of those with data answered), for a
// channel of a live recorder. A Continuous or Sweeps source has data by its
// sweep list when it has sweeps (byReader false: analog, timer/counter and
// calculated channels), or when the recorder gives a reader for the last
// item of its list (byReader true: event and packed channels and their bit
// and field channels). The Mixed source is then handed what is left (and
// removed when nothing is). A channel without sources answers 0. Nothing of
// the live model calls it while it follows: a source dropped then could not
// come back when the writer's data arrives.
LONG PruneLiveSources(model::DataChannelBase* channel, bool byReader);

// Analog channel (type code from "ChannelType", 0 when absent).
class ATL_NO_VTABLE SZRFRWChannel : public SZRFRWFollowingChannel<model::DataChannelBase> {
 public:
  explicit SZRFRWChannel(model::DataChannelsBase* parent) : SZRFRWFollowingChannel(parent) {}
  // Sweeps and Continuous sources and the Mixed one, all Dynamic.
  HRESULT FinalConstruct();
  void FinalRelease();
  int GetChannelTypeCode() override { return typeCode_.load(); }
  void ApplyChannelInfo(IXMLDOMElement* element) override;
  LONG CheckDataSources() override { return PruneLiveSources(this, false); }
  void ApplyDescription(IXMLDOMElement* root) override { ApplyChannelInfo(root); }
  ULONG GetDataStreamTag() override { return kTagAnalogData; }
  ULONG GetReducedStreamTag() override { return kTagAnalogReduced; }

 protected:
  void SetTypeCode(int code) { typeCode_ = code; }

 private:
  std::atomic<int> typeCode_{-1};
};

// Timer/counter channel (3, 4): timer/counter sources, "GateTime" and
// "PulseTimeout" (kept when absent; NaN and 1 at first).
class ATL_NO_VTABLE SZRFRWTimerChannel : public SZRFRWChannel {
 public:
  explicit SZRFRWTimerChannel(model::DataChannelsBase* parent) : SZRFRWChannel(parent) {}
  HRESULT FinalConstruct();
  void ApplyChannelInfo(IXMLDOMElement* element) override;
  double GetGateTimeSetting() override { return gateTime_.load(); }
  LONG GetPulseTimeoutSetting() override { return pulseTimeout_.load(); }
  ULONG GetDataStreamTag() override { return kTagTimerData; }
  ULONG GetReducedStreamTag() override { return kTagTimerReduced; }

 private:
  std::atomic<double> gateTime_{std::nan("")};
  std::atomic<LONG> pulseTimeout_{1};
};

// Calculated channel (5, 16-byte timestamped records): calculated sources
// sharing one extractor; the "Calculation" child's "Expression" and
// "ResampleType" go to them on every change.
class ATL_NO_VTABLE SZRFRWCalculatedChannel : public SZRFRWChannel {
 public:
  explicit SZRFRWCalculatedChannel(model::DataChannelsBase* parent);
  HRESULT FinalConstruct();
  int GetChannelTypeCode() override { return kChannelCalculated; }
  void ApplyChannelInfo(IXMLDOMElement* element) override;
  ULONG GetDataStreamTag() override { return kTagCalculatedData; }
  ULONG GetReducedStreamTag() override { return kTagCalculatedReduced; }

 private:
  ATL::Bstr expression_;  // under the callback lock
  LONG resampleType_ = 17;
};

// Event channel (1): no sources of its own; its "EventBit" elements become
// SZRFRWEventBitChannel children (index StartBit + 1, -1 without one),
// updated in place on later changes; each change appends an identity
// scaling entry.
class ATL_NO_VTABLE SZRFRWEventChannel : public SZRFRWFollowingChannel<model::DataPhysicalChannelBase> {
 public:
  explicit SZRFRWEventChannel(model::DataChannelsBase* parent) : SZRFRWFollowingChannel(parent) {}
  int GetChannelTypeCode() override { return kChannelEvent; }
  DataChannelType GetChannelType() override { return DataChannelType_Event; }
  LONG CheckDataSources() override { return PruneLiveSources(this, true); }
  void ApplyDescription(IXMLDOMElement* root) override;
  bool DropsWriterAtShutdown() override { return true; }
  // The source of the type of every bit channel of this channel fires.
  void FireInfoChanged(LONG type, LONG mask) override;
  ULONG GetDataStreamTag() override { return kTagEventData; }
  ULONG GetReducedStreamTag() override { return kTagEventReduced; }
};

// Packed channel (2): no sources of its own; its "LogicalChannel" elements
// (any depth, numbered from 1 in document order) become
// SZRFRWPackedLogicalChannel children.
class ATL_NO_VTABLE SZRFRWPackedChannel : public SZRFRWFollowingChannel<model::DataPhysicalChannelBase> {
 public:
  explicit SZRFRWPackedChannel(model::DataChannelsBase* parent) : SZRFRWFollowingChannel(parent) {}
  int GetChannelTypeCode() override { return kChannelPacked; }
  DataChannelType GetChannelType() override { return DataChannelType_Event; }
  LONG CheckDataSources() override { return PruneLiveSources(this, true); }
  void ApplyDescription(IXMLDOMElement* root) override;
  bool DropsWriterAtShutdown() override { return true; }
  void FireInfoChanged(LONG type, LONG mask) override;
  ULONG GetDataStreamTag() override { return kTagPackedData; }
  ULONG GetReducedStreamTag() override { return kTagPackedReduced; }
};

// One bit of an event channel.
class ATL_NO_VTABLE SZRFRWEventBitChannel : public SZRFRWChannelBase<model::DataLogicalChannelBase> {
 public:
  explicit SZRFRWEventBitChannel(model::DataChannelsBase* parent) : SZRFRWChannelBase(parent) {}
  HRESULT FinalConstruct();
  int GetChannelTypeCode() override { return kChannelEvent; }
  DataChannelType GetChannelType() override { return DataChannelType_Event; }
  LONG CheckDataSources() override { return PruneLiveSources(this, true); }
  void Attach(LONG, IRWChannelBase*) override {}
  void Shutdown() override;
};

// One field of a packed channel: event type for fewer than 2 bits, else
// analog.
class ATL_NO_VTABLE SZRFRWPackedLogicalChannel : public SZRFRWChannelBase<model::DataLogicalChannelBase> {
 public:
  explicit SZRFRWPackedLogicalChannel(model::DataChannelsBase* parent) : SZRFRWChannelBase(parent) {}
  HRESULT FinalConstruct();
  int GetChannelTypeCode() override { return kChannelPacked; }
  DataChannelType GetChannelType() override {
    return bitCount_.load() < 2 ? DataChannelType_Event : DataChannelType_Analog;
  }
  LONG CheckDataSources() override { return PruneLiveSources(this, true); }
  void Attach(LONG, IRWChannelBase*) override {}
  void Shutdown() override;
  // "StartBit", "BitCount", "DataType" (each kept when absent) into the
  // field and its sources. A field outside 64 bits is asserted and kept
  // as it was.
  void ApplyField(IXMLDOMElement* element);

 private:
  std::atomic<int> startBit_{0};
  std::atomic<int> bitCount_{0};
  std::atomic<int> fieldKind_{0};
};

// Harmonic analysis (ChannelType 5 of the writer's records of format
// 0x1B00010): the stored reader's channel, described once from the writer's
// description at Attach as a stored one is from its file ("Storage", names,
// colours; its item channels join the collection, their sources Dynamic);
// no subscription. The live sweep reads its records with the timestamped
// records' reader (type code 5).
class ATL_NO_VTABLE SZRFRWHarmonicAnalysisChannel : public SZRFHarmonicAnalysisChannel, public ISZRFRWChannel {
 public:
  using SZRFHarmonicAnalysisChannel::SZRFHarmonicAnalysisChannel;
  int GetChannelTypeCode() override { return kChannelCalculated; }
  // Raises E_POINTER for a null channel, the description's failure.
  void Attach(LONG number, IRWChannelBase* channel) override;
  void Shutdown() override {}
};

// Alias (6): the stored reader's alias channel, whose referenced channel is
// looked up on each request for a source until it is found (it may be made
// after the alias, or in a recorder whose channels are not built yet); its
// sources are then taken over as they are (a live channel keeps every
// source, and the alias sources forward data and status to them). The
// alias's sources take the status of the channel's then; the recorder of
// the channel announces to the alias what it announces to the channel
// (SZRFRWRecorder::ForEachAliasOf). Lock order: the alias's lookup lock
// before a recorder's lock (a lookup in another recorder builds its
// channels).
class ATL_NO_VTABLE SZRFRWAliasChannel : public SZRFAliasChannel {
 public:
  using SZRFAliasChannel::SZRFAliasChannel;
  model::CModelPtr<model::DataSourceBase> GetDataSourceSlot(LONG type) override;
  // The channel the alias refers to once it was found, else null. No
  // reference: channels live as long as the model.
  model::DataChannelBase* Referenced() { return referenced_.load(); }

 private:
  std::mutex lookupLock_;
  std::atomic<bool> found_{false};
  std::atomic<model::DataChannelBase*> referenced_{nullptr};
};

typedef model::ParentChildImpl<SZRFRWChannel, model::DataChannelsBase> SZRFRWChannelObject;
typedef model::ParentChildImpl<SZRFRWAliasChannel, model::DataChannelsBase> SZRFRWAliasChannelObject;
typedef model::ParentChildImpl<SZRFRWHarmonicAnalysisChannel, model::DataChannelsBase>
    SZRFRWHarmonicAnalysisChannelObject;
typedef model::ParentChildImpl<SZRFRWTimerChannel, model::DataChannelsBase> SZRFRWTimerChannelObject;
typedef model::ParentChildImpl<SZRFRWCalculatedChannel, model::DataChannelsBase> SZRFRWCalculatedChannelObject;
typedef model::ParentChildImpl<SZRFRWEventChannel, model::DataChannelsBase> SZRFRWEventChannelObject;
typedef model::ParentChildImpl<SZRFRWPackedChannel, model::DataChannelsBase> SZRFRWPackedChannelObject;
typedef model::ParentChildImpl<SZRFRWEventBitChannel, model::DataChannelsBase> SZRFRWEventBitChannelObject;
typedef model::ParentChildImpl<SZRFRWPackedLogicalChannel, model::DataChannelsBase> SZRFRWPackedLogicalChannelObject;

// Whether the channel's recording was torn down (nothing is advised then).
bool IsRecordingTornDown(model::DataChannelBase* channel);

// ---- Template bodies ------------------------------------------------------------

template <class Base>
void SZRFRWFollowingChannel<Base>::Attach(LONG number, IRWChannelBase* channel) {
  this->SetInfo(number, nullptr, nullptr);
  subscription_.Subscribe(channel, this, IsRecordingTornDown(this));
  // A teardown meanwhile takes the subscription back.
  if (IsRecordingTornDown(this)) subscription_.Shutdown(false);
  OnChannelChanged();
}

template <class Base>
void SZRFRWFollowingChannel<Base>::OnChannelChanged() {
  runtime::CriticalSectionGuard guard(subscription_.CallbackLock());
  ATL::ComPtr<IRWChannelBase> writer = subscription_.Writer();
  if (!writer) ATL::ThrowIfFailed(E_POINTER);
  ATL::ComPtr<IXMLDOMElement> root;
  if (FAILED(LoadChannelDescription(writer.Get(), root)) || !root) return;
  ApplyDescription(root.Get());
}

}  // namespace sorv::szrf
