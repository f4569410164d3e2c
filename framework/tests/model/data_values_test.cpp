// Values of a recording and the event proxy they share with data sources:
// numbers and texts, their group property, their constant data-source face,
// and PropertiesChanged fired outside the lock to every sink (a failing sink
// asserted without stopping the others).
#include <gtest/gtest.h>

#include <string>

#include "../runtime_test_support.h"
#include "test_recording.h"

namespace {

using namespace sorv::model;
using namespace sorv::model::test;

// Fixture whose recording holds two contrasting values: the number "Gain" with units and no group,
// and the text "Note" with a null text and a group. Tests reach them as a client through Value()
// or as implementation objects through Object(), and every test must leave the module lock count
// where it began.
class DataValues : public sorv::runtime::test::DiagnosticsTest {
 protected:
  void SetUp() override {
    DiagnosticsTest::SetUp();
    // Taken before the recording exists, so the count includes none of the locks its objects hold.
    baseLocks_ = ModuleLockCount();
    recording_ = MakeRecording();
    ASSERT_EQ(S_OK, recording_->AddNumberValue(u"Gain", 2.5, u"dB", nullptr));
    ASSERT_EQ(S_OK, recording_->AddStringValue(u"Note", nullptr, u"G"));
    ASSERT_EQ(S_OK, recording_->get_DataValues(&values_));
  }
  void TearDown() override {
    // Both references must go before the count is compared: a collection or value still held can
    // keep the recording, and with it module locks, alive.
    values_ = nullptr;
    recording_ = nullptr;
    EXPECT_EQ(baseLocks_, ModuleLockCount());
    DiagnosticsTest::TearDown();
  }
  // Expects S_OK even for an unknown name, which yields a null pointer; only a caller that passes
  // an existing name may dereference the result.
  ComPtr<IDataValue> Value(const char16_t* name) {
    ComPtr<IDataValue> value;
    EXPECT_EQ(S_OK, values_->get_Item(Variant(name), &value));
    return value;
  }
  // Walks the collection by its 1-based numbers and returns the implementation object, for calls
  // such as SetProperty and Fire_DataChanged. The pointer carries no reference, so it is good only
  // while the recording lives; null means no name matched exactly.
  DataValueBase* Object(const char16_t* name) {
    for (long i = 1; i <= recording_->GetValueCollection()->GetCount(); ++i) {
      DataValueBase* value = recording_->GetValueCollection()->GetAtNumber(i);
      Bstr itemName;
      value->get_Name(&itemName);
      if (itemName.View() == name) return value;
    }
    return nullptr;
  }
  ComPtr<TestRecordingObject> recording_;
  ComPtr<IDataValues> values_;
  LONG baseLocks_ = 0;
};

TEST_F(DataValues, NumbersAndTexts) {
  Variant number, text;
  ASSERT_EQ(S_OK, Value(u"Gain")->get_Value(&number));
  EXPECT_EQ(VT_R8, number.vt);
  EXPECT_EQ(2.5, number.dblVal);
  ASSERT_EQ(S_OK, Value(u"Note")->get_Value(&text));
  EXPECT_EQ(VT_BSTR, text.vt);
  // A null text stays a null BSTR under VT_BSTR; it does not turn into VT_EMPTY.
  EXPECT_EQ(nullptr, text.bstrVal);
  DataSourceDataType type = DataSourceDataType_Unknown;
  Value(u"Gain")->get_DataType(&type);
  EXPECT_EQ(DataSourceDataType_Numerical, type);
  Value(u"Note")->get_DataType(&type);
  EXPECT_EQ(DataSourceDataType_String, type);
  Bstr units;
  ASSERT_EQ(S_OK, Value(u"Note")->get_Units(&units));
  EXPECT_EQ(nullptr, static_cast<BSTR>(units));
  EXPECT_EQ(nullptr, Value(u"gain").Get()) << "names keep their case";
  EXPECT_EQ(E_POINTER, Value(u"Gain")->get_Value(nullptr));
}

TEST_F(DataValues, TheGroupIsAProperty) {
  struct Case {
    const char16_t* value;
    const char16_t* group;  // null: no properties
  } cases[] = {{u"Gain", nullptr}, {u"Note", u"G"}};
  for (const Case& c : cases) {
    ComPtr<IDataSrc> source;
    ASSERT_EQ(S_OK, Value(c.value).QueryInterface(&source));
    ComPtr<IProperties> properties;
    ASSERT_EQ(S_OK, source->get_Properties(&properties));
    // A value without a group still answers S_OK, but with a null collection, so the result code
    // alone does not tell whether there are properties.
    ASSERT_EQ(c.group != nullptr, properties != nullptr);
    if (!properties) continue;
    ComPtr<IProperty> group;
    ASSERT_EQ(S_OK, properties->get_Item(Variant(u"Group"), &group));
    Variant groupName;
    group->get_Value(&groupName);
    EXPECT_EQ(c.group, std::u16string(groupName.bstrVal));
  }
}

TEST_F(DataValues, TheDataSourceFaceIsConstant) {
  ComPtr<IDataSrc> source;
  ASSERT_EQ(S_OK, Value(u"Gain").QueryInterface(&source));
  LONG year = 0, day = 0;
  double seconds = 0;
  VARIANT_BOOL valid = VARIANT_TRUE;
  ASSERT_EQ(S_OK, source->GetUTCTime(&year, &day, &seconds, &valid));
  // The constant time is noon on the first day of 2006 (12 * 3600 = 43200 seconds), and it is
  // flagged as not valid although the call succeeds.
  EXPECT_EQ(2006, year);
  EXPECT_EQ(1, day);
  EXPECT_EQ(43200.0, seconds);
  EXPECT_EQ(VARIANT_FALSE, valid);
  // Both start non-empty, so VT_EMPTY afterwards shows that the calls cleared them.
  Variant data(1), atTime(1);
  ASSERT_EQ(S_OK, source->Data(0, 10, &data));
  EXPECT_EQ(VT_EMPTY, data.vt);
  ASSERT_EQ(S_OK, source->GetValueAtTime(1, &atTime));
  EXPECT_EQ(VT_EMPTY, atTime.vt);
  Bstr yUnit, name;
  source->get_YUnit(&yUnit);
  EXPECT_EQ(u"dB", yUnit.View());
  source->get_Name(&name);
  EXPECT_EQ(u"Gain", name.View());
  ComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(S_OK, source.QueryInterface(&container));
  ComPtr<IConnectionPoint> point;
  EXPECT_EQ(CONNECT_E_NOCONNECTION, container->FindConnectionPoint(IID_IDataSrc, &point));
  EXPECT_EQ(S_OK, container->FindConnectionPoint(DIID__IDataSrcEvents, &point));
}

TEST_F(DataValues, SettingAPropertyFiresToEverySinkEvenPastAFailingOne) {
  DataValueBase* gain = Object(u"Gain");
  ASSERT_NE(nullptr, gain);
  EventSink failing, second;
  // The failing sink is advised first, so a loop in the order of advising has to get past it to
  // reach the second.
  failing.failWith = E_FAIL;
  DWORD cookie = 0;
  ASSERT_EQ(S_OK, failing.Advise(static_cast<IDataValue*>(gain), &cookie));
  ASSERT_EQ(S_OK, second.Advise(static_cast<IDataValue*>(gain), &cookie));
  ASSERT_EQ(S_OK, gain->SetProperty(u"Colour", Variant(3)));
  EXPECT_EQ(1u, failing.Events(kDispidPropertiesChanged).size());
  EXPECT_EQ(1u, second.Events(kDispidPropertiesChanged).size());
  bool asserted = false;
  // Only the start of the class name is searched for, which leaves the remaining template
  // arguments free to change.
  for (const auto& record : Records("ASSERT"))
    asserted = asserted || record.text.find("Invoke failed on 'sorv::model::ParentChildImpl<sorv::model::DataValueNumber") !=
                               std::string::npos;
  EXPECT_TRUE(asserted) << "the failing sink is asserted";
  // A property's own put fires nothing.
  ComPtr<IDataSrc> source;
  Value(u"Gain").QueryInterface(&source);
  ComPtr<IProperties> properties;
  source->get_Properties(&properties);
  ComPtr<IProperty> colour;
  properties->get_Item(Variant(u"Colour"), &colour);
  colour->put_Value(Variant(4));
  // Counts events of every kind: the one from SetProperty is still there and the put has added
  // none.
  EXPECT_EQ(1u, second.Events().size());
}

TEST_F(DataValues, AFiringWithoutSinksTracesNothing) {
  DataValueBase* gain = Object(u"Gain");
  EXPECT_EQ(S_OK, gain->Fire_DataChanged());
  // No filter is given, so a record of any kind would fail this.
  EXPECT_TRUE(Records().empty());
}

TEST_F(DataValues, AValueHeldByAClientKeepsTheRecording) {
  ComPtr<IDataValue> held = Value(u"Note");
  values_ = nullptr;
  // A raw pointer, so that it adds no reference: from here on only the held value keeps the
  // recording alive. It must not be used once that value is released.
  TestRecording* recording = recording_;
  recording_ = nullptr;
  Bstr title;
  EXPECT_EQ(S_OK, recording->get_Title(&title));
  held = nullptr;
  // Releasing the last value frees the whole recording at once, before TearDown makes the same
  // comparison.
  EXPECT_EQ(baseLocks_, ModuleLockCount());
}

}  // namespace
