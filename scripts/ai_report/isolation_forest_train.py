#!/usr/bin/env python3
"""Trains the isolation-forest models of an AI report.

One model per tag, fitted on that tag's numeric values from the report dataset (the JSON
file the report runner exports: {"tags": [{"tag": ..., "rows": [{"timestampUtc": ...,
"value": ...}]}]}). Tags with fewer than MIN_SAMPLES values are left out and named in the
model. The model file is replaced only once it is completely written.

Usage: isolation_forest_train.py --input DATASET.json --model MODEL.joblib
Exit code 0 on success; otherwise a message on standard error and a non-zero code.
"""
import argparse
import json
import math
import os
import sys
import tempfile
from datetime import datetime, timezone

MIN_SAMPLES = 8
MODEL_FORMAT = 1
TREES = 100
SEED = 42
# Share of the training values that lie beyond a model's anomaly threshold. The library's
# "auto" threshold flags a large part of any one-dimensional series, so the threshold is
# fitted to the data instead; how far a value lies beyond it is its score.
CONTAMINATION = 0.01


def utc_now_text():
    return datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"


def finite_number(value):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    value = float(value)
    return value if math.isfinite(value) else None


def load_values(path):
    """Tag name to its list of finite numeric values, in dataset order."""
    with open(path, encoding="utf-8") as handle:
        dataset = json.load(handle)
    if not isinstance(dataset, dict):
        raise ValueError("the dataset is not a JSON object")
    values = {}
    for entry in dataset.get("tags") or []:
        if not isinstance(entry, dict):
            continue
        tag = str(entry.get("tag") or "").strip()
        if not tag:
            continue
        bucket = values.setdefault(tag, [])
        for row in entry.get("rows") or []:
            number = finite_number(row.get("value")) if isinstance(row, dict) else None
            if number is not None:
                bucket.append(number)
    return values


def write_atomically(path, write):
    folder = os.path.dirname(os.path.abspath(path))
    handle, temporary = tempfile.mkstemp(prefix=".model-", suffix=".tmp", dir=folder)
    os.close(handle)
    try:
        write(temporary)
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise


def main():
    parser = argparse.ArgumentParser(description="Train isolation-forest models on a report dataset.")
    parser.add_argument("--input", required=True, help="dataset JSON file")
    parser.add_argument("--model", required=True, help="model file to write")
    args = parser.parse_args()

    try:
        import joblib
        import numpy
        from sklearn.ensemble import IsolationForest
    except ImportError as error:
        print(f"Missing Python module '{error.name}': this interpreter needs scikit-learn, joblib and numpy.",
              file=sys.stderr)
        return 3

    try:
        values = load_values(args.input)
    except (OSError, ValueError) as error:
        print(f"Could not read the dataset '{args.input}': {error}", file=sys.stderr)
        return 1

    models = {}
    skipped = {}
    for tag in sorted(values):
        samples = numpy.asarray(values[tag], dtype=float).reshape(-1, 1)
        if len(samples) < MIN_SAMPLES:
            skipped[tag] = len(samples)
            continue
        forest = IsolationForest(n_estimators=TREES, contamination=CONTAMINATION, random_state=SEED)
        forest.fit(samples)
        models[tag] = {
            "forest": forest,
            "samples": int(len(samples)),
            "mean": float(samples.mean()),
            "std": float(samples.std()),
            "min": float(samples.min()),
            "max": float(samples.max()),
        }
    if not models:
        print(f"Not enough data to train: every tag needs at least {MIN_SAMPLES} numeric values "
              f"(found {json.dumps(skipped, sort_keys=True)}).", file=sys.stderr)
        return 1

    bundle = {
        "format": MODEL_FORMAT,
        "method": "Isolation Forest",
        "trainedAtUtc": utc_now_text(),
        "models": models,
        "skippedTags": skipped,
    }
    try:
        write_atomically(args.model, lambda path: joblib.dump(bundle, path))
    except OSError as error:
        print(f"Could not write the model '{args.model}': {error}", file=sys.stderr)
        return 1
    print(json.dumps({"model": args.model, "trainedTags": sorted(models), "skippedTags": skipped}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
