"""Labelled plant data for the anomaly benchmark, as the report's dataset export writes it.

Every tag has a level, Gaussian noise and, for most, a daily swing and a slow wander over the
days; some are quantised to a resolution, a few are discrete states. Rows are one minute
apart, with a few gaps (rows missing, as when a source was offline). Faults are injected into
the analog tags, at most one kind per tag, and labelled per row:

  spike    one to three single readings far off (10 to 60 noise deviations)
  step     the level shifted by 10 to 40 deviations for 0.3% to 2.4% of the readings (30 to
           240 of 10,000: half an hour to four hours)
  drift    a ramp away from the level, up to 15 to 40 deviations over 2% to 6% of the
           readings, then back (a sensor drifting until recalibrated)
  stuck    the reading frozen at its last value for 0.6% to 3.6% of the readings
  dropout  the reading at 0 for 3 to 20 readings (signal lost)

The clean variant has the same tags, noise, swings and gaps, without faults. The same seed
always gives the same data.
"""
import math

import numpy

START_SECONDS = 1772323200  # 2026-03-01T00:00:00Z
INTERVAL_SECONDS = 60
KINDS = ("spike", "step", "drift", "stuck", "dropout")


def timestamp_texts(seconds):
    stamps = (numpy.asarray(seconds, dtype="int64") * 1000).astype("datetime64[ms]")
    return [text + "Z" for text in numpy.datetime_as_string(stamps, unit="ms").tolist()]


class Fault:
    def __init__(self, tag, kind, rows, deviations):
        self.tag = tag
        self.kind = kind
        self.rows = rows  # row indices of the tag that carry the fault
        self.deviations = deviations  # of each row from its normal reading, in noise deviations
        self.size = max(deviations)

    def __repr__(self):
        return f"{self.kind} on {self.tag} ({self.size:.0f} deviations, {len(self.rows)} rows)"


def analog_tag(rng, rows):
    """Normal readings of one analog tag and its noise deviation."""
    level = float(rng.choice([1.0, 5.0, 20.0, 80.0, 400.0]) * rng.uniform(0.5, 2.0))
    noise = level * rng.uniform(0.002, 0.02)
    seconds = START_SECONDS + INTERVAL_SECONDS * numpy.arange(rows)
    swing = noise * rng.choice([0.0, rng.uniform(2, 15)]) * numpy.sin(
        2 * math.pi * (seconds % 86400) / 86400 + rng.uniform(0, 2 * math.pi))
    wander = noise * rng.uniform(0, 3) * numpy.sin(2 * math.pi * seconds / (86400 * rng.uniform(2, 5))
                                                   + rng.uniform(0, 2 * math.pi))
    values = level + swing + wander + rng.normal(0, noise, rows)
    return values, noise


def inject(rng, tag, kind, values, noise):
    """Puts one fault of the kind into the values; its Fault records (one per event)."""
    rows = len(values)
    sign = rng.choice([-1.0, 1.0])
    if kind == "spike":
        faults = []
        for at in rng.choice(numpy.arange(rows // 20, rows - rows // 20), int(rng.integers(1, 4)), replace=False):
            size = rng.uniform(10, 60)
            values[at] += rng.choice([-1.0, 1.0]) * size * noise
            faults.append(Fault(tag, kind, [int(at)], [size]))
        return faults
    share = {"step": (0.003, 0.024), "drift": (0.02, 0.06), "stuck": (0.006, 0.036)}.get(kind)
    length = int(rng.integers(3, 21)) if share is None else max(3, int(rows * rng.uniform(*share)))
    start = int(rng.integers(rows // 10, rows - length - 1))
    span = numpy.arange(start, start + length)
    before = values[span].copy()
    if kind == "step":
        size = rng.uniform(10, 40)
        values[span] += sign * size * noise
    elif kind == "drift":
        size = rng.uniform(15, 40)
        values[span] += sign * size * noise * numpy.linspace(0, 1, length)
    elif kind == "stuck":
        values[span] = values[start - 1]
    else:
        values[span] = 0.0
    return [Fault(tag, kind, span.tolist(), (numpy.abs(values[span] - before) / noise).tolist())]


def generate(tags=100, rows=10000, seed=1, clean=False, states=5):
    """The dataset (as exported) and the faults. Tags "state_*" are discrete."""
    rng = numpy.random.default_rng(seed)
    seconds = START_SECONDS + INTERVAL_SECONDS * numpy.arange(rows)
    times = timestamp_texts(seconds)
    dataset_tags = []
    faults = []
    for i in range(tags):
        if i < states:
            tag = f"state_{i:03d}"
            levels = rng.choice([0.0, 1.0, 2.0, 3.0], int(rng.integers(2, 5)), replace=False)
            shares = rng.dirichlet(numpy.ones(len(levels)) * 3)
            values = rng.choice(levels, rows, p=shares)
        else:
            tag = f"tag_{i:03d}"
            values, noise = analog_tag(rng, rows)
            if rng.random() < 0.3:
                resolution = noise * rng.uniform(0.3, 1.0)
                values = numpy.round(values / resolution) * resolution
            faulty = rng.random() < 0.6  # drawn in the clean variant too, so both have the same tags
            if faulty and not clean:
                kind = KINDS[i % len(KINDS)]
                faults += inject(numpy.random.default_rng([seed, i]), tag, kind, values, noise)
        keep = numpy.ones(rows, dtype=bool)
        if rng.random() < 0.3:  # an outage: rows missing
            gap = int(rng.integers(rows // 10, rows - rows // 10))
            keep[gap:gap + int(rng.integers(10, 120))] = False
        kept = numpy.flatnonzero(keep)
        position = {row: n for n, row in enumerate(kept.tolist())}
        for fault in faults:
            if fault.tag == tag:
                kept_rows = [(position[row], size) for row, size in zip(fault.rows, fault.deviations) if row in position]
                fault.rows = [row for row, _ in kept_rows]
                fault.deviations = [size for _, size in kept_rows]
        dataset_tags.append({"tag": tag, "table": tag, "rows": [
            {"timestampUtc": times[row], "value": float(values[row])} for row in kept]})
    faults = [fault for fault in faults if fault.rows]
    dataset = {"frequency": "Weekly", "generatedAtUtc": times[-1], "pastDataDays": 7, "protocol": "plant",
               "sampleCount": sum(len(entry["rows"]) for entry in dataset_tags), "tags": dataset_tags}
    return dataset, faults
