#!/usr/bin/env python3
"""idlgen: turns one IDL file of the platform's dialect into a C++ header and
the constant tables of its type library.

    idlgen.py FILE.idl --out-dir DIR [--name NAME] [-I DIR]...
              [--importlib FILE.olb=PATH.idl]... [--depfile PATH]

writes DIR/NAME.h (interfaces in vtable order, IIDs, enums, CLSIDs, LIBID),
DIR/NAME_typelib.cpp (the tables of platform/typelib_data.h and the accessor
GetTypeLibData_<Library>()) and DIR/NAME_typelib_export.cpp (the module's
exported PlatformGetTypeLibData, for modules that carry this library).
NAME defaults to the IDL file's base name. Errors are printed as
"file:line: error: text" and exit with status 1. Standard library only.
The dialect and the tables are described in docs/idl.md.
"""

import argparse
import os
import re
import sys

# --------------------------------------------------------------------------
# Errors and tokens


class IdlError(Exception):
    def __init__(self, loc, message):
        super().__init__(message)
        self.loc = loc
        self.message = message

    def __str__(self):
        if self.loc is None:
            return "error: %s" % self.message
        return "%s:%d: error: %s" % (self.loc[0], self.loc[1], self.message)


class Tok:
    __slots__ = ("kind", "value", "loc", "raw_name")

    def __init__(self, kind, value, loc, raw_name=None):
        self.kind = kind  # 'id', 'num', 'str', 'raw', 'p', 'eof'
        self.value = value
        self.loc = loc
        self.raw_name = raw_name

    def __repr__(self):
        return "Tok(%s,%r)" % (self.kind, self.value)


NUM_RE = re.compile(
    r"0[xX][0-9a-fA-F]+[uUlL]*|(?:\d+\.\d*|\.\d+)(?:[eE][+-]?\d+)?[fF]?|\d+[eE][+-]?\d+[fF]?|\d+[uUlL]*")
IDENT_RE = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
RAW_ATTRS = ("uuid", "version")


def read_source(path, loc):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise IdlError(loc, "cannot read '%s': %s" % (path, e.strerror))
    if data.startswith(b"\xff\xfe") or data.startswith(b"\xfe\xff"):
        try:
            return data.decode("utf-16")
        except UnicodeDecodeError:
            raise IdlError((path, 1), "the file is not valid UTF-16")
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as e:
        line = data[:e.start].count(b"\n") + 1
        raise IdlError((path, line), "the file is not valid UTF-8")


def lex(text, path):
    toks = []
    defines = {}
    i, n, line = 0, len(text), 1
    line_start = True
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
            line_start = True
            continue
        if c.isspace():
            i += 1
            continue
        loc = (path, line)
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            if j < 0:
                raise IdlError(loc, "comment is not closed")
            line += text.count("\n", i, j)
            i = j + 2
            continue
        if c == "#" and line_start:
            j = i
            while True:
                k = text.find("\n", j)
                k = n if k < 0 else k
                if k > i and text[k - 1] == "\\":
                    j = k + 1
                    continue
                break
            directive = text[i + 1:k].replace("\\\n", " ").strip()
            line += text.count("\n", i, k)
            i = k
            words = directive.split(None, 2)
            if not words or words[0] == "pragma":
                continue
            if words[0] == "define" and len(words) == 3 and IDENT_RE.fullmatch(words[1]):
                defines[words[1]] = (words[2].split("//")[0].strip(), loc)
                continue
            raise IdlError(loc, "preprocessor directive '#%s' is not supported (only #define NAME value and #pragma)"
                           % (words[0] if words else ""))
        line_start = False
        if c == '"':
            j = i + 1
            out = []
            while True:
                if j >= n or text[j] == "\n":
                    raise IdlError(loc, "string is not closed on its line")
                ch = text[j]
                if ch == '"':
                    break
                if ch == "\\" and j + 1 < n and text[j + 1] in '"\\':
                    out.append(text[j + 1])
                    j += 2
                    continue
                out.append(ch)
                j += 1
            toks.append(Tok("str", "".join(out), loc))
            i = j + 1
            continue
        m = NUM_RE.match(text, i)
        if m and (c.isdigit() or c == "."):
            toks.append(Tok("num", m.group(0), loc))
            i = m.end()
            continue
        m = IDENT_RE.match(text, i)
        if m:
            word = m.group(0)
            i = m.end()
            if word in RAW_ATTRS:
                j = i
                while j < n and text[j] in " \t":
                    j += 1
                if j < n and text[j] == "(":
                    k = text.find(")", j)
                    if k < 0 or "\n" in text[j:k]:
                        raise IdlError(loc, "%s( is not closed on its line" % word)
                    toks.append(Tok("raw", text[j + 1:k].strip(), loc, word))
                    i = k + 1
                    continue
            toks.append(Tok("id", word, loc))
            continue
        if text.startswith("<<", i) or text.startswith(">>", i):
            toks.append(Tok("p", text[i:i + 2], loc))
            i += 2
            continue
        if c in "[](){};,:=*-+<>|&^~/%.":
            toks.append(Tok("p", c, loc))
            i += 1
            continue
        raise IdlError(loc, "unexpected character %r" % c)
    toks.append(Tok("eof", None, (path, line)))
    return toks, defines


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
ENUMERATOR_ATTRS = {"helpstring", "helpcontext", "helpstringcontext", "hidden", "restricted", "custom"}
METHOD_ATTRS = {"id", "propget", "propput", "propputref", "helpstring", "helpcontext", "helpstringcontext",
                "vararg", "call_as", "local", "custom", "readonly"} | set(FUNCFLAG)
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
    """A named type: interface, dispinterface, enum or coclass."""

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
            ("IEnumVARIANT", (0x00020404, 0, 0, (0xC0, 0, 0, 0, 0, 0, 0, 0x46)), "IUnknown", 7)):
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
# Parser


class Parser:
    def __init__(self, toks, scope, defines):
        self.toks = toks
        self.i = 0
        self.scope = scope
        self.defines = defines

    def peek(self, k=0):
        return self.toks[min(self.i + k, len(self.toks) - 1)]

    def next(self):
        t = self.toks[self.i]
        if t.kind != "eof":
            self.i += 1
        return t

    def is_p(self, value, k=0):
        t = self.peek(k)
        return t.kind == "p" and t.value == value

    def is_id(self, value=None, k=0):
        t = self.peek(k)
        return t.kind == "id" and (value is None or t.value == value)

    def expect_p(self, value):
        t = self.next()
        if t.kind != "p" or t.value != value:
            raise IdlError(t.loc, "expected '%s' but found %s" % (value, describe(t)))
        return t

    def expect_id(self, what="a name"):
        t = self.next()
        if t.kind != "id":
            raise IdlError(t.loc, "expected %s but found %s" % (what, describe(t)))
        return t

    def expect_str(self, what="a string"):
        t = self.next()
        if t.kind != "str":
            raise IdlError(t.loc, "expected %s but found %s" % (what, describe(t)))
        return t

    # [a, b(x), c("y")]
    def attrs(self):
        if not self.is_p("["):
            return Attrs()
        self.next()
        items = []
        if self.is_p("]"):
            self.next()
            return Attrs()
        while True:
            t = self.next()
            if t.kind == "raw":
                items.append(Attr(t.raw_name, [], t.loc, raw=t.value))
            elif t.kind == "id":
                args = []
                if self.is_p("("):
                    self.next()
                    args = self.attr_args(t)
                items.append(Attr(t.value, args, t.loc))
            else:
                raise IdlError(t.loc, "expected an attribute but found %s" % describe(t))
            t = self.next()
            if t.kind == "p" and t.value == "]":
                return Attrs(items)
            if not (t.kind == "p" and t.value == ","):
                raise IdlError(t.loc, "expected ',' or ']' in the attribute list but found %s" % describe(t))

    def attr_args(self, start):
        args, cur, depth = [], [], 0
        while True:
            t = self.next()
            if t.kind == "eof":
                raise IdlError(start.loc, "attribute '%s(' is not closed" % start.value)
            if t.kind == "p" and t.value == "(":
                depth += 1
            elif t.kind == "p" and t.value == ")":
                if depth == 0:
                    if cur or args:
                        args.append(cur)
                    return args
                depth -= 1
            elif t.kind == "p" and t.value == "," and depth == 0:
                args.append(cur)
                cur = []
                continue
            cur.append(t)

    def parse_file(self):
        while self.peek().kind != "eof":
            self.item(library=None)

    def skip_semicolon(self):
        if self.is_p(";"):
            self.next()

    def item(self, library):
        t = self.peek()
        if t.kind == "id" and t.value == "import":
            if library is not None:
                raise IdlError(t.loc, "import belongs outside the library block; use importlib inside it")
            self.next()
            while True:
                s = self.expect_str("a file name after import")
                self.scope.pending_imports.append((s.value, s.loc))
                if self.is_p(","):
                    self.next()
                    continue
                break
            self.expect_p(";")
            return
        if t.kind == "id" and t.value == "importlib":
            self.next()
            if library is None:
                raise IdlError(t.loc, "importlib belongs inside the library block")
            self.expect_p("(")
            s = self.expect_str("a type library file name")
            self.expect_p(")")
            self.expect_p(";")
            library.importlibs.append((s.value, s.loc))
            return
        if t.kind == "id" and t.value == "cpp_quote":
            self.next()
            self.expect_p("(")
            s = self.expect_str()
            self.expect_p(")")
            self.skip_semicolon()
            self.scope.cpp_quotes.append(s.value)
            return
        if t.kind == "id" and t.value == "midl_pragma":
            self.next()
            while not self.is_p(";") and self.peek().kind != "eof":
                self.next()
            self.expect_p(";")
            return
        if t.kind == "p" and t.value == ";":
            self.next()
            return
        if t.kind == "id" and t.value == "typedef":
            self.next()
            self.typedef(library)
            return
        attrs = self.attrs()
        t = self.next()
        if t.kind != "id":
            raise IdlError(t.loc, "expected a definition (interface, dispinterface, coclass, library, typedef, "
                                  "import) but found %s" % describe(t))
        if t.value == "interface":
            self.interface(attrs, library, t.loc)
        elif t.value == "dispinterface":
            self.dispinterface(attrs, library, t.loc)
        elif t.value == "coclass":
            self.coclass(attrs, library, t.loc)
        elif t.value == "enum":
            self.enum(attrs, library, t.loc, typedef=False)
        elif t.value == "library":
            if library is not None:
                raise IdlError(t.loc, "a library block cannot be nested")
            if self.scope.library is not None:
                raise IdlError(t.loc, "only one library block per IDL file")
            name = self.expect_id("the library name")
            attrs.check(LIBRARY_ATTRS, "a library")
            lib = Library(name.value, attrs, t.loc)
            self.scope.library = lib
            self.expect_p("{")
            while not self.is_p("}"):
                if self.peek().kind == "eof":
                    raise IdlError(t.loc, "library '%s' is not closed" % name.value)
                self.item(lib)
            self.next()
            self.skip_semicolon()
        elif t.value in ("struct", "union", "module", "const"):
            raise IdlError(t.loc, "'%s' definitions are not supported by this dialect" % t.value)
        else:
            raise IdlError(t.loc, "unknown definition '%s'" % t.value)

    def declare(self, kind, name_tok, library):
        name = name_tok.value
        d = self.scope.decls.get(name)
        if d is None:
            d = Decl(kind, name, name_tok.loc, self.scope)
            self.scope.decls[name] = d
        elif d.kind != kind and not (d.kind in ("interface", "dispinterface") and
                                     kind in ("interface", "dispinterface") and not d.defined):
            raise IdlError(name_tok.loc, "'%s' is already declared as %s at %s:%d" %
                           (name, d.kind, d.loc[0], d.loc[1]))
        else:
            d.kind = kind
        if library is not None:
            d.in_library = True
            library.items.append(name)
        return d

    def define(self, d, loc):
        if d.defined:
            raise IdlError(loc, "'%s' is already defined at %s:%d" % (d.name, d.loc[0], d.loc[1]))
        d.defined = True
        d.loc = loc
        self.scope.order.append(d)

    def interface(self, attrs, library, loc):
        name = self.expect_id("the interface name")
        d = self.declare("interface", name, library)
        if self.is_p(";"):
            self.next()
            if attrs.items:
                raise IdlError(loc, "a forward declaration takes no attributes")
            return
        attrs.check(INTERFACE_ATTRS, "an interface")
        self.define(d, name.loc)
        d.attrs = attrs
        if self.is_p(":"):
            self.next()
            d.base = self.expect_id("the base interface name")
        self.expect_p("{")
        while not self.is_p("}"):
            if self.peek().kind == "eof":
                raise IdlError(loc, "interface '%s' is not closed" % name.value)
            d.methods.append(self.method())
        self.next()
        self.skip_semicolon()

    def dispinterface(self, attrs, library, loc):
        name = self.expect_id("the dispinterface name")
        d = self.declare("dispinterface", name, library)
        if self.is_p(";"):
            self.next()
            if attrs.items:
                raise IdlError(loc, "a forward declaration takes no attributes")
            return
        attrs.check(DISPINTERFACE_ATTRS, "a dispinterface")
        self.define(d, name.loc)
        d.attrs = attrs
        self.expect_p("{")
        section = None
        while not self.is_p("}"):
            t = self.peek()
            if t.kind == "eof":
                raise IdlError(loc, "dispinterface '%s' is not closed" % name.value)
            if t.kind == "id" and t.value in ("properties", "methods") and self.is_p(":", 1):
                section = t.value
                self.next()
                self.next()
                continue
            if t.kind == "id" and t.value == "interface":
                raise IdlError(t.loc, "the 'dispinterface X { interface I; }' form is not supported")
            if section is None:
                raise IdlError(t.loc, "expected 'properties:' or 'methods:' in dispinterface '%s'" % name.value)
            if section == "properties":
                a = self.attrs()
                a.check(PROPERTY_ATTRS, "a dispinterface property")
                type_ = self.type_spec()
                pname = self.expect_id("the property name")
                self.expect_p(";")
                d.props.append(Prop(pname.value, type_, a, pname.loc))
            else:
                d.methods.append(self.method())
        self.next()
        self.skip_semicolon()

    def method(self):
        a = self.attrs()
        a.check(METHOD_ATTRS, "a method")
        ret = self.type_spec()
        name = self.expect_id("the method name")
        self.expect_p("(")
        params = []
        if self.is_id("void") and self.is_p(")", 1):
            self.next()
        elif not self.is_p(")"):
            while True:
                params.append(self.param())
                if self.is_p(","):
                    self.next()
                    continue
                break
        self.expect_p(")")
        self.expect_p(";")
        return Method(name.value, ret, params, a, name.loc)

    def param(self):
        loc = self.peek().loc
        a = self.attrs()
        a.check(PARAM_ATTRS, "a parameter")
        type_ = self.type_spec()
        name = ""
        if self.peek().kind == "id":
            name = self.next().value
        if self.is_p("["):
            raise IdlError(self.peek().loc, "array parameters are not supported; use SAFEARRAY(type)")
        return Param(name, type_, a, loc)

    def type_spec(self):
        t = self.peek()
        loc = t.loc
        while self.is_id("const"):
            self.next()
        t = self.next()
        if t.kind != "id":
            raise IdlError(t.loc, "expected a type but found %s" % describe(t))
        enum_tag = False
        elem = None
        if t.value in INT_WORDS:
            words = [t.value]
            while self.peek().kind == "id" and self.peek().value in INT_WORDS:
                words.append(self.next().value)
            base = " ".join(words)
            if base not in BASE_TYPES:
                raise IdlError(t.loc, "'%s' is not a type of this dialect" % base)
        elif t.value == "SAFEARRAY":
            self.expect_p("(")
            elem = self.type_spec()
            self.expect_p(")")
            base = "SAFEARRAY"
        elif t.value == "enum":
            base = self.expect_id("the enum name").value
            enum_tag = True
        elif t.value in ("struct", "union"):
            raise IdlError(t.loc, "'%s' types are not supported by this dialect" % t.value)
        else:
            base = t.value
        while self.is_id("const"):
            self.next()
        ptr = 0
        while self.is_p("*"):
            self.next()
            ptr += 1
            while self.is_id("const"):
                self.next()
        return TypeSpec(base, loc, ptr, elem, enum_tag)

    def coclass(self, attrs, library, loc):
        name = self.expect_id("the coclass name")
        d = self.declare("coclass", name, library)
        attrs.check(COCLASS_ATTRS, "a coclass")
        self.define(d, name.loc)
        d.attrs = attrs
        self.expect_p("{")
        while not self.is_p("}"):
            if self.peek().kind == "eof":
                raise IdlError(loc, "coclass '%s' is not closed" % name.value)
            a = self.attrs()
            a.check(IMPL_ATTRS, "a coclass member")
            kw = self.expect_id("'interface' or 'dispinterface'")
            if kw.value not in ("interface", "dispinterface"):
                raise IdlError(kw.loc, "expected 'interface' or 'dispinterface' but found '%s'" % kw.value)
            iname = self.expect_id("the interface name")
            self.expect_p(";")
            d.impls.append((kw.value, iname.value, a, iname.loc))
        self.next()
        self.skip_semicolon()

    def typedef(self, library):
        a = self.attrs()
        t = self.next()
        if not (t.kind == "id" and t.value == "enum"):
            raise IdlError(t.loc, "only 'typedef enum' is supported by this dialect")
        self.enum(a, library, t.loc, typedef=True)

    def enum(self, attrs, library, loc, typedef):
        attrs.check(ENUM_ATTRS, "an enum")
        tag = None
        if self.peek().kind == "id":
            tag = self.next()
        self.expect_p("{")
        members = []
        value = -1
        while not self.is_p("}"):
            if self.peek().kind == "eof":
                raise IdlError(loc, "enum is not closed")
            a = self.attrs()
            a.check(ENUMERATOR_ATTRS, "an enum member")
            mname = self.expect_id("an enum member name")
            if self.is_p("="):
                self.next()
                expr = []
                depth = 0
                while True:
                    p = self.peek()
                    if p.kind == "eof":
                        raise IdlError(mname.loc, "enum member '%s' has no end" % mname.value)
                    if p.kind == "p" and p.value in (",", "}") and depth == 0:
                        break
                    if p.kind == "p" and p.value == "(":
                        depth += 1
                    if p.kind == "p" and p.value == ")":
                        depth -= 1
                    expr.append(self.next())
                value = to_long(eval_int(expr, self.scope, mname.loc), mname.loc)
            else:
                value = to_long(value + 1, mname.loc)
            if mname.value in self.scope.constants and mname.value not in BUILTIN_CONSTANTS:
                raise IdlError(mname.loc, "enum member '%s' is already defined" % mname.value)
            self.scope.constants[mname.value] = value
            members.append((mname.value, value, a, mname.loc))
            if self.is_p(","):
                self.next()
                continue
            if not self.is_p("}"):
                raise IdlError(self.peek().loc, "expected ',' or '}' in the enum but found %s" % describe(self.peek()))
        self.next()
        if typedef:
            name = self.expect_id("the enum's typedef name")
            while self.is_p(","):  # typedef enum tagX {..} X, *PX;
                self.next()
                while self.is_p("*"):
                    self.next()
                self.expect_id("a typedef name")
        else:
            if tag is None:
                raise IdlError(loc, "an enum outside a typedef needs a name")
            name = tag
        self.expect_p(";")
        d = self.declare("enum", name, library)
        self.define(d, name.loc)
        d.attrs = attrs
        d.tag = tag.value if tag else None
        d.members = members
        if d.tag and d.tag != d.name:
            if d.tag in self.scope.decls:
                raise IdlError(tag.loc, "'%s' is already declared" % d.tag)
            self.scope.decls[d.tag] = d


def describe(t):
    if t.kind == "eof":
        return "the end of the file"
    if t.kind == "str":
        return "a string"
    if t.kind == "raw":
        return "'%s(...)'" % t.raw_name
    return "'%s'" % t.value


def to_long(v, loc):
    if not isinstance(v, int):
        raise IdlError(loc, "an integer is required here")
    if v < -0x80000000 or v > 0xFFFFFFFF:
        raise IdlError(loc, "value %d does not fit 32 bits" % v)
    if v >= 0x80000000:
        v -= 0x100000000
    return v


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


# --------------------------------------------------------------------------
# Loading files and resolving names


def parse_guid(text, loc):
    t = text.strip().strip('"').strip("{}")
    m = re.fullmatch(r"([0-9a-fA-F]{8})-([0-9a-fA-F]{4})-([0-9a-fA-F]{4})-([0-9a-fA-F]{4})-([0-9a-fA-F]{12})", t)
    if not m:
        raise IdlError(loc, "'%s' is not a GUID (XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)" % text)
    d4 = m.group(4) + m.group(5)
    return (int(m.group(1), 16), int(m.group(2), 16), int(m.group(3), 16),
            tuple(int(d4[i:i + 2], 16) for i in range(0, 16, 2)))


def parse_version(text, loc):
    m = re.fullmatch(r"\s*(\d+)(?:\.(\d+))?\s*", text)
    if not m:
        raise IdlError(loc, "version must be written major.minor, not '%s'" % text)
    major, minor = int(m.group(1)), int(m.group(2) or 0)
    if major > 0xFFFF or minor > 0xFFFF:
        raise IdlError(loc, "version numbers must fit 16 bits")
    return major, minor


def string_attr(attrs, name):
    a = attrs.get(name)
    if a is None:
        return None
    if len(a.args) != 1 or len(a.args[0]) != 1 or a.args[0][0].kind != "str":
        raise IdlError(a.loc, "%s takes one string" % name)
    return a.args[0][0].value


def int_attr(attrs, name, scope):
    a = attrs.get(name)
    if a is None:
        return None
    if len(a.args) != 1:
        raise IdlError(a.loc, "%s takes one value" % name)
    return eval_int(a.args[0], scope, a.loc)


class Loader:
    def __init__(self, import_dirs, importlib_map):
        self.import_dirs = import_dirs
        self.importlib_map = importlib_map
        self.scopes = {}  # abspath -> Scope
        self.loading = set()
        self.deps = []

    def load(self, path, loc=None):
        path = os.path.abspath(path)
        if path in self.scopes:
            return self.scopes[path]
        if path in self.loading:
            raise IdlError(loc, "'%s' imports itself" % os.path.basename(path))
        self.loading.add(path)
        text = read_source(path, loc)
        self.deps.append(path)
        toks, defines = lex(text, path)
        scope = Scope(path)
        scope.defines = defines
        scope.pending_imports = []
        scope.header_name = os.path.splitext(os.path.basename(path))[0] + ".h"
        Parser(toks, scope, defines).parse_file()
        for name, iloc in scope.pending_imports:
            if name.lower() in STANDARD_IMPORTS:
                continue
            found = self.find(name, os.path.dirname(path))
            if found is None:
                raise IdlError(iloc, "cannot find imported file '%s' (searched beside the file and in the "
                                     "import folders)" % name)
            sub = self.load(found, iloc)
            scope.imports.append(sub)
        lib = scope.library
        if lib is not None:
            for name, iloc in lib.importlibs:
                if name.lower() in STDOLE_FILES:
                    continue
                idl = self.importlib_map.get(name) or self.importlib_map.get(name.lower())
                if idl is None:
                    raise IdlError(iloc, "importlib(\"%s\"): no IDL file is known for this type library; map it "
                                         "with IMPORTLIBS %s=<file.idl> (or sorv_idl_map_importlib)" % (name, name))
                sub = self.load(idl, iloc)
                sub.importlib_name = sub.importlib_name or name
                if sub.library is None:
                    raise IdlError(iloc, "importlib(\"%s\"): '%s' has no library block" % (name, idl))
                scope.importlibs.append(sub)
        self.loading.discard(path)
        self.scopes[path] = scope
        resolve_scope(scope)
        return scope

    def find(self, name, here):
        for d in [here] + self.import_dirs:
            p = os.path.join(d, name)
            if os.path.isfile(p):
                return p
        return None


def lookup(scope, name, seen=None):
    d = scope.decls.get(name)
    if d is not None and (d.defined or d.kind == "coclass"):
        return d
    seen = seen or set()
    seen.add(id(scope))
    for sub in scope.imports + scope.importlibs + [STDOLE]:
        if id(sub) in seen:
            continue
        r = lookup(sub, name, seen)
        if r is not None:
            return r
    return d  # a forward declaration without a definition, or None


def home_library(d):
    """The scope whose library holds d's type information."""
    if d.scope.library is not None:
        return d.scope
    return None


def resolve_scope(scope):
    lib = scope.library
    if lib is not None:
        a = lib.attrs.get("uuid")
        if a is None:
            raise IdlError(lib.loc, "library '%s' needs a uuid attribute" % lib.name)
        lib.libid = parse_guid(a.raw, a.loc)
        a = lib.attrs.get("version")
        lib.version = parse_version(a.raw, a.loc) if a else (0, 0)
        v = int_attr(lib.attrs, "lcid", scope)
        lib.lcid = v if v is not None else 0
        if not 0 <= lib.lcid <= 0xFFFFFFFF:
            raise IdlError(lib.loc, "lcid out of range")
    for d in scope.order:
        if d.kind in ("interface", "dispinterface", "coclass"):
            a = d.attrs.get("uuid")
            if a is None:
                raise IdlError(d.loc, "%s '%s' needs a uuid attribute" % (d.kind, d.name))
            d.guid = parse_guid(a.raw, a.loc)
        elif d.kind == "enum":
            a = d.attrs.get("uuid")
            d.guid = parse_guid(a.raw, a.loc) if a else None
    for name, d in scope.decls.items():
        if not d.defined and d.kind != "coclass":
            r = lookup_outside(scope, name)
            if r is None:
                raise IdlError(d.loc, "'%s' is declared but never defined" % name)
    # Bases and vtable sizes, in an order where each base comes first.
    state = {}

    def visit(d):
        if d.builtin or d.scope is not scope:
            return
        if state.get(id(d)) == 2:
            return
        if state.get(id(d)) == 1:
            raise IdlError(d.loc, "interface '%s' derives from itself" % d.name)
        state[id(d)] = 1
        if d.kind == "interface":
            if d.base is None:
                if d.name != "IUnknown":
                    raise IdlError(d.loc, "interface '%s' needs a base interface (IUnknown or IDispatch)" % d.name)
            else:
                b = lookup(scope, d.base.value)
                if b is None or not b.defined:
                    raise IdlError(d.base.loc, "base interface '%s' of '%s' is not defined" % (d.base.value, d.name))
                if b.kind != "interface":
                    raise IdlError(d.base.loc, "'%s' is a %s and cannot be a base interface" % (b.name, b.kind))
                visit(b)
                d.base_decl = b
            d.slots = (d.base_decl.slots if d.base_decl else 0) + len(d.methods)
        elif d.kind == "dispinterface":
            d.base_decl = STDOLE.decls["IDispatch"]
            d.slots = 7
        state[id(d)] = 2

    for d in scope.order:
        visit(d)
    for d in scope.order:
        if d.kind == "interface":
            if d.attrs.has("dual") and not derives_from_dispatch(d):
                raise IdlError(d.loc, "dual interface '%s' must derive from IDispatch" % d.name)
            if d.attrs.has("dual") or d.attrs.has("oleautomation") or d.attrs.has("object"):
                pass
    for d in scope.order:
        if d.kind in ("interface", "dispinterface"):
            check_members(scope, d)
        elif d.kind == "coclass":
            for kind, iname, a, iloc in d.impls:
                r = lookup(scope, iname)
                if r is None or r.kind not in ("interface", "dispinterface"):
                    raise IdlError(iloc, "coclass '%s' names unknown interface '%s'" % (d.name, iname))


def lookup_outside(scope, name):
    for sub in scope.imports + scope.importlibs + [STDOLE]:
        r = lookup(sub, name)
        if r is not None and (r.defined or r.builtin):
            return r
    return None


def derives_from_dispatch(d):
    while d is not None:
        if d.name == "IDispatch" and d.builtin:
            return True
        if d.kind == "dispinterface":
            return True
        d = d.base_decl
    return False


def derives_from(d, name):
    while d is not None:
        if d.name == name:
            return True
        d = d.base_decl
    return False


def level_of(d):
    n = 0
    while d.base_decl is not None:
        n += 1
        d = d.base_decl
    return n


# --------------------------------------------------------------------------
# Type analysis


class TypeInfo:
    """One analysed type: its table description and its C++ spelling."""

    def __init__(self, vt, pointers, ref_decl, elem, cpp, auto_vt, ptr):
        self.vt = vt  # innermost VARTYPE (VT_USERDEFINED for enums and interfaces)
        self.pointers = pointers  # VT_PTR levels around vt
        self.ref_decl = ref_decl
        self.elem = elem  # TypeInfo of a SAFEARRAY element
        self.cpp = cpp
        self.auto_vt = auto_vt  # the VARTYPE automation sees, or None when it has none
        self.ptr = ptr  # '*' as written


def analyse_type(scope, ts, where, allow_void=False):
    if ts.base == "SAFEARRAY":
        elem = analyse_type(scope, ts.elem, where)
        if elem.pointers > (1 if elem.vt == VT["VT_USERDEFINED"] and elem.ref_decl.kind != "enum" else 0):
            raise IdlError(ts.loc, "SAFEARRAY of pointers is not supported (%s)" % where)
        if elem.vt in (VT["VT_VOID"], VT["VT_HRESULT"], VT["VT_SAFEARRAY"]):
            raise IdlError(ts.loc, "SAFEARRAY of this element type is not supported (%s)" % where)
        auto = None if elem.auto_vt is None else (VT_ARRAY | elem.auto_vt)
        if ts.ptr > 1:
            auto = None
        elif ts.ptr == 1 and auto is not None:
            auto |= VT_BYREF
        return TypeInfo(VT["VT_SAFEARRAY"], ts.ptr, None, elem, "SAFEARRAY*" + "*" * ts.ptr, auto, ts.ptr)
    if ts.base in BASE_TYPES and not ts.enum_tag and not (ts.base in ("IUnknown", "IDispatch") and False):
        vtname, cpp = BASE_TYPES[ts.base]
        vt = VT[vtname]
        if vt in (VT["VT_UNKNOWN"], VT["VT_DISPATCH"]):
            if ts.ptr == 0:
                raise IdlError(ts.loc, "interface '%s' cannot be passed by value (%s)" % (ts.base, where))
            pointers = ts.ptr - 1
            auto = vt if pointers == 0 else (vt | VT_BYREF if pointers == 1 else None)
            return TypeInfo(vt, pointers, None, None, cpp + "*" * ts.ptr, auto, ts.ptr)
        if vt == VT["VT_VOID"]:
            if ts.ptr != 0:
                raise IdlError(ts.loc, "void pointers are not supported (%s)" % where)
            if not allow_void:
                raise IdlError(ts.loc, "void is not a parameter type (%s)" % where)
            return TypeInfo(vt, 0, None, None, "void", VT["VT_EMPTY"], 0)
        auto = vt if ts.ptr == 0 else (vt | VT_BYREF if ts.ptr == 1 else None)
        if vt == VT["VT_HRESULT"]:
            auto = VT["VT_ERROR"] if ts.ptr == 0 else None
        return TypeInfo(vt, ts.ptr, None, None, cpp + "*" * ts.ptr, auto, ts.ptr)
    d = lookup(scope, ts.base)
    if d is None or not (d.defined or d.builtin):
        raise IdlError(ts.loc, "unknown type '%s' (%s)" % (ts.base, where))
    if d.kind == "enum":
        cpp = ("enum " + ts.base) if ts.enum_tag else ts.base
        auto = VT["VT_I4"] if ts.ptr == 0 else (VT["VT_I4"] | VT_BYREF if ts.ptr == 1 else None)
        return TypeInfo(VT["VT_USERDEFINED"], ts.ptr, d, None, cpp + "*" * ts.ptr, auto, ts.ptr)
    if d.kind in ("interface", "dispinterface"):
        if ts.ptr == 0:
            raise IdlError(ts.loc, "interface '%s' cannot be passed by value (%s)" % (ts.base, where))
        base = VT["VT_DISPATCH"] if derives_from_dispatch(d) else VT["VT_UNKNOWN"]
        auto = base if ts.ptr == 1 else (base | VT_BYREF if ts.ptr == 2 else None)
        return TypeInfo(VT["VT_USERDEFINED"], ts.ptr, d, None, d.name + "*" * ts.ptr, auto, ts.ptr)
    raise IdlError(ts.loc, "'%s' is a %s, not a type (%s)" % (ts.base, d.kind, where))


def member_memids(scope, d):
    """DISPIDs of d's methods: id(n) where given, else 0x60000000 + level << 16 + index."""
    ids = []
    by_prop = {}
    lvl = level_of(d) if d.kind == "interface" else 2
    for i, m in enumerate(d.methods):
        a = m.attrs.get("id")
        if a is not None:
            if len(a.args) != 1:
                raise IdlError(a.loc, "id takes one value")
            v = to_long(eval_int(a.args[0], scope, a.loc), a.loc)
        else:
            key = m.name if kind_of(m) != 1 else None
            if key is not None and key in by_prop:
                v = by_prop[key]
            else:
                v = to_long(0x60000000 + (lvl << 16) + i, m.loc)
            if key is not None:
                by_prop.setdefault(key, v)
        ids.append(v)
    return ids


def kind_of(m):
    n = sum(1 for k in ("propget", "propput", "propputref") if m.attrs.has(k))
    if n > 1:
        raise IdlError(m.loc, "a method can only be one of propget, propput, propputref")
    if m.attrs.has("propget"):
        return 2
    if m.attrs.has("propput"):
        return 4
    if m.attrs.has("propputref"):
        return 8
    return 1


def check_members(scope, d):
    dual = d.kind == "interface" and (d.attrs.has("dual") or d.attrs.has("oleautomation"))
    ids = member_memids(scope, d)
    seen = {}
    for m, memid in zip(d.methods, ids):
        k = kind_of(m)
        ret = analyse_type(scope, m.ret, "return type of %s::%s" % (d.name, m.name), allow_void=True)
        if dual and ret.vt != VT["VT_HRESULT"]:
            raise IdlError(m.loc, "method '%s' of automation interface '%s' must return HRESULT" % (m.name, d.name))
        key = (memid, k)
        if key in seen:
            raise IdlError(m.loc, "'%s' reuses id %d of '%s' in '%s'" % (m.name, memid, seen[key], d.name))
        seen[key] = m.name
        for other, oid in zip(d.methods, ids):
            if other is m:
                break
            if other.name == m.name and kind_of(other) == k:
                raise IdlError(m.loc, "'%s' is defined twice in '%s'" % (m.name, d.name))
            if other.name.lower() == m.name.lower() and oid != memid:
                raise IdlError(m.loc, "'%s' and '%s' in '%s' differ only in case but have different ids"
                               % (m.name, other.name, d.name))
        analyse_params(scope, d, m, k, dual)
    for p in d.props:
        analyse_type(scope, p.type, "property %s::%s" % (d.name, p.name))
        a = p.attrs.get("id")
        if a is None:
            raise IdlError(p.loc, "dispinterface property '%s' needs an id" % p.name)


def analyse_params(scope, d, m, k, dual):
    out = []
    n = len(m.params)
    names = set()
    for i, p in enumerate(m.params):
        where = "parameter %d of %s::%s" % (i + 1, d.name, m.name)
        t = analyse_type(scope, p.type, where)
        flags = 0
        a = p.attrs
        if a.has("in"):
            flags |= 0x1
        if a.has("out"):
            flags |= 0x2
        if a.has("lcid"):
            flags |= 0x4
        if a.has("retval"):
            flags |= 0x8
        if a.has("optional"):
            flags |= 0x10
        default = None
        if a.has("defaultvalue"):
            flags |= 0x30
            default = default_value(scope, a.get("defaultvalue"), t, where)
        if not flags & 0x3:
            flags |= 0x1  # no direction: in
        if flags & 0x2 and t.pointers == 0 and not (t.vt == VT["VT_SAFEARRAY"] and t.ptr >= 1):
            raise IdlError(p.loc, "[out] needs a pointer (%s)" % where)
        if flags & 0x8:
            if i != n - 1:
                raise IdlError(p.loc, "[retval] must be the last parameter (%s)" % where)
            if not flags & 0x2:
                raise IdlError(p.loc, "[retval] needs [out] (%s)" % where)
        if flags & 0x4 and t.vt != VT["VT_I4"] and t.vt != VT["VT_UI4"]:
            raise IdlError(p.loc, "[lcid] needs a long (%s)" % where)
        if flags & 0x2 and flags & 0x10 and not (t.vt == VT["VT_VARIANT"]):
            raise IdlError(p.loc, "an optional [out] parameter must be VARIANT* (%s)" % where)
        if dual and t.auto_vt is None:
            raise IdlError(p.loc, "type of %s cannot be passed through automation" % where)
        if p.name:
            if p.name.lower() in names:
                raise IdlError(p.loc, "parameter name '%s' is used twice in %s::%s" % (p.name, d.name, m.name))
            names.add(p.name.lower())
        out.append((p, t, flags, default))
    m.analysed = out
    visible = [x for x in out if not x[2] & (0x8 | 0x4)]
    if m.attrs.has("vararg"):
        if not visible or visible[-1][1].vt != VT["VT_SAFEARRAY"] or visible[-1][1].elem.vt != VT["VT_VARIANT"]:
            raise IdlError(m.loc, "[vararg] needs SAFEARRAY(VARIANT) as the last parameter of %s::%s"
                           % (d.name, m.name))
    if k == 2 and d.kind == "interface" and not any(x[2] & 0x2 for x in out):
        raise IdlError(m.loc, "[propget] %s::%s needs an [out] parameter" % (d.name, m.name))
    if k in (4, 8) and not visible:
        raise IdlError(m.loc, "[%s] %s::%s needs a parameter for the value" %
                       ("propput" if k == 4 else "propputref", d.name, m.name))
    seen_opt = False
    for p, t, flags, _ in visible[:-1] if m.attrs.has("vararg") else visible:
        if flags & 0x10:
            seen_opt = True
        elif seen_opt and not (k in (4, 8) and p is visible[-1][0]):
            raise IdlError(p.loc, "parameter '%s' of %s::%s follows an optional one and must be optional too"
                           % (p.name, d.name, m.name))


def default_value(scope, attr, t, where):
    if len(attr.args) != 1 or not attr.args[0]:
        raise IdlError(attr.loc, "defaultvalue takes one value")
    toks = attr.args[0]
    if len(toks) == 1 and toks[0].kind == "str":
        return ("VT_BSTR", toks[0].value)
    v = eval_expr(toks, scope, attr.loc)
    base = t.auto_vt & ~VT_BYREF if t.auto_vt is not None else None
    if isinstance(v, float):
        return ("VT_R8", v)
    if base == VT["VT_BOOL"]:
        return ("VT_BOOL", -1 if v else 0)
    if base in (VT["VT_I8"], VT["VT_UI8"]):
        return ("VT_I8", v)
    if base in (VT["VT_R4"], VT["VT_R8"], VT["VT_DATE"]):
        return ("VT_R8", float(v))
    if v < -0x80000000 or v > 0xFFFFFFFF:
        return ("VT_I8", v)
    return ("VT_I4", to_long(v, attr.loc))


# --------------------------------------------------------------------------
# Output helpers


def cpp_string(s):
    if s is None:
        return "nullptr"
    out = ['u"']
    for ch in s:
        o = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif o < 0x20 or o == 0x7F:
            out.append("\\%03o" % o)
        elif o < 0x80:
            out.append(ch)
        elif 0xD800 <= o <= 0xDFFF:
            out.append("\\x%04X" % o)
        elif o <= 0xFFFF:
            out.append("\\u%04X" % o)
        else:
            out.append("\\U%08X" % o)
    out.append('"')
    return "".join(out)


def cpp_guid(g):
    return "{0x%08X, 0x%04X, 0x%04X, {%s}}" % (g[0], g[1], g[2], ", ".join("0x%02X" % b for b in g[3]))


def guid_text(g):
    d4 = "".join("%02X" % b for b in g[3])
    return "%08X-%04X-%04X-%s-%s" % (g[0], g[1], g[2], d4[:4], d4[4:])


def flags_expr(value, names, zero="0"):
    if not value:
        return zero
    parts = []
    for bit in sorted(names):
        if value & bit:
            parts.append(names[bit])
            value &= ~bit
    if value:
        parts.append("0x%X" % value)
    return " | ".join(parts)


def vt_expr(vt):
    if vt is None:
        return "VT_EMPTY"
    parts = []
    if vt & VT_BYREF:
        parts.append("VT_BYREF")
    if vt & VT_ARRAY:
        parts.append("VT_ARRAY")
    parts.append(VT_NAME[vt & 0xFFF])
    return " | ".join(parts)


def cpp_name(name):
    return name + "_" if name in CPP_KEYWORDS else name


def c_ident(name):
    return re.sub(r"[^A-Za-z0-9_]", "_", name)


def long_literal(v):
    if v == -0x80000000:
        return "(-2147483647 - 1)"
    return str(v)


# --------------------------------------------------------------------------
# The header


def header_order(scope):
    """Definitions of this file, each interface after its base."""
    done, out = set(), []

    def add(d):
        if id(d) in done:
            return
        if d.kind == "interface" and d.base_decl is not None and d.base_decl.scope is scope:
            add(d.base_decl)
        done.add(id(d))
        out.append(d)

    for d in scope.order:
        add(d)
    return out


def method_decl(scope, m):
    params = []
    for i, p in enumerate(m.params):
        t = analyse_type(scope, p.type, "")
        name = cpp_name(p.name) if p.name else ""
        params.append((t.cpp + (" " + name if name else "")).strip())
    ret = analyse_type(scope, m.ret, "", allow_void=True)
    return ret, ", ".join(params)


def write_header(scope, name, accessor):
    lib = scope.library
    o = []
    o.append("// Generated by idlgen from %s. Do not edit." % os.path.basename(scope.path))
    o.append("#pragma once")
    o.append("")
    o.append('#include "platform/oaidl.h"')
    o.append('#include "platform/oleauto.h"')
    includes = []
    for sub in scope.imports + scope.importlibs:
        if sub.header_name and sub.header_name not in includes:
            includes.append(sub.header_name)
    for h in includes:
        o.append('#include "%s"' % h)
    o.append("")
    for q in scope.cpp_quotes:
        o.append(q)
    if scope.cpp_quotes:
        o.append("")
    order = header_order(scope)
    ifaces = [d for d in order if d.kind in ("interface", "dispinterface")]
    for d in ifaces:
        o.append("struct %s;" % d.name)
    if ifaces:
        o.append("")
    for d in order:
        if d.kind != "enum":
            continue
        tag = d.tag or ("tag" + d.name)
        help_ = string_attr(d.attrs, "helpstring")
        if help_:
            o.append("// %s" % help_.replace("\n", " "))
        o.append("enum %s : LONG {" % tag)
        for mname, value, _, _ in d.members:
            o.append("  %s = %s," % (mname, long_literal(value)))
        o.append("};")
        if d.name != tag:
            o.append("typedef enum %s %s;" % (tag, d.name))
        o.append("")
    for d in order:
        if d.kind == "interface":
            help_ = string_attr(d.attrs, "helpstring")
            if help_:
                o.append("// %s" % help_.replace("\n", " "))
            o.append("inline constexpr IID IID_%s = %s;" % (d.name, cpp_guid(d.guid)))
            base = d.base_decl.name if d.base_decl else None
            o.append("struct %s%s {" % (d.name, " : public " + base if base else ""))
            for m in d.methods:
                ret, params = method_decl(scope, m)
                cname = {1: "", 2: "get_", 4: "put_", 8: "putref_"}[kind_of(m)] + m.name
                if ret.vt == VT["VT_HRESULT"] and ret.pointers == 0:
                    o.append("  STDMETHOD(%s)(%s) = 0;" % (cname, params))
                else:
                    o.append("  STDMETHOD_(%s, %s)(%s) = 0;" % (ret.cpp, cname, params))
            o.append("};")
            o.append("PLATFORM_DEFINE_UUIDOF(%s, IID_%s)" % (d.name, d.name))
            o.append("")
        elif d.kind == "dispinterface":
            help_ = string_attr(d.attrs, "helpstring")
            if help_:
                o.append("// %s" % help_.replace("\n", " "))
            o.append("// Dispatch interface: its members are reached through IDispatch::Invoke only.")
            o.append("inline constexpr IID DIID_%s = %s;" % (d.name, cpp_guid(d.guid)))
            o.append("struct %s : public IDispatch {};" % d.name)
            o.append("PLATFORM_DEFINE_UUIDOF(%s, DIID_%s)" % (d.name, d.name))
            o.append("")
        elif d.kind == "coclass":
            o.append("inline constexpr CLSID CLSID_%s = %s;" % (d.name, cpp_guid(d.guid)))
            o.append("")
    if lib is not None:
        o.append("inline constexpr GUID LIBID_%s = %s;" % (lib.name, cpp_guid(lib.libid)))
        o.append("")
        o.append("struct PlatformTypeLibData;")
        o.append("// The type information of library %s (from %s_typelib.cpp)." % (lib.name, name))
        o.append("const PlatformTypeLibData* %s();" % accessor)
        o.append("")
    return "\n".join(o)


# --------------------------------------------------------------------------
# The tables


class TableWriter:
    def __init__(self, scope):
        self.scope = scope
        self.lib = scope.library
        self.types = []  # Decl in table order
        self.type_index = {}
        self.refs = []  # (import index or -1, type index, guid, name)
        self.ref_index = {}
        self.imports = []  # Scope
        self.import_index = {}

    def collect(self):
        """The library's own types: those defined inside the block, and those it refers to
        that no other library holds."""
        scope = self.scope
        pending = []
        for name in self.lib.items:
            d = lookup(scope, name)
            if d is not None:
                pending.append(d)
        for d in scope.order:
            if d.in_library:
                pending.append(d)
        i = 0
        while i < len(pending):
            d = pending[i]
            i += 1
            if self.is_local(d) and id(d) not in self.type_index:
                if d.kind == "interface" and d.base_decl is not None and self.is_local(d.base_decl) and \
                        id(d.base_decl) not in self.type_index:
                    pending.insert(i - 1, d.base_decl)
                    i -= 1
                    continue
                self.type_index[id(d)] = len(self.types)
                self.types.append(d)
                pending.extend(self.dependencies(d))

    def is_local(self, d):
        if d.builtin:
            return False
        if d.scope is self.scope:
            return True
        return d.scope.library is None

    def dependencies(self, d):
        out = []
        sc = d.scope
        if d.kind in ("interface", "dispinterface"):
            if d.base_decl is not None:
                out.append(d.base_decl)
            for m in d.methods:
                for ts in [m.ret] + [p.type for p in m.params]:
                    out.extend(type_decls(sc, ts))
            for p in d.props:
                out.extend(type_decls(sc, p.type))
        elif d.kind == "coclass":
            for _, iname, _, _ in d.impls:
                out.append(lookup(sc, iname))
        return [x for x in out if x is not None]

    def ref(self, d):
        key = id(d)
        if key in self.ref_index:
            return self.ref_index[key]
        if self.is_local(d):
            if key not in self.type_index:
                self.type_index[key] = len(self.types)
                self.types.append(d)
            entry = (-1, self.type_index[key], d.guid, d.name)
        else:
            home = STDOLE if d.builtin else d.scope
            if id(home) not in self.import_index:
                self.import_index[id(home)] = len(self.imports)
                self.imports.append(home)
            entry = (self.import_index[id(home)], -1, d.guid, d.name)
        self.ref_index[key] = len(self.refs)
        self.refs.append(entry)
        return self.ref_index[key]

    def typedesc(self, t):
        ref = self.ref(t.ref_decl) if t.ref_decl is not None else -1
        if t.elem is not None:
            e = t.elem
            eref = self.ref(e.ref_decl) if e.ref_decl is not None else -1
            return "{%s, %d, %d, %s, %d, %d}" % (VT_NAME[t.vt], t.pointers, ref, VT_NAME[e.vt], e.pointers, eref)
        return "{%s, %d, %d, VT_EMPTY, 0, -1}" % (VT_NAME[t.vt], t.pointers, ref)

    def write(self, name, accessor):
        self.collect()
        lib = self.lib
        o = []
        o.append("// Generated by idlgen from %s. Do not edit." % os.path.basename(self.scope.path))
        o.append("// The type information of library %s in the form of platform/typelib_data.h." % lib.name)
        o.append('#include "platform/typelib_data.h"')
        o.append("")
        o.append("namespace {")
        o.append("")
        body = []
        type_rows = []
        for ti, d in list_iter(self.types):
            ident = c_ident(d.name)
            sc = d.scope
            funcs = vars_ = impls = "nullptr"
            nf = nv = ni = 0
            flags = 0
            help_ = string_attr(d.attrs, "helpstring")
            helpctx = int_attr(d.attrs, "helpcontext", sc) or 0
            base_ref = -1
            slots = d.slots
            if d.attrs.has("hidden"):
                flags |= TYPEFLAG["FHIDDEN"]
            if d.attrs.has("restricted"):
                flags |= TYPEFLAG["FRESTRICTED"]
            if d.kind in ("interface", "dispinterface"):
                kind = "TKIND_INTERFACE" if d.kind == "interface" else "TKIND_DISPATCH"
                if d.kind == "interface":
                    if d.attrs.has("dual"):
                        flags |= TYPEFLAG["FDUAL"] | TYPEFLAG["FOLEAUTOMATION"]
                    if d.attrs.has("oleautomation"):
                        flags |= TYPEFLAG["FOLEAUTOMATION"]
                    if derives_from_dispatch(d):
                        flags |= TYPEFLAG["FDISPATCHABLE"]
                else:
                    flags |= TYPEFLAG["FDISPATCHABLE"]
                if d.attrs.has("nonextensible"):
                    flags |= TYPEFLAG["FNONEXTENSIBLE"]
                if d.base_decl is not None:
                    base_ref = self.ref(d.base_decl)
                if d.methods:
                    nf = len(d.methods)
                    funcs = "kFuncs_%s" % ident
                    body.extend(self.functions(d, ident))
                if d.props:
                    nv = len(d.props)
                    vars_ = "kVars_%s" % ident
                    body.extend(self.properties(d, ident))
            elif d.kind == "enum":
                kind = "TKIND_ENUM"
                slots = 0
                if d.members:
                    nv = len(d.members)
                    vars_ = "kVars_%s" % ident
                    body.append("constexpr PlatformTlbVar %s[] = {" % vars_)
                    for i, (mname, value, a, _) in enumerate(d.members):
                        vflags = VARFLAG["hidden"] if a.has("hidden") else 0
                        if a.has("restricted"):
                            vflags |= VARFLAG["restricted"]
                        body.append("    {%s, %s, VAR_CONST, %s, {VT_I4, 0, -1, VT_EMPTY, 0, -1}, VT_I4, %s, %s, %d},"
                                    % (cpp_string(mname), "0x%08X" % (0x40000000 + i),
                                       flags_expr(vflags, VARFLAG_NAME), long_literal(value),
                                       cpp_string(string_attr(a, "helpstring")),
                                       int_attr(a, "helpcontext", sc) or 0))
                    body.append("};")
                    body.append("")
            else:
                kind = "TKIND_COCLASS"
                slots = 0
                if not d.attrs.has("noncreatable"):
                    flags |= TYPEFLAG["FCANCREATE"]
                for attr, flag in (("appobject", "FAPPOBJECT"), ("control", "FCONTROL"),
                                   ("licensed", "FLICENSED"), ("aggregatable", "FAGGREGATABLE"),
                                   ("predeclid", "FPREDECLID")):
                    if d.attrs.has(attr):
                        flags |= TYPEFLAG[flag]
                if d.impls:
                    ni = len(d.impls)
                    impls = "kImpls_%s" % ident
                    body.append("constexpr PlatformTlbImpl %s[] = {" % impls)
                    for _, iname, a, _ in d.impls:
                        f = 0
                        for attr, bit in (("default", 1), ("source", 2), ("restricted", 4), ("defaultvtable", 8)):
                            if a.has(attr):
                                f |= bit
                        body.append("    {%d, %s},  // %s" % (self.ref(lookup(sc, iname)),
                                                             flags_expr(f, IMPLTYPEFLAG_NAME), iname))
                    body.append("};")
                    body.append("")
            tflags = []
            for fname, bit in sorted(TYPEFLAG.items(), key=lambda x: x[1]):
                if flags & bit:
                    tflags.append("TYPEFLAG_" + fname)
            guid = cpp_guid(d.guid) if d.guid else "{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}"
            type_rows.append("    {%s, %s, %s, %s, %d, %d, %s, %d, %s, %d, %s, %d, %s, %d},"
                             % (kind, cpp_string(d.name), guid, " | ".join(tflags) or "0", base_ref, slots,
                                funcs, nf, vars_, nv, impls, ni, cpp_string(help_), helpctx))
        o.extend(body)
        o.append("constexpr PlatformTlbImport kImports[] = {")
        for sub in self.imports:
            sl = sub.library
            fname = sub.importlib_name or os.path.basename(sub.path)
            o.append("    {%s, %d, %d, 0x%X, %s},  // %s" % (cpp_guid(sl.libid), sl.version[0], sl.version[1],
                                                              sl.lcid, cpp_string(fname), sl.name))
        if not self.imports:
            o.pop()
        else:
            o.append("};")
            o.append("")
        if self.refs:
            o.append("constexpr PlatformTlbRef kRefs[] = {")
            for imp, tidx, guid, rname in self.refs:
                g = cpp_guid(guid) if guid else "{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}"
                o.append("    {%d, %d, %s, %s}," % (imp, tidx, g, cpp_string(rname)))
            o.append("};")
            o.append("")
        if type_rows:
            o.append("constexpr PlatformTlbType kTypes[] = {")
            o.extend(type_rows)
            o.append("};")
            o.append("")
        libflags = 0
        for attr, bit in (("restricted", 1), ("control", 2), ("hidden", 4)):
            if lib.attrs.has(attr):
                libflags |= bit
        libflags |= 8  # HASDISKIMAGE: the library lives in a module on disk
        o.append("constexpr PlatformTypeLibData kLibrary = {")
        o.append("    PLATFORM_TYPELIB_DATA_VERSION,")
        o.append("    %s," % cpp_string(lib.name))
        o.append("    %s," % cpp_guid(lib.libid))
        o.append("    %d, %d, 0x%X, SYS_WIN64, %s," % (lib.version[0], lib.version[1], lib.lcid,
                                                       flags_expr(libflags, LIBFLAG_NAME)))
        o.append("    %s," % cpp_string(string_attr(lib.attrs, "helpstring")))
        o.append("    %s," % cpp_string(string_attr(lib.attrs, "helpfile")))
        o.append("    %d," % (int_attr(lib.attrs, "helpcontext", self.scope) or 0))
        o.append("    %s, %d," % ("kTypes" if type_rows else "nullptr", len(type_rows)))
        o.append("    %s, %d," % ("kRefs" if self.refs else "nullptr", len(self.refs)))
        o.append("    %s, %d," % ("kImports" if self.imports else "nullptr", len(self.imports)))
        o.append("};")
        o.append("")
        o.append("}  // namespace")
        o.append("")
        o.append("const PlatformTypeLibData* %s() { return &kLibrary; }" % accessor)
        o.append("")
        return "\n".join(o)

    def functions(self, d, ident):
        sc = d.scope
        out = []
        ids = member_memids(sc, d)
        first_slot = (d.base_decl.slots if d.base_decl else 0) if d.kind == "interface" else -1
        rows = []
        for i, (m, memid) in enumerate(zip(d.methods, ids)):
            k = kind_of(m)
            ret = analyse_type(sc, m.ret, "", allow_void=True)
            params = getattr(m, "analysed", None)
            if params is None:
                analyse_params(sc, d, m, k, False)
                params = m.analysed
            pname = "nullptr"
            opt = 0
            if params:
                pname = "kParams_%s_%d" % (ident, i)
                out.append("constexpr PlatformTlbParam %s[] = {  // %s" % (pname, m.name))
                for p, t, flags, default in params:
                    if flags & 0x10 and not flags & 0x8:
                        opt += 1
                    if default is None:
                        dv = "{VT_EMPTY, 0, 0.0, nullptr}"
                    elif default[0] == "VT_BSTR":
                        dv = "{VT_BSTR, 0, 0.0, %s}" % cpp_string(default[1])
                    elif default[0] == "VT_R8":
                        dv = "{VT_R8, 0, %r, nullptr}" % default[1]
                    else:
                        dv = "{%s, %dLL, 0.0, nullptr}" % (default[0], default[1])
                    out.append("    {%s, %s, %s, %s, %s}," % (cpp_string(p.name), self.typedesc(t), vt_expr(t.auto_vt),
                                                              flags_expr(flags, PARAMFLAG_NAME, "PARAMFLAG_NONE"), dv))
                out.append("};")
            if m.attrs.has("vararg"):
                opt = -1
            fflags = 0
            for a, bit in FUNCFLAG.items():
                if m.attrs.has(a):
                    fflags |= bit
            invkind = {1: "INVOKE_FUNC", 2: "INVOKE_PROPERTYGET", 4: "INVOKE_PROPERTYPUT",
                       8: "INVOKE_PROPERTYPUTREF"}[k]
            slot = first_slot + i if first_slot >= 0 else -1
            funckind = "FUNC_PUREVIRTUAL" if d.kind == "interface" else "FUNC_DISPATCH"
            rows.append("    {%s, %s, %s, %s, %d, %s, %s, %s, %s, %d, %d, %s, %d},"
                        % (cpp_string(m.name), memid_literal(memid), invkind, funckind, slot,
                           flags_expr(fflags, FUNCFLAG_NAME), self.typedesc(ret), vt_expr(ret.auto_vt), pname,
                           len(params), opt, cpp_string(string_attr(m.attrs, "helpstring")),
                           int_attr(m.attrs, "helpcontext", sc) or 0))
        out.append("constexpr PlatformTlbFunc kFuncs_%s[] = {" % ident)
        out.extend(rows)
        out.append("};")
        out.append("")
        return out

    def properties(self, d, ident):
        sc = d.scope
        out = ["constexpr PlatformTlbVar kVars_%s[] = {" % ident]
        for p in d.props:
            t = analyse_type(sc, p.type, "")
            a = p.attrs.get("id")
            memid = to_long(eval_int(a.args[0], sc, a.loc), a.loc)
            vflags = 0
            for name, bit in VARFLAG.items():
                if p.attrs.has(name):
                    vflags |= bit
            out.append("    {%s, %s, VAR_DISPATCH, %s, %s, %s, 0, %s, %d},"
                       % (cpp_string(p.name), memid_literal(memid), flags_expr(vflags, VARFLAG_NAME),
                          self.typedesc(t), vt_expr(t.auto_vt), cpp_string(string_attr(p.attrs, "helpstring")),
                          int_attr(p.attrs, "helpcontext", sc) or 0))
        out.append("};")
        out.append("")
        return out


def list_iter(lst):
    """Iterates over a list that may grow while it is walked."""
    i = 0
    while i < len(lst):
        yield i, lst[i]
        i += 1


def memid_literal(v):
    if v < 0:
        return long_literal(v)
    if v >= 0x10000:
        return "0x%08X" % v
    return str(v)


def type_decls(scope, ts):
    if ts.base == "SAFEARRAY":
        return type_decls(scope, ts.elem)
    if ts.base in BASE_TYPES and not ts.enum_tag:
        return []
    d = lookup(scope, ts.base)
    return [d] if d is not None else []


def write_export(name, accessor):
    return "\n".join([
        "// Generated by idlgen. Makes the module that links it carry this type library:",
        "// LoadTypeLib(<module path>) finds it through PlatformGetTypeLibData.",
        '#include "platform/typelib_data.h"',
        "",
        "const PlatformTypeLibData* %s();" % accessor,
        "PLATFORM_EXPORT_TYPELIB(%s)" % accessor,
        ""])


def write_if_changed(path, text):
    try:
        with open(path, "r", encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    ap = argparse.ArgumentParser(description="Generate a C++ header and type library tables from an IDL file.")
    ap.add_argument("idl")
    ap.add_argument("--out-dir", required=True)
    ap.add_argument("--name")
    ap.add_argument("-I", dest="import_dirs", action="append", default=[])
    ap.add_argument("--importlib", action="append", default=[], metavar="FILE=IDL")
    ap.add_argument("--depfile")
    args = ap.parse_args(argv)
    mapping = {}
    for item in args.importlib:
        if "=" not in item:
            print("error: --importlib takes FILE=IDL, not '%s'" % item, file=sys.stderr)
            return 2
        k, v = item.split("=", 1)
        mapping[k] = v
        mapping[k.lower()] = v
    name = args.name or os.path.splitext(os.path.basename(args.idl))[0]
    loader = Loader(args.import_dirs, mapping)
    try:
        scope = loader.load(args.idl)
        lib = scope.library
        accessor = "GetTypeLibData_%s" % (c_ident(lib.name) if lib else c_ident(name))
        header = write_header(scope, name, accessor)
        if lib is not None:
            tables = TableWriter(scope).write(name, accessor)
        else:
            tables = "// Generated by idlgen from %s: it has no library block.\n" % os.path.basename(args.idl)
    except IdlError as e:
        print(str(e), file=sys.stderr)
        return 1
    os.makedirs(args.out_dir, exist_ok=True)
    write_if_changed(os.path.join(args.out_dir, name + ".h"), header + "\n" if not header.endswith("\n") else header)
    write_if_changed(os.path.join(args.out_dir, name + "_typelib.cpp"), tables)
    if lib is not None:
        write_if_changed(os.path.join(args.out_dir, name + "_typelib_export.cpp"), write_export(name, accessor))
    else:
        write_if_changed(os.path.join(args.out_dir, name + "_typelib_export.cpp"),
                         "// Generated by idlgen: %s has no library block.\n" % os.path.basename(args.idl))
    if args.depfile:
        target = os.path.join(args.out_dir, name + ".h")
        deps = " ".join(p.replace(" ", "\\ ") for p in loader.deps)
        write_if_changed(args.depfile, "%s: %s\n" % (target.replace(" ", "\\ "), deps))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
