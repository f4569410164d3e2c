// Type libraries over generated tables: attributes, descriptions, names,
// references, loading from a module, registration.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/typelib.h"
#include "platform/typelib_data.h"
#include "platform/utf.h"
#include "testing/registry_keys.h"
#include "testing/temp_dir.h"
#include "testing/temp_registry.h"
#include "typelib_test.h"

namespace {

// Takes over the BSTR and frees it, so a string can be passed once. SysStringLen keeps embedded
// nulls, and a null BSTR compares equal to an empty string.
std::u16string Str(BSTR b) {
  std::u16string s = b ? std::u16string(b, SysStringLen(b)) : std::u16string();
  SysFreeString(b);
  return s;
}

using platform::GuidText;
using sorv::testing::KeyExists;
using sorv::testing::ReadString;

// Owns a reference; released at scope end.
template <class T>
struct Ref {
  T* p = nullptr;
  ~Ref() {
    if (p) p->Release();
  }
  // Lets a Ref stand where an out parameter is expected. It hands out the bare pointer without
  // releasing what is there, so use it on an empty Ref.
  T** operator&() { return &p; }
  T* operator->() const { return p; }
  T* get() const { return p; }
};

class TypeLibTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(S_OK, PlatformCreateTypeLib(GetTypeLibData_PlatformTypeLibTest(), &lib_)); }

  // The returned pointer is borrowed: TearDown releases it, and a test must not. A failed lookup
  // stores null, which TearDown skips.
  ITypeInfo* Info(REFGUID guid) {
    ITypeInfo* info = nullptr;
    EXPECT_EQ(S_OK, lib_->GetTypeInfoOfGuid(guid, &info));
    infos_.push_back(info);
    return info;
  }
  // Takes over a reference the test already owns, so that it is released even when a later ASSERT
  // leaves the test early.
  ITypeInfo* Keep(ITypeInfo* info) {
    infos_.push_back(info);
    return info;
  }
  // Runs before the fixture's members are destroyed, so the type infos are released ahead of the
  // library.
  void TearDown() override {
    for (ITypeInfo* i : infos_) {
      if (i) i->Release();
    }
  }

  Ref<ITypeLib> lib_;
  std::vector<ITypeInfo*> infos_;
};

TEST_F(TypeLibTest, LibraryAttributesAndDocumentation) {
  TLIBATTR* attr = nullptr;
  ASSERT_EQ(S_OK, lib_->GetLibAttr(&attr));
  EXPECT_EQ(LIBID_PlatformTypeLibTest, attr->guid);
  EXPECT_EQ(1, attr->wMajorVerNum);
  EXPECT_EQ(2, attr->wMinorVerNum);
  EXPECT_EQ(0x409u, attr->lcid);
  EXPECT_EQ(SYS_WIN64, attr->syskind);
  // This flag has the value 8, the same number that registration writes under FLAGS.
  EXPECT_EQ(LIBFLAG_FHASDISKIMAGE, attr->wLibFlags);
  lib_->ReleaseTLibAttr(attr);
  BSTR name = nullptr, doc = nullptr;
  // Index -1 stands for the library itself; 0 and up are its types.
  ASSERT_EQ(S_OK, lib_->GetDocumentation(-1, &name, &doc, nullptr, nullptr));
  EXPECT_EQ(u"PlatformTypeLibTest", Str(name));
  EXPECT_EQ(u"Platform Type Library Test ", Str(doc));  // kept as written, trailing space too
  // The library has six types, so 99 is out of range.
  EXPECT_EQ(TYPE_E_ELEMENTNOTFOUND, lib_->GetDocumentation(99, &name, nullptr, nullptr, nullptr));
}

TEST_F(TypeLibTest, TypesInOrderWithTheirKinds) {
  ASSERT_EQ(6u, lib_->GetTypeInfoCount());
  // The order matters: GetTypeInfo, GetTypeInfoType and GetDocumentation take these positions as
  // their index.
  const struct {
    const char16_t* name;
    TYPEKIND kind;
  } expected[] = {{u"Shape", TKIND_ENUM},           {u"IWidget", TKIND_DISPATCH}, {u"IWidgetEx", TKIND_DISPATCH},
                  {u"_IWidgetEvents", TKIND_DISPATCH}, {u"ICounter", TKIND_INTERFACE}, {u"Widget", TKIND_COCLASS}};
  for (UINT i = 0; i < 6; ++i) {
    TYPEKIND kind;
    ASSERT_EQ(S_OK, lib_->GetTypeInfoType(i, &kind));
    EXPECT_EQ(expected[i].kind, kind) << i;
    BSTR name = nullptr;
    ASSERT_EQ(S_OK, lib_->GetDocumentation(static_cast<INT>(i), &name, nullptr, nullptr, nullptr));
    EXPECT_EQ(expected[i].name, Str(name));
  }
  ITypeInfo* info = nullptr;
  // Six is one past the last index, and the out pointer is null after the failure.
  EXPECT_EQ(TYPE_E_ELEMENTNOTFOUND, lib_->GetTypeInfo(6, &info));
  EXPECT_EQ(nullptr, info);
  // The library refers to IDispatch as a base interface but does not define it, so a search by its
  // GUID finds nothing.
  EXPECT_EQ(TYPE_E_ELEMENTNOTFOUND, lib_->GetTypeInfoOfGuid(IID_IDispatch, &info));
}

TEST_F(TypeLibTest, DualInterfaceHasDispatchAndVtableDescriptions) {
  ITypeInfo* disp = Info(IID_IWidget);
  TYPEATTR* a = nullptr;
  ASSERT_EQ(S_OK, disp->GetTypeAttr(&a));
  EXPECT_EQ(TKIND_DISPATCH, a->typekind);
  EXPECT_EQ(IID_IWidget, a->guid);
  EXPECT_TRUE(a->wTypeFlags & TYPEFLAG_FDUAL);
  EXPECT_TRUE(a->wTypeFlags & TYPEFLAG_FNONEXTENSIBLE);
  // The dispatch description lists 3 functions of IUnknown, 4 of IDispatch and 19 of its own, 26
  // in all.
  EXPECT_EQ(7 + 19, a->cFuncs);  // IUnknown's and IDispatch's functions come first
  EXPECT_EQ(1, a->cImplTypes);
  // The dispatch description counts just the 7 slots of IDispatch in its vtable size; the vtable
  // description below counts all 26.
  EXPECT_EQ(7 * sizeof(void*), a->cbSizeVft);
  disp->ReleaseTypeAttr(a);

  HREFTYPE href = 0;
  // Index 0 is the ordinary base type, in contrast to the special index -1 used further down.
  ASSERT_EQ(S_OK, disp->GetRefTypeOfImplType(0, &href));
  ITypeInfo* base = nullptr;
  ASSERT_EQ(S_OK, disp->GetRefTypeInfo(href, &base));
  Keep(base);
  BSTR name = nullptr;
  // MEMBERID_NIL asks for the documentation of the type itself and not of a member.
  ASSERT_EQ(S_OK, base->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr));
  EXPECT_EQ(u"IDispatch", Str(name));

  // For a dual interface, -1 leads from one description to its partner.
  ASSERT_EQ(S_OK, disp->GetRefTypeOfImplType(static_cast<UINT>(-1), &href));
  ITypeInfo* vtable = nullptr;
  ASSERT_EQ(S_OK, disp->GetRefTypeInfo(href, &vtable));
  Keep(vtable);
  ASSERT_EQ(S_OK, vtable->GetTypeAttr(&a));
  EXPECT_EQ(TKIND_INTERFACE, a->typekind);
  // The inherited functions are left out here, so an index into this description is 7 lower than
  // in the dispatch one.
  EXPECT_EQ(19, a->cFuncs);
  EXPECT_EQ((7 + 19) * sizeof(void*), a->cbSizeVft);
  vtable->ReleaseTypeAttr(a);
  // And back again.
  ASSERT_EQ(S_OK, vtable->GetRefTypeOfImplType(static_cast<UINT>(-1), &href));
  ITypeInfo* again = nullptr;
  ASSERT_EQ(S_OK, vtable->GetRefTypeInfo(href, &again));
  // The way back ends at the same object, not at an equal copy. The call added a reference, which
  // is released next.
  EXPECT_EQ(disp, again);
  again->Release();

  ITypeInfo* counter = Info(IID_ICounter);
  // ICounter is no dual interface and so has no partner description.
  EXPECT_EQ(TYPE_E_ELEMENTNOTFOUND, counter->GetRefTypeOfImplType(static_cast<UINT>(-1), &href));
}

TEST_F(TypeLibTest, FunctionDescriptionsInBothForms) {
  ITypeInfo* disp = Info(IID_IWidget);
  // Dispatch form: IUnknown (3) and IDispatch (4) first, then Name get, Name put,
  // _NewEnum, Count, Add.
  FUNCDESC* f = nullptr;
  ASSERT_EQ(S_OK, disp->GetFuncDesc(0, &f));
  // The first function is QueryInterface, whose id the dispatch tests also look up by name.
  EXPECT_EQ(0x60000000, f->memid);
  disp->ReleaseFuncDesc(f);
  // 7 inherited functions come first, and Add is the fifth of its own, at index 4.
  ASSERT_EQ(S_OK, disp->GetFuncDesc(7 + 4, &f));
  EXPECT_EQ(2, f->memid);
  EXPECT_EQ(FUNC_DISPATCH, f->funckind);
  EXPECT_EQ(INVOKE_FUNC, f->invkind);
  EXPECT_EQ(2, f->cParams);  // the [retval] is the result
  EXPECT_EQ(VT_I4, f->elemdescFunc.tdesc.vt);
  EXPECT_EQ(VT_I4, f->lprgelemdescParam[0].tdesc.vt);
  EXPECT_EQ(PARAMFLAG_FIN, f->lprgelemdescParam[0].paramdesc.wParamFlags);
  disp->ReleaseFuncDesc(f);

  HREFTYPE href = 0;
  ASSERT_EQ(S_OK, disp->GetRefTypeOfImplType(static_cast<UINT>(-1), &href));
  ITypeInfo* vtable = nullptr;
  ASSERT_EQ(S_OK, disp->GetRefTypeInfo(href, &vtable));
  Keep(vtable);
  // The same function as above, without the 7 inherited ones in front of it.
  ASSERT_EQ(S_OK, vtable->GetFuncDesc(4, &f));  // Add
  EXPECT_EQ(FUNC_PUREVIRTUAL, f->funckind);
  // Add sits behind 7 inherited and 4 own functions, in slot 11; oVft is an offset in bytes, so 88
  // with 8-byte pointers.
  EXPECT_EQ(static_cast<SHORT>(11 * sizeof(void*)), f->oVft);
  // The [retval] pointer counts as a parameter here, and the function type is the HRESULT. The
  // dispatch form showed 2 parameters and a long.
  EXPECT_EQ(3, f->cParams);
  EXPECT_EQ(VT_HRESULT, f->elemdescFunc.tdesc.vt);
  EXPECT_EQ(VT_PTR, f->lprgelemdescParam[2].tdesc.vt);
  EXPECT_EQ(VT_I4, f->lprgelemdescParam[2].tdesc.lptdesc->vt);
  EXPECT_EQ(PARAMFLAG_FOUT | PARAMFLAG_FRETVAL, f->lprgelemdescParam[2].paramdesc.wParamFlags);
  vtable->ReleaseFuncDesc(f);

  ASSERT_EQ(S_OK, vtable->GetFuncDesc(5, &f));  // Scale: [optional, defaultvalue(10)] long base
  EXPECT_EQ(1, f->cParamsOpt);
  // A reference into the FUNCDESC, valid until ReleaseFuncDesc.
  const PARAMDESC& pd = f->lprgelemdescParam[1].paramdesc;
  EXPECT_EQ(PARAMFLAG_FIN | PARAMFLAG_FOPT | PARAMFLAG_FHASDEFAULT, pd.wParamFlags);
  // The default value is stored behind its own pointer, which is to be used when
  // PARAMFLAG_FHASDEFAULT is set.
  ASSERT_NE(nullptr, pd.pparamdescex);
  EXPECT_EQ(VT_I4, pd.pparamdescex->varDefaultValue.vt);
  EXPECT_EQ(10, pd.pparamdescex->varDefaultValue.lVal);
  vtable->ReleaseFuncDesc(f);

  ASSERT_EQ(S_OK, vtable->GetFuncDesc(2, &f));  // _NewEnum
  EXPECT_EQ(DISPID_NEWENUM, f->memid);
  EXPECT_EQ(INVOKE_PROPERTYGET, f->invkind);
  EXPECT_EQ(FUNCFLAG_FRESTRICTED | FUNCFLAG_FHIDDEN, f->wFuncFlags);
  vtable->ReleaseFuncDesc(f);

  ASSERT_EQ(S_OK, vtable->GetFuncDesc(15, &f));  // Sum: [vararg]
  // An optional count of -1 marks a [vararg] function. Its last parameter is the SAFEARRAY of
  // VARIANT that takes the remaining arguments.
  EXPECT_EQ(-1, f->cParamsOpt);
  EXPECT_EQ(VT_SAFEARRAY, f->lprgelemdescParam[0].tdesc.vt);
  EXPECT_EQ(VT_VARIANT, f->lprgelemdescParam[0].tdesc.lptdesc->vt);
  vtable->ReleaseFuncDesc(f);
  // 19 own functions have the indexes 0 to 18.
  EXPECT_EQ(TYPE_E_ELEMENTNOTFOUND, vtable->GetFuncDesc(19, &f));
  EXPECT_EQ(nullptr, f);
}

TEST_F(TypeLibTest, UserDefinedTypesResolve) {
  ITypeInfo* disp = Info(IID_IWidget);
  FUNCDESC* f = nullptr;
  ASSERT_EQ(S_OK, disp->GetFuncDesc(7 + 13, &f));  // Self([out, retval] IWidget** me)
  EXPECT_EQ(10, f->memid);
  // Refers to memory inside the FUNCDESC, so f is released after the last use of t.
  const TYPEDESC& t = f->elemdescFunc.tdesc;
  // The declared IWidget** loses one level of pointer when the [retval] becomes the result,
  // leaving a pointer to a user-defined type.
  ASSERT_EQ(VT_PTR, t.vt);
  ASSERT_EQ(VT_USERDEFINED, t.lptdesc->vt);
  ITypeInfo* target = nullptr;
  ASSERT_EQ(S_OK, disp->GetRefTypeInfo(t.lptdesc->hreftype, &target));
  // IWidget refers to itself here, and resolving the reference gives the object already at hand
  // with one more reference.
  EXPECT_EQ(disp, target);
  target->Release();
  disp->ReleaseFuncDesc(f);

  ASSERT_EQ(S_OK, disp->GetFuncDesc(7 + 11, &f));  // Shape get: an enum
  ASSERT_EQ(VT_USERDEFINED, f->elemdescFunc.tdesc.vt);
  ASSERT_EQ(S_OK, disp->GetRefTypeInfo(f->elemdescFunc.tdesc.hreftype, &target));
  TYPEATTR* a = nullptr;
  ASSERT_EQ(S_OK, target->GetTypeAttr(&a));
  EXPECT_EQ(TKIND_ENUM, a->typekind);
  target->ReleaseTypeAttr(a);
  target->Release();
  disp->ReleaseFuncDesc(f);
}

TEST_F(TypeLibTest, EnumConstants) {
  ITypeInfo* shape = nullptr;
  ASSERT_EQ(S_OK, lib_->GetTypeInfo(0, &shape));
  Keep(shape);
  TYPEATTR* a = nullptr;
  ASSERT_EQ(S_OK, shape->GetTypeAttr(&a));
  // Each enum constant is a variable of the type, so they are counted in cVars and read with
  // GetVarDesc.
  EXPECT_EQ(3, a->cVars);
  shape->ReleaseTypeAttr(a);
  const struct {
    const char16_t* name;
    LONG value;
  } expected[] = {{u"Shape_Circle", 1}, {u"Shape_Square", -1}, {u"Shape_Mask", static_cast<LONG>(0x80000000u)}};
  for (UINT i = 0; i < 3; ++i) {
    VARDESC* v = nullptr;
    ASSERT_EQ(S_OK, shape->GetVarDesc(i, &v));
    EXPECT_EQ(VAR_CONST, v->varkind);
    EXPECT_EQ(VT_I4, v->lpvarValue->vt);
    // Values are signed 32-bit numbers: the mask 0x80000000 reads as -2147483648.
    EXPECT_EQ(expected[i].value, v->lpvarValue->lVal);
    BSTR names[1];
    UINT n = 0;
    // A constant's name is not part of its VARDESC; it is looked up by member id.
    ASSERT_EQ(S_OK, shape->GetNames(v->memid, names, 1, &n));
    EXPECT_EQ(expected[i].name, Str(names[0]));
    shape->ReleaseVarDesc(v);
  }
  // The C++ header spells the same values.
  static_assert(Shape_Square == -1 && Shape_Mask == static_cast<LONG>(0x80000000u));
}

TEST_F(TypeLibTest, CoclassInterfacesAndFlags) {
  ITypeInfo* widget = Info(CLSID_Widget);
  TYPEATTR* a = nullptr;
  ASSERT_EQ(S_OK, widget->GetTypeAttr(&a));
  EXPECT_EQ(TKIND_COCLASS, a->typekind);
  EXPECT_EQ(3, a->cImplTypes);
  EXPECT_TRUE(a->wTypeFlags & TYPEFLAG_FCANCREATE);
  widget->ReleaseTypeAttr(a);
  // In the order of the coclass's implemented types. There are two defaults: one for the interface
  // the object offers and one for the events it raises, which also carries the source flag.
  const struct {
    const char16_t* name;
    INT flags;
  } expected[] = {{u"IWidgetEx", IMPLTYPEFLAG_FDEFAULT},
                  {u"ICounter", 0},
                  {u"_IWidgetEvents", IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}};
  for (UINT i = 0; i < 3; ++i) {
    INT flags = -1;
    ASSERT_EQ(S_OK, widget->GetImplTypeFlags(i, &flags));
    EXPECT_EQ(expected[i].flags, flags);
    HREFTYPE href = 0;
    ASSERT_EQ(S_OK, widget->GetRefTypeOfImplType(i, &href));
    ITypeInfo* itf = nullptr;
    ASSERT_EQ(S_OK, widget->GetRefTypeInfo(href, &itf));
    BSTR name = nullptr;
    itf->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr);
    EXPECT_EQ(expected[i].name, Str(name));
    itf->Release();
  }
  // A pointer that is not null to start with, so that the check below shows CreateInstance
  // clearing it on failure.
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(TYPE_E_WRONGTYPEKIND, Info(IID_ICounter)->CreateInstance(nullptr, IID_IUnknown, &object));
  EXPECT_EQ(nullptr, object);
}

TEST_F(TypeLibTest, NamesAndDocumentationAsWritten) {
  ITypeInfo* disp = Info(IID_IWidgetEx);
  // Room for four names while three come back: the function and its two parameters.
  BSTR names[4] = {};
  UINT n = 0;
  ASSERT_EQ(S_OK, disp->GetNames(3, names, 4, &n));  // Scale, inherited
  ASSERT_EQ(3u, n);  // no [retval] in the dispatch description
  EXPECT_EQ(u"Scale", Str(names[0]));
  EXPECT_EQ(u"factor", Str(names[1]));
  EXPECT_EQ(u"base", Str(names[2]));
  // An unknown member id is an error and not an empty list.
  EXPECT_EQ(TYPE_E_ELEMENTNOTFOUND, disp->GetNames(12345, names, 4, &n));

  BSTR name = nullptr, doc = nullptr;
  // Id 0 is the Name property; MEMBERID_NIL further down asks for the interface itself.
  ASSERT_EQ(S_OK, disp->GetDocumentation(0, &name, &doc, nullptr, nullptr));
  EXPECT_EQ(u"Name", Str(name));
  EXPECT_EQ(u"The name \"quoted\" ", Str(doc));
  ASSERT_EQ(S_OK, disp->GetDocumentation(1, nullptr, &doc, nullptr, nullptr));
  // Text outside ASCII must come through the generated tables unchanged.
  EXPECT_EQ(u"Größe", Str(doc));
  ASSERT_EQ(S_OK, disp->GetDocumentation(MEMBERID_NIL, &name, &doc, nullptr, nullptr));
  EXPECT_EQ(u"IWidgetEx", Str(name));
  EXPECT_EQ(u"IWidgetEx Interface", Str(doc));
  ASSERT_EQ(S_OK, Info(DIID__IWidgetEvents)->GetDocumentation(MEMBERID_NIL, nullptr, &doc, nullptr, nullptr));
  EXPECT_EQ(u"Events ", Str(doc));

  // IsName writes the library's spelling back into the buffer, so this has to be a writable array
  // and not a literal.
  OLECHAR buffer[] = u"iwidgetex";
  BOOL found = FALSE;
  ASSERT_EQ(S_OK, lib_->IsName(buffer, 0, &found));
  EXPECT_TRUE(found);
  EXPECT_EQ(std::u16string(u"IWidgetEx"), buffer);  // the library's spelling
  OLECHAR other[] = u"NoSuchName";
  ASSERT_EQ(S_OK, lib_->IsName(other, 0, &found));
  EXPECT_FALSE(found);

  OLECHAR twice[] = u"TWICE";
  ITypeInfo* infos[2] = {};
  MEMBERID ids[2] = {};
  // Goes in as the capacity of both arrays and comes back as the number of matches.
  USHORT count = 2;
  ASSERT_EQ(S_OK, lib_->FindName(twice, 0, infos, ids, &count));
  ASSERT_EQ(1, count);
  EXPECT_EQ(20, ids[0]);
  // FindName returns an owned reference for each match, here one.
  infos[0]->Release();
}

TEST_F(TypeLibTest, DispatchOnlyInterface) {
  ITypeInfo* events = Info(DIID__IWidgetEvents);
  TYPEATTR* a = nullptr;
  ASSERT_EQ(S_OK, events->GetTypeAttr(&a));
  EXPECT_EQ(TKIND_DISPATCH, a->typekind);
  EXPECT_FALSE(a->wTypeFlags & TYPEFLAG_FDUAL);
  EXPECT_TRUE(a->wTypeFlags & TYPEFLAG_FHIDDEN);
  // Unlike a dual interface, this one lists just its own function, without the 7 inherited ones.
  EXPECT_EQ(1, a->cFuncs);
  EXPECT_EQ(1, a->cVars);
  events->ReleaseTypeAttr(a);
  FUNCDESC* f = nullptr;
  ASSERT_EQ(S_OK, events->GetFuncDesc(0, &f));
  EXPECT_EQ(FUNC_DISPATCH, f->funckind);
  // A dispatch-only member declares its result directly, so there is no HRESULT and void stays
  // void.
  EXPECT_EQ(VT_VOID, f->elemdescFunc.tdesc.vt);
  events->ReleaseFuncDesc(f);
  VARDESC* v = nullptr;
  ASSERT_EQ(S_OK, events->GetVarDesc(0, &v));
  // A property of a dispatch-only interface is described as a variable reached through Invoke, not
  // as a pair of get and put functions.
  EXPECT_EQ(VAR_DISPATCH, v->varkind);
  EXPECT_EQ(VT_I4, v->elemdescVar.tdesc.vt);
  events->ReleaseVarDesc(v);
}

TEST_F(TypeLibTest, TypeInfosShareTheLibrarysLifetime) {
  ITypeInfo* info = nullptr;
  ASSERT_EQ(S_OK, lib_->GetTypeInfoOfGuid(IID_IWidget, &info));
  ITypeLib* lib = lib_.p;
  // The pointer is taken out of the Ref so that its destructor does not release the library a
  // second time.
  lib_.p = nullptr;
  lib->Release();  // the type info keeps it alive
  ITypeLib* containing = nullptr;
  UINT index = 99;
  ASSERT_EQ(S_OK, info->GetContainingTypeLib(&containing, &index));
  EXPECT_EQ(lib, containing);
  // IWidget is the second type in the library's order.
  EXPECT_EQ(1u, index);
  containing->Release();
  // The last reference. It comes after containing is released, so the library stays alive through
  // the type info until here.
  info->Release();
}

// ---- Loading from a module and registration ----

std::u16string ModulePath() { return platform::ToUtf16(TYPELIB_TEST_MODULE); }

TEST(TypeLibLoad, FromTheModuleThatCarriesIt) {
  Ref<ITypeLib> a, b;
  ASSERT_EQ(S_OK, LoadTypeLib(ModulePath().c_str(), &a));
  ASSERT_EQ(S_OK, LoadTypeLib(ModulePath().c_str(), &b));
  // Sharing holds while a reference exists, so a must still be alive when b is loaded.
  EXPECT_EQ(a.get(), b.get());  // one library per file while it lives
  TLIBATTR* attr = nullptr;
  ASSERT_EQ(S_OK, a->GetLibAttr(&attr));
  EXPECT_EQ(LIBID_PlatformTypeLibTest, attr->guid);
  a->ReleaseTLibAttr(attr);
  EXPECT_EQ(6u, a->GetTypeInfoCount());
}

TEST(TypeLibLoad, AnOlbFileIsTheSameKindOfModule) {
  sorv::testing::TempDir dir;
  std::string copy = dir.File("sample.olb");
  // A copy under another name and extension loads with the same six types, so what counts is the
  // content of the file.
  std::filesystem::copy_file(TYPELIB_TEST_MODULE, copy);
  Ref<ITypeLib> lib;
  ASSERT_EQ(S_OK, LoadTypeLib(platform::ToUtf16(copy).c_str(), &lib));
  EXPECT_EQ(6u, lib->GetTypeInfoCount());
}

TEST(TypeLibLoad, RefusesWhatIsNoTypeLibrary) {
  sorv::testing::TempDir dir;
  std::string text = dir.File("text.tlb");
  // An existing, readable file, so that the failure comes from its content and not from a missing
  // path.
  FILE* f = fopen(text.c_str(), "w");
  fputs("not a module", f);
  fclose(f);
  const std::u16string cases[] = {
      u"relative/path.tlb",                      // only absolute paths
      platform::ToUtf16(dir.File("missing.tlb")),  // no file
      platform::ToUtf16(text),                   // not a module
      platform::ToUtf16(dir.path()),             // a folder
      platform::ToUtf16(PLATFORM_MODULE),        // a module without a type library
  };
  for (const std::u16string& path : cases) {
    // Starts as a non-null value so that the check for null shows that a failed load clears it.
    ITypeLib* lib = reinterpret_cast<ITypeLib*>(1);
    EXPECT_EQ(TYPE_E_CANTLOADLIBRARY, LoadTypeLib(path.c_str(), &lib)) << platform::ToUtf8(path);
    EXPECT_EQ(nullptr, lib);
  }
  ITypeLib* lib = nullptr;
  // A null path is a wrong argument, reported differently from a file that cannot be loaded.
  EXPECT_EQ(E_INVALIDARG, LoadTypeLib(nullptr, &lib));
}

TEST(TypeLibLoad, RefusesTablesOfAnotherFormatOrInconsistentOnes) {
  // A shallow copy: its pointers still lead to the shared generated tables. Each case starts again
  // from a fresh copy and changes fields of that copy alone, so the defects do not add up.
  PlatformTypeLibData data = *GetTypeLibData_PlatformTypeLibTest();
  ITypeLib* lib = nullptr;
  // A version other than the expected one gives its own error, distinct from the one for damaged
  // tables.
  data.formatVersion = PLATFORM_TYPELIB_DATA_VERSION + 1;
  EXPECT_EQ(TYPE_E_UNSUPFORMAT, PlatformCreateTypeLib(&data, &lib));
  data = *GetTypeLibData_PlatformTypeLibTest();
  data.refCount = 1;  // types refer to refs that are now out of range
  EXPECT_EQ(TYPE_E_INVDATAREAD, PlatformCreateTypeLib(&data, &lib));
  data = *GetTypeLibData_PlatformTypeLibTest();
  // typeCount still promises types while the table pointer is null.
  data.types = nullptr;
  EXPECT_EQ(TYPE_E_INVDATAREAD, PlatformCreateTypeLib(&data, &lib));
  // A [vararg] function without a parameter to collect the arguments in.
  data = *GetTypeLibData_PlatformTypeLibTest();
  // This defect lies deeper, inside a function entry. The types and one function table are copied
  // first, so that the shared tables other tests use stay as they are.
  std::vector<PlatformTlbType> types(data.types, data.types + data.typeCount);
  std::vector<PlatformTlbFunc> funcs;
  for (PlatformTlbType& t : types) {
    // Looks for the first interface that has functions to alter.
    if (t.kind != TKIND_INTERFACE || t.funcCount == 0) continue;
    funcs.assign(t.funcs, t.funcs + t.funcCount);
    funcs[0].paramCount = 0;
    funcs[0].params = nullptr;
    // -1 declares [vararg], which needs a last parameter that the lines above have just removed.
    funcs[0].optionalCount = -1;
    // funcs is declared outside the loop because the altered type points into it until
    // PlatformCreateTypeLib has run.
    t.funcs = funcs.data();
    break;
  }
  // Makes sure a type was altered; otherwise the expected failure would not be tested.
  ASSERT_FALSE(funcs.empty());
  data.types = types.data();
  EXPECT_EQ(TYPE_E_INVDATAREAD, PlatformCreateTypeLib(&data, &lib));
  // None of the failed calls in this test left a library behind.
  EXPECT_EQ(nullptr, lib);
}

class TypeLibRegistry : public ::testing::Test {
 protected:
  sorv::testing::TempRegistry registry_;
  // The root of the library's entries: below it come the version, then the locale, then the
  // platform with the path of the module.
  std::u16string libKey_ = u"TypeLib\\" + GuidText(LIBID_PlatformTypeLibTest);
};

TEST_F(TypeLibRegistry, RegisterWritesTheLayout) {
  Ref<ITypeLib> lib;
  ASSERT_EQ(S_OK, LoadTypeLib(ModulePath().c_str(), &lib));
  ASSERT_EQ(S_OK, RegisterTypeLib(lib.get(), ModulePath().c_str(), u"/opt/help"));
  EXPECT_EQ(u"Platform Type Library Test ", ReadString(HKEY_CLASSES_ROOT, libKey_ + u"\\1.2"));
  // The locale is written in hexadecimal without a prefix, so 0x409 becomes the key 409.
  EXPECT_EQ(ModulePath(), ReadString(HKEY_CLASSES_ROOT, libKey_ + u"\\1.2\\409\\linux64"));
  // The library flags as text; 8 is LIBFLAG_FHASDISKIMAGE.
  EXPECT_EQ(u"8", ReadString(HKEY_CLASSES_ROOT, libKey_ + u"\\1.2\\FLAGS"));
  EXPECT_EQ(u"/opt/help", ReadString(HKEY_CLASSES_ROOT, libKey_ + u"\\1.2\\HELPDIR"));

  std::u16string widget = u"Interface\\" + GuidText(IID_IWidget);
  EXPECT_EQ(u"IWidget", ReadString(HKEY_CLASSES_ROOT, widget));
  EXPECT_EQ(u"{00020424-0000-0000-C000-000000000046}", ReadString(HKEY_CLASSES_ROOT, widget + u"\\ProxyStubClsid32"));
  EXPECT_EQ(u"{00020424-0000-0000-C000-000000000046}", ReadString(HKEY_CLASSES_ROOT, widget + u"\\ProxyStubClsid"));
  EXPECT_EQ(GuidText(LIBID_PlatformTypeLibTest), ReadString(HKEY_CLASSES_ROOT, widget + u"\\TypeLib"));
  EXPECT_EQ(u"1.2", ReadString(HKEY_CLASSES_ROOT, widget + u"\\TypeLib", u"Version"));
  // The dispatch-only interface gets another proxy class than the dual IWidget above.
  EXPECT_EQ(u"{00020420-0000-0000-C000-000000000046}",
            ReadString(HKEY_CLASSES_ROOT, u"Interface\\" + GuidText(DIID__IWidgetEvents) + u"\\ProxyStubClsid32"));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"Interface\\" + GuidText(IID_ICounter)));  // not an automation interface
  // Plain registration is machine-wide and leaves the user's own classes alone;
  // RegisterTypeLibForUser covers the other case.
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Software\\Classes\\" + libKey_));
}

TEST_F(TypeLibRegistry, LoadRegTypeLibFindsTheBestVersion) {
  Ref<ITypeLib> lib;
  ASSERT_EQ(S_OK, LoadTypeLib(ModulePath().c_str(), &lib));
  ITypeLib* found = nullptr;
  // The same request as the first case below, made before registration, which shows that the later
  // success comes from the registry.
  EXPECT_EQ(TYPE_E_LIBNOTREGISTERED, LoadRegTypeLib(LIBID_PlatformTypeLibTest, 1, 0, 0x409, &found));
  ASSERT_EQ(S_OK, RegisterTypeLib(lib.get(), ModulePath().c_str(), nullptr));
  // Version 1.2 with locale 0x409 is what is registered. The major version must match, and the
  // registered minor must be at least the one asked for.
  const struct {
    WORD major, minor;
    LCID lcid;
    HRESULT hr;
  } cases[] = {
      {1, 0, 0x409, S_OK},                     // a higher minor version serves
      {1, 2, 0x409, S_OK},                     // the exact one
      {1, 3, 0x409, TYPE_E_LIBNOTREGISTERED},  // a newer minor is asked for
      {2, 0, 0x409, TYPE_E_LIBNOTREGISTERED},  // another major version
      {1, 2, 0x809, TYPE_E_LIBNOTREGISTERED},  // neither this locale, its language nor neutral
  };
  for (const auto& c : cases) {
    found = nullptr;
    EXPECT_EQ(c.hr, LoadRegTypeLib(LIBID_PlatformTypeLibTest, c.major, c.minor, c.lcid, &found))
        << c.major << "." << c.minor << " " << c.lcid;
    if (found) {
      // lib keeps the library loaded, and a file loads as one shared object, so the registry
      // lookup ends at the same pointer.
      EXPECT_EQ(lib.get(), found);
      found->Release();
    }
  }
  BSTR path = nullptr;
  // Asks for 1.0 and gets the path registered for 1.2, by the same choice of version as
  // LoadRegTypeLib.
  ASSERT_EQ(S_OK, QueryPathOfRegTypeLib(LIBID_PlatformTypeLibTest, 1, 0, 0x409, &path));
  EXPECT_EQ(ModulePath(), Str(path));
  // Built in, without registration.
  ASSERT_EQ(S_OK, LoadRegTypeLib(LIBID_stdole, 2, 0, 0, &found));
  ITypeInfo* dispatch = nullptr;
  EXPECT_EQ(S_OK, found->GetTypeInfoOfGuid(IID_IDispatch, &dispatch));
  dispatch->Release();
  found->Release();
}

TEST_F(TypeLibRegistry, UnregisterRemovesExactlyItsKeys) {
  Ref<ITypeLib> lib;
  ASSERT_EQ(S_OK, LoadTypeLib(ModulePath().c_str(), &lib));
  // Nothing is registered yet, and removing a version that is not there is an error.
  EXPECT_EQ(TYPE_E_REGISTRYACCESS, UnRegisterTypeLib(LIBID_PlatformTypeLibTest, 1, 2, 0x409, SYS_WIN64));
  ASSERT_EQ(S_OK, RegisterTypeLib(lib.get(), ModulePath().c_str(), nullptr));
  // Another version of the library, and an interface that now belongs to
  // another library: both stay.
  HKEY key = nullptr;
  // Adds version 1.0 with the neutral locale 0, by hand and without a module behind it.
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CLASSES_ROOT, (libKey_ + u"\\1.0\\0\\linux64").c_str(), 0, nullptr,
                                           0, KEY_WRITE, nullptr, &key, nullptr));
  RegCloseKey(key);
  std::u16string moved = u"Interface\\" + GuidText(IID_IWidgetEx) + u"\\TypeLib";
  // The size is in bytes: three characters and the terminator at two bytes each make 8. With
  // version 9.9 the entry no longer matches the 1.2 being removed.
  ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_CLASSES_ROOT, moved.c_str(), u"Version", REG_SZ, u"9.9", 8));

  ASSERT_EQ(S_OK, UnRegisterTypeLib(LIBID_PlatformTypeLibTest, 1, 2, 0x409, SYS_WIN64));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, libKey_ + u"\\1.2"));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, libKey_ + u"\\1.0"));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"Interface\\" + GuidText(IID_IWidget)));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"Interface\\" + GuidText(DIID__IWidgetEvents)));
  // Kept because the TypeLib entry under it now names another version.
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"Interface\\" + GuidText(IID_IWidgetEx)));

  // With the last version gone, the library's key goes too.
  ASSERT_EQ(S_OK, UnRegisterTypeLib(LIBID_PlatformTypeLibTest, 1, 0, 0, SYS_WIN64));
  // The 1.0 entry had held the parent key in place until now.
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, libKey_));
}

TEST_F(TypeLibRegistry, PerUserRegistrationStaysInTheUserHive) {
  Ref<ITypeLib> lib;
  ASSERT_EQ(S_OK, LoadTypeLib(ModulePath().c_str(), &lib));
  // A local copy, because the function is given a writable string.
  std::u16string path = ModulePath();
  ASSERT_EQ(S_OK, RegisterTypeLibForUser(lib.get(), path.data(), nullptr));
  std::u16string userKey = u"Software\\Classes\\" + libKey_;
  EXPECT_EQ(path, ReadString(HKEY_CURRENT_USER, userKey + u"\\1.2\\409\\linux64"));
  EXPECT_EQ(u"IWidget", ReadString(HKEY_CURRENT_USER, u"Software\\Classes\\Interface\\" + GuidText(IID_IWidget)));
  // Nothing may reach the machine-wide hive.
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"Software\\Classes\\" + libKey_));
  ITypeLib* found = nullptr;
  ASSERT_EQ(S_OK, LoadRegTypeLib(LIBID_PlatformTypeLibTest, 1, 2, 0x409, &found));  // through the merged view
  found->Release();
  ASSERT_EQ(S_OK, UnRegisterTypeLibForUser(LIBID_PlatformTypeLibTest, 1, 2, 0x409, SYS_WIN64));
  // This was the only version under the user's key, so the library's key goes with it.
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, userKey));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Software\\Classes\\Interface\\" + GuidText(IID_IWidget)));
}

TEST_F(TypeLibRegistry, LoadTypeLibExRegisters) {
  Ref<ITypeLib> lib;
  // Loads and registers in one step, with the same path entry as a separate RegisterTypeLib call.
  ASSERT_EQ(S_OK, LoadTypeLibEx(ModulePath().c_str(), REGKIND_REGISTER, &lib));
  EXPECT_EQ(ModulePath(), ReadString(HKEY_CLASSES_ROOT, libKey_ + u"\\1.2\\409\\linux64"));
  Ref<ITypeLib> other;
  // REGKIND_NONE asks for loading without registration.
  ASSERT_EQ(S_OK, LoadTypeLibEx(ModulePath().c_str(), REGKIND_NONE, &other));
}

}  // namespace
