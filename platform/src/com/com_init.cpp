// Per-thread COM initialisation. Only counted: there are no apartments here.
#include <atomic>

#include "com/com_internal.h"
#include "platform/com.h"

namespace {

// Threads that hold a multithreaded initialisation right now.
std::atomic<long> g_multithreadedThreads{0};

struct ThreadState {
  ULONG count = 0;
  bool multithreaded = false;
  // A thread that ends without its last CoUninitialize gives up its share of
  // the process's multithreaded initialisation here.
  ~ThreadState() {
    if (count > 0 && multithreaded) --g_multithreadedThreads;
  }
};
thread_local ThreadState t_state;

}  // namespace

namespace platform::detail {
bool ComUsable() { return t_state.count > 0 || g_multithreadedThreads.load() > 0; }
}  // namespace platform::detail

HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit) {
  const DWORD known = COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY;
  if (reserved != nullptr || (coInit & ~known) != 0) return E_INVALIDARG;
  const bool multithreaded = (coInit & COINIT_APARTMENTTHREADED) == 0;
  ThreadState& state = t_state;
  if (state.count == 0) {
    state.multithreaded = multithreaded;
    state.count = 1;
    if (multithreaded) ++g_multithreadedThreads;
    return S_OK;
  }
  if (state.multithreaded != multithreaded) return RPC_E_CHANGED_MODE;
  ++state.count;
  return S_FALSE;
}

HRESULT CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
  ThreadState& state = t_state;
  if (state.count == 0) return;
  if (--state.count == 0 && state.multithreaded) --g_multithreadedThreads;
}
