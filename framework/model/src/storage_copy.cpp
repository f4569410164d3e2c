// Copies of ZSS streams and storage trees, with progress and abort checks;
// sources are read through the byte seam.
#include "model/storage_copy.h"

#include <algorithm>
#include <vector>

#include "ErrorCodes.h"
#include "model/stream_bytes.h"
#include "platform/atl.h"
#include "platform/objidl.h"
#include "platform/oleauto.h"

namespace sorv::model {

using ATL::Bstr;
using ATL::ComPtr;

namespace {

// Deeper nesting than this is taken for a damaged directory.
constexpr int kMaxStorageDepth = 64;

const HRESULT kWriteFault = HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
const HRESULT kEndOfData = HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
const HRESULT kBadData = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

// The copy loop proper: count bytes of source from the absolute position
// `from`, through buffer (at least one chunk, or count bytes when fewer);
// written receives the bytes stored in target.
HRESULT CopyHeldBytes(const StreamBytes& source, LONGLONG from, IZSSStream* target, LONGLONG count,
                      ISaveRecordingCallback* callback, std::vector<UCHAR>& buffer, LONGLONG* written) {
  while (*written < count) {
    const INT want = static_cast<INT>(std::min<LONGLONG>(count - *written, kStreamCopyChunk));
    int64_t read = 0;
    HRESULT hr = source.ReadAt(from + *written, buffer.data(), want, &read);
    if (FAILED(hr)) return hr;
    const INT got = static_cast<INT>(read);
    if (got <= 0) return kEndOfData;  // the source ends before its size
    INT stored = 0;
    hr = target->Write(buffer.data(), got, &stored);
    if (FAILED(hr)) return hr;
    if (stored != got) {
      if (stored > 0 && stored < got) *written += stored;
      return kWriteFault;
    }
    *written += got;
    ReportProgress(callback, SaveStatusValue_Processed, got);
  }
  return S_OK;
}

// A storage on a stream goes over as its bytes, into an element of the same
// type, so that the copy still opens as a storage.
HRESULT CopyStorageOnStream(BSTR name, IZSSStorage* source, IZSSStorage* target, ISaveRecordingCallback* callback) {
  ComPtr<IZSSStream> from;
  HRESULT hr = source->OpenStream(name, zssFlags_OpenStreamReadOnly, &from);
  if (hr == StorageError_NotFound) return S_OK;
  if (FAILED(hr)) return hr;
  if (!from) return E_FAIL;
  {
    ComPtr<IZSSStorage> made;
    hr = target->CreateStorage(name, zssFlags_CreateStorageOnStream, &made);
    if (FAILED(hr)) return hr;
  }
  ComPtr<IZSSStream> to;
  hr = target->OpenStream(name, zssFlags_CreateStream, &to);
  if (FAILED(hr)) return hr;
  if (!to) return E_FAIL;
  return CopyStreamContent(from, to, callback);
}

HRESULT CopyTree(IZSSStorage* source, IZSSStorage* target, ISaveRecordingCallback* callback, ISaveRecording* save,
                 int depth) {
  if (!source || !target) return E_POINTER;
  if (depth > kMaxStorageDepth) return kBadData;
  int count = 0;
  HRESULT hr = source->GetElementCount(&count);
  if (FAILED(hr)) return hr;
  for (int index = count; index >= 1; --index) {
    if (IsSaveAborted(save)) return S_OK;
    Bstr name;
    zssFlags flags{};
    LONGLONG size = 0;
    LONGLONG discarded = 0;
    hr = source->GetElementInfo(index, &name, &flags, &size, &discarded);
    if (FAILED(hr)) return hr;
    const DWORD type = static_cast<DWORD>(flags) & 3u;
    if (type == 3u) {
      hr = CopyStorageOnStream(name, source, target, callback);
    } else if (type & 2u) {
      hr = CopyStorageElement(name, source, target, callback);
    } else if (type == 1u) {
      ComPtr<IZSSStorage> from;
      hr = source->OpenStorage(name, zssFlags_OpenStorageReadOnly, &from);
      if (FAILED(hr)) return hr;
      if (!from) return E_FAIL;
      ComPtr<IZSSStorage> to;
      hr = target->CreateStorage(name, GetCreateFlagsForStorage(from), &to);
      if (FAILED(hr)) return hr;
      if (!to) return E_FAIL;
      hr = CopyTree(from, to, callback, save, depth + 1);
    }
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// CopyStreamContent inside its guard.
HRESULT CopyStream(IZSSStream* source, IZSSStream* target, ISaveRecordingCallback* callback) {
  Bstr name;
  zssFlags flags{};
  LONGLONG size = 0;
  LONGLONG discarded = 0;
  HRESULT hr = source->GetInfo(&name, &flags, &size, &discarded);
  if (FAILED(hr)) return hr;
  if (size < 0 || discarded < 0 || discarded > size) return kBadData;
  const LONGLONG held = size - discarded;
  // Had before the target is touched: no memory leaves it as it was.
  std::vector<UCHAR> buffer(static_cast<size_t>(std::min<LONGLONG>(held, kStreamCopyChunk)));

  // Sized ahead so the container can place the stream in one go; the final
  // size is set again from what was really written.
  target->SetSize(held);
  LONGLONG position = 0;
  hr = target->Seek(0, zssSeekFlags_Begin, &position);
  if (FAILED(hr)) return hr;

  LONGLONG written = 0;
  hr = CopyHeldBytes(StreamBytes(source), discarded, target, held, callback, buffer, &written);
  if (written != held) {
    const HRESULT sized = target->SetSize(written);
    if (SUCCEEDED(hr) && FAILED(sized)) hr = sized;
  }
  if (FAILED(hr)) return hr;

  int identifier = 0;
  UCHAR properties[24] = {};
  hr = source->GetProperties(&identifier, properties);
  if (FAILED(hr)) return hr;
  return target->SetProperties(identifier, properties);
}

}  // namespace

HRESULT CopyStreamContent(IZSSStream* source, IZSSStream* target, ISaveRecordingCallback* callback) {
  if (!source || !target) return E_POINTER;
  return ATL::ComGuard([&] { return CopyStream(source, target, callback); });
}

HRESULT CopyStorageElement(const OLECHAR* name, IZSSStorage* source, IZSSStorage* target,
                           ISaveRecordingCallback* callback) {
  if (!name || !source || !target) return E_POINTER;
  return ATL::ComGuard([&]() -> HRESULT {
    Bstr element(name);
    ComPtr<IZSSStream> from;
    HRESULT hr = source->OpenStream(element, zssFlags_OpenStreamReadOnly, &from);
    if (hr == StorageError_NotFound) return S_OK;
    if (FAILED(hr)) return hr;
    if (!from) return E_FAIL;
    ComPtr<IZSSStream> to;
    hr = target->CreateStream(element, zssFlags_CreateStream, &to);
    if (FAILED(hr)) return hr;
    if (!to) return E_FAIL;
    return CopyStreamContent(from, to, callback);
  });
}

HRESULT CopyStorageTree(IZSSStorage* source, IZSSStorage* target, ISaveRecordingCallback* callback,
                        ISaveRecording* save) {
  return ATL::ComGuard([&] { return CopyTree(source, target, callback, save, 0); });
}

zssFlags GetCreateFlagsForStorage(IZSSStorage* storage) {
  if (!storage) return zssFlags_CreateStorage;
  Bstr name;
  zssFlags flags{};
  if (FAILED(storage->GetInfo(&name, &flags))) return zssFlags_CreateStorage;
  return (static_cast<DWORD>(flags) & 3u) == 3u ? zssFlags_CreateStorageOnStream : zssFlags_CreateStorage;
}

ULONGLONG GetStorageSize(IUnknown* object) {
  if (!object) return 0;
  ComPtr<IStorage> storage;
  const HRESULT hr = object->QueryInterface(IID_IStorage, reinterpret_cast<void**>(&storage));
  if (hr == E_NOINTERFACE) return 0;
  if (FAILED(hr)) ATL::AtlThrow(hr);
  if (!storage) return 0;
  STATSTG stat{};
  if (FAILED(storage->Stat(&stat, STATFLAG_NONAME))) return 0;
  if (stat.pwcsName) CoTaskMemFree(stat.pwcsName);
  return stat.cbSize.QuadPart;
}

void ReportProgress(ISaveRecordingCallback* callback, SaveStatusValue kind, LONGLONG count) {
  if (callback) callback->Increment(kind, count);
}

bool IsSaveAborted(ISaveRecording* save) {
  if (!save) return false;
  VARIANT_BOOL aborted = VARIANT_FALSE;
  if (FAILED(save->get_Aborted(&aborted))) return false;
  return aborted == VARIANT_TRUE;
}

}  // namespace sorv::model
