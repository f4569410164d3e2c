// ITypeInfo::Invoke against a direct vtable call of the same method, and
// DispCallFunc between the two. Prints the ratio of each to the direct call.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "dispatch_bench.h"
#include "platform/typelib.h"
#include "platform/typelib_data.h"

namespace {

class Bench final : public IBench {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    *ppv = (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IBench) ? this : nullptr;
    return *ppv ? S_OK : E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP Add(LONG a, LONG b, LONG* sum) override {
    *sum = a + b;
    return S_OK;
  }
  STDMETHODIMP Mixed(BSTR text, DOUBLE scale, VARIANT extra, DOUBLE* result) override {
    *result = SysStringLen(text) * scale + (extra.vt == VT_I4 ? extra.lVal : 0);
    return S_OK;
  }
};

// The object behind a pointer the compiler cannot see through, so that the
// direct call stays a real virtual call.
IBench* Target() {
  static Bench bench;
  IBench* volatile p = &bench;
  return p;
}

ITypeInfo* Info() {
  static ITypeInfo* info = [] {
    ITypeLib* lib = nullptr;
    ITypeInfo* ti = nullptr;
    if (SUCCEEDED(PlatformCreateTypeLib(GetTypeLibData_DispatchBench(), &lib))) {
      lib->GetTypeInfoOfGuid(IID_IBench, &ti);
      lib->Release();  // the type info keeps it
    }
    return ti;
  }();
  return info;
}

void BM_DirectAdd(benchmark::State& state) {
  IBench* p = Target();
  LONG sum = 0, i = 0;
  for (auto _ : state) {
    p->Add(i++, 1, &sum);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_DirectAdd);

void BM_DispCallFuncAdd(benchmark::State& state) {
  IBench* p = Target();
  LONG sum = 0;
  VARIANT a, b, out, result;
  a.vt = b.vt = VT_I4;
  a.lVal = 1;
  b.lVal = 1;
  out.vt = VT_BYREF | VT_I4;
  out.plVal = &sum;
  VARTYPE types[] = {VT_I4, VT_I4, VT_BYREF | VT_I4};
  VARIANTARG* args[] = {&a, &b, &out};
  for (auto _ : state) {
    DispCallFunc(p, 7 * sizeof(void*), CC_STDCALL, VT_ERROR, 3, types, args, &result);
    a.lVal++;
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_DispCallFuncAdd);

void BM_InvokeAdd(benchmark::State& state) {
  IBench* p = Target();
  ITypeInfo* info = Info();
  VARIANT args[2], result;
  args[0].vt = args[1].vt = VT_I4;
  args[0].lVal = 1;
  args[1].lVal = 1;
  DISPPARAMS dp{args, nullptr, 2, 0};
  for (auto _ : state) {
    info->Invoke(p, 1, DISPATCH_METHOD, &dp, &result, nullptr, nullptr);
    args[1].lVal++;
    benchmark::DoNotOptimize(result.lVal);
  }
}
BENCHMARK(BM_InvokeAdd);

void BM_DirectMixed(benchmark::State& state) {
  IBench* p = Target();
  BSTR text = SysAllocString(u"twelve chars");
  VARIANT extra;
  extra.vt = VT_I4;
  extra.lVal = 3;
  double r = 0;
  for (auto _ : state) {
    p->Mixed(text, 2.0, extra, &r);
    benchmark::DoNotOptimize(r);
  }
  SysFreeString(text);
}
BENCHMARK(BM_DirectMixed);

void BM_InvokeMixed(benchmark::State& state) {
  // Arguments that need converting: the text as a BSTR, the scale as a
  // string, the VARIANT as it is.
  IBench* p = Target();
  ITypeInfo* info = Info();
  VARIANT args[3], result;
  args[2].vt = VT_BSTR;
  args[2].bstrVal = SysAllocString(u"twelve chars");
  args[1].vt = VT_BSTR;
  args[1].bstrVal = SysAllocString(u"2.5");
  args[0].vt = VT_I4;
  args[0].lVal = 3;
  DISPPARAMS dp{args, nullptr, 3, 0};
  for (auto _ : state) {
    info->Invoke(p, 2, DISPATCH_METHOD, &dp, &result, nullptr, nullptr);
    benchmark::DoNotOptimize(result.dblVal);
  }
  SysFreeString(args[2].bstrVal);
  SysFreeString(args[1].bstrVal);
}
BENCHMARK(BM_InvokeMixed);

// Keeps each benchmark's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> nsPerIteration;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.iterations > 0) {
        nsPerIteration[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* peer, const char* base) {
    auto p = reporter.nsPerIteration.find(peer);
    auto b = reporter.nsPerIteration.find(base);
    if (p != reporter.nsPerIteration.end() && b != reporter.nsPerIteration.end() && b->second > 0) {
      std::printf("%-20s / %-16s = %8.1fx\n", peer, base, p->second / b->second);
    }
  };
  ratio("BM_DispCallFuncAdd", "BM_DirectAdd");
  ratio("BM_InvokeAdd", "BM_DirectAdd");
  ratio("BM_InvokeMixed", "BM_DirectMixed");
  benchmark::Shutdown();
  return 0;
}
