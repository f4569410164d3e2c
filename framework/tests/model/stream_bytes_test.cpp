// The byte seam: positioned reads at the edges of a stream, through the
// storage server's own positioned read and through the fallback for a stream
// without one, and from threads that share one stream.
#include "model/stream_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "ErrorCodes.h"
#include "testing/bytes.h"
#include "testing/zss_fixture.h"

namespace {

using namespace sorv::testing;
using sorv::model::StreamBytes;
using sorv::model::StreamFacts;

constexpr size_t kStreamBytes = 100;
constexpr UCHAR kUntouched = 0xEE;

// Reads one case through the seam and checks the result, the bytes read and
// that nothing past them was written.
void CheckRead(const StreamBytes& seam, const std::vector<BYTE>& content, int64_t offset, int64_t count,
               HRESULT hr, int64_t expected) {
  SCOPED_TRACE(testing::Message() << "offset " << offset << ", count " << count);
  std::vector<UCHAR> buffer(static_cast<size_t>(std::max<int64_t>(count, 0)) + 8, kUntouched);
  int64_t read = -1;
  EXPECT_EQ(hr, seam.ReadAt(offset, buffer.data(), count, &read));
  ASSERT_EQ(expected, read);
  for (int64_t i = 0; i < read; ++i) ASSERT_EQ(content[static_cast<size_t>(offset + i)], buffer[size_t(i)]) << i;
  for (size_t i = static_cast<size_t>(read); i < buffer.size(); ++i) ASSERT_EQ(kUntouched, buffer[i]) << i;
}

// The edges every stream answers alike, on a stream of kStreamBytes bytes.
void CheckEdges(const StreamBytes& seam, const std::vector<BYTE>& content) {
  const struct {
    int64_t offset, count;
    HRESULT hr;
    int64_t read;
  } cases[] = {
      {0, 100, S_OK, 100},      // the whole stream
      {99, 1, S_OK, 1},         // its last byte
      {90, 20, S_OK, 10},       // a read that runs past the end gets what is there
      {100, 5, S_OK, 0},        // at the end
      {150, 5, S_OK, 0},        // past the end
      {10, 0, S_OK, 0},         // nothing asked
      {10, -3, S_OK, 0},        // less than nothing asked
      {-1, 5, E_INVALIDARG, 0}, // before the start
  };
  for (const auto& c : cases) CheckRead(seam, content, c.offset, c.count, c.hr, c.read);
  UCHAR byte = 0;
  EXPECT_EQ(E_POINTER, seam.ReadAt(0, nullptr, 1, nullptr));
  int64_t read = 0;
  EXPECT_EQ(E_POINTER, seam.ReadAt(0, nullptr, 1, &read));
  EXPECT_EQ(S_OK, seam.ReadAt(0, &byte, 1, &read));
  EXPECT_EQ(content[0], byte);
}

class StreamBytesTest : public ZssTest {};

TEST_F(StreamBytesTest, StorageServerStreamsReadAtPositionsThemselves) {
  auto root = NewContainer("seam.zss");
  const std::vector<BYTE> content = Pattern(kStreamBytes);
  WriteBytes(NewStream(root, u"s"), content);
  ComPtr<IZSSStream> stream = OpenStream(root, u"s");
  LONGLONG position = 0;
  ASSERT_EQ(S_OK, stream->Seek(42, zssSeekFlags_Begin, &position));
  StreamBytes seam(stream);
  EXPECT_TRUE(seam.IsPositioned());
  CheckEdges(seam, content);
  // The stream's own position is left where it was.
  ASSERT_EQ(S_OK, stream->Seek(0, zssSeekFlags_Current, &position));
  EXPECT_EQ(42, position);

  // A discarded head: its bytes are gone, the rest keeps its positions.
  auto cut = NewStream(root, u"cut");
  WriteBytes(cut, content);
  ASSERT_EQ(S_OK, cut->Discard(10));
  StreamBytes cutSeam(cut);
  StreamFacts facts;
  ASSERT_EQ(S_OK, cutSeam.ReadFacts(&facts));
  EXPECT_EQ(100, facts.size);
  EXPECT_EQ(10, facts.discarded);
  EXPECT_EQ(90, facts.Readable());
  CheckRead(cutSeam, content, 10, 5, S_OK, 5);
  CheckRead(cutSeam, content, 5, 5, StorageError_InDiscarded, 0);
}

TEST(StreamBytesFallback, StreamsWithoutAPositionedReadAreSoughtAndRead) {
  const std::vector<BYTE> content = Pattern(kStreamBytes);
  MemoryStream stream(content);
  StreamBytes seam(&stream);
  EXPECT_FALSE(seam.IsPositioned());
  CheckEdges(seam, content);

  // The stream's failure is the answer.
  stream.failReads = E_FAIL;
  CheckRead(seam, content, 0, 4, E_FAIL, 0);
  stream.failReads = S_OK;
  // A stream that claims more than it holds gives what it holds.
  stream.claimedSize = 1 << 20;
  StreamFacts facts;
  ASSERT_EQ(S_OK, seam.ReadFacts(&facts));
  EXPECT_EQ(1 << 20, facts.Readable());
  std::vector<uint8_t> all;
  ASSERT_EQ(S_OK, seam.ReadReadable(facts, &all));
  EXPECT_EQ(std::vector<uint8_t>(content.begin(), content.end()), all);

  // Unbound, nothing is read.
  StreamBytes unbound;
  int64_t read = 0;
  UCHAR byte = 0;
  EXPECT_EQ(E_POINTER, unbound.ReadAt(0, &byte, 1, &read));
  EXPECT_EQ(E_POINTER, unbound.ReadFacts(&facts));
  seam.Reset();
  EXPECT_FALSE(seam.IsBound());
  EXPECT_EQ(E_POINTER, seam.ReadAt(0, &byte, 1, &read));
}

// A whole read that takes several pieces (the first, then twice as much)
// keeps every piece's bytes in order, in either buffer, whether the stream
// holds what it claims or less.
TEST(StreamBytesFallback, AWholeReadOverSeveralPiecesKeepsEveryByte) {
  const size_t held = static_cast<size_t>(StreamBytes::kFirstReadablePiece) * 3 + 17;
  const std::vector<BYTE> content = Pattern(held);
  for (const int64_t claimed : {static_cast<int64_t>(held), static_cast<int64_t>(held) * 4}) {
    SCOPED_TRACE(testing::Message() << "claimed " << claimed);
    MemoryStream stream(content);
    stream.claimedSize = claimed;
    StreamBytes seam(&stream);
    StreamFacts facts;
    ASSERT_EQ(S_OK, seam.ReadFacts(&facts));
    std::vector<uint8_t> plain;
    ASSERT_EQ(S_OK, seam.ReadReadable(facts, &plain));
    EXPECT_TRUE(plain == content);
    sorv::model::ByteBuffer unset;
    ASSERT_EQ(S_OK, seam.ReadReadable(facts, &unset));
    ASSERT_EQ(held, unset.size());
    EXPECT_TRUE(std::equal(content.begin(), content.end(), unset.data()));
  }
}

// Threads that read one stream at many positions each get their own bytes:
// through one seam without a positioned read (its lock pairs the seek and
// the read), and through two seams over one storage-server stream object.
void ReadFromThreads(const std::vector<const StreamBytes*>& seams, const std::vector<BYTE>& content) {
  constexpr int kThreads = 6;
  constexpr int kReads = 400;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const StreamBytes& seam = *seams[static_cast<size_t>(t) % seams.size()];
      std::vector<UCHAR> buffer(64);
      for (int i = 0; i < kReads; ++i) {
        const int64_t offset = (t * 131 + i * 37) % static_cast<int64_t>(content.size() - buffer.size());
        int64_t read = 0;
        if (FAILED(seam.ReadAt(offset, buffer.data(), static_cast<int64_t>(buffer.size()), &read)) ||
            read != static_cast<int64_t>(buffer.size()) ||
            !std::equal(buffer.begin(), buffer.end(), content.begin() + offset))
          ++wrong;
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, wrong.load());
}

TEST(StreamBytesThreads, TheFallbackPairsEachSeekWithItsRead) {
  const std::vector<BYTE> content = Pattern(4096, 3);
  MemoryStream stream(content);
  const StreamBytes seam(&stream);
  ReadFromThreads({&seam}, content);
}

class StreamBytesServerThreads : public ZssTest {};

TEST_F(StreamBytesServerThreads, SeamsOverOneStreamObjectNeverSplitAReadOfTheOther) {
  auto root = NewContainer("threads.zss");
  const std::vector<BYTE> content = Pattern(4096, 5);
  WriteBytes(NewStream(root, u"s"), content);
  ComPtr<IZSSStream> stream = OpenStream(root, u"s");
  const StreamBytes first(stream), second(stream);
  ReadFromThreads({&first, &second}, content);
}

}  // namespace
