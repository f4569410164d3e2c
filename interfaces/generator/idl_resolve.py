"""Loading IDL files with their imports, resolving names, checking members."""

import os
import re
import sys

from idl_lexer import *  # noqa: F401,F403
from idl_model import *  # noqa: F401,F403
from idl_parser import *  # noqa: F401,F403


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
        elif d.kind in ("enum", "module"):
            a = d.attrs.get("uuid")
            d.guid = parse_guid(a.raw, a.loc) if a else None
        if d.kind == "module":
            d.dllname = string_attr(d.attrs, "dllname")
            if not d.dllname:
                raise IdlError(d.loc, "module '%s' needs a dllname attribute" % d.name)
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
        if d.kind in ("interface", "dispinterface", "module"):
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


def cpp_qualified(scope, d, name):
    """name of d's file as the header of scope spells it: qualified when d's
    file declares its types in another namespace (cpp_namespace)."""
    ns = None if d.builtin else d.scope.namespace
    if ns and ns != scope.namespace:
        return "::%s::%s" % (ns, name)
    return name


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
        cpp = ("enum " if ts.enum_tag else "") + cpp_qualified(scope, d, ts.base)
        auto = VT["VT_I4"] if ts.ptr == 0 else (VT["VT_I4"] | VT_BYREF if ts.ptr == 1 else None)
        return TypeInfo(VT["VT_USERDEFINED"], ts.ptr, d, None, cpp + "*" * ts.ptr, auto, ts.ptr)
    if d.kind == "native":
        # Automation cannot pass it; a type library never holds it (see TableWriter.ref).
        cpp = ("const " if ts.const and ts.ptr else "") + d.name + "*" * ts.ptr
        return TypeInfo(VT["VT_USERDEFINED"], ts.ptr, d, None, cpp, None, ts.ptr)
    if d.kind in ("interface", "dispinterface"):
        if ts.ptr == 0:
            raise IdlError(ts.loc, "interface '%s' cannot be passed by value (%s)" % (ts.base, where))
        base = VT["VT_DISPATCH"] if derives_from_dispatch(d) else VT["VT_UNKNOWN"]
        auto = base if ts.ptr == 1 else (base | VT_BYREF if ts.ptr == 2 else None)
        return TypeInfo(VT["VT_USERDEFINED"], ts.ptr, d, None, cpp_qualified(scope, d, d.name) + "*" * ts.ptr, auto,
                        ts.ptr)
    raise IdlError(ts.loc, "'%s' is a %s, not a type (%s)" % (ts.base, d.kind, where))


def member_memids(scope, d):
    """DISPIDs of d's methods: id(n) where given, else 0x60000000 + level << 16 + index."""
    ids = []
    by_prop = {}
    lvl = level_of(d) if d.kind == "interface" else 0 if d.kind == "module" else 2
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
