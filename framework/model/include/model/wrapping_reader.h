// The base of the framework's readers that read through another reader
// (event bits, packed fields, timer/counter values): it holds the inner
// reader and forwards what does not change by the wrapping.
#pragma once

#include "model/data_reader.h"

namespace sorv::model {

class DataWrappingReaderBase : public DataReaderBase {
 public:
  // References `inner` (may be null) while this reader lives.
  explicit DataWrappingReaderBase(DataReaderBase* inner) : inner_(inner) {}

  // Forwarded to the inner reader (0, S_OK, and false with count 0 without
  // one).
  int64_t SampleIndexAtTime(double time) override { return inner_ ? inner_->SampleIndexAtTime(time) : 0; }
  HRESULT BestReductionFactor(int32_t* reduction) override {
    return inner_ ? inner_->BestReductionFactor(reduction) : S_OK;
  }
  bool GetSampleCount(int64_t* count) override {
    if (inner_) return inner_->GetSampleCount(count);
    if (count) *count = 0;
    return false;
  }

 protected:
  DataReaderBase* inner() const { return inner_.get(); }

 private:
  CRefCountedPtr<DataReaderBase> inner_;
};

}  // namespace sorv::model
