// Properties of a source: order by name, overwriting, AddProperty, Names,
// Index and Delete, pairs kept until the collection is asked for, and Value
// read while another thread writes it.
#include <gtest/gtest.h>

#include <thread>

#include "model_test_support.h"
#include "platform/typelib.h"
#include "platform/utf.h"

using namespace sorv::model::test;

namespace {

using namespace sorv::model;

class SourceProperties : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = Root::Create(nullptr);
    source_ = Source::Create(root_);
    root_->children.push_back(source_);
  }
  void TearDown() override { root_->Release(); }
  void Set(const char16_t* name, LONG value) {
    VARIANT v;
    V_VT(&v) = VT_I4;
    V_I4(&v) = value;
    ASSERT_EQ(S_OK, source_->SetProperty(name, v));
  }
  std::vector<std::u16string> Names() {
    SAFEARRAY* names = nullptr;
    EXPECT_EQ(S_OK, Properties()->get_Names(&names));
    std::vector<std::u16string> result;
    if (names == nullptr) return result;
    for (LONG i = 0; i < static_cast<LONG>(names->rgsabound[0].cElements); ++i) {
      BSTR name = nullptr;
      SafeArrayGetElement(names, &i, &name);
      result.emplace_back(name);
      SysFreeString(name);
    }
    SafeArrayDestroy(names);
    return result;
  }
  DataSourceProperties* Properties() { return source_->container->GetProperties(); }

  Root* root_ = nullptr;
  Source* source_ = nullptr;
};

TEST_F(SourceProperties, NamesAreSortedAndEqualNamesOverwrite) {
  Set(u"b", 1);
  Set(u"A", 2);
  Set(u"c", 3);
  Set(u"B", 4);
  EXPECT_EQ((std::vector<std::u16string>{u"A", u"b", u"c"}), Names());
  IProperty* b = nullptr;
  ASSERT_EQ(S_OK, Properties()->GetItemByIndex(2, &b));
  VARIANT v;
  ASSERT_EQ(S_OK, b->get_Value(&v));
  EXPECT_EQ(VT_I4, V_VT(&v));
  EXPECT_EQ(4, V_I4(&v));
  LONG index = -1;
  EXPECT_EQ(S_OK, b->get_Index(&index));
  EXPECT_EQ(0, index);
  EXPECT_EQ(S_OK, b->Delete());
  b->Release();
  LONG count = 0;
  EXPECT_EQ(S_OK, Properties()->get_Count(&count));
  EXPECT_EQ(3, count);
}

TEST_F(SourceProperties, ItemByNameIgnoresCase) {
  Set(u"RecordingFile", 1);
  Set(u"TimeMarksDS", 2);
  VARIANT name;
  V_VT(&name) = VT_BSTR;
  V_BSTR(&name) = SysAllocString(u"TIMEMARKSDS");
  IProperty* p = nullptr;
  ASSERT_EQ(S_OK, Properties()->get_Item(name, &p));
  ASSERT_NE(nullptr, p);
  BSTR got = nullptr;
  p->get_Name(&got);
  EXPECT_EQ(std::u16string(u"TimeMarksDS"), got);
  SysFreeString(got);
  p->Release();
  VariantClear(&name);
}

TEST_F(SourceProperties, AddPropertyReturnsAnExistingPropertyUnchanged) {
  Set(u"Gain", 5);
  BSTR name = SysAllocString(u"gain");
  IProperty* p = nullptr;
  ASSERT_EQ(S_OK, Properties()->AddProperty(name, &p));
  VARIANT v;
  p->get_Value(&v);
  EXPECT_EQ(5, V_I4(&v));
  p->Release();
  SysFreeString(name);
  name = SysAllocString(u"Offset");
  EXPECT_EQ(E_POINTER, Properties()->AddProperty(name, nullptr));  // inserted all the same
  SysFreeString(name);
  EXPECT_EQ((std::vector<std::u16string>{u"Gain", u"Offset"}), Names());
}

// Pairs kept until the collection is asked for give what setting each in
// the collection at once gives: sorted names, a name equal without regard
// to case keeps its first spelling and takes the last value. Once made,
// sets go straight to the collection.
TEST_F(SourceProperties, PairsKeptUntilAskedForGiveTheSameCollection) {
  LazyOwnerProperties<Source> lazy;
  DataSourceProperties* made = nullptr;
  EXPECT_EQ(S_OK, lazy.Get(source_, &made));
  EXPECT_EQ(nullptr, made) << "nothing set: no collection";
  auto set = [&](const char16_t* name, LONG value) {
    VARIANT v;
    V_VT(&v) = VT_I4;
    V_I4(&v) = value;
    EXPECT_EQ(S_OK, lazy.Set(source_, name, v));
  };
  set(u"b", 1);
  set(u"A", 2);
  set(u"B", 4);
  ASSERT_EQ(S_OK, lazy.Get(source_, &made));
  ASSERT_NE(nullptr, made);
  set(u"c", 3);
  struct Case {
    const char16_t* key;
    const char16_t* name;
    LONG value;
  } cases[] = {{u"a", u"A", 2}, {u"B", u"b", 4}, {u"C", u"c", 3}};
  LONG count = 0;
  EXPECT_EQ(S_OK, made->get_Count(&count));
  EXPECT_EQ(3, count);
  for (const Case& c : cases) {
    VARIANT key;
    V_VT(&key) = VT_BSTR;
    V_BSTR(&key) = SysAllocString(c.key);
    IProperty* property = nullptr;
    ASSERT_EQ(S_OK, made->get_Item(key, &property)) << platform::ToUtf8(c.key);
    ASSERT_NE(nullptr, property);
    BSTR name = nullptr;
    property->get_Name(&name);
    EXPECT_EQ(std::u16string(c.name), name);
    VARIANT value;
    property->get_Value(&value);
    EXPECT_EQ(c.value, V_I4(&value));
    SysFreeString(name);
    property->Release();
    VariantClear(&key);
  }
  DataSourceProperties* again = nullptr;
  EXPECT_EQ(S_OK, lazy.Get(source_, &again));
  EXPECT_EQ(made, again) << "made once";
  if (DataSourcePropertiesContainerBase* container = lazy.Detach()) container->ReleaseFromOwner();
}

// Holders of one shared list of pairs see their own changes only: a change
// copies the list for its holder (keeping spelling, order and texts), and a
// list grows past its first room without losing a pair.
TEST_F(SourceProperties, SharedPairsAreCopiedForTheHolderThatChangesThem) {
  auto i4 = [](LONG value) {
    VARIANT v;
    V_VT(&v) = VT_I4;
    V_I4(&v) = value;
    return v;
  };
  using Seen = std::vector<std::pair<std::u16string, LONG>>;
  auto seen = [](const PropertyPairs* list) {
    Seen result;
    for (const PropertyPairs::Pair& pair : list->Pairs())
      result.emplace_back(pair.isText ? u"text:" + *pair.text : std::u16string(list->NameOf(pair)),
                          pair.isText ? 0 : V_I4(&pair.value));
    return result;
  };
  PropertyPairs* first = nullptr;
  ASSERT_EQ(S_OK, PropertyPairs::Set(&first, u"Gain", i4(1)));
  ASSERT_EQ(S_OK, PropertyPairs::SetText(&first, u"File", std::make_shared<const std::u16string>(u"a.szrf")));
  PropertyPairs* second = first;
  second->AddRef();
  ASSERT_EQ(S_OK, PropertyPairs::Set(&second, u"GAIN", i4(2)));
  EXPECT_NE(first, second);
  EXPECT_EQ((Seen{{u"Gain", 1}, {u"text:a.szrf", 0}}), seen(first));
  EXPECT_EQ((Seen{{u"Gain", 2}, {u"text:a.szrf", 0}}), seen(second));
  Seen grown = seen(second);
  for (LONG n = 0; n < 40; ++n) {
    const std::u16string name = u"A rather long property name " + platform::ToUtf16(std::to_string(n));
    ASSERT_EQ(S_OK, PropertyPairs::Set(&second, name.c_str(), i4(n)));
    grown.emplace_back(name, n);
  }
  EXPECT_EQ(grown, seen(second));
  EXPECT_EQ(2u, first->Pairs().size());

  // Two owners start from the first list; the one that changes it keeps
  // the other's collection as it was.
  LazyOwnerProperties<Source> one, other;
  HRESULT failure = E_FAIL;
  EXPECT_EQ(S_OK, one.SetAll(source_, *first, &failure));
  EXPECT_EQ(S_OK, failure);
  EXPECT_EQ(S_OK, other.SetAll(source_, *first, &failure));
  first->Release();
  second->Release();
  EXPECT_EQ(S_OK, one.Set(source_, u"gain", i4(9)));
  for (auto [lazy, gain] : {std::pair{&one, 9}, std::pair{&other, 1}}) {
    DataSourceProperties* made = nullptr;
    ASSERT_EQ(S_OK, lazy->Get(source_, &made));
    ASSERT_NE(nullptr, made);
    VARIANT key;
    V_VT(&key) = VT_BSTR;
    V_BSTR(&key) = SysAllocString(u"Gain");
    IProperty* property = nullptr;
    ASSERT_EQ(S_OK, made->get_Item(key, &property));
    VARIANT value;
    property->get_Value(&value);
    EXPECT_EQ(gain, V_I4(&value));
    property->Release();
    VariantClear(&key);
    if (DataSourcePropertiesContainerBase* container = lazy->Detach()) container->ReleaseFromOwner();
  }
}

TEST(SourcePropertiesEmpty, NamesOfAnEmptyCollectionIsNull) {
  Root* root = Root::Create(nullptr);
  auto* container = ParentChildImpl<DataSourcePropertiesContainer<TestRoot>, TestRoot>::Create(root);
  SAFEARRAY* names = reinterpret_cast<SAFEARRAY*>(1);
  EXPECT_EQ(S_OK, container->GetProperties()->get_Names(&names));
  EXPECT_EQ(nullptr, names);
  container->ReleaseFromOwner();
  root->Release();
}

// Value is read under the property's lock while SetProperty writes it: the
// reader sees either the old or the new string, never a freed one (run under
// a sanitizer to see the difference).
TEST_F(SourceProperties, ValueIsReadUnderTheLockWhileItIsWritten) {
  Set(u"Text", 0);
  IProperty* p = nullptr;
  ASSERT_EQ(S_OK, Properties()->GetItemByIndex(1, &p));
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      VARIANT v;
      V_VT(&v) = VT_BSTR;
      V_BSTR(&v) = SysAllocString(i % 2 ? u"odd" : u"even");
      source_->SetProperty(u"text", v);
      VariantClear(&v);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    VARIANT v;
    ASSERT_EQ(S_OK, p->get_Value(&v));
    if (V_VT(&v) == VT_BSTR) {
      std::u16string s(V_BSTR(&v));
      EXPECT_TRUE(s == u"odd" || s == u"even");
    }
    VariantClear(&v);
  }
  writer.join();
  p->Release();
}

}  // namespace
