#!/usr/bin/env python3
"""The layering check passes on the tree and catches each kind of planted
violation in a copy of it."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
CHECK = os.path.join(HERE, "check_layers.py")

sys.path.insert(0, HERE)
import check_layers  # noqa: E402


def run_check(root):
    result = subprocess.run([sys.executable, CHECK, "--root", root], capture_output=True, text=True)
    return result.returncode, result.stdout


class LayeringCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tree = tempfile.mkdtemp(prefix="layers-")
        for path in check_layers.walk(ROOT):
            if path.endswith(check_layers.SOURCE_EXTENSIONS + (".idl", ".txt", ".cmake")):
                target = os.path.join(cls.tree, path)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                shutil.copyfile(os.path.join(ROOT, path), target)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tree)

    def plant(self, path, text):
        """Writes path in the copy for one test; the next test gets it back."""
        full = os.path.join(self.tree, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        before = None
        if os.path.exists(full):
            with open(full) as f:
                before = f.read()
        with open(full, "a") as f:
            f.write(text)
        self.addCleanup(self.restore, full, before)

    @staticmethod
    def restore(full, before):
        if before is None:
            os.remove(full)
        else:
            with open(full, "w") as f:
                f.write(before)

    def test_the_tree_keeps_its_layers(self):
        code, out = run_check(ROOT)
        self.assertEqual(0, code, out)

    def test_planted_violations_are_reported(self):
        # (used header planted in a room, the file that includes it, what the
        # report names); each side is planted, so renames elsewhere cannot
        # hide a case.
        cases = [
            ("framework/model/include/model/planted_model.h", "framework/runtime/src/planted.cpp",
             "framework/runtime may not use framework/model"),
            ("framework/runtime/include/runtime/planted_runtime.h", "platform/src/planted.cpp",
             "platform may not use framework/runtime"),
            ("framework/model/include/model/planted_model.h", "structuredstorage/engine/planted.cpp",
             "structuredstorage may not use framework/model"),
            ("structuredstorage/engine/planted_engine.h", "szrfloader/save/planted.cpp",
             "szrfloader may not use structuredstorage"),
            ("framework/runtime/include/runtime/planted_runtime.h", "outside/diagnostics/planted.cpp",
             "outside may not use framework/runtime"),
            ("framework/tests/model/planted_support.h", "szrfloader/tests/planted_test.cpp",
             "szrfloader tests may not use framework tests"),
            ("interfaces/PlantedContract.idl", "platform/src/com/planted.cpp",
             "platform/src/com may not use interfaces"),
            # Inside the platform: areas use only the areas below them, and
            # code above uses only public headers.
            ("platform/src/xml/planted_xml.h", "platform/src/com/planted.cpp",
             "platform/src/com may not use platform/src/xml"),
            ("platform/include/platform/msxml.h", "platform/src/win32/planted.cpp",
             "platform/src/win32 may not use platform/src/xml"),
            ("platform/src/base/planted_base.h", "framework/runtime/src/planted.cpp",
             "framework/runtime may not use platform/src/base"),
        ]
        for used, user, expected in cases:
            with self.subTest(user=user, used=used):
                self.plant(used, "// planted\n")
                name = os.path.basename(used).replace(".idl", ".h")
                if used.startswith("platform/include/"):
                    name = used[len("platform/include/"):]
                self.plant(user, '#include "%s"\n' % name)
                code, out = run_check(self.tree)
                self.assertEqual(1, code, out)
                self.assertIn(expected, out)
                self.doCleanups()

    def test_planted_links_are_reported(self):
        cases = [
            ("framework/model/CMakeLists.txt", "\ntarget_link_libraries(sorv_framework PRIVATE zss_engine)\n",
             "sorv_framework (framework/model) target link libraries zss_engine (structuredstorage)"),
            ("outside/errormsg/CMakeLists.txt", "\ntarget_link_libraries(sorvErrorMsg PRIVATE sorv_runtime)\n",
             "sorvErrorMsg (outside) target link libraries sorv_runtime (framework/runtime)"),
            ("structuredstorage/CMakeLists.txt", "\nadd_dependencies(sorvStructuredStorage sorvSZRFLoader)\n",
             "sorvStructuredStorage (structuredstorage) add dependencies sorvSZRFLoader (szrfloader)"),
        ]
        for path, text, expected in cases:
            with self.subTest(path=path):
                self.plant(path, text)
                code, out = run_check(self.tree)
                self.assertEqual(1, code, out)
                self.assertIn(expected, out)
                self.doCleanups()

    def test_a_clean_copy_passes(self):
        code, out = run_check(self.tree)
        self.assertEqual(0, code, out)


if __name__ == "__main__":
    unittest.main()
