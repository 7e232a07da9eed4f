#!/usr/bin/env python3
"""Trains the isolation-forest models of an AI report.

One model per tag, fitted on that tag's numeric values from the report dataset: its normal
level (with the daily swing when there is one), its robust spread, the distance limit and the
isolation forest with its threshold, all learned from that history (see
isolation_forest_common.py). The tags are fitted side by side on the machine's cores. Tags with
fewer than MIN_SAMPLES values are left out and named in the model. The model file is replaced
only once it is completely written.

Usage: isolation_forest_train.py --input DATASET.json --model MODEL.joblib
Exit code 0 on success; otherwise a message on standard error and a non-zero code.
"""
import argparse
import json
import sys

sys.dont_write_bytecode = True  # the scripts' folder may be read-only or a source tree
from isolation_forest_common import (MIN_SAMPLES, MODEL_FORMAT, fit_models, read_dataset, replace_file,
                                     report_missing_module, utc_now_text)


def main():
    parser = argparse.ArgumentParser(description="Train isolation-forest models on a report dataset.")
    parser.add_argument("--input", required=True, help="dataset JSON file")
    parser.add_argument("--model", required=True, help="model file to write")
    args = parser.parse_args()

    try:
        import joblib
        import numpy
    except ImportError as error:
        return report_missing_module(error)
    numpy.seterr(all="ignore")  # values near the limits of a double: results become inf or null, not noise

    rows = read_dataset(args.input)
    if rows is None:
        return 1

    models, skipped = fit_models(rows)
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
