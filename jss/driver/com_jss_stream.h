// CComJssStream: the class ComJssStream, one opening of a stream of a Jss
// container as IJssStream and as IStreamReadAt (the positioned read the
// loaders' byte seam uses). It holds one reference to its engine stream,
// whose locks guard the position and the data, so it is free-threaded. An
// object created through the class factory holds no engine stream: every
// method then answers E_FAIL.
//
// Failures are returned with COM error info (ReportError); out values are
// cleared first.
#pragma once

#include "StreamBytes.h"
#include "jss_driver.h"

namespace sorv::jss::driver {

class ATL_NO_VTABLE CComJssStream
    : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
      public ATL::CComCoClass<CComJssStream, &CLSID_CComJssStream>,
      public ATL::IDispatchImpl<IJssStream, &IID_IJssStream, &LIBID_JssStgInterfaceLib, 1, 0>,
      public ATL::ISupportErrorInfoImpl<&IID_IJssStream>,
      public IStreamReadAt {
 public:
  static HRESULT WINAPI UpdateRegistry(BOOL bRegister);

  BEGIN_COM_MAP(CComJssStream)
  COM_INTERFACE_ENTRY(IJssStream)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  COM_INTERFACE_ENTRY(IStreamReadAt)
  END_COM_MAP()

  HRESULT FinalConstruct();
  // Binds the object to its engine stream (once, right after creation).
  void Attach(CStream* stream) { stream_ = stream; }

  // Writes at the position (a stream without blocks starts again at its
  // first byte that is not discarded); a count of 0 or less writes nothing.
  // pnBytesWritten may be null. StateError_ReadOnly for a stream opened
  // read-only or of a container opened for reading.
  STDMETHOD(Write)(UCHAR* pData, INT nBytesToWrite, INT* pnBytesWritten) override;
  // Reads up to nBytesToRead bytes at the position: fewer at the end, none
  // (S_OK) at or past it or for a count of 0 or less;
  // StorageError_InDiscarded in the discarded head; a chain shorter than the
  // size gives what it holds and StorageError_NotStorageFile.
  STDMETHOD(Read)(UCHAR* pData, INT nBytesToRead, INT* pnBytesRead) override;
  // jssSeek_Begin: Position; jssSeek_Current: position + Position;
  // jssSeek_End: size - Position. pxlNewPosition may be null.
  STDMETHOD(Seek)(LONGLONG Position, jssSeekFlags nDisposition, LONGLONG* pxlNewPosition) override;
  STDMETHOD(SetSize)(LONGLONG xlNewSize) override;
  STDMETHOD(GetSize)(LONGLONG* xlpNewSize) override;
  STDMETHOD(Discard)(LONGLONG xlBytesToDiscard) override;
  // Size, discarded count, name and stored flags; every pointer may be null.
  STDMETHOD(GetStreamInfo)(LONGLONG* pxlSize, LONGLONG* pxlDiscarded, BSTR* pszName, INT* Flags) override;
  // The identifier and the 24 property bytes (E_POINTER for a null buffer).
  STDMETHOD(GetStreamProperties)(INT* pnIdentifier, UCHAR* byProperties) override;
  STDMETHOD(SetStreamProperties)(INT nIdentifier, UCHAR* byProperties) override;
  STDMETHOD(GetStreamBlockSize)(INT* pnBlockSize) override;
  // Writes the container's allocation table.
  STDMETHOD(Flush)() override;

  // IStreamReadAt: the engine stream's ReadAt, under the stream's lock; the
  // position stays where it was. E_INVALIDARG for a negative offset or
  // count; otherwise as Read.
  STDMETHOD(ReadAt)(LONGLONG Offset, UCHAR* Data, INT BytesToRead, INT* BytesRead) override;

 private:
  template <class F>
  HRESULT Call(F&& body) noexcept;

  CZssPtr<CStream> stream_;
};

}  // namespace sorv::jss::driver
