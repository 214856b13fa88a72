#!/usr/bin/env python3
"""Names local to one source file that a unity batch would join.

A unity build (cmake/MirbexComponent.cmake) compiles the sources of a
component's library, and those of its tests, a few at a time as one
translation unit. A name at file scope of a .cpp (in an anonymous
namespace, `static`, or a namespace-scope constant) is then seen by the
files batched after it: two such names in one namespace of one target
collide ("redefinition") or quietly overload each other as soon as the
batches put the two files together, which adding an unrelated file can do.

This lists every name declared file-locally in two or more sources of one
target (components/<c>/src or components/<c>/tests) in the same namespace,
and exits 1 when there is one. It also lists a class defined, outside any
anonymous namespace, in two files of one target under one qualified name:
the program then holds two definitions of one class (nothing reports it;
the tests crash or quietly use the wrong one). Two aliases of the same type are allowed
(C++ lets an alias be declared again), and so is GoogleTest's PrintTo, which
is found by its argument's type.

  scripts/unity_names.py [<tree>]

Reads the sources with Universal Ctags (Debian's universal-ctags).
"""
import collections
import glob
import json
import os
import re
import subprocess
import sys

# Overloads that a library finds by argument type, meant to share a name.
ALLOWED = {'PrintTo'}
# GoogleTest's test macros read as functions.
TEST_MACROS = re.compile(r'^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P|INSTANTIATE_TEST_SUITE_P|'
                         r'REGISTER_TYPED_TEST_SUITE_P|BENCHMARK)$')


def targets(root):
    for component in sorted(glob.glob(os.path.join(root, 'components', '*', ''))):
        for part in ('src', 'tests'):
            files = sorted(glob.glob(os.path.join(component, part, '**', '*.cpp'), recursive=True))
            if files:
                yield os.path.relpath(os.path.join(component, part), root), files


def file_locals(files):
    """(namespace::name, kind, file, line, alias target) of each file-local declaration."""
    out = subprocess.run(
        ['ctags', '--output-format=json', '--language-force=C++', '--fields=+SZKne', '--fields-C++=+{properties}',
         '-f', '-'] + files, capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        tag = json.loads(line)
        if tag.get('_type') != 'tag':
            continue
        name, kind = tag['name'], tag.get('kind')
        if name.startswith('__anon') or '::' in name or TEST_MACROS.match(name) or name in ALLOWED:
            continue
        if kind not in ('function', 'variable', 'class', 'struct', 'union', 'enum', 'typedef', 'alias'):
            continue
        # Namespace scope only: members, locals and enumerators are not file scope.
        if tag.get('scopeKind', 'namespace') != 'namespace':
            continue
        scope = tag.get('scope', '').split('::') if tag.get('scope') else []
        anonymous = any(part.startswith('__anon') for part in scope)
        pattern = tag.get('pattern', '')
        properties = tag.get('properties', '').split(',')
        constant = kind == 'variable' and re.search(r'\b(constexpr|const)\b', pattern) and 'extern' not in pattern
        static = 'static' in properties and kind in ('function', 'variable')
        if not (anonymous or constant or static):
            continue
        namespace = '::'.join(part for part in scope if not part.startswith('__anon'))
        target = ''
        if kind in ('typedef', 'alias'):
            # The aliased type without its qualifiers, to tell two aliases of
            # one type from a clash.
            target = re.sub(r'\b\w+::', '', pattern.split('=', 1)[-1]).strip(' ;$/')
        yield f'{namespace}::{name}', kind, tag['path'], tag.get('line'), target


def shared_classes(files):
    """(namespace::name, file, line) of each class defined at namespace scope outside anonymous namespaces."""
    out = subprocess.run(
        ['ctags', '--output-format=json', '--language-force=C++', '--fields=+SZKne', '-f', '-'] + files,
        capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        tag = json.loads(line)
        if tag.get('_type') != 'tag' or tag.get('kind') not in ('class', 'struct', 'union'):
            continue
        name = tag['name']
        if name.startswith('__anon') or '::' in name:
            continue
        if tag.get('scopeKind', 'namespace') != 'namespace':
            continue
        scope = tag.get('scope', '').split('::') if tag.get('scope') else []
        if any(part.startswith('__anon') for part in scope):
            continue
        yield '::'.join(scope + [name]), tag['path'], tag.get('line')


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..')
    root = os.path.abspath(root)
    clashes = 0
    for target, files in targets(root):
        names = collections.defaultdict(list)
        for qualified, kind, path, line, alias in file_locals(files):
            names[qualified].append((os.path.relpath(path, root), line, kind, alias))
        for qualified, places in sorted(names.items()):
            if len({path for path, *_ in places}) < 2:
                continue
            if all(kind in ('typedef', 'alias') for _, _, kind, _ in places) and len({a for *_, a in places}) == 1:
                continue
            clashes += 1
            print(f'{target}: {qualified.lstrip(":")} is file-local in more than one source:')
            for path, line, kind, _ in places:
                print(f'  {path}:{line} ({kind})')
    for target, files in targets(root):
        folder = os.path.join(root, target)
        headers = sorted(glob.glob(os.path.join(folder, '**', '*.hpp'), recursive=True))
        classes = collections.defaultdict(list)
        for qualified, path, line in shared_classes(files + headers):
            classes[qualified].append((os.path.relpath(path, root), line))
        for qualified, places in sorted(classes.items()):
            if len({path for path, _ in places}) < 2:
                continue
            clashes += 1
            print(f'{target}: class {qualified} is defined in more than one file:')
            for path, line in places:
                print(f'  {path}:{line}')
    if clashes:
        print(f'unity_names: {clashes} name(s) that a unity batch would join or two files define; give each a name of its own '
              '(see cmake/MirbexComponent.cmake)', file=sys.stderr)
        return 1
    print('unity_names: no file-local name is declared twice in one target', file=sys.stderr)
    return 0


if __name__ == '__main__':
    sys.exit(main())
