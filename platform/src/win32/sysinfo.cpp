// The reported system version and the version check, the system folder and
// the word size of the system (platform/sysinfo.h).
#include "platform/sysinfo.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/process.h"
#include "platform/utf.h"
#include "win32/module_internal.h"

namespace {

// Answers questions about the system from environment settings, falling back on built-in values
// when a setting is absent. Nothing is cached: GetVersionExW and VerifyVersionInfoW each ask
// ReportedVersion afresh, so they agree as long as the environment stays the same.
// VerSetConditionMask packs a three-bit condition per field and VerifyVersionInfoW unpacks it
// through ConditionOf, so both must keep the same layout. IsHiddenExport and IsWow64Process both
// rest on Is32BitSystem.
struct Version {
  DWORD major = 10;
  DWORD minor = 0;
  DWORD build = 19045;
  WORD servicePackMajor = 0;
  WORD servicePackMinor = 0;
};

// "major.minor[.build][ SPn[.m]]"; false for any other text.
bool ParseVersion(const std::string& text, Version* version) {
  unsigned major = 0, minor = 0, build = 0, spMajor = 0, spMinor = 0;
  int used = 0;
  const char* p = text.c_str();
  // %n stores the characters consumed and is not counted in the result, so 2 means both numbers
  // were read. For "6.1.7601 SP1" the scans consume 3, 5 and 4 characters.
  if (std::sscanf(p, "%u.%u%n", &major, &minor, &used) != 2) return false;
  p += used;
  Version parsed;
  // Without this, "6.1" would be reported with the default build 19045 instead of 0.
  parsed.build = 0;
  if (*p == '.') {
    if (std::sscanf(p, ".%u%n", &build, &used) != 1) return false;
    p += used;
    parsed.build = build;
  }
  if (*p == ' ') {
    if (std::sscanf(p, " SP%u%n", &spMajor, &used) != 1) return false;
    p += used;
    if (*p == '.') {
      if (std::sscanf(p, ".%u%n", &spMinor, &used) != 1) return false;
      p += used;
    }
  }
  // Rejects trailing text, and service pack numbers the WORD casts would cut off. *version is
  // written only after this, so a failed parse leaves the caller's values alone.
  if (*p != '\0' || spMajor > 0xFFFF || spMinor > 0xFFFF) return false;
  parsed.major = major;
  parsed.minor = minor;
  parsed.servicePackMajor = static_cast<WORD>(spMajor);
  parsed.servicePackMinor = static_cast<WORD>(spMinor);
  *version = parsed;
  return true;
}

Version ReportedVersion() {
  Version version;
  std::string text;
  // The result can be ignored: text that does not parse leaves the defaults in place.
  if (platform::detail::GetEnvironmentUtf8("SORV_WINDOWS_VERSION", &text)) ParseVersion(text, &version);
  return version;
}

bool Is32BitSystem() {
  std::string bits;
  // Once the setting is found, any value but "32" means 64-bit; the build's own pointer size
  // counts only without it.
  if (platform::detail::GetEnvironmentUtf8("SORV_WINDOWS_BITS", &bits)) return bits == "32";
  return sizeof(void*) == 4;
}

// The condition recorded for one VER_* bit: three bits per field.
BYTE ConditionOf(DWORDLONG mask, DWORD typeBit) {
  // typeBit must be exactly one bit, as __builtin_ctz is undefined for 0. VER_BUILDNUMBER is 4, so
  // its condition sits at bits 6 to 8.
  return static_cast<BYTE>((mask >> (3 * __builtin_ctz(typeBit))) & 7);
}

// Whether `order` (-1, 0, 1: actual below, at, above what is asked)
// satisfies the condition.
bool CompareOrder(int order, BYTE condition) {
  switch (condition) {
    case VER_EQUAL:
      return order == 0;
    case VER_GREATER:
      return order > 0;
    case VER_GREATER_EQUAL:
      return order >= 0;
    case VER_LESS:
      return order < 0;
    case VER_LESS_EQUAL:
      return order <= 0;
    // No condition (0), VER_AND and VER_OR are not orderings and never hold here.
    default:
      return false;
  }
}

bool Compare(uint64_t actual, uint64_t wanted, BYTE condition) {
  return CompareOrder(actual < wanted ? -1 : (actual > wanted ? 1 : 0), condition);
}

}  // namespace

namespace platform::detail {

bool IsHiddenExport(const char* name) {
  return Is32BitSystem() && name != nullptr && std::strcmp(name, "IsWow64Process") == 0;
}

}  // namespace platform::detail

BOOL GetVersionExW(LPOSVERSIONINFOW lpVersionInformation) {
  // The caller's size field tells which of the two structures was passed, so it must be set before
  // the call.
  if (!lpVersionInformation || (lpVersionInformation->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW) &&
                                lpVersionInformation->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const Version version = ReportedVersion();
  lpVersionInformation->dwMajorVersion = version.major;
  lpVersionInformation->dwMinorVersion = version.minor;
  lpVersionInformation->dwBuildNumber = version.build;
  lpVersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
  // Zeroing the whole field also supplies the terminator for the text copied below without one.
  std::memset(lpVersionInformation->szCSDVersion, 0, sizeof lpVersionInformation->szCSDVersion);
  if (version.servicePackMajor > 0) {
    std::u16string text = platform::ToUtf16("Service Pack " + std::to_string(version.servicePackMajor));
    std::memcpy(lpVersionInformation->szCSDVersion, text.data(), text.size() * sizeof(char16_t));
  }
  if (lpVersionInformation->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXW)) {
    // The larger structure starts with the same fields, and the size check above is what allows
    // writing past them.
    auto* extended = reinterpret_cast<LPOSVERSIONINFOEXW>(lpVersionInformation);
    extended->wServicePackMajor = version.servicePackMajor;
    extended->wServicePackMinor = version.servicePackMinor;
    extended->wSuiteMask = 0;
    extended->wProductType = VER_NT_WORKSTATION;
    extended->wReserved = 0;
  }
  return TRUE;
}

DWORDLONG VerSetConditionMask(DWORDLONG ConditionMask, DWORD TypeMask, BYTE Condition) {
  if (Condition < VER_EQUAL || Condition > VER_OR) return ConditionMask;
  // Each pass clears the lowest set bit. The field's old condition is masked out first, so a
  // repeated call replaces it. From mask 0, TypeMask 3 with condition 3 gives 3 | 3 << 3 = 27.
  for (DWORD bits = TypeMask & 0xFFu; bits != 0; bits &= bits - 1) {
    const int shift = 3 * __builtin_ctz(bits);
    ConditionMask = (ConditionMask & ~(DWORDLONG{7} << shift)) | (DWORDLONG{Condition} << shift);
  }
  return ConditionMask;
}

BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW lpVersionInformation, DWORD dwTypeMask, DWORDLONG dwlConditionMask) {
  if (!lpVersionInformation) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD known = VER_MINORVERSION | VER_MAJORVERSION | VER_BUILDNUMBER | VER_PLATFORMID | VER_SERVICEPACKMINOR |
                      VER_SERVICEPACKMAJOR | VER_SUITENAME | VER_PRODUCT_TYPE;
  if ((dwTypeMask & known) == 0 || (dwTypeMask & ~known) != 0) {
    SetLastError(ERROR_BAD_ARGUMENTS);
    return FALSE;
  }
  for (DWORD bits = dwTypeMask; bits != 0; bits &= bits - 1) {
    // bits & (~bits + 1) isolates the lowest set bit, 6 giving 2. Every field named needs a
    // condition.
    if (ConditionOf(dwlConditionMask, bits & (~bits + 1)) == 0) {
      SetLastError(ERROR_BAD_ARGUMENTS);
      return FALSE;
    }
  }
  const Version version = ReportedVersion();
  const LPOSVERSIONINFOEXW wanted = lpVersionInformation;
  bool holds = true;

  // The version fields as one number, most significant first; the
  // condition is that of the most significant field named.
  const struct {
    DWORD bit;
    uint64_t actual;
    uint64_t wanted;
  } parts[] = {
      {VER_MAJORVERSION, version.major, wanted->dwMajorVersion},
      {VER_MINORVERSION, version.minor, wanted->dwMinorVersion},
      {VER_SERVICEPACKMAJOR, version.servicePackMajor, wanted->wServicePackMajor},
      {VER_SERVICEPACKMINOR, version.servicePackMinor, wanted->wServicePackMinor},
  };
  int order = 0;  // of the reported version against the one asked for
  BYTE condition = 0;
  // The first differing field settles the order. Reported 10.0 against 6.1 gives 1 from the major
  // version, and the lower minor version no longer matters.
  for (const auto& part : parts) {
    if ((dwTypeMask & part.bit) == 0) continue;
    if (condition == 0) condition = ConditionOf(dwlConditionMask, part.bit);
    if (order == 0 && part.actual != part.wanted) order = part.actual < part.wanted ? -1 : 1;
  }
  // A condition of 0 can only mean that none of the four fields was named, since missing
  // conditions were refused above.
  if (condition != 0) holds = CompareOrder(order, condition);

  if (dwTypeMask & VER_BUILDNUMBER)
    holds = holds && Compare(version.build, wanted->dwBuildNumber, ConditionOf(dwlConditionMask, VER_BUILDNUMBER));
  if (dwTypeMask & VER_PLATFORMID)
    holds = holds &&
            Compare(VER_PLATFORM_WIN32_NT, wanted->dwPlatformId, ConditionOf(dwlConditionMask, VER_PLATFORMID));
  if (dwTypeMask & VER_PRODUCT_TYPE)
    holds = holds &&
            Compare(VER_NT_WORKSTATION, wanted->wProductType, ConditionOf(dwlConditionMask, VER_PRODUCT_TYPE));
  if (dwTypeMask & VER_SUITENAME) {
    // No suites are reported, in line with GetVersionExW, so either condition holds only when no
    // suite is asked for.
    const WORD present = 0;
    const BYTE suiteCondition = ConditionOf(dwlConditionMask, VER_SUITENAME);
    if (suiteCondition == VER_AND) {
      holds = holds && (present & wanted->wSuiteMask) == wanted->wSuiteMask;
    } else if (suiteCondition == VER_OR) {
      holds = holds && (wanted->wSuiteMask == 0 || (present & wanted->wSuiteMask) != 0);
    } else {
      SetLastError(ERROR_BAD_ARGUMENTS);
      return FALSE;
    }
  }
  if (!holds) {
    SetLastError(ERROR_OLD_WIN_VERSION);
    return FALSE;
  }
  return TRUE;
}

UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize) {
  std::string folder;
  if (!platform::detail::GetEnvironmentUtf8("SORV_SYSTEM_DIR", &folder) || folder.empty()) {
    // Falls back on the folder of the module that contains this function.
    folder = platform::detail::ModulePathFromAddress(reinterpret_cast<const void*>(&GetSystemDirectoryW));
    size_t slash = folder.rfind('/');
    if (slash == std::string::npos) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return 0;
    }
    // Keeps the slash when the module lies directly in the root, where cutting at 0 would leave an
    // empty path.
    folder.resize(slash == 0 ? 1 : slash);
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::u16string text = platform::ToUtf16(folder);
  // Too small a buffer yields the size needed with the terminator, success the length without it.
  // Nine units need uSize 10: passing 9 returns 10, passing 10 returns 9.
  if (!lpBuffer || text.size() >= uSize) return static_cast<UINT>(text.size() + 1);
  std::memcpy(lpBuffer, text.data(), text.size() * sizeof(char16_t));
  lpBuffer[text.size()] = 0;
  return static_cast<UINT>(text.size());
}

BOOL IsWow64Process(HANDLE hProcess, PBOOL Wow64Process) {
  if (!Wow64Process) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The handle is only checked for naming a process; the answer does not depend on which one.
  if (hProcess != GetCurrentProcess() && GetProcessId(hProcess) == 0) return FALSE;  // last error set
  *Wow64Process = Is32BitSystem() ? FALSE : TRUE;
  return TRUE;
}
