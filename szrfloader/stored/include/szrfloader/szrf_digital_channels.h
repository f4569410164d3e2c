// The digital channels of an SZRF recorder's catalogue: the event channel
// (ChannelType 1) with one bit channel per stored bit, and the packed
// channel (ChannelType 2) with one logical channel per field. The physical
// channels hold the sample streams and are kept apart from clients; clients
// see the bits and fields, whose sources cut them out of the physical
// channel's words. A bit or field that does not lie inside a sample word (a
// negative start bit, a bit count below 1, a field past bit 64, or past the
// word of the stream that holds it) is left out with an assertion: its
// shifts would mean nothing.
#pragma once

#include "model/recording_model.h"
#include "platform/msxml.h"
#include "szrfloader/szrf_channel.h"

namespace sorv::szrf {

class ATL_NO_VTABLE SZRFEventChannel : public model::DataPhysicalChannelBase {
 public:
  explicit SZRFEventChannel(model::DataChannelsBase* parent) : model::DataPhysicalChannelBase(parent) {}

  // Internal name from "PhysicalName" (cut as every kind's), the name "EventChannel",
  // one bit channel per "EventBit" element below (added to the collection
  // through add), and one unscaled VNorm entry.
  void CreateEventBits(LONG n, IXMLDOMNode* element, ChannelIndex* index);
  DataChannelType GetChannelType() override { return DataChannelType_Event; }
  const OLECHAR* GetInternalName() override { return internalName_; }
  ULONG GetDataStreamTag() override { return kTagEventData; }
  ULONG GetReducedStreamTag() override { return kTagEventReduced; }

 private:
  ATL::Bstr internalName_;
};

class ATL_NO_VTABLE SZRFEventBitChannel : public model::DataLogicalChannelBase {
 public:
  explicit SZRFEventBitChannel(model::DataChannelsBase* parent) : model::DataLogicalChannelBase(parent) {}

  // A Sweeps, a Continuous and a Mixed event source.
  HRESULT FinalConstruct();
  // "Storage", "Name", "Units0"/"Units1", "TechnicalUnits", "StartBit" (the
  // number is the start bit + 1), colours. False for a start bit outside
  // 0..63.
  bool ReadProperties(IXMLDOMNode* element);
  DataChannelType GetChannelType() override { return DataChannelType_Event; }
  // Stored bits whose event channel has a reader in the last item.
  LONG CheckDataSources() override;
  bool IsStored() const { return stored_; }

 private:
  bool stored_ = false;
};

class ATL_NO_VTABLE SZRFPackedChannel : public model::DataPhysicalChannelBase {
 public:
  explicit SZRFPackedChannel(model::DataChannelsBase* parent) : model::DataPhysicalChannelBase(parent) {}

  // Internal name, colours, the name "PackedChannel", one logical channel per
  // "LogicalChannel" element below (numbered 1, 2, ... within the packed
  // channel), and one unscaled VNorm entry.
  void CreateLogicalChannels(LONG n, IXMLDOMNode* element, ChannelIndex* index);
  DataChannelType GetChannelType() override { return DataChannelType_Analog; }
  const OLECHAR* GetInternalName() override { return internalName_; }
  ULONG GetDataStreamTag() override { return kTagPackedData; }
  ULONG GetReducedStreamTag() override { return kTagPackedReduced; }

 private:
  ATL::Bstr internalName_;
};

class ATL_NO_VTABLE SZRFPackedLogicalChannel : public model::DataLogicalChannelBase {
 public:
  explicit SZRFPackedLogicalChannel(model::DataChannelsBase* parent) : model::DataLogicalChannelBase(parent) {}

  // A Sweeps, a Continuous and a Mixed packed source.
  HRESULT FinalConstruct();
  // "Storage", "DataType", "Name", "PhysicalName", "TechnicalUnits",
  // colours, "StartBit", "BitCount", "Units0"/"Units1"; the field goes to
  // the sources. False for a field that fits no sample word.
  bool ReadProperties(LONG i, IXMLDOMNode* element);
  // Stored fields whose packed channel has a reader in the last item and
  // whose field fits that reader's sample word.
  LONG CheckDataSources() override;
  // Analog for a field of more than one bit that is not a single-bit kind;
  // event otherwise.
  DataChannelType GetChannelType() override;
  bool IsStored() const { return stored_; }
  LONG GetStartBit() const { return startBit_; }
  LONG GetBitCount() const { return bitCount_; }
  LONG GetFieldKind() const { return fieldKind_; }

 private:
  ATL::Bstr physicalName_;
  bool stored_ = false;
  LONG startBit_ = 1;
  LONG bitCount_ = 1;
  LONG fieldKind_ = 1;
};

}  // namespace sorv::szrf
