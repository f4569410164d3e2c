/*
 * Sets up a fuzzing process with a private folder for registry and diagnostics and a file path of
 * its own. Construct FuzzProcess before calling RegisterServer, because the constructor points the
 * registry at the folder that registration then uses. A setup step that fails here aborts the
 * process rather than let it run half prepared.
 */
#include "testing/fuzz_process.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/com.h"
#include "platform/registry.h"

namespace sorv::testing {

namespace {

std::string BinFolderOfThisProgram() {
  char path[4096];
  // readlink adds no terminator, so one byte is held back for it.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = 0;
  std::string folder(path);
  return folder.substr(0, folder.rfind('/'));
}

// What the process made, removed when it ends (the fuzzer exits through exit()).
std::vector<std::string>& MadeFiles() {
  static std::vector<std::string> made;
  return made;
}

void RemoveMadeFiles() {
  // Errors are dropped, since a listed path may never have been created.
  std::error_code ignored;
  for (const std::string& file : MadeFiles()) std::filesystem::remove_all(file, ignored);
}

}  // namespace

FuzzProcess::FuzzProcess(const std::string& name, const std::string& extension) {
  std::string pattern = "/tmp/" + name + "_XXXXXX";
  // mkdtemp replaces the X letters in place, so pattern then holds the real folder name.
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  folder_ = pattern;
  setenv("SORV_REGISTRY_DIR", folder_.c_str(), 1);
  setenv("SORV_DIAGNOSTICS_DIR", folder_.c_str(), 1);
  PlatformSetRegistryFolder(folder_.c_str());
  // The process id keeps parallel runs apart. The path is only chosen here; no file is created.
  path_ = "/dev/shm/" + name + "_" + std::to_string(getpid()) + extension;
  // The handler is registered once, by the first object. Calling MadeFiles before atexit matters:
  // the list is constructed first, so it is destroyed after the handler has run.
  if (MadeFiles().empty()) std::atexit(RemoveMadeFiles);
  MadeFiles().push_back(path_);
  MadeFiles().push_back(folder_);
}

void FuzzProcess::RegisterServer(const std::string& file) const {
  const std::string library = BinFolderOfThisProgram() + "/" + file;
  // The handle stays open, which keeps the server loaded. RTLD_NOW brings up unresolved symbols
  // here instead of in the middle of a run.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) std::abort();
  auto registerServer = reinterpret_cast<HRESULT (*)()>(dlsym(handle, "DllRegisterServer"));
  if (registerServer == nullptr || FAILED(registerServer())) std::abort();
}

}  // namespace sorv::testing
