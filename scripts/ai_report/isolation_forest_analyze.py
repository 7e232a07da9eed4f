#!/usr/bin/env python3
"""Scores a report dataset with the isolation-forest models of isolation_forest_train.py.

Every numeric value of a tag that has a model gets the model's decision score (lower is more
anomalous; below 0 counts as an anomaly). Writes one JSON object to the output file:
"method", "samplesAnalyzed" (and "sampleCount"), "anomaliesDetected" (and "anomalyCount"),
"anomalies" (the MAX_LISTED lowest scores, lowest first: "tag", "timestamp", "value",
"score", "severity"), "anomaliesByTag" (count per tag with anomalies), "tagSummaries"
(samples, anomalies and value range per scored tag) and "unscoredTags" (tags without a
model). The output file is replaced only once it is completely written.

Usage: isolation_forest_analyze.py --input DATASET.json --model MODEL.joblib --output ANALYSIS.json
Exit code 0 on success; otherwise a message on standard error and a non-zero code.
"""
import argparse
import json
import sys

sys.dont_write_bytecode = True  # the scripts' folder may be read-only or a source tree
from isolation_forest_common import (MODEL_FORMAT, read_dataset, replace_file, report_missing_module,
                                     utc_now_text, worker_count)

MAX_LISTED = 200


def severity(score):
    if score <= -0.05:
        return "Critical"
    if score <= -0.02:
        return "Moderate"
    return "Low"


def score(tag, tag_rows, model):
    """The tag's anomalies and its summary."""
    import numpy

    values = numpy.asarray([value for _, value in tag_rows], dtype=float).reshape(-1, 1)
    scores = model["forest"].decision_function(values)
    anomalies = []
    for (timestamp, value), raw in zip(tag_rows, scores):
        if raw < 0:
            rounded = round(float(raw), 6)
            anomalies.append({"tag": tag, "timestamp": timestamp, "value": value, "score": rounded,
                              "severity": severity(rounded)})
    summary = {
        "tag": tag,
        "samples": len(tag_rows),
        "anomalies": len(anomalies),
        "min": float(values.min()),
        "max": float(values.max()),
        "mean": float(values.mean()),
        "trainedMean": model.get("mean"),
        "trainedStd": model.get("std"),
    }
    return anomalies, summary


def main():
    parser = argparse.ArgumentParser(description="Score a report dataset with isolation-forest models.")
    parser.add_argument("--input", required=True, help="dataset JSON file")
    parser.add_argument("--model", required=True, help="model file written by the training script")
    parser.add_argument("--output", required=True, help="analysis JSON file to write")
    args = parser.parse_args()

    try:
        import joblib
        import numpy  # noqa: F401 (checked here, used by score)
    except ImportError as error:
        return report_missing_module(error)

    rows = read_dataset(args.input)
    if rows is None:
        return 1
    try:
        bundle = joblib.load(args.model)
    except Exception as error:  # a missing, truncated or foreign file
        print(f"Could not load the model '{args.model}': {error}", file=sys.stderr)
        return 1
    if not isinstance(bundle, dict) or bundle.get("format") != MODEL_FORMAT or not isinstance(bundle.get("models"), dict):
        print(f"The model '{args.model}' was not written by isolation_forest_train.py.", file=sys.stderr)
        return 1
    models = bundle["models"]

    unscored = [tag for tag in sorted(rows) if tag not in models]
    scored = [tag for tag in sorted(rows) if tag in models and rows[tag]]
    results = joblib.Parallel(n_jobs=worker_count(len(scored)), prefer="threads")(
        joblib.delayed(score)(tag, rows[tag], models[tag]) for tag in scored)
    anomalies = []
    by_tag = {}
    summaries = [{"tag": tag, "samples": 0, "anomalies": 0} for tag in sorted(rows) if tag in models and not rows[tag]]
    for tag, (tag_anomalies, summary) in zip(scored, results):
        anomalies.extend(tag_anomalies)
        summaries.append(summary)
        if tag_anomalies:
            by_tag[tag] = len(tag_anomalies)
    analysed = sum(len(rows[tag]) for tag in scored)
    anomalies.sort(key=lambda anomaly: anomaly["score"])
    total = len(anomalies)

    result = {
        "method": "Isolation Forest",
        "generatedAtUtc": utc_now_text(),
        "modelTrainedAtUtc": bundle.get("trainedAtUtc", ""),
        "samplesAnalyzed": analysed,
        "sampleCount": analysed,
        "anomaliesDetected": total,
        "anomalyCount": total,
        "anomalies": anomalies[:MAX_LISTED],
        "anomaliesByTag": by_tag,
        "tagSummaries": summaries,
        "unscoredTags": unscored,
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
