// The storage object of a compound file (the root and the storages inside).
#include <atomic>
#include <mutex>

#include "platform/com.h"
#include "platform/guard.h"
#include "platform/propidl.h"
#include "storage/cfb_objects.h"
#include "storage/property_set_storage.h"

namespace platform::cfb {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Copies a stream whole into a new one, with no lock of either file held
// by this code (each call takes its own).
HRESULT CopyStream(IStream* from, IStream* to) {
  // A count of UINT64_MAX asks for all that is left from the source's seek pointer on. CopyElement
  // passes a source it has just opened at position 0, so the whole stream is meant.
  ULARGE_INTEGER all;
  all.QuadPart = UINT64_MAX;
  return from->CopyTo(to, all, nullptr, nullptr);
}

// Tests a name against an SNB, an array of string pointers that ends with a null pointer. A null
// SNB excludes nothing. Names are matched by CompareNames, not by plain string equality.
bool Excluded(SNB snb, const std::u16string& name) {
  if (snb == nullptr) return false;
  for (OLECHAR** p = snb; *p != nullptr; ++p) {
    if (CompareNames(*p, name) == 0) return true;
  }
  return false;
}

// One open storage, reached through a handle that keeps its element marked open. The object holds
// no copy of the directory: each method looks elements up in the shared CompoundFile under that
// file's lock. Arguments are checked before the lock is taken, and the work that can throw runs
// inside ComGuard, because no exception may leave a COM method.
class CfbStorage final : public IStorage {
 public:
  explicit CfbStorage(std::shared_ptr<ElementHandle> handle) : handle_(std::move(handle)) {}

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IStorage) {
      *ppv = static_cast<IStorage*>(this);
      // The pointer handed out is this object, so it carries a reference of its own that the
      // caller must release.
      AddRef();
      return S_OK;
    }
    if (riid == IID_IPropertySetStorage) {
      // The property set object is built over this storage. If making it throws, *ppv keeps the
      // null set above.
      return ComGuard([&] {
        *ppv = platform::storage::MakePropertySetStorage(this, static_cast<IUnknown*>(this));
      });
    }
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  STDMETHODIMP_(ULONG) Release() override {
    // Acquire-release order makes what other threads did to the object before their last Release
    // visible to the thread that deletes it.
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    // Deleting the object drops its share of the handle. The last share clears the open mark,
    // after which the element can be opened, renamed or destroyed again.
    if (left == 0) delete this;
    return left;
  }

  STDMETHODIMP CreateStream(const OLECHAR* pwcsName, DWORD grfMode, DWORD reserved1, DWORD reserved2,
                            IStream** ppstm) override {
    if (ppstm == nullptr) return STG_E_INVALIDPOINTER;
    *ppstm = nullptr;
    HRESULT hr = CheckName(pwcsName);
    if (FAILED(hr)) return hr;
    if (reserved1 != 0 || reserved2 != 0) return STG_E_INVALIDPARAMETER;
    if (FAILED(hr = CheckElementMode(grfMode, true))) return hr;
    // Creating needs write access in the new element's own mode. Whether this storage may be
    // written is a separate test in MakeElement, which gives STG_E_ACCESSDENIED instead.
    if (!ModeWrites(grfMode)) return STG_E_INVALIDFLAG;
    return ComGuard([&]() -> HRESULT {
      // The lock covers both the lookup and the making of the handle, so no other thread can open
      // or create the same name between the check and the mark. It must be recursive: if making
      // the stream throws, the handle's destructor takes it again on this thread.
      Lock lock(File().Mutex());
      uint32_t id = 0;
      const HRESULT made = MakeElement(pwcsName, grfMode, kStreamEntry, &id);
      if (FAILED(made)) return made;
      *ppstm = MakeStream(std::make_shared<ElementHandle>(handle_->SharedFile(), id, grfMode), 0);
      return S_OK;
    });
  }

  STDMETHODIMP OpenStream(const OLECHAR* pwcsName, void* reserved1, DWORD grfMode, DWORD reserved2,
                          IStream** ppstm) override {
    if (ppstm == nullptr) return STG_E_INVALIDPOINTER;
    *ppstm = nullptr;
    HRESULT hr = CheckName(pwcsName);
    if (FAILED(hr)) return hr;
    if (reserved1 != nullptr || reserved2 != 0) return STG_E_INVALIDPARAMETER;
    if (FAILED(hr = CheckElementMode(grfMode, false))) return hr;
    return ComGuard([&]() -> HRESULT {
      Lock lock(File().Mutex());
      uint32_t id = 0;
      const HRESULT found = FindElement(pwcsName, grfMode, kStreamEntry, &id);
      if (FAILED(found)) return found;
      // Loads the stream's sector chain before a stream object exists, since Read and Write go
      // straight to the chain. A damaged chain therefore fails the open, before the element is
      // marked open.
      File().PrepareStream(id);
      *ppstm = MakeStream(std::make_shared<ElementHandle>(handle_->SharedFile(), id, grfMode), 0);
      return S_OK;
    });
  }

  STDMETHODIMP CreateStorage(const OLECHAR* pwcsName, DWORD grfMode, DWORD reserved1, DWORD reserved2,
                             IStorage** ppstg) override {
    if (ppstg == nullptr) return STG_E_INVALIDPOINTER;
    *ppstg = nullptr;
    HRESULT hr = CheckName(pwcsName);
    if (FAILED(hr)) return hr;
    if (reserved1 != 0 || reserved2 != 0) return STG_E_INVALIDPARAMETER;
    if (FAILED(hr = CheckElementMode(grfMode, true))) return hr;
    if (!ModeWrites(grfMode)) return STG_E_INVALIDFLAG;
    return ComGuard([&]() -> HRESULT {
      Lock lock(File().Mutex());
      uint32_t id = 0;
      const HRESULT made = MakeElement(pwcsName, grfMode, kStorageEntry, &id);
      if (FAILED(made)) return made;
      // MakeStorage drops its own reference before it returns. On failure that destroys the object
      // and its handle here, which clears the open mark under the lock already held.
      return MakeStorage(std::make_shared<ElementHandle>(handle_->SharedFile(), id, grfMode), IID_IStorage,
                         reinterpret_cast<void**>(ppstg));
    });
  }

  STDMETHODIMP OpenStorage(const OLECHAR* pwcsName, IStorage* pstgPriority, DWORD grfMode, SNB snbExclude,
                           DWORD reserved, IStorage** ppstg) override {
    if (ppstg == nullptr) return STG_E_INVALIDPOINTER;
    *ppstg = nullptr;
    HRESULT hr = CheckName(pwcsName);
    if (FAILED(hr)) return hr;
    // Priority storages and exclusion on open are not supported, so anything but null is refused
    // rather than ignored.
    if (pstgPriority != nullptr || snbExclude != nullptr || reserved != 0) return STG_E_INVALIDPARAMETER;
    if (FAILED(hr = CheckElementMode(grfMode, false))) return hr;
    return ComGuard([&]() -> HRESULT {
      Lock lock(File().Mutex());
      uint32_t id = 0;
      const HRESULT found = FindElement(pwcsName, grfMode, kStorageEntry, &id);
      if (FAILED(found)) return found;
      return MakeStorage(std::make_shared<ElementHandle>(handle_->SharedFile(), id, grfMode), IID_IStorage,
                         reinterpret_cast<void**>(ppstg));
    });
  }

  // Copies every element (but those excluded) into pstgDest, merging into
  // storages of the same name there and replacing streams. Elements are
  // opened one at a time, so no lock is held while the destination works.
  STDMETHODIMP CopyTo(DWORD ciidExclude, const IID* rgiidExclude, SNB snbExclude, IStorage* pstgDest) override {
    if (pstgDest == nullptr) return STG_E_INVALIDPOINTER;
    if (ciidExclude > 0 && rgiidExclude == nullptr) return STG_E_INVALIDPOINTER;
    // Only these two interface ids have an effect; others in the list are passed over. Both kinds
    // excluded still leaves the class and state bits to copy.
    bool streams = true, storages = true;
    for (DWORD i = 0; i < ciidExclude; ++i) {
      if (rgiidExclude[i] == IID_IStream) streams = false;
      if (rgiidExclude[i] == IID_IStorage) storages = false;
    }
    return ComGuard([&]() -> HRESULT {
      std::vector<std::pair<std::u16string, uint8_t>> children;
      CLSID clsid;
      DWORD stateBits = 0;
      {
        // Names and types are copied out under the lock, because ids and entries may change once
        // it is released. An element removed after this point makes its copy fail with
        // STG_E_FILENOTFOUND, and one added later is not copied.
        Lock lock(File().Mutex());
        for (uint32_t id : File().Children(Id())) {
          children.emplace_back(File().Entry(id).name, File().Entry(id).type);
        }
        clsid = File().Entry(Id()).clsid;
        stateBits = File().Entry(Id()).stateBits;
      }
      // The class is set first, so a destination that refuses it stops the copy before any element
      // is touched.
      ThrowIfFailed(pstgDest->SetClass(clsid));
      pstgDest->SetStateBits(stateBits, 0xFFFFFFFFu);
      for (const auto& [name, type] : children) {
        // Exclusions apply to this storage's direct children. CopyElement copies a nested storage
        // with empty exclusion lists, so an excluded name deeper down is still copied.
        if (Excluded(snbExclude, name)) continue;
        if (type == kStreamEntry && streams) {
          // The first failure ends the copy and becomes the result. Elements copied before it stay
          // in the destination.
          ThrowIfFailed(CopyElement(name.c_str(), pstgDest, name.c_str()));
        } else if (type == kStorageEntry && storages) {
          ThrowIfFailed(CopyElement(name.c_str(), pstgDest, name.c_str()));
        }
      }
      return S_OK;
    });
  }

  STDMETHODIMP MoveElementTo(const OLECHAR* pwcsName, IStorage* pstgDest, const OLECHAR* pwcsNewName,
                             DWORD grfFlags) override {
    HRESULT hr = CheckName(pwcsName);
    if (FAILED(hr) || FAILED(hr = CheckName(pwcsNewName))) return hr;
    if (pstgDest == nullptr) return STG_E_INVALIDPOINTER;
    if (grfFlags != STGMOVE_MOVE && grfFlags != STGMOVE_COPY) return STG_E_INVALIDFLAG;
    // A move ends by destroying the source, so write access is tested before copying. A plain copy
    // needs only to read.
    if (grfFlags == STGMOVE_MOVE && !handle_->Writes()) return STG_E_ACCESSDENIED;
    // CopyElement releases the source before it returns, otherwise the destroy below would find it
    // open. Moving an element onto its own name fails here, because the open source may not be
    // replaced, and so nothing is lost.
    if (FAILED(hr = CopyElement(pwcsName, pstgDest, pwcsNewName))) return hr;
    // The copy is complete before the source goes. If destroying fails, its error is returned and
    // both elements exist.
    return grfFlags == STGMOVE_MOVE ? DestroyElement(pwcsName) : S_OK;
  }

  // Direct mode: a commit of any storage writes the whole file's tables.
  STDMETHODIMP Commit(DWORD) override {
    // A storage opened for reading has nothing to write, so its commit succeeds without touching
    // the file.
    if (!handle_->Writes()) return S_OK;
    return ComGuard([&] {
      Lock lock(File().Mutex());
      File().Commit();
    });
  }
  // Changes are made directly in the file's state, so there is nothing held back to discard.
  STDMETHODIMP Revert() override { return S_OK; }

  STDMETHODIMP EnumElements(DWORD reserved1, void* reserved2, DWORD reserved3, IEnumSTATSTG** ppenum) override {
    if (ppenum == nullptr) return STG_E_INVALIDPOINTER;
    *ppenum = nullptr;
    if (reserved1 != 0 || reserved2 != nullptr || reserved3 != 0) return STG_E_INVALIDPARAMETER;
    return ComGuard([&] {
      std::vector<StatEntry> entries;
      {
        Lock lock(File().Mutex());
        // The entries are described under the lock and become the enumerator's own list. Mode 0 is
        // reported because the children are not opened by this.
        for (uint32_t id : File().Children(Id())) entries.push_back(Describe(id, 0));
      }
      *ppenum = MakeStatEnumerator(std::move(entries));
    });
  }

  STDMETHODIMP DestroyElement(const OLECHAR* pwcsName) override {
    const HRESULT hr = CheckName(pwcsName);
    if (FAILED(hr)) return hr;
    if (!handle_->Writes()) return STG_E_ACCESSDENIED;
    return ComGuard([&]() -> HRESULT {
      Lock lock(File().Mutex());
      const uint32_t id = File().Find(Id(), pwcsName);
      if (id == kNoEntry) return STG_E_FILENOTFOUND;
      // An element in use cannot be destroyed, as its handle would be left with the id of an entry
      // that is gone.
      if (File().IsOpenWithin(id)) return STG_E_ACCESSDENIED;
      File().DestroyElement(id);
      return S_OK;
    });
  }

  STDMETHODIMP RenameElement(const OLECHAR* pwcsOldName, const OLECHAR* pwcsNewName) override {
    HRESULT hr = CheckName(pwcsOldName);
    if (FAILED(hr) || FAILED(hr = CheckName(pwcsNewName))) return hr;
    if (!handle_->Writes()) return STG_E_ACCESSDENIED;
    return ComGuard([&]() -> HRESULT {
      Lock lock(File().Mutex());
      const uint32_t id = File().Find(Id(), pwcsOldName);
      if (id == kNoEntry) return STG_E_FILENOTFOUND;
      const uint32_t existing = File().Find(Id(), pwcsNewName);
      // The new name may find the very element being renamed, when the two names compare equal.
      // That is allowed, so a change of spelling alone does not count as a clash.
      if (existing != kNoEntry && existing != id) return STG_E_FILEALREADYEXISTS;
      if (File().IsOpen(id)) return STG_E_ACCESSDENIED;
      File().Rename(id, pwcsNewName);
      return S_OK;
    });
  }

  // A null name sets the storage's own times. The format keeps no access time.
  STDMETHODIMP SetElementTimes(const OLECHAR* pwcsName, const FILETIME* pctime, const FILETIME*,
                               const FILETIME* pmtime) override {
    if (pwcsName != nullptr) {
      const HRESULT hr = CheckName(pwcsName);
      if (FAILED(hr)) return hr;
    }
    if (!handle_->Writes()) return STG_E_ACCESSDENIED;
    return ComGuard([&]() -> HRESULT {
      Lock lock(File().Mutex());
      // Id() is the open element itself and needs no search, so the test for kNoEntry matters only
      // for a named child.
      const uint32_t id = pwcsName == nullptr ? Id() : File().Find(Id(), pwcsName);
      if (id == kNoEntry) return STG_E_FILENOTFOUND;
      File().SetTimes(id, pctime, pmtime);
      return S_OK;
    });
  }

  STDMETHODIMP SetClass(REFCLSID clsid) override {
    if (!handle_->Writes()) return STG_E_ACCESSDENIED;
    return ComGuard([&] {
      Lock lock(File().Mutex());
      File().SetClass(Id(), clsid);
    });
  }

  STDMETHODIMP SetStateBits(DWORD grfStateBits, DWORD grfMask) override {
    if (!handle_->Writes()) return STG_E_ACCESSDENIED;
    return ComGuard([&] {
      Lock lock(File().Mutex());
      File().SetStateBits(Id(), grfStateBits, grfMask);
    });
  }

  STDMETHODIMP Stat(STATSTG* pstatstg, DWORD grfStatFlag) override {
    if (pstatstg == nullptr) return STG_E_INVALIDPOINTER;
    std::memset(pstatstg, 0, sizeof(*pstatstg));
    // The two flags are the bits 1 and 2, so 0 to 3 are accepted and anything above is refused.
    // The caller's structure has been zeroed by then.
    if (grfStatFlag > (STATFLAG_NONAME | STATFLAG_NOOPEN)) return STG_E_INVALIDFLAG;
    StatEntry entry;
    {
      Lock lock(File().Mutex());
      entry = Describe(Id(), handle_->Mode());
      // The root's directory entry has a name of its own, but Stat reports the name of the file
      // for it.
      if (Id() == CompoundFile::kRoot) entry.name = File().Name();
    }
    return FillStat(entry, grfStatFlag, pstatstg);
  }

 private:
  CompoundFile& File() const { return handle_->File(); }
  uint32_t Id() const { return handle_->Id(); }

  StatEntry Describe(uint32_t id, DWORD mode) const {
    const DirEntry& dir = File().Entry(id);
    StatEntry entry;
    entry.name = dir.name;
    entry.stat.type = dir.type == kStreamEntry ? STGTY_STREAM : STGTY_STORAGE;
    // Only streams report a size. The root entry's size field holds the length of the mini stream,
    // which is no size of a storage.
    entry.stat.cbSize.QuadPart = dir.type == kStreamEntry ? dir.size : 0;
    entry.stat.mtime = dir.modified;
    entry.stat.ctime = dir.created;
    entry.stat.grfMode = mode;
    entry.stat.clsid = dir.clsid;
    entry.stat.grfStateBits = dir.stateBits;
    return entry;
  }

  // Under the file's lock: an element to create, replacing one of the name
  // with STGM_CREATE.
  HRESULT MakeElement(const OLECHAR* name, DWORD mode, uint8_t type, uint32_t* id) {
    // The parent must be writable, whatever mode is asked for the new element.
    if (!handle_->Writes()) return STG_E_ACCESSDENIED;
    const uint32_t existing = File().Find(Id(), name);
    if (existing != kNoEntry) {
      // The type of the existing element is not compared: with STGM_CREATE a stream may replace a
      // storage and the reverse.
      if ((mode & STGM_CREATE) == 0) return STG_E_FILEALREADYEXISTS;
      if (File().IsOpenWithin(existing)) return STG_E_ACCESSDENIED;
      // The old element goes before the new one is made, since a storage holds one element of a
      // name. If CreateElement then throws, the old one is not brought back.
      File().DestroyElement(existing);
    }
    *id = File().CreateElement(Id(), name, type);
    return S_OK;
  }

  // Under the file's lock: an element to open.
  HRESULT FindElement(const OLECHAR* name, DWORD mode, uint8_t type, uint32_t* id) {
    *id = File().Find(Id(), name);
    // An element of the other type counts as not found. CopyElement depends on this code to tell a
    // storage from a stream.
    if (*id == kNoEntry || File().Entry(*id).type != type) return STG_E_FILENOTFOUND;
    // A child cannot be opened for writing through a storage that was opened for reading.
    if (ModeWrites(mode) && !handle_->Writes()) return STG_E_ACCESSDENIED;
    // Modes are exclusive, so a second open of the same element is refused even when both only
    // read.
    if (File().IsOpen(*id)) return STG_E_ACCESSDENIED;
    return S_OK;
  }

  // Copies one element into dest under newName (a storage merges into one
  // of that name there).
  HRESULT CopyElement(const OLECHAR* name, IStorage* dest, const OLECHAR* newName) {
    constexpr DWORD kRead = STGM_READ | STGM_SHARE_EXCLUSIVE;
    constexpr DWORD kWrite = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
    IStream* stream = nullptr;
    // The source's type is found by trying: first as a stream, then as a storage if that gives
    // STG_E_FILENOTFOUND. Any other error, such as the element being open already, is final.
    HRESULT hr = OpenStream(name, nullptr, kRead, 0, &stream);
    if (SUCCEEDED(hr)) {
      IStream* target = nullptr;
      // STGM_CREATE replaces whatever has the new name in the destination.
      hr = dest->CreateStream(newName, kWrite | STGM_CREATE, 0, 0, &target);
      if (SUCCEEDED(hr)) {
        hr = CopyStream(stream, target);
        target->Release();
      }
      stream->Release();
      return hr;
    }
    if (hr != STG_E_FILENOTFOUND) return hr;
    IStorage* storage = nullptr;
    if (FAILED(hr = OpenStorage(name, nullptr, kRead, nullptr, 0, &storage))) return hr;
    IStorage* target = nullptr;
    hr = dest->OpenStorage(newName, nullptr, kWrite, nullptr, 0, &target);
    // Opening comes first so that an existing storage keeps its elements and is merged into. When
    // it cannot be opened, one is created, which also replaces a stream of that name.
    if (FAILED(hr)) hr = dest->CreateStorage(newName, kWrite | STGM_CREATE, 0, 0, &target);
    if (SUCCEEDED(hr)) {
      // Recursion goes through CopyTo, which calls CopyElement for each child, so one source and
      // one target stay open for each level of depth.
      hr = storage->CopyTo(0, nullptr, nullptr, target);
      target->Release();
    }
    storage->Release();
    return hr;
  }

  // Starts at one for the code that makes the object. MakeStorage gives that reference up once
  // QueryInterface has added the caller's.
  std::atomic<ULONG> refs_{1};
  const std::shared_ptr<ElementHandle> handle_;
};

}  // namespace

HRESULT MakeStorage(std::shared_ptr<ElementHandle> handle, REFIID riid, void** ppv) {
  CfbStorage* storage = new CfbStorage(std::move(handle));
  // On success the count goes from 1 to 2 here and back to 1 below. On failure the Release takes
  // it from 1 to 0 and deletes the object, so the handle is closed as well.
  const HRESULT hr = storage->QueryInterface(riid, ppv);
  storage->Release();
  return hr;
}

}  // namespace platform::cfb
