// ZRF recordings for tests: the streams of the format and their writers.
#include "testing/zrf_builder.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "StructuredStorage.h"
#include "platform/atl.h"
#include "platform/com.h"
#include "platform/utf.h"

namespace sorv::testing {

namespace {

template <class T>
void Put(std::vector<uint8_t>& out, T value) {
  uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

std::u16string Numbered(const char16_t* prefix, int64_t n) {
  std::u16string name(prefix);
  const std::string digits = std::to_string(n);
  name.append(digits.begin(), digits.end());
  return name;
}

CfbNode Stream(const std::u16string& name, std::vector<uint8_t> data) {
  CfbNode node;
  node.name = name;
  node.data.assign(data.begin(), data.end());
  return node;
}

CfbNode Storage(const std::u16string& name, std::vector<CfbNode> children = {}) {
  CfbNode node;
  node.name = name;
  node.storage = true;
  node.children = std::move(children);
  return node;
}

// A data stream: count, index, then each set's items of itemBytes bytes.
std::vector<uint8_t> MuxStream(const std::vector<std::vector<int16_t>>& sets, size_t valuesPerItem, bool wide,
                               bool relative) {
  std::vector<uint8_t> out;
  Put<int32_t>(out, static_cast<int32_t>(sets.size()));
  const int64_t head = 4 + static_cast<int64_t>(sets.size()) * (wide ? 16 : 8);
  int64_t offset = head;
  for (const auto& set : sets) {
    const int64_t items = valuesPerItem ? static_cast<int64_t>(set.size() / valuesPerItem) : 0;
    const int64_t written = relative ? offset - head : offset;
    if (wide) {
      Put<int64_t>(out, written);
      Put<int64_t>(out, items);
    } else {
      Put<int32_t>(out, static_cast<int32_t>(written));
      Put<int32_t>(out, static_cast<int32_t>(items));
    }
    offset += static_cast<int64_t>(set.size()) * 2;
  }
  for (const auto& set : sets)
    for (int16_t v : set) Put<int16_t>(out, v);
  return out;
}

std::vector<uint8_t> ChannelIntern(const ZrfChannelDescription& channel) {
  ZrfBytes bytes;
  if (channel.event) {
    for (int n = 0; n < 16; ++n)
      if (!channel.bitNames[n].empty()) bytes.Item(static_cast<int16_t>(n + 1), ZrfBytes().Text(channel.bitNames[n]));
    bytes.Item(102, ZrfBytes().Int32(1));
  } else {
    bytes.Item(0, ZrfBytes().Text(channel.name));
    bytes.Item(100, ZrfBytes().Text(channel.units));
  }
  if (!channel.stored) bytes.Item(101, ZrfBytes().Int32(0));
  return bytes.End().data;
}

CfbNode GroupStorage(const ZrfGroupDescription& group, bool wide, bool relative) {
  std::vector<CfbNode> children;
  ZrfBytes config;
  for (const auto& channel : group.channels) config.Int32(channel.number);
  config.Int32(-1);
  if (group.factor != 1) config.Item(0x4000, ZrfBytes().Int32(group.factor));
  children.push_back(Stream(u"Config01", config.End().data));
  ZrfBytes hnorms;
  hnorms.Int32(static_cast<int32_t>(group.hnorms.size()));
  for (const auto& h : group.hnorms) hnorms.Double(h.startTime).Double(h.xStep).Int32(h.length);
  children.push_back(Stream(u"HNorms02", hnorms.data));
  size_t stored = 0;
  for (const auto& channel : group.channels) stored += channel.stored ? 1 : 0;
  children.push_back(Stream(u"MuxData02", MuxStream(group.frames, stored, wide, false)));
  if (group.factor > 1) {
    std::vector<std::vector<int16_t>> reduced;
    for (size_t set = 0; set < group.frames.size(); ++set) reduced.push_back(ZrfReducedPairs(group, set));
    children.push_back(Stream(Numbered(u"MuxData", group.factor), MuxStream(reduced, 2 * stored, wide, relative)));
  }
  for (const auto& channel : group.channels) {
    ZrfBytes vnorms;
    vnorms.Int32(static_cast<int32_t>(channel.vnorms.size()));
    for (const auto& v : channel.vnorms) vnorms.Double(v.startTime).Double(v.y0).Double(v.yStep);
    children.push_back(Storage(Numbered(u"Channel", channel.number),
                               {Stream(u"Intern01", ChannelIntern(channel)), Stream(u"VNorms01", vnorms.data)}));
  }
  return Storage(Numbered(u"ChGroup", group.number), std::move(children));
}

std::vector<uint8_t> RecordingIntern(const ZrfDescription& r) {
  ZrfBytes bytes;
  if (r.version && r.versionFirst) bytes.Item(20, ZrfBytes().Int32(*r.version));
  if (r.transferred) bytes.Item(1, ZrfBytes().Int32(*r.transferred));
  bytes.Item(2, ZrfBytes().Text(r.xUnits));
  if (r.localStart) {
    bytes.Item(3, ZrfBytes().Int32(static_cast<int32_t>((*r.localStart)[0])));
    bytes.Item(4, ZrfBytes().Int32(static_cast<int32_t>((*r.localStart)[1])));
    bytes.Item(5, ZrfBytes().Double((*r.localStart)[2]));
  }
  if (r.divisionHint) bytes.Item(7, ZrfBytes().Double(*r.divisionHint));
  if (r.utcStart) {
    bytes.Item(8, ZrfBytes().Int32(static_cast<int32_t>((*r.utcStart)[0])));
    bytes.Item(9, ZrfBytes().Int32(static_cast<int32_t>((*r.utcStart)[1])));
    bytes.Item(10, ZrfBytes().Double((*r.utcStart)[2]));
  }
  if (r.version && !r.versionFirst) bytes.Item(20, ZrfBytes().Int32(*r.version));
  return bytes.End().data;
}

HRESULT WriteNodes(IStorage* storage, const std::vector<CfbNode>& nodes) {
  constexpr DWORD kCreate = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
  for (const CfbNode& node : nodes) {
    if (node.storage) {
      ATL::ComPtr<IStorage> child;
      HRESULT hr = storage->CreateStorage(node.name.c_str(), kCreate, 0, 0, &child);
      if (FAILED(hr)) return hr;
      hr = WriteNodes(child, node.children);
      if (FAILED(hr)) return hr;
    } else {
      ATL::ComPtr<IStream> stream;
      HRESULT hr = storage->CreateStream(node.name.c_str(), kCreate, 0, 0, &stream);
      if (FAILED(hr)) return hr;
      ULONG written = 0;
      if (!node.data.empty()) {
        hr = stream->Write(node.data.data(), static_cast<ULONG>(node.data.size()), &written);
        if (FAILED(hr)) return hr;
        if (written != node.data.size()) return STG_E_MEDIUMFULL;
      }
    }
  }
  return S_OK;
}

}  // namespace

ZrfBytes& ZrfBytes::Int16(int16_t v) {
  Put(data, v);
  return *this;
}
ZrfBytes& ZrfBytes::Int32(int32_t v) {
  Put(data, v);
  return *this;
}
ZrfBytes& ZrfBytes::Int64(int64_t v) {
  Put(data, v);
  return *this;
}
ZrfBytes& ZrfBytes::Double(double v) {
  Put(data, v);
  return *this;
}
ZrfBytes& ZrfBytes::Text(const std::u16string& text, bool nul) {
  for (char16_t c : text) Put<uint16_t>(data, c);
  if (nul) Put<uint16_t>(data, 0);
  return *this;
}
ZrfBytes& ZrfBytes::Bytes(const std::vector<uint8_t>& bytes) {
  data.insert(data.end(), bytes.begin(), bytes.end());
  return *this;
}
ZrfBytes& ZrfBytes::Item(int16_t tag, const std::vector<uint8_t>& value) {
  Int16(tag);
  Int32(static_cast<int32_t>(value.size()));
  return Bytes(value);
}

std::vector<int16_t> ZrfReducedPairs(const ZrfGroupDescription& group, size_t set) {
  std::vector<bool> events;
  for (const auto& channel : group.channels)
    if (channel.stored) events.push_back(channel.event);
  const size_t c = events.size();
  const std::vector<int16_t>& frames = group.frames[set];
  const size_t count = c ? frames.size() / c : 0;
  std::vector<int16_t> pairs;
  for (size_t first = 0; first < count; first += static_cast<size_t>(group.factor)) {
    const size_t last = std::min(count, first + static_cast<size_t>(group.factor));
    for (size_t k = 0; k < c; ++k) {
      int16_t high = frames[first * c + k], low = high;
      for (size_t f = first + 1; f < last; ++f) {
        const int16_t v = frames[f * c + k];
        if (events[k]) {
          high = static_cast<int16_t>(high | v);
          low = static_cast<int16_t>(low & v);
        } else {
          high = std::max(high, v);
          low = std::min(low, v);
        }
      }
      pairs.push_back(high);
      pairs.push_back(low);
    }
  }
  return pairs;
}

std::vector<uint8_t> SummaryInformationStream(const std::vector<std::pair<uint32_t, std::string>>& properties) {
  // Header: byte order, version, system, CLSID, one section.
  std::vector<uint8_t> out;
  Put<uint16_t>(out, 0xFFFE);
  Put<uint16_t>(out, 0);
  Put<uint32_t>(out, 0x00020006);
  out.insert(out.end(), 16, 0);
  Put<uint32_t>(out, 1);
  const uint8_t fmtid[16] = {0xE0, 0x85, 0x9F, 0xF2, 0xF9, 0x4F, 0x68, 0x10,
                             0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9};
  out.insert(out.end(), fmtid, fmtid + 16);
  Put<uint32_t>(out, 48);
  // Section: size, count, (id, offset) pairs, then the values.
  std::vector<std::vector<uint8_t>> values;
  std::vector<uint32_t> ids;
  std::vector<uint8_t> codePage;
  Put<uint16_t>(codePage, 2);  // VT_I2
  Put<uint16_t>(codePage, 0);
  Put<int16_t>(codePage, static_cast<int16_t>(65001));
  Put<uint16_t>(codePage, 0);
  ids.push_back(1);
  values.push_back(codePage);
  for (const auto& [id, text] : properties) {
    std::vector<uint8_t> value;
    Put<uint16_t>(value, 30);  // VT_LPSTR
    Put<uint16_t>(value, 0);
    Put<uint32_t>(value, static_cast<uint32_t>(text.size() + 1));
    value.insert(value.end(), text.begin(), text.end());
    value.push_back(0);
    while (value.size() % 4) value.push_back(0);
    ids.push_back(id);
    values.push_back(value);
  }
  std::vector<uint8_t> section;
  const uint32_t head = 8 + 8 * static_cast<uint32_t>(ids.size());
  uint32_t size = head;
  for (const auto& v : values) size += static_cast<uint32_t>(v.size());
  Put<uint32_t>(section, size);
  Put<uint32_t>(section, static_cast<uint32_t>(ids.size()));
  uint32_t offset = head;
  for (size_t i = 0; i < ids.size(); ++i) {
    Put<uint32_t>(section, ids[i]);
    Put<uint32_t>(section, offset);
    offset += static_cast<uint32_t>(values[i].size());
  }
  for (const auto& v : values) section.insert(section.end(), v.begin(), v.end());
  out.insert(out.end(), section.begin(), section.end());
  return out;
}

std::vector<CfbNode> ZrfTree(const ZrfDescription& r) {
  std::vector<CfbNode> data;
  data.push_back(Stream(u"Intern01", RecordingIntern(r)));
  ZrfBytes config;
  for (const auto& group : r.groups) config.Int32(group.number);
  data.push_back(Stream(u"Config01", config.Int32(-1).data));
  for (const auto& group : r.groups) data.push_back(GroupStorage(group, r.wideIndex, r.relativeReducedOffsets));
  if (!r.markers.empty()) {
    ZrfBytes markers;
    markers.Int32(static_cast<int32_t>(r.markers.size()));
    for (const auto& [time, flag] : r.markers) markers.Double(time).Int32(flag);
    data.push_back(Stream(u"Markers01", markers.data));
  }
  if (!r.bookmarks.empty()) {
    ZrfBytes bookmarks;
    bookmarks.Int32(static_cast<int32_t>(r.bookmarks.size()));
    for (const auto& [time, text] : r.bookmarks) bookmarks.Double(time).Text(text);
    data.push_back(Stream(u"Bookmarks01", bookmarks.data));
  }
  if (r.triggers) {
    ZrfBytes triggers;
    triggers.Int32(static_cast<int32_t>(r.triggers->size()));
    for (const auto& t : *r.triggers) {
      const int32_t size = 24 + static_cast<int32_t>(t.name.size() + 1) * 2;
      triggers.Int32(size).Int32(t.source).Double(t.time).Int32(t.groupIndex).Int32(t.channelNumber).Text(t.name);
    }
    data.push_back(Stream(u"Triggers01", triggers.data));
  }
  if (r.physicalChannels) {
    ZrfBytes physical;
    for (const auto& p : *r.physicalChannels) {
      ZrfBytes names;
      for (const auto& name : p.names) names.Text(name);
      physical.Int32(24 + static_cast<int32_t>(names.data.size()))
          .Int32(p.board)
          .Int32(p.channel)
          .Int32(p.groupIndex)
          .Int32(p.channelIndex)
          .Int32(0)
          .Bytes(names.data);
    }
    data.push_back(Stream(u"PhysicalChannelInfo", physical.data));
  }
  if (!r.voiceMarks.empty()) {
    std::vector<CfbNode> voice;
    ZrfBytes intern;
    intern.Int32(static_cast<int32_t>(r.voiceMarks.size()));
    for (const auto& v : r.voiceMarks) {
      intern.Int32(32).Int32(v.number).Int32(v.samplesPerSec).Int32(v.bitsPerSample).Int32(v.channels);
      intern.Int32(v.length).Double(v.time);
      voice.push_back(Stream(Numbered(u"Voicemark", v.number), v.samples));
    }
    voice.insert(voice.begin(), Stream(u"Intern01", intern.data));
    data.push_back(Storage(u"Voicemarks", std::move(voice)));
  }
  std::vector<CfbNode> root;
  root.push_back(Storage(u"Data", std::move(data)));
  if (!r.displayPages.empty()) {
    std::vector<CfbNode> pages;
    for (size_t n = 0; n < r.displayPages.size(); ++n) {
      pages.push_back(Stream(Numbered(u"PageSetup ", static_cast<int64_t>(n + 1)), r.displayPages[n].pageSetup));
      if (r.displayPages[n].traceAssignment)
        pages.push_back(
            Stream(Numbered(u"TraceAssignment ", static_cast<int64_t>(n + 1)), *r.displayPages[n].traceAssignment));
    }
    root.push_back(Storage(u"Display Setup", std::move(pages)));
  }
  std::vector<std::pair<uint32_t, std::string>> summary;
  if (r.comment) summary.emplace_back(6, *r.comment);
  if (r.application) summary.emplace_back(18, *r.application);
  if (!summary.empty()) root.push_back(Stream(u"\005SummaryInformation", SummaryInformationStream(summary)));
  return root;
}

std::vector<BYTE> BuildZrfCompoundFile(const ZrfDescription& recording) {
  return BuildCompoundFile(ZrfTree(recording));
}

void WriteZrfCompoundFile(const ZrfDescription& recording, const std::string& path) {
  const std::vector<BYTE> bytes = BuildZrfCompoundFile(recording);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

HRESULT WriteZrfToStorage(const ZrfDescription& recording, IStorage* root) {
  const HRESULT hr = WriteNodes(root, ZrfTree(recording));
  return FAILED(hr) ? hr : root->Commit(STGC_DEFAULT);
}

HRESULT WriteZrfZss(const ZrfDescription& recording, const std::string& path) {
  ATL::ComPtr<IZSSFiles> files;
  HRESULT hr =
      CoCreateInstance(CLSID_ZSSFiles, nullptr, CLSCTX_INPROC_SERVER, IID_IZSSFiles, reinterpret_cast<void**>(&files));
  if (FAILED(hr)) return hr;
  ATL::ComPtr<IZSSStorage> container;
  hr = files->CreateStorage(ATL::Bstr(platform::ToUtf16(path).c_str()), zssFlags_CreateLargeFile, &container);
  if (FAILED(hr)) return hr;
  ATL::ComPtr<IStorage> root;
  hr = container->QueryInterface(IID_IStorage, reinterpret_cast<void**>(&root));
  if (FAILED(hr)) return hr;
  return WriteZrfToStorage(recording, root);
}

void WriteZrfFolders(const ZrfDescription& recording, const std::string& folder) {
  WriteCfbTree(folder, ZrfTree(recording));
}

}  // namespace sorv::testing
