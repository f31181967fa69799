#!/usr/bin/env python3
"""Runs scripts/check-includes on small trees: a clean one passes; each kind of bad include is named
with its file and line; an unused or a missing library dependency is named with its layer."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), "..", "..", "scripts", "check-includes")

CLEAN = {
    "src/runtime/CMakeLists.txt": "velmora_library(velmora_runtime SOURCES a.cpp)\n",
    "src/runtime/task.h": "#pragma once\n#include <vector>\n",
    "src/lumeric/CMakeLists.txt": "velmora_library(lumeric\n  SOURCES x.cpp\n  DEPS velmora_runtime\n"
                                  "  SYSTEM_DEPS Threads::Threads)\n",
    "src/lumeric/base/ref_count.h": "#pragma once\n",
    "src/lumeric/api/video/video_frame.h": '#pragma once\n#include "lumeric/base/ref_count.h"\n',
    "src/lumeric/media/encoder.cpp": '#include "lumeric/api/video/video_frame.h"\n#include "runtime/task.h"\n',
    "src/webrtc/CMakeLists.txt": "# DEPS in a comment do not count: DEPS velmora_protocol\n"
                                 "velmora_library(velmora_webrtc SOURCES s.cpp DEPS lumeric velmora_runtime)\n",
    "src/webrtc/source.cpp": '#include "webrtc/source.h"\n#include "lumeric/api/video/video_frame.h"\n'
                             '#include "lumeric/base/ref_count.h"\n'
                             '#include "runtime/task.h"\n',
    "src/webrtc/source.h": "#pragma once\n",
}


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        done = subprocess.run([sys.executable, CHECKER, "--root", root], capture_output=True, text=True,
                              timeout=30)
        return done.returncode, done.stdout.splitlines()


class CheckIncludes(unittest.TestCase):
    def test_clean_tree_passes(self):
        self.assertEqual(run(CLEAN), (0, []))

    def test_each_bad_include_is_named_with_file_and_line(self):
        cases = [
            # (file, its text, expected start of the one fault line)
            ("src/runtime/up.h", '#pragma once\n\n#include "webrtc/source.h"\n',
             'src/runtime/up.h:3: "webrtc/source.h": runtime may not include webrtc, a layer above it'),
            ("src/webrtc/inside.cpp", '#include "lumeric/media/encoder.h"\n',
             'src/webrtc/inside.cpp:1: "lumeric/media/encoder.h": outside lumeric only lumeric/api/'),
            ("src/webrtc/pc.cpp", '  #  include "lumeric/pc/peer_connection.h"\n',
             'src/webrtc/pc.cpp:1: "lumeric/pc/peer_connection.h": outside lumeric only lumeric/api/ and '
             'lumeric/base/'),
            ("src/lumeric/api/leak.h", '#include "lumeric/media/encoder.h"\n',
             'src/lumeric/api/leak.h:1: "lumeric/media/encoder.h": lumeric/api/ includes only'),
            ("src/lumeric/base/up.h", '#include "lumeric/api/video/video_frame.h"\n',
             'src/lumeric/base/up.h:1: "lumeric/api/video/video_frame.h": lumeric/base/ may not include '
             'lumeric/api/, a folder above it'),
            ("src/lumeric/rtp/cycle.cpp", '#include "lumeric/cc/pacer.h"\n',
             'src/lumeric/rtp/cycle.cpp:1: "lumeric/cc/pacer.h": lumeric/rtp/ may not include lumeric/cc/'),
            ("src/lumeric/newpart/x.h", '#include "lumeric/base/ref_count.h"\n',
             'src/lumeric/newpart/x.h:1: "lumeric/base/ref_count.h": lumeric folder "newpart" has no place'),
            ("src/webrtc/odd.cpp", '#include "source.h"\n',
             'src/webrtc/odd.cpp:1: "source.h" is not below a layer folder'),
        ]
        for path, text, expected in cases:
            with self.subTest(path=path):
                code, out = run({**CLEAN, path: text})
                self.assertEqual(code, 1)
                self.assertEqual(len(out), 1, out)
                self.assertTrue(out[0].startswith(expected), out[0])

    def test_library_dependencies_follow_the_includes(self):
        # webrtc stops including runtime: its link to runtime is reported as unused.
        code, out = run({**CLEAN, "src/webrtc/source.cpp": '#include "lumeric/api/video/video_frame.h"\n'})
        self.assertEqual((code, out), (1, ["src/webrtc/CMakeLists.txt: links runtime but includes nothing "
                                           "of it (drop it from DEPS)"]))
        # lumeric includes platform (below it) without linking it.
        code, out = run({**CLEAN, "src/platform/CMakeLists.txt": "velmora_library(velmora_platform SOURCES p.cpp)\n",
                         "src/platform/os.h": "#pragma once\n",
                         "src/lumeric/media/os_use.cpp": '#include "platform/os.h"\n'})
        self.assertEqual(code, 1)
        self.assertEqual(out, ['src/lumeric/media/os_use.cpp:1: includes platform, which the lumeric library '
                               'does not link (add it to DEPS in src/lumeric/CMakeLists.txt)'])


if __name__ == "__main__":
    unittest.main(verbosity=2)
