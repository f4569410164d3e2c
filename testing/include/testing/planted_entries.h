// Entries an attacker could plant at a path in a shared folder before a
// program writes there: tests of writers that must not follow them.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace sorv::testing {

struct PlantedEntry {
  const char* name;
  // Makes the entry at `at`; `victim` is a file elsewhere that a link may
  // point at (a dangling link points at victim + ".new"). False on failure.
  bool (*plant)(const std::string& at, const std::string& victim);
};

// A symbolic link to another file, a dangling symbolic link, and a named
// pipe nobody reads.
inline constexpr PlantedEntry kPlantedEntries[] = {
    {"symbolic link to another file",
     [](const std::string& at, const std::string& victim) { return symlink(victim.c_str(), at.c_str()) == 0; }},
    {"dangling symbolic link",
     [](const std::string& at, const std::string& victim) {
       return symlink((victim + ".new").c_str(), at.c_str()) == 0;
     }},
    {"named pipe nobody reads", [](const std::string& at, const std::string&) { return mkfifo(at.c_str(), 0666) == 0; }},
};

}  // namespace sorv::testing
