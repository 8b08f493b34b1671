#!/usr/bin/env python3
"""The include checker on small trees made for each case: what it must
refuse, and what it must let through."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check-includes")

BASE_CMAKE = "set(KESTRUNE_CORE_SOURCES u8string.cpp path.cpp)\n"


def make_tree(files, git=True):
    top = tempfile.mkdtemp(prefix="check-includes-test.")
    files = dict(files)
    files.setdefault("base/CMakeLists.txt", BASE_CMAKE)
    for path, text in files.items():
        full = os.path.join(top, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
    if git:
        subprocess.run(["git", "init", "-q", top], check=True)
    return top


def run_checker(top):
    run = subprocess.run([sys.executable, CHECKER, top], capture_output=True, text=True)
    return run.returncode, run.stdout + run.stderr


class CheckIncludes(unittest.TestCase):
    def assertRefused(self, files, *expected):
        for git in (True, False):
            top = make_tree(files, git)
            self.addCleanup(shutil.rmtree, top, True)
            code, out = run_checker(top)
            self.assertEqual(code, 1, out)
            for text in expected:
                self.assertIn(text, out)

    def assertAccepted(self, files):
        for git in (True, False):
            top = make_tree(files, git)
            self.addCleanup(shutil.rmtree, top, True)
            code, out = run_checker(top)
            self.assertEqual(code, 0, out)

    def test_a_lower_floor_that_includes_a_higher_one_is_refused(self):
        cases = [
            # platform on base
            ({"platform/x/CMakeLists.txt": "", "platform/x/a.cpp": '#include "base/process.h"\n',
              "base/process.h": ""},
             "platform/x/a.cpp:1 (floor platform) includes base/process.h of a higher floor (base)"),
            # trace on the part of base above it
            ({"trace/CMakeLists.txt": "", "trace/log.cpp": '#include "base/async_queue.h"\n',
              "base/async_queue.h": ""},
             "trace/log.cpp:1 (floor trace) includes base/async_queue.h of a higher floor (base)"),
            # the daemon on the desktop's code
            ({"daemon/server/CMakeLists.txt": "", "daemon/server/boot.cpp": '#include "app/boot/next.h"\n',
              "app/boot/next.h": ""},
             "(floor programs) includes app/boot/next.h of a higher floor (desktop)"),
            # a shared engine on a program
            ({"hfsvolume/CMakeLists.txt": "", "hfsvolume/v.cpp": '#include "daemon/runner/r.h"\n',
              "daemon/runner/r.h": ""},
             "(floor engines) includes daemon/runner/r.h of a higher floor (programs)"),
        ]
        for files, expected in cases:
            with self.subTest(expected=expected):
                self.assertRefused(files, expected)

    def test_the_base_core_may_not_lean_on_the_trace_log(self):
        self.assertRefused(
            {"base/path.cpp": '#include "trace/logger.h"\n', "trace/logger.h": ""},
            "base/path.cpp:1 (floor base core) includes trace/logger.h of a higher floor (trace)")

    def test_includes_downwards_and_sideways_pass(self):
        self.assertAccepted({
            "platform/foundation/CMakeLists.txt": "", "platform/foundation/value.h": "",
            "base/path.h": '#include "platform/foundation/value.h"\n', "base/path.cpp": '#include "base/path.h"\n',
            "trace/CMakeLists.txt": "", "trace/logger.h": '#include "base/path.h"\n',
            "base/process.cpp": '#include "trace/logger.h"\n',
            "drivetools/common/CMakeLists.txt": "", "drivetools/common/device.h": "",
            "systools/newfs/CMakeLists.txt": "", "systools/newfs/f.cpp": '#include "drivetools/common/device.h"\n',
            "app/clone/CMakeLists.txt": "", "app/clone/c.cpp": '#include "systools/newfs/f.cpp"\n',
            "app/tests/x_test.cpp": '#include "app/clone/c.cpp"\n#include "testing/fixture.h"\n',
            "testing/fixture.h": '#include "app/clone/c.cpp"\n',
        })

    def test_modules_that_include_each_other_are_refused(self):
        self.assertRefused({
            "media/CMakeLists.txt": "", "media/m.cpp": '#include "tasks/t.h"\n', "media/m.h": "",
            "tasks/CMakeLists.txt": "", "tasks/t.h": '#include "media/m.h"\n',
        }, "modules that include each other: media <-> tasks")

    def test_code_outside_the_tests_never_includes_test_code(self):
        self.assertRefused({
            "media/CMakeLists.txt": "", "media/m.cpp": '#include "testing/fake.h"\n', "testing/fake.h": "",
        }, "media/m.cpp:1: code outside the tests includes test code testing/fake.h")

    def test_a_folder_on_no_floor_is_named(self):
        self.assertRefused({"newthing/CMakeLists.txt": "", "newthing/n.cpp": ""},
                           "newthing/ stands on no floor")

    def test_kernel_headers_that_break_cpp_are_refused(self):
        self.assertRefused({"platform/x/CMakeLists.txt": "", "platform/x/a.cpp": "#include <linux/ioprio.h>\n"},
                           "platform/x/a.cpp:1 includes <linux/ioprio.h>")

    def test_a_kernel_header_that_does_not_compile_as_cpp_is_named(self):
        # A stand-in for a kernel header of a newer release: a folder given
        # first on the include path holds a linux/ header that names a
        # parameter `class`.
        top = make_tree({"platform/x/CMakeLists.txt": "", "platform/x/a.cpp": "#include <linux/fs.h>\n"})
        self.addCleanup(shutil.rmtree, top, True)
        include = os.path.join(top, "include", "linux")
        os.makedirs(include)
        with open(os.path.join(include, "fs.h"), "w") as f:
            f.write("static inline int fs_value(int class, int level) { return class + level; }\n")
        env = dict(os.environ, CPLUS_INCLUDE_PATH=os.path.join(top, "include"))
        run = subprocess.run([sys.executable, CHECKER, top], capture_output=True, text=True, env=env)
        self.assertEqual(run.returncode, 1, run.stdout)
        self.assertIn("<linux/fs.h> does not compile as C++ on this machine", run.stdout)
        # The machine's own header compiles.
        self.assertAccepted({"platform/x/CMakeLists.txt": "", "platform/x/a.cpp": "#include <linux/fs.h>\n"})


if __name__ == "__main__":
    unittest.main(verbosity=2)
