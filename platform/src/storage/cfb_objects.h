// The COM objects of a compound file (its storages and streams) and the
// checks of STGM modes they share with the Stg* functions.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/objidl.h"
#include "storage/compound_file.h"

namespace platform::cfb {

// An open element: marks it open in its file while it lives (clones of a
// stream share one). Made and destroyed with or without the file's lock
// held (it takes the lock itself to clear the mark).
class ElementHandle {
 public:
  // The caller holds the file's lock and has checked that id is not open.
  ElementHandle(std::shared_ptr<CompoundFile> file, uint32_t id, DWORD mode);
  ~ElementHandle();
  ElementHandle(const ElementHandle&) = delete;
  ElementHandle& operator=(const ElementHandle&) = delete;

  CompoundFile& File() const { return *file_; }
  const std::shared_ptr<CompoundFile>& SharedFile() const { return file_; }
  uint32_t Id() const { return id_; }
  DWORD Mode() const { return mode_; }
  bool Reads() const;
  bool Writes() const;

 private:
  std::shared_ptr<CompoundFile> file_;
  const uint32_t id_;
  const DWORD mode_;
};

// Checks the mode of an element opened or created in a storage: a valid
// access, STGM_SHARE_EXCLUSIVE, no transacted or other unsupported flags,
// STGM_CREATE only when creating. STG_E_INVALIDFLAG otherwise.
HRESULT CheckElementMode(DWORD mode, bool create);
// The file lock's STGM access bits: read and/or write.
bool ModeReads(DWORD mode);
bool ModeWrites(DWORD mode);

// A storage object over an element that the handle holds open. Returns it as
// riid (E_NOINTERFACE and nothing made otherwise).
HRESULT MakeStorage(std::shared_ptr<ElementHandle> handle, REFIID riid, void** ppv);
// A stream object with its own seek pointer, starting at `position`.
IStream* MakeStream(std::shared_ptr<ElementHandle> handle, uint64_t position);

// One element as Stat reports it.
struct StatEntry {
  std::u16string name;
  STATSTG stat;  // pwcsName unused
};
// Fills *out from entry (the name from CoTaskMemAlloc unless
// STATFLAG_NONAME). E_OUTOFMEMORY when the name cannot be copied.
HRESULT FillStat(const StatEntry& entry, DWORD flags, STATSTG* out);
// An enumerator over a list taken now (the storage's later changes do not
// show).
IEnumSTATSTG* MakeStatEnumerator(std::vector<StatEntry> entries);

}  // namespace platform::cfb
