// The stand-in readers' format (outside/readers) from any bytes: parsed, its
// legacy model made and walked, every norm set read through GetMuxData at
// several reductions, and its display pages written as a layout. Seeds:
// fuzz/seeds/foreign_load (foreign_fuzz_seeds).
#include <cstdint>
#include <string>

#include "display_layout.h"
#include "foreign_file.h"
#include "foreign_nodes.h"

using namespace sorv::readers;

namespace {

// Input that parses becomes a recording, whose channel groups are read one by one before its
// display layout is written. For each group, an array of channel objects is built and passed to
// GetMuxData for up to eight norm sets at four reductions, at most 32 calls. Input that does not
// parse ends the run early.
void ReadGroup(IChannelGroup* group) {
  ComPtr<IChannelInfos> infos;
  ComPtr<IHNorms> hnorms;
  if (FAILED(group->get_ChannelInfos(&infos)) || !infos || FAILED(group->get_HNorms(&hnorms)) || !hnorms) return;
  LONG channels = 0, sets = 0;
  infos->get_Count(&channels);
  hnorms->get_Count(&sets);
  if (channels <= 0) return;
  // One-based, like the item numbers, but filled through the raw data pointer from index 0.
  // Elements start out null.
  SAFEARRAY* list = SafeArrayCreateVector(VT_DISPATCH, 1, ULONG(channels));
  auto** elements = static_cast<IDispatch**>(list->pvData);
  for (LONG c = 0; c < channels; ++c) {
    ComPtr<IChannelInfo> info;
    infos->get_Item(c + 1, &info);
    if (info) {
      double value = 0;
      info->GetValueAtTime(0.5, &value);
    }
    // Moves the reference into the array, so destroying the array later releases the channel. A
    // missing channel leaves null here.
    elements[c] = info.Detach();
  }
  for (LONG s = 1; s <= sets && s <= 8; ++s) {
    for (LONG reduction : {1, 7, 500, 1000}) {
      SAFEARRAY* result = nullptr;
      if (SUCCEEDED(group->GetMuxData(&list, s, 1, 64, reduction, &result))) SafeArrayDestroy(result);
    }
  }
  SafeArrayDestroy(list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ForeignFile file;
  std::string error;
  if (!ParseForeignFile(data, size, &file, &error)) return 0;
  // The parsed file is moved into the model and must not be used afterwards.
  IRecording* recording = BuildModel(std::move(file));
  ComPtr<IChannelGroups> groups;
  if (SUCCEEDED(recording->get_ChannelGroups(&groups)) && groups) {
    LONG count = 0;
    groups->get_Count(&count);
    for (LONG g = 1; g <= count; ++g) {
      ComPtr<IChannelGroup> group;
      if (SUCCEEDED(groups->get_Item(g, &group)) && group) ReadGroup(group.Get());
    }
  }
  std::u16string layout;
  sorv::szrf::WriteDisplayLayout(recording, nullptr, &layout);
  recording->Release();
  return 0;
}
