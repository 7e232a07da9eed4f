"""What the two isolation-forest scripts share besides reading the dataset
(isolation_forest_dataset.py): the time text, atomic file replacement, the check for the Python
modules they need, the memory they keep, and the per-tag model.

The per-tag model. A value is an anomaly only when it lies far outside what the tag's own
history makes normal, so a clean history yields none, whatever its size. Each value is judged
in two views: the level view (its distance from the tag's normal level, with the daily swing
taken off when the history spans at least two days and the swing explains a good part of the
spread: steps, drifts, dropouts) and the local view (its distance from the median of its
neighbouring values: single spikes, also inside a swing). In each view:

1. Robust scale. Centre and spread of the residuals are their median and MAD (1.4826 x MAD
   matches the standard deviation of Gaussian noise); faults, being few, do not move them. A
   tag whose values mostly repeat one reading (a state, a counter, a quantised signal) has a
   MAD of 0; its spread then comes from the narrowest central quantile range that is not 0,
   and for a tag that (nearly) never leaves one value, from 1% of that value. The distance
   |residual - centre| / spread is on one scale for every tag.
2. Distance limit, learned from the history: 4 times the 90th percentile of the distances,
   never below 6. Gaussian noise stays well inside it at any sample count; heavier-tailed noise
   moves the limit out; faults on up to a tenth of the values do not move it.
3. Isolation forest on the signed distances. A far value is an anomaly only when the forest
   also isolates it: its score must exceed a threshold learned from the training scores
   (median plus three robust deviations). Far values that form an operating mode of their own,
   a large share of the history, fail that test.

A value's strength is its distance divided by the limit, in the view where that is largest;
its score is -0.01 x strength: -0.01 at the limit, "Moderate" (-0.02) at twice the limit,
"Critical" (-0.05) at five times, so scores, severities and their ranking compare across tags.
"""
import math
import os
import sys
import tempfile
from datetime import datetime, timezone

MODEL_FORMAT = 2
MISSING_MODULE_EXIT = 3

MIN_SAMPLES = 8
# The most rows of a tag a model is fitted on: a longer tag's model is fitted on a sample of
# this many, whole runs of rows spread evenly over the tag (TagRows). Its statistics (medians,
# quantiles, the daily swing) and the forest's subsamples need no more, and the fitting of a
# plant of many long tags stays a small part of the time a training may take.
TRAIN_ROWS = 1 << 16
TREES = 100
SUBSAMPLE = 256
SEED = 42
MIN_DISTANCE = 6.0
TAIL_QUANTILE = 0.9
TAIL_FACTOR = 4.0
NEIGHBOURS = 15
MEDIAN_BLOCK = 1 << 16  # values whose neighbour medians are taken at once
BASELINE_BLOCKS = 9
FOREST_DEVIATIONS = 3.0
FOREST_SPREAD_FLOOR = 0.01
PROFILE_BINS = 24
PROFILE_MIN_DAYS = 2.0
PROFILE_MIN_PER_BIN = 3
PROFILE_GAIN = 0.8  # the profile is used when it leaves at most this share of the spread
DAY_SECONDS = 86400.0
# Central quantile ranges tried in turn when the MAD is 0, with the Gaussian spread of each.
SPREAD_LADDER = ((0.05, 0.95, 3.29), (0.01, 0.99, 4.65), (0.001, 0.999, 6.58))


def utc_now_text():
    return datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"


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


def keep_freed_memory():
    """Makes the C library keep memory that is freed, for the next arrays, instead of giving it
    back to the system at once: memory asked for afresh costs a page fault per page touched,
    which on a busy virtual machine costs more than the arithmetic done on it (a third of the
    time of a scoring). Only where the C library is glibc; elsewhere nothing changes."""
    import ctypes
    import ctypes.util

    try:
        library = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6")
        mallopt = library.mallopt
    except (OSError, AttributeError, TypeError):
        return
    trim_threshold, top_pad, mmap_threshold = -1, -2, -3  # glibc's parameter numbers
    mallopt(trim_threshold, 1 << 30)  # free memory kept at the top of the heap
    mallopt(top_pad, 1 << 26)  # the heap grows this much more at a time
    mallopt(mmap_threshold, 1 << 25)  # arrays up to 32 MiB come from the heap, so they are reused


def report_missing_module(error):
    print(f"Missing Python module '{error.name}': this interpreter needs joblib and numpy.",
          file=sys.stderr)
    return MISSING_MODULE_EXIT


def robust_spread(residuals, centre):
    """1.4826 x MAD, else the narrowest central quantile range that is not 0 (scaled to the
    Gaussian spread), else 0 for a history that (nearly) never leaves one value."""
    import numpy

    deviations = numpy.abs(residuals - centre)
    spread = 1.4826 * float(numpy.median(deviations))
    if spread > 0:
        return spread
    for low, high, gaussian_width in SPREAD_LADDER:
        width = float(numpy.quantile(residuals, high) - numpy.quantile(residuals, low))
        if width > 0:
            return width / gaussian_width
    return 0.0


def daily_profile(values, seconds):
    """The hour-of-day medians, or None when the history is too short or too sparse for them."""
    import numpy

    known = numpy.isfinite(seconds)
    if known.sum() < PROFILE_BINS * PROFILE_MIN_PER_BIN:
        return None
    span = float(numpy.nanmax(seconds) - numpy.nanmin(seconds))
    if span < PROFILE_MIN_DAYS * DAY_SECONDS:
        return None
    bins = ((seconds[known] % DAY_SECONDS) * (PROFILE_BINS / DAY_SECONDS)).astype(int) % PROFILE_BINS
    chosen = values[known]
    order = numpy.argsort(bins, kind="stable")
    bins, chosen = bins[order], chosen[order]
    edges = numpy.searchsorted(bins, numpy.arange(PROFILE_BINS + 1))
    if numpy.diff(edges).min() < PROFILE_MIN_PER_BIN:
        return None
    return [float(numpy.median(chosen[edges[i]:edges[i + 1]])) for i in range(PROFILE_BINS)]


def profile_at(profile, seconds):
    """The profile, interpolated between the centres of its hours (around midnight too); its
    median where the time is unknown."""
    import numpy

    if profile is None:
        return numpy.zeros(len(seconds))
    unknown = numpy.isnan(seconds)
    known = not unknown.any()
    times = seconds if known else numpy.where(unknown, 0.0, seconds)
    position = (times % DAY_SECONDS) * (PROFILE_BINS / DAY_SECONDS) - 0.5
    below = numpy.floor(position)
    weight = position - below
    # The hours with the last before the first and the first after the last: position lies
    # between hours[below + 1] and hours[below + 2].
    table = numpy.asarray(profile)
    hours = numpy.concatenate((table[-1:], table, table[:1]))
    index = below.astype(numpy.int64) + 1
    low = hours[index]
    level = low + weight * (hours[index + 1] - low)
    if not known:
        level[unknown] = float(numpy.median(table))
    return level


def neighbour_medians(values):
    """The median of each value's window of NEIGHBOURS values before and after it (mirrored at
    the ends)."""
    import numpy

    padded, width = neighbour_windows(values)
    if padded is None:
        return values.copy()
    windows = numpy.lib.stride_tricks.sliding_window_view(padded, width)
    medians = numpy.empty(len(values))
    for start in range(0, len(values), MEDIAN_BLOCK):  # the median copies its windows: a block at a time
        medians[start:start + MEDIAN_BLOCK] = numpy.median(windows[start:start + MEDIAN_BLOCK], axis=1)
    return medians


def neighbour_windows(values):
    """The values mirrored at both ends and the width of a value's window of neighbours in
    them; (None, 1) for values too few for any."""
    import numpy

    reach = min(NEIGHBOURS, (len(values) - 1) // 2)
    if reach < 1:
        return None, 1
    return numpy.pad(values, reach, mode="reflect"), 2 * reach + 1


def window_extremes(values, width):
    """The lowest and the highest of every width consecutive values."""
    import numpy

    low = high = values
    span = 1
    while 2 * span <= width:
        low, high = numpy.minimum(low[:-span], low[span:]), numpy.maximum(high[:-span], high[span:])
        span *= 2
    count, shift = len(values) - width + 1, width - span  # a window is two overlapping spans
    return (numpy.minimum(low[:count], low[shift:shift + count]),
            numpy.maximum(high[:count], high[shift:shift + count]))


def far_local_residuals(view, values):
    """The local view's residuals of the values (value less the median of its neighbours),
    where they may lie beyond the view's limit; NaN where they cannot. A median lies between
    the lowest and the highest value of its window, so a value whose distance stays inside
    the limit for both is inside it for its median: only the others need their median, and
    get exactly the one neighbour_medians gives."""
    import numpy

    padded, width = neighbour_windows(values)
    if padded is None:
        return values - values
    centre, spread, limit = view["centre"], view["spread"], view["limit"]
    windows = numpy.lib.stride_tricks.sliding_window_view(padded, width)
    result = numpy.full(len(values), numpy.nan)
    for start in range(0, len(values), MEDIAN_BLOCK):
        part = values[start:start + MEDIAN_BLOCK]
        low, high = window_extremes(padded[start:start + len(part) + width - 1], width)
        # The distance falls as the median rises: its extremes are those at the window's ends.
        rows = numpy.flatnonzero(((part - high - centre) / spread <= -limit)
                                 | ((part - low - centre) / spread >= limit))
        if len(rows):
            rows += start
            result[rows] = values[rows] - numpy.median(windows[rows], axis=1)
    return result


def slow_baseline(values):
    """The slow movement of the values: the medians of blocks of about 1% of the values, each
    block's level the median of the BASELINE_BLOCKS block medians around it (shifted inward at
    the ends), so a departure shorter than half that window keeps its distance. 0 for series
    too short for it."""
    import numpy

    size = max(8, len(values) // 100)
    blocks = len(values) // size
    if blocks < BASELINE_BLOCKS:
        return numpy.zeros(len(values))
    medians = numpy.median(values[:blocks * size].reshape(blocks, size), axis=1)
    half = BASELINE_BLOCKS // 2
    starts = numpy.clip(numpy.arange(blocks) - half, 0, blocks - BASELINE_BLOCKS)
    windows = numpy.lib.stride_tricks.sliding_window_view(medians, BASELINE_BLOCKS)
    levels = numpy.median(windows, axis=1)[starts]
    which = numpy.minimum(numpy.arange(len(values)) // size, blocks - 1)
    return levels[which]


def expected_levels(model, values, seconds):
    """The tag's normal level at each value: the daily swing, the slow movement and the centre."""
    swing = profile_at(model["profile"], seconds)
    return swing + slow_baseline(values - swing)


def residuals(model, values, seconds):
    """Each view's residuals of the values: the level view's from the tag's normal level at
    that time, the local view's from the median of the neighbouring values."""
    return {"level": values - expected_levels(model, values, seconds), "local": values - neighbour_medians(values)}


def average_path_length(samples):
    """The mean path length of an unsuccessful search in a binary tree of that many samples
    (the isolation forest's normaliser)."""
    import numpy

    samples = numpy.asarray(samples, dtype=float)
    result = numpy.zeros_like(samples)
    result[samples == 2] = 1.0
    many = samples > 2
    result[many] = 2.0 * (numpy.log(samples[many] - 1.0) + numpy.euler_gamma) - 2.0 * (samples[many] - 1.0) / samples[many]
    return result


def grow_forest(features, seed):
    """An isolation forest on one feature, as a step function: the sorted split points of all
    its trees and, for each interval between them, the path length averaged over the trees,
    and the normaliser of the path lengths. Each tree is grown on SUBSAMPLE values drawn without
    replacement, by splits drawn uniformly between the lowest and the highest value of a node,
    down to a height of log2(SUBSAMPLE); a leaf's path length is its depth plus the average path
    length of the values it still holds. On one feature a tree is a partition of the line, so
    the whole forest is a lookup table."""
    import bisect
    import math

    import numpy

    generator = numpy.random.default_rng(seed)
    size = min(SUBSAMPLE, len(features))
    height = math.ceil(math.log2(max(size, 2)))
    trees = []
    for _ in range(TREES):
        sample = numpy.sort(features[generator.choice(len(features), size, replace=False)]).tolist()
        draws = iter(generator.random(size).tolist())  # a tree of `size` values splits at most size - 1 times
        leaves = []  # (upper end, depth, values held) of each leaf
        stack = [(0, size, 0, math.inf)]  # a node's values sample[low:high], its depth and upper end
        while stack:
            low, high, depth, upper = stack.pop()
            smallest, largest = sample[low], sample[high - 1]
            if high - low <= 1 or depth >= height or smallest == largest:
                leaves.append((upper, depth, high - low))
                continue
            split = smallest + (largest - smallest) * next(draws)
            if split >= largest:  # rounding: every value would go left
                split = smallest
            cut = bisect.bisect_right(sample, split, low, high)  # values up to the split go left
            stack.append((low, cut, depth + 1, split))
            stack.append((cut, high, depth + 1, upper))
        leaves.sort()
        uppers, depths, counts = zip(*leaves)
        trees.append((numpy.array(uppers), numpy.array(depths, dtype=float) + average_path_length(counts)))
    splits = numpy.unique(numpy.concatenate([uppers[:-1] for uppers, _ in trees]))
    probes = numpy.append(splits, numpy.inf)
    total = numpy.zeros(len(probes))
    for uppers, lengths in trees:
        # The probes up to a leaf's upper end that are above the one before fall in that leaf.
        ends = numpy.searchsorted(probes, uppers, side="left")
        total += numpy.repeat(lengths, numpy.diff(ends, prepend=-1))
    return splits, total / TREES, float(average_path_length([size])[0])


def forest_features(distances):
    """The forest's one feature: the signed distance, bounded."""
    import numpy

    return numpy.clip(distances, -1e6, 1e6)


def isolation_score(model, features):
    """The forest's anomaly score of each feature value, from 0 to 1: 2 ** -(mean path length /
    normaliser); around 0.5 and below for ordinary values, towards 1 for isolated ones."""
    import numpy

    lengths = model["pathLengths"][numpy.searchsorted(model["splits"], features, side="left")]
    if model["pathNormaliser"] <= 0:
        return numpy.ones(len(features))
    return numpy.power(2.0, -lengths / model["pathNormaliser"])


def fit_view(residuals):
    """Centre, spread, distance limit and isolation forest with its threshold of one view's
    residuals."""
    import numpy

    centre = float(numpy.median(residuals))
    spread = robust_spread(residuals, centre)
    if spread <= 0:
        # (Nearly) always one value: a change is judged against the size of that value, or of
        # the largest change when the value is 0.
        spread = 0.01 * max(abs(centre), float(numpy.abs(residuals - centre).max())) or 1e-6
    distances = (residuals - centre) / spread
    if not (math.isfinite(centre) and math.isfinite(spread)) or numpy.isnan(distances).any():
        # Values near both ends of a double (+-1e308): their differences overflow.
        raise NotModelled("its values lie too far apart to model: their differences exceed the range of a double")
    limit = max(MIN_DISTANCE, TAIL_FACTOR * float(numpy.quantile(numpy.abs(distances), TAIL_QUANTILE)))
    # The forest sees the signed distances, so its splits are on one scale for every tag.
    features = forest_features(distances)
    splits, lengths, normaliser = grow_forest(features, SEED)
    view = {"centre": centre, "spread": spread, "limit": limit, "splits": splits, "pathLengths": lengths,
            "pathNormaliser": normaliser}
    isolation = isolation_score(view, features)
    middle = float(numpy.median(isolation))
    deviation = 1.4826 * float(numpy.median(numpy.abs(isolation - middle)))
    view["forestThreshold"] = middle + FOREST_DEVIATIONS * max(deviation, FOREST_SPREAD_FLOOR)
    return view


def fit_tag(values, seconds):
    """The model of one tag from its values (numpy array) and their times (seconds, NaN when
    unknown)."""
    import numpy

    profile = daily_profile(values, seconds)
    if profile is not None:
        plain = robust_spread(values, float(numpy.median(values)))
        level = values - profile_at(profile, seconds)
        if robust_spread(level, float(numpy.median(level))) > PROFILE_GAIN * plain:
            profile = None
    model = {"profile": profile}
    model["views"] = {name: fit_view(found) for name, found in residuals(model, values, seconds).items()}
    model.update({
        "samples": int(len(values)),
        "mean": float(values.mean()),
        "std": float(values.std()),
        "min": float(values.min()),
        "max": float(values.max()),
    })
    return model


def strongest(model, view_residuals):
    """Indices of the anomalous values and their distances in limits (distance / limit of the
    view that finds them farthest), both numpy arrays, strongest first, from each view's
    residuals of the values (as residuals() gives them; NaN for a value known to be inside the
    view's limit). A value is anomalous in a view when it is beyond the view's limit and its
    forest isolates it."""
    import numpy

    strength = numpy.zeros(len(view_residuals["level"]))
    for name, found in view_residuals.items():
        view = model["views"][name]
        signed = (found - view["centre"]) / view["spread"]
        far = numpy.flatnonzero(numpy.abs(signed) >= view["limit"])
        if len(far):
            far = far[isolation_score(view, forest_features(signed[far])) > view["forestThreshold"]]
            strength[far] = numpy.maximum(strength[far], numpy.abs(signed[far]) / view["limit"])
    anomalous = numpy.flatnonzero(strength > 0)
    order = numpy.argsort(-strength[anomalous], kind="stable")
    return anomalous[order], strength[anomalous][order]


def anomaly_score(strength):
    """The report's score of a value that far beyond its limit: lower is more anomalous."""
    return -0.01 * float(strength)


def tag_arrays(tag_rows):
    """The values and their times (seconds, NaN when unknown) of one tag's rows."""
    return tag_rows.values, tag_rows.seconds


class NotModelled(Exception):
    """A tag whose values give no model; the text says why."""


def model_or_reason(tag_rows):
    """The model of one tag's rows, or the reason there is none (a text)."""
    if len(tag_rows) < MIN_SAMPLES:
        return f"{len(tag_rows)} numeric values; at least {MIN_SAMPLES} are needed"
    try:
        return fit_tag(*tag_arrays(tag_rows))
    except NotModelled as reason:
        return str(reason)
    except (ArithmeticError, IndexError, ValueError) as error:  # a tag's values the model did not foresee
        return f"its values could not be modelled ({type(error).__name__}: {error})"


def fit_models(tags):
    """Tag name to its model, and tag name to the reason it has none, from (tag, TagRows) pairs
    as dataset_tags gives them (a later pair of a tag replaces the earlier). One tag after the
    other: the work holds the interpreter lock, so threads would only add CPU time."""
    models, skipped = {}, {}
    for tag, tag_rows in tags:
        outcome = model_or_reason(tag_rows)
        models.pop(tag, None)
        skipped.pop(tag, None)
        (skipped if isinstance(outcome, str) else models)[tag] = outcome
    return models, skipped
