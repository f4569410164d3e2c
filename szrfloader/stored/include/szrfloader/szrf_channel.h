// The channels of an SZRF recorder's catalogue ("ChannelInfo.xml").
//
// SZRFChannel is the analog channel (ChannelType 0): name, units, colours,
// delay, free properties and the internal name that names its sample
// streams; its Continuous and Sweeps sources read them. The classes of the
// other kinds derive from it as the file's kinds do: the timer/counter
// channel (3, 4), the calculated and harmonic-analysis channels (5) and the
// alias channel (6). The event and packed channels are in
// szrf_digital_channels.h, the calculated ones in szrf_calculated_channel.h.
//
// Channels are made and described while the recorder builds its catalogue
// (under the recorder lock) and are read only afterwards; the framework's
// locks guard their sources (model/channels.h).
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "model/recording_model.h"
#include "platform/msxml.h"
#include "szrfloader/szrf_data_sources.h"

namespace sorv::szrf {

// Stream tags: their little-endian bytes spell the four characters.
inline constexpr ULONG kTagAnalogData = 0x44574353;      // "SCWD"
inline constexpr ULONG kTagAnalogReduced = 0x44504353;   // "SCPD"
inline constexpr ULONG kTagTimerData = 0x44574354;       // "TCWD"
inline constexpr ULONG kTagTimerReduced = 0x44504354;    // "TCPD"
inline constexpr ULONG kTagEventData = 0x4457454D;       // "MEWD"
inline constexpr ULONG kTagEventReduced = 0x4450454D;    // "MEPD"
inline constexpr ULONG kTagPackedData = 0x44574350;      // "PCWD"
inline constexpr ULONG kTagPackedReduced = 0x44504350;   // "PCPD"
inline constexpr ULONG kTagCalculatedData = 0x4454414D;  // "MATD"
inline constexpr ULONG kTagCalculatedReduced = 0x5054414D;  // "MATP"
inline constexpr ULONG kTagNone = 0x454E4F4E;            // "NONE"

// The longest element name of a ZSS container, and so of an internal name.
inline constexpr size_t kMaxInternalName = 31;

// The "PhysicalName" child of a channel element (null when missing): the
// name of its sample streams, cut to kMaxInternalName characters with an
// assertion, since no longer element name can be stored. Every channel kind
// reads its internal name through these.
ATL::Bstr ReadInternalName(IXMLDOMNode* element);
// The cut of a "PhysicalName" text already read (null stays null).
ATL::Bstr ClippedInternalName(ATL::Bstr physical);

// ChannelType values of the catalogue.
inline constexpr int kChannelAnalog = 0;
inline constexpr int kChannelEvent = 1;
inline constexpr int kChannelPacked = 2;
inline constexpr int kChannelTimer = 3;
inline constexpr int kChannelTimerUni = 4;
inline constexpr int kChannelCalculated = 5;
inline constexpr int kChannelAlias = 6;
// "Calculation"/"AsyncDataType" of ChannelType 5.
inline constexpr int kAsyncCalculated = 0x100004;
inline constexpr int kAsyncHarmonic = 0x1B00010;

// Channels by the number the catalogue gave them, as DataChannelsBase::
// FindByIndex finds them (physical channels first), kept while the
// catalogue is read so that each scaling record finds its channel at once.
class ChannelIndex {
 public:
  void Add(model::DataChannelBase* channel, bool physical, int64_t number);
  // Room for n more channels that are not physical ones (most of a catalogue).
  void Reserve(size_t n) { others_.reserve(others_.size() + n); }
  model::DataChannelBase* Find(int64_t number) const;

 private:
  struct Entry {
    int64_t number;
    model::DataChannelBase* channel;
  };
  // In the order added, which is by number for most catalogues; put in
  // number order (stably: the first of a number leads) by the first Find
  // after an Add out of order. One thread builds and asks an index.
  mutable std::vector<Entry> physical_;
  mutable std::vector<Entry> others_;
  mutable bool ordered_ = true;
  // Where the last Find found its channel: numbers asked in catalogue order
  // (the scaling records) are found next to it without a search.
  mutable const std::vector<Entry>* lastIn_ = nullptr;
  mutable size_t lastAt_ = 0;
};

// The item counts of a channel's Continuous and Sweeps lists as the caller
// read them just before; -1 where not read. made: what the caller's
// DataChannelBase::PutPublishedNewSources just returned (the Continuous and
// Sweeps slots that hold a source, the Mixed source owed); -1 where there
// was none.
struct ListCounts {
  long continuous = -1;
  long sweeps = -1;
  LONG made = -1;
};

class ChannelFields;  // xml_reading.h

// The SZRF part of a channel: what the catalogue read beyond the framework's
// channel. The recorder keeps it for each channel its catalogue made
// (SZRFRecorder::CatalogueChannel), so that readers find it without a cast.
class ISZRFChannel {
 public:
  // The "ChannelType" read from the file (-1 before).
  virtual LONG GetStoredChannelType() = 0;
  // Reads the channel's "Channel" element; n is its catalogue number.
  HRESULT ReadChannelInfo(LONG n, IXMLDOMNode* element);
  // As ReadChannelInfo, with the element's common fields already read (the
  // catalogue reads them once, the kind among them); the texts the channel
  // keeps are taken from fields.
  virtual HRESULT ReadChannelFields(LONG n, IXMLDOMNode* element, ChannelFields& fields) = 0;
  // The format word of the timestamped records the channel stores (its
  // streams' readers refuse others); 0 for channels of evenly spaced
  // samples.
  virtual uint32_t GetAsyncDataType() { return 0; }
  // "PulseTimeout" of timer/counter channels; 1 for the others.
  virtual LONG GetPulseTimeout() const { return 1; }

 protected:
  ~ISZRFChannel() = default;
};

class ATL_NO_VTABLE SZRFChannel : public model::DataChannelBase, public ISZRFChannel {
 public:
  explicit SZRFChannel(model::DataChannelsBase* parent) : model::DataChannelBase(parent) {}
  ~SZRFChannel() override;

  // No sources yet: the first CheckDataSources makes the Sweeps and the
  // Continuous source of the lists that hold items, hands them the source
  // properties the catalogue gave (SetSourceProperty) and publishes their
  // properties and UTC start. A kind that makes its sources itself calls
  // SetSourceProperty as AddSourceProperty.
  HRESULT FinalConstruct();

  LONG GetStoredChannelType() override { return storedType_; }
  // Name, internal name ("PhysicalName", cut to 31 characters with an
  // assertion), units, colours ("SecondaryColor" repeats "PrimaryColor"
  // when missing), "Delay" as time shift, the "Property" list, ChannelType.
  HRESULT ReadChannelFields(LONG n, IXMLDOMNode* element, ChannelFields& fields) override;
  // Every "Property" element below: VARTYPE 3 or 20 a VT_I4, 5 or 7 a
  // VT_R8, 8 a VT_BSTR source property; other types are asserted (level 1).
  void ReadProperties(IXMLDOMNode* element);

  // Which sources have data: a source whose list is empty, or whose last
  // item (every item under "/ZSSRecover") has no stream of this channel, is
  // removed. Then the Mixed source; 0 when no source has sweep data.
  LONG CheckDataSources() override;
  const OLECHAR* GetInternalName() override { return internalName_; }
  ULONG GetDataStreamTag() override { return kTagAnalogData; }
  ULONG GetReducedStreamTag() override { return kTagAnalogReduced; }

 protected:
  // The reading of ReadChannelInfo that every kind shares.
  HRESULT ReadCommonInfo(LONG n, IXMLDOMNode* element, ChannelFields& fields);
  // AddSourceProperty, or, before the sources are made, kept for them.
  void SetSourceProperty(const OLECHAR* name, const VARIANT& value);
  // SetSourceProperty of each in order, the object lock taken once.
  void SetSourceProperties(std::span<const model::DataSourceBase::PropertySetting> settings);
  // Under the object lock: keeps the settings for the sources to be made
  // and answers true; false, nothing kept, once they are made.
  bool KeepSourceProperties(std::span<const model::DataSourceBase::PropertySetting> settings);

 private:
  // Makes the sources of the types whose list holds items and sets the kept
  // properties on them (one list the new sources share); nothing after the
  // first call. *counts (when given) takes the counts of the lists read.
  void MakeSources(ListCounts* counts = nullptr);

  ATL::Bstr internalName_;
  LONG storedType_ = -1;
  bool sourcesToMake_ = false;                      // under the object lock, as keptProperties_
  model::PropertyPairs* keptProperties_ = nullptr;  // one reference
};
typedef model::ParentChildImpl<SZRFChannel, model::DataChannelsBase> SZRFChannelObject;

// Which items of a list CheckSourcesByReader looks at for a channel's
// stream: the last only, or (under the host switch "/ZSSRecover") every
// item down to the first that holds one. The switch is read only when the
// last item holds none, so that the usual check reads no command line.
enum class ItemsLooked { kLast, kEveryUnderRecover };

// Which of a channel's sources (Continuous, then Sweeps) have data: a
// source keeps its slot when an item its list looks at (ItemsLooked) holds
// a stream of the channel that a reader can read; otherwise it is removed,
// as are all sources of a channel that is not stored. Then the Mixed source
// is refreshed. The mask of the types with data, 0 when no source is left
// with sweep data; *format (when given) the format word of the stream found.
// A count in known stands for the list's GetCount.
LONG CheckSourcesByReader(model::DataChannelBase* channel, bool stored, ItemsLooked items,
                          uint32_t* format = nullptr, const ListCounts& known = {});

// Timer/counter channels (ChannelType 3, 4): also "GateTime" (the time
// shift when it is a number) and "PulseTimeout" (1 when missing). Their
// sources decode the words.
class ATL_NO_VTABLE SZRFTimerCounterChannel : public SZRFChannel {
 public:
  using SZRFChannel::SZRFChannel;
  // A Sweeps and a Continuous timer/counter source (no Mixed source).
  HRESULT FinalConstruct();
  HRESULT ReadChannelFields(LONG n, IXMLDOMNode* element, ChannelFields& fields) override;
  LONG GetPulseTimeout() const override { return pulseTimeout_; }
  ULONG GetDataStreamTag() override { return kTagTimerData; }
  ULONG GetReducedStreamTag() override { return kTagTimerReduced; }

 private:
  LONG pulseTimeout_ = 1;
};

// An alias (ChannelType 6) of another channel of the mainframe: its
// recorder (-1: its own), channel and bit (-1: the whole channel). It has
// no samples of its own: once the referenced channel is known to have data,
// its sources are alias sources that hold the referenced ones.
// A reference that lands on an alias (itself, or a chain of aliases) is
// refused, so that no alias ever waits on another.
class ATL_NO_VTABLE SZRFAliasChannel : public SZRFChannel {
 public:
  using SZRFChannel::SZRFChannel;
  // No sources until the reference is found.
  HRESULT FinalConstruct() { return S_OK; }
  // The "Alias" child's "RecorderIndex", "ChannelIndex", "BitIndex".
  void ReadAliasProperties(IXMLDOMNode* element);
  LONG GetRecorderIndex() const { return recorderIndex_; }
  LONG GetChannelIndex() const { return channelIndex_; }
  LONG GetBitIndex() const { return bitIndex_; }
  // The referenced channel (held from here until its sources are taken
  // over); null when there is none or it is an alias.
  model::DataChannelBase* ResolveReference();
  // 0 without a reference; else the referenced channel's check, and with
  // data its sources are taken over.
  LONG CheckDataSources() override;
  // A referenced channel still held has its sources taken over first; then
  // the framework's slot.
  model::CModelPtr<model::DataSourceBase> GetDataSourceSlot(LONG type) override;
  ULONG GetDataStreamTag() override { return kTagNone; }
  ULONG GetReducedStreamTag() override { return kTagNone; }

 private:
  void AdoptReferenceSources();

  LONG recorderIndex_ = -1;
  LONG channelIndex_ = -1;
  LONG bitIndex_ = -1;
  model::CModelPtr<model::DataChannelBase> reference_;
};

}  // namespace sorv::szrf
