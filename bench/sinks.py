"""The sink scripts' servers and the tests' JACK recorder, for the benchmarks.

How a sink is started and its environment read, and how the recorder is
known to be ready, as the tests do it (tests/support/); the JACK sink script
itself tells which lines of its server's log report an xrun.
"""

import os
import signal
import struct
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
JACK_SINK = os.path.join(REPO, "scripts", "sinks", "jack-sink.sh")
PIPEWIRE_SINK = os.path.join(REPO, "scripts", "sinks", "pipewire-sink.sh")
PULSE_SINK = os.path.join(REPO, "scripts", "sinks", "pulse-sink.sh")
# The client a JACK sink started with --playback-to sends its playback to.
RECORDER_CLIENT = "recorder"


def _fail(message):
    sys.exit(f"{os.path.basename(sys.argv[0])}: {message}")


def start_sink(script, directory, *options):
    """Starts the script's server for directory; os.environ with the
    variables the script hands out for a player."""
    # In a session of its own, so that a ^C reaches only the caller, which
    # then lets the start finish and stops the server it started.
    with subprocess.Popen([script, "start", directory, *options],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, start_new_session=True) as starter:
        try:
            out, err = starter.communicate()
        except KeyboardInterrupt:
            starter.communicate()
            raise
    if starter.returncode != 0:
        _fail(f"{os.path.basename(script)} did not start:\n{err}")
    env = dict(os.environ)
    for line in out.splitlines():
        key, _, value = line.partition("=")
        env[key] = value
    return env


def sink_command(script, command, directory, *arguments):
    """Another of the script's commands; what it printed."""
    done = subprocess.run([script, command, directory, *arguments],
                          capture_output=True, text=True, check=False)
    if done.returncode != 0:
        _fail(f"{os.path.basename(script)} {command} failed:\n{done.stderr}")
    return done.stdout


def stop_sink(script, directory):
    subprocess.run([script, "stop", directory], check=False)


def jack_xrun_lines(directory):
    """The lines of the JACK sink's server log that report an xrun."""
    return sink_command(JACK_SINK, "xruns", directory).splitlines()


class Recorder:
    """The tests' JACK client (tests/support/jack_recorder.cc) on a JACK
    sink started with --playback-to RECORDER_CLIENT: it takes the playback
    from its ports and stamps each cycle with CLOCK_MONOTONIC, which
    time.monotonic() reads too."""

    def __init__(self, path, directory, env):
        self.path = path
        self.prefix = os.path.join(directory, "rec")
        self.env = env
        self.process = None

    def _ready(self):
        try:
            with open(self.prefix + ".ready", encoding="utf-8") as ready:
                return len(ready.read().split()) == 2
        except FileNotFoundError:
            return False

    def start(self):
        """Returns once the recorder has written its ready line."""
        for suffix in (".ready", ".ready.part", ".raw", ".times"):
            if os.path.exists(self.prefix + suffix):
                os.remove(self.prefix + suffix)
        self.process = subprocess.Popen(
            [self.path, RECORDER_CLIENT, self.prefix], env=self.env,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not self._ready():
            if time.monotonic() > deadline or self.process.poll() is not None:
                _fail("the JACK recorder did not start")
            time.sleep(0.01)

    def stop(self):
        """(in_1 and in_2 interleaved as floats, [(first frame, seconds)]
        a cycle)."""
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=10)
        with open(self.prefix + ".raw", "rb") as raw:
            data = raw.read()
        count = len(data) // 4
        stereo = struct.unpack(f"<{count}f", data[:count * 4])
        cycles = []
        with open(self.prefix + ".times", encoding="utf-8") as times:
            for line in times:
                first, seconds = line.split()
                cycles.append((int(first), float(seconds)))
        return stereo, cycles
