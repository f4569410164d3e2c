// The recording interface library as clients see it: its type information,
// loaded from the carrier module, against the contract written out by hand
// (recording_interface_contract.h).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "RecordingInterface.h"
#include "platform/com.h"
#include "platform/typelib.h"
#include "platform/typelib_data.h"
#include "platform/utf.h"
#include "recording_interface_contract.h"

namespace {

using namespace contract;

// ---- Reading the library ----

std::string Utf8(const char16_t* text) { return text ? platform::ToUtf8(text) : std::string("(null)"); }

// Owns a BSTR.
struct Text {
  BSTR b = nullptr;
  ~Text() { SysFreeString(b); }
  std::u16string str() const { return b ? std::u16string(b) : std::u16string(); }
};

// Owns an interface pointer.
template <class T>
struct Ref {
  T* p = nullptr;
  ~Ref() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
};

std::u16string TypeName(ITypeInfo* info, const TYPEDESC& t) {
  switch (t.vt) {
    case VT_PTR:
      return TypeName(info, *t.lptdesc) + u"*";
    case VT_SAFEARRAY:
      return u"SAFEARRAY(" + TypeName(info, *t.lptdesc) + u")";
    case VT_USERDEFINED: {
      Ref<ITypeInfo> ref;
      Text name;
      if (FAILED(info->GetRefTypeInfo(t.hreftype, &ref.p)) ||
          FAILED(ref->GetDocumentation(MEMBERID_NIL, &name.b, nullptr, nullptr, nullptr)))
        return u"?";
      return name.str();
    }
    case VT_I4:
      return u"long";
    case VT_I8:
      return u"int64";
    case VT_R8:
      return u"double";
    case VT_BSTR:
      return u"BSTR";
    case VT_BOOL:
      return u"VARIANT_BOOL";
    case VT_VARIANT:
      return u"VARIANT";
    case VT_UNKNOWN:
      return u"IUnknown*";
    case VT_DISPATCH:
      return u"IDispatch*";
    default:
      return u"?" + platform::ToUtf16(std::to_string(t.vt));
  }
}

std::u16string Direction(USHORT flags) {
  switch (flags & (PARAMFLAG_FIN | PARAMFLAG_FOUT | PARAMFLAG_FRETVAL)) {
    case PARAMFLAG_FIN:
      return u"in";
    case PARAMFLAG_FOUT:
      return u"out";
    case PARAMFLAG_FOUT | PARAMFLAG_FRETVAL:
      return u"out, retval";
    case PARAMFLAG_FIN | PARAMFLAG_FOUT:
      return u"in,out";
    default:
      return u"?";
  }
}

// Parameter names and per-kind help strings, which ITypeInfo gives per
// DISPID only (a property's get and put share one), come from the tables.
const PlatformTlbFunc* TableFunc(std::u16string_view itf, MEMBERID id, INVOKEKIND kind) {
  const PlatformTypeLibData* lib = GetTypeLibData_RecordingInterface();
  for (UINT i = 0; i < lib->typeCount; ++i) {
    if (lib->types[i].name != itf) continue;
    for (UINT k = 0; k < lib->types[i].funcCount; ++k) {
      const PlatformTlbFunc& f = lib->types[i].funcs[k];
      if (f.memid == id && f.invkind == kind) return &f;
    }
  }
  return nullptr;
}

// "direction type name; ..." as the table writes parameters.
std::u16string Parameters(ITypeInfo* info, const FUNCDESC* f, const PlatformTlbFunc* table) {
  if (f->cParams == 0) return u"none";
  std::u16string out;
  for (SHORT i = 0; i < f->cParams; ++i) {
    const ELEMDESC& e = f->lprgelemdescParam[i];
    if (i) out += u"; ";
    out += Direction(e.paramdesc.wParamFlags) + u" " + TypeName(info, e.tdesc);
    const OLECHAR* name = table && i < table->paramCount ? table->params[i].name : nullptr;
    if (name && *name) out += std::u16string(u" ") + name;
  }
  return out;
}

std::string Str(const std::u16string& text) { return platform::ToUtf8(text); }

class RecordingInterfaceLibrary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(S_OK, LoadTypeLib(platform::ToUtf16(CARRIER_MODULE).c_str(), &lib_)); }
  static void TearDownTestSuite() {
    if (lib_) lib_->Release();
    lib_ = nullptr;
  }

  static const InterfaceRow* Row(std::u16string_view name) {
    for (const InterfaceRow& row : kInterfaces)
      if (row.name == name) return &row;
    return nullptr;
  }
  // The vtable slots of an interface: IUnknown's 3, IDispatch's 4, then each
  // interface's members in order.
  static int Slots(std::u16string_view name) {
    if (name == u"IDispatch") return 7;
    const InterfaceRow* row = Row(name);
    if (!row) return -1000;
    int own = 0;
    for (const MemberRow& m : kMembers) own += m.itf == name;
    return Slots(row->base) + own;
  }

  // What GetTypeInfoOfGuid gives (the dispatch view of a dual interface) and
  // the vtable view behind it (the same for a dispatch interface).
  static void Views(const InterfaceRow& row, Ref<ITypeInfo>* dispatch, Ref<ITypeInfo>* vtable) {
    IID iid;
    ASSERT_EQ(S_OK, IIDFromString(row.iid, &iid));
    ASSERT_EQ(S_OK, lib_->GetTypeInfoOfGuid(iid, &dispatch->p));
    if (row.dispatchOnly) {
      dispatch->p->AddRef();
      vtable->p = dispatch->p;
      return;
    }
    HREFTYPE ref = 0;
    ASSERT_EQ(S_OK, dispatch->p->GetRefTypeOfImplType(-1, &ref));
    ASSERT_EQ(S_OK, dispatch->p->GetRefTypeInfo(ref, &vtable->p));
  }

  static ITypeLib* lib_;
};

ITypeLib* RecordingInterfaceLibrary::lib_ = nullptr;

TEST_F(RecordingInterfaceLibrary, Attributes) {
  TLIBATTR* attr = nullptr;
  ASSERT_EQ(S_OK, lib_->GetLibAttr(&attr));
  GUID libid;
  ASSERT_EQ(S_OK, IIDFromString(kLibid, &libid));
  EXPECT_EQ(libid, attr->guid);
  EXPECT_EQ(libid, LIBID_RecordingInterface);
  EXPECT_EQ(1, attr->wMajorVerNum);
  EXPECT_EQ(0, attr->wMinorVerNum);
  EXPECT_EQ(0x409u, attr->lcid);
  lib_->ReleaseTLibAttr(attr);
  Text name, help;
  ASSERT_EQ(S_OK, lib_->GetDocumentation(-1, &name.b, &help.b, nullptr, nullptr));
  EXPECT_EQ(u"RecordingInterface", name.str());
  EXPECT_EQ(u"Sorvana Recording Interface", help.str());
}

TEST_F(RecordingInterfaceLibrary, TypesInTheirOrder) {
  ASSERT_EQ(std::size(kTypeOrder), lib_->GetTypeInfoCount());
  int enums = 0, duals = 0, dispatchOnly = 0;
  for (UINT i = 0; i < std::size(kTypeOrder); ++i) {
    Text name;
    ASSERT_EQ(S_OK, lib_->GetDocumentation(static_cast<INT>(i), &name.b, nullptr, nullptr, nullptr));
    EXPECT_EQ(kTypeOrder[i], name.str()) << i;
    Ref<ITypeInfo> info;
    ASSERT_EQ(S_OK, lib_->GetTypeInfo(i, &info.p));
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(S_OK, info->GetTypeAttr(&attr));
    enums += attr->typekind == TKIND_ENUM;
    // A dual interface shows its dispatch view here, as the platform's does.
    duals += attr->typekind == TKIND_DISPATCH && (attr->wTypeFlags & TYPEFLAG_FDUAL);
    dispatchOnly += attr->typekind == TKIND_DISPATCH && !(attr->wTypeFlags & TYPEFLAG_FDUAL);
    info->ReleaseTypeAttr(attr);
  }
  EXPECT_EQ(20, enums);
  EXPECT_EQ(46, duals);
  EXPECT_EQ(1, dispatchOnly);
  EXPECT_EQ(47u, std::size(kInterfaces));
  EXPECT_EQ(20u, std::size(kEnums));
}

TEST_F(RecordingInterfaceLibrary, Interfaces) {
  for (const InterfaceRow& row : kInterfaces) {
    SCOPED_TRACE(Utf8(row.name));
    Ref<ITypeInfo> dispatch, vtable;
    Views(row, &dispatch, &vtable);
    if (HasFatalFailure()) return;
    IID iid;
    ASSERT_EQ(S_OK, IIDFromString(row.iid, &iid));
    EXPECT_EQ(iid, *row.headerIid);

    TYPEATTR* attr = nullptr;
    ASSERT_EQ(S_OK, dispatch->GetTypeAttr(&attr));
    EXPECT_EQ(iid, attr->guid);
    EXPECT_EQ(TKIND_DISPATCH, attr->typekind);
    EXPECT_EQ(!row.dispatchOnly, (attr->wTypeFlags & TYPEFLAG_FDUAL) != 0);
    EXPECT_EQ(row.hidden, (attr->wTypeFlags & TYPEFLAG_FHIDDEN) != 0);
    dispatch->ReleaseTypeAttr(attr);
    Text name, help;
    ASSERT_EQ(S_OK, dispatch->GetDocumentation(MEMBERID_NIL, &name.b, &help.b, nullptr, nullptr));
    EXPECT_EQ(row.name, name.str());
    ASSERT_NE(nullptr, help.b);
    EXPECT_EQ(row.help, help.str());

    ASSERT_EQ(S_OK, vtable->GetTypeAttr(&attr));
    int own = 0;
    for (const MemberRow& m : kMembers) own += m.itf == std::u16string_view(row.name);
    EXPECT_EQ(own, attr->cFuncs) << "every member is in the table";
    if (!row.dispatchOnly) {
      EXPECT_EQ(TKIND_INTERFACE, attr->typekind);
      EXPECT_EQ(TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION,
                attr->wTypeFlags & (TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION));
      EXPECT_EQ(Slots(row.name) * sizeof(void*), attr->cbSizeVft);
    }
    vtable->ReleaseTypeAttr(attr);
    HREFTYPE baseRef = 0;
    Ref<ITypeInfo> base;
    Text baseName;
    ASSERT_EQ(S_OK, vtable->GetRefTypeOfImplType(0, &baseRef));
    ASSERT_EQ(S_OK, vtable->GetRefTypeInfo(baseRef, &base.p));
    ASSERT_EQ(S_OK, base->GetDocumentation(MEMBERID_NIL, &baseName.b, nullptr, nullptr, nullptr));
    EXPECT_EQ(row.base, baseName.str());
  }
}

TEST_F(RecordingInterfaceLibrary, Members) {
  std::map<std::u16string, int> lastPosition;
  for (const MemberRow& m : kMembers) {
    SCOPED_TRACE(Utf8(m.itf) + "::" + Utf8(m.name) + " #" + std::to_string(m.position));
    const InterfaceRow* row = Row(m.itf);
    ASSERT_NE(nullptr, row);
    EXPECT_EQ(lastPosition[m.itf] + 1, m.position) << "rows in order";
    lastPosition[m.itf] = m.position;
    Ref<ITypeInfo> dispatch, vtable;
    Views(*row, &dispatch, &vtable);
    if (HasFatalFailure()) return;

    // The member at its position, with its DISPID, kind and slot.
    FUNCDESC* f = nullptr;
    ASSERT_EQ(S_OK, vtable->GetFuncDesc(static_cast<UINT>(m.position - 1), &f));
    EXPECT_EQ(m.id, f->memid);
    EXPECT_EQ(m.kind, f->invkind);
    EXPECT_EQ(m.restrictedHidden ? FUNCFLAG_FRESTRICTED | FUNCFLAG_FHIDDEN : 0, f->wFuncFlags);
    if (row->dispatchOnly) {
      EXPECT_EQ(FUNC_DISPATCH, f->funckind);
      EXPECT_EQ(VT_VOID, f->elemdescFunc.tdesc.vt);
    } else {
      const int slot = Slots(row->base) + m.position - 1;
      EXPECT_EQ(FUNC_PUREVIRTUAL, f->funckind);
      EXPECT_EQ(VT_HRESULT, f->elemdescFunc.tdesc.vt);
      EXPECT_EQ(slot * static_cast<int>(sizeof(void*)), f->oVft);
      EXPECT_EQ(slot, m.headerSlot) << "the header's vtable order";
    }
    const PlatformTlbFunc* table = TableFunc(m.itf, m.id, m.kind);
    ASSERT_NE(nullptr, table);
    EXPECT_EQ(std::u16string_view(m.name), table->name);
    EXPECT_EQ(Str(m.params), Str(Parameters(vtable.p, f, table)));
    if (m.help) {
      ASSERT_NE(nullptr, table->helpString);
      EXPECT_EQ(Str(m.help), Str(table->helpString));
    } else {
      EXPECT_EQ(nullptr, table->helpString);
    }
    vtable->ReleaseFuncDesc(f);

    // What an automation client asks for.
    LPOLESTR names[] = {const_cast<LPOLESTR>(m.name)};
    DISPID id = 12345;
    EXPECT_EQ(S_OK, dispatch->GetIDsOfNames(names, 1, &id));
    EXPECT_EQ(m.id, id);
  }
  EXPECT_EQ(200u, std::size(kMembers));
}

TEST_F(RecordingInterfaceLibrary, NamesAreFoundWithoutRegardToCase) {
  Ref<ITypeInfo> info;
  ASSERT_EQ(S_OK, lib_->GetTypeInfoOfGuid(IID_IDataRecorders, &info.p));
  LPOLESTR names[] = {const_cast<LPOLESTR>(u"_newenum")};
  DISPID id = 0;
  ASSERT_EQ(S_OK, info->GetIDsOfNames(names, 1, &id));
  EXPECT_EQ(DISPID_NEWENUM, id);
  names[0] = const_cast<LPOLESTR>(u"NoSuchMember");
  EXPECT_EQ(DISP_E_UNKNOWNNAME, info->GetIDsOfNames(names, 1, &id));
}

TEST_F(RecordingInterfaceLibrary, Enumerations) {
  for (const EnumRow& row : kEnums) {
    SCOPED_TRACE(Utf8(row.name));
    Ref<ITypeInfo> info;
    for (UINT i = 0; i < lib_->GetTypeInfoCount() && !info.p; ++i) {
      Text name;
      ASSERT_EQ(S_OK, lib_->GetDocumentation(static_cast<INT>(i), &name.b, nullptr, nullptr, nullptr));
      if (name.str() == row.name) {
        ASSERT_EQ(S_OK, lib_->GetTypeInfo(i, &info.p));
      }
    }
    ASSERT_NE(nullptr, info.p);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(S_OK, info->GetTypeAttr(&attr));
    EXPECT_EQ(TKIND_ENUM, attr->typekind);
    ASSERT_EQ(row.values.size(), attr->cVars);
    info->ReleaseTypeAttr(attr);
    for (UINT k = 0; k < row.values.size(); ++k) {
      VARDESC* v = nullptr;
      ASSERT_EQ(S_OK, info->GetVarDesc(k, &v));
      Text name;
      ASSERT_EQ(S_OK, info->GetDocumentation(v->memid, &name.b, nullptr, nullptr, nullptr));
      EXPECT_EQ(row.values[k].first, name.str());
      ASSERT_EQ(VAR_CONST, v->varkind);
      EXPECT_EQ(VT_I4, V_VT(v->lpvarValue));
      EXPECT_EQ(row.values[k].second, V_I4(v->lpvarValue)) << Utf8(row.values[k].first);
      info->ReleaseVarDesc(v);
    }
  }
}

// The header's constants are the same values.
static_assert(DataSourceSelect_Timemarks == 10 && DataSourceDataType_Invalid == -1);
static_assert(TriggerSource_NoData == static_cast<LONG>(0x80000000u) && TriggerSource_Mask == 0xFFFF);
static_assert(TimeMarkType_VideoMark == 0x40 && EventMark_PTPSyncNoVKL200 == 37);
static_assert(SubscribtionPauseFlags_KeepHistory == 2 && MonitorTriggerMode_TimeSliced == 8);
static_assert(sizeof(TriggerSourceInfo) == 4);

}  // namespace
