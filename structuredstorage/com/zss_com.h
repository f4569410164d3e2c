// What the COM classes of the storage server share: the makers of the
// objects around engine storages, streams and byte arrays, the statistics of
// a byte array, the host's recovery switch and the flag checks.
//
// Every function may be called from any thread.
#pragma once

#include <string_view>

#include "StructuredStorage.h"
#include "file_array.h"
#include "multi_file_array.h"
#include "platform/atl.h"
#include "platform/objidl.h"
#include "root_storage.h"

namespace sorv::zss::server {

// Points the dispatch of the dual interfaces (IZSSFiles, IZSSStorage,
// IZSSStatistics) at the type library this module carries, so that
// IDispatch works whether or not the library is registered. Once.
void UseModuleTypeLib() noexcept;

// Whether the host process's command line holds "/ZSSRecover" (any case).
bool HostAsksForRecovery();

// The access bits of flags are exactly read-only or exactly read/write.
inline bool HasExactAccess(DWORD flags) noexcept {
  const DWORD access = flags & zssFlags_AccessMask;
  return access == zssFlags_AccessReadOnly || access == zssFlags_AccessReadWrite;
}

// The COM object around an engine storage (a plain storage, or a container
// nested in a stream), listed in its parent under `name`. S_OK and
// *storage, or the failure and null.
HRESULT CreateStorageObject(CStorage* storage, std::u16string_view name, IZSSStorage** result);
// The COM object around the root of a container, which keeps the path it
// was opened by (for Stat) and its byte array (statistics, file time).
HRESULT CreateRootStorageObject(CRootStorage* root, std::u16string_view path, IZSSStorage** result);
// The COM object around an engine stream.
HRESULT CreateStreamObject(CStream* stream, IZSSStream** result);
// The COM object around a multi-file byte array.
HRESULT WrapByteArray(CMultiFileArray* array, IPhysicalByteArray** result);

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
