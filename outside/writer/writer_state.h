// What every object of one written recording shares: the recording lock, the
// faults the script asked for, and the count of live writer objects.
//
// Lock order: the recording lock comes before the connection points' locks
// (each object's own CComObjectRootEx lock, a leaf) and the storage server's
// locks (its calls never call back). Events are fired after the recording
// lock is left, over a snapshot of the sinks, so a sink may unadvise or call
// back into the writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/atl.h"

namespace sorv::writer {

// Faults on demand, set by the script's "fault" lines.
struct Faults {
  // Methods answering this failure ("GetTiming", "ReadData", ...).
  std::map<std::u16string, HRESULT> failing;
  // Numbers answered with a null object ("GetMainframe 2", "GetSweep 1",
  // "GetRecorder 1", "GetChannel 3", "GetSegment 1", "GetTrigger 1").
  std::map<std::u16string, bool> nullObjects;
  // ReadData, GetVNorms and GetValues answer arrays of the wrong type.
  bool wrongTypes = false;
  // ReadData answers half the bytes asked for.
  bool shortData = false;
  // GetRecordingInfo answers no text.
  bool emptyInfo = false;
  // GetRecordingInfo answers text that is no XML document (its third line
  // closes an element that is not open).
  bool badInfo = false;
};

// The most sample bytes one recording holds in memory (a hostile script
// gets an error beyond it, not a huge allocation).
inline constexpr int64_t kMaxRecordingBytes = int64_t{1} << 30;

class WriterState {
 public:
  // The recording lock: guards the whole model of the recording and its
  // container writes. Recursive: a writer method may call another.
  std::recursive_mutex lock;
  Faults faults;  // guarded by lock
  int64_t bytesHeld = 0;  // sample bytes of every item; guarded by lock
  // A recording a client makes through IRWFileWriter::CreateRecording and
  // fills itself (set once, before the recording is handed out): its
  // samples go to the file only (none kept in memory, no 1 GiB bound), an
  // item counts the samples of its channels that were written to, and the
  // file's administration is written when the recording is released.
  bool fileWriter = false;

  // The failure a method must answer (S_OK for none). Takes the lock.
  HRESULT Failure(const std::u16string& method) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    auto it = faults.failing.find(method);
    return it == faults.failing.end() ? S_OK : it->second;
  }
  // Whether "method number" must answer a null object. Takes the lock.
  bool NullObject(const std::u16string& method, long number) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return faults.nullObjects.count(method + u" " + std::u16string(number < 0 ? u"-" : u"") +
                                    ToText(number < 0 ? -number : number)) != 0;
  }

  static std::u16string ToText(long value) {
    std::string s = std::to_string(value);
    return std::u16string(s.begin(), s.end());
  }
};

// The number of writer objects alive in the process (the control interface
// reports it; tests check that a reader frees what it held).
inline std::atomic<long> g_liveObjects{0};

// Counts one live writer object for its lifetime.
struct LiveObject {
  LiveObject() noexcept { g_liveObjects.fetch_add(1); }
  ~LiveObject() { g_liveObjects.fetch_sub(1); }
  LiveObject(const LiveObject&) = delete;
  LiveObject& operator=(const LiveObject&) = delete;
};

}  // namespace sorv::writer
