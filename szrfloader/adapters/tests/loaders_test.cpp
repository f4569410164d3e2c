// The ZRF Loader and the four foreign-format loaders as a client meets them:
// created by CLSID from a registry written by regsvr (machine-wide and per
// user), found in the loaders' category by ProgID, probing files and
// loading through the test reader library (reader_folders.h) or the legacy
// library, and failing with error info.
#include <gtest/gtest.h>
#include <sys/stat.h>  // mkfifo
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ErrorCodes.h"
#include "LegacyRecording.h"
#include "RecordingLoaders.h"
#include "platform/atl.h"
#include "platform/com.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "reader_folders.h"
#include "testing/bytes.h"
#include "testing/child_process.h"
#include "testing/error_info.h"
#include "testing/registry_keys.h"
#include "testing/szrf_fixture.h"
#include "testing/zrf_builder.h"

namespace {

using namespace sorv::szrf::testing;
using namespace sorv::testing;
using ATL::Bstr;
using ATL::ComPtr;

constexpr char16_t kCategory[] = u"{8098371E-98AD-0085-BEF3-21B9A51D6B3E}";

struct LoaderClass {
  const CLSID* clsid;
  const char16_t* progId;  // version-independent
  const char16_t* name;    // registry name
  const char16_t* description;
  const char16_t* extension;
  const char16_t* reader;  // reader library, or null (ZRF)
};
const LoaderClass kOrbel = {&CLSID_OrbelLoader, u"Sorvana.Loaders.Orbel", u"Sorvana Orbel Loader",
                            u"Orbel Data File", u"RAW", u"OrbZelRecording.dll"};
const LoaderClass kZrf = {&CLSID_ZRFLoader, u"Sorvana.Loaders.ZRF", u"Sorvana ZRF Loader",
                          u"Quarvel/Dorlak ZRF File", u"ZRF", nullptr};
const LoaderClass kSulvane = {&CLSID_SulvaneLoader, u"Sorvana.Loaders.Sulvane", u"Sorvana Sulvane Loader",
                              u"Sulvane Data File", u"RAW", u"SulZelRecording.dll"};
const LoaderClass kKavor = {&CLSID_KavorLoader, u"Sorvana.Loaders.Kavor", u"Sorvana Kavor Loader",
                            u"Fenrik/Kavor Data File", u"Sig", u"KavorZelRecording.dll"};
const LoaderClass kBastor = {&CLSID_BastorLoader, u"Sorvana.Loaders.Bastor", u"Sorvana Bastor Loader",
                             u"Bastor Data File", u"RAW", u"BasZelRecording.dll"};
const LoaderClass* const kLoaders[] = {&kOrbel, &kZrf, &kSulvane, &kKavor, &kBastor};
const LoaderClass* const kDllLoaders[] = {&kOrbel, &kSulvane, &kKavor, &kBastor};

std::u16string ClsidText(const CLSID& clsid) {
  OLECHAR text[40];
  StringFromGUID2(clsid, text, 40);
  return text;
}

Bstr PathBstr(const std::string& path) { return Bstr(::platform::ToUtf16(path).c_str()); }

std::string WriteBytes(const TempDir& dir, const std::string& name, const std::vector<BYTE>& bytes) {
  WriteFileBytes(dir.File(name), bytes);
  return dir.File(name);
}

// The loaders' suite, with the test reader under every reader name beside
// the loader library, and a module folder without readers.
class ForeignLoaders : public LoadersTest {
 protected:
  static void SetUpTestSuite() {
    LoadersTest::SetUpTestSuite();
    readers_ = new ModuleFolder(AllTestReaders());
    noReaders_ = new ModuleFolder();
  }
  static void TearDownTestSuite() {
    delete noReaders_;
    delete readers_;
    LoadersTest::TearDownTestSuite();
  }

  static ComPtr<IRecordingLoader> Make(const LoaderClass& loader) {
    ComPtr<IRecordingLoader> made;
    EXPECT_EQ(S_OK, CoCreateInstance(*loader.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IRecordingLoader,
                                     reinterpret_cast<void**>(&made)));
    return made;
  }
  static LONG Confidence(IRecordingLoader* loader, const Bstr& path) {
    LONG confidence = -1;
    EXPECT_EQ(S_OK, loader->CanLoadRecording(path, &confidence));
    return confidence;
  }

  static inline ModuleFolder* readers_ = nullptr;
  static inline ModuleFolder* noReaders_ = nullptr;
};

// What the registry holds for each loader, machine-wide and per user: the
// category, both ProgIDs (CurVer names ".1"), the threading model; and each
// is made by CLSID and through a class factory as the inner object of an
// aggregate.
TEST_F(ForeignLoaders, RegisteredInTheLoadersCategoryWithProgIds) {
  struct Scope {
    SzrfServers::Scope scope;
    HKEY hive;
  };
  for (const Scope& scope : {Scope{SzrfServers::Scope::kMachine, HKEY_LOCAL_MACHINE},
                             Scope{SzrfServers::Scope::kUser, HKEY_CURRENT_USER}}) {
    SzrfServers servers(scope.scope);
    ASSERT_TRUE(servers.ok()) << servers.log();
    for (const LoaderClass* loader : kLoaders) {
      SCOPED_TRACE(::platform::ToUtf8(loader->progId));
      const std::u16string key = u"Software\\Classes\\CLSID\\" + ClsidText(*loader->clsid);
      EXPECT_EQ(loader->name, ReadString(scope.hive, key));
      EXPECT_TRUE(KeyExists(scope.hive, key + u"\\Implemented Categories\\" + kCategory));
      EXPECT_EQ(u"Free", ReadString(scope.hive, key + u"\\InprocServer32", u"ThreadingModel"));
      const std::u16string versioned = std::u16string(loader->progId) + u".1";
      EXPECT_EQ(versioned, ReadString(scope.hive, key + u"\\ProgID"));
      EXPECT_EQ(versioned, ReadString(scope.hive, u"Software\\Classes\\" + std::u16string(loader->progId) + u"\\CurVer"));
      for (const std::u16string& progId : {std::u16string(loader->progId), versioned}) {
        CLSID clsid = GUID_NULL;
        EXPECT_EQ(S_OK, CLSIDFromProgID(progId.c_str(), &clsid));
        EXPECT_TRUE(IsEqualCLSID(*loader->clsid, clsid));
      }
      EXPECT_TRUE(Make(*loader));
    }
  }
  // Aggregated: the factory makes the inner object for an outer unknown.
  for (const LoaderClass* loader : kLoaders) {
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(S_OK, CoGetClassObject(*loader->clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                     reinterpret_cast<void**>(&factory)));
    ComPtr<IUnknown> outer;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_ZRFLoader, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                     reinterpret_cast<void**>(&outer)));
    ComPtr<IUnknown> inner;
    EXPECT_EQ(S_OK, factory->CreateInstance(outer.Get(), IID_IUnknown, reinterpret_cast<void**>(&inner)));
    EXPECT_TRUE(inner);
  }
}

// Texts come from the string table; a loader whose reader library is
// missing gives none (ZRF has no reader library).
TEST_F(ForeignLoaders, DescriptionsAndExtensions) {
  for (const ModuleFolder* folder : {readers_, noReaders_}) {
    ModuleFolderOverride override(folder->path());
    for (const LoaderClass* loader : kLoaders) {
      SCOPED_TRACE(::platform::ToUtf8(loader->progId));
      const bool present = folder == readers_ || loader->reader == nullptr;
      ComPtr<IRecordingLoader> made = Make(*loader);
      ASSERT_TRUE(made);
      Bstr description, extension;
      EXPECT_EQ(S_OK, made->get_Description(&description));
      EXPECT_EQ(S_OK, made->get_Extension(&extension));
      EXPECT_EQ(present ? loader->description : u"", description.View());
      EXPECT_EQ(present ? loader->extension : u"", extension.View());
      EXPECT_EQ(present, description.m_str != nullptr);
      EXPECT_EQ(E_POINTER, made->get_Description(nullptr));
      EXPECT_EQ(E_POINTER, made->CanLoadRecording(Bstr(u"x"), nullptr));
    }
  }
}

// Each loader's confidence for files by their first bytes and names; a
// FIFO is never opened (it would block) and ZRF never touches the disk.
TEST_F(ForeignLoaders, ConfidenceOfFiles) {
  ModuleFolderOverride override(readers_->path());
  const std::string fifo = dir_.File("fifo.sig");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  std::filesystem::create_directory(dir_.File("folder.sig"));
  const std::string orbel = WriteBytes(dir_, "orbel.raw", {0x55, 0xAA, 0x55, 0xAA, 9});
  const std::string orbelSwapped = WriteBytes(dir_, "swapped.raw", {0xAA, 0x55, 0xAA, 0x55});
  const std::string sulvane = WriteBytes(dir_, "sulvane.raw", {0x17, 0xAA, 0xAA, 0x55, 1, 2});
  const std::string sulvaneOff = WriteBytes(dir_, "sulvane-off.raw", {0x00, 0xAA, 0xAA, 0x56});
  const std::string bastor = WriteBytes(dir_, "bastor.raw", {0xFF, 0x27, 0x76, 0x62});
  const std::string twoBytes = WriteBytes(dir_, "two.raw", {0x55, 0xAA});
  const std::string twoBytesSig = WriteBytes(dir_, "two.Sig", {0x55, 0xAA});
  const std::string runSig = WriteBytes(dir_, "run.SIG", {1, 2, 3, 4});
  const std::string runDat = WriteBytes(dir_, "run.dat", {1, 2, 3, 4});
  const std::string emptySig = WriteBytes(dir_, "empty.sig", {});
  const struct {
    const LoaderClass* loader;
    std::string path;
    LONG confidence;
  } cases[] = {
      {&kOrbel, orbel, 100},
      {&kOrbel, orbelSwapped, 0},
      {&kOrbel, twoBytes, 0},
      {&kSulvane, sulvane, 100},  // the first byte is masked out
      {&kSulvane, sulvaneOff, 0},
      {&kSulvane, twoBytes, 0},
      {&kBastor, bastor, 100},
      {&kBastor, twoBytes, 0},
      {&kBastor, orbel, 0},
      {&kKavor, runSig, 100},  // any content
      {&kKavor, twoBytesSig, 100},
      {&kKavor, emptySig, 100},
      {&kKavor, runDat, 0},
      {&kKavor, dir_.File("missing.sig"), 0},
      {&kKavor, fifo, 0},
      {&kKavor, dir_.File("folder.sig"), 0},
      {&kOrbel, fifo, 0},
      {&kOrbel, "/dev/zero", 0},
      {&kOrbel, dir_.File("missing.raw"), 0},
      {&kZrf, "C:\\data\\a.zrf", 100},
      {&kZrf, "/no/such/folder/A.ZRF", 100},
      {&kZrf, "C:\\data\\a", 0},
      {&kZrf, "C:\\data.zrf\\a", 0},
      {&kZrf, orbel, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::platform::ToUtf8(c.loader->progId) + " " + c.path);
    ComPtr<IRecordingLoader> loader = Make(*c.loader);
    ASSERT_TRUE(loader);
    EXPECT_EQ(c.confidence, Confidence(loader.Get(), PathBstr(c.path)));
  }
  for (const LoaderClass* loader : kLoaders) EXPECT_EQ(0, Confidence(Make(*loader).Get(), Bstr()));
}

// Without its reader library a loader gives 0 for a file it would take
// (100 with it) and E_FAIL with error info for a load.
TEST_F(ForeignLoaders, MissingReaderLibrary) {
  const struct {
    const LoaderClass* loader;
    std::string file;
  } matches[] = {{&kOrbel, WriteBytes(dir_, "orbel.raw", {0x55, 0xAA, 0x55, 0xAA})},
                 {&kSulvane, WriteBytes(dir_, "sulvane.raw", {0x00, 0xAA, 0xAA, 0x55})},
                 {&kKavor, WriteBytes(dir_, "kavor.sig", {1})},
                 {&kBastor, WriteBytes(dir_, "bastor.raw", {0x00, 0x27, 0x76, 0x62})}};
  for (const auto& m : matches) {
    SCOPED_TRACE(::platform::ToUtf8(m.loader->progId));
    {
      ModuleFolderOverride override(readers_->path());
      EXPECT_EQ(100, Confidence(Make(*m.loader).Get(), PathBstr(m.file)));
    }
    ModuleFolderOverride override(noReaders_->path());
    ComPtr<IRecordingLoader> made = Make(*m.loader);
    ASSERT_TRUE(made);
    EXPECT_EQ(0, Confidence(made.Get(), PathBstr(m.file)));
    ComPtr<IRecording> recording;
    EXPECT_EQ(E_FAIL, made->LoadRecording(PathBstr(m.file), &recording));
    EXPECT_FALSE(recording);
    const TakenErrorInfo info = TakeErrorInfo();
    EXPECT_TRUE(info.present);
    EXPECT_NE(std::u16string::npos, info.description.find(m.loader->reader)) << ::platform::ToUtf8(info.description);
  }
}

// A bare name is looked for beside the loader library only: a reader in
// the current folder is not loaded.
TEST_F(ForeignLoaders, ReaderOnlyInTheCurrentFolderIsNotLoaded) {
  ModuleFolderOverride override(noReaders_->path());
  std::filesystem::copy_file(BinFolder() + "/" + kTestReader, dir_.File("libOrbZelRecording.so"));
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  ComPtr<IRecordingLoader> loader = Make(kOrbel);
  std::filesystem::current_path(previous);
  ASSERT_TRUE(loader);
  Bstr description;
  EXPECT_EQ(S_OK, loader->get_Description(&description));
  EXPECT_EQ(nullptr, description.m_str);
}

// How a load fails, with error info each: the reader's null, an object that
// is no legacy recording, a library without CreateIRecording, missing
// pointers.
TEST_F(ForeignLoaders, LoadFailures) {
  ModuleFolder bare(std::map<std::string, std::string>{{"libOrbZelRecording.so", kBareReader}});
  const std::string file = WriteBytes(dir_, "orbel.raw", {0x55, 0xAA, 0x55, 0xAA});
  {
    ModuleFolderOverride override(bare.path());
    ComPtr<IRecordingLoader> loader = Make(kOrbel);
    ComPtr<IRecording> recording;
    EXPECT_EQ(E_FAIL, loader->LoadRecording(PathBstr(file), &recording));
    EXPECT_NE(std::u16string::npos, TakeErrorInfo().description.find(u"CreateIRecording"));
  }
  ModuleFolderOverride override(readers_->path());
  ComPtr<IRecordingLoader> loader = Make(kOrbel);
  ReaderControls reader(u"OrbZelRecording.dll");
  ASSERT_TRUE(reader.setAnswer);
  const struct {
    int answer;
    HRESULT hr;
  } answers[] = {{1, E_FAIL}, {2, E_INVALIDARG}};
  for (const auto& a : answers) {
    SCOPED_TRACE(a.answer);
    reader.setAnswer(a.answer);
    IRecording* recording = reinterpret_cast<IRecording*>(1);
    EXPECT_EQ(a.hr, loader->LoadRecording(PathBstr(file), &recording));
    EXPECT_EQ(nullptr, recording);
    EXPECT_TRUE(TakeErrorInfo().present);
  }
  EXPECT_EQ(0, reader.liveObjects());
  reader.setAnswer(0);
  EXPECT_EQ(E_POINTER, loader->LoadRecording(PathBstr(file), nullptr));
  IRecording* recording = reinterpret_cast<IRecording*>(1);
  EXPECT_EQ(E_FAIL, loader->LoadRecordingFromInterface(nullptr, &recording));
  EXPECT_EQ(nullptr, recording);
  EXPECT_EQ(E_INVALIDARG, loader->LoadRecordingFromInterface(loader.Get(), nullptr));
  EXPECT_EQ(E_INVALIDARG, loader->LoadRecordingFromInterface(loader.Get(), &recording));
  EXPECT_EQ(nullptr, recording);
}

// The reader gets the path in UTF-8 (the ANSI code page here) with room for
// characters of three bytes, and null for a null path.
TEST_F(ForeignLoaders, ReaderGetsThePathInUtf8) {
  ModuleFolderOverride override(readers_->path());
  // 60 characters of three bytes each in the file name.
  std::string name;
  for (int i = 0; i < 20; ++i) name += "\xE6\xB5\x8B\xE9\x87\x8F\xE6\x96\x87";  // 测量文
  const std::string file = WriteBytes(dir_, name + ".sig", {1, 2, 3, 4});
  ComPtr<IRecordingLoader> loader = Make(kKavor);
  ReaderControls reader(u"KavorZelRecording.dll");
  ASSERT_TRUE(reader.setAnswer);
  EXPECT_EQ(100, Confidence(loader.Get(), PathBstr(file)));
  for (const auto& [path, seen] : {std::pair<std::string, std::string>{file, file}, {"<null>", "<null>"}}) {
    ComPtr<IRecording> recording;
    loader->LoadRecording(path == "<null>" ? Bstr() : PathBstr(path), &recording);
    EXPECT_EQ(seen, reader.LastPath());
  }
}

// A path that is a FIFO, a device or a folder is refused at once by every
// loader (never opened, never handed to a reader or the legacy library).
TEST_F(ForeignLoaders, LoadOfNoFileFailsAtOnce) {
  ModuleFolderOverride override(readers_->path());
  const std::string fifo = dir_.File("fifo.sig");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  for (const std::string& path : {fifo, std::string("/dev/zero"), dir_.path()}) {
    for (const LoaderClass* loader : kLoaders) {
      SCOPED_TRACE(::platform::ToUtf8(loader->progId) + " " + path);
      ComPtr<IRecordingLoader> made = Make(*loader);
      const std::string before = loader->reader ? ReaderControls(loader->reader).LastPath() : "";
      ComPtr<IRecording> recording;
      EXPECT_EQ(loader->reader ? E_FAIL : StorageError_NotStorageFile, made->LoadRecording(PathBstr(path), &recording));
      EXPECT_TRUE(TakeErrorInfo().present);
      if (loader->reader) {
        EXPECT_EQ(before, ReaderControls(loader->reader).LastPath());
      }
    }
  }
}

// ZRF files go to the legacy library: its failures and their error info
// come back unchanged; a missing legacy library gives E_POINTER.
TEST_F(ForeignLoaders, ZrfThroughTheLegacyLibrary) {
  ComPtr<IRecordingLoader> loader = Make(kZrf);
  ComPtr<LegacyRecording::IZrfLoader> legacy;
  ASSERT_EQ(S_OK, CoCreateInstance(LegacyRecording::CLSID_ZrfLoader, nullptr, CLSCTX_INPROC_SERVER,
                                   LegacyRecording::IID_IZrfLoader, reinterpret_cast<void**>(&legacy)));
  const std::string text = dir_.File("text.zrf");
  std::ofstream(text) << "not a recording, but longer than any header would be";
  for (const std::string& path : {text, dir_.File("missing.zrf")}) {
    SCOPED_TRACE(path);
    ComPtr<LegacyRecording::IRecording> direct;
    const HRESULT expected = legacy->OpenRecording(PathBstr(path), &direct);
    ASSERT_TRUE(FAILED(expected));
    const TakenErrorInfo expectedInfo = TakeErrorInfo();
    ComPtr<IRecording> recording;
    EXPECT_EQ(expected, loader->LoadRecording(PathBstr(path), &recording));
    EXPECT_FALSE(recording);
    const TakenErrorInfo info = TakeErrorInfo();
    EXPECT_TRUE(info.present);
    EXPECT_EQ(expectedInfo.description, info.description);
    EXPECT_EQ(expectedInfo.source, info.source);
  }
  {
    SzrfServers withoutLegacy;
    ASSERT_TRUE(withoutLegacy.ok()) << withoutLegacy.log();
    ComPtr<IRecording> recording;
    EXPECT_EQ(E_POINTER, Make(kZrf)->LoadRecording(PathBstr(text), &recording));
    EXPECT_TRUE(TakeErrorInfo().present);
  }
}

}  // namespace
