// SZRF recordings from descriptions: the tree of storages and streams.
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "platform/utf.h"
#include "testing/szrf_builder.h"
#include "testing/zss_builder.h"

namespace sorv::testing {

namespace {

// 17 significant digits let a finite double be read back exactly: 0.1 is written as
// 0.10000000000000001.
std::u16string Number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", value);
  return platform::ToUtf16(text);
}
std::u16string Number(int64_t value) { return platform::ToUtf16(std::to_string(value)); }
// Escapes the text but not the name, so the name must already be a valid XML name.
std::u16string Element(std::u16string_view name, std::u16string_view text) {
  return u"<" + std::u16string(name) + u">" + XmlEscape(text) + u"</" + std::u16string(name) + u">";
}
std::u16string Element(std::u16string_view name, double value) { return Element(name, Number(value)); }
// Has a name of its own because an integer passed to Element would pick the double overload, where
// %.17g writes 100000000000000000 as 1e+17.
std::u16string IntElement(std::u16string_view name, int64_t value) { return Element(name, Number(value)); }
std::string Utf8(std::u16string_view text) { return platform::ToUtf8(text); }

constexpr char16_t kDeclaration[] = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n";

}  // namespace

// ---- The tree ----------------------------------------------------------------

void SzrfTree::AddStorage(const std::string& path) {
  // A path already in the tree is left as it is, so callers may ask for the same storage
  // repeatedly.
  if (path.empty() || Has(path)) return;
  const size_t slash = path.rfind('/');
  // Parents go in first: "A/B/C" in an empty tree appends "A", "A/B" and then "A/B/C". Container
  // needs this order to find a parent's id.
  if (slash != std::string::npos) AddStorage(path.substr(0, slash));
  index_[path] = nodes_.size();
  nodes_.push_back({path, Node{}});
}

// Adds a stream and the storages above it, or replaces the node already at that path with all its
// fields.
void SzrfTree::SetStream(const std::string& path, std::vector<uint8_t> data, int32_t identifier,
                         std::array<uint8_t, 24> properties, int64_t discarded) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos) AddStorage(path.substr(0, slash));
  Node node{true, std::move(data), identifier, properties, discarded};
  if (auto it = index_.find(path); it != index_.end()) {
    // The replaced node keeps its position, so a test can alter one stream of a built tree without
    // changing the order in which Container adds them.
    nodes_[it->second].second = std::move(node);
    return;
  }
  index_[path] = nodes_.size();
  nodes_.push_back({path, std::move(node)});
}

// Takes out the node and everything below it. The slash in the prefix test keeps "Sweeps/Sweep 10"
// in place when "Sweeps/Sweep 1" is removed.
void SzrfTree::Remove(const std::string& path) {
  std::vector<std::pair<std::string, Node>> kept;
  for (auto& entry : nodes_)
    if (entry.first != path && entry.first.rfind(path + "/", 0) != 0) kept.push_back(std::move(entry));
  nodes_ = std::move(kept);
  // The positions after a removed node have shifted, so the index is rebuilt from the nodes that
  // remain.
  index_.clear();
  for (size_t i = 0; i < nodes_.size(); ++i) index_[nodes_[i].first] = i;
}

// Gives the paths in the order the streams were first added, leaving out storages.
std::vector<std::string> SzrfTree::StreamPaths() const {
  std::vector<std::string> paths;
  for (const auto& [path, node] : nodes_)
    if (node.stream) paths.push_back(path);
  return paths;
}

// Throws std::out_of_range for an unknown path. The reference points into the node vector, so
// adding or removing nodes can invalidate it.
SzrfTree::Node& SzrfTree::At(const std::string& path) { return nodes_.at(index_.at(path)).second; }

// Adds the nodes to a ZssBuilder in tree order and remembers the id each one gets, which its
// children then name as their parent.
std::vector<uint8_t> SzrfTree::Container() const {
  ZssBuilder builder;
  std::map<std::string, int> ids;
  for (const auto& [path, node] : nodes_) {
    const size_t slash = path.rfind('/');
    // A path without a slash hangs under id 0, the root. For others the parent's id is already in
    // the map, because AddStorage puts parents before children; at would throw if that order were
    // broken.
    const int parent = slash == std::string::npos ? 0 : ids.at(path.substr(0, slash));
    const std::u16string name = platform::ToUtf16(slash == std::string::npos ? path : path.substr(slash + 1));
    ids[path] = node.stream ? builder.AddStream(parent, name, node.data, node.identifier, node.properties, node.discarded)
                            : builder.AddStorage(parent, name);
  }
  return builder.Build();
}

void SzrfTree::Write(const std::string& path) const {
  // Built before the file is opened, so an exception while building leaves an existing file
  // untouched.
  const std::vector<uint8_t> bytes = Container();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open also leaves the stream in a failed state, so this one check covers both the open
  // and the write.
  if (!out) throw std::runtime_error("cannot write " + path);
}

// ---- Documents ---------------------------------------------------------------------

std::string MainframePath(const SzrfMainframe& mainframe) { return Utf8(mainframe.storageName); }
// The storage is named by the physical name the recorder really has; listedPhysicalName changes
// only what RecordingInfoXml says.
std::string RecorderPath(const SzrfMainframe& mainframe, const SzrfRecorder& recorder) {
  return MainframePath(mainframe) + "/" + Utf8(recorder.physicalName);
}

// Describes every mainframe, including those without a storage of their own, so a recording can
// name data that its file doesn't hold.
std::u16string RecordingInfoXml(const SzrfRecording& recording) {
  std::u16string xml = kDeclaration;
  xml += u"<RecordingInfo>";
  xml += IntElement(u"Role", recording.role) + IntElement(u"UTCYear", recording.utcYear) +
         IntElement(u"UTCDay", recording.utcDay) + Element(u"UTCTime", recording.utcTime);
  xml += u"<Mainframes>";
  for (const SzrfMainframe& mainframe : recording.mainframes) {
    xml += u"<Mainframe>";
    // An empty name leaves the element out altogether, which is a different case for a reader than
    // an empty element. Location below works the same way.
    if (!mainframe.networkName.empty()) xml += Element(u"NetworkName", mainframe.networkName);
    xml += IntElement(u"Role", mainframe.role) + IntElement(u"UTCYear", mainframe.utcYear) +
           IntElement(u"UTCDay", mainframe.utcDay) + Element(u"UTCTime", mainframe.utcTime) +
           Element(u"SlaveDelay", mainframe.slaveDelay) + IntElement(u"CorrectionToMaster", 0);
    xml += u"<StorageInfo>";
    if (!mainframe.location.empty()) xml += Element(u"Location", mainframe.location);
    if (mainframe.storageElement) xml += Element(u"Storage", mainframe.storageName);
    xml += u"</StorageInfo><Groups>";
    for (const SzrfRecorder& recorder : mainframe.recorders) {
      // Independent of the recorder's storage flag: a recorder can be in this list without a
      // storage, or have a storage and be missing from the list.
      if (!recorder.listed) continue;
      // Each recorder gets a Group element of its own, so two recorders of one group repeat its
      // name. The listed names, when set, replace the real ones and let the list disagree with the
      // storages.
      xml += u"<Group>" + Element(u"GroupName", recorder.group) + u"<Recorder>" +
             Element(u"SerialNumber", recorder.serial) +
             Element(u"MainframeNetworkName",
                     recorder.listedMainframe.empty() ? mainframe.networkName : recorder.listedMainframe) +
             Element(u"PhysicalName",
                     recorder.listedPhysicalName.empty() ? recorder.physicalName : recorder.listedPhysicalName) +
             u"</Recorder></Group>";
    }
    xml += u"</Groups></Mainframe>";
  }
  xml += u"</Mainframes></RecordingInfo>";
  return xml;
}

// Covers all recorders of the mainframe, whatever their listed and storage flags say.
std::u16string MainframeInfoXml(const SzrfMainframe& mainframe) {
  std::u16string xml = kDeclaration;
  xml += u"<MainframeInfo><Recorders>";
  for (const SzrfRecorder& recorder : mainframe.recorders) {
    xml += u"<Recorder>" + Element(u"PhysicalName", recorder.physicalName);
    if (!recorder.name.empty()) xml += Element(u"Name", recorder.name);
    xml += Element(u"SerialNumber", recorder.serial);
    // A negative mode leaves the element out; 0 is a real value and is written.
    if (recorder.storageMode >= 0) xml += IntElement(u"StorageMode", recorder.storageMode);
    if (!recorder.timebaseSource.empty()) xml += Element(u"TimebaseSource", recorder.timebaseSource);
    xml += u"</Recorder>";
  }
  xml += u"</Recorders>";
  // Inserted as it stands, without escaping, so timebasesXml must be well-formed markup.
  if (!mainframe.timebasesXml.empty()) xml += u"<Timebases>" + mainframe.timebasesXml + u"</Timebases>";
  xml += u"</MainframeInfo>";
  return xml;
}

// A channel's place in this list matches the 1-based number under which the sample function is
// asked for its data.
std::u16string ChannelInfoXml(const SzrfRecorder& recorder) {
  std::u16string xml = kDeclaration;
  xml += u"<ChannelInfo><Channels>";
  for (const SzrfChannel& channel : recorder.channels) {
    xml += u"<Channel>";
    // As with the storage mode, a negative type means no element.
    if (channel.type >= 0) xml += IntElement(u"ChannelType", channel.type);
    // The names and units are escaped, but extraXml, like scalarsXml below, goes in as raw markup.
    xml += Element(u"Name", channel.name) + Element(u"PhysicalName", channel.physicalName) +
           Element(u"TechnicalUnits", channel.units) + channel.extraXml + u"</Channel>";
  }
  xml += u"</Channels><Scalars>" + recorder.scalarsXml + u"</Scalars></ChannelInfo>";
  return xml;
}

// ---- Recordings -------------------------------------------------------------------------

namespace {

// Asks the recorder's sample function for each value of one channel in one segment or sweep. The
// channel number is 1-based and the sample index starts at 0.
std::vector<uint8_t> Samples(const SzrfRecorder& recorder, int channel, const SzrfSegment& segment) {
  std::vector<uint8_t> bytes;
  // A negative count, which an index record may still carry, gives an empty stream instead of a
  // huge reservation.
  const int64_t count = std::max<int64_t>(segment.count, 0);
  bytes.reserve(static_cast<size_t>(count) * 2);
  for (int64_t i = 0; i < count; ++i) {
    const uint16_t value = static_cast<uint16_t>(recorder.sample(channel, segment.storageNumber, i));
    // Low byte first on any host: 0x1234 becomes 34 12.
    bytes.push_back(static_cast<uint8_t>(value));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
  }
  return bytes;
}

// The sweeps of an old recorder as "Sweep n Data": blocks of oldBlockLength
// samples cycling through the channels.
std::vector<uint8_t> InterleavedSamples(const SzrfRecorder& recorder, const SzrfSegment& sweep) {
  const int channels = static_cast<int>(recorder.channels.size());
  // Must be above zero, because the outer loop advances by it.
  const int64_t block = recorder.oldBlockLength;
  std::vector<uint8_t> bytes;
  for (int64_t start = 0; start < sweep.count; start += block)
    for (int c = 1; c <= channels; ++c)
      for (int64_t i = start; i < start + block; ++i) {
        // The last block is filled with zeros to full length. With two channels, blocks of 4 and 6
        // samples, the stream holds samples 0 to 3 of each channel, then 4, 5, 0, 0 of each: 16
        // values in 32 bytes.
        const uint16_t value = i < sweep.count ? static_cast<uint16_t>(recorder.sample(c, sweep.storageNumber, i)) : 0;
        bytes.push_back(static_cast<uint8_t>(value));
        bytes.push_back(static_cast<uint8_t>(value >> 8));
      }
  return bytes;
}

// Writes one recorder's storage: first the administration streams that describe it, then the
// sample data they refer to. Both come from the same segment and sweep lists, so index and data
// agree unless a test changes the tree afterwards.
void AddRecorder(SzrfTree& tree, const SzrfMainframe& mainframe, const SzrfRecorder& recorder) {
  // Such a recorder may still appear in RecordingInfo.xml and MainframeInfo.xml.
  if (!recorder.storage) return;
  const std::string path = RecorderPath(mainframe, recorder);
  const std::string administration = path + "/Administration";
  tree.SetStream(administration + "/ChannelInfo.xml", Utf16Text(ChannelInfoXml(recorder)));
  // Joins the records of a list into one stream body and pairs it with its property block. The
  // record size and the index word are the recorder's settings, so a test can vary the record
  // format.
  auto index = [&](const std::vector<SzrfSegment>& items, double duration, double position) {
    std::vector<uint8_t> bytes;
    for (const SzrfSegment& item : items) {
      const std::vector<uint8_t> record = IndexRecordBytes(item, recorder.indexRecordSize);
      bytes.insert(bytes.end(), record.begin(), record.end());
    }
    return std::make_pair(bytes, PropertyBlock(recorder.indexWord, duration, position));
  };
  // Continuous segments have no sweep duration or trigger position, so NaN goes in for both; the
  // sweep index below passes the recorder's values.
  auto [segments, segmentProperties] = index(recorder.segments, kNaN, kNaN);
  tree.SetStream(administration + "/ContinuousDataInfo", segments, kTagSWPI, segmentProperties);
  auto [sweeps, sweepProperties] = index(recorder.sweeps, recorder.sweepDuration, recorder.triggerPosition);
  tree.SetStream(administration + "/SweepInfo", sweeps, kTagSWPI, sweepProperties);
  std::vector<uint8_t> vnorms;
  for (const SzrfVNorm& vnorm : recorder.vnorms) {
    const std::vector<uint8_t> record = VNormRecordBytes(vnorm, recorder.vnormRecordSize);
    vnorms.insert(vnorms.end(), record.begin(), record.end());
  }
  tree.SetStream(administration + "/VNorms", vnorms, kTagVNRM, PropertyBlock(recorder.vnormWord));
  if (!recorder.linearizations.empty())
    tree.SetStream(administration + "/Linearization", LinearizationStreamBytes(recorder.linearizations));
  // Creates "Continuous Data" and "Sweeps" as well, so both folders exist even for a recorder with
  // no segments or sweeps.
  tree.AddStorage(path + "/Continuous Data/Parameters");
  tree.AddStorage(path + "/Sweeps/Parameters");
  // Gives each segment or sweep a storage named by its storageNumber, not by its place in the
  // list, with one stream a channel.
  auto items = [&](const std::vector<SzrfSegment>& list, const std::string& folder, const std::string& prefix) {
    for (const SzrfSegment& item : list) {
      const std::string storage = path + "/" + folder + "/" + prefix + std::to_string(item.storageNumber);
      // Added explicitly, because a storage whose channels all go without data would otherwise not
      // exist.
      tree.AddStorage(storage);
      for (size_t c = 0; c < recorder.channels.size(); ++c) {
        const SzrfChannel& channel = recorder.channels[c];
        // A stream needs a name, so a channel without a physical name can't have one; writeData
        // leaves out the data of a channel that ChannelInfo.xml still describes.
        if (!channel.writeData || channel.physicalName.empty()) continue;
        tree.SetStream(storage + "/" + Utf8(channel.physicalName), Samples(recorder, static_cast<int>(c + 1), item),
                       kTagSCWD, WordBlock(1, 0x20001));
      }
    }
  };
  items(recorder.segments, "Continuous Data", "Segment ");
  // Only the sweeps differ in the old layout: each is a single stream with the channels
  // interleaved, not a storage with a stream a channel. Its properties carry the channel count and
  // the block length needed to take the channels apart, and writeData has no effect, since
  // dropping a channel would shift the cycle of blocks.
  if (recorder.oldLayout) {
    for (const SzrfSegment& sweep : recorder.sweeps)
      tree.SetStream(path + "/Sweeps/Sweep " + std::to_string(sweep.storageNumber) + " Data",
                     InterleavedSamples(recorder, sweep), 0,
                     WordBlock(static_cast<int32_t>(recorder.channels.size()), 0x20001, recorder.oldBlockLength));
  } else {
    items(recorder.sweeps, "Sweeps", "Sweep ");
  }
}

}  // namespace

// Lays out the System storage first, then each mainframe with its administration streams and
// recorders. The result can still be changed with SetStream, At or Remove before it is written,
// which is how a test gets a damaged file.
SzrfTree BuildSzrfTree(const SzrfRecording& recording) {
  SzrfTree tree;
  tree.SetStream("System/RecordingInfo.xml", Utf16Text(RecordingInfoXml(recording)));
  // Optional parts have no stream at all when empty, so a plain recording shows a reader the case
  // where they are absent.
  if (!recording.infoData.empty()) {
    std::u16string xml = kDeclaration;
    xml += u"<InfoData>";
    for (const SzrfInfoValue& value : recording.infoData)
      xml += u"<data>" + Element(u"Variable", value.variable) + Element(u"Units", value.units) +
             Element(u"DataType", value.type) + Element(u"FullVariable", value.fullVariable) +
             Element(u"ValueString", value.value) + u"</data>";
    xml += u"</InfoData>";
    tree.SetStream("System/InfoData/InfoData.data", Utf16Text(xml));
  }
  // The leading character 5 is the OLE convention for property set streams. The escape ends before
  // the S, which is not a hexadecimal digit.
  if (!recording.comment.empty()) tree.SetStream("System/\x05SummaryInformation", SummaryInformationBytes(recording.comment));
  if (!recording.layout.empty())
    tree.SetStream("System/PreferredDisplayLayout/PreferredDisplayLayout.xml", Utf16Text(recording.layout));
  for (const SzrfMainframe& mainframe : recording.mainframes) {
    // Leaves out everything below the mainframe, including its recorders, while RecordingInfo.xml
    // goes on naming it.
    if (!mainframe.storage) continue;
    const std::string administration = MainframePath(mainframe) + "/Administration";
    tree.SetStream(administration + "/MainframeInfo.xml", Utf16Text(MainframeInfoXml(mainframe)));
    std::vector<uint8_t> triggers;
    for (const SzrfTrigger& trigger : mainframe.triggers) {
      const std::vector<uint8_t> record = TriggerRecordBytes(trigger, mainframe.triggerRecordSize);
      triggers.insert(triggers.end(), record.begin(), record.end());
    }
    // Written even without triggers, as an empty stream with its properties; the same holds for
    // the time marks below.
    tree.SetStream(administration + "/TriggerInfo", triggers, kTagTRGI, PropertyBlock(mainframe.triggerWord));
    std::vector<uint8_t> marks;
    for (const SzrfTimemark& mark : mainframe.timemarks) {
      const std::vector<uint8_t> record = TimemarkRecordBytes(mark, mainframe.timemarkHeadSize);
      marks.insert(marks.end(), record.begin(), record.end());
    }
    tree.SetStream(administration + "/Timemarks", marks, kTagTMRK, PropertyBlock(mainframe.timemarkWord));
    for (const SzrfRecorder& recorder : mainframe.recorders) AddRecorder(tree, mainframe, recorder);
  }
  return tree;
}

// Goes through the same tree as a test that edits it, so both kinds of file differ only in the
// edits.
void WriteSzrf(const std::string& path, const SzrfRecording& recording) { BuildSzrfTree(recording).Write(path); }

}  // namespace sorv::testing
