"""What the two isolation-forest scripts share: reading the report dataset, the time text,
atomic file replacement, the check for the Python modules they need, and the per-tag model.

The report runner exports the dataset as {"tags": [{"tag": ..., "rows": [{"timestampUtc":
..., "value": ...}]}]}; only finite numbers count as values. The file may be far larger than
memory: it is read tag by tag (dataset_tags), and a tag's rows are kept in numpy arrays.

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
import json
import math
import os
import re
import sys
import tempfile
import warnings
from datetime import datetime, timezone

MODEL_FORMAT = 2
MISSING_MODULE_EXIT = 3

MIN_SAMPLES = 8
TREES = 100
SUBSAMPLE = 256
SEED = 42
MIN_DISTANCE = 6.0
TAIL_QUANTILE = 0.9
TAIL_FACTOR = 4.0
NEIGHBOURS = 15
MEDIAN_BLOCK = 1 << 16  # values whose neighbour medians are taken at once
PARSE_BLOCK = 1 << 16  # timestamp texts read at once
READ_BYTES = 1 << 23  # the dataset is read this much at a time
MAX_VALUE_BYTES = 1 << 26  # the longest member of the dataset other than a tag's rows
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


def finite_number(value):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    value = float(value)
    return value if math.isfinite(value) else None


_DECODER = json.JSONDecoder()
_SPACE = re.compile(rb"[ \t\r\n]*")
_WS = rb"([ \t\r\n]*)"
_TEXT = rb'"([^"\\\x00-\x1f]*)"'
_NUMBER = rb"(-?[0-9][-+.0-9eE]*)"
# A row of the export's form with any JSON white space: groups 1, 2, 3, 5, 6, 7, 8 and 10 are its
# white space, 4 its timestamp text (without escapes) and 9 its number.
_PLAIN_ROW = re.compile(rb"\{" + _WS + rb'"timestampUtc"' + _WS + rb":" + _WS + _TEXT + _WS + rb"," + _WS
                        + rb'"value"' + _WS + rb":" + _WS + _NUMBER + _WS + rb"\}")
_row_patterns = {}  # plain-row patterns by their white space


def _literal_row(layout):
    """The pattern of a plain row with exactly the given white space."""
    space = [re.escape(text) for text in layout]
    return re.compile(rb"\{" + space[0] + rb'"timestampUtc"' + space[1] + rb":" + space[2] + _TEXT + space[3]
                      + rb"," + space[4] + rb'"value"' + space[5] + rb":" + space[6] + _NUMBER + space[7]
                      + rb"\}")


class TagRows:
    """One tag's numeric rows in dataset order: the values (float64) and their timestamp texts
    (UTF-8 bytes), kept as numpy arrays, filled piece by piece as the reader goes."""

    def __init__(self):
        self.value_chunks = []
        self.time_chunks = []
        self.pending = []  # (text, value) of rows read one at a time, not yet in a chunk

    def add_plain(self, times, values):
        """Rows of the plain form: timestamp texts and number texts (bytes). False when a
        number text does not convert, and nothing was added."""
        import numpy

        try:
            numbers = numpy.fromiter(map(float, values), dtype=float, count=len(values))
        except ValueError:
            return False
        self._flush()
        keep = numpy.isfinite(numbers)
        self.value_chunks.append(numbers[keep])
        self.time_chunks.append(numpy.array(times)[keep])
        return True

    def add(self, row):
        """One decoded row object; only finite numbers count as values."""
        if not isinstance(row, dict):
            return
        number = finite_number(row.get("value"))
        if number is not None:
            self.pending.append((str(row.get("timestampUtc") or "").strip().encode("utf-8", "surrogatepass"),
                                 number))

    def _flush(self):
        import numpy

        if self.pending:
            self.time_chunks.append(numpy.array([text for text, _ in self.pending]))
            self.value_chunks.append(numpy.array([number for _, number in self.pending], dtype=float))
            self.pending = []

    def _joined(self, chunks, empty):
        import numpy

        self._flush()
        if len(chunks) != 1:
            joined = numpy.concatenate(chunks) if chunks else empty
            chunks[:] = [joined]
        return chunks[0]

    @property
    def values(self):
        import numpy

        return self._joined(self.value_chunks, numpy.zeros(0))

    @property
    def timestamps(self):
        """The timestamp texts as a numpy bytes array."""
        import numpy

        return self._joined(self.time_chunks, numpy.zeros(0, dtype="S1"))

    def timestamp(self, index):
        return self.timestamps[index].decode("utf-8", "replace").strip()

    def extend(self, other):
        """Appends the rows of another TagRows (a tag named twice in the dataset)."""
        self.value_chunks.append(other.values)
        self.time_chunks.append(other.timestamps)

    def __len__(self):
        return int(sum(len(chunk) for chunk in self.value_chunks)) + len(self.pending)


class DatasetReader:
    """Reads the dataset file front to back, READ_BYTES at a time, and hands out its tag objects
    one after the other, so that memory follows the largest tag, not the file.

    The file is one JSON object; its "tags" array holds tag objects with "tag", "table" and
    "rows". Rows of the export's form, {"timestampUtc": "<text>", "value": <number>} with any
    JSON white space, are taken many at a time by a pattern; any other row, and every other
    member, is decoded by the json module one value at a time. A form the pattern does not
    cover is only slower, never read differently."""

    def __init__(self, handle):
        self.handle = handle
        self.buffer = b""
        self.pos = 0
        self.consumed = 0  # bytes of the file before the buffer
        self.at_end = False

    # ---- the buffer ------------------------------------------------------------------------
    def more(self):
        """Appends the next piece of the file to the unread rest; False at the end of it."""
        if self.at_end:
            return False
        piece = self.handle.read(READ_BYTES)
        if not piece:
            self.at_end = True
            return False
        self.consumed += self.pos
        self.buffer = self.buffer[self.pos:] + piece
        self.pos = 0
        return True

    def error(self, what):
        return ValueError(f"{what} at byte {self.consumed + self.pos}")

    def peek(self):
        """The next byte that is not white space (consumed no further); b"" at the end."""
        while True:
            self.pos = _SPACE.match(self.buffer, self.pos).end()
            if self.pos < len(self.buffer) or not self.more():
                return self.buffer[self.pos:self.pos + 1]

    def expect(self, byte, what):
        if self.peek() != byte:
            raise self.error(f"expected {what}")
        self.pos += 1

    def value(self):
        """The next JSON value, decoded. A value runs at most MAX_VALUE_BYTES."""
        self.peek()
        window = 512
        while True:
            available = len(self.buffer) - self.pos
            if window > available and self.more():
                continue
            piece = self.buffer[self.pos:self.pos + window]
            text = piece.decode("utf-8", "surrogateescape")  # a character cut at the window's end
            try:
                value, end = _DECODER.raw_decode(text)
                complete = end < len(text) or (window >= available and self.at_end)
            except ValueError:
                complete = False
                if window >= available and self.at_end:
                    raise self.error("malformed JSON") from None
            if complete:
                self.pos += len(text[:end].encode("utf-8", "surrogateescape"))
                return value
            if window >= MAX_VALUE_BYTES:
                raise self.error(f"malformed JSON or a value longer than {MAX_VALUE_BYTES} bytes")
            window *= 4

    def members(self):
        """Walks an object: yields each member's name with the reader at its value, which the
        caller reads before asking for the next."""
        self.expect(b"{", "an object")
        if self.peek() == b"}":
            self.pos += 1
            return
        while True:
            if self.peek() != b'"':
                raise self.error("expected a member name")
            name = self.value()
            self.expect(b":", "':'")
            yield name
            separator = self.peek()
            self.pos += 1
            if separator == b"}":
                return
            if separator != b",":
                raise self.error("expected ',' or '}'")

    def elements(self):
        """Walks an array like members() walks an object."""
        self.expect(b"[", "an array")
        if self.peek() == b"]":
            self.pos += 1
            return
        while True:
            yield
            separator = self.peek()
            self.pos += 1
            if separator == b"]":
                return
            if separator != b",":
                raise self.error("expected ',' or ']'")

    # ---- the dataset ---------------------------------------------------------------------------
    def tag_objects(self):
        """Yields (tag name, TagRows) per tag object of the "tags" array, in file order; objects
        without a name are read and left out."""
        if self.peek() != b"{":
            raise self.error("the dataset is not a JSON object")
        for name in self.members():
            if name != "tags" or self.peek() != b"[":
                self.value()
                continue
            for _ in self.elements():
                if self.peek() != b"{":
                    self.value()
                    continue
                tag, rows = self.tag_object()
                if tag:
                    yield tag, rows
        if self.peek():
            raise self.error("text after the dataset")

    def tag_object(self):
        tag = ""
        rows = TagRows()
        for name in self.members():
            if name == "rows":
                rows = TagRows()  # as with any JSON object, the last of a repeated member counts
                if self.peek() == b"[":
                    self.rows(rows)
                else:
                    self.value()
            elif name == "tag":
                tag = str(self.value() or "").strip()
            else:
                self.value()
        return tag, rows

    def rows(self, into):
        plain_from = 0  # where taking many rows at a time is worth trying again
        for _ in self.elements():
            if self.consumed + self.pos >= plain_from:
                taken, stretch_end = self.plain_rows(into)
                if taken:
                    continue
                plain_from = self.consumed + stretch_end
            into.add(self.value())

    def plain_rows(self, into):
        """Takes the rows from here to the last whole row in the buffer when they all have the
        plain form: (True, its end); else (False, its end) and nothing was taken."""
        import numpy

        if len(self.buffer) - self.pos < READ_BYTES // 4:
            self.more()
        self.peek()
        buffer, start = self.buffer, self.pos
        end = buffer.find(b"]", start)
        end = buffer.rfind(b"}", start, len(buffer) if end < 0 else end) + 1
        first = _PLAIN_ROW.match(buffer, start, end)
        if first is None:
            return False, start
        # The white space of the first row makes a pattern without alternatives for the rest.
        layout = first.group(1, 2, 3, 5, 6, 7, 8, 10)
        pattern = _row_patterns.get(layout)
        if pattern is None:
            if len(_row_patterns) >= 16:
                _row_patterns.clear()
            pattern = _row_patterns[layout] = _literal_row(layout)
        found = pattern.findall(buffer, start, end)
        count = len(found)
        # Every brace, quote and comma of the stretch belongs to one of the rows found: no row of
        # another form, and nothing else, lies between them.
        stretch = numpy.frombuffer(buffer, dtype=numpy.uint8, count=end - start, offset=start)
        if (numpy.count_nonzero(stretch == ord("{")) != count or numpy.count_nonzero(stretch == ord('"')) != 6 * count
                or numpy.count_nonzero(stretch == ord(",")) != 2 * count - 1):
            return False, end
        times, values = zip(*found)
        if not into.add_plain(times, values):
            return False, end
        self.pos = end
        return True, end


def dataset_tags(path):
    """Yields (tag name, TagRows) per tag of the dataset, reading the file as it goes. A tag
    named by several tag objects comes again once the file is read, with all their rows
    together; what was made of it before is then to be replaced."""
    counts = {}
    with open(path, "rb") as handle:
        for tag, rows in DatasetReader(handle).tag_objects():
            counts[tag] = counts.get(tag, 0) + 1
            yield tag, rows
    for tag in sorted(tag for tag, count in counts.items() if count > 1):
        merged = TagRows()
        with open(path, "rb") as handle:
            for name, rows in DatasetReader(handle).tag_objects():
                if name == tag:
                    merged.extend(rows)
        yield tag, merged


def dataset_error(path, error):
    """Prints why the dataset cannot be read; the exit code for it."""
    print(f"Could not read the dataset '{path}': {error}", file=sys.stderr)
    return 1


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


def report_missing_module(error):
    print(f"Missing Python module '{error.name}': this interpreter needs joblib and numpy.",
          file=sys.stderr)
    return MISSING_MODULE_EXIT


def parse_seconds(texts):
    """Seconds since the epoch of each timestamp text (a numpy bytes array; ISO 8601, UTC when
    it has no zone), NaN when a text is not a time. The export's own form is read by array
    arithmetic, any other through numpy's and Python's parsers."""
    import numpy

    seconds = numpy.empty(len(texts))
    for start in range(0, len(texts), PARSE_BLOCK):  # a block at a time: the arithmetic takes memory
        seconds[start:start + PARSE_BLOCK] = export_form_seconds(texts[start:start + PARSE_BLOCK])
    rest = numpy.flatnonzero(numpy.isnan(seconds))
    if len(rest):
        seconds[rest] = parse_texts([texts[i].decode("utf-8", "replace").strip() for i in rest])
    return seconds


def export_form_seconds(texts):
    """Seconds of each text of exactly the form 2026-03-01T08:15:00.000Z, NaN for the others."""
    import numpy

    count = len(texts)
    result = numpy.full(count, numpy.nan)
    width = texts.dtype.itemsize if count else 0
    if width < 24:
        return result
    chars = numpy.frombuffer(numpy.ascontiguousarray(texts).tobytes(), dtype=numpy.uint8).reshape(count, width)
    ok = numpy.all(chars[:, 24:] == 0, axis=1)
    for position, mark in ((4, b"-"), (7, b"-"), (10, b"T"), (13, b":"), (16, b":"), (19, b"."), (23, b"Z")):
        ok &= chars[:, position] == mark[0]
    ok &= numpy.all(chars[:, [0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18, 20, 21, 22]] - 48 <= 9, axis=1)

    def number(first, last):
        value = chars[:, first].astype(numpy.int64) - 48
        for column in range(first + 1, last):
            value = value * 10 + chars[:, column] - 48
        return value

    year, month, day = number(0, 4), number(5, 7), number(8, 10)
    hour, minute, second, milli = number(11, 13), number(14, 16), number(17, 19), number(20, 23)
    leap = (year % 4 == 0) & ((year % 100 != 0) | (year % 400 == 0))
    month_days = numpy.array([0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31])[numpy.clip(month, 0, 12)]
    month_days = month_days + (leap & (month == 2))
    ok &= (month >= 1) & (month <= 12) & (day >= 1) & (day <= month_days) & (hour < 24) & (minute < 60) & (second < 60)
    # Days since 1970-01-01 of the civil date (the proleptic Gregorian calendar).
    shifted = year - (month <= 2)
    era = numpy.floor_divide(shifted, 400)
    of_era = shifted - era * 400
    of_year = (153 * (month + numpy.where(month > 2, -3, 9)) + 2) // 5 + day - 1
    of_era_days = of_era * 365 + of_era // 4 - of_era // 100 + of_year
    days = era * 146097 + of_era_days - 719468
    seconds = days * 86400 + hour * 3600 + minute * 60 + second
    result[ok] = seconds[ok] + milli[ok] / 1000.0
    return result


def parse_texts(texts):
    """Seconds since the epoch of each ISO 8601 text (UTC when it has no zone), NaN when a
    text is not a time."""
    import numpy

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # numpy flags zone designators as deprecated
        try:
            stamps = numpy.array(texts, dtype="datetime64[ms]")
            seconds = stamps.astype("int64").astype(float) / 1000.0
            seconds[numpy.isnat(stamps)] = numpy.nan
            return seconds
        except (ValueError, OverflowError):
            pass
    result = numpy.empty(len(texts))
    for i, text in enumerate(texts):
        try:
            moment = datetime.fromisoformat(text.replace("Z", "+00:00"))
            if moment.tzinfo is None:
                moment = moment.replace(tzinfo=timezone.utc)
            result[i] = moment.timestamp()
        except (ValueError, OverflowError):
            result[i] = numpy.nan
    return result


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
    """The profile, interpolated between the centres of its hours (around midnight too); 0
    where the time is unknown."""
    import numpy

    if profile is None:
        return numpy.zeros(len(seconds))
    position = (numpy.nan_to_num(seconds, nan=0.0) % DAY_SECONDS) * (PROFILE_BINS / DAY_SECONDS) - 0.5
    below = numpy.floor(position)
    weight = position - below
    table = numpy.asarray(profile)
    low = table[below.astype(int) % PROFILE_BINS]
    high = table[(below.astype(int) + 1) % PROFILE_BINS]
    level = low + weight * (high - low)
    if numpy.isnan(seconds).any():
        level[numpy.isnan(seconds)] = float(numpy.median(table))
    return level


def neighbour_medians(values):
    """The median of each value's window of NEIGHBOURS values before and after it (mirrored at
    the ends)."""
    import numpy
    from numpy.lib.stride_tricks import sliding_window_view

    reach = min(NEIGHBOURS, (len(values) - 1) // 2)
    if reach < 1:
        return values.copy()
    windows = sliding_window_view(numpy.pad(values, reach, mode="reflect"), 2 * reach + 1)
    medians = numpy.empty(len(values))
    for start in range(0, len(values), MEDIAN_BLOCK):  # the median copies its windows: a block at a time
        medians[start:start + MEDIAN_BLOCK] = numpy.median(windows[start:start + MEDIAN_BLOCK], axis=1)
    return medians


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
        uppers, depths, counts = [], [], []
        stack = [(0, size, 0, math.inf)]  # a node's values sample[low:high], its depth and upper end
        while stack:
            low, high, depth, upper = stack.pop()
            smallest, largest = sample[low], sample[high - 1]
            if high - low <= 1 or depth >= height or smallest == largest:
                uppers.append(upper)
                depths.append(depth)
                counts.append(high - low)
                continue
            split = smallest + (largest - smallest) * next(draws)
            if split >= largest:  # rounding: every value would go left
                split = smallest
            cut = bisect.bisect_right(sample, split, low, high)  # values up to the split go left
            stack.append((low, cut, depth + 1, split))
            stack.append((cut, high, depth + 1, upper))
        trees.append((numpy.asarray(uppers), numpy.asarray(depths, dtype=float) + average_path_length(counts)))
    splits = numpy.unique(numpy.concatenate([uppers[numpy.isfinite(uppers)] for uppers, _ in trees]))
    probes = numpy.append(splits, numpy.inf)
    total = numpy.zeros(len(probes))
    for uppers, lengths in trees:
        order = numpy.argsort(uppers)
        total += lengths[order][numpy.searchsorted(uppers[order], probes, side="left")]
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


def find_anomalies(model, values, seconds):
    """Indices of the anomalous values and their distances in limits (distance / limit of the
    view that finds them farthest), both numpy arrays, strongest first. A value is anomalous in
    a view when it is beyond the view's limit and its forest isolates it."""
    import numpy

    strength = numpy.zeros(len(values))
    for name, found in residuals(model, values, seconds).items():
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
    return tag_rows.values, parse_seconds(tag_rows.timestamps)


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
