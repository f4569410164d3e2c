// One document used from several threads at once. Run under ThreadSanitizer
// to check the locking (see docs/xml-dom.md).
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "xml_test_support.h"

namespace {

using namespace xml_test;

// Drives shared DOM documents from several threads and checks that the answers hold while other
// threads read, change or release nodes. The generated text gives each channel an id equal to its
// zero-based position, and the tests use that to predict what a lookup must return. Worker threads
// only raise an atomic failure count; the test thread joins them before it reads the count and
// before the objects they use by reference go out of scope.
constexpr int kChannels = 100;
constexpr int kThreads = 8;

std::u16string ManyChannels() {
  std::u16string xml = u"<Recording>";
  for (int i = 0; i < kChannels; ++i) {
    const std::u16string id = platform::ToUtf16(std::to_string(i));
    xml += u"<Channel id=\"" + id + u"\"><Name>ch" + id + u"</Name></Channel>";
  }
  return xml + u"</Recording>";
}

TEST(XmlThreads, ConcurrentReaders) {
  ComPtr<IXMLDOMDocument2> doc = NewDocument();
  MustLoad(doc, ManyChannels());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it while the thread runs. The other locals are
    // captured by reference, which holds because the joins come before they end.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        ComPtr<IXMLDOMNodeList> list;
        LONG length = 0;
        if (doc->selectNodes(Bstr(u"//Channel"), &list) != S_OK || list->get_length(&length) != S_OK ||
            length != kChannels)
          ++failures;
        // Spreads the threads over different channels: thread 2 in round 3 asks for (26 + 21) %
        // 100 = 47. get_item counts from 0, so that item must carry id 47.
        const int i = (t * 13 + round * 7) % kChannels;
        ComPtr<IXMLDOMNode> channel;
        if (list && list->get_item(i, &channel) == S_OK) {
          const std::u16string id = platform::ToUtf16(std::to_string(i));
          if (Attribute(channel, u"id") != id) ++failures;
          if (Text(SelectOne(channel, u"Name")) != u"ch" + id) ++failures;
          ComPtr<IXMLDOMNode> same = SelectOne(doc, u"/Recording/Channel[@id='" + id + u"']");
          // Two lookups of one node must give the same interface pointer while the first is still
          // held, whichever query found it.
          if (same.Get() != channel.Get()) ++failures;
        } else {
          ++failures;
        }
        ComPtr<IXMLDOMNodeList> names;
        if (doc->getElementsByTagName(Bstr(u"Name"), &names) != S_OK) ++failures;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(0, failures.load());
}

TEST(XmlThreads, ReadersBesideAWriter) {
  ComPtr<IXMLDOMDocument2> doc = NewDocument();
  MustLoad(doc, ManyChannels());
  ComPtr<IXMLDOMElement> root = Root(doc);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      ComPtr<IXMLDOMElement> extra;
      ComPtr<IXMLDOMNode> node, out;
      if (doc->createElement(Bstr(u"Channel"), &extra) != S_OK) ++failures;
      extra->QueryInterface(IID_IXMLDOMNode, reinterpret_cast<void**>(&node));
      if (root->appendChild(node, &out) != S_OK) ++failures;
      // Even rounds take the node out again, so 100 of the 200 stay. The root peaks at 200
      // channels: in round 198, 99 extras are kept and one is about to go.
      if (i % 2 == 0 && root->removeChild(node, &out) != S_OK) ++failures;
    }
    done = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < kThreads - 1; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        ComPtr<IXMLDOMNodeList> list;
        LONG length = 0;
        // A reader can meet any stage of the writer's work, so only bounds are checked: 100
        // channels at the start, 200 at the peak.
        if (root->selectNodes(Bstr(u"Channel"), &list) != S_OK || list->get_length(&length) != S_OK ||
            length < kChannels || length > kChannels + 100)
          ++failures;
        Bstr xml;
        if (root->get_xml(&xml) != S_OK) ++failures;
      }
    });
  }
  writer.join();
  for (std::thread& th : readers) th.join();
  EXPECT_EQ(0, failures.load());
  ComPtr<IXMLDOMNodeList> list;
  LONG length = 0;
  // ASSERT leaves the function at once, so it stands after the joins: destroying a std::thread
  // that is still joinable ends the process.
  ASSERT_EQ(S_OK, root->selectNodes(Bstr(u"Channel"), &list));
  ASSERT_EQ(S_OK, list->get_length(&length));
  EXPECT_EQ(kChannels + 100, length);
}

// Node objects released on other threads while the document goes away and
// nodes move between two documents.
TEST(XmlThreads, NodesReleasedAndMovedAcrossThreads) {
  for (int round = 0; round < 5; ++round) {
    ComPtr<IXMLDOMDocument2> one = NewDocument(), two = NewDocument();
    MustLoad(one, ManyChannels());
    MustLoad(two, u"<Other/>");
    ComPtr<IXMLDOMNodeList> list;
    ASSERT_EQ(S_OK, one->selectNodes(Bstr(u"//Channel"), &list));
    ComPtr<IXMLDOMElement> target = Root(two);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        // Each thread takes every fourth index, 25 in all, so no two threads handle the same
        // channel.
        for (int i = t; i < kChannels; i += 4) {
          ComPtr<IXMLDOMNode> channel, out;
          // The list must keep its positions although channels leave the first document; if it
          // followed the moves, later indexes would shift.
          if (list->get_item(i, &channel) != S_OK) ++failures;
          if (i % 3 == 0 && target->appendChild(channel, &out) != S_OK) ++failures;
          Bstr xml;
          if (channel->get_xml(&xml) != S_OK) ++failures;
        }
      });
    }
    // The threads may still be running. They use list and target but not this pointer, so the
    // assignment does not race with them.
    one = nullptr;  // the last client reference to the first document's object
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(0, failures.load());
    ComPtr<IXMLDOMNodeList> moved;
    LONG length = 0;
    ASSERT_EQ(S_OK, target->selectNodes(Bstr(u"Channel"), &moved));
    ASSERT_EQ(S_OK, moved->get_length(&length));
    // Of the indexes 0 to 99, 34 are divisible by 3 (0, 3, ..., 99). The second root started
    // empty, so only moved channels count.
    EXPECT_EQ(34, length);
  }
}

}  // namespace
