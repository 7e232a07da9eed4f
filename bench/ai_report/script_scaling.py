#!/usr/bin/env python3
"""What the two isolation-forest scripts cost as the dataset grows: one tag of 1 M, 10 M and
25.92 M rows (ten values a second; 25.92 M rows are 30 days) and 100 tags x 259,200 rows (30
days at one value per 10 s), each written as the report's dataset export writes it. Per dataset
and script: CPU seconds, wall seconds and peak memory, beside the floor, the time to merely read
the file once; and the anomalies the analysis found (each tag carries a spike and a step of 180
readings, so 181 per tag is what is there to find). The report runner gives each script 300 s:
--busy N runs N busy loops while the scripts run, as a loaded machine would (started after the
dataset is written; run the bench under `taskset -c 6,7` to confine the loops and the scripts to
two cores); --threads N gives the analysis that many threads, --readers N both scripts that many
processes reading a long tag's rows (their defaults otherwise).

Usage: /usr/bin/python3 bench/ai_report/script_scaling.py [--sizes 1M,10M,25.92M,100x259200] [--busy N]
                                                           [--threads N] [--readers N] [--folder DIR]
                                                           [--keep DIR]
Each dataset is deleted after its run (25.92 M rows take 3.9 GB), unless --keep names a folder
where the datasets stay and are used again by later runs. Prints figures; asserts nothing.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "..", "scripts", "ai_report")
START_MS = 1772323200000  # 2026-03-01T00:00:00.000Z
BLOCK = 1 << 16  # rows formatted at a time (their text stays below the size that malloc maps afresh)
ROW_HEAD = b",\n                {\n                    \"timestampUtc\": \""
ROW_MIDDLE = b"\",\n                    \"value\": "
ROW_TAIL = b"\n                }"


def tag_values(rng, first, count, interval_ms, total):
    """Readings first..first+count of a tag of total rows: a level with a daily swing and noise
    (0.1), a spike of 3.0 at a third of the tag and a step of 1.5 over 180 readings at half."""
    rows = numpy.arange(first, first + count)
    day_seconds = (rows * interval_ms / 1000.0) % 86400
    values = 20.0 + numpy.sin(2 * numpy.pi * day_seconds / 86400) + rng.normal(0.0, 0.1, count)
    values[rows == total // 3] += 3.0
    values[(rows >= total // 2) & (rows < total // 2 + 180)] += 1.5
    return values


def number_texts(values):
    """The readings as the export writes them: whole values without a fraction, others shortest."""
    texts = repr(values.tolist())[1:-1].encode().split(b", ")  # the shortest form, formatted in C
    for row in numpy.flatnonzero(values == numpy.trunc(values)).tolist():
        texts[row] = str(int(values[row])).encode()
    return texts


def timestamp_texts(milliseconds):
    """ISO 8601 texts with milliseconds and Z of times in milliseconds since the epoch."""
    days, rest = numpy.divmod(milliseconds, 86400000)
    dates = {day: numpy.datetime_as_string(numpy.datetime64(int(day), "D")).encode() for day in numpy.unique(days)}
    chars = numpy.empty((len(milliseconds), 24), dtype=numpy.uint8)
    for day, text in dates.items():
        chars[days == day, :10] = numpy.frombuffer(text, dtype=numpy.uint8)
    chars[:, 10], chars[:, 13], chars[:, 16], chars[:, 19], chars[:, 23] = b"T"[0], b":"[0], b":"[0], b"."[0], b"Z"[0]
    for column, divisor, digits in ((11, 3600000, 2), (14, 60000, 2), (17, 1000, 2), (20, 1, 3)):
        field = (rest // divisor) % (24 if divisor == 3600000 else 60 if divisor > 1 else 1000)
        for place in range(digits):
            chars[:, column + digits - 1 - place] = 48 + (field // 10 ** place) % 10
    return chars.view("S24").ravel().tolist()


def write_dataset(path, tags, rows, interval_ms, seed=1):
    """The dataset file of tags x rows in the export's layout."""
    rng = numpy.random.default_rng(seed)
    with open(path, "wb") as out:
        out.write(b"{\n    \"frequency\": \"Daily\",\n    \"generatedAtUtc\": \"2026-03-31T00:00:00.000Z\",\n"
                  b"    \"pastDataDays\": 30,\n    \"protocol\": \"bench\",\n    \"tags\": [")
        for tag in range(tags):
            out.write((b"\n" if tag == 0 else b",\n") + b"        {\n            \"rows\": [")
            for first in range(0, rows, BLOCK):
                count = min(BLOCK, rows - first)
                parts = [ROW_HEAD, None, ROW_MIDDLE, None, ROW_TAIL] * count
                parts[1::5] = timestamp_texts(START_MS + numpy.arange(first, first + count, dtype=numpy.int64)
                                              * interval_ms)
                parts[3::5] = number_texts(tag_values(rng, first, count, interval_ms, rows))
                text = b"".join(parts)
                out.write(text[1:] if first == 0 else text)  # the first row has no comma before it
            out.write(f"\n            ],\n            \"table\": \"bench_{tag:03d}\",\n"
                      f"            \"tag\": \"bench_{tag:03d}\"\n        }}".encode())
        out.write(f"\n    ],\n    \"sampleCount\": {tags * rows}\n}}\n".encode())


def read_floor(path):
    """CPU and wall seconds to read the file once into a buffer, and nothing else."""
    buffer = bytearray(1 << 23)
    cpu, wall = time.process_time(), time.monotonic()
    with open(path, "rb", buffering=0) as handle:
        while handle.readinto(buffer):
            pass
    return time.process_time() - cpu, time.monotonic() - wall


def run_script(arguments):
    """CPU seconds, wall seconds and peak resident megabytes of one script run as a child."""
    wall = time.monotonic()
    process = subprocess.Popen([sys.executable] + arguments, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - wall
    error = process.stderr.read().decode()
    process.stderr.close()
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise RuntimeError(f"{os.path.basename(arguments[0])} failed: {error}")
    return usage.ru_utime + usage.ru_stime, wall, usage.ru_maxrss / 1024.0


def size_of(text):
    """(tags, rows per tag, interval in ms) of a size: "26M" one tag at 10 Hz, "100x259200"."""
    if "x" in text:
        tags, rows = text.split("x")
        return int(tags), int(rows), 10000
    scale = {"M": 1000000, "K": 1000}.get(text[-1].upper(), 1)
    return 1, int(float(text.rstrip("MmKk")) * scale), 100


def busy_loops(count):
    """count processes that spin until killed (a loaded machine's share of the cores)."""
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]


def stop(loops):
    for loop in loops:
        loop.kill()
        loop.wait()


def main():
    if sys.argv[1:2] == ["--write"]:
        path, tags, rows, interval = sys.argv[2], *map(int, sys.argv[3:6])
        write_dataset(path, tags, rows, interval)
        return 0
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="1M,10M,25.92M,100x259200")
    parser.add_argument("--busy", type=int, default=0, help="busy loops running while the scripts run")
    parser.add_argument("--threads", type=int, default=None,
                        help="the analysis's threads (its default otherwise)")
    parser.add_argument("--readers", type=int, default=None,
                        help="the scripts' processes reading a long tag (their default otherwise)")
    parser.add_argument("--folder", default=None, help="where the datasets go (default: the temporary folder)")
    parser.add_argument("--keep", default=None, help="a folder where the datasets are kept and used again")
    args = parser.parse_args()

    print(f"{len(os.sched_getaffinity(0))} of {os.cpu_count()} cores, {args.busy} busy loops, analysis threads: "
          f"{args.threads or 'default'}, readers: {args.readers or 'default'}; load average at start: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    print(f"\n{'dataset':>12} {'file GB':>7} {'write s':>7} | {'read floor CPU s':>16} {'wall s':>6} | "
          f"{'train CPU s':>11} {'wall s':>6} {'peak MB':>7} | {'analysis CPU s':>14} {'wall s':>6} "
          f"{'peak MB':>7} | {'found':>6} {'load':>5}", flush=True)
    with tempfile.TemporaryDirectory(dir=args.folder) as folder:
        model, output = (os.path.join(folder, name) for name in ("model.joblib", "analysis.json"))
        for size in args.sizes.split(","):
            tags, rows, interval = size_of(size)
            data = os.path.join(args.keep or folder, f"dataset-{tags}x{rows}.json")
            written = time.monotonic()
            if not os.path.exists(data):
                # Written by a child, so that this process stays small: a child started from it
                # would count its size in the scripts' peak memory.
                subprocess.run([sys.executable, __file__, "--write", data + ".part", str(tags), str(rows),
                                str(interval)], check=True)
                os.replace(data + ".part", data)
            written = time.monotonic() - written
            floor_cpu, floor_wall = read_floor(data)
            readers = [] if args.readers is None else ["--readers", str(args.readers)]
            loops = busy_loops(args.busy)
            try:
                train = run_script([os.path.join(SCRIPTS, "isolation_forest_train.py"), "--input", data, "--model",
                                    model] + readers)
                analysis = run_script([os.path.join(SCRIPTS, "isolation_forest_analyze.py"), "--input", data,
                                       "--model", model, "--output", output] + readers
                                      + ([] if args.threads is None else ["--threads", str(args.threads)]))
                load = os.getloadavg()[0]
            finally:
                stop(loops)
            with open(output, encoding="utf-8") as handle:
                found = json.load(handle)["anomaliesDetected"]
            print(f"{size:>12} {os.path.getsize(data) / 1e9:7.2f} {written:7.0f} | {floor_cpu:16.2f} "
                  f"{floor_wall:6.2f} | {train[0]:11.2f} {train[1]:6.1f} {train[2]:7.0f} | {analysis[0]:14.2f} "
                  f"{analysis[1]:6.1f} {analysis[2]:7.0f} | {found:6d} {load:5.1f}", flush=True)
            if not args.keep:
                os.unlink(data)
    print(f"\nload average at end: {' '.join(f'{v:.2f}' for v in os.getloadavg())}; each script may take 300 s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
