// Threads where they meet in the element layer, under either server's
// policy: a container nested in a stream grows (under the storage server's
// policy it then flushes the storages above) while another thread writes a
// stream of the outer container, a third flushes and lists the root, and a
// fourth opens and closes a storage of the root again and again. Every
// stream holds exactly its bytes afterwards. `./run test` runs them under
// ThreadSanitizer too.
#include <atomic>
#include <thread>
#include <vector>

#include "element_test_support.h"

namespace sorv::storage::test {
namespace {

constexpr int kChunks = 40;
constexpr LONG kChunk = 700;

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
