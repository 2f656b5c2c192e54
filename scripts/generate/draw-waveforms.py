#!/usr/bin/python3
"""Draws docs/waveforms.png from the samples the synthesizer really writes.

Usage: scripts/generate/draw-waveforms.py [DUMP_TOOL] [--output PNG]

DUMP_TOOL is the dump_waveforms program of the bench build
(cmake --preset bench && cmake --build --preset bench); it defaults to
build/bench/bench/dump_waveforms in the repository. Needs python3-matplotlib.
The noise panels differ from run to run: the random source seeds itself.
"""

import argparse
import csv
import io
import pathlib
import subprocess
import sys
import tempfile

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (after the backend is chosen)
from PIL import Image  # noqa: E402

REPO = pathlib.Path(__file__).resolve().parents[2]

# Enough of a 440 Hz tone to show two cycles and the start of a third.
WAVEFORM_WINDOW_MS = 5.0
FULL_SCALE = 32768
LINE_COLOR = "#1f5fa8"
# A few blue and grey shades are all the picture holds; a palette of this
# many keeps the file small without visible banding.
PALETTE_COLORS = 48


def read_cases(directory):
    """The dumped cases in drawing order, each with its samples."""
    cases = []
    with open(directory / "index.tsv", newline="") as index:
        for name, group, title, rate, frames in csv.reader(index,
                                                           delimiter="\t"):
            samples = [int(line) for line in
                       (directory / f"{name}.txt").read_text().split()]
            if len(samples) != int(frames):
                sys.exit(f"{name}: {len(samples)} samples, "
                         f"the index says {frames}")
            cases.append({"group": group, "title": title,
                          "rate": int(rate), "samples": samples})
    return cases


def draw_panel(axes, case, window_ms=None):
    rate = case["rate"]
    samples = case["samples"]
    if window_ms is not None:
        samples = samples[:round(window_ms * rate / 1000) + 1]
    times = [1000 * i / rate for i in range(len(samples))]
    span_ms = (window_ms if window_ms is not None
               else 1000 * len(samples) / rate)
    axes.plot(times, samples, color=LINE_COLOR, linewidth=0.9)
    axes.axhline(0, color="#888888", linewidth=0.6)
    title = case["title"]
    if window_ms is not None:
        title += f" (first {window_ms:g} ms)"
    axes.set_title(title, fontsize=11)
    axes.set_xlim(0, span_ms)
    axes.set_ylim(-FULL_SCALE / 2 * 1.15, FULL_SCALE / 2 * 1.15)
    axes.set_yticks([-16384, -8192, 0, 8192, 16384])
    axes.tick_params(labelsize=8)
    axes.grid(True, color="#dddddd", linewidth=0.5)
    axes.set_xlabel("time (ms)", fontsize=9)
    axes.set_ylabel("sample value", fontsize=9)


def draw(cases, output):
    waveforms = [c for c in cases if c["group"] == "waveform"]
    sweeps = [c for c in cases if c["group"] == "sweep"]
    fades = [c for c in cases if c["group"] == "fade"]
    columns = 3
    waveform_rows = -(-len(waveforms) // columns)
    fade_rows = -(-len(fades) // columns)
    rows = waveform_rows + len(sweeps) + fade_rows

    figure = plt.figure(figsize=(14, 16), dpi=100)
    grid = figure.add_gridspec(rows, columns, hspace=0.55, wspace=0.28,
                               left=0.06, right=0.985, top=0.94, bottom=0.04)
    for i, case in enumerate(waveforms):
        draw_panel(figure.add_subplot(grid[i // columns, i % columns]), case,
                   WAVEFORM_WINDOW_MS)
    for i, case in enumerate(sweeps):
        draw_panel(figure.add_subplot(grid[waveform_rows + i, :]), case)
    first_fade_row = waveform_rows + len(sweeps)
    for i, case in enumerate(fades):
        draw_panel(figure.add_subplot(
            grid[first_fade_row + i // columns, i % columns]), case)

    rate = cases[0]["rate"]
    figure.suptitle("Samples written by SynthesizeTone at volume 50 "
                    f"({rate} Hz, 16-bit, mono; tones of 0.1 s)",
                    fontsize=15)
    output.parent.mkdir(parents=True, exist_ok=True)
    rendered = io.BytesIO()
    figure.savefig(rendered, format="png", dpi=100)
    plt.close(figure)
    picture = Image.open(rendered).convert("RGB")
    picture.quantize(colors=PALETTE_COLORS, dither=Image.Dither.NONE).save(
        output, optimize=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dump_tool", nargs="?", type=pathlib.Path,
                        default=REPO / "build/bench/bench/dump_waveforms",
                        help="the dump_waveforms program "
                             "(default: %(default)s)")
    parser.add_argument("--output", type=pathlib.Path,
                        default=REPO / "docs/waveforms.png",
                        help="the picture to write (default: %(default)s)")
    arguments = parser.parse_args()

    with tempfile.TemporaryDirectory() as directory:
        try:
            subprocess.run([str(arguments.dump_tool), directory], check=True)
        except (OSError, subprocess.CalledProcessError) as error:
            sys.exit(f"cannot run {arguments.dump_tool}: {error}")
        cases = read_cases(pathlib.Path(directory))
    draw(cases, arguments.output)
    print(f"wrote {arguments.output} "
          f"({arguments.output.stat().st_size // 1024} KB)")


if __name__ == "__main__":
    main()
