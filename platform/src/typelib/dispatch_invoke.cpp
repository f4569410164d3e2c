// ITypeInfo::Invoke: matching DISPPARAMS to a function's parameters,
// converting the arguments, calling the vtable slot and turning the result
// into automation's (result VARIANT, EXCEPINFO).
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/guard.h"
#include "platform/messages.h"
#include "platform/utf.h"
#include "typelib/typelib_internal.h"

namespace platform::tlb {

namespace {

// Carries out an automation call on a vtable method. BuildPlan works out once, from the type
// library's description, how each parameter is passed, and InvokeFunction follows that plan for a
// given DISPPARAMS. It binds arguments to parameters, gives each parameter a Slot holding its
// value and any temporary storage, makes the call through libffi, then moves results to the caller
// or turns a failure into EXCEPINFO. Slots owns the temporaries, so early returns release them
// too. DispInvoke and DispGetIDsOfNames at the end just forward to an ITypeInfo.
bool IsMissing(const VARIANT* v) { return v->vt == VT_ERROR && v->scode == DISP_E_PARAMNOTFOUND; }

// A failure of VariantChangeType as Invoke reports it.
HRESULT CoercionError(HRESULT hr) {
  // These two tell the caller something a type mismatch would hide: 70000 does not fit a VT_I2
  // although the types are convertible, and lack of memory says nothing about the argument.
  if (hr == DISP_E_OVERFLOW || hr == E_OUTOFMEMORY) return hr;
  return DISP_E_TYPEMISMATCH;
}

// src (dereferenced when VT_BYREF) converted to vt in *dst.
HRESULT Coerce(VARIANT* src, VARTYPE vt, VARIANT* dst) {
  // dst must already be a valid VARIANT, because VariantChangeType clears it before writing. The
  // zeroed temp of a Slot meets this as VT_EMPTY.
  if (!(src->vt & VT_BYREF)) return VariantChangeType(dst, src, 0, vt);
  VARIANT value;
  VariantInit(&value);
  HRESULT hr = VariantCopyInd(&value, src);
  if (SUCCEEDED(hr)) hr = VariantChangeType(dst, &value, 0, vt);
  VariantClear(&value);
  return hr;
}

// The [defaultvalue] of a parameter as a VARIANT (VT_EMPTY when none).
HRESULT DefaultOf(const PlatformTlbParam& p, VARIANT* out) {
  VariantInit(out);
  // S_OK with VT_EMPTY stands for "no default", so callers look at the type as well as the
  // HRESULT.
  if (!(p.flags & PARAMFLAG_FHASDEFAULT)) return S_OK;
  const PlatformTlbDefault& d = p.defaultValue;
  switch (d.vt) {
    case VT_BSTR:
      out->bstrVal = SysAllocString(d.s ? d.s : u"");
      // The type is set after this check, so a failed allocation leaves out as VT_EMPTY and still
      // fit to clear.
      if (!out->bstrVal) return E_OUTOFMEMORY;
      out->vt = VT_BSTR;
      break;
    case VT_R8:
      out->vt = VT_R8;
      out->dblVal = d.r;
      break;
    case VT_BOOL:
      out->vt = VT_BOOL;
      out->boolVal = d.i ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    case VT_I8:
      out->vt = VT_I8;
      out->llVal = d.i;
      break;
    case VT_I4:
      out->vt = VT_I4;
      out->lVal = static_cast<LONG>(d.i);
      break;
    default:
      break;
  }
  return S_OK;
}

// Prefers the error object the callee left on the thread, then the system text, then the bare
// number. The original failure code moves into scode, and the caller sees DISP_E_EXCEPTION
// instead.
HRESULT FillException(HRESULT hr, EXCEPINFO* e) {
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) == S_OK && info) {
    info->GetSource(&e->bstrSource);
    info->GetDescription(&e->bstrDescription);
    info->GetHelpFile(&e->bstrHelpFile);
    info->GetHelpContext(&e->dwHelpContext);
    // GetErrorInfo hands over its reference along with the object, so it is given back here.
    info->Release();
  } else if (const char16_t* text = platform::FindSystemMessage(static_cast<DWORD>(hr))) {
    // The system's text as FormatMessageW gives it (inserts left as written),
    // without its line break.
    std::u16string_view line(text);
    while (!line.empty() && (line.back() == u'\n' || line.back() == u'\r')) line.remove_suffix(1);
    e->bstrDescription = SysAllocStringLen(line.data(), static_cast<UINT>(line.size()));
  } else {
    char buffer[48];
    std::snprintf(buffer, sizeof(buffer), "Error 0x%08X", static_cast<unsigned>(hr));
    e->bstrDescription = SysAllocString(platform::ToUtf16(buffer).c_str());
  }
  e->wCode = 0;
  e->scode = hr;
  return DISP_E_EXCEPTION;
}

// What Invoke keeps for one parameter during a call.
struct Slot {
  VARIANT value;  // what DispCallFunc-style passing reads
  VARIANT temp;  // a converted copy or the storage of an [out] value; cleared after the call
  VARIANT* arg;  // the caller's argument, or null
  VARIANT* writeBack;  // VT_BYREF|VT_VARIANT target of an [out] value kept in temp
  IUnknown* release;  // an interface asked for on the caller's object
  SAFEARRAY* ownedArray;  // the [vararg] array Invoke built
  VARTYPE vt;  // type of `value` as passed
  // Says that ~Slots must clear temp. It goes back to false once the contents have been moved to
  // the caller.
  bool tempUsed;
  bool passArg;  // pass the caller's VARIANT itself (VARIANT by value)
};

// Slots on the stack for common functions, on the heap for long ones.
class Slots {
 public:
  explicit Slots(size_t n) : n_(n) {
    // Up to 8 parameters use the inline array and a ninth moves them all to the heap. slots_ may
    // thus point into this very object, so a Slots must stay where it was built; the unique_ptr
    // member already rules out copying.
    slots_ = n <= kInline ? inline_ : (heap_ = std::unique_ptr<Slot[]>(new Slot[n])).get();
    // All zero: VT_EMPTY values whose data is null, so that storage a
    // function did not write is still safe to clear.
    std::memset(static_cast<void*>(slots_), 0, n * sizeof(Slot));
  }
  // Runs on each way out of the call, including a failed conversion halfway through the
  // parameters. Slots not reached yet are still all zero and are skipped.
  ~Slots() {
    for (size_t i = 0; i < n_; ++i) {
      Slot& s = slots_[i];
      if (s.tempUsed) VariantClear(&s.temp);
      if (s.release) s.release->Release();
      if (s.ownedArray) SafeArrayDestroy(s.ownedArray);
    }
  }
  Slot& operator[](size_t i) { return slots_[i]; }

 private:
  static constexpr size_t kInline = 8;
  size_t n_;
  Slot inline_[kInline];
  std::unique_ptr<Slot[]> heap_;
  Slot* slots_;
};

// Sets a zero value of type vt (null BSTR, null pointer, 0).
void ZeroValue(VARTYPE vt, VARIANT* v) {
  VariantInit(v);
  v->vt = vt;
  v->llVal = 0;
}

}  // namespace

// Reports through plan->status instead of a return value, so InvokeFunction can test the outcome
// on each call without building the plan again.
void TypeInfoImpl::BuildPlan(UINT index, CallPlan* plan) {
  // Out of memory is the plan's status too.
  const HRESULT built = platform::ComGuard([&] {
    const PlatformTlbFunc& f = type().funcs[index];
    size_t n = static_cast<size_t>(f.paramCount);
    plan->vararg = f.optionalCount == -1;
    plan->params.resize(n);
    for (size_t i = 0; i < n; ++i) {
      // Lists the parameters a caller can supply. For (in, lcid, in, retval) it holds 0 and 2, and
      // positional arguments are matched against that list rather than the full one.
      if (!(f.params[i].flags & (PARAMFLAG_FRETVAL | PARAMFLAG_FLCID))) plan->visible.push_back(static_cast<SHORT>(i));
    }
    int varargIndex = plan->vararg && !plan->visible.empty() ? plan->visible.back() : -1;
    // This shifts the list by one: parameter i is described by argTypes[i + 1], just as
    // InvokeFunction stores it in values[i + 1].
    plan->argTypes.push_back(&ffi_type_pointer);  // this
    for (size_t i = 0; i < n; ++i) {
      const PlatformTlbParam& p = f.params[i];
      ParamPlan& pp = plan->params[i];
      pp.param = &p;
      pp.flags = p.flags;
      pp.vt = static_cast<VARTYPE>(p.vt & ~VT_BYREF);
      bool byref = (p.vt & VT_BYREF) != 0;
      ffi_type* t = &ffi_type_pointer;
      // The order of these tests decides the kind. FRETVAL is tested before FOUT because a return
      // parameter usually carries both flags, and the special roles come before the plain
      // by-reference and by-value cases.
      if (p.flags & PARAMFLAG_FLCID) {
        pp.kind = ParamPlan::kLcid;
        pp.vt = VT_UI4;
        t = &ffi_type_uint32;
      } else if (p.vt == VT_EMPTY) {
        pp.kind = ParamPlan::kUnsupported;
      } else if (p.flags & PARAMFLAG_FRETVAL) {
        pp.kind = byref ? ParamPlan::kRetval : ParamPlan::kUnsupported;
        plan->retval = static_cast<int>(i);
      } else if (p.flags & PARAMFLAG_FOUT) {
        pp.kind = byref ? ParamPlan::kOut : ParamPlan::kUnsupported;
      } else if (static_cast<int>(i) == varargIndex) {
        pp.kind = p.vt == (VT_ARRAY | VT_VARIANT) ? ParamPlan::kVararg : ParamPlan::kUnsupported;
      } else if (byref) {
        pp.kind = ParamPlan::kInPointer;
      } else if (p.vt == VT_VARIANT) {
        pp.kind = ParamPlan::kVariant;
        t = FfiTypeOf(VT_VARIANT);
      } else if (p.type.vt == VT_USERDEFINED && (p.vt == VT_DISPATCH || p.vt == VT_UNKNOWN)) {
        pp.kind = ParamPlan::kInterface;
        TypeInfoImpl* target = nullptr;
        HRESULT hr = lib_->ResolveRef(static_cast<UINT>(p.type.ref), &target);
        // The interface's IID is needed at call time to query the caller's object, so an
        // unresolved reference makes the whole function uncallable.
        if (FAILED(hr)) {
          plan->status = hr;
          return;
        }
        pp.iid = target->type().guid;
      } else {
        pp.kind = ParamPlan::kValue;
        t = FfiTypeOf(pp.vt);
      }
      if (pp.kind == ParamPlan::kUnsupported || !t || t == &ffi_type_void) {
        plan->status = DISP_E_BADVARTYPE;
        return;
      }
      plan->argTypes.push_back(t);
    }
    // VT_ERROR marks the return value as a status to be checked. Another type makes it a value
    // that may become the caller's result.
    plan->returnVt = f.ret.vt == VT_HRESULT && f.ret.pointers == 0 ? static_cast<VARTYPE>(VT_ERROR) : f.retVt;
    ffi_type* ret = FfiTypeOf(plan->returnVt);
    if (!ret || plan->returnVt == VT_VARIANT) {
      plan->status = DISP_E_BADVARTYPE;
      return;
    }
    if (f.vtableSlot < 0) {
      plan->status = DISP_E_MEMBERNOTFOUND;
      return;
    }
    // The cif keeps a pointer to the argTypes buffer, so that vector must not grow or be released
    // while the plan is in use.
    if (ffi_prep_cif(&plan->cif, FFI_DEFAULT_ABI, static_cast<unsigned>(plan->argTypes.size()), ret,
                     plan->argTypes.data()) != FFI_OK) {
      plan->status = DISP_E_BADVARTYPE;
    }
  });
  if (FAILED(built)) plan->status = built;
}

// Arguments are bound and checked for completeness before any is converted, and all are converted
// before the call, so an error found along the way means the method was not run. argErr receives
// an index into rgvarg, not a parameter number.
HRESULT InvokeFunction(TypeInfoImpl* owner, UINT funcIndex, void* instance, WORD wFlags, DISPPARAMS* dp,
                       VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) {
  const CallPlan& plan = owner->Plan(funcIndex);
  if (FAILED(plan.status)) return plan.status;
  const PlatformTlbFunc& f = owner->type().funcs[funcIndex];
  const UINT cArgs = dp->cArgs;
  const UINT cNamed = dp->cNamedArgs;
  if (cNamed > cArgs || (cArgs && !dp->rgvarg) || (cNamed && !dp->rgdispidNamedArgs)) return E_INVALIDARG;
  const size_t n = plan.params.size();
  const size_t nvis = plan.visible.size();
  // A vararg function's last visible parameter is the array built here, so it is not bound to a
  // single argument: 3 visible parameters leave 2 fixed ones.
  const size_t fixed = plan.vararg ? nvis - 1 : nvis;
  const UINT positional = cArgs - cNamed;
  if (!plan.vararg && positional > nvis) return DISP_E_BADPARAMCOUNT;

  return platform::ComGuard([&]() -> HRESULT {
    Slots slots(n);
    auto fail = [&](HRESULT hr, int rgIndex) {
      if (argErr && rgIndex >= 0) *argErr = static_cast<UINT>(rgIndex);
      return hr;
    };
    // Positional arguments come last in rgvarg, in reverse order.
    for (size_t k = 0; k < positional && k < fixed; ++k) slots[plan.visible[k]].arg = &dp->rgvarg[cArgs - 1 - k];
    // Named arguments fill the front of rgvarg, in step with their ids. With cArgs 3 and cNamed 1,
    // rgvarg[2] and rgvarg[1] are the first and second positional arguments and rgvarg[0] is the
    // named one.
    for (UINT j = 0; j < cNamed; ++j) {
      DISPID id = dp->rgdispidNamedArgs[j];
      int target = -1;
      // A property put names its new value by this special id instead of an index; the value
      // belongs to the last fixed parameter, after any index arguments.
      if (id == DISPID_PROPERTYPUT) {
        if ((f.invkind & (INVOKE_PROPERTYPUT | INVOKE_PROPERTYPUTREF)) && fixed > 0) target = plan.visible[fixed - 1];
      } else if (id >= 0 && static_cast<size_t>(id) < n) {
        for (size_t k = 0; k < fixed; ++k) {
          if (plan.visible[k] == id) target = id;
        }
      }
      // Covers an unknown id and also a parameter that already has an argument, so naming one that
      // was filled by position is refused.
      if (target < 0 || slots[target].arg) return fail(DISP_E_PARAMNOTFOUND, static_cast<int>(j));
      slots[target].arg = &dp->rgvarg[j];
    }
    for (size_t k = 0; k < fixed; ++k) {
      const ParamPlan& pp = plan.params[plan.visible[k]];
      if (!slots[plan.visible[k]].arg && !(pp.flags & (PARAMFLAG_FOPT | PARAMFLAG_FHASDEFAULT))) {
        return cNamed ? DISP_E_PARAMNOTOPTIONAL : DISP_E_BADPARAMCOUNT;
      }
    }

    // Each parameter's value as the function takes it.
    for (size_t i = 0; i < n; ++i) {
      const ParamPlan& pp = plan.params[i];
      Slot& s = slots[i];
      VARIANT* arg = s.arg;
      int argIndex = arg ? static_cast<int>(arg - dp->rgvarg) : -1;
      // An argument can be left out by not being there or by an explicit DISP_E_PARAMNOTFOUND
      // marker. Both lead to the default value where the parameter has one.
      bool missing = !arg || IsMissing(arg);
      switch (pp.kind) {
        case ParamPlan::kLcid:
          s.vt = VT_UI4;
          s.value.vt = VT_UI4;
          s.value.ulVal = LOCALE_USER_DEFAULT;
          break;
        case ParamPlan::kRetval:
          s.vt = VT_BYREF | pp.vt;
          // The function writes straight into temp. Its type stays VT_EMPTY until after the call,
          // so clearing it after an earlier failure does nothing.
          s.tempUsed = true;
          s.value.vt = s.vt;
          s.value.byref = ArgumentAddress(&s.temp, pp.vt);
          break;
        case ParamPlan::kVariant:
          s.vt = VT_VARIANT;
          // A marker the caller passed explicitly goes through unchanged when there is no default.
          // If there is no argument at all, or a default exists, temp supplies the default or a
          // marker made here.
          if (!missing || (arg && !(pp.flags & PARAMFLAG_FHASDEFAULT))) {
            s.passArg = true;  // the caller's VARIANT as it is
          } else {
            s.tempUsed = true;
            HRESULT hr = DefaultOf(*pp.param, &s.temp);
            if (FAILED(hr)) return hr;
            if (s.temp.vt == VT_EMPTY) {
              s.temp.vt = VT_ERROR;
              s.temp.scode = DISP_E_PARAMNOTFOUND;
            }
          }
          break;
        case ParamPlan::kValue: {
          s.vt = pp.vt;
          if (missing) {
            VARIANT def;
            HRESULT hr = DefaultOf(*pp.param, &def);
            if (FAILED(hr)) return hr;
            s.tempUsed = true;
            if (def.vt == VT_EMPTY) {
              ZeroValue(pp.vt, &s.temp);
            } else {
              hr = VariantChangeType(&s.temp, &def, 0, pp.vt);
              VariantClear(&def);
              if (FAILED(hr)) return fail(CoercionError(hr), argIndex);
            }
          } else if (arg->vt == pp.vt) {
            s.value = *arg;  // a shallow view: the caller keeps ownership
          } else {
            s.tempUsed = true;
            HRESULT hr = Coerce(arg, pp.vt, &s.temp);
            if (FAILED(hr)) return fail(CoercionError(hr), argIndex);
          }
          // value shares its data with temp; temp alone is cleared later, so a string or object is
          // not freed twice.
          if (s.tempUsed) s.value = s.temp;
          break;
        }
        case ParamPlan::kInterface: {
          s.vt = pp.vt;
          s.value.vt = pp.vt;
          s.value.punkVal = nullptr;
          if (missing) break;
          VARTYPE base = static_cast<VARTYPE>(arg->vt & ~VT_BYREF);
          if (base != VT_UNKNOWN && base != VT_DISPATCH) return fail(DISP_E_TYPEMISMATCH, argIndex);
          IUnknown* object = (arg->vt & VT_BYREF) ? *arg->ppunkVal : arg->punkVal;
          if (!object) break;
          void* itf = nullptr;
          // The slot number is valid for the declared interface's vtable alone, so the object is
          // asked for exactly that IID. The reference gained is kept in release until the call is
          // over.
          if (FAILED(object->QueryInterface(pp.iid, &itf)) || !itf) return fail(DISP_E_TYPEMISMATCH, argIndex);
          s.release = static_cast<IUnknown*>(itf);
          s.value.punkVal = static_cast<IUnknown*>(itf);
          break;
        }
        case ParamPlan::kInPointer: {
          s.vt = VT_BYREF | pp.vt;
          s.value.vt = s.vt;
          if (pp.vt == VT_VARIANT) {
            if (missing) {
              s.tempUsed = true;
              s.temp.vt = VT_ERROR;
              s.temp.scode = DISP_E_PARAMNOTFOUND;
              s.value.byref = &s.temp;
            } else {
              // A reference to a VARIANT is unwrapped by one level; otherwise the callee gets the
              // address of the caller's own element in rgvarg.
              s.value.byref = arg->vt == (VT_BYREF | VT_VARIANT) ? arg->pvarVal : arg;
            }
            break;
          }
          // On an exact type match the callee works on the caller's storage. In the other cases it
          // gets a converted or zeroed temporary, and what it writes there is dropped.
          if (!missing && arg->vt == (VT_BYREF | pp.vt)) {
            s.value.byref = arg->byref;
            break;
          }
          s.tempUsed = true;
          if (missing) {
            ZeroValue(pp.vt, &s.temp);
          } else {
            HRESULT hr = Coerce(arg, pp.vt, &s.temp);
            if (FAILED(hr)) return fail(CoercionError(hr), argIndex);
          }
          s.value.byref = ArgumentAddress(&s.temp, pp.vt);
          break;
        }
        case ParamPlan::kOut: {
          s.vt = VT_BYREF | pp.vt;
          s.value.vt = s.vt;
          bool isInterface = pp.vt == VT_UNKNOWN || pp.vt == VT_DISPATCH;
          if (!arg) {
            // A left-out optional [out]: storage of our own, dropped after.
            s.tempUsed = true;
            if (pp.vt == VT_VARIANT) {
              s.temp.vt = VT_ERROR;
              s.temp.scode = DISP_E_PARAMNOTFOUND;
            }
            s.value.byref = ArgumentAddress(&s.temp, pp.vt);
          } else if (arg->vt == (VT_BYREF | pp.vt) ||
                     (isInterface && (arg->vt == (VT_BYREF | VT_UNKNOWN) || arg->vt == (VT_BYREF | VT_DISPATCH)))) {
            s.value.byref = arg->byref;
          } else if (arg->vt == (VT_BYREF | VT_VARIANT) && arg->pvarVal) {
            s.tempUsed = true;
            // The caller offers a VARIANT where the function wants a typed pointer. The function
            // writes into temp, and after a successful call the value moves to this target. If the
            // parameter is also [in], temp starts with the target's converted value.
            s.writeBack = arg->pvarVal;
            if (pp.flags & PARAMFLAG_FIN) {
              HRESULT hr = Coerce(arg->pvarVal, pp.vt, &s.temp);
              if (FAILED(hr)) return fail(CoercionError(hr), argIndex);
            } else {
              ZeroValue(pp.vt, &s.temp);
              s.temp.vt = VT_EMPTY;
            }
            s.value.byref = ArgumentAddress(&s.temp, pp.vt);
          } else {
            return fail(DISP_E_TYPEMISMATCH, argIndex);
          }
          break;
        }
        case ParamPlan::kVararg: {
          s.vt = VT_ARRAY | VT_VARIANT;
          // With 5 positional arguments and 2 fixed parameters, extra is 3, and the loop reads
          // rgvarg[2], rgvarg[1] and rgvarg[0], which restores the calling order. With none left
          // over, the function still gets an array, an empty one.
          LONG extra = positional > fixed ? static_cast<LONG>(positional - fixed) : 0;
          SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(extra));
          if (!array) return E_OUTOFMEMORY;
          // Handed to the slot before it is filled, so a failing element still gets the array
          // destroyed.
          s.ownedArray = array;
          s.value.vt = s.vt;
          s.value.parray = array;
          for (LONG k = 0; k < extra; ++k) {
            VARIANT* src = &dp->rgvarg[cArgs - 1 - fixed - static_cast<UINT>(k)];
            VARIANT copy;
            VariantInit(&copy);
            HRESULT hr = VariantCopyInd(&copy, src);
            if (SUCCEEDED(hr)) hr = SafeArrayPutElement(array, &k, &copy);
            VariantClear(&copy);
            if (FAILED(hr)) return fail(hr, static_cast<int>(src - dp->rgvarg));
          }
          break;
        }
        case ParamPlan::kUnsupported:
          return DISP_E_BADVARTYPE;
      }
    }

    // The call.
    void* inlineValues[9];
    std::unique_ptr<void*[]> heapValues;
    // Nine entries hold the instance and 8 parameters, the same limit at which Slots moves to the
    // heap.
    void** values = n + 1 <= 9 ? inlineValues : (heapValues = std::unique_ptr<void*[]>(new void*[n + 1])).get();
    values[0] = &instance;
    for (size_t i = 0; i < n; ++i) {
      Slot& s = slots[i];
      if (s.passArg) {
        values[i + 1] = s.arg;
      } else if (s.vt == VT_VARIANT) {
        values[i + 1] = &s.temp;
      } else {
        values[i + 1] = ArgumentAddress(&s.value, s.vt);
      }
    }
    // vtableSlot is an index, unlike the byte offset that DispCallFunc takes.
    void* fn = (*static_cast<void***>(instance))[f.vtableSlot];
    SetErrorInfo(0, nullptr);  // only what this call reports counts
    alignas(16) unsigned char raw[16] = {};
    ffi_call(const_cast<ffi_cif*>(&plan.cif), FFI_FN(fn), raw, values);

    HRESULT hr = S_OK;
    VARIANT returned;
    VariantInit(&returned);
    if (plan.returnVt == VT_ERROR) {
      hr = static_cast<HRESULT>(*reinterpret_cast<ffi_sarg*>(raw));
    } else {
      StoreResult(raw, plan.returnVt, &returned);
    }
    // Values the function wrote now carry their types.
    for (size_t i = 0; i < n; ++i) {
      const ParamPlan& pp = plan.params[i];
      Slot& s = slots[i];
      // Runs before the failure check, so a string or object written by a function that then
      // failed is released with its slot. A VARIANT is left alone because the callee sets its type
      // itself.
      if ((pp.kind == ParamPlan::kRetval || pp.kind == ParamPlan::kOut) && s.tempUsed && pp.vt != VT_VARIANT) {
        s.temp.vt = pp.vt;
      }
    }
    if (FAILED(hr)) {
      VariantClear(&returned);
      if (!excepInfo) return hr;
      return FillException(hr, excepInfo);
    }
    for (size_t i = 0; i < n; ++i) {
      Slot& s = slots[i];
      if (s.writeBack) {
        // The target's old value is released first, then temp moves in bitwise. Resetting temp
        // keeps the destructor from freeing what the caller now owns.
        VariantClear(s.writeBack);
        *s.writeBack = s.temp;
        VariantInit(&s.temp);
        s.tempUsed = false;
      }
    }
    // A [retval] parameter takes precedence over the function's own return value. If the caller
    // wants no result, the value stays in temp and is released there.
    if (plan.retval >= 0) {
      Slot& s = slots[static_cast<size_t>(plan.retval)];
      if (result) {
        *result = s.temp;
        VariantInit(&s.temp);
        s.tempUsed = false;
      }
    } else if (result && plan.returnVt != VT_ERROR) {
      *result = returned;
      VariantInit(&returned);
    }
    VariantClear(&returned);
    // A success code other than S_OK, such as S_FALSE, reaches the caller unchanged.
    return hr;
  });
}

}  // namespace platform::tlb

// Rejects a null type info and leaves the name lookup to it.
STDAPI DispGetIDsOfNames(ITypeInfo* ptinfo, LPOLESTR* rgszNames, UINT cNames, DISPID* rgdispid) {
  if (!ptinfo) return E_INVALIDARG;
  return ptinfo->GetIDsOfNames(rgszNames, cNames, rgdispid);
}

// Same forwarding for a call: _this is the object the type info's Invoke will act on, and the
// HRESULT comes back as Invoke gave it.
STDAPI DispInvoke(void* _this, ITypeInfo* ptinfo, DISPID dispidMember, WORD wFlags, DISPPARAMS* pparams,
                  VARIANT* pvarResult, EXCEPINFO* pexcepinfo, UINT* puArgErr) {
  if (!ptinfo) return E_INVALIDARG;
  return ptinfo->Invoke(_this, dispidMember, wFlags, pparams, pvarResult, pexcepinfo, puArgErr);
}
