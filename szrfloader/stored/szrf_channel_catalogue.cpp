// The "Channel" elements of an SZRF catalogue become channels of their kind.
#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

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

// Makes a channel of class Channel described by its ReadChannelFields; null
// when it cannot be made.
template <class Channel>
Channel* MakeDescribed(model::DataChannelsBase* channels, LONG n, IXMLDOMNode* element, ChannelFields& fields) {
  Channel* channel = Creatable<Channel>::Create(channels);
  if (channel) channel->ReadChannelFields(n, element, fields);
  return channel;
}

// The channel as the framework's channel, its SZRF part in *part.
template <class Channel>
model::DataChannelBase* Described(Channel* channel, ISZRFChannel** part) {
  *part = channel;
  return channel;
}

// Whether the channel's element is read beyond its ChannelFields: its
// properties, and every kind but the plain analog one.
bool NeedsElement(const model::XmlChildFields& fields) {
  return fields.Integer(ChannelFields::kChannelType).value_or(kChannelAnalog) != kChannelAnalog ||
         fields.Has(ChannelFields::kHasProperties);
}

}  // namespace

std::vector<ComPtr<IXMLDOMNode>> SZRFRecorder::ReadChannelElements(IXMLDOMNode* catalogue, ChannelIndex* index) {
  const CatalogueTarget target = GetCatalogueTarget();
  model::DataChannelsBase* channels = target.channels;
  LONG n = 0;
  // The parts are looked up by channel once the loop is done, however it
  // ends.
  struct OrderParts {
    std::vector<CataloguePart>& parts;
    ~OrderParts() {
      std::sort(parts.begin(), parts.end(), [](const CataloguePart& a, const CataloguePart& b) {
        return std::less<const model::DataChannelBase*>()(a.channel, b.channel);
      });
    }
  } orderParts{catalogueParts_};
  // The channels made join the collection a run at a time, in catalogue
  // order, its locks taken once per run of plain analog channels; another
  // kind ends the run first (some add channels of their own while they are
  // made: event bits, packed fields, harmonic fields).
  // Each run's channel holds its creation reference until the run is added
  // (or, when the read fails, let go).
  struct Run {
    std::vector<model::DataChannelBase*> channels;
    struct Entry {
      ISZRFChannel* part;
      bool physical;
      LONG n;
    };
    std::vector<Entry> entries;
    std::unique_ptr<bool[]> added;
    ~Run() {
      for (model::DataChannelBase* channel : channels) model::InternalReleaseOf(channel);
    }
  } run;
  const auto addRun = [&] {
    if (run.channels.empty()) return;
    AddCatalogueChannels(run.channels, target, run.added.get());
    for (size_t i = 0; i < run.channels.size(); ++i) {
      if (!run.added[i]) continue;
      if (run.entries[i].part) catalogueParts_.push_back({run.channels[i], run.entries[i].part});
      index->Add(run.channels[i], run.entries[i].physical, run.entries[i].n);
    }
    for (model::DataChannelBase* channel : run.channels) model::InternalReleaseOf(channel);
    run.channels.clear();
    run.entries.clear();
  };
  // The channels and the scalars found in one walk over the catalogue; a
  // channel's element is made only for the channels that read it.
  auto found = model::SelectEverywhereWithFields(
      catalogue, {u"Channel", u"Scalar"}, ChannelFields::Table(), &NeedsElement,
      [&](size_t row, size_t rows, model::XmlChildFields& read, IXMLDOMNode* element) {
        if (row == 0) {
          // Every element lands in both tables: their room made once.
          index->Reserve(rows);
          catalogueParts_.reserve(catalogueParts_.size() + rows);
          run.channels.reserve(rows);
          run.entries.reserve(rows);
          run.added.reset(new bool[rows]);
        }
        ++n;
        ChannelFields fields(std::move(read));
        int type = kChannelAnalog;
        fields.Int(ChannelFields::kChannelType, &type);
        model::DataChannelBase* channel = nullptr;
        ISZRFChannel* part = nullptr;  // the SZRF part of the kinds that have one
        bool physical = false;
        if (type != kChannelAnalog) addRun();
        switch (type) {
          case kChannelAnalog:
            channel = Described(MakeDescribed<SZRFChannel>(channels, n, element, fields), &part);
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
            channel = Described(MakeDescribed<SZRFTimerCounterChannel>(channels, n, element, fields), &part);
            break;
          case kChannelCalculated: {
            int kind = kAsyncCalculated;
            ChildInt(SelectNode(element, u"Calculation"), u"AsyncDataType", &kind);
            if (kind == kAsyncCalculated)
              channel = Described(MakeDescribed<SZRFCalculatedChannel>(channels, n, element, fields), &part);
            else if (kind == kAsyncHarmonic)
              physical = (channel = Described(
                              MakeDescribed<SZRFHarmonicAnalysisChannel>(channels, n, element, fields), &part)) !=
                         nullptr;
            else
              SORV_ASSERT_MESSAGE(runtime::kAssertInternal, "Unknown async sample type. Cannot create channel");
            break;
          }
          case kChannelAlias:
            if (auto* alias = MakeDescribed<SZRFAliasChannel>(channels, n, element, fields)) {
              alias->ReadAliasProperties(element);
              channel = Described(alias, &part);
            }
            break;
          default:
            break;  // an unknown kind uses up its number all the same
        }
        if (channel == nullptr) return;
        run.channels.push_back(channel);  // room made at the first row
        run.entries.push_back({part, physical, n});
      });
  addRun();
  return std::move(found[1]);
}

}  // namespace sorv::szrf
