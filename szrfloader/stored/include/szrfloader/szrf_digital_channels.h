// The digital channels of an SZRF recorder's catalogue: the event channel
// (ChannelType 1) with one bit channel per stored bit, and the packed
// channel (ChannelType 2) with one logical channel per field. The physical
// channels hold the sample streams and are kept apart from clients; clients
// see the bits and fields. Their data sources and readers come with the
// channels of every kind: here the catalogue entries are made, numbered and
// named, and keep the framework's answer to CheckDataSources.
#pragma once

#include "model/recording_model.h"
#include "platform/msxml.h"
#include "szrfloader/szrf_channel.h"

namespace sorv::szrf {

class ATL_NO_VTABLE SZRFEventChannel : public model::DataPhysicalChannelBase {
 public:
  explicit SZRFEventChannel(model::DataChannelsBase* parent) : model::DataPhysicalChannelBase(parent) {}

  // Internal name from "PhysicalName" (kept whole), the name "EventChannel",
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

  // "Storage", "Name", "Units0"/"Units1", "TechnicalUnits", "StartBit" (the
  // number is the start bit + 1), colours.
  void ReadProperties(IXMLDOMNode* element);
  DataChannelType GetChannelType() override { return DataChannelType_Event; }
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

  // "Storage", "DataType", "Name", "PhysicalName", "TechnicalUnits",
  // colours, "StartBit", "BitCount", "Units0"/"Units1".
  void ReadProperties(LONG i, IXMLDOMNode* element);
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
