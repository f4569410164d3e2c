// The registry of a document's node objects: which object stands for the
// node (or attribute) whose pugixml record lies at an address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform::xml {

class NodeHandle;

// Open addressing with linear probing in a table of a power-of-two size, so
// that registering and forgetting a handle allocates nothing but the
// table's occasional growth. Not thread-safe: the core's lock guards it.
class HandleTable {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // The handle registered for key, or null.
  NodeHandle* Find(const void* key) const;
  // Registers h for key (not null), replacing what was there. Throws
  // std::bad_alloc, the table unchanged.
  void Set(const void* key, NodeHandle* h);
  // Forgets key (nothing when it is not there).
  void Erase(const void* key);

 private:
  struct Slot {
    const void* key = nullptr;
    NodeHandle* handle = nullptr;
  };
  size_t Home(const void* key) const;
  void Grow();
  std::unique_ptr<Slot[]> slots_;
  size_t mask_ = 0;  // capacity - 1; no table while 0
  size_t size_ = 0;
};

inline size_t HandleTable::Home(const void* key) const {
  // Fibonacci hashing of the address: records lie on 8-byte boundaries, so
  // the low bits alone would crowd the table.
  return static_cast<size_t>((reinterpret_cast<uintptr_t>(key) * UINT64_C(0x9E3779B97F4A7C15)) >> 32) & mask_;
}

inline NodeHandle* HandleTable::Find(const void* key) const {
  if (size_ == 0) return nullptr;
  for (size_t i = Home(key);; i = (i + 1) & mask_) {
    if (slots_[i].key == key) return slots_[i].handle;
    if (slots_[i].key == nullptr) return nullptr;
  }
}

inline void HandleTable::Set(const void* key, NodeHandle* h) {
  // At most half full, so that every probe ends soon at an empty slot.
  if ((size_ + 1) * 2 > mask_ + 1) Grow();
  size_t i = Home(key);
  for (; slots_[i].key != nullptr; i = (i + 1) & mask_)
    if (slots_[i].key == key) {
      slots_[i].handle = h;
      return;
    }
  slots_[i] = {key, h};
  ++size_;
}

inline void HandleTable::Erase(const void* key) {
  if (size_ == 0) return;
  size_t i = Home(key);
  for (; slots_[i].key != key; i = (i + 1) & mask_)
    if (slots_[i].key == nullptr) return;
  // Moves back each later entry of the run whose home is not between the
  // hole and it, so that no probe meets a hole before its key.
  for (size_t j = (i + 1) & mask_; slots_[j].key != nullptr; j = (j + 1) & mask_) {
    const size_t home = Home(slots_[j].key);
    const bool between = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (between) continue;
    slots_[i] = slots_[j];
    i = j;
  }
  slots_[i] = Slot();
  --size_;
}

inline void HandleTable::Grow() {
  const size_t capacity = mask_ == 0 ? 16 : (mask_ + 1) * 2;
  std::unique_ptr<Slot[]> fresh(new Slot[capacity]);  // first: a throw leaves the table as it was
  std::unique_ptr<Slot[]> old = std::move(slots_);
  const size_t oldCapacity = mask_ == 0 ? 0 : mask_ + 1;
  slots_ = std::move(fresh);
  mask_ = capacity - 1;
  for (size_t k = 0; k < oldCapacity; ++k) {
    if (old[k].key == nullptr) continue;
    size_t i = Home(old[k].key);
    while (slots_[i].key != nullptr) i = (i + 1) & mask_;
    slots_[i] = old[k];
  }
}

}  // namespace platform::xml
