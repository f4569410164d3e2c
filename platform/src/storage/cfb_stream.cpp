// The stream object of a compound file, the open marks of elements, and the
// element enumerator.
#include <atomic>
#include <mutex>

#include "platform/com.h"
#include "platform/guard.h"
#include "storage/cfb_objects.h"
#include "storage/snapshot_enumerator.h"
#include "storage/stream_copy.h"

namespace platform::cfb {

// The caller's lock is still held, which joins its check that the element is free and this mark
// into one step.
ElementHandle::ElementHandle(std::shared_ptr<CompoundFile> file, uint32_t id, DWORD mode)
    : file_(std::move(file)), id_(id), mode_(mode) {
  file_->SetOpen(id_, true);
}

ElementHandle::~ElementHandle() {
  // The last reference may be dropped on a thread that does not hold the lock. If it does hold it,
  // the recursive mutex allows taking it again.
  std::lock_guard<std::recursive_mutex> lock(file_->Mutex());
  file_->SetOpen(id_, false);
}

// The low two bits are the access: 0 reads, 1 writes, 2 does both. The value 3 would count as
// reading here, but CheckElementMode refuses it for elements.
bool ModeReads(DWORD mode) { return (mode & 3u) != STGM_WRITE; }
bool ModeWrites(DWORD mode) { return (mode & 3u) == STGM_WRITE || (mode & 3u) == STGM_READWRITE; }
bool ElementHandle::Reads() const { return ModeReads(mode_); }
bool ElementHandle::Writes() const { return ModeWrites(mode_); }

HRESULT CheckElementMode(DWORD mode, bool create) {
  // These flags are listed as known yet refused, so both tests below end in the same error.
  constexpr DWORD kUnsupported = STGM_TRANSACTED | STGM_PRIORITY | STGM_CONVERT | STGM_SIMPLE | STGM_NOSCRATCH |
                                 STGM_NOSNAPSHOT | STGM_DIRECT_SWMR | STGM_DELETEONRELEASE;
  // The access bits 3 and the sharing field 0x70 are let through here and judged by value below.
  // For example, read-write with exclusive sharing is 0x12 and passes; 0x1012 adds STGM_CREATE and
  // passes only when creating.
  constexpr DWORD kKnown = 3u | 0x70u | STGM_CREATE | kUnsupported;
  if ((mode & ~kKnown) != 0 || (mode & kUnsupported) != 0) return STG_E_INVALIDFLAG;
  if ((mode & 3u) == 3u) return STG_E_INVALIDFLAG;
  // Sharing is a field of values, not separate flags, so it is compared whole. A mode that leaves
  // it at 0 is refused too.
  if ((mode & 0x70u) != STGM_SHARE_EXCLUSIVE) return STG_E_INVALIDFLAG;
  if (!create && (mode & STGM_CREATE) != 0) return STG_E_INVALIDFLAG;
  return S_OK;
}

namespace {

// A stream of a compound file. The seek pointer is its own; the element is
// shared with its clones. Every method takes the file's lock.
class CfbStream final : public IStream {
 public:
  CfbStream(std::shared_ptr<ElementHandle> handle, uint64_t position)
      : handle_(std::move(handle)), position_(position) {}

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_ISequentialStream && riid != IID_IStream) return E_NOINTERFACE;
    *ppv = static_cast<IStream*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

  STDMETHODIMP Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    // The count is cleared before any check, so a failed call reports 0 bytes.
    if (pcbRead != nullptr) *pcbRead = 0;
    if (pv == nullptr && cb != 0) return STG_E_INVALIDPOINTER;
    if (!handle_->Reads()) return STG_E_ACCESSDENIED;
    return ComGuard([&] {
      std::lock_guard<std::recursive_mutex> lock(File().Mutex());
      // At or past the end this gets 0 bytes, which is not an error. With 10 bytes left and cb of
      // 64, got is 10 and the position moves by 10.
      const ULONG got = File().Read(Id(), position_, pv, cb);
      position_ += got;
      if (pcbRead != nullptr) *pcbRead = got;
    });
  }

  STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (pcbWritten != nullptr) *pcbWritten = 0;
    if (pv == nullptr && cb != 0) return STG_E_INVALIDPOINTER;
    if (!handle_->Writes()) return STG_E_ACCESSDENIED;
    return ComGuard([&] {
      std::lock_guard<std::recursive_mutex> lock(File().Mutex());
      File().Write(Id(), position_, pv, cb);
      // Reached only when the file took all cb bytes. If Write throws, the position stays and the
      // count remains 0.
      position_ += cb;
      if (pcbWritten != nullptr) *pcbWritten = cb;
    });
  }

  STDMETHODIMP Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override {
    // Even a plain seek takes the lock, because position_ is shared by all callers of this object
    // and the end may move through a clone.
    std::lock_guard<std::recursive_mutex> lock(File().Mutex());
    int64_t base = 0;
    switch (dwOrigin) {
      case STREAM_SEEK_SET: base = 0; break;
      case STREAM_SEEK_CUR: base = static_cast<int64_t>(position_); break;
      case STREAM_SEEK_END: base = static_cast<int64_t>(File().StreamSize(Id())); break;
      default: return STG_E_INVALIDFUNCTION;
    }
    int64_t target = 0;
    // The sum is checked for overflow and for falling before the start, and a refused seek leaves
    // the position alone. In a stream of 100 bytes, -20 from the end gives 80, while -120 gives
    // -20 and fails. A target past the end is allowed: the stream grows only when something is
    // written there.
    if (__builtin_add_overflow(base, dlibMove.QuadPart, &target) || target < 0) return STG_E_INVALIDFUNCTION;
    position_ = static_cast<uint64_t>(target);
    if (plibNewPosition != nullptr) plibNewPosition->QuadPart = position_;
    return S_OK;
  }

  STDMETHODIMP SetSize(ULARGE_INTEGER libNewSize) override {
    if (!handle_->Writes()) return STG_E_ACCESSDENIED;
    return ComGuard([&] {
      std::lock_guard<std::recursive_mutex> lock(File().Mutex());
      // The seek pointer is not moved. After a cut it may lie past the end, where reads get 0
      // bytes and a write fills the gap with zeros.
      File().SetSize(Id(), libNewSize.QuadPart);
    });
  }

  STDMETHODIMP CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                      ULARGE_INTEGER* pcbWritten) override {
    // No lock is taken here, so this code does not hold the source's file while the other stream
    // works.
    return storage::CopyStreamBytes(this, pstm, cb, pcbRead, pcbWritten);
  }

  // Direct mode: the data is in the file already; the tables reach it when
  // a storage commits or the file closes.
  STDMETHODIMP Commit(DWORD) override { return S_OK; }
  STDMETHODIMP Revert() override { return S_OK; }
  // Regions cannot be locked: elements are opened exclusively, and only clones share one.
  STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }

  STDMETHODIMP Stat(STATSTG* pstatstg, DWORD grfStatFlag) override {
    if (pstatstg == nullptr) return STG_E_INVALIDPOINTER;
    std::memset(pstatstg, 0, sizeof(*pstatstg));
    if (grfStatFlag > (STATFLAG_NONAME | STATFLAG_NOOPEN)) return STG_E_INVALIDFLAG;
    StatEntry entry;
    {
      std::lock_guard<std::recursive_mutex> lock(File().Mutex());
      // The entry is a reference into the file's own data, so it is copied out before the lock is
      // released.
      const DirEntry& dir = File().Entry(Id());
      entry.name = dir.name;
      entry.stat.type = STGTY_STREAM;
      entry.stat.cbSize.QuadPart = dir.size;
      entry.stat.mtime = dir.modified;
      entry.stat.ctime = dir.created;
      entry.stat.grfMode = handle_->Mode();
      entry.stat.clsid = dir.clsid;
      entry.stat.grfStateBits = dir.stateBits;
    }
    return FillStat(entry, grfStatFlag, pstatstg);
  }

  STDMETHODIMP Clone(IStream** ppstm) override {
    if (ppstm == nullptr) return STG_E_INVALIDPOINTER;
    *ppstm = nullptr;
    return ComGuard([&] {
      // The lock gives a consistent position to start from. Afterwards the two pointers move
      // apart, while the shared handle keeps the element marked open until the last clone is
      // released.
      std::lock_guard<std::recursive_mutex> lock(File().Mutex());
      *ppstm = new CfbStream(handle_, position_);
    });
  }

 private:
  CompoundFile& File() const { return handle_->File(); }
  uint32_t Id() const { return handle_->Id(); }

  std::atomic<ULONG> refs_{1};
  const std::shared_ptr<ElementHandle> handle_;
  uint64_t position_;  // guarded by the file's lock
};

// The elements of a storage as taken when it was asked.
struct StatTraits {
  using Interface = IEnumSTATSTG;
  using Element = STATSTG;
  using Item = StatEntry;
  static const IID& Iid() { return IID_IEnumSTATSTG; }
  static constexpr HRESULT kBadPointer = STG_E_INVALIDPOINTER;
  // The default flag asks for names, so every element filled owns a string.
  static HRESULT Fill(const StatEntry& entry, STATSTG* out) { return FillStat(entry, STATFLAG_DEFAULT, out); }
  // Gives back the name that Fill allocated, for elements that do not reach the caller.
  static void Free(STATSTG& element) { CoTaskMemFree(element.pwcsName); }
};

}  // namespace

IStream* MakeStream(std::shared_ptr<ElementHandle> handle, uint64_t position) {
  // The new object starts with one reference, which passes to the caller.
  return new CfbStream(std::move(handle), position);
}

HRESULT FillStat(const StatEntry& entry, DWORD flags, STATSTG* out) {
  *out = entry.stat;
  // The entry's own pointer is never set, so it must not reach the caller, who would free it.
  out->pwcsName = nullptr;
  if ((flags & STATFLAG_NONAME) == 0) {
    out->pwcsName = CoTaskMemString(entry.name);
    // The other fields are filled and the name is null at this point, so there is nothing to free.
    if (out->pwcsName == nullptr) return E_OUTOFMEMORY;
  }
  return S_OK;
}

IEnumSTATSTG* MakeStatEnumerator(std::vector<StatEntry> entries) {
  // The list is moved into a shared constant vector, so it cannot change while enumerators read
  // it.
  return new storage::SnapshotEnumerator<StatTraits>(std::make_shared<const std::vector<StatEntry>>(std::move(entries)));
}

}  // namespace platform::cfb
