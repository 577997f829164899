"""Starting, watching and stopping the processes under measurement."""

import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))

# When set (for example "0-3"), every measured process runs on these processors only.
CPU_LIST = None


def cpu_list_members(text):
    members = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        members.update(range(int(low), int(high or low) + 1))
    return members


def cpu_list_text(members):
    """The taskset list of a set of processors, runs of them joined: {0, 1, 2, 5} is "0-2,5"."""
    runs = []
    for cpu in sorted(members):
        if runs and runs[-1][1] == cpu - 1:
            runs[-1][1] = cpu
        else:
            runs.append([cpu, cpu])
    return ",".join(f"{low}-{high}" if high > low else f"{low}" for low, high in runs)


def pinned(command):
    return ["taskset", "-c", CPU_LIST] + command if CPU_LIST else command


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_http_ok(port, path, process, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"process exited with {process.returncode} before answering {path}")
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=2) as answer:
                if answer.status == 200:
                    return
        except OSError:
            pass
        time.sleep(0.1)
    raise RuntimeError(f"no answer from {path} within {timeout} s")


CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User plus system CPU time of a whole process (all its threads, those that
    ended included), from /proc/PID/stat, in seconds; the kernel counts it in
    clock ticks (usually 10 ms)."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    # Fields 14 and 15 of the line (utime, stime); the split starts at field 3.
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def wait_until_cpu_quiet(pid, since_ns, quiet_s=0.5, timeout_s=180, interval_s=0.005):
    """Samples the process's CPU time every few milliseconds until it has not grown
    for `quiet_s`. Returns (ms from `since_ns` to the last sample at which it still
    grew, 0 when it never grew after `since_ns`; CPU seconds spent meanwhile), or
    (None, spent) when it was still growing after `timeout_s`. The quiet window is
    longer than the 200 ms that idle OpenMP workers spin before they sleep, so that
    spinning counts as activity."""
    start = last = cpu_seconds(pid)
    last_growth_ns = since_ns
    deadline = time.monotonic() + timeout_s
    while True:
        now = time.monotonic_ns()
        spent = cpu_seconds(pid)
        if spent > last:
            last, last_growth_ns = spent, now
        elif now - last_growth_ns >= quiet_s * 1e9:
            return max(0.0, (last_growth_ns - since_ns) / 1e6), last - start
        if time.monotonic() > deadline:
            return None, last - start
        time.sleep(interval_s)


CPU_AFTER_WINDOWS_MS = (20, 200, 1000)


def cpu_after(pid, since_ns, windows_ms=CPU_AFTER_WINDOWS_MS):
    """The process's CPU seconds in the first 20 ms, 200 ms and 1 s after
    `since_ns` (for example the moment a job's last record arrived), each from
    a reading taken at once: {"20": seconds, ...}, and how late that first
    reading came ("late_ms"). The kernel counts in clock ticks, so a value
    below one tick (usually 10 ms) reads as 0."""
    start = cpu_seconds(pid)
    figures = {"late_ms": (time.monotonic_ns() - since_ns) / 1e6}
    for window in windows_ms:
        wait = (since_ns + window * 1_000_000 - time.monotonic_ns()) / 1e9
        if wait > 0:
            time.sleep(wait)
        figures[str(window)] = cpu_seconds(pid) - start
    return figures


class MemorySampler:
    """Samples VmRSS and the thread count of a process every few milliseconds;
    `peak()` and `peak_threads()` are the largest values since the last
    `reset()`, and VmHWM the process's own high-water mark."""

    def __init__(self, pid, interval=0.01):
        self.pid = pid
        self.interval = interval
        self._peak = 0
        self._peak_threads = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _read(self):
        values = {}
        try:
            with open(f"/proc/{self.pid}/status") as status:
                for line in status:
                    if line.startswith(("VmRSS:", "VmHWM:")):
                        name, amount = line.split(":", 1)
                        values[name] = int(amount.split()[0]) * 1024
                    elif line.startswith("Threads:"):
                        values["Threads"] = int(line.split(":", 1)[1])
        except OSError:
            pass
        return values

    def _run(self):
        while not self._stop.wait(self.interval):
            values = self._read()
            self._peak = max(self._peak, values.get("VmRSS", 0))
            self._peak_threads = max(self._peak_threads, values.get("Threads", 0))

    def reset(self):
        values = self._read()
        self._peak = values.get("VmRSS", 0)
        self._peak_threads = values.get("Threads", 0)

    def peak(self):
        return max(self._peak, self._read().get("VmRSS", 0))

    def peak_threads(self):
        return max(self._peak_threads, self._read().get("Threads", 0))

    def high_water(self):
        return self._read().get("VmHWM", 0)

    def stop(self):
        self._stop.set()
        self._thread.join()


class StampedOutput:
    """Follows the file that stdout_stamper.py writes: the service's standard output
    as one byte string, with the time at which each byte offset became readable."""

    def __init__(self, path):
        self.path = path
        self.data = bytearray()
        self.ends = []    # byte offset at the end of each read
        self.times = []   # its CLOCK_MONOTONIC time in ns
        self._offset = 0

    def refresh(self):
        with open(self.path, "rb") as f:
            f.seek(self._offset)
            raw = f.read()
        pos = 0
        while pos + 12 <= len(raw):
            stamp, length = struct.unpack_from("<qI", raw, pos)
            if pos + 12 + length > len(raw):
                break
            self.data += raw[pos + 12:pos + 12 + length]
            self.ends.append(len(self.data))
            self.times.append(stamp)
            pos += 12 + length
        self._offset += pos

    def mark(self):
        self.refresh()
        return len(self.data)

    def wait_for(self, text, since, timeout, count=1):
        """Waits until `text` occurs `count` times after offset `since`; returns the
        offset just after the last occurrence."""
        needle = text.encode()
        deadline = time.monotonic() + timeout
        while True:
            self.refresh()
            found, pos = 0, since
            while True:
                at = self.data.find(needle, pos)
                if at < 0:
                    break
                found += 1
                pos = at + len(needle)
                if found == count:
                    return pos
            if time.monotonic() > deadline:
                raise TimeoutError(f"{text!r} not seen in the service's output within {timeout} s")
            time.sleep(0.02)

    def time_of_offset(self, offset):
        """When the byte before `offset` was read."""
        lo, hi = 0, len(self.ends)
        while lo < hi:
            mid = (lo + hi) // 2
            if self.ends[mid] >= offset:
                hi = mid
            else:
                lo = mid + 1
        return self.times[lo] if lo < len(self.times) else None


class Service:
    """kestrovan-backend on a free port, its standard output time-stamped."""

    def __init__(self, binary, model, workdir, env=None, cpus=None, name="service", stamp_stderr=False):
        """`cpus` pins this process alone (taskset), instead of the run's --cpus.
        With `stamp_stderr` its standard error (llama.cpp's messages) is
        time-stamped as well, as `self.errors`."""
        self.port = free_port()
        self.stamps_path = os.path.join(workdir, f"{name}-stdout.bin")
        env = dict(os.environ, PORT=str(self.port), **(env or {}))
        stamper_script = os.path.join(HERE, "stdout_stamper.py")
        self.stamper = subprocess.Popen([sys.executable, stamper_script, self.stamps_path], stdin=subprocess.PIPE)
        self.error_stamper = self.errors = None
        if stamp_stderr:
            errors_path = os.path.join(workdir, f"{name}-stderr.bin")
            self.error_stamper = subprocess.Popen([sys.executable, stamper_script, errors_path],
                                                  stdin=subprocess.PIPE)
            self.errors = StampedOutput(errors_path)
        try:
            command = [binary, "--model", model]
            command = ["taskset", "-c", cpus] + command if cpus else pinned(command)
            stderr = (self.error_stamper.stdin if self.error_stamper
                      else open(os.path.join(workdir, f"{name}-stderr.log"), "wb"))
            self.process = subprocess.Popen(command, stdout=self.stamper.stdin, stderr=stderr, env=env, cwd=workdir)
        finally:
            self.stamper.stdin.close()
            if self.error_stamper:
                self.error_stamper.stdin.close()
        self.output = StampedOutput(self.stamps_path)
        wait_http_ok(self.port, "/api/ping", self.process, 60)
        self.memory = MemorySampler(self.process.pid)

    def stop(self):
        self.memory.stop()
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.stamper.wait(10)
        self.output.refresh()
        if self.error_stamper:
            self.error_stamper.wait(10)
            self.errors.refresh()


# Positions per client the peer is given when its slots are set: as many as
# one slot of the service holds.
PEER_SLOT_POSITIONS = 8192


class Peer:
    """llama.cpp's llama-server on the same model. Without `slots`, at its own
    defaults (threads, context, slots and flash attention as that version
    chooses them); with `slots`, `-np slots` and a context of that many times
    PEER_SLOT_POSITIONS, so that each client has as many positions as in the
    service. Greedy sampling is asked for in each request."""

    def __init__(self, binary, model, workdir, slots=None, name=None, cpus=None, extra_args=()):
        """`cpus` pins this process alone (taskset), instead of the run's --cpus;
        `extra_args` go to llama-server after the others."""
        self.port = free_port()
        self.slots = slots
        self.log_path = os.path.join(workdir, f"{name or ('peer-np' + str(slots) if slots else 'peer-defaults')}.log")
        command = [binary, "-m", model, "--port", str(self.port)]
        if slots:
            command += ["-np", str(slots), "-c", str(slots * PEER_SLOT_POSITIONS)]
        command += list(extra_args)
        self.command = command
        started = time.monotonic()
        self.process = subprocess.Popen(["taskset", "-c", cpus] + command if cpus else pinned(command),
                                        stdout=subprocess.DEVNULL, stderr=open(self.log_path, "wb"), cwd=workdir)
        wait_http_ok(self.port, "/health", self.process, 600)
        self.start_ms = (time.monotonic() - started) * 1000
        self.memory = MemorySampler(self.process.pid)
        self.settings = peer_settings(self.log_path)

    def stop(self):
        self.memory.stop()
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


# What llama-server chose for itself, from the lines its log prints at start
# at its default verbosity or above: for each name, patterns tried in turn (the
# last match of the first that matches counts).
PEER_LOG_SETTINGS = (
    ("threads", (r"system_info: n_threads = (\d+)", r"threadpool init, n_threads = (\d+)")),
    ("threads_batch", (r"system_info: n_threads = \d+ \(n_threads_batch = (\d+)\)",)),
    ("slots", (r"n_slots = (\d+)",)),
    ("positions_per_slot", (r"n_ctx_slot = (\d+)",)),
    ("kv_unified", (r"kv_unified = '(\w+)'",)),
    ("context", (r"n_ctx\s+= (\d+)", r"n_ctx_seq \((\d+)\) > n_ctx_train")),
    ("flash_attn_asked", (r"flash_attn\s+= (\w+)",)),
    ("flash_attn", (r"Flash Attention (enabled|not supported)",)),
)


def peer_settings(log_path):
    """The settings llama-server reports in its log; a name is missing when its
    line is not there."""
    try:
        with open(log_path, errors="replace") as f:
            text = f.read()
    except OSError:
        return {}
    found = {}
    for name, patterns in PEER_LOG_SETTINGS:
        for pattern in patterns:
            matches = re.findall(pattern, text)
            if matches:
                found[name] = matches[-1]
                break
    return found
