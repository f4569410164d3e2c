// Streams and byte arrays over global memory blocks. Every access looks the
// block up under the table's lock, so a stream and its clones (and anyone
// holding the handle) never see a block half resized.
#include <atomic>
#include <cstring>
#include <memory>

#include "platform/com.h"
#include "platform/guard.h"
#include "storage/global_memory.h"
#include "storage/stream_copy.h"

namespace platform::storage {
namespace {

// The block a stream and its clones share; freed with the last of them when
// asked to.
struct SharedBlock {
  // No check is made here: Share passes on only a handle it has just allocated or just found in
  // the table.
  SharedBlock(HGLOBAL h, bool deleteOnRelease) : handle(h), owned(deleteOnRelease) {}
  ~SharedBlock() {
    // GlobalFree takes the table's lock itself and that mutex is not recursive, so the last
    // reference to a SharedBlock must not be dropped by a thread that holds LockGlobalBlocks().
    if (owned) GlobalFree(handle);
  }
  const HGLOBAL handle;
  const bool owned;
};

// The block's bytes; throws STG_E_INVALIDHANDLE when it was freed. The
// caller holds LockGlobalBlocks().
std::vector<BYTE>& BytesOf(const SharedBlock& block) {
  std::vector<BYTE>* bytes = FindGlobalBlock(block.handle);
  // The handle can be freed through GlobalFree while streams on it live on, so each access repeats
  // this lookup and keeps the reference no longer than its lock.
  if (bytes == nullptr) throw ComException(STG_E_INVALIDHANDLE);
  return *bytes;
}

// Resizes a block's bytes, refusing sizes this process cannot hold.
void Resize(std::vector<BYTE>& bytes, uint64_t size) {
  // Exactly 2^40 bytes still passes and is left to the allocation to grant or refuse. Growth fills
  // the new bytes with zeros and may move the storage, so callers take data() after this call, not
  // before.
  if (size > (uint64_t{1} << 40)) throw ComException(STG_E_MEDIUMFULL);
  bytes.resize(static_cast<size_t>(size));
}

// Each call makes a SharedBlock of its own, even for a handle that already has one. Joint
// ownership comes from copying the shared_ptr, as Clone does, so of several objects created
// separately on one handle at most one should be asked to free it.
std::shared_ptr<SharedBlock> Share(HGLOBAL handle, BOOL deleteOnRelease) {
  if (handle == nullptr) {
    handle = GlobalAlloc(GMEM_MOVEABLE, 0);
    if (handle == nullptr) throw std::bad_alloc();
    // The block was made for this object alone, so it goes with it even when the caller passed
    // FALSE.
    deleteOnRelease = TRUE;
  } else {
    auto lock = LockGlobalBlocks();
    // This proves only that the handle is live now. The lock ends with this branch, and a block
    // freed later is caught by BytesOf.
    if (FindGlobalBlock(handle) == nullptr) throw ComException(E_INVALIDARG);
  }
  return std::make_shared<SharedBlock>(handle, deleteOnRelease != FALSE);
}

// The count starts at 1, so whoever creates the object owns the first reference and can hand it
// out without AddRef.
template <class Interface>
class RefCounted : public Interface {
 public:
  STDMETHODIMP_(ULONG) AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    // Acquire-release ordering on the decrement makes what other threads did before their Release
    // visible to the one that deletes. The virtual destructor lets this delete run the derived
    // class's, which drops its hold on the block.
    if (left == 0) delete this;
    return left;
  }
  virtual ~RefCounted() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

class HGlobalStream final : public RefCounted<IStream> {
 public:
  HGlobalStream(std::shared_ptr<SharedBlock> block, uint64_t position)
      : block_(std::move(block)), position_(position) {}

  HGLOBAL Handle() const { return block_->handle; }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_ISequentialStream && riid != IID_IStream) return E_NOINTERFACE;
    *ppv = static_cast<IStream*>(this);
    AddRef();
    return S_OK;
  }

  STDMETHODIMP Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    if (pcbRead != nullptr) *pcbRead = 0;
    if (pv == nullptr && cb != 0) return STG_E_INVALIDPOINTER;
    return ComGuard([&] {
      auto lock = LockGlobalBlocks();
      std::vector<BYTE>& bytes = BytesOf(*block_);
      const uint64_t position = position_.load();
      ULONG got = 0;
      if (position < bytes.size()) {
        // With 10 bytes, position 8 and cb 4, got is 2 and the position becomes 10; the next read
        // gets 0. A position past the end is legal, and there the subtraction would wrap, hence
        // the test above.
        got = static_cast<ULONG>(std::min<uint64_t>(cb, bytes.size() - position));
        std::memcpy(pv, bytes.data() + position, got);
      }
      position_ = position + got;
      if (pcbRead != nullptr) *pcbRead = got;
    });
  }

  STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (pcbWritten != nullptr) *pcbWritten = 0;
    if (pv == nullptr && cb != 0) return STG_E_INVALIDPOINTER;
    return ComGuard([&] {
      auto lock = LockGlobalBlocks();
      std::vector<BYTE>& bytes = BytesOf(*block_);
      const uint64_t position = position_.load();
      // Writing nothing must not grow the block, even when the position lies past its end.
      if (cb == 0) return;
      // A gap left by seeking past the end reads as zeros: 4 bytes, position 6 and cb 2 give 8
      // bytes, with bytes 4 and 5 zero. The position moves only after the resize, so a refused
      // growth leaves it where it was.
      if (position + cb > bytes.size()) Resize(bytes, position + cb);
      std::memcpy(bytes.data() + position, pv, cb);
      position_ = position + cb;
      if (pcbWritten != nullptr) *pcbWritten = cb;
    });
  }

  STDMETHODIMP Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override {
    return ComGuard([&]() -> HRESULT {
      auto lock = LockGlobalBlocks();
      int64_t base = 0;
      switch (dwOrigin) {
        case STREAM_SEEK_SET: break;
        case STREAM_SEEK_CUR: base = static_cast<int64_t>(position_.load()); break;
        // Only this origin needs the block's size, so the other two still work after the handle
        // was freed.
        case STREAM_SEEK_END: base = static_cast<int64_t>(BytesOf(*block_).size()); break;
        default: return STG_E_INVALIDFUNCTION;
      }
      int64_t target = 0;
      // Targets run from 0 to 2^63 - 1, so the position fits int64_t when it is the base of a
      // later seek. A target past the end is accepted without growing the block.
      if (__builtin_add_overflow(base, dlibMove.QuadPart, &target) || target < 0) return STG_E_INVALIDFUNCTION;
      position_ = static_cast<uint64_t>(target);
      if (plibNewPosition != nullptr) plibNewPosition->QuadPart = static_cast<uint64_t>(target);
      return S_OK;
    });
  }

  STDMETHODIMP SetSize(ULARGE_INTEGER libNewSize) override {
    return ComGuard([&] {
      auto lock = LockGlobalBlocks();
      // The position stays put, so after shrinking it may lie past the end; Read then gets 0 bytes
      // and Write fills the gap.
      Resize(BytesOf(*block_), libNewSize.QuadPart);
    });
  }

  STDMETHODIMP CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                      ULARGE_INTEGER* pcbWritten) override {
    // The lock must not be held here, since Read and Write on these streams each take it and would
    // wait for their own thread.
    return CopyStreamBytes(this, pstm, cb, pcbRead, pcbWritten);
  }

  STDMETHODIMP Commit(DWORD) override { return S_OK; }
  STDMETHODIMP Revert() override { return S_OK; }
  STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }

  STDMETHODIMP Stat(STATSTG* pstatstg, DWORD) override {
    if (pstatstg == nullptr) return STG_E_INVALIDPOINTER;
    // Fields not set below stay zero: the name is null, and no lock types are reported, in line
    // with LockRegion.
    std::memset(pstatstg, 0, sizeof(*pstatstg));
    return ComGuard([&] {
      auto lock = LockGlobalBlocks();
      pstatstg->type = STGTY_STREAM;
      pstatstg->cbSize.QuadPart = BytesOf(*block_).size();
      pstatstg->grfMode = STGM_READWRITE;
    });
  }

  STDMETHODIMP Clone(IStream** ppstm) override {
    if (ppstm == nullptr) return STG_E_INVALIDPOINTER;
    *ppstm = nullptr;
    // The clone shares the block but copies the position, so afterwards each moves on its own.
    return ComGuard([&] { *ppstm = new HGlobalStream(block_, position_.load()); });
  }

 private:
  const std::shared_ptr<SharedBlock> block_;
  std::atomic<uint64_t> position_;  // changed under the blocks' lock
};

class HGlobalLockBytes final : public RefCounted<ILockBytes> {
 public:
  explicit HGlobalLockBytes(std::shared_ptr<SharedBlock> block) : block_(std::move(block)) {}

  HGLOBAL Handle() const { return block_->handle; }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_ILockBytes) return E_NOINTERFACE;
    *ppv = static_cast<ILockBytes*>(this);
    AddRef();
    return S_OK;
  }

  STDMETHODIMP ReadAt(ULARGE_INTEGER ulOffset, void* pv, ULONG cb, ULONG* pcbRead) override {
    if (pcbRead != nullptr) *pcbRead = 0;
    if (pv == nullptr && cb != 0) return STG_E_INVALIDPOINTER;
    return ComGuard([&] {
      auto lock = LockGlobalBlocks();
      std::vector<BYTE>& bytes = BytesOf(*block_);
      ULONG got = 0;
      if (ulOffset.QuadPart < bytes.size()) {
        // No position is kept between calls; the offset alone decides. In a block of 10 bytes,
        // offset 8 and cb 4 give 2 bytes, while offset 10 or more gives 0.
        got = static_cast<ULONG>(std::min<uint64_t>(cb, bytes.size() - ulOffset.QuadPart));
        std::memcpy(pv, bytes.data() + ulOffset.QuadPart, got);
      }
      if (pcbRead != nullptr) *pcbRead = got;
    });
  }

  STDMETHODIMP WriteAt(ULARGE_INTEGER ulOffset, const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (pcbWritten != nullptr) *pcbWritten = 0;
    if (pv == nullptr && cb != 0) return STG_E_INVALIDPOINTER;
    return ComGuard([&] {
      auto lock = LockGlobalBlocks();
      std::vector<BYTE>& bytes = BytesOf(*block_);
      if (cb == 0) return;
      if (ulOffset.QuadPart + cb > bytes.size()) Resize(bytes, ulOffset.QuadPart + cb);
      std::memcpy(bytes.data() + ulOffset.QuadPart, pv, cb);
      if (pcbWritten != nullptr) *pcbWritten = cb;
    });
  }

  STDMETHODIMP Flush() override { return S_OK; }
  STDMETHODIMP SetSize(ULARGE_INTEGER cb) override {
    return ComGuard([&] {
      auto lock = LockGlobalBlocks();
      Resize(BytesOf(*block_), cb.QuadPart);
    });
  }
  STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  STDMETHODIMP Stat(STATSTG* pstatstg, DWORD) override {
    if (pstatstg == nullptr) return STG_E_INVALIDPOINTER;
    std::memset(pstatstg, 0, sizeof(*pstatstg));
    return ComGuard([&] {
      auto lock = LockGlobalBlocks();
      pstatstg->type = STGTY_LOCKBYTES;
      pstatstg->cbSize.QuadPart = BytesOf(*block_).size();
    });
  }

 private:
  const std::shared_ptr<SharedBlock> block_;
};

}  // namespace
}  // namespace platform::storage

using platform::storage::HGlobalLockBytes;
using platform::storage::HGlobalStream;

STDAPI CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, LPSTREAM* ppstm) {
  if (ppstm == nullptr) return E_INVALIDARG;
  *ppstm = nullptr;
  // Bytes already in the block become the stream's content, read from position 0. When Share
  // throws, *ppstm is still null.
  return platform::ComGuard([&] { *ppstm = new HGlobalStream(platform::storage::Share(hGlobal, fDeleteOnRelease), 0); });
}

STDAPI GetHGlobalFromStream(LPSTREAM pstm, HGLOBAL* phglobal) {
  if (phglobal == nullptr) return E_INVALIDARG;
  *phglobal = nullptr;
  // The cast yields null both for a null pointer and for a stream of another implementation. The
  // handle given out stays the stream's: it dies with the last clone if the block is owned.
  auto* stream = dynamic_cast<HGlobalStream*>(pstm);
  if (stream == nullptr) return E_INVALIDARG;
  *phglobal = stream->Handle();
  return S_OK;
}

STDAPI CreateILockBytesOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, LPLOCKBYTES* pplkbyt) {
  if (pplkbyt == nullptr) return E_INVALIDARG;
  *pplkbyt = nullptr;
  return platform::ComGuard(
      [&] { *pplkbyt = new HGlobalLockBytes(platform::storage::Share(hGlobal, fDeleteOnRelease)); });
}

STDAPI GetHGlobalFromILockBytes(LPLOCKBYTES plkbyt, HGLOBAL* phglobal) {
  if (phglobal == nullptr) return E_INVALIDARG;
  *phglobal = nullptr;
  // As with streams, only this class's byte arrays have a handle to give, and ownership does not
  // pass to the caller.
  auto* bytes = dynamic_cast<HGlobalLockBytes*>(plkbyt);
  if (bytes == nullptr) return E_INVALIDARG;
  *phglobal = bytes->Handle();
  return S_OK;
}
