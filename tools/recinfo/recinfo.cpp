// recinfo: looks into any recording the registered loaders can read.
//
//   recinfo [--help] FILE [--data CHANNEL --from T0 --to T1 [--reduce N]]
//   recinfo FILE --layout
//   recinfo FILE --legacy [--data CHANNEL ... | --save OUT ...]
//   recinfo FILE --resample STEP [--from T0] [--to T1] CHANNEL...
//   recinfo FILE --save OUT [--from T0] [--to T1] [--channels LIST] [--zss] [--skip-reduced]
//   recinfo FILE --save OUT [--sweep N | --area T0 T1]
//           [--data-type sweeps|continuous|both] [--single-file]
//   recinfo --follow SCRIPT FILE
//
// Without --data it prints the recording's tree. With --data it prints the
// scaled samples of CHANNEL ("channel" or "recorder/channel") from T0 to T1
// seconds as CSV (time,value), or with --reduce N one (time,maximum,minimum)
// line per N samples. With --layout it prints the recording's preferred
// display layout. A file no recording loader takes, or any file with
// --legacy, is opened as a legacy (ZRF) recording (recinfo_legacy.cpp;
// CHANNEL is then "channel" or "N/channel", N a channel group's index). With --resample it prints the
// frames of legacy channels on one time grid (recinfo_resample.cpp).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/files.h"
#include "platform/guid.h"
#include "platform/oleauto.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "platform/utf.h"
#include "recinfo.h"
#include "recinfo_legacy.h"

namespace recinfo {

using ATL::Bstr;
using ATL::ComPtr;
using ATL::Variant;

namespace {

// The component category of every recording loader: the IID of
// IRecordingLoader.
constexpr char16_t kLoaderCategory[] = u"{8098371E-98AD-0085-BEF3-21B9A51D6B3E}";
// Loaders registered by ProgID alone carry this prefix.
constexpr char16_t kLoaderProgIdPrefix[] = u"Sorvana.Loaders.";
// Samples asked of a segment at a time.
constexpr LONG kSegmentChunk = 100000;

constexpr char kUsage[] =
    "usage: recinfo [--help] FILE [--data CHANNEL --from T0 --to T1 [--reduce N]]\n"
    "       recinfo FILE --layout\n"
    "       recinfo FILE --legacy [--data CHANNEL ... | --save OUT ...]\n"
    "       recinfo FILE --resample STEP [--from T0] [--to T1] CHANNEL...\n"
    "       recinfo FILE --save OUT [--from T0] [--to T1] [--channels LIST] [--zss] [--skip-reduced]\n"
    "       recinfo FILE --save OUT [--sweep N | --area T0 T1]\n"
    "               [--data-type sweeps|continuous|both] [--single-file]\n"
    "       recinfo --follow SCRIPT FILE\n"
    "\n"
    "Loads FILE with the registered recording loader that is most confident it\n"
    "can read it, and prints the recording's tree: title, UTC start, values,\n"
    "groups, recorders with their channels (units, sample rates, time ranges)\n"
    "and triggers, and the recording's marks. A file no loader takes is opened\n"
    "as a legacy (ZRF) recording with the legacy library's ZrfLoader: its groups,\n"
    "norm sets, channels with their scaling, and its marks. ZRF files and the\n"
    "foreign formats (through their reader libraries) have loaders of their own.\n"
    "\n"
    "  --layout        print the recording's preferred display layout (XML)\n"
    "  --legacy        open FILE with the legacy library's ZrfLoader, not a loader\n"
    "  --data CHANNEL  print the scaled samples of CHANNEL (a channel name, or\n"
    "                  \"recorder/channel\"; in a legacy recording \"N/channel\",\n"
    "                  N a channel group's index) as CSV: time,value\n"
    "  --from T0       first time in seconds (default: the data's start)\n"
    "  --to T1         last time in seconds (default: the data's end)\n"
    "  --reduce N      one line of time,maximum,minimum per N samples\n"
    "  --resample STEP print the channels of a legacy recording (\"channel\" or\n"
    "                  \"N/channel\") on one time grid from T0 to T1 by STEP\n"
    "                  seconds, as the legacy library's ChannelResampler makes\n"
    "                  them, as CSV: time and one column per channel (default\n"
    "                  T0 and T1: the earliest start and latest end of their\n"
    "                  groups)\n"
    "\n"
    "  --save OUT      legacy recordings: save FROM..TO (default: all) of the\n"
    "                  channels as a new ZRF file OUT, printing each status\n"
    "  --channels LIST the channels to save, comma-separated (default: all)\n"
    "  --zss           save into a ZSS container instead of a compound file\n"
    "  --skip-reduced  save no reduced (min/max) stream\n"
    "  --save OUT      other recordings: save all of it, one sweep or a time area\n"
    "                  into the new SZRF file OUT; a recording that cannot save\n"
    "                  itself is copied through the outside recording writer\n"
    "  --sweep N       save sweep number N\n"
    "  --area T0 T1    save the time area from T0 to T1 seconds\n"
    "  --data-type K   sweeps, continuous or both (default)\n"
    "  --single-file   write one part file\n"
    "\n"
    "  --follow SCRIPT run the recording writer stand-in on SCRIPT, writing FILE,\n"
    "                  and follow the recording while it is written: each\n"
    "                  announcement is printed as it comes (data ranges, sweep\n"
    "                  counts, time marks and triggers, static sources, the end),\n"
    "                  then the tree; Ctrl-C ends following\n"
    "\n"
    "Exit codes: 0 done, 1 bad arguments, 2 file not found, 3 no loader can\n"
    "read the file, 4 the load failed, 5 no such channel or no data, 6 the\n"
    "save failed.\n";

struct Options {
  std::string file;
  std::string channel;
  double from = -INFINITY;
  double to = INFINITY;
  long reduce = 1;
  bool data = false;
  double resample = 0;                // the grid's step; 0: no resampling
  std::vector<std::string> channels;  // of --resample
  LegacySave save;
  SaveOptions saving;  // of --save for recordings a loader opened
  std::string follow;  // the script of --follow
  bool layout = false;
  bool legacy = false;  // the legacy library, not a loader
};

bool ParseNumber(const char* text, double* value) {
  char* end = nullptr;
  *value = std::strtod(text, &end);
  return end != text && *end == 0;
}

// 0 when the arguments were read, else the exit code.
int ParseArguments(int argc, char** argv, Options* options) {
  bool area = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    auto next = [&](const char** value) {
      if (i + 1 >= argc) return false;
      *value = argv[++i];
      return true;
    };
    const char* value = nullptr;
    double number = 0;
    if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      return -1;
    } else if (argument == "--data") {
      if (!next(&value)) return kExitUsage;
      options->channel = value;
      options->data = true;
    } else if (argument == "--from" || argument == "--to") {
      if (!next(&value) || !ParseNumber(value, &number)) return kExitUsage;
      (argument == "--from" ? options->from : options->to) = number;
    } else if (argument == "--reduce") {
      if (!next(&value) || !ParseNumber(value, &number) || number < 1 || number > 0x7FFFFFFF ||
          number != std::floor(number))
        return kExitUsage;
      options->reduce = static_cast<long>(number);
    } else if (argument == "--resample") {
      if (!next(&value) || !ParseNumber(value, &number) || !(number > 0) || !std::isfinite(number)) return kExitUsage;
      options->resample = number;
    } else if (argument == "--save") {
      if (!next(&value)) return kExitUsage;
      options->save.target = options->saving.target = value;
    } else if (argument == "--channels") {
      if (!next(&value)) return kExitUsage;
      for (std::string list = value; !list.empty();) {
        const size_t comma = list.find(',');
        options->save.channels.push_back(list.substr(0, comma));
        list = comma == std::string::npos ? "" : list.substr(comma + 1);
      }
    } else if (argument == "--zss" || argument == "--skip-reduced") {
      (argument == "--zss" ? options->save.zss : options->save.skipReduced) = true;
    } else if (argument == "--sweep") {
      if (!next(&value) || !ParseNumber(value, &number) || number < 1 || number > 0x7FFFFFFF ||
          number != std::floor(number))
        return kExitUsage;
      options->saving.sweep = static_cast<long>(number);
    } else if (argument == "--area") {
      double t0 = 0, t1 = 0;
      if (!next(&value) || !ParseNumber(value, &t0) || !next(&value) || !ParseNumber(value, &t1)) return kExitUsage;
      options->saving.from = t0;
      options->saving.to = t1;
      area = true;
    } else if (argument == "--data-type") {
      if (!next(&value)) return kExitUsage;
      const std::string kind = value;
      if (kind == "sweeps")
        options->saving.dataType = 1;
      else if (kind == "continuous")
        options->saving.dataType = 2;
      else if (kind == "both")
        options->saving.dataType = 3;
      else
        return kExitUsage;
    } else if (argument == "--follow") {
      if (!next(&value)) return kExitUsage;
      options->follow = value;
    } else if (argument == "--layout" || argument == "--legacy") {
      (argument == "--layout" ? options->layout : options->legacy) = true;
    } else if (argument == "--single-file") {
      options->saving.singleFile = true;
    } else if (!argument.empty() && argument[0] == '-') {
      return kExitUsage;
    } else if (options->file.empty()) {
      options->file = argument;
    } else {
      options->channels.push_back(argument);
    }
  }
  if ((options->resample > 0) != !options->channels.empty() || (options->resample > 0 && options->data) ||
      (!options->save.target.empty() && (options->data || options->resample > 0)) ||
      (area && options->saving.sweep > 0))
    return kExitUsage;
  if (options->file.empty()) return kExitUsage;
  if (!options->follow.empty() && (options->data || options->resample > 0 || !options->saving.target.empty()))
    return kExitUsage;
  if (options->layout &&
      (options->data || options->resample > 0 || !options->saving.target.empty() || options->legacy))
    return kExitUsage;
  options->save.from = options->from;
  options->save.to = options->to;
  return 0;
}

std::u16string KeyName(HKEY key, DWORD index) {
  OLECHAR name[256];
  DWORD length = 256;
  if (RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) return u"";
  return std::u16string(name, length);
}

}  // namespace

std::vector<CLSID> FindLoaderClasses() {
  std::vector<CLSID> loaders;
  std::set<std::u16string> seen;
  auto add = [&](const std::u16string& text) {
    CLSID clsid;
    if (seen.insert(platform::ToUpper(text)).second && SUCCEEDED(CLSIDFromString(text.c_str(), &clsid)))
      loaders.push_back(clsid);
  };
  platform::OwnedKey classes;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID", 0, KEY_READ, classes.out()) == ERROR_SUCCESS) {
    for (DWORD i = 0;; ++i) {
      const std::u16string clsid = KeyName(classes.get(), i);
      if (clsid.empty()) break;
      platform::OwnedKey category;
      const std::u16string path = clsid + u"\\Implemented Categories\\" + kLoaderCategory;
      if (RegOpenKeyExW(classes.get(), path.c_str(), 0, KEY_READ, category.out()) == ERROR_SUCCESS) add(clsid);
    }
  }
  for (DWORD i = 0;; ++i) {
    const std::u16string name = KeyName(HKEY_CLASSES_ROOT, i);
    if (name.empty()) break;
    if (name.rfind(kLoaderProgIdPrefix, 0) != 0) continue;
    CLSID clsid;
    OLECHAR text[64];
    if (SUCCEEDED(CLSIDFromProgID(name.c_str(), &clsid)) && StringFromGUID2(clsid, text, 64) > 0) add(text);
  }
  return loaders;
}

namespace {

// Loads the file with the most confident loader. 0 and *recording, else the
// exit code (with a message; none for kExitNoLoader).
int LoadWithBestLoader(const std::string& file, ComPtr<IRecording>& recording) {
  const Bstr path(platform::ToUtf16(file).c_str());
  ComPtr<IRecordingLoader> best;
  LONG bestConfidence = 0;
  for (const CLSID& clsid : FindLoaderClasses()) {
    ComPtr<IRecordingLoader> loader;
    LONG confidence = 0;
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IRecordingLoader,
                                reinterpret_cast<void**>(&loader))) ||
        !loader || FAILED(loader->CanLoadRecording(path, &confidence)))
      continue;
    if (confidence > bestConfidence) {
      bestConfidence = confidence;
      best = loader;
    }
  }
  if (!best) return kExitNoLoader;
  const HRESULT hr = best->LoadRecording(path, &recording);
  if (FAILED(hr) || !recording) {
    const std::string reason = ErrorText();
    std::fprintf(stderr, "recinfo: loading %s failed: 0x%08X%s%s\n", file.c_str(), static_cast<unsigned>(hr),
                 reason.empty() ? "" : " ", reason.c_str());
    return kExitLoadFailed;
  }
  return kExitOk;
}

// The CSV lines of one segment from sample `first` on.
void PrintSegment(IDataSegment* segment, LONG first, LONG count, long reduce, double t0, double t1, FILE* out) {
  double start = 0, interval = 0;
  segment->get_StartTime(&start);
  segment->get_SampleInterval(&interval);
  for (LONG done = 0; done < count;) {
    const LONG results = static_cast<LONG>(std::min<long>((count - done + reduce - 1) / reduce, kSegmentChunk));
    Variant data;
    if (FAILED(segment->Waveform(DataSourceResultType_Double64, first + done, results, static_cast<LONG>(reduce),
                                 &data)) ||
        !(data.vt & VT_ARRAY) || !data.parray)
      return;
    SAFEARRAY* array = data.parray;
    const auto* values = static_cast<const double*>(array->pvData);
    const bool pairs = SafeArrayGetDim(array) == 2;
    // Pairs are the columns of a 2 x N array: N is the second dimension.
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(array, pairs ? 2 : 1, &lower);
    SafeArrayGetUBound(array, pairs ? 2 : 1, &upper);
    const ULONG produced = upper >= lower ? static_cast<ULONG>(upper - lower + 1) : 0;
    for (ULONG k = 0; k < produced; ++k) {
      const double time = start + (first - 1 + done + static_cast<double>(k) * reduce) * interval;
      if (time < t0 - interval * 1e-6 || time > t1 + interval * 1e-6) continue;
      if (pairs)
        std::fprintf(out, "%s,%s,%s\n", Number(time).c_str(), Number(values[2 * k]).c_str(),
                     Number(values[2 * k + 1]).c_str());
      else
        std::fprintf(out, "%s,%s\n", Number(time).c_str(), Number(values[k]).c_str());
    }
    if (produced == 0) return;
    done += static_cast<LONG>(produced * reduce);
  }
}

int PrintLayout(IRecording* recording, FILE* out) {
  Bstr layout;
  const HRESULT hr = recording->get_PreferredDisplayLayout(&layout);
  if (FAILED(hr) || layout.IsEmpty()) {
    std::fprintf(stderr, "recinfo: the recording has no display layout\n");
    return kExitNoData;
  }
  const std::string text = Text(layout);
  std::fputs(text.c_str(), out);
  if (text.back() != '\n') std::fputc('\n', out);
  return kExitOk;
}

int PrintData(IRecording* recording, const Options& options, FILE* out) {
  ComPtr<IDataChannel> channel = FindChannel(recording, options.channel);
  if (!channel) {
    std::fprintf(stderr, "recinfo: no channel %s\n", options.channel.c_str());
    return kExitNoData;
  }
  ComPtr<IDataSrc> source;
  ComPtr<IDataSweeps> sweeps;
  if (FAILED(channel->get_DataSource(DataSourceSelect_Mixed, &source)) || !source) {
    std::fprintf(stderr, "recinfo: channel %s has no data\n", options.channel.c_str());
    return kExitNoData;
  }
  double t0 = options.from, t1 = options.to;
  if (SUCCEEDED(source->get_Sweeps(&sweeps)) && sweeps) {
    double start = NAN, end = NAN;
    sweeps->GetStartAndEndTime(&start, &end);
    if (!std::isfinite(t0)) t0 = start;
    if (!std::isfinite(t1)) t1 = end;
  }
  Variant data;
  ComPtr<IDataSegments> segments;
  LONG count = 0;
  if (!std::isfinite(t0) || !std::isfinite(t1) || FAILED(source->Data(t0, t1, &data)) || data.vt != VT_DISPATCH ||
      !data.pdispVal ||
      FAILED(data.pdispVal->QueryInterface(IID_IDataSegments, reinterpret_cast<void**>(&segments))) || !segments ||
      FAILED(segments->get_Count(&count)) || count == 0) {
    std::fprintf(stderr, "recinfo: channel %s has no data from %s to %s s\n", options.channel.c_str(),
                 Number(t0).c_str(), Number(t1).c_str());
    return kExitNoData;
  }
  Bstr name, unit;
  channel->get_Name(&name);
  source->get_YUnit(&unit);
  const std::string label = Text(name) + (unit.IsEmpty() ? "" : " [" + Text(unit) + "]");
  if (options.reduce > 1)
    std::fprintf(out, "time,%s max,%s min\n", label.c_str(), label.c_str());
  else
    std::fprintf(out, "time,%s\n", label.c_str());
  for (LONG i = 1; i <= count; ++i) {
    ComPtr<IDataSegment> segment;
    LONG samples = 0;
    if (FAILED(segments->get_Item(i, &segment)) || !segment || FAILED(segment->get_NumberOfSamples(&samples))) continue;
    PrintSegment(segment, 1, samples, options.reduce, t0, t1, out);
  }
  return kExitOk;
}

}  // namespace

std::string Text(BSTR text) { return text ? platform::ToUtf8(std::u16string_view(text, SysStringLen(text))) : ""; }

std::string Number(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

std::string ErrorText() {
  ComPtr<IErrorInfo> info;
  Bstr description;
  if (GetErrorInfo(0, &info) != S_OK || !info || FAILED(info->GetDescription(&description))) return "";
  std::string text = Text(description);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

int Run(int argc, char** argv) {
  Options options;
  const int parsed = ParseArguments(argc, argv, &options);
  if (parsed == -1) return kExitOk;
  if (parsed != 0) {
    std::fputs(kUsage, stderr);
    return parsed;
  }
  if (options.follow.empty() &&
      GetFileAttributesW(platform::ToUtf16(options.file).c_str()) == INVALID_FILE_ATTRIBUTES) {
    std::fprintf(stderr, "recinfo: %s: file not found\n", options.file.c_str());
    return kExitNotFound;
  }
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    std::fprintf(stderr, "recinfo: COM could not start\n");
    return kExitLoadFailed;
  }
  int result;
  {
    ComPtr<IRecording> recording;
    if (!options.follow.empty())
      result = RunFollow(options.follow, options.file);
    else if (options.resample > 0)  // legacy recordings only
      result = RunResample(options.file, options.resample, options.from, options.to, options.channels);
    else if ((result = options.legacy ? kExitNoLoader : LoadWithBestLoader(options.file, recording)) == kExitNoLoader &&
             !options.save.target.empty())
      // A file no loader takes may be a legacy recording.
      result = RunLegacySave(options.file, options.save);
    else if (result == kExitNoLoader)
      result = RunLegacy(options.file, options.data, options.channel, options.from, options.to, options.reduce);
    else if (result == kExitOk) {
      if (!options.saving.target.empty())
        result = SaveRecordingTo(recording, options.saving);
      else if (options.data)
        result = PrintData(recording, options, stdout);
      else if (options.layout)
        result = PrintLayout(recording, stdout);
      else
        PrintTree(recording, stdout);
    }
  }
  CoUninitialize();
  return result;
}

}  // namespace recinfo

int main(int argc, char** argv) { return recinfo::Run(argc, argv); }
