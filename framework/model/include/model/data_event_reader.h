// DataEventReaderBase: extracts one event bit from the event words of an
// inner reader.
#pragma once

#include "model/wrapping_reader.h"

namespace sorv::model {

class DataEventReaderBase : public DataWrappingReaderBase {
 public:
  // Reads through `inner` (referenced while this reader lives) and selects
  // bit (channelIndex - 1) mod 64 of its words: the channel's own 1-based
  // index. An index below 1 selects no bit (mask 0) and asserts.
  DataEventReaderBase(DataReaderBase* inner, int32_t channelIndex);

  // The inner reader's result with every element of a VT_I2, VT_I4 or VT_I8
  // array replaced by 1 when (element AND mask) is not zero, else 0, in a
  // VT_I2 array of the same shape; the mask is applied at the element's
  // width. Reduced results of an event inner reader are (OR, AND) pairs, so
  // a pair becomes (bit set somewhere, bit set everywhere). Other results
  // pass through; a failure passes its HRESULT.
  HRESULT ReadData(DataSourceResultType type, int64_t first, int32_t count, int32_t reduction, int64_t last,
                   IDataSegment* owner, VARIANT* out) override;
  bool IsEventReader() override { return true; }
  const CDataSampleProcessor& GetSampleProcessor() override;

  uint64_t mask() const { return mask_; }

 private:
  uint64_t mask_;
};

}  // namespace sorv::model
