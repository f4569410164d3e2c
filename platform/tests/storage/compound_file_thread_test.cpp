// Threads: streams of one file written from several threads while another
// thread commits the root, and memory stream clones used from two threads.
// Run under ThreadSanitizer (label "threads").
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/utf.h"
#include "storage/storage_test_support.h"
#include "testing/bytes.h"
#include "testing/temp_dir.h"

namespace storage_test {
namespace {

using sorv::testing::Pattern;

// Four writers append 40 chunks of 3000 bytes, 120000 in total, to a stream of their own while a
// fifth thread commits. The second chunk takes a stream from 3000 to 6000 bytes, so it leaves the
// mini stream while commits may be running.
TEST(CompoundFileThreads, StreamsWrittenOnThreadsWhileTheRootCommits) {
  sorv::testing::TempDir dir;
  const std::u16string path = platform::ToUtf16(dir.File("threads.cfb"));
  constexpr int kWriters = 4;
  constexpr size_t kChunk = 3000, kChunks = 40;
  {
    ComPtr<IStorage> root, data;
    ASSERT_EQ(S_OK, StgCreateDocfile(path.c_str(), kCreate, 0, &root));
    ASSERT_EQ(S_OK, root->CreateStorage(u"Data", kCreate, 0, 0, &data));
    // Sized before the threads start and not resized later. A writer touches only its own element,
    // so the vector needs no lock.
    std::vector<ComPtr<IStream>> streams(kWriters);
    for (int i = 0; i < kWriters; ++i) {
      const std::u16string name = u"MuxData" + std::u16string(1, static_cast<char16_t>(u'0' + i));
      ASSERT_EQ(S_OK, data->CreateStream(name.c_str(), kCreate, 0, 0, &streams[i]));
    }
    // Set to the full count up front, so the committing thread cannot see zero before the writers
    // have started.
    std::atomic<int> running{kWriters};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
      // i is captured by value because the loop goes on changing it. The rest is captured by
      // reference and stays alive until the joins below.
      threads.emplace_back([&, i] {
        const std::vector<BYTE> bytes = Pattern(kChunk * kChunks, static_cast<unsigned>(i));
        for (size_t c = 0; c < kChunks; ++c) {
          ULONG done = 0;
          EXPECT_EQ(S_OK, streams[i]->Write(&bytes[c * kChunk], static_cast<ULONG>(kChunk), &done));
        }
        // Released on the writer's thread and before the count drops, so that closing a stream can
        // also overlap with a commit.
        streams[i] = nullptr;
        --running;
      });
    }
    threads.emplace_back([&] {
      while (running > 0) {
        EXPECT_EQ(S_OK, root->Commit(STGC_DEFAULT));
        EXPECT_EQ(S_OK, data->Commit(STGC_DEFAULT));
      }
    });
    for (auto& t : threads) t.join();
  }
  ComPtr<IStorage> root, data;
  ASSERT_EQ(S_OK, StgOpenStorage(path.c_str(), nullptr, kRead, nullptr, 0, &root));
  ASSERT_EQ(S_OK, root->OpenStorage(u"Data", nullptr, kRead, nullptr, 0, &data));
  for (int i = 0; i < kWriters; ++i) {
    const std::u16string name = u"MuxData" + std::u16string(1, static_cast<char16_t>(u'0' + i));
    EXPECT_EQ(Pattern(kChunk * kChunks, static_cast<unsigned>(i)), ReadStream(data, name.c_str())) << i;
  }
}

// The two streams share bytes but not a seek position. The reader may catch up and get 0 bytes,
// still with S_OK, so neither content nor done is checked. Only the final size is certain: 1000
// writes of 10 bytes, seen through the clone.
TEST(CompoundFileThreads, MemoryStreamClonesOnTwoThreads) {
  ComPtr<IStream> stream, clone;
  ASSERT_EQ(S_OK, CreateStreamOnHGlobal(nullptr, TRUE, &stream));
  ASSERT_EQ(S_OK, stream->Clone(&clone));
  std::thread writer([&] {
    for (int i = 0; i < 1000; ++i) {
      ULONG done = 0;
      EXPECT_EQ(S_OK, stream->Write("0123456789", 10, &done));
    }
  });
  std::thread reader([&] {
    char buffer[64];
    for (int i = 0; i < 1000; ++i) {
      ULONG done = 0;
      EXPECT_EQ(S_OK, clone->Read(buffer, sizeof(buffer), &done));
    }
  });
  writer.join();
  reader.join();
  STATSTG stat{};
  ASSERT_EQ(S_OK, clone->Stat(&stat, STATFLAG_NONAME));
  EXPECT_EQ(10000u, stat.cbSize.QuadPart);
}

}  // namespace
}  // namespace storage_test
