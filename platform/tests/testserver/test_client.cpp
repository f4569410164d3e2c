// A client of the platform's test server in a process of its own, written
// as a program of this system would be: it creates the server from whatever
// registry SORV_REGISTRY_DIR names, by CLSID and by ProgID, calls it through
// the vtable and through IDispatch, receives its events through a
// connection point and reads the error info of failed calls.
//
// Prints a transcript, a few aligned lines per step, and exits with 0 when
// every step behaved as it should, 1 otherwise. When the class cannot be
// created it says why (e.g. "Class not registered") and stops there.
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/atl.h"
#include "platform/com.h"
#include "platform/messages.h"
#include "platform/typelib.h"
#include "platform/utf.h"
#include "test_server.h"

namespace {

std::string U8(std::u16string_view text) { return platform::ToUtf8(text); }
std::string U8(const OLECHAR* text) { return platform::ToUtf8(text); }  // null is ""
std::string BstrU8(BSTR text) { return platform::ToUtf8(std::u16string_view(text ? text : u"", SysStringLen(text))); }

std::string GuidString(REFGUID guid) {
  OLECHAR text[39] = {};
  StringFromGUID2(guid, text, 39);
  return U8(text);
}

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// "S_OK", "E_INVALIDARG (0x80070057)" for the HRESULTs this client expects, else the
// code with the system's text: "0x80040154 Class not registered".
std::string HrText(HRESULT hr) {
  static const struct {
    HRESULT hr;
    const char* name;
  } kNames[] = {{S_OK, "S_OK"},
                {S_FALSE, "S_FALSE"},
                {E_INVALIDARG, "E_INVALIDARG"},
                {E_UNEXPECTED, "E_UNEXPECTED"},
                {DISP_E_EXCEPTION, "DISP_E_EXCEPTION"}};
  for (const auto& known : kNames)
    if (known.hr == hr) return hr == S_OK ? known.name : std::string(known.name) + " (" + Hex(hr) + ")";
  LPWSTR message = nullptr;
  std::string text = Hex(hr);
  if (FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<LPWSTR>(&message), 0, nullptr) != 0) {
    std::string system = U8(message);
    while (!system.empty() && (system.back() == '\n' || system.back() == '\r' || system.back() == ' '))
      system.pop_back();
    text += " " + system;
  }
  LocalFree(message);
  return text;
}

// The transcript: sections of aligned "what  outcome" lines, one per step,
// and a count of the steps that did not behave.
class Transcript {
 public:
  void Section(const char* title) { std::printf("\n%s\n", title); }

  // A step: behaved or not, what was done and what came of it.
  bool Step(bool behaved, const std::string& what, const std::string& outcome) {
    ++steps_;
    if (!behaved) ++failures_;
    std::printf("  %-32s %s%s\n", what.c_str(), behaved ? "" : "FAILED: ", outcome.c_str());
    std::fflush(stdout);
    return behaved;
  }
  // A step whose call must succeed: outcome when it did, the HRESULT when not.
  bool Call(HRESULT hr, const std::string& what, const std::string& outcome) {
    return Step(SUCCEEDED(hr), what, SUCCEEDED(hr) ? outcome : HrText(hr));
  }
  // A step whose call must succeed and give expected.
  bool Value(HRESULT hr, const std::string& what, const std::string& got, const std::string& expected) {
    if (FAILED(hr)) return Step(false, what, HrText(hr));
    return Step(got == expected, what, got == expected ? got : got + ", expected " + expected);
  }

  int Finish() {
    if (failures_ == 0) {
      std::printf("\nAll %d steps behaved.\n", steps_);
      return 0;
    }
    std::printf("\nSteps that did not behave: %d of %d.\n", failures_, steps_);
    return 1;
  }

 private:
  int steps_ = 0;
  int failures_ = 0;
};

// The client's sink for the calculator's events: it implements the
// dispinterface _ICalculatorEvents through IDispatch::Invoke alone, as
// script clients do. Any thread.
class ATL_NO_VTABLE CCalculatorEvents : public CComObjectRootEx<CComMultiThreadModel>, public _ICalculatorEvents {
 public:
  BEGIN_COM_MAP(CCalculatorEvents)
  COM_INTERFACE_ENTRY(_ICalculatorEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  STDMETHOD(GetTypeInfoCount)(UINT* count) override {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo** info) override {
    if (info == nullptr) return E_POINTER;
    *info = nullptr;
    return DISP_E_BADINDEX;
  }
  STDMETHOD(GetIDsOfNames)(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    if (names == nullptr || ids == nullptr) return E_POINTER;
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    if (count == 0 || names[0] == nullptr || !platform::EqualsIgnoreCase(names[0], u"Computed"))
      return DISP_E_UNKNOWNNAME;
    ids[0] = kDispidComputed;
    return count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
  }
  // Computed(long result); other members are not there.
  STDMETHOD(Invoke)
  (DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*, UINT* argErr) override {
    if (result != nullptr) VariantInit(result);
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    if (id != kDispidComputed || (flags & DISPATCH_METHOD) == 0) return DISP_E_MEMBERNOTFOUND;
    if (params == nullptr || params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
    if (params->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
    Variant value;
    if (FAILED(VariantChangeType(&value, &params->rgvarg[0], 0, VT_I4))) {
      if (argErr != nullptr) *argErr = 0;
      return DISP_E_TYPEMISMATCH;
    }
    last_ = value.lVal;
    calls_.fetch_add(1);
    return S_OK;
  }

  int calls() const { return calls_.load(); }
  LONG last() const { return last_.load(); }

 private:
  std::atomic<int> calls_{0};
  std::atomic<LONG> last_{0};
};

// IDispatch by name, as a script host calls: GetIDsOfNames, then Invoke.
class Dispatcher {
 public:
  explicit Dispatcher(IDispatch* target) : target_(target) {}

  HRESULT IdOf(const char16_t* name, DISPID* id) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    return target_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, id);
  }
  // Calls member name with args (in the order written; Invoke takes them
  // reversed). A failure's EXCEPINFO lands in *error when given.
  HRESULT Call(const char16_t* name, WORD flags, std::vector<Variant> args, Variant* result,
               std::u16string* error = nullptr) {
    DISPID id = DISPID_UNKNOWN;
    HRESULT hr = IdOf(name, &id);
    if (FAILED(hr)) return hr;
    std::vector<Variant> reversed(args.rbegin(), args.rend());
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS params = {reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    if (flags == DISPATCH_PROPERTYPUT) {
      params.rgdispidNamedArgs = &put;
      params.cNamedArgs = 1;
    }
    EXCEPINFO info = {};
    UINT argErr = 0;
    hr = target_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, &info, &argErr);
    if (hr == DISP_E_EXCEPTION && error != nullptr) {
      *error = info.bstrDescription ? std::u16string(info.bstrDescription, SysStringLen(info.bstrDescription)) : u"";
      if (info.scode != 0) hr = info.scode;
    }
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
    return hr;
  }
  HRESULT Get(const char16_t* name, Variant* result, std::vector<Variant> args = {}) {
    return Call(name, DISPATCH_PROPERTYGET, std::move(args), result);
  }

 private:
  IDispatch* target_;
};

std::string VariantText(const Variant& value) {
  Variant text;
  if (value.vt == VT_BSTR) return "\"" + BstrU8(value.bstrVal) + "\"";
  if (FAILED(text.ChangeType(VT_BSTR, &value))) return "(vt " + std::to_string(value.vt) + ")";
  return BstrU8(text.bstrVal);
}

// The thread's error info after a failed call: description and source.
struct ErrorText {
  bool present = false;
  std::string description;
  std::string source;
};
ErrorText TakeErrorInfo() {
  ErrorText text;
  ComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, &info) != S_OK || !info) return text;
  Bstr description, source;
  info->GetDescription(&description);
  info->GetSource(&source);
  text.present = true;
  text.description = description.ToUtf8();
  text.source = source.ToUtf8();
  return text;
}

// Creation by CLSID and ProgID. Returns the calculator, or null when it
// cannot be created (after saying why).
ComPtr<ICalculator> CreateServer(Transcript& t) {
  t.Section("Creating the server");
  ComPtr<ICalculator> calc;
  HRESULT hr = calc.CoCreateInstance(CLSID_Calculator, nullptr, CLSCTX_INPROC_SERVER);
  if (!t.Call(hr, "CoCreateInstance by CLSID", GuidString(CLSID_Calculator))) return nullptr;

  for (LPCOLESTR progId : {kTestServerProgId, kTestServerCurrentProgId}) {
    CLSID clsid = GUID_NULL;
    hr = CLSIDFromProgID(progId, &clsid);
    const std::string prefix = U8(progId) + " -> ";
    t.Value(hr, progId == kTestServerProgId ? "CLSIDFromProgID" : "CLSIDFromProgID (through CurVer)",
            prefix + GuidString(clsid), prefix + GuidString(CLSID_Calculator));
  }
  LPOLESTR progId = nullptr;
  hr = ProgIDFromCLSID(CLSID_Calculator, &progId);
  t.Value(hr, "ProgIDFromCLSID", U8(progId), U8(kTestServerProgId));
  CoTaskMemFree(progId);

  ComPtr<ICalculator> byProgId;
  hr = byProgId.CoCreateInstance(kTestServerCurrentProgId, nullptr, CLSCTX_INPROC_SERVER);
  t.Step(SUCCEEDED(hr) && !byProgId.IsEqualObject(calc), "CoCreateInstance by ProgID",
         SUCCEEDED(hr) ? U8(kTestServerCurrentProgId) + ": a second calculator" : HrText(hr));

  ComQIPtr<IServerModule> module(calc);
  Bstr path;
  hr = module ? module->GetModulePath(&path) : E_NOINTERFACE;
  t.Call(hr, "server module", path.ToUtf8());

  ComPtr<ITypeLib> lib;
  hr = LoadRegTypeLib(LIBID_PlatformTestServerLib, 1, 0, LOCALE_NEUTRAL, &lib);
  Bstr doc;
  if (SUCCEEDED(hr)) hr = lib->GetDocumentation(-1, nullptr, &doc, nullptr, nullptr);
  t.Call(hr, "registered type library", doc.ToUtf8());
  return calc;
}

void UseVtable(Transcript& t, ICalculator* calc) {
  t.Section("Calling through the vtable (ICalculator)");
  // Each call is made before its outcome is read: arguments of one call are
  // evaluated in no fixed order.
  Bstr name;
  HRESULT hr = calc->get_Name(&name);
  t.Value(hr, "Name", "\"" + name.ToUtf8() + "\"", "\"Calculator\"");
  Bstr newName(u"Abacus");
  name.Empty();
  hr = calc->put_Name(newName);
  if (SUCCEEDED(hr)) hr = calc->get_Name(&name);
  t.Value(hr, "Name = \"Abacus\", read back", "\"" + name.ToUtf8() + "\"", "\"Abacus\"");
  LONG sum = 0;
  hr = calc->Add(2, 3, &sum);
  t.Value(hr, "Add(2, 3)", std::to_string(sum), "5");
  LONG quotient = 0;
  hr = calc->Divide(17, 5, &quotient);
  t.Value(hr, "Divide(17, 5)", std::to_string(quotient), "3");
  ComPtr<IResults> results;
  LONG count = 0;
  hr = calc->get_Results(&results);
  if (SUCCEEDED(hr)) hr = results->get_Count(&count);
  t.Value(hr, "Results.Count", std::to_string(count), "2");
}

void UseDispatch(Transcript& t, ICalculator* calc) {
  t.Section("Calling through IDispatch (GetIDsOfNames, then Invoke)");
  ComQIPtr<IDispatch> disp(calc);
  if (!t.Step(disp != nullptr, "QueryInterface(IDispatch)", disp ? "ok" : "no IDispatch")) return;
  Dispatcher calculator(disp);
  std::string ids;
  HRESULT hr = S_OK;
  for (const char16_t* name : {u"Name", u"Add", u"Divide", u"Results"}) {
    DISPID id = DISPID_UNKNOWN;
    if (SUCCEEDED(hr)) hr = calculator.IdOf(name, &id);
    ids += (ids.empty() ? "" : ", ") + U8(name) + " " + std::to_string(id);
  }
  t.Value(hr, "GetIDsOfNames", ids, "Name 1, Add 2, Divide 3, Results 5");

  Variant result;
  hr = calculator.Call(u"Name", DISPATCH_PROPERTYPUT, {Variant(u"Slide rule")}, nullptr);
  t.Call(hr, "Name = \"Slide rule\" (put)", "ok");
  hr = calculator.Get(u"Name", &result);
  t.Value(hr, "Name (get)", VariantText(result), "\"Slide rule\"");
  result.Clear();
  hr = calculator.Call(u"Add", DISPATCH_METHOD, {Variant(20), Variant(22)}, &result);
  t.Value(hr, "Add(20, 22)", VariantText(result), "42");

  Variant collection;
  hr = calculator.Get(u"Results", &collection);
  if (SUCCEEDED(hr) && (collection.vt != VT_DISPATCH || collection.pdispVal == nullptr)) hr = DISP_E_TYPEMISMATCH;
  if (!t.Call(hr, "Results", "a collection (IResults)")) return;
  Dispatcher results(collection.pdispVal);
  DISPID itemId = DISPID_UNKNOWN;
  hr = results.IdOf(u"Item", &itemId);
  t.Value(hr, "Results: GetIDsOfNames Item", itemId == DISPID_VALUE ? "DISPID_VALUE" : std::to_string(itemId),
          "DISPID_VALUE");
  result.Clear();
  hr = results.Get(u"Count", &result);
  t.Value(hr, "Results.Count", VariantText(result), "3");
  result.Clear();
  hr = results.Get(u"Item", &result, {Variant(1)});
  t.Value(hr, "Results.Item(1)", VariantText(result), "5");
  result.Clear();
  hr = results.Get(u"Item", &result, {Variant(u"20 + 22")});
  t.Value(hr, "Results.Item(\"20 + 22\")", VariantText(result), "42");

  // _NewEnum by its DISPID, walked one item at a time.
  Variant enumerator;
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  hr = collection.pdispVal->Invoke(DISPID_NEWENUM, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none,
                                   &enumerator, nullptr, nullptr);
  ComPtr<IEnumVARIANT> items;
  if (SUCCEEDED(hr)) {
    hr = enumerator.vt == VT_UNKNOWN && enumerator.punkVal != nullptr
             ? enumerator.punkVal->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&items))
             : DISP_E_TYPEMISMATCH;
  }
  std::string walked;
  while (SUCCEEDED(hr)) {
    Variant item;
    ULONG fetched = 0;
    hr = items->Next(1, &item, &fetched);
    if (hr != S_OK || fetched != 1) break;
    walked += (walked.empty() ? "" : ", ") + VariantText(item);
  }
  t.Value(FAILED(hr) ? hr : S_OK, "Results._NewEnum, IEnumVARIANT", walked, "5, 3, 42");
}

void UseEvents(Transcript& t, ICalculator* calc) {
  t.Section("Events (_ICalculatorEvents through a connection point)");
  CComObject<CCalculatorEvents>* object = nullptr;
  HRESULT hr = CComObject<CCalculatorEvents>::CreateInstance(&object);
  if (!t.Call(hr, "sink object", "made with the class library")) return;
  ComPtr<IUnknown> sink(object->GetUnknown());

  ComQIPtr<IConnectionPointContainer> container(calc);
  ComPtr<IConnectionPoint> point;
  hr = container ? container->FindConnectionPoint(DIID__ICalculatorEvents, &point) : E_NOINTERFACE;
  DWORD cookie = 0;
  if (SUCCEEDED(hr)) hr = point->Advise(sink, &cookie);
  if (!t.Call(hr, "FindConnectionPoint, Advise", "cookie " + std::to_string(cookie))) return;

  LONG sum = 0;
  hr = calc->Add(7, 8, &sum);
  const std::string got = object->calls() == 1 ? "Computed(" + std::to_string(object->last()) + ") received"
                                               : std::to_string(object->calls()) + " events received";
  t.Value(hr, "Add(7, 8)", got, "Computed(15) received");

  hr = point->Unadvise(cookie);
  if (SUCCEEDED(hr)) hr = calc->Add(1, 1, &sum);
  t.Value(hr, "Unadvise, then Add(1, 1)",
          object->calls() == 1 ? "no event" : std::to_string(object->calls() - 1) + " more events", "no event");
}

void ReadErrors(Transcript& t, ICalculator* calc) {
  t.Section("Failures and error info");
  ComQIPtr<ISupportErrorInfo> support(calc);
  HRESULT hr = support ? support->InterfaceSupportsErrorInfo(IID_ICalculator) : E_NOINTERFACE;
  t.Value(hr, "ISupportErrorInfo(ICalculator)", HrText(hr), HrText(S_OK));

  LONG quotient = 0;
  hr = calc->Divide(1, 0, &quotient);
  t.Step(hr == E_INVALIDARG, "Divide(1, 0)", HrText(hr));
  ErrorText error = TakeErrorInfo();
  t.Step(error.present && error.description == "Division by zero: the divisor must not be 0.",
         "  IErrorInfo description", error.present ? "\"" + error.description + "\"" : "no error info");
  t.Step(error.source == U8(kTestServerProgId), "  IErrorInfo source", error.source);

  const char16_t* text = u"std::runtime_error thrown inside the server";
  Bstr what(text);
  hr = calc->ThrowInside(what);
  t.Step(FAILED(hr), "ThrowInside(text)", HrText(hr));
  error = TakeErrorInfo();
  t.Step(error.description == U8(text), "  IErrorInfo description",
         error.present ? "\"" + error.description + "\"" : "no error info");

  // The same through IDispatch: the error info arrives in EXCEPINFO.
  ComPtr<IResults> results;
  hr = calc->get_Results(&results);
  std::u16string description;
  if (SUCCEEDED(hr)) {
    Variant value;
    hr = Dispatcher(results).Call(u"Item", DISPATCH_PROPERTYGET, {Variant(99)}, &value, &description);
  }
  t.Step(hr == E_INVALIDARG, "Invoke Results.Item(99)", HrText(hr));
  t.Step(!description.empty(), "  EXCEPINFO description", "\"" + U8(description) + "\"");
}

int Run() {
  Transcript t;
  std::printf("Platform test server, used from platform_testclient\n");
  ComPtr<ICalculator> calc = CreateServer(t);
  if (calc) {
    UseVtable(t, calc);
    UseDispatch(t, calc);
    UseEvents(t, calc);
    ReadErrors(t, calc);
  }
  return t.Finish();
}

}  // namespace

int main() {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) {
    std::fprintf(stderr, "platform_testclient: CoInitializeEx failed: %s\n", HrText(hr).c_str());
    return 1;
  }
  int code = Run();
  CoUninitialize();
  return code;
}
