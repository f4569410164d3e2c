// The ZRF file the legacy benchmarks read and save: one group of C analog
// channels, one norm set of N frames with its stored reduced stream, written
// through the platform's compound files, and the same frames as a plain
// file of int16 for the peers; both read once into the page cache.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/atl.h"
#include "platform/storage.h"
#include "platform/utf.h"
#include "testing/zrf_builder.h"
#include "zrf_bench.h"

namespace sorv::bench {

struct ZrfBenchLayout {
  int64_t frames;
  int channels;
  int32_t factor;  // of the stored reduced stream
  double xStep;
  double step;  // scaling of every channel: offset + raw x step
  double offset;
};

// Sample of a frame and channel: a pattern no run-length trick compresses.
inline int16_t ZrfBenchSample(int64_t frame, int channel) {
  return static_cast<int16_t>(((frame * 7919 + channel * 104729 + 13) % 60001) - 30000);
}

// A LegacyBenchFolder with the recording and its frames written there.
struct ZrfBenchFiles : LegacyBenchFolder {
  ZrfBenchFiles(std::initializer_list<const char*> libraries, const struct ZrfBenchLayout& layout);
  std::string zrf, frames;
};

// Writes the recording at zrf and the plain frames at frames.
inline void WriteZrfBenchFiles(const std::string& zrf, const std::string& frames, const ZrfBenchLayout& layout) {
  using sorv::testing::ZrfBytes;
  ATL::ComPtr<IStorage> root;
  if (FAILED(StgCreateDocfile(platform::ToUtf16(zrf).c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0,
                              &root)))
    std::abort();
  ATL::ComPtr<IStorage> data = PutStorage(root, u"Data");
  PutStream(data, u"Intern01", ZrfBytes().Item(20, ZrfBytes().Int32(0x20000)).End().data);
  PutStream(data, u"Config01", ZrfBytes().Int32(1).Int32(-1).data);
  ATL::ComPtr<IStorage> group = PutStorage(data, u"ChGroup1");
  ZrfBytes config;
  for (int c = 0; c < layout.channels; ++c) config.Int32(c + 1);
  PutStream(group, u"Config01", config.Int32(-1).Item(0x4000, ZrfBytes().Int32(layout.factor)).End().data);
  PutStream(group, u"HNorms02",
            ZrfBytes().Int32(1).Double(0).Double(layout.xStep).Int32(static_cast<int32_t>(layout.frames)).data);
  for (int c = 0; c < layout.channels; ++c) {
    const std::u16string number = platform::ToUtf16(std::to_string(c + 1));
    ATL::ComPtr<IStorage> channel = PutStorage(group, (u"Channel" + number).c_str());
    PutStream(channel, u"Intern01", ZrfBytes().Item(0, ZrfBytes().Text(u"Ch" + number)).End().data);
    PutStream(channel, u"VNorms01", ZrfBytes().Int32(1).Double(0).Double(layout.offset).Double(layout.step).data);
  }
  // Frames in blocks, into the stream and the plain file.
  ATL::ComPtr<IStream> full, reduced;
  PutStream(group, u"MuxData02", ZrfBytes().Int32(1).Int32(12).Int32(static_cast<int32_t>(layout.frames)).data, &full);
  const int64_t items = (layout.frames - 1) / layout.factor + 1;
  PutStream(group, u"MuxData500", ZrfBytes().Int32(1).Int32(12).Int32(static_cast<int32_t>(items)).data, &reduced);
  std::ofstream plain(frames, std::ios::binary);
  const int64_t blockFrames = static_cast<int64_t>(layout.factor) * 1000;
  std::vector<int16_t> block(static_cast<size_t>(blockFrames * layout.channels));
  std::vector<int16_t> pairs;
  for (int64_t first = 0; first < layout.frames; first += blockFrames) {
    const int64_t n = std::min<int64_t>(blockFrames, layout.frames - first);
    for (int64_t f = 0; f < n; ++f)
      for (int c = 0; c < layout.channels; ++c)
        block[static_cast<size_t>(f * layout.channels + c)] = ZrfBenchSample(first + f, c);
    const ULONG bytes = static_cast<ULONG>(n * layout.channels * 2);
    ULONG written = 0;
    if (FAILED(full->Write(block.data(), bytes, &written)) || written != bytes) std::abort();
    plain.write(reinterpret_cast<const char*>(block.data()), bytes);
    pairs.clear();
    for (int64_t a = 0; a < n; a += layout.factor) {
      for (int c = 0; c < layout.channels; ++c) {
        int16_t hi = INT16_MIN, lo = INT16_MAX;
        for (int64_t f = a; f < std::min<int64_t>(n, a + layout.factor); ++f) {
          hi = std::max(hi, block[static_cast<size_t>(f * layout.channels + c)]);
          lo = std::min(lo, block[static_cast<size_t>(f * layout.channels + c)]);
        }
        pairs.insert(pairs.end(), {hi, lo});
      }
    }
    if (FAILED(reduced->Write(pairs.data(), static_cast<ULONG>(pairs.size() * 2), &written))) std::abort();
  }
  plain.close();
  full = nullptr;
  reduced = nullptr;
  if (FAILED(root->Commit(STGC_DEFAULT))) std::abort();
  WarmPageCache({zrf, frames});
}

inline ZrfBenchFiles::ZrfBenchFiles(std::initializer_list<const char*> libraries, const ZrfBenchLayout& layout)
    : LegacyBenchFolder(libraries) {
  zrf = folder.File("source.zrf");
  frames = folder.File("frames.i16");
  WriteZrfBenchFiles(zrf, frames, layout);
}

}  // namespace sorv::bench
