// The file's life, its byte array and the element operations.
#include "storage/compound_file.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/guard.h"

namespace platform::cfb {

// Holds the elements in one vector indexed by id, each with its parent and a sorted list of child
// ids, and carries bytes to and from the array. Open and Create hand out the object only after
// loading or a first commit has succeeded. The editing operations here change the elements and
// allocation tables in memory and mark the file changed; Commit writes the tables out. Lookups
// depend on the child lists staying in CompareNames order, so names change only through removal
// and reinsertion.
CompoundFile::CompoundFile(ILockBytes* bytes, bool writable, std::u16string name)
    : bytes_(bytes), writable_(writable), name_(std::move(name)) {
  bytes_->AddRef();
}

CompoundFile::~CompoundFile() {
  if (writable_) {
    // Failures are dropped: the file stays as the last commit left it.
    ComGuard([&] { Commit(); });
  }
  bytes_->Release();
}

std::shared_ptr<CompoundFile> CompoundFile::Open(ILockBytes* bytes, bool writable, std::u16string name) {
  // The shared pointer owns the object before Load runs, so a throw from Load destroys it and
  // gives back the reference on the array.
  std::shared_ptr<CompoundFile> file(new CompoundFile(bytes, writable, std::move(name)));
  file->Load();
  return file;
}

std::shared_ptr<CompoundFile> CompoundFile::Create(ILockBytes* bytes, std::u16string name) {
  ULARGE_INTEGER zero;
  zero.QuadPart = 0;
  ThrowIfFailed(bytes->SetSize(zero));
  std::shared_ptr<CompoundFile> file(new CompoundFile(bytes, true, std::move(name)));
  file->InitializeEmpty();
  // Committing here means the caller receives an array that already holds a complete empty file,
  // or an exception.
  file->Commit();
  return file;
}

uint64_t CompoundFile::MaxStreamSize() const {
  // Other versions use 4096-byte sectors, hence the shift by 12. The cast comes first because the
  // product does not fit in 32 bits.
  return header_.majorVersion == 3 ? kMaxStreamSizeV3 : (static_cast<uint64_t>(kMaxRegularSector) << 12);
}

void CompoundFile::ReadBytes(uint64_t offset, void* buffer, size_t count) {
  BYTE* out = static_cast<BYTE*>(buffer);
  while (count > 0) {
    // The array takes a 32-bit count, so larger requests are split: 3 GiB becomes three calls of 1
    // GiB.
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(count, 1u << 30));
    ULARGE_INTEGER at;
    at.QuadPart = offset;
    ULONG got = 0;
    ThrowIfFailed(bytes_->ReadAt(at, out, chunk, &got));
    if (got > chunk) got = chunk;
    // A short read counts as the end of the array, so everything still requested is zeroed, not
    // just this chunk.
    if (got < chunk) {
      // Past the end of the array (a file cut short): zeros.
      std::fill(out + got, out + count, BYTE{0});
      return;
    }
    out += got;
    offset += got;
    count -= got;
  }
}

void CompoundFile::WriteBytes(uint64_t offset, const void* buffer, size_t count) {
  const BYTE* in = static_cast<const BYTE*>(buffer);
  while (count > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(count, 1u << 30));
    ULARGE_INTEGER at;
    at.QuadPart = offset;
    ULONG done = 0;
    ThrowIfFailed(bytes_->WriteAt(at, in, chunk, &done));
    if (done != chunk) throw ComException(STG_E_MEDIUMFULL);
    in += chunk;
    offset += chunk;
    count -= chunk;
    // Raised after each successful chunk, so the known size also covers the chunks written before
    // a later one fails.
    fileSize_ = std::max(fileSize_, offset);
  }
}

uint32_t CompoundFile::Find(uint32_t storage, std::u16string_view name) const {
  const std::vector<uint32_t>& children = elements_[storage].children;
  auto it = std::lower_bound(children.begin(), children.end(), name, [&](uint32_t id, std::u16string_view n) {
    return CompareNames(elements_[id].entry.name, n) < 0;
  });
  // The search yields the first child not ordered before the name, which may be a different, later
  // name, so equality is tested separately.
  if (it != children.end() && CompareNames(elements_[*it].entry.name, name) == 0) return *it;
  return kNoEntry;
}

void CompoundFile::InsertChild(uint32_t storage, uint32_t id) {
  std::vector<uint32_t>& children = elements_[storage].children;
  const std::u16string& name = elements_[id].entry.name;
  // The id passed as the search value is ignored; the comparison uses the captured name. The new
  // element's name must therefore be set before this call.
  auto it = std::lower_bound(children.begin(), children.end(), id, [&](uint32_t a, uint32_t) {
    return CompareNames(elements_[a].entry.name, name) < 0;
  });
  children.insert(it, id);
  elements_[id].parent = storage;
}

void CompoundFile::RemoveChild(uint32_t storage, uint32_t id) {
  std::vector<uint32_t>& children = elements_[storage].children;
  // Matches by id and not by name, so it works whatever the entry's name is now. An id not in the
  // list changes nothing.
  children.erase(std::remove(children.begin(), children.end(), id), children.end());
}

uint32_t CompoundFile::CreateElement(uint32_t storage, std::u16string_view name, uint8_t type) {
  uint32_t depth = 0;
  // Counts the storages from here up to the root, which itself counts 0. At depth kMaxNesting a
  // new storage is refused but a stream is still accepted. The bound on depth also ends the loop
  // if the parent links do not reach the root.
  for (uint32_t s = storage; s != kRoot && depth <= kMaxNesting; s = elements_[s].parent) ++depth;
  if (type == kStorageEntry && depth + 1 > kMaxNesting) {
    throw ComException(STG_E_INVALIDFUNCTION, u"Compound file: storages nest too deep.");
  }
  // Takes the lowest unused slot, starting at 1 because 0 is the root. A slot still marked open is
  // passed over, so its id is not given to another element.
  uint32_t id = 1;
  while (id < elements_.size() && (elements_[id].entry.type != kUnused || elements_[id].open)) ++id;
  if (id >= kNoEntry - 1) throw ComException(STG_E_MEDIUMFULL);
  Element element;
  element.entry.name.assign(name);
  element.entry.type = type;
  element.entry.start = type == kStreamEntry ? kEndOfChain : 0;
  if (type == kStorageEntry) {
    GetSystemTimeAsFileTime(&element.entry.created);
    element.entry.modified = element.entry.created;
  }
  // A new stream's empty chain is already correct, so there is nothing to read from the tables.
  element.chainLoaded = true;
  if (id == elements_.size()) {
    // Growing the vector can move the elements, so references obtained from Entry or Children must
    // not be kept across this call.
    elements_.push_back(std::move(element));
  } else {
    elements_[id] = std::move(element);
  }
  InsertChild(storage, id);
  MarkChanged();
  return id;
}

bool CompoundFile::IsOpenWithin(uint32_t id) const {
  // An explicit stack replaces recursion, so deep nesting does not use up the call stack. The
  // element itself is tested first.
  std::vector<uint32_t> pending{id};
  while (!pending.empty()) {
    const uint32_t current = pending.back();
    pending.pop_back();
    if (elements_[current].open) return true;
    for (uint32_t child : elements_[current].children) pending.push_back(child);
  }
  return false;
}

void CompoundFile::DestroyElement(uint32_t id) {
  RemoveChild(elements_[id].parent, id);
  std::vector<uint32_t> pending{id};
  while (!pending.empty()) {
    const uint32_t current = pending.back();
    pending.pop_back();
    Element& element = elements_[current];
    for (uint32_t child : element.children) pending.push_back(child);
    if (element.entry.type == kStreamEntry) {
      bool loaded = true;
      if (!element.chainLoaded) {
        // A damaged chain cannot be freed; its sectors stay allocated.
        loaded = SUCCEEDED(ComGuard([&] { PrepareStream(current); }));
      }
      // IsMini chooses the table the chain's numbers belong to. The freed sectors stay pinned
      // there until the next commit, so the committed file keeps its data.
      if (loaded) (IsMini(current) ? miniFat_ : fat_).Cut(&element.chain, 0);
    }
    // Clears the children, chain and open mark together, so it has to follow the steps that read
    // them.
    element = Element();
  }
  MarkChanged();
}

void CompoundFile::Rename(uint32_t id, std::u16string_view name) {
  const uint32_t parent = elements_[id].parent;
  // The entry leaves the list before its name changes, since a changed name in the old position
  // would break the order that binary search relies on.
  RemoveChild(parent, id);
  elements_[id].entry.name.assign(name);
  InsertChild(parent, id);
  MarkChanged();
}

void CompoundFile::SetTimes(uint32_t id, const FILETIME* created, const FILETIME* modified) {
  if (created != nullptr) elements_[id].entry.created = *created;
  if (modified != nullptr) elements_[id].entry.modified = *modified;
  MarkChanged();
}

void CompoundFile::SetClass(uint32_t id, const CLSID& clsid) {
  elements_[id].entry.clsid = clsid;
  MarkChanged();
}

void CompoundFile::SetStateBits(uint32_t id, DWORD bits, DWORD mask) {
  DirEntry& entry = elements_[id].entry;
  // Only bits set in the mask change. State 1100 with mask 0110 and bits 0010 keeps 1000 and gains
  // 0010, giving 1010.
  entry.stateBits = (entry.stateBits & ~mask) | (bits & mask);
  MarkChanged();
}

}  // namespace platform::cfb
