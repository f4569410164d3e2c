// recinfo: the tree of a recording (title, start, values, groups,
// recorders with their channels, marks and triggers).
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/oleauto.h"
#include "platform/utf.h"
#include "recinfo.h"

namespace recinfo {

using ATL::Bstr;
using ATL::ComPtr;
using ATL::Variant;

namespace {

// Copies a collection into a vector, so that callers can use a range-for and know the size
// beforehand. A null collection or a failed count gives an empty vector, which is why callers pass
// what a getter left without checking it.
template <class Collection, class Item>
std::vector<ComPtr<Item>> Items(Collection* collection) {
  std::vector<ComPtr<Item>> items;
  LONG count = 0;
  if (collection == nullptr || FAILED(collection->get_Count(&count))) return items;
  // Collections count from 1. An item that can't be read is dropped, so an index in the vector can
  // be lower than the item's place in the collection.
  for (LONG i = 1; i <= count; ++i) {
    ComPtr<Item> item;
    if (SUCCEEDED(collection->get_Item(Variant(i), &item)) && item) items.push_back(item);
  }
  return items;
}

// Lets OLE Automation turn the value into a string, whatever its type. A content with no text
// form, such as an array, gives "(no value)".
std::string ValueText(const VARIANT& value) {
  Variant text;
  if (SUCCEEDED(VariantChangeType(&text, &value, 0, VT_BSTR))) return Text(text.bstrVal);
  return "(no value)";
}

// "2023-04-10 01:00:00.500 UTC" from year, day of the year and seconds.
std::string UtcText(LONG year, LONG day, double seconds) {
  // A NaN can't be split into days and a time, so the parts that are known are printed as they
  // are.
  if (std::isnan(seconds)) return std::to_string(year) + ", day " + std::to_string(day) + ", time unset";
  // Days from 1970-01-01 to the year's first day, then the date of the day.
  auto daysFromCivil = [](int64_t y, unsigned m, unsigned d) {
    // Years are counted from March here, which puts the leap day at the end of a year. January and
    // February therefore belong to the year before.
    y -= m <= 2;
    // An era is 400 years, or 146097 days, after which the calendar repeats. The shift by 399
    // makes the division round down for negative years.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The day within the year that starts on 1 March: 1 January gives (153 * 10 + 2) / 5 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the number of days from 1 March of year 0 to 1970-01-01.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
  };
  // Day 1 is 1 January, hence the - 1. Year 2023 and day 100 give 19358 + 99 = 19457. Seconds
  // beyond a day carry over: 90000 s adds one day and leaves 3600 s. Negative seconds go back a
  // day, because floor rounds down.
  const int64_t days = daysFromCivil(year, 1, 1) + day - 1 + static_cast<int64_t>(std::floor(seconds / 86400));
  const double inDay = seconds - 86400 * std::floor(seconds / 86400);
  // The way back from days to a date, again in eras that start on 1 March. Day 19457 gives z =
  // 738925, era 5 and doe 8440.
  const int64_t z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365, so that the last day of a leap year isn't
  // counted into the next one. For doe 8440 it is (8440 - 5) / 365 = 23.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  // mp is the month counted from March as 0. In the example doy is 8440 - 8400 = 40 and mp is 202
  // / 153 = 1.
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  // Goes on to d = 40 - 31 + 1 = 10 and m = 4, so day 100 of 2023 is 10 April.
  const unsigned d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they get the next calendar year's number.
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  // Rounds once to whole milliseconds and splits that integer below, so the fields agree with each
  // other: 3600.5 s becomes 3600500 ms, printed as 01:00:00.500.
  const int64_t ms = static_cast<int64_t>(std::llround(inDay * 1000));
  char text[80];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02u %02lld:%02lld:%02lld.%03lld UTC", static_cast<long long>(y), m, d,
                static_cast<long long>(ms / 3600000), static_cast<long long>(ms / 60000 % 60),
                static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms % 1000));
  return text;
}

// The word PrintMarks shows for a type. A type without a case is still listed, as "mark".
const char* MarkKind(TimeMarkType type) {
  switch (type) {
    case TimeMarkType_Trigger: return "trigger";
    case TimeMarkType_TriggerAnnotation: return "trigger (no data)";
    case TimeMarkType_BookMark: return "bookmark";
    case TimeMarkType_Marker: return "marker";
    case TimeMarkType_VoiceMark: return "voice";
    case TimeMarkType_EventMark: return "event";
    case TimeMarkType_VideoMark: return "video";
    default: return "mark";
  }
}

// The text a mark carries: an event's information, a bookmark's text, a
// trigger's names.
std::string MarkText(ITimeMark* mark) {
  Bstr text;
  ComPtr<IEventMark> event;
  ComPtr<IBookMark> book;
  ComPtr<ITrigger> trigger;
  // The interfaces a mark answers to decide its text, not its type, and the first that succeeds
  // wins: event, bookmark, trigger. A mark with none of them gets an empty text.
  if (SUCCEEDED(mark->QueryInterface(IID_IEventMark, reinterpret_cast<void**>(&event))) && event) {
    EventMarkType type{};
    event->get_EventType(&type);
    event->get_EventInfo(&text);
    return "type " + std::to_string(type) + (text.IsEmpty() ? "" : ": " + Text(text));
  }
  if (SUCCEEDED(mark->QueryInterface(IID_IBookMark, reinterpret_cast<void**>(&book))) && book) {
    book->get_Text(&text);
    return Text(text);
  }
  if (SUCCEEDED(mark->QueryInterface(IID_ITrigger, reinterpret_cast<void**>(&trigger))) && trigger) {
    TriggerSourceInfo source{};
    trigger->get_TriggerSource(&source);
    trigger->get_Name(&text);
    // Shows just the low 16 bits of the source: 0x10002 would print as 2.
    return "source " + std::to_string(static_cast<LONG>(source) & 0xFFFF) + (text.IsEmpty() ? "" : ": " + Text(text));
  }
  return "";
}

// Prints one line per mark. skipTriggers is set for the recording's own list, whose triggers
// already stand under their recorders. Null marks print nothing, so callers may pass the result of
// a failed query.
void PrintMarks(ITimeMarks* marks, const char* indent, bool skipTriggers, FILE* out) {
  LONG count = 0;
  if (marks == nullptr || FAILED(marks->get_Count(&count))) return;
  for (LONG i = 1; i <= count; ++i) {
    ComPtr<ITimeMark> mark;
    if (FAILED(marks->get_Item(i, &mark)) || !mark) continue;
    double time = 0;
    TimeMarkType type{};
    mark->Info(&time, &type);
    if (skipTriggers && (type == TimeMarkType_Trigger || type == TimeMarkType_TriggerAnnotation)) continue;
    std::fprintf(out, "%s%s s  %s  %s\n", indent, Number(time).c_str(), MarkKind(type), MarkText(mark).c_str());
  }
}

// "1000 Hz, 0 .. 2.499 s, 2 fragments" of a channel's source of a type
// (times as the source gives them).
std::string SourceSummary(IDataChannel* channel, DataSourceSelect type) {
  // An empty result means that the channel has no such source or that it has no sweeps;
  // PrintChannel then leaves the line out. A source with sweeps but no readable segments still
  // gets a line, ending in "no samples".
  ComPtr<IDataSrc> source;
  ComPtr<IDataSweeps> sweeps;
  if (FAILED(channel->get_DataSource(type, &source)) || !source || FAILED(source->get_Sweeps(&sweeps)) || !sweeps)
    return "";
  LONG count = 0;
  sweeps->get_Count(&count);
  if (count == 0) return "";
  Variant data;
  ComPtr<IDataSegments> segments;
  LONG pieces = 0;
  // The range of -1e300 to 1e300 takes in any real recording time, so the call asks for the whole
  // source. The segments come back as an IDispatch in the variant.
  if (FAILED(source->Data(-1e300, 1e300, &data)) || data.vt != VT_DISPATCH || !data.pdispVal ||
      FAILED(data.pdispVal->QueryInterface(IID_IDataSegments, reinterpret_cast<void**>(&segments))) || !segments ||
      FAILED(segments->get_Count(&pieces)) || pieces == 0)
    return std::to_string(count) + (type == DataSourceSelect_Sweeps ? " sweep(s)" : " fragment(s)") + ", no samples";
  ComPtr<IDataSegment> first, last;
  // NAN marks a time that was not read; an interval of 0 marks an unknown rate, which is left out
  // of the text.
  double interval = 0, start = NAN, end = NAN;
  segments->get_Item(1, &first);
  // Collections count from 1, so pieces is also the index of the last segment. The span runs from
  // the first segment's start to the last one's end, gaps included.
  segments->get_Item(pieces, &last);
  if (first) first->get_SampleInterval(&interval);
  if (first) first->get_StartTime(&start);
  if (last) last->get_EndTime(&end);
  // The rate comes from the first segment alone: an interval of 0.001 s gives "1000 Hz, ".
  std::string rate = interval > 0 ? Number(1.0 / interval) + " Hz, " : "";
  // The number shown is that of the sweeps, not of the segments the data came in.
  return rate + Number(start) + " .. " + Number(end) + " s, " + std::to_string(count) +
         (type == DataSourceSelect_Sweeps ? " sweep" : " fragment") + (count == 1 ? "" : "s");
}

void PrintChannel(IDataChannel* channel, FILE* out) {
  Bstr name, unit;
  channel->get_Name(&name);
  ComPtr<IDataSrc> mixed;
  // The unit is read from the channel's mixed source. Without that source the unit stays empty and
  // the brackets are left out.
  if (SUCCEEDED(channel->get_DataSource(DataSourceSelect_Mixed, &mixed)) && mixed) mixed->get_YUnit(&unit);
  DataChannelType type{};
  channel->get_ChannelType(&type);
  std::string line = "      " + Text(name);
  if (!unit.IsEmpty()) line += " [" + Text(unit) + "]";
  if (type == DataChannelType_Event) line += " (event)";
  std::fprintf(out, "%s\n", line.c_str());
  bool any = false;
  // Both sources are tried, as a channel can have either or both. The "no data source" line
  // appears when neither gives a summary.
  for (DataSourceSelect kind : {DataSourceSelect_Continuous, DataSourceSelect_Sweeps}) {
    const std::string summary = SourceSummary(channel, kind);
    if (summary.empty()) continue;
    any = true;
    std::fprintf(out, "        %s: %s\n", kind == DataSourceSelect_Continuous ? "continuous" : "sweeps",
                 summary.c_str());
  }
  if (!any) std::fprintf(out, "        no data source\n");
}

// Prints the recorder's heading, its channels through PrintChannel and its triggers through
// PrintMarks. A part that can't be read doesn't keep the next from being printed.
void PrintRecorder(LONG number, IDataRecorder* recorder, FILE* out) {
  Bstr name, physical, units;
  recorder->get_Name(&name);
  recorder->get_PhysicalName(&physical);
  recorder->get_XUnits(&units);
  ComPtr<IDataGroup> group;
  Bstr groupName;
  if (SUCCEEDED(recorder->get_Group(&group)) && group) group->get_Name(&groupName);
  std::fprintf(out, "  %d. %s (physical %s), group %s, x unit %s\n", number, Text(name).c_str(),
               Text(physical).c_str(), groupName.IsEmpty() ? "(none)" : Text(groupName).c_str(), Text(units).c_str());
  ComPtr<IDataChannels> channels;
  const HRESULT hr = recorder->get_Channels(&channels);
  // The failure goes into the tree itself, so that a reader can tell unreadable channels from a
  // recorder that has none.
  if (FAILED(hr)) {
    std::fprintf(out, "    channels: cannot be read (0x%08X %s)\n", static_cast<unsigned>(hr), ErrorText().c_str());
  } else {
    const auto items = Items<IDataChannels, IDataChannel>(channels);
    std::fprintf(out, "    channels (%zu):\n", items.size());
    for (const auto& channel : items) PrintChannel(channel, out);
  }
  ComPtr<ITriggers> triggers;
  LONG count = 0;
  // The heading is printed for a non-zero count, so a recorder without triggers gets no empty
  // section.
  if (SUCCEEDED(recorder->get_Triggers(&triggers)) && triggers && SUCCEEDED(triggers->get_Count(&count)) && count) {
    std::fprintf(out, "    triggers (%d):\n", count);
    ComPtr<ITimeMarks> marks;
    // The trigger collection is asked for its ITimeMarks view, so that PrintMarks can serve
    // triggers and the recording's marks alike.
    triggers->QueryInterface(IID_ITimeMarks, reinterpret_cast<void**>(&marks));
    PrintMarks(marks, "      ", false, out);
  }
}

}  // namespace

// Prints from the general to the particular: heading, values, groups, recorders, marks. Getters
// that fail mostly leave an empty text or list, and the printing goes on.
void PrintTree(IRecording* recording, FILE* out) {
  Bstr title, file, comment;
  recording->get_Title(&title);
  recording->get_Filename(&file);
  LONG year = 0, day = 0;
  // Starts as NAN so that UtcText says "time unset" if no start time is filled in.
  double seconds = NAN;
  recording->GetUTCTime(&year, &day, &seconds);
  std::fprintf(out, "Recording: %s\nFile: %s\nStart: %s\n", Text(title).c_str(), Text(file).c_str(),
               UtcText(year, day, seconds).c_str());
  ComPtr<IDataRecorders> recorders;
  recording->get_Recorders(&recorders);
  recording->get_Comment(&comment);
  if (!comment.IsEmpty()) std::fprintf(out, "Comment: %s\n", Text(comment).c_str());

  ComPtr<IDataValues> values;
  recording->get_DataValues(&values);
  const auto valueItems = Items<IDataValues, IDataValue>(values);
  std::fprintf(out, "Values (%zu):\n", valueItems.size());
  for (const auto& value : valueItems) {
    Bstr name, units;
    Variant content, group;
    value->get_Name(&name);
    value->get_Units(&units);
    value->get_Value(&content);
    ComPtr<IDataSrc> source;
    ComPtr<IProperties> properties;
    ComPtr<IProperty> property;
    // A value's group isn't on IDataValue: it is the "Group" property of the value's data source.
    // Each step can fail, and then the line goes without a group.
    if (SUCCEEDED(value->QueryInterface(IID_IDataSrc, reinterpret_cast<void**>(&source))) && source &&
        SUCCEEDED(source->get_Properties(&properties)) && properties &&
        SUCCEEDED(properties->get_Item(Variant(u"Group"), &property)) && property)
      property->get_Value(&group);
    std::string line = "  " + Text(name) + " = " + ValueText(content);
    if (!units.IsEmpty()) line += " " + Text(units);
    // Checks the type before bstrVal is read, since that member of the variant holds a string only
    // for VT_BSTR.
    if (group.vt == VT_BSTR && SysStringLen(group.bstrVal)) line += "  (group " + Text(group.bstrVal) + ")";
    std::fprintf(out, "%s\n", line.c_str());
  }

  ComPtr<IDataGroups> groups;
  recording->get_Groups(&groups);
  std::string groupList;
  for (const auto& group : Items<IDataGroups, IDataGroup>(groups)) {
    Bstr name;
    group->get_Name(&name);
    groupList += (groupList.empty() ? "" : ", ") + Text(name);
  }
  std::fprintf(out, "Groups: %s\n", groupList.empty() ? "(none)" : groupList.c_str());

  const auto recorderItems = Items<IDataRecorders, IDataRecorder>(recorders);
  std::fprintf(out, "Recorders (%zu):\n", recorderItems.size());
  // The number printed is the place among the recorders that could be read, starting at 1.
  for (size_t i = 0; i < recorderItems.size(); ++i) PrintRecorder(static_cast<LONG>(i + 1), recorderItems[i], out);

  // The recording's marks (triggers are listed with their recorders), as
  // any recorder's time-marks source gives them.
  for (const auto& recorder : recorderItems) {
    ComPtr<IDataSrc> source;
    Variant data;
    ComPtr<ITimeMarks> marks;
    // A recorder without a usable time-marks source is passed over and the next is asked.
    if (FAILED(recorder->get_DataSource(DataSourceSelect_Timemarks, &source)) || !source ||
        FAILED(source->Data(-1e300, 1e300, &data)) || data.vt != VT_DISPATCH || !data.pdispVal ||
        FAILED(data.pdispVal->QueryInterface(IID_ITimeMarks, reinterpret_cast<void**>(&marks))) || !marks)
      continue;
    std::fprintf(out, "Marks:\n");
    PrintMarks(marks, "  ", true, out);
    // The marks belong to the recording, so one recorder's list is enough; going on would print
    // them again for the next.
    break;
  }
}

// Takes "name" or "recorder/name" and returns the first match in the order of the recorders and
// their channels, or null.
ComPtr<IDataChannel> FindChannel(IRecording* recording, const std::string& name) {
  ComPtr<IDataRecorders> recorders;
  recording->get_Recorders(&recorders);
  // The first slash splits the name: "A/B/C" means channel "B/C" of recorder "A". A channel with a
  // slash in its own name is therefore found only with its recorder in front.
  const size_t slash = name.find('/');
  for (const auto& recorder : Items<IDataRecorders, IDataRecorder>(recorders)) {
    Bstr recorderName;
    recorder->get_Name(&recorderName);
    // Without a slash no recorder is ruled out. With one, recorders that share the name are
    // searched in turn.
    if (slash != std::string::npos && Text(recorderName) != name.substr(0, slash)) continue;
    const std::string wanted = slash == std::string::npos ? name : name.substr(slash + 1);
    ComPtr<IDataChannels> channels;
    recorder->get_Channels(&channels);
    for (const auto& channel : Items<IDataChannels, IDataChannel>(channels)) {
      Bstr channelName;
      channel->get_Name(&channelName);
      // The names must match exactly, upper and lower case included.
      if (Text(channelName) == wanted) return channel;
    }
  }
  return nullptr;
}

}  // namespace recinfo
