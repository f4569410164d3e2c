// IPropertyStorage: one section of a property set stream, read whole when
// it opens, changed in memory, written whole on Commit and on the last
// Release.
#include "storage/property_storage.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/com.h"
#include "platform/guard.h"
#include "platform/utf.h"
#include "storage/snapshot_enumerator.h"

namespace platform::storage {
namespace {

// Keeps a whole property set in memory and works on one of its sections: reads are answered from
// the copy, changes mark it dirty, and a commit or the last release serializes the set back over
// the stream. A second copy records what was last written, for Revert. Methods that change several
// things at once mostly edit a copy of the section and swap it in at the end, so an error leaves
// the old state. One mutex guards the in-memory state, and callers of the private helpers must
// hold it.
constexpr size_t kMaxSetBytes = 16u << 20;


// The properties of a section as they were when it was asked.
struct PropertyTraits {
  struct Item {
    std::u16string name;
    // Kept apart from the text, so that a property without a name gives a null pointer and not an
    // empty string.
    bool named;
    PROPID id;
    VARTYPE vt;
  };
  using Interface = IEnumSTATPROPSTG;
  using Element = STATPROPSTG;
  static const IID& Iid() { return IID_IEnumSTATPROPSTG; }
  static constexpr HRESULT kBadPointer = E_INVALIDARG;
  static HRESULT Fill(const Item& item, STATPROPSTG* out) {
    out->lpwstrName = nullptr;
    // The name is the one allocation, so there is nothing to undo when it fails.
    if (item.named && (out->lpwstrName = CoTaskMemString(item.name)) == nullptr) return E_OUTOFMEMORY;
    out->propid = item.id;
    out->vt = item.vt;
    return S_OK;
  }
  static void Free(STATPROPSTG& element) { CoTaskMemFree(element.lpwstrName); }
};

class PropertyStorage final : public IPropertyStorage {
 public:
  // Members are built in declaration order, so committed_ copies set_ after the argument has been
  // moved into it. Swapping the two declarations would break this.
  PropertyStorage(IStream* stream, PropertySetStream set, size_t section, DWORD mode, bool changed)
      : stream_(stream), set_(std::move(set)), committed_(set_), section_(section), mode_(mode), changed_(changed) {
    stream_->AddRef();
  }
  ~PropertyStorage() {
    // No lock is needed, as the last reference is gone. The guard keeps exceptions inside the
    // destructor and its result is dropped, so a caller who needs to know whether the write worked
    // must call Commit first.
    if (changed_ && ModeWrites(mode_)) ComGuard([&] { Write(); });  // a failure leaves the stream as it was
    stream_->Release();
  }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IPropertyStorage) return E_NOINTERFACE;
    *ppv = static_cast<IPropertyStorage*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

  // Returns S_OK if at least one property was found and S_FALSE if none was; those not found stay
  // VT_EMPTY. Any error clears the whole array.
  STDMETHODIMP ReadMultiple(ULONG cpspec, const PROPSPEC rgpspec[], PROPVARIANT rgpropvar[]) override {
    if (cpspec == 0) return S_FALSE;
    if (rgpspec == nullptr || rgpropvar == nullptr) return E_INVALIDARG;
    // Done before anything can fail, so that the cleanup below never frees uninitialized variants.
    for (ULONG i = 0; i < cpspec; ++i) PropVariantInit(&rgpropvar[i]);
    const HRESULT hr = ComGuard([&]() -> HRESULT {
      std::lock_guard<std::mutex> lock(mutex_);
      bool found = false;
      for (ULONG i = 0; i < cpspec; ++i) {
        const PROPID id = Resolve(rgpspec[i]);
        // The code page and the locale are fields of the section, so they are answered before the
        // property map is searched.
        if (id == PID_CODEPAGE) {
          rgpropvar[i].vt = VT_I2;
          // VT_I2 is signed, so a code page above 32767 comes out negative: 65001 reads as -535.
          rgpropvar[i].iVal = static_cast<SHORT>(Current().codePage);
          found = true;
          continue;
        }
        if (id == PID_LOCALE && Current().hasLocale) {
          rgpropvar[i].vt = VT_UI4;
          rgpropvar[i].ulVal = Current().locale;
          found = true;
          continue;
        }
        // An unknown name resolves to PID_ILLEGAL, finds nothing here and leaves its slot empty.
        auto it = Current().properties.find(id);
        if (it == Current().properties.end()) continue;
        // A value with a stored read error fails the whole call, while one that is merely not
        // known is skipped like a missing property.
        if (FAILED(it->second.readError)) throw ComException(it->second.readError);
        if (!it->second.known) continue;
        ThrowIfFailed(PropVariantCopy(&rgpropvar[i], &it->second.value.Get()));
        found = true;
      }
      return found ? S_OK : S_FALSE;
    });
    if (FAILED(hr)) FreePropVariantArray(cpspec, rgpropvar);
    return hr;
  }

  // All or nothing: the edits go to a copy of the section, which replaces the current one after
  // the last value has passed its checks.
  STDMETHODIMP WriteMultiple(ULONG cpspec, const PROPSPEC rgpspec[], const PROPVARIANT rgpropvar[],
                             PROPID propidNameFirst) override {
    if (cpspec == 0) return S_OK;
    if (rgpspec == nullptr || rgpropvar == nullptr) return E_INVALIDARG;
    if (!ModeWrites(mode_)) return STG_E_ACCESSDENIED;
    return ComGuard([&]() -> HRESULT {
      std::lock_guard<std::mutex> lock(mutex_);
      Section changed = Current();
      // Ids below PID_FIRST_USABLE are reserved, so a smaller starting id is raised to it.
      PROPID next = std::max<PROPID>(propidNameFirst, PID_FIRST_USABLE);
      for (ULONG i = 0; i < cpspec; ++i) {
        // Resolved against the working copy, so a new name given twice in one call gets the same
        // id both times.
        PROPID id = Resolve(rgpspec[i], &changed);
        if (id == PID_ILLEGAL) {
          // Gets past this test only for a name not in the dictionary; PID_ILLEGAL passed directly
          // as an id is refused.
          if (rgpspec[i].ulKind != PRSPEC_LPWSTR || rgpspec[i].lpwstr == nullptr) return STG_E_INVALIDPARAMETER;
          while (next < PID_MIN_READONLY && (changed.properties.count(next) || changed.names.count(next))) ++next;
          if (next >= PID_MIN_READONLY) return STG_E_INVALIDPARAMETER;
          // Ids held by a property or by a name alone are both skipped. With 2 and 3 taken and a
          // start of 2, the new name gets 4, and the next new name moves on to 5 or later.
          id = next;
          changed.names.emplace(id, rgpspec[i].lpwstr);
        }
        const PROPVARIANT& value = rgpropvar[i];
        // PID_LOCALE is the first id of the read-only range, so it must be handled before the
        // range check refuses it.
        if (id == PID_LOCALE) {
          if (value.vt != VT_UI4) return STG_E_INVALIDPARAMETER;
          changed.hasLocale = true;
          changed.locale = value.ulVal;
          continue;
        }
        if (id == PID_DICTIONARY || id == PID_CODEPAGE || (id >= PID_MIN_READONLY && id <= PID_MAX_READONLY)) {
          return STG_E_INVALIDPARAMETER;
        }
        // Fails now, while the caller can still tell which write was wrong, and not at a later
        // Commit.
        CheckWritableValue(value, changed.codePage);
        Property property;
        property.value = PropValue(value);
        // Replaces the entry as a whole, so an old read error goes away with the old value.
        changed.properties[id] = std::move(property);
      }
      Current() = std::move(changed);
      changed_ = true;
      return S_OK;
    });
  }

  // Removes values but leaves their names in the dictionary, so writing the same name later gets
  // the same id again. Missing properties are no error and don't mark the set as changed.
  STDMETHODIMP DeleteMultiple(ULONG cpspec, const PROPSPEC rgpspec[]) override {
    if (cpspec == 0) return S_OK;
    if (rgpspec == nullptr) return E_INVALIDARG;
    if (!ModeWrites(mode_)) return STG_E_ACCESSDENIED;
    return ComGuard([&]() -> HRESULT {
      std::lock_guard<std::mutex> lock(mutex_);
      for (ULONG i = 0; i < cpspec; ++i) {
        const PROPID id = Resolve(rgpspec[i]);
        if (id == PID_DICTIONARY || id == PID_CODEPAGE) return STG_E_INVALIDPARAMETER;
        if (id == PID_LOCALE) Current().hasLocale = false;
        if (Current().properties.erase(id) != 0 || id == PID_LOCALE) changed_ = true;
      }
      return S_OK;
    });
  }

  // Looks up the dictionary alone, so a name is returned even if its property has no value. The
  // caller frees the strings.
  STDMETHODIMP ReadPropertyNames(ULONG cpropid, const PROPID rgpropid[], LPOLESTR rglpwstrName[]) override {
    if (cpropid == 0) return S_FALSE;
    if (rgpropid == nullptr || rglpwstrName == nullptr) return E_INVALIDARG;
    for (ULONG i = 0; i < cpropid; ++i) rglpwstrName[i] = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    bool found = false;
    for (ULONG i = 0; i < cpropid; ++i) {
      auto it = Current().names.find(rgpropid[i]);
      if (it == Current().names.end()) continue;
      rglpwstrName[i] = CoTaskMemString(it->second);
      if (rglpwstrName[i] == nullptr) {
        // Earlier strings are freed and nulled, so the caller gets no pointers to free after a
        // failure.
        for (ULONG k = 0; k < i; ++k) CoTaskMemFree(rglpwstrName[k]), rglpwstrName[k] = nullptr;
        return E_OUTOFMEMORY;
      }
      found = true;
    }
    return found ? S_OK : S_FALSE;
  }

  // Names an id whether or not it has a property, replacing the name it had. The edits go to a
  // copy, so one bad entry drops the whole call.
  STDMETHODIMP WritePropertyNames(ULONG cpropid, const PROPID rgpropid[], const LPOLESTR rglpwstrName[]) override {
    if (cpropid == 0) return S_OK;
    if (rgpropid == nullptr || rglpwstrName == nullptr) return E_INVALIDARG;
    if (!ModeWrites(mode_)) return STG_E_ACCESSDENIED;
    return ComGuard([&]() -> HRESULT {
      std::lock_guard<std::mutex> lock(mutex_);
      Section changed = Current();
      for (ULONG i = 0; i < cpropid; ++i) {
        const PROPID id = rgpropid[i];
        if (rglpwstrName[i] == nullptr || rglpwstrName[i][0] == 0) return E_INVALIDARG;
        if (id == PID_DICTIONARY || id == PID_CODEPAGE || (id >= PID_MIN_READONLY && id <= PID_MAX_READONLY)) {
          return STG_E_INVALIDPARAMETER;
        }
        // The converted text is thrown away; the call is there to throw when the name can't be
        // expressed.
        ToCodePage(rglpwstrName[i], changed.codePage);  // the dictionary holds it in the set's code page
        changed.names[id] = rglpwstrName[i];
      }
      Current() = std::move(changed);
      changed_ = true;
      return S_OK;
    });
  }

  STDMETHODIMP DeletePropertyNames(ULONG cpropid, const PROPID rgpropid[]) override {
    if (cpropid == 0) return S_OK;
    if (rgpropid == nullptr) return E_INVALIDARG;
    if (!ModeWrites(mode_)) return STG_E_ACCESSDENIED;
    std::lock_guard<std::mutex> lock(mutex_);
    for (ULONG i = 0; i < cpropid; ++i) {
      if (Current().names.erase(rgpropid[i]) != 0) changed_ = true;
    }
    return S_OK;
  }

  // The flags are ignored. A read-only set can't have changes, so committing it succeeds without
  // touching the stream.
  STDMETHODIMP Commit(DWORD) override {
    if (!ModeWrites(mode_)) return S_OK;
    return ComGuard([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      if (changed_) Write();
    });
  }

  // Goes back to the last successful write, not to the state at opening: after change A, Commit
  // and change B, it undoes B alone.
  STDMETHODIMP Revert() override {
    return ComGuard([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      set_ = committed_;
      changed_ = false;
    });
  }

  STDMETHODIMP Enum(IEnumSTATPROPSTG** ppenum) override {
    if (ppenum == nullptr) return E_INVALIDARG;
    *ppenum = nullptr;
    return ComGuard([&] {
      auto items = std::make_shared<std::vector<PropertyTraits::Item>>();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [id, property] : Current().properties) {
          // Properties whose value isn't known are left out, as there is no value to take the type
          // from.
          if (!property.known) continue;
          auto name = Current().names.find(id);
          const bool named = name != Current().names.end();
          items->push_back({named ? name->second : std::u16string(), named, id, property.value.Get().vt});
        }
      }
      *ppenum = new SnapshotEnumerator<PropertyTraits>(std::move(items));
    });
  }

  // Simple property sets keep no times of their own.
  STDMETHODIMP SetTimes(const FILETIME*, const FILETIME*, const FILETIME*) override { return S_OK; }

  // The class is stored once for the stream, so it applies to the other sections too.
  STDMETHODIMP SetClass(REFCLSID clsid) override {
    if (!ModeWrites(mode_)) return STG_E_ACCESSDENIED;
    std::lock_guard<std::mutex> lock(mutex_);
    set_.clsid = clsid;
    changed_ = true;
    return S_OK;
  }

  STDMETHODIMP Stat(STATPROPSETSTG* pstatpsstg) override {
    if (pstatpsstg == nullptr) return E_INVALIDARG;
    std::memset(pstatpsstg, 0, sizeof(*pstatpsstg));
    std::lock_guard<std::mutex> lock(mutex_);
    STATSTG stat{};
    // A failing Stat isn't fatal: the times stay zero and the rest is still filled in.
    // STATFLAG_NONAME means there is no name to free.
    if (SUCCEEDED(stream_->Stat(&stat, STATFLAG_NONAME))) {
      pstatpsstg->mtime = stat.mtime;
      pstatpsstg->ctime = stat.ctime;
      pstatpsstg->atime = stat.atime;
    }
    pstatpsstg->fmtid = Current().fmtid;
    pstatpsstg->clsid = set_.clsid;
    pstatpsstg->grfFlags = (Current().codePage != CP_WINUNICODE ? PROPSETFLAG_ANSI : 0u) |
                           (Current().caseSensitive ? PROPSETFLAG_CASE_SENSITIVE : 0u);
    pstatpsstg->dwOSVersion = set_.systemIdentifier;
    return S_OK;
  }

 private:
  // The index stays valid because no method here adds or removes sections, and Revert restores a
  // copy with the same ones.
  Section& Current() { return set_.sections[section_]; }

  // The id a property selector names (by name through the dictionary), PID_ILLEGAL when
  // a name is not in it.
  PROPID Resolve(const PROPSPEC& selector, const Section* section = nullptr) {
    if (section == nullptr) section = &Current();
    if (selector.ulKind == PRSPEC_PROPID) return selector.propid;
    if (selector.ulKind != PRSPEC_LPWSTR || selector.lpwstr == nullptr) throw ComException(E_INVALIDARG);
    for (const auto& [id, name] : section->names) {
      if (section->caseSensitive ? name == selector.lpwstr : EqualsIgnoreCase(name, selector.lpwstr)) return id;
    }
    return PID_ILLEGAL;
  }

  // Under mutex_.
  void Write() {
    // Serialized before the stream is touched. If this line throws, the two below are skipped, so
    // changed_ stays true and the next Commit or the last Release tries again.
    WriteWholeStream(stream_, SerializePropertySet(set_));
    committed_ = set_;
    changed_ = false;
  }

  std::atomic<ULONG> refs_{1};
  std::mutex mutex_;
  IStream* const stream_;
  // Holds the stream's other sections too, because a write replaces the whole content.
  PropertySetStream set_;        // guarded by mutex_
  PropertySetStream committed_;  // what the stream holds
  const size_t section_;
  const DWORD mode_;
  // True while set_ has changes not yet written; also guarded by the mutex.
  bool changed_;
};

}  // namespace

// The section must be a valid index into the set, as it isn't checked. The caller receives the
// first reference and keeps its own on the stream.
IPropertyStorage* MakePropertyStorage(IStream* stream, PropertySetStream set, size_t section, DWORD mode,
                                      bool changed) {
  return new PropertyStorage(stream, std::move(set), section, mode, changed);
}

// Serializes a throwaway set with the value as its one property, so the check follows the same
// rules as the real write. The bytes are discarded; what counts is whether it throws.
void CheckWritableValue(const PROPVARIANT& value, uint16_t codePage) {
  if (!IsWritableType(value.vt)) throw ComException(STG_E_INVALIDPARAMETER);
  PropertySetStream probe;
  probe.sections.emplace_back();
  probe.sections.back().codePage = codePage;
  Property property;
  property.value = PropValue(value);
  probe.sections.back().properties.emplace(PID_FIRST_USABLE, std::move(property));
  SerializePropertySet(probe);
}

std::vector<BYTE> ReadWholeStream(IStream* stream) {
  STATSTG stat{};
  ThrowIfFailed(stream->Stat(&stat, STATFLAG_NONAME));
  // Checked before the buffer is allocated, so a huge size can't cause a huge allocation; it also
  // makes the casts to size_t and ULONG fit.
  if (stat.cbSize.QuadPart > kMaxSetBytes) {
    throw ComException(STG_E_INVALIDHEADER, u"Property set: the stream is too large for a property set.");
  }
  std::vector<BYTE> bytes(static_cast<size_t>(stat.cbSize.QuadPart));
  LARGE_INTEGER zero{};
  ThrowIfFailed(stream->Seek(zero, STREAM_SEEK_SET, nullptr));
  size_t done = 0;
  // A stream may return less than asked, so reading goes on until the buffer is full or nothing
  // comes. If 100 bytes are expected and reads give 60, 30 and 0, the result is cut to 90.
  while (done < bytes.size()) {
    ULONG got = 0;
    ThrowIfFailed(stream->Read(bytes.data() + done, static_cast<ULONG>(bytes.size() - done), &got));
    if (got == 0) break;
    done += got;
  }
  bytes.resize(done);
  return bytes;
}

void WriteWholeStream(IStream* stream, const std::vector<BYTE>& bytes) {
  ULARGE_INTEGER size;
  size.QuadPart = bytes.size();
  // Sizing the stream first cuts off the old tail: a set shrinking from 500 to 300 bytes would
  // otherwise keep 200 stale ones.
  ThrowIfFailed(stream->SetSize(size));
  LARGE_INTEGER zero{};
  // Earlier reads and writes moved the stream's position, so it is set back to the start.
  ThrowIfFailed(stream->Seek(zero, STREAM_SEEK_SET, nullptr));
  ULONG done = 0;
  ThrowIfFailed(stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &done));
  // A short write may still report success, so the count is compared as well.
  if (done != bytes.size()) throw ComException(STG_E_WRITEFAULT);
  ThrowIfFailed(stream->Commit(STGC_DEFAULT));
}

}  // namespace platform::storage
