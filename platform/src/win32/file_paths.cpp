// Path helpers (platform/paths.h) and the common controls' initialisation
// (platform/commctrl.h, which has nothing to do here).
#include "platform/paths.h"

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "platform/commctrl.h"
#include "platform/files.h"
#include "win32/file_internal.h"

namespace {

bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

size_t Length(LPCWSTR text) { return std::char_traits<char16_t>::length(text); }

// The separator a path uses: its last one, '/' when it has none.
char16_t SeparatorOf(std::u16string_view path) {
  size_t at = path.find_last_of(u"/\\");
  return at == std::u16string_view::npos ? u'/' : path[at];
}

}  // namespace

// Appends in place, so pszPath must have room for MAX_PATH characters. Leading separators of
// pszMore are dropped, so it is added below the path even when it looks absolute: "a\b" and "\c"
// give "a\b\c".
BOOL PathAppendW(LPWSTR pszPath, LPCWSTR pszMore) {
  if (!pszPath || !pszMore) return FALSE;
  std::u16string_view path(pszPath, Length(pszPath));
  std::u16string_view more(pszMore, Length(pszMore));
  while (!more.empty() && IsSeparator(more.front())) more.remove_prefix(1);
  const bool separator = !path.empty() && !more.empty() && !IsSeparator(path.back());
  const size_t total = path.size() + (separator ? 1 : 0) + more.size();
  // Checked before the first write, so a failed call leaves the path as it was.
  if (total + 1 > MAX_PATH) return FALSE;
  size_t at = path.size();
  if (separator) pszPath[at++] = SeparatorOf(path);
  for (char16_t c : more) pszPath[at++] = c;
  pszPath[at] = 0;
  return TRUE;
}

BOOL PathRemoveFileSpecW(LPWSTR pszPath) {
  if (!pszPath || !*pszPath) return FALSE;
  size_t length = Length(pszPath);
  if (length > 1 && IsSeparator(pszPath[length - 1])) {  // an empty last component
    pszPath[length - 1] = 0;
    return TRUE;
  }
  // slash ends just after the last separator, or at 0 without one. For "/a/b" it is 3, cut is 2
  // and "/a" remains; for "/a" it is 1, cut moves from 0 to 1 and "/" remains.
  size_t slash = length;
  while (slash > 0 && !IsSeparator(pszPath[slash - 1])) --slash;
  if (slash == 0) {  // a bare name
    pszPath[0] = 0;
    return TRUE;
  }
  size_t cut = slash - 1;  // the separator before the last component
  if (cut == 0) {
    if (length == 1) return FALSE;  // the root alone
    cut = 1;                        // keep the root's separator
  }
  pszPath[cut] = 0;
  return cut != length;
}

LPWSTR PathFindExtensionW(LPCWSTR pszPath) {
  if (!pszPath) return nullptr;
  const char16_t* dot = nullptr;
  const char16_t* p = pszPath;
  // A separator or space forgets the dot seen so far, so "a.b/c" has no extension. p then stands
  // on the terminator, which is returned instead of null and lets callers dereference the result.
  for (; *p; ++p) {
    if (IsSeparator(*p) || *p == u' ') {
      dot = nullptr;
    } else if (*p == u'.') {
      dot = p;
    }
  }
  return const_cast<LPWSTR>(dot ? dot : p);
}

BOOL PathAddExtensionW(LPWSTR pszPath, LPCWSTR pszExt) {
  // Any dot found counts as an extension, so "a." is refused as well.
  if (!pszPath || *PathFindExtensionW(pszPath)) return FALSE;
  std::u16string_view ext = pszExt && *pszExt ? std::u16string_view(pszExt, Length(pszExt)) : u".exe";
  const size_t length = Length(pszPath);
  if (length + ext.size() + 1 > MAX_PATH) return FALSE;
  for (size_t i = 0; i < ext.size(); ++i) pszPath[length + i] = ext[i];
  pszPath[length + ext.size()] = 0;
  return TRUE;
}

BOOL PathFileExistsW(LPCWSTR pszPath) {
  std::string native;
  if (!pszPath || !*pszPath || !platform::NativePath(pszPath, &native)) return FALSE;
  struct stat st {};
  // stat follows links, so a link whose target is gone counts as missing.
  return stat(native.c_str(), &st) == 0 ? TRUE : FALSE;
}

LPWSTR PathGetArgsW(LPCWSTR pszPath) {
  if (!pszPath) return nullptr;
  const char16_t* p = pszPath;
  while (*p == u' ' || *p == u'\t') ++p;
  // Quotes keep spaces inside the program name: "a b" -x yields -x. Without arguments the result
  // points at the terminator.
  if (*p == u'"') {
    ++p;
    while (*p && *p != u'"') ++p;
    if (*p == u'"') ++p;
  }
  while (*p && *p != u' ' && *p != u'\t') ++p;
  while (*p == u' ' || *p == u'\t') ++p;
  return const_cast<LPWSTR>(p);
}

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* picce) {
  if (!picce || picce->dwSize != sizeof(INITCOMMONCONTROLSEX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}
