/*
 * Runs the regsvr tool and remembers what each successful run did to the registry's hive files, so
 * that the same run from the same starting state becomes a file copy. RunRegsvr hashes the tool,
 * the arguments and the hives into the name of a cache entry. On a hit it puts the stored hives
 * back; on a miss it runs the tool and stores the hives it left.
 */
#include "testing/regsvr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

namespace sorv::testing {

namespace {

constexpr const char* kHives[] = {"HKLM.reg", "HKCU.reg"};

// A running hash: the result depends on the order of the Add calls, so the parts of a key must be
// added in a fixed order.
struct Fnv {
  uint64_t value = 1469598103934665603ull;
  void Add(const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) value = (value ^ bytes[i]) * 1099511628211ull;
  }
  // The closing zero byte marks where a text ends; without it "ab", "c" and "a", "bc" would give
  // the same key.
  void Add(const std::string& text) {
    Add(text.data(), text.size());
    Add("\0", 1);
  }
};

// An empty file gives an empty string, not nullopt, which lets empty marker files count as
// present.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes text to path through a temporary name and a rename, so that a
// reader (another test process, or the registry's change check) sees the
// old file or the whole new one.
bool WriteFile(const std::string& path, const std::string& text) {
  // The process id keeps two processes from writing one temporary file, and the shared folder
  // keeps the rename within one file system.
  const std::string temporary = path + ".tmp" + std::to_string(getpid());
  {
    // The inner scope closes the file, and so flushes it, before the rename makes it visible.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out.write(text.data(), static_cast<std::streamsize>(text.size()))) return false;
  }
  if (std::rename(temporary.c_str(), path.c_str()) == 0) return true;
  std::remove(temporary.c_str());
  return false;
}

// Stands for a file by size, inode and modification time, so that large libraries need not be
// read. A path that can't be looked up, such as the switch "/s", adds nothing.
void AddIdentity(Fnv* key, const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return;
  const int64_t fields[] = {static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_ino),
                            static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
  key->Add(fields, sizeof fields);
}

}  // namespace

ChildResult RunRegsvr(const std::vector<std::string>& arguments) {
  const char* folder = std::getenv("SORV_REGISTRY_DIR");
  // Without a registry folder there are no hive files to key on or restore, so the tool runs
  // directly.
  if (folder == nullptr || *folder == '\0') return RunTool("regsvr", arguments);
  const std::string registry = folder;
  Fnv key;
  AddIdentity(&key, BinFolder() + "/regsvr");
  for (const std::string& argument : arguments) {
    key.Add(argument);
    AddIdentity(&key, argument);
  }
  for (const char* hive : kHives) {
    const std::optional<std::string> before = ReadFile(registry + "/" + hive);
    // Keeps a missing hive apart from an empty one, which would otherwise add almost the same to
    // the key.
    key.Add(before ? "present" : "absent");
    if (before) key.Add(*before);
  }
  char name[32];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(key.value));
  const std::string cache = BinFolder() + "/regsvr-cache";
  const std::string entry = cache + "/" + name;

  // A complete entry holds both hives (an absent one as an empty marker
  // file "<hive>.absent") and "done", written last.
  if (ReadFile(entry + "/done")) {
    bool restored = true;
    for (const char* hive : kHives) {
      const std::optional<std::string> text = ReadFile(entry + "/" + hive);
      if (text) {
        restored = restored && WriteFile(registry + "/" + hive, *text);
      } else if (ReadFile(entry + "/" + std::string(hive) + ".absent")) {
        // The stored run left no such hive, so one that exists now has to go.
        std::remove((registry + "/" + hive).c_str());
      } else {
        restored = false;
      }
    }
    // The tool's output isn't stored, so a hit reports success with empty output.
    if (restored) return ChildResult{0, {}, {}};
  }

  ChildResult result = RunTool("regsvr", arguments);
  // Failures aren't stored, so a repeated call runs the tool again and gets its messages.
  if (result.exitCode != 0) return result;
  // Another process may fill the same entry at once: both write the same
  // bytes through renames.
  ::mkdir(cache.c_str(), 0755);
  ::mkdir(entry.c_str(), 0755);
  // The mkdir results go unchecked because the folders often exist; a real failure shows up when
  // WriteFile fails, and then "done" isn't written.
  bool kept = true;
  for (const char* hive : kHives) {
    const std::optional<std::string> after = ReadFile(registry + "/" + hive);
    kept = kept && (after ? WriteFile(entry + "/" + hive, *after)
                          : WriteFile(entry + "/" + std::string(hive) + ".absent", std::string()));
  }
  if (kept) WriteFile(entry + "/done", std::string());
  return result;
}

}  // namespace sorv::testing
