#!/usr/bin/env python3
"""Trains the isolation-forest models of an AI report.

One model per tag, fitted on that tag's numeric values from the report dataset: its normal
level (with the daily swing when there is one), its robust spread, the distance limit and the
isolation forest with its threshold, all learned from that history (see
isolation_forest_common.py). The dataset is read tag by tag, and a tag of more than TRAIN_ROWS
rows is trained on a sample of it (TagRows), so memory and time stay bounded whatever the size
of a tag; a long tag's rows are read on up to READERS processes.
A tag that gives no model (fewer than MIN_SAMPLES values, or values too far apart to model) is
left out and named in the model with the reason; the others are trained. The model file is
replaced only once it is completely written.

Usage: isolation_forest_train.py --input DATASET.json --model MODEL.joblib [--readers N]
Exit code 0 on success; otherwise a message on standard error and a non-zero code.
"""
import argparse
import json
import os
import sys

sys.dont_write_bytecode = True  # the scripts' folder may be read-only or a source tree
from isolation_forest_common import (MODEL_FORMAT, TRAIN_ROWS, fit_models, keep_freed_memory, replace_file,
                                     report_missing_module, utc_now_text)
from isolation_forest_dataset import dataset_error, dataset_tags
from isolation_forest_readers import READERS


def main():
    parser = argparse.ArgumentParser(description="Train isolation-forest models on a report dataset.")
    parser.add_argument("--input", required=True, help="dataset JSON file")
    parser.add_argument("--model", required=True, help="model file to write")
    parser.add_argument("--readers", type=int, default=min(READERS, os.cpu_count() or 1),
                        help="processes reading a long tag's rows (the models are the same for any number)")
    args = parser.parse_args()

    try:
        import joblib
        import numpy
    except ImportError as error:
        return report_missing_module(error)
    numpy.seterr(all="ignore")  # values near the limits of a double: results become inf or null, not noise
    keep_freed_memory()

    try:
        models, skipped = fit_models(dataset_tags(args.input, keep_all=False, sample_rows=TRAIN_ROWS,
                                                   readers=max(1, args.readers)))
    except (OSError, ValueError) as error:
        return dataset_error(args.input, error)
    except MemoryError:
        print(f"Not enough memory to train on the dataset '{args.input}'.", file=sys.stderr)
        return 1
    if not models:
        reasons = "; ".join(f"'{tag}': {reason}" for tag, reason in sorted(skipped.items()))
        print(f"Not enough data to train: no tag could be modelled ({reasons or 'the dataset has no tag'}).",
              file=sys.stderr)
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
