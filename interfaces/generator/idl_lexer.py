"""Tokens of the IDL dialect, and the error every stage reports."""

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
