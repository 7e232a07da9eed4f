"""Reading the report dataset for the isolation-forest scripts.

The report runner exports the dataset as {"tags": [{"tag": ..., "rows": [{"timestampUtc":
..., "value": ...}]}]}; only finite numbers count as values. The file may be far larger than
memory: it is read tag by tag (dataset_tags), and a tag's rows are kept in numpy arrays, of a
very large tag only a sample (TagRows), the rest in a temporary file.
"""
import json
import math
import re
import sys
import tempfile

READ_BYTES = 1 << 23  # the dataset is read this much at a time
MAX_VALUE_BYTES = 1 << 26  # the longest member of the dataset other than a tag's rows
SAMPLE_ROWS = 1 << 21  # a tag's rows kept in memory; a larger tag keeps a sample of this many
SAMPLE_BLOCK = 1 << 10  # the sample of a larger tag is made of whole runs of this many rows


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
    (UTF-8 bytes), kept as numpy arrays, filled piece by piece as the reader goes.

    Memory is bounded whatever the size of the tag. Up to SAMPLE_ROWS rows are all kept in
    memory. Beyond that the tag is large: all its rows go to a temporary file, read back piece
    by piece with chunks(), and memory keeps only a sample of at most SAMPLE_ROWS rows, whole
    runs of SAMPLE_BLOCK consecutive rows spread evenly over the tag (every stride-th run), for
    training and for what is learnt from the whole tag. values and timestamps are that sample,
    which for a tag that is not large is every row. Without keep_all (training needs only the
    sample) a large tag's rows are not kept at all."""

    def __init__(self, keep_all=True):
        self.keep_all = keep_all
        self.value_chunks = []
        self.time_chunks = []
        self.pending = []  # (text, value) of rows read one at a time, not yet in a chunk
        self.count = 0  # rows in chunks, the sample's or the file's
        self.stride = 1  # every stride-th run of SAMPLE_BLOCK rows is in the sample
        self.spill = None  # the temporary file of a large tag's rows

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
        self.add_arrays(numbers[keep], numpy.array(times)[keep])
        return True

    def add(self, row):
        """One decoded row object; only finite numbers count as values."""
        if not isinstance(row, dict):
            return
        number = finite_number(row.get("value"))
        if number is not None:
            self.pending.append((str(row.get("timestampUtc") or "").strip().encode("utf-8", "surrogatepass"),
                                 number))
            if len(self.pending) >= SAMPLE_BLOCK:
                self._flush()

    def add_arrays(self, values, times):
        """Rows as arrays of values and timestamp texts, after those already added."""
        import numpy

        if not len(values):
            return
        first = self.count
        self.count += len(values)
        if self.spill is None and self.count <= SAMPLE_ROWS:
            self.value_chunks.append(values)
            self.time_chunks.append(times)
            return
        if self.spill is None:
            self._start_spill()
        if self.keep_all:
            numpy.save(self.spill, values)
            numpy.save(self.spill, times)
        runs = (first + numpy.arange(len(values))) // SAMPLE_BLOCK
        chosen = runs % self.stride == 0
        if chosen.any():
            self.value_chunks.append(values[chosen])
            self.time_chunks.append(times[chosen])
        if sum(len(chunk) for chunk in self.value_chunks) > SAMPLE_ROWS:
            self._thin()

    def _start_spill(self):
        """The tag became large: its rows so far go to the file and the sample is thinned."""
        import numpy

        self.spill = tempfile.TemporaryFile(prefix="tag-rows-") if self.keep_all else False
        if self.keep_all:
            for values, times in zip(self.value_chunks, self.time_chunks):
                numpy.save(self.spill, values)
                numpy.save(self.spill, times)
        self._thin()

    def _thin(self):
        """Keeps every other run of the sample: the stride doubles."""
        import numpy

        values, times = self.values, self.timestamps
        keep = (numpy.arange(len(values)) // SAMPLE_BLOCK) % 2 == 0
        self.value_chunks = [values[keep]]
        self.time_chunks = [times[keep]]
        self.stride *= 2

    @property
    def large(self):
        self._flush()
        return self.spill is not None

    def chunks(self):
        """Yields (index of the first row, values, timestamp texts) over all rows in order
        (kept with keep_all only)."""
        import numpy

        self._flush()
        if self.spill is False:
            raise ValueError("the rows of a large tag were not kept")
        if self.spill is None:
            if self.count:
                yield 0, self.values, self.timestamps
            return
        self.spill.seek(0)
        first = 0
        while first < self.count:
            values = numpy.load(self.spill)
            times = numpy.load(self.spill)
            yield first, values, times
            first += len(values)

    def _flush(self):
        import numpy

        if self.pending:
            times = numpy.array([text for text, _ in self.pending])
            values = numpy.array([number for _, number in self.pending], dtype=float)
            self.pending = []
            self.add_arrays(values, times)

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
        for _, values, times in other.chunks():
            self.add_arrays(values, times)

    def __len__(self):
        return self.count + len(self.pending)


class DatasetReader:
    """Reads the dataset file front to back, READ_BYTES at a time, and hands out its tag objects
    one after the other, so that memory follows the largest tag (bounded, see TagRows), not the file.

    The file is one JSON object; its "tags" array holds tag objects with "tag", "table" and
    "rows". Rows of the export's form, {"timestampUtc": "<text>", "value": <number>} with any
    JSON white space, are taken many at a time by a pattern; any other row, and every other
    member, is decoded by the json module one value at a time. A form the pattern does not
    cover is only slower, never read differently."""

    def __init__(self, handle, keep_all=True):
        self.handle = handle
        self.keep_all = keep_all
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
        rows = TagRows(self.keep_all)
        for name in self.members():
            if name == "rows":
                rows = TagRows(self.keep_all)  # as with any JSON object, the last of a repeated member counts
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


def dataset_tags(path, keep_all=True):
    """Yields (tag name, TagRows) per tag of the dataset, reading the file as it goes. A tag
    named by several tag objects comes again once the file is read, with all their rows
    together; what was made of it before is then to be replaced. Without keep_all a large
    tag holds its sample only (see TagRows)."""
    counts = {}
    with open(path, "rb") as handle:
        for tag, rows in DatasetReader(handle, keep_all).tag_objects():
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
