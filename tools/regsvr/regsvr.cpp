// regsvr: registers an in-process server the way the platform's regsvr32 does,
// by loading it and calling its DllRegisterServer, DllUnregisterServer or
// DllInstall, in whatever registry SORV_REGISTRY_DIR names.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/com.h"
#include "platform/module.h"
#include "platform/utf.h"

namespace {

// Exit codes, the same as regsvr32's.
enum ExitCode {
  kSuccess = 0,
  kBadArguments = 1,
  kInitFailed = 2,
  kLoadFailed = 3,
  kEntryNotFound = 4,
  kCallFailed = 5,
};

constexpr char kUsage[] =
    "usage: regsvr [/u] [/s] [/i[:cmdline]] [/n] <server.so>\n"
    "\n"
    "Loads an in-process server (a path, absolute or relative to the current\n"
    "folder) and calls its registration entry point, in the registry that\n"
    "SORV_REGISTRY_DIR names.\n"
    "\n"
    "  (none)        call DllRegisterServer\n"
    "  /u            unregister: call DllUnregisterServer\n"
    "  /i[:cmdline]  call DllInstall(TRUE, cmdline), after DllRegisterServer;\n"
    "                with /u, DllInstall(FALSE, cmdline) before DllUnregisterServer\n"
    "                (/i:user registers for the current user only)\n"
    "  /n            with /i: do not call DllRegisterServer/DllUnregisterServer\n"
    "  /s            silent: print no result line (failures still go to stderr)\n"
    "  /?, --help    show this text\n"
    "Switches may also start with '-'.\n"
    "\n"
    "Exit codes:\n"
    "  0  success\n"
    "  1  bad arguments\n"
    "  2  COM could not be initialised\n"
    "  3  the server could not be loaded\n"
    "  4  an entry point was not found in it\n"
    "  5  an entry point returned a failure\n";

struct Options {
  bool unregister = false;
  bool silent = false;
  bool install = false;
  bool noRegister = false;
  std::u16string installCommandLine;
  std::string path;
};

bool EqualsAscii(std::string_view text, std::string_view ascii) {
  return platform::EqualsIgnoreCase(platform::ToUtf16(text), platform::ToUtf16(ascii));
}

// Parses the arguments; returns -1 when they are good, else the exit code.
int Parse(int argc, char** argv, Options* options) {
  bool onlyPaths = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!onlyPaths && (arg.size() >= 2 && (arg[0] == '/' || arg[0] == '-'))) {
      std::string_view name = arg.substr(1);
      if (EqualsAscii(arg, "--help") || EqualsAscii(name, "?") || EqualsAscii(name, "h")) {
        std::fputs(kUsage, stdout);
        return kSuccess;
      }
      if (arg == "--") {
        onlyPaths = true;
        continue;
      }
      if (EqualsAscii(name, "u")) {
        options->unregister = true;
        continue;
      }
      if (EqualsAscii(name, "s")) {
        options->silent = true;
        continue;
      }
      if (EqualsAscii(name, "n")) {
        options->noRegister = true;
        continue;
      }
      if (EqualsAscii(name, "i") || (name.size() >= 2 && EqualsAscii(name.substr(0, 2), "i:"))) {
        options->install = true;
        options->installCommandLine = name.size() > 2 ? platform::ToUtf16(name.substr(2)) : u"";
        continue;
      }
      if (arg[0] == '-') {
        std::fprintf(stderr, "regsvr: unknown switch %s\n", argv[i]);
        return kBadArguments;
      }
      // Any other "/..." is an absolute path.
    }
    if (!options->path.empty()) {
      std::fputs("regsvr: give exactly one server\n", stderr);
      return kBadArguments;
    }
    options->path = std::string(arg);
  }
  if (options->path.empty()) {
    std::fputs(kUsage, stderr);
    return kBadArguments;
  }
  if (options->noRegister && !options->install) {
    std::fputs("regsvr: /n needs /i\n", stderr);
    return kBadArguments;
  }
  return -1;
}

// An entry point's name and function.
template <class Fn>
struct Entry {
  const char* name;
  Fn fn;
};

int Run(const Options& options) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(options.path, ec).lexically_normal();
  if (ec) {
    std::fprintf(stderr, "regsvr: bad path %s\n", options.path.c_str());
    return kBadArguments;
  }
  const std::string path = absolute.string();

  HMODULE module = LoadLibraryW(platform::ToUtf16(path).c_str());
  if (module == nullptr) {
    std::fprintf(stderr, "regsvr: cannot load %s (error %u)\n", path.c_str(), static_cast<unsigned>(GetLastError()));
    return kLoadFailed;
  }

  // Every entry point needed is looked up before any is called, so a missing
  // one leaves nothing half done.
  const bool callRegister = !options.install || !options.noRegister;
  Entry<LPFNREGISTERSERVER> registerEntry{options.unregister ? "DllUnregisterServer" : "DllRegisterServer", nullptr};
  Entry<LPFNINSTALL> installEntry{"DllInstall", nullptr};
  int code = kSuccess;
  auto lookUp = [&](const char* name) -> FARPROC {
    FARPROC proc = GetProcAddress(module, name);
    if (proc == nullptr) {
      std::fprintf(stderr, "regsvr: %s not found in %s\n", name, path.c_str());
      code = kEntryNotFound;
    }
    return proc;
  };
  if (callRegister) registerEntry.fn = reinterpret_cast<LPFNREGISTERSERVER>(lookUp(registerEntry.name));
  if (code == kSuccess && options.install) installEntry.fn = reinterpret_cast<LPFNINSTALL>(lookUp("DllInstall"));

  auto report = [&](const char* name, HRESULT hr) {
    if (FAILED(hr)) {
      std::fprintf(stderr, "regsvr: %s in %s failed: 0x%08X\n", name, path.c_str(), static_cast<unsigned>(hr));
      code = kCallFailed;
      return false;
    }
    return true;
  };
  if (code == kSuccess) {
    const BOOL install = options.unregister ? FALSE : TRUE;
    const LPCWSTR commandLine = options.installCommandLine.c_str();
    if (!options.unregister) {
      if (!callRegister || report(registerEntry.name, registerEntry.fn()))
        if (options.install) report("DllInstall", installEntry.fn(install, commandLine));
    } else {
      if (!options.install || report("DllInstall", installEntry.fn(install, commandLine)))
        if (callRegister) report(registerEntry.name, registerEntry.fn());
    }
  }
  if (code == kSuccess && !options.silent) {
    const char* what = options.install ? (options.unregister ? "DllInstall(FALSE)" : "DllInstall(TRUE)")
                                       : registerEntry.name;
    std::printf("%s in %s succeeded.\n", what, path.c_str());
  }
  FreeLibrary(module);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int parsed = Parse(argc, argv, &options);
  if (parsed >= 0) return parsed;
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    std::fputs("regsvr: CoInitializeEx failed\n", stderr);
    return kInitFailed;
  }
  int code = Run(options);
  CoUninitialize();
  return code;
}
