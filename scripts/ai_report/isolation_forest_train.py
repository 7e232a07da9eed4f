#!/usr/bin/env python3
"""Trains the isolation-forest models of an AI report.

One model per tag, fitted on that tag's numeric values from the report dataset (at most
MAX_TRAINING_VALUES of them, drawn at random: every tree sees only 256 values anyway), the
tags fitted side by side on the machine's cores. Tags with fewer than MIN_SAMPLES values are
left out and named in the model. The model file is replaced only once it is completely
written.

Usage: isolation_forest_train.py --input DATASET.json --model MODEL.joblib
Exit code 0 on success; otherwise a message on standard error and a non-zero code.
"""
import argparse
import json
import sys

sys.dont_write_bytecode = True  # the scripts' folder may be read-only or a source tree
from isolation_forest_common import (MODEL_FORMAT, read_dataset, replace_file, report_missing_module,
                                     utc_now_text, worker_count)

MIN_SAMPLES = 8
TREES = 100
SEED = 42
# Share of the training values that lie beyond a model's anomaly threshold. The library's
# "auto" threshold flags a large part of any one-dimensional series, so the threshold is
# fitted to the data instead; how far a value lies beyond it is its score.
CONTAMINATION = 0.01
MAX_TRAINING_VALUES = 4096


def fit(tag, values):
    import numpy
    from sklearn.ensemble import IsolationForest

    samples = numpy.asarray(values, dtype=float).reshape(-1, 1)
    training = samples
    if len(samples) > MAX_TRAINING_VALUES:
        chosen = numpy.random.default_rng(SEED).choice(len(samples), MAX_TRAINING_VALUES, replace=False)
        training = samples[chosen]
    forest = IsolationForest(n_estimators=TREES, contamination=CONTAMINATION, random_state=SEED)
    forest.fit(training)
    return tag, {
        "forest": forest,
        "samples": int(len(samples)),
        "mean": float(samples.mean()),
        "std": float(samples.std()),
        "min": float(samples.min()),
        "max": float(samples.max()),
    }


def main():
    parser = argparse.ArgumentParser(description="Train isolation-forest models on a report dataset.")
    parser.add_argument("--input", required=True, help="dataset JSON file")
    parser.add_argument("--model", required=True, help="model file to write")
    args = parser.parse_args()

    try:
        import joblib
        import numpy  # noqa: F401 (checked here, used by fit)
        from sklearn.ensemble import IsolationForest  # noqa: F401
    except ImportError as error:
        return report_missing_module(error)

    rows = read_dataset(args.input)
    if rows is None:
        return 1

    skipped = {tag: len(rows[tag]) for tag in sorted(rows) if len(rows[tag]) < MIN_SAMPLES}
    trainable = [tag for tag in sorted(rows) if tag not in skipped]
    fitted = joblib.Parallel(n_jobs=worker_count(len(trainable)), prefer="threads")(
        joblib.delayed(fit)(tag, [value for _, value in rows[tag]]) for tag in trainable)
    models = dict(fitted)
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
        replace_file(args.model, lambda path: joblib.dump(bundle, path), ".model-")
    except OSError as error:
        print(f"Could not write the model '{args.model}': {error}", file=sys.stderr)
        return 1
    print(json.dumps({"model": args.model, "trainedTags": sorted(models), "skippedTags": skipped}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
