// The module of the legacy library as a client meets it: registration by
// regsvr (machine-wide and per user) and what it writes, the classes its
// factory serves, aggregation, its type library (with the module of
// exported functions), its exports, and the notice it posts to the host.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "LegacyRecordingExports.h"
#include "legacy_test_support.h"
#include "platform/com.h"
#include "platform/registry.h"
#include "platform/typelib.h"
#include "platform/utf.h"
#include "testing/child_process.h"
#include "testing/diagnostics_log.h"
#include "testing/registration_test.h"
#include "testing/registry_keys.h"

namespace sorv::legacy::testing {
namespace {

using sorv::testing::BinFolder;
using sorv::testing::ChildResult;
using sorv::testing::KeyExists;
using sorv::testing::ReadString;
using sorv::testing::RunTool;

// The key is relative, so it works under HKEY_CLASSES_ROOT and also appended to
// "Software\\Classes\\" under the user or machine root. Its "CLSID\\" prefix is exactly six
// characters, which the substr(6) in the script test relies on.
constexpr char16_t kClsidKey[] = u"CLSID\\{CDCB2A58-A9DF-11D1-B7D9-00A024E1317D}";

// The same string goes to regsvr and is later compared with the InprocServer32 value, so
// registration must write the path exactly in this form.
std::string LibraryPath() { return BinFolder() + "/libsorvLegacyRecording.so"; }

// ---- Registration in a registry of the test's own ----------------------------------------

class LegacyRegistration : public sorv::testing::RegistrationTest {};

// Registers the library, compares the written keys with a table for both classes, then unregisters
// and expects the keys to be gone. A new creatable class needs a row here.
TEST_F(LegacyRegistration, ScriptWritesProgIdsClassAndTypeLibrary) {
  ChildResult reg = RunTool("regsvr", {"/s", LibraryPath()});
  // Stops the test when regsvr fails, because every later check would only repeat that failure.
  // The tool's own output goes into the message.
  ASSERT_EQ(0, reg.exitCode) << reg.out << reg.err;
  struct Script {
    std::u16string progId, description, clsid;
  };
  const Script scripts[] = {
      {u"Sorvana.Legacy.ZrfLoader", u"ZrfLoader Class", kClsidKey},
      {u"Sorvana.Recording.ChannelResampler", u"ChannelResampler Class",
       u"CLSID\\{CDCB2A5B-A9DF-11D1-B7D9-00A024E1317D}"},
  };
  for (const Script& script : scripts) {
    SCOPED_TRACE(platform::ToUtf8(script.progId));
    const std::u16string& progId = script.progId;
    const std::u16string& clsid = script.clsid;
    EXPECT_EQ(script.description, ReadString(HKEY_CLASSES_ROOT, progId));
    // CurVer leads from the plain ProgID to the versioned one: Sorvana.Legacy.ZrfLoader must name
    // Sorvana.Legacy.ZrfLoader.1, and the next check follows that name to the CLSID.
    EXPECT_EQ(progId + u".1", ReadString(HKEY_CLASSES_ROOT, progId + u"\\CurVer"));
    // Dropping the six characters of "CLSID\\" leaves the braced GUID alone, "{CDCB2A58-...}" for
    // ZrfLoader, which is the form a ProgID's CLSID key holds.
    EXPECT_EQ(clsid.substr(6), ReadString(HKEY_CLASSES_ROOT, progId + u".1\\CLSID"));
    EXPECT_EQ(script.description, ReadString(HKEY_CLASSES_ROOT, clsid));
    EXPECT_EQ(progId + u".1", ReadString(HKEY_CLASSES_ROOT, clsid + u"\\ProgID"));
    EXPECT_EQ(progId, ReadString(HKEY_CLASSES_ROOT, clsid + u"\\VersionIndependentProgID"));
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, clsid + u"\\Programmable"));
    EXPECT_EQ(u"Free", ReadString(HKEY_CLASSES_ROOT, clsid + u"\\InprocServer32", u"ThreadingModel"));
    EXPECT_EQ(platform::ToUtf16(LibraryPath()), ReadString(HKEY_CLASSES_ROOT, clsid + u"\\InprocServer32"));
    EXPECT_EQ(u"{CDCB2A08-A9DF-11D1-B7D9-00A024E1317D}", ReadString(HKEY_CLASSES_ROOT, clsid + u"\\TypeLib"));
  }
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"TypeLib\\{CDCB2A08-A9DF-11D1-B7D9-00A024E1317D}\\1.0"));

  ChildResult unreg = RunTool("regsvr", {"/u", "/s", LibraryPath()});
  ASSERT_EQ(0, unreg.exitCode) << unreg.out << unreg.err;
  for (const Script& script : scripts) {
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, script.clsid));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, script.progId));
  }
  // Looks for the library's GUID key itself and not just its 1.0 subkey, so a leftover empty
  // parent fails the test too.
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"TypeLib\\{CDCB2A08-A9DF-11D1-B7D9-00A024E1317D}"));
}

// Per user the keys land in the user's classes, and a client still finds
// the class by ProgID and opens a recording with it.
TEST_F(LegacyRegistration, PerUserRegistrationServesClients) {
  sorv::testing::TempDir dir;
  const std::string path = dir.File("minimal.zrf");
  sorv::testing::WriteZrfCompoundFile(sorv::testing::MinimalZrf(), path);
  // Both rounds use the same registry. The machine round has to remove its keys completely, or the
  // per-user round would still find the class under HKEY_LOCAL_MACHINE.
  for (const bool perUser : {false, true}) {
    SCOPED_TRACE(perUser ? "per user" : "machine");
    std::vector<std::string> install = {"/s"};
    if (perUser) install = {"/s", "/n", "-i:user"};
    install.push_back(LibraryPath());
    ChildResult reg = RunTool("regsvr", install);
    ASSERT_EQ(0, reg.exitCode) << reg.out << reg.err;
    // This check and the next form a pair: each round must write its own root and leave the other
    // untouched. With perUser true the user key must exist and the machine key must not.
    EXPECT_EQ(perUser, KeyExists(HKEY_CURRENT_USER, std::u16string(u"Software\\Classes\\") + kClsidKey));
    EXPECT_EQ(!perUser, KeyExists(HKEY_LOCAL_MACHINE, std::u16string(u"Software\\Classes\\") + kClsidKey));

    // The block that follows ends before CoUninitialize so that the smart pointers release their
    // objects while COM is still initialised.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    {
      CLSID clsid{};
      ASSERT_EQ(S_OK, CLSIDFromProgID(u"Sorvana.Legacy.ZrfLoader", &clsid));
      ComPtr<IZrfLoader> loader;
      ASSERT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IZrfLoader,
                                       reinterpret_cast<void**>(&loader)));
      ComPtr<IRecording> recording;
      EXPECT_EQ(S_OK, loader->OpenRecording(Bstr(platform::ToUtf16(path).c_str()), &recording));
      ComPtr<IChannelGroups> groups;
      // Opening is checked with EXPECT, which carries on after a failure, so this assertion keeps
      // the next line from calling through a null pointer.
      ASSERT_TRUE(recording);
      recording->get_ChannelGroups(&groups);
      EXPECT_EQ(1, CountOf(groups.Get()));
    }
    CoUninitialize();
    std::vector<std::string> uninstall = {"/u", "/s"};
    // Uninstalling repeats the switches of the install, so that it addresses the same root the
    // keys were written to.
    if (perUser) uninstall = {"/u", "/s", "/n", "-i:user"};
    uninstall.push_back(LibraryPath());
    ASSERT_EQ(0, RunTool("regsvr", uninstall).exitCode);
    // HKEY_CLASSES_ROOT presents the machine's and the user's classes together, so one check
    // serves both rounds.
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClsidKey));
  }
}

// ---- The classes the module serves --------------------------------------------------------

class LegacyModule : public LegacyTest {};

// Calls the exported DllGetClassObject directly, so the result depends on the module's own class
// table and not on what the registry says.
TEST_F(LegacyModule, FactoryServesZrfLoaderAndChannelResamplerOnly) {
  using GetClassObject = HRESULT(REFCLSID, REFIID, void**);
  auto* getClassObject = Export<GetClassObject>("DllGetClassObject");
  ASSERT_NE(nullptr, getClassObject);
  ComPtr<IClassFactory> factory, resamplers;
  EXPECT_EQ(S_OK, getClassObject(CLSID_ZrfLoader, IID_IClassFactory, reinterpret_cast<void**>(&factory)));
  ASSERT_EQ(S_OK, getClassObject(CLSID_ChannelResampler, IID_IClassFactory, reinterpret_cast<void**>(&resamplers)));
  ComPtr<IChannelResampler> resampler;
  EXPECT_EQ(S_OK, resamplers->CreateInstance(nullptr, IID_IChannelResampler, reinterpret_cast<void**>(&resampler)));
  // Classes the type library declares but the factory does not serve.
  for (const CLSID& clsid : {CLSID_Recording, CLSID_Recordings, CLSID_DisplayPages, CLSID_DisplayPage,
                             CLSID_SaveRecordingProgress, CLSID_ChannelGroup}) {
    ComPtr<IClassFactory> none;
    // A refusal has two halves: the error code, and an output pointer left null so that a caller
    // cannot use a stale one.
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&none)));
    EXPECT_FALSE(none);
  }
  ComPtr<IZrfLoader> loader;
  EXPECT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IZrfLoader, reinterpret_cast<void**>(&loader)));
  ComPtr<ISupportErrorInfo> support;
  ASSERT_EQ(S_OK, loader->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support)));
  EXPECT_EQ(S_OK, support->InterfaceSupportsErrorInfo(IID_IZrfLoader));
  // S_FALSE is a success code meaning no, so the exact value is compared; SUCCEEDED would accept
  // both answers.
  EXPECT_EQ(S_FALSE, support->InterfaceSupportsErrorInfo(IID_IRecording));
}

// An outer object that hands every QueryInterface to the inner one and
// counts its own references.
class Outer final : public IUnknown {
 public:
  // Answers IUnknown itself, which gives the aggregate a single identity, and passes other
  // interfaces to the inner object. The inner pointer must be set before such a request arrives.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    return inner->QueryInterface(riid, ppv);
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  // Only counts and never deletes, because the object lives on the test's stack. The count starts
  // at 1 for the test's own hold, so returning to 1 means that all borrowed references came back.
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  // A raw pointer that owns one reference to the inner object; the test releases it by hand.
  IUnknown* inner = nullptr;
  ULONG refs = 1;
};

TEST_F(LegacyModule, ZrfLoaderAggregates) {
  Outer outer;
  // COM requires an aggregated object to be created through IUnknown. The pointer returned is the
  // inner object's own IUnknown, whose count is separate from the outer one's.
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_ZrfLoader, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&outer.inner)));
  ComPtr<IZrfLoader> loader;
  ASSERT_EQ(S_OK, outer.QueryInterface(IID_IZrfLoader, reinterpret_cast<void**>(&loader)));
  // The inner object's interfaces count on the outer object and give it back
  // as their IUnknown.
  EXPECT_EQ(2u, outer.refs);
  // The count stood at 2: the initial 1 plus the loader pointer, whose AddRef went to the outer
  // object. This second pointer adds another until it is cleared below.
  ComPtr<IUnknown> identity;
  ASSERT_EQ(S_OK, loader->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)));
  EXPECT_EQ(static_cast<IUnknown*>(&outer), identity.Get());
  ComPtr<IRecording> recording;
  EXPECT_EQ(S_OK, loader->OpenRecording(Bstr(platform::ToUtf16(WriteCompound(sorv::testing::MinimalZrf())).c_str()),
                                        &recording));
  identity = nullptr;
  loader = nullptr;
  // The recording is still open here, so a count of 1 also shows that it holds no reference on the
  // aggregate.
  EXPECT_EQ(1u, outer.refs);
  // Comes last because the loader interface belongs to the inner object, which may go away with
  // this reference.
  outer.inner->Release();
}

TEST_F(LegacyModule, ExportsTheDataAndTimeFunctions) {
  for (const char* name :
       {"GetDisplayData", "GetScaledMuxData", "GetResampledMuxData", "GetReducedMuxData", "GetValueAtTime",
        "GetSampleAtTime", "GetEstimatedTotalSize", "MakeValidTime", "TimeDifference", "RecordingTimeToDATE",
        "RecordingTimeToLocalTime", "LocalTimeToRecordingTime", "RecordingTimeToSystemTime", "IsVoidNumber",
        "GetEventTimesFromCollection", "FindItemFromTimeCollection", LegacyRecording::kSaveRecordingExport}) {
    EXPECT_NE(nullptr, ExportAddress(name)) << name;
  }
  // Nothing of the library's C++ inside is visible.
  EXPECT_EQ(nullptr, ExportAddress("BindRecordingApi"));
  // ExportAddress also returns null when the library cannot be loaded, so these absence checks
  // mean something only because the loop above found exports first.
  EXPECT_EQ(nullptr, ExportAddress("PostLoaderMessage"));
}

// ---- The type library ----------------------------------------------------------------------

TEST_F(LegacyModule, TypeLibraryDeclaresTheModuleOfExports) {
  ComPtr<ITypeLib> library;
  // Finds the library through the registry, so it depends on the registration made by the suite's
  // set-up. The arguments ask for version 1.0 in US English (0x409).
  ASSERT_EQ(S_OK, LoadRegTypeLib(LIBID_LegacyRecording, 1, 0, 0x409, &library));
  TLIBATTR* attr = nullptr;
  ASSERT_EQ(S_OK, library->GetLibAttr(&attr));
  EXPECT_EQ(0x409u, attr->lcid);
  EXPECT_EQ(1, attr->wMajorVerNum);
  // The attribute block belongs to the type library and goes back through its own release call,
  // after the last read of its fields.
  library->ReleaseTLibAttr(attr);
  Bstr name, doc;
  // Index -1 asks for the documentation of the library itself and not of one of its types.
  ASSERT_EQ(S_OK, library->GetDocumentation(-1, &name, &doc, nullptr, nullptr));
  EXPECT_EQ(u"LegacyRecording", Text(name));
  EXPECT_EQ(u"Sorvana Legacy Recording Definition", Text(doc));

  const GUID moduleGuid = {0xCDCB2A09, 0xA9DF, 0x11D1, {0xB7, 0xD9, 0x00, 0xA0, 0x24, 0xE1, 0x31, 0x7D}};
  ComPtr<ITypeInfo> module;
  ASSERT_EQ(S_OK, library->GetTypeInfoOfGuid(moduleGuid, &module));
  TYPEATTR* typeAttr = nullptr;
  ASSERT_EQ(S_OK, module->GetTypeAttr(&typeAttr));
  EXPECT_EQ(TKIND_MODULE, typeAttr->typekind);
  EXPECT_EQ(15, typeAttr->cFuncs);  // every export but RecordingTimeToSystemTime
  module->ReleaseTypeAttr(typeAttr);
  // GetIDsOfNames takes pointers to writable text, so the name sits in a local array and not in a
  // literal.
  OLECHAR text[] = u"GetScaledMuxData";
  LPOLESTR names[] = {text};
  MEMBERID memid = 0;
  ASSERT_EQ(S_OK, module->GetIDsOfNames(names, 1, &memid));
  Bstr dll, entry;
  ASSERT_EQ(S_OK, module->GetDllEntry(memid, INVOKE_FUNC, &dll, &entry, nullptr));
  // The module declares this DLL name, which differs from the shared library's file name; the
  // tests themselves resolve exports from libsorvLegacyRecording.so.
  EXPECT_EQ(u"ZelmoraRecording.OLB", Text(dll));
  EXPECT_EQ(u"GetScaledMuxData", Text(entry));

  // Interfaces that clash with the recording interface library by name keep
  // their own IIDs; the contract-only interfaces are declared.
  const struct {
    const IID* iid;
    const char16_t* name;
    // Compared character for character, so uneven wording such as "IMarkes Interface" has to match
    // the type library exactly.
    const char16_t* help;
  } cases[] = {
      {&IID_IRecording, u"IRecording", u"IRECORDING_INTERFACE Interface"},
      {&IID_IVoiceMark, u"IVoiceMark", u"LEGACY_IVOICEMARK Interface"},
      {&IID_IMarkers, u"IMarkers", u"IMarkes Interface"},
      {&IID_IMarker, u"IMarker", u"LEGACY_IMARKER Interface"},
      {&IID_ITrundaloExport, u"ITrundaloExport", u"ITrundaloExport Interface"},
      {&IID_IYDF_wrap, u"IYDF_wrap", u"IYDF_wrap Interface"},
  };
  for (const auto& c : cases) {
    ComPtr<ITypeInfo> info;
    ASSERT_EQ(S_OK, library->GetTypeInfoOfGuid(*c.iid, &info)) << platform::ToUtf8(c.name);
    Bstr infoName, help;
    info->GetDocumentation(MEMBERID_NIL, &infoName, &help, nullptr, nullptr);
    EXPECT_EQ(c.name, Text(infoName));
    EXPECT_EQ(c.help, Text(help));
  }
  ComPtr<ITypeInfo> trundalo;
  ASSERT_EQ(S_OK, library->GetTypeInfoOfGuid(IID_ITrundaloExport, &trundalo));
  ASSERT_EQ(S_OK, trundalo->GetTypeAttr(&typeAttr));
  // The 7 is IUnknown's three methods plus IDispatch's four; with the interface's own 31 the count
  // must be 38. Adding a method changes only the second number.
  EXPECT_EQ(7 + 31, typeAttr->cFuncs);  // the dispatch view counts IUnknown's and IDispatch's
  trundalo->ReleaseTypeAttr(typeAttr);
}

// ---- Notices -------------------------------------------------------------------------------

// A file that says it did not come through the recording manager opens, and
// notice 101 reaches the host's message service.
TEST_F(LegacyModule, NoticeOfAFileNotTransferredReachesTheHost) {
  sorv::testing::ZrfDescription recording = sorv::testing::MinimalZrf();
  recording.transferred = 1;
  // OpenCompound itself expects S_OK, so the notice must not turn into a failed open.
  ComPtr<IRecording> opened = OpenCompound(recording);
  ASSERT_TRUE(opened);
  bool noticed = false;
  // Reads the folder that LegacyServers named in SORV_DIAGNOSTICS_DIR. Scanning all records lets
  // the notice stand anywhere among other entries.
  for (const sorv::testing::LogRecord& record : sorv::testing::ReadDiagnosticsLog(servers_->diagnostics()))
    noticed |= record.place == "HostMessages" &&
               record.text.find("ZRFLoader: The Quarvel ZRF recording cannot be loaded.") != std::string::npos;
  EXPECT_TRUE(noticed);
}

}  // namespace
}  // namespace sorv::legacy::testing
