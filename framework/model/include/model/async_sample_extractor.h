// IAsyncSampleExtractor: pulls double values out of timestamped records.
// Calculated sources hold one and hand it to their segments; the loader
// library makes the extractors of its record kinds.
#pragma once

#include "model/ref_counted.h"
#include "platform/oaidl.h"
#include "platform/types.h"

namespace sorv::model {

class IAsyncSampleExtractor : public IRefCountedObject {
 public:
  // *out := a VT_ARRAY | VT_R8 vector (lower bound 0) of the values of
  // `count` records, the first at `records`, `recordSize` bytes apart.
  virtual HRESULT ExtractValues(const BYTE* records, LONG count, LONG recordSize, VARIANT* out) = 0;
  // *out := VT_R8 with the value of the record at `record`.
  virtual HRESULT ExtractValue(const BYTE* record, LONG recordSize, VARIANT* out) = 0;

 protected:
  ~IAsyncSampleExtractor() = default;
};

}  // namespace sorv::model
