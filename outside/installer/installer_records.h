// What the stand-ins for the Windows Installer share: where a product's
// record lives in the registry, how the installer cache and log are found,
// and the package format msiexec reads (docs/installer.md).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace sorv::installer {

// True for a product code: "{" + a GUID's 36 characters + "}".
bool IsProductCode(std::u16string_view code);

// The record's key below HKEY_LOCAL_MACHINE (per machine) or
// HKEY_CURRENT_USER (per user): Software\Sorvana\Installer\Products\{code},
// the code in upper case.
std::u16string ProductKey(std::u16string_view code);

// A product's record: the properties MsiGetProductInfoW answers.
struct ProductRecord {
  std::u16string productName;
  std::u16string localPackage;     // the cached copy of the package
  std::u16string installLocation;  // the folder the files went to
  std::u16string packageName;      // the package's file name
};

// Writes the record below root (HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER).
// Returns ERROR_SUCCESS or the registry's error.
LONG WriteProductRecord(HKEY root, std::u16string_view code, const ProductRecord& record);

// The value of property `name` of an installed product, the user's record
// first, then the machine's. ERROR_SUCCESS (a known property the record
// lacks reads as ""), ERROR_UNKNOWN_PRODUCT, ERROR_UNKNOWN_PROPERTY, or
// ERROR_INVALID_PARAMETER for a malformed code.
UINT ReadProductProperty(std::u16string_view code, std::u16string_view name, std::u16string* value);

// The installer's own folder, beside the registry's hives (the registry
// folder stands for the machine): <registry folder>/Installer. Holds the
// cached packages and msiexec.log.
std::string InstallerFolder();

// A stand-in package, as read from its file.
struct Package {
  enum class Action { kInstall, kFail, kSignal };
  std::u16string productCode;
  std::u16string productName;
  std::string folder;              // where the files go (absolute)
  std::vector<std::string> files;  // absolute paths of the files to copy
  std::vector<std::string> servers;  // file names among `files`, registered in order
  Action action = Action::kInstall;
  int failCode = 0;       // kFail: msiexec's exit code, 1..255
  unsigned signalMs = 0;  // kSignal: how long msiexec keeps running after the signal
};

// The largest package file read, and the most files one names.
constexpr size_t kMaxPackageBytes = 64 * 1024;
constexpr size_t kMaxPackageFiles = 1000;

// Reads the package text; relative paths are taken from packageFolder.
// Returns true, or false with a line-numbered reason in *problem.
bool ParsePackage(std::string_view text, const std::string& packageFolder, Package* package, std::string* problem);

}  // namespace sorv::installer
