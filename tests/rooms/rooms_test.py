"""The rooms check on small trees: what it must refuse, and the project as it stands."""
import os
import tempfile
import unittest

import rooms_check

PROJECT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

TABLE = """# Rooms

| Room | What | May use |
|---|---|---|
| `low/` | the bottom | |
| `mid/` | above it | `low/` |
| `top/one/` | a front end | `mid/` `low/` |
| `top/two/` | another | `low/` |
"""

# (what the case shows, files of the tree, a text each fault must hold; none: the tree passes)
CASES = [
    ("uses below and its own folder",
     {"low/a.h": "", "mid/b.cpp": '#include "low/a.h"\n#include "b_parts.h"\n',
      "top/one/c.cpp": '#include "mid/b.h"\n#include <vector>\n#include "gegl.h"\n',
      "tests/t.cpp": '#include "top/one/c.h"\n'}, []),
    ("an include of a room above",
     {"low/a.h": '#include "mid/b.h"\n'}, ["low/a.h:1 includes mid/b.h"]),
    ("a front end using another",
     {"top/two/d.cpp": '// x\n#include "top/one/c.h"\n'},
     ["top/two/d.cpp:2 includes top/one/c.h, but top/two/ may use only low/"]),
    ("a room using the tests",
     {"mid/b.cpp": '#include "tests/helper.h"\n'}, ["mid/b.cpp:1 includes tests/helper.h"]),
    ("a folder of sources no row names",
     {"stray/e.cpp": ""}, ["stray/ holds sources but is no room"]),
]


def make_tree(root, table, files):
    os.makedirs(os.path.join(root, "docs"))
    with open(os.path.join(root, "docs", "architecture.md"), "w", encoding="utf-8") as out:
        out.write(table)
    for path, text in files.items():
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(root, path), "w", encoding="utf-8") as out:
            out.write(text)


class RoomsCheck(unittest.TestCase):
    def test_cases(self):
        for name, files, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                make_tree(root, TABLE, files)
                faults = rooms_check.check(root)
                self.assertEqual(len(faults), len(expected), faults)
                for fault, text in zip(faults, expected):
                    self.assertIn(text, fault)

    def test_a_row_using_a_room_below_it(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, TABLE.replace("| `low/` | the bottom | |",
                                          "| `low/` | the bottom | `mid/` |"), {})
            self.assertEqual(rooms_check.check(root),
                             ["docs/architecture.md: low/ uses mid/, which is not a room above it"])

    def test_the_project_keeps_its_rooms(self):
        self.assertEqual(rooms_check.check(PROJECT), [])


if __name__ == "__main__":
    unittest.main()
