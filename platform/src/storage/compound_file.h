// One open compound file: its header, allocation tables, directory and the
// byte array under it. The storage and stream objects of the file share it
// (std::shared_ptr) and call it under its one lock.
//
// Elements are directory entries, named by their id (the entry's index),
// which stays the same while an element is open. Storages keep their
// children in the format's name order; the red-black trees of the file are
// read into those lists when the file opens and written from them on commit.
//
// Lock: every method but Open, Create and the destructor must be called with
// Mutex() held (the objects take it at each of their methods). The lock is a
// leaf: nothing calls out of the file while holding it, but the byte array.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/objidl.h"
#include "storage/cfb_format.h"
#include "storage/cfb_table.h"

namespace platform::cfb {

class CompoundFile {
 public:
  // Reads the file on `bytes` (kept, AddRef'd) and checks its tables
  // (docs/compound-files.md, "What open checks"). `name` is what the root's
  // Stat reports. Throws ComException: STG_E_FILEALREADYEXISTS,
  // STG_E_INVALIDHEADER, STG_E_DOCFILECORRUPT (with a description), or the
  // byte array's failure.
  static std::shared_ptr<CompoundFile> Open(ILockBytes* bytes, bool writable, std::u16string name);
  // Writes a new empty version 3 file over `bytes` (cut to its size first).
  static std::shared_ptr<CompoundFile> Create(ILockBytes* bytes, std::u16string name);
  // Commits when the file is writable and changed (a failure is dropped: the
  // file stays as the last commit left it) and releases the byte array.
  ~CompoundFile();

  CompoundFile(const CompoundFile&) = delete;
  CompoundFile& operator=(const CompoundFile&) = delete;

  std::recursive_mutex& Mutex() { return mutex_; }
  bool Writable() const { return writable_; }
  const std::u16string& Name() const { return name_; }
  uint64_t MaxStreamSize() const;

  // ---- Elements (compound_file.cpp) ----
  static constexpr uint32_t kRoot = 0;
  const DirEntry& Entry(uint32_t id) const { return elements_[id].entry; }
  // The children of a storage, in name order.
  const std::vector<uint32_t>& Children(uint32_t storage) const { return elements_[storage].children; }
  // The child of `storage` with this name (compared without case), or kNoEntry.
  uint32_t Find(uint32_t storage, std::u16string_view name) const;
  // Adds an empty stream or storage (the name must be free and valid).
  // Throws STG_E_INVALIDFUNCTION past kMaxNesting levels of storages.
  uint32_t CreateElement(uint32_t storage, std::u16string_view name, uint8_t type);
  // Removes an element and everything inside it and frees their sectors (a
  // stream whose chain is damaged is dropped without freeing it).
  void DestroyElement(uint32_t id);
  void Rename(uint32_t id, std::u16string_view name);
  // Open marks: an element is open while an object of it lives.
  bool IsOpen(uint32_t id) const { return elements_[id].open; }
  void SetOpen(uint32_t id, bool open) { elements_[id].open = open; }
  // Whether the element or anything inside it is open.
  bool IsOpenWithin(uint32_t id) const;
  void SetTimes(uint32_t id, const FILETIME* created, const FILETIME* modified);
  void SetClass(uint32_t id, const CLSID& clsid);
  void SetStateBits(uint32_t id, DWORD bits, DWORD mask);

  // ---- Stream data (cfb_streams.cpp) ----
  // Reads the stream's chain once and checks it against its size (throws
  // STG_E_DOCFILECORRUPT); the other stream calls need it done.
  void PrepareStream(uint32_t id);
  uint64_t StreamSize(uint32_t id) const { return elements_[id].entry.size; }
  // Reads up to `count` bytes at `offset` (fewer at the end); throws on a
  // failure of the byte array.
  ULONG Read(uint32_t id, uint64_t offset, void* buffer, ULONG count);
  // Writes at `offset`, growing the stream (a gap reads as zeros). Throws
  // STG_E_MEDIUMFULL past MaxStreamSize, or the byte array's failure (the
  // stream's size is then as before).
  void Write(uint32_t id, uint64_t offset, const void* buffer, ULONG count);
  // Cuts or grows the stream (new bytes are zeros), moving it into or out of
  // the mini stream across 4096 bytes.
  void SetSize(uint32_t id, uint64_t size);

  // ---- Commit (cfb_commit.cpp) ----
  // Writes the tables and the header (see storage.h) and flushes the byte
  // array. Throws the byte array's failure; the file is then as the last
  // commit left it, and the tables in memory are as before the call.
  void Commit();

 private:
  struct Element {
    DirEntry entry;
    uint32_t parent = kNoEntry;
    std::vector<uint32_t> children;  // storages: in name order
    bool open = false;
    bool chainLoaded = false;
    Chain chain;  // streams: sectors or mini sectors; the root: the mini stream
  };
  // Where the last commit put the tables.
  struct TableSectors {
    std::vector<uint32_t> fat, difat;
    Chain directory, miniFat;
  };

  CompoundFile(ILockBytes* bytes, bool writable, std::u16string name);

  // cfb_load.cpp
  void Load();
  void LoadFat(const Header& header, uint32_t present);
  void LoadDirectory(uint32_t present);
  void LoadMiniStream(uint32_t present);
  void LoadTree();

  // cfb_commit.cpp
  void InitializeEmpty();
  std::vector<BYTE> DirectoryBytes();
  void WriteSectors(const std::vector<uint32_t>& sectors, const std::vector<BYTE>& bytes);

  // cfb_streams.cpp
  bool IsMini(uint32_t id) const;
  void Resize(uint32_t id, uint64_t size);
  void ZeroFill(uint32_t id, uint64_t from, uint64_t to);
  void Transfer(const Chain& chain, bool mini, uint64_t offset, BYTE* buffer, size_t count, bool write);
  void TransferRegular(const Chain& chain, uint64_t offset, BYTE* buffer, size_t count, bool write);
  void ExtendMini(Chain* chain, uint64_t count);
  void EnsureMiniContainer();

  // compound_file.cpp: the byte array, whole sectors and runs.
  uint64_t SectorOffset(uint32_t sector) const { return (static_cast<uint64_t>(sector) + 1) << header_.sectorShift; }
  uint32_t SectorSize() const { return header_.SectorSize(); }
  void ReadBytes(uint64_t offset, void* buffer, size_t count);  // zeros past the end
  void WriteBytes(uint64_t offset, const void* buffer, size_t count);
  void InsertChild(uint32_t storage, uint32_t id);
  void RemoveChild(uint32_t storage, uint32_t id);
  void MarkChanged() { changed_ = true; }

  std::recursive_mutex mutex_;
  ILockBytes* bytes_;  // AddRef'd
  const bool writable_;
  const std::u16string name_;
  Header header_;
  AllocationTable fat_;
  AllocationTable miniFat_;
  std::vector<Element> elements_;
  TableSectors tables_;
  uint64_t fileSize_ = 0;  // bytes the array holds, as far as we know
  bool changed_ = false;   // tables or entries differ from the last commit
};

}  // namespace platform::cfb
