#!/usr/bin/env python3
"""Writes the sources of the header cross-check.

Finds every name that platform/include defines (object-like macros,
enumerators, constant objects, types, and the fields of every record), then
keeps, for each side of the toolchain's headers (user mode and kernel mode),
the names that side defines too: a probe file with one small function per
name is compiled once, and the functions the compiler rejects are the names
that side lacks. What is left becomes three table modules (ours, theirs for
user mode, theirs for kernel mode) that check.cpp compares.

Usage: generate.py --root SRC --out DIR --cxx MINGW_G++ --clang CLANG
"""
import argparse
import concurrent.futures
import json
import os
import re
import subprocess
import sys

KERNEL_FLAGS = ['-D__INTRINSIC_DEFINED_InterlockedBitTestAndSet',
                '-D__INTRINSIC_DEFINED_InterlockedBitTestAndReset',
                '-DDECLSPEC_NOVTABLE=', '-DDECLSPEC_NOTHROW=']


def fail(msg):
    sys.exit('generate.py: ' + msg)


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def our_headers(root):
    inc = os.path.join(root, 'platform', 'include')
    return sorted(f for f in os.listdir(inc) if f.endswith('.h'))


def is_ours(path, root):
    """A top-level header of platform/include (not the stand-in's controls)."""
    if not path:
        return False
    full = os.path.normpath(os.path.join(root, path)) if not os.path.isabs(path) else os.path.normpath(path)
    inc = os.path.normpath(os.path.join(root, 'platform', 'include'))
    return os.path.dirname(full) == inc


def macros(args, ours_tu):
    """Object-like macros defined in our headers, in definition order."""
    r = run([args.cxx, '-std=c++20', '-E', '-dD', '-I', os.path.join(args.root, 'platform', 'include'), ours_tu],
            cwd=args.root)
    if r.returncode != 0:
        fail('preprocessing our headers failed:\n' + r.stderr)
    out, cur = [], None
    marker = re.compile(r'^# \d+ "([^"]+)"')
    define = re.compile(r'^#define ([A-Za-z_][A-Za-z0-9_]*)(\(?)\s*(.*)$')
    for line in r.stdout.splitlines():
        m = marker.match(line)
        if m:
            cur = m.group(1)
            continue
        m = define.match(line)
        if m and is_ours(cur, args.root) and not m.group(2) and m.group(3).strip():
            out.append(m.group(1))
    return out


def cxx_include_dirs(cxx):
    r = run([cxx, '-std=c++20', '-xc++', '-E', '-v', '-'], input='')
    dirs, on = [], False
    for line in r.stderr.splitlines():
        if line.startswith('#include <...>'):
            on = True
        elif line.startswith('End of search list'):
            on = False
        elif on and '/c++' in line:
            dirs.append(line.strip())
    return dirs


def toolchain_include(cxx):
    """The toolchain's own Windows headers: the search folder with windows.h."""
    r = run([cxx, '-std=c++20', '-xc++', '-E', '-v', '-'], input='')
    for line in r.stderr.splitlines():
        d = line.strip()
        if os.path.isfile(os.path.join(d, 'windows.h')):
            return os.path.normpath(d)
    fail('%s has no windows.h on its include path' % cxx)


class Ast:
    """Declarations of our headers, from clang's AST of the same translation
    unit for the same target."""

    def __init__(self, args, ours_tu):
        cmd = [args.clang, '--target=x86_64-w64-mingw32', '-std=c++20', '-fsyntax-only', '-nostdinc++']
        for d in cxx_include_dirs(args.cxx):
            cmd += ['-isystem', d]
        cmd += ['-I', os.path.join(args.root, 'platform', 'include'), ours_tu, '-Xclang', '-ast-dump=json']
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=args.root)
        if r.returncode != 0:
            fail('clang could not read our headers:\n' + r.stderr.decode(errors='replace'))
        tu = json.loads(r.stdout)
        self.root = args.root
        self.file = None
        self.records = {}  # id -> node
        self.enumerators, self.objects, self.typedefs, self.tags = [], [], [], []
        self.typedef_record = {}
        for node in tu['inner']:
            self.top(node)

    def track(self, node):
        """Follows the file of each location in output order: clang writes
        a location's file only where it changes."""
        if isinstance(node, dict):
            for k, v in node.items():
                if k == 'file':
                    self.file = v
                elif k not in ('inner', 'includedFrom'):
                    self.track(v)
        elif isinstance(node, list):
            for v in node:
                self.track(v)

    def collect_records(self, node):
        if isinstance(node, dict):
            if node.get('kind') == 'CXXRecordDecl' and node.get('completeDefinition'):
                self.records[node['id']] = node
            for v in node.get('inner', []):
                self.collect_records(v)

    def top(self, node):
        self.track(node)
        kind = node.get('kind')
        if kind == 'LinkageSpecDecl':
            for c in node.get('inner', []):
                self.top(c)
            return
        here = self.file
        # Everything below a declaration is walked for its locations too.
        for c in node.get('inner', []):
            self.track_deep(c)
        if not is_ours(here, self.root):
            return
        self.collect_records(node)
        name = node.get('name')
        if kind == 'EnumDecl':
            for c in node.get('inner', []):
                if c.get('kind') == 'EnumConstantDecl':
                    self.enumerators.append(c['name'])
            if name:
                self.tags.append(name)
        elif kind == 'VarDecl' and name:
            qt = node['type'].get('qualType', '')
            # Only what the header defines: an extern declaration's value
            # lives in some library, not in the header.
            if 'const' in qt and '*' not in qt and 'init' in node:
                self.objects.append(name)
        elif kind in ('TypedefDecl', 'TypeAliasDecl') and name:
            t = node['type']
            qt = t.get('desugaredQualType', t.get('qualType', ''))
            if '*' in qt or '(' in qt or '&' in qt:
                return
            self.typedefs.append(name)
            rid = self.record_of(node)
            if rid:
                self.typedef_record[name] = rid
        elif kind == 'CXXRecordDecl' and name and node.get('completeDefinition'):
            if node.get('tagUsed') in ('struct', 'union'):
                self.tags.append(name)
                self.typedef_record[name] = node['id']

    def track_deep(self, node):
        self.track(node)
        if isinstance(node, dict):
            for c in node.get('inner', []):
                self.track_deep(c)

    @staticmethod
    def record_of(typedef):
        node = typedef
        while node.get('inner'):
            node = node['inner'][0]
            if node.get('kind') == 'RecordType':
                return node.get('decl', {}).get('id')
            if node.get('kind') not in ('ElaboratedType',):
                return None
        return None

    def fields(self, rid):
        """Paths usable in offsetof, and the bit fields, of a record."""
        rec = self.records.get(rid)
        if rec is None:
            return [], []
        plain, bits = [], []
        self._fields(rec, '', plain, bits)
        return plain, bits

    def _fields(self, rec, prefix, plain, bits):
        pending = None
        for c in rec.get('inner', []):
            kind = c.get('kind')
            if kind == 'CXXRecordDecl':
                pending = c if c.get('completeDefinition') else None
                continue
            if kind != 'FieldDecl':
                continue
            name = c.get('name')
            qt = c['type'].get('desugaredQualType', c['type'].get('qualType', ''))
            if not name:
                if pending is not None:  # an anonymous member: its fields are the record's
                    self._fields(pending, prefix, plain, bits)
            elif c.get('isBitfield'):
                bits.append(prefix + name)
            else:
                plain.append(prefix + name)
                if pending is not None and ('(unnamed' in qt or '(anonymous' in qt):
                    sub = prefix + name + ('[0].' if qt.rstrip().endswith(']') else '.')
                    self._fields(pending, sub, plain, bits)
            pending = None


def header_tokens(args, here, header, flags):
    r = run([args.cxx, '-std=c++20', '-E', '-dD', '-w', '-I', here] + flags + ['-x', 'c++', os.path.join(here, header)])
    if r.returncode != 0:
        fail('the toolchain\'s headers (%s) do not preprocess:\n%s' % (header, r.stderr[-4000:]))
    return set(re.findall(r'[A-Za-z_]\w*', r.stdout))


def probe_items(names):
    """(key, body) per check; the body records it into the Recorder r."""
    items = []
    seen = set()

    def add(key, body):
        if key not in seen:
            seen.add(key)
            items.append((key, body))

    for n in names['values']:
        add('value ' + n, 'crosscheck::Value(r, "%s", %s);' % (n, n))
    for t in names['types']:
        add('type ' + t, 'crosscheck::Type<%s>(r, "%s");' % (t, t))
    for t, paths in names['fields'].items():
        for p in paths:
            add('field %s.%s' % (t, p),
                'r.Int("offset", "%s.%s", __builtin_offsetof(%s, %s)); '
                'r.Int("fieldsize", "%s.%s", sizeof(std::declval<%s&>().%s));' % (t, p, t, p, t, p, t, p))
    for t, paths in names['bits'].items():
        for p in paths:
            add('bits %s.%s' % (t, p),
                'crosscheck::Bits<%s>(r, "%s.%s", [](%s& v) { v.%s = decltype(v.%s)(~0ull); });' % (t, t, p, t, p, p))
    return items


def write_module(path, prelude, items, table, missing=()):
    """The table module: one function per item, and the exported table.
    Returns the item of each line of the file (None outside the items)."""
    lines = [prelude, '#include "entry.h"', '#pragma GCC diagnostic ignored "-Winvalid-offsetof"', '']
    owner = [None] * sum(l.count('\n') + 1 for l in lines)
    for i, (_, body) in enumerate(items):
        text = body.replace('@', 'p%d' % i) if '@' in body else \
            'static void p%d(crosscheck::Recorder& r) { %s }' % (i, body)
        lines.append(text)
        owner += [i] * (text.count('\n') + 1)
    rows = 4 * len(items) + len(missing) + 1
    lines += ['',
              'static crosscheck::Entry g_rows[%d];' % rows,
              'CROSSCHECK_EXPORT const crosscheck::Entry* %s(size_t* Count)' % table,
              '{',
              '    crosscheck::Recorder r{g_rows, %d};' % rows]
    lines += ['    p%d(r);' % i for i in range(len(items))]
    lines += ['    r.Missing("field", "%s");' % m for m in missing]
    lines += ['    *Count = r.Count;', '    return g_rows;', '}', '']
    with open(path, 'w') as f:
        f.write('\n'.join(lines))
    return owner


def failing_items(args, path, owner, flags):
    """Indexes of the items the compiler rejects in the module at path."""
    r = run([args.cxx, '-std=c++20', '-fsyntax-only', '-fmax-errors=0', '-w'] + flags + [path])
    if r.returncode == 0:
        return set()
    base = os.path.basename(path)
    bad = set()
    loc = re.compile(re.escape(base) + r':(\d+):')
    # Every mention of an item's line, notes included: an error in a
    # macro's expansion is reported at the macro, with the item in a note.
    for line in r.stderr.splitlines():
        for m in loc.finditer(line):
            n = int(m.group(1)) - 1
            if 0 <= n < len(owner) and owner[n] is not None:
                bad.add(owner[n])
    if not bad:
        fail('%s does not compile, and not because of a name:\n%s' % (path, r.stderr[-4000:]))
    return bad


def settle(args, path, prelude, items, table, flags):
    """Drops the items the compiler rejects until the module compiles."""
    for _ in range(6):
        owner = write_module(path, prelude, items, table)
        bad = failing_items(args, path, owner, flags)
        if not bad:
            return items
        items = [it for i, it in enumerate(items) if i not in bad]
    fail('%s keeps failing after dropping names' % path)


def with_static_guids(items, tokens):
    """The toolchain declares its kernel-streaming GUIDs without defining
    them (their values are in an import library, some in none); its header
    gives each value as STATIC_<name>, which is what is compared."""
    out = []
    for key, body in items:
        name = key.split(' ', 1)[1]
        if key.startswith('value ') and 'STATIC_' + name in tokens:
            body = ('#ifdef STATIC_%s\n'
                    'static void @(crosscheck::Recorder& r) { static const GUID v = {STATIC_%s}; '
                    'crosscheck::Value(r, "%s", v); }\n'
                    '#else\n'
                    'static void @(crosscheck::Recorder& r) { %s }\n'
                    '#endif') % (name, name, name, body)
        out.append((key, body))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--root', required=True)
    ap.add_argument('--out', required=True)
    ap.add_argument('--cxx', required=True)
    ap.add_argument('--clang', required=True)
    args = ap.parse_args()
    args.root = os.path.abspath(args.root)
    os.makedirs(args.out, exist_ok=True)
    here = os.path.dirname(os.path.abspath(__file__))

    ours_tu = os.path.join(args.out, 'our_headers.cpp')
    with open(ours_tu, 'w') as f:
        f.write(''.join('#include <%s>\n' % h for h in our_headers(args.root)))

    ast = Ast(args, ours_tu)
    names = {'values': [], 'types': [], 'fields': {}, 'bits': {}}
    names['values'] = macros(args, ours_tu) + ast.enumerators + ast.objects
    names['types'] = ast.typedefs + ast.tags
    for t in names['types']:
        rid = ast.typedef_record.get(t)
        if rid:
            plain, bits = ast.fields(rid)
            if plain:
                names['fields'][t] = plain
            if bits:
                names['bits'][t] = bits
    items = probe_items(names)

    inc = ['-I', os.path.join(args.root, 'platform', 'include'), '-I', here]
    ours_prelude = '\n'.join('#include <%s>' % h for h in our_headers(args.root))
    ddk = os.path.join(toolchain_include(args.cxx), 'ddk')
    sides = {
        'user': ('theirs_user.h', [], 'TheirUserTable'),
        'kernel': ('theirs_kernel.h', KERNEL_FLAGS + ['-isystem', ddk], 'TheirKernelTable'),
    }

    def theirs(side):
        header, flags, table = sides[side]
        text = open(os.path.join(here, header)).read()
        m = re.search(r'prelude-names:(.*)', text)
        skip = set(m.group(1).split()) if m else set()
        candidates = [it for it in items if it[0].split(' ', 1)[1].split('.')[0] not in skip]
        # A name that is not even a token of that side's headers cannot be
        # defined there; leaving it out keeps the compiler's error path (and
        # its spelling suggestions) for the few that are in doubt.
        tokens = header_tokens(args, here, header, flags)
        words = re.compile(r'[A-Za-z_]\w*')
        mine = [it for it in candidates if all(w in tokens for w in words.findall(it[0].split(' ', 1)[1]))]
        mine = with_static_guids(mine, tokens)
        path = os.path.join(args.out, 'theirs_%s.cpp' % side)
        kept = settle(args, path, '#include "%s"' % header, mine, table, ['-I', here] + flags)
        return candidates, kept

    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        ours_job = pool.submit(settle, args, os.path.join(args.out, 'ours.cpp'), ours_prelude, items, 'OurTable', inc)
        side_jobs = {side: pool.submit(theirs, side) for side in sides}
        ours = ours_job.result()
        results = {side: job.result() for side, job in side_jobs.items()}

    our_keys = {k for k, _ in ours}
    summary = {'ours': len(ours)}
    for side, (candidates, kept) in results.items():
        header, flags, table = sides[side]
        candidates = [it for it in candidates if it[0] in our_keys]
        kept = [it for it in kept if it[0] in our_keys]
        # A record both sides define, with a field only ours has, is a
        # disagreement too: code that uses the field would not compile there.
        have_type = {k.split(' ', 1)[1] for k, _ in kept if k.startswith('type ')}
        kept_keys = {k for k, _ in kept}
        missing = [k.split(' ', 1)[1] for k, _ in candidates
                   if k.startswith('field ') and k not in kept_keys and k.split(' ', 1)[1].split('.')[0] in have_type]
        write_module(os.path.join(args.out, 'theirs_%s.cpp' % side), '#include "%s"' % header, kept, table, missing)
        with open(os.path.join(args.out, 'only_ours_%s.txt' % side), 'w') as f:
            f.write(''.join(k + '\n' for k, _ in candidates if k not in kept_keys))
        with open(os.path.join(args.out, 'flags_%s.txt' % side), 'w') as f:
            f.write(' '.join(flags))
        summary[side] = len(kept)
    print('header names: %(ours)d of ours; %(user)d also in the user-mode headers, %(kernel)d in the kernel-mode '
          'headers' % summary)


if __name__ == '__main__':
    main()
