// Threads where they meet in the element layer, under either server's
// policy: a container nested in a stream grows (under the storage server's
// policy it then flushes the storages above) while another thread writes a
// stream of the outer container, a third flushes and lists the root, and a
// fourth opens and closes a storage of the root again and again. Every
// stream holds exactly its bytes afterwards. An array grown for one stream's
// block while another stream's write is on its way to the array beyond it.
// `./run test` runs them under ThreadSanitizer too.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "element_test_support.h"

namespace sorv::storage::test {
namespace {

constexpr int kChunks = 40;
constexpr LONG kChunk = 700;

// Forces one interleaving of a write and a growth of the array. The next
// write of a chosen length waits at the array (on its writer's thread) until
// another thread asks the array's size, or until a bound passes; that size
// query answers the size from before the write, lets the write go and
// returns once it is through. A growth that asks the size and then sets it
// would cut the write off again; one that keeps writes out while it grows
// holds the size query back until the bound has let the write through.
class HeldWriteArray final : public CPhysicalByteArray {
 public:
  explicit HeldWriteArray(CPhysicalByteArray* inner) : inner_(inner) {}

  void HoldNextWrite(LONG count) {
    std::lock_guard guard(lock_);
    holdCount_ = count;
  }
  // Whether the held write arrived (within a few seconds).
  bool WaitUntilHeld() {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(5), [&] { return held_; });
  }

  HRESULT Flush() override { return inner_->Flush(); }
  HRESULT ReadAt(LONGLONG offset, void* buffer, LONG count, LONG* done) override {
    return inner_->ReadAt(offset, buffer, count, done);
  }
  HRESULT WriteAt(LONGLONG offset, const void* buffer, LONG count, LONG* done) override {
    bool holding = false;
    {
      std::unique_lock guard(lock_);
      if (count == holdCount_ && !held_) {
        held_ = holding = true;
        changed_.notify_all();
        changed_.wait_for(guard, std::chrono::milliseconds(250), [&] { return released_; });
      }
    }
    const HRESULT hr = inner_->WriteAt(offset, buffer, count, done);
    if (holding) {
      std::lock_guard guard(lock_);
      written_ = true;
      changed_.notify_all();
    }
    return hr;
  }
  HRESULT GetSize(LONGLONG* size) override {
    const HRESULT hr = inner_->GetSize(size);
    std::unique_lock guard(lock_);
    if (held_ && !released_) {
      released_ = true;
      changed_.notify_all();
      changed_.wait_for(guard, std::chrono::seconds(5), [&] { return written_; });
    }
    return hr;
  }
  HRESULT SetSize(LONGLONG size) override { return inner_->SetSize(size); }
  HRESULT SetFileTime(LONGLONG fileTime) override { return inner_->SetFileTime(fileTime); }
  HRESULT Delete() override { return inner_->Delete(); }

 private:
  CZssPtr<CPhysicalByteArray> inner_;
  std::mutex lock_;
  std::condition_variable changed_;
  LONG holdCount_ = -1;
  bool held_ = false, released_ = false, written_ = false;
};

// A stream grows inside its last block, so the array is made to reach that
// block's end, while another thread's write into the next block (allocated,
// not yet on the array) is on its way: the written bytes stay.
TEST(ElementThreads, AnArrayGrownForOneBlockKeepsAWriteInFlightBeyondIt) {
  for (const ElementPolicy* policy : {&kZssElementPolicy, &kJssElementPolicy}) {
    SCOPED_TRACE(policy == &kZssElementPolicy ? "ZSS" : "Jss");
    CZssPtr<CMemoryByteArray> memory(new CMemoryByteArray());
    CZssPtr<HeldWriteArray> array(new HeldWriteArray(memory.get()));
    CZssPtr<CRootStorage> root;
    ASSERT_EQ(S_OK, CreateRootStorage(array.get(), *policy, kContainer, &root));
    CZssPtr<CStream> grown, written;
    ASSERT_EQ(S_OK, root->CreateStream(u"grown", kCreateStream, &grown));
    ASSERT_EQ(S_OK, root->CreateStream(u"written", kCreateStream, &written));
    LONG put = 0;
    // The array ends inside the block of "grown"; "written" takes the next.
    ASSERT_EQ(S_OK, grown->Write(Pattern(10, 1).data(), 10, &put));
    array->HoldNextWrite(10);
    std::thread writer([&] {
      LONG done = 0;
      EXPECT_EQ(S_OK, written->Write(Pattern(10, 2).data(), 10, &done));
    });
    ASSERT_TRUE(array->WaitUntilHeld());
    EXPECT_EQ(S_OK, grown->SetSize(20));
    writer.join();
    EXPECT_EQ(Pattern(10, 2), ReadAll(written.get()));
    std::vector<BYTE> expected = Pattern(10, 1);
    expected.resize(20);
    EXPECT_EQ(expected, ReadAll(grown.get()));
  }
}

TEST(ElementThreads, ANestedContainerGrowsWhileTheOuterOneIsWrittenFlushedAndOpened) {
  for (const ElementPolicy* policy : {&kZssElementPolicy, &kJssElementPolicy}) {
    SCOPED_TRACE(policy == &kZssElementPolicy ? "ZSS" : "Jss");
    Container c(*policy, kCreateStorage | 0x4200);  // 512-byte blocks
    CZssPtr<CRootStorage>& root = c.root;
    CZssPtr<CStorage> nested;
    ASSERT_EQ(S_OK, root->CreateStorage(u"N", kCreateStorageOnStream, &nested));
    c.NewStorage(u"D", {});
    CZssPtr<CStream> inside, outside;
    ASSERT_EQ(S_OK, nested->CreateStream(u"inside", kCreateStream, &inside));
    ASSERT_EQ(S_OK, root->CreateStream(u"outside", kCreateStream, &outside));
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      for (int i = 0; i < kChunks; ++i) {
        LONG put = 0;
        EXPECT_EQ(S_OK, inside->Write(Pattern(kChunk, i).data(), kChunk, &put));
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kChunks; ++i) {
        LONG put = 0;
        EXPECT_EQ(S_OK, outside->Write(Pattern(kChunk, 100 + i).data(), kChunk, &put));
      }
    });
    threads.emplace_back([&] {
      while (!done.load()) {
        EXPECT_EQ(S_OK, root->Flush());
        LONG count = 0;
        EXPECT_EQ(S_OK, root->GetElementCount(&count));
        for (LONG i = 1; i <= count; ++i) EXPECT_EQ(S_OK, root->GetElementInfo(i, nullptr, nullptr, nullptr, nullptr));
      }
    });
    threads.emplace_back([&] {
      while (!done.load()) {
        CZssPtr<CStorage> d;
        EXPECT_EQ(S_OK, root->OpenStorage(u"D", kOpenStorage, &d));
      }
    });
    threads[0].join();
    threads[1].join();
    done.store(true);
    threads[2].join();
    threads[3].join();
    std::vector<BYTE> expectedInside, expectedOutside;
    for (int i = 0; i < kChunks; ++i) {
      const std::vector<BYTE> a = Pattern(kChunk, i), b = Pattern(kChunk, 100 + i);
      expectedInside.insert(expectedInside.end(), a.begin(), a.end());
      expectedOutside.insert(expectedOutside.end(), b.begin(), b.end());
    }
    EXPECT_EQ(expectedInside, ReadAll(inside.get()));
    EXPECT_EQ(expectedOutside, ReadAll(outside.get()));
    inside.reset();
    outside.reset();
    nested.reset();
    root.reset();
    // What is on file opens for writing and holds the same bytes.
    c.Reopen(false);
    ASSERT_EQ(S_OK, root->OpenStorage(u"N", kOpenStorage, &nested));
    ASSERT_EQ(S_OK, nested->OpenStream(u"inside", kOpenStream, &inside));
    EXPECT_EQ(expectedInside, ReadAll(inside.get()));
  }
}

}  // namespace
}  // namespace sorv::storage::test
