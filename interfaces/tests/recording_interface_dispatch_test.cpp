// Automation clients reach objects of the recording interface library through
// IDispatch: a small implementation of a recorder collection, its recorders
// and a property, with the class library's IDispatchImpl over the type
// information the carrier carries. Item by number and by name, _NewEnum, a
// property put.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RecordingInterface.h"
#include "platform/atl.h"
#include "platform/typelib.h"
#include "platform/utf.h"

namespace {

using namespace ATL;

typedef IDispatchImpl<IDataRecorder, &IID_IDataRecorder, &LIBID_RecordingInterface, 1, 0> RecorderDispatch;
typedef IDispatchImpl<IDataRecorders, &IID_IDataRecorders, &LIBID_RecordingInterface, 1, 0> RecordersDispatch;
typedef IDispatchImpl<IProperty, &IID_IProperty, &LIBID_RecordingInterface, 1, 0> PropertyDispatch;

class ATL_NO_VTABLE CRecorder : public CComObjectRootEx<CComMultiThreadModel>, public RecorderDispatch {
 public:
  BEGIN_COM_MAP(CRecorder)
  COM_INTERFACE_ENTRY(IDataRecorder)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  Bstr name;

  STDMETHOD(get_Name)(BSTR* pVal) override { return name.CopyTo(pVal); }
  STDMETHOD(get_PhysicalName)(BSTR* pVal) override { return name.CopyTo(pVal); }
  STDMETHOD(get_Channels)(IDataChannels**) override { return E_NOTIMPL; }
  STDMETHOD(get_Recording)(IRecording**) override { return E_NOTIMPL; }
  STDMETHOD(get_Sweeps)(ISweeps** pVal) override {
    *pVal = nullptr;
    return S_OK;
  }
  STDMETHOD(get_ContinuousData)(ISweeps** pVal) override {
    *pVal = nullptr;
    return S_OK;
  }
  STDMETHOD(get_Triggers)(ITriggers**) override { return E_NOTIMPL; }
  STDMETHOD(get_DataSource)(DataSourceSelect, IDataSrc**) override { return E_NOTIMPL; }
  STDMETHOD(get_Group)(IDataGroup**) override { return E_NOTIMPL; }
  STDMETHOD(get_XUnits)(BSTR*) override { return E_NOTIMPL; }
};

// A 1-based collection: Item takes a number or a name.
class ATL_NO_VTABLE CRecorders : public CComObjectRootEx<CComMultiThreadModel>, public RecordersDispatch {
 public:
  BEGIN_COM_MAP(CRecorders)
  COM_INTERFACE_ENTRY(IDataRecorders)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  std::vector<ComPtr<IDataRecorder>> items;
  std::vector<std::u16string> names;
  std::u16string lastLookup;  // "number" or "name"

  STDMETHOD(get__NewEnum)(IUnknown** pVal) override {
    std::vector<Variant> values;
    for (const ComPtr<IDataRecorder>& item : items) values.emplace_back(static_cast<IDispatch*>(item.p));
    return CComEnumVariant::Create(values, reinterpret_cast<IEnumVARIANT**>(pVal));
  }
  STDMETHOD(get_Item)(VARIANT IndexOrName, IDataRecorder** pVal) override {
    *pVal = nullptr;
    if (V_VT(&IndexOrName) == VT_BSTR) {
      lastLookup = u"name";
      for (size_t i = 0; i < names.size(); ++i)
        if (platform::EqualsIgnoreCase(names[i], V_BSTR(&IndexOrName))) return items[i].CopyTo(pVal);
      return E_INVALIDARG;
    }
    lastLookup = u"number";
    Variant index;
    HRESULT hr = VariantChangeType(&index, &IndexOrName, 0, VT_I4);
    if (FAILED(hr)) return hr;
    if (index.lVal < 1 || index.lVal > static_cast<LONG>(items.size())) return E_INVALIDARG;
    return items[index.lVal - 1].CopyTo(pVal);
  }
  STDMETHOD(get_Count)(LONG* pVal) override {
    *pVal = static_cast<LONG>(items.size());
    return S_OK;
  }
  STDMETHOD(get_Recording)(IRecording**) override { return E_NOTIMPL; }
};

class ATL_NO_VTABLE CProperty : public CComObjectRootEx<CComMultiThreadModel>, public PropertyDispatch {
 public:
  BEGIN_COM_MAP(CProperty)
  COM_INTERFACE_ENTRY(IProperty)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  Variant value;

  STDMETHOD(get_Name)(BSTR* pVal) override {
    *pVal = SysAllocString(u"Gain");
    return *pVal ? S_OK : E_OUTOFMEMORY;
  }
  STDMETHOD(get_Value)(VARIANT* pVal) override { return VariantCopy(pVal, &value); }
  STDMETHOD(put_Value)(VARIANT newVal) override { return VariantCopy(&value, &newVal); }
  STDMETHOD(get_Index)(LONG* pVal) override {
    *pVal = 1;
    return S_OK;
  }
  STDMETHOD(Delete)() override { return E_NOTIMPL; }
};

class RecordingInterfaceDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(S_OK, LoadTypeLib(platform::ToUtf16(CARRIER_MODULE).c_str(), &lib_));
    ASSERT_EQ(S_OK, RecorderDispatch::_tih.SetTypeLib(lib_));
    ASSERT_EQ(S_OK, RecordersDispatch::_tih.SetTypeLib(lib_));
    ASSERT_EQ(S_OK, PropertyDispatch::_tih.SetTypeLib(lib_));

    CComObject<CRecorders>* recorders = nullptr;
    ASSERT_EQ(S_OK, CComObject<CRecorders>::CreateInstance(&recorders));
    recorders_ = recorders;
    for (const char16_t* name : {u"Recorder A", u"Recorder B"}) {
      CComObject<CRecorder>* recorder = nullptr;
      ASSERT_EQ(S_OK, CComObject<CRecorder>::CreateInstance(&recorder));
      recorder->name = Bstr(name);
      recorders->items.emplace_back(static_cast<IDataRecorder*>(recorder));
      recorders->names.emplace_back(name);
    }
    collection_ = recorders;
  }
  void TearDown() override {
    recorders_ = nullptr;
    RecorderDispatch::_tih.SetTypeLib(nullptr);
    RecordersDispatch::_tih.SetTypeLib(nullptr);
    PropertyDispatch::_tih.SetTypeLib(nullptr);
    lib_ = nullptr;
  }

  static DISPID IdOf(IDispatch* disp, const char16_t* name) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = 12345;
    EXPECT_EQ(S_OK, disp->GetIDsOfNames(IID_NULL, names, 1, 0x409, &id));
    return id;
  }
  // A property get with the given arguments (in order), as a script asks.
  static HRESULT Get(IDispatch* disp, DISPID id, std::vector<Variant> args, Variant* result) {
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params = {reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    return disp->Invoke(id, IID_NULL, 0x409, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &params, result, nullptr, nullptr);
  }
  static std::u16string NameOf(const Variant& recorder) {
    EXPECT_EQ(VT_DISPATCH, recorder.vt);
    if (recorder.vt != VT_DISPATCH || recorder.pdispVal == nullptr) return u"<none>";
    Variant name;
    EXPECT_EQ(S_OK, Get(recorder.pdispVal, IdOf(recorder.pdispVal, u"Name"), {}, &name));
    return name.vt == VT_BSTR ? std::u16string(name.bstrVal) : u"<not a string>";
  }

  ComPtr<ITypeLib> lib_;
  CComObject<CRecorders>* collection_ = nullptr;
  ComPtr<IDataRecorders> recorders_;

  IDispatch* Collection() { return static_cast<IDispatch*>(recorders_.p); }
};

TEST_F(RecordingInterfaceDispatch, ItemByNumberAndByName) {
  EXPECT_EQ(DISPID_VALUE, IdOf(Collection(), u"Item"));
  EXPECT_EQ(1, IdOf(Collection(), u"count"));
  Variant item;
  ASSERT_EQ(S_OK, Get(Collection(), DISPID_VALUE, {Variant(2)}, &item));
  EXPECT_EQ(u"number", collection_->lastLookup);
  EXPECT_EQ(u"Recorder B", NameOf(item));

  item.Clear();
  ASSERT_EQ(S_OK, Get(Collection(), DISPID_VALUE, {Variant(u"recorder a")}, &item));
  EXPECT_EQ(u"name", collection_->lastLookup) << "a string argument reaches the name lookup";
  EXPECT_EQ(u"Recorder A", NameOf(item));

  item.Clear();
  Variant smallNumber;
  smallNumber.vt = VT_I2;
  smallNumber.iVal = 1;
  ASSERT_EQ(S_OK, Get(Collection(), DISPID_VALUE, {smallNumber}, &item));
  EXPECT_EQ(u"number", collection_->lastLookup);
  EXPECT_EQ(u"Recorder A", NameOf(item));

  Variant count;
  ASSERT_EQ(S_OK, Get(Collection(), 1, {}, &count));
  EXPECT_EQ(VT_I4, count.vt);
  EXPECT_EQ(2, count.lVal);

  // A member's failure comes back as an exception with its code.
  EXCEPINFO info = {};
  Variant args[] = {Variant(7)};
  DISPPARAMS params = {args, nullptr, 1, 0};
  Variant none;
  EXPECT_EQ(DISP_E_EXCEPTION,
            Collection()->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_PROPERTYGET, &params, &none, &info, nullptr));
  EXPECT_EQ(E_INVALIDARG, info.scode);
  SysFreeString(info.bstrSource);
  SysFreeString(info.bstrDescription);
  SysFreeString(info.bstrHelpFile);
}

TEST_F(RecordingInterfaceDispatch, NewEnumWalksTheCollection) {
  EXPECT_EQ(DISPID_NEWENUM, IdOf(Collection(), u"_NewEnum"));
  Variant enumerator;
  ASSERT_EQ(S_OK, Get(Collection(), DISPID_NEWENUM, {}, &enumerator));
  ASSERT_EQ(VT_UNKNOWN, enumerator.vt);
  ComPtr<IEnumVARIANT> e;
  ASSERT_EQ(S_OK, enumerator.punkVal->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&e)));
  std::vector<std::u16string> names;
  for (;;) {
    Variant next;
    ULONG fetched = 0;
    if (e->Next(1, &next, &fetched) != S_OK) break;
    names.push_back(NameOf(next));
  }
  EXPECT_EQ((std::vector<std::u16string>{u"Recorder A", u"Recorder B"}), names);
}

TEST_F(RecordingInterfaceDispatch, NullInterfaceResultsComeBackAsNothing) {
  Variant item;
  ASSERT_EQ(S_OK, Get(Collection(), DISPID_VALUE, {Variant(1)}, &item));
  Variant sweeps;
  ASSERT_EQ(S_OK, Get(item.pdispVal, IdOf(item.pdispVal, u"Sweeps"), {}, &sweeps));
  EXPECT_EQ(VT_DISPATCH, sweeps.vt);  // ISweeps is dual
  EXPECT_EQ(nullptr, sweeps.pdispVal);
}

TEST_F(RecordingInterfaceDispatch, PropertyPut) {
  CComObject<CProperty>* property = nullptr;
  ASSERT_EQ(S_OK, CComObject<CProperty>::CreateInstance(&property));
  ComPtr<IProperty> keep(static_cast<IProperty*>(property));
  IDispatch* disp = static_cast<IDispatch*>(property);
  const DISPID value = IdOf(disp, u"Value");
  EXPECT_EQ(2, value);

  for (const Variant& v : {Variant(u"1.5 V"), Variant(42), Variant(2.5)}) {
    Variant arg(v);
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params = {&arg, &named, 1, 1};
    ASSERT_EQ(S_OK, disp->Invoke(value, IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr, nullptr));
    Variant back;
    ASSERT_EQ(S_OK, Get(disp, value, {}, &back));
    ASSERT_EQ(v.vt, back.vt) << "a VARIANT parameter takes the argument as it is";
    switch (v.vt) {
      case VT_BSTR:
        EXPECT_EQ(std::u16string(v.bstrVal), std::u16string(back.bstrVal));
        break;
      case VT_I4:
        EXPECT_EQ(v.lVal, back.lVal);
        break;
      default:
        EXPECT_EQ(v.dblVal, back.dblVal);
    }
  }

  // The property has no put of its name.
  Variant arg(u"x");
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS params = {&arg, &named, 1, 1};
  EXPECT_EQ(DISP_E_MEMBERNOTFOUND,
            disp->Invoke(IdOf(disp, u"Name"), IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr, nullptr));
}

}  // namespace
