// Module loading: which file a name loads, handles and their references,
// exports, and module file names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/com.h"
#include "platform/module.h"
#include "platform/utf.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "testserver/test_server.h"

namespace {

namespace fs = std::filesystem;

using sorv::testing::BinFolder;

std::u16string U16(const std::string& text) { return platform::ToUtf16(text); }

// The file name of a module, or "" when GetModuleFileNameW fails.
std::string FileOf(HMODULE module) {
  char16_t buffer[4096];
  DWORD n = GetModuleFileNameW(module, buffer, 4096);
  // A result equal to the buffer size means the name was cut short, so it counts as a failure
  // rather than giving a partial path.
  return n == 0 || n >= 4096 ? std::string() : platform::ToUtf8(std::u16string(buffer, n));
}

using SiblingNameFn = const char* (*)();

// A folder holding copies of the test server and the sibling library, away
// from the bin folder (which holds them too).
class CopiedModules : public ::testing::Test {
 protected:
  void SetUp() override {
    // The copies keep their file names, so a test can tell them from the originals in the bin
    // folder by the full path alone.
    for (const char* file : {kTestServerFile, kTestSiblingFile})
      fs::copy_file(BinFolder() + "/" + file, dir_.File(file));
  }
  std::string Copy(const char* file) const { return dir_.File(file); }
  sorv::testing::TempDir dir_;
};

TEST(Module, LoadsAnAbsolutePath) {
  const std::string path = BinFolder() + "/" + kTestSiblingFile;
  HMODULE module = LoadLibraryW(U16(path).c_str());
  ASSERT_NE(nullptr, module) << GetLastError();
  auto name = reinterpret_cast<SiblingNameFn>(GetProcAddress(module, "PlatformTestSiblingName"));
  ASSERT_NE(nullptr, name);
  EXPECT_STREQ("platform_testsibling", name());
  // The path reported for the handle must be the one that was loaded, which the later tests rely
  // on to tell equally named files apart.
  EXPECT_EQ(path, FileOf(module));
  EXPECT_TRUE(FreeLibrary(module));
}

TEST(Module, BareNamesLoadBesideTheCallingModule) {
  // The caller here is the test program, so its folder is the bin folder.
  const std::string expected = BinFolder() + "/" + kTestSiblingFile;
  // All the spellings must reach the same file: the extension in either case, left out or reduced
  // to a dot, and the native name with or without its lib prefix.
  for (const char16_t* name : {u"platform_testsibling.dll", u"platform_testsibling.DLL", u"platform_testsibling",
                               u"platform_testsibling.", u"libplatform_testsibling.so", u"platform_testsibling.so"}) {
    HMODULE module = LoadLibraryW(name);
    ASSERT_NE(nullptr, module) << platform::ToUtf8(name) << " error " << GetLastError();
    EXPECT_EQ(expected, FileOf(module)) << platform::ToUtf8(name);
    // The reference has to be given back each time, since GetModuleHandleExCountsReferences starts
    // by asserting that the sibling is not loaded in this process.
    FreeLibrary(module);
  }
  // These two flags must be accepted with a bare name and still give a usable handle that is freed
  // in the usual way.
  HMODULE module = LoadLibraryExW(u"platform_testsibling.dll", nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(nullptr, module);
  FreeLibrary(module);
  module = LoadLibraryExW(u"platform_testsibling.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(nullptr, module);
  FreeLibrary(module);
}

// What IServerModule::LoadFromServer(name) gives: the loaded module's path,
// or the failure (with *hr set).
std::string LoadFromServer(IServerModule* server, const char16_t* name, HRESULT* hr) {
  BSTR bstrName = SysAllocString(name);
  BSTR path = nullptr;
  *hr = server->LoadFromServer(bstrName, &path);
  SysFreeString(bstrName);
  // A path still null after the call becomes "<null>", which no real path equals, so callers can
  // compare text for both outcomes. The returned string belongs to this function and is freed
  // below; freeing a null BSTR does nothing.
  std::string text = path == nullptr ? std::string("<null>") : platform::ToUtf8(path);
  SysFreeString(path);
  return text;
}

TEST_F(CopiedModules, BareNameInAServerLoadsBesideThatServer) {
  // The server is loaded by full path so that the code making the later bare-name calls runs from
  // the copied folder. The test reaches that code as a COM client would, through the exported
  // class factory.
  HMODULE server = LoadLibraryW(U16(Copy(kTestServerFile)).c_str());
  ASSERT_NE(nullptr, server) << GetLastError();
  auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(server, "DllGetClassObject"));
  ASSERT_NE(nullptr, getClassObject);
  IClassFactory* factory = nullptr;
  ASSERT_EQ(S_OK, getClassObject(CLSID_Calculator, IID_IClassFactory, reinterpret_cast<void**>(&factory)));
  IServerModule* module = nullptr;
  ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IServerModule, reinterpret_cast<void**>(&module)));

  BSTR path = nullptr;
  ASSERT_EQ(S_OK, module->GetModulePath(&path));
  // Confirms that the running server is the copy, without which the sibling check below would
  // prove nothing about the caller's folder.
  EXPECT_EQ(Copy(kTestServerFile), platform::ToUtf8(path));
  SysFreeString(path);

  // The server's folder, not the program's: the bin folder has its own copy.
  HRESULT hr = E_FAIL;
  EXPECT_EQ(Copy(kTestSiblingFile), LoadFromServer(module, u"platform_testsibling.dll", &hr));
  EXPECT_EQ(S_OK, hr);
  // libplatform.so is loaded and sits beside the program, but not beside the
  // server: a bare name never finds it elsewhere.
  EXPECT_EQ("<null>", LoadFromServer(module, u"platform.dll", &hr));
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), hr);

  // Both objects are released before the library is freed, because their code lives in it and a
  // Release after unloading would jump into unmapped memory.
  module->Release();
  factory->Release();
  FreeLibrary(server);
}

TEST_F(CopiedModules, FolderOverrideReplacesTheCallersFolder) {
  PlatformSetModuleFolderOverride(dir_.path().c_str());
  HMODULE module = LoadLibraryW(u"platform_testsibling.dll");
  // The override is cleared before the ASSERT, so a failed load cannot leave it in force for the
  // tests that follow.
  PlatformSetModuleFolderOverride(nullptr);
  ASSERT_NE(nullptr, module);
  EXPECT_EQ(Copy(kTestSiblingFile), FileOf(module));
  FreeLibrary(module);

  // The same name now gives the bin folder's file, which shows that clearing the override restores
  // the caller's folder.
  module = LoadLibraryW(u"platform_testsibling.dll");
  ASSERT_NE(nullptr, module);
  EXPECT_EQ(BinFolder() + "/" + kTestSiblingFile, FileOf(module));
  FreeLibrary(module);
}

// Runs in the bin folder, where relative names would find real files.
class InBinFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The current folder belongs to the whole process, so it is saved before the change and
    // TearDown puts it back for later tests.
    previous_ = fs::current_path();
    fs::current_path(BinFolder());
    fs::create_directories(dir_.File("sub"));
  }
  void TearDown() override { fs::current_path(previous_); }
  fs::path previous_;
  sorv::testing::TempDir dir_;
};

TEST_F(InBinFolder, NamesWithARelativeFolderAreRefused) {
  // With the bin folder's own name, the "../" entry below leads back to a file that really exists,
  // so its refusal comes from the relative form and not from a missing file.
  const std::string binName = fs::path(BinFolder()).filename().string();
  // Besides relative folders in both slash styles, the list has a drive letter without a root, and
  // names that leave no file name to look for. All of them give the same error as a missing
  // module.
  const std::u16string names[] = {u"./libplatform_testsibling.so", u".\\platform_testsibling.dll",
                                  u"../" + U16(binName) + u"/libplatform_testsibling.so",
                                  u"sub/platform_testsibling.dll", u"C:platform_testsibling.dll", u".", u"..",
                                  u".dll", u""};
  for (const std::u16string& name : names) {
    SetLastError(0);
    EXPECT_EQ(nullptr, LoadLibraryW(name.c_str())) << platform::ToUtf8(name);
    EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError()) << platform::ToUtf8(name);
  }
}

TEST(Module, MissingOrUnloadableFilesFail) {
  sorv::testing::TempDir dir;
  struct Case {
    std::u16string name;
    DWORD error;
  };
  {
    // The inner scope closes the stream, so the text is on disk before the load is tried.
    std::ofstream junk(dir.File("libjunk.so"));
    junk << "not a shared library";
  }
  // A missing file and a folder give the same error. Only a file that exists but cannot be loaded
  // as a library is reported as badly formatted.
  const Case cases[] = {
      {U16(dir.File("libnothere.so")), ERROR_MOD_NOT_FOUND},
      {u"nothere.dll", ERROR_MOD_NOT_FOUND},
      {U16(dir.path()), ERROR_MOD_NOT_FOUND},  // a folder
      {U16(dir.File("libjunk.so")), ERROR_BAD_FORMAT},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(nullptr, LoadLibraryW(c.name.c_str())) << platform::ToUtf8(c.name);
    EXPECT_EQ(c.error, GetLastError()) << platform::ToUtf8(c.name);
  }
  EXPECT_EQ(nullptr, LoadLibraryW(nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  // This bare name loads in other tests, so the failure here is due to the flag value alone.
  EXPECT_EQ(nullptr, LoadLibraryExW(u"platform_testsibling.dll", nullptr, 0x100));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST(Module, GetProcAddressSeesOnlyTheModulesOwnExports) {
  HMODULE server = LoadLibraryW(u"platform_testserver.dll");
  ASSERT_NE(nullptr, server);
  for (const char* name : {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer",
                           "DllInstall", "PlatformGetTypeLibData"})
    EXPECT_NE(nullptr, GetProcAddress(server, name)) << name;
  // The server links the platform library, whose exports are not the server's.
  SetLastError(0);
  // A lookup that also searched the libraries the server depends on would find this function, so
  // the result has to be limited to the server's own exports.
  EXPECT_EQ(nullptr, GetProcAddress(server, "CoTaskMemAlloc"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());
  EXPECT_EQ(nullptr, GetProcAddress(server, "NoSuchExport"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());
  // An ordinal arrives as a small number in place of a name pointer, so it must be recognised
  // before anything reads it as text.
  EXPECT_EQ(nullptr, GetProcAddress(server, reinterpret_cast<LPCSTR>(1)));  // an ordinal
  EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());
  FreeLibrary(server);

  // The address of a local variable is a valid pointer but no module handle. The calls must reject
  // it with an error instead of treating it as a loaded library.
  int notAModule = 0;
  HMODULE bogus = reinterpret_cast<HMODULE>(&notAModule);
  EXPECT_EQ(nullptr, GetProcAddress(bogus, "DllGetClassObject"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  EXPECT_FALSE(FreeLibrary(bogus));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  EXPECT_FALSE(FreeLibrary(nullptr));
}

TEST(Module, HandlesOfLoadedModules) {
  HMODULE program = GetModuleHandleW(nullptr);
  ASSERT_NE(nullptr, program);
  // A null module name means the program itself, whose path the kernel gives through this link.
  EXPECT_EQ(fs::read_symlink("/proc/self/exe").string(), FileOf(program));
  EXPECT_EQ(program, PlatformGetCurrentModule());

  HMODULE platformLibrary = nullptr;
  // With the from-address flag the name parameter carries an address inside the module instead of
  // text. The unchanged-refcount flag means no reference is taken, so nothing is freed afterwards.
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(&CoTaskMemAlloc), &platformLibrary));
  EXPECT_EQ(BinFolder() + "/libplatform.so", FileOf(platformLibrary));
  // Address, bare name and full path must all lead to one handle, since callers compare handles to
  // tell modules apart.
  EXPECT_EQ(platformLibrary, GetModuleHandleW(u"platform.dll"));
  EXPECT_EQ(platformLibrary, GetModuleHandleW(U16(BinFolder() + "/libplatform.so").c_str()));

  // Starts as a valid handle so that the check below shows the failed call resetting it to null.
  HMODULE out = program;
  int notInAModule = 0;
  EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&notInAModule),
                                  &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());
  // Pinning a module and leaving its count unchanged contradict each other, so the combination is
  // refused.
  EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                  nullptr, &out));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_FALSE(GetModuleHandleExW(0x100, nullptr, &out));
}

TEST(Module, GetModuleHandleExCountsReferences) {
  const char16_t* name = u"platform_testsibling.dll";
  // The counting below holds only if this test takes the first reference.
  ASSERT_EQ(nullptr, GetModuleHandleW(name)) << "loaded by an earlier step";
  HMODULE module = LoadLibraryW(name);
  ASSERT_NE(nullptr, module);
  EXPECT_EQ(module, GetModuleHandleW(name));
  auto function = reinterpret_cast<LPCWSTR>(GetProcAddress(module, "PlatformTestSiblingName"));

  HMODULE same = nullptr;
  // Adds no reference. If it did, the module would still be loaded after the third FreeLibrary and
  // the last lookup would succeed.
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 function, &same));
  EXPECT_EQ(module, same);
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, function, &same));  // +1
  ASSERT_TRUE(GetModuleHandleExW(0, name, &same));                                          // +1
  EXPECT_EQ(module, same);

  // The load and the two counted lookups make 3 references. Two calls leave 1, so the handle is
  // still found; the third brings it to 0 and the name is no longer known.
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(module, GetModuleHandleW(name));  // one reference left
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(nullptr, GetModuleHandleW(name));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());
}

TEST(Module, GetModuleFileNameTruncatesLikeThePlatform) {
  const std::u16string full = U16(fs::read_symlink("/proc/self/exe").string());
  const DWORD length = static_cast<DWORD>(full.size());
  struct Case {
    DWORD size;
    DWORD result;
    DWORD error;  // expected GetLastError, or 0 when not set
  };
  // A buffer of exactly the name's length is already too small, because the terminator needs a
  // unit. The result is then the buffer size, not the size needed, so a caller cannot learn the
  // required length from it.
  const Case cases[] = {
      {length + 8, length, 0},
      {length + 1, length, 0},
      {length, length, ERROR_INSUFFICIENT_BUFFER},
      {2, 2, ERROR_INSUFFICIENT_BUFFER},
      {1, 1, ERROR_INSUFFICIENT_BUFFER},
  };
  for (const Case& c : cases) {
    // The four extra units must keep their marks, which shows that nothing is written beyond the
    // size passed in.
    std::u16string buffer(c.size + 4, u'#');
    SetLastError(0);
    DWORD result = GetModuleFileNameW(nullptr, buffer.data(), c.size);
    EXPECT_EQ(c.result, result) << "size " << c.size;
    EXPECT_EQ(c.error, GetLastError()) << "size " << c.size;
    // A cut name is still terminated, so one unit less than the size is copied: size 2 gives one
    // character and a NUL, size 1 only the NUL. With room to spare the whole name is copied.
    const size_t copied = c.size > length ? length : c.size - 1;
    EXPECT_EQ(full.substr(0, copied), buffer.substr(0, copied)) << "size " << c.size;
    EXPECT_EQ(u'\0', buffer[copied]) << "size " << c.size;
    EXPECT_EQ(u"####", buffer.substr(c.size)) << "wrote past the buffer, size " << c.size;
  }
  SetLastError(0);
  // With no room even for a terminator the result is 0, the same as for other failures, and the
  // last error tells the reason.
  EXPECT_EQ(0u, GetModuleFileNameW(nullptr, nullptr, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());

  int notAModule = 0;
  char16_t buffer[16];
  // An unknown handle is reported here as a module not found, whereas GetProcAddress and
  // FreeLibrary report an invalid handle.
  EXPECT_EQ(0u, GetModuleFileNameW(reinterpret_cast<HMODULE>(&notAModule), buffer, 16));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());
}

}  // namespace
