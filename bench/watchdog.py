"""A watchdog over a bench's child process, which the benches share."""

import os
import signal
import threading


class Watchdog:
    """Kills the child after a timeout, or when the benchmark is interrupted
    while it waits. The pidfd makes a kill after the reap miss harmlessly."""

    def __init__(self, pid, seconds):
        self.pid = pid
        self.pidfd = os.pidfd_open(pid)
        self.timer = threading.Timer(seconds, self.kill)
        self.timer.daemon = True

    def kill(self):
        try:
            signal.pidfd_send_signal(self.pidfd, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def __enter__(self):
        self.timer.start()
        return self

    def __exit__(self, kind, _value, _traceback):
        self.timer.cancel()
        if kind is not None:
            self.kill()
            try:
                os.waitpid(self.pid, 0)
            except ChildProcessError:
                pass
        os.close(self.pidfd)
        return False
