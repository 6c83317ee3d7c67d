#!/usr/bin/python3
"""Layout of the resource types: every source file lies in a subsystem folder below
torvane_main/src/resources, and a subsystem folder includes only headers of core, of its own
folder and of the subsystems its README names on its "Uses:" line.

usage: resource_layout.py <source dir>          check; exit 1 with one line per fault
       resource_layout.py <source dir> --uses   print what each folder includes today
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
USES = re.compile(r'^Uses:(.*)$', re.M)
SOURCE = ('.cpp', '.c', '.h', '.hpp')


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = os.path.join(argv[1], 'torvane_main', 'src', 'resources')
    faults = []
    folders = sorted(d for d in os.listdir(root) if os.path.isdir(os.path.join(root, d)))
    for name in sorted(os.listdir(root)):
        if os.path.isfile(os.path.join(root, name)) and name != 'README.md':
            faults.append('%s: lies directly in resources/, not in a subsystem folder' % name)

    owner = {}  # header file name -> subsystem folder
    files = {}  # subsystem folder -> its source files
    for d in folders:
        files[d] = sorted(f for f in os.listdir(os.path.join(root, d)) if f.endswith(SOURCE))
        for f in files[d]:
            if f in owner:
                faults.append('%s: in both %s/ and %s/' % (f, owner[f], d))
            owner[f] = d

    used = {}  # subsystem folder -> {other folder: [(file, header)]}
    for d in folders:
        used[d] = {}
        for f in files[d]:
            with open(os.path.join(root, d, f), encoding='utf-8', errors='replace') as src:
                for header in INCLUDE.findall(src.read()):
                    other = owner.get(os.path.basename(header))
                    if other is None or other in (d, 'core'):
                        continue
                    used[d].setdefault(other, []).append((f, header))

    if '--uses' in argv:
        for d in folders:
            print('%s: %s' % (d, ', '.join(sorted(used[d])) or '-'))
        return 0

    for d in folders:
        readme = os.path.join(root, d, 'README.md')
        if not os.path.isfile(readme):
            faults.append('%s/: has no README.md' % d)
            continue
        with open(readme, encoding='utf-8') as r:
            lines = USES.findall(r.read())
        if len(lines) != 1:
            faults.append('%s/README.md: needs exactly one line "Uses: ..." (found %d)' % (d, len(lines)))
            continue
        named = set(w for w in re.split(r'[\s,.`/]+', lines[0]) if w and w != '-' and w != 'none')
        for w in sorted(named - set(folders)):
            faults.append('%s/README.md: "Uses:" names %s, which is no subsystem folder' % (d, w))
        for other in sorted(used[d]):
            if other not in named:
                for f, header in used[d][other]:
                    faults.append('%s/%s includes "%s" of %s/, which %s/README.md does not name under "Uses:"'
                                  % (d, f, header, other, d))

    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
