// IPropertySetStorage over any IStorage, StgCreatePropSetStg, and the
// stream names of property sets.
#include "storage/property_set_storage.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/com.h"
#include "platform/guard.h"
#include "storage/cfb_format.h"
#include "storage/property_storage.h"
#include "storage/snapshot_enumerator.h"

namespace platform::storage {
namespace {

// Maps property sets onto streams of a storage: a FMTID becomes a stream name, and the stream
// holds one or more sections tagged with their FMTIDs. Creating, opening and deleting a set turn
// the FMTID into that name, read and parse the stream where its present content matters, find the
// section, and leave later property access to the object from MakePropertyStorage. The document
// summary and the user-defined properties share a stream, which is why several methods treat them
// apart. The two exported name functions are inverses, except that the shared name decodes to the
// document summary.
constexpr char16_t kSummaryName[] = u"\005SummaryInformation";
// The prefix is written in octal because a hex escape would swallow the D that follows as another
// digit.
constexpr char16_t kDocSummaryName[] = u"\005DocumentSummaryInformation";
// A character's place is its five-bit value: a is 0, z is 25, 0 is 26 and 5 is 31.
constexpr char kNameAlphabet[] = "abcdefghijklmnopqrstuvwxyz012345";
// 26 characters of five bits give 130 bits, enough for the 128 of a GUID with two left over.
constexpr size_t kGeneratedNameLength = 26;
// The name of a set's stream (both sections of the document summary share one).
std::u16string StreamName(REFFMTID fmtid) {
  // The longest names take 28 units: the prefix, 26 characters and the terminator.
  OLECHAR name[CCH_MAX_PROPSTG_NAME + 1];
  ThrowIfFailed(FmtIdToPropStgName(&fmtid, name));
  return name;
}

// The index of the section of fmtid, or -1.
int FindSection(const PropertySetStream& set, REFFMTID fmtid) {
  // The first match wins; callers erase or index by this position, so it holds only until the
  // section list changes.
  for (size_t i = 0; i < set.sections.size(); ++i) {
    if (set.sections[i].fmtid == fmtid) return static_cast<int>(i);
  }
  return -1;
}

// The property sets of a storage as they were when it was asked.
struct SetTraits {
  using Interface = IEnumSTATPROPSETSTG;
  using Element = STATPROPSETSTG;
  using Item = STATPROPSETSTG;
  static const IID& Iid() { return IID_IEnumSTATPROPSETSTG; }
  static constexpr HRESULT kBadPointer = E_INVALIDARG;
  static HRESULT Fill(const STATPROPSETSTG& item, STATPROPSETSTG* out) {
    *out = item;
    // The element has no pointers, so the plain copy owns nothing and Free has nothing to do.
    return S_OK;
  }
  static void Free(STATPROPSETSTG&) {}
};

// Holds nothing but the storage: every call goes to it, so the object is
// thread-safe as far as the storage is.
class PropertySetStorage final : public IPropertySetStorage {
 public:
  // Takes its own references to both objects, so the storage outlives this object even if the
  // caller lets go at once.
  PropertySetStorage(IStorage* storage, IUnknown* identity) : storage_(storage), identity_(identity) {
    storage_->AddRef();
    if (identity_ != nullptr) identity_->AddRef();
  }
  ~PropertySetStorage() {
    if (identity_ != nullptr) identity_->Release();
    storage_->Release();
  }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // COM needs one IUnknown pointer per object. With an identity set, a request for IUnknown
    // therefore goes there, and this object answers for it only when it stands alone.
    if (riid == IID_IPropertySetStorage || (identity_ == nullptr && riid == IID_IUnknown)) {
      *ppv = static_cast<IPropertySetStorage*>(this);
      AddRef();
      return S_OK;
    }
    return identity_ != nullptr ? identity_->QueryInterface(riid, ppv) : E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  STDMETHODIMP_(ULONG) Release() override {
    // The release ordering makes writes of other threads visible to the one that drops the last
    // reference and runs the destructor; AddRef needs no ordering, as its caller already holds a
    // reference.
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

  // Builds the new section in memory, merges it into the shared stream or starts a fresh one, and
  // commits before handing the object out. Without STGM_CREATE an existing section in the shared
  // stream gives STG_E_FILEALREADYEXISTS; for other sets CreateStream decides.
  STDMETHODIMP Create(REFFMTID rfmtid, const CLSID* pclsid, DWORD grfFlags, DWORD grfMode,
                      IPropertyStorage** ppprstg) override {
    if (ppprstg == nullptr) return E_INVALIDARG;
    *ppprstg = nullptr;
    constexpr DWORD kKnownFlags =
        PROPSETFLAG_NONSIMPLE | PROPSETFLAG_ANSI | PROPSETFLAG_UNBUFFERED | PROPSETFLAG_CASE_SENSITIVE;
    // Non-simple sets would need a storage instead of a stream, so the flag is refused although it
    // is a known one.
    if ((grfFlags & ~kKnownFlags) != 0 || (grfFlags & PROPSETFLAG_NONSIMPLE) != 0) return STG_E_INVALIDFLAG;
    if (!ModeWrites(grfMode)) return STG_E_INVALIDFLAG;
    return ComGuard([&]() -> HRESULT {
      Section fresh;
      fresh.fmtid = rfmtid;
      // The code page is fixed here for the section's life; PROPSETFLAG_ANSI selects UTF-8, and
      // later writes are checked against it.
      fresh.codePage = (grfFlags & PROPSETFLAG_ANSI) ? kUtf8 : CP_WINUNICODE;
      fresh.caseSensitive = (grfFlags & PROPSETFLAG_CASE_SENSITIVE) != 0;
      const std::u16string name = StreamName(rfmtid);
      const bool shared = rfmtid == FMTID_DocSummaryInformation || rfmtid == FMTID_UserDefinedProperties;
      IStream* stream = nullptr;
      PropertySetStream set;
      // The document summary's two sections share a stream: creating one
      // keeps the other.
      if (shared && SUCCEEDED(storage_->OpenStream(name.c_str(), nullptr, grfMode & ~STGM_CREATE, 0, &stream))) {
        const HRESULT read = ComGuard([&] { set = ParsePropertySet(ReadWholeStream(stream)); });
        // A shared stream that can't be parsed counts as empty, so the new set replaces its
        // content.
        if (FAILED(read)) set = PropertySetStream();
        const int existing = FindSection(set, rfmtid);
        if (existing >= 0 && (grfMode & STGM_CREATE) == 0) {
          stream->Release();
          return STG_E_FILEALREADYEXISTS;
        }
        // The old section goes first, so that the insertion below can't leave two sections with
        // the same FMTID.
        if (existing >= 0) set.sections.erase(set.sections.begin() + existing);
      } else {
        const HRESULT hr = storage_->CreateStream(name.c_str(), grfMode, 0, 0, &stream);
        if (FAILED(hr)) return hr;
      }
      // The class belongs to the whole stream, not to a section: with a null pclsid a shared
      // stream keeps the one it had.
      if (pclsid != nullptr) set.clsid = *pclsid;
      size_t index = 0;
      if (rfmtid == FMTID_UserDefinedProperties) {
        // The document summary has to be the first section, so an empty one is put in when
        // missing. On a new stream, creating the user-defined set gives two sections, with index 1
        // for the new one.
        if (FindSection(set, FMTID_DocSummaryInformation) < 0) {
          Section first;
          first.fmtid = FMTID_DocSummaryInformation;
          first.codePage = fresh.codePage;
          set.sections.insert(set.sections.begin(), std::move(first));
        }
        set.sections.push_back(std::move(fresh));
        index = set.sections.size() - 1;
      } else {
        // Other sets go to the front and keep index 0. A user-defined section already in the
        // stream moves from 0 to 1 when the document summary is created again.
        set.sections.insert(set.sections.begin(), std::move(fresh));
      }
      // Written at once, so that the new set is there even if never committed.
      IPropertyStorage* storage = MakePropertyStorage(stream, std::move(set), index, grfMode, true);
      // The property storage has taken its own reference, so this one can go.
      stream->Release();
      const HRESULT hr = storage->Commit(STGC_DEFAULT);
      if (FAILED(hr)) {
        storage->Release();
        return hr;
      }
      *ppprstg = storage;
      return S_OK;
    });
  }

  // Fails with STG_E_FILENOTFOUND when the stream exists but lacks the section, as when the
  // user-defined set is asked for and the stream holds just the document summary.
  STDMETHODIMP Open(REFFMTID rfmtid, DWORD grfMode, IPropertyStorage** ppprstg) override {
    if (ppprstg == nullptr) return E_INVALIDARG;
    *ppprstg = nullptr;
    return ComGuard([&]() -> HRESULT {
      IStream* stream = nullptr;
      const HRESULT hr = storage_->OpenStream(StreamName(rfmtid).c_str(), nullptr, grfMode, 0, &stream);
      if (FAILED(hr)) return hr;
      // Parsing may throw, so the reference is dropped by a destructor on each way out.
      struct Releaser {
        IStream* stream;
        ~Releaser() { stream->Release(); }
      } releaser{stream};
      PropertySetStream set = ParsePropertySet(ReadWholeStream(stream));
      const int index = FindSection(set, rfmtid);
      if (index < 0) return STG_E_FILENOTFOUND;
      *ppprstg = MakePropertyStorage(stream, std::move(set), static_cast<size_t>(index), grfMode, false);
      return S_OK;
    });
  }

  STDMETHODIMP Delete(REFFMTID rfmtid) override {
    return ComGuard([&]() -> HRESULT {
      const std::u16string name = StreamName(rfmtid);
      // Destroying the element removes the whole stream, so deleting the document summary takes
      // the user-defined section with it. The reverse isn't so: below, that section alone is cut
      // out.
      if (rfmtid != FMTID_UserDefinedProperties) return storage_->DestroyElement(name.c_str());
      IStream* stream = nullptr;
      HRESULT hr = storage_->OpenStream(name.c_str(), nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &stream);
      if (FAILED(hr)) return hr;
      // The inner guard turns exceptions into an HRESULT, so that the Release after it is reached.
      hr = ComGuard([&]() -> HRESULT {
        PropertySetStream set = ParsePropertySet(ReadWholeStream(stream));
        const int index = FindSection(set, rfmtid);
        if (index < 0) return STG_E_FILENOTFOUND;
        set.sections.erase(set.sections.begin() + index);
        WriteWholeStream(stream, SerializePropertySet(set));
        return S_OK;
      });
      stream->Release();
      return hr;
    });
  }

  // Takes a snapshot: the result lists the sets found now, and later changes to the storage don't
  // show in it. Streams that can't be opened or parsed are left out and don't fail the call.
  STDMETHODIMP Enum(IEnumSTATPROPSETSTG** ppenum) override {
    if (ppenum == nullptr) return E_INVALIDARG;
    *ppenum = nullptr;
    return ComGuard([&]() -> HRESULT {
      IEnumSTATSTG* elements = nullptr;
      HRESULT hr = storage_->EnumElements(0, nullptr, 0, &elements);
      if (FAILED(hr)) return hr;
      // Names are collected first, so that the element enumerator is released before the streams
      // are opened.
      std::vector<std::u16string> names;
      STATSTG stat{};
      while (elements->Next(1, &stat, nullptr) == S_OK) {
        // The leading character 5 marks a property set's stream.
        if (stat.type == STGTY_STREAM && stat.pwcsName != nullptr && stat.pwcsName[0] == u'\005') {
          names.emplace_back(stat.pwcsName);
        }
        // Next hands over the name's memory, which is freed for skipped elements too.
        CoTaskMemFree(stat.pwcsName);
      }
      elements->Release();
      auto items = std::make_shared<std::vector<STATPROPSETSTG>>();
      for (const std::u16string& name : names) {
        IStream* stream = nullptr;
        if (FAILED(storage_->OpenStream(name.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream))) {
          continue;
        }
        PropertySetStream set;
        const HRESULT read = ComGuard([&] { set = ParsePropertySet(ReadWholeStream(stream)); });
        stream->Release();
        if (FAILED(read)) continue;
        // One entry per section: a shared stream with both sections yields two, with the same
        // class.
        for (const Section& section : set.sections) {
          // Zeroed first, so the times, which aren't filled in, read as zero.
          STATPROPSETSTG item{};
          item.fmtid = section.fmtid;
          item.clsid = set.clsid;
          item.grfFlags = (section.codePage != CP_WINUNICODE ? PROPSETFLAG_ANSI : 0u) |
                          (section.caseSensitive ? PROPSETFLAG_CASE_SENSITIVE : 0u);
          item.dwOSVersion = set.systemIdentifier;
          items->push_back(item);
        }
      }
      *ppenum = new SnapshotEnumerator<SetTraits>(std::move(items));
      return S_OK;
    });
  }

 private:
  // Starts at 1, the reference that the creator receives.
  std::atomic<ULONG> refs_{1};
  IStorage* const storage_;
  IUnknown* const identity_;
};

}  // namespace

IPropertySetStorage* MakePropertySetStorage(IStorage* storage, IUnknown* identity) {
  return new PropertySetStorage(storage, identity);
}

}  // namespace platform::storage

// The object made here has no outer identity, so it answers for IUnknown itself.
STDAPI StgCreatePropSetStg(IStorage* pStorage, DWORD Reserved, IPropertySetStorage** ppPropSetStg) {
  if (ppPropSetStg == nullptr || pStorage == nullptr) return E_INVALIDARG;
  *ppPropSetStg = nullptr;
  if (Reserved != 0) return E_INVALIDARG;
  return platform::ComGuard([&] { *ppPropSetStg = platform::storage::MakePropertySetStorage(pStorage, nullptr); });
}

// Writes up to 28 units with the terminator and has no length to check, so the caller's buffer
// must hold that many.
STDAPI FmtIdToPropStgName(const FMTID* pfmtid, LPOLESTR oszName) {
  using namespace platform::storage;
  if (pfmtid == nullptr || oszName == nullptr) return E_INVALIDARG;
  const char16_t* special = nullptr;
  if (*pfmtid == FMTID_SummaryInformation) special = kSummaryName;
  if (*pfmtid == FMTID_DocSummaryInformation || *pfmtid == FMTID_UserDefinedProperties) special = kDocSummaryName;
  if (special != nullptr) {
    std::u16string_view name(special);
    std::copy(name.begin(), name.end(), oszName);
    oszName[name.size()] = 0;
    return S_OK;
  }
  // The GUID's 128 bits (first byte's lowest bit first) and two zero bits,
  // five at a time, lowest bit first, as letters and digits.
  BYTE bytes[16];
  platform::cfb::PutGuid(bytes, *pfmtid);
  oszName[0] = u'\005';
  for (size_t i = 0; i < kGeneratedNameLength; ++i) {
    unsigned value = 0;
    for (unsigned bit = 0; bit < 5; ++bit) {
      // Bits are numbered through the whole GUID. The second character covers 5 to 9: the top
      // three bits of byte 0, then the lowest two of byte 1.
      const size_t at = i * 5 + bit;
      // The last character covers bits 125 to 129; the two past the end count as zero, so it is
      // one of a to h.
      if (at < 128 && (bytes[at / 8] >> (at % 8)) & 1u) value |= 1u << bit;
    }
    oszName[1 + i] = static_cast<OLECHAR>(kNameAlphabet[value]);
  }
  oszName[1 + kGeneratedNameLength] = 0;
  return S_OK;
}

// Reverses the bit packing and writes the result only on success, so a refused name leaves the
// caller's FMTID alone.
STDAPI PropStgNameToFmtId(const LPOLESTR oszName, FMTID* pfmtid) {
  using namespace platform::storage;
  if (oszName == nullptr || pfmtid == nullptr) return E_INVALIDARG;
  const std::u16string_view name(oszName);
  if (name == kSummaryName) {
    *pfmtid = FMTID_SummaryInformation;
    return S_OK;
  }
  if (name == kDocSummaryName) {
    *pfmtid = FMTID_DocSummaryInformation;
    return S_OK;
  }
  if (name.size() != 1 + kGeneratedNameLength || name[0] != u'\005') return STG_E_INVALIDNAME;
  BYTE bytes[16] = {};
  for (size_t i = 0; i < kGeneratedNameLength; ++i) {
    char16_t c = name[1 + i];
    unsigned value = 0;
    // Upper case is folded to lower, so a generated name decodes the same in either case.
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c >= u'a' && c <= u'z') {
      value = c - u'a';
    } else if (c >= u'0' && c <= u'5') {
      value = 26 + (c - u'0');
    } else {
      return STG_E_INVALIDNAME;
    }
    for (unsigned bit = 0; bit < 5; ++bit) {
      const size_t at = i * 5 + bit;
      if (((value >> bit) & 1u) == 0) continue;
      // A set bit past 127 can't come from a GUID. A last character of i has the value 8, whose
      // bit 3 lands on 128, so the name is refused.
      if (at >= 128) return STG_E_INVALIDNAME;
      bytes[at / 8] |= static_cast<BYTE>(1u << (at % 8));
    }
  }
  *pfmtid = platform::cfb::GetGuid(bytes);
  return S_OK;
}
