#!/usr/bin/env python3
"""Fails on an include that points upward.

Reads the include rule from the README (the table under "Includes point one
way": each folder and the folders it may include; what those may include, it
may include too) and checks every quoted include of every source file in the
folders the table lists. An include is allowed into the file's own folder and
into any folder the rule reaches from it. An include of a project file whose
folder has no row of its own, and a row naming a folder that has none, are
errors too: the table must describe the whole tree.

usage: include_direction.py SOURCE_ROOT [README]
"""

import pathlib
import re
import sys

RULE_HEADING = "Includes point one way"
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".inc"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
FOLDER = re.compile(r"`([a-z0-9_]+(?:/[a-z0-9_]+)*)/`")


def read_rule(readme):
    """The rule table: {folder: set of folders it may include directly}."""
    text = readme.read_text(encoding="utf-8")
    at = text.find(RULE_HEADING)
    if at < 0:
        raise SystemExit(f"{readme}: no paragraph starting with \"{RULE_HEADING}\"")
    rule = {}
    for line in text[at:].splitlines()[1:]:
        if not line.startswith("|"):
            if rule:
                break
            continue
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        folders = FOLDER.findall(cells[0]) if len(cells) == 2 else []
        if not folders:
            continue  # the heading and the line under it
        targets = set(FOLDER.findall(cells[1]))
        if not targets and cells[1] not in ("—", "-", ""):
            raise SystemExit(f"{readme}: the row of {cells[0]} names no folder it may include: {cells[1]}")
        for folder in folders:
            rule[folder] = targets
    if not rule:
        raise SystemExit(f"{readme}: no table after \"{RULE_HEADING}\"")
    for folder, targets in rule.items():
        for target in targets - rule.keys():
            raise SystemExit(f"{readme}: {folder}/ may include {target}/, which has no row of its own")
    return rule


def reachable(rule):
    """Each folder with every folder its includes may point to, transitively."""
    closure = {}
    for folder in rule:
        seen = set()
        stack = list(rule[folder])
        while stack:
            target = stack.pop()
            if target in seen:
                continue
            seen.add(target)
            stack.extend(rule[target])
        closure[folder] = seen
    return closure


def folder_of(path, folders):
    """The longest listed folder that holds `path` (a path relative to the root)."""
    best = None
    for folder in folders:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = pathlib.Path(argv[1]).resolve()
    readme = pathlib.Path(argv[2]) if len(argv) > 2 else root / "README.md"
    rule = read_rule(readme)
    closure = reachable(rule)
    top_folders = {folder.split("/")[0] for folder in rule}
    faults = []
    for folder in sorted(rule):
        directory = root / folder
        if not directory.is_dir():
            faults.append(f"{folder}/: listed in the include rule but not in the tree")
            continue
        for source in sorted(directory.rglob("*")):
            if source.suffix not in SOURCE_SUFFIXES or not source.is_file():
                continue
            relative = source.relative_to(root).as_posix()
            if folder_of(relative, rule) != folder:
                continue  # a subfolder with a row of its own
            text = source.read_text(encoding="utf-8", errors="replace")
            for match in INCLUDE.finditer(text):
                included = match.group(1)
                line = text.count("\n", 0, match.start()) + 1
                if included.split("/")[0] not in top_folders or not (root / included).exists():
                    continue  # beside the file, generated, or not the project's
                target = folder_of(included, rule)
                if target is None:
                    faults.append(f"{relative}:{line}: includes {included}, whose folder has no row in the rule")
                elif target != folder and target not in closure[folder]:
                    faults.append(f"{relative}:{line}: includes {included}: {folder}/ may not include {target}/")
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"{len(faults)} include(s) against the rule in {readme.name}", file=sys.stderr)
        return 1
    print(f"includes point one way in {len(rule)} folders")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
