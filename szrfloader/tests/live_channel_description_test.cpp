// The writer's channel descriptions: the channel type the recorder probes
// and the attribute readers the live channels apply them with.
#include <gtest/gtest.h>

#include <cmath>

#include "szrfloader/live/channel_description.h"
#include "testing/zss_fixture.h"

namespace {

using namespace sorv::szrf;
namespace t = sorv::testing;

// A writer channel that hands out a fixed description.
class FakeChannel final : public t::FakeDispatch<IRWChannelBase> {
 public:
  explicit FakeChannel(const char16_t* text) : text_(text) {}
  STDMETHODIMP GetChannelDescription(BSTR* description) override {
    *description = text_ ? SysAllocString(text_) : nullptr;
    // Success is returned even when the description is null, so a caller has to check the string
    // as well as the result.
    return S_OK;
  }
  STDMETHODIMP Reserved2() override { return E_NOTIMPL; }
  STDMETHODIMP SetChannelInfo(BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP SetColors(LONG, LONG) override { return E_NOTIMPL; }
  STDMETHODIMP Reserved5() override { return E_NOTIMPL; }
  STDMETHODIMP Reserved6() override { return E_NOTIMPL; }
  STDMETHODIMP Reserved7() override { return E_NOTIMPL; }
  STDMETHODIMP Reserved8() override { return E_NOTIMPL; }
  STDMETHODIMP Reserved9() override { return E_NOTIMPL; }
  STDMETHODIMP AddScaling(LONG, LONG, double, double, double, double, double, double, double, double, double,
                          IUnknown** scaling) override {
    *scaling = nullptr;
    return E_NOTIMPL;
  }

 private:
  const char16_t* text_;
};

// Descriptions are parsed by the platform's DOM, made through COM.
class LiveChannelDescription : public ::testing::Test {
 protected:
  // SUCCEEDED also accepts S_FALSE, which COM returns when the thread is already initialised and
  // which needs a matching CoUninitialize as well.
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  // Runs after the test body has returned, so the body's ComPtr to a DOM element is released
  // before COM is shut down.
  void TearDown() override { CoUninitialize(); }
};

TEST_F(LiveChannelDescription, ChannelTypeProbe) {
  struct Case {
    const char16_t* text;
    int type;
  };
  // Text that parses but has no usable ChannelType gives 0, as with the missing attribute and
  // 'many'. Text that is cut off, empty or null gives 1. Blanks around the number are tolerated,
  // so ' 2 ' reads as 2.
  for (const Case& c : {Case{u"<Channel Name='a'/>", 0}, Case{u"<Channel ChannelType='5'/>", 5},
                        Case{u"<Channel ChannelType=' 2 '/>", 2}, Case{u"<Channel ChannelType='many'/>", 0},
                        Case{u"<Channel ChannelType='7'><EventBit StartBit='1'/></Channel>", 7},
                        Case{u"<Channel ChannelType='3'", 1}, Case{u"", 1}, Case{nullptr, 1}}) {
    FakeChannel channel(c.text);
    EXPECT_EQ(ReadWriterChannelType(&channel), c.type) << (c.text ? "text" : "null");
  }
  // A null channel is answered with the same 1 as a channel without a description.
  EXPECT_EQ(ReadWriterChannelType(nullptr), 1);
}

TEST_F(LiveChannelDescription, Attributes) {
  FakeChannel channel(u"<Channel Name='Force' DataType='131073' Delay='0.25' Empty='' Bad='x1'/>");
  ATL::ComPtr<IXMLDOMElement> root;
  ASSERT_EQ(LoadChannelDescription(&channel, root), S_OK);
  ASSERT_TRUE(root);
  int i = -1;
  EXPECT_TRUE(AttributeInt(root.Get(), u"DataType", &i));
  // Decimal 131073 is 2 * 65536 + 1, hence 0x20001.
  EXPECT_EQ(i, 0x20001);
  EXPECT_FALSE(AttributeInt(root.Get(), u"Bad", &i));
  EXPECT_FALSE(AttributeInt(root.Get(), u"Missing", &i));
  // Still the value read from DataType: the two failed reads above must leave the output
  // untouched.
  EXPECT_EQ(i, 0x20001);
  double d = -1;
  EXPECT_TRUE(AttributeDouble(root.Get(), u"Delay", &d));
  EXPECT_EQ(d, 0.25);
  EXPECT_EQ(AttributeText(root.Get(), u"Name").View(), u"Force");
  EXPECT_TRUE(AttributeText(root.Get(), u"Empty").IsEmpty());
  // Compares the raw pointer, since a missing attribute must yield no string at all.
  EXPECT_EQ(AttributeText(root.Get(), u"Missing").m_str, nullptr);
}

}  // namespace
