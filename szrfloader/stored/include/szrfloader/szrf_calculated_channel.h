// Calculated (AsyncDataType 0x100004) and harmonic-analysis (0x1B00010)
// channels of ChannelType 5: timestamped records in "MATD" streams. Here
// they are catalogue entries without sources (the framework's
// CheckDataSources keeps them, without data) until their sources and
// extractors are made.
#pragma once

#include "szrfloader/szrf_channel.h"

namespace sorv::szrf {

// A catalogue entry whose data sources are not made: kept by the
// framework's CheckDataSources.
class ATL_NO_VTABLE SZRFPendingChannel : public SZRFChannel {
 public:
  using SZRFChannel::SZRFChannel;
  HRESULT FinalConstruct() { return S_OK; }
  LONG CheckDataSources() override { return model::DataChannelBase::CheckDataSources(); }
};

class ATL_NO_VTABLE SZRFCalculatedChannel : public SZRFPendingChannel {
 public:
  using SZRFPendingChannel::SZRFPendingChannel;
  ULONG GetDataStreamTag() override { return kTagCalculatedData; }
  ULONG GetReducedStreamTag() override { return kTagCalculatedReduced; }
  uint32_t GetAsyncDataType() override { return kAsyncCalculated; }
};
class ATL_NO_VTABLE SZRFHarmonicAnalysisChannel : public SZRFCalculatedChannel {
 public:
  using SZRFCalculatedChannel::SZRFCalculatedChannel;
  uint32_t GetAsyncDataType() override { return kAsyncHarmonic; }
};

}  // namespace sorv::szrf
