// The one element layer under the two servers' policies: each rule on which
// the storage server and the Jss driver part (ElementPolicy) shown by the
// same scenario on a new container of each, with what each must answer; and
// the reference count that both rely on.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "element_test_support.h"
#include "storagecore/stream_byte_array.h"

namespace sorv::storage::test {
namespace {

// A scenario with the answer expected under either policy. The answers share one integer type, so
// the same field may hold an HRESULT, a bool, a position, a flag word or a byte count, depending
// on what the scenario returns.
struct Rule {
  const char* what;
  // Takes the container by reference because scenarios close, replace and reopen its root.
  std::function<LONGLONG(Container&)> scenario;
  LONGLONG zss;
  LONGLONG jss;
};

TEST(ElementLayer, EachPolicyFieldGivesItsServersAnswer) {
  // Each label starts with the policy field its scenario exercises, and the label is what a
  // failure's trace shows.
  const Rule rules[] = {
      {"sharedOpens: a stream opened twice",
       [](Container& c) -> LONGLONG {
         // The first stream must stay open across the second open, or nothing would be shared.
         CZssPtr<CStream> first = c.NewStream(c.root.get(), u"S", 10), second;
         return c.root->OpenStream(u"S", kOpenStream, &second);
       },
       StorageError_InUse, S_OK},
      {"sharedOpens: a storage opened twice is the same object",
       [](Container& c) -> LONGLONG {
         CZssPtr<CStorage> first, second;
         EXPECT_EQ(S_OK, c.root->CreateStorage(u"D", kCreateStorage, &first));
         HRESULT hr = c.root->OpenStorage(u"D", kOpenStorage, &second);
         // Failure codes are negative, so a failed open cannot be mistaken for the 0 or 1 of the
         // comparison.
         return SUCCEEDED(hr) ? first.get() == second.get() : hr;
       },
       StorageError_InUse, true},
      {"inheritsReadOnly: a stream opened read/write from a read-only storage",
       [](Container& c) -> LONGLONG {
         c.NewStorage(u"D", {u"x"});
         CZssPtr<CStorage> d;
         EXPECT_EQ(S_OK, c.root->OpenStorage(u"D", kOpenStorageReadOnly, &d));
         CZssPtr<CStream> x;
         // This open succeeds under both policies; the difference shows only in the write.
         EXPECT_EQ(S_OK, d->OpenStream(u"x", kOpenStream, &x));
         LONG put = 0;
         return x->Write(Pattern(5).data(), 5, &put);
       },
       StateError_ReadOnly, S_OK},
      {"createHonoursAccess: a stream created with read-only bits",
       [](Container& c) -> LONGLONG {
         CZssPtr<CStream> s;
         // Creation succeeds either way, so the read-only bits can be seen only in what the write
         // answers.
         EXPECT_EQ(S_OK, c.root->CreateStream(u"S", kOpenStreamReadOnly, &s));
         LONG put = 0;
         return s->Write(Pattern(5).data(), 5, &put);
       },
       S_OK, StateError_ReadOnly},
      {"recoveryFlag: a storage with a damaged record, opened with 0x2000000",
       [](Container& c) -> LONGLONG {
         const LONGLONG directory = c.NewStorage(u"D", {u"x"});
         // The root goes first, so that it can neither keep the old record in memory nor write it
         // back over the damage.
         c.root.reset();
         const BYTE noType[4] = {};
         LONG put = 0;
         // The directory's first record starts its first block, and the four bytes at 0x40 in a
         // record are its flags. Zeroing them leaves the record for the stream x without a type.
         EXPECT_EQ(S_OK, c.array->WriteAt(Container::Offset(directory) + 0x40, noType, 4, &put));
         c.Reopen(false);
         CZssPtr<CStorage> d;
         return c.root->OpenStorage(u"D", kOpenStorage | 0x2000000, &d);
       },
       S_OK, StorageError_NotStorageFile},
      {"openFailsAsNotStorageFile: a table block past the end of the array",
       [](Container& c) -> LONGLONG {
         c.root.reset();
         // The cut leaves too few bytes for a header and a whole table block, so the open meets a
         // table it cannot read in full.
         EXPECT_EQ(S_OK, c.array->SetSize(300));
         CZssPtr<CRootStorage> root;
         return OpenRootStorage(c.array.get(), c.policy, true, false, &root);
       },
       StorageError_PartMissing, StorageError_NotStorageFile},
      {"replaceStreamFlag: CreateStream of an existing stream with 0x40000",
       [](Container& c) -> LONGLONG {
         // The returned stream is dropped at once, so the second creation meets an existing name
         // and not an open stream.
         c.NewStream(c.root.get(), u"S", 1000);
         CZssPtr<CStream> s;
         return c.root->CreateStream(u"S", kCreateStream | 0x40000, &s);
       },
       StorageError_AlreadyExists, S_OK},
      {"reservesDirectoryRecord: a creation in manual mode gives the directory a block",
       [](Container& c) -> LONGLONG {
         // Set before the creation, so that an automatic flush does not give the directory its
         // block first.
         c.root->SetManualFlush(true);
         c.NewStream(c.root.get(), u"S", 0);
         // -1 stands for an element without blocks.
         return c.root->Entry()->FirstBlock() != -1;
       },
       false, true},
      {"rootKeepsCreationType: the type of a root created with type 3",
       [](Container& c) -> LONGLONG {
         c.root.reset();
         EXPECT_EQ(S_OK, CreateRootStorage(c.array.get(), c.policy, kCreateStorageOnStream, &c.root));
         DWORD flags = 0;
         EXPECT_EQ(S_OK, c.root->GetInfo(nullptr, nullptr, nullptr, &flags));
         // Masking leaves just the type, so other flags of the root cannot disturb the comparison.
         return flags & kFlagTypeMask;
       },
       1, 3},
      {"namesNestedRootAfterElement: the nested root's name",
       [](Container& c) -> LONGLONG {
         CZssPtr<CStorage> nested;
         EXPECT_EQ(S_OK, c.root->CreateStorage(u"N", kCreateStorageOnStream, &nested));
         std::u16string name;
         EXPECT_EQ(S_OK, nested->GetInfo(nullptr, nullptr, &name, nullptr));
         return name == u"N";
       },
       false, true},
      {"restartsElementWithoutBlocks: the position after a write at 50 into a new stream",
       [](Container& c) -> LONGLONG {
         CZssPtr<CStream> s = c.NewStream(c.root.get(), u"S", 0);
         EXPECT_EQ(S_OK, s->Seek(50, kSeekBegin, nullptr));
         LONG put = 0;
         EXPECT_EQ(S_OK, s->Write(Pattern(10).data(), 10, &put));
         // Ten bytes written at 50 end at 60. A policy that restarts a stream without blocks
         // writes them at 0 and ends at 10.
         return c.Position(s.get());
       },
       60, 10},
      {"zerosPastArrayEnd: a read of a block handed out but never written",
       [](Container& c) -> LONGLONG {
         CZssPtr<CStream> s = c.NewStream(c.root.get(), u"S", 600);  // ends inside its third block
         // Only the size in the entry changes and nothing is written, so the entry now claims the
         // unwritten rest of the third block, where the array may already have ended.
         s->Entry()->SetSize(3 * kBlock);
         std::vector<BYTE> bytes(3 * kBlock);
         LONG got = 0;
         EXPECT_EQ(S_OK, s->Seek(0, kSeekBegin, nullptr));
         return s->Read(bytes.data(), 3 * kBlock, &got);
       },
       StorageError_PartMissing, S_OK},
      {"failedReadMovesPosition: the position after a read of a chain shorter than its size",
       [](Container& c) -> LONGLONG {
         CZssPtr<CStream> s = c.NewStream(c.root.get(), u"S", 4 * kBlock);
         // The entry claims eight blocks while the chain holds four, so the read must fail
         // halfway. The position then tells whether the four blocks that were there count as read.
         s->Entry()->SetSize(8 * kBlock);
         std::vector<BYTE> bytes(8 * kBlock);
         LONG got = 0;
         EXPECT_EQ(S_OK, s->Seek(0, kSeekBegin, nullptr));
         EXPECT_EQ(StorageError_NotStorageFile, s->Read(bytes.data(), 8 * kBlock, &got));
         return c.Position(s.get());
       },
       0, 4 * kBlock},
      {"cutMovesPosition: the position after a cut below it",
       [](Container& c) -> LONGLONG {
         CZssPtr<CStream> s = c.NewStream(c.root.get(), u"S", 100);
         EXPECT_EQ(S_OK, s->Seek(90, kSeekBegin, nullptr));
         // The position 90 now lies past the new end at 40: one policy leaves it there, the other
         // moves it back to the end.
         EXPECT_EQ(S_OK, s->SetSize(40));
         return c.Position(s.get());
       },
       90, 40},
      {"reportsOpenAccess: the flags of a storage opened read-only",
       [](Container& c) -> LONGLONG {
         c.NewStorage(u"D", {});
         CZssPtr<CStorage> d;
         EXPECT_EQ(S_OK, c.root->OpenStorage(u"D", kOpenStorageReadOnly, &d));
         DWORD flags = 0;
         // The parent is asked while the storage is still open, so the flags can reflect how it
         // was opened.
         EXPECT_EQ(S_OK, c.root->GetElementInfo(1, nullptr, &flags, nullptr, nullptr));
         return flags;
       },
       0x10001, 0x20001},
      {"nestedGrowthFlushesParents: the outer directory is on file after a nested container grew",
       [](Container& c) -> LONGLONG {
         CZssPtr<CStorage> nested;
         EXPECT_EQ(S_OK, c.root->CreateStorage(u"N", kCreateStorageOnStream, &nested));
         // These 5000 bytes make the nested container grow inside its outer stream, and that
         // growth is what may flush the parents.
         c.NewStream(nested.get(), u"inside", 5000);
         // A clean outer root means that its directory has been written, without an explicit flush
         // here.
         return !c.root->IsDirty();
       },
       true, false},
      {"directoryRecordsPerWrite: the largest write of a directory of 8193 records",
       [](Container& c) -> LONGLONG {
         // 64 KiB blocks: no table block interrupts the directory's chain.
         c.root.reset();
         // Code 9 in 0x4900 gives 256 << 8 = 65536 bytes a block, and with four-byte entries a
         // single table block covers 16384 of them. The directory takes 8193 x 128 = 1048704
         // bytes, or 17 blocks.
         EXPECT_EQ(S_OK, CreateRootStorage(c.array.get(), c.policy, kCreateStorage | 0x4900, &c.root));
         CZssPtr<CountingByteArray> counting = c.ReopenCounted();
         // Holds the directory back until the explicit flush, which then writes all records
         // together.
         c.root->SetManualFlush(true);
         for (int i = 0; i < 8193; ++i) {
           CZssPtr<CStorage> d;
           // The elements share one name, which needs the flag that allows duplicates.
           EXPECT_EQ(S_OK, c.root->CreateStorage(u"D", kCreateStorage | kFlagAllowDuplicateName, &d));
         }
         // Forgets the writes made so far, so that only those of the flush are measured.
         counting->writes.clear();
         EXPECT_EQ(S_OK, c.root->Flush());
         LONG largest = 0;
         // A limit of 8192 records makes the largest write 1048576 bytes and leaves the last
         // record for another one. Without the limit the whole directory goes out in one write.
         for (const CountingByteArray::Call& write : counting->writes) largest = std::max(largest, write.count);
         return largest;
       },
       8192 * 128, 8193 * 128},
      {"destroyWritesInnerDirectories: whether destroying a storage writes its directory",
       [](Container& c) -> LONGLONG {
         // Keeps the first block of the inner directory, the place where a write of that directory
         // would begin.
         const LONGLONG directory = c.NewStorage(u"D", {u"a", u"b"});
         CZssPtr<CountingByteArray> counting = c.ReopenCounted();
         EXPECT_EQ(S_OK, c.root->DestroyElement(u"D"));
         for (const CountingByteArray::Call& write : counting->writes) {
           if (write.offset == Container::Offset(directory)) return true;
         }
         return false;
       },
       true, false},
      {"flushWritesTableFirst: the first write of a flush in manual mode is the table's",
       [](Container& c) -> LONGLONG {
         CZssPtr<CountingByteArray> counting = c.ReopenCounted();
         c.root->SetManualFlush(true);
         c.NewStream(c.root.get(), u"S", 1000);
         counting->writes.clear();
         EXPECT_EQ(S_OK, c.root->Flush());
         // Formatting puts the table in block 1, so a first write at that offset is the table's.
         // The list is checked for being empty because front() needs an element.
         return !counting->writes.empty() && counting->writes.front().offset == Container::Offset(1);
       },
       false, true},
      {"closeWritesRootEntryAndTable: what closing an unchanged root writes",
       [](Container& c) -> LONGLONG {
         CZssPtr<CountingByteArray> counting = c.ReopenCounted();
         c.root.reset();
         // The answer 0x40 means exactly one write, at the root entry. No write, or a second one,
         // gives 0.
         return counting->writes.size() == 1 && counting->writes[0].offset == kOffsetRootEntry ? 0x40 : 0;
       },
       0, 0x40},
      {"emptyReadsSucceedFirst: a read of -5 bytes",
       [](Container& c) -> LONGLONG {
         CZssPtr<CStream> s = c.NewStream(c.root.get(), u"S", 10);
         BYTE byte = 0;
         LONG got = 0;
         return s->Read(&byte, -5, &got);
       },
       E_INVALIDARG, S_OK},
      {"negativeSizeIsEmpty: SetSize(-3)",
       [](Container& c) -> LONGLONG {
         CZssPtr<CStream> s = c.NewStream(c.root.get(), u"S", 10);
         // Only the return code is compared; the resulting size is not looked at.
         return s->SetSize(-3);
       },
       E_INVALIDARG, S_OK},
      {"readOnlyBeforeProperties: null properties in a read-only container",
       [](Container& c) -> LONGLONG {
         c.NewStream(c.root.get(), u"S", 10);
         c.Reopen(true);
         // Two errors apply at once, a read-only container and a null pointer, so the answer shows
         // which check runs first.
         return c.root->SetElementProperties(1, 1, nullptr);
       },
       StateError_ReadOnly, E_POINTER},
      {"readOnlyBeforeRenameNames: a null name in a read-only container",
       [](Container& c) -> LONGLONG {
         c.Reopen(true);
         // Again two errors compete, but the order is reversed: the policy that reports read-only
         // first for properties reports the null name first here.
         return c.root->RenameElement(nullptr, u"x");
       },
       ArgumentError_NullName, StateError_ReadOnly},
      {"refusesEmptyNameEverywhere: OpenStream of an empty name",
       [](Container& c) -> LONGLONG {
         CZssPtr<CStream> s;
         // No element has an empty name, so one answer comes from a check of the name and the
         // other from a search that finds nothing.
         return c.root->OpenStream(u"", kOpenStream, &s);
       },
       StorageError_EmptyName, StorageError_NotFound},
      {"refusesEmptyNameEverywhere: DestroyElement of an empty name",
       [](Container& c) -> LONGLONG { return c.root->DestroyElement(u""); }, StorageError_EmptyName,
       StorageError_NotFound},
      {"readOnlyBeforeProperties: a read-only stream's null properties",
       [](Container& c) -> LONGLONG {
         c.NewStream(c.root.get(), u"S", 10);
         CZssPtr<CStream> s;
         EXPECT_EQ(S_OK, c.root->OpenStream(u"S", kOpenStreamReadOnly, &s));
         // Here the container is writable and only the stream is read-only, so the order of checks
         // is tested on the stream itself.
         return s->SetProperties(1, nullptr);
       },
       StateError_ReadOnly, E_POINTER},
  };
  for (const Rule& rule : rules) {
    for (const ElementPolicy* policy : {&kZssElementPolicy, &kJssElementPolicy}) {
      const bool zss = policy == &kZssElementPolicy;
      SCOPED_TRACE(std::string(rule.what) + (zss ? " (ZSS)" : " (Jss)"));
      // Scenarios cut, damage and refill their array, so each run gets a new container and no rule
      // depends on the one before.
      Container container(*policy);
      // Stops the test at once, because the scenarios use the root without checking it.
      ASSERT_TRUE(container.root);
      EXPECT_EQ(zss ? rule.zss : rule.jss, rule.scenario(container));
    }
  }
}

// Either server's rules leave a container whose chains are whole: nested
// and plain storages made, a stream discarded, cut and renamed, and the
// container reopens for writing (no two chains share a block) with its
// nested stream intact.
TEST(ElementLayer, AContainerChangedUnderEitherPolicyReopensForWriting) {
  for (const ElementPolicy* policy : {&kZssElementPolicy, &kJssElementPolicy}) {
    Container c(*policy);
    {
      // The scope closes these objects before the rename and the reopen, so no element is still
      // open when its parent changes.
      CZssPtr<CStorage> nested, plain;
      ASSERT_EQ(S_OK, c.root->CreateStorage(u"N", kCreateStorageOnStream, &nested));
      c.NewStream(nested.get(), u"inside", 3000);
      ASSERT_EQ(S_OK, c.root->CreateStorage(u"D", kCreateStorage, &plain));
      CZssPtr<CStream> s = c.NewStream(plain.get(), u"S", 2000);
      ASSERT_EQ(S_OK, s->Discard(600));
      ASSERT_EQ(S_OK, s->SetSize(1500));
    }
    ASSERT_EQ(S_OK, c.root->RenameElement(u"D", u"E"));
    c.Reopen(false);
    CZssPtr<CStorage> nested;
    ASSERT_EQ(S_OK, c.root->OpenStorage(u"N", kOpenStorage, &nested));
    CZssPtr<CStream> inside;
    ASSERT_EQ(S_OK, nested->OpenStream(u"inside", kOpenStream, &inside));
    // The nested bytes must survive both the changes to its neighbour and the reopen.
    EXPECT_EQ(Pattern(3000), ReadAll(inside.get()));
  }
}

// An open for writing reads each directory once (its chain check's read
// serves the storage's load), and a directory changed after the check is
// read anew: a storage written and closed, and one destroyed and made again
// on the same blocks, list what they hold now.
TEST(ElementLayer, DirectoriesReadByTheOpenServeLoadsUntilTheContainerChanges) {
  for (const ElementPolicy* policy : {&kZssElementPolicy, &kJssElementPolicy}) {
    SCOPED_TRACE(policy == &kZssElementPolicy ? "zss" : "jss");
    Container c(*policy);
    c.NewStorage(u"D", {u"a"});
    const LONGLONG replaced = c.NewStorage(u"E", {u"old"});
    CZssPtr<CountingByteArray> counting = c.ReopenCounted();
    // Drops the reads of the open itself, so that an empty list further down proves the directory
    // of D came from memory.
    counting->reads.clear();
    auto names = [&](const char16_t* storageName) {
      CZssPtr<CStorage> storage;
      EXPECT_EQ(S_OK, c.root->OpenStorage(storageName, kOpenStorage, &storage));
      std::vector<std::u16string> listed;
      // The expectation above does not stop the lambda, so a failed open must not be dereferenced;
      // it then lists nothing.
      if (storage) storage->VisitElements(100, [&](const CStorageEntry& entry) { listed.push_back(entry.Name()); });
      return listed;
    };
    EXPECT_EQ(std::vector<std::u16string>{u"a"}, names(u"D"));
    // Has to be checked before the storage is changed, since later loads may read the array again.
    EXPECT_TRUE(counting->reads.empty());
    {
      CZssPtr<CStorage> d;
      ASSERT_EQ(S_OK, c.root->OpenStorage(u"D", kOpenStorage, &d));
      // Adds a record after the check has read the directory, so a kept copy would list only the
      // first stream.
      c.NewStream(d.get(), u"b", 10);
    }
    EXPECT_EQ((std::vector<std::u16string>{u"a", u"b"}), names(u"D"));
    ASSERT_EQ(S_OK, c.root->DestroyElement(u"E"));
    // Allocation takes the lowest free blocks, so the new directory lands on the block of the
    // destroyed one. Only with the same block would a stale copy show up, as the old name in the
    // list below.
    EXPECT_EQ(replaced, c.NewStorage(u"E", {u"new"}));
    EXPECT_EQ(std::vector<std::u16string>{u"new"}, names(u"E"));
  }
}

// The reference count: a cache that holds no reference revives an object
// only while it lives, and references taken and dropped while it closes
// never delete it again.
// An open reads the container's first bytes in one call; they serve later
// reads while no one else can change the container: after a write through
// the container its readers see what was written, and a container opened
// read-only (whose file a writer may hold) reads what the array holds now.
TEST(ElementLayer, BytesReadAheadByTheOpenServeReadsOnlyWhileTheyAreCurrent) {
  for (const ElementPolicy* policy : {&kZssElementPolicy, &kJssElementPolicy}) {
    SCOPED_TRACE(policy == &kZssElementPolicy ? "zss" : "jss");
    Container c(*policy);
    c.NewStorage(u"D", {u"a"});
    c.NewStream(c.root.get(), u"S", 1000);
    // Noted while the root is open, for a later write that goes straight to the array.
    const LONGLONG offset = Container::Offset(c.root->FindElement(u"S")->FirstBlock());
    // The second argument varies the pattern: the default, 7 and 9 tell three versions of the same
    // stream apart.
    const std::vector<BYTE> changed = Pattern(1000, 7);
    auto open = [&](CStorage* storage) {
      CZssPtr<CStream> stream;
      EXPECT_EQ(S_OK, storage->OpenStream(u"S", kOpenStreamReadOnly, &stream));
      return stream;
    };

    CZssPtr<CountingByteArray> counting = c.ReopenCounted();
    // The one read made by the open is the baseline for the two later counts.
    EXPECT_EQ(1u, counting->reads.size());
    CZssPtr<CStorage> d;
    ASSERT_EQ(S_OK, c.root->OpenStorage(u"D", kOpenStorage, &d));
    EXPECT_EQ(Pattern(1000), ReadAll(open(c.root.get()).get()));
    // Opening D and reading all of the stream added no read, so both were served from the bytes
    // read ahead.
    EXPECT_EQ(1u, counting->reads.size());
    {
      CZssPtr<CStream> s;
      ASSERT_EQ(S_OK, c.root->OpenStream(u"S", kOpenStream, &s));
      LONG put = 0;
      ASSERT_EQ(S_OK, s->Write(changed.data(), 1000, &put));
    }
    EXPECT_EQ(changed, ReadAll(open(c.root.get()).get()));
    // The changed bytes alone could come from a patched copy; the higher count shows that the
    // array was read again.
    EXPECT_GT(counting->reads.size(), 1u);

    c.root.reset();
    counting = new CountingByteArray(c.array.get());
    // The first bool opens the root read-only, the case in which someone else may be writing to
    // the array.
    ASSERT_EQ(S_OK, OpenRootStorage(counting.get(), c.policy, true, false, &c.root));
    LONG put = 0;
    // Bypasses the open root, as another writer would. A root still relying on bytes from its open
    // would return the pattern made with 7.
    ASSERT_EQ(S_OK, c.array->WriteAt(offset, Pattern(1000, 9).data(), 1000, &put));
    EXPECT_EQ(Pattern(1000, 9), ReadAll(open(c.root.get()).get()));

    // An array that cannot give the first bytes in one read: the open reads
    // the header alone, and the rest as it needs it.
    struct ShortReads : CountingByteArray {
      using CountingByteArray::CountingByteArray;
      HRESULT ReadAt(LONGLONG at, void* buffer, LONG count, LONG* done) override {
        // Large calls fail outright instead of coming back short, so the open must cope with an
        // error and go on with smaller reads.
        if (count > 2 * kBlock) return E_FAIL;
        return CountingByteArray::ReadAt(at, buffer, count, done);
      }
    };
    c.root.reset();
    CZssPtr<ShortReads> limited(new ShortReads(c.array.get()));
    ASSERT_EQ(S_OK, OpenRootStorage(limited.get(), c.policy, false, false, &c.root));
    CZssPtr<CStream> s;
    ASSERT_EQ(S_OK, c.root->OpenStream(u"S", kOpenStreamReadOnly, &s));
    // A hundred bytes stay under the limit, while a read of the whole stream could ask for more
    // than two blocks in one call.
    std::vector<BYTE> head(100);
    LONG got = 0;
    ASSERT_EQ(S_OK, s->Read(head.data(), 100, &got));
    const std::vector<BYTE> written = Pattern(1000, 9);
    EXPECT_EQ(std::vector<BYTE>(written.begin(), written.begin() + 100), head);
  }
}

TEST(ElementLayer, AClosingObjectCannotBeRevivedNorDeletedTwice) {
  // Reports to variables outside the object, because its own members are gone by the time the test
  // looks.
  struct Probe : CZssRefCountedObject {
    int* deletions;
    bool* revived;
    Probe(int* d, bool* r) : deletions(d), revived(r) {}
    ~Probe() override { ++*deletions; }
    // Release has already stored the closing value when this runs, so the attempt to take a
    // reference must fail.
    void FinalRelease() noexcept override {
      *revived = TryAddRef();
      // The count goes one above the closing value and back. Had it stayed at zero, this would go
      // 0, 1, 0 and start a second deletion.
      CZssPtr<Probe> self(this);  // taken and dropped while closing
    }
  };
  int deletions = 0;
  // Starts as true, so the test also fails if FinalRelease never runs.
  bool revived = true;
  CZssPtr<Probe> probe(new Probe(&deletions, &revived));
  ASSERT_TRUE(probe->TryAddRef());  // alive: a cache may take a reference
  // Gives back the reference just taken, which leaves the pointer's own as the last one for the
  // reset to drop.
  probe->Release();
  probe.reset();
  EXPECT_FALSE(revived);
  EXPECT_EQ(1, deletions);
}

}  // namespace
}  // namespace sorv::storage::test
