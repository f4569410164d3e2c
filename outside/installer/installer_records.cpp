/*
 * Keeps product records in the registry and turns the text of a package into a Package. Both sides
 * of the record meet in ProductKey: WriteProductRecord stores four strings under that key, and
 * ReadProductProperty looks for the same key below the user's root and then the machine's.
 * ParsePackage is separate from the registry and works through the text line by line, with small
 * helpers for splitting, numbers and paths. Nothing here holds state between calls, and failures
 * come back as return values, with a reason in words from the parser.
 */
#include "installer_records.h"

#include <charconv>

#include "msi.h"
#include "platform/strings.h"
#include "platform/utf.h"

namespace sorv::installer {

namespace {

constexpr char16_t kProductsKey[] = u"Software\\Sorvana\\Installer\\Products\\";

// The names ReadProductProperty will answer. They must match the values WriteProductRecord writes:
// one added only there would be stored but still read as ERROR_UNKNOWN_PROPERTY.
constexpr const char16_t* kProperties[] = {INSTALLPROPERTY_LOCALPACKAGE, INSTALLPROPERTY_PRODUCTNAME,
                                           INSTALLPROPERTY_INSTALLLOCATION, INSTALLPROPERTY_PACKAGENAME};

bool IsHex(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }

LONG SetString(HKEY key, const char16_t* name, const std::u16string& value) {
  // REG_SZ data is counted in bytes with its terminator, so "abc" is written as (3 + 1) * 2 = 8
  // bytes.
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
}

// The record of root, if it has one: ERROR_SUCCESS with *value, or
// ERROR_FILE_NOT_FOUND when root has no record of the product.
LONG ReadFrom(HKEY root, const std::u16string& key, std::u16string_view name, std::u16string* value) {
  platform::OwnedKey record;
  LONG result = RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, record.out());
  // A missing key leaves here as ERROR_FILE_NOT_FOUND, which tells the caller to try the next
  // root. The same code for a missing value is turned into success below, so the two cases stay
  // apart.
  if (result != ERROR_SUCCESS) return result;
  const std::u16string valueName(name);
  DWORD bytes = 0;
  result = RegGetValueW(record.get(), nullptr, valueName.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
  if (result == ERROR_FILE_NOT_FOUND) {
    value->clear();  // a known property the record does not set
    return ERROR_SUCCESS;
  }
  if (result != ERROR_SUCCESS) return result;
  // The first call only gave the size. "abc" reports 8 bytes, which makes 8 / 2 + 1 = 5
  // characters; the resize below then cuts the text at its first zero, back to 3.
  std::u16string text(bytes / sizeof(char16_t) + 1, u'\0');
  bytes = static_cast<DWORD>(text.size() * sizeof(char16_t));
  result = RegGetValueW(record.get(), nullptr, valueName.c_str(), RRF_RT_REG_SZ, nullptr, text.data(), &bytes);
  if (result != ERROR_SUCCESS) return result;
  text.resize(platform::StrLenN(text.c_str(), text.size()));
  *value = std::move(text);
  return ERROR_SUCCESS;
}

}  // namespace

bool IsProductCode(std::u16string_view code) {
  if (code.size() != 38 || code.front() != u'{' || code.back() != u'}') return false;
  for (size_t i = 1; i < 37; ++i) {
    // The groups are 8-4-4-4-12 digits. With the brace at index 0, the dashes fall at 9, 14, 19
    // and 24, and the closing brace at 37.
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? code[i] != u'-' : !IsHex(code[i])) return false;
  }
  return true;
}

// Upper case gives one key for a code however its hex digits were typed. The code is not checked
// here; callers do that first.
std::u16string ProductKey(std::u16string_view code) {
  return kProductsKey + platform::ToUpper(code);
}

LONG WriteProductRecord(HKEY root, std::u16string_view code, const ProductRecord& record) {
  platform::OwnedKey key;
  LONG result = RegCreateKeyExW(root, ProductKey(code).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, key.out(), nullptr);
  if (result != ERROR_SUCCESS) return result;
  const std::pair<const char16_t*, const std::u16string*> values[] = {
      {INSTALLPROPERTY_PRODUCTNAME, &record.productName},
      {INSTALLPROPERTY_LOCALPACKAGE, &record.localPackage},
      {INSTALLPROPERTY_INSTALLLOCATION, &record.installLocation},
      {INSTALLPROPERTY_PACKAGENAME, &record.packageName},
  };
  // Stops at the first error and leaves the values already written. Empty fields are written too,
  // so they replace what an older record held.
  for (const auto& [name, value] : values) {
    result = SetString(key.get(), name, *value);
    if (result != ERROR_SUCCESS) return result;
  }
  return ERROR_SUCCESS;
}

UINT ReadProductProperty(std::u16string_view code, std::u16string_view name, std::u16string* value) {
  value->clear();
  if (!IsProductCode(code)) return ERROR_INVALID_PARAMETER;
  bool known = false;
  for (const char16_t* property : kProperties) known = known || name == property;
  const std::u16string key = ProductKey(code);
  // The first root that has the record decides. A property missing from the user's record reads as
  // empty even if the machine's record sets it, and an error other than "not found" ends the
  // search.
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    std::u16string found;
    LONG result = ReadFrom(root, key, name, &found);
    if (result == ERROR_FILE_NOT_FOUND) continue;
    if (result != ERROR_SUCCESS) return static_cast<UINT>(result);
    // Tested only once a record is found, so an unknown product is reported before an unknown
    // property.
    if (!known) return ERROR_UNKNOWN_PROPERTY;
    *value = std::move(found);
    return ERROR_SUCCESS;
  }
  return ERROR_UNKNOWN_PRODUCT;
}

std::string InstallerFolder() { return PlatformGetRegistryFolder() + "/Installer"; }

namespace {

// One line "Keyword value"; the value may be empty.
struct Line {
  std::string_view keyword;
  std::string_view value;
};

Line SplitLine(std::string_view line) {
  size_t space = line.find(' ');
  // A bare keyword gets an empty value. Only the first space splits: "Folder my files" gives
  // "Folder" and "my files".
  if (space == std::string_view::npos) return {line, {}};
  return {line.substr(0, space), line.substr(space + 1)};
}

bool ParseNumber(std::string_view text, unsigned long max, unsigned long* number) {
  if (text.empty()) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *number);
  // The end check refuses trailing text such as "12x", and from_chars itself reports overflow. max
  // is inclusive.
  return error == std::errc() && end == text.data() + text.size() && *number <= max;
}

std::string Absolute(std::string_view path, const std::string& base) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  return base + "/" + std::string(path);
}

std::string FileName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// On failure *package may be partly filled. File and Server lines add up; for the other keywords
// the last line wins.
bool ParsePackage(std::string_view text, const std::string& packageFolder, Package* package, std::string* problem) {
  *package = Package();
  if (text.size() > kMaxPackageBytes) {
    *problem = "the package is larger than " + std::to_string(kMaxPackageBytes) + " bytes";
    return false;
  }
  bool sawHeader = false, sawAction = false;
  size_t number = 0;
  auto fail = [&](const std::string& why) {
    *problem = "line " + std::to_string(number) + ": " + why;
    return false;
  };
  while (!text.empty()) {
    ++number;
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // A std::string would keep the zero, but a C call would end the path there.
    if (line.find('\0') != std::string_view::npos) return fail("a zero byte");
    const Line item = SplitLine(line);
    if (!sawHeader) {
      if (line != "SorvanaPackage 1") return fail("not a stand-in package (\"SorvanaPackage 1\" first)");
      sawHeader = true;
    } else if (item.keyword == "ProductCode") {
      package->productCode = platform::ToUtf16(item.value);
      if (!IsProductCode(package->productCode)) return fail("not a product code");
    } else if (item.keyword == "ProductName") {
      package->productName = platform::ToUtf16(item.value);
    } else if (item.keyword == "Folder") {
      if (item.value.empty()) return fail("no folder");
      package->folder = Absolute(item.value, packageFolder);
    } else if (item.keyword == "File") {
      if (item.value.empty() || item.value.back() == '/') return fail("no file");
      if (package->files.size() == kMaxPackageFiles) return fail("too many files");
      package->files.push_back(Absolute(item.value, packageFolder));
    } else if (item.keyword == "Server") {
      const std::string name(item.value);
      bool listed = false;
      // Compares bare names, so "Server a.so" matches an earlier "File bin/a.so".
      for (const std::string& file : package->files) listed = listed || FileName(file) == name;
      if (!listed) return fail("the server \"" + name + "\" is no file listed before it");
      package->servers.push_back(name);
    } else if (item.keyword == "Action") {
      const Line action = SplitLine(item.value);
      unsigned long value = 0;
      // Exit code 0 would mean success, so "fail 0" is refused, while "signal 0" is accepted.
      if (action.keyword == "install" && action.value.empty()) {
        package->action = Package::Action::kInstall;
      } else if (action.keyword == "fail" && ParseNumber(action.value, 255, &value) && value > 0) {
        package->action = Package::Action::kFail;
        package->failCode = static_cast<int>(value);
      } else if (action.keyword == "signal" && ParseNumber(action.value, 600000, &value)) {
        package->action = Package::Action::kSignal;
        package->signalMs = static_cast<unsigned>(value);
      } else {
        return fail("the action is \"install\", \"fail CODE\" (1..255) or \"signal MILLISECONDS\" (up to 600000)");
      }
      sawAction = true;
    } else {
      return fail("unknown keyword \"" + std::string(item.keyword) + "\"");
    }
  }
  // Names the first gap only. ProductName is optional; sawAction is needed because the action
  // defaults to kInstall.
  const char* missing = !sawHeader                     ? "nothing but blank lines and comments"
                        : package->productCode.empty() ? "no ProductCode"
                        : package->folder.empty()      ? "no Folder"
                        : !sawAction                   ? "no Action"
                                                       : nullptr;
  if (missing) *problem = std::string("the package has ") + missing;
  return missing == nullptr;
}

}  // namespace sorv::installer
