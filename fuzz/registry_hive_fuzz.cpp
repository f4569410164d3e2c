// Takes the input as a machine hive file and walks it through the registry
// API: every key, every value, then one write.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/registry.h"

namespace {

std::string Folder() {
  static std::string folder = [] {
    char pattern[] = "/tmp/registry-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) std::abort();
    PlatformSetRegistryFolder(made);
    return std::string(made);
  }();
  return folder;
}

void Walk(HKEY key, int depth) {
  if (depth > 16) return;
  for (DWORD i = 0; i < 256; ++i) {
    char16_t name[256];
    BYTE data[512];
    DWORD nameLength = 256, type = 0, dataSize = sizeof(data);
    if (RegEnumValueW(key, i, name, &nameLength, nullptr, &type, data, &dataSize) != ERROR_SUCCESS) break;
  }
  for (DWORD i = 0; i < 256; ++i) {
    char16_t name[256];
    DWORD nameLength = 256;
    if (RegEnumKeyExW(key, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    HKEY child = nullptr;
    if (RegOpenKeyExW(key, name, 0, KEY_READ, &child) != ERROR_SUCCESS) continue;
    Walk(child, depth + 1);
    RegCloseKey(child);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string folder = Folder();
  const std::string staged = folder + "/staged.reg";
  FILE* f = std::fopen(staged.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  // A new file each time, so the registry's cache sees a change.
  if (std::rename(staged.c_str(), (folder + "/HKLM.reg").c_str()) != 0) return 0;
  Walk(HKEY_LOCAL_MACHINE, 0);
  Walk(HKEY_CLASSES_ROOT, 0);
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Fuzz", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) ==
      ERROR_SUCCESS) {
    DWORD value = 1;
    RegSetValueExW(key, u"Seen", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    RegCloseKey(key);
  }
  return 0;
}
