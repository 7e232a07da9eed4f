#!/usr/bin/env python3
"""How well the AI report's isolation-forest scripts find injected faults, and what a cycle
costs: labelled plant data (plant_data.py) at 100 tags x 1,000 and x 10,000 rows, faulted and
clean, the real training and analysis scripts run on it as the report runner runs them, and a
table per fault kind of precision and recall against the labels, the anomalies reported on the
clean variant, whether the top three alerts are the three faulty readings farthest from normal
(and on how many different faults they lie), and the CPU time
and peak memory of the two scripts.

Beside it, in the same run, the previous detector: one isolation forest per tag with a fixed
1% contamination, ranked by its decision score (fit and scoring only, without file I/O).

Usage: /usr/bin/python3 bench/ai_report/anomaly_quality.py [--seeds 1,2] [--rows 1000,10000] [--no-peer]
Prints figures; asserts nothing.
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "..", "scripts", "ai_report")
sys.path.insert(0, HERE)
sys.path.insert(0, SCRIPTS)
sys.dont_write_bytecode = True

import numpy  # noqa: E402

import isolation_forest_analyze as analyze  # noqa: E402
from isolation_forest_dataset import dataset_tags  # noqa: E402
import plant_data  # noqa: E402

TAGS = 100
TOP_TOLERANCE = 0.05


def run_script(args):
    """CPU seconds and peak resident megabytes of one script run as a child process."""
    process = subprocess.Popen([sys.executable] + args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    error = process.stderr.read().decode()
    process.stderr.close()
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise RuntimeError(f"{args[0]} failed: {error}")
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0


def fault_index(faults):
    """(tag, row) to the fault there, and tag to the kind of its faults."""
    at = {}
    kinds = {}
    for fault in faults:
        kinds[fault.tag] = fault.kind
        for row in fault.rows:
            at[(fault.tag, row)] = fault
    return at, kinds


def quality(detected, faults, ranked):
    """Per kind: labelled rows, reported rows on tags of that kind, true positives; the reports
    on tags without faults; whether the three top-ranked reports are the three readings farthest
    from normal among all faulty readings (ties within TOP_TOLERANCE, as the detector estimates
    each tag's noise from its data), and how many different faults they lie on."""
    at, kinds = fault_index(faults)
    table = {kind: [0, 0, 0] for kind in plant_data.KINDS}
    for fault in faults:
        table[fault.kind][0] += len(fault.rows)
    elsewhere = 0
    for tag, row in detected:
        kind = kinds.get(tag)
        if kind is None:
            elsewhere += 1
            continue
        table[kind][1] += 1
        table[kind][2] += (tag, row) in at
    deviation = {(fault.tag, row): size for fault in faults for row, size in zip(fault.rows, fault.deviations)}
    third = sorted(deviation.values(), reverse=True)[2] if len(deviation) >= 3 else 0.0
    top = ranked[:3]
    on_largest = len(top) == 3 and all(deviation.get(key, -1.0) >= (1 - TOP_TOLERANCE) * third for key in top)
    distinct = len({id(at[key]) for key in top if key in at})
    return table, elsewhere, on_largest, distinct


def detected_rows(dataset_path, model_path, analysis_path):
    """Every reported (tag, row), and the analysis output's list as the report ranks it."""
    import joblib

    analysis = analyze.Analysis(joblib.load(model_path)["models"], {}, limit=None)
    position = {}
    for tag, tag_rows in dataset_tags(dataset_path):
        analysis.add(tag, tag_rows)
        position[tag] = {text: n for n, text in enumerate(tag_rows.timestamps())}
    detected = [(tag, position[tag][a["timestamp"]]) for tag, found in analysis.anomalies.items() for a in found]
    with open(analysis_path, encoding="utf-8") as handle:
        listed = json.load(handle)["anomalies"]
    listed.sort(key=lambda a: a["score"])
    return detected, [(a["tag"], position[a["tag"]][a["timestamp"]]) for a in listed]


def peer(dataset):
    """The previous detector: per tag a forest with 1% contamination on at most 4,096 values."""
    from sklearn.ensemble import IsolationForest

    start = time.process_time()
    detected = []
    for entry in dataset["tags"]:
        values = numpy.array([row["value"] for row in entry["rows"]]).reshape(-1, 1)
        training = values
        if len(values) > 4096:
            training = values[numpy.random.default_rng(42).choice(len(values), 4096, replace=False)]
        forest = IsolationForest(n_estimators=100, contamination=0.01, random_state=42).fit(training)
        scores = forest.decision_function(values)
        detected += [(scores[row], entry["tag"], row) for row in numpy.flatnonzero(scores < 0)]
    detected.sort()
    return [(tag, row) for _, tag, row in detected], time.process_time() - start


def ratio(part, whole):
    return f"{part / whole:9.3f}" if whole else f"{'-':>9}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seeds", default="1,2")
    parser.add_argument("--rows", default="1000,10000", help="rows per tag, one run each")
    parser.add_argument("--no-peer", action="store_true")
    args = parser.parse_args()

    print(f"load average at start: {' '.join(f'{v:.2f}' for v in os.getloadavg())}; {os.cpu_count()} cores")
    train = os.path.join(SCRIPTS, "isolation_forest_train.py")
    analyse_script = os.path.join(SCRIPTS, "isolation_forest_analyze.py")
    with tempfile.TemporaryDirectory() as folder:
        for rows in [int(n) for n in args.rows.split(",")]:
            totals = {kind: numpy.zeros(3) for kind in plant_data.KINDS}
            peer_totals = {kind: numpy.zeros(3) for kind in plant_data.KINDS}
            summary = []
            for seed in [int(n) for n in args.seeds.split(",")]:
                for clean in (False, True):
                    dataset, faults = plant_data.generate(tags=TAGS, rows=rows, seed=seed, clean=clean)
                    data_path = os.path.join(folder, "dataset.json")
                    with open(data_path, "w", encoding="utf-8") as out:
                        json.dump(dataset, out, indent=4)
                    model_path = os.path.join(folder, "model.joblib")
                    output_path = os.path.join(folder, "analysis.json")
                    train_cpu, train_mb = run_script([train, "--input", data_path, "--model", model_path])
                    analysis_cpu, analysis_mb = run_script([analyse_script, "--input", data_path, "--model",
                                                            model_path, "--output", output_path])
                    detected, ranked = detected_rows(data_path, model_path, output_path)
                    table, elsewhere, on_largest, distinct = quality(detected, faults, ranked)
                    line = {"seed": seed, "variant": "clean" if clean else "faulted", "samples": dataset["sampleCount"],
                            "reported": len(detected), "elsewhere": elsewhere, "top3": on_largest,
                            "distinct": distinct, "train": (train_cpu, train_mb), "analysis": (analysis_cpu, analysis_mb)}
                    for kind in plant_data.KINDS:
                        totals[kind] += table[kind]
                    if not args.no_peer:
                        peer_detected, peer_cpu = peer(dataset)
                        peer_table, peer_elsewhere, peer_top, peer_distinct = quality(peer_detected, faults, peer_detected)
                        for kind in plant_data.KINDS:
                            peer_totals[kind] += peer_table[kind]
                        line["peer"] = (len(peer_detected), peer_elsewhere, peer_top, peer_distinct, peer_cpu)
                    summary.append(line)

            print(f"\n{TAGS} tags x {rows} rows ({TAGS * rows} rows before gaps), seeds {args.seeds}")
            print(f"{'fault kind':10} {'labelled':>9} {'reported':>9} {'precision':>9} {'recall':>9}"
                  + ("" if args.no_peer else f" | {'previous: reported':>18} {'precision':>9} {'recall':>9}"))
            for kind in plant_data.KINDS:
                labelled, reported, hits = totals[kind]
                text = f"{kind:10} {int(labelled):9d} {int(reported):9d} {ratio(hits, reported)} {ratio(hits, labelled)}"
                if not args.no_peer:
                    _, peer_reported, peer_hits = peer_totals[kind]
                    text += f" | {int(peer_reported):18d} {ratio(peer_hits, peer_reported)} {ratio(peer_hits, labelled)}"
                print(text)
            print(f"\n{'seed':>4} {'variant':8} {'samples':>8} {'reported':>8} {'no fault':>8} {'top 3 ok':>8} "
                  f"{'faults':>6} {'train CPU s':>11} {'peak MB':>7} {'analysis CPU s':>14} {'peak MB':>7} {'cycle CPU s':>11}"
                  + ("" if args.no_peer else f" | {'previous: reported':>18} {'no fault':>8} {'top 3 ok':>8} {'CPU s':>6}"))
            for line in summary:
                text = (f"{line['seed']:4d} {line['variant']:8} {line['samples']:8d} {line['reported']:8d} "
                        f"{line['elsewhere']:8d} {('yes' if line['top3'] else 'no') if line['variant'] == 'faulted' else '-':>8} "
                        f"{line['distinct']:6d} {line['train'][0]:11.2f} {line['train'][1]:7.0f} "
                        f"{line['analysis'][0]:14.2f} {line['analysis'][1]:7.0f} {line['train'][0] + line['analysis'][0]:11.2f}")
                if "peer" in line:
                    count, elsewhere, top, _, cpu = line["peer"]
                    text += (f" | {count:18d} {elsewhere:8d} "
                             f"{('yes' if top else 'no') if line['variant'] == 'faulted' else '-':>8} {cpu:6.2f}")
                print(text)
    print(f"\nload average at end: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
