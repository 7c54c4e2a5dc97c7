"""The compile commands lint reads, from the release and sanitizer trees' databases.

usage: databases.py ROOT WORK   writes into WORK:
  host.json               the release tree's commands file by file (cppcheck does not look into the files a
                          unit of the unity build includes as it looks at a file of its own)
  compile_commands.json   the sanitizer tree's commands file by file, without the precompiled header, and one
                          command per unit of the board's library and of its tests in the release tree
                          (clang-tidy's checks but the analyzer)
  files                   our files clang-tidy reads alone with their configuration's checks
  units                   the units
  in_units                the files of the units (read alone by the analyzer where their configuration keeps it)
"""
import json
import os
import re
import sys

root, work = sys.argv[1], sys.argv[2]
UNIT = re.compile(r'/Unity/unity_\d+_cxx\.cxx$')
PCH = re.compile(r' -Winvalid-pch -Xclang -include-pch -Xclang \S+ -Xclang -include -Xclang \S+')
OURS = re.compile(re.escape(root) + r'/((sim|tests|bench)/|fuzz/fuzz_[a-z_]+\.cpp$)')


def included(unit):
    with open(unit) as f:
        return re.findall(r'^#include "([^"]+)"', f.read(), re.M)


def load(tree):
    with open(os.path.join(root, tree, 'compile_commands.json')) as f:
        return json.load(f)


def write_json(name, data):
    with open(os.path.join(work, name), 'w') as f:
        json.dump(data, f, indent=1)


def write_lines(name, lines):
    with open(os.path.join(work, name), 'w') as f:
        f.writelines(line + '\n' for line in lines)


def file_by_file(db):
    """The commands of a tree with each unit of its unity build replaced by one command per file it includes."""
    out = []
    for e in db:
        if UNIT.search(e['file']):
            out += [dict(e, file=f, command=e['command'].replace(e['file'], f)) for f in included(e['file'])]
        else:
            out.append(e)
    return out


host = load('build/host')
asan = file_by_file(load('build/asan'))
for e in asan:
    e['command'] = PCH.sub('', e['command'])
by_file = {e['file']: e for e in asan}

units, in_units = [], []
for e in host:
    if not UNIT.search(e['file']):
        continue
    parts = included(e['file'])
    # A unit of the board's library or of its tests, read with the sanitizer tree's command of its first file.
    mine = [f for f in parts if OURS.match(f) and f in by_file]
    if mine:
        first = by_file[mine[0]]
        units.append({'directory': first['directory'], 'file': e['file'],
                      'command': first['command'].replace(mine[0], e['file']).replace(' -o ', ' -o unit_', 1)})
        in_units += mine

write_json('host.json', file_by_file(host))
write_json('compile_commands.json', asan + units)
read_in_units = set(in_units)
write_lines('files', sorted(f for f in by_file if OURS.match(f) and f not in read_in_units))
write_lines('units', [u['file'] for u in units])
write_lines('in_units', sorted(in_units))
