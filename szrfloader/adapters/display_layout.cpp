// The display layout writer (display_layout.h).
#include "display_layout.h"

#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/atl.h"
#include "platform/objidl.h"

namespace sorv::szrf {
namespace {

using namespace LegacyRecording;

// Turns a recording's display pages into nested element text. WriteDisplayLayout fetches the page
// and channel collections and passes the pages in order to one LayoutWriter, whose WritePage
// checks the format word and reads the setup records. Each record goes to a handler by its tag,
// and a trace record also takes one record from the page's second stream. Traces and geometry
// gather until ClosePane makes a pane of them, while grid, colour and annotation texts are kept
// across pages, so Compose has to run after the last page.
constexpr uint32_t kFormatEmpty = 768;
constexpr uint32_t kFormatRecords = 0x70736964;  // "disp"
constexpr uint32_t kMaxRecordSize = 0x8000;
constexpr uint32_t kTraceRecordSize = 16;

// Packs the first character into the lowest byte, so "DIGI" gives 0x49474944, the value a
// little-endian machine reads from those four bytes. The array size 5 includes the closing null,
// so a literal of another length does not compile.
constexpr uint32_t Tag(const char (&name)[5]) {
  return uint32_t(uint8_t(name[0])) | uint32_t(uint8_t(name[1])) << 8 | uint32_t(uint8_t(name[2])) << 16 |
         uint32_t(uint8_t(name[3])) << 24;
}

// Looks only at the top byte: 0xFF000005 is a system colour, 0x00FF0000 is not.
bool IsSystemColour(uint32_t colour) { return (colour >> 24) == 0xFF; }

// ---- Element text ------------------------------------------------------------------

std::u16string Ascii(const char* text, size_t size) { return std::u16string(text, text + size); }

// The content goes in as it is, so that elements can nest; free text must pass through Escaped
// first.
std::u16string Element(const char* name, const std::u16string& content) {
  const std::u16string n = Ascii(name, std::strlen(name));
  return u"<" + n + u">" + content + u"</" + n + u">";
}
std::u16string Bool(const char* name, bool value) { return Element(name, value ? u"1" : u"0"); }
std::u16string Unsigned(const char* name, uint32_t value) {
  char buffer[16];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return Element(name, Ascii(buffer, size_t(end - buffer)));
}
std::u16string Signed(const char* name, int32_t value) {
  char buffer[16];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return Element(name, Ascii(buffer, size_t(end - buffer)));
}
// As "%f": six decimals, and a decimal point whatever the process's locale.
std::u16string Double(const char* name, double value) {
  // Large enough for any double: the longest has a sign, 309 digits, the point and six decimals,
  // 317 characters in all.
  char buffer[400];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6).ptr;
  return Element(name, Ascii(buffer, size_t(end - buffer)));
}

// A text as element content: &, < and > escaped; characters XML cannot
// hold (controls but tab, line feed and return; U+FFFE, U+FFFF) become
// U+FFFD.
std::u16string Escaped(const std::u16string& text) {
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    switch (c) {
      case u'&': out += u"&amp;"; break;
      case u'<': out += u"&lt;"; break;
      case u'>': out += u"&gt;"; break;
      default:
        if ((c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') || c == 0xFFFE || c == 0xFFFF) c = 0xFFFD;
        out += c;
    }
  }
  return out;
}

// ---- Streams -------------------------------------------------------------------------

// Reads up to size bytes (fewer only at the stream's end); the read's
// failure.
HRESULT ReadFully(IStream* stream, void* buffer, ULONG size, ULONG* got) {
  *got = 0;
  auto* at = static_cast<uint8_t*>(buffer);
  while (*got < size) {
    ULONG read = 0;
    // A stream may give less than asked for in one call, so the loop asks for the rest.
    const HRESULT hr = stream->Read(at + *got, size - *got, &read);
    if (FAILED(hr)) return hr;
    // No bytes means the end, and a count above the request is not added, so *got never exceeds
    // size. Both still return S_OK, so callers must compare *got with what they need.
    if (read == 0 || read > size - *got) break;
    *got += read;
  }
  return S_OK;
}

// A record's data with reads that fail outside its bytes.
class RecordData {
 public:
  explicit RecordData(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  size_t size() const { return bytes_.size(); }
  // True when every one of count bytes from offset is there.
  bool Has(size_t offset, size_t count) const { return offset + count <= bytes_.size(); }
  // Copies the bytes instead of casting the pointer, because a field's offset need not be aligned
  // for T.
  template <class T>
  T Get(size_t offset) const {  // only after Has
    T value{};
    std::memcpy(&value, bytes_.data() + offset, sizeof(T));
    return value;
  }
  // The record's own size field (offset 0), 0 when it is not there.
  uint32_t Inner() const { return Has(0, 4) ? Get<uint32_t>(0) : 0; }

 private:
  std::vector<uint8_t> bytes_;
};

// ---- The writer ----------------------------------------------------------------------

class LayoutWriter {
 public:
  // Neither argument is owned: the collection and the function must outlive the writer.
  LayoutWriter(IPhysicalChannels* physical, const WrappedChannelName& wrappedName)
      : physical_(physical), wrappedName_(wrappedName) {}

  // The text of one page (empty when it gave none) and the page's result.
  HRESULT WritePage(IDisplayPage* page, std::u16string* text);
  std::u16string Compose(const std::vector<std::u16string>& pages) const;

 private:
  HRESULT ReadRecords(IStream* setup, IStream* traces);
  void Dispatch(uint32_t tag, const RecordData& data, IStream* traces);
  void Trace(bool digital, const RecordData& data, IStream* traces);
  HRESULT TraceSource(IStream* traces, std::u16string* source);
  void Pane(const RecordData& data);
  void Defaults(const RecordData& data, size_t shown, size_t background, size_t separator, size_t grid,
                size_t height, bool anyColour);
  void XAnnotation(const RecordData& data);
  void YAnnotation(const RecordData& data);
  void ClosePane();

  IPhysicalChannels* physical_;
  const WrappedChannelName& wrappedName_;
  // Layout-wide: each set by the first record that gives it.
  std::u16string grid_, yAnnotation_, xAnnotation_, foreground_, background_, separator_;
  // Per page.
  std::u16string zeroLine_, geometry_;
  // traces_ holds the inner text of the open pane's traces, not yet wrapped, and panes_ the
  // finished elements.
  std::vector<std::u16string> traces_, panes_;
};

HRESULT LayoutWriter::WritePage(IDisplayPage* page, std::u16string* text) {
  text->clear();
  ComPtr<IUnknown> setupObject, tracesObject;
  ComPtr<IStream> setup, traces;
  // Both streams are needed before anything is composed, so a page without a trace stream gives no
  // text, even if it has no traces. Each test relies on the ones before it having passed.
  if (page == nullptr || FAILED(page->get_PageSetup(&setupObject)) || !setupObject ||
      FAILED(setupObject->QueryInterface(IID_IStream, reinterpret_cast<void**>(&setup))) ||
      FAILED(page->get_TraceAssignment(&tracesObject)) || !tracesObject ||
      FAILED(tracesObject->QueryInterface(IID_IStream, reinterpret_cast<void**>(&traces)))) {
    return E_NOINTERFACE;
  }
  // Only the page's own state is reset; the layout-wide texts stay from earlier pages.
  geometry_.clear();
  zeroLine_.clear();
  traces_.clear();
  panes_.clear();
  uint32_t format = 0;
  ULONG got = 0;
  HRESULT hr = ReadFully(setup.Get(), &format, 4, &got);
  if (FAILED(hr)) return hr;
  // The text stays empty here, so the caller adds no Page element for this page.
  if (got == 4 && format == kFormatEmpty) return S_OK;
  if (got != 4 || format != kFormatRecords) return E_FAIL;
  hr = ReadRecords(setup.Get(), traces.Get());
  // Also runs when no pane record came, so a page in the record format has at least one Pane
  // element.
  ClosePane();  // the last pane, also after a broken record list
  std::u16string content = Element("Local_PageProp", u"");
  for (const std::u16string& pane : panes_) content += pane;
  *text = Element("Page", content);
  // The text is already filled at this point, so a failure code can come together with usable
  // text.
  return hr;
}

// A record is a tag, a data size and that many bytes of data. Tag 0 ends the list; a stream that
// stops without it gives E_FAIL, but the records dispatched before that keep their effect.
HRESULT LayoutWriter::ReadRecords(IStream* setup, IStream* traces) {
  for (;;) {
    uint32_t header[2] = {0, 0};
    ULONG got = 0;
    HRESULT hr = ReadFully(setup, header, sizeof header, &got);
    if (FAILED(hr)) return hr;
    if (got != sizeof header) return E_FAIL;
    if (header[0] == 0) return S_OK;
    // Tested before the allocation, so a broken size cannot ask for gigabytes. A size of 0 passes
    // and dispatches an empty record, so the handlers must check for their fields.
    if (header[1] > kMaxRecordSize) return E_FAIL;
    std::vector<uint8_t> bytes(header[1]);
    hr = ReadFully(setup, bytes.data(), header[1], &got);
    if (FAILED(hr)) return hr;
    if (got != header[1]) return E_FAIL;
    Dispatch(header[0], RecordData(std::move(bytes)), traces);
  }
}

void LayoutWriter::Dispatch(uint32_t tag, const RecordData& data, IStream* traces) {
  if (tag == Tag("ANA ")) {
    Trace(false, data, traces);
  } else if (tag == Tag("DIGI")) {
    Trace(true, data, traces);
  } else if (tag == Tag("PAND")) {
    Pane(data);
  } else if (tag == Tag("PANX")) {
    Pane(data);
    // Defaults does no range checks itself. The 24 bytes from 56 end at 80, just behind the last
    // field, the height at 76.
    if (data.Has(56, 24)) Defaults(data, 56, 60, 68, 72, 76, false);
  } else if (tag == Tag("PDEF")) {
    // The 56 bytes from 4 end at 60, behind the height at 56. Unlike PANX, this record's system
    // colours are written out too.
    if (data.Has(4, 56)) Defaults(data, 4, 40, 48, 52, 56, true);
  } else if (tag == Tag("XANN")) {
    XAnnotation(data);
  } else if (tag == Tag("YANN")) {
    YAnnotation(data);
  }
  // XSRC, CUR1, CUR2 and unknown tags add nothing.
}

void LayoutWriter::Trace(bool digital, const RecordData& data, IStream* traces) {
  // Every trace record takes its assignment record, also one too short to use.
  std::u16string source;
  const bool resolved = SUCCEEDED(TraceSource(traces, &source));
  const size_t primaryAt = digital ? 8 : 12;
  // A digital record has its primary colour at 8. An analog one has it at 12, followed by the
  // scale flag at 16, which must be there too.
  if (!resolved || !data.Has(primaryAt, 4) || (!digital && !data.Has(16, 4))) return;
  const uint32_t primary = data.Get<uint32_t>(primaryAt);
  std::u16string text = Element("SourcePath", Escaped(source));
  // A system colour is not passed on: 65535 takes its place as primary colour and 8421504 as
  // secondary.
  text += Unsigned("PrimaryColor", IsSystemColour(primary) ? 65535 : primary);
  text += Bool("Override_PrimaryColor", true);
  if (digital) {
    // Both the record's own size field and the bytes really read must reach the end of the colour,
    // 16 + 4 = 20. With a size field of 16 it is left out even if more bytes follow.
    if (data.Inner() >= 20 && data.Has(16, 4)) {
      const uint32_t secondary = data.Get<uint32_t>(16);
      text += Unsigned("SecondaryColor", IsSystemColour(secondary) ? 8421504 : secondary);
      text += Bool("Override_SecondaryColor", true);
    }
  } else {
    const bool fixed = data.Get<int32_t>(16) != 0;
    if (fixed && !data.Has(24, 16)) return;  // the range lies outside the record
    text += Bool("FixedScale", fixed);
    if (fixed) {
      // The doubles at 24 and 32 fill the 16 bytes checked above. The same range is written under
      // three pairs of names.
      const double low = data.Get<double>(24), high = data.Get<double>(32);
      text += Double("MasterFixed_RangeLow", low) + Double("MasterFixed_RangeHigh", high);
      text += Double("RangeLow", low) + Double("RangeHigh", high);
      text += Double("Fixed_RangeLow", low) + Double("Fixed_RangeHigh", high);
    }
    // The same double check as for digital traces, with the colour at 56 and its end at 60.
    if (data.Inner() >= 60 && data.Has(56, 4)) {
      const uint32_t secondary = data.Get<uint32_t>(56);
      text += Unsigned("SecondaryColor", IsSystemColour(secondary) ? 8421504 : secondary);
    }
  }
  traces_.push_back(std::move(text));
}

// An assignment record holds its own size, two numbers that find the channel, and a bit number.
// For a group with index 2 the source becomes Active.Group1.Recorder2. followed by the name.
// *source is set only at the end, so it is unchanged on failure.
HRESULT LayoutWriter::TraceSource(IStream* traces, std::u16string* source) {
  int32_t record[4] = {0, 0, 0, 0};
  ULONG got = 0;
  HRESULT hr = ReadFully(traces, record, sizeof record, &got);
  if (FAILED(hr)) return hr;
  if (got != kTraceRecordSize || record[0] != int32_t(kTraceRecordSize)) return E_FAIL;
  ComPtr<IChannelInfo> channel;
  hr = physical_->FindChannelInfo(record[1], record[2], &channel);
  if (FAILED(hr)) return hr;
  if (!channel) return E_FAIL;
  ComPtr<IChannelGroup> group;
  hr = channel->get_ChannelGroup(&group);
  if (FAILED(hr)) return hr;
  if (!group) return E_FAIL;
  LONG index = 0;
  hr = group->get_Index(&index);
  if (FAILED(hr)) return hr;
  std::u16string name;
  // An empty std::function tests false, which selects the legacy names.
  if (wrappedName_) {
    name = wrappedName_(channel.Get(), record[3]);
  } else {
    VARIANT bit;
    VariantInit(&bit);
    bit.vt = VT_I4;
    bit.lVal = record[3];
    Bstr legacy;
    hr = channel->get_Name(bit, &legacy);
    if (FAILED(hr)) return hr;
    // A null BSTR stands for an empty string, so name then stays empty and the test below drops
    // the trace.
    if (legacy) name.assign(legacy, SysStringLen(legacy));
  }
  if (name.empty()) return E_FAIL;
  char digits[16];
  auto end = std::to_chars(digits, digits + sizeof digits, int32_t(index)).ptr;
  *source = u"Active.Group1.Recorder" + Ascii(digits, size_t(end - digits)) + u"." + name;
  return S_OK;
}

// A pane record closes the pane before it, and WritePage closes the last one. Traces that come
// before the page's first pane record join that pane, because geometry_ is still empty then and
// nothing is closed.
void LayoutWriter::Pane(const RecordData& data) {
  // A record too short for the doubles at 8 and 16 starts no pane, so the traces after it stay
  // with the open one.
  if (!data.Has(8, 16)) return;  // no geometry in it
  if (!geometry_.empty()) ClosePane();
  geometry_ = Double("Height", data.Get<double>(16)) + Double("Position", data.Get<double>(8));
}

void LayoutWriter::Defaults(const RecordData& data, size_t shown, size_t background, size_t separator, size_t grid,
                            size_t height, bool anyColour) {
  // GridShow is always written, so the first record settles the whole grid, including the parts it
  // leaves out. The background and the separator each wait for the first record with a usable
  // colour: after a PANX with a system background, a later one with 255 still sets it.
  if (grid_.empty()) {
    const bool show = data.Get<int32_t>(shown) != 0;
    grid_ = Bool("GridShow", show);
    if (show) grid_ += Signed("GridMode", 0) + Signed("GridFixed", 1);
    const int32_t gridHeight = data.Get<int32_t>(height);
    if (gridHeight > 0) grid_ += Signed("GridHeight", gridHeight);
    const uint32_t colour = data.Get<uint32_t>(grid);
    if (anyColour || !IsSystemColour(colour)) grid_ += Unsigned("GridColor", colour);
  }
  const uint32_t back = data.Get<uint32_t>(background);
  if (background_.empty() && (anyColour || !IsSystemColour(back))) background_ = Unsigned("BackGroundColor", back);
  const uint32_t sep = data.Get<uint32_t>(separator);
  if (separator_.empty() && (anyColour || !IsSystemColour(sep))) separator_ = Unsigned("PaneSeperatorColor", sep);
}

void LayoutWriter::XAnnotation(const RecordData& data) {
  // The 24 bytes from 4 reach to 28, the end of the colour at 24.
  if (!data.Has(4, 24)) return;
  const uint32_t fore = data.Get<uint32_t>(24);
  // Comes before the early return, so a later record can still give the colour when the first one
  // had a system colour.
  if (foreground_.empty() && !IsSystemColour(fore)) foreground_ = Unsigned("ForeGroundColor", fore);
  if (!xAnnotation_.empty()) return;
  const int32_t show = data.Get<int32_t>(4), mode = data.Get<int32_t>(8);
  int32_t value = 4;
  // Modes 0, 1 and 2 each choose a pair of values, and a show of 2 takes the higher one: mode 1
  // gives 1 with show 2 and 0 with show 1. Other modes give 4.
  switch (mode) {
    case 0: value = show == 2 ? 5 : 4; break;
    case 1: value = show == 2 ? 1 : 0; break;
    case 2: value = show == 2 ? 3 : 2; break;
    default: value = 4;
  }
  xAnnotation_ = Bool("XAnnoShow", show != 0) + Signed("XAnnoMode", value);
}

void LayoutWriter::YAnnotation(const RecordData& data) {
  if (!data.Has(4, 12)) return;
  // Set by every record, before the early return: panes closed later in the page use the latest
  // value, while the texts below come from the layout's first record.
  zeroLine_ = Bool("ShowZeroLine", data.Get<int32_t>(12) != 0);
  if (!yAnnotation_.empty()) return;
  const int32_t mode = data.Get<int32_t>(4);
  int32_t show = 1, cursor = 0;
  // Mode 0 hides the annotation. Modes 2 and 4 give cursor mode 1, mode 3 gives 2, and any other
  // value shows it with cursor mode 0.
  if (mode == 0) {
    show = 0;
  } else if (mode == 2 || mode == 4) {
    cursor = 1;
  } else if (mode == 3) {
    cursor = 2;
  }
  yAnnotation_ = Signed("YAnnoShow", show) + Signed("YAnnoCursorMode", cursor);
}

void LayoutWriter::ClosePane() {
  std::u16string content = geometry_ + Element("Local_PaneProp", u"");
  // The zero line is added only now because its record may come after the traces. It is not
  // cleared with them, so it also applies to the page's later panes until another record changes
  // it.
  for (const std::u16string& trace : traces_) content += Element("TraceProp", trace + zeroLine_);
  panes_.push_back(Element("Pane", content));
  traces_.clear();
  geometry_.clear();
}

// Without pages the result is still a complete skeleton with an empty Local element.
std::u16string LayoutWriter::Compose(const std::vector<std::u16string>& pages) const {
  std::u16string local;
  for (const std::u16string& page : pages) local += page;
  const std::u16string global =
      Element("Global", Element("Global_PageProp", yAnnotation_ + xAnnotation_ + foreground_ + background_ + separator_) +
                            Element("Global_PaneProp", grid_));
  const std::u16string layout = Element("LayoutObject", Signed("ReviewMode", 0)) + Element("LayoutProp", global) +
                                Element("Local", local);
  return Element("TimeDisplay", Element("Splitter", u"") + Element("Layout", layout));
}

}  // namespace

HRESULT WriteDisplayLayout(IRecording* recording, const WrappedChannelName& wrappedName, std::u16string* text) {
  if (text == nullptr) return E_POINTER;
  text->clear();
  if (recording == nullptr) return E_NOINTERFACE;
  try {
    ComPtr<IUnknown> pagesObject, physicalObject;
    ComPtr<IDisplayPages> pages;
    ComPtr<IPhysicalChannels> physical;
    // The tests run from left to right and stop at the first failure, so each object is known to
    // be there before it is queried.
    if (FAILED(recording->get_Collection(zelRecColDisplayPages, &pagesObject)) || !pagesObject ||
        FAILED(pagesObject->QueryInterface(IID_IDisplayPages, reinterpret_cast<void**>(&pages))) || !pages ||
        FAILED(recording->get_Collection(zelRecColPhysicalChannelConfig, &physicalObject)) || !physicalObject ||
        FAILED(physicalObject->QueryInterface(IID_IPhysicalChannels, reinterpret_cast<void**>(&physical))) ||
        !physical) {
      return E_NOINTERFACE;
    }
    // One writer serves all pages, which is how the first record to give a layout-wide setting
    // wins across the whole recording.
    LayoutWriter writer(physical.Get(), wrappedName);
    LONG count = 0;
    // A failing count is treated as no pages: the call still returns S_OK with the skeleton.
    if (FAILED(pages->get_Count(&count))) count = 0;
    std::vector<std::u16string> texts;
    for (LONG i = 1; i <= count; ++i) {
      // A page the collection does not give ends the walk: an outside
      // library's Count is not trusted to bound it.
      ComPtr<IDisplayPage> page;
      if (FAILED(pages->get_Item(i, &page)) || !page) break;
      std::u16string pageText;
      writer.WritePage(page.Get(), &pageText);  // a failing page adds what it composed
      if (!pageText.empty()) texts.push_back(std::move(pageText));
    }
    *text = writer.Compose(texts);
    return S_OK;
  } catch (const std::bad_alloc&) {
    // Running out of memory is returned as a result code, and the caller gets no partial text.
    text->clear();
    return E_OUTOFMEMORY;
  }
}

}  // namespace sorv::szrf
