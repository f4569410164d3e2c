// TYPEDESC chains and default values for the descriptions that ITypeInfo
// hands out (GetFuncDesc, GetVarDesc).
#include "typelib/typelib_internal.h"

namespace platform::tlb {

// VariantClear has to run explicitly because freeing a VARIANT as plain memory would leak a BSTR
// it owns, such as a string default.
DescStorage::~DescStorage() {
  for (auto& d : defaults) VariantClear(&d->varDefaultValue);
  if (constant) VariantClear(constant.get());
}

namespace {

TYPEDESC* NewTypeDesc(DescStorage* storage) {
  // Each node is its own heap allocation, so lptdesc pointers handed out earlier stay valid when
  // the vector grows.
  storage->typedescs.push_back(std::make_unique<TYPEDESC>());
  TYPEDESC* t = storage->typedescs.back().get();
  t->lptdesc = nullptr;
  t->vt = VT_EMPTY;
  return t;
}

// Wraps `pointers` VT_PTR levels around what follows; returns the innermost.
TYPEDESC* WrapPointers(int pointers, DescStorage* storage, TYPEDESC* out) {
  // With two pointers, out and one new node become VT_PTR and a second new node is returned for
  // the caller to fill; with zero, out itself is returned.
  TYPEDESC* cur = out;
  for (int i = 0; i < pointers; ++i) {
    cur->vt = VT_PTR;
    cur->lptdesc = NewTypeDesc(storage);
    cur = cur->lptdesc;
  }
  return cur;
}

void FillInner(VARTYPE vt, SHORT ref, HREFTYPE hrefBase, TYPEDESC* cur) {
  cur->vt = vt;
  // The USHORT cast keeps a negative ref from sign-extending over the library slot held in
  // hrefBase; 0x20000 with ref 5 gives 0x20005.
  if (vt == VT_USERDEFINED) cur->hreftype = hrefBase | static_cast<HREFTYPE>(static_cast<USHORT>(ref));
}

void Fill(const PlatformTlbTypeDesc& t, int pointers, HREFTYPE hrefBase, DescStorage* storage, TYPEDESC* out) {
  TYPEDESC* cur = WrapPointers(pointers, storage, out);
  if (t.vt == VT_SAFEARRAY) {
    cur->vt = VT_SAFEARRAY;
    cur->lptdesc = NewTypeDesc(storage);
    TYPEDESC* elem = WrapPointers(t.elemPointers, storage, cur->lptdesc);
    FillInner(t.elemVt, t.elemRef, hrefBase, elem);
    return;
  }
  FillInner(t.vt, t.ref, hrefBase, cur);
}

}  // namespace

void FillTypeDesc(const PlatformTlbTypeDesc& t, HREFTYPE hrefBase, DescStorage* storage, TYPEDESC* out) {
  Fill(t, t.pointers, hrefBase, storage, out);
}

void FillTypeDescDeref(const PlatformTlbTypeDesc& t, HREFTYPE hrefBase, DescStorage* storage, TYPEDESC* out) {
  Fill(t, t.pointers > 0 ? t.pointers - 1 : 0, hrefBase, storage, out);
}

BSTR AllocBstr(const OLECHAR* text) { return text ? SysAllocString(text) : nullptr; }

}  // namespace platform::tlb
