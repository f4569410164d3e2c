/*
 * Checks the value wrappers Bstr, Variant and SafeArray and the enumerator CComEnumVariant. The
 * common thread is ownership: copies are deep, Attach and Detach hand a resource over without
 * copying it, and a value given out belongs to the receiver. Interface ownership is measured with
 * StackCounted, whose count must be back at zero once the wrappers are gone.
 */
#include <gtest/gtest.h>

#include <string>

#include "atl_test_support.h"

namespace {

using namespace std::string_view_literals;

// Counts references; never freed (lives on the stack of the test).
class StackCounted : public ITestFoo {
 public:
  // Clears the result before checking the IID, so a refused query leaves null behind, and counts a
  // reference when it succeeds.
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_ITestFoo)) return E_NOINTERFACE;
    *ppv = static_cast<ITestFoo*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  // Reaching zero deletes nothing, which lets a test read refs after the last wrapper has let go.
  STDMETHOD_(ULONG, Release)() override { return --refs; }
  STDMETHOD(Foo)(LONG* v) override {
    *v = 0;
    return S_OK;
  }
  // Starts at zero because the test holds no reference of its own. The first wrapper takes it to
  // 1.
  ULONG refs = 0;
};

// --- Bstr -------------------------------------------------------------------

TEST(AtlBstr, EmbeddedZerosSurviveCopyAppendAndCompare) {
  // The sv literal carries its length of 3. A plain character pointer would end at the embedded
  // zero and give 1.
  Bstr a(u"a\0b"sv);
  ASSERT_EQ(3u, a.Length());
  Bstr copy(a);
  EXPECT_NE(a.m_str, copy.m_str);
  EXPECT_EQ(3u, copy.Length());
  EXPECT_EQ(a, copy);
  EXPECT_FALSE(a == Bstr(u"a\0c"sv));
  EXPECT_FALSE(a == u"a") << "comparison must not stop at the embedded zero";
  // The lengths go from 3 to 6 here and to 9 after AppendBSTR, with the zeros kept inside.
  ASSERT_EQ(S_OK, a.Append(copy));
  EXPECT_EQ(u"a\0ba\0b"sv, a.View());
  ASSERT_EQ(S_OK, a.AppendBSTR(copy));
  EXPECT_EQ(9u, a.Length());
  BSTR out = nullptr;
  // The caller receives a string of its own and has to free it.
  ASSERT_EQ(S_OK, copy.CopyTo(&out));
  EXPECT_EQ(3u, SysStringLen(out));
  SysFreeString(out);
  Bstr assigned;
  assigned = copy;
  EXPECT_EQ(u"a\0b"sv, assigned.View());
}

TEST(AtlBstr, NullAndEmptyAndOwnership) {
  Bstr none;
  EXPECT_EQ(nullptr, none.m_str);
  EXPECT_EQ(0u, none.Length());
  // A null string and an empty one compare as equal, although only the first is known to hold no
  // buffer.
  EXPECT_TRUE(none == Bstr(u""));
  EXPECT_TRUE(none == nullptr);
  EXPECT_EQ(S_OK, none.Append(u"x"));
  EXPECT_EQ(u"x"sv, none.View());
  BSTR raw = SysAllocString(u"owned");
  Bstr holder;
  // Attach takes the very pointer, without a copy, and Detach gives it back. The holder is null
  // afterwards, so freeing the string falls to the test.
  holder.Attach(raw);
  EXPECT_EQ(raw, holder.m_str);
  BSTR back = holder.Detach();
  EXPECT_EQ(raw, back);
  EXPECT_EQ(nullptr, holder.m_str);
  SysFreeString(back);
  // operator& frees the old string before it is filled again (ASan sees leaks).
  Bstr filled(u"first");
  BSTR* slot = &filled;
  EXPECT_EQ(nullptr, *slot);
  *slot = SysAllocString(u"second");
  EXPECT_EQ(u"second"sv, filled.View());
  EXPECT_EQ("second", filled.ToUtf8());
  // The two UTF-8 bytes C3 BC become one UTF-16 unit, U+00FC.
  EXPECT_EQ(u"\u00FC"sv, Bstr::FromUtf8("\xC3\xBC").View());
}

// --- Variant ----------------------------------------------------------------

TEST(AtlVariant, ConstructorsPickTheType) {
  struct Case {
    Variant v;
    VARTYPE vt;
  };
  // 1L maps to VT_I8 because long has 64 bits here. A date is a plain double and an error code a
  // plain integer, so those two rows must name their type.
  const Case cases[] = {
      {Variant(true), VT_BOOL},
      {Variant(static_cast<signed char>(1)), VT_I1},
      {Variant(BYTE{1}), VT_UI1},
      {Variant(SHORT{1}), VT_I2},
      {Variant(USHORT{1}), VT_UI2},
      {Variant(1), VT_I4},
      {Variant(1u), VT_UI4},
      {Variant(1L), VT_I8},
      {Variant(1ULL), VT_UI8},
      {Variant(1.5f), VT_R4},
      {Variant(1.5), VT_R8},
      {Variant(2.0, VT_DATE), VT_DATE},
      {Variant(E_FAIL, VT_ERROR), VT_ERROR},
      {Variant(u"x"), VT_BSTR},
  };
  for (const Case& c : cases) EXPECT_EQ(c.vt, c.v.vt);
  EXPECT_EQ(VARIANT_TRUE, Variant(true).boolVal);
  // A constructor can only report failure by throwing, and ComGuard turns the exception into an
  // HRESULT. A number labelled VT_BSTR is refused, since its bits would later be used as a string
  // pointer.
  EXPECT_EQ(E_INVALIDARG, ComGuard([] { Variant bad(1, VT_BSTR); }));
}

TEST(AtlVariant, CopiesAreDeepAndMovesSteal) {
  Variant text(u"a\0b"sv);
  Variant copy(text);
  ASSERT_EQ(VT_BSTR, copy.vt);
  EXPECT_NE(text.bstrVal, copy.bstrVal);
  EXPECT_EQ(3u, SysStringLen(copy.bstrVal));
  EXPECT_TRUE(copy == text);
  // Writes into the copy's buffer. Had the two shared one, they would still compare equal.
  copy.bstrVal[0] = u'z';
  EXPECT_FALSE(copy == text);

  // Declared outside the inner block so that its count can be read after the variants are
  // destroyed.
  StackCounted obj;
  {
    Variant unk(static_cast<IUnknown*>(&obj));
    EXPECT_EQ(1u, obj.refs);
    Variant second = unk;
    EXPECT_EQ(2u, obj.refs);
    // Moving transfers the reference: the count stays at 2 and the source is left empty, so it
    // releases nothing later.
    Variant moved(std::move(second));
    EXPECT_EQ(VT_EMPTY, second.vt);
    EXPECT_EQ(2u, obj.refs);
    moved = 5;  // releases the interface
    EXPECT_EQ(1u, obj.refs);
    EXPECT_EQ(VT_I4, moved.vt);
  }
  EXPECT_EQ(0u, obj.refs);
}

TEST(AtlVariant, AttachDetachAndChangeType) {
  Variant v(u"42");
  ASSERT_EQ(S_OK, v.ChangeType(VT_I4));
  EXPECT_EQ(VT_I4, v.vt);
  EXPECT_EQ(42, v.lVal);
  Variant bad(u"forty");
  // A failed conversion must leave the old value in place, as the next two checks confirm.
  EXPECT_EQ(DISP_E_TYPEMISMATCH, bad.ChangeType(VT_I4));
  ASSERT_EQ(VT_BSTR, bad.vt);
  EXPECT_EQ(u"forty"sv, std::u16string_view(bad.bstrVal));
  Variant target;
  ASSERT_EQ(S_OK, target.ChangeType(VT_BSTR, &v));
  EXPECT_EQ(u"42"sv, std::u16string_view(target.bstrVal));

  VARIANT raw;
  // A VARIANT on the stack begins with arbitrary bytes, so it gets a valid type before it is
  // passed on.
  VariantInit(&raw);
  ASSERT_EQ(S_OK, target.Detach(&raw));
  EXPECT_EQ(VT_EMPTY, target.vt);
  EXPECT_EQ(VT_BSTR, raw.vt);
  Variant owner;
  // Attach empties raw, so only owner will free the string.
  ASSERT_EQ(S_OK, owner.Attach(&raw));
  EXPECT_EQ(VT_EMPTY, raw.vt);
  EXPECT_EQ(u"42"sv, std::u16string_view(owner.bstrVal));
  EXPECT_EQ(S_OK, owner.Clear());
  EXPECT_EQ(VT_EMPTY, owner.vt);
}

// --- SafeArray ---------------------------------------------------------------

TEST(AtlSafeArray, TypedElementsBoundsAndGrowth) {
  SafeArray<LONG> sa;
  // Three elements starting at index 1, so 1 to 3 are valid and both 0 and 4 are refused below.
  ASSERT_EQ(S_OK, sa.Create(3, 1));
  EXPECT_EQ(3u, sa.GetCount());
  EXPECT_EQ(1, sa.GetLowerBound());
  EXPECT_EQ(3, sa.GetUpperBound());
  for (LONG i = 1; i <= 3; ++i) EXPECT_EQ(S_OK, sa.SetAt(i, i * 10));
  EXPECT_EQ(20, sa.GetAt(2));
  // GetAt returns the element itself, so a bad index arrives as an exception and needs ComGuard.
  // SetAt reports it through its HRESULT.
  EXPECT_EQ(DISP_E_BADINDEX, ComGuard([&] { return sa.GetAt(0); }));
  EXPECT_EQ(DISP_E_BADINDEX, sa.SetAt(4, 1));
  // Add grows the array by one and stores at the new upper bound, so index 4 becomes valid.
  ASSERT_EQ(S_OK, sa.Add(40));
  EXPECT_EQ(4u, sa.GetCount());
  EXPECT_EQ(40, sa[4]);
  EXPECT_EQ(10, sa[1]) << "growing keeps the elements";
  // Owned arrays are locked: no one else destroys them under the wrapper.
  EXPECT_EQ(DISP_E_ARRAYISLOCKED, SafeArrayDestroy(sa));
  VARTYPE vt = VT_EMPTY;
  ASSERT_EQ(S_OK, SafeArrayGetVartype(sa, &vt));
  EXPECT_EQ(VT_I4, vt);
}

TEST(AtlSafeArray, StringsVariantsAndOwnership) {
  SafeArray<BSTR> strings;
  Bstr zeroed(u"x\0y"sv);
  ASSERT_EQ(S_OK, strings.Add(zeroed));
  ASSERT_EQ(S_OK, strings.Add(Bstr(u"two")));
  EXPECT_EQ(2u, strings.GetCount());
  EXPECT_NE(zeroed.m_str, strings.GetAt(0)) << "elements are copies";
  EXPECT_EQ(3u, SysStringLen(strings.GetAt(0)));
  SAFEARRAY* detached = strings.Detach();
  EXPECT_EQ(nullptr, strings.m_psa);
  SafeArray<LONG> wrongType;
  // The refused array still belongs to the caller, which is why it can be attached to again
  // afterwards.
  EXPECT_EQ(E_INVALIDARG, wrongType.Attach(detached));
  SafeArray<BSTR> again;
  ASSERT_EQ(S_OK, again.Attach(detached));
  EXPECT_EQ(u"two"sv, std::u16string_view(again.GetAt(1)));
  SafeArray<BSTR> copied(again);
  EXPECT_NE(again.m_psa, copied.m_psa);
  // Copying the wrapper duplicates the strings too, not just the array of pointers.
  EXPECT_NE(again.GetAt(1), copied.GetAt(1));

  SafeArray<VARIANT> variants;
  ASSERT_EQ(S_OK, variants.Add(Variant(7)));
  ASSERT_EQ(S_OK, variants.Add(Variant(u"seven")));
  Variant inVariant(static_cast<const SAFEARRAY*>(variants.m_psa));
  EXPECT_EQ(VT_ARRAY | VT_VARIANT, inVariant.vt);
  // The variant holds its own copy of the array, so variants goes on owning the original.
  EXPECT_NE(variants.m_psa, inVariant.parray);
}

// --- IEnumVARIANT -------------------------------------------------------------

class AtlEnumVariant : public ::testing::Test {
 protected:
  void SetUp() override {
    source_.emplace_back(1);
    source_.emplace_back(u"two");
    source_.emplace_back(3);
    ASSERT_EQ(S_OK, CComEnumVariant::Create(source_, &enum_));
  }
  std::vector<Variant> source_;
  ComPtr<IEnumVARIANT> enum_;
};

TEST_F(AtlEnumVariant, NextReportsShortReadsWithSFalse) {
  VARIANT out[4];
  // A value no call here would return, so a count left unwritten would show.
  ULONG fetched = 99;
  ASSERT_EQ(S_OK, enum_->Next(2, out, &fetched));
  EXPECT_EQ(2u, fetched);
  EXPECT_EQ(1, out[0].lVal);
  EXPECT_EQ(u"two"sv, std::u16string_view(out[1].bstrVal));
  // Next hands over copies that the caller must clear. For the string this frees its memory.
  VariantClear(&out[0]);
  VariantClear(&out[1]);
  // Four are requested and one is left, so that one is delivered and S_FALSE reports the
  // shortfall.
  ASSERT_EQ(S_FALSE, enum_->Next(4, out, &fetched));
  EXPECT_EQ(1u, fetched);
  EXPECT_EQ(3, out[0].lVal);
  // The count pointer may be null only when a single element is requested. With two, the caller
  // could not tell how many arrived.
  EXPECT_EQ(S_FALSE, enum_->Next(1, out, nullptr));
  EXPECT_EQ(E_POINTER, enum_->Next(2, out, nullptr));
  EXPECT_EQ(E_POINTER, enum_->Next(1, nullptr, &fetched));
}

TEST_F(AtlEnumVariant, SnapshotIgnoresLaterChanges) {
  source_[0] = 100;
  source_.clear();
  Variant first;
  ASSERT_EQ(S_OK, enum_->Next(1, &first, nullptr));
  EXPECT_EQ(1, first.lVal);
}

TEST_F(AtlEnumVariant, SkipResetAndClone) {
  // Moves the cursor to the second element, which the clone and then the original both read.
  EXPECT_EQ(S_OK, enum_->Skip(1));
  ComPtr<IEnumVARIANT> clone;
  ASSERT_EQ(S_OK, enum_->Clone(&clone));
  Variant v;
  ASSERT_EQ(S_OK, clone->Next(1, &v, nullptr));
  EXPECT_EQ(VT_BSTR, v.vt) << "the clone starts at the original's cursor";
  Variant w;
  ASSERT_EQ(S_OK, enum_->Next(1, &w, nullptr));
  EXPECT_EQ(VT_BSTR, w.vt) << "advancing the clone leaves the original";
  // Only one element is left at this point, so skipping five runs into the end.
  EXPECT_EQ(S_FALSE, enum_->Skip(5));
  Variant none;
  EXPECT_EQ(S_FALSE, enum_->Next(1, &none, nullptr));
  EXPECT_EQ(S_OK, enum_->Reset());
  Variant again;
  ASSERT_EQ(S_OK, enum_->Next(1, &again, nullptr));
  EXPECT_EQ(1, again.lVal);
  EXPECT_EQ(E_POINTER, enum_->Clone(nullptr));
}

TEST(AtlEnumVariantObjects, ElementsAreReferenced) {
  StackCounted obj;
  {
    Variant v(static_cast<IUnknown*>(&obj));
    ComPtr<IEnumVARIANT> e;
    ASSERT_EQ(S_OK, CComEnumVariant::Create(&v, 1, &e));
    // One reference is held by v and one by the enumerator's snapshot. Next adds a third for out.
    EXPECT_EQ(2u, obj.refs);
    Variant out;
    ASSERT_EQ(S_OK, e->Next(1, &out, nullptr));
    EXPECT_EQ(3u, obj.refs);
  }
  EXPECT_EQ(0u, obj.refs);
}

}  // namespace
