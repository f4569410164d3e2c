// The binary records of SZRF files, written field by field.
#include <cstring>

#include "testing/szrf_builder.h"

namespace sorv::testing {

namespace {

// Writes the low bytes of the value in little-endian order, whatever the host. The buffer grows
// with zeros when the field lies past its end, so fields may be written in any order. The width is
// at most 8.
void Put(std::vector<uint8_t>& out, size_t at, uint64_t value, int width) {
  if (out.size() < at + width) out.resize(at + width);
  for (int i = 0; i < width; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
void PutDouble(std::vector<uint8_t>& out, size_t at, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  Put(out, at, bits, 8);
}
void Append(std::vector<uint8_t>& out, uint64_t value, int width) { Put(out, out.size(), value, width); }

}  // namespace

// The pattern is a NaN with every mantissa bit set. It is built from bits because an ordinary NaN
// has another pattern, and it must be recognized by its bits, since == is false for it.
double AbsentTime() {
  const uint64_t bits = 0x7FFFFFFFFFFFFFFFull;
  double value;
  std::memcpy(&value, &bits, 8);
  return value;
}

// Bytes 8 to 15 stay zero. The two later times are written when the size has room for them.
std::vector<uint8_t> TriggerRecordBytes(const SzrfTrigger& trigger, int size) {
  std::vector<uint8_t> out(static_cast<size_t>(size), 0);
  PutDouble(out, 0, trigger.time);
  Put(out, 16, trigger.source, 4);
  Put(out, 20, trigger.channel, 4);
  if (size >= 32) PutDouble(out, 24, trigger.matchTime);
  if (size >= 40) PutDouble(out, 32, trigger.internalTime);
  // Put may have grown the buffer: a size of 20 reaches 24 through the channel field and is cut
  // back here.
  out.resize(static_cast<size_t>(size));
  return out;
}

std::vector<uint8_t> IndexRecordBytes(const SzrfSegment& segment, int size) {
  std::vector<uint8_t> out(static_cast<size_t>(size), 0);
  PutDouble(out, 0, segment.start);
  PutDouble(out, 8, segment.interval);
  Put(out, 16, static_cast<uint64_t>(segment.count), 8);
  Put(out, 24, static_cast<uint64_t>(segment.storageNumber), 8);
  // The trigger fills the rest of the record: 32 + 40 = 72 or 32 + 24 = 56. The size must be at
  // least 56, because std::copy does not grow the buffer.
  const std::vector<uint8_t> trigger = TriggerRecordBytes(segment.trigger, size >= 72 ? 40 : 24);
  std::copy(trigger.begin(), trigger.end(), out.begin() + 32);
  out.resize(static_cast<size_t>(size));
  return out;
}

std::vector<uint8_t> VNormRecordBytes(const SzrfVNorm& vnorm, int size) {
  std::vector<uint8_t> out(static_cast<size_t>(size), 0);
  Put(out, 0, static_cast<uint32_t>(vnorm.channel), 4);
  Put(out, 4, static_cast<uint32_t>(vnorm.valid), 4);
  // The array order is the order in the record. Nine doubles from offset 8 end at 80, where the
  // linearization number follows in longer records.
  const double fields[] = {vnorm.time,        vnorm.y0,     vnorm.yStep,     vnorm.y0Intern, vnorm.yStepIntern,
                           vnorm.y0User,      vnorm.yStepUser, vnorm.displayFrom, vnorm.displayTo};
  for (size_t i = 0; i < 9; ++i) PutDouble(out, 8 + 8 * i, fields[i]);
  if (size >= 84) Put(out, 80, vnorm.linearization, 4);
  out.resize(static_cast<size_t>(size));
  return out;
}

// Each value is a 4-byte type tag and its payload, without padding.
std::vector<uint8_t> SerializedValueBytes(const SzrfValue& value) {
  std::vector<uint8_t> out;
  if (const auto* number = std::get_if<int32_t>(&value)) {
    Append(out, 3, 4);  // VT_I4
    Append(out, static_cast<uint32_t>(*number), 4);
  } else if (const auto* real = std::get_if<double>(&value)) {
    Append(out, 5, 4);  // VT_R8
    PutDouble(out, out.size(), *real);
  } else if (const auto* text = std::get_if<std::u16string>(&value)) {
    Append(out, 8, 4);  // VT_BSTR
    // The length counts 16-bit units, not bytes, and no terminator follows. A two-letter text
    // takes 4 + 4 + 4 = 12 bytes.
    Append(out, text->size(), 4);
    for (char16_t c : *text) Append(out, c, 2);
  } else {
    // Writes a bare tag with no payload, for types other than the three above.
    Append(out, std::get<SzrfTag>(value).vt, 4);
  }
  return out;
}

// The head must have at least 28 bytes, or its fields would overwrite the values behind it.
std::vector<uint8_t> TimemarkRecordBytes(const SzrfTimemark& mark, int headSize) {
  std::vector<uint8_t> out(static_cast<size_t>(headSize), 0);
  for (const SzrfValue& value : mark.values) {
    const std::vector<uint8_t> bytes = SerializedValueBytes(value);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  // The length comes after the values because it covers the whole record: a head of 32 and one
  // integer give 40. A preset length or value count takes precedence.
  Put(out, 0, static_cast<uint32_t>(mark.length.value_or(static_cast<int32_t>(out.size()))), 4);
  Put(out, 4, static_cast<uint32_t>(mark.kind), 4);
  PutDouble(out, 8, mark.time);
  PutDouble(out, 16, mark.rangeTime);
  Put(out, 24, static_cast<uint32_t>(mark.valueCount.value_or(static_cast<int32_t>(mark.values.size()))), 4);
  return out;
}

SzrfTimemark TimemarkOf(int32_t kind, double time, std::vector<SzrfValue> values) {
  SzrfTimemark mark;
  mark.kind = kind;
  mark.time = time;
  mark.rangeTime = time;
  mark.values = std::move(values);
  return mark;
}

// The doubles sit at offsets 4 and 12, which are not multiples of 8, so they are placed bytewise.
// The last four bytes stay zero.
std::array<uint8_t, 24> PropertyBlock(int32_t word, double at4, double at12) {
  std::vector<uint8_t> bytes(24, 0);
  Put(bytes, 0, static_cast<uint32_t>(word), 4);
  PutDouble(bytes, 4, at4);
  PutDouble(bytes, 12, at12);
  std::array<uint8_t, 24> block{};
  std::copy_n(bytes.begin(), 24, block.begin());
  return block;
}

std::array<uint8_t, 24> WordBlock(int32_t first, int32_t second, int32_t third) {
  std::vector<uint8_t> bytes(24, 0);
  Put(bytes, 0, static_cast<uint32_t>(first), 4);
  Put(bytes, 4, static_cast<uint32_t>(second), 4);
  Put(bytes, 8, static_cast<uint32_t>(third), 4);
  std::array<uint8_t, 24> block{};
  std::copy_n(bytes.begin(), 24, block.begin());
  return block;
}

// The byte order mark is written even for empty text, which gives two bytes.
std::vector<uint8_t> Utf16Text(std::u16string_view text) {
  std::vector<uint8_t> out = {0xFF, 0xFE};
  for (char16_t c : text) Append(out, c, 2);
  return out;
}

// Writes a property set stream with two properties, the code page and the comment. The comment's
// bytes are copied as they are, so they should be in code page 1252.
std::vector<uint8_t> SummaryInformationBytes(const std::string& comment) {
  std::vector<uint8_t> out;
  Append(out, 0xFFFE, 2);      // byte order
  Append(out, 0, 2);           // version
  Append(out, 0x00020006, 4);  // system identifier
  out.resize(out.size() + 16, 0);  // CLSID
  Append(out, 1, 4);           // one property set
  const uint8_t format[16] = {0xE0, 0x85, 0x9F, 0xF2, 0xF9, 0x4F, 0x68, 0x10,
                              0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9};
  out.insert(out.end(), format, format + 16);
  // The offset field is itself four bytes, so the section starts behind it: 44 + 4 = 48.
  const size_t section = out.size() + 4;
  Append(out, section, 4);
  // The section: size, count, (id, offset) pairs, then the properties.
  std::vector<uint8_t> body;
  Append(body, 0, 4);
  Append(body, 2, 4);
  Append(body, 1, 4);   // PIDSI_CODEPAGE
  // Offsets count from the start of the section: 8 bytes of head and two pairs of 8 make 24. The
  // code page takes 8 more, which puts the comment at 32.
  Append(body, 24, 4);
  Append(body, 6, 4);   // PIDSI_COMMENTS
  Append(body, 32, 4);
  Append(body, 2, 4);   // VT_I2 1252
  Append(body, 1252, 4);
  Append(body, 30, 4);  // VT_LPSTR
  // The length includes the closing zero but not the padding.
  Append(body, comment.size() + 1, 4);
  body.insert(body.end(), comment.begin(), comment.end());
  body.push_back(0);
  while (body.size() % 4) body.push_back(0);
  // Replaces the zero written first, once the padding is in. A comment of 12 characters ends at 53
  // and is padded to 56.
  Put(body, 0, body.size(), 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// One pass over the input, so the ampersands of the replacements are not escaped again. Quotes
// stay as they are, which suits element text but not attribute values.
std::u16string XmlEscape(std::u16string_view text) {
  std::u16string out;
  for (char16_t c : text) {
    if (c == u'&')
      out += u"&amp;";
    else if (c == u'<')
      out += u"&lt;";
    else if (c == u'>')
      out += u"&gt;";
    else
      out += c;
  }
  return out;
}

}  // namespace sorv::testing
