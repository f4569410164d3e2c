/*
 * Turns the text of a script into checked commands and carries them out against a recording.
 * ParseScript splits lines into words, checks the command word and argument count against
 * kGrammar, and files the command under set-up or under the thread block that is open; RunCommand
 * relies on those counts when it indexes words directly. RunCommand dispatches on the first word,
 * finds the mainframe, recorder or newest item it names, and calls the recording's methods. The
 * helpers report bad input by throwing, inside the ComGuard around the whole dispatch. Threads
 * meet through ScriptSignals, whose Stop ends waits and sleeps for good.
 */
#include "writer_script.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>

#include "platform/utf.h"

namespace sorv::writer {
namespace {

// A command's name, its count of fixed arguments (options key=value may
// follow), and where it may stand.
struct Grammar {
  const char16_t* name;
  size_t minArgs;
  size_t maxArgs;  // fixed arguments and options together
  // setup and timeline may both be true: reduce, for example, may stand before the first thread or
  // inside one.
  bool setup;
  bool timeline;
};

// The counts leave out the command word. So "recorder" with 2 to 7 takes a mainframe, a name and
// up to five options (serial, group, mode, duration, pretrigger). "thread" has no row because
// ParseScript handles it before the lookup.
constexpr Grammar kGrammar[] = {
    {u"mainframe", 1, 1, true, false},
    {u"recorder", 2, 7, true, false},
    {u"channel", 2, 5, true, false},
    {u"reduce", 2, 4, true, true},
    {u"fault", 2, 3, true, true},
    {u"utc", 3, 3, true, true},
    {u"mfutc", 4, 4, true, true},
    {u"tdc", 2, 2, false, true},
    {u"segment", 3, 3, false, true},
    {u"sweep", 4, 6, false, true},
    {u"retime", 2, 3, false, true},
    {u"block", 2, 3, false, true},
    {u"endsweep", 1, 1, false, true},
    {u"vnorm", 5, 6, false, true},
    {u"linearization", 4, 4, false, true},
    {u"trigger", 2, 4, false, true},
    {u"event", 3, 5, false, true},
    {u"processed", 2, 2, false, true},
    {u"discard", 3, 4, false, true},
    {u"describe", 3, 3, true, true},
    {u"finish", 1, 1, false, true},
    {u"end", 0, 0, false, true},
    {u"sleep", 1, 1, false, true},
    {u"signal", 1, 1, false, true},
    {u"wait", 1, 1, false, true},
};

std::string Narrow(std::u16string_view text) { return platform::ToUtf8(std::u16string(text)); }

// The whole word must be consumed: "1.5" reads, "1.5s" stops strtod at the "s" and gives false. An
// empty word is refused first, since strtod would report 0 with end at the start, which equals the
// end of an empty text.
bool ToNumber(std::u16string_view word, double* value) {
  const std::string text = Narrow(word);
  if (text.empty()) return false;
  char* end = nullptr;
  *value = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size();
}

// Base 0 lets the prefix choose the base: "16", "0x10" and "020" all give 16.
bool ToInteger(std::u16string_view word, int64_t* value) {
  const std::string text = Narrow(word);
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoll signals overflow only through errno and does not reset it on success, so it has to be
  // cleared before the call.
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || end != text.c_str() + text.size()) return false;
  *value = v;
  return true;
}

// Splits a line into words: spaces separate, "..." keeps spaces (no escapes).
bool SplitLine(std::u16string_view line, std::vector<std::u16string>* words) {
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == u' ' || line[i] == u'\t' || line[i] == u'\r')) ++i;
    // A # starts a comment only where a word could start; inside a word, as in "a#b", it is kept.
    if (i >= line.size() || line[i] == u'#') break;
    std::u16string word;
    if (line[i] == u'"') {
      // Quotes count only at the start of a word, so an option with spaces is quoted as a whole:
      // "unit=m s" in quotes is one word, while quotes after the = sign would be split at the
      // space. An empty pair of quotes still adds an empty word.
      const size_t close = line.find(u'"', i + 1);
      if (close == std::u16string_view::npos) return false;
      word = line.substr(i + 1, close - i - 1);
      i = close + 1;
    } else {
      while (i < line.size() && line[i] != u' ' && line[i] != u'\t' && line[i] != u'\r') word += line[i++];
    }
    words->push_back(std::move(word));
  }
  return true;
}

// The option key=value of a command, or fallback.
std::u16string Option(const Command& c, std::u16string_view key, std::u16string_view fallback = u"") {
  // Word 0 is the command itself and is skipped. The first match wins, and an option written as
  // "key=" gives an empty text, which the numeric variants below treat like a missing option.
  for (size_t i = 1; i < c.words.size(); ++i) {
    const std::u16string& w = c.words[i];
    // The size test comes first so that w[key.size()] exists; the test for = keeps a key from
    // matching a longer one that begins with it.
    if (w.size() > key.size() && w.compare(0, key.size(), key) == 0 && w[key.size()] == u'=')
      return w.substr(key.size() + 1);
  }
  return std::u16string(fallback);
}

bool HasWord(const Command& c, std::u16string_view word) {
  for (size_t i = 1; i < c.words.size(); ++i)
    if (c.words[i] == word) return true;
  return false;
}

// Argument i (1-based) as a number; throws E_INVALIDARG when it does not read.
double Number(const Command& c, size_t i) {
  double value = 0;
  if (i >= c.words.size() || !ToNumber(c.words[i], &value)) AtlThrow(E_INVALIDARG);
  return value;
}
int64_t Integer(const Command& c, size_t i) {
  int64_t value = 0;
  if (i >= c.words.size() || !ToInteger(c.words[i], &value)) AtlThrow(E_INVALIDARG);
  return value;
}
int64_t IntegerOption(const Command& c, std::u16string_view key, int64_t fallback) {
  // An empty text leaves value at the fallback; a text that is present but does not read is an
  // error, not a reason to fall back.
  const std::u16string text = Option(c, key);
  int64_t value = fallback;
  if (!text.empty() && !ToInteger(text, &value)) AtlThrow(E_INVALIDARG);
  return value;
}
double NumberOption(const Command& c, std::u16string_view key, double fallback) {
  const std::u16string text = Option(c, key);
  double value = fallback;
  if (!text.empty() && !ToNumber(text, &value)) AtlThrow(E_INVALIDARG);
  return value;
}

ComPtr<CComObject<CRWMainframe>> Mainframe(CComObject<CRWRecording>* recording, const Command& c, size_t i,
                                           std::u16string* message) {
  // The message is set before the throw, because the exception carries only the HRESULT and the
  // caller sees the name through *message.
  auto m = recording->FindMainframe(c.words.at(i));
  if (!m) {
    *message = u"no mainframe " + c.words[i];
    AtlThrow(E_INVALIDARG);
  }
  return m;
}

// The script names a recorder without its mainframe, so the mainframes are searched in order and
// the first recorder of that name is taken. The lock keeps the list still during the search.
ComPtr<CComObject<CRWRecorder>> Recorder(CComObject<CRWRecording>* recording, const Command& c, size_t i,
                                         std::u16string* message) {
  std::lock_guard<std::recursive_mutex> guard(recording->state->lock);
  for (auto& m : recording->mainframes) {
    auto r = m->FindRecorder(c.words.at(i));
    if (r) return r;
  }
  *message = u"no recorder " + c.words[i];
  AtlThrow(E_INVALIDARG);
}

// A missing item gives E_UNEXPECTED, not E_INVALIDARG: the command is well formed but comes before
// the first sweep or segment of this recorder.
ComPtr<CComObject<CRWItem>> Newest(CComObject<CRWRecorder>* recorder, bool sweep, std::u16string* message) {
  auto item = recorder->Newest(sweep);
  if (!item) {
    *message = sweep ? u"no sweep yet" : u"no segment yet";
    AtlThrow(E_UNEXPECTED);
  }
  return item;
}

// The sample format used when a channel line has no format option. Type 6 gets 0, and AddItem
// gives such channels no samples; types without a case, 0 among them, get 16-bit integers.
LONG ChannelFormat(LONG type) {
  switch (type) {
    case 1:
      return kFormatInt16;
    case 2:
      return kFormatInt32;
    case 3:
    case 4:
      return kFormatTimer;
    case 5:
      return kFormatTimestamped;
    case 6:
      return 0;
    default:
      return kFormatInt16;
  }
}

// Changes the fault settings under the lock, which WriterState's lookups also take, so a fault can
// be switched while other threads call the writer.
HRESULT Fault(const Command& c, WriterState& state) {
  std::lock_guard<std::recursive_mutex> guard(state.lock);
  const std::u16string& kind = c.words.at(1);
  // Only the exact word "on" sets a flag; another word clears it.
  auto flag = [&](bool* value) {
    if (c.words.size() < 3) AtlThrow(E_INVALIDARG);
    *value = c.words[2] == u"on";
  };
  if (kind == u"fail") {
    if (c.words.size() < 3) AtlThrow(E_INVALIDARG);
    // The code may be written unsigned or signed: 0x80004005 and -2147467259 both become the same
    // HRESULT through the cast to 32 bits. Without a code the method answers E_FAIL.
    const int64_t hr = c.words.size() > 3 ? Integer(c, 3) : static_cast<int64_t>(static_cast<uint32_t>(E_FAIL));
    state.faults.failing[c.words[2]] = static_cast<HRESULT>(static_cast<uint32_t>(hr));
  } else if (kind == u"clear") {
    state.faults = Faults{};
  } else if (kind == u"null") {
    if (c.words.size() < 4) AtlThrow(E_INVALIDARG);
    // The key must have the form NullObject builds, method, one space, number, as in "GetSweep 1".
    state.faults.nullObjects[c.words[2] + u" " + c.words[3]] = true;
  } else if (kind == u"wrongtypes") {
    flag(&state.faults.wrongTypes);
  } else if (kind == u"short") {
    flag(&state.faults.shortData);
  } else if (kind == u"emptyinfo") {
    flag(&state.faults.emptyInfo);
  } else if (kind == u"badinfo") {
    flag(&state.faults.badInfo);
  } else {
    AtlThrow(E_INVALIDARG);
  }
  return S_OK;
}

}  // namespace

HRESULT ParseScript(std::u16string_view text, Script* script, int* line, std::u16string* message) {
  *script = Script{};
  *line = 0;
  std::set<std::u16string> signals, waits;
  std::map<std::u16string, int> waitLines;
  int number = 0;
  size_t at = 0;
  // The test is <= so that an empty text still counts as one line; after the last line, at is
  // text.size() + 1 and the loop ends.
  while (at <= text.size()) {
    size_t end = text.find(u'\n', at);
    if (end == std::u16string_view::npos) end = text.size();
    ++number;
    if (static_cast<size_t>(number) > kMaxScriptLines) {
      *line = number;
      *message = u"too many lines";
      return E_INVALIDARG;
    }
    Command command;
    command.line = number;
    // Errors reported through here also empty *script, so the caller is not left with the commands
    // read before the bad line.
    auto fail = [&](std::u16string why) {
      *line = number;
      *message = std::move(why);
      *script = Script{};
      return E_INVALIDARG;
    };
    if (!SplitLine(text.substr(at, end - at), &command.words)) return fail(u"unclosed quote");
    // Moved on before the test for a blank line, since the continue below would otherwise read the
    // same line again.
    at = end + 1;
    if (command.words.empty()) continue;
    const std::u16string& name = command.words[0];
    if (name == u"thread") {
      if (command.words.size() != 2) return fail(u"thread takes a name");
      if (script->threads.size() >= kMaxThreads) return fail(u"too many threads");
      script->threads.push_back({command.words[1], {}});
      continue;
    }
    const Grammar* grammar = nullptr;
    for (const Grammar& g : kGrammar)
      if (name == g.name) grammar = &g;
    if (grammar == nullptr) return fail(u"unknown command " + name);
    const size_t args = command.words.size() - 1;
    if (args < grammar->minArgs || args > grammar->maxArgs) return fail(u"wrong number of arguments to " + name);
    // Once a thread line has been read there is no way back to set-up: later commands go to the
    // newest thread.
    const bool inThread = !script->threads.empty();
    if (inThread ? !grammar->timeline : !grammar->setup)
      return fail(name + (inThread ? u" belongs before the first thread" : u" belongs in a thread"));
    // Numbers that must read, and limits.
    if (name == u"block") {
      // words[2] exists because the argument count was checked above. The bound applies to one
      // block line, not to the sum of several.
      int64_t count = 0;
      if (!ToInteger(command.words[2], &count) || count < 0 || count > kMaxBlockSamples)
        return fail(u"block count out of range");
    } else if (name == u"sleep") {
      int64_t ms = 0;
      if (!ToInteger(command.words[1], &ms) || ms < 0 || ms > kMaxSleepMilliseconds)
        return fail(u"sleep out of range");
    } else if (name == u"signal") {
      signals.insert(command.words[1]);
    } else if (name == u"wait") {
      waits.insert(command.words[1]);
      // emplace keeps the first line that waits for a name, which is the one reported.
      waitLines.emplace(command.words[1], number);
    }
    (inThread ? script->threads.back().commands : script->setup).push_back(std::move(command));
    if (at > text.size()) break;
  }
  // Checked after the whole text, because the signal may stand further down or in another thread.
  // Only its presence is checked, not whether it can be reached before the wait.
  for (const std::u16string& w : waits) {
    if (signals.count(w) == 0) {
      *line = waitLines[w];
      *message = u"wait for " + w + u" without a signal";
      *script = Script{};
      return E_INVALIDARG;
    }
  }
  return S_OK;
}

void ScriptSignals::Signal(const std::u16string& name) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Names stay in the set, so a signal given before the wait is not lost, and one signal
    // releases all threads that wait for it.
    signalled_.insert(name);
  }
  changed_.notify_all();
}

bool ScriptSignals::Wait(const std::u16string& name) {
  std::unique_lock<std::mutex> guard(mutex_);
  // The predicate is tested before sleeping and after each wake-up, since one condition variable
  // serves all names.
  changed_.wait(guard, [&] { return stopped_ || signalled_.count(name) != 0; });
  return !stopped_;
}

bool ScriptSignals::Sleep(int64_t milliseconds) {
  std::unique_lock<std::mutex> guard(mutex_);
  // wait_for returns the predicate's value, so the result is true when the time ran out without a
  // stop. A Signal wakes the thread too, but it goes on waiting for the rest of the time.
  return !changed_.wait_for(guard, std::chrono::milliseconds(milliseconds), [&] { return stopped_; });
}

void ScriptSignals::Stop() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // stopped_ is not set back, so later calls to Wait and Sleep return false at once.
    stopped_ = true;
  }
  changed_.notify_all();
}

HRESULT RunCommand(const Command& c, CComObject<CRWRecording>* recording, ScriptSignals& signals,
                   std::u16string* message) {
  return ComGuard([&]() -> HRESULT {
    const std::u16string& name = c.words.at(0);
    const bool sweep = HasWord(c, u"sweep");
    if (name == u"mainframe") {
      // Naming a mainframe again is accepted and leaves the existing one as it is.
      if (recording->FindMainframe(c.words[1])) return S_OK;
      recording->AddMainframe(c.words[1]);
    } else if (name == u"recorder") {
      auto m = Mainframe(recording, c, 1, message);
      // The serial number defaults to the recorder's name and the group to the mainframe's name.
      auto r = m->AddRecorder(c.words[2], Option(c, u"serial", c.words[2]), Option(c, u"group", m->name));
      std::lock_guard<std::recursive_mutex> guard(recording->state->lock);
      r->storageMode = static_cast<LONG>(IntegerOption(c, u"mode", 0));
      r->sweepDuration = NumberOption(c, u"duration", 0);
      r->preTrigger = NumberOption(c, u"pretrigger", 0);
    } else if (name == u"channel") {
      auto r = Recorder(recording, c, 1, message);
      const LONG type = static_cast<LONG>(IntegerOption(c, u"type", 0));
      const LONG format = static_cast<LONG>(IntegerOption(c, u"format", ChannelFormat(type)));
      r->AddChannel(c.words[2], type, format, Option(c, u"unit"));
    } else if (name == u"reduce") {
      auto r = Recorder(recording, c, 1, message);
      std::lock_guard<std::recursive_mutex> guard(recording->state->lock);
      for (size_t i = 2; i < c.words.size(); ++i) {
        const std::u16string& w = c.words[i];
        // A word is factor or factor:alignment: "10:2" gives 10 and 2, while "10" gives 10 and 0,
        // as substr(0, npos) takes the whole word.
        const size_t colon = w.find(u':');
        int64_t factor = 0, alignment = 0;
        if (!ToInteger(w.substr(0, colon), &factor) ||
            (colon != std::u16string::npos && !ToInteger(w.substr(colon + 1), &alignment)))
          AtlThrow(E_INVALIDARG);
        r->reductions.push_back({static_cast<LONG>(factor), static_cast<LONG>(alignment)});
      }
    } else if (name == u"fault") {
      return Fault(c, *recording->state);
    } else if (name == u"utc") {
      return recording->UtcStart(static_cast<LONG>(Integer(c, 1)), static_cast<LONG>(Integer(c, 2)), Number(c, 3));
    } else if (name == u"mfutc") {
      return Mainframe(recording, c, 1, message)
          ->UtcStart(static_cast<LONG>(Integer(c, 2)), static_cast<LONG>(Integer(c, 3)), Number(c, 4));
    } else if (name == u"tdc") {
      return Mainframe(recording, c, 1, message)->TopDeadCenter(Number(c, 2));
    } else if (name == u"segment" || name == u"sweep") {
      auto r = Recorder(recording, c, 1, message);
      const bool isSweep = name == u"sweep";
      const double trigger = isSweep ? Number(c, 4) : 0.0;
      // Items are discardable unless keep is given a value other than 0, hence the == 0.
      r->AddItem(isSweep, Number(c, 2), Number(c, 3), trigger, static_cast<LONG>(IntegerOption(c, u"source", isSweep ? 1 : 0)),
                 static_cast<LONG>(IntegerOption(c, u"channel", 0)), 0, IntegerOption(c, u"keep", 0) == 0);
    } else if (name == u"retime") {
      auto item = Newest(Recorder(recording, c, 1, message), sweep, message);
      {
        // The lock covers just the change and is left before Changed is called.
        std::lock_guard<std::recursive_mutex> guard(recording->state->lock);
        item->interval = Number(c, 2);
      }
      return item->Changed();
    } else if (name == u"block") {
      return Newest(Recorder(recording, c, 1, message), sweep, message)->AppendPattern(Integer(c, 2));
    } else if (name == u"endsweep") {
      return Newest(Recorder(recording, c, 1, message), true, message)->Finish();
    } else if (name == u"vnorm") {
      return Recorder(recording, c, 1, message)
          ->AddVNorm(static_cast<LONG>(Integer(c, 2)), Number(c, 3), Number(c, 4), Number(c, 5),
                     static_cast<ULONG>(IntegerOption(c, u"lin", 0)));
    } else if (name == u"linearization") {
      std::vector<double> values;
      const std::u16string& list = c.words[4];
      size_t from = 0;
      // The <= makes a trailing comma an error: for "1," the second pass starts at 2, the list's
      // size, and finds an empty piece. For "1,2" from goes 0, 2, 4 and the loop ends with two
      // values.
      while (from <= list.size()) {
        size_t comma = list.find(u',', from);
        if (comma == std::u16string::npos) comma = list.size();
        double v = 0;
        if (!ToNumber(list.substr(from, comma - from), &v)) AtlThrow(E_INVALIDARG);
        values.push_back(v);
        from = comma + 1;
      }
      return Recorder(recording, c, 1, message)
          ->AddLinearization(static_cast<ULONG>(Integer(c, 2)), static_cast<LONG>(Integer(c, 3)), std::move(values));
    } else if (name == u"trigger") {
      return Mainframe(recording, c, 1, message)
          ->AddTrigger(Number(c, 2), Number(c, 2), static_cast<LONG>(IntegerOption(c, u"source", 1)),
                       static_cast<LONG>(IntegerOption(c, u"channel", 0)));
    } else if (name == u"event") {
      Variant value;
      const int64_t values = IntegerOption(c, u"values", 0);
      if (values < 0 || values > 200000) AtlThrow(E_INVALIDARG);
      if (values > 0) {
        // An array value: 0, 1, ... values - 1 as doubles.
        SAFEARRAY* array = SafeArrayCreateVector(VT_R8, 0, static_cast<ULONG>(values));
        if (array == nullptr) AtlThrow(E_OUTOFMEMORY);
        for (int64_t i = 0; i < values; ++i) static_cast<double*>(array->pvData)[i] = static_cast<double>(i);
        value.vt = VT_ARRAY | VT_R8;
        value.parray = array;
      } else if (c.words.size() > 4 && Option(c, u"values").empty()) {
        // The test for the option matters for "values=0": that word is also words[4] and would
        // otherwise become the event's text.
        value = Variant(c.words[4].c_str());
      }
      return Mainframe(recording, c, 1, message)
          ->AddEvent(Number(c, 2), Number(c, 2), static_cast<LONG>(Integer(c, 3)), value);
    } else if (name == u"processed") {
      return Recorder(recording, c, 1, message)->ProcessedTo(Number(c, 2));
    } else if (name == u"discard") {
      return Newest(Recorder(recording, c, 1, message), sweep, message)->Discard(Integer(c, 2), Number(c, 3));
    } else if (name == u"describe") {
      auto r = Recorder(recording, c, 1, message);
      ComPtr<CComObject<CRWChannel>> channel;
      {
        std::lock_guard<std::recursive_mutex> guard(recording->state->lock);
        // There is no break, so among channels of one name the last is taken. ChangeDescription is
        // called after the lock is left, because it fires an event.
        for (auto& ch : r->channels)
          if (ch->name == c.words[2]) channel = ch;
      }
      if (!channel) {
        *message = u"no channel " + c.words[2];
        return E_INVALIDARG;
      }
      return channel->ChangeDescription(c.words[3]);
    } else if (name == u"finish") {
      return Recorder(recording, c, 1, message)->Finish();
    } else if (name == u"end") {
      return recording->WriteAll();
    } else if (name == u"sleep") {
      // The result is dropped, so a sleep that Stop cuts short still ends in S_OK; a stopped wait
      // ends in E_ABORT.
      signals.Sleep(Integer(c, 1));
    } else if (name == u"signal") {
      signals.Signal(c.words[1]);
    } else if (name == u"wait") {
      if (!signals.Wait(c.words[1])) {
        *message = u"stopped";
        return E_ABORT;
      }
    }
    return S_OK;
  });
}

}  // namespace sorv::writer
