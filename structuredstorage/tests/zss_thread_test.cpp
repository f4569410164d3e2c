// Threads: several threads read different streams of one container while
// another writes, allocates and creates elements in it; every read sees
// exactly its stream's bytes. `./run test` runs them under ThreadSanitizer
// too.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "multi_file_array.h"
#include "platform/files.h"
#include "platform/utf.h"
#include "testing/temp_dir.h"
#include "zss_test_support.h"

namespace sorv::zss::test {
namespace {


// Runs reader threads against a container that the main thread is changing, and compares what they
// read with patterns that can be computed again from a seed. ReadersAndAWriter does this for the
// byte array it is given, so the memory and part file tests differ only in that array; the nested
// test has its own loop with one reader. Reader threads only count mismatches in an atomic, and
// the main thread checks the count after it has set the stop flag and joined them.
constexpr int kReaders = 4;
constexpr size_t kStreamSize = 200000;

void ReadersAndAWriter(CPhysicalByteArray* array) {
  auto root = Create(array, zssFlags_BlockSize512 | zssFlags_BAT32 | 1);
  ASSERT_TRUE(root);
  std::vector<CZssPtr<CStream>> streams;
  for (int i = 0; i < kReaders; ++i) {
    CZssPtr<CStream> stream;
    std::u16string name = u"reader" + std::u16string(1, static_cast<char16_t>(u'0' + i));
    ASSERT_EQ(S_OK, root->CreateStream(name.c_str(), zssFlags_CreateStream, &stream));
    // The reader thread and the final check compute the same pattern again, so the size and the
    // seed i + 1 must agree in all three places.
    ASSERT_EQ(S_OK, WriteBytes(stream.get(), Pattern(kStreamSize, i + 1)));
    streams.push_back(stream);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  // Total over all readers: the main thread waits until it reaches 200 before it stops them.
  std::atomic<long> reads{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i) {
    // i is captured by value because the loop variable changes while the thread runs. The rest is
    // captured by reference, which holds because the threads are joined before those locals are
    // changed or destroyed.
    threads.emplace_back([&, i] {
      const std::vector<BYTE> expected = Pattern(kStreamSize, i + 1);
      std::vector<BYTE> buffer(7777);
      unsigned x = static_cast<unsigned>(i) * 7919u + 1;
      while (!stop.load()) {
        x = x * 1103515245u + 12345u;
        // The position is at most 192222, and 192222 + 7777 = 199999 still lies inside the stream,
        // so a short read is always an error here. Each thread uses its own stream object, so no
        // other thread moves the position between Seek and Read.
        LONGLONG position = static_cast<LONGLONG>(x % (kStreamSize - buffer.size()));
        if (FAILED(streams[static_cast<size_t>(i)]->Seek(position, zssSeekFlags_Begin, nullptr))) ++mismatches;
        LONG got = 0;
        HRESULT hr = streams[static_cast<size_t>(i)]->Read(buffer.data(), static_cast<LONG>(buffer.size()), &got);
        if (FAILED(hr) || got != static_cast<LONG>(buffer.size()) ||
            !std::equal(buffer.begin(), buffer.end(), expected.begin() + position)) {
          ++mismatches;
        }
        ++reads;
      }
    });
  }
  // The writer: appends to its stream (the table grows), makes and removes
  // elements, flushes.
  std::vector<BYTE> written;
  {
    CZssPtr<CStream> log;
    ASSERT_EQ(S_OK, root->CreateStream(u"log", zssFlags_CreateStream, &log));
    for (int round = 0; round < 60; ++round) {
      // Chunks grow from 5000 to 7183 bytes, so the log ends at 365490 bytes and its writes start
      // at changing offsets.
      std::vector<BYTE> chunk = Pattern(5000 + round * 37, 100 + round);
      ASSERT_EQ(S_OK, WriteBytes(log.get(), chunk));
      written.insert(written.end(), chunk.begin(), chunk.end());
      CZssPtr<CStorage> storage;
      std::u16string name = u"tmp" + platform::ToUtf16(std::to_string(round));
      ASSERT_EQ(S_OK, root->CreateStorage(name.c_str(), zssFlags_CreateStorage, &storage));
      CZssPtr<CStream> inside;
      ASSERT_EQ(S_OK, storage->CreateStream(u"x", zssFlags_CreateStream, &inside));
      ASSERT_EQ(S_OK, WriteBytes(inside.get(), Pattern(3000, round)));
      // Both objects are released before DestroyElement, so this loop no longer holds the element
      // open when it is removed.
      inside.reset();
      storage.reset();
      // Rounds 0, 3, up to 57 remove their storage again, so 20 are removed and 40 stay.
      if (round % 3 == 0) {
        ASSERT_EQ(S_OK, root->DestroyElement(name.c_str()));
      }
      ASSERT_EQ(S_OK, root->Flush());
    }
  }
  // Let the readers run at least a little while the writer was busy.
  while (reads.load() < kReaders * 50) std::this_thread::yield();
  stop.store(true);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, mismatches.load());
  // The old streams and root are let go first, so the checks below go through a newly opened,
  // read-only root.
  streams.clear();
  root.reset();
  root = Open(array, true);
  ASSERT_TRUE(root);
  CZssPtr<CStream> log;
  ASSERT_EQ(S_OK, root->OpenStream(u"log", zssFlags_OpenStream, &log));
  EXPECT_EQ(written, ReadRest(log.get()));
  for (int i = 0; i < kReaders; ++i) {
    CZssPtr<CStream> stream;
    std::u16string name = u"reader" + std::u16string(1, static_cast<char16_t>(u'0' + i));
    ASSERT_EQ(S_OK, root->OpenStream(name.c_str(), zssFlags_OpenStream, &stream));
    EXPECT_EQ(Pattern(kStreamSize, i + 1), ReadRest(stream.get()));
  }
}

TEST(ZssThreads, ReadersSeeTheirBytesWhileAWriterChangesTheContainerInMemory) {
  auto array = MemoryArray();
  ReadersAndAWriter(array.get());
}

TEST(ZssThreads, ReadersSeeTheirBytesWhileAWriterChangesTheContainerInPartFiles) {
  // Declared before the array and so destroyed after it: the directory outlives the array's files.
  sorv::testing::TempDir dir;
  CZssPtr<CMultiFileArray> array(new CMultiFileArray(platform::ToUtf16(dir.File("threads.zss")), 65536));
  ASSERT_EQ(S_OK, array->Create(GENERIC_READ | GENERIC_WRITE, 0, FILE_ATTRIBUTE_NORMAL));
  ReadersAndAWriter(array.get());
}

TEST(ZssThreads, StreamsOfANestedContainerAreReadWhileItsParentIsWritten) {
  auto array = MemoryArray();
  auto root = Create(array.get(), zssFlags_CreateSmallFile);
  CZssPtr<CStorage> nested;
  ASSERT_EQ(S_OK, root->CreateStorage(u"nested", zssFlags_CreateStorageOnStream, &nested));
  CZssPtr<CStream> inner;
  ASSERT_EQ(S_OK, nested->CreateStream(u"inner", zssFlags_CreateStream, &inner));
  ASSERT_EQ(S_OK, WriteBytes(inner.get(), Pattern(50000, 3)));
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  std::thread reader([&] {
    const std::vector<BYTE> expected = Pattern(50000, 3);
    while (!stop.load()) {
      // ReadRest seeks to the start each time, so one stream object serves every pass. A short
      // read gives a shorter vector and so counts as a mismatch.
      if (ReadRest(inner.get()) != expected) ++mismatches;
    }
  });
  CZssPtr<CStream> outer;
  ASSERT_EQ(S_OK, root->CreateStream(u"outer", zssFlags_CreateStream, &outer));
  CZssPtr<CStream> sibling;
  ASSERT_EQ(S_OK, nested->CreateStream(u"sibling", zssFlags_CreateStream, &sibling));
  // The writes alternate between a stream of the root and a second stream of the nested storage,
  // so both levels change while inner is read.
  for (int round = 0; round < 40; ++round) {
    ASSERT_EQ(S_OK, WriteBytes(outer.get(), Pattern(4000, round)));
    ASSERT_EQ(S_OK, WriteBytes(sibling.get(), Pattern(3000, round)));
  }
  stop.store(true);
  reader.join();
  EXPECT_EQ(0, mismatches.load());
}

}  // namespace
}  // namespace sorv::zss::test
