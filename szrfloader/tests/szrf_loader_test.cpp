// The SZRF Loader as a client meets it: created by CLSID from a registry
// written by regsvr (machine-wide and per user), found in the loaders'
// component category, asked how confident it is, loading recordings and
// failing with error info and host notices; through the vtable and by name.
#include <gtest/gtest.h>
#include <sys/stat.h>  // mkfifo
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "ErrorCodes.h"
#include "platform/atl.h"
#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "testing/bytes.h"
#include "testing/diagnostics_log.h"
#include "testing/error_info.h"
#include "testing/registry_keys.h"
#include "testing/szrf_fixture.h"

namespace {

using namespace sorv::testing;
using ATL::Bstr;
using ATL::ComPtr;
using ATL::Variant;

constexpr char16_t kLoaderKey[] = u"Software\\Classes\\CLSID\\{8098371E-98AD-0063-BEF3-21B9A51D6B3E}";
constexpr char16_t kCategory[] = u"\\Implemented Categories\\{8098371E-98AD-0085-BEF3-21B9A51D6B3E}";

// A container with only the elements given (paths of streams).
std::string WriteContainer(const TempDir& dir, const std::string& name, const std::vector<std::string>& streams,
                           std::u16string recordingInfo = u"<RecordingInfo/>") {
  SzrfTree tree;
  tree.AddStorage("Other");
  for (const std::string& stream : streams) tree.SetStream(stream, Utf16Text(recordingInfo));
  tree.Write(dir.File(name));
  return dir.File(name);
}

std::string WriteText(const TempDir& dir, const std::string& name, const std::string& text) {
  std::ofstream(dir.File(name)) << text;
  return dir.File(name);
}

using SzrfLoader = SzrfLoaderTest;

TEST_F(SzrfLoader, DescriptionAndExtension) {
  Bstr description, extension;
  EXPECT_EQ(S_OK, loader_->get_Description(&description));
  EXPECT_EQ(u"Sorvana Recording File", description.View());
  EXPECT_EQ(S_OK, loader_->get_Extension(&extension));
  EXPECT_EQ(u"SZRF", extension.View());
}

TEST_F(SzrfLoader, IsRegisteredInTheLoadersCategory) {
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, std::u16string(kLoaderKey) + kCategory));
  EXPECT_EQ(u"Free", ReadString(HKEY_LOCAL_MACHINE, std::u16string(kLoaderKey) + u"\\InprocServer32", u"ThreadingModel"));
  CLSID clsid;
  ASSERT_EQ(S_OK, CLSIDFromProgID(u"Sorvana.Loaders.SZRF", &clsid));
  EXPECT_TRUE(IsEqualCLSID(CLSID_SZRFLoader, clsid));
}

// Confidence 95 for a container with "System" and "RecordingInfo.xml",
// whatever the XML holds; 0 for everything else, also for paths that are
// no files (a FIFO is not opened: the call would block).
TEST_F(SzrfLoader, ConfidenceOfPaths) {
  const std::string fifo = dir_.File("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const struct {
    const char* name;
    std::string path;
    LONG confidence;
  } cases[] = {
      {"missing path", dir_.File("missing.szrf"), 0},
      {"text file", WriteText(dir_, "text.szrf", "not a container"), 0},
      {"folder", dir_.path(), 0},
      {"FIFO", fifo, 0},
      {"device", "/dev/null", 0},
      {"container without System", WriteContainer(dir_, "bare.szrf", {"Other/x"}), 0},
      {"System without RecordingInfo.xml", WriteContainer(dir_, "system.szrf", {"System/Other.xml"}), 0},
      {"malformed RecordingInfo.xml",
       WriteContainer(dir_, "malformed.szrf", {"System/RecordingInfo.xml"}, u"<RecordingInfo><Role>"), 95},
      {"minimal recording", Write(MinimalRecording()), 95},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.confidence, Confidence(c.path));
  }
  LONG result = 7;
  EXPECT_EQ(ArgumentError_NullResult, loader_->CanLoadRecording(Bstr(u"x"), nullptr));
  EXPECT_EQ(S_OK, loader_->CanLoadRecording(nullptr, &result));
  EXPECT_EQ(0, result);
}

// A probe writes nothing, not even to a recording it can read.
TEST_F(SzrfLoader, ConfidenceLeavesTheFileAsItIs) {
  const std::string path = Write(MinimalRecording());
  const FileState before = StateOf(path);
  EXPECT_EQ(95, Confidence(path));
  EXPECT_EQ(before, StateOf(path));
}

TEST_F(SzrfLoader, LoadFailuresCarryErrorInfoAndNotices) {
  const std::string fifo = dir_.File("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  // A container cut after its header area (its size at 0x28): the rest
  // lives in part files that are missing.
  const std::string cut = Write(MinimalRecording(), "cut.szrf");
  std::vector<BYTE> header = FileBytes(cut);
  ASSERT_GE(header.size(), 0x2Cu);
  header.resize(header[0x28] | header[0x29] << 8 | header[0x2A] << 16);
  WriteFileBytes(cut, header);
  constexpr char kNotSzrf[] = "is not a SZRF recording";
  const struct {
    const char* name;
    std::string path;
    HRESULT hr;
    const char* notice;  // a text of the host notice, or none
  } cases[] = {
      {"text file", WriteText(dir_, "text.szrf", "not a container, but longer than a header would be"),
       StorageError_NotStorageFile, kNotSzrf},
      {"folder", dir_.path(), StorageError_NotStorageFile, kNotSzrf},
      {"FIFO", fifo, StorageError_NotStorageFile, kNotSzrf},
      {"part missing", cut, StorageError_PartMissing, "is a multi file recording"},
      {"container without System", WriteContainer(dir_, "bare.szrf", {"Other/x"}), RecordingError_NoSystemStorage,
       nullptr},
      // The open's own answer, without a notice: the file is not there.
      {"missing path", dir_.File("missing.szrf"), StorageError_NotFound, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<IRecording> recording;
    EXPECT_EQ(c.hr, TryLoad(c.path, &recording));
    EXPECT_FALSE(recording);
    const TakenErrorInfo info = TakeErrorInfo();
    ASSERT_TRUE(info.present);
    EXPECT_EQ(static_cast<DWORD>(c.hr), info.helpContext);
    EXPECT_FALSE(info.description.empty());
    bool noticed = false;
    for (const LogRecord& record : ReadDiagnosticsLog(servers_->diagnosticsFolder()))
      noticed |= record.place == "HostMessages" && record.text.find(c.path) != std::string::npos &&
                 (c.notice == nullptr || record.text.find(c.notice) != std::string::npos);
    EXPECT_EQ(c.notice != nullptr, noticed);
  }
}

// An object that counts its references and may offer the live writer's
// recording interface.
class FakeSource final : public IUnknown {
 public:
  explicit FakeSource(bool writer) : writer_(writer) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    const IID writerIid = {0x8098371E, 0x98AD, 0x01CE, {0xBE, 0xF3, 0x21, 0xB9, 0xA5, 0x1D, 0x6B, 0x3E}};
    if (riid != IID_IUnknown && !(writer_ && riid == writerIid)) return E_NOINTERFACE;
    *ppv = this;
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override { return --refs_; }
  ULONG refs() const { return refs_; }

 private:
  bool writer_;
  std::atomic<ULONG> refs_{1};
};

// A source that is no writer's recording is refused; a writer's recording
// is not attached while the writer's type library is not registered (this
// suite registers none). Either way the source keeps its references.
TEST_F(SzrfLoader, SourcesCannotBeAttachedAndKeepTheirReferences) {
  ComPtr<IRecording> recording;
  EXPECT_EQ(E_NOTIMPL, loader_->LoadRecordingFromInterface(nullptr, &recording));
  const struct {
    bool writer;
    HRESULT expected;
  } cases[] = {{false, E_NOTIMPL}, {true, TYPE_E_LIBNOTREGISTERED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.writer);
    FakeSource source(c.writer);
    EXPECT_EQ(c.expected, loader_->LoadRecordingFromInterface(&source, &recording));
    EXPECT_FALSE(recording);
    EXPECT_EQ(1u, source.refs());
  }
}

// The script client's way: every member by name through IDispatch.
Variant Call(IDispatch* object, const char16_t* name, std::vector<Variant> args = {}) {
  DISPID id = DISPID_UNKNOWN;
  auto* names = const_cast<LPOLESTR>(name);
  EXPECT_EQ(S_OK, object->GetIDsOfNames(IID_NULL, &names, 1, 0, &id)) << platform::ToUtf8(name);
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPPARAMS params = {reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  Variant result;
  EXPECT_EQ(S_OK, object->Invoke(id, IID_NULL, 0, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &params, &result, nullptr,
                                 nullptr));
  return result;
}

TEST_F(SzrfLoader, ScriptClientsLoadAndWalkByName) {
  const std::string path = Write(TypicalRecording());
  ComPtr<IDispatch> loader;
  ASSERT_EQ(S_OK, loader_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&loader)));
  const Bstr name(platform::ToUtf16(path).c_str());
  EXPECT_EQ(95, Call(loader, u"CanLoadRecording", {Variant(name)}).lVal);
  Variant recording = Call(loader, u"LoadRecording", {Variant(name)});
  ASSERT_EQ(VT_DISPATCH, recording.vt);
  Variant recorders = Call(recording.pdispVal, u"Recorders");
  ASSERT_EQ(VT_DISPATCH, recorders.vt);
  EXPECT_EQ(2, Call(recorders.pdispVal, u"Count").lVal);
  Variant first = Call(recorders.pdispVal, u"Item", {Variant(1)});
  ASSERT_EQ(VT_DISPATCH, first.vt);
  EXPECT_EQ(u"Engine 1 kHz", std::u16string(Call(first.pdispVal, u"Name").bstrVal));
  Variant channels = Call(first.pdispVal, u"Channels");
  Variant torque = Call(channels.pdispVal, u"Item", {Variant(u"Torque")});
  ASSERT_EQ(VT_DISPATCH, torque.vt);
  EXPECT_EQ(u"Torque", std::u16string(Call(torque.pdispVal, u"Name").bstrVal));
  EXPECT_EQ(u"recording", std::u16string(Call(recording.pdispVal, u"Title").bstrVal));
}

// The items of a collection, by Count and Item(1 .. Count), each an object.
std::vector<Variant> ItemsByName(const Variant& collection) {
  std::vector<Variant> items;
  EXPECT_EQ(VT_DISPATCH, collection.vt);
  if (collection.vt != VT_DISPATCH) return items;
  const LONG count = Call(collection.pdispVal, u"Count").lVal;
  for (LONG i = 1; i <= count; ++i) {
    items.push_back(Call(collection.pdispVal, u"Item", {Variant(i)}));
    EXPECT_EQ(VT_DISPATCH, items.back().vt);
    if (items.back().vt != VT_DISPATCH) items.pop_back();
  }
  return items;
}

// Script clients see the same tree as clients of the interfaces, for every
// fixture: recorders, their names, channels and channel names by number.
TEST_F(SzrfLoader, ScriptClientsSeeTheTreeOfEveryFixture) {
  const struct {
    const char* name;
    SzrfRecording recording;
  } cases[] = {{"minimal", MinimalRecording()}, {"typical", TypicalRecording()}, {"full", FullRecording()}};
  ComPtr<IDispatch> loader;
  ASSERT_EQ(S_OK, loader_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&loader)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write(c.recording, std::string(c.name) + ".szrf");
    std::vector<std::u16string> byInterface, byName;
    for (const auto& recorder : RecordersOf(Load(path))) {
      byInterface.push_back(NameOf(recorder));
      for (const auto& channel : ChannelsOf(recorder)) byInterface.push_back(u"  " + NameOf(channel));
    }
    Variant recording = Call(loader, u"LoadRecording", {Variant(Bstr(platform::ToUtf16(path).c_str()))});
    ASSERT_EQ(VT_DISPATCH, recording.vt);
    for (const Variant& recorder : ItemsByName(Call(recording.pdispVal, u"Recorders"))) {
      byName.push_back(Call(recorder.pdispVal, u"Name").bstrVal);
      for (const Variant& channel : ItemsByName(Call(recorder.pdispVal, u"Channels")))
        byName.push_back(u"  " + std::u16string(Call(channel.pdispVal, u"Name").bstrVal));
    }
    EXPECT_FALSE(byInterface.empty());
    EXPECT_EQ(byInterface, byName);
  }
}

// Registered for one user only (DllInstall "user"), the loader is found,
// created and loads as well.
TEST(SzrfLoaderPerUser, RegisteredForOneUserLoads) {
  SzrfServers servers(SzrfServers::Scope::kUser);
  ASSERT_TRUE(servers.ok()) << servers.log();
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, std::u16string(kLoaderKey) + kCategory));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kLoaderKey));
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  {
    ComPtr<IRecordingLoader> loader;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_SZRFLoader, nullptr, CLSCTX_INPROC_SERVER, IID_IRecordingLoader,
                                     reinterpret_cast<void**>(&loader)));
    TempDir dir;
    WriteSzrf(dir.File("minimal.szrf"), MinimalRecording());
    ComPtr<IRecording> recording;
    ASSERT_EQ(S_OK, loader->LoadRecording(Bstr(platform::ToUtf16(dir.File("minimal.szrf")).c_str()), &recording));
    const auto recorders = RecordersOf(recording);
    ASSERT_EQ(1u, recorders.size());
    EXPECT_EQ(1u, ChannelsOf(recorders[0]).size());
  }
  CoUninitialize();
}

}  // namespace
