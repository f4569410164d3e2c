// The serialized VARIANT record.
#include <gtest/gtest.h>

#include <cstring>

#include "model/serialized_variant.h"
#include "platform/oleauto.h"
#include "testing/zss_fixture.h"

namespace {

using namespace sorv::model;
using namespace sorv::testing;
using ATL::Variant;

// Checks the byte layout of VARIANTs written to a stream and their way back. A record begins with
// the type as four little-endian bytes; integers of up to 32 bits follow as four bytes, doubles
// and 64-bit integers as eight, strings as a character count and UTF-16 text. The helpers build
// these bytes independently of the writer, and Cases pairs them with the value expected from
// reading. Records are read back in sequence, so a reader that takes too few or too many bytes
// spoils the records after it.
std::vector<UCHAR> Le32(uint32_t v) {
  return {static_cast<UCHAR>(v), static_cast<UCHAR>(v >> 8), static_cast<UCHAR>(v >> 16), static_cast<UCHAR>(v >> 24)};
}
std::vector<UCHAR> Le64(uint64_t v) {
  std::vector<UCHAR> out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<UCHAR>(v >> (8 * i)));
  return out;
}
std::vector<UCHAR> LeDouble(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return Le64(bits);
}
std::vector<UCHAR> Cat(std::initializer_list<std::vector<UCHAR>> parts) {
  std::vector<UCHAR> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Sets the type and all 64 bits of the value directly, which shows how a small integer was
// widened: Typed(VT_I2, 0xFFFFFFFB) is -5 extended to 32 bits.
Variant Typed(VARTYPE vt, uint64_t bits) {
  Variant v;
  v.vt = vt;
  v.ullVal = bits;
  return v;
}

struct Case {
  const char* what;
  Variant value;
  std::vector<UCHAR> record;
  // Differs from value where the record does not keep everything: a float comes back as VT_R8, and
  // a type written without its payload comes back as VT_EMPTY.
  Variant readBack;
};

std::vector<Case> Cases() {
  SAFEARRAY* array = SafeArrayCreateVector(VT_I4, 0, 3);
  Variant arrayValue;
  arrayValue.vt = VT_ARRAY | VT_I4;
  arrayValue.parray = array;
  LONG referenced = 5;
  Variant byRef;
  byRef.vt = VT_BYREF | VT_I4;
  byRef.plVal = &referenced;
  Variant null;
  null.vt = VT_NULL;
  CY cy{};
  cy.int64 = 12345;
  Variant currency = cy;
  Variant date(36526.5, VT_DATE);
  // Small signed integers are sign-extended to four bytes, so -5 is written as 0xFFFFFFFB, while
  // the unsigned 200 gets zeros above it. A float is widened and takes eight bytes. A string's
  // count is in characters, without a terminator: two characters make four bytes. Currency, bool,
  // VT_INT, arrays and references leave the bare type in the stream and read back as empty.
  return {
      {"empty", Variant(), Le32(VT_EMPTY), Variant()},
      {"null", null, Le32(VT_NULL), Variant()},
      {"i2", Variant(short{-5}), Cat({Le32(VT_I2), Le32(0xFFFFFFFB)}), Typed(VT_I2, 0xFFFFFFFB)},
      {"i4", Variant(-123456), Cat({Le32(VT_I4), Le32(static_cast<uint32_t>(-123456))}), Variant(-123456)},
      {"r4", Variant(1.5f), Cat({Le32(VT_R4), LeDouble(1.5)}), Variant(1.5)},
      {"r8", Variant(-2.25e300), Cat({Le32(VT_R8), LeDouble(-2.25e300)}), Variant(-2.25e300)},
      {"cy", currency, Le32(VT_CY), Variant()},
      {"date", date, Cat({Le32(VT_DATE), LeDouble(36526.5)}), date},
      {"bstr", Variant(u"Mü"), Cat({Le32(VT_BSTR), Le32(2), {'M', 0, 0xFC, 0}}), Variant(u"Mü")},
      {"empty bstr", Variant(u""), Cat({Le32(VT_BSTR), Le32(0)}), Variant(u"")},
      {"bool", Variant(true), Le32(VT_BOOL), Variant()},
      {"i1", Variant(static_cast<signed char>(-3)), Cat({Le32(VT_I1), Le32(0xFFFFFFFD)}), Typed(VT_I1, 0xFFFFFFFD)},
      {"ui1", Variant(static_cast<unsigned char>(200)), Cat({Le32(VT_UI1), Le32(200)}), Typed(VT_UI1, 200)},
      {"ui2", Variant(static_cast<unsigned short>(60000)), Cat({Le32(VT_UI2), Le32(60000)}), Typed(VT_UI2, 60000)},
      {"ui4", Variant(0xFFFFFFF0u), Cat({Le32(VT_UI4), Le32(0xFFFFFFF0u)}), Variant(0xFFFFFFF0u)},
      {"i8", Variant(-9000000000000LL), Cat({Le32(VT_I8), Le64(static_cast<uint64_t>(-9000000000000LL))}),
       Variant(-9000000000000LL)},
      {"ui8", Variant(0xFEDCBA9876543210ULL), Cat({Le32(VT_UI8), Le64(0xFEDCBA9876543210ULL)}),
       Variant(0xFEDCBA9876543210ULL)},
      {"int", Typed(VT_INT, 7), Le32(VT_INT), Variant()},
      {"array", arrayValue, Le32(VT_ARRAY | VT_I4), Variant()},
      {"byref", byRef, Le32(VT_BYREF | VT_I4), Variant()},
  };
}

// Compares the value fields that the record keeps.
void ExpectSame(const Variant& expected, const VARIANT& actual, const char* what) {
  ASSERT_EQ(expected.vt, actual.vt) << what;
  switch (expected.vt) {
    case VT_BSTR:
      EXPECT_EQ(std::u16string(expected.bstrVal, SysStringLen(expected.bstrVal)),
                std::u16string(actual.bstrVal, SysStringLen(actual.bstrVal)))
          << what;
      break;
    case VT_I2: case VT_I4: case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4:
      // The record holds four bytes for these types, so only the low 32 bits are compared.
      EXPECT_EQ(expected.lVal, actual.lVal) << what;
      break;
    case VT_EMPTY: break;
    default: EXPECT_EQ(expected.ullVal, actual.ullVal) << what;
  }
}

TEST(SerializedVariant, EveryTypeWritesItsRecordAndReadsBackInSequence) {
  std::vector<Case> cases = Cases();
  MemoryStream stream;
  std::vector<UCHAR> all;
  for (const Case& c : cases) {
    const size_t before = stream.bytes.size();
    ASSERT_EQ(S_OK, WriteVariantToStream(&stream, &c.value)) << c.what;
    EXPECT_EQ(c.record, std::vector<UCHAR>(stream.bytes.begin() + static_cast<std::ptrdiff_t>(before), stream.bytes.end()))
        << c.what;
    all.insert(all.end(), c.record.begin(), c.record.end());
  }
  // Read back in one pass: each record must end exactly where the next begins.
  stream.position = 0;
  for (const Case& c : cases) {
    Variant read;
    ASSERT_EQ(S_OK, ReadVariantFromStream(&stream, &read)) << c.what;
    ExpectSame(c.readBack, read, c.what);
  }
  EXPECT_EQ(all.size(), stream.position);
}

class SerializedVariantInContainer : public ZssTest {};

TEST_F(SerializedVariantInContainer, RecordsAfterR4AndUi8ReadCorrectly) {
  auto root = NewContainer("variants.zss");
  auto stream = NewStream(root, u"values");
  Variant r4(0.1f), next1(77), ui8(0xFFFFFFFFFFFFFFFFULL), next2(u"after");
  for (const Variant* v : {&r4, &next1, &ui8, &next2}) ASSERT_EQ(S_OK, WriteVariantToStream(stream, v));
  // The records take 12 bytes for the float, 8 for the int, 12 for VT_UI8 and 8 + 10 for the five
  // characters, 50 in all.
  EXPECT_EQ(4 + 8 + 4 + 4 + 4 + 8 + 4 + 4 + 10, StreamSize(stream));
  LONGLONG position = -1;
  ASSERT_EQ(S_OK, stream->Seek(0, zssSeekFlags_Begin, &position));
  Variant a, b, c, d, end;
  ASSERT_EQ(S_OK, ReadVariantFromStream(stream, &a));
  ASSERT_EQ(S_OK, ReadVariantFromStream(stream, &b));
  ASSERT_EQ(S_OK, ReadVariantFromStream(stream, &c));
  ASSERT_EQ(S_OK, ReadVariantFromStream(stream, &d));
  EXPECT_EQ(VT_R8, a.vt);
  EXPECT_EQ(static_cast<double>(0.1f), a.dblVal);
  ExpectSame(next1, b, "i4 after r4");
  ExpectSame(ui8, c, "ui8");
  ExpectSame(next2, d, "bstr after ui8");
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_HANDLE_EOF), ReadVariantFromStream(stream, &end));
}

TEST(SerializedVariant, AStringEndsAtItsFirstZeroButTheRecordIsConsumed) {
  MemoryStream stream;
  // The explicit length of 5 takes the zero into the string, so ten bytes of text are written. The
  // reader hands back only ab but must pass over all ten, or next would be read from the middle of
  // the text.
  Variant text(std::u16string_view(u"ab\0cd", 5));
  Variant next(31);
  ASSERT_EQ(S_OK, WriteVariantToStream(&stream, &text));
  EXPECT_EQ(4u + 4u + 10u, stream.bytes.size());
  ASSERT_EQ(S_OK, WriteVariantToStream(&stream, &next));
  stream.position = 0;
  Variant a, b;
  ASSERT_EQ(S_OK, ReadVariantFromStream(&stream, &a));
  ASSERT_EQ(S_OK, ReadVariantFromStream(&stream, &b));
  ExpectSame(Variant(u"ab"), a, "string");
  ExpectSame(next, b, "next");
}

TEST(SerializedVariant, DamagedRecordsAreReportedAndLeaveEmpty) {
  struct Damaged {
    const char* what;
    std::vector<UCHAR> bytes;
    HRESULT expected;
  };
  // A count is measured against what is left in the stream: 3 characters need 6 bytes and only 4
  // remain, which makes the data invalid. A record that breaks off within its type, count or
  // number reports the end of the stream instead.
  const Damaged cases[] = {
      {"huge count", Cat({Le32(VT_BSTR), Le32(0xFFFFFFFF), Le32(0x00410041)}), HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
      {"count past the end", Cat({Le32(VT_BSTR), Le32(3), Le32(0x00410041)}), HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
      {"no count", Le32(VT_BSTR), HRESULT_FROM_WIN32(ERROR_HANDLE_EOF)},
      {"short double", Cat({Le32(VT_R8), {1, 2, 3}}), HRESULT_FROM_WIN32(ERROR_HANDLE_EOF)},
      {"short integer", Cat({Le32(VT_I4), {1}}), HRESULT_FROM_WIN32(ERROR_HANDLE_EOF)},
      {"short tag", {3, 0}, HRESULT_FROM_WIN32(ERROR_HANDLE_EOF)},
      {"nothing", {}, HRESULT_FROM_WIN32(ERROR_HANDLE_EOF)},
  };
  for (const Damaged& c : cases) {
    MemoryStream stream(c.bytes);
    // A value is put in first, so that VT_EMPTY proves the failed read cleared it.
    Variant value(5);
    EXPECT_EQ(c.expected, ReadVariantFromStream(&stream, &value)) << c.what;
    EXPECT_EQ(VT_EMPTY, value.vt) << c.what;
  }
  // A stream that says it is longer than it is cannot make the count pass.
  MemoryStream claims(Cat({Le32(VT_BSTR), Le32(0x10000000)}));
  // The count asks for 0x20000000 bytes, less than the claimed size, so a comparison with that
  // size does not stop it. The read itself then meets the end, hence the end-of-file error instead
  // of invalid data.
  claims.claimedSize = 0x7FFFFFFF;
  Variant value;
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_HANDLE_EOF), ReadVariantFromStream(&claims, &value));
  EXPECT_EQ(VT_EMPTY, value.vt);
}

TEST(SerializedVariant, StreamFailuresAreReported) {
  MemoryStream failing(Cat({Le32(VT_I4), Le32(1)}));
  failing.failReads = E_ACCESSDENIED;
  Variant value;
  EXPECT_EQ(E_ACCESSDENIED, ReadVariantFromStream(&failing, &value));
  MemoryStream shortWrites;
  // The record for abc needs 4 + 4 + 6 = 14 bytes, so a limit of 6 cuts it off, and the incomplete
  // write has to end in an error.
  shortWrites.writeLimit = 6;
  Variant text(u"abc");
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_WRITE_FAULT), WriteVariantToStream(&shortWrites, &text));
  EXPECT_EQ(E_POINTER, WriteVariantToStream(nullptr, &text));
  EXPECT_EQ(E_POINTER, ReadVariantFromStream(&failing, nullptr));
}

}  // namespace
