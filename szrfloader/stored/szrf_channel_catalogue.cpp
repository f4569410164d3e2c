// The "Channel" elements of an SZRF catalogue become channels of their kind.
#include "runtime/diagnostics.h"
#include "szrfloader/szrf_calculated_channel.h"
#include "szrfloader/szrf_channel.h"
#include "szrfloader/szrf_digital_channels.h"
#include "szrfloader/szrf_recorder.h"
#include "xml_reading.h"

namespace sorv::szrf {

using ATL::ComPtr;

namespace {

template <class Channel>
using Creatable = model::ParentChildImpl<Channel, model::DataChannelsBase>;

// Makes a channel of class Channel described by its ReadChannelInfo; null
// when it cannot be made.
template <class Channel>
Channel* MakeDescribed(model::DataChannelsBase* channels, LONG n, IXMLDOMNode* element) {
  Channel* channel = Creatable<Channel>::Create(channels);
  if (channel) channel->ReadChannelInfo(n, element);
  return channel;
}

}  // namespace

void SZRFRecorder::ReadChannelElements(IXMLDOMDocument* catalogue, ChannelIndex* index) {
  model::DataChannelsBase* channels = GetOrCreateChannelCollection();
  ComPtr<IXMLDOMNode> root = DocumentElement(catalogue);
  LONG n = 0;
  for (const auto& element : SelectNodes(root, u"//Channel")) {
    ++n;
    int type = kChannelAnalog;
    ChildInt(element, u"ChannelType", &type);
    model::DataChannelBase* channel = nullptr;
    bool physical = false;
    switch (type) {
      case kChannelAnalog:
        channel = MakeDescribed<SZRFChannel>(channels, n, element);
        break;
      case kChannelEvent:
        if (auto* events = Creatable<SZRFEventChannel>::Create(channels)) {
          events->CreateEventBits(n, element, index);
          channel = events;
          physical = true;
        }
        break;
      case kChannelPacked:
        if (auto* packed = Creatable<SZRFPackedChannel>::Create(channels)) {
          packed->CreateLogicalChannels(n, element, index);
          channel = packed;
          physical = true;
        }
        break;
      case kChannelTimer:
      case kChannelTimerUni:
        channel = MakeDescribed<SZRFTimerCounterChannel>(channels, n, element);
        break;
      case kChannelCalculated: {
        int kind = kAsyncCalculated;
        ChildInt(SelectNode(element, u"Calculation"), u"AsyncDataType", &kind);
        if (kind == kAsyncCalculated)
          channel = MakeDescribed<SZRFCalculatedChannel>(channels, n, element);
        else if (kind == kAsyncHarmonic)
          physical = (channel = MakeDescribed<SZRFHarmonicAnalysisChannel>(channels, n, element)) != nullptr;
        else
          SORV_ASSERT_MESSAGE(runtime::kAssertInternal, "Unknown async sample type. Cannot create channel");
        break;
      }
      case kChannelAlias:
        if (auto* alias = MakeDescribed<SZRFAliasChannel>(channels, n, element)) {
          alias->ReadAliasProperties(element);
          channel = alias;
        }
        break;
      default:
        break;  // an unknown kind uses up its number all the same
    }
    if (channel == nullptr) continue;
    if (AddCatalogueChannel(channel)) index->Add(channel, physical, n);
    model::InternalReleaseOf(channel);
  }
}

}  // namespace sorv::szrf
