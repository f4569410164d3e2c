"""The parser of the IDL dialect."""

import os
import re
import sys

from idl_lexer import *  # noqa: F401,F403
from idl_model import *  # noqa: F401,F403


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
        if t.kind == "id" and t.value == "cpp_namespace":
            # cpp_namespace("Name"): the header declares this file's types,
            # constants and functions in namespace Name.
            self.next()
            if library is not None:
                raise IdlError(t.loc, "cpp_namespace belongs outside the library block")
            self.expect_p("(")
            s = self.expect_str("a namespace name")
            self.expect_p(")")
            self.skip_semicolon()
            if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z_][A-Za-z0-9_]*)*", s.value):
                raise IdlError(s.loc, "'%s' is not a C++ namespace name" % s.value)
            if self.scope.namespace is not None:
                raise IdlError(t.loc, "cpp_namespace is given twice")
            self.scope.namespace = s.value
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
        elif t.value == "module":
            self.module(attrs, library, t.loc)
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
        elif t.value in ("struct", "union", "const"):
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

    def module(self, attrs, library, loc):
        name = self.expect_id("the module name")
        if library is None:
            raise IdlError(loc, "a module belongs inside the library block")
        d = self.declare("module", name, library)
        attrs.check(MODULE_ATTRS, "a module")
        self.define(d, name.loc)
        d.attrs = attrs
        self.expect_p("{")
        while not self.is_p("}"):
            if self.peek().kind == "eof":
                raise IdlError(loc, "module '%s' is not closed" % name.value)
            d.methods.append(self.method(module=True))
        self.next()
        self.skip_semicolon()

    def method(self, module=False):
        a = self.attrs()
        a.check(MODULE_FUNCTION_ATTRS if module else METHOD_ATTRS, "a module function" if module else "a method")
        ret = self.type_spec()
        if module:
            while self.peek().kind == "id" and self.peek().value in CALLING_CONVENTIONS:
                self.next()
        name = self.expect_id("the function name" if module else "the method name")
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
        const = False
        while self.is_id("const"):
            self.next()
            const = True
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
        ts = TypeSpec(base, loc, ptr, elem, enum_tag)
        ts.const = const
        return ts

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
        if a.has("native"):
            self.native(a, library)
            return
        t = self.next()
        if not (t.kind == "id" and t.value == "enum"):
            raise IdlError(t.loc, "only 'typedef enum' is supported by this dialect (and 'typedef [native]' "
                                  "outside a library)")
        self.enum(a, library, t.loc, typedef=True)

    def native(self, attrs, library):
        """typedef [native] <C++ type> Name; names a type that the header takes from the platform or a
        cpp_quote. Only calls that automation never makes may use it, so it stays out of type libraries."""
        attrs.check(NATIVE_ATTRS, "a native typedef")
        if library is not None:
            raise IdlError(attrs.items[0].loc, "a native typedef cannot be part of a library block")
        last = None
        while not self.is_p(";"):
            t = self.next()
            if t.kind == "eof":
                raise IdlError(attrs.items[0].loc, "native typedef has no end")
            last = t
        if last is None or last.kind != "id":
            raise IdlError(self.peek().loc, "a native typedef needs a name before ';'")
        self.next()
        d = self.declare("native", last, library)
        self.define(d, last.loc)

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
