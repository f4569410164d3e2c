// recinfo --resample: the frames of legacy channels on one time grid, as
// the legacy library's ChannelResampler (created by CLSID) makes them.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "LegacyRecording.h"
#include "platform/com.h"
#include "recinfo.h"
#include "recinfo_legacy.h"

namespace recinfo {

namespace {

using ATL::Bstr;
using ATL::ComPtr;
using ATL::Variant;
namespace lr = ::LegacyRecording;

// A frame's value as the output writes it: float precision; "void" for the
// void number (as a float 0x7FFFFFFF: invalid stretches).
std::string FloatText(float value) {
  // The void number is a NaN, which compares unequal even to itself, so the bits are compared.
  // Other values get seven significant digits: 0.1f prints as 0.1, not 0.100000001.
  if (std::bit_cast<uint32_t>(value) == 0x7FFFFFFFu) return "void";
  char text[32];
  std::snprintf(text, sizeof text, "%.7g", static_cast<double>(value));
  return text;
}

// One column of the CSV: the channel, its label and whether it holds event
// words.
struct Column {
  // Holds a reference, so the channel outlives the lookup that found it. The order of the columns
  // is also the order of the list given to the resampler and of the vectors it returns.
  ComPtr<lr::IChannelInfo> channel;
  std::string label;
  // Decides how PrintFrames reads the column's samples: 16-bit words when true, floats when false.
  bool event = false;
};

// The earliest start and the latest end of the columns' groups.
void GroupSpan(const std::vector<Column>& columns, double* t0, double* t1) {
  // The span starts inverted so that the first readable group sets both ends. Groups of 0 to 10 s
  // and 2 to 12 s give 0 and 12. A group that can't be read is passed over.
  double start = INFINITY, end = -INFINITY;
  for (const Column& column : columns) {
    ComPtr<lr::IChannelGroup> group;
    double s = 0, e = 0;
    if (FAILED(column.channel->get_ChannelGroup(&group)) || !group || FAILED(group->get_StartTime(&s)) ||
        FAILED(group->get_EndTime(&e)))
      continue;
    start = std::min(start, s);
    end = std::max(end, e);
  }
  // A limit the caller gave is kept: with t0 = 5 and t1 infinite, just t1 is filled in.
  if (!std::isfinite(*t0)) *t0 = start;
  if (!std::isfinite(*t1)) *t1 = end;
}

// Writes the header, then pulls batches from the started resampler until one comes back empty. The
// columns must be those the resampler was started with, in the same order.
int PrintFrames(lr::IChannelResampler* resampler, const std::vector<Column>& columns, double t0, double step,
                FILE* out) {
  std::fputs("time", out);
  for (const Column& column : columns) std::fprintf(out, ",%s", column.label.c_str());
  std::fputs("\n", out);
  // Counts on across the batches, while f restarts at 0 in each. The time is worked out from it
  // rather than by adding step again and again, which would pile up rounding errors: t0 = 1, step
  // = 0.5 and frame 3 give 2.5.
  long long frame = 0;
  for (;;) {
    LONG count = 0;
    SAFEARRAY* result = nullptr;
    const HRESULT hr = resampler->GetNextDataBuffers(&count, &result);
    if (FAILED(hr)) {
      const std::string reason = ErrorText();
      std::fprintf(stderr, "recinfo: resampling failed: 0x%08X%s%s\n", static_cast<unsigned>(hr),
                   reason.empty() ? "" : " ", reason.c_str());
      return kExitNoData;
    }
    if (count == 0 || result == nullptr) break;
    // The result holds one VARIANT per column, each with an array of count samples.
    const auto* vectors = static_cast<const VARIANT*>(result->pvData);
    for (LONG f = 0; f < count; ++f, ++frame) {
      std::fputs(Number(t0 + static_cast<double>(frame) * step).c_str(), out);
      for (size_t c = 0; c < columns.size(); ++c) {
        // The element type isn't checked here: the cast below relies on the column's event flag to
        // match what the array holds.
        const void* data = vectors[c].parray->pvData;
        if (columns[c].event)
          std::fprintf(out, ",%u", static_cast<unsigned>(static_cast<const uint16_t*>(data)[f]));
        else
          std::fprintf(out, ",%s", FloatText(static_cast<const float*>(data)[f]).c_str());
      }
      std::fputs("\n", out);
    }
    // Destroying the outer array clears its VARIANTs and with them the sample arrays, so no data
    // pointer may be kept past this line.
    SafeArrayDestroy(result);
  }
  if (frame == 0) {
    std::fprintf(stderr, "recinfo: the channels have no frames on the grid\n");
    return kExitNoData;
  }
  return kExitOk;
}

}  // namespace

// Sets up the columns, the time span and the resampler in that order, then leaves the output to
// PrintFrames. t0 and t1 are copies, so GroupSpan can fill them in without touching the caller's
// values.
int RunResample(const std::string& file, double step, double t0, double t1, const std::vector<std::string>& names) {
  ComPtr<lr::IRecording> recording;
  const int opened = OpenLegacy(file, std::addressof(recording));
  if (opened != kExitOk) return opened;
  std::vector<Column> columns;
  for (const std::string& name : names) {
    Column column;
    column.channel = FindLegacyChannel(recording, name);
    if (!column.channel) {
      std::fprintf(stderr, "recinfo: no channel %s\n", name.c_str());
      return kExitNoData;
    }
    // Preset to a plain channel, with empty units, in case the getters set nothing.
    VARIANT_BOOL event = VARIANT_FALSE;
    Bstr units;
    column.channel->get_EventChannel(&event);
    column.channel->get_YUnits(&units);
    // VARIANT_TRUE is -1, not 1, so the test is against VARIANT_FALSE.
    column.event = event != VARIANT_FALSE;
    // The label keeps the name as the user typed it, group number included: "2/Force" with the
    // unit N becomes "2/Force [N]". Event words get no unit.
    column.label = name + (units.IsEmpty() || column.event ? "" : " [" + Text(units) + "]");
    columns.push_back(column);
  }
  // Needs the complete columns, and must come before the limits go to the resampler.
  GroupSpan(columns, &t0, &t1);
  ComPtr<lr::IChannelResampler> resampler;
  if (FAILED(CoCreateInstance(lr::CLSID_ChannelResampler, nullptr, CLSCTX_INPROC_SERVER, lr::IID_IChannelResampler,
                              reinterpret_cast<void**>(&resampler))) ||
      !resampler) {
    std::fprintf(stderr, "recinfo: the channel resampler is not registered\n");
    return kExitNoLoader;
  }
  SAFEARRAY* list = SafeArrayCreateVector(VT_DISPATCH, 0, static_cast<ULONG>(columns.size()));
  for (size_t c = 0; c < columns.size(); ++c) {
    IDispatch* element = columns[c].channel.Get();
    // The array releases its elements when it is destroyed, so each needs a reference of its own.
    // Without it, SafeArrayDestroy would use up the one the column holds.
    element->AddRef();
    static_cast<IDispatch**>(list->pvData)[c] = element;
  }
  resampler->put_StartTime(t0);
  resampler->put_EndTime(t1);
  HRESULT hr = resampler->put_XStep(step);
  // Start is tried only when the step was accepted; either failure ends in the same message below,
  // with the grid that was asked for.
  if (SUCCEEDED(hr)) hr = resampler->Start(&list);
  SafeArrayDestroy(list);
  if (FAILED(hr)) {
    const std::string reason = ErrorText();
    std::fprintf(stderr, "recinfo: the grid from %s to %s s by %s cannot be resampled: 0x%08X%s%s\n",
                 Number(t0).c_str(), Number(t1).c_str(), Number(step).c_str(), static_cast<unsigned>(hr),
                 reason.empty() ? "" : " ", reason.c_str());
    return kExitNoData;
  }
  return PrintFrames(resampler, columns, t0, step, stdout);
}

}  // namespace recinfo
