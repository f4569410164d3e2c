// CCOMPhysicalByteArray: a raw multi-file byte array (the numbered part
// files of a path) as IPhysicalByteArray, with its I/O statistics as
// IZSSStatistics. A client can format and open a container on it
// (IZSSFiles::CreateStorageOnInterface, OpenStorageOnInterface). Not the
// engine's CComPhysicalByteArray, which goes the other way.
//
// Free-threaded: the IPhysicalByteArray calls are serialised with the
// object's critical section. Failing IPhysicalByteArray methods set COM
// error info with the text of their HRESULT.
#pragma once

#include "zss_com.h"
#include "zss_statistics_impl.h"

namespace sorv::zss::server {

// COM side: the server's IPhysicalByteArray object over an engine array.
class ATL_NO_VTABLE CCOMPhysicalByteArray
    : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
      public IPhysicalByteArray,
      public ATL::ISupportErrorInfoImpl<&IID_IPhysicalByteArray>,
      public IZSSStatisticsImpl<CCOMPhysicalByteArray> {
 public:
  DECLARE_NOT_AGGREGATABLE(CCOMPhysicalByteArray)

  BEGIN_COM_MAP(CCOMPhysicalByteArray)
  COM_INTERFACE_ENTRY(IPhysicalByteArray)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  COM_INTERFACE_ENTRY(IZSSStatistics)
  END_COM_MAP()

  HRESULT FinalConstruct();
  void FinalRelease() { array_.reset(); }

  // Binds the object to its array (once, right after creation).
  void Init(CMultiFileArray* array) { array_ = array; }

  // IPhysicalByteArray. Offsets below 0 and counts below 0 give
  // E_INVALIDARG, a null buffer with a count above 0 E_POINTER.
  // BytesProcessed may be null.
  // Reads up to BytesToProcess bytes at Offset (fewer at the end); an offset
  // at or past the end gives E_INVALIDARG.
  STDMETHOD(ReadAt)(LONGLONG Offset, UCHAR* Data, INT BytesToProcess, INT* BytesProcessed) override;
  // Writes at Offset, growing the array (creating part files) as needed.
  STDMETHOD(WriteAt)(LONGLONG Offset, UCHAR* Data, INT BytesToProcess, INT* BytesProcessed) override;
  STDMETHOD(SetSize)(LONGLONG Size) override;
  STDMETHOD(GetSize)(LONGLONG* Size) override;
  STDMETHOD(Flush)() override;

  // IZSSStatistics (IZSSStatisticsImpl): the array's statistics.
  CPhysicalByteArray* StatisticsArray() const noexcept { return array_.get(); }

 private:
  // ReadAt and WriteAt.
  HRESULT Transfer(bool write, LONGLONG offset, UCHAR* data, INT count, INT* done);

  CZssPtr<CMultiFileArray> array_;
};

}  // namespace sorv::zss::server
