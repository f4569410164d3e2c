// The generator's cpp_namespace and module: sample_spaced.idl declares its
// types in namespace Spaced (its ISample meets the Sample library's ISample
// here) and exports functions through a module, which the header declares
// and the type library presents as TKIND_MODULE.
#include <gtest/gtest.h>

#include <string_view>
#include <type_traits>

#include "platform/typelib.h"
#include "platform/typelib_data.h"
#include "sample.h"
#include "sample_spaced.h"
#include "testing/typelib_tables.h"

// The header's declarations are definitions' contracts: these compile only
// when the parameters the module declares are the ones written here.
namespace Spaced {
// The header declares this function and the test supplies the body, so that it can be called
// through the declaration. `sum` has to point to a LONG.
HRESULT STDAPICALLTYPE SpacedAdd(LONG a, LONG b, LONG* sum) {
  *sum = a + b;
  return S_OK;
}
}  // namespace Spaced

namespace {

// Both headers are included in this one source, so without the namespace the two ISample
// declarations would collide.
static_assert(!std::is_same_v<::ISample, Spaced::ISample>);
static_assert(std::is_base_of_v<IDispatch, Spaced::ISample>);
static_assert(Spaced::SpacedKind_Two == 2 && sizeof(Spaced::SpacedKind) == 4);
// The last byte is enough to tell the two interfaces' GUIDs apart: 0xC1 in the namespace, 0xA1
// outside.
static_assert(Spaced::IID_ISample.Data4[7] == 0xC1 && IID_ISample.Data4[7] == 0xA1);
static_assert(Spaced::CLSID_Thing.Data4[7] == 0xC3 && Spaced::LIBID_SampleSpaced.Data4[7] == 0xC0);
// The address is taken inside decltype and never evaluated, so SpacedIsOne and SpacedFirst need no
// definition to link.
static_assert(std::is_same_v<decltype(&Spaced::SpacedIsOne), VARIANT_BOOL (*)(Spaced::SpacedKind)>);
static_assert(
    std::is_same_v<decltype(&Spaced::SpacedFirst), HRESULT (*)(Spaced::ISample*, SAFEARRAY**, Spaced::ISample**)>);

TEST(IdlNamespace, EachLibraryKeepsItsOwnInterface) {
  // The IID has to follow the type and not its bare name, which both libraries share.
  EXPECT_EQ(Spaced::IID_ISample, PLATFORM_UUIDOF(Spaced::ISample));
  EXPECT_EQ(IID_ISample, PLATFORM_UUIDOF(ISample));
  LONG sum = 0;
  EXPECT_EQ(S_OK, Spaced::SpacedAdd(2, 3, &sum));
  EXPECT_EQ(5, sum);
}

using sorv::testing::FindType;

TEST(IdlModule, TablesHoldTheFunctionsTheirEntriesAndTheDll) {
  const PlatformTlbType* module = FindType(GetTypeLibData_SampleSpaced(), u"SpacedAPI");
  ASSERT_NE(nullptr, module);
  EXPECT_EQ(TKIND_MODULE, module->kind);
  EXPECT_EQ(std::u16string_view(u"SampleSpaced.dll"), module->dllName);
  EXPECT_EQ(std::u16string_view(u"Exported functions"), module->helpString);
  // ASSERT, because the loop below indexes funcs up to 2.
  ASSERT_EQ(3, module->funcCount);
  const struct {
    const char16_t* name;
    // The name under which the DLL exports the function. SpacedIsOne shows that it may differ from
    // the name in the library.
    const char16_t* entry;
    // The expected ids count up from 0x60000000 in the order of declaration.
    MEMBERID memid;
    // An HRESULT result appears as VT_ERROR; SpacedIsOne keeps its VARIANT_BOOL as VT_BOOL.
    VARTYPE retVt;
    SHORT params;
  } cases[] = {
      {u"SpacedAdd", u"SpacedAdd", 0x60000000, VT_ERROR, 3},
      {u"SpacedIsOne", u"SpacedIsOneEntry", 0x60000001, VT_BOOL, 1},
      {u"SpacedFirst", u"SpacedFirst", 0x60000002, VT_ERROR, 3},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const PlatformTlbFunc& f = module->funcs[i];
    EXPECT_EQ(std::u16string_view(cases[i].name), f.name);
    EXPECT_EQ(std::u16string_view(cases[i].entry), f.entry);
    EXPECT_EQ(cases[i].memid, f.memid);
    EXPECT_EQ(FUNC_STATIC, f.funckind);
    // A static function has no place in a vtable, and -1 says so.
    EXPECT_EQ(-1, f.vtableSlot);
    EXPECT_EQ(cases[i].retVt, f.retVt);
    EXPECT_EQ(cases[i].params, f.paramCount);
  }
  // Interfaces keep no entries and no DLL.
  const PlatformTlbType* sample = FindType(GetTypeLibData_SampleSpaced(), u"ISample");
  ASSERT_NE(nullptr, sample);
  EXPECT_EQ(nullptr, sample->dllName);
  EXPECT_EQ(nullptr, sample->funcs[0].entry);
}

TEST(IdlModule, TypeInfoPresentsTheModule) {
  ITypeLib* lib = nullptr;
  ASSERT_EQ(S_OK, PlatformCreateTypeLib(GetTypeLibData_SampleSpaced(), &lib));
  ITypeInfo* info = nullptr;
  ASSERT_EQ(S_OK, lib->GetTypeInfoOfGuid(Spaced::IID_ISample, &info));
  BSTR dll = nullptr, entry = nullptr;
  // An interface's type info has to refuse the question by its kind.
  EXPECT_EQ(TYPE_E_BADMODULEKIND, info->GetDllEntry(1, INVOKE_PROPERTYGET, &dll, &entry, nullptr));
  // Released before `info` is filled again, or this reference would be lost.
  info->Release();

  const GUID moduleGuid = {0x3C0B7E10, 0x0000, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC2}};
  ASSERT_EQ(S_OK, lib->GetTypeInfoOfGuid(moduleGuid, &info));
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(S_OK, info->GetTypeAttr(&attr));
  EXPECT_EQ(TKIND_MODULE, attr->typekind);
  EXPECT_EQ(3, attr->cFuncs);
  info->ReleaseTypeAttr(attr);

  FUNCDESC* desc = nullptr;
  // Index 1 is SpacedIsOne, the function whose entry has another name.
  ASSERT_EQ(S_OK, info->GetFuncDesc(1, &desc));
  EXPECT_EQ(FUNC_STATIC, desc->funckind);
  EXPECT_EQ(0x60000001, desc->memid);
  info->ReleaseFuncDesc(desc);

  // Any non-zero start would do: the 0 expected below shows that GetDllEntry writes the ordinal
  // for an entry known by name.
  WORD ordinal = 7;
  ASSERT_EQ(S_OK, info->GetDllEntry(0x60000001, INVOKE_FUNC, &dll, &entry, &ordinal));
  EXPECT_EQ(std::u16string_view(u"SampleSpaced.dll"), std::u16string_view(dll));
  EXPECT_EQ(std::u16string_view(u"SpacedIsOneEntry"), std::u16string_view(entry));
  EXPECT_EQ(0, ordinal);
  // The caller owns both strings and frees them before the variables are used again.
  SysFreeString(dll);
  SysFreeString(entry);
  // The ids end at 0x60000002, so this one is unknown. `dll` still holds the freed pointer, and
  // the null check after the call shows that it is cleared on failure.
  EXPECT_EQ(TYPE_E_ELEMENTNOTFOUND, info->GetDllEntry(0x60000009, INVOKE_FUNC, &dll, &entry, nullptr));
  EXPECT_EQ(nullptr, dll);

  MEMBERID memid = 0;
  // A writable array, because LPOLESTR points to non-const characters.
  OLECHAR name[] = u"SpacedFirst";
  LPOLESTR names[] = {name};
  EXPECT_EQ(S_OK, info->GetIDsOfNames(names, 1, &memid));
  EXPECT_EQ(0x60000002, memid);
  // Nothing to call through a module's type info.
  int instance = 0;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  // The id is valid and the instance non-null, so it is the kind of the type that makes the call
  // fail.
  EXPECT_EQ(TYPE_E_WRONGTYPEKIND, info->Invoke(&instance, 0x60000000, DISPATCH_METHOD, &none, nullptr, nullptr,
                                               nullptr));
  info->Release();
  lib->Release();
}

}  // namespace
