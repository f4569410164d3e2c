/*
 * Exercises the SAFEARRAY functions of platform/oleauto.h: element layout, bounds, resizing,
 * locking, element ownership, copying and argument checks. A typical test creates an array, hands
 * it to ScopedArray and compares what the API returns with the raw memory behind pvData, so the
 * in-memory layout is pinned down along with the call results. MakeTwoByThree and At give the
 * layout and resize tests a shared pattern in which each value tells its own indices. A lock taken
 * in a test has to be released before the test ends, because destruction refuses a locked array.
 */
#include <gtest/gtest.h>

#include <vector>

#include "oleauto_test_support.h"
#include "platform/oleauto.h"

namespace {

using oleauto_test::CountingObject;
using oleauto_test::ScopedBstr;
using oleauto_test::ScopedVariant;
using oleauto_test::Text;

// Destroys the array at the end of a test.
struct ScopedArray {
  // Owned by this struct. Tests read the descriptor through it but must not destroy the array
  // themselves.
  SAFEARRAY* psa;
  explicit ScopedArray(SAFEARRAY* p) : psa(p) {}
  // The result is dropped, so an array that is still locked here would stay allocated without any
  // test failure. A null psa is accepted.
  ~ScopedArray() { SafeArrayDestroy(psa); }
  ScopedArray(const ScopedArray&) = delete;
  ScopedArray& operator=(const ScopedArray&) = delete;
};

// A 2 x 3 array of VT_I4 (lower bounds 0) with element [j,k] = 10 * j + k.
SAFEARRAY* MakeTwoByThree() {
  // Each bound is {element count, lower bound}, given leftmost dimension first.
  SAFEARRAYBOUND bounds[2] = {{2, 0}, {3, 0}};
  SAFEARRAY* psa = SafeArrayCreate(VT_I4, 2, bounds);
  for (LONG j = 0; j < 2; ++j) {
    for (LONG k = 0; k < 3; ++k) {
      LONG index[2] = {j, k};
      LONG value = 10 * j + k;
      // EXPECT is used because the ASSERT macros return without a value, which a function
      // returning a pointer cannot do.
      EXPECT_EQ(S_OK, SafeArrayPutElement(psa, index, &value));
    }
  }
  // The caller takes ownership; the tests wrap the result in ScopedArray.
  return psa;
}

// Reads element [j,k] of a two-dimensional VT_I4 array. The start value -999 matches no element of
// the pattern, so a read that fails or writes nothing cannot pass for a correct one.
LONG At(SAFEARRAY* psa, LONG j, LONG k) {
  LONG index[2] = {j, k};
  LONG value = -999;
  EXPECT_EQ(S_OK, SafeArrayGetElement(psa, index, &value)) << j << "," << k;
  return value;
}

TEST(SafeArray, TwoDimensionsAreColumnMajor) {
  ScopedArray a(MakeTwoByThree());
  ASSERT_NE(nullptr, a.psa);
  // The descriptor keeps the bounds reversed: rgsabound[0] is the rightmost dimension.
  EXPECT_EQ(2u, SafeArrayGetDim(a.psa));
  EXPECT_EQ(3u, a.psa->rgsabound[0].cElements);
  EXPECT_EQ(2u, a.psa->rgsabound[1].cElements);
  EXPECT_EQ(4u, SafeArrayGetElemsize(a.psa));
  LONG* data = nullptr;
  ASSERT_EQ(S_OK, SafeArrayAccessData(a.psa, reinterpret_cast<void**>(&data)));
  for (LONG j = 0; j < 2; ++j) {
    // The left index moves by one element and the right index by a whole column of two. Element
    // [1,2] therefore sits at 2 * 2 + 1 = 5 and holds 12.
    for (LONG k = 0; k < 3; ++k) EXPECT_EQ(10 * j + k, data[2 * k + j]) << j << "," << k;
  }
  // Drops the lock taken by SafeArrayAccessData; without this the destructor could not free the
  // array.
  ASSERT_EQ(S_OK, SafeArrayUnaccessData(a.psa));
}

TEST(SafeArray, ThreeDimensionsLeftmostIndexVariesFastest) {
  SAFEARRAYBOUND bounds[3] = {{2, 0}, {3, 0}, {4, 0}};
  ScopedArray a(SafeArrayCreate(VT_I2, 3, bounds));
  ASSERT_NE(nullptr, a.psa);
  auto* base = static_cast<SHORT*>(a.psa->pvData);
  for (LONG i = 0; i < 2; ++i) {
    for (LONG j = 0; j < 3; ++j) {
      for (LONG k = 0; k < 4; ++k) {
        LONG index[3] = {i, j, k};
        void* p = nullptr;
        ASSERT_EQ(S_OK, SafeArrayPtrOfIndex(a.psa, index, &p));
        // The strides are 1, 2 and 2 * 3 = 6 elements. For [1,2,3] that gives 1 + 4 + 18 = 23, the
        // last of the 24 elements.
        EXPECT_EQ(base + i + 2 * j + 6 * k, p);
      }
    }
  }
}

TEST(SafeArray, LowerBoundsAndIndexChecks) {
  // Two elements from -1 make the first dimension run from -1 to 0, and three from 5 make the
  // second run from 5 to 7.
  SAFEARRAYBOUND bounds[2] = {{2, -1}, {3, 5}};
  ScopedArray a(SafeArrayCreate(VT_R8, 2, bounds));
  ASSERT_NE(nullptr, a.psa);
  LONG bound = 0;
  ASSERT_EQ(S_OK, SafeArrayGetLBound(a.psa, 1, &bound));
  EXPECT_EQ(-1, bound);
  ASSERT_EQ(S_OK, SafeArrayGetUBound(a.psa, 1, &bound));
  EXPECT_EQ(0, bound);
  ASSERT_EQ(S_OK, SafeArrayGetLBound(a.psa, 2, &bound));
  EXPECT_EQ(5, bound);
  ASSERT_EQ(S_OK, SafeArrayGetUBound(a.psa, 2, &bound));
  EXPECT_EQ(7, bound);
  // Dimension numbers count from 1, so for two dimensions both 0 and 3 lie just outside the valid
  // range.
  EXPECT_EQ(DISP_E_BADINDEX, SafeArrayGetLBound(a.psa, 0, &bound));
  EXPECT_EQ(DISP_E_BADINDEX, SafeArrayGetUBound(a.psa, 3, &bound));

  double value = 2.5;
  // Both indices are at their upper bound. Less the lower bounds they are 1 and 2, so the flat
  // position is 1 + 2 * 2 = 5.
  LONG corner[2] = {0, 7};
  ASSERT_EQ(S_OK, SafeArrayPutElement(a.psa, corner, &value));
  EXPECT_EQ(2.5, static_cast<double*>(a.psa->pvData)[5]);  // last flat position
  // Each pair breaks exactly one bound by one step: first index too high, too low, then second
  // index too low, too high.
  const LONG outside[][2] = {{1, 5}, {-2, 5}, {0, 4}, {0, 8}};
  for (const auto& idx : outside) {
    LONG index[2] = {idx[0], idx[1]};
    // Starts as a non-null marker, so the null check below proves that a failed call resets the
    // out pointer.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(DISP_E_BADINDEX, SafeArrayPtrOfIndex(a.psa, index, &p)) << idx[0] << "," << idx[1];
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(DISP_E_BADINDEX, SafeArrayPutElement(a.psa, index, &value));
    EXPECT_EQ(DISP_E_BADINDEX, SafeArrayGetElement(a.psa, index, &value));
  }

  // The arguments after the type are the lower bound and then the count, so this vector runs from
  // 1 to 3.
  ScopedArray v(SafeArrayCreateVector(VT_I2, 1, 3));
  ASSERT_EQ(S_OK, SafeArrayGetLBound(v.psa, 1, &bound));
  EXPECT_EQ(1, bound);
  ASSERT_EQ(S_OK, SafeArrayGetUBound(v.psa, 1, &bound));
  EXPECT_EQ(3, bound);
}

// SafeArrayRedim changes the "right-most (least significant)" bound: the last
// bound given to SafeArrayCreate, stored as rgsabound[0]. Being the slowest
// varying in memory, it can grow or shrink without moving the other elements.
TEST(SafeArray, RedimChangesTheLastDimensionAndKeepsData) {
  ScopedArray a(MakeTwoByThree());
  // Only the last dimension is described: four columns instead of three, still starting at 0.
  SAFEARRAYBOUND grow = {4, 0};
  ASSERT_EQ(S_OK, SafeArrayRedim(a.psa, &grow));
  EXPECT_EQ(4u, a.psa->rgsabound[0].cElements);
  EXPECT_EQ(2u, a.psa->rgsabound[1].cElements);
  LONG bound = 0;
  ASSERT_EQ(S_OK, SafeArrayGetUBound(a.psa, 1, &bound));
  EXPECT_EQ(1, bound);  // the first dimension is untouched
  ASSERT_EQ(S_OK, SafeArrayGetUBound(a.psa, 2, &bound));
  EXPECT_EQ(3, bound);
  for (LONG j = 0; j < 2; ++j) {
    for (LONG k = 0; k < 3; ++k) EXPECT_EQ(10 * j + k, At(a.psa, j, k));
    // Column 3 did not exist before, and its elements have to come up as zero.
    EXPECT_EQ(0, At(a.psa, j, 3));
  }

  SAFEARRAYBOUND shrink = {2, 0};
  ASSERT_EQ(S_OK, SafeArrayRedim(a.psa, &shrink));
  for (LONG j = 0; j < 2; ++j) {
    for (LONG k = 0; k < 2; ++k) EXPECT_EQ(10 * j + k, At(a.psa, j, k));
  }
  // With two columns left the valid right indices are 0 and 1, so column 2 can no longer be
  // reached.
  LONG gone[2] = {0, 2};
  LONG value;
  EXPECT_EQ(DISP_E_BADINDEX, SafeArrayGetElement(a.psa, gone, &value));

  // A new lower bound renumbers the same elements.
  SAFEARRAYBOUND moved = {2, 10};
  ASSERT_EQ(S_OK, SafeArrayRedim(a.psa, &moved));
  // Index 11 minus the new lower bound 10 is column 1, whose value in row 1 is still 10 * 1 + 1 =
  // 11.
  EXPECT_EQ(11, At(a.psa, 1, 11));
  EXPECT_EQ(10, At(a.psa, 1, 10));
}

TEST(SafeArray, RedimFreesAndZeroesElements) {
  ScopedArray a(SafeArrayCreateVector(VT_BSTR, 0, 3));
  for (LONG i = 0; i < 3; ++i) {
    ScopedBstr s(SysAllocString(u"element"));
    // For VT_BSTR the argument is the string itself, not a pointer to it. The array stores a copy,
    // so ScopedBstr can free its own string after each round.
    ASSERT_EQ(S_OK, SafeArrayPutElement(a.psa, &i, s.b));
  }
  SAFEARRAYBOUND one = {1, 0};
  ASSERT_EQ(S_OK, SafeArrayRedim(a.psa, &one));  // two BSTRs freed (a leak would show under the sanitizer)
  SAFEARRAYBOUND four = {4, 0};
  ASSERT_EQ(S_OK, SafeArrayRedim(a.psa, &four));
  BSTR* data = static_cast<BSTR*>(a.psa->pvData);
  EXPECT_EQ(u"element", Text(data[0]));
  // Slots 1 and 2 held strings before the shrink, so null here shows that regrown slots are
  // cleared and do not expose stale, freed pointers.
  for (int i = 1; i < 4; ++i) EXPECT_EQ(nullptr, data[i]);
}

TEST(SafeArray, RedimRefusesSizesThatOverflow) {
  // No elements yet (the last dimension is empty), but 2^32 * 2^32 * 2^32 after the change.
  SAFEARRAYBOUND bounds[3] = {{0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 0}, {0, 0}};
  // Creation succeeds because the zero count makes the total size zero; the overflow first arises
  // when the last dimension grows.
  ScopedArray a(SafeArrayCreate(VT_VARIANT, 3, bounds));
  ASSERT_NE(nullptr, a.psa);
  SAFEARRAYBOUND huge = {0xFFFFFFFFu, 0};
  EXPECT_EQ(E_OUTOFMEMORY, SafeArrayRedim(a.psa, &huge));
  // The refused resize must leave the old count in place, or the descriptor would claim elements
  // that have no memory.
  EXPECT_EQ(0u, a.psa->rgsabound[0].cElements);
  EXPECT_EQ(E_INVALIDARG, SafeArrayRedim(a.psa, nullptr));
}

TEST(SafeArray, LockedArraysStay) {
  ScopedArray a(SafeArrayCreateVector(VT_I4, 0, 4));
  void* data = nullptr;
  ASSERT_EQ(S_OK, SafeArrayAccessData(a.psa, &data));
  EXPECT_EQ(a.psa->pvData, data);
  EXPECT_EQ(1u, a.psa->cLocks);
  SAFEARRAYBOUND bound = {8, 0};
  // Destroying or resizing could free or move the memory that data points to, so all three calls
  // are refused while the lock is held.
  EXPECT_EQ(DISP_E_ARRAYISLOCKED, SafeArrayDestroy(a.psa));
  EXPECT_EQ(DISP_E_ARRAYISLOCKED, SafeArrayDestroyData(a.psa));
  EXPECT_EQ(DISP_E_ARRAYISLOCKED, SafeArrayRedim(a.psa, &bound));
  // Elements are still reachable while locked.
  LONG index = 3, value = 9;
  EXPECT_EQ(S_OK, SafeArrayPutElement(a.psa, &index, &value));
  // Locks nest: the count goes from 1 to 2 and back to 1, and SafeArrayUnaccessData then brings it
  // to 0.
  ASSERT_EQ(S_OK, SafeArrayLock(a.psa));
  ASSERT_EQ(S_OK, SafeArrayUnlock(a.psa));
  ASSERT_EQ(S_OK, SafeArrayUnaccessData(a.psa));
  EXPECT_EQ(0u, a.psa->cLocks);
  // Unlocking at a count of zero is an error and must not wrap the unsigned counter.
  EXPECT_EQ(E_UNEXPECTED, SafeArrayUnlock(a.psa));
  // The very bound refused above is accepted now, so the lock was the only obstacle.
  EXPECT_EQ(S_OK, SafeArrayRedim(a.psa, &bound));
}

TEST(SafeArray, BstrElementsAreCopied) {
  ScopedArray a(SafeArrayCreateVector(VT_BSTR, 0, 2));
  // The embedded null makes sure that copies go by the stored length; stopping at a terminator
  // would yield only "a".
  const std::u16string text(u"a\0b", 3);
  BSTR original = SysAllocStringLen(text.data(), 3);
  LONG index = 0;
  ASSERT_EQ(S_OK, SafeArrayPutElement(a.psa, &index, original));
  EXPECT_NE(original, static_cast<BSTR*>(a.psa->pvData)[0]);
  // Freed before the reads below, which can then succeed only from the array's own copy.
  SysFreeString(original);

  BSTR first = nullptr, second = nullptr;
  ASSERT_EQ(S_OK, SafeArrayGetElement(a.psa, &index, &first));
  ASSERT_EQ(S_OK, SafeArrayGetElement(a.psa, &index, &second));
  // Every read hands out a fresh string that the caller has to free.
  EXPECT_NE(first, second);
  EXPECT_EQ(text, Text(first));
  EXPECT_EQ(text, Text(second));
  SysFreeString(first);
  SysFreeString(second);

  // Replacing frees the old element; a null BSTR is stored as null.
  ScopedBstr next(SysAllocString(u"next"));
  ASSERT_EQ(S_OK, SafeArrayPutElement(a.psa, &index, next.b));
  ASSERT_EQ(S_OK, SafeArrayPutElement(a.psa, &index, nullptr));
  // A non-null marker, so the check shows that null was really written.
  BSTR got = reinterpret_cast<BSTR>(1);
  ASSERT_EQ(S_OK, SafeArrayGetElement(a.psa, &index, &got));
  EXPECT_EQ(nullptr, got);
}

TEST(SafeArray, VariantElementsAreDeepCopies) {
  ScopedArray a(SafeArrayCreateVector(VT_VARIANT, 0, 2));
  LONG index = 1;
  {
    ScopedVariant v;
    v->vt = VT_BSTR;
    v->bstrVal = SysAllocString(u"inside");
    ASSERT_EQ(S_OK, SafeArrayPutElement(a.psa, &index, &v.v));
  }  // the caller's copy is freed here; the array keeps its own
  VARIANT out;
  out.vt = 0xFFFF;  // the out slot is treated as uninitialized
  ASSERT_EQ(S_OK, SafeArrayGetElement(a.psa, &index, &out));
  ASSERT_EQ(VT_BSTR, out.vt);
  EXPECT_EQ(u"inside", Text(out.bstrVal));
  EXPECT_NE(static_cast<VARIANT*>(a.psa->pvData)[1].bstrVal, out.bstrVal);
  // Frees the string received from the array before out is used as a plain out slot again.
  VariantClear(&out);
  // Element 0 was never stored. Its memory starts zeroed, and zero is VT_EMPTY.
  LONG empty = 0;
  ASSERT_EQ(S_OK, SafeArrayGetElement(a.psa, &empty, &out));
  EXPECT_EQ(VT_EMPTY, out.vt);
}

TEST(SafeArray, InterfaceElementsAreCounted) {
  // Declared outside the block so that both objects outlive the array that holds references to
  // them.
  CountingObject first, second;
  {
    ScopedArray a(SafeArrayCreateVector(VT_UNKNOWN, 0, 1));
    LONG index = 0;
    ASSERT_EQ(S_OK, SafeArrayPutElement(a.psa, &index, static_cast<IUnknown*>(&first)));
    EXPECT_EQ(2u, first.refs());
    // Storing over an element takes a reference on the new object and releases the one on the old.
    ASSERT_EQ(S_OK, SafeArrayPutElement(a.psa, &index, static_cast<IUnknown*>(&second)));
    EXPECT_EQ(1u, first.refs());
    EXPECT_EQ(2u, second.refs());
    IUnknown* got = nullptr;
    ASSERT_EQ(S_OK, SafeArrayGetElement(a.psa, &index, &got));
    EXPECT_EQ(static_cast<IUnknown*>(&second), got);
    // One reference belongs to the object's owner, one to the array and one to got, which the
    // caller must release.
    EXPECT_EQ(3u, second.refs());
    got->Release();

    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(S_OK, SafeArrayCopy(a.psa, &copy));
    // The copied array holds a reference of its own, so the count is 3 again until that copy is
    // destroyed.
    EXPECT_EQ(3u, second.refs());
    ASSERT_EQ(S_OK, SafeArrayDestroy(copy));
  }
  EXPECT_EQ(1u, second.refs());
}

TEST(SafeArray, KindsSizesAndTypes) {
  // The element sizes are those of a 64-bit build: pointers take 8 bytes and a VARIANT takes 24.
  const struct {
    VARTYPE vt;
    UINT size;
  } kinds[] = {{VT_I1, 1},    {VT_UI1, 1},  {VT_I2, 2},      {VT_UI2, 2},      {VT_BOOL, 2},
               {VT_I4, 4},    {VT_UI4, 4},  {VT_INT, 4},     {VT_UINT, 4},     {VT_R4, 4},
               {VT_ERROR, 4}, {VT_I8, 8},   {VT_UI8, 8},     {VT_R8, 8},       {VT_DATE, 8},
               {VT_CY, 8},    {VT_BSTR, 8}, {VT_UNKNOWN, 8}, {VT_DISPATCH, 8}, {VT_VARIANT, 24}};
  for (const auto& k : kinds) {
    ScopedArray a(SafeArrayCreateVector(k.vt, 0, 2));
    ASSERT_NE(nullptr, a.psa) << k.vt;
    EXPECT_EQ(k.size, SafeArrayGetElemsize(a.psa)) << k.vt;
    VARTYPE vt = VT_EMPTY;
    ASSERT_EQ(S_OK, SafeArrayGetVartype(a.psa, &vt)) << k.vt;
    EXPECT_EQ(k.vt, vt);
    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(S_OK, SafeArrayCopy(a.psa, &copy));
    ASSERT_EQ(S_OK, SafeArrayGetVartype(copy, &vt));
    EXPECT_EQ(k.vt, vt);
    SafeArrayDestroy(copy);
  }
  // None of these can be an element type here, so creation gives null and there is nothing to
  // free.
  for (VARTYPE vt : {VARTYPE(VT_EMPTY), VARTYPE(VT_NULL), VARTYPE(VT_DECIMAL), VARTYPE(VT_RECORD), VARTYPE(15),
                     VARTYPE(VT_I4 | VT_BYREF)}) {
    EXPECT_EQ(nullptr, SafeArrayCreateVector(vt, 0, 1)) << vt;
  }
  SAFEARRAYBOUND bound = {1, 0};
  EXPECT_EQ(nullptr, SafeArrayCreate(VT_I4, 0, &bound));
  EXPECT_EQ(nullptr, SafeArrayCreate(VT_I4, 1, nullptr));
}

TEST(SafeArray, RefusesSizesThatOverflow) {
  SAFEARRAYBOUND count[4] = {{0x10000, 0}, {0x10000, 0}, {0x10000, 0}, {0x10000, 0}};  // 2^64 elements
  // The product wraps to 0 in 64-bit arithmetic, so an unchecked multiplication would take this
  // for an empty array.
  EXPECT_EQ(nullptr, SafeArrayCreate(VT_UI1, 4, count));
  SAFEARRAYBOUND bytes[2] = {{0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 0}};  // fits in 64 bits, times 24 does not
  EXPECT_EQ(nullptr, SafeArrayCreate(VT_VARIANT, 2, bytes));
}

TEST(SafeArray, EmptyArrays) {
  ScopedArray a(SafeArrayCreateVector(VT_I4, 0, 0));
  ASSERT_NE(nullptr, a.psa);
  // Even without elements the data pointer is set, so null can stand for data that was not
  // allocated.
  EXPECT_NE(nullptr, a.psa->pvData);
  LONG bound = 0;
  ASSERT_EQ(S_OK, SafeArrayGetUBound(a.psa, 1, &bound));
  // The upper bound is lower bound + count - 1, here 0 + 0 - 1 = -1, which leaves no valid index.
  EXPECT_EQ(-1, bound);
  LONG index = 0, value = 0;
  EXPECT_EQ(DISP_E_BADINDEX, SafeArrayGetElement(a.psa, &index, &value));
  SAFEARRAYBOUND two = {2, 0};
  ASSERT_EQ(S_OK, SafeArrayRedim(a.psa, &two));
  EXPECT_EQ(S_OK, SafeArrayGetElement(a.psa, &index, &value));
}

TEST(SafeArray, CopyIsDeep) {
  SAFEARRAYBOUND bounds[2] = {{2, 1}, {2, -3}};
  ScopedArray a(SafeArrayCreate(VT_BSTR, 2, bounds));
  // The dimensions run from 1 to 2 and from -3 to -2, so this is the last element.
  LONG index[2] = {2, -2};
  ScopedBstr text(SysAllocString(u"original"));
  ASSERT_EQ(S_OK, SafeArrayPutElement(a.psa, index, text.b));
  SAFEARRAY* raw = nullptr;
  ASSERT_EQ(S_OK, SafeArrayCopy(a.psa, &raw));
  ScopedArray copy(raw);
  LONG bound;
  ASSERT_EQ(S_OK, SafeArrayGetLBound(copy.psa, 2, &bound));
  EXPECT_EQ(-3, bound);
  ScopedBstr other(SysAllocString(u"changed"));
  // Changes only the copy; the read from the first array below must still give the old text.
  ASSERT_EQ(S_OK, SafeArrayPutElement(copy.psa, index, other.b));
  BSTR got = nullptr;
  ASSERT_EQ(S_OK, SafeArrayGetElement(a.psa, index, &got));
  EXPECT_EQ(u"original", Text(got));
  SysFreeString(got);

  SAFEARRAY* none = reinterpret_cast<SAFEARRAY*>(1);
  // Copying a null array counts as success and yields null, replacing the marker value.
  EXPECT_EQ(S_OK, SafeArrayCopy(nullptr, &none));
  EXPECT_EQ(nullptr, none);

  // CopyData needs the same shape and replaces the target's elements.
  ScopedArray target(SafeArrayCreate(VT_BSTR, 2, bounds));
  ASSERT_EQ(S_OK, SafeArrayCopyData(copy.psa, target.psa));
  ASSERT_EQ(S_OK, SafeArrayGetElement(target.psa, index, &got));
  EXPECT_EQ(u"changed", Text(got));
  SysFreeString(got);
  // It also has four BSTR elements, but in one dimension instead of two, so the refusal rests on
  // the shape and not on the total count.
  ScopedArray other_shape(SafeArrayCreateVector(VT_BSTR, 0, 4));
  EXPECT_EQ(E_INVALIDARG, SafeArrayCopyData(copy.psa, other_shape.psa));
}

TEST(SafeArray, DescriptorAndDataSeparately) {
  SAFEARRAY* psa = nullptr;
  ASSERT_EQ(S_OK, SafeArrayAllocDescriptorEx(VT_R8, 2, &psa));
  // The bounds must be filled in before SafeArrayAllocData, which sizes the memory from them. They
  // are stored in reverse: three columns first, then two rows.
  psa->rgsabound[0] = {3, 0};
  psa->rgsabound[1] = {2, 0};
  ASSERT_EQ(S_OK, SafeArrayAllocData(psa));
  LONG index[2] = {1, 2};
  double value = 4.5;
  ASSERT_EQ(S_OK, SafeArrayPutElement(psa, index, &value));
  // Row 1, column 2 is at 1 + 2 * 2 = 5, as in an array made by SafeArrayCreate.
  EXPECT_EQ(4.5, static_cast<double*>(psa->pvData)[5]);
  // Data goes first, while the descriptor that points to it still exists.
  ASSERT_EQ(S_OK, SafeArrayDestroyData(psa));
  EXPECT_EQ(nullptr, psa->pvData);
  EXPECT_EQ(S_OK, SafeArrayDestroyDescriptor(psa));

  EXPECT_EQ(E_INVALIDARG, SafeArrayAllocDescriptor(0, &psa));
  EXPECT_EQ(nullptr, psa);
  // The dimension count is a 16-bit field, so 0x10000 is the first value that does not fit.
  EXPECT_EQ(E_INVALIDARG, SafeArrayAllocDescriptor(0x10000, &psa));
  ASSERT_EQ(S_OK, SafeArrayAllocDescriptor(1, &psa));
  VARTYPE vt;
  EXPECT_EQ(E_INVALIDARG, SafeArrayGetVartype(psa, &vt));  // a bare descriptor records no type
  EXPECT_EQ(S_OK, SafeArrayDestroyDescriptor(psa));
}

TEST(SafeArray, NullArguments) {
  // Because null is accepted, ScopedArray can hold the result of a failed creation.
  EXPECT_EQ(S_OK, SafeArrayDestroy(nullptr));
  // These two return a plain number, not an HRESULT, so null can only show as 0.
  EXPECT_EQ(0u, SafeArrayGetDim(nullptr));
  EXPECT_EQ(0u, SafeArrayGetElemsize(nullptr));
  LONG bound;
  EXPECT_EQ(E_INVALIDARG, SafeArrayGetLBound(nullptr, 1, &bound));
  EXPECT_EQ(E_INVALIDARG, SafeArrayLock(nullptr));
  void* data;
  EXPECT_EQ(E_INVALIDARG, SafeArrayAccessData(nullptr, &data));
  ScopedArray a(SafeArrayCreateVector(VT_I4, 0, 1));
  LONG index = 0;
  // For VT_I4 the argument is the address of the value, so null is refused, unlike a null BSTR,
  // which is itself a value.
  EXPECT_EQ(E_INVALIDARG, SafeArrayPutElement(a.psa, &index, nullptr));
  EXPECT_EQ(E_INVALIDARG, SafeArrayGetElement(a.psa, nullptr, &bound));
}

}  // namespace
