// IZSSStatisticsImpl: IZSSStatistics for the server's objects over a byte
// array (the root of a container, the raw byte array), from the statistics
// of that array.
#pragma once

#include "StructuredStorage.h"
#include "platform/atl.h"
#include "storagecore/physical_byte_array.h"
#include "storagecore/zss_format.h"
#include "zss_names.h"

namespace sorv::zss::server {

// The I/O statistics of a byte array: those of a multi-file array (live
// counters or the record stored in the file), all zero for any other.
ZssStatisticsRecord StatisticsOf(CPhysicalByteArray* array) noexcept;

// IZSSStatistics over StatisticsOf(T::StatisticsArray()): each field only
// when its pointer is not null; always S_OK. Any thread.
template <class T>
class ATL_NO_VTABLE IZSSStatisticsImpl
    : public ATL::IDispatchImpl<IZSSStatistics, &IID_IZSSStatistics, &LIBID_StructuredStorage, 1, 0> {
 public:
  STDMETHOD(GetReadStatistics)(LONGLONG* timeInMilliSec, LONGLONG* countInBytes, LONGLONG* numberOfCalls) override {
    const ZssStatisticsRecord r = Record();
    Put(timeInMilliSec, r.readTime), Put(countInBytes, r.bytesRead), Put(numberOfCalls, r.reads);
    return S_OK;
  }
  STDMETHOD(GetWriteStatistics)(LONGLONG* timeInMilliSec, LONGLONG* countInBytes, LONGLONG* numberOfCalls) override {
    const ZssStatisticsRecord r = Record();
    Put(timeInMilliSec, r.writeTime), Put(countInBytes, r.bytesWritten), Put(numberOfCalls, r.writes);
    return S_OK;
  }
  STDMETHOD(GetFlushStatistics)
  (LONGLONG* timeInMilliSec, LONGLONG* maxTimeInMilliSec, LONGLONG* numberOfCalls) override {
    const ZssStatisticsRecord r = Record();
    Put(timeInMilliSec, r.flushTime), Put(maxTimeInMilliSec, r.longestFlush), Put(numberOfCalls, r.flushes);
    return S_OK;
  }
  STDMETHOD(GetSetSizeStatistics)
  (LONGLONG* timeInMilliSec, LONGLONG* maxTimeInMilliSec, LONGLONG* numberOfCalls) override {
    const ZssStatisticsRecord r = Record();
    Put(timeInMilliSec, r.setSizeTime), Put(maxTimeInMilliSec, r.longestSetSize), Put(numberOfCalls, r.setSizes);
    return S_OK;
  }
  STDMETHOD(GetTotalTime)(LONGLONG* totalTimeInMilliSec) override {
    Put(totalTimeInMilliSec, Record().totalTime);
    return S_OK;
  }

 private:
  ZssStatisticsRecord Record() { return StatisticsOf(static_cast<T*>(this)->StatisticsArray()); }
  static void Put(LONGLONG* out, LONGLONG value) {
    if (out) *out = value;
  }
};

}  // namespace sorv::zss::server
