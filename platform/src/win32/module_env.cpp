// The command line and environment variables of the process.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/guard.h"
#include "platform/module.h"
#include "platform/utf.h"
#include "win32/module_internal.h"

namespace {

// Serves the process's command line and environment variables as UTF-16, taking them from
// /proc/self/cmdline and from getenv, setenv and unsetenv. GetCommandLineW builds its text on
// first use and caches it: the text handed down in an environment variable if it splits into the
// actual arguments, otherwise those arguments joined again. One mutex guards the cached texts,
// another the environment. Building the command line takes the environment mutex while the command
// line mutex is held, so code needing both must lock in that order.
std::mutex g_commandLineMutex;
// Every text GetCommandLineW has handed out stays alive: callers keep the
// pointer for the life of the process.
std::vector<std::unique_ptr<std::u16string>>* g_commandLines = nullptr;  // guarded by g_commandLineMutex
std::u16string* g_realCommandLine = nullptr;                            // guarded by g_commandLineMutex
// Owns nothing: it points at g_realCommandLine or at a text held in g_commandLines, and nullptr
// makes the next GetCommandLineW choose again.
std::u16string* g_currentCommandLine = nullptr;                         // guarded by g_commandLineMutex

// The variable CreateProcessW hands a child its exact command line in.
constexpr char kCommandLineVariable[] = "SORV_COMMAND_LINE";

std::u16string ReadRealCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::u16string> arguments;
  size_t start = 0;
  // Each NUL ends one argument, so "a\0\0b\0" gives "a", "" and "b"; the last NUL adds no empty
  // argument because start then equals the size.
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    arguments.push_back(platform::ToUtf16(std::string_view(raw).substr(start, end - start)));
    start = end + 1;
  }
  // The parent's text, unless this process was started some other way and
  // only inherited the variable.
  std::string given;
  if (platform::detail::GetEnvironmentUtf8(kCommandLineVariable, &given)) {
    std::u16string text = platform::ToUtf16(given);
    // Comparing arguments rather than text keeps the parent's own spacing and quoting, which
    // joining the arguments would lose.
    if (platform::SplitCommandLine(text) == arguments) return text;
  }
  return platform::JoinCommandLine(arguments);
}

// getenv returns a pointer into storage that setenv or unsetenv may change, so the lock is held
// until the value has been copied or converted.
std::mutex g_environmentMutex;

bool ValidVariableName(LPCWSTR name) {
  if (name == nullptr || name[0] == 0) return false;
  for (const char16_t* p = name; *p; ++p)
    if (*p == u'=') return false;
  return true;
}

// The value of a variable, or false when it is not set. Caller holds
// g_environmentMutex.
bool LookUp(const std::u16string& name, std::u16string* value) {
  // Takes no lock itself because std::mutex is not recursive and ExpandEnvironmentStringsW calls
  // this repeatedly under one lock.
  const char* raw = std::getenv(platform::ToUtf8(name).c_str());
  if (raw == nullptr) return false;
  *value = platform::ToUtf16(raw);
  return true;
}

}  // namespace

namespace platform::detail {

// A caller holding this mutex must not call GetEnvironmentUtf8 or the environment functions below,
// which lock it themselves.
std::mutex& EnvironmentMutex() { return g_environmentMutex; }

bool GetEnvironmentUtf8(const char* name, std::string* value) {
  std::lock_guard<std::mutex> lock(g_environmentMutex);
  const char* raw = std::getenv(name);
  if (raw == nullptr) return false;
  *value = raw;
  return true;
}

}  // namespace platform::detail

namespace platform {

std::u16string JoinCommandLine(const std::vector<std::u16string>& arguments) {
  std::u16string line;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::u16string& argument = arguments[i];
    if (i > 0) line.push_back(u' ');
    // An empty argument must be quoted, or it would vanish between the separating spaces.
    if (!argument.empty() && argument.find_first_of(u" \t\n\v\"") == std::u16string::npos) {
      line += argument;
      continue;
    }
    line.push_back(u'"');
    // Counts backslashes held back until the next character shows how to write them. For x\"y, one
    // backslash before the quote becomes 1 * 2 + 1 = 3, which SplitCommandLine reads back as one
    // backslash and a literal quote.
    size_t backslashes = 0;
    for (char16_t c : argument) {
      if (c == u'\\') {
        ++backslashes;
        continue;
      }
      // Backslashes are literal unless a quote follows: then each is doubled
      // and the quote itself escaped.
      line.append(c == u'"' ? backslashes * 2 + 1 : backslashes, u'\\');
      backslashes = 0;
      line.push_back(c);
    }
    line.append(backslashes * 2, u'\\');  // before the closing quote
    line.push_back(u'"');
  }
  return line;
}

std::vector<std::u16string> SplitCommandLine(std::u16string_view line) {
  std::vector<std::u16string> arguments;
  const auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
  size_t i = 0;
  const size_t n = line.size();
  while (i < n && blank(line[i])) ++i;
  // An empty or all-blank line yields no arguments, not even a program name.
  if (i == n) return arguments;
  // The program: no escapes.
  std::u16string program;
  // A quoted program ends at the next quote, or at the end of the line if there is none. Text
  // right after the closing quote starts a new argument: "a"b gives a and b.
  if (line[i] == u'"') {
    size_t close = line.find(u'"', i + 1);
    size_t end = close == std::u16string_view::npos ? n : close;
    program.assign(line.substr(i + 1, end - i - 1));
    i = close == std::u16string_view::npos ? n : close + 1;
  } else {
    size_t end = i;
    while (end < n && !blank(line[end])) ++end;
    program.assign(line.substr(i, end - i));
    i = end;
  }
  arguments.push_back(std::move(program));
  for (;;) {
    while (i < n && blank(line[i])) ++i;
    if (i == n) break;
    std::u16string argument;
    bool quoted = false;
    // Quotes switch quoting on and off without ending the argument, so a" "b gives a b, and a lone
    // "" gives an empty argument.
    while (i < n && (quoted || !blank(line[i]))) {
      if (line[i] == u'\\') {
        size_t backslashes = 0;
        while (i < n && line[i] == u'\\') {
          ++backslashes;
          ++i;
        }
        // Two backslashes before a quote give one backslash and leave the quote to the next pass
        // as a delimiter; three give one backslash and a literal quote, consumed here.
        if (i < n && line[i] == u'"') {
          argument.append(backslashes / 2, u'\\');
          if (backslashes % 2 == 1) {
            argument.push_back(u'"');
            ++i;
          }
        } else {
          argument.append(backslashes, u'\\');
        }
      } else if (line[i] == u'"') {
        // Inside quotes a doubled quote is one literal quote and quoting goes on: "a""b" gives
        // a"b.
        if (quoted && i + 1 < n && line[i + 1] == u'"') {
          argument.push_back(u'"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        argument.push_back(line[i++]);
      }
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

}  // namespace platform

LPWSTR GetCommandLineW() {
  std::lock_guard<std::mutex> lock(g_commandLineMutex);
  if (g_currentCommandLine == nullptr) {
    if (g_realCommandLine == nullptr) {
      try {
        // The pointer is set only once the text is complete, so after a failure the next call
        // tries again.
        g_realCommandLine = new std::u16string(ReadRealCommandLine());
      } catch (...) {
        // The function cannot fail: without memory the command line reads as empty.
        static char16_t empty[1] = {0};
        return empty;
      }
    }
    g_currentCommandLine = g_realCommandLine;
  }
  return g_currentCommandLine->data();
}

void PlatformSetCommandLineForTesting(LPCWSTR commandLine) {
  std::lock_guard<std::mutex> lock(g_commandLineMutex);
  if (commandLine == nullptr) {
    g_currentCommandLine = g_realCommandLine;  // nullptr: read again on next use
    return;
  }
  // Out of memory: the previous command line stays (GetLastError says why).
  platform::LastErrorGuard(false, [&] {
    if (g_commandLines == nullptr) g_commandLines = new std::vector<std::unique_ptr<std::u16string>>();
    // Growing the vector moves only the unique_ptrs, not the strings, so pointers already handed
    // out stay valid.
    g_commandLines->push_back(std::make_unique<std::u16string>(commandLine));
    g_currentCommandLine = g_commandLines->back().get();
    return true;
  });
}

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return platform::LastErrorGuard<DWORD>(0, [&]() -> DWORD {
    std::u16string value;
    {
      std::lock_guard<std::mutex> lock(g_environmentMutex);
      if (!ValidVariableName(name) || !LookUp(name, &value)) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
      }
    }
    // The terminator counts only when the value does not fit: for "abc", size 3 returns 4 and
    // writes nothing, while size 4 writes the text and returns 3.
    if (buffer == nullptr || value.size() >= size) return static_cast<DWORD>(value.size() + 1);
    std::memcpy(buffer, value.data(), value.size() * sizeof(char16_t));
    buffer[value.size()] = 0;
    // An empty value also returns 0, so the last error is cleared to tell it from a missing
    // variable.
    if (value.empty()) SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(value.size());
  });
}

BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
  if (!ValidVariableName(name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return platform::LastErrorGuard(FALSE, [&] {
    std::string key = platform::ToUtf8(name);
    std::lock_guard<std::mutex> lock(g_environmentMutex);
    // A null value removes the variable, an empty string keeps it set but empty, and the final 1
    // replaces an existing value.
    int rc = value == nullptr ? unsetenv(key.c_str()) : setenv(key.c_str(), platform::ToUtf8(value).c_str(), 1);
    if (rc != 0) {
      SetLastError(Win32ErrorFromErrno(errno));
      return FALSE;
    }
    return TRUE;
  });
}

DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size) {
  if (source == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return platform::LastErrorGuard<DWORD>(0, [&]() -> DWORD {
    std::u16string text(source), out;
    {
      std::lock_guard<std::mutex> lock(g_environmentMutex);
      size_t i = 0;
      while (i < text.size()) {
        size_t open = text.find(u'%', i);
        if (open == std::u16string::npos) {
          out.append(text, i, std::u16string::npos);
          break;
        }
        out.append(text, i, open - i);
        size_t close = text.find(u'%', open + 1);
        std::u16string value;
        if (close == std::u16string::npos) {
          out.append(text, open, std::u16string::npos);
          break;
        }
        std::u16string name = text.substr(open + 1, close - open - 1);
        if (!name.empty() && name.find(u'=') == std::u16string::npos && LookUp(name, &value)) {
          // Scanning resumes after the closing '%' in the source, so percent signs inside an
          // inserted value are not expanded.
          out += value;
          i = close + 1;
        } else {
          // Left as written; the closing '%' may open the next reference.
          out.append(text, open, close - open);
          // With A unset and B set to x, %A%B% copies %A, then reads %B% from the shared sign and
          // gives %Ax.
          i = close;
        }
      }
    }
    const size_t needed = out.size() + 1;
    if (needed > 0xFFFFFFFFu) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    // Too small a buffer is left untouched. The result counts the terminator either way, so a
    // caller detects this by a return value above size.
    if (destination != nullptr && needed <= size) {
      std::memcpy(destination, out.data(), out.size() * sizeof(char16_t));
      destination[out.size()] = 0;
    }
    return static_cast<DWORD>(needed);
  });
}
