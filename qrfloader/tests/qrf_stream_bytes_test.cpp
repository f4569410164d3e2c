// The byte seam over the Jss driver's streams, as the QRF reader uses it:
// the driver's streams answer the positioned read, which reads at a
// position (the discarded head counted) and leaves the stream's own
// position alone.
#include <gtest/gtest.h>

#include <vector>

#include "ErrorCodes.h"
#include "JssDriver.h"
#include "JssStgInterface.h"
#include "model/record_stream.h"
#include "model/stream_bytes.h"
#include "platform/utf.h"
#include "testing/bytes.h"
#include "testing/qrf_fixture.h"

namespace {

using ATL::Bstr;
using ATL::ComPtr;
using sorv::model::StreamBytes;

using QrfStreamBytes = sorv::testing::QrfLoaderTest;

TEST_F(QrfStreamBytes, DriverStreamsReadAtAPositionAndKeepTheirOwn) {
  ComPtr<IJssRootStorage> creator;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_CComRootStorage, nullptr, CLSCTX_INPROC_SERVER, IID_IJssRootStorage,
                                   reinterpret_cast<void**>(&creator)));
  ComPtr<IJssStorage> root;
  ASSERT_EQ(S_OK, creator->CreateRootStorage(Bstr(platform::ToUtf16(dir_.File("seam.jss")).c_str()),
                                             jssFlags_CreateFile, &root));
  ComPtr<IJssStream> stream;
  ASSERT_EQ(S_OK, root->CreateStream(Bstr(u"s"), jssFlags_CreateStream, &stream));
  std::vector<UCHAR> content = sorv::testing::Pattern(100);
  INT written = 0;
  ASSERT_EQ(S_OK, stream->Write(content.data(), 100, &written));
  ASSERT_EQ(S_OK, stream->Discard(10));
  LONGLONG position = 0;
  ASSERT_EQ(S_OK, stream->Seek(42, jssSeek_Begin, &position));

  StreamBytes seam(stream);
  EXPECT_TRUE(seam.IsPositioned());
  const struct {
    int64_t offset, count;
    HRESULT hr;
    int64_t read;
  } cases[] = {
      {10, 90, S_OK, 90},                       // everything after the head
      {95, 20, S_OK, 5},                        // past the end: what is there
      {100, 1, S_OK, 0},                        // at the end
      {200, 1, S_OK, 0},                        // beyond it
      {20, 0, S_OK, 0},                         // nothing asked
      {5, 4, StorageError_InDiscarded, 0},      // inside the discarded head
      {-1, 4, E_INVALIDARG, 0},                 // before the start
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    std::vector<UCHAR> buffer(static_cast<size_t>(c.count) + 1, 0xEE);
    int64_t read = -1;
    EXPECT_EQ(c.hr, seam.ReadAt(c.offset, buffer.data(), c.count, &read));
    ASSERT_EQ(c.read, read);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + read, content.begin() + c.offset));
    EXPECT_EQ(0xEE, buffer[static_cast<size_t>(read)]);
  }
  ASSERT_EQ(S_OK, stream->Seek(0, jssSeek_Current, &position));
  EXPECT_EQ(42, position);

  // Records of the framework's reader start after the head.
  sorv::model::RecordStream records;
  ASSERT_EQ(S_OK, records.Open(stream));
  EXPECT_EQ(90, records.Readable());
  const uint8_t* record = records.Record(1, 8);
  ASSERT_NE(nullptr, record);
  EXPECT_EQ(content[18], record[0]);
}

}  // namespace
