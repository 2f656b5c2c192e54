#!/usr/bin/env python3
"""Writes a corpus of malformed WAV files, plus a few valid controls.

Usage: make-hostile-wavs.py OUTDIR

OUTDIR is created if needed; entries of the same names are replaced. Names are
upper case because chime upper-cases the file name it is given. Besides
regular files the corpus holds a directory, a FIFO with no writer (opening it
for reading blocks, so run the player under a timeout) and symbolic links to
/dev/zero (endless, never "RIFF") and to a missing file. Use the corpus in
place: copying it follows or breaks the special entries.

OUTDIR/MANIFEST.tsv has a header line and one line per entry, tab-separated:
  name         the entry's name in OUTDIR
  expect       play: a valid file, all of its sample bytes must play;
               none: nothing may play;
               upto: may play nothing, or any prefix of the max_bytes bytes
  max_bytes    the most sample bytes that may legitimately be played: the
               data chunk's length field, cut to the bytes the file holds
  data_offset  where those bytes start in the file, - when max_bytes is 0
  what         a short description
So a test checks: what was played is file[data_offset:][:n] for some
n <= max_bytes, with n == max_bytes for "play" and n == 0 for "none". (aplay
pads its last period with silence, so allow trailing zeros when comparing a
peer's output.)
"""

import math
import os
import shutil
import stat
import struct
import sys

PCM = 1


def le16(value):
    return struct.pack("<H", value)


def le32(value):
    return struct.pack("<I", value)


def chunk(tag, body, size=None):
    """A RIFF chunk: tag, length field (the body's length unless given), body
    and the pad byte that an odd body length calls for."""
    length = len(body) if size is None else size
    pad = b"\0" if len(body) % 2 else b""
    return tag + le32(length) + body + pad


def fmt_body(channels=1, rate=44100, bits=16, block_align=None,
             byte_rate=None, tag=PCM):
    if block_align is None:
        block_align = channels * bits // 8
    if byte_rate is None:
        byte_rate = rate * block_align
    return (le16(tag) + le16(channels) + le32(rate) + le32(byte_rate) +
            le16(block_align) + le16(bits))


def samples16(frames, channels=1, frequency=440.0, rate=44100):
    """A sine that never sits at zero for long, so a capture of it cannot be
    mistaken for silence."""
    out = bytearray()
    for i in range(frames):
        value = int(round(6000 * math.sin(2 * math.pi * frequency * i / rate)))
        out += struct.pack("<h", value) * channels
    return bytes(out)


def samples8(frames, channels=1, frequency=440.0, rate=22050):
    out = bytearray()
    for i in range(frames):
        value = 128 + int(round(90 * math.sin(2 * math.pi * frequency * i / rate)))
        out += bytes([value]) * channels
    return bytes(out)


def riff(chunks, size=None, magic=b"RIFF", form=b"WAVE"):
    body = form + b"".join(chunks)
    return magic + le32(len(body) if size is None else size) + body


class Corpus:
    def __init__(self, outdir):
        self.outdir = outdir
        self.rows = []

    def path(self, name):
        path = os.path.join(self.outdir, name)
        if os.path.islink(path) or os.path.isfile(path) or _is_fifo(path):
            os.unlink(path)
        elif os.path.isdir(path):
            shutil.rmtree(path)
        return path

    def add(self, name, expect, max_bytes, data_offset, what):
        if max_bytes == 0:
            data_offset = None
        self.rows.append((name, expect, max_bytes,
                          "-" if data_offset is None else data_offset, what))

    def file(self, name, data, expect, what, sample_bytes=None):
        """Writes data; sample_bytes is (offset, length claimed): max_bytes is
        that length cut to what the file holds past the offset."""
        with open(self.path(name), "wb") as out:
            out.write(data)
        max_bytes, offset = 0, None
        if sample_bytes is not None:
            offset, claimed = sample_bytes
            max_bytes = max(0, min(claimed, len(data) - offset))
        if expect == "none":
            max_bytes = 0
        self.add(name, expect, max_bytes, offset, what)

    def write_manifest(self):
        with open(os.path.join(self.outdir, "MANIFEST.tsv"), "w") as out:
            out.write("name\texpect\tmax_bytes\tdata_offset\twhat\n")
            for row in self.rows:
                out.write("\t".join(str(field) for field in row) + "\n")


def _is_fifo(path):
    try:
        return stat.S_ISFIFO(os.lstat(path).st_mode)
    except FileNotFoundError:
        return False


def wav(fmt, data, data_size=None, before=(), between=(), after=(),
        riff_size=None, form=b"WAVE"):
    """A WAV image and the offset of its sample bytes."""
    head = b"".join(before) + chunk(b"fmt ", fmt) + b"".join(between)
    image = riff([head, chunk(b"data", data, data_size)] + list(after),
                 riff_size, form=form)
    return image, 12 + len(head) + 8


def build(corpus):
    mono = samples16(4410)  # 0.1 s at 44100 Hz, 8820 bytes
    standard = fmt_body()
    n = len(mono)

    def wav_file(name, expect, what, fmt=standard, data=mono, claimed=None,
                 **layout):
        image, offset = wav(fmt, data, claimed, **layout)
        corpus.file(name, image, expect, what,
                    (offset, len(data) if claimed is None else claimed))

    # Controls.
    wav_file("VALID_MONO16.WAV", "play", "44100 Hz, 16-bit, mono, 0.1 s")
    stereo8 = samples8(2205, channels=2)
    wav_file("VALID_STEREO8.WAV", "play", "22050 Hz, 8-bit, stereo, 0.1 s",
             fmt=fmt_body(channels=2, rate=22050, bits=8), data=stereo8)
    wav_file("VALID_FMT18.WAV", "play", "fmt chunk of 18 bytes (cbSize 0)",
             fmt=standard + le16(0))
    wav_file("VALID_EXTRA_CHUNKS.WAV", "play",
             "LIST before fmt, odd-sized padded chunk between fmt and data, "
             "chunk after data",
             before=[chunk(b"LIST", b"INFOISFT\x05\0\0\0chime\0")],
             between=[chunk(b"fact", le32(4410)), chunk(b"JUNK", b"abc")],
             after=[chunk(b"LIST", b"INFOICMT\x03\0\0\0end\0")])
    wav_file("VALID_ODD_DATA_8BIT.WAV", "play",
             "8-bit mono, odd data length 2205 with pad byte, chunk after it",
             fmt=fmt_body(rate=22050, bits=8), data=samples8(2205),
             after=[chunk(b"JUNK", b"\x80" * 6)])
    wav_file("MANY_CHUNKS.WAV", "play", "20000 empty JUNK chunks before fmt",
             before=[chunk(b"JUNK", b"")] * 20000)
    first, second = mono[:4410], samples16(2000, frequency=1000.0)
    image, offset = wav(standard, first, after=[chunk(b"data", second)])
    corpus.file("TWO_DATA.WAV", image, "play",
                "two data chunks: only the first plays", (offset, len(first)))
    wav_file("TWO_FMT.WAV", "play",
             "fmt, a second fmt (8-bit stereo), data: the first fmt counts",
             between=[chunk(b"fmt ", fmt_body(channels=2, bits=8))])
    wav_file("EMPTY_DATA.WAV", "none", "well-formed, data length 0", data=b"")

    # Length fields.
    wav_file("RIFF_SIZE_0.WAV", "upto", "RIFF length field 0", riff_size=0)
    wav_file("RIFF_SIZE_FFFFFFFF.WAV", "upto", "RIFF length field 0xFFFFFFFF",
             riff_size=0xFFFFFFFF)
    wav_file("DATA_SIZE_0.WAV", "none",
             "data length field 0, sample bytes behind it", claimed=0)
    wav_file("DATA_SIZE_FFFFFFFF.WAV", "upto",
             "data length 0xFFFFFFFF, 8820 bytes present", claimed=0xFFFFFFFF)
    wav_file("DATA_SIZE_80000000.WAV", "upto",
             "data length 0x80000000 (negative as int32), 8820 bytes present",
             claimed=0x80000000)
    wav_file("DATA_SIZE_DOUBLE.WAV", "upto",
             "data length twice the bytes present", claimed=2 * n)
    image = riff([b"fmt " + le32(0) + standard + chunk(b"data", mono)])
    corpus.file("FMT_SIZE_0.WAV", image, "none",
                "fmt length field 0, a 16-byte body behind it")
    image = riff([b"fmt " + le32(0xFFFFFFFF) + standard + chunk(b"data", mono)])
    corpus.file("FMT_SIZE_FFFFFFFF.WAV", image, "none",
                "fmt length field 0xFFFFFFFF: data lies inside it")
    image = riff([b"JUNK" + le32(0xFFFFFFF0) + chunk(b"fmt ", standard) +
                  chunk(b"data", mono)])
    corpus.file("JUNK_SIZE_WRAP.WAV", image, "none",
                "JUNK length 0xFFFFFFF0 before fmt: offsets wrap in 32 bits")

    # Short or impossible formats.
    for size in (14, 4):
        image = riff([chunk(b"fmt ", standard[:size]), chunk(b"data", mono)])
        corpus.file(f"FMT_SHORT_{size}.WAV", image, "none",
                    f"fmt chunk of {size} bytes")
    wav_file("CHANNELS_0.WAV", "none", "0 channels",
             fmt=fmt_body(channels=0, block_align=2, byte_rate=88200))
    wav_file("CHANNELS_65535.WAV", "none", "65535 channels",
             fmt=fmt_body(channels=65535, block_align=2, byte_rate=88200))
    wav_file("RATE_0.WAV", "none", "0 Hz", fmt=fmt_body(rate=0))
    wav_file("BITS_0.WAV", "none", "0 bits per sample",
             fmt=fmt_body(bits=0, block_align=2, byte_rate=88200))
    wav_file("BITS_7.WAV", "none", "7 bits per sample",
             fmt=fmt_body(bits=7, block_align=1, byte_rate=44100))
    wav_file("BLOCK_ALIGN_0.WAV", "none", "block align 0",
             fmt=fmt_body(block_align=0, byte_rate=88200))
    wav_file("BLOCK_ALIGN_MISMATCH.WAV", "upto",
             "16-bit mono with block align 4",
             fmt=fmt_body(block_align=4, byte_rate=88200))
    wav_file("FORMAT_ADPCM.WAV", "none", "format tag 2 (MS ADPCM)",
             fmt=fmt_body(tag=2))
    extensible = (fmt_body(tag=0xFFFE) + le16(22) + le16(16) + le32(4) +
                  le32(PCM) + b"\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71")
    wav_file("EXTENSIBLE_PCM.WAV", "upto",
             "WAVE_FORMAT_EXTENSIBLE with the PCM subformat", fmt=extensible)

    # Chunk order and odd lengths.
    image = riff([chunk(b"data", mono), chunk(b"fmt ", standard)])
    corpus.file("DATA_BEFORE_FMT.WAV", image, "none",
                "data chunk before the fmt chunk, none after it")
    odd = mono + b"\x11"
    wav_file("ODD_DATA_16BIT.WAV", "upto",
             "16-bit mono, data length 8821: half a frame at the end",
             data=odd, after=[chunk(b"JUNK", b"\0" * 4)])
    wav_file("FORM_TYPE_AVI.WAV", "upto",
             "RIFF with form type 'AVI ', fmt and data chunks", form=b"AVI ")

    # Truncations.
    whole, offset = wav(standard, mono)
    for cut, where in ((0, "EMPTY"), (10, "RIFF_HEADER"), (30, "FMT"),
                       (40, "DATA_HEADER")):
        name = "EMPTY.WAV" if cut == 0 else f"TRUNCATED_IN_{where}.WAV"
        corpus.file(name, whole[:cut], "none",
                    "0-byte file" if cut == 0 else f"cut after {cut} bytes")
    corpus.file("TRUNCATED_IN_DATA.WAV", whole[:offset + 4001], "upto",
                "header claims 8820 sample bytes, 4001 present",
                (offset, n))

    # Other containers.
    ds64 = chunk(b"ds64", struct.pack("<QQQI", 0, n, 4410, 0))
    image = (b"RF64" + le32(0xFFFFFFFF) + b"WAVE" + ds64 +
             chunk(b"fmt ", standard) + chunk(b"data", mono, 0xFFFFFFFF))
    corpus.file("RF64.WAV", image, "none", "RF64 with ds64 chunk")
    be_fmt = struct.pack(">HHIIHH", PCM, 1, 44100, 88200, 2, 16)
    be_data = b"".join(mono[i + 1:i + 2] + mono[i:i + 1]
                       for i in range(0, n, 2))
    image = (b"RIFX" + struct.pack(">I", 4 + 24 + 8 + n) + b"WAVE" +
             b"fmt " + struct.pack(">I", 16) + be_fmt +
             b"data" + struct.pack(">I", n) + be_data)
    corpus.file("RIFX.WAV", image, "none", "big-endian RIFX")
    corpus.file("TEXT.WAV", b"this is not a sound\n" * 10, "none",
                "plain text")

    # Entries that are not regular files.
    os.mkdir(corpus.path("DIRECTORY.WAV"))
    corpus.add("DIRECTORY.WAV", "none", 0, None, "a directory")
    os.mkfifo(corpus.path("FIFO.WAV"))
    corpus.add("FIFO.WAV", "none", 0, None,
               "a FIFO with no writer: opening it blocks")
    os.symlink("/dev/zero", corpus.path("ZERO.WAV"))
    corpus.add("ZERO.WAV", "none", 0, None,
               "symbolic link to /dev/zero: endless zeros")
    os.symlink("NO_SUCH_FILE.WAV", corpus.path("DANGLING.WAV"))
    corpus.add("DANGLING.WAV", "none", 0, None,
               "symbolic link to a missing file")


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__.split("\n\n")[1] + "\n")
        return 2
    os.makedirs(argv[1], exist_ok=True)
    corpus = Corpus(argv[1])
    build(corpus)
    corpus.write_manifest()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
