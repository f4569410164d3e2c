// platform_testchild: runs its commands in order and exits with the code of
// the last one (or the first that failed).
//
//   write FILE        writes GetCommandLineW, then each argument, one a line
//   set NAME          opens the named event NAME and sets it (exit 3: none)
//   create NAME       makes the auto-reset event NAME; exit 4 when it existed
//   sleep MS          sleeps
//   exit CODE         exits with CODE at once (without closing anything)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/module.h"
#include "platform/sync.h"
#include "platform/utf.h"

int main(int argc, char** argv) {
  int code = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string command = argv[i];
    const std::string value = argv[i + 1];
    const std::u16string name = platform::ToUtf16(value);
    if (command == "write") {
      std::FILE* out = std::fopen(value.c_str(), "w");
      if (!out) return 2;
      std::fprintf(out, "%s\n", platform::ToUtf8(GetCommandLineW()).c_str());
      for (int a = 0; a < argc; ++a) std::fprintf(out, "%s\n", argv[a]);
      std::fclose(out);
    } else if (command == "set") {
      HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
      if (!event) return 3;
      SetEvent(event);
      CloseHandle(event);
    } else if (command == "create") {
      HANDLE event = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
      if (!event) return 5;
      if (GetLastError() == ERROR_ALREADY_EXISTS) code = 4;
      // Kept open: the test looks at what a process that holds it sees.
    } else if (command == "sleep") {
      Sleep(static_cast<DWORD>(std::atoi(value.c_str())));
    } else if (command == "exit") {
      std::_Exit(std::atoi(value.c_str()));
    } else {
      return 1;
    }
  }
  return code;
}
