// Parent links, collections, enumerators, the simple array and helper-object
// counting.
#include <gtest/gtest.h>

#include "model/ref_counted.h"
#include "model/simple_array.h"
#include "model_test_support.h"
#include "platform/typelib.h"
#include "platform/utf.h"

using namespace sorv::model::test;

namespace {

using namespace sorv::model;

// Every test leaves the module's lock count as it found it.
class ModelTest : public ::testing::Test {
 protected:
  // The list of destroyed objects is shared between tests, so it is emptied before each one. The
  // lock count is stored rather than assumed to be zero.
  void SetUp() override {
    Destroyed().clear();
    baseLocks_ = ModuleLockCount();
  }
  // An object that a test leaves unreleased shows up here as a lock count above the stored one, so
  // each test has to drop its references before it ends.
  void TearDown() override { EXPECT_EQ(baseLocks_, ModuleLockCount()); }

  // A root with one source that has properties b, A, c (set in that order).
  void MakeSourceWithProperties() {
    root_ = Root::Create(nullptr);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_NE(nullptr, root_);
    source_ = Source::Create(root_);
    ASSERT_NE(nullptr, source_);
    // The root takes over the source's creation reference with this entry. Tests therefore release
    // root_ alone, and that takes the source down with it.
    root_->children.push_back(source_);
    for (const char16_t* name : {u"b", u"A", u"c"}) {
      VARIANT v;
      V_VT(&v) = VT_I4;
      // Each value is the code of the name's first character. The collection sorts by name, so the
      // items are numbered A = 1, b = 2, c = 3, whatever the order of setting.
      V_I4(&v) = name[0];
      ASSERT_EQ(S_OK, source_->SetProperty(name, v));
    }
    properties_ = source_->container->GetProperties();
    ASSERT_NE(nullptr, properties_);
  }
  // A missing item is not an error: get_Item still answers S_OK but leaves the pointer null, which
  // is returned as the marker text. Name and item are both released here, so the lock count in
  // TearDown stays balanced.
  std::u16string ItemName(VARIANT index) {
    IProperty* item = nullptr;
    EXPECT_EQ(S_OK, properties_->get_Item(index, &item));
    if (item == nullptr) return u"<null>";
    BSTR name = nullptr;
    item->get_Name(&name);
    std::u16string result(name);
    SysFreeString(name);
    item->Release();
    return result;
  }

  LONG baseLocks_ = 0;
  // Plain pointers without counting. The test owns one reference through root_; the source and its
  // properties must not be used after that is released unless something else holds them.
  Root* root_ = nullptr;
  Source* source_ = nullptr;
  DataSourceProperties* properties_ = nullptr;
};

VARIANT I4(LONG v) {
  VARIANT r;
  V_VT(&r) = VT_I4;
  V_I4(&r) = v;
  return r;
}

TEST_F(ModelTest, ItemByNumberIsOneBasedAndConvertsOtherTypes) {
  MakeSourceWithProperties();
  VARIANT r8;
  V_VT(&r8) = VT_R8;
  // The number is rounded, not cut off: 1.9 becomes 2 and finds b, where cutting would give 1 and
  // find A.
  V_R8(&r8) = 1.9;
  VARIANT i8;
  V_VT(&i8) = VT_I8;
  V_I8(&i8) = (1LL << 32) + 3;  // low 32 bits: 3
  VARIANT text;
  V_VT(&text) = VT_BSTR;
  V_BSTR(&text) = SysAllocString(u"2");  // a name, not a number
  EXPECT_EQ(u"A", ItemName(I4(1)));
  EXPECT_EQ(u"b", ItemName(r8));
  EXPECT_EQ(u"c", ItemName(i8));
  EXPECT_EQ(u"<null>", ItemName(I4(0)));
  EXPECT_EQ(u"<null>", ItemName(I4(4)));
  EXPECT_EQ(u"<null>", ItemName(text));
  VariantClear(&text);
  root_->Release();
}

// Lookup by name finds b for "B". An index passed by reference is followed first, so a VARIANT
// pointing at a string or number works like one that holds it.
TEST_F(ModelTest, ItemByNameIgnoresCaseAndDereferencesByRefIndexes) {
  MakeSourceWithProperties();
  BSTR upper = SysAllocString(u"B");
  VARIANT byName;
  V_VT(&byName) = VT_BSTR;
  V_BSTR(&byName) = upper;
  EXPECT_EQ(u"b", ItemName(byName));
  VARIANT refName;
  V_VT(&refName) = VT_BSTR | VT_BYREF;
  // byName and refName both use the string upper without owning it. Neither is cleared; the string
  // is freed once, near the end of the test.
  V_BSTRREF(&refName) = &upper;
  EXPECT_EQ(u"b", ItemName(refName));
  LONG three = 3;
  VARIANT refNumber;
  V_VT(&refNumber) = VT_I4 | VT_BYREF;
  V_I4REF(&refNumber) = &three;
  EXPECT_EQ(u"c", ItemName(refNumber));
  VARIANT missing;
  V_VT(&missing) = VT_BSTR;
  V_BSTR(&missing) = SysAllocString(u"zz");
  EXPECT_EQ(u"<null>", ItemName(missing));
  VariantClear(&missing);
  SysFreeString(upper);
  root_->Release();
}

// A one-based number becomes a zero-based position, so 3 gives 2. Zero, negative numbers and
// numbers past the count give -1.
TEST_F(ModelTest, NumericFindIndexFindsOnlyExistingItems) {
  MakeSourceWithProperties();
  struct Case {
    LONG number;
    int position;
    bool found;
  } cases[] = {{1, 0, true}, {3, 2, true}, {4, -1, false}, {0, -1, false}, {-5, -1, false}};
  for (const Case& c : cases) {
    // Starts as the opposite of the expected answer, so a call that fails to set it is noticed.
    bool found = !c.found;
    EXPECT_EQ(c.position, properties_->FindIndex(I4(c.number), &found, true)) << c.number;
    EXPECT_EQ(c.found, found) << c.number;
  }
  root_->Release();
}

// An item with an existing key goes in front of its equals. With six marks, 100 is placed before 3
// and 101 before 100, giving 0, 1, 2, 101, 100, 3, 4, 5. The different counts run the same checks
// on shorter and longer lists.
TEST_F(ModelTest, SortedInsertionPutsEqualKeysFirstWithAndWithoutBisection) {
  for (int count : {6, 7, 8, 13}) {
    Root* root = Root::Create(nullptr);
    Marks* marks = Marks::Create(root);
    root->children.push_back(marks);
    // Times 0, 10, 20, ...; then two more at 30 and one new one at 30.
    for (int i = 0; i < count; ++i) {
      Mark* mark = Mark::Create(marks, i * 10.0, i);
      ASSERT_TRUE(marks->Add(mark));
      // Drops the creation reference once the collection has the mark, which leaves the mark's
      // life to the collection.
      mark->InternalRelease();
    }
    Mark* equal = Mark::Create(marks, 30.0, 100);
    ASSERT_TRUE(marks->Add(equal));
    equal->InternalRelease();
    Mark* last = Mark::Create(marks, 30.0, 101);
    ASSERT_TRUE(marks->Add(last));
    last->InternalRelease();
    std::vector<int> expected;
    for (int i = 0; i < count; ++i) {
      if (i == 3) expected.insert(expected.end(), {101, 100});
      expected.push_back(i);
    }
    EXPECT_EQ(expected, marks->Ids()) << count;
    EXPECT_EQ(count + 2, marks->GetCount());
    // Lookups by key: the first of equal items; past the end: Count.
    VARIANT key;
    V_VT(&key) = VT_R8;
    for (int i = 0; i < count; ++i) {
      V_R8(&key) = i * 10.0;
      bool found = false;
      // The two added marks push later items back by two: key 30 gives position 3, the first of
      // the equal ones, while key 40 gives 6.
      EXPECT_EQ(i <= 3 ? i : i + 2, marks->FindIndex(key, &found, true)) << count << " " << i;
      EXPECT_TRUE(found);
      V_R8(&key) = i * 10.0 + 5;
      // A key between two items gives the position where it would be inserted. With six marks, 25
      // gives 3, 35 gives 6 and 55 gives 8, which is the count.
      EXPECT_EQ(i < 3 ? i + 1 : i + 3, marks->FindIndex(key, &found, true));
      EXPECT_FALSE(found);
    }
    VARIANT name;
    V_VT(&name) = VT_BSTR;
    V_BSTR(&name) = SysAllocString(u"x");
    bool found = true;
    EXPECT_EQ(-1, marks->FindIndex(name, &found, true));  // marks have no names
    VariantClear(&name);
    root->Release();
  }
}

// The second Remove answers false and the count stays at 0. The mark must still be alive then,
// because its pointer is passed in again.
TEST_F(ModelTest, RemovingAnItemTwiceIsReportedAndIgnored) {
  Root* root = Root::Create(nullptr);
  Marks* marks = Marks::Create(root);
  root->children.push_back(marks);
  Mark* mark = Mark::Create(marks, 1.0, 1);
  mark->InternalAddRef();  // the test's own hold across the removal
  ASSERT_TRUE(marks->Add(mark));
  mark->InternalRelease();
  EXPECT_TRUE(marks->Remove(mark));
  EXPECT_FALSE(marks->Remove(mark));
  EXPECT_EQ(0, marks->GetCount());
  mark->InternalRelease();
  root->Release();
}

TEST_F(ModelTest, EnumeratorNextSkipResetClone) {
  MakeSourceWithProperties();
  IUnknown* unknown = nullptr;
  ASSERT_EQ(S_OK, properties_->get__NewEnum(&unknown));
  IEnumVARIANT* e = nullptr;
  ASSERT_EQ(S_OK, unknown->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&e)));
  unknown->Release();
  // Takes the name out of a fetched slot and clears it. Clearing matters because the next fetch
  // reuses the same slots, and a reference left there would be lost.
  auto name = [](VARIANT& v) {
    EXPECT_EQ(VT_DISPATCH, V_VT(&v));
    IProperty* p = nullptr;
    V_DISPATCH(&v)->QueryInterface(IID_IProperty, reinterpret_cast<void**>(&p));
    BSTR n = nullptr;
    p->get_Name(&n);
    std::u16string s(n);
    SysFreeString(n);
    p->Release();
    VariantClear(&v);
    return s;
  };
  VARIANT v[4];
  ULONG fetched = 0;
  // The fetched pointer may be null only when one item is asked for. The refused call does not
  // move the position, as the next fetch still gives A.
  EXPECT_EQ(E_POINTER, e->Next(2, v, nullptr));
  ASSERT_EQ(S_OK, e->Next(1, v, nullptr));
  EXPECT_EQ(u"A", name(v[0]));
  IEnumVARIANT* clone = nullptr;
  ASSERT_EQ(S_OK, e->Clone(&clone));
  ASSERT_EQ(S_FALSE, e->Next(4, v, &fetched));
  ASSERT_EQ(2u, fetched);
  EXPECT_EQ(u"b", name(v[0]));
  EXPECT_EQ(u"c", name(v[1]));
  ASSERT_EQ(S_OK, clone->Next(1, v, &fetched));  // the clone starts where it was made
  EXPECT_EQ(u"b", name(v[0]));
  EXPECT_EQ(S_OK, e->Reset());
  // Skipping two of three items leaves c. Skipping five more runs out, answers S_FALSE and stops
  // at the end, so the following fetch gets nothing.
  EXPECT_EQ(S_OK, e->Skip(2));
  EXPECT_EQ(S_FALSE, e->Skip(5));
  EXPECT_EQ(S_FALSE, e->Next(1, v, &fetched));
  EXPECT_EQ(0u, fetched);
  e->Release();
  root_->Release();  // the clone's snapshot still holds the properties
  ASSERT_EQ(S_OK, clone->Next(1, v, &fetched));
  EXPECT_EQ(u"c", name(v[0]));
  clone->Release();
}

// A client's reference to one property is enough to keep the source and the root alive after the
// creator lets go. Releasing it ends the whole chain.
TEST_F(ModelTest, ClientReferenceKeepsTheParentChainAlive) {
  MakeSourceWithProperties();
  IProperty* property = nullptr;
  ASSERT_EQ(S_OK, properties_->GetItemByIndex(2, &property));
  root_->Release();  // the creator's reference: only the client's remains
  EXPECT_TRUE(Destroyed().empty());
  BSTR name = nullptr;
  property->get_Name(&name);
  EXPECT_EQ(std::u16string(u"b"), name);
  SysFreeString(name);
  EXPECT_GT(ModuleLockCount(), baseLocks_);
  property->Release();
  EXPECT_EQ((std::vector<std::string>{"source", "root"}), Destroyed());  // the root releases its children first
}

TEST_F(ModelTest, DispatchPartsAnswerOneTypeInfo) {
  MakeSourceWithProperties();
  UINT count = 0;
  EXPECT_EQ(S_OK, properties_->GetTypeInfoCount(&count));
  EXPECT_EQ(1u, count);
  ITypeInfo* info = nullptr;
  EXPECT_EQ(DISP_E_BADINDEX, properties_->GetTypeInfo(1, 0, &info));
  ASSERT_EQ(S_OK, properties_->GetTypeInfo(0, 0, &info));
  info->Release();
  root_->Release();
}

// After the five additions and two insertions the array holds -1, 0, 10, 20, 30, 40, 99. Inserting
// at the size appends, but index 8 lies beyond size 7 and is refused. RemoveAt(1) takes out the 0,
// leaving six items, so index 6 is no longer valid.
TEST(SimpleArray, GrowsInsertsAndRejectsBadIndexes) {
  CZelSimpleArray<int> a;
  EXPECT_EQ(0, a.GetCapacity());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(a.Add(i * 10));
  EXPECT_EQ(8, a.GetCapacity());
  EXPECT_TRUE(a.InsertAt(0, -1));
  EXPECT_TRUE(a.InsertAt(6, 99));
  EXPECT_FALSE(a.InsertAt(8, 5));
  EXPECT_TRUE(a.RemoveAt(1));
  EXPECT_FALSE(a.RemoveAt(6));
  EXPECT_FALSE(a.SetAtIndex(-1, 3));
  // Reading outside the array gives a default value, here 0, so a caller can't tell it from a
  // stored 0.
  EXPECT_EQ(0, a.GetAt(17));
  EXPECT_EQ(3, a.Find(30));
  EXPECT_EQ(-1, a.Find(7));
  std::vector<int> got;
  for (int i = 0; i < a.GetSize(); ++i) got.push_back(a.GetAt(i));
  EXPECT_EQ((std::vector<int>{-1, 10, 20, 30, 40, 99}), got);
  a.RemoveAll();
  EXPECT_EQ(0, a.GetSize());
  EXPECT_EQ(0, a.GetCapacity());
}

// Counts its final releases in an int owned by the test, which can still be read after the object
// is gone.
struct Helper : CRefCountedObjectRoot<IRefCountedObject> {
  explicit Helper(int* finals) : finals_(finals) {}
  void FinalRelease() override { ++*finals_; }
  int* finals_;
};

TEST(RefCounted, SmartPointerAddsAndReleases) {
  int finals = 0;
  // A new object starts with a count of zero, so this plain pointer holds nothing. The two smart
  // pointers bring the count to 2, which is why the explicit AddRef answers 3.
  auto* helper = new CRefCountedObjectImpl<Helper>(&finals);
  {
    CRefCountedPtr<CRefCountedObjectImpl<Helper>> a(helper);
    CRefCountedPtr<CRefCountedObjectImpl<Helper>> b = a;
    EXPECT_EQ(3u, helper->AddRef());
    EXPECT_EQ(2u, helper->Release());
    a = nullptr;
    EXPECT_EQ(0, finals);
  }
  // Clearing a left b as the last holder, and the end of the block released it. The helper pointer
  // must not be used from here on.
  EXPECT_EQ(1, finals);
}

}  // namespace
