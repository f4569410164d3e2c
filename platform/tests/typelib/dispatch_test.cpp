// Automation dispatch through type information: GetIDsOfNames, Invoke with
// argument conversion, out parameters, defaults, errors; DispCallFunc.
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "platform/typelib.h"
#include "platform/typelib_data.h"
#include "typelib_test_widget.h"

namespace {

using typelib_test::TestWidget;

// A VT_I4 argument holds no memory or reference, so a test may use it outside Args without
// clearing it.
VARIANT Long(LONG v) {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_I4;
  r.lVal = v;
  return r;
}
VARIANT Double(double v) {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_R8;
  r.dblVal = v;
  return r;
}
// Allocates a BSTR that the VARIANT then owns. Inside Args the destructor frees it; a test that
// keeps such a VARIANT itself must call VariantClear, as the DispCallFunc test does with its
// by-value text.
VARIANT Text(const char16_t* s) {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_BSTR;
  r.bstrVal = SysAllocString(s);
  return r;
}
// Wraps the caller's variable without owning it. VariantClear on a VT_BYREF variant leaves the
// target alone, so whatever the callee stores there is the test's to free, and the variable must
// outlive the call.
VARIANT ByRef(VARTYPE vt, void* p) {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_BYREF | vt;
  r.byref = p;
  return r;
}
// VT_ERROR with DISP_E_PARAMNOTFOUND is automation's way to pass an optional argument as left out
// while still filling its position.
VARIANT Missing() {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_ERROR;
  r.scode = DISP_E_PARAMNOTFOUND;
  return r;
}

// Arguments as a caller writes them (first to last); Invoke gets them
// reversed, as the platform passes them.
class Args {
 public:
  // Named DISPIDs belong to the first entries of rgvarg, which after the reversal are the last
  // arguments written. With Args({Long(3), Double(2)}, {1}) rgvarg is {2.0, 3}, so id 1 names the
  // 2.0 and the 3 stays positional.
  Args(std::initializer_list<VARIANT> args, std::initializer_list<DISPID> named = {})
      : values_(args.begin(), args.end()), named_(named) {
    // The copies are shallow: a BSTR or interface pointer moves to its new position as plain bits.
    // The old vector is overwritten without VariantClear, so each resource keeps a single owner
    // for the destructor to clear.
    std::vector<VARIANT> reversed(values_.rbegin(), values_.rend());
    values_ = reversed;
    // The pointers are taken after the assignment above, because assigning to the vector may
    // replace its buffer.
    params_.rgvarg = values_.empty() ? nullptr : values_.data();
    params_.cArgs = static_cast<UINT>(values_.size());
    params_.rgdispidNamedArgs = named_.empty() ? nullptr : named_.data();
    params_.cNamedArgs = static_cast<UINT>(named_.size());
  }
  // Clearing frees strings and releases interface pointers. A test that puts its own interface
  // pointer into an argument must therefore AddRef it first.
  ~Args() {
    for (VARIANT& v : values_) VariantClear(&v);
  }
  DISPPARAMS* get() { return &params_; }

 private:
  std::vector<VARIANT> values_;
  std::vector<DISPID> named_;
  DISPPARAMS params_{};
};

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The library is built straight from the generated tables, so these tests need neither a
    // module file nor the registry.
    ASSERT_EQ(S_OK, PlatformCreateTypeLib(GetTypeLibData_PlatformTypeLibTest(), &lib_));
    ASSERT_EQ(S_OK, lib_->GetTypeInfoOfGuid(IID_IWidgetEx, &info_));
    widget_ = new TestWidget;
  }
  void TearDown() override {
    // Cleared before the reference count is checked, since a result may hold a reference to the
    // widget itself, as member 10's does.
    VariantClear(&result_);
    SysFreeString(excep_.bstrSource);
    SysFreeString(excep_.bstrDescription);
    SysFreeString(excep_.bstrHelpFile);
    EXPECT_EQ(1u, widget_->refs());  // Invoke released what it took
    widget_->Release();
    info_->Release();
    lib_->Release();
  }

  HRESULT Call(DISPID id, WORD flags, Args& args) {
    // result_ and the strings in excep_ belong to the caller of Invoke and are reused from call to
    // call, so the previous call's values are freed first.
    VariantClear(&result_);
    SysFreeString(excep_.bstrSource);
    SysFreeString(excep_.bstrDescription);
    SysFreeString(excep_.bstrHelpFile);
    // An unlikely index as a marker: when a test then reads 0 or 1, Invoke must have written it.
    argErr_ = 12345;
    // Invoke takes the instance as an untyped pointer and calls through its vtable, so the cast
    // has to select the very interface that info_ describes.
    return info_->Invoke(static_cast<IWidgetEx*>(widget_), id, flags, args.get(), &result_, &excep_, &argErr_);
  }
  // Taking an rvalue lets a test write the arguments inline. The temporary lives until the end of
  // the full expression, so the pointers in its DISPPARAMS stay valid during the call.
  HRESULT Method(DISPID id, Args&& args) { return Call(id, DISPATCH_METHOD, args); }

  // The first name is the member and the rest are names of its parameters. The whole answer is
  // kept in lastIds_, while the return value is the member's id alone.
  DISPID Id(std::initializer_list<const char16_t*> names, HRESULT expected = S_OK) {
    std::vector<LPOLESTR> list;
    for (const char16_t* n : names) list.push_back(const_cast<LPOLESTR>(n));
    // Prefilled with 777 so that an entry GetIDsOfNames leaves unwritten does not look like a real
    // id or DISPID_UNKNOWN.
    std::vector<DISPID> ids(list.size(), 777);
    EXPECT_EQ(expected, info_->GetIDsOfNames(list.data(), static_cast<UINT>(list.size()), ids.data()));
    lastIds_ = ids;
    return ids[0];
  }

  ITypeLib* lib_ = nullptr;
  ITypeInfo* info_ = nullptr;
  TestWidget* widget_ = nullptr;
  VARIANT result_{};
  EXCEPINFO excep_{};
  UINT argErr_ = 0;
  std::vector<DISPID> lastIds_;
};

TEST_F(DispatchTest, NamesToIdsIgnoreCaseAndIncludeBases) {
  EXPECT_EQ(2, Id({u"ADD"}));
  EXPECT_EQ(20, Id({u"twice"}));  // own member
  EXPECT_EQ(1, Id({u"Count"}));  // from IWidget
  EXPECT_EQ(DISPID_NEWENUM, Id({u"_newenum"}));
  EXPECT_EQ(0x60000000, Id({u"QueryInterface"}));  // from IUnknown
  EXPECT_EQ(DISPID_UNKNOWN, Id({u"Nope"}, DISP_E_UNKNOWNNAME));

  // Parameter ids are positions in the declaration, not in the request: factor is 0 and base is 1,
  // so asking for base first gives 3, 1, 0.
  Id({u"scale", u"BASE", u"Factor"});
  EXPECT_EQ((std::vector<DISPID>{3, 1, 0}), lastIds_);
  // One unknown name fails the call, yet the names that were found keep their ids and just the bad
  // entry becomes DISPID_UNKNOWN.
  Id({u"Scale", u"base", u"nope"}, DISP_E_UNKNOWNNAME);
  EXPECT_EQ((std::vector<DISPID>{3, 1, DISPID_UNKNOWN}), lastIds_);
  // A put and a get share a name; the one that knows the parameter wins.
  Id({u"Name", u"newVal"});
  EXPECT_EQ((std::vector<DISPID>{0, 0}), lastIds_);

  LPOLESTR name = const_cast<LPOLESTR>(u"Twice");
  DISPID id = 0;
  EXPECT_EQ(S_OK, DispGetIDsOfNames(info_, &name, 1, &id));
  EXPECT_EQ(20, id);
}

TEST_F(DispatchTest, ArgumentsAreConvertedAsVariantChangeTypeDoes) {
  // "12" -> 12 and 1.5 -> 2 (half to even), in the order the caller wrote them.
  ASSERT_EQ(S_OK, Method(2, Args({Text(u"12"), Double(1.5)})));
  EXPECT_EQ(VT_I4, result_.vt);
  // 12 + 2 = 14; cutting 1.5 down to 1 would give 13.
  EXPECT_EQ(14, result_.lVal);
  // 2.5 becomes 2 and 0.5 becomes 0, so the sum is 2. Rounding halves up would give 3 + 1 = 4.
  ASSERT_EQ(S_OK, Method(2, Args({Double(2.5), Double(0.5)})));
  EXPECT_EQ(2, result_.lVal);
  // Order matters for Scale(factor, base).
  ASSERT_EQ(S_OK, Method(3, Args({Double(2.5), Long(4)})));
  EXPECT_EQ(VT_R8, result_.vt);
  // 2.5 * 4 = 10. With the two swapped, 2.5 would be converted to the long base as 2 and the
  // product would be 8.
  EXPECT_EQ(10.0, result_.dblVal);
  // Arguments by reference are read through.
  LONG four = 4;
  ASSERT_EQ(S_OK, Method(3, Args({Double(1.5), ByRef(VT_I4, &four)})));
  EXPECT_EQ(6.0, result_.dblVal);
}

TEST_F(DispatchTest, WrongArgumentsGiveTheDispatchErrors) {
  // Both parameters of member 2 are required, so one argument too few and one too many give the
  // same error.
  EXPECT_EQ(DISP_E_BADPARAMCOUNT, Method(2, Args({Long(1)})));
  EXPECT_EQ(DISP_E_BADPARAMCOUNT, Method(2, Args({Long(1), Long(2), Long(3)})));
  // rgvarg holds the arguments reversed: the first one is index 1.
  EXPECT_EQ(DISP_E_TYPEMISMATCH, Method(2, Args({Text(u"abc"), Long(1)})));
  EXPECT_EQ(1u, argErr_);
  EXPECT_EQ(DISP_E_TYPEMISMATCH, Method(2, Args({Long(1), Text(u"x")})));
  EXPECT_EQ(0u, argErr_);
  // 1e12 is a number but does not fit a 32-bit LONG, which is reported as an overflow and not as a
  // type mismatch.
  EXPECT_EQ(DISP_E_OVERFLOW, Method(2, Args({Double(1e12), Long(1)})));
  EXPECT_EQ(1u, argErr_);
  EXPECT_EQ(DISP_E_MEMBERNOTFOUND, Method(999, Args({})));
  Args putCount({Long(1)}, {DISPID_PROPERTYPUT});
  EXPECT_EQ(DISP_E_MEMBERNOTFOUND, Call(1, DISPATCH_PROPERTYPUT, putCount));  // Count has no put
  // A named position that does not exist, and a required one left out.
  EXPECT_EQ(DISP_E_PARAMNOTFOUND, Method(3, Args({Long(1), Double(2)}, {5})));
  // The named argument is the last one written, so it sits at index 0 of rgvarg.
  EXPECT_EQ(0u, argErr_);
  // The single argument is named as base (position 1). That leaves out factor, which has no
  // default to fall back on.
  EXPECT_EQ(DISP_E_PARAMNOTOPTIONAL, Method(3, Args({Long(3)}, {1})));
}

TEST_F(DispatchTest, PropertiesGetAndPut) {
  // A property put passes the new value as an argument named DISPID_PROPERTYPUT.
  Args put({Text(u"widget one")}, {DISPID_PROPERTYPUT});
  ASSERT_EQ(S_OK, Call(0, DISPATCH_PROPERTYPUT, put));
  EXPECT_EQ(VT_EMPTY, result_.vt);
  // Invoke reads these empty arguments without taking them over, so one object serves several
  // calls.
  Args none({});
  ASSERT_EQ(S_OK, Call(0, DISPATCH_PROPERTYGET, none));
  ASSERT_EQ(VT_BSTR, result_.vt);
  EXPECT_EQ(std::u16string(u"widget one"), result_.bstrVal);
  // A method call for a property get is not that member; both bits together are.
  EXPECT_EQ(DISP_E_MEMBERNOTFOUND, Call(1, DISPATCH_METHOD, none));
  ASSERT_EQ(S_OK, Call(1, DISPATCH_METHOD | DISPATCH_PROPERTYGET, none));
  EXPECT_EQ(42, result_.lVal);
  // An enum property takes any number that converts to a long.
  Args shape({Text(u"-1")}, {DISPID_PROPERTYPUT});
  ASSERT_EQ(S_OK, Call(9, DISPATCH_PROPERTYPUT, shape));
  ASSERT_EQ(S_OK, Call(9, DISPATCH_PROPERTYGET, none));
  EXPECT_EQ(VT_I4, result_.vt);
  // The text "-1" was converted to the long -1, which is the value of Shape_Square.
  EXPECT_EQ(Shape_Square, result_.lVal);
  // A property with an index parameter.
  Args item({Text(u"key")});
  ASSERT_EQ(S_OK, Call(8, DISPATCH_PROPERTYGET, item));
  ASSERT_EQ(VT_BSTR, result_.vt);
  EXPECT_EQ(std::u16string(u"key"), result_.bstrVal);
}

TEST_F(DispatchTest, OptionalArgumentsAndDefaults) {
  ASSERT_EQ(S_OK, Method(3, Args({Double(2)})));
  // The factor 2 times the default base 10.
  EXPECT_EQ(20.0, result_.dblVal);  // defaultvalue(10)
  ASSERT_EQ(S_OK, Method(3, Args({Double(2), Missing()})));
  EXPECT_EQ(20.0, result_.dblVal);
  // The last argument written is the named one: base is 2 and factor is 3, giving 6.
  ASSERT_EQ(S_OK, Method(3, Args({Long(3), Double(2)}, {1})));  // base named, factor positional
  EXPECT_EQ(6.0, result_.dblVal);
  ASSERT_EQ(S_OK, Method(4, Args({})));
  EXPECT_EQ(std::u16string(u"missing"), result_.bstrVal);  // VT_ERROR / DISP_E_PARAMNOTFOUND
  ASSERT_EQ(S_OK, Method(4, Args({Text(u"given")})));
  EXPECT_EQ(std::u16string(u"given"), result_.bstrVal);
  ASSERT_EQ(S_OK, Method(15, Args({})));
  EXPECT_EQ(std::u16string(u"hi!"), result_.bstrVal);
}

TEST_F(DispatchTest, OutParametersByReference) {
  LONG whole = 0;
  double fraction = 0;
  ASSERT_EQ(S_OK, Method(5, Args({Double(2.75), ByRef(VT_I4, &whole), ByRef(VT_R8, &fraction)})));
  // 2.75 is split into the whole part 2 and the fraction 0.75, each written to the test's own
  // variable.
  EXPECT_EQ(2, whole);
  EXPECT_EQ(0.75, fraction);
  // The values went out through the references; with no [retval] the result stays empty.
  EXPECT_EQ(VT_EMPTY, result_.vt);
  // A VARIANT by reference receives the value with its type.
  VARIANT a, b;
  VariantInit(&a);
  VariantInit(&b);
  ASSERT_EQ(S_OK, Method(5, Args({Text(u"3.5"), ByRef(VT_VARIANT, &a), ByRef(VT_VARIANT, &b)})));
  EXPECT_EQ(VT_I4, a.vt);
  EXPECT_EQ(3, a.lVal);
  EXPECT_EQ(VT_R8, b.vt);
  EXPECT_EQ(0.5, b.dblVal);
  // An [out] needs a reference of its type.
  EXPECT_EQ(DISP_E_TYPEMISMATCH, Method(5, Args({Double(1), Long(0), ByRef(VT_R8, &fraction)})));
  // Of three reversed arguments the middle one has index 1.
  EXPECT_EQ(1u, argErr_);
  // Here the second argument is a reference, but to a double where the member writes a long.
  EXPECT_EQ(DISP_E_TYPEMISMATCH, Method(5, Args({Double(1), ByRef(VT_R8, &fraction), ByRef(VT_R8, &fraction)})));

  BSTR text = SysAllocString(u"abc");
  ASSERT_EQ(S_OK, Method(6, Args({ByRef(VT_BSTR, &text)})));
  EXPECT_EQ(std::u16string(u"cba"), text);
  // The member replaced the string in the in/out parameter, and the replacement belongs to the
  // caller.
  SysFreeString(text);
  VARIANT inout = Long(123);
  ASSERT_EQ(S_OK, Method(6, Args({ByRef(VT_VARIANT, &inout)})));  // converted in, and out as a BSTR
  ASSERT_EQ(VT_BSTR, inout.vt);
  EXPECT_EQ(std::u16string(u"321"), inout.bstrVal);
  // The Args above held just a reference to this VARIANT, so the BSTR written into it is freed
  // here.
  VariantClear(&inout);
}

TEST_F(DispatchTest, ResultsOfEveryKind) {
  ASSERT_EQ(S_OK, Method(10, Args({})));  // IWidget** -> VT_DISPATCH
  ASSERT_EQ(VT_DISPATCH, result_.vt);
  // Pointers are compared, so the expected value must take the same cast path through IWidgetEx to
  // its IDispatch.
  EXPECT_EQ(static_cast<IDispatch*>(static_cast<IWidgetEx*>(widget_)), result_.pdispVal);
  VariantClear(&result_);

  ASSERT_EQ(S_OK, Method(14, Args({})));  // SAFEARRAY(long)*
  ASSERT_EQ(VT_ARRAY | VT_I4, result_.vt);
  // Index 2 is the third element, whose expected value is 30.
  LONG i = 2, v = 0;
  ASSERT_EQ(S_OK, SafeArrayGetElement(result_.parray, &i, &v));
  EXPECT_EQ(30, v);

  // Many argument types in one call: bool, hyper, float, short, byte, date.
  VARIANT on;
  VariantInit(&on);
  on.vt = VT_BOOL;
  on.boolVal = VARIANT_TRUE;
  // The text 5000000000 needs more than 32 bits, so it shows that the conversion goes straight to
  // a 64-bit integer.
  ASSERT_EQ(S_OK, Method(13, Args({on, Text(u"5000000000"), Double(2.5), Long(3), Long(7), Double(45000.9)})));
  ASSERT_EQ(VT_I8, result_.vt);
  // Each argument adds a distinct part: true 1000000, the hyper itself, 2.5 as 25, 3 as 300, 7 as
  // it is, and the date 45000.9 as 45000. An argument that was lost or put in the wrong place
  // changes the total.
  EXPECT_EQ(1000000 + 5000000000LL + 25 + 300 + 7 + 45000, result_.llVal);

  Args none({});
  EXPECT_EQ(DISP_E_EXCEPTION, Call(DISPID_NEWENUM, DISPATCH_PROPERTYGET, none));
  // The member's own failure code travels in scode, while Invoke itself returns DISP_E_EXCEPTION.
  EXPECT_EQ(E_NOTIMPL, excep_.scode);
}

TEST_F(DispatchTest, InterfaceArgumentsAreAskedForTheirInterface) {
  VARIANT self;
  VariantInit(&self);
  self.vt = VT_UNKNOWN;
  self.punkVal = static_cast<IWidgetEx*>(widget_);
  // The Args destructor releases this pointer through VariantClear, so the argument needs a
  // reference of its own. Without it the count check in TearDown fails.
  widget_->AddRef();
  ASSERT_EQ(S_OK, Method(11, Args({self})));
  EXPECT_EQ(42, result_.lVal);
  VARIANT nothing;
  VariantInit(&nothing);
  nothing.vt = VT_DISPATCH;
  nothing.pdispVal = nullptr;
  ASSERT_EQ(S_OK, Method(11, Args({nothing})));
  // A null interface pointer is a valid argument and reaches the member, which answers -1; a
  // number is refused before that.
  EXPECT_EQ(-1, result_.lVal);
  EXPECT_EQ(DISP_E_TYPEMISMATCH, Method(11, Args({Long(5)})));
  EXPECT_EQ(0u, argErr_);
}

TEST_F(DispatchTest, VarargCollectsTheRemainingArguments) {
  ASSERT_EQ(S_OK, Method(12, Args({Long(1), Text(u"2"), Double(3.5)})));
  // 1 + 2 + 3.5, the text being converted on the way.
  EXPECT_EQ(6.5, result_.dblVal);
  ASSERT_EQ(S_OK, Method(12, Args({})));
  // With nothing to collect the call still succeeds, and the sum is 0.
  EXPECT_EQ(0.0, result_.dblVal);
}

TEST_F(DispatchTest, FailuresBecomeExceptions) {
  ASSERT_EQ(DISP_E_EXCEPTION, Method(7, Args({Long(1)})));
  EXPECT_EQ(E_FAIL, excep_.scode);
  EXPECT_EQ(std::u16string(u"Widget"), excep_.bstrSource);
  EXPECT_EQ(std::u16string(u"It broke"), excep_.bstrDescription);
  EXPECT_EQ(std::u16string(u"widget.chm"), excep_.bstrHelpFile);
  EXPECT_EQ(7u, excep_.dwHelpContext);
  IErrorInfo* left = nullptr;
  // S_FALSE means that no error object is pending on this thread.
  EXPECT_EQ(S_FALSE, GetErrorInfo(0, &left));  // handed over to the EXCEPINFO

  // Without error info: the system's text. Stale error info from before the
  // call is not taken for this call's.
  ICreateErrorInfo* create = nullptr;
  ASSERT_EQ(S_OK, CreateErrorInfo(&create));
  IErrorInfo* stale = nullptr;
  create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&stale));
  SetErrorInfo(0, stale);
  // SetErrorInfo keeps its own reference, so both local ones can go.
  stale->Release();
  create->Release();
  ASSERT_EQ(DISP_E_EXCEPTION, Method(7, Args({Long(2)})));
  EXPECT_EQ(E_INVALIDARG, excep_.scode);
  EXPECT_EQ(nullptr, excep_.bstrSource);
  // The stale object was never given a description, so this text shows that it was not used.
  EXPECT_EQ(std::u16string(u"The parameter is incorrect."), excep_.bstrDescription);

  // Without an EXCEPINFO the member's own HRESULT comes back.
  Args args({Long(2)});
  EXPECT_EQ(E_INVALIDARG,
            info_->Invoke(static_cast<IWidgetEx*>(widget_), 7, DISPATCH_METHOD, args.get(), nullptr, nullptr, nullptr));
  Args ok({Long(0)});
  // std::move is just a cast to fit Method's parameter; nothing is moved, and ok still clears its
  // arguments at scope end.
  EXPECT_EQ(S_OK, Method(7, std::move(ok)));
}

// Without error info the description is the system message table's text.
TEST_F(DispatchTest, FailuresWithoutErrorInfoCarryTheSystemText) {
  const struct {
    HRESULT hr;
    const char16_t* description;
  } cases[] = {
      {E_ILLEGAL_METHOD_CALL, u"A method was called at an unexpected time."},
      {TYPE_E_LIBNOTREGISTERED, u"Library not registered."},
      {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), u"The system cannot find the file specified."},
      {STG_E_FILENOTFOUND, u"%1 could not be found."},
      {static_cast<HRESULT>(0x80041234), u"Error 0x80041234"},
  };
  for (const auto& c : cases) {
    // Member 7 fails with the code passed to it, so one member can serve all rows. The
    // file-not-found row keeps its %1 unfilled, and the last row, which has no system text, falls
    // back to the code in hexadecimal.
    ASSERT_EQ(DISP_E_EXCEPTION, Method(7, Args({Long(c.hr)})));
    EXPECT_EQ(c.hr, excep_.scode);
    EXPECT_EQ(std::u16string(c.description), excep_.bstrDescription);
  }
}

TEST_F(DispatchTest, EveryDescriptionOfTheInterfaceInvokes) {
  // The vtable description of the same interface, and the base interface's.
  HREFTYPE href = 0;
  // Index -1 asks a dual interface for its other description, here the vtable one.
  ASSERT_EQ(S_OK, info_->GetRefTypeOfImplType(static_cast<UINT>(-1), &href));
  ITypeInfo* vtable = nullptr;
  ASSERT_EQ(S_OK, info_->GetRefTypeInfo(href, &vtable));
  Args args({Long(21)});
  VARIANT r;
  VariantInit(&r);
  ASSERT_EQ(S_OK, vtable->Invoke(static_cast<IWidgetEx*>(widget_), 20, DISPATCH_METHOD, args.get(), &r, nullptr,
                                 nullptr));
  // In the vtable form the member returns an HRESULT and writes its value through a [retval]
  // pointer; Invoke still delivers that value, 2 * 21, as the result.
  EXPECT_EQ(42, r.lVal);
  vtable->Release();
  ITypeInfo* base = nullptr;
  ASSERT_EQ(S_OK, lib_->GetTypeInfoOfGuid(IID_IWidget, &base));
  Args add({Long(1), Long(2)});
  // base describes IWidget, so the instance is cast to IWidget and not to IWidgetEx.
  ASSERT_EQ(S_OK, DispInvoke(static_cast<IWidget*>(widget_), base, 2, DISPATCH_METHOD, add.get(), &r, nullptr,
                             nullptr));
  EXPECT_EQ(3, r.lVal);
  base->Release();
}

TEST(DispCallFunc, CallsAVtableSlotWithRuntimeTypes) {
  TestWidget* w = new TestWidget;
  VARIANT a = Long(40), b = Long(2);
  LONG sum = 0;
  VARIANT out = ByRef(VT_I4, &sum);
  VARTYPE types[] = {VT_I4, VT_I4, VT_BYREF | VT_I4};
  VARIANTARG* args[] = {&a, &b, &out};
  VARIANT result;
  // No type information is involved: the caller gives the byte offset of the slot, the return type
  // and the argument types. Slot 11 is Add, and its [retval] has to be passed as an ordinary third
  // argument by reference.
  ASSERT_EQ(S_OK, DispCallFunc(static_cast<IWidget*>(w), 11 * sizeof(void*), CC_STDCALL, VT_ERROR, 3, types, args,
                               &result));
  EXPECT_EQ(VT_ERROR, result.vt);
  // result holds what the function returned, here its HRESULT; the sum arrives through the
  // reference.
  EXPECT_EQ(S_OK, result.scode);
  EXPECT_EQ(42, sum);
  // A VARIANT by value, and a result that is no HRESULT (IUnknown::AddRef).
  ASSERT_EQ(S_OK, DispCallFunc(static_cast<IWidget*>(w), 1 * sizeof(void*), CC_STDCALL, VT_UI4, 0, nullptr, nullptr,
                               &result));
  EXPECT_EQ(VT_UI4, result.vt);
  // AddRef raised the count from 1 to 2, and the Release below takes that extra reference back.
  EXPECT_EQ(2u, result.ulVal);
  w->Release();
  VARIANT detail = Text(u"by value");
  BSTR text = nullptr;
  VARIANT textOut = ByRef(VT_BSTR, &text);
  VARTYPE dtypes[] = {VT_VARIANT, VT_BYREF | VT_BSTR};
  VARIANTARG* dargs[] = {&detail, &textOut};
  ASSERT_EQ(S_OK, DispCallFunc(static_cast<IWidget*>(w), 13 * sizeof(void*), CC_STDCALL, VT_ERROR, 2, dtypes, dargs,
                               &result));
  EXPECT_EQ(std::u16string(u"by value"), text);
  SysFreeString(text);
  VariantClear(&detail);
  VARTYPE bad[] = {VT_RECORD};
  // VT_RECORD is not accepted as an argument type, so DispCallFunc itself returns the error.
  EXPECT_EQ(DISP_E_BADVARTYPE, DispCallFunc(static_cast<IWidget*>(w), 3 * sizeof(void*), CC_STDCALL, VT_ERROR, 1,
                                            bad, args, &result));
  w->Release();
}

}  // namespace
