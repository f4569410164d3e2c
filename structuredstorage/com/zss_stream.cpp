/*
 * Translates COM calls into calls on the one engine stream an object is bound to.
 * CreateStreamObject makes the object and binds it; from then on the IZSSStream, IStreamReadAt and
 * IStream methods work on the same stream_ and so share its position. The Read and Write methods
 * of both views end in DoRead and DoWrite, the IStream pair cutting large counts into pieces on
 * the way. Failures of IZSSStream and ReadAt go through ReportError, while the IStream methods
 * return their HRESULT bare.
 */
#include "zss_stream.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "zss_errors.h"
#include "zss_flags.h"

namespace sorv::zss::server {

namespace {

// The engine counts in signed LONG, IStream in ULONG: a cb of 0x90000000 passed whole would turn
// negative. It goes as 0x40000000, 0x40000000 and 0x10000000 instead.
constexpr LONG kMaxTransfer = 0x40000000;  // bytes per engine call of the IStream view
constexpr ULONG kCopyBuffer = 65536;

// Moves cb bytes with step(offset, count, moved) calls of at most
// kMaxTransfer bytes each, stopping at a failure or a call that moves less
// than asked; *done (may be null) receives the bytes moved.
template <class Step>
HRESULT InPieces(ULONG cb, ULONG* done, Step step) {
  ULONG total = 0;
  HRESULT hr = S_OK;
  while (total < cb) {
    const LONG want = static_cast<LONG>(std::min<ULONG>(cb - total, kMaxTransfer));
    LONG moved = 0;
    hr = step(total, want, &moved);
    // The bytes are added before the result is tested, so that a step that fails halfway still has
    // its part counted in *done.
    total += static_cast<ULONG>(moved);
    if (FAILED(hr) || moved < want) break;
  }
  if (done) *done = total;
  return hr;
}

}  // namespace

// The null check runs in the initializer, before Init binds the stream: a null stream makes the
// initializer fail with E_POINTER.
HRESULT CreateStreamObject(CStream* stream, IZSSStream** result) {
  return MakeObject<CZSSStream>(IID_IZSSStream, result, [&](CZSSStream* object) -> HRESULT {
    if (stream == nullptr) return E_POINTER;
    object->Init(stream);
    return S_OK;
  });
}

// A count of 0 succeeds before the buffer is looked at and without asking the engine, so it works
// with a null buffer and at any position.
HRESULT CZSSStream::DoRead(void* buffer, LONG count, LONG* done) {
  *done = 0;
  if (!stream_) return E_FAIL;
  if (count < 0) return E_INVALIDARG;
  if (count == 0) return S_OK;
  if (buffer == nullptr) return E_POINTER;
  return stream_->Read(buffer, count, done);
}

// Unlike in DoRead, a count of 0 is passed on, so the engine judges an empty write too. The
// IStream Write does not get this far with 0 bytes, since InPieces then makes no step.
HRESULT CZSSStream::DoWrite(const void* buffer, LONG count, LONG* done) {
  *done = 0;
  if (!stream_) return E_FAIL;
  if (count < 0) return E_INVALIDARG;
  if (count > 0 && buffer == nullptr) return E_POINTER;
  return stream_->Write(buffer, count, done);
}

// ---- IZSSStream ------------------------------------------------------------

STDMETHODIMP CZSSStream::Read(UCHAR* Data, INT BytesToRead, INT* BytesProcessed) {
  if (BytesProcessed) *BytesProcessed = 0;
  return ReportError(ATL::ComGuard(CLSID_ZSSFiles, IID_IZSSStream, [&] {
    LONG done = 0;
    HRESULT hr = DoRead(Data, BytesToRead, &done);
    // The count is handed out on failure as well: it tells the caller how far the read came.
    if (BytesProcessed) *BytesProcessed = done;
    return hr;
  }));
}

STDMETHODIMP CZSSStream::Write(UCHAR* Data, INT BytesToWrite, INT* BytesProcessed) {
  if (BytesProcessed) *BytesProcessed = 0;
  return ReportError(ATL::ComGuard(CLSID_ZSSFiles, IID_IZSSStream, [&] {
    LONG done = 0;
    HRESULT hr = DoWrite(Data, BytesToWrite, &done);
    if (BytesProcessed) *BytesProcessed = done;
    return hr;
  }));
}

STDMETHODIMP CZSSStream::Seek(LONGLONG Position, zssSeekFlags Flags, LONGLONG* NewPosition) {
  if (NewPosition) *NewPosition = 0;
  return ReportError(ATL::ComGuard(CLSID_ZSSFiles, IID_IZSSStream, [&]() -> HRESULT {
    if (!stream_) return E_FAIL;
    // The engine's answer is passed on as it is, without the mapping of origins and the test for a
    // negative position that the IStream Seek adds.
    return stream_->Seek(Position, static_cast<DWORD>(Flags), NewPosition);
  }));
}

STDMETHODIMP CZSSStream::SetSize(LONGLONG Size) {
  return ReportError(ATL::ComGuard(CLSID_ZSSFiles, IID_IZSSStream, [&]() -> HRESULT {
    if (!stream_) return E_FAIL;
    if (Size < 0) return E_INVALIDARG;
    return stream_->SetSize(Size);
  }));
}

STDMETHODIMP CZSSStream::Discard(LONGLONG BytesToDiscard) {
  return ReportError(ATL::ComGuard(CLSID_ZSSFiles, IID_IZSSStream, [&]() -> HRESULT {
    if (!stream_) return E_FAIL;
    if (BytesToDiscard < 0) return E_INVALIDARG;
    return stream_->Discard(BytesToDiscard);
  }));
}

STDMETHODIMP CZSSStream::GetInfo(BSTR* Name, zssFlags* Flags, LONGLONG* Size, LONGLONG* Discarded) {
  if (Name) *Name = nullptr;
  if (Flags) *Flags = static_cast<zssFlags>(0);
  if (Size) *Size = 0;
  if (Discarded) *Discarded = 0;
  return ReportError(ATL::ComGuard(CLSID_ZSSFiles, IID_IZSSStream, [&]() -> HRESULT {
    if (!stream_) return E_FAIL;
    std::u16string name;
    DWORD flags = 0;
    LONGLONG size = 0, discarded = 0;
    HRESULT hr = stream_->GetInfo(&size, &discarded, Name ? &name : nullptr, &flags);
    if (FAILED(hr)) return hr;
    // The name comes before the other outputs, so running out of memory leaves those at 0. The
    // caller frees the BSTR with SysFreeString.
    if (Name) {
      *Name = SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
      if (*Name == nullptr) return E_OUTOFMEMORY;
    }
    if (Flags) {
      // The access bits the engine reports are masked out first; otherwise they could stand beside
      // the bit for how this stream is open.
      flags = (flags & ~static_cast<DWORD>(zssFlags_AccessMask)) |
              (stream_->IsReadOnly() ? zssFlags_AccessReadOnly : zssFlags_AccessReadWrite);
      *Flags = static_cast<zssFlags>(flags);
    }
    if (Size) *Size = size;
    if (Discarded) *Discarded = discarded;
    return S_OK;
  }));
}

STDMETHODIMP CZSSStream::GetProperties(INT* Identifier, UCHAR* Properties) {
  return GetOwnProperties(stream_.get(), IID_IZSSStream, Identifier, Properties);
}

STDMETHODIMP CZSSStream::SetProperties(INT Identifier, UCHAR* Properties) {
  return SetOwnProperties(stream_.get(), IID_IZSSStream, Identifier, Properties);
}

// Works on any CStream, with iid naming the interface the guard reports for. Properties is
// required and must hold kPropertyBytes bytes, which are cleared before the element is checked;
// Identifier may be null.
HRESULT GetOwnProperties(CStream* element, REFIID iid, INT* Identifier, UCHAR* Properties) {
  if (Identifier) *Identifier = 0;
  if (Properties == nullptr) return ReportError(E_POINTER);
  std::memset(Properties, 0, kPropertyBytes);
  return ReportError(ATL::ComGuard(CLSID_ZSSFiles, iid, [&]() -> HRESULT {
    if (!element) return E_FAIL;
    LONG identifier = 0;
    HRESULT hr = element->GetProperties(&identifier, Properties);
    if (SUCCEEDED(hr) && Identifier) *Identifier = identifier;
    return hr;
  }));
}

HRESULT SetOwnProperties(CStream* element, REFIID iid, INT Identifier, UCHAR* Properties) {
  if (Properties == nullptr) return ReportError(E_POINTER);
  return ReportError(ATL::ComGuard(CLSID_ZSSFiles, iid, [&]() -> HRESULT {
    if (!element) return E_FAIL;
    return element->SetProperties(Identifier, Properties);
  }));
}

// ---- IStreamReadAt ---------------------------------------------------------

STDMETHODIMP CZSSStream::ReadAt(LONGLONG Offset, UCHAR* Data, INT BytesToRead, INT* BytesRead) {
  if (BytesRead) *BytesRead = 0;
  return ReportError(ATL::ComGuard(CLSID_ZSSFiles, IID_IZSSStream, [&]() -> HRESULT {
    if (!stream_) return E_FAIL;
    if (Offset < 0 || BytesToRead < 0) return E_INVALIDARG;
    if (BytesToRead == 0) return S_OK;
    if (Data == nullptr) return E_POINTER;
    LONG done = 0;
    // This goes to the engine directly, not through DoRead, because DoRead reads at the shared
    // position and moves it.
    const HRESULT hr = stream_->ReadAt(Offset, Data, BytesToRead, &done);
    if (BytesRead) *BytesRead = done;
    return hr;
  }));
}

// ---- IStream ---------------------------------------------------------------

STDMETHODIMP CZSSStream::Read(void* pv, ULONG cb, ULONG* pcbRead) {
  if (pcbRead) *pcbRead = 0;
  if (cb > 0 && pv == nullptr) return STG_E_INVALIDPOINTER;
  return ATL::ComGuard([&] {
    // Only the buffer pointer needs the offset at: the engine's own position moves on with each
    // piece. A short piece ends the loop, so reading at the end gives S_OK with a smaller count.
    return InPieces(cb, pcbRead, [&](ULONG at, LONG want, LONG* got) {
      return DoRead(static_cast<BYTE*>(pv) + at, want, got);
    });
  });
}

STDMETHODIMP CZSSStream::Write(const void* pv, ULONG cb, ULONG* pcbWritten) {
  if (pcbWritten) *pcbWritten = 0;
  if (cb > 0 && pv == nullptr) return STG_E_INVALIDPOINTER;
  return ATL::ComGuard([&] {
    return InPieces(cb, pcbWritten, [&](ULONG at, LONG want, LONG* put) {
      return DoWrite(static_cast<const BYTE*>(pv) + at, want, put);
    });
  });
}

STDMETHODIMP CZSSStream::Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) {
  if (plibNewPosition) plibNewPosition->QuadPart = 0;
  return ATL::ComGuard([&]() -> HRESULT {
    if (!stream_) return E_FAIL;
    DWORD origin;
    switch (dwOrigin) {
      case STREAM_SEEK_SET: origin = zssSeekFlags_Begin; break;
      case STREAM_SEEK_CUR: origin = zssSeekFlags_Current; break;
      case STREAM_SEEK_END: origin = zssSeekFlags_End; break;
      default: return E_INVALIDARG;
    }
    // The old position is kept so that a move before the start can be taken back. From position
    // 10, STREAM_SEEK_CUR with -20 gives -10; the stream is put back to 10 and the call fails.
    LONGLONG before = 0;
    HRESULT hr = stream_->Seek(0, zssSeekFlags_Current, &before);
    LONGLONG after = 0;
    if (SUCCEEDED(hr)) hr = stream_->Seek(dlibMove.QuadPart, origin, &after);
    if (FAILED(hr)) return hr;
    if (after < 0) {
      // The platform's streams never stand before their start.
      stream_->Seek(before, zssSeekFlags_Begin, nullptr);
      if (plibNewPosition) plibNewPosition->QuadPart = static_cast<ULONGLONG>(before);
      return STG_E_INVALIDFUNCTION;
    }
    if (plibNewPosition) plibNewPosition->QuadPart = static_cast<ULONGLONG>(after);
    return S_OK;
  });
}

STDMETHODIMP CZSSStream::SetSize(ULARGE_INTEGER libNewSize) {
  return ATL::ComGuard([&]() -> HRESULT {
    if (!stream_) return E_FAIL;
    // The engine takes a signed size, so a value above INT64_MAX would arrive there as a negative
    // one.
    if (libNewSize.QuadPart > static_cast<ULONGLONG>(INT64_MAX)) return STG_E_INVALIDFUNCTION;
    return stream_->SetSize(static_cast<LONGLONG>(libNewSize.QuadPart));
  });
}

STDMETHODIMP CZSSStream::CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                                ULARGE_INTEGER* pcbWritten) {
  if (pcbRead) pcbRead->QuadPart = 0;
  if (pcbWritten) pcbWritten->QuadPart = 0;
  if (pstm == nullptr) return STG_E_INVALIDPOINTER;
  return ATL::ComGuard([&]() -> HRESULT {
    std::vector<BYTE> buffer(kCopyBuffer);
    ULONGLONG read = 0, written = 0;
    HRESULT hr = S_OK;
    while (read < cb.QuadPart) {
      ULONG want = static_cast<ULONG>(std::min<ULONGLONG>(kCopyBuffer, cb.QuadPart - read));
      ULONG got = 0, put = 0;
      hr = Read(static_cast<void*>(buffer.data()), want, &got);
      read += got;
      // A read of 0 bytes is the end of the stream, and without this test a cb beyond it would
      // loop forever. With 150000 bytes left and cb 200000, the reads give 65536, 65536, 18928 and
      // then 0.
      if (FAILED(hr) || got == 0) break;
      hr = pstm->Write(buffer.data(), got, &put);
      written += put;
      if (FAILED(hr) || put < got) break;
    }
    if (pcbRead) pcbRead->QuadPart = read;
    if (pcbWritten) pcbWritten->QuadPart = written;
    // Success codes other than S_OK that pstm may return are flattened, so callers see either a
    // failure or S_OK.
    return FAILED(hr) ? hr : S_OK;
  });
}

STDMETHODIMP CZSSStream::Stat(STATSTG* pstatstg, DWORD grfStatFlag) {
  if (pstatstg == nullptr) return STG_E_INVALIDPOINTER;
  std::memset(pstatstg, 0, sizeof *pstatstg);
  if (!stream_) return E_FAIL;
  return ATL::ComGuard([&]() -> HRESULT {
    std::u16string name;
    LONGLONG size = 0;
    HRESULT hr = stream_->GetInfo(&size, nullptr, &name, nullptr);
    if (FAILED(hr)) return hr;
    if (!(grfStatFlag & STATFLAG_NONAME)) {
      pstatstg->pwcsName = platform::CoTaskMemString(name);
      if (pstatstg->pwcsName == nullptr) return STG_E_INSUFFICIENTMEMORY;
    }
    pstatstg->type = STGTY_STREAM;
    pstatstg->cbSize.QuadPart = static_cast<ULONGLONG>(size);
    pstatstg->grfMode = STGM_SHARE_EXCLUSIVE | (stream_->IsReadOnly() ? 0u : STGM_READWRITE);
    return S_OK;
  });
}

STDMETHODIMP CZSSStream::Clone(IStream** ppstm) {
  if (ppstm) *ppstm = nullptr;
  return E_NOTIMPL;
}

}  // namespace sorv::zss::server
