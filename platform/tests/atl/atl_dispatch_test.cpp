/*
 * Exercises automation calls that are resolved through type information, the holder that loads a
 * type library by its registered id, and the registration of a library that a module carries. The
 * fixture puts the library into the static holder of WidgetDispatch before it creates the widget
 * and takes it out afterwards, so the dispatch tests do not depend on the registry. The remaining
 * tests each use a temporary registry and work with a separate test module.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "atl_test_support.h"
#include "platform/registry.h"
#include "testing/temp_registry.h"
#include "typelib_test.h"

namespace {

using namespace std::string_view_literals;

// The closing 1, 2 are the library's major and minor version, the same pair that the registry
// tests look up. The holder _tih is a static member, so every object built on this typedef shares
// it.
typedef IDispatchImpl<IWidget, &IID_IWidget, &LIBID_PlatformTypeLibTest, 1, 2> WidgetDispatch;

// A dual-interface class of the test type library, written with the class
// library: IDispatch comes from the type information.
class ATL_NO_VTABLE CWidget : public CComObjectRootEx<CComMultiThreadModel>,
                              public CComCoClass<CWidget, &CLSID_Widget>,
                              public WidgetDispatch,
                              public ISupportErrorInfoImpl<&IID_IWidget> {
 public:
  DECLARE_NO_REGISTRY()
  BEGIN_COM_MAP(CWidget)
  COM_INTERFACE_ENTRY(IWidget)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  STDMETHOD(get_Name)(BSTR* pVal) override { return m_name.CopyTo(pVal); }
  // The length is taken from the BSTR, so text with a NUL inside is kept whole, and a null BSTR
  // counts as length zero.
  STDMETHOD(put_Name)(BSTR newVal) override {
    return Guard(IID_IWidget, [&] { m_name = Bstr(static_cast<int>(SysStringLen(newVal)), newVal); });
  }
  STDMETHOD(get__NewEnum)(IUnknown** pVal) override {
    // This array is gone once the method returns, while the caller reads the enumerator later, so
    // the enumerator must not depend on it.
    Variant items[] = {Variant(1), Variant(u"two")};
    return CComEnumVariant::Create(items, 2, reinterpret_cast<IEnumVARIANT**>(pVal));
  }
  // Agrees with the two items that get__NewEnum hands out.
  STDMETHOD(get_Count)(LONG* pVal) override {
    *pVal = 2;
    return S_OK;
  }
  STDMETHOD(Add)(LONG a, LONG b, LONG* sum) override {
    *sum = a + b;
    return S_OK;
  }
  // Records the text as error information for the interface and returns code, so that Invoke can
  // report both to its caller. Code must be a failure value for that.
  STDMETHOD(Fail)(LONG code) override { return Error(u"failed on purpose", IID_IWidget, code); }
  // The methods from here on are stubs that no test calls. They are present because the class
  // could not be instantiated with a pure virtual method left over.
  STDMETHOD(Scale)(DOUBLE, LONG, DOUBLE*) override { return E_NOTIMPL; }
  STDMETHOD(Describe)(VARIANT, BSTR*) override { return E_NOTIMPL; }
  STDMETHOD(Split)(DOUBLE, LONG*, DOUBLE*) override { return E_NOTIMPL; }
  STDMETHOD(Swap)(BSTR*) override { return E_NOTIMPL; }
  STDMETHOD(get_Item)(VARIANT, VARIANT*) override { return E_NOTIMPL; }
  STDMETHOD(get_Shape)(Shape*) override { return E_NOTIMPL; }
  STDMETHOD(put_Shape)(Shape) override { return E_NOTIMPL; }
  STDMETHOD(Self)(IWidget**) override { return E_NOTIMPL; }
  STDMETHOD(Take)(IWidget*, LONG*) override { return E_NOTIMPL; }
  STDMETHOD(Sum)(SAFEARRAY*, DOUBLE*) override { return E_NOTIMPL; }
  STDMETHOD(Mix)(VARIANT_BOOL, LONGLONG, FLOAT, SHORT, UCHAR, DATE, LONGLONG*) override { return E_NOTIMPL; }
  STDMETHOD(Values)(SAFEARRAY**) override { return E_NOTIMPL; }
  STDMETHOD(Greet)(BSTR, BSTR*) override { return E_NOTIMPL; }

 private:
  Bstr m_name;
};

// Dispatch with the library handed in, as a server that carries its type
// information does.
class AtlDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ComPtr<ITypeLib> lib;
    ASSERT_EQ(S_OK, PlatformCreateTypeLib(GetTypeLibData_PlatformTypeLibTest(), &lib));
    // Must come before the first dispatch call, since the holder would otherwise look for the
    // library in the registry.
    ASSERT_EQ(S_OK, WidgetDispatch::_tih.SetTypeLib(lib));
    ASSERT_EQ(S_OK, CWidget::CreateInstance(&disp_));
  }
  void TearDown() override {
    disp_ = nullptr;
    // The holder is static and outlives the fixture, so the library is taken out here rather than
    // left for whatever runs next.
    WidgetDispatch::_tih.SetTypeLib(nullptr);
  }
  DISPID IdOf(const char16_t* name) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    // Starts at a value that is no member's id. Zero would not do, because it is the id of the
    // default property.
    DISPID id = 12345;
    EXPECT_EQ(S_OK, disp_->GetIDsOfNames(IID_NULL, names, 1, 0x409, &id));
    return id;
  }
  ComPtr<IDispatch> disp_;
};

TEST_F(AtlDispatch, TypeInfoCountAndIndex) {
  UINT count = 0;
  ASSERT_EQ(S_OK, disp_->GetTypeInfoCount(&count));
  EXPECT_EQ(1u, count);
  ComPtr<ITypeInfo> info;
  // The count is one, so index 0 is the only valid index and 1 is already out of range.
  EXPECT_EQ(DISP_E_BADINDEX, disp_->GetTypeInfo(1, 0, &info));
  EXPECT_EQ(nullptr, info.p);
  ASSERT_EQ(S_OK, disp_->GetTypeInfo(0, 0, &info));
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(S_OK, info->GetTypeAttr(&attr));
  EXPECT_EQ(IID_IWidget, attr->guid);
  info->ReleaseTypeAttr(attr);
}

TEST_F(AtlDispatch, NamesAndInvokeGoThroughTheTypeInfo) {
  EXPECT_EQ(2, IdOf(u"Add"));
  EXPECT_EQ(2, IdOf(u"ADD")) << "names match without regard to case";
  LPOLESTR unknown[] = {const_cast<LPOLESTR>(u"Nope")};
  DISPID id = 0;
  EXPECT_EQ(DISP_E_UNKNOWNNAME, disp_->GetIDsOfNames(IID_NULL, unknown, 1, 0, &id));
  // The interface argument is reserved and must be IID_NULL. Anything else is refused, whatever
  // the name.
  EXPECT_EQ(DISP_E_UNKNOWNINTERFACE, disp_->GetIDsOfNames(IID_IWidget, unknown, 1, 0, &id));

  // Add(2, 3): arguments in reverse order.
  Variant args[] = {Variant(3), Variant(2)};
  // Two arguments, none of them named. The first element, 3, is the last parameter b, and the
  // second, 2, is a.
  DISPPARAMS params = {args, nullptr, 2, 0};
  Variant result;
  ASSERT_EQ(S_OK, disp_->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr));
  EXPECT_EQ(VT_I4, result.vt);
  EXPECT_EQ(5, result.lVal);
  EXPECT_EQ(DISP_E_UNKNOWNINTERFACE,
            disp_->Invoke(2, IID_IWidget, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr));

  // Property put and get of the default member.
  Variant name(u"a\0b"sv);
  DISPID putId = DISPID_PROPERTYPUT;
  // A property put passes the new value as a named argument whose id is DISPID_PROPERTYPUT, hence
  // one argument and one name.
  DISPPARAMS put = {&name, &putId, 1, 1};
  ASSERT_EQ(S_OK, disp_->Invoke(0, IID_NULL, 0, DISPATCH_PROPERTYPUT, &put, nullptr, nullptr, nullptr));
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  Variant got;
  ASSERT_EQ(S_OK, disp_->Invoke(0, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &got, nullptr, nullptr));
  // The value has three characters with a NUL in the middle, so equality also shows that the text
  // was not cut short on its way in or out.
  EXPECT_TRUE(got == name);
}

TEST_F(AtlDispatch, ErrorsArriveAsExceptionInfo) {
  // The cast makes this a 32-bit integer variant, which matches the LONG parameter of Fail.
  Variant code(static_cast<int>(E_ACCESSDENIED));
  DISPPARAMS params = {&code, nullptr, 1, 0};
  EXCEPINFO info = {};
  // Invoke itself returns DISP_E_EXCEPTION, and the method's own result moves to scode.
  EXPECT_EQ(DISP_E_EXCEPTION, disp_->Invoke(7, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, &info, nullptr));
  EXPECT_EQ(E_ACCESSDENIED, info.scode);
  // A null BSTR stands for an empty string, but a string view cannot be built from a null pointer,
  // so an empty literal takes its place.
  EXPECT_EQ(u"failed on purpose"sv, std::u16string_view(info.bstrDescription ? info.bstrDescription : u""));
  // The caller owns the three strings. SysFreeString accepts null, so fields left unset need no
  // test.
  SysFreeString(info.bstrSource);
  SysFreeString(info.bstrDescription);
  SysFreeString(info.bstrHelpFile);
}

TEST_F(AtlDispatch, NewEnumThroughDispatch) {
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  Variant result;
  ASSERT_EQ(S_OK, disp_->Invoke(DISPID_NEWENUM, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr));
  ASSERT_EQ(VT_UNKNOWN, result.vt);
  ComPtr<IEnumVARIANT> e;
  ASSERT_EQ(S_OK, result.punkVal->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&e)));
  Variant items[3];
  ULONG fetched = 0;
  // Three are asked for and two exist, so S_FALSE with a count of two is the expected end of the
  // sequence.
  EXPECT_EQ(S_FALSE, e->Next(3, items, &fetched));
  EXPECT_EQ(2u, fetched);
}

// Loading by LIBID from the registry: on first use, once.
TEST(AtlTypeInfoHolder, LoadsTheRegisteredLibraryOnce) {
  sorv::testing::TempRegistry registry;
  // A holder of its own, so nothing loaded or set by the dispatch tests can answer here. The same
  // one is used again after registration.
  CComTypeInfoHolder holder(&IID_IWidget, &LIBID_PlatformTypeLibTest, 1, 2);
  ComPtr<ITypeInfo> info;
  EXPECT_EQ(TYPE_E_LIBNOTREGISTERED, holder.GetTI(0x409, &info));
  EXPECT_EQ(nullptr, info.p);

  ComPtr<ITypeLib> lib;
  ASSERT_EQ(S_OK, LoadTypeLib(platform::ToUtf16(TYPELIB_TEST_MODULE).c_str(), &lib));
  ASSERT_EQ(S_OK, RegisterTypeLib(lib, platform::ToUtf16(TYPELIB_TEST_MODULE).c_str(), nullptr));

  // A failed load is not remembered; many threads at once get one type info.
  constexpr int kThreads = 8;
  std::vector<ComPtr<ITypeInfo>> seen(kThreads);
  std::vector<HRESULT> results(kThreads, E_FAIL);
  std::vector<std::thread> threads;
  // Both vectors have their full size beforehand and each thread writes only slot i, so the
  // threads share nothing but the holder. The index is captured by value because the loop goes on
  // changing it.
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { results[i] = holder.GetTI(0x409, &seen[i]); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(S_OK, results[i]);
    EXPECT_EQ(seen[0].p, seen[i].p);
  }
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(S_OK, seen[0]->GetTypeAttr(&attr));
  EXPECT_EQ(IID_IWidget, attr->guid);
  seen[0]->ReleaseTypeAttr(attr);
}

// The type library a module carries, registered and removed again by the
// module's address (what DECLARE_LIBID makes DllRegisterServer do).
TEST(AtlTypeLibRegistration, ByTheModuleThatCarriesIt) {
  sorv::testing::TempRegistry registry;
  void* handle = dlopen(TYPELIB_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, handle);
  void* inModule = dlsym(handle, "PlatformGetTypeLibData");
  ASSERT_NE(nullptr, inModule);
  // The library's id must be the one asked for. An interface id does not match it, so the call
  // fails.
  EXPECT_EQ(E_UNEXPECTED, AtlRegisterTypeLib(inModule, true, &IID_IWidget));
  ASSERT_EQ(S_OK, AtlRegisterTypeLib(inModule, true, &LIBID_PlatformTypeLibTest));
  ComPtr<ITypeLib> lib;
  EXPECT_EQ(S_OK, LoadRegTypeLib(LIBID_PlatformTypeLibTest, 1, 2, 0x409, &lib));
  lib = nullptr;
  ASSERT_EQ(S_OK, AtlRegisterTypeLib(inModule, false, &LIBID_PlatformTypeLibTest));
  EXPECT_EQ(TYPE_E_LIBNOTREGISTERED, LoadRegTypeLib(LIBID_PlatformTypeLibTest, 1, 2, 0x409, &lib));
  // The test program carries no type library of its own.
  static const int inProgram = 0;
  // A static object lies in the program's own image, so its address leads to the test program, as
  // inModule leads to the loaded module.
  EXPECT_EQ(TYPE_E_CANTLOADLIBRARY, AtlRegisterTypeLib(&inProgram, true));
  // The module stays loaded until here because inModule points into it.
  dlclose(handle);
}

}  // namespace
