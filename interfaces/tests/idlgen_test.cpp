// The generator's output for sample.idl: the header (enums, GUIDs, vtable
// order) and the type library tables, checked directly and through the
// platform's ITypeInfo (which also resolves the imported samplebase library).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <algorithm>
#include <type_traits>
#include <vector>

#include "platform/typelib.h"
#include "platform/typelib_data.h"
#include "platform/utf.h"
#include "sample.h"
#include "testing/typelib_tables.h"

namespace {

// ---- The header ----

static_assert(SampleMode_None == 0 && SampleMode_Next == 1 && SampleMode_Neg == -2);
static_assert(SampleMode_Hex == 0x10 && SampleMode_Bits == 0x13);
// 0x80000000 does not fit a positive LONG; the cast gives -2147483648, the lowest 32-bit value.
static_assert(SampleMode_Top == static_cast<LONG>(0x80000000u) && SampleMode_All == -1);
static_assert(sizeof(SampleMode) == 4, "enums are 32-bit, as VT_I4");
static_assert(SampleLevel_Low == 100 && SampleLevel_High == 200);  // from #define
static_assert(BaseColour_Blue == 2);  // from the imported library's header
static_assert(SAMPLE_QUOTED == 17);  // cpp_quote
static_assert(IID_ISample.Data1 == 0x3C0B7E10 && IID_ISample.Data4[7] == 0xA1);
static_assert(DIID__ISampleEvents.Data4[7] == 0xA3 && CLSID_SampleObject.Data4[7] == 0xA4);
static_assert(LIBID_Sample.Data4[7] == 0xA0 && LIBID_SampleBase.Data4[7] == 0xB0);
// The chain ISample, IBaseThing, IDispatch fixes the vtable: inherited methods take the first
// slots, and the slot numbers expected below count them.
static_assert(std::is_base_of_v<IBaseThing, ISample> && std::is_base_of_v<IDispatch, IBaseThing>);
static_assert(std::is_base_of_v<IDispatch, _ISampleEvents>);

// Covers a dual interface, a dispinterface, whose constant starts with DIID, and an interface
// derived from IUnknown.
TEST(IdlHeader, UuidOfNamesTheInterface) {
  EXPECT_EQ(IID_ISample, PLATFORM_UUIDOF(ISample));
  EXPECT_EQ(DIID__ISampleEvents, PLATFORM_UUIDOF(_ISampleEvents));
  EXPECT_EQ(IID_ISampleSink, PLATFORM_UUIDOF(ISampleSink));
}

// ---- The tables ----

using sorv::testing::FindType;

// The kind is part of the search because accessors share a name: Mode has a get and a put. Names
// are compared exactly, with case. The result points into the table, or is null when nothing
// matches.
const PlatformTlbFunc* FindFunc(const PlatformTlbType* t, std::u16string_view name, INVOKEKIND kind) {
  for (UINT i = 0; i < t->funcCount; ++i) {
    if (t->funcs[i].name == name && t->funcs[i].invkind == kind) return &t->funcs[i];
  }
  return nullptr;
}

TEST(IdlTables, Library) {
  const PlatformTypeLibData* lib = GetTypeLibData_Sample();
  EXPECT_EQ(static_cast<DWORD>(PLATFORM_TYPELIB_DATA_VERSION), lib->formatVersion);
  EXPECT_EQ(std::u16string_view(u"Sample"), lib->name);
  EXPECT_EQ(LIBID_Sample, lib->libid);
  EXPECT_EQ(3, lib->major);
  EXPECT_EQ(4, lib->minor);
  EXPECT_EQ(0x409u, lib->lcid);
  // Escaped quotes and the backslash arrive as single characters, and the two spaces at the end
  // are kept.
  EXPECT_EQ(std::u16string_view(u"Sample Library: \"odd\" \\ text  "), lib->helpString);
  EXPECT_EQ(std::u16string_view(u"sample.chm"), lib->helpFile);
  EXPECT_EQ(5u, lib->helpContext);
  // Types of the library, and those it takes in from the names-only import;
  // the imported library's types are referenced, not copied.
  EXPECT_EQ(7u, lib->typeCount);
  EXPECT_NE(nullptr, FindType(lib, u"ISampleSink"));
  EXPECT_NE(nullptr, FindType(lib, u"SampleLevel"));
  EXPECT_EQ(nullptr, FindType(lib, u"IBaseThing"));
  // ASSERT, because the checks below index both imports.
  ASSERT_EQ(2u, lib->importCount);
  EXPECT_EQ(LIBID_SampleBase, lib->imports[0].libid);
  EXPECT_EQ(2, lib->imports[0].major);
  EXPECT_EQ(1, lib->imports[0].minor);
  EXPECT_EQ(std::u16string_view(u"samplebase.olb"), lib->imports[0].fileName);
  EXPECT_EQ(LIBID_stdole, lib->imports[1].libid);
}

TEST(IdlTables, TypesWithKindsAndFlags) {
  const PlatformTypeLibData* lib = GetTypeLibData_Sample();
  const struct {
    const char16_t* name;
    TYPEKIND kind;
    // The whole value is compared, so a flag too many fails like a missing one.
    WORD flags;
    // Slots of the complete vtable, inherited ones included. ISample has 7 from IDispatch, 2 from
    // IBaseThing and 12 of its own, 21 in all; ICustom has IUnknown's 3 and 2 of its own.
    WORD slots;
    // Null means that the type has no help string at all, which the table must show as null and
    // not as empty text.
    const char16_t* help;
  } cases[] = {
      {u"ISample", TKIND_INTERFACE,
       TYPEFLAG_FHIDDEN | TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE,
       7 + 2 + 12, u"ISample Interface"},
      {u"ICustom", TKIND_INTERFACE, 0, 3 + 2, nullptr},
      {u"ISampleSink", TKIND_INTERFACE, TYPEFLAG_FOLEAUTOMATION, 3 + 1, nullptr},
      {u"_ISampleEvents", TKIND_DISPATCH, TYPEFLAG_FDISPATCHABLE, 7, u"Event interface for sample "},
      {u"SampleMode", TKIND_ENUM, TYPEFLAG_FHIDDEN, 0, u"Modes"},
      {u"SampleObject", TKIND_COCLASS, 0, 0, u"Sample Class"},  // noncreatable: no FCANCREATE
  };
  for (const auto& c : cases) {
    const PlatformTlbType* t = FindType(lib, c.name);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(c.kind, t->kind);
    EXPECT_EQ(c.flags, t->flags);
    EXPECT_EQ(c.slots, t->vtableSlots);
    // The null case is kept apart because a string_view cannot be built from a null pointer.
    if (c.help) {
      ASSERT_NE(nullptr, t->helpString);
      EXPECT_EQ(std::u16string_view(c.help), t->helpString);
    } else {
      EXPECT_EQ(nullptr, t->helpString);
    }
  }
  const PlatformTlbType* mode = FindType(lib, u"SampleMode");
  EXPECT_EQ(7, mode->varCount);
  // Values keep the order of the IDL: index 5 is SampleMode_Top and index 6 SampleMode_All.
  EXPECT_EQ(SampleMode_Top, mode->vars[5].value);
  EXPECT_EQ(std::u16string_view(u"all of them"), mode->vars[6].helpString);
  const PlatformTlbType* coclass = FindType(lib, u"SampleObject");
  ASSERT_EQ(4, coclass->implCount);
  EXPECT_EQ(IMPLTYPEFLAG_FDEFAULT, coclass->impls[0].flags);
  EXPECT_EQ(0, coclass->impls[1].flags);
  // A coclass can have two defaults, one among the interfaces it implements and one among its
  // event sources, so this flag appears beside that of impls[0].
  EXPECT_EQ(IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE, coclass->impls[2].flags);
  EXPECT_EQ(IMPLTYPEFLAG_FSOURCE | IMPLTYPEFLAG_FRESTRICTED, coclass->impls[3].flags);
}

TEST(IdlTables, MembersWithIdsKindsAndSlots) {
  const PlatformTlbType* t = FindType(GetTypeLibData_Sample(), u"ISample");
  const struct {
    const char16_t* name;
    INVOKEKIND kind;
    // A member without an id gets 0x60000000 plus its level shifted by 16 bits plus its index.
    // NoId1 is at level 3 (IUnknown 0, IDispatch 1, IBaseThing 2) and is the sixth method, index
    // 5, hence 0x60030005.
    MEMBERID memid;
    // Counted from 0 over the whole vtable: IDispatch has 0 to 6, IBaseThing 7 and 8, so ISample
    // starts at 9 and its twelfth method, Pointers, is at 20.
    SHORT slot;
    WORD flags;
  } cases[] = {
      {u"Item", INVOKE_PROPERTYGET, 0, 9, 0},  // after IDispatch's 7 and IBaseThing's 2
      {u"_NewEnum", INVOKE_PROPERTYGET, -4, 10, FUNCFLAG_FRESTRICTED | FUNCFLAG_FHIDDEN},
      {u"Mode", INVOKE_PROPERTYGET, 10, 11, 0},
      {u"Mode", INVOKE_PROPERTYPUT, 10, 12, 0},
      {u"Sink", INVOKE_PROPERTYPUTREF, 11, 13, 0},
      {u"NoId1", INVOKE_FUNC, 0x60030005, 14, 0},  // level 3, index 5
      {u"Pointers", INVOKE_FUNC, 16, 20, 0},
  };
  for (const auto& c : cases) {
    // The two Mode rows share id 10, and the kind alone leads to slot 11 or 12.
    const PlatformTlbFunc* f = FindFunc(t, c.name, c.kind);
    ASSERT_NE(nullptr, f) << platform::ToUtf8(c.name);
    EXPECT_EQ(c.memid, f->memid);
    EXPECT_EQ(c.slot, f->vtableSlot);
    EXPECT_EQ(c.flags, f->flags);
    EXPECT_EQ(VT_HRESULT, f->ret.vt);
  }
  EXPECT_EQ(std::u16string_view(u"Gr\u00F6\u00DFe \\u00e9 "), FindFunc(t, u"Numbers", INVOKE_FUNC)->helpString);
  // A help string that is present but empty, as opposed to the null of a type without one.
  EXPECT_EQ(std::u16string_view(u""), FindFunc(t, u"Item", INVOKE_PROPERTYGET)->helpString);
  // As in FUNCDESC, -1 marks a method whose last parameter, a SAFEARRAY, takes any number of
  // arguments.
  EXPECT_EQ(-1, FindFunc(t, u"Many", INVOKE_FUNC)->optionalCount);
  // All six parameters may be left out, which DefaultValuesReachTheMethod does.
  EXPECT_EQ(6, FindFunc(t, u"Defaults", INVOKE_FUNC)->optionalCount);

  const PlatformTlbType* custom = FindType(GetTypeLibData_Sample(), u"ICustom");
  const PlatformTlbFunc* plain = FindFunc(custom, u"Plain", INVOKE_FUNC);
  // A result that is not an HRESULT stays as declared, in both fields.
  EXPECT_EQ(VT_I4, plain->ret.vt);
  EXPECT_EQ(VT_I4, plain->retVt);
  // The second method after IUnknown's slots 0 to 2.
  EXPECT_EQ(4, plain->vtableSlot);
  const PlatformTlbType* events = FindType(GetTypeLibData_Sample(), u"_ISampleEvents");
  const PlatformTlbFunc* asked = FindFunc(events, u"Asked", INVOKE_FUNC);
  // Methods of a dispinterface are reached by id through Invoke and have no slot.
  EXPECT_EQ(-1, asked->vtableSlot);
  EXPECT_EQ(FUNC_DISPATCH, asked->funckind);
  EXPECT_EQ(VT_I4, asked->retVt);
  EXPECT_EQ(VARFLAG_FREADONLY, events->vars[0].flags);
}

TEST(IdlTables, ParameterTypesAsAutomationSeesThem) {
  const PlatformTlbType* t = FindType(GetTypeLibData_Sample(), u"ISample");
  const PlatformTlbFunc* numbers = FindFunc(t, u"Numbers", INVOKE_FUNC);
  // One entry per parameter of Numbers, in order. VT_INT and VT_I4 stay distinct although both are
  // 32 bits wide.
  const VARTYPE expected[] = {VT_I1, VT_UI1, VT_I2, VT_UI2, VT_INT, VT_UINT, VT_I4,    VT_UI4, VT_I8,
                              VT_I8, VT_I8,  VT_R4, VT_R8,  VT_BOOL, VT_DATE, VT_ERROR, VT_CY, VT_BSTR};
  ASSERT_EQ(18, numbers->paramCount);
  for (int i = 0; i < 18; ++i) {
    EXPECT_EQ(expected[i], numbers->params[i].vt) << i;
    EXPECT_EQ(PARAMFLAG_FIN, numbers->params[i].flags) << i;
  }

  const PlatformTlbFunc* pointers = FindFunc(t, u"Pointers", INVOKE_FUNC);
  const struct {
    // The flat type that Invoke works with, while `base` and `pointers` keep the declared form. An
    // ISampleSink* is declared as VT_USERDEFINED with one pointer, but is plain VT_UNKNOWN here.
    VARTYPE vt;
    VARTYPE base;
    // VT_UNKNOWN and VT_DISPATCH already are pointers, so IUnknown* counts 0 and IUnknown** counts
    // 1, and the latter also gets VT_BYREF.
    BYTE pointers;
    USHORT flags;
  } p[] = {
      {VT_UNKNOWN, VT_UNKNOWN, 0, PARAMFLAG_FIN},
      {VT_DISPATCH, VT_DISPATCH, 0, PARAMFLAG_FIN},
      {VT_BYREF | VT_UNKNOWN, VT_UNKNOWN, 1, PARAMFLAG_FOUT},
      {VT_BYREF | VT_DISPATCH, VT_DISPATCH, 1, PARAMFLAG_FOUT},
      {VT_UNKNOWN, VT_USERDEFINED, 1, PARAMFLAG_FIN},  // ISampleSink derives from IUnknown
      {VT_DISPATCH, VT_USERDEFINED, 1, PARAMFLAG_FIN},  // IBaseThing is dual
      {VT_I4, VT_USERDEFINED, 0, PARAMFLAG_FIN},  // an enum of the imported library
      {VT_BYREF | VT_VARIANT, VT_VARIANT, 1, PARAMFLAG_FOUT},
  };
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(p[i].vt, pointers->params[i].vt) << i;
    EXPECT_EQ(p[i].base, pointers->params[i].type.vt) << i;
    EXPECT_EQ(p[i].pointers, pointers->params[i].type.pointers) << i;
    EXPECT_EQ(p[i].flags, pointers->params[i].flags) << i;
  }

  const PlatformTlbFunc* arrays = FindFunc(t, u"Arrays", INVOKE_FUNC);
  EXPECT_EQ(VT_ARRAY | VT_BSTR, arrays->params[0].vt);
  EXPECT_EQ(VT_SAFEARRAY, arrays->params[0].type.vt);
  // The declared form holds the array and its element type in two fields, where vt combines them.
  EXPECT_EQ(VT_BSTR, arrays->params[0].type.elemVt);
  EXPECT_EQ(VT_BYREF | VT_ARRAY | VT_I4, arrays->params[1].vt);  // SAFEARRAY(enum)*
  // The element is still the enum in the declared form, though vt above shows it as VT_I4.
  EXPECT_EQ(VT_USERDEFINED, arrays->params[1].type.elemVt);
  EXPECT_EQ(PARAMFLAG_FIN | PARAMFLAG_FOUT, arrays->params[2].flags);
  EXPECT_EQ(VT_BYREF | VT_ARRAY | VT_DISPATCH, arrays->params[3].vt);
  EXPECT_EQ(PARAMFLAG_FOUT | PARAMFLAG_FRETVAL, arrays->params[3].flags);

  const PlatformTlbFunc* noId2 = FindFunc(t, u"NoId2", INVOKE_FUNC);
  // FLCID marks the parameter that the caller leaves out and Invoke fills in;
  // EachMemberRunsTheMethodInItsSlot checks that.
  EXPECT_EQ(PARAMFLAG_FIN | PARAMFLAG_FLCID, noId2->params[0].flags);

  const PlatformTlbFunc* defaults = FindFunc(t, u"Defaults", INVOKE_FUNC);
  // A default value makes a parameter optional too, so both flags are expected together.
  const USHORT withDefault = PARAMFLAG_FIN | PARAMFLAG_FOPT | PARAMFLAG_FHASDEFAULT;
  EXPECT_EQ(withDefault, defaults->params[0].flags);
  EXPECT_EQ(VT_I4, defaults->params[0].defaultValue.vt);
  // vt tells which field holds the default: i for integers, enums and booleans, r for floating
  // point, s for strings.
  EXPECT_EQ(-1, defaults->params[0].defaultValue.i);
  EXPECT_EQ(VT_R8, defaults->params[1].defaultValue.vt);
  EXPECT_EQ(2.5, defaults->params[1].defaultValue.r);
  EXPECT_EQ(VT_BSTR, defaults->params[2].defaultValue.vt);
  EXPECT_EQ(std::u16string_view(u"x\"y"), defaults->params[2].defaultValue.s);
  EXPECT_EQ(SampleMode_Hex, defaults->params[3].defaultValue.i);
  // Optional without a default: the flag is missing and the value stays VT_EMPTY.
  EXPECT_EQ(PARAMFLAG_FIN | PARAMFLAG_FOPT, defaults->params[4].flags);
  EXPECT_EQ(VT_EMPTY, defaults->params[4].defaultValue.vt);
  EXPECT_EQ(VT_BOOL, defaults->params[5].defaultValue.vt);
  // A true VARIANT_BOOL is -1, not 1.
  EXPECT_EQ(-1, defaults->params[5].defaultValue.i);
}

// ---- Through ITypeInfo: vtable order, inherited members across libraries ----

// Records which method ran, so that a call through a table's slot shows that
// the header puts each method in that slot.
class Sample final : public ISample {
 public:
  // Name of the method that ran last; the tests clear or compare it around a call.
  std::u16string last;
  LONG lcidSeen = 0;
  LONG defaultA = 0;
  double defaultB = 0;
  std::u16string defaultC;
  SampleMode defaultD = SampleMode_None;
  VARIANT_BOOL defaultF = 0;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    // With single inheritance one pointer serves all four interfaces.
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IBaseThing || riid == IID_ISample) {
      *ppv = this;
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  // The counts are constants because the object is a member of the fixture and ends with it:
  // Release must never delete it.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  // The four IDispatch methods refuse, because the tests call through ITypeInfo::Invoke, which
  // goes to the vtable slot directly. A call that took the object's own IDispatch would fail
  // visibly.
  STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP get_Colour(BaseColour* pVal) override {
    last = u"Colour";
    *pVal = BaseColour_Blue;
    return S_OK;
  }
  // The factor makes the result depend on the argument: 2 gives 6, so the test sees that both were
  // passed on.
  STDMETHODIMP Poke(LONG times, LONG* total) override {
    last = u"Poke";
    *total = times * 3;
    return S_OK;
  }
  STDMETHODIMP get_Item(VARIANT, ISample** pVal) override {
    last = u"Item";
    *pVal = this;
    return S_OK;
  }
  STDMETHODIMP get__NewEnum(IUnknown** pVal) override {
    last = u"_NewEnum";
    *pVal = nullptr;
    return S_OK;
  }
  // The getter and setter record different names, as their shared property name would not tell
  // which slot ran.
  STDMETHODIMP get_Mode(SampleMode* pVal) override {
    last = u"get_Mode";
    *pVal = SampleMode_Bits;
    return S_OK;
  }
  STDMETHODIMP put_Mode(SampleMode) override {
    last = u"put_Mode";
    return S_OK;
  }
  STDMETHODIMP putref_Sink(ISampleSink*) override {
    last = u"putref_Sink";
    return S_OK;
  }
  STDMETHODIMP NoId1() override {
    last = u"NoId1";
    return S_OK;
  }
  // The string passes to the caller, who frees it by clearing the result VARIANT.
  STDMETHODIMP NoId2(LONG lcid, BSTR* text) override {
    last = u"NoId2";
    lcidSeen = lcid;
    *text = SysAllocString(u"two");
    return S_OK;
  }
  STDMETHODIMP Numbers(CHAR, UCHAR, SHORT, USHORT, INT, UINT, LONG, ULONG, LONGLONG, LONGLONG, LONGLONG, FLOAT,
                       DOUBLE, VARIANT_BOOL, DATE, SCODE, CY, BSTR) override {
    last = u"Numbers";
    return S_OK;
  }
  STDMETHODIMP Arrays(SAFEARRAY*, SAFEARRAY**, SAFEARRAY**, SAFEARRAY** things) override {
    last = u"Arrays";
    *things = nullptr;
    return S_OK;
  }
  STDMETHODIMP Many(BSTR, SAFEARRAY*) override {
    last = u"Many";
    return S_OK;
  }
  STDMETHODIMP Defaults(LONG a, DOUBLE b, BSTR c, SampleMode d, VARIANT, VARIANT_BOOL f) override {
    last = u"Defaults";
    defaultA = a;
    defaultB = b;
    // A null BSTR stands for an empty string, and a std::u16string cannot be built from a null
    // pointer.
    defaultC = c ? c : u"";
    defaultD = d;
    defaultF = f;
    return S_OK;
  }
  STDMETHODIMP Pointers(IUnknown*, IDispatch*, IUnknown**, IDispatch**, ISampleSink*, IBaseThing*, BaseColour,
                        VARIANT*) override {
    last = u"Pointers";
    return S_OK;
  }
};

class IdlDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both libraries alive: references into samplebase resolve to the live one.
    ASSERT_EQ(S_OK, PlatformCreateTypeLib(GetTypeLibData_SampleBase(), &base_));
    ASSERT_EQ(S_OK, PlatformCreateTypeLib(GetTypeLibData_Sample(), &lib_));
    // Comes last, as it needs the library; the base library already exists by then, so ISample's
    // base can be found in it.
    ASSERT_EQ(S_OK, lib_->GetTypeInfoOfGuid(IID_ISample, &info_));
  }
  // Releases in the reverse order of SetUp, the users before what they use.
  void TearDown() override {
    info_->Release();
    lib_->Release();
    base_->Release();
  }
  // Calls object_ through the type info, with `args` in the order of the declaration. The VARIANTs
  // are copied bit by bit, so the caller still owns what they hold.
  HRESULT Call(DISPID id, WORD flags, std::initializer_list<VARIANT> args, VARIANT* result) {
    std::vector<VARIANT> rev(args.begin(), args.end());
    // DISPPARAMS wants the last argument first: {a, b} is passed as {b, a}.
    std::reverse(rev.begin(), rev.end());
    DISPID put = DISPID_PROPERTYPUT;
    // A property put must name its value with DISPID_PROPERTYPUT. Setting Mode therefore has one
    // argument and one named id; other calls have no named ones.
    DISPPARAMS dp{rev.empty() ? nullptr : rev.data(), (flags & DISPATCH_PROPERTYPUT) ? &put : nullptr,
                  static_cast<UINT>(rev.size()), (flags & DISPATCH_PROPERTYPUT) ? 1u : 0u};
    // Overwrites without freeing, so a result that owns something has to be cleared before the
    // next call.
    VariantInit(result);
    // Invoke takes an untyped pointer and reads the vtable behind it, so the pointer has to be
    // that of the interface which info_ describes.
    return info_->Invoke(static_cast<ISample*>(&object_), id, flags, &dp, result, nullptr, nullptr);
  }

  ITypeLib* base_ = nullptr;
  ITypeLib* lib_ = nullptr;
  ITypeInfo* info_ = nullptr;
  Sample object_;
};

TEST_F(IdlDispatch, EachMemberRunsTheMethodInItsSlot) {
  VARIANT r;
  const struct {
    DISPID id;
    WORD flags;
    const char16_t* method;
  } cases[] = {
      {1, DISPATCH_PROPERTYGET, u"Colour"},  // inherited from the other library
      {0, DISPATCH_PROPERTYGET, u"Item"},
      {DISPID_NEWENUM, DISPATCH_PROPERTYGET, u"_NewEnum"},
      {10, DISPATCH_PROPERTYGET, u"get_Mode"},
      {0x60030005, DISPATCH_METHOD, u"NoId1"},
      {0x60030006, DISPATCH_METHOD, u"NoId2"},
      {13, DISPATCH_METHOD, u"Arrays"},
  };
  // An empty VARIANT that serves as Item's index, the one argument these cases need.
  VARIANT none;
  VariantInit(&none);
  for (const auto& c : cases) {
    // Otherwise the name from the case before could make a call that ran nothing look right.
    object_.last.clear();
    std::initializer_list<VARIANT> noArgs = {};
    // Id 0 is Item, which takes an index; the others are called without arguments.
    HRESULT hr = c.id == 0 ? Call(c.id, c.flags, {none}, &r) : Call(c.id, c.flags, noArgs, &r);
    if (c.id == 13) {
      // Arrays has required parameters: the call is refused before any slot runs.
      EXPECT_EQ(DISP_E_BADPARAMCOUNT, hr);
      EXPECT_EQ(u"", object_.last);
      continue;
    }
    ASSERT_EQ(S_OK, hr) << platform::ToUtf8(c.method);
    EXPECT_EQ(c.method, object_.last);
    // Frees what the call returned, such as the string of NoId2, before the next call overwrites
    // r.
    VariantClear(&r);
  }
  VARIANT two;
  VariantInit(&two);
  two.vt = VT_I4;
  two.lVal = 2;
  // Poke lives in the imported library, and its [retval] comes back as the result: 2 * 3 is 6.
  ASSERT_EQ(S_OK, Call(2, DISPATCH_METHOD, {two}, &r));
  EXPECT_EQ(u"Poke", object_.last);
  EXPECT_EQ(6, r.lVal);
  ASSERT_EQ(S_OK, Call(10, DISPATCH_PROPERTYPUT, {two}, &r));
  EXPECT_EQ(u"put_Mode", object_.last);
  // NoId2 has two parameters but gets none: the LCID is filled in and the string becomes the
  // result.
  ASSERT_EQ(S_OK, Call(0x60030006, DISPATCH_METHOD, {}, &r));
  EXPECT_EQ(static_cast<LONG>(LOCALE_USER_DEFAULT), object_.lcidSeen);  // the [lcid] is supplied
  VariantClear(&r);
}

TEST_F(IdlDispatch, DefaultValuesReachTheMethod) {
  VARIANT r;
  // Id 15 is Defaults. With no argument given, what the object records has come from the type
  // library's tables.
  ASSERT_EQ(S_OK, Call(15, DISPATCH_METHOD, {}, &r));
  EXPECT_EQ(-1, object_.defaultA);
  EXPECT_EQ(2.5, object_.defaultB);
  EXPECT_EQ(u"x\"y", object_.defaultC);
  EXPECT_EQ(SampleMode_Hex, object_.defaultD);
  // The table holds -1, which has to arrive as VARIANT_TRUE.
  EXPECT_EQ(VARIANT_TRUE, object_.defaultF);
}

TEST_F(IdlDispatch, NamesOfTheImportedBase) {
  // Written in another case than the IDL, because names are matched without regard to case. The
  // first is the method, the second one of its parameters.
  LPOLESTR names[] = {const_cast<LPOLESTR>(u"poke"), const_cast<LPOLESTR>(u"TIMES")};
  DISPID ids[2];
  ASSERT_EQ(S_OK, info_->GetIDsOfNames(names, 2, ids));
  EXPECT_EQ(2, ids[0]);
  // A parameter's id is its position, here 0.
  EXPECT_EQ(0, ids[1]);
  BSTR doc = nullptr;
  // Id 1 is Colour, inherited from the imported library, so its help text has to be found there.
  // Null pointers skip the parts that are not wanted.
  ASSERT_EQ(S_OK, info_->GetDocumentation(1, nullptr, &doc, nullptr, nullptr));
  EXPECT_EQ(std::u16string(u"Colour of the thing"), doc);
  SysFreeString(doc);
}

}  // namespace
