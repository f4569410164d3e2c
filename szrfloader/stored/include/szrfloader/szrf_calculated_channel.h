// The channels of timestamped records (ChannelType 5 of the catalogue):
//
// - SZRFCalculatedChannel (AsyncDataType 0x100004): 16-byte records, an
//   8-byte time and an 8-byte double value each; its sources pass the
//   channel's calculation expression and resample type on.
// - SZRFHarmonicAnalysisChannel (AsyncDataType 0x1B00010): 432-byte
//   records, each a harmonic analysis at one time (fundamental frequency,
//   DC, THD, then amplitude and phase of harmonics 1 .. 50, 4-byte floats).
//   A physical channel without sources of its own: it offers each field
//   through a CCompositeItemChannel, 103 logical channels that join the
//   recorder's channels.
//
// Every source is an SZRFCalculatedDataSource holding a sample extractor
// that picks the value out of each record (szrfloader/async_sample_
// extractors.h). Reference counts: each source holds one reference on its
// extractor; the channel's own reference is dropped once the sources hold
// theirs, so the extractor lives exactly as long as the last source (and
// the segments the sources made). An item channel holds one reference on
// its field description; the item's extractor holds another.
//
// Channels are made and described while the recorder builds its catalogue
// (under the recorder lock) and are read only afterwards.
#pragma once

#include <vector>

#include "model/data_source_kinds.h"
#include "model/ref_counted.h"
#include "szrfloader/async_sample_extractors.h"
#include "szrfloader/szrf_channel.h"
#include "szrfloader/szrf_data_sources.h"

namespace sorv::szrf {

// Stored record sizes and the first harmonic's offset.
inline constexpr LONG kCalculatedRecordSize = 16;
inline constexpr LONG kHarmonicRecordSize = 432;
inline constexpr LONG kFirstHarmonicOffset = 32;
inline constexpr int kHarmonics = 50;
// Resample type before the catalogue names one.
inline constexpr LONG kDefaultResampleType = 17;

// Puts a Sweeps and a Continuous SZRFCalculatedDataSource holding extractor
// into channel's slots and builds its Mixed source. E_OUTOFMEMORY when a
// source cannot be made (the slots made so far stay).
HRESULT CreateCalculatedSources(model::DataChannelBase* channel, IAsyncSampleExtractor* extractor);

class ATL_NO_VTABLE SZRFCalculatedChannel : public SZRFChannel {
 public:
  explicit SZRFCalculatedChannel(model::DataChannelsBase* parent);

  // The two sources over one CAsyncSampleExtractor, and the Mixed source.
  HRESULT FinalConstruct();
  // The analog channel's reading, then ReadCalculation.
  HRESULT ReadChannelFields(LONG n, IXMLDOMNode* element, ChannelFields& fields) override;
  // Child "Calculation": "Expression" (text), "ResampleType" and
  // "AsyncDataType" (integers), each kept only when present; then the
  // Continuous and Sweeps sources (where present) get the expression and
  // the resample type, also without a "Calculation".
  void ReadCalculation(IXMLDOMNode* element);

  ULONG GetDataStreamTag() override { return kTagCalculatedData; }
  ULONG GetReducedStreamTag() override { return kTagCalculatedReduced; }
  uint32_t GetAsyncDataType() override { return kAsyncCalculated; }

  const OLECHAR* GetExpression() const { return expression_.m_str ? expression_.m_str : u""; }
  LONG GetResampleType() const { return resampleType_; }
  // The "AsyncDataType" the catalogue gave (-1 without one).
  LONG GetStoredAsyncDataType() const { return asyncDataType_; }

 private:
  ATL::Bstr expression_;
  LONG resampleType_ = kDefaultResampleType;
  LONG asyncDataType_ = -1;
};

class ATL_NO_VTABLE SZRFHarmonicAnalysisChannel : public model::DataPhysicalChannelBase, public ISZRFChannel {
 public:
  explicit SZRFHarmonicAnalysisChannel(model::DataChannelsBase* parent);

  LONG GetStoredChannelType() override { return kChannelCalculated; }
  uint32_t GetAsyncDataType() override { return kAsyncHarmonic; }
  // LoadProperties.
  HRESULT ReadChannelFields(LONG n, IXMLDOMNode* element, ChannelFields& fields) override;
  // "Storage" (0 when missing; 1 is read as 5), "Name", "Units",
  // "PhysicalName" (the internal name, cut to 31 characters), "Delay",
  // "PrimaryColor", "SecondaryColor"; the channel's index, name and units;
  // then, unless the mask is 0, the 103 item channels join the channel
  // collection (each with the colours as source properties, Delay as time
  // shift when it is a number, explicit times). An item that cannot be made
  // is skipped. E_OUTOFMEMORY when the field list cannot be made.
  HRESULT LoadProperties(LONG n, IXMLDOMNode* element);

  // The stored mask translated: bit 1 (sweeps stored) stays bit 1, bit 2
  // (continuous data stored) becomes bit 0; bit 0 is ignored.
  LONG CheckDataSources() override;
  const OLECHAR* GetInternalName() override { return physicalName_; }
  ULONG GetDataStreamTag() override { return kTagCalculatedData; }
  ULONG GetReducedStreamTag() override { return kTagCalculatedReduced; }
  LONG GetStorageMask() const { return storageMask_; }

  // The 103 field descriptions of a record of recordSize bytes: fundamental
  // frequency (12), THD (20), DC (16), then amplitude and phase of harmonic
  // i = 1 .. 50 at firstHarmonic + 8 (i - 1) and 4 more. Throws
  // std::bad_alloc.
  static std::vector<model::CRefCountedPtr<ICompositeFieldInfo>> ReadHarmonicInfo(LONGLONG recordSize,
                                                                                  LONGLONG firstHarmonic);

 private:
  LONG storageMask_ = 0;
  ATL::Bstr physicalName_;
};
typedef model::ParentChildImpl<SZRFHarmonicAnalysisChannel, model::DataChannelsBase>
    SZRFHarmonicAnalysisChannelObject;

// One field of a harmonic-analysis channel's records as a channel of its
// own. Its scaling entries are the physical channel's.
class ATL_NO_VTABLE CCompositeItemChannel : public model::DataLogicalChannelBase {
 public:
  // Holds one reference on field.
  CCompositeItemChannel(model::DataChannelsBase* parent, ICompositeFieldInfo* field);

  // The Sweeps and Continuous sources over a CCompositeAsyncSampleExtractor
  // of the field, the Mixed source, and the source property "Group": the
  // physical channel's name, followed by "." and the field's group when it
  // has one. E_OUTOFMEMORY when a source cannot be made.
  HRESULT CreateCompositeDataSource();

  // The physical channel's mask (0 without one); a source whose bit is
  // clear is removed and the Mixed source rebuilt over what is left.
  LONG CheckDataSources() override;
  // Always the physical channel's entry.
  const model::CDataVNorm* GetVNorm(int index) override;

 private:
  model::CRefCountedPtr<ICompositeFieldInfo> field_;
};
typedef model::ParentChildImpl<CCompositeItemChannel, model::DataChannelsBase> CCompositeItemChannelObject;

// A new item channel of field in channels: field name as channel name, the
// field's units name as units, index, physical channel, sources. The
// creator's reference, or null when it cannot be made.
CCompositeItemChannelObject* CreateCompositeItemChannel(model::DataChannelsBase* channels, ICompositeFieldInfo* field,
                                                        model::DataChannelBase* physical, LONG index);

}  // namespace sorv::szrf
