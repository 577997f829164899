"""scripts/run.sh started from another folder: it builds in the repository
but starts the service in the caller's folder, so relative model paths and
the default search list are read from there."""

import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from kestrovan_service import Service  # noqa: E402

SCRIPTED_MODEL = os.path.join(os.environ["KESTROVAN_TEST_MODEL_DIR"], "scripted.gguf")
RUN_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                          "scripts", "run.sh")
DEFAULT_MODEL = os.path.join("models", "qwen2.5-coder-7b-instruct.gguf")
PATIENCE = 120  # seconds; bounds the waits on a busy machine, asserts no speed

# Build steps that only say where and how they were called: the script's
# own build is what scripts/test.sh has already done for this tree.
RECORDING_STUB = """#!/bin/sh
printf '%s|%s|%s\\n' "$(basename "$0")" "$PWD" "$*" >> "{log}"
"""


def write_executable(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


def generate(port, prompt):
    """Status and record of one POST /api/generate."""
    request = urllib.request.Request(
        "http://127.0.0.1:%d/api/generate" % port,
        data=json.dumps({"prompt": prompt}).encode("utf-8"),
        headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=PATIENCE) as answer:
            return answer.status, json.loads(answer.read())
    except urllib.error.HTTPError as failure:
        return failure.code, json.loads(failure.read())


class Layout:
    """A clone with the real scripts/run.sh, stubbed build steps and the built
    binary in build-release/, and a caller's folder beside it."""

    def __init__(self):
        self._scratch = tempfile.TemporaryDirectory()
        root = os.path.realpath(self._scratch.name)
        self.clone = os.path.join(root, "clone")
        self.caller = os.path.join(root, "elsewhere")
        self.script = os.path.join(self.clone, "scripts", "run.sh")
        self._log = os.path.join(root, "build-steps.log")
        stubs = os.path.join(root, "stubs")

        os.makedirs(os.path.join(self.clone, "scripts"))
        shutil.copy2(RUN_SCRIPT, self.script)
        stub = RECORDING_STUB.replace("{log}", self._log)
        write_executable(os.path.join(self.clone, "scripts", "install-deps.sh"), stub)
        write_executable(os.path.join(stubs, "cmake"), stub)
        os.makedirs(os.path.join(self.clone, "build-release"))
        os.symlink(os.environ["KESTROVAN_SERVER_BINARY"],
                   os.path.join(self.clone, "build-release", "kestrovan-backend"))
        os.makedirs(self.caller)
        self.environment = dict(os.environ, PATH=stubs + os.pathsep + os.environ["PATH"])

    def place_model(self, folder, relative):
        path = os.path.join(folder, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.symlink(SCRIPTED_MODEL, path)

    def build_steps(self):
        with open(self._log, encoding="utf-8") as steps:
            return [line.rstrip("\n").split("|") for line in steps]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._scratch.cleanup()


class RunScriptFromAnotherFolder(unittest.TestCase):
    def test_relative_paths_are_the_callers(self):
        # (where the model lies, folder the script is run from, arguments,
        # whether the first request finds it). A model in the clone must not
        # be found through a relative path: the clone is not where the user
        # ran the script.
        cases = [
            ("elsewhere", "m.gguf", ".", ["--model", "./m.gguf"], True),
            ("elsewhere", "m.gguf", ".", ["--model", "m.gguf"], True),
            ("elsewhere", "sub/m.gguf", "sub", ["--model", "../sub/m.gguf"], True),
            ("elsewhere", DEFAULT_MODEL, ".", [], True),
            ("elsewhere", DEFAULT_MODEL, "a/b", [], True),  # found in the grandparent
            ("clone", "m.gguf", ".", ["--model", "./m.gguf"], False),
            ("clone", DEFAULT_MODEL, ".", [], False),
        ]
        processors = subprocess.run(["nproc"], capture_output=True, text=True,
                                    check=True).stdout.strip()
        for owner, model, run_from, arguments, found in cases:
            with self.subTest(owner=owner, model=model, run_from=run_from,
                              arguments=arguments), Layout() as layout:
                layout.place_model(layout.caller if owner == "elsewhere" else layout.clone,
                                   model)
                working_directory = os.path.normpath(os.path.join(layout.caller, run_from))
                os.makedirs(working_directory, exist_ok=True)
                with Service(arguments=arguments, working_directory=working_directory,
                             program=layout.script,
                             environment=layout.environment) as service:
                    status, record = generate(service.port, "hi")
                    if found:
                        self.assertEqual((status, record),
                                         (200, {"token": " Hello, world!", "done": True}))
                    else:
                        self.assertEqual(status, 503, record)
                        self.assertIn("GGUF Model not found", record["token"])
                    # The script is replaced by the service, which runs where
                    # the script was started.
                    self.assertEqual(os.readlink("/proc/%d/cwd" % service.process.pid),
                                     working_directory)
                # The build itself stays in the repository.
                self.assertEqual(layout.build_steps(), [
                    ["install-deps.sh", layout.clone, ""],
                    ["cmake", layout.clone,
                     "-S . -B build-release -DCMAKE_BUILD_TYPE=Release"
                     " -DKESTROVAN_BUILD_TESTS=OFF"],
                    ["cmake", layout.clone,
                     "--build build-release -j%s --target kestrovan-backend" % processors],
                ])


if __name__ == "__main__":
    unittest.main()
