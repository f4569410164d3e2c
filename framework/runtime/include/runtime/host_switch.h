// A switch of the host's command line, asked for by every open.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/module.h"
#include "platform/strings.h"

namespace sorv::runtime {

// One switch of the host's command line, matched in any case. Every load
// asks, so the answer is kept for the command line it was found in: a text
// GetCommandLineW hands out stays alive and unchanged, and a new command
// line is a new text, so the text's address names the answer. Any thread.
class HostSwitch {
 public:
  explicit constexpr HostSwitch(const OLECHAR* name) noexcept : name_(name) {}
  HostSwitch(const HostSwitch&) = delete;
  HostSwitch& operator=(const HostSwitch&) = delete;

  // Whether the host's command line now holds the switch.
  bool IsSet() const {
    const OLECHAR* line = GetCommandLineW();
    if (line == nullptr) return false;
    const uintptr_t address = reinterpret_cast<uintptr_t>(line);
    const uintptr_t seen = seen_.load(std::memory_order_relaxed);
    if (seen != 0 && (seen & ~uintptr_t{1}) == address) return (seen & 1) != 0;
    const bool set = StrStrIW(line, name_) != nullptr;
    seen_.store(address | (set ? 1 : 0), std::memory_order_relaxed);
    return set;
  }

 private:
  const OLECHAR* const name_;
  // The address of the line last looked at with the answer in bit 0 (texts
  // of OLECHARs lie at even addresses); 0 before the first look.
  mutable std::atomic<uintptr_t> seen_{0};
};

}  // namespace sorv::runtime
