// The display layout writer over legacy recordings of the foreign readers'
// stand-in (its display pages and physical channels): the layout's shape
// and every value kind, pages that break off, records of every size, names
// that need escaping or were made unique, and the text read back by the
// platform's XML parser.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "LegacyRecording.h"
#include "display_layout.h"
#include "platform/atl.h"
#include "platform/msxml.h"
#include "platform/utf.h"
#include "testing/bytes.h"
#include "testing/foreign_builder.h"
#include "testing/foreign_reader.h"
#include "testing/temp_dir.h"

namespace {

using sorv::szrf::WriteDisplayLayout;
using sorv::testing::ForeignDescription;
using sorv::testing::ForeignPageDescription;
using sorv::testing::PageSetupBytes;
using sorv::testing::TraceAssignment;
using sorv::testing::TraceAssignmentBytes;

// The tests pin four treatments of this one value: a trace's primary colour becomes 65535, its
// secondary colour 8421504, PANX and XANN leave the element out, and PDEF writes the number
// itself, 4278190085.
constexpr uint32_t kSystemColour = 0xFF000005;

class DisplayLayoutTest : public ::testing::Test {
 protected:
  // A recording of one group: analog "Temp", analog "Temp" again, an event
  // channel with bit 2 "Door"; physical channels board 1, channels 1..3.
  static ForeignDescription Recording(const std::vector<ForeignPageDescription>& pages) {
    ForeignDescription d;
    sorv::testing::ForeignGroupDescription group;
    group.channels.push_back({u"Temp", u"C", false, {}, {}});
    group.channels.push_back({u"Temp", u"C", false, {}, {}});
    sorv::testing::ForeignChannelDescription events{u"", u"", true, {}, {}};
    // bitNames counts from 0 while trace assignments count bits from 1, so an assignment {1, 3, 2}
    // finds "Door" at index 1. The other bits stay without a name, which
    // BrokenTraceAssignmentsDropTheirTraces needs for its bit 7.
    events.bitNames[1] = u"Door";
    group.channels.push_back(events);
    group.normSets.push_back({0.0, 0.001, 10, {}, std::nullopt});
    d.groups.push_back(group);
    // One row per channel of the group, in the same order: the assignment {1, 2, 0} leads to the
    // second "Temp" and {1, 3, 2} to the event channel. No row has board 2, so {2, 1, 0} finds
    // nothing.
    d.physicalChannels =
        std::vector<sorv::testing::ForeignPhysicalDescription>{{1, 1, 1, 1}, {1, 2, 1, 2}, {1, 3, 1, 3}};
    d.pages = pages;
    return d;
  }

  // Each call writes the same path again, so a test works with one recording at a time. Nothing is
  // asserted here; the caller has to check the returned pointer.
  ComPtr<LegacyRecording::IRecording> Open(const ForeignDescription& d) {
    const std::string path = dir_.path() + "/layout.raw";
    sorv::testing::WriteFileBytes(path, sorv::testing::BuildForeignFile(d));
    return Library().Open(path);
  }

  std::u16string Layout(const std::vector<ForeignPageDescription>& pages,
                        const sorv::szrf::WrappedChannelName& names = nullptr) {
    ComPtr<LegacyRecording::IRecording> recording = Open(Recording(pages));
    // ASSERT_TRUE cannot be used in a function that returns a value. After a failed open the null
    // recording goes on to the writer, which answers E_NOINTERFACE, so the next expectation fails
    // too instead of crashing.
    EXPECT_TRUE(recording);
    std::u16string text;
    EXPECT_EQ(S_OK, WriteDisplayLayout(recording.Get(), names, &text));
    return text;
  }

  // One page of setup and traces.
  std::u16string Page(const PageSetupBytes& setup, const std::vector<TraceAssignment>& traces = {}) {
    return Layout({{setup.bytes, TraceAssignmentBytes(traces)}});
  }

  // The function's static loads the library on first use and keeps it until the process ends, so
  // it outlives the recordings that the tests open from it.
  static sorv::testing::ForeignReaderLibrary& Library() {
    static sorv::testing::ForeignReaderLibrary library(u"BasZelRecording.dll");
    return library;
  }

  sorv::testing::TempDir dir_;
};

// The layout around the pages' text.
std::u16string Frame(const std::u16string& global, const std::u16string& grid, const std::u16string& pages) {
  // Empty arguments still leave their enclosing elements in place, because the writer emits the
  // whole frame even when no page adds anything.
  return u"<TimeDisplay><Splitter></Splitter><Layout><LayoutObject><ReviewMode>0</ReviewMode></LayoutObject>"
         u"<LayoutProp><Global><Global_PageProp>" +
         global + u"</Global_PageProp><Global_PaneProp>" + grid +
         u"</Global_PaneProp></Global></LayoutProp><Local>" + pages + u"</Local></Layout></TimeDisplay>";
}

// The number of times part occurs in text.
size_t Occurrences(const std::u16string& text, const std::u16string& part) {
  size_t n = 0;
  // The search goes on behind each match, so overlapping matches count once. part must not be
  // empty, or the position would never advance and the loop would not end.
  for (size_t at = text.find(part); at != std::u16string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The text parsed by the platform's DOM (null when it is no XML).
ComPtr<IXMLDOMDocument> Parse(const std::u16string& text) {
  ComPtr<IXMLDOMDocument> document;
  if (FAILED(platform::CreateXmlDocument(IID_IXMLDOMDocument, reinterpret_cast<void**>(&document)))) return {};
  VARIANT_BOOL ok = VARIANT_FALSE;
  // loadXML reports malformed text with S_FALSE, which FAILED does not catch, so the VARIANT_BOOL
  // has to be checked as well.
  if (FAILED(document->loadXML(Bstr(text.c_str()), &ok)) || ok != VARIANT_TRUE) return {};
  return document;
}

std::u16string NodeText(IXMLDOMDocument* document, const char16_t* path) {
  ComPtr<IXMLDOMNode> node;
  if (FAILED(document->selectSingleNode(Bstr(path), &node)) || !node) return u"<none>";
  Bstr text;
  node->get_text(&text);
  return text ? std::u16string(text, SysStringLen(text)) : std::u16string();
}

// The count starts at -1, so a query that fails is not mistaken for one that matches no nodes.
LONG NodeCount(IXMLDOMDocument* document, const char16_t* path) {
  ComPtr<IXMLDOMNodeList> nodes;
  LONG n = -1;
  if (SUCCEEDED(document->selectNodes(Bstr(path), &nodes)) && nodes) nodes->get_length(&n);
  return n;
}

TEST_F(DisplayLayoutTest, EmptyPagesAndAnEmptyRecordList) {
  EXPECT_EQ(Frame(u"", u"", u""), Page(PageSetupBytes(768)));
  // A list closed by End() without any record still makes a page with one pane. That pane has no
  // Height or Position, since no PAND record supplied them.
  EXPECT_EQ(Frame(u"", u"", u"<Page><Local_PageProp></Local_PageProp><Pane><Local_PaneProp></Local_PaneProp></Pane></Page>"),
            Page(PageSetupBytes().End()));
  // A page with no record list, another format word, or no streams adds nothing.
  EXPECT_EQ(Frame(u"", u"", u""), Page(PageSetupBytes(0x12345678).End()));
  // Two pages, each lacking one stream: the first has no setup, the second has only two bytes of
  // setup and no assignments.
  EXPECT_EQ(Frame(u"", u"", u""), Layout({{std::nullopt, TraceAssignmentBytes({})}, {std::vector<uint8_t>{1, 2}, std::nullopt}}));
}

TEST_F(DisplayLayoutTest, TracesPanesAndTheirValues) {
  PageSetupBytes setup;
  // Pand takes the position first and the height second, while the layout writes Height first. The
  // second ANA is not fixed, so it gets no range elements, and its inner size of 56 leaves out the
  // secondary colour 7.
  setup.Pand(0.25, 0.5).Ana(255, true, -1.5, 2.5, kSystemColour).Ana(kSystemColour, false, 0, 0, 7, 56);
  // YANN stands between the panes but ends up in the global properties and does not close the open
  // pane; the PAND after it does.
  setup.Yann(3, 1).Pand(0.75, 0.25).Digi(kSystemColour, kSystemColour).End();
  // Assignments are handed out in the order of the trace records, across pane borders: the two ANA
  // records take the first two and the DIGI in the second pane takes the third, whose bit selects
  // the name "Door".
  const std::u16string text = Page(setup, {{1, 1, 0}, {1, 2, 0}, {1, 3, 2}});
  const std::u16string pane1 =
      u"<Pane><Height>0.500000</Height><Position>0.250000</Position><Local_PaneProp></Local_PaneProp>"
      u"<TraceProp><SourcePath>Active.Group1.Recorder1.Temp</SourcePath><PrimaryColor>255</PrimaryColor>"
      u"<Override_PrimaryColor>1</Override_PrimaryColor><FixedScale>1</FixedScale>"
      u"<MasterFixed_RangeLow>-1.500000</MasterFixed_RangeLow><MasterFixed_RangeHigh>2.500000</MasterFixed_RangeHigh>"
      u"<RangeLow>-1.500000</RangeLow><RangeHigh>2.500000</RangeHigh><Fixed_RangeLow>-1.500000</Fixed_RangeLow>"
      u"<Fixed_RangeHigh>2.500000</Fixed_RangeHigh><SecondaryColor>8421504</SecondaryColor>"
      u"<ShowZeroLine>1</ShowZeroLine></TraceProp>"
      u"<TraceProp><SourcePath>Active.Group1.Recorder1.Temp</SourcePath><PrimaryColor>65535</PrimaryColor>"
      u"<Override_PrimaryColor>1</Override_PrimaryColor><FixedScale>0</FixedScale>"
      u"<ShowZeroLine>1</ShowZeroLine></TraceProp></Pane>";
  // A DIGI trace has no scale or range elements, and unlike an ANA trace it also writes
  // Override_SecondaryColor.
  const std::u16string pane2 =
      u"<Pane><Height>0.250000</Height><Position>0.750000</Position><Local_PaneProp></Local_PaneProp>"
      u"<TraceProp><SourcePath>Active.Group1.Recorder1.Door</SourcePath><PrimaryColor>65535</PrimaryColor>"
      u"<Override_PrimaryColor>1</Override_PrimaryColor><SecondaryColor>8421504</SecondaryColor>"
      u"<Override_SecondaryColor>1</Override_SecondaryColor><ShowZeroLine>1</ShowZeroLine></TraceProp></Pane>";
  EXPECT_EQ(Frame(u"<YAnnoShow>1</YAnnoShow><YAnnoCursorMode>2</YAnnoCursorMode>", u"",
                  u"<Page><Local_PageProp></Local_PageProp>" + pane1 + pane2 + u"</Page>"),
            text);
  EXPECT_TRUE(Parse(text));
}

TEST_F(DisplayLayoutTest, APaneClosesOnlyWhenItHasGeometry) {
  struct Case {
    std::vector<char> order;  // 'P' PAND, 'A' ANA
    std::vector<LONG> traces;  // per pane
  };
  // In the first case the second PAND meets a pane that already has geometry, closes it with two
  // traces and opens another. In the second case the PAND follows two traces in a pane without
  // geometry, so it only fills in that pane, which ends with all three.
  const Case cases[] = {{{'P', 'A', 'A', 'P', 'A'}, {2, 1}}, {{'A', 'A', 'P', 'A'}, {3}}};
  for (const Case& c : cases) {
    PageSetupBytes setup;
    std::vector<TraceAssignment> traces;
    for (char record : c.order) {
      if (record == 'P') {
        setup.Pand(0.1, 0.2);
      } else {
        setup.Ana(1, false, 0, 0, 0);
        // Each ANA needs an assignment of its own, or its trace would be dropped and the counts
        // would be wrong. All of them may name the same channel, as only the number of traces
        // matters.
        traces.push_back({1, 1, 0});
      }
    }
    ComPtr<IXMLDOMDocument> document = Parse(Page(setup.End(), traces));
    ASSERT_TRUE(document);
    ASSERT_EQ(LONG(c.traces.size()), NodeCount(document.Get(), u"//Pane"));
    for (size_t p = 0; p < c.traces.size(); ++p) {
      // XPath positions start at 1 and count within one parent, which works here because each
      // setup gives a single page.
      const std::u16string path = u"//Pane[" + platform::ToUtf16(std::to_string(p + 1)) + u"]/TraceProp";
      EXPECT_EQ(c.traces[p], NodeCount(document.Get(), path.c_str())) << p;
      EXPECT_EQ(u"0.200000", NodeText(document.Get(), (u"//Pane[" + platform::ToUtf16(std::to_string(p + 1)) + u"]/Height").c_str()));
    }
  }
}

TEST_F(DisplayLayoutTest, DefaultsAnnotationsAndSystemColours) {
  struct Case {
    const char* what;
    PageSetupBytes setup;
    std::u16string global, grid;
  };
  // In the mixed case PDEF comes first and gives GridShow 0, after which PANX adds nothing to the
  // grid, not even the mode, fixed flag and height 7 that PDEF did not supply. The first XANN then
  // gives mode 5 and foreground 8, and the second changes neither. Elements appear in the writer's
  // own order, not in record order.
  const Case cases[] = {
      {"PANX skips system colours", PageSetupBytes().Panx(0, 1, 1, kSystemColour, 9, kSystemColour, 3),
       u"<PaneSeperatorColor>9</PaneSeperatorColor>",
       u"<GridShow>1</GridShow><GridMode>0</GridMode><GridFixed>1</GridFixed><GridHeight>3</GridHeight>"},
      {"PDEF writes them", PageSetupBytes().Pdef(0, kSystemColour, 9, kSystemColour, 0),
       u"<BackGroundColor>4278190085</BackGroundColor><PaneSeperatorColor>9</PaneSeperatorColor>",
       u"<GridShow>0</GridShow><GridColor>4278190085</GridColor>"},
      {"the first record that gives a value keeps it",
       PageSetupBytes().Pdef(0, 1, 2, 3, 0).Panx(0, 1, 1, 4, 5, 6, 7).Xann(2, 0, 8).Xann(0, 1, 9),
       u"<XAnnoShow>1</XAnnoShow><XAnnoMode>5</XAnnoMode><ForeGroundColor>8</ForeGroundColor>"
       u"<BackGroundColor>1</BackGroundColor><PaneSeperatorColor>2</PaneSeperatorColor>",
       u"<GridShow>0</GridShow><GridColor>3</GridColor>"},
      {"X annotation modes", PageSetupBytes().Xann(1, 2, kSystemColour),
       u"<XAnnoShow>1</XAnnoShow><XAnnoMode>2</XAnnoMode>", u""},
      {"X annotation of another mode", PageSetupBytes().Xann(0, 7, 1),
       u"<XAnnoShow>0</XAnnoShow><XAnnoMode>4</XAnnoMode><ForeGroundColor>1</ForeGroundColor>", u""},
      {"Y annotation off", PageSetupBytes().Yann(0, 0), u"<YAnnoShow>0</YAnnoShow><YAnnoCursorMode>0</YAnnoCursorMode>",
       u""},
      {"Y annotation mode 4", PageSetupBytes().Yann(4, 0), u"<YAnnoShow>1</YAnnoShow><YAnnoCursorMode>1</YAnnoCursorMode>",
       u""},
      {"Y annotation of another mode", PageSetupBytes().Yann(9, 0),
       u"<YAnnoShow>1</YAnnoShow><YAnnoCursorMode>0</YAnnoCursorMode>", u""},
  };
  for (const Case& c : cases) {
    // The table is const and End() adds to the setup, so each case works on a copy.
    PageSetupBytes setup = c.setup;
    const std::u16string text = Page(setup.End());
    // 17 is the length of the opening tag, and Global_PaneProp below is just as long. Cutting out
    // the two parts lets a case state only the properties it is about.
    const size_t from = text.find(u"<Global_PageProp>") + 17;
    EXPECT_EQ(c.global, text.substr(from, text.find(u"</Global_PageProp>") - from)) << c.what;
    const size_t gridFrom = text.find(u"<Global_PaneProp>") + 17;
    EXPECT_EQ(c.grid, text.substr(gridFrom, text.find(u"</Global_PaneProp>") - gridFrom)) << c.what;
  }
}

TEST_F(DisplayLayoutTest, RecordSizesAtTheLimitAndPastIt) {
  // 32768 bytes are a record; 32769 end the page with what it had.
  PageSetupBytes limit;
  // The large record lies between two traces, so the trace count shows whether reading went on
  // behind it: two at 32768 bytes, one at 32769.
  limit.Ana(1, false, 0, 0, 0).Record("XSRC", std::vector<uint8_t>(32768, 0)).Ana(2, false, 0, 0, 0).End();
  EXPECT_EQ(2u, Occurrences(Page(limit, {{1, 1, 0}, {1, 2, 0}}), u"<TraceProp>"));
  PageSetupBytes past;
  past.Ana(1, false, 0, 0, 0).Record("XSRC", std::vector<uint8_t>(32769, 0)).Ana(2, false, 0, 0, 0).End();
  const std::u16string text = Page(past, {{1, 1, 0}, {1, 2, 0}});
  EXPECT_EQ(1u, Occurrences(text, u"<TraceProp>"));
  EXPECT_EQ(1u, Occurrences(text, u"<Page>")) << "the page keeps what it composed";
  // The secondary colour needs the inner size and the bytes.
  EXPECT_EQ(0u, Occurrences(Page(PageSetupBytes().Ana(1, false, 0, 0, 5, 56).End(), {{1, 1, 0}}), u"<SecondaryColor>"));
  // With 56 bytes the record stops short of the secondary colour; with 60 it includes it, and the
  // 5 is written.
  EXPECT_EQ(1u, Occurrences(Page(PageSetupBytes().Ana(1, false, 0, 0, 5, 60).End(), {{1, 1, 0}}), u"<SecondaryColor>"));
  EXPECT_EQ(0u, Occurrences(Page(PageSetupBytes().Ana(1, false, 0, 0, 5, 56, 60).End(), {{1, 1, 0}}),
                            u"<SecondaryColor>"))
      << "an inner size that claims more than the record holds";
  // DIGI follows the same rule at smaller sizes: 20 claimed against 16 held gives no secondary
  // colour.
  EXPECT_EQ(0u, Occurrences(Page(PageSetupBytes().Digi(1, 5, 16, 20).End(), {{1, 1, 0}}), u"<SecondaryColor>"));
}

TEST_F(DisplayLayoutTest, ShortRecordsAddNothingButStillTakeTheirTrace) {
  // A trace record too short for its fields adds no trace, and the next
  // trace still gets its own assignment.
  for (const char* tag : {"ANA ", "DIGI"}) {
    // The sizes lie on both sides of the DIGI limit of 12: 11 is too short, 19 is enough. For ANA
    // even 39 is one byte short.
    for (uint32_t size : {0u, 4u, 11u, 19u, 39u}) {
      PageSetupBytes setup;
      // Record takes its tag as an array of five characters, four letters and the closing zero, so
      // the tag from the loop is copied into one.
      char name[5] = {tag[0], tag[1], tag[2], tag[3], 0};
      setup.Record(reinterpret_cast<const char(&)[5]>(name), std::vector<uint8_t>(size, 0xEE));
      setup.Ana(1, true, 0, 1, 0).End();
      const std::u16string text = Page(setup, {{1, 1, 0}, {1, 3, 2}});
      const bool used = std::string(tag) == "DIGI" && size >= 12;  // an ANA of these bytes needs 40
      EXPECT_EQ(used ? 2u : 1u, Occurrences(text, u"<TraceProp>")) << tag << size;
      // The good ANA must show "Door", the second assignment. If the short record had not used up
      // the first one, the name here would be "Temp". The "<" after the 1 keeps longer colour
      // numbers from matching.
      EXPECT_NE(std::u16string::npos, text.find(u"Recorder1.Door</SourcePath><PrimaryColor>1<")) << tag << size;
    }
  }
  // Every record kind at every size up to past its fields: no crash, and XML.
  const char* tags[] = {"ANA ", "DIGI", "PAND", "PANX", "PDEF", "XANN", "YANN", "XSRC", "CUR1", "ZZZZ"};
  for (const char* tag : tags) {
    for (uint32_t size = 0; size <= 84; ++size) {
      // With this filler a 32-bit field reads as 0x41414141, so a size given inside a record
      // claims far more than its at most 84 bytes.
      std::vector<uint8_t> data(size, 0x41);
      PageSetupBytes setup;
      char name[5] = {tag[0], tag[1], tag[2], tag[3], 0};
      setup.Record(reinterpret_cast<const char(&)[5]>(name), data).End();
      const std::u16string text = Page(setup, {{1, 1, 0}});
      EXPECT_TRUE(Parse(text)) << tag << size;
    }
  }
}

TEST_F(DisplayLayoutTest, NamesAreEscapedAndTheWrappedOnesUsed) {
  ForeignDescription d = Recording({{PageSetupBytes().Ana(1, false, 0, 0, 0).Ana(2, false, 0, 0, 0).End().bytes,
                                     TraceAssignmentBytes({{1, 1, 0}, {1, 2, 0}})}});
  // The name holds markup characters and U+0001, which XML 1.0 does not allow even as a character
  // reference. The writer puts U+FFFD in its place, while the others come back unchanged from the
  // parser.
  d.groups[0].channels[0].name = u"A&B<C>\x01";
  ComPtr<LegacyRecording::IRecording> recording = Open(d);
  ASSERT_TRUE(recording);
  std::u16string text;
  ASSERT_EQ(S_OK, WriteDisplayLayout(recording.Get(), nullptr, &text));
  ComPtr<IXMLDOMDocument> document = Parse(text);
  ASSERT_TRUE(document) << platform::ToUtf8(text);
  EXPECT_EQ(u"Active.Group1.Recorder1.A&B<C>\uFFFD", NodeText(document.Get(), u"//TraceProp[1]/SourcePath"));
  EXPECT_EQ(u"Active.Group1.Recorder1.Temp", NodeText(document.Get(), u"//TraceProp[2]/SourcePath"));

  // The wrapper's names: the second Temp is Temp_1 there; a channel it
  // does not name drops its trace.
  auto wrapped = [](LegacyRecording::IChannelInfo* channel, LONG bit) -> std::u16string {
    LONG index = 0;
    channel->get_Index(&index);
    // Channel indexes count from 1, so 2 is the second "Temp", and an analog trace asks with bit
    // 0. The empty string returned for other channels is how a name function says that it has no
    // name.
    if (index == 2 && bit == 0) return u"Temp_1";
    return u"";
  };
  // text still holds the first layout. The call has to replace it, since two documents in a row
  // would not parse.
  ASSERT_EQ(S_OK, WriteDisplayLayout(recording.Get(), wrapped, &text));
  document = Parse(text);
  ASSERT_TRUE(document);
  EXPECT_EQ(1, NodeCount(document.Get(), u"//TraceProp"));
  EXPECT_EQ(u"Active.Group1.Recorder1.Temp_1", NodeText(document.Get(), u"//TraceProp/SourcePath"));
}

TEST_F(DisplayLayoutTest, BrokenTraceAssignmentsDropTheirTraces) {
  struct Case {
    const char* what;
    std::vector<TraceAssignment> traces;
    size_t kept;
  };
  // Each setup has two traces, of which one survives. In the first case the second trace finds no
  // assignment; in the others the bad assignment costs the first trace, and the second still gets
  // {1, 2, 0}.
  const Case cases[] = {
      {"no assignment left", {{1, 1, 0}}, 1},
      {"a size field other than 16", {{1, 1, 0, 12}, {1, 2, 0}}, 1},
      {"a channel no physical channel has", {{2, 1, 0}, {1, 2, 0}}, 1},
      {"a bit without a name", {{1, 3, 7}, {1, 2, 0}}, 1},
  };
  for (const Case& c : cases) {
    PageSetupBytes setup;
    setup.Ana(1, false, 0, 0, 0).Ana(2, false, 0, 0, 0).End();
    EXPECT_EQ(c.kept, Occurrences(Page(setup, c.traces), u"<TraceProp>")) << c.what;
  }
}

TEST_F(DisplayLayoutTest, NumbersKeepTheirDecimalPointUnderAGermanLocale) {
  const char* german = nullptr;
  // The same locale has different names on different systems, and setlocale returns null for one
  // it does not know, so the first accepted name is used.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE"}) {
    if (std::setlocale(LC_ALL, name)) {
      german = name;
      break;
    }
  }
  if (!german) GTEST_SKIP() << "no German locale here; the writer does not use the locale (std::to_chars)";
  char probe[16];
  std::snprintf(probe, sizeof probe, "%f", 1.5);
  // Shows that the locale is really in force; without a comma here the check of the layout would
  // prove nothing.
  EXPECT_EQ(std::string("1,500000"), probe) << "the locale writes a comma";
  const std::u16string text = Page(PageSetupBytes().Pand(1.5, 0.25).End());
  // The locale belongs to the whole process, so it is reset before the last check. The expectation
  // above must stay non-fatal, or a failure would skip this line and leave later tests in German.
  std::setlocale(LC_ALL, "C");
  EXPECT_NE(std::u16string::npos, text.find(u"<Height>0.250000</Height><Position>1.500000</Position>"));
}

TEST_F(DisplayLayoutTest, MissingCollectionsGiveNoLayout) {
  using namespace sorv::testing;
  // Starts with old text so that the check below shows the writer clearing its output on failure.
  std::u16string text = u"old";
  EXPECT_EQ(E_NOINTERFACE, WriteDisplayLayout(nullptr, nullptr, &text));
  EXPECT_TRUE(text.empty());
  // Both pointers are null here, and E_POINTER shows that the missing output takes precedence over
  // the missing recording.
  EXPECT_EQ(E_POINTER, WriteDisplayLayout(nullptr, nullptr, nullptr));
  // Each of the two collections is once withheld and once made to fail its query. The result is
  // E_NOINTERFACE even where the query fails with E_FAIL, so the writer does not pass on the
  // reader's code.
  const ForeignMisbehaviourDescription asked[] = {
      {kForeignWithholdCollection, uint32_t(LegacyRecording::zelRecColDisplayPages)},
      {kForeignWithholdCollection, uint32_t(LegacyRecording::zelRecColPhysicalChannelConfig)},
      {kForeignFailCollectionQuery, uint32_t(LegacyRecording::zelRecColDisplayPages), E_NOINTERFACE},
      {kForeignFailCollectionQuery, uint32_t(LegacyRecording::zelRecColPhysicalChannelConfig), E_FAIL},
  };
  for (const ForeignMisbehaviourDescription& m : asked) {
    // The page itself is valid and would give a layout, so the failure comes from the one
    // misbehaviour added below.
    ForeignDescription d = Recording({{PageSetupBytes().End().bytes, TraceAssignmentBytes({})}});
    d.misbehaviour.push_back(m);
    ComPtr<LegacyRecording::IRecording> recording = Open(d);
    ASSERT_TRUE(recording);
    EXPECT_EQ(E_NOINTERFACE, WriteDisplayLayout(recording.Get(), nullptr, &text)) << m.kind << " " << m.target;
    EXPECT_TRUE(text.empty());
  }
}

}  // namespace
