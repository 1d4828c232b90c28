"""tests/wine/session.sh start and stop: stop ends the Xvfb that start began, that of a session
started over too, and after that Xvfb ended by itself, stop ends no other process that has its
id now. Wine's own commands are stand-ins that do nothing: what is checked here is the Xvfb,
which is real. Then exec in the Wine session of the Windows tests, for real: it exits with the
Windows program's exit code.
    session_test.py SOURCE-DIR WORK-DIR WINE-SESSION-DIR"""
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

ROOT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.getcwd())
WORK = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "session-check")
WINE_SESSION = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "wine")
SESSION = os.path.join(ROOT, "tests", "wine", "session.sh")


def started(pid):
    """The process's start time in clock ticks since boot, or None once it is gone (a zombie
    has ended too)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except FileNotFoundError:
        return None
    return None if fields[0] == "Z" else fields[19]


def reap():
    # The Xvfb is this test's child once session.sh start has ended (see main).
    try:
        while os.waitpid(-1, os.WNOHANG)[0]:
            pass
    except ChildProcessError:
        pass


def gone(pid, start, seconds=10):
    deadline = time.monotonic() + seconds
    while reap() or started(pid) == start:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class Session(unittest.TestCase):
    def setUp(self):
        shutil.rmtree(WORK, ignore_errors=True)
        bin_dir = os.path.join(WORK, "bin")
        os.makedirs(bin_dir)
        for name in ("wine", "wineserver", "wineboot"):
            path = os.path.join(bin_dir, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(path, 0o755)
        self.dir = os.path.join(WORK, "session")
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("DISPLAY", "WINE_SESSION_DISPLAY")}
        self.env["PATH"] = bin_dir + ":" + os.environ["PATH"]
        self.xvfbs = []

    def tearDown(self):
        # Whatever stop left running of what start began.
        for pid, start in self.xvfbs:
            if started(pid) == start:
                os.kill(int(pid), signal.SIGKILL)
                gone(pid, start)
        shutil.rmtree(WORK, ignore_errors=True)

    def session(self, cmd):
        r = subprocess.run([SESSION, cmd, self.dir], env=self.env, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, f"session.sh {cmd}: {r.stdout}{r.stderr}")
        return r

    def start(self):
        self.session("start")
        with open(os.path.join(self.dir, "xvfb.pid")) as f:
            pid, start = f.read().split()
        self.xvfbs.append((pid, start))
        with open(f"/proc/{pid}/comm") as f:
            self.assertEqual(f.read().strip(), "Xvfb")
        self.assertEqual(started(pid), start)
        return pid, start

    def test_stop_ends_the_xvfb_that_start_began(self):
        pid, start = self.start()
        self.session("stop")
        self.assertTrue(gone(pid, start), f"Xvfb {pid} still runs after stop")
        self.assertFalse(os.path.exists(os.path.join(self.dir, "display")))

    def test_stop_after_a_start_over_a_running_session_ends_both_xvfbs(self):
        first = self.start()
        second = self.start()
        self.assertNotEqual(first, second)
        self.session("stop")
        self.assertTrue(gone(*second), f"Xvfb {second[0]} still runs after stop")
        self.assertTrue(gone(*first), f"the first start's Xvfb {first[0]} still runs after stop")

    def test_stop_after_the_xvfb_ended_ends_nothing_else(self):
        pid, start = self.start()
        os.kill(int(pid), signal.SIGKILL)
        self.assertTrue(gone(pid, start))
        # Another process given the id since: which one cannot be chosen, so the session's
        # record names this one, with the start time of the Xvfb that had the id.
        time.sleep(0.05)
        other = subprocess.Popen(["sleep", "60"])
        try:
            self.assertNotEqual(started(other.pid), start)
            with open(os.path.join(self.dir, "xvfb.pid"), "w") as f:
                f.write(f"{other.pid} {start}\n")
            self.session("stop")
            time.sleep(0.2)
            self.assertIsNone(other.poll(), "stop ended a process that was not its Xvfb")
        finally:
            other.kill()
            other.wait()


class Exec(unittest.TestCase):
    def test_exec_exits_with_the_programs_exit_code(self):
        # Wine's cmd.exe, which exits with the code it is given.
        for code in (0, 1, 3):
            with self.subTest(code=code):
                r = subprocess.run([SESSION, "exec", WINE_SESSION, "cmd", "/c", "exit", str(code)],
                                   stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                   timeout=60)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                said = f"session.sh: wine cmd ended with status {code} after "
                self.assertEqual(said in r.stderr, code != 0, r.stderr)


if __name__ == "__main__":
    # What session.sh leaves behind is handed to this process when it ends, rather than to
    # init, so that the test can reap its own Xvfbs: PR_SET_CHILD_SUBREAPER.
    ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)
    unittest.main(verbosity=2)
