#!/usr/bin/env python3
"""tools/check_docs.py on small trees: each case is a good tree with one change, and the faults
the check must report for it (none for the good tree itself)."""
import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "tools"))
import check_docs  # noqa: E402

TABLE = """std::vector<CommandSpec> build_table() {
  std::vector<CommandSpec> table = {
      {"offline_status", {}, [](Context c, Args) { return status(c); }},
      {"screens_list",
       {},
       [](Context c, Args) { return list(c); }},
  };
  return table;
}
"""
BRIDGE = """# The bridge
See [the guide](user-guide.md#first-start) and ![a picture](images/main.png).

### `offline_status`
Returns the status. Call it as `invoke("offline_status", {})`.

### `screens_list`
```js
await window.__LUMORA_INVOKE__("screens_list", {});
```
"""
GOOD = {
    "src/shell/command_surface.cpp": TABLE,
    "README.md": "Read [the bridge](docs/bridge.md) and [ARCHITECTURE](ARCHITECTURE.md).\n"
                 "<img src=\"docs/images/main.png\" width=\"600\">\n[web]: https://example.org/x\n",
    "ARCHITECTURE.md": "# Architecture\nThe [scripts](scripts/) folder; [top](#architecture).\n",
    "scripts/run.sh": "",
    "docs/bridge.md": BRIDGE,
    "docs/user-guide.md": "# Guide\n## First start\n## First start\nSee [again](#first-start-1).\n",
    "docs/images/main.png": "png",
}

CASES = [
    ("a good tree", {}, []),
    ("a missing file", {"README.md": "See [x](docs/nothing.md).\n"},
     ["README.md:1: docs/nothing.md: no such file or folder"]),
    ("a missing image", {"docs/other.md": "![shot](images/gone.png)\n"},
     ["docs/other.md:1: images/gone.png: no such file or folder"]),
    ("an HTML image", {"README.md": "<img src=\"docs/images/gone.png\">\n"},
     ["README.md:1: docs/images/gone.png: no such file or folder"]),
    ("a reference link", {"README.md": "[x]: docs/gone.md\n"},
     ["README.md:1: docs/gone.md: no such file or folder"]),
    ("a heading that is not there", {"README.md": "[x](docs/user-guide.md#installing)\n"},
     ["README.md:1: docs/user-guide.md#installing: no heading #installing in "
      "docs/user-guide.md"]),
    ("a fragment in the same page", {"ARCHITECTURE.md": "# Architecture\n[x](#layers)\n"},
     ["ARCHITECTURE.md:2: #layers: no heading #layers in ARCHITECTURE.md"]),
    ("a path out of the tree", {"README.md": "[x](../outside.md)\n"},
     ["README.md:1: ../outside.md: leaves the repository"]),
    ("links in code are not links",
     {"README.md": "`[x](gone.md)`\n```\n[y](gone.md)\n![z](gone.png)\n```\n"}, []),
    ("a misspelt command",
     {"docs/bridge.md": BRIDGE + "Then `offline_satus` again.\n"},
     ["docs/bridge.md:11: `offline_satus` is not a command"]),
    ("a command that is not there",
     {"docs/bridge.md": BRIDGE + "\n### `screens_move`\n"},
     ["docs/bridge.md:12: `screens_move` is not a command"]),
    ("a command without its section",
     {"docs/bridge.md": BRIDGE.replace("### `screens_list`", "### The list")},
     ["docs/bridge.md: no section \"### `screens_list`\""]),
    ("no bridge page", {"docs/bridge.md": None},
     ["README.md:1: docs/bridge.md: no such file or folder", "docs/bridge.md: missing"]),
    ("no command table", {"src/shell/command_surface.cpp": "int x;\n"},
     ["src/shell/command_surface.cpp: no command table found"]),
]


class CheckDocs(unittest.TestCase):
    def test_cases(self):
        for name, change, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                root = pathlib.Path(tmp)
                for path, text in dict(GOOD, **change).items():
                    if text is None:
                        continue
                    (root / path).parent.mkdir(parents=True, exist_ok=True)
                    (root / path).write_text(text, encoding="utf-8")
                faults = check_docs.check(root)
                self.assertEqual(len(faults), len(expected), faults)
                for fault, start in zip(faults, expected):
                    self.assertTrue(fault.startswith(start), (fault, start))

    def test_the_table_is_read_in_order(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            (root / "src/shell").mkdir(parents=True)
            (root / "src/shell/command_surface.cpp").write_text(TABLE)
            self.assertEqual(check_docs.command_names(root), ["offline_status", "screens_list"])


if __name__ == "__main__":
    unittest.main()
