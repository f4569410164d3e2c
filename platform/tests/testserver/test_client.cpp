// A client of the test server in its own process: creates the class by CLSID
// and by ProgID from whatever registry SORV_REGISTRY_DIR names, calls it and
// prints what it got. Exit code 0 when every step worked, 1 otherwise.
#include <cstdio>

#include "platform/com.h"
#include "platform/utf.h"
#include "test_server.h"

namespace {

bool Check(HRESULT hr, const char* what) {
  if (SUCCEEDED(hr)) return true;
  std::fprintf(stderr, "platform_testclient: %s failed: 0x%08X\n", what, static_cast<unsigned>(hr));
  return false;
}

// Creates the class by clsid, adds two numbers and reports the server's path.
bool UseServer(REFCLSID clsid, const char* how) {
  ITestCalc* calc = nullptr;
  if (!Check(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCalc, reinterpret_cast<void**>(&calc)),
             how))
    return false;
  LONG sum = 0;
  LPOLESTR path = nullptr;
  bool ok = Check(calc->Add(2, 3, &sum), "ITestCalc::Add") && Check(calc->GetModulePath(&path), "GetModulePath");
  if (ok) {
    std::printf("%s: 2 + 3 = %d\n", how, static_cast<int>(sum));
    std::printf("%s: server module %s\n", how, platform::ToUtf8(path).c_str());
  }
  CoTaskMemFree(path);
  calc->Release();
  return ok;
}

bool Run() {
  if (!UseServer(CLSID_PlatformTestServer, "by CLSID")) return false;
  for (LPCOLESTR progId : {kTestServerProgId, kTestServerCurrentProgId}) {
    CLSID clsid{};
    std::string what = "CLSIDFromProgID(" + platform::ToUtf8(progId) + ")";
    if (!Check(CLSIDFromProgID(progId, &clsid), what.c_str())) return false;
    what = "by ProgID " + platform::ToUtf8(progId);
    if (!UseServer(clsid, what.c_str())) return false;
  }
  LPOLESTR progId = nullptr;
  if (!Check(ProgIDFromCLSID(CLSID_PlatformTestServer, &progId), "ProgIDFromCLSID")) return false;
  std::printf("ProgID of the class: %s\n", platform::ToUtf8(progId).c_str());
  CoTaskMemFree(progId);
  return true;
}

}  // namespace

int main() {
  if (!Check(CoInitializeEx(nullptr, COINIT_MULTITHREADED), "CoInitializeEx")) return 1;
  bool ok = Run();
  CoUninitialize();
  return ok ? 0 : 1;
}
