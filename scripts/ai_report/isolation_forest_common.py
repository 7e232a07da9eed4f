"""What the two isolation-forest scripts share: reading the report dataset, the time text,
atomic file replacement and the check for the Python modules they need.

The report runner exports the dataset as {"tags": [{"tag": ..., "rows": [{"timestampUtc":
..., "value": ...}]}]}; only finite numbers count as values.
"""
import json
import math
import os
import sys
import tempfile
from datetime import datetime, timezone

MODEL_FORMAT = 1
MISSING_MODULE_EXIT = 3


def utc_now_text():
    return datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"


def finite_number(value):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    value = float(value)
    return value if math.isfinite(value) else None


def load_rows(path):
    """Tag name to its list of (timestamp text, finite value), in dataset order."""
    with open(path, encoding="utf-8") as handle:
        dataset = json.load(handle)
    if not isinstance(dataset, dict):
        raise ValueError("the dataset is not a JSON object")
    rows = {}
    for entry in dataset.get("tags") or []:
        if not isinstance(entry, dict):
            continue
        tag = str(entry.get("tag") or "").strip()
        if not tag:
            continue
        bucket = rows.setdefault(tag, [])
        for row in entry.get("rows") or []:
            if not isinstance(row, dict):
                continue
            number = finite_number(row.get("value"))
            if number is not None:
                bucket.append((str(row.get("timestampUtc") or "").strip(), number))
    return rows


def read_dataset(path):
    """The dataset's rows by tag, or None once the reason it cannot be read is on stderr."""
    try:
        return load_rows(path)
    except (OSError, ValueError) as error:
        print(f"Could not read the dataset '{path}': {error}", file=sys.stderr)
        return None


def replace_file(path, write, prefix):
    """Calls write(temporary path) in the target's folder, then moves the result into place."""
    folder = os.path.dirname(os.path.abspath(path))
    handle, temporary = tempfile.mkstemp(prefix=prefix, suffix=".tmp", dir=folder)
    os.close(handle)
    try:
        write(temporary)
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise


def worker_count(jobs):
    """Threads for per-tag work: the machine's cores, at most one per job."""
    return max(1, min(jobs, os.cpu_count() or 1))


def report_missing_module(error):
    print(f"Missing Python module '{error.name}': this interpreter needs scikit-learn, joblib and numpy.",
          file=sys.stderr)
    return MISSING_MODULE_EXIT
