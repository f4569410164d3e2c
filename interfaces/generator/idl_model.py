"""The model of an IDL file: types, attributes, declarations; constant expressions."""

import os
import re
import sys

from idl_lexer import *  # noqa: F401,F403


# --------------------------------------------------------------------------
# The model

VT = {
    "VT_EMPTY": 0, "VT_NULL": 1, "VT_I2": 2, "VT_I4": 3, "VT_R4": 4, "VT_R8": 5, "VT_CY": 6, "VT_DATE": 7,
    "VT_BSTR": 8, "VT_DISPATCH": 9, "VT_ERROR": 10, "VT_BOOL": 11, "VT_VARIANT": 12, "VT_UNKNOWN": 13,
    "VT_DECIMAL": 14, "VT_I1": 16, "VT_UI1": 17, "VT_UI2": 18, "VT_UI4": 19, "VT_I8": 20, "VT_UI8": 21,
    "VT_INT": 22, "VT_UINT": 23, "VT_VOID": 24, "VT_HRESULT": 25, "VT_PTR": 26, "VT_SAFEARRAY": 27,
    "VT_USERDEFINED": 29,
}
VT_NAME = {v: k for k, v in VT.items()}
VT_ARRAY = 0x2000
VT_BYREF = 0x4000

# Base types: IDL spelling -> (VARTYPE name, C++ spelling).
BASE_TYPES = {
    "long": ("VT_I4", "LONG"), "signed long": ("VT_I4", "LONG"), "LONG": ("VT_I4", "LONG"),
    "int": ("VT_INT", "INT"), "signed int": ("VT_INT", "INT"), "INT": ("VT_INT", "INT"),
    "BOOL": ("VT_I4", "BOOL"), "long int": ("VT_I4", "LONG"),
    "short": ("VT_I2", "SHORT"), "signed short": ("VT_I2", "SHORT"), "SHORT": ("VT_I2", "SHORT"),
    "char": ("VT_I1", "CHAR"), "signed char": ("VT_I1", "CHAR"), "CHAR": ("VT_I1", "CHAR"),
    "unsigned char": ("VT_UI1", "UCHAR"), "UCHAR": ("VT_UI1", "UCHAR"), "BYTE": ("VT_UI1", "BYTE"),
    "byte": ("VT_UI1", "BYTE"), "boolean": ("VT_UI1", "BYTE"),
    "unsigned short": ("VT_UI2", "USHORT"), "USHORT": ("VT_UI2", "USHORT"), "WORD": ("VT_UI2", "WORD"),
    "unsigned long": ("VT_UI4", "ULONG"), "ULONG": ("VT_UI4", "ULONG"), "DWORD": ("VT_UI4", "DWORD"),
    "unsigned int": ("VT_UINT", "UINT"), "UINT": ("VT_UINT", "UINT"), "unsigned": ("VT_UINT", "UINT"),
    "hyper": ("VT_I8", "LONGLONG"), "__int64": ("VT_I8", "LONGLONG"), "LONGLONG": ("VT_I8", "LONGLONG"),
    "int64": ("VT_I8", "LONGLONG"), "INT64": ("VT_I8", "LONGLONG"), "long long": ("VT_I8", "LONGLONG"),
    "unsigned hyper": ("VT_UI8", "ULONGLONG"), "unsigned __int64": ("VT_UI8", "ULONGLONG"),
    "ULONGLONG": ("VT_UI8", "ULONGLONG"), "UINT64": ("VT_UI8", "ULONGLONG"),
    "unsigned long long": ("VT_UI8", "ULONGLONG"),
    "float": ("VT_R4", "FLOAT"), "FLOAT": ("VT_R4", "FLOAT"),
    "double": ("VT_R8", "DOUBLE"), "DOUBLE": ("VT_R8", "DOUBLE"),
    "BSTR": ("VT_BSTR", "BSTR"), "VARIANT": ("VT_VARIANT", "VARIANT"), "VARIANTARG": ("VT_VARIANT", "VARIANT"),
    "VARIANT_BOOL": ("VT_BOOL", "VARIANT_BOOL"), "DATE": ("VT_DATE", "DATE"),
    "SCODE": ("VT_ERROR", "SCODE"), "HRESULT": ("VT_HRESULT", "HRESULT"),
    "CY": ("VT_CY", "CY"), "CURRENCY": ("VT_CY", "CY"),
    "void": ("VT_VOID", "void"), "VOID": ("VT_VOID", "void"),
    "IUnknown": ("VT_UNKNOWN", "IUnknown"), "IDispatch": ("VT_DISPATCH", "IDispatch"),
}
INT_WORDS = ("signed", "unsigned", "short", "long", "int", "char", "hyper", "__int64")

# Names that id(), defaultvalue() and enum values may use without a definition.
BUILTIN_CONSTANTS = {
    "DISPID_UNKNOWN": -1, "DISPID_VALUE": 0, "DISPID_PROPERTYPUT": -3, "DISPID_NEWENUM": -4,
    "DISPID_EVALUATE": -5, "DISPID_CONSTRUCTOR": -6, "DISPID_DESTRUCTOR": -7, "DISPID_COLLECT": -8,
    "VARIANT_TRUE": -1, "VARIANT_FALSE": 0, "TRUE": 1, "FALSE": 0, "NULL": 0,
    "S_OK": 0, "S_FALSE": 1, "LOCALE_USER_DEFAULT": 0x400, "LOCALE_SYSTEM_DEFAULT": 0x800,
}

STDOLE_LIBID = (0x00020430, 0x0000, 0x0000, (0xC0, 0, 0, 0, 0, 0, 0, 0x46))
STANDARD_IMPORTS = ("oaidl.idl", "ocidl.idl", "unknwn.idl", "objidl.idl", "wtypes.idl", "oleidl.idl",
                    "servprov.idl", "urlmon.idl", "docobj.idl")
STDOLE_FILES = ("stdole2.tlb", "stdole32.tlb")

TYPEFLAG = {"FAPPOBJECT": 0x1, "FCANCREATE": 0x2, "FLICENSED": 0x4, "FPREDECLID": 0x8, "FHIDDEN": 0x10,
            "FCONTROL": 0x20, "FDUAL": 0x40, "FNONEXTENSIBLE": 0x80, "FOLEAUTOMATION": 0x100,
            "FRESTRICTED": 0x200, "FAGGREGATABLE": 0x400, "FREPLACEABLE": 0x800, "FDISPATCHABLE": 0x1000,
            "FREVERSEBIND": 0x2000, "FPROXY": 0x4000}
FUNCFLAG = {"restricted": 0x1, "source": 0x2, "bindable": 0x4, "requestedit": 0x8, "displaybind": 0x10,
            "defaultbind": 0x20, "hidden": 0x40, "usesgetlasterror": 0x80, "defaultcollelem": 0x100,
            "uidefault": 0x200, "nonbrowsable": 0x400, "replaceable": 0x800, "immediatebind": 0x1000}
FUNCFLAG_NAME = {0x1: "FUNCFLAG_FRESTRICTED", 0x2: "FUNCFLAG_FSOURCE", 0x4: "FUNCFLAG_FBINDABLE",
                 0x8: "FUNCFLAG_FREQUESTEDIT", 0x10: "FUNCFLAG_FDISPLAYBIND", 0x20: "FUNCFLAG_FDEFAULTBIND",
                 0x40: "FUNCFLAG_FHIDDEN", 0x80: "FUNCFLAG_FUSESGETLASTERROR", 0x100: "FUNCFLAG_FDEFAULTCOLLELEM",
                 0x200: "FUNCFLAG_FUIDEFAULT", 0x400: "FUNCFLAG_FNONBROWSABLE", 0x800: "FUNCFLAG_FREPLACEABLE",
                 0x1000: "FUNCFLAG_FIMMEDIATEBIND"}
VARFLAG = {"readonly": 0x1, "source": 0x2, "bindable": 0x4, "requestedit": 0x8, "displaybind": 0x10,
           "defaultbind": 0x20, "hidden": 0x40, "restricted": 0x80, "defaultcollelem": 0x100,
           "uidefault": 0x200, "nonbrowsable": 0x400, "replaceable": 0x800, "immediatebind": 0x1000}
VARFLAG_NAME = {0x1: "VARFLAG_FREADONLY", 0x2: "VARFLAG_FSOURCE", 0x4: "VARFLAG_FBINDABLE",
                0x8: "VARFLAG_FREQUESTEDIT", 0x10: "VARFLAG_FDISPLAYBIND", 0x20: "VARFLAG_FDEFAULTBIND",
                0x40: "VARFLAG_FHIDDEN", 0x80: "VARFLAG_FRESTRICTED", 0x100: "VARFLAG_FDEFAULTCOLLELEM",
                0x200: "VARFLAG_FUIDEFAULT", 0x400: "VARFLAG_FNONBROWSABLE", 0x800: "VARFLAG_FREPLACEABLE",
                0x1000: "VARFLAG_FIMMEDIATEBIND"}
PARAMFLAG_NAME = {0x1: "PARAMFLAG_FIN", 0x2: "PARAMFLAG_FOUT", 0x4: "PARAMFLAG_FLCID", 0x8: "PARAMFLAG_FRETVAL",
                  0x10: "PARAMFLAG_FOPT", 0x20: "PARAMFLAG_FHASDEFAULT"}
IMPLTYPEFLAG_NAME = {0x1: "IMPLTYPEFLAG_FDEFAULT", 0x2: "IMPLTYPEFLAG_FSOURCE", 0x4: "IMPLTYPEFLAG_FRESTRICTED",
                     0x8: "IMPLTYPEFLAG_FDEFAULTVTABLE"}
LIBFLAG_NAME = {0x1: "LIBFLAG_FRESTRICTED", 0x2: "LIBFLAG_FCONTROL", 0x4: "LIBFLAG_FHIDDEN",
                0x8: "LIBFLAG_FHASDISKIMAGE"}

# Attributes each construct accepts; those not listed in the "kept" sets are
# accepted and have no effect on the tables.
LIBRARY_ATTRS = {"uuid", "version", "lcid", "helpstring", "helpfile", "helpcontext", "helpstringdll",
                 "helpstringcontext", "control", "hidden", "restricted", "custom"}
INTERFACE_ATTRS = {"object", "uuid", "dual", "oleautomation", "nonextensible", "hidden", "helpstring",
                   "helpcontext", "helpstringcontext", "pointer_default", "restricted", "local", "version",
                   "custom", "odl", "async_uuid", "proxy"}
DISPINTERFACE_ATTRS = {"uuid", "hidden", "helpstring", "helpcontext", "helpstringcontext", "restricted",
                       "nonextensible", "version", "custom"}
COCLASS_ATTRS = {"uuid", "helpstring", "helpcontext", "helpstringcontext", "hidden", "restricted",
                 "noncreatable", "appobject", "control", "licensed", "aggregatable", "version", "custom",
                 "predeclid"}
ENUM_ATTRS = {"uuid", "helpstring", "helpcontext", "helpstringcontext", "hidden", "restricted", "v1_enum",
              "version", "public", "custom"}
NATIVE_ATTRS = {"native"}
ENUMERATOR_ATTRS = {"helpstring", "helpcontext", "helpstringcontext", "hidden", "restricted", "custom"}
METHOD_ATTRS = {"id", "propget", "propput", "propputref", "helpstring", "helpcontext", "helpstringcontext",
                "vararg", "call_as", "local", "custom", "readonly"} | set(FUNCFLAG)
MODULE_ATTRS = {"uuid", "dllname", "helpstring", "helpcontext", "helpstringcontext", "hidden", "version", "custom"}
MODULE_FUNCTION_ATTRS = {"entry", "helpstring", "helpcontext", "helpstringcontext", "vararg", "custom"} | set(FUNCFLAG)
# Calling conventions a function of a module may name; they do not change
# the generated declaration (STDAPICALLTYPE).
CALLING_CONVENTIONS = ("__stdcall", "_stdcall", "__cdecl", "_cdecl", "STDAPICALLTYPE", "STDMETHODCALLTYPE",
                       "WINAPI", "CALLBACK")
PROPERTY_ATTRS = {"id", "helpstring", "helpcontext", "helpstringcontext", "custom"} | set(VARFLAG)
PARAM_ATTRS = {"in", "out", "retval", "optional", "defaultvalue", "lcid", "unique", "ref", "ptr",
               "string", "size_is", "length_is", "iid_is", "custom", "annotation"}
IMPL_ATTRS = {"default", "source", "restricted", "defaultvtable"}

CPP_KEYWORDS = set("""alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
char32_t class compl concept const consteval constexpr constinit const_cast continue co_await co_return co_yield
decltype default delete do double dynamic_cast else enum explicit export extern false float for friend goto if
inline int long mutable namespace new noexcept not not_eq nullptr operator or or_eq private protected public
register reinterpret_cast requires return short signed sizeof static static_assert static_cast struct switch
template this thread_local throw true try typedef typeid typename union unsigned using virtual void volatile
wchar_t while xor xor_eq""".split())


class Attr:
    def __init__(self, name, args, loc, raw=None):
        self.name = name
        self.args = args  # list of token lists
        self.loc = loc
        self.raw = raw


class Attrs:
    def __init__(self, items=None):
        self.items = items or []

    def has(self, name):
        return any(a.name == name for a in self.items)

    def get(self, name):
        for a in self.items:
            if a.name == name:
                return a
        return None

    def check(self, allowed, what):
        seen = set()
        for a in self.items:
            if a.name not in allowed:
                raise IdlError(a.loc, "attribute '%s' is not allowed on %s" % (a.name, what))
            if a.name in seen and a.name not in ("custom",):
                raise IdlError(a.loc, "attribute '%s' is given twice" % a.name)
            seen.add(a.name)


class TypeSpec:
    def __init__(self, base, loc, ptr=0, elem=None, enum_tag=False):
        self.base = base  # IDL spelling of the innermost type, or 'SAFEARRAY'
        self.loc = loc
        self.ptr = ptr
        self.elem = elem  # TypeSpec of a SAFEARRAY's element
        self.enum_tag = enum_tag
        self.const = False  # a leading 'const'; kept in the header for native types only


class Param:
    def __init__(self, name, type_, attrs, loc):
        self.name, self.type, self.attrs, self.loc = name, type_, attrs, loc


class Method:
    def __init__(self, name, ret, params, attrs, loc):
        self.name, self.ret, self.params, self.attrs, self.loc = name, ret, params, attrs, loc


class Prop:
    def __init__(self, name, type_, attrs, loc):
        self.name, self.type, self.attrs, self.loc = name, type_, attrs, loc


class Decl:
    """A named type: interface, dispinterface, enum, coclass, native, or a
    module of functions exported by a DLL."""

    def __init__(self, kind, name, loc, scope):
        self.kind = kind
        self.name = name
        self.loc = loc
        self.scope = scope
        self.attrs = Attrs()
        self.defined = False
        self.in_library = False
        # interfaces
        self.base = None
        self.methods = []
        self.props = []
        # enums
        self.tag = None
        self.members = []  # (name, value, attrs, loc)
        # coclasses
        self.impls = []  # (kind, name, attrs, loc)
        # modules: the DLL that exports the functions (methods)
        self.dllname = None
        # filled by resolve
        self.guid = None
        self.base_decl = None
        self.builtin = False
        self.slots = 0  # vtable slots including the bases


class Library:
    def __init__(self, name, attrs, loc):
        self.name, self.attrs, self.loc = name, attrs, loc
        self.libid = None
        self.version = (0, 0)
        self.lcid = 0
        self.importlibs = []  # (file name, loc)
        self.items = []  # names mentioned inside the block, in order


class Scope:
    """Everything one IDL file declares."""

    def __init__(self, path):
        self.path = path
        self.decls = {}
        self.order = []
        self.library = None
        self.imports = []  # Scope of each import "x.idl"
        self.import_names = []  # header names for #include
        self.importlibs = []  # Scope of each importlib, or the stdole scope
        self.cpp_quotes = []
        # The C++ namespace of the header's declarations (cpp_namespace), or
        # None for the global namespace.
        self.namespace = None
        self.constants = dict(BUILTIN_CONSTANTS)
        self.standard = False
        self.header_name = None
        self.importlib_name = None  # the file name importlib() used for this library


def make_stdole():
    s = Scope("stdole2.tlb")
    s.standard = True
    s.header_name = None
    s.library = Library("stdole", Attrs(), None)
    s.library.libid = STDOLE_LIBID
    s.library.version = (2, 0)
    s.library.lcid = 0
    for name, guid, base, slots in (
            ("IUnknown", (0x00000000, 0, 0, (0xC0, 0, 0, 0, 0, 0, 0, 0x46)), None, 3),
            ("IDispatch", (0x00020400, 0, 0, (0xC0, 0, 0, 0, 0, 0, 0, 0x46)), "IUnknown", 7),
            ("IEnumVARIANT", (0x00020404, 0, 0, (0xC0, 0, 0, 0, 0, 0, 0, 0x46)), "IUnknown", 7),
            # Not stdole's, but the platform's (platform/objidl.h): a base that header-only files derive
            # from.
            ("IPersist", (0x0000010C, 0, 0, (0xC0, 0, 0, 0, 0, 0, 0, 0x46)), "IUnknown", 4)):
        d = Decl("interface", name, None, s)
        d.defined = True
        d.builtin = True
        d.guid = guid
        d.slots = slots
        d.in_library = True
        if base:
            d.base_decl = s.decls[base]
        s.decls[name] = d
        s.order.append(d)
    return s


STDOLE = make_stdole()

# --------------------------------------------------------------------------
# Constant expressions: integers, floats, names of constants, + - * / % << >>
# | & ^ ~ and parentheses.


class ExprParser:
    def __init__(self, toks, scope, loc):
        self.toks = toks
        self.i = 0
        self.scope = scope
        self.loc = loc

    def peek(self):
        return self.toks[self.i] if self.i < len(self.toks) else None

    def take(self, *values):
        t = self.peek()
        if t is not None and t.kind == "p" and t.value in values:
            self.i += 1
            return t.value
        return None

    def parse(self):
        if not self.toks:
            raise IdlError(self.loc, "a value is missing")
        v = self.binary(0)
        if self.i != len(self.toks):
            raise IdlError(self.toks[self.i].loc, "unexpected %s in a constant" % describe(self.toks[self.i]))
        return v

    LEVELS = [("|",), ("^",), ("&",), ("<<", ">>"), ("+", "-"), ("*", "/", "%")]

    def binary(self, level):
        if level == len(self.LEVELS):
            return self.unary()
        v = self.binary(level + 1)
        while True:
            op = self.take(*self.LEVELS[level])
            if op is None:
                return v
            w = self.binary(level + 1)
            if op in ("|", "^", "&", "<<", ">>", "%") and not (isinstance(v, int) and isinstance(w, int)):
                raise IdlError(self.loc, "operator '%s' needs integers" % op)
            if op in ("/", "%") and w == 0:
                raise IdlError(self.loc, "division by zero in a constant")
            if op == "|":
                v = v | w
            elif op == "^":
                v = v ^ w
            elif op == "&":
                v = v & w
            elif op == "<<":
                v = v << w
            elif op == ">>":
                v = v >> w
            elif op == "+":
                v = v + w
            elif op == "-":
                v = v - w
            elif op == "*":
                v = v * w
            elif op == "/":
                v = int(v / w) if isinstance(v, int) and isinstance(w, int) else v / w
            else:
                v = v % w

    def unary(self):
        op = self.take("-", "+", "~")
        if op:
            v = self.unary()
            if op == "-":
                return -v
            if op == "~":
                if not isinstance(v, int):
                    raise IdlError(self.loc, "operator '~' needs an integer")
                return ~v
            return v
        t = self.peek()
        if t is None:
            raise IdlError(self.loc, "a value is missing")
        self.i += 1
        if t.kind == "p" and t.value == "(":
            v = self.binary(0)
            if self.take(")") is None:
                raise IdlError(t.loc, "')' is missing in a constant")
            return v
        if t.kind == "num":
            text = t.value
            if text[:2] in ("0x", "0X"):
                return int(text.rstrip("uUlL"), 16)
            if re.fullmatch(r"\d+[uUlL]*", text):
                return int(text.rstrip("uUlL"))
            return float(text.rstrip("fF"))
        if t.kind == "id":
            if t.value in self.scope.constants:
                return self.scope.constants[t.value]
            d = self.scope.defines.get(t.value)
            if d is not None:
                toks, _ = lex(d[0], d[1][0])
                return ExprParser(toks[:-1], self.scope, d[1]).parse()
            raise IdlError(t.loc, "unknown constant '%s'" % t.value)
        raise IdlError(t.loc, "unexpected %s in a constant" % describe(t))


def eval_expr(toks, scope, loc):
    return ExprParser(toks, scope, loc).parse()


def eval_int(toks, scope, loc):
    v = eval_expr(toks, scope, loc)
    if not isinstance(v, int):
        raise IdlError(loc, "an integer is required here")
    return v
