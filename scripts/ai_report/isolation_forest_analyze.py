#!/usr/bin/env python3
"""Scores a report dataset with the models of isolation_forest_train.py.

A value is an anomaly when it lies beyond its tag's distance limit and the tag's isolation
forest isolates it (isolation_forest_common.py). Its score is -0.01 x distance / limit (lower
is more anomalous, "Moderate" from twice the limit, "Critical" from five times), so anomalies
of all tags rank on one scale.

Writes one JSON object to the output file: "method", "samplesAnalyzed" (and "sampleCount"),
"anomaliesDetected" (and "anomalyCount"), "anomalies" (lowest score first; at most MAX_LISTED,
the strongest of every affected tag among them; each with "tag", "timestamp", "value",
"score", "severity", "timesLimit", how many times its limit the value is away, and "expected",
the tag's normal level at that time), "anomaliesByTag" (count per tag with anomalies),
"anomalyRangesByTag" (per tag with anomalies the "lowest" and "highest" anomalous value),
"tagSummaries" (samples, anomalies, value range and normal band per scored tag),
"unscoredTags" (tags without a model) and "unscoredReasons" (why, for the tags the training
left out). "anomaliesDetected", "anomaliesByTag" and "anomalyRangesByTag" cover every anomaly found,
also where the list is cut. The dataset is read tag by tag (a long tag's rows on up to READERS
processes), and of each tag only its MAX_LISTED strongest anomalies are kept; a tag too large
to hold is scored piece by piece (score_large_tag), its pieces on up to THREADS threads, so
memory stays bounded whatever the size of a tag and a busy machine gives the reading and the
scoring more than one process's share. The output
file is replaced only once it is completely written.

A model of the previous format (a forest per tag with a fixed share of anomalies) is replaced
by models fitted on each tag's rows as they are read, so the first report after an update does
not fail.

Usage: isolation_forest_analyze.py --input DATASET.json --model MODEL.joblib --output ANALYSIS.json [--threads N]
       [--readers N]
Exit code 0 on success; otherwise a message on standard error and a non-zero code.
"""
import argparse
import json
import math
import os
import sys

sys.dont_write_bytecode = True  # the scripts' folder may be read-only or a source tree
from isolation_forest_common import (MODEL_FORMAT, NEIGHBOURS, anomaly_score, expected_levels, far_local_residuals,
                                     keep_freed_memory, model_or_reason, profile_at, replace_file,
                                     report_missing_module, slow_baseline, strongest, tag_arrays, utc_now_text)
from isolation_forest_dataset import dataset_error, dataset_tags
from isolation_forest_readers import READERS
from isolation_forest_times import texts_at

MAX_LISTED = 200
THREADS = 4  # at most, scoring a large tag's pieces: on a busy machine one thread gets a small share
PREVIOUS_MODEL_FORMAT = 1


def number(value):
    """The value as a JSON number; None (null) when it is not finite, as values near the
    limits of a double can make a spread or a mean overflow."""
    value = float(value)
    return value if math.isfinite(value) else None


def severity(score):
    if score <= -0.05:
        return "Critical"
    if score <= -0.02:
        return "Moderate"
    return "Low"


def anomaly_entry(tag, timestamp, value, strength, normal):
    score = round(anomaly_score(min(strength, 1e12)), 6)
    return {"tag": tag, "timestamp": timestamp, "value": float(value), "score": score, "severity": severity(score),
            "timesLimit": round(min(strength, 1e12), 2), "expected": number(normal)}


def tag_summary(tag, model, samples, found, lowest, highest, mean, normal_centre):
    level = model["views"]["level"]
    return {
        "tag": tag,
        "samples": samples,
        "anomalies": found,
        "min": float(lowest),
        "max": float(highest),
        "mean": number(mean),
        "normalCentre": number(normal_centre),
        "normalSpread": number(level["spread"]),
        "distanceLimit": number(level["limit"]),
        "normalBandHalfWidth": number(level["limit"] * level["spread"]),
        "dailySwing": model["profile"] is not None,
        "trainedMean": number(model["mean"]),
        "trainedStd": number(model["std"]),
    }


def score_tag(tag, tag_rows, model, limit=MAX_LISTED, threads=1):
    """The tag's strongest anomalies (at most limit; all with None), strongest first, the
    number it has in all, the lowest and highest anomalous value (None without anomalies) and
    its summary. A large tag's pieces are scored on up to threads threads."""
    import numpy

    if tag_rows.large:
        return score_large_tag(tag, tag_rows, model, limit, threads)
    values, seconds = tag_arrays(tag_rows)
    expected = expected_levels(model, values, seconds)
    found, strengths = strongest(model, {"level": values - expected,
                                         "local": far_local_residuals(model["views"]["local"], values)})
    kept = found[:limit]
    normal_levels = expected + model["views"]["level"]["centre"]
    anomalies = [anomaly_entry(tag, tag_rows.timestamp(index), values[index], strength, normal)
                 for index, strength, normal in zip(kept.tolist(), strengths[:limit].tolist(),
                                                    normal_levels[kept].tolist())]
    extremes = (float(values[found].min()), float(values[found].max())) if len(found) else None
    summary = tag_summary(tag, model, len(values), len(found), values.min(), values.max(), values.mean(),
                          numpy.median(normal_levels))
    return anomalies, len(found), extremes, summary


def overlapped(chunks, reach):
    """The chunks of a large tag (as TagRows.chunks gives them) with up to reach values of the
    neighbouring chunks on both sides: the chunk, the values with neighbours and the number of
    neighbours before."""
    import numpy

    before = numpy.zeros(0)
    previous = None
    for current in chunks:
        if previous is not None:
            values = previous[1]
            yield previous, numpy.concatenate((before, values, current[1][:reach])), len(before)
            before = numpy.concatenate((before, values))[-reach:]
        previous = current
    if previous is not None:
        yield previous, numpy.concatenate((before, previous[1])), len(before)


def score_large_tag(tag, tag_rows, model, limit, threads=1):
    """score_tag for a tag too large to hold (TagRows.large), piece by piece: the daily swing,
    the neighbour medians and the verdicts are those of each row; the slow movement of the
    level is learnt from the tag's sample and read at each row's place in the tag. The pieces
    are scored on up to threads threads (numpy lets go of the interpreter lock in its loops)
    and gathered in the tag's order, so the result is the same for any number of threads."""
    import numpy

    sample_values, sample_seconds = tag_arrays(tag_rows)
    sample_swing = profile_at(model["profile"], sample_seconds)
    sample_baseline = slow_baseline(sample_values - sample_swing)
    total = len(tag_rows)
    reach = min(NEIGHBOURS, (total - 1) // 2)
    scoring = PieceScoring(model, sample_baseline, tag_rows.stride, limit)
    candidates = []  # (-strength, row, timestamp text, value, normal level) of the strongest
    found = 0
    extremes = None
    lowest, highest, added = math.inf, -math.inf, 0.0
    for piece in in_order(scoring.score, overlapped(tag_rows.chunks(), reach), threads):
        found += piece.found
        if piece.extremes is not None:
            low, high = piece.extremes
            extremes = piece.extremes if extremes is None else (min(extremes[0], low), max(extremes[1], high))
        candidates += piece.candidates
        if len(candidates) > 4 * limit:
            candidates = sorted(candidates)[:limit]
        lowest, highest = min(lowest, piece.lowest), max(highest, piece.highest)
        added += piece.added
    anomalies = [anomaly_entry(tag, timestamp, value, -negative, normal)
                 for negative, _, timestamp, value, normal in sorted(candidates)[:limit]]
    summary = tag_summary(tag, model, total, found, lowest, highest, added / total,
                          numpy.median(sample_swing + sample_baseline) + model["views"]["level"]["centre"])
    summary["scoredInPieces"] = True
    return anomalies, found, extremes, summary


class ScoredPiece:
    """What one piece of a large tag gives: its number of anomalies, their lowest and highest
    value (None without any), its strongest (at most the limit) as (-strength, row, timestamp
    text, value, normal level), and its lowest and highest value and their sum."""

    def __init__(self, found, extremes, candidates, lowest, highest, added):
        self.found, self.extremes, self.candidates = found, extremes, candidates
        self.lowest, self.highest, self.added = lowest, highest, added


class PieceScoring:
    """Scores the pieces of one large tag (score_large_tag); score may run on several threads
    at once, as it changes nothing it shares."""

    def __init__(self, model, sample_baseline, stride, limit):
        self.model, self.sample_baseline, self.stride, self.limit = model, sample_baseline, stride, limit

    def score(self, overlapping):
        """The ScoredPiece of one chunk with its neighbours, as overlapped() gives it."""
        import numpy

        from isolation_forest_dataset import SAMPLE_BLOCK

        (first, values, seconds, texts), widened, lead = overlapping
        model = self.model
        rows = first + numpy.arange(len(values))
        # The sample holds every stride-th run of SAMPLE_BLOCK rows: a row is read at its own
        # place in its run when the run is in the sample, else at that place in the run before.
        runs = rows // SAMPLE_BLOCK
        place = numpy.minimum((runs // self.stride) * SAMPLE_BLOCK + rows % SAMPLE_BLOCK,
                              len(self.sample_baseline) - 1)
        expected = profile_at(model["profile"], seconds) + self.sample_baseline[place]
        local = far_local_residuals(model["views"]["local"], widened)[lead:lead + len(values)]
        indices, strengths = strongest(model, {"level": values - expected, "local": local})
        extremes = None
        if len(indices):
            chosen = values[indices]
            extremes = (float(chosen.min()), float(chosen.max()))
        centre = model["views"]["level"]["centre"]
        kept = indices[:self.limit]
        candidates = [(-strength, first + index, timestamp, float(values[index]), float(expected[index] + centre))
                      for index, strength, timestamp in zip(kept.tolist(), strengths[:self.limit].tolist(),
                                                            texts_at(seconds, texts, kept))]
        return ScoredPiece(len(indices), extremes, candidates, float(values.min()), float(values.max()),
                           float(values.sum()))


def in_order(work, items, threads):
    """work(item) of every item, in the items' order, computed on up to threads threads with at
    most twice as many items taken ahead (so memory stays bounded); on the calling thread when
    threads is 1."""
    if threads <= 1:
        for item in items:
            yield work(item)
        return
    import collections
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(max_workers=threads) as pool:
        pending = collections.deque()
        try:
            for item in items:
                pending.append(pool.submit(work, item))
                if len(pending) >= 2 * threads:
                    yield pending.popleft().result()
            while pending:
                yield pending.popleft().result()
        finally:
            for future in pending:
                future.cancel()


def listed(anomalies_by_tag):
    """At most MAX_LISTED anomalies, lowest score first, with the strongest of every tag."""
    strongest = [found[0] for found in anomalies_by_tag.values() if found]
    strongest.sort(key=lambda a: (a["score"], a["tag"], a["timestamp"]))
    chosen = strongest[:MAX_LISTED]
    rest = [a for found in anomalies_by_tag.values() for a in found[1:]]
    rest.sort(key=lambda a: (a["score"], a["tag"], a["timestamp"]))
    chosen += rest[:MAX_LISTED - len(chosen)]
    chosen.sort(key=lambda a: (a["score"], a["tag"], a["timestamp"]))
    return chosen


class Analysis:
    """What the scoring of a dataset gathers, tag by tag: the strongest anomalies and the count
    of every tag, the tag summaries, the values analysed and the tags without a model (with the
    reason when the model gives one). models is None for a model of the previous format: each
    tag is then fitted on its own rows as it comes."""

    def __init__(self, models, skipped, limit=MAX_LISTED, threads=1):
        self.models = models
        self.skipped = skipped
        self.limit = limit
        self.threads = threads
        self.anomalies = {}  # tag to its strongest anomalies, for tags with any
        self.counts = {}  # tag to its number of anomalies, for tags with any
        self.summaries = {}
        self.samples = {}
        self.unscored = {}  # tag to the reason it has no model, or None
        self.extremes = {}  # tag to its lowest and highest anomalous value, for tags with any

    def add(self, tag, tag_rows):
        """Scores one tag; a later call for the same tag replaces the earlier one."""
        for table in (self.anomalies, self.counts, self.summaries, self.samples, self.unscored, self.extremes):
            table.pop(tag, None)
        model = self.models.get(tag) if self.models is not None else model_or_reason(tag_rows)
        if model is None or isinstance(model, str):
            self.unscored[tag] = model if isinstance(model, str) else self.skipped.get(tag)
            return
        if not len(tag_rows):
            self.summaries[tag] = {"tag": tag, "samples": 0, "anomalies": 0}
            return
        found, count, extremes, self.summaries[tag] = score_tag(tag, tag_rows, model, self.limit, self.threads)
        self.samples[tag] = len(tag_rows)
        if count:
            self.anomalies[tag] = found
            self.counts[tag] = count
            self.extremes[tag] = extremes

    def output(self, bundle):
        total = sum(self.counts.values())
        analysed = sum(self.samples.values())
        reasons = {tag: reason for tag, reason in self.unscored.items() if isinstance(reason, str)}
        return {
            "method": "Isolation Forest",
            "generatedAtUtc": utc_now_text(),
            "modelTrainedAtUtc": bundle.get("trainedAtUtc", ""),
            "samplesAnalyzed": analysed,
            "sampleCount": analysed,
            "anomaliesDetected": total,
            "anomalyCount": total,
            "anomalies": listed(self.anomalies),
            "anomaliesByTag": {tag: self.counts[tag] for tag in sorted(self.counts)},
            "anomalyRangesByTag": {tag: {"lowest": number(self.extremes[tag][0]), "highest": number(self.extremes[tag][1])}
                                   for tag in sorted(self.extremes)},
            "tagSummaries": [self.summaries[tag] for tag in sorted(self.summaries)],
            "unscoredTags": sorted(self.unscored),
            "unscoredReasons": {tag: reasons[tag] for tag in sorted(reasons)},
        }


def load_models(path):
    """The models of the file (None for a model of the previous format, whose tags are fitted
    on the dataset as it is read) and the file's content; (None, None) once the reason is on
    stderr."""
    import joblib

    try:
        bundle = joblib.load(path)
    except Exception as error:  # a missing, truncated or foreign file
        print(f"Could not load the model '{path}': {error}", file=sys.stderr)
        return None, None
    if not isinstance(bundle, dict) or not isinstance(bundle.get("models"), dict) \
            or bundle.get("format") not in (MODEL_FORMAT, PREVIOUS_MODEL_FORMAT):
        print(f"The model '{path}' was not written by isolation_forest_train.py.", file=sys.stderr)
        return None, None
    if bundle["format"] == PREVIOUS_MODEL_FORMAT:
        print(f"The model '{path}' has the previous format; scoring with models fitted on this dataset.",
              file=sys.stderr)
        return None, bundle
    return bundle["models"], bundle


def main():
    parser = argparse.ArgumentParser(description="Score a report dataset with isolation-forest models.")
    parser.add_argument("--input", required=True, help="dataset JSON file")
    parser.add_argument("--model", required=True, help="model file written by the training script")
    parser.add_argument("--output", required=True, help="analysis JSON file to write")
    parser.add_argument("--threads", type=int, default=min(THREADS, os.cpu_count() or 1),
                        help="threads scoring the pieces of a large tag (the result is the same for any number)")
    parser.add_argument("--readers", type=int, default=min(READERS, os.cpu_count() or 1),
                        help="processes reading a long tag's rows (the result is the same for any number)")
    args = parser.parse_args()

    try:
        import joblib  # noqa: F401 (checked here, used by load_models)
        import numpy
    except ImportError as error:
        return report_missing_module(error)
    numpy.seterr(all="ignore")  # values near the limits of a double: results become inf or null, not noise
    keep_freed_memory()

    models, bundle = load_models(args.model)
    if bundle is None:
        return 1
    skipped = bundle.get("skippedTags")
    analysis = Analysis(models, skipped if isinstance(skipped, dict) else {}, threads=max(1, args.threads))
    try:
        for tag, tag_rows in dataset_tags(args.input, readers=max(1, args.readers)):
            analysis.add(tag, tag_rows)
    except (OSError, ValueError) as error:
        return dataset_error(args.input, error)
    except MemoryError:
        print(f"Not enough memory to analyse the dataset '{args.input}'.", file=sys.stderr)
        return 1
    text = json.dumps(analysis.output(bundle), indent=2, allow_nan=False) + "\n"

    def write(path):
        with open(path, "w", encoding="utf-8") as out:
            out.write(text)

    try:
        replace_file(args.output, write, ".analysis-")
    except OSError as error:
        print(f"Could not write the analysis '{args.output}': {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
