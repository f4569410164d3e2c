// The registry of node objects against a reference map: runs of colliding
// keys survive every order of registering and forgetting.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>

#include "xml/xml_handles.h"

namespace {

using platform::xml::HandleTable;
using platform::xml::NodeHandle;

const void* Key(uint64_t n) { return reinterpret_cast<const void*>(n * 8 + 8); }
NodeHandle* Handle(uint64_t n) { return reinterpret_cast<NodeHandle*>(n * 16 + 16); }

TEST(XmlHandleTable, AgreesWithAMapThroughScatteredChanges) {
  // Few distinct keys among many operations: keys come back after being
  // forgotten, runs form and break up, the table grows under load.
  std::mt19937_64 random(7);
  HandleTable table;
  std::map<uint64_t, uint64_t> reference;
  for (int step = 0; step < 20000; ++step) {
    const uint64_t key = random() % 700;
    switch (random() % 3) {
      case 0:
      case 1: {
        const uint64_t value = random() % 1000;
        table.Set(Key(key), Handle(value));
        reference[key] = value;
        break;
      }
      default:
        table.Erase(Key(key));
        reference.erase(key);
        break;
    }
    if (step % 500 == 0 || step == 19999) {
      ASSERT_EQ(reference.size(), table.size()) << step;
      for (uint64_t k = 0; k < 700; ++k) {
        const auto it = reference.find(k);
        ASSERT_EQ(it == reference.end() ? nullptr : Handle(it->second), table.Find(Key(k))) << step << " " << k;
      }
    }
  }
}

}  // namespace
