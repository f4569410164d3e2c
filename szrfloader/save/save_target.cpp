#include "szrfloader/save_target.h"

#include <cstdio>
#include <filesystem>

#include "platform/files.h"
#include "platform/utf.h"
#include "szrfloader/szrf_zss.h"

namespace sorv::szrf {

using ATL::Bstr;

namespace {

// Part files beyond the first carry ".F" and four digits.
constexpr int kMaxPartFiles = 9999;

std::u16string PartFileName(const std::u16string& path, int part) {
  if (part == 1) return path;
  char digits[8];
  std::snprintf(digits, sizeof digits, ".F%04d", part % 10000);
  return path + platform::ToUtf16(digits);
}

bool FileExists(const std::u16string& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

std::u16string TemporarySaveName(const std::u16string& target) { return target + u".saving"; }

bool SameFile(const std::u16string& a, const std::u16string& b) {
  std::error_code error;
  const std::filesystem::path pa(platform::ToUtf8(a)), pb(platform::ToUtf8(b));
  if (std::filesystem::exists(pa, error) && std::filesystem::exists(pb, error))
    return std::filesystem::equivalent(pa, pb, error);
  return std::filesystem::weakly_canonical(pa, error) == std::filesystem::weakly_canonical(pb, error);
}

HRESULT MoveContainer(IZSSFiles* files, const std::u16string& from, const std::u16string& to) {
  if (!FileExists(PartFileName(from, 2)) && !FileExists(PartFileName(to, 2))) {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return HRESULT_FROM_WIN32(GetLastError());
    return S_OK;
  }
  if (FileExists(to)) {
    KeepErrorInfo quiet;
    files->DeleteStorage(Bstr(to.c_str()));
  }
  for (int part = 1; part <= kMaxPartFiles; ++part) {
    const std::u16string source = PartFileName(from, part);
    if (!FileExists(source)) break;
    if (!MoveFileExW(source.c_str(), PartFileName(to, part).c_str(), MOVEFILE_REPLACE_EXISTING))
      return HRESULT_FROM_WIN32(GetLastError());
  }
  return S_OK;
}

}  // namespace sorv::szrf
