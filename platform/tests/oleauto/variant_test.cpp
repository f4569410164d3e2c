/*
 * Exercises the VARIANT calls of platform/oleauto.h: the memory layout, what VariantClear frees or
 * refuses, and what VariantCopy and VariantCopyInd duplicate or merely share. Ownership is
 * observed from outside, through the reference count of a CountingObject and by comparing string
 * and array pointers after a copy. Several tests reuse one variant for a chain of types, so every
 * step relies on the state the previous call left behind.
 */
#include <gtest/gtest.h>

#include <cstddef>

#include "oleauto_test_support.h"
#include "platform/oleauto.h"

namespace {

using oleauto_test::CountingObject;
using oleauto_test::ScopedBstr;
using oleauto_test::ScopedVariant;
using oleauto_test::Text;

TEST(Variant, LayoutMatchesThePlatform) {
  // Eight bytes of type and reserved words come first, then a union whose largest member is the
  // pointer pair pvRecord and pRecInfo: 8 + 16 = 24.
  EXPECT_EQ(24u, sizeof(VARIANT));
  EXPECT_EQ(0u, offsetof(VARIANT, vt));
  EXPECT_EQ(8u, offsetof(VARIANT, llVal));
  EXPECT_EQ(8u, offsetof(VARIANT, bstrVal));
  EXPECT_EQ(8u, offsetof(VARIANT, pvRecord));
  EXPECT_EQ(16u, offsetof(VARIANT, pRecInfo));
  EXPECT_EQ(8u, sizeof(SAFEARRAYBOUND));
  EXPECT_EQ(16u, offsetof(SAFEARRAY, pvData));
  EXPECT_EQ(24u, offsetof(SAFEARRAY, rgsabound));
}

TEST(Variant, ClearReleasesWhatItOwns) {
  CountingObject object;
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(VT_EMPTY, v.vt);
  v.vt = VT_DISPATCH;
  v.pdispVal = &object;
  // This is the reference the variant owns: the count goes from 1 to 2, and VariantClear has to
  // bring it back to 1.
  object.AddRef();
  EXPECT_EQ(S_OK, VariantClear(&v));
  EXPECT_EQ(VT_EMPTY, v.vt);
  EXPECT_EQ(1u, object.refs());

  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"freed by VariantClear");  // a leak would show under the sanitizer
  EXPECT_EQ(S_OK, VariantClear(&v));
  EXPECT_EQ(VT_EMPTY, v.vt);

  v.vt = VT_ARRAY | VT_BSTR;
  v.parray = SafeArrayCreateVector(VT_BSTR, 0, 2);
  // Only the last of the two elements is filled, so the clear also meets a null BSTR. The array
  // stores its own copy of the string, which leaves element to free the original.
  LONG index = 1;
  ScopedBstr element(SysAllocString(u"element"));
  ASSERT_EQ(S_OK, SafeArrayPutElement(v.parray, &index, element.b));
  EXPECT_EQ(S_OK, VariantClear(&v));
  EXPECT_EQ(VT_EMPTY, v.vt);
}

TEST(Variant, ClearOfByRefTouchesNothing) {
  ScopedBstr s(SysAllocString(u"still mine"));
  CountingObject object;
  IUnknown* unk = &object;
  VARIANT v;
  v.vt = VT_BSTR | VT_BYREF;
  // The variant holds the address of the caller's variable and owns nothing behind it, so clearing
  // may only reset vt.
  v.pbstrVal = &s.b;
  EXPECT_EQ(S_OK, VariantClear(&v));
  EXPECT_EQ(VT_EMPTY, v.vt);
  EXPECT_EQ(u"still mine", Text(s.b));
  v.vt = VT_UNKNOWN | VT_BYREF;
  v.ppunkVal = &unk;
  EXPECT_EQ(S_OK, VariantClear(&v));
  EXPECT_EQ(1u, object.refs());
}

TEST(Variant, ClearRejectsInvalidTypes) {
  // A flag can spoil a type that is otherwise known: VT_VARIANT, for one, needs VT_BYREF or
  // VT_ARRAY beside it.
  const VARTYPE bad[] = {
      15, 0x0FFF, VT_VECTOR | VT_I4, VT_EMPTY | VT_BYREF, VT_NULL | VT_ARRAY, VT_VARIANT, VT_RESERVED | VT_I4};
  for (VARTYPE vt : bad) {
    VARIANT v;
    v.vt = vt;
    v.llVal = 0;
    EXPECT_EQ(DISP_E_BADVARTYPE, VariantClear(&v)) << vt;
    // A refused clear leaves the type as it was.
    EXPECT_EQ(vt, v.vt);
  }
  EXPECT_EQ(E_INVALIDARG, VariantClear(nullptr));
}

TEST(Variant, ClearOfLockedArrayFails) {
  VARIANT v;
  v.vt = VT_ARRAY | VT_I4;
  v.parray = SafeArrayCreateVector(VT_I4, 0, 4);
  void* data;
  ASSERT_EQ(S_OK, SafeArrayAccessData(v.parray, &data));
  // SafeArrayAccessData holds a lock on the array. The failed clear must keep both type and array,
  // or the unlock and the second clear below would have nothing to work on.
  EXPECT_EQ(DISP_E_ARRAYISLOCKED, VariantClear(&v));
  EXPECT_EQ(VT_ARRAY | VT_I4, v.vt);
  ASSERT_EQ(S_OK, SafeArrayUnaccessData(v.parray));
  EXPECT_EQ(S_OK, VariantClear(&v));
}

TEST(Variant, CopyIsDeep) {
  // The explicit length keeps the embedded NUL. A copy that stopped at the terminator would yield
  // one character instead of three.
  const std::u16string text(u"x\0y", 3);
  ScopedVariant src, dst;
  src->vt = VT_BSTR;
  src->bstrVal = SysAllocStringLen(text.data(), 3);
  ASSERT_EQ(S_OK, VariantCopy(&dst, &src));
  ASSERT_EQ(VT_BSTR, dst->vt);
  EXPECT_NE(src->bstrVal, dst->bstrVal);
  EXPECT_EQ(text, Text(dst->bstrVal));

  CountingObject object;
  VariantClear(&src);
  src->vt = VT_UNKNOWN;
  src->punkVal = &object;
  object.AddRef();
  ASSERT_EQ(S_OK, VariantCopy(&dst, &src));  // also frees the BSTR dst held
  // One reference for the object itself, one for src and one for dst.
  EXPECT_EQ(3u, object.refs());
  EXPECT_EQ(&object, dst->punkVal);

  VariantClear(&src);
  src->vt = VT_ARRAY | VT_I4;
  src->parray = SafeArrayCreateVector(VT_I4, 0, 3);
  LONG index = 2, value = 7;
  ASSERT_EQ(S_OK, SafeArrayPutElement(src->parray, &index, &value));
  ASSERT_EQ(S_OK, VariantCopy(&dst, &src));  // releases the reference dst held
  // Clearing src took the count from 3 to 2, and overwriting dst takes it to 1.
  EXPECT_EQ(1u, object.refs());
  ASSERT_NE(src->parray, dst->parray);
  LONG got = 0;
  ASSERT_EQ(S_OK, SafeArrayGetElement(dst->parray, &index, &got));
  EXPECT_EQ(7, got);

  VariantClear(&src);
  src->vt = VT_R8;
  src->dblVal = 2.5;
  ASSERT_EQ(S_OK, VariantCopy(&dst, &src));
  EXPECT_EQ(VT_R8, dst->vt);
  EXPECT_EQ(2.5, dst->dblVal);
  // Copying onto itself must not clear the destination first, since that would destroy the source.
  EXPECT_EQ(S_OK, VariantCopy(&dst, &dst));
}

TEST(Variant, CopyKeepsByRefShallow) {
  LONG target = 5;
  VARIANT src, dst;
  src.vt = VT_I4 | VT_BYREF;
  src.plVal = &target;
  // VariantCopy clears its destination before filling it, so dst needs a valid type; src is
  // assigned in full and owns nothing.
  VariantInit(&dst);
  ASSERT_EQ(S_OK, VariantCopy(&dst, &src));
  EXPECT_EQ(VT_I4 | VT_BYREF, dst.vt);
  EXPECT_EQ(&target, dst.plVal);
}

TEST(Variant, CopyIndDereferences) {
  LONG number = 42;
  ScopedBstr text(SysAllocString(u"referenced"));
  ScopedVariant inner;
  inner->vt = VT_R8;
  inner->dblVal = 1.25;

  ScopedVariant out;
  VARIANT ref;
  ref.vt = VT_I4 | VT_BYREF;
  ref.plVal = &number;
  ASSERT_EQ(S_OK, VariantCopyInd(&out, &ref));
  EXPECT_EQ(VT_I4, out->vt);
  EXPECT_EQ(42, out->lVal);

  ref.vt = VT_BSTR | VT_BYREF;
  ref.pbstrVal = &text.b;
  ASSERT_EQ(S_OK, VariantCopyInd(&out, &ref));
  EXPECT_EQ(VT_BSTR, out->vt);
  // The result owns a new string, although the source only pointed at one.
  EXPECT_NE(text.b, out->bstrVal);
  EXPECT_EQ(u"referenced", Text(out->bstrVal));

  ref.vt = VT_VARIANT | VT_BYREF;
  ref.pvarVal = &inner.v;
  ASSERT_EQ(S_OK, VariantCopyInd(&out, &ref));
  // The result takes the type of the variant referred to, not VT_VARIANT.
  EXPECT_EQ(VT_R8, out->vt);
  EXPECT_EQ(1.25, out->dblVal);

  // In place: the variant stops referring and holds the value itself.
  ref.vt = VT_BSTR | VT_BYREF;
  ref.pbstrVal = &text.b;
  ASSERT_EQ(S_OK, VariantCopyInd(&ref, &ref));
  EXPECT_EQ(VT_BSTR, ref.vt);
  EXPECT_EQ(u"referenced", Text(ref.bstrVal));
  EXPECT_NE(text.b, ref.bstrVal);
  // The variant now owns a string of its own, and a plain VARIANT has no destructor to free it.
  VariantClear(&ref);
}

TEST(Variant, CopyIndRefusesReferenceToReference) {
  LONG number = 1;
  VARIANT first;
  first.vt = VT_I4 | VT_BYREF;
  first.plVal = &number;
  VARIANT second;
  second.vt = VT_VARIANT | VT_BYREF;
  second.pvarVal = &first;
  ScopedVariant out;
  // Two levels of reference, second to first to number, are refused, and out stays empty.
  EXPECT_EQ(E_INVALIDARG, VariantCopyInd(&out, &second));
  EXPECT_EQ(VT_EMPTY, out->vt);
}

}  // namespace
