// End to end: zss_client, a program of its own, creates ZSSFiles by CLSID
// from the registry tools/regsvr wrote, writes a container with nested
// storages and streams, and reads it back in another process; this process
// reads what the client wrote and the client reads what this process wrote.
#include "zss_com_test_support.h"

namespace sorv::zss::server::test {
namespace {

using ZssEndToEnd = ZssComTest;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string Hash(const std::vector<BYTE>& bytes) {
  unsigned long long h = 1469598103934665603ull;
  for (BYTE b : bytes) h = (h ^ b) * 1099511628211ull;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", h);
  return text;
}

// The client's pattern (zss_client.cpp).
std::vector<BYTE> ClientPattern(size_t size, unsigned seed) {
  std::vector<BYTE> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<BYTE>((i * 31 + seed * 7) ^ (i >> 8));
  return bytes;
}

std::string StreamLine(const std::string& path, size_t size, size_t discarded, int id, unsigned seed) {
  std::vector<BYTE> data = ClientPattern(size, seed);
  data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(discarded));
  return "stream " + path + " size=" + std::to_string(size) + " discarded=" + std::to_string(discarded) +
         " id=" + std::to_string(id) + " hash=" + Hash(data);
}

// What `zss_client read` prints for the container `zss_client write` makes.
std::vector<std::string> ExpectedTree() {
  return {
      StreamLine("/RecordingInfo.xml", 700, 0, 0x4F464E49, 1),
      "storage /System id=0",
      "storage /System/Recorder 1 id=0",
      StreamLine("/System/Recorder 1/Samples", 5000, 0, 0x4454414D, 2),
      StreamLine("/System/Recorder 1/Sweeps", 3000, 1000, 0x49505753, 3),
      "storage /System/Nested id=0",
      "storage /System/Nested/Inner id=0",
      StreamLine("/System/Nested/Inner/Deep", 2100, 0, 7, 4),
      StreamLine("/System/Nested/Beside", 10, 0, 8, 5),
  };
}

TEST_F(ZssEndToEnd, AClientProcessWritesAndReadsAContainer) {
  const std::string path = dir_.File("client.zss");
  ChildResult written = RunTool("zss_client", {"write", path});
  ASSERT_EQ(0, written.exitCode) << written.err;
  ChildResult read = RunTool("zss_client", {"read", path});
  ASSERT_EQ(0, read.exitCode) << read.err;
  EXPECT_EQ(ExpectedTree(), Lines(read.out));

  // This process reads what the other wrote.
  ComPtr<IZSSStorage> root = OpenFile("client.zss", zssFlags_OpenStorageReadOnly);
  ASSERT_TRUE(root);
  ComPtr<IZSSStorage> system, nested, inner;
  ASSERT_EQ(S_OK, root->OpenStorage(Bstr(u"System"), zssFlags_OpenStorageReadOnly, &system));
  ASSERT_EQ(S_OK, system->OpenStorage(Bstr(u"Nested"), zssFlags_OpenStorageReadOnly, &nested));
  ASSERT_EQ(S_OK, nested->OpenStorage(Bstr(u"Inner"), zssFlags_OpenStorageReadOnly, &inner));
  ComPtr<IZSSStream> deep;
  ASSERT_EQ(S_OK, inner->OpenStream(Bstr(u"Deep"), zssFlags_OpenStreamReadOnly, &deep));
  EXPECT_EQ(ClientPattern(2100, 4), ReadRest(deep));
}

TEST_F(ZssEndToEnd, AClientProcessReadsWhatThisProcessWrote) {
  ComPtr<IZSSStorage> root = CreateFile("here.zss", zssFlags_CreateSmallFile);
  ComPtr<IZSSStorage> a = NewStorage(root, u"A");
  ComPtr<IZSSStorage> b = NewStorage(a, u"B");
  ComPtr<IZSSStream> stream = NewStream(b, u"data");
  WriteBytes(stream, ClientPattern(4321, 9));
  BYTE properties[24] = {};
  ASSERT_EQ(S_OK, stream->SetProperties(99, properties));
  stream.Release();
  b.Release();
  a.Release();
  root.Release();

  ChildResult read = RunTool("zss_client", {"read", dir_.File("here.zss")});
  ASSERT_EQ(0, read.exitCode) << read.err;
  const std::vector<std::string> expected = {"storage /A id=0", "storage /A/B id=0",
                                             StreamLine("/A/B/data", 4321, 0, 99, 9)};
  EXPECT_EQ(expected, Lines(read.out));
}

TEST_F(ZssEndToEnd, TheClientFindsTheClassByProgIdAndReportsFailures) {
  ChildResult progId = RunTool("zss_client", {"progid"});
  ASSERT_EQ(0, progId.exitCode) << progId.err;
  EXPECT_EQ("{8098371E-98AD-0195-BEF3-21B9A51D6B3E}\n", progId.out);

  ChildResult missing = RunTool("zss_client", {"read", dir_.File("missing.zss")});
  EXPECT_EQ(1, missing.exitCode);
  EXPECT_EQ("IZSSFiles::OpenStorage failed: 0x81016002\n", missing.err);
}

}  // namespace
}  // namespace sorv::zss::server::test
