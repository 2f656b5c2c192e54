#!/usr/bin/env python3
"""chime.exe end to end under Wine, on a paced JACK server.

Wine's ALSA driver mixes in 32-bit float stereo at the device's rate; on the
JACK dummy server at 44100 Hz (scripts/jack-sink.sh --duplex) a 44100 Hz
sound arrives bit-exact: a 16-bit sample s as s/32768, an 8-bit sample u as
(u-128)/128, mono on both channels. The ALSA file plugin in front of JACK
records what Wine writes, which starts with the silence Wine plays from
DirectSoundCreate on, so a capture is compared after aligning it on its first
frame that is not silent. The tone's samples come from the Windows build's
own synthesizer (dump_tone.exe), whose sine may differ from glibc's.

Every run must exit 0 with nothing on stdout or stderr. Output goes to files,
not pipes: Wine's desktop process, which starts with the program's hidden
window, inherits the handles and outlives the program.

Environment: CHIME_WINDOWS_BUILD (the Windows build directory) and
CHIME_JACK_RECORDER (tests/wine/host's jack_recorder). The tests use a Wine
prefix of their own, keep its server running while they run and stop it at
the end, so that they never stop another test's Wine programs.
"""

import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("CHIME_WINDOWS_BUILD", os.path.join(REPO, "build", "windows"))
RECORDER = os.environ.get("CHIME_JACK_RECORDER",
                          os.path.join(BUILD, "tests", "wine", "host", "jack_recorder"))
CHIME = os.path.join(BUILD, "chime.exe")
TOOLS = os.path.join(BUILD, "tests")
PREFIX = os.path.join(BUILD, "wine-e2e-prefix")
JACK_SINK = os.path.join(REPO, "scripts", "jack-sink.sh")
WINE = "/usr/lib/wine/wine64"
WINE_PREFIX = os.path.join(REPO, "scripts", "wine-prefix.sh")
RATE = 44100
RUN_TIMEOUT = 30
# What a play of nothing may take: Wine starts its desktop process for the
# hidden window and its audio driver for DirectSoundCreate.
NOTHING_SECONDS = 4.0

WINE_ENV = {"WINEPREFIX": PREFIX, "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml="}


def setUpModule():
    subprocess.run([WINE_PREFIX, "--start", PREFIX], check=True)


def tearDownModule():
    subprocess.run([WINE_PREFIX, "--stop", PREFIX])


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def float_frames(raw):
    values = struct.unpack("<%df" % (len(raw) // 4), raw[: len(raw) // 8 * 8])
    return list(zip(values[0::2], values[1::2]))


def frames_from_wav_data(data, channels, bits, tag=1):
    if bits == 8:
        samples = [(b - 128) / 128 for b in data]
    elif bits == 16:
        samples = [s / 32768 for s in struct.unpack("<%dh" % (len(data) // 2), data)]
    elif bits == 24:
        samples = [int.from_bytes(data[i:i + 3], "little", signed=True) / 8388608
                   for i in range(0, len(data), 3)]
    elif tag == 3:
        samples = list(struct.unpack("<%df" % (len(data) // 4), data))
    if channels == 1:
        return [(s, s) for s in samples]
    return list(zip(samples[0::2], samples[1::2]))


# Bytes 2 to 15 of the standard subformat GUIDs, after the plain tag.
GUID_SUFFIX = bytes([0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                     0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71])


def make_wav(channels, bits, data, rate=RATE, tag=1, extensible=False):
    block = channels * bits // 8
    fmt = struct.pack("<HHIIHH", 0xFFFE if extensible else tag, channels, rate,
                      rate * block, block, bits)
    if extensible:
        fmt += struct.pack("<HHI", 22, bits, 3 if channels == 2 else 4)
        fmt += struct.pack("<H", tag) + GUID_SUFFIX
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt
    body += b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


def float_samples(count, seed):
    generator = random.Random(seed)
    return struct.pack("<%df" % count, *[generator.uniform(-0.9, 0.9) for _ in range(count)])


def noise(size, seed):
    generator = random.Random(seed)
    return bytes(generator.randrange(256) for _ in range(size))


class Run:
    def __init__(self, code, out, err, seconds, ended):
        self.code, self.out, self.err, self.seconds, self.ended = code, out, err, seconds, ended


class WineSinkTest(unittest.TestCase):
    """One private JACK server for each class, its tests one after another."""

    playback_to = None

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="chime-wine-")
        options = ["--duplex"]
        if cls.playback_to:
            options += ["--playback-to", cls.playback_to]
        started = subprocess.run([JACK_SINK, "start", cls.dir] + options,
                                 capture_output=True, text=True, timeout=180)
        if started.returncode != 0:
            raise RuntimeError("JACK sink did not start: " + started.stderr)
        cls.env = dict(os.environ, **WINE_ENV)
        for line in started.stdout.splitlines():
            key, value = line.split("=", 1)
            cls.env[key] = value

    @classmethod
    def tearDownClass(cls):
        subprocess.run([JACK_SINK, "stop", cls.dir])
        shutil.rmtree(cls.dir, ignore_errors=True)

    @property
    def capture_path(self):
        return os.path.join(self.dir, "capture.raw")

    def run_program(self, args, command_line=None, env=None):
        """chime.exe with args (as Wine quotes them), or started by
        launch.exe with exactly command_line."""
        if os.path.exists(self.capture_path):
            os.remove(self.capture_path)
        env = dict(env or self.env)
        if command_line is None:
            argv = [WINE, CHIME] + args
        else:
            argv = [WINE, os.path.join(TOOLS, "launch.exe"), windows_path(CHIME)]
            env["CHIME_COMMAND_LINE"] = command_line
        out_path = os.path.join(self.dir, "out")
        err_path = os.path.join(self.dir, "err")
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            start = time.monotonic()
            process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                       stdout=out, stderr=err, cwd=self.dir)
            try:
                code = process.wait(RUN_TIMEOUT)
                ended = time.monotonic()
            except subprocess.TimeoutExpired:
                process.kill()
                code = process.wait()
                ended = None
        with open(out_path, "rb") as out, open(err_path, "rb") as err:
            return Run(code, out.read(), err.read(), time.monotonic() - start
                       if ended is None else ended - start, ended)

    def expect_quiet_success(self, run):
        self.assertIsNotNone(run.ended, "timed out")
        self.assertEqual(run.code, 0)
        self.assertEqual(run.out, b"")
        self.assertEqual(run.err, b"")

    def captured(self):
        if not os.path.exists(self.capture_path):
            return []
        with open(self.capture_path, "rb") as capture:
            return float_frames(capture.read())

    def expect_exactly(self, expected):
        """The capture holds expected, aligned on its first frame that is
        not silent, and silence everywhere else."""
        captured = self.captured()
        lead = next(i for i, frame in enumerate(expected) if frame != (0.0, 0.0))
        first = next((i for i, frame in enumerate(captured) if frame != (0.0, 0.0)), None)
        self.assertIsNotNone(first, "nothing but silence was captured")
        start = first - lead
        self.assertGreaterEqual(start, 0)
        got = captured[start:start + len(expected)]
        self.assertEqual(len(got), len(expected), "the capture ends inside the sound")
        mismatches = [i for i, (a, b) in enumerate(zip(got, expected)) if a != b]
        self.assertEqual(mismatches[:10], [], "frames differ, first at %s" % mismatches[:1])
        around = captured[:start] + captured[start + len(expected):]
        self.assertTrue(all(frame == (0.0, 0.0) for frame in around),
                        "sound outside the expected frames")

    def expect_only_silence(self):
        self.assertTrue(all(frame == (0.0, 0.0) for frame in self.captured()))

    def tone_frames(self, frequency, milliseconds):
        path = os.path.join(self.dir, "tone.raw")
        subprocess.run([WINE, os.path.join(TOOLS, "dump_tone.exe"), str(frequency),
                        str(milliseconds), windows_path(path)],
                       env=self.env, check=True, stdout=subprocess.DEVNULL)
        with open(path, "rb") as tone:
            return frames_from_wav_data(tone.read(), 1, 16)

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as out:
            out.write(data)
        return path


class ToneTest(WineSinkTest):
    def test_tone_plays_exactly_its_samples(self):
        expected = self.tone_frames(440, 200)
        self.assertEqual(len(expected), 8820)
        run = self.run_program(["play", "tone", "440,200"])
        self.expect_quiet_success(run)
        self.expect_exactly(expected)

    def test_words_are_matched_in_any_case(self):
        expected = self.tone_frames(1000, 125)
        run = self.run_program(["Play", "TONE", "1000", ",", "125"])
        self.expect_quiet_success(run)
        self.expect_exactly(expected)


class WavTest(WineSinkTest):
    def test_pcm_files_play_bit_exact(self):
        for channels, bits in [(1, 8), (2, 8), (1, 16), (2, 16)]:
            with self.subTest(channels=channels, bits=bits):
                # Not a whole number of the mixer's periods.
                data = noise(channels * bits // 8 * 7919, channels * 100 + bits)
                path = self.write("N%d_%d.WAV" % (channels, bits), make_wav(channels, bits, data))
                run = self.run_program(["play", "wav", windows_path(path).lower()])
                self.expect_quiet_success(run)
                self.expect_exactly(frames_from_wav_data(data, channels, bits))

    def test_wider_and_extensible_formats_play_bit_exact(self):
        cases = [("S24", 1, 24, False, noise(3 * 2 * 3001, 24)),
                 ("F32", 3, 32, False, float_samples(2 * 3001, 32)),
                 ("EXT16", 1, 16, True, noise(2 * 2 * 3001, 16)),
                 ("EXTF32", 3, 32, True, float_samples(2 * 3001, 33))]
        for name, tag, bits, extensible, data in cases:
            with self.subTest(format=name):
                path = self.write(name + ".WAV", make_wav(2, bits, data, tag=tag,
                                                          extensible=extensible))
                run = self.run_program(["play", "wav", windows_path(path)])
                self.expect_quiet_success(run)
                self.expect_exactly(frames_from_wav_data(data, 2, bits, tag))

    def test_quoted_path_with_spaces_and_names_beyond_ascii(self):
        data = noise(2 * 4410, 7)
        expected = frames_from_wav_data(data, 1, 16)
        folder = os.path.join(self.dir, "MY SOUNDS")
        os.mkdir(folder)
        for name, typed in [("BEEP.WAV", "beep.wav"),
                            ("\u00c9T\u00c9 \u0416.WAV", "\u00e9t\u00e9 \u0436.wav"),
                            ("\U0001F3B5.WAV", "\U0001F3B5.wav")]:
            with self.subTest(name=typed):
                with open(os.path.join(folder, name), "wb") as out:
                    out.write(make_wav(1, 16, data))
                line = 'chime play  wav "%s"' % windows_path(os.path.join(folder, typed))
                run = self.run_program(None, command_line=line)
                self.expect_quiet_success(run)
                self.expect_exactly(expected)

    def test_quotes_inside_a_word_group_and_are_dropped(self):
        data = noise(2 * 4410, 8)
        folder = os.path.join(self.dir, "A B")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "C D.WAV"), "wb") as out:
            out.write(make_wav(1, 16, data))
        base = windows_path(self.dir)
        line = 'chime p"lay" wav %s\\"a b"\\"c d".wav' % base
        run = self.run_program(None, command_line=line)
        self.expect_quiet_success(run)
        self.expect_exactly(frames_from_wav_data(data, 1, 16))

    def test_missing_and_foreign_files_play_nothing_at_once(self):
        self.write("TEXT.WAV", b"not a RIFF file at all" * 100)
        self.write("RIFX.WAV", b"RIFX" + make_wav(1, 16, noise(400, 3))[4:])
        # DirectSound does not mix A-law or mu-law.
        self.write("ALAW.WAV", make_wav(1, 8, noise(4000, 6), rate=8000, tag=6))
        self.write("MULAW.WAV", make_wav(1, 8, noise(4000, 7), rate=8000, tag=7))
        for name in ["missing.wav", "text.wav", "rifx.wav", "alaw.wav", "mulaw.wav", ""]:
            with self.subTest(name=name):
                path = windows_path(os.path.join(self.dir, name)) if name else ""
                run = self.run_program(["play", "wav", path])
                self.expect_quiet_success(run)
                self.assertLess(run.seconds, NOTHING_SECONDS)
                self.expect_only_silence()


class StoppedServerTest(WineSinkTest):
    def test_a_server_stopped_mid_play_does_not_keep_the_program(self):
        """The play cursor stops with the server, and the release of
        DirectSound would wait for it to run again: neither may hold the
        program for long."""
        out_path = os.path.join(self.dir, "out")
        with open(out_path, "wb") as out:
            process = subprocess.Popen([WINE, CHIME, "play", "tone", "440,8000"], env=self.env,
                                       stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                       cwd=self.dir)
            try:
                deadline = time.monotonic() + 20
                while not any(frame != (0.0, 0.0) for frame in self.captured()[-4410:]):
                    self.assertLess(time.monotonic(), deadline, "the tone never started")
                    time.sleep(0.05)
                subprocess.run([JACK_SINK, "pause", self.dir], check=True)
                paused = time.monotonic()
                code = process.wait(RUN_TIMEOUT)
                seconds = time.monotonic() - paused
            finally:
                subprocess.run([JACK_SINK, "resume", self.dir])
                if process.poll() is None:
                    process.kill()
                    process.wait()
        with open(out_path, "rb") as printed:
            self.assertEqual(printed.read(), b"")
        self.assertEqual(code, 0)
        # The stall limit, then as long again for the release.
        self.assertLess(seconds, 6.5)


class NoDeviceTest(unittest.TestCase):
    def test_no_device_ends_promptly(self):
        home = tempfile.mkdtemp(prefix="chime-wine-nodev-")
        try:
            # The default device names a card that does not exist, and no
            # sound server is configured: DirectSoundCreate finds no device.
            with open(os.path.join(home, ".asoundrc"), "w") as rc:
                rc.write("pcm.!default { type hw card 37 }\nctl.!default { type hw card 37 }\n")
            env = dict(os.environ, **WINE_ENV, HOME=home, XDG_CONFIG_HOME=home,
                       PULSE_SERVER="unix:" + os.path.join(home, "none"),
                       JACK_NO_START_SERVER="1")
            for args in (["play", "tone", "440,200"], ["play", "wav", "x.wav"]):
                with self.subTest(args=args):
                    with open(os.path.join(home, "out"), "wb") as out, \
                            open(os.path.join(home, "err"), "wb") as err:
                        start = time.monotonic()
                        code = subprocess.run([WINE, CHIME] + args, env=env, stdout=out,
                                              stderr=err, stdin=subprocess.DEVNULL,
                                              timeout=RUN_TIMEOUT, cwd=home).returncode
                        seconds = time.monotonic() - start
                    self.assertEqual(code, 0)
                    self.assertLess(seconds, NOTHING_SECONDS)
                    for name in ("out", "err"):
                        with open(os.path.join(home, name), "rb") as printed:
                            self.assertEqual(printed.read(), b"", name)
        finally:
            shutil.rmtree(home, ignore_errors=True)


class EndTest(WineSinkTest):
    """A JACK client of our own takes the playback and stamps each cycle with
    the time it ran: on the paced server that is when a frame is heard."""

    playback_to = "recorder"

    def jack_xruns(self):
        with open(os.path.join(self.dir, "jackd.log"), errors="replace") as log:
            return sum("xrun" in line.lower() for line in log)

    def record(self, args):
        prefix = os.path.join(self.dir, "rec")
        for suffix in (".ready", ".raw", ".times"):
            if os.path.exists(prefix + suffix):
                os.remove(prefix + suffix)
        recorder = subprocess.Popen([RECORDER, "recorder", prefix], env=self.env,
                                    stdin=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 10
            while not os.path.exists(prefix + ".ready"):
                self.assertLess(time.monotonic(), deadline, "recorder did not start")
                time.sleep(0.01)
            run = self.run_program(args)
            time.sleep(0.2)
        finally:
            recorder.send_signal(signal.SIGTERM)
            recorder.wait(10)
        with open(prefix + ".raw", "rb") as raw:
            frames = float_frames(raw.read())
        with open(prefix + ".times") as times:
            cycles = [(int(a), float(b)) for a, b in (line.split() for line in times)]
        return run, frames, cycles

    def test_a_second_of_tone_is_heard_whole_and_the_program_ends_soon_after(self):
        expected = self.tone_frames(440, 1000)
        # The process end in wall time; Popen's clock is time.monotonic,
        # the recorder's CLOCK_MONOTONIC.
        run, frames, cycles = self.record(["play", "tone", "440,1000"])
        self.expect_quiet_success(run)
        sound = [i for i, frame in enumerate(frames) if frame != (0.0, 0.0)]
        self.assertTrue(sound, "nothing was heard")
        lead = next(i for i, frame in enumerate(expected) if frame != (0.0, 0.0))
        start = sound[0] - lead
        if frames[start:start + len(expected)] != expected and self.jack_xruns():
            # A late client makes the server skip a cycle for everyone, and
            # this machine's load is not the program's fault: then what Wine
            # wrote must still be whole, and the sound's own end was heard.
            self.expect_exactly(expected)
            tail = expected[-RATE // 100:]
            ends = [i for i in range(len(frames) - len(tail) + 1)
                    if frames[i:i + len(tail)] == tail]
            self.assertTrue(ends, "the sound's last frames were not heard")
            last = ends[-1] + len(tail) - 1
        else:
            self.assertEqual(frames[start:start + len(expected)], expected)
            last = start + len(expected) - 1
        cycle = max(c for c in cycles if c[0] <= last)
        heard = cycle[1] + (last - cycle[0]) / RATE
        after_ms = (run.ended - heard) * 1000
        print("\nlast frame heard; the program ended %.1f ms later" % after_ms,
              file=sys.stderr)
        self.assertGreater(after_ms, 0, "the program ended before its last frame was heard")
        self.assertLess(after_ms, 1000)


if __name__ == "__main__":
    unittest.main()
