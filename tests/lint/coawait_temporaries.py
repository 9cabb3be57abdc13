#!/usr/bin/env python3
"""Finds the temporaries GCC 12 destroys twice in a co_await's full-expression.

GCC 12 miscompiles a temporary made by aggregate initialisation (or a lambda
whose captures have destructors) in the full-expression of a `co_await` when
that temporary has a non-trivial destructor: it ends in a double free or a
use after free (CONTRIBUTING.md, "No lambda or aggregate temporary inside
`co_await`"). A default argument is such a temporary too: `co_await f(1)`
with `f(int, Options options = {})` builds `Options{}` in the caller's
full-expression. This is a text scan, no compiler: it knows the structs of
the tree, not the types of expressions, so it finds the forms that can be
read off the text:

  default-aggregate    a function returning an awaitable (a coroutine or
                       not; its type spelt out or through an alias, `using
                       Job = awaitable<int>;`) whose parameter defaults to
                       an aggregate with a non-trivial destructor (`Options
                       options = {}`, `Box<int> box = {}`), or to a
                       capturing lambda
  aggregate-temporary  `Type{...}` / `Type(...)` of such an aggregate (a
                       class template's specialisation too, judged with its
                       arguments put in: `Box<int>{1, text}`), a designated
                       initialiser, or a braced list passed where the callee
                       takes such an aggregate, inside a co_await
                       full-expression
  aggregate-init       such an aggregate initialised with a co_await among
                       its initialisers (`Options o{co_await name(), ...}`,
                       `co_return Options{co_await name()}`), or assigned a
                       braced list holding one (`kept = {co_await name(),
                       ptr};`, a member's `holder.options = {...}` too):
                       GCC 12 destroys a member twice even when it is named
  capturing-lambda     a lambda inside a co_await full-expression that
                       copies something whose destructor is not trivial:
                       `[&]`, `[&x]` and `[this]` copy nothing, and `[n]`
                       or `[n = m]` is fine when the declaration of `n` (or
                       `m`) before it in the function names a trivially
                       destructible type (`int n`, a pointer, an enum);
                       `[=]`, `[*this]`, an `auto` variable and what the
                       text cannot judge count as copies
  omitted-default      a call inside a co_await full-expression that leaves
                       out a parameter defaulting to such an aggregate

A line that must keep such a form (after checking that its temporary is
trivially destructible, which a text scan cannot always tell) carries the
comment `gcc12-coawait-ok: <why>` on that line or the line above.

Usage: coawait_temporaries.py [--root DIR] [PATH ...]
         scans the given files or folders (default: libs apps tests bench
         under the root, less the lint fixtures); exit 1 on any finding.
       coawait_temporaries.py --self-test FILE ...
         checks that each fixture gives exactly the findings its lines
         announce with `expect: <kind>` comments.
"""
from __future__ import annotations

import argparse
import os
import re
import sys
from dataclasses import dataclass, field

SOURCE_SUFFIXES = ('.hpp', '.cpp', '.h', '.ipp')
DEFAULT_DIRS = ('libs', 'apps', 'tests', 'bench')
# The fixtures hold the forms on purpose; they are scanned by --self-test.
EXCLUDED_DIRS = (os.path.join('tests', 'lint', 'fixtures'),)
ALLOW_MARK = 'gcc12-coawait-ok'
EXPECT_RE = re.compile(r'expect:\s*([a-z-]+(?:\s*,\s*[a-z-]+)*)')

IDENT = r'[A-Za-z_]\w*'
# Names that are trivially destructible whatever they qualify, and class
# templates whose triviality is that of their arguments.
TRIVIAL_NAMES = {
    'bool', 'char', 'wchar_t', 'char8_t', 'char16_t', 'char32_t', 'short', 'int', 'long', 'signed',
    'unsigned', 'float', 'double', 'void', 'auto', 'size_t', 'ptrdiff_t', 'byte', 'nullptr_t',
    'int8_t', 'int16_t', 'int32_t', 'int64_t', 'uint8_t', 'uint16_t', 'uint32_t', 'uint64_t',
    'intptr_t', 'uintptr_t', 'intmax_t', 'uintmax_t', 'ssize_t', 'time_t', 'socklen_t', 'in_addr',
    'in6_addr', 'sockaddr_storage', 'nanoseconds', 'microseconds', 'milliseconds', 'seconds', 'minutes',
    'hours', 'days', 'weeks', 'months', 'years', 'duration', 'time_point', 'steady_clock', 'system_clock',
    'high_resolution_clock', 'utc_clock', 'file_clock', 'ratio', 'nano', 'micro', 'milli', 'kilo',
    'string_view', 'wstring_view', 'u8string_view', 'span', 'errc', 'error_code', 'error_condition',
    'memory_order', 'strong_ordering', 'weak_ordering', 'partial_ordering', 'monostate', 'nullopt_t',
    'in_place_t', 'year_month_day', 'year', 'month', 'day', 'address_v4', 'address_v6', 'port_type',
    'const', 'volatile', 'mutable', 'typename', 'struct', 'class', 'enum', 'constexpr', 'inline',
    'static', 'thread_local', 'true', 'false', 'sizeof', 'alignof', 'decltype', 'noexcept',
}
TRANSPARENT_TEMPLATES = {'optional', 'array', 'pair', 'tuple', 'atomic', 'variant', 'expected', 'unexpected'}
# A template argument that is a value, not a type (`std::array<T, kSize>`).
CONSTANT_RE = re.compile(r'^(k[A-Z]\w*|[A-Z][A-Z0-9_]+)$')
# A type as written: qualified, with template arguments.
TYPE_TEXT = r'(?:::\s*)?(?:' + IDENT + r'\s*::\s*)*' + IDENT + r'(?:\s*<[^;{}]*>)?'
AWAITABLE_RE = re.compile(r'\b(awaitable|Task)\s*<')


# ---------------------------------------------------------------- text ----

SPECIAL_RE = re.compile(r'//|/\*|"|\'')


def strip_code(text: str) -> str:
    """Blanks comments and the insides of string and character literals,
    keeping every offset and newline, so that brackets can be counted."""
    pieces: list[str] = []
    n = len(text)
    done = 0  # text[:done] is in `pieces`

    def blank(a: int, b: int) -> None:
        nonlocal done
        pieces.append(text[done:a])
        pieces.append(re.sub(r'[^\n]', ' ', text[a:b]))
        done = b

    i = 0
    while True:
        m = SPECIAL_RE.search(text, i)
        if not m:
            break
        i = m.start()
        token = m.group(0)
        if token == '//':
            j = text.find('\n', i)
            j = n if j < 0 else j
            blank(i, j)
            i = j
        elif token == '/*':
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
            blank(i, j)
            i = j
        elif token == '"':
            prefix = re.search(r'(?<![\w])(?:u8|[uUL])?R$', text[max(0, i - 4):i])
            if prefix:
                open_paren = text.find('(', i)
                delim = text[i + 1:open_paren]
                end = text.find(')' + delim + '"', open_paren)
                end = n if end < 0 else end + len(delim) + 2
                blank(i + 1, end - 1)
                i = end
                continue
            j = i + 1
            while j < n and text[j] != '"':
                j += 2 if text[j] == '\\' else 1
            blank(i + 1, min(j, n))
            i = j + 1
        else:
            k = i - 1
            while k >= 0 and (text[k].isalnum() or text[k] in "_'"):
                k -= 1
            if k + 1 < i and text[k + 1].isdigit():
                i += 1  # a digit separator
                continue
            j = i + 1
            while j < n and text[j] != "'" and text[j] != '\n':
                j += 2 if text[j] == '\\' else 1
            blank(i + 1, min(j, n))
            i = j + 1
    pieces.append(text[done:])
    return ''.join(pieces)


PAIRS = {'(': ')', '[': ']', '{': '}'}
BRACKET_RE = re.compile(r'[()\[\]{}]')
CLOSERS = {')', ']', '}'}


_CLOSING: dict[int, tuple[str, dict[int, int]]] = {}


def match(code: str, i: int) -> int:
    """Offset of the bracket closing the one at `i` (len(code) if none)."""
    entry = _CLOSING.get(id(code))
    if entry is None or entry[0] is not code:
        closing: dict[int, int] = {}
        stack: list[int] = []
        for m in BRACKET_RE.finditer(code):
            if m.group(0) in PAIRS:
                stack.append(m.start())
            elif stack:
                closing[stack.pop()] = m.start()
        entry = _CLOSING[id(code)] = (code, closing)  # keeps `code` alive, so its id stays its own
    return entry[1].get(i, len(code))


def match_angle(code: str, i: int) -> int:
    """Offset of the `>` closing the template bracket at `i`, or -1."""
    depth = 0
    k = i
    while k < len(code):
        c = code[k]
        if c == '<':
            depth += 1
        elif c == '>':
            depth -= 1
            if depth == 0:
                return k
        elif c in '([{':
            k = match(code, k)
        elif c in ';{})':
            return -1
        k += 1
    return -1


def top_level(text: str):
    """(offset, character) of each character outside brackets and template
    brackets."""
    depth = angle = 0
    for k, c in enumerate(text):
        if depth == 0 and angle == 0:
            yield k, c
        if c in '([{':
            depth += 1
        elif c in ')]}':
            depth -= 1
        elif c == '<' and depth == 0:
            angle += 1
        elif c == '>' and depth == 0 and angle > 0:
            angle -= 1


def split_top(text: str, sep: str = ',') -> list[str]:
    """Splits at `sep` outside brackets and template brackets."""
    if sep not in text:
        return [text]
    parts, start = [], 0
    for k, c in top_level(text):
        if c == sep:
            parts.append(text[start:k])
            start = k + 1
    parts.append(text[start:])
    return parts


def top_level_index(text: str, chars: str) -> int:
    """First offset of one of `chars` outside brackets and template brackets."""
    if not any(c in text for c in chars):
        return -1
    return next((k for k, c in top_level(text) if c in chars), -1)


def walk(code: str, k: int, step: int, stops: str) -> int:
    """From `k` one way (`step` 1 or -1): the offset of the first of `stops`
    outside brackets, or of the first bracket that closes (going forward) or
    opens (going back) one the walk did not pass; -1 or len(code) at an end."""
    inward, outward = ('([{', ')]}') if step > 0 else (')]}', '([{')
    depth = 0
    while 0 <= k < len(code):
        c = code[k]
        if c in stops and depth == 0:
            return k
        if c in inward:
            depth += 1
        elif c in outward:
            if depth == 0:
                return k
            depth -= 1
        k += step
    return k


def outward(code: str, offset: int, stops: str):
    """The offsets of the brackets round `offset`, innermost first, then of
    the first of `stops` outside them (-1: the start of the text)."""
    k = offset - 1
    while True:
        k = walk(code, k, -1, stops)
        yield k
        if k < 0 or code[k] in stops:
            return
        k -= 1


def line_of(code: str, offset: int) -> int:
    return code.count('\n', 0, offset) + 1


def prev_token_end(code: str, i: int) -> int:
    """Offset just past the last non-space character before `i` (0 if none)."""
    k = i - 1
    while k >= 0 and code[k].isspace():
        k -= 1
    return k + 1


# --------------------------------------------------------------- types ----

@dataclass
class TypeDef:
    name: str
    path: str
    aggregate: bool
    member_types: list[str]
    user_destructor: bool
    bases: list[str]
    # A class template's parameter names, in order (None: not a template).
    template_params: list[str] | None = None
    # Each data member's type by its name.
    members: dict[str, str] = field(default_factory=dict)


@dataclass
class Catalogue:
    types: dict[str, list[TypeDef]] = field(default_factory=dict)
    aliases: dict[str, list[str]] = field(default_factory=dict)
    trivial: set[str] = field(default_factory=set)  # enums and constants
    _memo: dict[str, bool] = field(default_factory=dict)

    def name_trivial(self, name: str, seen: frozenset = frozenset()) -> bool:
        """Whether every type of this name in the tree is trivially
        destructible; unknown names (outside libraries, template
        parameters) are taken as not."""
        if name in TRIVIAL_NAMES or name in self.trivial or CONSTANT_RE.match(name):
            return True
        if name in self._memo:
            return self._memo[name]
        if name in seen:
            return False
        seen = seen | {name}
        known = self.types.get(name, []) or self.aliases.get(name, [])
        if not known:
            return False
        result = True
        for t in self.types.get(name, []):
            if t.user_destructor or not all(self.type_trivial(m, seen) for m in t.member_types + t.bases):
                result = False
        for rhs in self.aliases.get(name, []):
            if not self.type_trivial(rhs, seen):
                result = False
        self._memo[name] = result
        return result

    def specialisation_trivial(self, name: str, args: str, seen: frozenset = frozenset()) -> bool:
        """Whether `name<args>` is trivially destructible: each class
        template of that name with its parameters replaced by `args` (a
        definition that is no template is judged by its name)."""
        key = f'{name}<{args}>'
        if key in seen:
            return False
        seen = seen | {key}
        defs = self.types.get(name, [])
        if not defs:
            return self.name_trivial(name, seen)
        values = [a.strip() for a in split_top(args)]
        for t in defs:
            if t.template_params is None:
                if not self.name_trivial(name, seen):
                    return False
                continue
            if t.user_destructor:
                return False
            substitute = dict(zip(t.template_params, values))
            for member in t.member_types + t.bases:
                for param, value in substitute.items():
                    member = re.sub(r'(?<![\w:])' + re.escape(param) + r'(?!\w)', lambda _, v=value: v, member)
                if not self.type_trivial(member, seen):
                    return False
        return True

    def type_trivial(self, text: str, seen: frozenset = frozenset()) -> bool:
        text = text.strip()
        # A pointer or a reference is trivially destructible whatever it points at.
        if top_level_index(text, '*&') >= 0:
            return True
        k = 0
        while True:
            m = re.compile(IDENT).search(text, k)
            if not m:
                return True
            word = m.group(0)
            k = m.end()
            after = text[m.end():].lstrip()
            if after.startswith('::'):
                continue  # a namespace or an enclosing class
            if word in TRANSPARENT_TEMPLATES and after.startswith('<'):
                continue
            if after.startswith('<') and self.is_template(word):
                open_angle = text.index('<', m.end())
                close = match_angle(text, open_angle)
                if close > 0:
                    if not self.specialisation_trivial(word, text[open_angle + 1:close], seen):
                        return False
                    k = close + 1
                    continue
            if not self.name_trivial(word, seen):
                return False

    def is_template(self, name: str) -> bool:
        return any(t.template_params is not None for t in self.types.get(name, []))

    def hazardous_aggregate(self, type_text: str) -> str | None:
        """The aggregate named by `type_text` (stripped of const, & and
        qualifiers) when some definition of it is an aggregate that is not
        trivially destructible, or None. A class template's specialisation
        is judged with its arguments put in (`Box<int>`, `Box<std::string>`)."""
        text = re.sub(r'\b(const|volatile|typename|struct|class)\b', ' ', type_text)
        text = text.replace('&', ' ').strip()
        m = re.match(r'^(?:(?:::)?\s*' + IDENT + r'\s*::\s*)*(' + IDENT + r')\s*(<.*>)?$', text, re.S)
        if not m:
            return None
        name, args = m.group(1), m.group(2)
        if name == 'array' and args:
            return None if self.type_trivial(args[1:-1]) else 'std::array' + args
        if args:
            defs = self.types.get(name, [])
            if not any(t.aggregate and t.template_params is not None for t in defs):
                return None
            return None if self.specialisation_trivial(name, args[1:-1]) else name + args
        return name if self.is_hazardous_aggregate(name) else None

    def is_hazardous_aggregate(self, name: str) -> bool:
        defs = self.types.get(name, [])
        if any(t.aggregate for t in defs):
            return not self.name_trivial(name)
        for rhs in self.aliases.get(name, []):
            if self.hazardous_aggregate(rhs):
                return True
        return False

    def awaitable_aliases(self) -> set[str]:
        """The aliases that name an awaitable or a Task, through other
        aliases too (`using Job = awaitable<int>;`); not an alias of a type
        that only holds one (`std::function<awaitable<void>()>`)."""
        found: set[str] = set()
        qualified = r'^\s*(?:typename\s+)?(?:(?:::)?\s*' + IDENT + r'\s*::\s*)*'
        while True:
            names = r'|'.join(map(re.escape, sorted(found)))
            is_awaitable = re.compile(qualified + r'(?:(?:awaitable|Task)\s*<' +
                                      (r'|(?:' + names + r')\b' if names else '') + r')')
            more = {name for name, rhss in self.aliases.items()
                    if name not in found and any(is_awaitable.match(r) for r in rhss)}
            if not more:
                return found
            found |= more


CLASS_HEAD_RE = re.compile(
    r'\b(struct|class)\s+(?:alignas\s*\([^)]*\)\s*)?(?:\[\[[^\]]*\]\]\s*)?(' + IDENT + r')\s*(?:final\s*)?'
    r'(:[^;{()]*)?\{')
ENUM_RE = re.compile(r'\benum\s+(?:class\s+|struct\s+)?(' + IDENT + r')\s*(?::[^;{]*)?[{;]')
ALIAS_RE = re.compile(r'\busing\s+(' + IDENT + r')\s*=\s*([^;]*);')
TYPEDEF_RE = re.compile(r'\btypedef\s+([^;]*?)\s*(' + IDENT + r')\s*;')
CONSTANT_DEF_RE = re.compile(r'\bconstexpr\b[^;={(]*?\b(' + IDENT + r')\s*[={]')


def class_members(code: str, name: str, kind: str, body_start: int, body_end: int):
    """(aggregate, member types, user destructor, member types by name) of a
    class body."""
    aggregate = True
    user_destructor = False
    members: list[str] = []
    named: dict[str, str] = {}
    access_public = kind == 'struct'
    decl_start = body_start + 1
    k = body_start + 1
    while k < body_end:
        c = code[k]
        if c == '{':
            head = code[decl_start:k].strip()
            close = match(code, k)
            is_type = re.match(r'^(?:template\s*<.*>\s*)?(struct|class|union|enum)\b', head, re.S)
            is_function = (head.endswith(')') or re.search(r'\)\s*(const|noexcept|override|final|&|&&|->.*)?\s*'
                                                            r'(noexcept\s*(\(.*\))?)?\s*(override|final)?\s*$',
                                                            head, re.S)
                           or re.search(r'\)\s*:\s*', head) and '(' in head)
            if is_function and not is_type:
                handle_declaration(head, name, members, flags := {})
                aggregate &= not flags.get('constructor', False) and not flags.get('virtual', False)
                user_destructor |= flags.get('destructor', False)
                decl_start = close + 1
            k = close + 1
            continue
        if c == ':' and code[k:k + 2] != '::' and code[k - 1] != ':':
            label = code[decl_start:k].strip()
            if label in ('public', 'private', 'protected'):
                access_public = label == 'public'
                decl_start = k + 1
            k += 1
            continue
        if c in '([':
            k = match(code, k) + 1
            continue
        if c == ';':
            head = code[decl_start:k].strip()
            flags: dict[str, bool] = {}
            is_data = handle_declaration(head, name, members, flags, named)
            if is_data and not access_public:
                aggregate = False
            aggregate &= not flags.get('constructor', False) and not flags.get('virtual', False)
            user_destructor |= flags.get('destructor', False)
            decl_start = k + 1
        k += 1
    return aggregate, members, user_destructor, named


SPECIAL_MEMBER_RE = re.compile(r'^(?:(?:explicit(?:\s*\([^)]*\))?|constexpr|inline|consteval|virtual)\s+)*'
                               r'(~\s*)?(' + IDENT + r')\s*\(')


def handle_declaration(head: str, class_name: str, members: list[str], flags: dict,
                       named: dict[str, str] | None = None) -> bool:
    """Records one member declaration; True when it declares data."""
    head = re.sub(r'^(?:\[\[.*?\]\]\s*)+', '', head.strip(), flags=re.S)
    if not head:
        return False
    if re.match(r'^(using|typedef|friend|static_assert|template|enum|struct|class|union|#)\b', head):
        return False
    if re.match(r'^(?:static|inline\s+static|static\s+inline|static\s+constexpr|constexpr\s+static)\b', head):
        return False
    if re.search(r'\bvirtual\b', head):
        flags['virtual'] = True
    special = SPECIAL_MEMBER_RE.match(head)
    if special and special.group(2) == class_name:
        if special.group(1):
            if not re.search(r'=\s*default\s*$', head):
                flags['destructor'] = True
        elif not re.search(r'=\s*delete\s*$', head):
            flags['constructor'] = True
        return False
    cut = top_level_index(head, '={')
    declarator = head if cut < 0 else head[:cut]
    if top_level_index(declarator, '(') >= 0:
        return False  # a member function
    first = split_top(declarator)[0].strip()
    first = re.sub(r'\s*:\s*\d+\s*$', '', first)  # a bit-field
    first = re.sub(r'(\s*\[[^\]]*\])+\s*$', '', first)  # an array's extent
    m = re.search(IDENT + r'\s*$', first)
    if not m:
        return False
    members.append(first[:m.start()])
    if named is not None:
        for part in split_top(declarator):
            part = re.sub(r'(\s*\[[^\]]*\])+\s*$', '', re.sub(r'\s*:\s*\d+\s*$', '', part.strip()))
            declared = re.search(r'([*&\s]*)(' + IDENT + r')\s*$', part)
            if declared:
                named[declared.group(2)] = first[:m.start()] + declared.group(1).strip()
    return True


# `template <...>` just before a class head.
TEMPLATE_HEAD_RE = re.compile(r'\btemplate\s*<([^;{}]*)>\s*$')


def template_parameters(text: str) -> list[str]:
    """The names of a template's parameters (`class T`, `typename... Ts`,
    `std::size_t N = 4`), in order; an unnamed one keeps its place as ''."""
    names = []
    for part in split_top(text):
        eq = top_level_index(part, '=')
        decl = (part if eq < 0 else part[:eq]).strip()
        m = re.search(r'(?:\.\.\.\s*)?(' + IDENT + r')$', decl)
        names.append(m.group(1) if m and len(re.findall(IDENT, decl)) > 1 else '')
    return names


def build_catalogue(files: dict[str, str]) -> Catalogue:
    cat = Catalogue()
    for path, code in files.items():
        for m in CLASS_HEAD_RE.finditer(code):
            kind, name, bases_text = m.group(1), m.group(2), m.group(3) or ''
            body = m.end() - 1
            end = match(code, body)
            aggregate, members, dtor, named = class_members(code, name, kind, body, end)
            template = TEMPLATE_HEAD_RE.search(code, max(0, m.start() - 300), m.start())
            params = template_parameters(template.group(1)) if template else None
            bases = []
            for b in split_top(bases_text[1:]) if bases_text else []:
                b = b.strip()
                if re.match(r'^(private|protected)\b', b) or (kind == 'class' and not b.startswith('public')):
                    aggregate = False
                b = re.sub(r'^(public|private|protected|virtual)\s+', '', b)
                if b:
                    bases.append(b)
            cat.types.setdefault(name, []).append(TypeDef(name, path, aggregate, members, dtor, bases, params, named))
        for m in ENUM_RE.finditer(code):
            cat.trivial.add(m.group(1))
        for m in ALIAS_RE.finditer(code):
            cat.aliases.setdefault(m.group(1), []).append(m.group(2))
        for m in TYPEDEF_RE.finditer(code):
            cat.aliases.setdefault(m.group(2), []).append(m.group(1))
        for m in CONSTANT_DEF_RE.finditer(code):
            cat.trivial.add(m.group(1))
    return cat


# ----------------------------------------------------------- functions ----

@dataclass
class Parameter:
    type_text: str
    default: str | None
    default_offset: int


@dataclass
class FunctionDecl:
    name: str
    path: str
    line: int
    params: list[Parameter]
    returns_awaitable: bool
    namespace: tuple[str, ...]


DECL_KEYWORDS = {'if', 'while', 'for', 'switch', 'return', 'co_return', 'co_await', 'co_yield', 'sizeof',
                 'decltype', 'alignof', 'catch', 'noexcept', 'static_assert', 'throw', 'new', 'delete',
                 'operator', 'requires', 'assert'}


NOT_A_TYPE = {'return', 'co_return', 'co_await', 'co_yield', 'new', 'delete', 'throw', 'case', 'goto', 'else',
              'sizeof', 'typeid', 'not', 'and', 'or'}


def split_parameter(decl: str) -> tuple[str, str] | None:
    """(type, name) when `decl` reads as a named parameter, else None."""
    decl = decl.strip()
    name = re.search(r'(?<![\w:])(' + IDENT + r')\s*(\[[^\]]*\])?$', decl)
    if not name:
        return None
    type_text = decl[:name.start()]
    if not type_text.strip() or not (type_text[-1].isspace() or type_text[-1] in '*&>'):
        return None
    bare = type_text
    while True:  # drop template arguments, innermost first
        reduced = re.sub(r'<[^<>]*>', ' ', bare)
        if reduced == bare:
            break
        bare = reduced
    if not re.fullmatch(r'[\w:\s*&.]*', bare) or '..' not in bare and '.' in bare:
        return None
    first = re.match(IDENT, bare.strip())
    if not first or first.group(0) in NOT_A_TYPE:
        return None
    return type_text.strip(), name.group(1)


NAMED_PARAMETER_HINT = re.compile(r'[\w>][\s*&]+' + IDENT + r'\s*(?:,|\[|$)')


def parse_parameters(code: str, open_paren: int, close_paren: int) -> list[Parameter] | None:
    """The parameters of a declarator: all named, or some with a default.
    None when the brackets hold no such list (a call, a condition)."""
    inner = code[open_paren + 1:close_paren]
    if '=' not in inner and not NAMED_PARAMETER_HINT.search(inner):
        return None  # no default and no `Type name`: a call or a condition
    params = []
    offset = open_paren + 1
    all_named = True
    for part in split_top(inner):
        eq = top_level_index(part, '=')
        # `a == b` or `a <= b` is an expression, not a default.
        if eq >= 0 and (part[eq + 1:eq + 2] == '=' or part[eq - 1:eq] in '<>!=' and eq > 0):
            return None
        decl = part if eq < 0 else part[:eq]
        named = split_parameter(decl)
        if eq >= 0 and named is None:
            if len(re.findall(IDENT, decl)) < 2:
                return None  # `f(x = 1)`: an assignment in a call
            named = (decl.strip(), '')
        if named is None:
            all_named = False
        type_text = named[0] if named else decl.strip()
        default = part[eq + 1:].strip() if eq >= 0 else None
        default_offset = offset + eq + 1 + (len(part[eq + 1:]) - len(part[eq + 1:].lstrip())) if eq >= 0 else -1
        params.append(Parameter(type_text, default, default_offset))
        offset += len(part) + 1
    if not all_named and not any(p.default is not None for p in params):
        return None
    return params


def namespaces(code: str) -> list[tuple[int, int, list[str]]]:
    """(body start, body end, names) of each named namespace block."""
    blocks = []
    for m in re.finditer(r'\b(?:inline\s+)?namespace\s+((?:' + IDENT + r'\s*::\s*)*' + IDENT + r')\s*\{', code):
        names = [n.strip() for n in m.group(1).split('::')]
        blocks.append((m.end() - 1, match(code, m.end() - 1), names))
    return blocks


def namespace_at(blocks: list[tuple[int, int, list[str]]], offset: int) -> tuple[str, ...]:
    names: list[str] = []
    for start, end, block_names in blocks:
        if start < offset < end:
            names += block_names
    return tuple(names)


def find_declarations(path: str, code: str, awaitable_re: re.Pattern = AWAITABLE_RE) -> list[FunctionDecl]:
    """The functions declared or defined in `code` that have a parameter
    list; `awaitable_re` finds an awaitable return type (the aliases of one
    included)."""
    decls = []
    blocks = namespaces(code)
    for m in re.finditer(r'(' + IDENT + r')\s*\(', code):
        name = m.group(1)
        if name in DECL_KEYWORDS:
            continue
        open_paren = m.end() - 1
        close_paren = match(code, open_paren)
        params = parse_parameters(code, open_paren, close_paren)
        if params is None:
            continue
        # What precedes the name back to the start of the declaration: the
        # return type; a trailing return type follows the parameters.
        start = max(code.rfind(';', 0, m.start()), code.rfind('{', 0, m.start()), code.rfind('}', 0, m.start()))
        before = code[start + 1:m.start()]
        tail = code[close_paren + 1:close_paren + 200]
        trailing = re.match(r'\s*(?:const\s*)?(?:noexcept\s*)?->\s*([^{;]*)', tail)
        returns = before + (trailing.group(1) if trailing else '')
        decls.append(FunctionDecl(name, path, line_of(code, m.start()), params,
                                  bool(awaitable_re.search(returns)), namespace_at(blocks, m.start())))
    return decls


# ------------------------------------------------------------- findings ----

@dataclass(frozen=True)
class Finding:
    path: str
    line: int
    kind: str
    message: str

    def __str__(self) -> str:
        return f'{self.path}:{self.line}: {self.kind}: {self.message}'


LAMBDA_BEFORE = set('(,={[?:!&|+-<>;}') | {''}


def lambda_captures(code: str, start: int, end: int):
    """(offset, capture text) of each lambda introducer in code[start:end]."""
    k = start
    while k < end:
        if code[k] == '[':
            close = match(code, k)
            before_end = prev_token_end(code, k)
            before = code[before_end - 1] if before_end > 0 else ''
            word_before = re.search(IDENT + r'$', code[max(0, before_end - 12):before_end])
            is_attribute = code.startswith('[[', k) or (k > 0 and code[k - 1] == '[')
            after = code[close + 1:close + 40].lstrip()
            looks_like_lambda = (after[:1] in ('(', '{', '<') or after.startswith('mutable')
                                 or after.startswith('->'))
            if (not is_attribute and looks_like_lambda and
                    (before in LAMBDA_BEFORE or (word_before and word_before.group(0) in
                                                 ('return', 'co_return', 'co_await', 'co_yield')))):
                yield k, code[k + 1:close]
            if is_attribute:
                k = close + 1
                continue
        k += 1


# A literal an init-capture may copy: a number, a character, true/false,
# nullptr.
LITERAL_RE = re.compile(r"^(?:[-+]?(?:0[xXbB])?[0-9][0-9a-fA-F'.]*(?:[eEpP][-+]?\d+)?[uUlLfF]*|true|false|nullptr|'.*')$")
# The end of a function's head before its body: `) {`, `) const noexcept {`,
# `) -> awaitable<void> {`.
FUNCTION_BODY_HEAD_RE = re.compile(r'\)\s*(?:(?:const|noexcept|override|final|mutable|&&|&)\s*|->[^;{}]*)*$')
CLASS_BODY_HEAD_RE = re.compile(r'\b(?:struct|class)\s+(?:alignas\s*\([^)]*\)\s*)?(?:\[\[[^\]]*\]\]\s*)?(' + IDENT +
                                r')\s*(?:final\s*)?(?::[^;{()]*)?$')
# What may stand before the left-hand side of an assignment (not a type).
STATEMENT_START = (';', '{', '}', ')', ':')


class Scanner:
    def __init__(self, files: dict[str, str], raw: dict[str, str]):
        self.files = files
        self.raw = raw
        self.cat = build_catalogue(files)
        aliases = self.cat.awaitable_aliases()
        awaitable_re = AWAITABLE_RE if not aliases else re.compile(
            AWAITABLE_RE.pattern + r'|\b(?:' + '|'.join(map(re.escape, sorted(aliases))) + r')\b')
        self.decls: dict[str, list[FunctionDecl]] = {}
        self.decls_of: dict[str, list[FunctionDecl]] = {}
        for path, code in files.items():
            self.decls_of[path] = find_declarations(path, code, awaitable_re)
            for d in self.decls_of[path]:
                self.decls.setdefault(d.name, []).append(d)
        self.namespace_names = {n for ds in self.decls.values() for d in ds for n in d.namespace}

    # A default that builds the miscompiled temporary.
    def hazardous_default(self, code: str, p: Parameter) -> str | None:
        if p.default is None:
            return None
        default_end = p.default_offset + len(p.default)
        for _, captures in lambda_captures(code, p.default_offset, default_end):
            if self.capture_is_hazardous(code, p.default_offset, captures):
                return f'defaults to a lambda capturing [{captures.strip()}]'
        aggregate = self.cat.hazardous_aggregate(p.type_text)
        if aggregate:
            d = p.default
            name_only = re.sub(r'<.*>', '', aggregate).split('::')[-1]
            built = (d.startswith('{') or re.match(r'^(?:[\w:]*::)?' + re.escape(name_only) + r'\s*(<.*>)?\s*[{(]',
                                                    d, re.S))
            if built:
                return f'defaults to a temporary `{aggregate}` (an aggregate with a non-trivial destructor)'
        temp = self.aggregate_temporary(code, p.default_offset, default_end)
        if temp:
            return f'defaults to {temp[1]}'
        return None

    def aggregate_temporary(self, code: str, start: int, end: int):
        """(offset, description) of the first aggregate temporary in the range."""
        for m in re.finditer(r'((?:' + IDENT + r'\s*::\s*)*(' + IDENT + r'))\s*(<)?', code[start:end]):
            at = start + m.start()
            if m.start() > 0 and (code[at - 1].isalnum() or code[at - 1] in '_.'):
                continue
            # `.member(` or `->member(` is a call, `Type name{` a declaration.
            before = code[prev_token_end(code, at) - 2:prev_token_end(code, at)]
            if before.endswith('.') or before == '->':
                continue
            after = start + m.end()
            type_text = m.group(1)
            if m.group(3):
                close = match_angle(code, after - 1)
                if close < 0:
                    continue
                type_text = code[at:close + 1]
                after = close + 1
            rest = code[after:end].lstrip()
            if not rest[:1] in ('{', '('):
                continue
            if rest[:1] == '(' and m.group(2) not in self.cat.types and m.group(2) != 'array':
                continue
            prev_word = re.search(IDENT + r'\s*$', code[max(0, at - 40):at])
            if prev_word and prev_word.group(0).strip() not in ('return', 'co_return', 'co_await', 'co_yield'):
                continue  # `Type name(...)` / `Type name{...}`: a declaration, named
            aggregate = self.cat.hazardous_aggregate(type_text)
            if aggregate:
                return at, f'a temporary `{aggregate}` (an aggregate with a non-trivial destructor)'
        for m in re.finditer(r'\{\s*\.' + IDENT + r'\s*=', code[start:end]):
            at = start + m.start()
            type_end = prev_token_end(code, at)
            type_name = re.search(IDENT + r'(\s*<[^;{}]*>)?$', code[max(0, type_end - 200):type_end])
            if type_name and not self.cat.hazardous_aggregate(type_name.group(0)) and \
                    type_name.group(0).split('<')[0] in self.cat.types:
                continue
            if not type_name and self.argument_is_safe(code, at):
                continue
            return at, 'a designated initialiser (an aggregate temporary)'
        return None

    def argument_types(self, code: str, at: int) -> list[str | None]:
        """For the argument starting at `at`, the parameter type each
        declaration the call may reach gives it (None: it has no such
        parameter); empty when the callee is unknown."""
        k = walk(code, at - 1, -1, ';')
        if k < 0 or code[k] != '(':
            return []
        index = len(split_top(code[k + 1:at])) - 1
        callee = re.search(r'((?:' + IDENT + r'\s*::\s*)*)(' + IDENT + r')\s*$', code[max(0, k - 200):k])
        if not callee:
            return []
        qualifier = [q.strip() for q in callee.group(1).split('::') if q.strip()]
        return [d.params[index].type_text if index < len(d.params) else None
                for d in self.candidates(callee.group(2), qualifier)]

    def argument_is_safe(self, code: str, at: int) -> bool:
        """Whether the braced list at `at`, an argument of a call, goes to
        a parameter whose type every declaration of the callee names as a
        type of the tree that is trivially destructible."""
        types = self.argument_types(code, at)
        for type_text in types:
            if type_text is None:
                return False
            type_name = re.sub(r'\b(const|volatile)\b|&', ' ', type_text).strip().split('::')[-1].strip()
            if type_name not in self.cat.types or not self.cat.name_trivial(type_name):
                return False
        return bool(types)

    def call_sites(self, code: str, start: int, end: int):
        """(name offset, name, qualifier, open paren, close paren) of each
        call in the range; the qualifier is the list of names before `::`."""
        for m in re.finditer(r'((?:' + IDENT + r'\s*::\s*)*)(' + IDENT + r')\s*(?:<[^;{}()]*>\s*)?\(',
                             code[start:end]):
            name = m.group(2)
            if name in DECL_KEYWORDS:
                continue
            qualifier = [q.strip() for q in m.group(1).split('::') if q.strip()]
            open_paren = start + m.end() - 1
            yield start + m.start(2), name, qualifier, open_paren, match(code, open_paren)

    def candidates(self, name: str, qualifier: list[str]) -> list[FunctionDecl]:
        """The declarations a call may reach: a namespace qualifier must
        end the declaration's namespace; a class qualifier (or none) keeps
        them all, as a text scan cannot follow using-declarations or ADL."""
        decls = self.decls.get(name, [])
        if not qualifier or qualifier[-1] not in self.namespace_names:
            return decls
        return [d for d in decls if tuple(d.namespace[-len(qualifier):]) == tuple(qualifier)]

    def scan_declarations(self, path: str, code: str) -> list[Finding]:
        found = []
        for d in self.decls_of[path]:
            if not d.returns_awaitable:
                continue
            for p in d.params:
                why = self.hazardous_default(code, p)
                if why:
                    found.append(Finding(path, line_of(code, p.default_offset), 'default-aggregate',
                                         f'`{d.name}` returns an awaitable and its parameter {why}: '
                                         f'`co_await {d.name}(...)` without it would build it in the '
                                         f'co_await (give it an overload without the parameter)'))
        return found

    def full_expressions(self, code: str):
        """(start, end) of each statement holding a `co_await`."""
        seen = set()
        for m in re.finditer(r'\bco_await\b', code):
            # Back out of the brackets round it (a call, an `if`'s
            # condition) to the end of the previous statement or the block's
            # opening; forward to its `;` or the bracket that closes it.
            for k in outward(code, m.start(), ';}'):
                if k < 0 or code[k] not in '([':
                    break
            start = k + 1
            k = walk(code, m.end(), 1, ';')
            if (start, k) not in seen:
                seen.add((start, k))
                yield start, k

    # --------------------------------------------- names and their types ----

    def function_start(self, code: str, offset: int) -> int | None:
        """The offset of the parameter list's `(` of the outermost function
        round `offset` (a lambda's enclosing function, not the lambda), or
        None at namespace or class scope."""
        start = None
        for b in outward(code, offset, ''):
            if b < 0:
                break
            if code[b] != '{':
                continue
            head_from = max(0, b - 300)
            m = FUNCTION_BODY_HEAD_RE.search(code, head_from, b)
            if not m:
                continue
            open_paren = walk(code, m.start() - 1, -1, '')
            if open_paren >= 0 and code[open_paren] == '(':
                start = open_paren
        return start

    def declared_type(self, code: str, name: str, offset: int) -> tuple[str, str] | None:
        """(type, `*`/`&` marks) of the last declaration of `name` before
        `offset` in the function round it (its parameters included), or
        None when there is none."""
        start = self.function_start(code, offset)
        if start is None:
            return None
        pattern = re.compile(r'(?<![\w.:>-])(' + TYPE_TEXT + r')(\s*[*&]+\s*|\s+)' + re.escape(name) +
                             r'\s*(?=[=;,)\[{(:])')
        found = None
        for m in pattern.finditer(code, start, offset):
            first = re.match(r'(?:::\s*)?(' + IDENT + ')', m.group(1)).group(1)
            if first in DECL_KEYWORDS | NOT_A_TYPE or first in ('else', 'case', 'goto', 'using', 'namespace'):
                continue
            found = (m.group(1).strip(), m.group(2).strip())
        return found

    def enclosing_class(self, code: str, offset: int) -> str | None:
        """The class whose member function holds `offset`: the qualifier of
        its definition (`Type::name(`) or the class body round it."""
        start = self.function_start(code, offset)
        if start is not None:
            q = re.search(r'(' + IDENT + r')\s*(?:<[^;{}()]*>\s*)?::\s*~?' + IDENT + r'\s*$',
                          code[max(0, start - 200):start])
            if q:
                return q.group(1)
        for b in outward(code, start if start is not None else offset, ''):
            if b < 0:
                break
            if code[b] == '{':
                m = CLASS_BODY_HEAD_RE.search(code, max(0, b - 300), b)
                if m:
                    return m.group(1)
        return None

    def member_type(self, type_text: str, member: str) -> str | None:
        """The declared type of data member `member` of `type_text` (a
        class template's parameters replaced by the arguments), or None."""
        text = re.sub(r'\b(const|volatile|typename|struct|class)\b', ' ', type_text)
        text = text.replace('&', ' ').replace('*', ' ').strip()
        m = re.match(r'^(?:(?:::)?\s*' + IDENT + r'\s*::\s*)*(' + IDENT + r')\s*(<.*>)?$', text, re.S)
        if not m:
            return None
        name, args = m.group(1), m.group(2)
        for t in self.cat.types.get(name, []):
            if member not in t.members:
                continue
            found = t.members[member]
            if t.template_params and args:
                for param, value in zip(t.template_params, split_top(args[1:-1])):
                    if param:
                        found = re.sub(r'(?<![\w:])' + re.escape(param) + r'(?!\w)', lambda _, v=value.strip(): v,
                                       found)
            return found
        for rhs in self.cat.aliases.get(name, []):
            found = self.member_type(rhs, member)
            if found:
                return found
        return None

    def expression_type(self, code: str, lhs: str, offset: int) -> str | None:
        """The declared type of `name`, `name.member`, `ptr->member` or
        `this->member` (a member of the enclosing class when no local or
        parameter has the name), or None when the text cannot tell."""
        parts = [p.strip() for p in re.split(r'\.|->', lhs)]
        first, rest = parts[0], parts[1:]
        current = None
        if first == 'this':
            if not rest:
                return None
            owner = self.enclosing_class(code, offset)
            current = self.member_type(owner, rest[0]) if owner else None
            rest = rest[1:]
        else:
            declared = self.declared_type(code, first, offset)
            if declared:
                current = declared[0] + ('*' if '*' in declared[1] else '')
            else:
                owner = self.enclosing_class(code, offset)
                current = self.member_type(owner, first) if owner else None
        for member in rest:
            if current is None:
                return None
            current = self.member_type(current, member)
        return current

    def capture_is_hazardous(self, code: str, at: int, captures: str) -> bool:
        """Whether a lambda's captures copy anything whose destructor is not
        trivial: `[&]`, `[&x]`, `[this]` copy nothing; `[n]` or `[n = m]`
        copies a variable judged by its declaration, `[n = 5]` a literal;
        `[=]`, `[*this]` and a copy the text cannot judge count as
        hazardous."""
        for item in split_top(captures):
            item = item.strip()
            if not item or item == '&' or item == 'this' or re.fullmatch(r'&\s*' + IDENT + r'(\s*=.*)?', item,
                                                                            re.S):
                continue
            init = re.fullmatch(r'(' + IDENT + r')\s*(?:=\s*(.*)|\{(.*)\})', item, re.S)
            if init:
                value = (init.group(2) if init.group(2) is not None else init.group(3)).strip()
                if LITERAL_RE.match(value):
                    continue
                moved = re.fullmatch(r'(?:std\s*::\s*)?move\s*\(\s*(' + IDENT + r')\s*\)', value)
                name = moved.group(1) if moved else value
            else:
                name = item
            if not re.fullmatch(IDENT, name) or not self.copy_is_trivial(code, at, name):
                return True
        return False

    def copy_is_trivial(self, code: str, at: int, name: str) -> bool:
        """Whether a copy of the variable `name` declared before `at` is
        trivially destructible: a pointer, or a value of such a type; a
        copy through a reference is of what it refers to."""
        declared = self.declared_type(code, name, at)
        if not declared:
            return False
        type_text, marks = declared
        if '*' in marks:
            return True
        if re.search(r'\b(auto|decltype)\b', type_text):
            return False
        return self.cat.type_trivial(type_text.replace('&', ' '))

    def initialised_aggregate(self, code: str, bracket: int) -> str | None:
        """The aggregate with a non-trivial destructor that the bracket at
        `bracket` initialises (`Type name{`, `Type name(`, `Type name = {`,
        `Type{`, `Type(`, a braced argument for such a parameter, a braced
        list assigned to such a variable or member: `name = {`), or None."""
        end = prev_token_end(code, bracket)
        head = code[max(0, end - 300):end]
        if code[bracket] == '{' and head.endswith(('(', ',')):
            types = set(self.argument_types(code, bracket))
            return self.cat.hazardous_aggregate(types.pop()) if len(types) == 1 and None not in types else None
        if code[bracket] == '{':
            assigned = re.search(r'((?:' + IDENT + r'\s*(?:\.|->)\s*)*' + IDENT + r')\s*(?<![=!<>+\-*/%&|^])=\s*$',
                                 head)
            if assigned:
                before = head[:assigned.start()].rstrip()
                if not before or before.endswith(STATEMENT_START) or re.search(r'\b(else|do)$', before):
                    target = self.expression_type(code, assigned.group(1), bracket)
                    return self.cat.hazardous_aggregate(target) if target else None
        head = re.sub(r'(?<![=!<>])=\s*$', '', head) if code[bracket] == '{' else head
        m = re.search(r'(?:(' + TYPE_TEXT + r')\s+)?(' + TYPE_TEXT + r')\s*$', head)
        if not m:
            return None
        before = head[:m.start()].rstrip()
        if before.endswith(('.', '->')) or re.search(r'\b(struct|class|union|enum|namespace)$', before):
            return None  # a member call, a trailing return type, a class or namespace
        type_text = m.group(1) if m.group(1) and m.group(1) not in DECL_KEYWORDS | NOT_A_TYPE else m.group(2)
        if type_text in DECL_KEYWORDS | NOT_A_TYPE:
            return None
        return self.cat.hazardous_aggregate(type_text)

    def aggregates_around_co_awaits(self, path: str, code: str) -> list[Finding]:
        """An aggregate initialised with a co_await among its initialisers:
        GCC 12 destroys a member twice even when the aggregate is named."""
        found = []
        for m in re.finditer(r'\bco_await\b', code):
            for k in outward(code, m.start(), ';'):
                if k < 0 or code[k] not in '({':
                    break
                aggregate = self.initialised_aggregate(code, k)
                if aggregate:
                    found.append(Finding(path, line_of(code, k), 'aggregate-init',
                                         f'`{aggregate}` (an aggregate with a non-trivial destructor) is '
                                         f'initialised with a co_await: await into a variable first'))
                    break
                before = code[prev_token_end(code, k) - 1:prev_token_end(code, k)]
                if code[k] == '{' and (before in ('', ')', ';', '{', '}', ':', '>') or
                                       re.search(r'\b(else|do|try|mutable|noexcept|const|override|final)\s*$',
                                                 code[max(0, k - 20):k])):
                    break  # a block: a body, not an initialiser
        return found

    def scan_co_awaits(self, path: str, code: str) -> list[Finding]:
        found = self.aggregates_around_co_awaits(path, code)
        for start, end in self.full_expressions(code):
            for at, captures in lambda_captures(code, start, end):
                if self.capture_is_hazardous(code, at, captures):
                    found.append(Finding(path, line_of(code, at), 'capturing-lambda',
                                         f'a lambda capturing [{captures.strip()}] inside a co_await '
                                         f'full-expression: name it first'))
            temp = self.aggregate_temporary(code, start, end)
            if temp:
                found.append(Finding(path, line_of(code, temp[0]), 'aggregate-temporary',
                                     f'{temp[1]} inside a co_await full-expression: name it first'))
            for at, name, qualifier, open_paren, close_paren in self.call_sites(code, start, end):
                decls = self.candidates(name, qualifier)
                if not decls:
                    continue
                args = [] if not code[open_paren + 1:close_paren].strip() else \
                    split_top(code[open_paren + 1:close_paren])
                for i, arg in enumerate(args):
                    if not arg.strip().startswith('{'):
                        continue
                    for d in decls:
                        if i < len(d.params) and self.cat.hazardous_aggregate(d.params[i].type_text):
                            found.append(Finding(path, line_of(code, open_paren + 1), 'aggregate-temporary',
                                                 f'a braced list passed to `{name}` as a '
                                                 f'`{d.params[i].type_text}` inside a co_await '
                                                 f'full-expression: name it first'))
                            break
                for d in decls:
                    required = sum(1 for p in d.params if p.default is None)
                    if not required <= len(args) < len(d.params):
                        continue
                    d_code = self.files[d.path]
                    left_out = [p for p in d.params[len(args):] if self.hazardous_default(d_code, p)]
                    if left_out:
                        found.append(Finding(path, line_of(code, at), 'omitted-default',
                                             f'`{name}` (declared at {d.path}:{d.line}) builds its default '
                                             f'`{left_out[0].type_text}` inside a co_await full-expression'))
                        break
        return found

    def allowed(self, f: Finding) -> bool:
        lines = self.raw[f.path].split('\n')
        here = lines[f.line - 1] if f.line - 1 < len(lines) else ''
        above = lines[f.line - 2] if f.line >= 2 else ''
        return ALLOW_MARK in here or ALLOW_MARK in above

    def scan(self, paths: list[str]) -> list[Finding]:
        found = []
        for path in paths:
            code = self.files[path]
            found += self.scan_declarations(path, code)
            found += self.scan_co_awaits(path, code)
        unique: dict[tuple[str, int, str], Finding] = {}
        for f in found:
            unique.setdefault((f.path, f.line, f.kind), f)
        return [f for _, f in sorted(unique.items()) if not self.allowed(f)]


# ----------------------------------------------------------------- main ----

def collect(root: str, targets: list[str]) -> list[str]:
    paths = []
    for target in targets:
        full = os.path.join(root, target)
        if os.path.isfile(full):
            paths.append(os.path.relpath(full, root))
            continue
        for dirpath, dirnames, filenames in os.walk(full):
            rel = os.path.relpath(dirpath, root)
            dirnames[:] = sorted(d for d in dirnames if not d.startswith('.') and
                                 os.path.join(rel, d) not in EXCLUDED_DIRS and
                                 not (rel == '.' and d == 'build'))
            paths += [os.path.normpath(os.path.join(rel, f)) for f in sorted(filenames)
                      if f.endswith(SOURCE_SUFFIXES)]
    return paths


def load(root: str, paths: list[str]) -> tuple[dict[str, str], dict[str, str]]:
    raw, stripped = {}, {}
    for p in paths:
        with open(os.path.join(root, p), encoding='utf-8', errors='replace') as f:
            raw[p] = f.read()
        stripped[p] = strip_code(raw[p])
    return stripped, raw


def self_test(root: str, fixtures: list[str]) -> int:
    """Each fixture is scanned on its own (it declares the types it uses);
    its `expect:` comments must match the findings line for line."""
    failures = 0
    for fixture in fixtures:
        rel = os.path.relpath(os.path.abspath(fixture), root)
        files, raw = load(root, [rel])
        findings = Scanner(files, raw).scan([rel])
        got = {(f.line, f.kind) for f in findings}
        expected = set()
        for number, text in enumerate(raw[rel].split('\n'), 1):
            m = EXPECT_RE.search(text)
            if m:
                expected |= {(number, kind.strip()) for kind in m.group(1).split(',')}
        for line, kind in sorted(expected - got):
            print(f'{rel}:{line}: expected a {kind} finding, got none')
        for f in findings:
            if (f.line, f.kind) not in expected:
                print(f'unexpected finding: {f}')
        failures += len(expected ^ got)
        print(f'{rel}: {len(expected & got)} of {len(expected)} expected findings, '
              f'{len(got - expected)} unexpected')
        if not expected:
            print(f'{rel}: announces no finding; a fixture must hold at least one')
            failures += 1
    return 1 if failures else 0


def main() -> int:
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--root', default=os.path.normpath(os.path.join(here, '..', '..')))
    parser.add_argument('--self-test', action='store_true')
    parser.add_argument('paths', nargs='*')
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    if args.self_test:
        return self_test(root, args.paths)
    tree = collect(root, list(DEFAULT_DIRS))
    targets = collect(root, args.paths) if args.paths else tree
    files, raw = load(root, sorted(set(tree) | set(targets)))
    findings = Scanner(files, raw).scan(targets)
    for f in findings:
        print(f)
    print(f'{len(targets)} files scanned, {len(findings)} findings'
          + (' (see "No lambda or aggregate temporary inside `co_await`" in CONTRIBUTING.md)' if findings else ''))
    return 1 if findings else 0


if __name__ == '__main__':
    sys.exit(main())
