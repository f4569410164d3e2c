// An object implementing the interfaces of typelib_test.idl, for the type
// information and dispatch tests. Single-threaded use only.
#pragma once

#include <atomic>
#include <string>

#include "platform/typelib.h"
#include "typelib_test.h"

namespace typelib_test {

// Implements two COM interfaces on one hand-counted object whose methods give results a test can
// predict from the arguments or from a few fields. Both interfaces share one reference count, so
// the object lives until the last reference through either is released. Name, shape and counter
// are the state kept between calls, while the IDispatch methods are stubs. Strings and arrays
// handed out are fresh allocations that the caller must free.
class TestWidget final : public IWidgetEx, public ICounter {
 public:
  TestWidget() = default;
  ~TestWidget() { SysFreeString(name_); }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // IUnknown gets the same pointer as the widget interfaces, because COM identity needs one
    // fixed address for it and the ICounter base sits at another.
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IWidget || riid == IID_IWidgetEx) {
      *ppv = static_cast<IWidgetEx*>(this);
    } else if (riid == IID_ICounter) {
      *ppv = static_cast<ICounter*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    // Keep the new count in a local, since refs_ is gone once the object has deleted itself.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  ULONG refs() const { return refs_; }

  // IDispatch: not what these tests exercise (they call ITypeInfo directly).
  STDMETHODIMP GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** ti) override {
    *ti = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

  // IWidget
  STDMETHODIMP get_Name(BSTR* pVal) override {
    *pVal = SysAllocString(name_ ? name_ : u"");
    return S_OK;
  }
  STDMETHODIMP put_Name(BSTR newVal) override {
    SysFreeString(name_);
    name_ = SysAllocString(newVal ? newVal : u"");
    return S_OK;
  }
  STDMETHODIMP get__NewEnum(IUnknown** pVal) override {
    *pVal = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP get_Count(LONG* pVal) override {
    *pVal = 42;
    return S_OK;
  }
  STDMETHODIMP Add(LONG a, LONG b, LONG* sum) override {
    *sum = a + b;
    return S_OK;
  }
  STDMETHODIMP Scale(DOUBLE factor, LONG base, DOUBLE* result) override {
    *result = factor * base;
    return S_OK;
  }
  STDMETHODIMP Describe(VARIANT detail, BSTR* text) override {
    // An omitted optional argument arrives as VT_ERROR with this scode. A VT_ERROR holding another
    // code falls through to "other".
    if (detail.vt == VT_ERROR && detail.scode == DISP_E_PARAMNOTFOUND) {
      *text = SysAllocString(u"missing");
    } else if (detail.vt == VT_BSTR) {
      *text = SysAllocString(detail.bstrVal);
    } else {
      *text = SysAllocString(u"other");
    }
    return S_OK;
  }
  // The cast cuts toward zero, so both parts keep the sign: -2.75 gives -2 and -0.75.
  STDMETHODIMP Split(DOUBLE value, LONG* whole, DOUBLE* fraction) override {
    *whole = static_cast<LONG>(value);
    *fraction = value - *whole;
    return S_OK;
  }
  STDMETHODIMP Swap(BSTR* text) override {
    // Copy the text before it is freed below. The caller's BSTR is then replaced, "abc" by "cba",
    // and null becomes an empty string.
    std::u16string s(*text ? *text : u"");
    std::u16string r(s.rbegin(), s.rend());
    SysFreeString(*text);
    *text = SysAllocString(r.c_str());
    return S_OK;
  }
  STDMETHODIMP Fail(LONG code) override {
    if (code == 1) {
      ICreateErrorInfo* create = nullptr;
      CreateErrorInfo(&create);
      create->SetSource(const_cast<LPOLESTR>(u"Widget"));
      create->SetDescription(const_cast<LPOLESTR>(u"It broke"));
      create->SetHelpFile(const_cast<LPOLESTR>(u"widget.chm"));
      create->SetHelpContext(7);
      IErrorInfo* info = nullptr;
      create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
      // SetErrorInfo takes its own reference, so both local ones are released afterwards.
      SetErrorInfo(0, info);
      info->Release();
      create->Release();
      return E_FAIL;
    }
    if (code == 2) return E_INVALIDARG;
    if (code < 0) return static_cast<HRESULT>(code);  // that failure, without error info
    return S_OK;
  }
  STDMETHODIMP get_Item(VARIANT index, VARIANT* pVal) override {
    // VariantCopy clears its destination first, so the caller's uninitialised memory must become
    // an empty VARIANT before the call.
    VariantInit(pVal);
    return VariantCopy(pVal, &index);
  }
  STDMETHODIMP get_Shape(Shape* pVal) override {
    *pVal = shape_;
    return S_OK;
  }
  STDMETHODIMP put_Shape(Shape newVal) override {
    shape_ = newVal;
    return S_OK;
  }
  STDMETHODIMP Self(IWidget** me) override {
    *me = this;
    AddRef();
    return S_OK;
  }
  // The argument is borrowed and not released here. Null still succeeds and reports -1; another
  // TestWidget reports 42.
  STDMETHODIMP Take(IWidget* other, LONG* count) override {
    if (!other) {
      *count = -1;
      return S_OK;
    }
    return other->get_Count(count);
  }
  STDMETHODIMP Sum(SAFEARRAY* values, DOUBLE* total) override {
    *total = 0;
    // These defaults describe an empty range, so if the bounds cannot be read the loop is skipped
    // and the total stays 0.
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(values, 1, &lo);
    SafeArrayGetUBound(values, 1, &hi);
    for (LONG i = lo; i <= hi; ++i) {
      VARIANT v, d;
      VariantInit(&v);
      VariantInit(&d);
      SafeArrayGetElement(values, &i, &v);
      // Elements are coerced to double, so integers count too. A failure leaves the partial sum in
      // *total; d needs no clearing because a VT_R8 owns nothing.
      if (FAILED(VariantChangeType(&d, &v, 0, VT_R8))) {
        VariantClear(&v);
        return DISP_E_TYPEMISMATCH;
      }
      *total += d.dblVal;
      VariantClear(&v);
    }
    return S_OK;
  }
  // The weights keep the arguments apart in one number: true, 5, 1.5, 2, 3 and 4.0 give 1000000 +
  // 5 + 15 + 200 + 3 + 4 = 1000227.
  STDMETHODIMP Mix(VARIANT_BOOL on, LONGLONG big, FLOAT f, SHORT s, UCHAR b, DATE when, LONGLONG* r) override {
    *r = (on == VARIANT_TRUE ? 1000000 : 0) + big + static_cast<LONGLONG>(f * 10) + s * 100 + b +
         static_cast<LONGLONG>(when);
    return S_OK;
  }
  STDMETHODIMP Values(SAFEARRAY** values) override {
    *values = SafeArrayCreateVector(VT_I4, 0, 3);
    for (LONG i = 0; i < 3; ++i) {
      LONG v = (i + 1) * 10;
      SafeArrayPutElement(*values, &i, &v);
    }
    return S_OK;
  }
  STDMETHODIMP Greet(BSTR text, BSTR* r) override {
    *r = SysAllocString((std::u16string(text ? text : u"") + u"!").c_str());
    return S_OK;
  }
  // IWidgetEx
  STDMETHODIMP Twice(LONG value, LONG* result) override {
    *result = value * 2;
    return S_OK;
  }
  // ICounter
  STDMETHODIMP Next(LONG* value) override {
    *value = ++counter_;
    return S_OK;
  }

 private:
  // Starts at 1: the creator holds the first reference and gives it up with Release.
  std::atomic<ULONG> refs_{1};
  BSTR name_ = nullptr;
  Shape shape_ = Shape_Circle;
  // Incremented before it is returned, so the first Next yields 1.
  LONG counter_ = 0;
};

}  // namespace typelib_test
