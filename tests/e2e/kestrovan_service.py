"""The real service binary as a child process, for the Python end-to-end tests."""

import os
import socket
import subprocess
import tempfile
import time


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Service:
    """Starts the binary named by KESTROVAN_SERVER_BINARY (or `program`, which
    is to exec it) on a free port in a scratch directory and stops it on exit.
    Standard output goes to a file."""

    def __init__(self, arguments=(), working_directory=None, program=None, environment=None):
        self.port = free_port()
        self._scratch = tempfile.TemporaryDirectory()
        self.working_directory = working_directory or self._scratch.name
        self._stdout_path = os.path.join(self._scratch.name, "stdout.txt")
        self._stdout = open(self._stdout_path, "wb")
        environment = dict(environment or os.environ, PORT=str(self.port))
        self.process = subprocess.Popen(
            [program or os.environ["KESTROVAN_SERVER_BINARY"], *arguments],
            cwd=self.working_directory, env=environment,
            stdout=self._stdout, stderr=subprocess.STDOUT)
        self._wait_until_listening()

    def _wait_until_listening(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("the service ended: " + self.output())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("the service does not listen")

    def output(self):
        with open(self._stdout_path, "rb") as captured:
            return captured.read().decode("utf-8", "replace")

    def wait_for_output(self, text, count=1, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.output().count(text) >= count:
                return True
            time.sleep(0.05)
        return False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.process.kill()
        self.process.wait()
        self._stdout.close()
        self._scratch.cleanup()
