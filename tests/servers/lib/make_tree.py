#!/usr/bin/env python3
"""Writes the small, fixed part of the served test data, and the many small files.

usage: make_tree.py tree DATA_DIR        (tree/, glob/, links/; replaced whole)
       make_tree.py many DATA_DIR        (many/: 2,000 files of 4 KiB in nested folders)
       make_tree.py many-20000 DATA_DIR  (bench/many-20000/: 20,000 files of 4 KiB)

Contents are deterministic so tests can compare bytes; every date is fixed so listings are too.
"""
import os
import random
import shutil
import sys
import unicodedata

FIXED_TIME = 1704164645  # 2024-01-02 03:04:05 UTC

CAFE_NFC = unicodedata.normalize("NFC", "caf\u00e9.txt")
CAFE_NFD = unicodedata.normalize("NFD", "caf\u00e9.txt")
assert CAFE_NFC != CAFE_NFD

# (relative path, content). Folders are made for every parent; None marks an empty folder.
TREE = [
    ("tree/hello.txt", b"Hello, Quillmere!\n"),
    ("tree/empty.txt", b""),
    ("tree/empty-folder", None),
    ("tree/nested/level1/level2/level3/deep.txt", b"deep\n"),
    ("tree/nested/level1/level2/empty.txt", b""),
    ("tree/nested/level1/sibling.bin", random.Random("sibling").randbytes(65536 + 123)),
    ("tree/nested/level1/empty-folder", None),
    ("tree/with space/file with spaces.txt", b"spaces\n"),
    ("tree/unicode/\u00dcn\u00efc\u00f8d\u00e9 \u65e5\u672c\u8a9e.txt", b"utf-8 name\n"),
    ("tree/unicode/\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac/\u03ba\u03b5\u03af\u03bc\u03b5\u03bd\u03bf.txt",
     b"greek\n"),
    ("tree/normalization/" + CAFE_NFC, b"NFC form\n"),
    ("tree/normalization/" + CAFE_NFD, b"NFD form, longer content\n"),
    ("tree/wildcards/star*name.txt", b"star\n"),
    ("tree/wildcards/question?mark.txt", b"question\n"),
    ("tree/wildcards/[brackets].txt", b"brackets\n"),
    # A folder whose name is a glob pattern matching its sibling: listing "a*b" must not show axb.
    ("glob/a*b/only-in-a-star-b.txt", b"a*b\n"),
    ("glob/axb/only-in-axb.txt", b"axb\n"),
    ("glob/axb/second-in-axb.txt", b"axb 2\n"),
    ("links/target.txt", b"link target\n"),
    ("links/target-folder/inside.txt", b"inside\n"),
]

LINKS = [
    ("links/link-to-file", "target.txt"),
    ("links/link-to-folder", "target-folder"),
    ("links/dangling-link", "does-not-exist"),
]

MANY_SIZE = 4096
# folder: (top-level folders, folders in each, files in each of those)
MANY_SETS = {
    "many": ("many", 10, 10, 20),
    "many-20000": ("bench/many-20000", 20, 10, 100),
}


def set_fixed_time(path: str) -> None:
    os.utime(path, (FIXED_TIME, FIXED_TIME), follow_symlinks=False)


def make_tree(data: str) -> None:
    for top in ("tree", "glob", "links"):
        shutil.rmtree(os.path.join(data, top), ignore_errors=True)
    for rel, content in TREE:
        path = os.path.join(data, rel)
        if content is None:
            os.makedirs(path, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
    for rel, target in LINKS:
        os.symlink(target, os.path.join(data, rel))
    for top in ("tree", "glob", "links"):
        root = os.path.join(data, top)
        for folder, dirs, files in os.walk(root, topdown=False):
            for name in files + dirs:
                set_fixed_time(os.path.join(folder, name))
        set_fixed_time(root)


def make_many(data: str, name: str) -> None:
    relative, tops, subs, files = MANY_SETS[name]
    root = os.path.join(data, relative)
    partial = root + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    rng = random.Random(f"{name} small files")
    for top in range(tops):
        for sub in range(subs):
            folder = os.path.join(partial, f"d{top:02d}", f"e{sub:02d}")
            os.makedirs(folder)
            for index in range(files):
                with open(os.path.join(folder, f"f{index:02d}.bin"), "wb") as f:
                    f.write(rng.randbytes(MANY_SIZE))
    shutil.rmtree(root, ignore_errors=True)
    os.rename(partial, root)


def main() -> int:
    what, data = sys.argv[1], sys.argv[2]
    os.umask(0o022)
    if what == "tree":
        make_tree(data)
    elif what in MANY_SETS:
        make_many(data, what)
    else:
        raise SystemExit(f"unknown part {what!r}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
