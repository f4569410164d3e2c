// SAFEARRAY: descriptors, data, element access, resizing, copies.
//
// A descriptor made here sits 16 bytes into its allocation. Those 16 bytes
// hold, as on the platform, the interface IID (FADF_HAVEIID, arrays of
// VT_UNKNOWN / VT_DISPATCH) or, in their last 4 bytes, the VARTYPE
// (FADF_HAVEVARTYPE, every other kind). Data is a separate zeroed block.
// The element kind that needs care on copy and free (BSTR, interface,
// VARIANT) is taken from the FADF_ flags, and each operation checks that
// cbElements agrees with that kind, so a hand-made descriptor cannot make us
// read past an element.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#include "oleauto/oleauto_internal.h"

namespace platform::oleauto {

UINT ElementSize(VARTYPE vt) {
  // The switch sees the whole vt, so a type carrying VT_ARRAY or VT_BYREF gives 0, as do
  // VT_DECIMAL and VT_RECORD. SafeArrayAllocDescriptorEx and CopyReferenced rely on that 0 to
  // refuse a type.
  switch (vt) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_DATE:
    case VT_CY:
      return 8;
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH:
      return sizeof(void*);
    case VT_VARIANT:
      return sizeof(VARIANT);
    default:
      return 0;
  }
}

}  // namespace platform::oleauto

using platform::oleauto::CopyBstr;
using platform::oleauto::ElementSize;

namespace {

constexpr size_t kPrefix = 16;
// Flags of descriptors whose memory did not come from the heap calls here. Such memory is never
// passed to free or realloc, and SafeArrayCopy strips the flags because its result is heap memory.
constexpr USHORT kForeignMemory = FADF_AUTO | FADF_STATIC | FADF_EMBEDDED;
// SafeArrayLock refuses with E_UNEXPECTED once the count has reached this value.
constexpr ULONG kMaxLocks = 0xFFFF;

// How elements are copied and freed: kPlain by bytes, kBstr, kInterface and kVariant through their
// own ownership rules. The operations that copy, free or resize elements refuse kRecord and kBad.
enum class Kind { kPlain, kBstr, kInterface, kVariant, kRecord, kBad };

Kind KindOf(const SAFEARRAY* psa) {
  const USHORT f = psa->fFeatures;
  Kind kind = Kind::kPlain;
  ULONG expected = 0;
  if (f & FADF_RECORD) return Kind::kRecord;
  if (f & FADF_BSTR) {
    kind = Kind::kBstr;
    expected = sizeof(BSTR);
  } else if (f & (FADF_UNKNOWN | FADF_DISPATCH)) {
    kind = Kind::kInterface;
    expected = sizeof(IUnknown*);
  } else if (f & FADF_VARIANT) {
    kind = Kind::kVariant;
    expected = sizeof(VARIANT);
  }
  // A descriptor flagged FADF_BSTR with cbElements 4 on a 64-bit build is kBad, since 8 is
  // expected. Treating it as strings would read pointers across element borders.
  if (kind != Kind::kPlain && psa->cbElements != expected) return Kind::kBad;
  if (psa->cbElements == 0) return Kind::kBad;
  return kind;
}

HRESULT KindError(Kind kind) { return kind == Kind::kRecord ? DISP_E_BADVARTYPE : E_INVALIDARG; }

// Valid for a descriptor that SafeArrayAllocDescriptor laid out. The result is also the address
// calloc returned, so it is what must be passed to free.
unsigned char* PrefixOf(SAFEARRAY* psa) { return reinterpret_cast<unsigned char*>(psa) - kPrefix; }

// Number of elements and bytes of the data; false when they overflow.
bool DataSize(const SAFEARRAY* psa, uint64_t* count, size_t* bytes) {
  // Bounds of 3 and 4 elements with cbElements 8 give a count of 12 and 96 bytes. A dimension with
  // no elements makes both 0, which is a valid size and not an error.
  uint64_t n = 1;
  for (USHORT i = 0; i < psa->cDims; ++i) {
    if (__builtin_mul_overflow(n, uint64_t{psa->rgsabound[i].cElements}, &n)) return false;
  }
  uint64_t total;
  // The cap at half of SIZE_MAX keeps every byte offset inside the block representable as a signed
  // pointer difference.
  if (__builtin_mul_overflow(n, uint64_t{psa->cbElements}, &total) || total > SIZE_MAX / 2) return false;
  *count = n;
  *bytes = static_cast<size_t>(total);
  return true;
}

// Does no range check. The index must come from FlatIndex or stay below the count DataSize gave.
unsigned char* ElementAt(const SAFEARRAY* psa, uint64_t index) {
  return static_cast<unsigned char*>(psa->pvData) + index * psa->cbElements;
}

// Frees elements [first, last) and zeroes them.
void ReleaseElements(SAFEARRAY* psa, Kind kind, uint64_t first, uint64_t last) {
  for (uint64_t i = first; i < last; ++i) {
    unsigned char* p = ElementAt(psa, i);
    switch (kind) {
      case Kind::kBstr:
        SysFreeString(*reinterpret_cast<BSTR*>(p));
        break;
      case Kind::kInterface:
        if (auto* unk = *reinterpret_cast<IUnknown**>(p)) unk->Release();
        break;
      case Kind::kVariant:
        VariantClear(reinterpret_cast<VARIANT*>(p));
        break;
      default:
        break;
    }
  }
  // Zeroed slots read as null strings, null interfaces and VT_EMPTY variants, so they can be
  // released again without effect and meet CopyElement's need for an empty destination.
  if (last > first) std::memset(ElementAt(psa, first), 0, (last - first) * psa->cbElements);
}

// Copies one element of `kind` from src into the empty (zeroed) slot dst.
HRESULT CopyElement(Kind kind, const void* src, void* dst, ULONG cb) {
  switch (kind) {
    case Kind::kBstr: {
      bool ok;
      *static_cast<BSTR*>(dst) = CopyBstr(*static_cast<const BSTR*>(src), &ok);
      return ok ? S_OK : E_OUTOFMEMORY;
    }
    case Kind::kInterface: {
      IUnknown* unk = *static_cast<IUnknown* const*>(src);
      if (unk) unk->AddRef();
      *static_cast<IUnknown**>(dst) = unk;
      return S_OK;
    }
    case Kind::kVariant:
      // VariantCopy clears its destination first. Without this init, the raw buffer a
      // SafeArrayGetElement caller passes would be taken for a live value and freed.
      VariantInit(static_cast<VARIANT*>(dst));
      return VariantCopy(static_cast<VARIANT*>(dst), static_cast<const VARIANT*>(src));
    default:
      std::memcpy(dst, src, cb);
      return S_OK;
  }
}

HRESULT CopyAllElements(SAFEARRAY* from, SAFEARRAY* to, Kind kind, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    HRESULT hr = CopyElement(kind, ElementAt(from, i), ElementAt(to, i), from->cbElements);
    // Stops at the first failure and undoes nothing: elements before i are owned copies, and those
    // after it are still zero. Cleaning up is left to the caller.
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// Flat position of the element at rgIndices (leftmost dimension first).
HRESULT FlatIndex(const SAFEARRAY* psa, const LONG* rgIndices, uint64_t* index) {
  uint64_t flat = 0, stride = 1;
  for (USHORT i = 0; i < psa->cDims; ++i) {
    // Bounds are stored in reverse, so the leftmost index uses the last one and varies fastest.
    // With 3 elements from lower bound 1, then 4 from 0, indices {2, 3} give offsets 1 and 3 and
    // strides 1 and 3: flat position 1 + 3 * 3 = 10.
    const SAFEARRAYBOUND& bound = psa->rgsabound[psa->cDims - 1 - i];
    // Computed in 64 bits because the difference of two LONGs may not fit in one: index 2147483647
    // with lower bound -1 gives 2147483648.
    const int64_t offset = int64_t{rgIndices[i]} - bound.lLbound;
    if (offset < 0 || offset >= int64_t{bound.cElements}) return DISP_E_BADINDEX;
    flat += static_cast<uint64_t>(offset) * stride;
    stride *= bound.cElements;
  }
  *index = flat;
  return S_OK;
}

// cLocks is a plain field of a public structure, so atomic access is laid over it. Code here that
// reads or changes the count should go through this.
std::atomic_ref<ULONG> Locks(SAFEARRAY* psa) { return std::atomic_ref<ULONG>(psa->cLocks); }

// Locks psa for the lifetime of the guard.
class ScopedLock {
 public:
  explicit ScopedLock(SAFEARRAY* psa) : psa_(psa), hr_(SafeArrayLock(psa)) {}
  ~ScopedLock() {
    // Unlocks only what the constructor locked. Callers must test status() before they touch the
    // data, because the lock can fail at the limit.
    if (SUCCEEDED(hr_)) SafeArrayUnlock(psa_);
  }
  HRESULT status() const { return hr_; }

 private:
  SAFEARRAY* psa_;
  HRESULT hr_;
};

}  // namespace

HRESULT SafeArrayAllocDescriptor(UINT cDims, SAFEARRAY** ppsaOut) {
  if (!ppsaOut) return E_INVALIDARG;
  *ppsaOut = nullptr;
  // cDims is stored in a USHORT, so a larger value would be cut off and no longer match the
  // allocation.
  if (cDims == 0 || cDims > 0xFFFF) return E_INVALIDARG;
  const size_t size = kPrefix + offsetof(SAFEARRAY, rgsabound) + size_t{cDims} * sizeof(SAFEARRAYBOUND);
  // The zeroed block gives a lock count of 0, no features and a null pvData. The destroy functions
  // depend on these when creation stops halfway.
  auto* block = static_cast<unsigned char*>(std::calloc(1, size));
  if (!block) return E_OUTOFMEMORY;
  auto* psa = reinterpret_cast<SAFEARRAY*>(block + kPrefix);
  psa->cDims = static_cast<USHORT>(cDims);
  *ppsaOut = psa;
  return S_OK;
}

HRESULT SafeArrayAllocDescriptorEx(VARTYPE vt, UINT cDims, SAFEARRAY** ppsaOut) {
  if (!ppsaOut) return E_INVALIDARG;
  *ppsaOut = nullptr;
  const UINT size = ElementSize(vt);
  if (size == 0) return E_INVALIDARG;
  SAFEARRAY* psa;
  HRESULT hr = SafeArrayAllocDescriptor(cDims, &psa);
  if (FAILED(hr)) return hr;
  psa->cbElements = size;
  unsigned char* prefix = PrefixOf(psa);
  // An IID fills all 16 prefix bytes and a VARTYPE only the last 4, so a descriptor carries one or
  // the other. The FADF_ flag set here tells SafeArrayGetVartype which it is.
  if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
    psa->fFeatures = FADF_HAVEIID | (vt == VT_UNKNOWN ? FADF_UNKNOWN : FADF_DISPATCH);
    const IID& iid = vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch;
    std::memcpy(prefix, &iid, sizeof(IID));
  } else {
    psa->fFeatures = FADF_HAVEVARTYPE;
    if (vt == VT_BSTR) psa->fFeatures |= FADF_BSTR;
    if (vt == VT_VARIANT) psa->fFeatures |= FADF_VARIANT;
    const DWORD stored = vt;
    std::memcpy(prefix + kPrefix - 4, &stored, 4);
  }
  *ppsaOut = psa;
  return S_OK;
}

namespace {

// Large data blocks (sample results of hundreds of megabytes) are filled
// once from start to end: transparent huge pages save most of their page
// faults. A hint only; nothing depends on it.
void AdviseHugePages(void* data, size_t bytes) {
#if defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  if (bytes < 4 * kHugePage) return;
  // The start is rounded up and the end down, so only whole huge pages inside the block are
  // advised. A block of 8 MiB starting at 3 MiB ends at 11 MiB, and the range from 4 to 10 MiB is
  // advised.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHugePage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace

// The bounds and cbElements must be filled in first, since the size comes from them. pvData is
// overwritten without a look at its old value, so data already owned has to be destroyed
// beforehand.
HRESULT SafeArrayAllocData(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  uint64_t count;
  size_t bytes;
  if (psa->cbElements == 0) return E_INVALIDARG;
  if (!DataSize(psa, &count, &bytes)) return E_OUTOFMEMORY;
  // Never a null pvData, even for no elements: callers test it.
  void* data = std::calloc(1, bytes ? bytes : 1);
  if (!data) return E_OUTOFMEMORY;
  AdviseHugePages(data, bytes);
  psa->pvData = data;
  return S_OK;
}

// Leaves pvData alone, so owned data must be destroyed first, as SafeArrayDestroy does. A
// descriptor in foreign memory succeeds without being freed.
HRESULT SafeArrayDestroyDescriptor(SAFEARRAY* psa) {
  if (!psa) return S_OK;
  if (Locks(psa).load() != 0) return DISP_E_ARRAYISLOCKED;
  if (!(psa->fFeatures & kForeignMemory)) std::free(PrefixOf(psa));
  return S_OK;
}

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
  if (!rgsabound) return nullptr;
  SAFEARRAY* psa;
  if (FAILED(SafeArrayAllocDescriptorEx(vt, cDims, &psa))) return nullptr;
  // The caller lists the leftmost dimension first and the descriptor stores it last. For two
  // dimensions the caller's bound 0 lands in slot 1, which leaves the rightmost dimension in slot
  // 0, the one SafeArrayRedim changes.
  for (UINT i = 0; i < cDims; ++i) psa->rgsabound[cDims - 1 - i] = rgsabound[i];
  if (FAILED(SafeArrayAllocData(psa))) {
    SafeArrayDestroyDescriptor(psa);
    return nullptr;
  }
  return psa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
  SAFEARRAYBOUND bound = {cElements, lLbound};
  return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayDestroyData(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (Locks(psa).load() != 0) return DISP_E_ARRAYISLOCKED;
  if (!psa->pvData) return S_OK;
  const Kind kind = KindOf(psa);
  // Refused before anything is freed, so the array stays whole and SafeArrayDestroy keeps its
  // descriptor too.
  if (kind == Kind::kRecord || kind == Kind::kBad) return KindError(kind);
  uint64_t count;
  size_t bytes;
  if (!DataSize(psa, &count, &bytes)) return E_UNEXPECTED;
  // Elements that own nothing need no walk when their memory is freed anyway;
  // foreign memory stays and is cleared.
  if (kind != Kind::kPlain || (psa->fFeatures & kForeignMemory)) ReleaseElements(psa, kind, 0, count);
  if (!(psa->fFeatures & kForeignMemory)) {
    std::free(psa->pvData);
    psa->pvData = nullptr;
  }
  return S_OK;
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
  if (!psa) return S_OK;
  if (Locks(psa).load() != 0) return DISP_E_ARRAYISLOCKED;
  HRESULT hr = SafeArrayDestroyData(psa);
  // On failure the descriptor survives and the caller still owns the array, for example to unlock
  // it and try again.
  if (FAILED(hr)) return hr;
  return SafeArrayDestroyDescriptor(psa);
}

HRESULT SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* psaboundNew) {
  if (!psa || !psaboundNew) return E_INVALIDARG;
  if (Locks(psa).load() != 0) return DISP_E_ARRAYISLOCKED;
  // Resizing may move the block with realloc, which is only possible for heap memory obtained
  // here.
  if (psa->fFeatures & (FADF_FIXEDSIZE | kForeignMemory)) return E_INVALIDARG;
  const Kind kind = KindOf(psa);
  if (kind == Kind::kRecord || kind == Kind::kBad) return KindError(kind);
  uint64_t oldCount = 0, newCount;
  size_t oldBytes = 0, newBytes;
  if (psa->pvData && !DataSize(psa, &oldCount, &oldBytes)) return E_UNEXPECTED;
  // Slot 0 is the rightmost dimension, which varies slowest, so kept elements do not move. Going
  // from 3 x 4 to 3 x 2 keeps flat positions 0 to 5 and releases 6 to 11.
  const SAFEARRAYBOUND saved = psa->rgsabound[0];
  // DataSize reads the bounds from the descriptor, so the new bound is put in just for the
  // calculation. The old one returns at once, because the steps below can still fail and must then
  // leave the array as it was.
  psa->rgsabound[0] = *psaboundNew;
  const bool fits = DataSize(psa, &newCount, &newBytes);
  psa->rgsabound[0] = saved;
  if (!fits) return E_OUTOFMEMORY;

  if (!psa->pvData) {
    psa->rgsabound[0] = *psaboundNew;
    HRESULT hr = SafeArrayAllocData(psa);
    if (FAILED(hr)) psa->rgsabound[0] = saved;
    return hr;
  }
  if (newCount < oldCount) {
    // Strings, interfaces and variants in the tail must be released before realloc cuts off the
    // memory that holds their pointers.
    ReleaseElements(psa, kind, newCount, oldCount);
    // A failed shrink keeps the larger block, which is harmless.
    if (void* smaller = std::realloc(psa->pvData, newBytes ? newBytes : 1)) psa->pvData = smaller;
  } else if (newBytes > oldBytes) {
    // The result is kept in a separate variable because a failed realloc leaves the old block
    // valid. pvData and the bounds still describe it when E_OUTOFMEMORY is returned.
    void* larger = std::realloc(psa->pvData, newBytes);
    if (!larger) return E_OUTOFMEMORY;
    // realloc does not clear the added bytes, and an unset slot would later be released as if it
    // held a pointer.
    std::memset(static_cast<unsigned char*>(larger) + oldBytes, 0, newBytes - oldBytes);
    psa->pvData = larger;
  }
  // Reached with the data untouched when the size stays the same, for example when only the lower
  // bound changes.
  psa->rgsabound[0] = *psaboundNew;
  return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  auto locks = Locks(psa);
  ULONG current = locks.load();
  do {
    // A failed exchange reloads current, so the limit is tested again against the latest count on
    // every round.
    if (current >= kMaxLocks) return E_UNEXPECTED;
  } while (!locks.compare_exchange_weak(current, current + 1));
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  auto locks = Locks(psa);
  ULONG current = locks.load();
  do {
    // An unlock without a matching lock is refused. Wrapping below zero would make the array look
    // locked for good.
    if (current == 0) return E_UNEXPECTED;
  } while (!locks.compare_exchange_weak(current, current - 1));
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
  if (!ppvData) return E_INVALIDARG;
  *ppvData = nullptr;
  // A successful call holds a lock until SafeArrayUnaccessData. Until then SafeArrayRedim and the
  // destroy functions return DISP_E_ARRAYISLOCKED. A null psa is rejected by SafeArrayLock.
  HRESULT hr = SafeArrayLock(psa);
  if (FAILED(hr)) return hr;
  *ppvData = psa->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices, void** ppvData) {
  if (!ppvData) return E_INVALIDARG;
  *ppvData = nullptr;
  if (!psa || !rgIndices) return E_INVALIDARG;
  uint64_t count, index;
  size_t bytes;
  // Only the overflow check matters here; count and bytes are not used. It must precede FlatIndex,
  // which multiplies strides without checking.
  if (!psa->pvData || !DataSize(psa, &count, &bytes)) return E_UNEXPECTED;
  // No lock is taken here. The pointer leads straight into the data, so a caller should hold a
  // lock while using it, as SafeArrayGetElement and SafeArrayPutElement do.
  HRESULT hr = FlatIndex(psa, rgIndices, &index);
  if (FAILED(hr)) return hr;
  *ppvData = ElementAt(psa, index);
  return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
  if (!psa || !rgIndices || !pv) return E_INVALIDARG;
  const Kind kind = KindOf(psa);
  if (kind == Kind::kRecord || kind == Kind::kBad) return KindError(kind);
  ScopedLock lock(psa);
  if (FAILED(lock.status())) return lock.status();
  void* element;
  HRESULT hr = SafeArrayPtrOfIndex(psa, rgIndices, &element);
  if (FAILED(hr)) return hr;
  if (kind == Kind::kBstr) *static_cast<BSTR*>(pv) = nullptr;
  if (kind == Kind::kInterface) *static_cast<IUnknown**>(pv) = nullptr;
  // The caller receives its own copy and must free it. What pv held before is overwritten, not
  // released, so pv should not own anything on entry.
  return CopyElement(kind, element, pv, psa->cbElements);
}

HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
  if (!psa || !rgIndices) return E_INVALIDARG;
  const Kind kind = KindOf(psa);
  if (kind == Kind::kRecord || kind == Kind::kBad) return KindError(kind);
  // A null pv is a null BSTR or interface; other kinds need the value.
  if (!pv && (kind == Kind::kPlain || kind == Kind::kVariant)) return E_INVALIDARG;
  ScopedLock lock(psa);
  if (FAILED(lock.status())) return lock.status();
  void* element;
  HRESULT hr = SafeArrayPtrOfIndex(psa, rgIndices, &element);
  if (FAILED(hr)) return hr;
  switch (kind) {
    case Kind::kBstr: {
      // For strings and interfaces pv is the value itself, not a pointer to it as in
      // SafeArrayGetElement. Plain values and variants are passed by address.
      BSTR source = static_cast<BSTR>(pv);
      bool ok;
      // Copied before the old string is freed, so running out of memory keeps the old element, and
      // the slot's own string can be passed in.
      BSTR copy = CopyBstr(source, &ok);
      if (!ok) return E_OUTOFMEMORY;
      BSTR* slot = static_cast<BSTR*>(element);
      SysFreeString(*slot);
      *slot = copy;
      return S_OK;
    }
    case Kind::kInterface: {
      auto* unk = static_cast<IUnknown*>(pv);
      // AddRef before the old Release keeps the object alive when the same pointer is stored
      // again. The slot already holds the new value when Release runs foreign code.
      if (unk) unk->AddRef();
      IUnknown** slot = static_cast<IUnknown**>(element);
      IUnknown* old = *slot;
      *slot = unk;
      if (old) old->Release();
      return S_OK;
    }
    case Kind::kVariant:
      return VariantCopy(static_cast<VARIANT*>(element), static_cast<const VARIANT*>(pv));
    default:
      std::memcpy(element, pv, psa->cbElements);
      return S_OK;
  }
}

UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }

UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
  if (!plLbound) return E_INVALIDARG;
  *plLbound = 0;
  if (!psa) return E_INVALIDARG;
  if (nDim < 1 || nDim > psa->cDims) return DISP_E_BADINDEX;
  *plLbound = psa->rgsabound[psa->cDims - nDim].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
  if (!plUbound) return E_INVALIDARG;
  *plUbound = 0;
  if (!psa) return E_INVALIDARG;
  if (nDim < 1 || nDim > psa->cDims) return DISP_E_BADINDEX;
  const SAFEARRAYBOUND& bound = psa->rgsabound[psa->cDims - nDim];
  *plUbound = static_cast<LONG>(int64_t{bound.lLbound} + int64_t{bound.cElements} - 1);
  return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
  if (!pvt) return E_INVALIDARG;
  *pvt = VT_EMPTY;
  if (!psa) return E_INVALIDARG;
  // The prefix is read only if FADF_HAVEVARTYPE says it is there. Otherwise the type follows from
  // the element flags, and a plain array without either has no known type and fails.
  const USHORT f = psa->fFeatures;
  if (f & FADF_RECORD) {
    *pvt = VT_RECORD;
  } else if (f & FADF_HAVEIID) {
    *pvt = (f & FADF_DISPATCH) ? VT_DISPATCH : VT_UNKNOWN;
  } else if (f & FADF_HAVEVARTYPE) {
    DWORD stored;
    std::memcpy(&stored, PrefixOf(psa) + kPrefix - 4, 4);
    *pvt = static_cast<VARTYPE>(stored);
  } else if (f & FADF_BSTR) {
    *pvt = VT_BSTR;
  } else if (f & FADF_UNKNOWN) {
    *pvt = VT_UNKNOWN;
  } else if (f & FADF_DISPATCH) {
    *pvt = VT_DISPATCH;
  } else if (f & FADF_VARIANT) {
    *pvt = VT_VARIANT;
  } else {
    return E_INVALIDARG;
  }
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
  if (!ppsaOut) return E_INVALIDARG;
  *ppsaOut = nullptr;
  // A null array copies to null with success, which lets a VARIANT with a null parray be copied.
  if (!psa) return S_OK;
  const Kind kind = KindOf(psa);
  if (kind == Kind::kRecord || kind == Kind::kBad) return KindError(kind);
  SAFEARRAY* copy;
  HRESULT hr = SafeArrayAllocDescriptor(psa->cDims, &copy);
  if (FAILED(hr)) return hr;
  // The IID / VARTYPE prefix is ours only when psa's descriptor was made here.
  if (psa->fFeatures & (FADF_HAVEIID | FADF_HAVEVARTYPE)) std::memcpy(PrefixOf(copy), PrefixOf(psa), kPrefix);
  // The copy lives on the heap, so keeping a foreign flag would stop SafeArrayDestroy from freeing
  // it. cLocks is not copied, so the copy starts unlocked.
  copy->fFeatures = psa->fFeatures & ~kForeignMemory;
  copy->cbElements = psa->cbElements;
  std::memcpy(copy->rgsabound, psa->rgsabound, psa->cDims * sizeof(SAFEARRAYBOUND));
  if (psa->pvData) {
    uint64_t count;
    size_t bytes;
    hr = DataSize(psa, &count, &bytes) ? SafeArrayAllocData(copy) : E_UNEXPECTED;
    if (SUCCEEDED(hr)) hr = CopyAllElements(psa, copy, kind, count);
    if (FAILED(hr)) {
      // Works on a half-filled copy: finished elements are released, and the zeroed rest counts as
      // empty.
      SafeArrayDestroy(copy);
      return hr;
    }
  }
  *ppsaOut = copy;
  return S_OK;
}

HRESULT SafeArrayCopyData(SAFEARRAY* psaSource, SAFEARRAY* psaTarget) {
  // Copying an array onto itself is refused, since the target's elements are released before the
  // source is read.
  if (!psaSource || !psaTarget || psaSource == psaTarget) return E_INVALIDARG;
  const Kind kind = KindOf(psaSource);
  if (kind == Kind::kRecord || kind == Kind::kBad) return KindError(kind);
  if (KindOf(psaTarget) != kind || psaSource->cDims != psaTarget->cDims ||
      psaSource->cbElements != psaTarget->cbElements || !psaSource->pvData || !psaTarget->pvData) {
    return E_INVALIDARG;
  }
  for (USHORT i = 0; i < psaSource->cDims; ++i) {
    if (psaSource->rgsabound[i].cElements != psaTarget->rgsabound[i].cElements ||
        psaSource->rgsabound[i].lLbound != psaTarget->rgsabound[i].lLbound) {
      return E_INVALIDARG;
    }
  }
  uint64_t count;
  size_t bytes;
  if (!DataSize(psaSource, &count, &bytes)) return E_UNEXPECTED;
  // Empties the slots as CopyElement requires. If a copy fails after this, the target's old
  // contents are gone and it holds the elements copied so far, followed by zeros.
  ReleaseElements(psaTarget, kind, 0, count);
  return CopyAllElements(psaSource, psaTarget, kind, count);
}
