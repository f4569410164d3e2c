// The process-wide handle table and the namespace of named objects.
//
// A handle encodes a slot index and the slot's generation; the generation
// moves on at every close, and freed slots are reused oldest first, so a
// stale handle fails with ERROR_INVALID_HANDLE instead of reaching whatever
// took its place. Lookups share the table lock; create and close take it
// alone for a few instructions.
#include <algorithm>
#include <deque>
#include <new>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "platform/guard.h"
#include "win32/sync_internal.h"

namespace {

constexpr unsigned kIndexBits = 20;
constexpr unsigned kGenerationBits = 9;  // index and generation fit in 29 bits, << 2 stays below 2^31
constexpr uint32_t kMaxSlots = (1u << kIndexBits) - 1;
constexpr uint32_t kGenerationMask = (1u << kGenerationBits) - 1;
// Freed slots wait in line until this many are free, so that reuse of any
// one slot is rare.
constexpr size_t kReuseAfter = 1024;

struct Slot {
  std::shared_ptr<KernelObject> object;
  uint32_t generation = 0;
};

struct HandleTable {
  std::shared_mutex lock;
  std::vector<Slot> slots;
  std::deque<uint32_t> freeSlots;
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // never destroyed: threads may outlive static destructors
  return *table;
}

HANDLE Encode(uint32_t index, uint32_t generation) {
  uintptr_t value = ((static_cast<uintptr_t>(generation) << kIndexBits) | (index + 1)) << 2;
  return reinterpret_cast<HANDLE>(value);
}

bool Decode(HANDLE handle, uint32_t* index, uint32_t* generation) {
  uintptr_t value = reinterpret_cast<uintptr_t>(handle);
  if ((value & 3) != 0 || value >= (uintptr_t{1} << 31)) return false;
  value >>= 2;
  uint32_t low = static_cast<uint32_t>(value & ((uintptr_t{1} << kIndexBits) - 1));
  if (low == 0) return false;
  *index = low - 1;
  *generation = static_cast<uint32_t>(value >> kIndexBits);
  return true;
}

// Removes the handle's entry; returns the object (to be released outside the
// lock) or nullptr when the handle is not open.
std::shared_ptr<KernelObject> TakeHandle(HANDLE handle) {
  uint32_t index = 0, generation = 0;
  if (!Decode(handle, &index, &generation)) return nullptr;
  HandleTable& table = Table();
  std::unique_lock lock(table.lock);
  if (index >= table.slots.size()) return nullptr;
  Slot& slot = table.slots[index];
  if (!slot.object || slot.generation != generation) return nullptr;
  std::shared_ptr<KernelObject> object = std::move(slot.object);
  slot.object.reset();
  slot.generation = (slot.generation + 1) & kGenerationMask;
  try {
    table.freeSlots.push_back(index);
  } catch (const std::bad_alloc&) {
    // The slot is lost for reuse; the close itself still succeeds.
  }
  return object;
}

bool IsPseudoHandle(HANDLE handle) {
  return handle == platform::kCurrentProcessPseudoHandle || handle == platform::kCurrentThreadPseudoHandle;
}

// ---- Named objects ----

struct NameTable {
  std::mutex lock;
  std::unordered_map<std::u16string, std::weak_ptr<KernelObject>> objects;
  size_t pruneAt = 64;
};

NameTable& Names() {
  static NameTable* names = new NameTable;
  return *names;
}

// Drops entries of objects that are gone, once the map has doubled since the
// last sweep. Called with the lock held.
void PruneNames(NameTable& names) {
  if (names.objects.size() < names.pruneAt) return;
  for (auto it = names.objects.begin(); it != names.objects.end();) {
    if (it->second.expired()) {
      it = names.objects.erase(it);
    } else {
      ++it;
    }
  }
  names.pruneAt = std::max<size_t>(64, names.objects.size() * 2);
}

}  // namespace

KernelObject::KernelObject() noexcept = default;
KernelObject::~KernelObject() = default;

HANDLE PlatformCreateHandle(std::shared_ptr<KernelObject> object) noexcept {
  if (!object) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HandleTable& table = Table();
  return platform::LastErrorGuard<HANDLE>(nullptr, [&]() -> HANDLE {
    std::unique_lock lock(table.lock);
    uint32_t index;
    if (!table.freeSlots.empty() && (table.freeSlots.size() >= kReuseAfter || table.slots.size() >= kMaxSlots)) {
      index = table.freeSlots.front();
      table.freeSlots.pop_front();
    } else if (table.slots.size() < kMaxSlots) {
      index = static_cast<uint32_t>(table.slots.size());
      table.slots.emplace_back();
    } else {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    Slot& slot = table.slots[index];
    slot.object = std::move(object);
    return Encode(index, slot.generation);
  });
}

std::shared_ptr<KernelObject> PlatformLookupHandle(HANDLE handle) noexcept {
  if (handle == platform::kCurrentThreadPseudoHandle) {
    return platform::CurrentThreadObject();
  }
  if (handle == platform::kCurrentProcessPseudoHandle) return platform::CurrentProcessObject();
  uint32_t index = 0, generation = 0;
  if (Decode(handle, &index, &generation)) {
    HandleTable& table = Table();
    std::shared_lock lock(table.lock);
    if (index < table.slots.size()) {
      const Slot& slot = table.slots[index];
      if (slot.object && slot.generation == generation) return slot.object;
    }
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

std::shared_ptr<KernelObject> PlatformOpenOrCreateNamedObject(
    std::u16string_view name, const std::function<std::shared_ptr<KernelObject>()>& create, bool* existed) noexcept {
  if (existed) *existed = false;
  NameTable& names = Names();
  return platform::LastErrorGuard(std::shared_ptr<KernelObject>(), [&]() -> std::shared_ptr<KernelObject> {
    std::lock_guard lock(names.lock);
    std::u16string key(name);
    auto it = names.objects.find(key);
    if (it != names.objects.end()) {
      if (std::shared_ptr<KernelObject> live = it->second.lock()) {
        if (existed) *existed = true;
        return live;
      }
    }
    std::shared_ptr<KernelObject> made = create ? create() : nullptr;
    if (!made) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    if (it != names.objects.end()) {
      it->second = made;
    } else {
      PruneNames(names);
      names.objects.emplace(std::move(key), made);
    }
    return made;
  });
}

std::shared_ptr<KernelObject> PlatformFindNamedObject(std::u16string_view name) noexcept {
  NameTable& names = Names();
  return platform::LastErrorGuard(std::shared_ptr<KernelObject>(), [&]() -> std::shared_ptr<KernelObject> {
    std::lock_guard lock(names.lock);
    auto it = names.objects.find(std::u16string(name));
    if (it != names.objects.end()) {
      if (std::shared_ptr<KernelObject> live = it->second.lock()) return live;
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  });
}

BOOL CloseHandle(HANDLE hObject) {
  if (IsPseudoHandle(hObject)) return TRUE;
  std::shared_ptr<KernelObject> object = TakeHandle(hObject);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;  // `object` goes here, outside the table lock
}

namespace {
bool IsCurrentProcess(HANDLE process) {
  if (process == platform::kCurrentProcessPseudoHandle) return true;
  if (IsPseudoHandle(process)) return false;
  DWORD saved = GetLastError();
  std::shared_ptr<KernelObject> object = PlatformLookupHandle(process);
  SetLastError(saved);
  return object && object == platform::CurrentProcessObject();
}
}  // namespace

BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                     PHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions) {
  if (lpTargetHandle) *lpTargetHandle = nullptr;
  if ((dwOptions & ~(DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!IsCurrentProcess(hSourceProcessHandle) || !IsCurrentProcess(hTargetProcessHandle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::shared_ptr<KernelObject> object = PlatformLookupHandle(hSourceHandle);
  if (!object) return FALSE;
  if ((dwOptions & DUPLICATE_CLOSE_SOURCE) != 0) CloseHandle(hSourceHandle);
  if (!lpTargetHandle) return TRUE;
  HANDLE duplicate = PlatformCreateHandle(std::move(object));
  if (!duplicate) return FALSE;
  *lpTargetHandle = duplicate;
  return TRUE;
}

HANDLE GetCurrentProcess() { return platform::kCurrentProcessPseudoHandle; }
HANDLE GetCurrentThread() { return platform::kCurrentThreadPseudoHandle; }
