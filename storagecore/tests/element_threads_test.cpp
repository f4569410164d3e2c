// Threads where they meet in the element layer, under either server's
// policy: a container nested in a stream grows (under the storage server's
// policy it then flushes the storages above) while another thread writes a
// stream of the outer container, a third flushes and lists the root, and a
// fourth opens and closes a storage of the root again and again. Every
// stream holds exactly its bytes afterwards. `./run test` runs them under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "storagecore/memory_byte_array.h"
#include "storagecore/root_storage.h"
#include "testing/bytes.h"

namespace sorv::zss::test {
namespace {

using sorv::testing::Pattern;

constexpr DWORD kContainer = 0x24201;  // 512-byte blocks, 4-byte entries, a storage
constexpr DWORD kCreateStream = 0x20002;
constexpr DWORD kOpenStream = 0x20002;
constexpr DWORD kCreateStorage = 0x20001;
constexpr DWORD kOpenStorage = 0x20001;
constexpr DWORD kCreateStorageOnStream = 0x24103;
constexpr int kChunks = 40;
constexpr LONG kChunk = 700;

std::vector<BYTE> ReadAll(CStream* stream) {
  LONGLONG size = 0;
  EXPECT_EQ(S_OK, stream->GetSize(&size));
  std::vector<BYTE> bytes(static_cast<size_t>(size));
  LONG got = 0;
  EXPECT_EQ(S_OK, stream->Seek(0, kSeekBegin, nullptr));
  EXPECT_EQ(S_OK, stream->Read(bytes.data(), static_cast<LONG>(size), &got));
  bytes.resize(static_cast<size_t>(got));
  return bytes;
}

TEST(ElementThreads, ANestedContainerGrowsWhileTheOuterOneIsWrittenFlushedAndOpened) {
  for (const ElementPolicy* policy : {&kZssElementPolicy, &kJssElementPolicy}) {
    SCOPED_TRACE(policy == &kZssElementPolicy ? "ZSS" : "Jss");
    CZssPtr<CMemoryByteArray> array(new CMemoryByteArray());
    CZssPtr<CRootStorage> root;
    ASSERT_EQ(S_OK, CreateRootStorage(array.get(), *policy, kContainer, &root));
    CZssPtr<CStorage> nested, plain;
    ASSERT_EQ(S_OK, root->CreateStorage(u"N", kCreateStorageOnStream, &nested));
    ASSERT_EQ(S_OK, root->CreateStorage(u"D", kCreateStorage, &plain));
    plain.reset();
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
    ASSERT_EQ(S_OK, OpenRootStorage(array.get(), *policy, false, false, &root));
    ASSERT_EQ(S_OK, root->OpenStorage(u"N", kOpenStorage, &nested));
    ASSERT_EQ(S_OK, nested->OpenStream(u"inside", kOpenStream, &inside));
    EXPECT_EQ(expectedInside, ReadAll(inside.get()));
  }
}

}  // namespace
}  // namespace sorv::zss::test
