// CZSSStream: an open stream of a container, as IZSSStream, as the
// platform's IStream and as IStreamReadAt (the positioned read the loaders'
// byte seam uses). Positions are absolute: 0 is the first byte ever
// written, the discarded head included.
//
// The object holds one reference to its engine stream, whose lock guards
// the position and the data; it is free-threaded. A stream open read-only
// refuses writes and changes (0x82001100). Failing IZSSStream methods set
// COM error info with the text of their HRESULT; the IStream view returns
// HRESULTs only.
#pragma once

#include "StreamBytes.h"
#include "zss_com.h"

namespace sorv::zss::server {

class ATL_NO_VTABLE CZSSStream : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                 public IZSSStream,
                                 public ATL::ISupportErrorInfoImpl<&IID_IZSSStream>,
                                 public IStream,
                                 public IStreamReadAt {
 public:
  DECLARE_NOT_AGGREGATABLE(CZSSStream)

  BEGIN_COM_MAP(CZSSStream)
  COM_INTERFACE_ENTRY(IZSSStream)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  COM_INTERFACE_ENTRY(IStream)
  COM_INTERFACE_ENTRY2(ISequentialStream, IStream)
  COM_INTERFACE_ENTRY(IStreamReadAt)
  END_COM_MAP()

  // Binds the object to its engine stream (once, right after creation).
  void Init(CStream* stream) { stream_ = stream; }

  // IZSSStream. Counts below 0 give E_INVALIDARG; a null buffer with a
  // count above 0 E_POINTER. BytesProcessed may be null.
  // Reads up to BytesToRead bytes at the position: fewer at the end, none
  // (S_OK) at or past it; StorageError_InDiscarded in the discarded head.
  STDMETHOD(Read)(UCHAR* Data, INT BytesToRead, INT* BytesProcessed) override;
  // Writes at the position, growing the stream.
  STDMETHOD(Write)(UCHAR* Data, INT BytesToWrite, INT* BytesProcessed) override;
  // zssSeekFlags_Begin: Position; _Current: position + Position; _End:
  // size - Position. NewPosition may be null.
  STDMETHOD(Seek)(LONGLONG Position, zssSeekFlags Flags, LONGLONG* NewPosition) override;
  STDMETHOD(SetSize)(LONGLONG Size) override;
  // Discards up to BytesToDiscard bytes at the head (no more than there are).
  STDMETHOD(Discard)(LONGLONG BytesToDiscard) override;
  // Any pointer may be null. Flags carry the access bit the stream is open
  // with.
  STDMETHOD(GetInfo)(BSTR* Name, zssFlags* Flags, LONGLONG* Size, LONGLONG* Discarded) override;
  STDMETHOD(GetProperties)(INT* Identifier, UCHAR* Properties) override;
  STDMETHOD(SetProperties)(INT Identifier, UCHAR* Properties) override;

  // IStreamReadAt: the engine stream's ReadAt, which reads at the offset
  // under the stream's lock and leaves the position where it was. Failures
  // set error info as IZSSStream's do.
  STDMETHOD(ReadAt)(LONGLONG Offset, UCHAR* Data, INT BytesToRead, INT* BytesRead) override;

  // ISequentialStream and IStream.
  STDMETHOD(Read)(void* pv, ULONG cb, ULONG* pcbRead) override;
  STDMETHOD(Write)(const void* pv, ULONG cb, ULONG* pcbWritten) override;
  // STREAM_SEEK_SET, _CUR and _END as zssSeekFlags_Begin, _Current and _End
  // (so STREAM_SEEK_END moves to size - move); another origin E_INVALIDARG;
  // a position that would be negative STG_E_INVALIDFUNCTION (nothing moves).
  STDMETHOD(Seek)(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override;
  STDMETHOD(SetSize)(ULARGE_INTEGER libNewSize) override;
  // Copies up to cb bytes from the position to pstm, in 64 KiB pieces; stops
  // at the end of this stream, at a failure (returned) or when pstm takes
  // fewer bytes than were read. Totals in pcbRead and pcbWritten.
  STDMETHOD(CopyTo)(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override;
  STDMETHOD(Commit)(DWORD) override { return S_OK; }
  STDMETHOD(Revert)() override { return E_NOTIMPL; }
  STDMETHOD(LockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHOD(UnlockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  // Name, type STGTY_STREAM, size, and mode STGM_SHARE_EXCLUSIVE plus
  // STGM_READWRITE while open read/write.
  STDMETHOD(Stat)(STATSTG* pstatstg, DWORD grfStatFlag) override;
  STDMETHOD(Clone)(IStream** ppstm) override;

 private:
  HRESULT DoRead(void* buffer, LONG count, LONG* done);
  HRESULT DoWrite(const void* buffer, LONG count, LONG* done);

  CZssPtr<CStream> stream_;
};

}  // namespace sorv::zss::server
