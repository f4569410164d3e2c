// StgCreateDocfile, StgOpenStorage, StgIsStorageFile and their forms over a
// caller's byte array.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/com.h"
#include "platform/files.h"
#include "platform/utf.h"

#include "platform/guard.h"
#include "platform/storage.h"
#include "storage/cfb_objects.h"
#include "storage/file_lock_bytes.h"

using platform::cfb::CompoundFile;
using platform::cfb::ElementHandle;

namespace {

// The access value is a two-bit number, not a set of flags: 0 reads, 1 writes, 2 does both, and 3
// has no meaning and is refused below.
constexpr DWORD kAccessMask = 3u;
// Sharing is a number in bits 4 to 6, from 0x10 (exclusive) to 0x40 (deny none), so it must be
// compared as a whole and not tested bit by bit.
constexpr DWORD kShareMask = 0x70u;

// Checks a root mode. STG_E_INVALIDFLAG for unknown or unsupported flags,
// a write without denying writes to others, a create without write access.
HRESULT CheckRootMode(DWORD mode, bool create) {
  constexpr DWORD kUnsupported =
      STGM_TRANSACTED | STGM_PRIORITY | STGM_CONVERT | STGM_SIMPLE | STGM_NOSCRATCH | STGM_NOSNAPSHOT | STGM_DIRECT_SWMR;
  constexpr DWORD kKnown = kAccessMask | kShareMask | STGM_CREATE | STGM_DELETEONRELEASE | kUnsupported;
  // Unsupported flags are part of kKnown, so the first test catches bits with no known meaning and
  // the second catches known modes that are not offered.
  if ((mode & ~kKnown) != 0 || (mode & kUnsupported) != 0) return STG_E_INVALIDFLAG;
  const DWORD access = mode & kAccessMask;
  const DWORD share = mode & kShareMask;
  if (access == 3u || share > STGM_SHARE_DENY_NONE) return STG_E_INVALIDFLAG;
  const bool writes = access != STGM_READ;
  // A writer must keep other writers out. Read-write with exclusive sharing (0x12) passes, while
  // read-write with deny none (0x42) fails. A reader may use any sharing value up to deny none,
  // including 0.
  if (writes && share != STGM_SHARE_EXCLUSIVE && share != STGM_SHARE_DENY_WRITE) return STG_E_INVALIDFLAG;
  if (create && !writes) return STG_E_INVALIDFLAG;
  // Creating and deleting on release make sense only for a file this call makes, so opening an
  // existing one refuses both.
  if (!create && (mode & (STGM_CREATE | STGM_DELETEONRELEASE)) != 0) return STG_E_INVALIDFLAG;
  return S_OK;
}

bool Writes(DWORD mode) { return (mode & kAccessMask) != STGM_READ; }

// The root storage of an open file.
HRESULT RootOf(const std::shared_ptr<CompoundFile>& file, DWORD mode, IStorage** root) {
  // The file's mutex is held while the root's handle and storage object are made. The root gets
  // the same mode as the open call.
  std::lock_guard<std::recursive_mutex> lock(file->Mutex());
  return platform::cfb::MakeStorage(std::make_shared<ElementHandle>(file, CompoundFile::kRoot, mode), IID_IStorage,
                                    reinterpret_cast<void**>(root));
}

std::u16string LockBytesName(ILockBytes* bytes) {
  STATSTG stat{};
  std::u16string name;
  // STATFLAG_DEFAULT asks for the name, which Stat allocates and this function must free. A failed
  // Stat or a missing name gives an empty string.
  if (SUCCEEDED(bytes->Stat(&stat, STATFLAG_DEFAULT)) && stat.pwcsName != nullptr) {
    name = stat.pwcsName;
    CoTaskMemFree(stat.pwcsName);
  }
  return name;
}

// ComGuard turns exceptions from opening the file into an HRESULT, so none crosses the API
// boundary. Whether the file is opened for writing follows from the access bits alone.
HRESULT OpenOn(ILockBytes* bytes, DWORD mode, std::u16string name, IStorage** root) {
  return platform::ComGuard([&]() -> HRESULT {
    auto file = CompoundFile::Open(bytes, Writes(mode), std::move(name));
    return RootOf(file, mode, root);
  });
}

HRESULT CreateOn(ILockBytes* bytes, DWORD mode, std::u16string name, IStorage** root) {
  return platform::ComGuard([&]() -> HRESULT {
    auto file = CompoundFile::Create(bytes, std::move(name));
    return RootOf(file, mode, root);
  });
}

// Returns S_OK for a match, S_FALSE for other content, and the read's own error if it failed.
// S_FALSE passes SUCCEEDED, so callers must compare with S_OK.
HRESULT HasSignature(ILockBytes* bytes) {
  static constexpr BYTE kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  BYTE start[8] = {};
  ULONG got = 0;
  ULARGE_INTEGER zero;
  zero.QuadPart = 0;
  const HRESULT hr = bytes->ReadAt(zero, start, sizeof(start), &got);
  if (FAILED(hr)) return hr;
  // The count is checked too: input shorter than eight bytes is simply not a storage, and gives
  // S_FALSE rather than an error.
  return got == sizeof(start) && std::memcmp(start, kSignature, sizeof(start)) == 0 ? S_OK : S_FALSE;
}

}  // namespace

// The result pointer is checked and nulled before anything else, so after every later failure the
// caller finds null there. A null name asks for a temporary file.
STDAPI StgCreateDocfile(const WCHAR* pwcsName, DWORD grfMode, DWORD reserved, IStorage** ppstgOpen) {
  if (ppstgOpen == nullptr) return STG_E_INVALIDPOINTER;
  *ppstgOpen = nullptr;
  if (reserved != 0) return STG_E_INVALIDPARAMETER;
  HRESULT hr = CheckRootMode(grfMode, true);
  if (FAILED(hr)) return hr;
  std::u16string path;
  bool deleteOnClose = (grfMode & STGM_DELETEONRELEASE) != 0;
  std::u16string temporary;
  if (pwcsName == nullptr) {
    // A file of our own in the temporary folder, gone with the root.
    char pattern[] = "/tmp/docfileXXXXXX";
    // mkstemp picks a unique name and creates the file, so the name is already taken when the file
    // is opened again below. The descriptor is not needed after that.
    const int fd = mkstemp(pattern);
    if (fd < 0) return STG_E_INSUFFICIENTMEMORY;
    close(fd);
    temporary = platform::ToUtf16(pattern);
    // pwcsName now points into temporary, which is why that string is declared outside this block.
    pwcsName = temporary.c_str();
    deleteOnClose = true;
    // The file already exists, so it must be opened with CREATE_ALWAYS; CREATE_NEW would fail on
    // it.
    grfMode |= STGM_CREATE;
  }
  ILockBytes* bytes = nullptr;
  // Without STGM_CREATE an existing file is an error; with it, the file is replaced.
  hr = platform::storage::OpenFileLockBytes(pwcsName, grfMode, (grfMode & STGM_CREATE) ? CREATE_ALWAYS : CREATE_NEW,
                                            deleteOnClose, &bytes, &path);
  if (FAILED(hr)) return hr;
  hr = CreateOn(bytes, grfMode, path, ppstgOpen);
  // Drops this function's own reference whether or not the root was made. An open root has to live
  // on references taken by its file.
  bytes->Release();
  return hr;
}

STDAPI StgCreateDocfileOnILockBytes(ILockBytes* plkbyt, DWORD grfMode, DWORD reserved, IStorage** ppstgOpen) {
  if (ppstgOpen == nullptr || plkbyt == nullptr) return STG_E_INVALIDPOINTER;
  *ppstgOpen = nullptr;
  if (reserved != 0) return STG_E_INVALIDPARAMETER;
  HRESULT hr = CheckRootMode(grfMode & ~STGM_DELETEONRELEASE, true);
  if (FAILED(hr)) return hr;
  // Without STGM_CREATE the byte array must be empty, the counterpart of CREATE_NEW for files.
  // STATFLAG_NONAME spares a name that would have to be freed.
  if ((grfMode & STGM_CREATE) == 0) {
    STATSTG stat{};
    if (FAILED(hr = plkbyt->Stat(&stat, STATFLAG_NONAME))) return hr;
    if (stat.cbSize.QuadPart != 0) return STG_E_FILEALREADYEXISTS;
  }
  return CreateOn(plkbyt, grfMode, LockBytesName(plkbyt), ppstgOpen);
}

STDAPI StgOpenStorage(const WCHAR* pwcsName, IStorage* pstgPriority, DWORD grfMode, SNB snbExclude, DWORD reserved,
                      IStorage** ppstgOpen) {
  if (ppstgOpen == nullptr) return STG_E_INVALIDPOINTER;
  *ppstgOpen = nullptr;
  if (pwcsName == nullptr) return STG_E_INVALIDNAME;
  // Priority storages and exclusion lists are not supported, so they are refused rather than
  // ignored.
  if (pstgPriority != nullptr || snbExclude != nullptr || reserved != 0) return STG_E_INVALIDPARAMETER;
  HRESULT hr = CheckRootMode(grfMode, false);
  if (FAILED(hr)) return hr;
  ILockBytes* bytes = nullptr;
  std::u16string path;
  hr = platform::storage::OpenFileLockBytes(pwcsName, grfMode, OPEN_EXISTING, false, &bytes, &path);
  if (FAILED(hr)) return hr;
  hr = OpenOn(bytes, grfMode, path, ppstgOpen);
  bytes->Release();
  return hr;
}

STDAPI StgOpenStorageOnILockBytes(ILockBytes* plkbyt, IStorage* pstgPriority, DWORD grfMode, SNB snbExclude,
                                  DWORD reserved, IStorage** ppstgOpen) {
  if (ppstgOpen == nullptr || plkbyt == nullptr) return STG_E_INVALIDPOINTER;
  *ppstgOpen = nullptr;
  if (pstgPriority != nullptr || snbExclude != nullptr || reserved != 0) return STG_E_INVALIDPARAMETER;
  const HRESULT hr = CheckRootMode(grfMode, false);
  if (FAILED(hr)) return hr;
  // The caller keeps its own reference to the byte array; unlike the file form, nothing is
  // released here.
  return OpenOn(plkbyt, grfMode, LockBytesName(plkbyt), ppstgOpen);
}

STDAPI StgIsStorageFile(const WCHAR* pwcsName) {
  if (pwcsName == nullptr) return STG_E_INVALIDNAME;
  ILockBytes* bytes = nullptr;
  std::u16string path;
  // Reads only and denies nothing to others, so the test asks for the least access it can. The
  // file is released again before the result is returned.
  HRESULT hr = platform::storage::OpenFileLockBytes(pwcsName, STGM_READ | STGM_SHARE_DENY_NONE, OPEN_EXISTING, false,
                                                    &bytes, &path);
  if (FAILED(hr)) return hr;
  hr = HasSignature(bytes);
  bytes->Release();
  return hr;
}

STDAPI StgIsStorageILockBytes(ILockBytes* plkbyt) {
  if (plkbyt == nullptr) return STG_E_INVALIDPOINTER;
  return HasSignature(plkbyt);
}
