// The thread's error info as the tests read it.
#pragma once

#include <string>

#include "platform/guid.h"
#include "platform/types.h"

namespace sorv::testing {

// What GetErrorInfo handed out; present is false when the thread held none.
struct TakenErrorInfo {
  bool present = false;
  GUID guid = GUID_NULL;
  std::u16string source;
  std::u16string description;
  std::u16string helpFile;
  DWORD helpContext = 0;
};

// Takes the calling thread's error info, so that it holds none afterwards.
TakenErrorInfo TakeErrorInfo();

}  // namespace sorv::testing
