#include "com/builtin_classes.h"

#include <map>
#include <mutex>

#include "platform/guard.h"

namespace platform::detail {

namespace {

struct BuiltInClasses {
  std::mutex mutex;
  std::map<CLSID, BuiltInClassObjectFunction> classes;  // guarded by mutex
};

// Built on first use: the areas register from their static initialisers.
// Never destroyed, so that a class object asked for at exit is still found.
BuiltInClasses& Table() {
  static BuiltInClasses* const table = new BuiltInClasses();
  return *table;
}

}  // namespace

bool RegisterBuiltInClass(REFCLSID clsid, BuiltInClassObjectFunction getClassObject) noexcept {
  return SUCCEEDED(ComGuard([&] {
    BuiltInClasses& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.classes[clsid] = getClassObject;
  }));
}

BuiltInClassObjectFunction FindBuiltInClass(REFCLSID clsid) noexcept {
  BuiltInClasses& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto found = table.classes.find(clsid);
  return found == table.classes.end() ? nullptr : found->second;
}

}  // namespace platform::detail
