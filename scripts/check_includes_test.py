#!/usr/bin/env python3
"""Tests of check_includes.py over small fixture trees, each with one planted
fault beside the includes that must stay allowed."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # no __pycache__ left in scripts/
sys.path.insert(0, HERE)
import check_includes  # noqa: E402


def make_tree(files):
    """A temporary source tree holding files ({relative path: text})."""
    root = tempfile.mkdtemp(prefix="check_includes_")
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(textwrap.dedent(text))
    return root


def inc(*paths):
    return "".join(f'#include "{p}"\n' for p in paths)


# A small layered tree: platform/a (base), platform/b on a, app on b, with a
# test and the shared fixtures. Every include in it is allowed.
BASE = {
    "src/platform/a/CMakeLists.txt": "vd_library(NAME platform_a SRCS a.cc)\n",
    "src/platform/a/a.h": "#pragma once\n#include <string>\n",
    "src/platform/a/a.cc": inc("platform/a/a.h"),
    "src/platform/b/CMakeLists.txt": textwrap.dedent("""\
        # comment with vd_library(NAME ignored) inside
        vd_library(NAME platform_b SRCS b.cc
          DEPS vd::platform_a)
        vd_test(NAME platform_b SRCS b_test.cc DEPS vd::platform_b vd::vdtest_wait
          LABELS "a (#quoted) label")
        vd_nocompile(NAME platform_b_planted SRCS b_nocompile.cc DEPS vd::platform_b CLANG)
        """),
    "src/platform/b/b.h": inc("platform/a/a.h"),
    "src/platform/b/b.cc": inc("platform/b/b.h"),
    "src/platform/b/b_test.cc": inc("platform/b/b.h", "platform/a/a.h", "vdtest/wait/wait.h"),
    "src/platform/b/b_nocompile.cc": inc("platform/b/b.h"),
    "src/vdtest/wait/CMakeLists.txt": "vd_library(NAME vdtest_wait SRCS wait.cc DEPS vd::app)\n",
    "src/vdtest/wait/wait.h": "#pragma once\n",
    "src/vdtest/wait/wait.cc": inc("vdtest/wait/wait.h", "app/app.h"),
    "src/app/CMakeLists.txt": textwrap.dedent("""\
        vd_library(NAME app SRCS app.cc sys_linux.cc DEPS vd::platform_b vd::app_extra PRIVATE_DEPS vd::secret)
        vd_library(NAME app_extra)
        """),
    "src/app/app.h": inc("platform/a/a.h", "app/sys.h"),  # a, through b's DEPS
    "src/app/app.cc": inc("app/app.h", "secret/secret.h", "app/extra/extra.h"),
    "src/app/sys.h": "#pragma once\n",
    "src/app/sys_linux.cc": inc("app/sys.h"),
    "src/app/extra/extra.h": "#pragma once\n",
    "src/secret/CMakeLists.txt": "vd_library(NAME secret SRCS secret.cc PRIVATE_DEPS vd::hidden)\n",
    "src/secret/secret.h": "#pragma once\n",
    "src/secret/secret.cc": inc("secret/secret.h"),
    "src/hidden/CMakeLists.txt": "vd_library(NAME hidden SRCS hidden.cc PRIVATE_DEPS vd::platform_a)\n",
    "src/hidden/hidden.h": "#pragma once\n",
    "src/hidden/hidden.cc": inc("hidden/hidden.h", "platform/a/a.h"),
    "bench/app/CMakeLists.txt": "vd_bench(NAME app SRCS app_bench.cc helper.cc DEPS vd::app)\n",
    "bench/app/helper.h": "#pragma once\n",
    "bench/app/helper.cc": inc("helper.h"),
    "bench/app/app_bench.cc": inc("helper.h", "app/app.h"),
    "src/cmd/tool/CMakeLists.txt": textwrap.dedent("""\
        add_executable(tool main.cc)
        target_link_libraries(tool PRIVATE vd::app Threads::Threads)
        """),
    "src/cmd/tool/main.cc": inc("app/app.h", "platform/b/b.h"),
}


# Packages of the house's own layers beside BASE: a base record, a net
# package, the engine with its test, its test helpers and two record
# packages that lower layers may include, and a fixture. Every include in
# it is allowed.
HOUSE = {
    "src/types/rec/CMakeLists.txt": "vd_library(NAME types_rec SRCS rec.cc DEPS vd::net_addrs vd::platform_a)\n",
    "src/types/rec/rec.h": inc("net/addrs/addrs.h"),  # a record of the net layer
    "src/types/rec/rec.cc": inc("types/rec/rec.h", "platform/a/a.h"),
    "src/net/addrs/CMakeLists.txt": "vd_library(NAME net_addrs SRCS addrs.cc)\n",
    "src/net/addrs/addrs.h": "#pragma once\n",
    "src/net/addrs/addrs.cc": inc("net/addrs/addrs.h"),
    "src/net/low/CMakeLists.txt": textwrap.dedent("""\
        vd_library(NAME net_low SRCS low.cc DEPS vd::types_rec vd::wgengine_knobs)
        vd_test(NAME net_low SRCS low_test.cc DEPS vd::net_low vd::vdtest_fix)
        """),
    "src/net/low/low.h": inc("types/rec/rec.h", "wgengine/knobs/knobs.h"),  # a record of the engine
    "src/net/low/low.cc": inc("net/low/low.h"),
    "src/net/low/low_test.cc": inc("net/low/low.h", "vdtest/fix/fix.h"),
    "src/wgengine/knobs/CMakeLists.txt": "vd_library(NAME wgengine_knobs SRCS knobs.cc)\n",
    "src/wgengine/knobs/knobs.h": "#pragma once\n",
    "src/wgengine/knobs/knobs.cc": inc("wgengine/knobs/knobs.h"),
    "src/wgengine/CMakeLists.txt": textwrap.dedent("""\
        vd_library(NAME wgengine SRCS engine.cc DEPS vd::net_low vd::platform_b)
        vd_library(NAME wgengine_testing SRCS testing.cc DEPS vd::wgengine vd::vdtest_fix)
        vd_test(NAME wgengine SRCS engine_test.cc DEPS vd::wgengine_testing)
        """),
    "src/wgengine/engine.h": inc("net/low/low.h"),
    "src/wgengine/engine.cc": inc("wgengine/engine.h", "platform/b/b.h"),
    "src/wgengine/testing.h": inc("wgengine/engine.h", "vdtest/fix/fix.h"),
    "src/wgengine/testing.cc": inc("wgengine/testing.h"),
    "src/wgengine/engine_test.cc": inc("wgengine/testing.h", "vdtest/fix/fix.h"),
    "src/vdtest/fix/CMakeLists.txt": "vd_library(NAME vdtest_fix SRCS fix.cc DEPS vd::wgengine)\n",
    "src/vdtest/fix/fix.h": inc("wgengine/engine.h"),
    "src/vdtest/fix/fix.cc": inc("vdtest/fix/fix.h"),
}
HOUSE_RECORDS = {"net/addrs": ("base", "addresses"), "wgengine/knobs": ("net", "switches")}


class CheckIncludesTest(unittest.TestCase):
    def check(self, rule, changes):
        """The problems the rule finds in BASE with changes applied."""
        files = dict(BASE)
        files.update(changes)
        root = make_tree(files)
        self.addCleanup(subprocess.run, ["rm", "-rf", root], check=True)
        return (check_includes.check_layers if rule == "layers" else check_includes.check_deps)(root)

    def assertOneProblem(self, problems, where, *texts):
        """problems holds one problem, about where (a file, or file:line),
        that says each of texts."""
        self.assertEqual(len(problems), 1, problems)
        self.assertTrue(problems[0].startswith(where + ":"), problems)
        for text in texts:
            self.assertIn(text, problems[0])

    def test_base_tree_passes_both_rules(self):
        self.assertEqual(self.check("layers", {}), [])
        self.assertEqual(self.check("deps", {}), [])

    def test_layers_refuses_includes_from_above_the_platform(self):
        cases = {
            "a platform header includes an upper package": {
                "src/platform/a/a.h": inc("app/app.h"),
            },
            "a platform library source includes the fixtures": {
                "src/platform/b/b.cc": inc("platform/b/b.h", "vdtest/wait/wait.h"),
            },
            "a platform header includes a fixture": {
                "src/platform/b/b.h": inc("vdtest/wait/wait.h"),
            },
        }
        for name, change in cases.items():
            with self.subTest(name):
                (path,) = change
                self.assertOneProblem(self.check("layers", change), path, "above it")

    def house(self, changes):
        """The layers rule's problems in BASE and HOUSE with changes applied,
        under HOUSE's record packages."""
        records = check_includes.RECORDS
        check_includes.RECORDS = HOUSE_RECORDS
        self.addCleanup(setattr, check_includes, "RECORDS", records)
        return self.check("layers", dict(HOUSE, **changes))

    def test_layers_passes_the_house_tree(self):
        self.assertEqual(self.house({}), [])
        self.assertEqual(self.check("deps", HOUSE), [])

    def test_layers_refuses_includes_from_above_a_layer(self):
        cases = {
            # (change, file and line the problem names, what it names)
            "a net package includes the engine": (
                {"src/net/low/low.cc": inc("net/low/low.h", "wgengine/engine.h")},
                "src/net/low/low.cc:2", "of wgengine (in the engine layer)"),
            "a base record includes the net layer beyond its records": (
                {"src/types/rec/rec.cc": inc("types/rec/rec.h", "net/low/low.h")},
                "src/types/rec/rec.cc:2", "of net/low (in the net layer)"),
            "a record package below the layer it is allowed from": (
                {"src/types/rec/rec.h": inc("net/addrs/addrs.h", "wgengine/knobs/knobs.h")},
                "src/types/rec/rec.h:2", "of wgengine/knobs (in the engine layer)"),
            "a test follows its package's layer apart from the fixtures": (
                {"src/net/low/low_test.cc": inc("net/low/low.h", "vdtest/fix/fix.h", "wgengine/engine.h")},
                "src/net/low/low_test.cc:3", "of wgengine (in the engine layer)"),
            "a placed package includes one the map does not place": (
                {"src/wgengine/engine.cc": inc("wgengine/engine.h", "app/app.h")},
                "src/wgengine/engine.cc:2", "of app (not placed by the layer map, so in the top layer)"),
            "a library source includes the fixtures": (
                {"src/wgengine/engine.cc": inc("wgengine/engine.h", "vdtest/fix/fix.h")},
                "src/wgengine/engine.cc:2", "of the test fixtures"),
            "a library header includes the fixtures": (
                {"src/net/low/low.h": inc("vdtest/fix/fix.h")},
                "src/net/low/low.h:1", "of the test fixtures"),
            "a program includes the fixtures": (
                {"src/cmd/tool/main.cc": inc("app/app.h", "vdtest/wait/wait.h")},
                "src/cmd/tool/main.cc:2", "of the test fixtures"),
        }
        for name, (change, where, what) in cases.items():
            with self.subTest(name):
                self.assertOneProblem(self.house(change), where, what, "above it")

    def test_layers_passes_this_tree_and_places_every_package(self):
        root = os.path.join(HERE, "..")
        self.assertEqual(check_includes.check_layers(root), [])
        unplaced = []
        for top in ("src",):
            for dirpath, _, files in os.walk(os.path.join(root, top)):
                if "CMakeLists.txt" in files:
                    folder = os.path.relpath(dirpath, os.path.join(root, "src")).replace(os.sep, "/")
                    if folder != "." and check_includes.placement(folder) is None:
                        unplaced.append(folder)
        self.assertEqual(unplaced, [], "packages the layer map in check_includes.py does not place")

    def test_deps_refuses_undeclared_packages(self):
        cases = {
            # (change, file and line the problem names, package it names)
            "a library reaches a package it never declares": (
                {"src/platform/a/a.cc": inc("platform/a/a.h", "platform/b/b.h")},
                "src/platform/a/a.cc:2", "platform_b"),
            "a header uses its library's private dependency": (
                {"src/app/app.h": inc("secret/secret.h")},
                "src/app/app.h:1", "secret"),
            "a private dependency's private dependency": (
                {"src/app/app.cc": inc("app/app.h", "hidden/hidden.h")},
                "src/app/app.cc:2", "hidden"),
            "a test includes a package its DEPS lack": (
                {"src/platform/b/b_test.cc": inc("platform/b/b.h", "secret/secret.h")},
                "src/platform/b/b_test.cc:2", "secret"),
            "a program includes a package it does not link": (
                {"src/cmd/tool/main.cc": inc("app/app.h", "secret/secret.h")},
                "src/cmd/tool/main.cc:2", "secret"),
            "a benchmark includes a package it does not link": (
                {"bench/app/app_bench.cc": inc("helper.h", "hidden/hidden.h")},
                "bench/app/app_bench.cc:2", "hidden"),
            "a must-not-compile file reaches past its DEPS": (
                {"src/platform/b/b_nocompile.cc": inc("app/app.h")},
                "src/platform/b/b_nocompile.cc:1", "app"),
            "the library of a header in a subfolder, by its path": (
                {"src/platform/b/b.cc": inc("app/extra/extra.h")},
                "src/platform/b/b.cc:1", "app_extra"),
        }
        for name, (change, where, package) in cases.items():
            with self.subTest(name):
                self.assertOneProblem(self.check("deps", change), where, f"of {package},")

    def test_deps_refuses_an_include_of_no_file(self):
        problems = self.check("deps", {"src/app/app.cc": inc("app/app.h", "app/gone.h")})
        self.assertOneProblem(problems, "src/app/app.cc:2")

    def test_command_line_exit_status(self):
        root = make_tree(dict(BASE, **{"src/platform/a/a.h": inc("app/app.h")}))
        self.addCleanup(subprocess.run, ["rm", "-rf", root], check=True)
        script = os.path.join(HERE, "check_includes.py")
        for rule in ("layers", "deps"):
            with self.subTest(rule):
                run = subprocess.run([sys.executable, script, rule, root], capture_output=True, text=True)
                self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                self.assertIn("src/platform/a/a.h:1:", run.stdout)
        clean = make_tree(BASE)
        self.addCleanup(subprocess.run, ["rm", "-rf", clean], check=True)
        for rule in ("layers", "deps"):
            with self.subTest(rule + " clean"):
                run = subprocess.run([sys.executable, script, rule, clean], capture_output=True, text=True)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                self.assertEqual(run.stdout, "")


if __name__ == "__main__":
    unittest.main()
