// Threads where they meet in the Jss engine: streams written in parallel
// while the root flushes, OpenStorage racing the release of the storage it
// would hand out again, two objects on one stream while one of them cuts
// it. `./run test` runs them under ThreadSanitizer too.
#include <atomic>
#include <thread>

#include "jss_test_support.h"

namespace sorv::jss::test {
namespace {


CZssPtr<CRootStorage> NewRoot(CMemoryByteArray* array) {
  CZssPtr<CRootStorage> root;
  EXPECT_EQ(S_OK, CreateRootStorage(array, 0x24201, &root));  // 512-byte blocks
  return root;
}

TEST(JssThreads, StreamsWrittenInParallelWhileTheRootFlushes) {
  constexpr int kWriters = 4;
  constexpr int kChunks = 60;
  CZssPtr<CMemoryByteArray> array = Memory();
  CZssPtr<CRootStorage> root = NewRoot(array.get());
  std::vector<CZssPtr<CStream>> streams;
  for (int i = 0; i < kWriters; ++i) {
    const std::u16string name = u"w" + std::u16string(1, static_cast<char16_t>(u'0' + i));
    streams.push_back(NewStream(root.get(), name.c_str()));
  }
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread flusher([&] {
    while (!done.load()) {
      if (FAILED(root->Flush())) ++failures;
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      for (int chunk = 0; chunk < kChunks; ++chunk) {
        const Bytes bytes = Pattern(700 + chunk, static_cast<unsigned>(i * 100 + chunk));
        LONG put = 0;
        if (FAILED(streams[static_cast<size_t>(i)]->Write(bytes.data(), static_cast<LONG>(bytes.size()), &put)) ||
            put != static_cast<LONG>(bytes.size())) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& t : writers) t.join();
  done = true;
  flusher.join();
  EXPECT_EQ(0, failures.load());
  streams.clear();
  root.reset();
  // Every stream holds its chunks; the root entry and directory did not land
  // in anybody's data.
  const JssImage image = sorv::testing::ReadJss(BytesOf(array.get()));
  for (int i = 0; i < kWriters; ++i) {
    Bytes expected;
    for (int chunk = 0; chunk < kChunks; ++chunk) {
      const Bytes bytes = Pattern(700 + chunk, static_cast<unsigned>(i * 100 + chunk));
      expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(expected, image.At({u"w" + std::u16string(1, static_cast<char16_t>(u'0' + i))}).data);
  }
  HRESULT hr = E_FAIL;
  OpenBytes(array.get(), false, &hr);
  EXPECT_EQ(S_OK, hr);
}

// In manual mode a storage writes its directory when it closes: a thread
// that opens it again meanwhile gets the live object, or a new one that
// reads what the closing one wrote, never a directory from before it.
TEST(JssThreads, OpenStorageRacingTheLastReleaseHandsOutALiveObject) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  CZssPtr<CMemoryByteArray> array = Memory();
  CZssPtr<CRootStorage> root = NewRoot(array.get());
  {
    CZssPtr<CStorage> made;
    ASSERT_EQ(S_OK, root->CreateStorage(u"D", jssFlags_CreateStorage, &made));
  }
  root->SetManualFlush(true);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        CZssPtr<CStorage> storage;
        if (FAILED(root->OpenStorage(u"D", jssFlags_OpenStorage, &storage))) {
          ++failures;
          continue;
        }
        const std::u16string name = platform::ToUtf16("s" + std::to_string(t) + "_" + std::to_string(round));
        CZssPtr<CStream> stream;
        if (FAILED(storage->CreateStream(name.c_str(), jssFlags_CreateStream, &stream))) ++failures;
        // The last release here races the other threads' OpenStorage.
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  CZssPtr<CStorage> storage;
  ASSERT_EQ(S_OK, root->OpenStorage(u"D", jssFlags_OpenStorage, &storage));
  LONG count = 0;
  ASSERT_EQ(S_OK, storage->GetElementCount(&count));
  EXPECT_EQ(kThreads * kRounds, count);
}

TEST(JssThreads, TwoObjectsOnOneStreamWhileOneCutsIt) {
  CZssPtr<CMemoryByteArray> array = Memory();
  CZssPtr<CRootStorage> root = NewRoot(array.get());
  CZssPtr<CStream> writer = NewStream(root.get(), u"S");
  CZssPtr<CStream> cutter = Open(root.get(), u"S");
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread cut([&] {
    for (LONGLONG size = 0; !done.load(); size = (size + 1531) % 40000) {
      if (FAILED(cutter->SetSize(size))) ++failures;
      if (FAILED(cutter->Discard(1))) ++failures;
    }
  });
  const Bytes bytes = Pattern(3000, 7);
  for (int round = 0; round < 400; ++round) {
    LONG put = 0;
    HRESULT hr = writer->Write(bytes.data(), static_cast<LONG>(bytes.size()), &put);
    // A position in the discarded head is refused; anything else writes.
    if (FAILED(hr) && hr != StorageError_InDiscarded) ++failures;
    if (hr == StorageError_InDiscarded) writer->Seek(0, jssSeek_End, nullptr);
  }
  done = true;
  cut.join();
  EXPECT_EQ(0, failures.load());
  writer.reset();
  cutter.reset();
  root.reset();
  // No block ended up in two chains or on the free list while in use.
  HRESULT hr = E_FAIL;
  OpenBytes(array.get(), false, &hr);
  EXPECT_EQ(S_OK, hr);
}

// The placeholders count references atomically: every object here is
// called on its caller's thread, from any thread.
using JssThreadsCom = JssComTest;

TEST_F(JssThreadsCom, PlaceholdersAreReferencedFromManyThreads) {
  ATL::ComPtr<IJssStream> placeholder;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_VirtualJssStream, nullptr, CLSCTX_ALL, IID_IJssStream,
                                   reinterpret_cast<void**>(&placeholder)));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 2000; ++round) {
        placeholder->AddRef();
        placeholder->Flush();
        placeholder->Release();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(1u, placeholder->AddRef() - 1);
  placeholder->Release();
}

}  // namespace
}  // namespace sorv::jss::test
