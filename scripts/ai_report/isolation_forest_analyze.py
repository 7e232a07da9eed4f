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
"tagSummaries" (samples, anomalies, value range and normal band per scored tag) and
"unscoredTags" (tags without a model). The output file is replaced only once it is completely
written.

A model of the previous format (a forest per tag with a fixed share of anomalies) is refitted
on the dataset in memory, so the first report after an update does not fail.

Usage: isolation_forest_analyze.py --input DATASET.json --model MODEL.joblib --output ANALYSIS.json
Exit code 0 on success; otherwise a message on standard error and a non-zero code.
"""
import argparse
import json
import math
import sys

sys.dont_write_bytecode = True  # the scripts' folder may be read-only or a source tree
from isolation_forest_common import (MODEL_FORMAT, anomaly_score, expected_levels, find_anomalies, fit_models,
                                     read_dataset, replace_file, report_missing_module, tag_arrays, utc_now_text)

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


def score_tag(tag, tag_rows, model):
    """The tag's anomalies, strongest first, and its summary."""
    import numpy

    values, seconds = tag_arrays(tag_rows)
    found, strengths = find_anomalies(model, values, seconds)
    level = model["views"]["level"]
    normal_levels = expected_levels(model, values, seconds) + level["centre"]
    anomalies = []
    for index, strength, normal in zip(found, strengths, normal_levels[found]):
        score = round(anomaly_score(min(strength, 1e12)), 6)
        anomalies.append({"tag": tag, "timestamp": tag_rows.timestamps[index], "value": float(values[index]),
                          "score": score, "severity": severity(score), "timesLimit": round(min(strength, 1e12), 2),
                          "expected": number(normal)})
    summary = {
        "tag": tag,
        "samples": len(tag_rows),
        "anomalies": len(anomalies),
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
    return anomalies, summary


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


def analyse(rows, models):
    """Every anomaly by tag (strongest first), the tag summaries, and the number of values
    analysed."""
    scored = [tag for tag in sorted(rows) if tag in models and rows[tag]]
    results = [score_tag(tag, rows[tag], models[tag]) for tag in scored]
    by_tag = {}
    summaries = [{"tag": tag, "samples": 0, "anomalies": 0} for tag in sorted(rows) if tag in models and not rows[tag]]
    for tag, (tag_anomalies, summary) in zip(scored, results):
        by_tag[tag] = tag_anomalies
        summaries.append(summary)
    return by_tag, summaries, sum(len(rows[tag]) for tag in scored)


def load_models(path, rows):
    """The models of the file, refitted on the dataset when the file has the previous format;
    None once the reason is on stderr."""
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
        return fit_models(rows)[0], bundle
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

    rows = read_dataset(args.input)
    if rows is None:
        return 1
    models, bundle = load_models(args.model, rows)
    if models is None:
        return 1

    by_tag, summaries, analysed = analyse(rows, models)
    total = sum(len(found) for found in by_tag.values())
    result = {
        "method": "Isolation Forest",
        "generatedAtUtc": utc_now_text(),
        "modelTrainedAtUtc": bundle.get("trainedAtUtc", ""),
        "samplesAnalyzed": analysed,
        "sampleCount": analysed,
        "anomaliesDetected": total,
        "anomalyCount": total,
        "anomalies": listed(by_tag),
        "anomaliesByTag": {tag: len(found) for tag, found in by_tag.items() if found},
        "tagSummaries": summaries,
        "unscoredTags": [tag for tag in sorted(rows) if tag not in models],
    }
    text = json.dumps(result, indent=2, allow_nan=False) + "\n"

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
