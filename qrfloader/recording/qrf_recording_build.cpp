// Building a QRF recording's recorders, groups, channels, sweeps and scaling
// from "RecordingInfo.xml" and the binary records, once, under the
// recording's object lock. The builder keeps the groups and channels it
// makes in its own maps, typed, and never looks them up in the framework's
// collections.
#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include "jss_access.h"
#include "model/triggers.h"
#include "model/xml_helpers.h"
#include "model/vnorm.h"
#include "platform/utf.h"
#include "qrf_recording.h"
#include "qrf_xml.h"

namespace sorv::qrf {

using ATL::Bstr;
using ATL::ComPtr;
using ATL::Variant;

namespace {

constexpr const OLECHAR* kSingleGroupName = u"Movrand 4i";
constexpr const OLECHAR* kFastGroupName = u"Movrand 4i Fast";
constexpr const OLECHAR* kSlowGroupName = u"Movrand 4i Slow";

// A sweep of the recorder's time-marks source, added once the channels
// without data are gone.
struct TimeMarkSweep {
  double start, interval;
  int64_t count;
  // Equals `start` when no trigger with a source is paired with the sweep.
  double triggerTime;
  TriggerSourceInfo triggerSource;
};

ComPtr<IXMLDOMNode> ParentOf(IXMLDOMNode* node) {
  ComPtr<IXMLDOMNode> parent;
  if (node == nullptr || FAILED(node->get_parentNode(&parent))) parent = nullptr;
  return parent;
}

// Numbered(u"Sweep_", 3) gives "Sweep_3", the form in which the container's sweep storages and
// channel streams are named.
std::u16string Numbered(const char16_t* prefix, int64_t n) { return prefix + platform::ToUtf16(std::to_string(n)); }

}  // namespace

// Lives for one build. The group and channel pointers it keeps are raw: the objects are held by
// the recording's collections, so a pointer may be used only while its object is still in its
// collection.
class RecordingBuilder {
 public:
  explicit RecordingBuilder(CQRFRecording& recording) : r_(recording) {}

  void Run() {
    recorders_ = r_.GetOrCreateRecorders();
    if (recorders_ == nullptr) return;
    ComPtr<IXMLDOMNode> root = DocumentElement(r_.recordingInfo_);
    int32_t number = 0;
    for (const ComPtr<IXMLDOMNode>& mainframe : Descendants(root, u"Mainframe")) {
      // Counts each mainframe, also those that are passed over, so a recorder's mainframe number
      // is the element's place in the document. If the first of two is not internal, the recorders
      // of the second get number 2.
      ++number;
      ComPtr<IXMLDOMNode> storageInfo = ChildElement(mainframe, u"StorageInfo");
      // A StorageInfo without a Location counts as internal; a mainframe without any StorageInfo
      // gives an empty location and is passed over.
      const std::u16string location =
          storageInfo ? ChildText(storageInfo, u"Location").value_or(u"Internal") : std::u16string();
      if (location == u"Internal") AddMainframe(mainframe, number);
    }
    SetErrorInfo(0, nullptr);
  }

 private:
  void AddMainframe(IXMLDOMNode* mainframe, int32_t number) {
    LONG position = 0;
    for (const ComPtr<IXMLDOMNode>& element : Descendants(mainframe, u"Recorder")) {
      auto* recorder = CQRFRecorderObject::Create(recorders_);
      if (recorder == nullptr) break;
      recorder->CreateTimeMarksSourceName();
      // Positions start again at 0 in each mainframe.
      recorder->SetMainframeAndIndex(number, position++);
      ReadRecorder(recorder, element);
      CQRFDataGroup* group = GroupOf(recorder->groupId);
      recorder->group = group;
      recorder->SetNames(recorder->name.c_str(), recorder->physicalName.c_str(), group);
      if (r_.hasTriggers_) recorder->ShareTriggerCollection(r_.GetTriggers());
      // Channels are read only for a recorder that the collection took. Only recording mode 1
      // gives sweep records: a recorder without a group, or whose group states no mode (0), is
      // read as continuous.
      if (recorders_->Add(recorder)) CreateChannels(recorder, element, !group || group->recordingMode != 1);
      // Gives up the reference from Create; from here the collection holds the recorder.
      recorder->InternalRelease();
    }
    // Runs after each mainframe and names all groups made so far, so a group named as the single
    // one gets its fast or slow name when a later mainframe adds a second.
    NameGroups();
  }

  // Two of these values serve as container names later: SetUpScaling opens the storage
  // `mainframeName` under "System" and in it the stream `name`. The fallbacks therefore also
  // decide where the scaling is looked for.
  static void ReadRecorder(CQRFRecorder* recorder, IXMLDOMNode* element) {
    recorder->physicalName = ChildText(element, u"PhysicalName").value_or(u"");
    recorder->name = ChildText(element, u"Name").value_or(recorder->physicalName);
    recorder->serialNumber = ChildText(element, u"SerialNumber").value_or(u"");
    recorder->groupId = ChildText(element, u"GroupID").value_or(u"");
    // Two levels up, past the element that encloses the recorder. Without a Name child there, that
    // element's tag name is used.
    ComPtr<IXMLDOMNode> above = ParentOf(ParentOf(element));
    if (above) recorder->mainframeName = ChildText(above, u"Name").value_or(TagName(above));
  }

  // Gives the group of an id, making it on first use. Recorders with the same id share one object,
  // and those without a GroupID share the group of the empty id. Null when the group cannot be
  // made or added.
  CQRFDataGroup* GroupOf(const std::u16string& id) {
    model::DataGroupsBase* groups = r_.GetOrCreateGroups();
    if (groups == nullptr) return nullptr;
    if (const auto found = groupsById_.find(id); found != groupsById_.end()) return found->second;
    auto* group = CQRFDataGroupObject::Create(groups);
    if (group == nullptr) return nullptr;
    group->groupId = id;
    for (const ComPtr<IXMLDOMNode>& element : Descendants(DocumentElement(r_.recordingInfo_), u"Group")) {
      if (ChildText(element, u"GroupID").value_or(u"\uFFFF") != id) continue;
      group->samplingFrequency = ChildFloat(element, u"SamplingFrequency").value_or(0.0);
      group->recordingMode = ChildInteger(element, u"RecordingMode", 32).value_or(0);
      break;
    }
    const bool added = groups->Add(group);
    // The pointer stays usable after this only because the collection holds the group, so a group
    // that was not added must not be kept.
    group->InternalRelease();
    if (!added) return nullptr;
    // Appended only after a successful Add, in the same order; NameGroups relies on this when it
    // turns an index here into a number in the collection.
    groups_.push_back(group);
    groupsById_.emplace(id, group);
    return group;
  }

  void NameGroups() {
    model::DataGroupsBase* groups = r_.GetGroupCollection();
    if (groups == nullptr || groups->GetCount() == 0) return;
    const long count = groups->GetCount();
    if (count == 1) {
      groups->GetAtNumber(1)->SetName(kSingleGroupName);
      return;
    }
    // The builder's groups stand in the collection's order: it adds every
    // group there is.
    long fast = 1;
    double highest = 0;
    for (size_t i = 0; i < groups_.size(); ++i)
      if (groups_[i]->samplingFrequency > highest) {
        highest = groups_[i]->samplingFrequency;
        fast = static_cast<long>(i) + 1;
      }
    for (long i = 1; i <= count; ++i) groups->GetAtNumber(i)->SetName(i == fast ? kFastGroupName : kSlowGroupName);
  }

  // The steps depend on each other. LoadSweeps comes before SetUpScaling, which needs the
  // recorder's lastFormat that it sets. Both, and the property loop, come before the removal of
  // empty channels, since `made` holds raw pointers to channels that the removal may free. The
  // time marks come last, on the channels that remain.
  void CreateChannels(CQRFRecorder* recorder, IXMLDOMNode* element, bool continuous) {
    model::DataChannelsBase* channels = recorder->GetOrCreateChannelCollection();
    if (channels == nullptr) return;
    // The channels made here, in the collection's order.
    std::vector<CQRFChannel*> made;
    LONG index = 0;
    for (const ComPtr<IXMLDOMNode>& item : Descendants(element, u"Channel")) {
      // A channel without id has no data streams.
      const std::optional<int32_t> id = ChildInteger(item, u"ChannelID", 32);
      if (!id) continue;
      auto* channel = CQRFChannelObject::Create(channels);
      if (channel == nullptr) break;
      channel->channelId = *id;
      channel->inputLow = ChildFloat(item, u"InputRangeLow").value_or(-1.0);
      channel->inputHigh = ChildFloat(item, u"InputRangeHigh").value_or(1.0);
      // Read as a signed number and reinterpreted: -1 becomes 0xFFFFFFFF.
      channel->colour = static_cast<uint32_t>(ChildInteger(item, u"ChannelColor", 32).value_or(0xFF00));
      const std::u16string name = ChildText(item, u"Name").value_or(u"");
      const std::u16string unit = ChildText(item, u"EngineeringUnit").value_or(u"");
      // The index counts only channels with an id: if the second of three has none, the third gets
      // index 2.
      channel->SetInfo(++index, name.c_str(), unit.c_str());
      // Only channels the recorder took are loaded and scaled; one it refused is let go by the
      // release below.
      if (recorder->AddChannel(channel)) made.push_back(channel);
      channel->InternalRelease();
    }
    // Must be set before LoadSweeps, because SelectStorages chooses the storages by this flag.
    if (continuous) recorder->continuousRecords = true;
    else recorder->sweepRecords = true;
    std::vector<TimeMarkSweep> marks;
    LoadSweeps(recorder, made, continuous, &marks);
    SetUpScaling(recorder, made);
    Bstr marksName;
    marksName.m_str = recorder->GetTimeMarksSourceName();
    for (CQRFChannel* channel : made) {
      if (CQRFDataSource* source = channel->Continuous()) {
        source->SetProperty(u"PrimaryColor", Variant(static_cast<ULONG>(channel->colour)));
        source->SetProperty(u"TimeMarksDS", Variant(marksName.m_str ? marksName.m_str : u""));
      }
    }
    // Channels without data go; the rest get their Mixed source.
    for (long i = channels->GetCount(); i >= 1; --i) {
      model::DataChannelBase* channel = channels->GetChannel(i);
      if (channel == nullptr) continue;
      bool left = false;
      for (LONG type : {DataSourceSelect_Continuous, DataSourceSelect_Sweeps}) {
        // A source without sweeps is taken out of its slot even if the channel stays, so the Mixed
        // source is made with only the filled ones in place.
        model::CModelPtr<model::DataSourceBase> source = channel->GetDataSourceSlot(type);
        if (source && source->HasSweeps())
          left = true;
        else if (source)
          channel->SetDataSource(type, nullptr);
      }
      if (left)
        channel->CreateMixedDataSource();
      else
        channels->Remove(channel);
    }
    // The time-marks source is made on the first channel left (none: no
    // source and no marks of the recorder).
    if (channels->GetCount() > 0)
      if (model::DataSourceBase* source = recorder->GetTimeMarksSource())
        for (const TimeMarkSweep& s : marks)
          source->AddSweep(s.start, s.interval, s.count, s.triggerTime, s.triggerSource, nullptr);
  }

  // The data and parameter storages of sweep n.
  void SelectStorages(CQRFRecorder* recorder, int64_t n, ComPtr<IJssStorage>& data, ComPtr<IJssStorage>& parameters) {
    // All sweeps of a continuous recorder lie in the same streams, so n is not used; the record's
    // firstSampleOffset tells them apart. Without a "Continuous Data" storage the streams are
    // looked for directly in "Data", and the levels in "Parameters". The two are chosen as a pair,
    // by the data storage alone, so the parameters may be null.
    if (recorder->continuousRecords) {
      if (r_.dataContinuous_) {
        data = r_.dataContinuous_;
        parameters = r_.parametersContinuous_;
      } else {
        data = r_.data_;
        parameters = r_.parameters_;
      }
      return;
    }
    const std::u16string name = Numbered(u"Sweep_", n);
    data = OpenChildStorage(r_.dataSweeps_, name.c_str());
    parameters = OpenChildStorage(r_.parametersSweeps_, name.c_str());
  }

  // Walks the sweep records of the recorder's group. For each it settles start, interval, trigger
  // and count, then gives each channel that has a readable stream a reader and a sweep. What the
  // time-marks source needs is collected in `marks`, since that source is made only after the
  // empty channels are gone.
  void LoadSweeps(CQRFRecorder* recorder, const std::vector<CQRFChannel*>& channels, bool continuous,
                  std::vector<TimeMarkSweep>* marks) {
    ComPtr<IJssStorage> info = OpenChildStorage(OpenChildStorage(r_.root_, u"System"), u"SweepInfo");
    model::RecordStream records;
    RecordStreamLayout layout;
    const std::u16string name = u"Group_" + recorder->groupId;
    if (OpenRecordStream(info, name.c_str(), kSweepRecordSize, kSweepRecordFields, &records, &layout) != S_OK)
      return;
    const double offset = recorder->GetTimeOffset();
    for (int64_t n = 1; n <= layout.count; ++n) {
      ComPtr<IJssStorage> data, parameters;
      SelectStorages(recorder, n, data, parameters);
      // A missing storage or record ends the loop, while an unusable record below is only skipped.
      // n still advances then, so after a skipped record 2 the third still reads "Sweep_3" and
      // pairs with triggerRecords_[2].
      if (!data) break;
      const uint8_t* bytes = records.Record(n - 1, layout.recordSize);
      if (bytes == nullptr) break;
      SweepRecord record = DecodeSweepRecord(bytes, static_cast<size_t>(layout.recordSize));
      const std::optional<double> interval = SweepInterval(record.interval);
      const double start = record.start + offset;
      // A record without a usable interval, start or offset is skipped.
      if (!interval || !std::isfinite(start) || record.firstSampleOffset < 0) continue;
      double triggerTime = start;
      TriggerSourceInfo triggerSource = TriggerSource_NoTrigger;
      if (static_cast<size_t>(n) <= r_.triggerRecords_.size()) {
        const TriggerRecord& trigger = r_.triggerRecords_[static_cast<size_t>(n - 1)];
        if (trigger.source != 0) {
          // Sweep start and trigger time are moved by the same recorder offset, which keeps the
          // distance between them.
          triggerTime = trigger.time + offset;
          triggerSource = static_cast<TriggerSourceInfo>(trigger.source);
        }
      }
      // The time-marks source's sweep spans the samples the channels got
      // (a count beyond their streams is cut), the record's count when no
      // channel got any.
      int64_t given = -1;
      for (CQRFChannel* channel : channels) {
        const std::u16string streamName = Numbered(u"Channel_", channel->channelId);
        ComPtr<IJssStream> samples = OpenChildStream(data, streamName.c_str());
        StreamFacts sampleFacts;
        if (!samples || FAILED(ReadStreamFacts(samples, &sampleFacts))) continue;
        const SampleFormat format = DecodeSampleFormat(SampleFormatWord(sampleFacts.properties));
        // Overwritten by each stream that is opened, so the last one decides in SetUpScaling for
        // the whole recorder.
        recorder->lastFormat = format.word;
        // With 10000 samples available and an offset of 2500 the count becomes 7500, and the
        // channels after this one use it too, each cut to its own stream by Create. An offset
        // beyond the samples gives 0, and the next channel derives the count again.
        if (record.count == 0 || record.count == kDerivedCount) {
          const int64_t there =
              SamplesInStream(format, sampleFacts.size, sampleFacts.discarded).available - record.firstSampleOffset;
          record.count = there > 0 ? there : 0;
        }
        CQRFDataReader::Sweep sweep{start, *interval, record.count, record.firstSampleOffset};
        HRESULT hr = S_OK;
        model::CRefCountedPtr<CQRFDataReader> reader =
            CQRFDataReader::Create(samples, parameters, sweep, channel->channelId, continuous, &hr);
        if (!reader) continue;
        given = std::max(given, reader->GetSweepSamples());
        // Sweep records and continuous records both go into the Continuous source. The count is
        // the reader's, not the record's, so the sweep does not claim samples its stream lacks.
        if (CQRFDataSource* source = channel->Continuous())
          source->AddSweep(start, *interval, reader->GetSweepSamples(), triggerTime, triggerSource, reader.get());
      }
      marks->push_back({start, *interval, given >= 0 ? given : record.count, triggerTime, triggerSource});
    }
  }

  // Without the mainframe's storage each channel gets one entry of its own, made of ones and
  // zeros, with its input range as the display range. Otherwise the entries come from the record
  // stream named after the recorder; records whose id is not among its channels are passed over.
  void SetUpScaling(CQRFRecorder* recorder, const std::vector<CQRFChannel*>& channels) {
    ComPtr<IJssStorage> mainframe = OpenChildStorage(OpenChildStorage(r_.root_, u"System"), recorder->mainframeName.c_str());
    if (!mainframe) {
      for (CQRFChannel* channel : channels) {
        ScalingRecord unit{channel->channelId, true, 0.0, 0.0, 1.0, 0.0, 1.0, channel->inputLow, channel->inputHigh};
        AddEntry(channel, unit);
      }
      return;
    }
    // A record scales the first channel of its id.
    std::unordered_map<int32_t, CQRFChannel*> byId;
    for (CQRFChannel* channel : channels) byId.emplace(channel->channelId, channel);
    model::RecordStream records;
    RecordStreamLayout layout;
    if (OpenRecordStream(mainframe, recorder->name.c_str(), kScalingRecordSize, kScalingRecordFields, &records,
                         &layout) != S_OK)
      return;
    const bool offsetFix = NeedsOffsetFix(r_.systemInfoModel_.get()) && recorder->lastFormat == kFloatFormat;
    for (int64_t k = 0; k < layout.count; ++k) {
      const uint8_t* bytes = records.Record(k, layout.recordSize);
      if (bytes == nullptr) break;
      ScalingRecord record = DecodeScalingRecord(bytes);
      const auto found = byId.find(record.channelId);
      if (found == byId.end()) continue;
      CQRFChannel* channel = found->second;
      // Only offsets of a magnitude above 1e-6 are cleared; the user offset is kept. This comes
      // before the factor is folded in, so a cleared offset stays 0.
      if (offsetFix && std::fabs(record.offset) > 1e-6) record.offset = 0.0;
      // Folds the factor into the other values: offset 2, gain 3, factor 10 become 20, 30 and 1.
      // AddEntry would reach the same Y0 and YStep without this, but the display limits would stay
      // unscaled and the entry's user scale would be 10 instead of 1.
      if (std::fabs(record.factor - 1.0) > 1e-6) {
        record.offset *= record.factor;
        record.gain *= record.factor;
        record.displayLow *= record.factor;
        record.displayHigh *= record.factor;
        record.factor = 1.0;
      }
      AddEntry(channel, record);
    }
  }

  // Makes a separate entry for each source the channel has, because each AddVNormEntry takes over
  // the entry it is given.
  static void AddEntry(CQRFChannel* channel, const ScalingRecord& record) {
    for (LONG type : {DataSourceSelect_Continuous, DataSourceSelect_Sweeps}) {
      model::CModelPtr<model::DataSourceBase> source = channel->GetDataSourceSlot(type);
      if (!source) continue;
      // The entry holds the whole scaling: raw x (U x gain) + (U x offset +
      // user offset), U the user scale (the factor).
      auto entry = std::make_unique<model::CDataVNorm>();
      entry->StartTime = record.time;
      entry->Y0 = record.factor * record.offset + record.userOffset;
      entry->YStep = record.factor * record.gain;
      entry->Y0Intern = 0.0;
      entry->YStepIntern = 1.0;
      entry->Y0User = record.userOffset;
      entry->YStepUser = record.factor;
      entry->DisplayFrom = record.displayHigh;
      entry->DisplayTo = record.displayLow;
      entry->Valid = record.valid ? -1 : 0;
      // A success code does not prove that an entry was added, so the count is compared as well.
      // UserScale is set anew with each added entry and ends with the factor of the last.
      const int before = source->GetOwnVNormCount();
      if (SUCCEEDED(source->AddVNormEntry(std::move(entry))) && source->GetOwnVNormCount() > before)
        source->SetProperty(u"UserScale", Variant(record.factor));
    }
  }

  CQRFRecording& r_;
  model::DataRecordersBase* recorders_ = nullptr;
  // The groups made, in the collection's order, and by their id.
  std::vector<CQRFDataGroup*> groups_;
  // An id is entered only when its group was added, so a failed attempt is repeated for the next
  // recorder with that id.
  std::unordered_map<std::u16string, CQRFDataGroup*> groupsById_;
};

// The builder is a temporary, so its raw pointers and maps end with the call; what lasts is in the
// recording's collections.
void CQRFRecording::BuildRecorders() {
  ATL::ComGuard([&] { RecordingBuilder(*this).Run(); });
}

}  // namespace sorv::qrf
