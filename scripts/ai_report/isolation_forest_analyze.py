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
"tagSummaries" (samples, anomalies, value range and normal band per scored tag),
"unscoredTags" (tags without a model) and "unscoredReasons" (why, for the tags the training
left out). "anomaliesDetected" and "anomaliesByTag" count every anomaly found, also where the
list is cut. The dataset is read tag by tag, and of each tag only its MAX_LISTED strongest
anomalies are kept, so memory follows the largest tag. The output file is replaced only once
it is completely written.

A model of the previous format (a forest per tag with a fixed share of anomalies) is replaced
by models fitted on each tag's rows as they are read, so the first report after an update does
not fail.

Usage: isolation_forest_analyze.py --input DATASET.json --model MODEL.joblib --output ANALYSIS.json
Exit code 0 on success; otherwise a message on standard error and a non-zero code.
"""
import argparse
import json
import math
import sys

sys.dont_write_bytecode = True  # the scripts' folder may be read-only or a source tree
from isolation_forest_common import (MODEL_FORMAT, anomaly_score, expected_levels, find_anomalies, model_or_reason,
                                     replace_file, report_missing_module, tag_arrays, utc_now_text)
from isolation_forest_dataset import dataset_error, dataset_tags

MAX_LISTED = 200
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


def score_tag(tag, tag_rows, model, limit=MAX_LISTED):
    """The tag's strongest anomalies (at most limit; all with None), strongest first, the
    number it has in all, and its summary."""
    import numpy

    values, seconds = tag_arrays(tag_rows)
    found, strengths = find_anomalies(model, values, seconds)
    kept = found[:limit]
    level = model["views"]["level"]
    normal_levels = expected_levels(model, values, seconds) + level["centre"]
    anomalies = []
    for index, strength, normal in zip(kept.tolist(), strengths[:limit].tolist(), normal_levels[kept].tolist()):
        score = round(anomaly_score(min(strength, 1e12)), 6)
        anomalies.append({"tag": tag, "timestamp": tag_rows.timestamp(index), "value": float(values[index]),
                          "score": score, "severity": severity(score), "timesLimit": round(min(strength, 1e12), 2),
                          "expected": number(normal)})
    summary = {
        "tag": tag,
        "samples": len(values),
        "anomalies": len(found),
        "min": float(values.min()),
        "max": float(values.max()),
        "mean": number(values.mean()),
        "normalCentre": number(numpy.median(normal_levels)),
        "normalSpread": number(level["spread"]),
        "distanceLimit": number(level["limit"]),
        "normalBandHalfWidth": number(level["limit"] * level["spread"]),
        "dailySwing": model["profile"] is not None,
        "trainedMean": number(model["mean"]),
        "trainedStd": number(model["std"]),
    }
    return anomalies, len(found), summary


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

    def __init__(self, models, skipped, limit=MAX_LISTED):
        self.models = models
        self.skipped = skipped
        self.limit = limit
        self.anomalies = {}  # tag to its strongest anomalies, for tags with any
        self.counts = {}  # tag to its number of anomalies, for tags with any
        self.summaries = {}
        self.samples = {}
        self.unscored = {}  # tag to the reason it has no model, or None

    def add(self, tag, tag_rows):
        """Scores one tag; a later call for the same tag replaces the earlier one."""
        for table in (self.anomalies, self.counts, self.summaries, self.samples, self.unscored):
            table.pop(tag, None)
        model = self.models.get(tag) if self.models is not None else model_or_reason(tag_rows)
        if model is None or isinstance(model, str):
            self.unscored[tag] = model if isinstance(model, str) else self.skipped.get(tag)
            return
        if not len(tag_rows):
            self.summaries[tag] = {"tag": tag, "samples": 0, "anomalies": 0}
            return
        found, count, self.summaries[tag] = score_tag(tag, tag_rows, model, self.limit)
        self.samples[tag] = len(tag_rows)
        if count:
            self.anomalies[tag] = found
            self.counts[tag] = count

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
    args = parser.parse_args()

    try:
        import joblib  # noqa: F401 (checked here, used by load_models)
        import numpy
    except ImportError as error:
        return report_missing_module(error)
    numpy.seterr(all="ignore")  # values near the limits of a double: results become inf or null, not noise

    models, bundle = load_models(args.model)
    if bundle is None:
        return 1
    skipped = bundle.get("skippedTags")
    analysis = Analysis(models, skipped if isinstance(skipped, dict) else {})
    try:
        for tag, tag_rows in dataset_tags(args.input):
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
