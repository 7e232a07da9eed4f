"""Reading the report dataset for the isolation-forest scripts.

The report runner exports the dataset as {"tags": [{"tag": ..., "rows": [{"timestampUtc":
..., "value": ...}]}]}; only finite numbers count as values. The file may be far larger than
memory: it is read tag by tag (dataset_tags), and a tag's rows are kept in numpy arrays, of a
very large tag only a sample (TagRows), the rest in a temporary file. Rows of the export's
form are taken many thousands at a time (PlainRows), so a tag of tens of millions of rows is
read in a few seconds of CPU time per gigabyte, and a long run of them on several processes
(isolation_forest_readers.py).
"""
import json
import math
import re
import sys
import tempfile

from isolation_forest_readers import RowReaders
from isolation_forest_rows import READ_PAST, PlainRows, RowBuffer
from isolation_forest_times import export_form_texts, read_times, texts_at

READ_BYTES = 1 << 23  # the dataset is read this much at a time
MAX_VALUE_BYTES = 1 << 26  # the longest member of the dataset other than a tag's rows
SAMPLE_ROWS = 1 << 21  # a tag's rows kept in memory; a larger tag keeps a sample of this many
SAMPLE_BLOCK = 1 << 10  # the sample of a larger tag is made of whole runs of this many rows
SPILL_ROWS = 1 << 18  # a large tag's rows go to its temporary file this many at a time
# Rows are looked at many at a time in stretches of at most SCAN_BYTES (small enough to stay
# in the processor's cache while every row of it is checked), after a stretch that held
# another form in stretches of at least MIN_SCAN_BYTES.
SCAN_BYTES = 1 << 21
MIN_SCAN_BYTES = 1 << 14


def finite_number(value):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    try:
        value = float(value)
    except OverflowError:  # an integer beyond the range of a double
        return None
    return value if math.isfinite(value) else None


_DECODER = json.JSONDecoder()
_SPACE = re.compile(rb"[ \t\r\n]*")


def with_seconds(values, texts):
    """Rows of values and timestamp texts as TagRows keeps them: (values, seconds, texts), the
    texts None when all are of the export's form (then export_form_texts gives them back)."""
    seconds, exported = read_times(texts)
    return values, seconds, None if exported.all() else texts


class TagRows:
    """One tag's numeric rows in dataset order: the values and the seconds of their timestamps
    (float64, NaN for a text that is no time), kept as numpy arrays, filled piece by piece as
    the reader goes; the timestamp texts themselves only where one of a piece is not of the
    export's form (isolation_forest_times.py): timestamp() gives a row's text either way.

    Memory is bounded whatever the size of the tag. Up to sample_rows rows (SAMPLE_ROWS unless
    given) are all kept in memory. Beyond that the tag is large: all its rows go to a temporary
    file, read back piece by piece with chunks(), and memory keeps only a sample of at most
    sample_rows rows, whole runs of SAMPLE_BLOCK consecutive rows spread evenly over the tag
    (every stride-th run), for training and for what is learnt from the whole tag. values and
    seconds are that sample, which for a tag that is not large is every row. Without keep_all
    (training needs only the sample) a large tag's rows are not kept at all, and of the rows
    read only the sample's are converted."""

    def __init__(self, keep_all=True, sample_rows=None):
        self.keep_all = keep_all
        self.sample_rows = sample_rows or SAMPLE_ROWS  # read here, not at import: tests change it
        self.pieces = []  # (values, seconds, texts or None) of the sample, in order
        self.pending = []  # (text, value) of rows read one at a time, not yet in a piece
        self.count = 0  # rows added, the sample's or the file's
        self.sampled = 0  # rows in pieces
        self.stride = 1  # every stride-th run of SAMPLE_BLOCK rows is in the sample
        self.spill = None  # the temporary file of a large tag's rows
        self.unspilled = []  # pieces of a large tag not yet in the file

    def add_plain(self, rows):
        """The rows a PlainRows took; only finite numbers count as values."""
        import numpy

        self._flush()
        if rows.finite.all():
            self._add(rows.count, lambda chosen=None: with_seconds(*rows.take(chosen)))
            return
        kept = numpy.flatnonzero(rows.finite)
        self._add(len(kept), lambda chosen=None: with_seconds(*rows.take(kept if chosen is None else kept[chosen])))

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

    def add_piece(self, values, seconds, texts):
        """Rows as TagRows keeps them (see with_seconds), after those already added."""
        self._flush()
        self._add(len(values), lambda chosen=None: (values, seconds, texts) if chosen is None else
                  (values[chosen], seconds[chosen], None if texts is None else texts[chosen]))

    def _add(self, count, cut):
        """count rows after those already added; cut(chosen) gives them as a piece, those where
        the boolean array chosen is set, or all without it."""
        import numpy

        if not count:
            return
        first = self.count
        self.count += count
        if self.spill is None and self.count <= self.sample_rows:
            self._keep(cut())
            return
        if self.spill is None:
            self._start_spill()
        runs = (first + numpy.arange(count)) // SAMPLE_BLOCK
        chosen = runs % self.stride == 0
        if self.keep_all:
            piece = cut()
            self._spill(piece)
            values, seconds, texts = piece
            self._keep((values[chosen], seconds[chosen], None if texts is None else texts[chosen]))
        else:
            self._keep(cut(chosen))
        while self.sampled > max(self.sample_rows, SAMPLE_BLOCK):  # a run is never split
            self._thin()

    def _keep(self, piece):
        if len(piece[0]):
            self.pieces.append(piece)
            self.sampled += len(piece[0])

    def _start_spill(self):
        """The tag became large: its rows so far go to the file and the sample is thinned."""
        # Unbuffered: numpy then writes and reads the arrays in place instead of copying them.
        self.spill = tempfile.TemporaryFile(prefix="tag-rows-", buffering=0) if self.keep_all else False
        if self.keep_all:
            for piece in self.pieces:
                self._spill(piece)
        self._thin()

    def _spill(self, piece=None):
        """Rows for the file, SPILL_ROWS at a time (the last ones, fewer, without a piece), so
        that the pieces read back are the same however the rows came: values, seconds and
        texts, these empty when all are of the export's form."""
        import numpy

        if piece is not None:
            self.unspilled.append(piece)
        if sum(len(values) for values, _, _ in self.unspilled) < (SPILL_ROWS if piece is not None else 1):
            return
        values, seconds, texts = joined(self.unspilled)
        whole = len(values) - len(values) % SPILL_ROWS if piece is not None else len(values)
        for first in range(0, whole, SPILL_ROWS):
            part = slice(first, min(first + SPILL_ROWS, whole))
            for array in (values[part], seconds[part], numpy.zeros(0, dtype="S1") if texts is None else texts[part]):
                numpy.save(self.spill, array)
        self.unspilled = [] if whole == len(values) else \
            [(values[whole:], seconds[whole:], None if texts is None else texts[whole:])]

    def _thin(self):
        """Keeps every other run of the sample: the stride doubles."""
        import numpy

        first = 0
        for index, (values, seconds, texts) in enumerate(self.pieces):
            keep = ((first + numpy.arange(len(values))) // SAMPLE_BLOCK) % 2 == 0
            first += len(values)
            self.pieces[index] = values[keep], seconds[keep], None if texts is None else texts[keep]
        self.sampled = sum(len(values) for values, _, _ in self.pieces)
        self.stride *= 2

    @property
    def large(self):
        self._flush()
        return self.spill is not None

    def chunks(self):
        """Yields (index of the first row, values, seconds, texts or None) over all rows in
        order (kept with keep_all only)."""
        import numpy

        self._flush()
        if self.spill is False:
            raise ValueError("the rows of a large tag were not kept")
        if self.spill is None:
            if self.count:
                yield (0,) + self._sample()
            return
        self._spill()
        self.spill.seek(0)
        first = 0
        while first < self.count:
            values, seconds, texts = (numpy.load(self.spill) for _ in range(3))
            yield first, values, seconds, texts if len(texts) else None
            first += len(values)

    def _flush(self):
        import numpy

        if self.pending:
            texts = numpy.array([text for text, _ in self.pending])
            values = numpy.array([number for _, number in self.pending], dtype=float)
            self.pending = []
            self.add_piece(*with_seconds(values, texts))

    def _sample(self):
        """The sample as one piece."""
        self._flush()
        if len(self.pieces) != 1:
            self.pieces[:] = [joined(self.pieces)]
        return self.pieces[0]

    @property
    def values(self):
        return self._sample()[0]

    @property
    def seconds(self):
        return self._sample()[1]

    def timestamp(self, index):
        values, seconds, texts = self._sample()
        return texts_at(seconds, texts, [index])[0]

    def timestamps(self):
        """The timestamp texts of the sample (str, trimmed)."""
        values, seconds, texts = self._sample()
        return texts_at(seconds, texts, range(len(values)))

    def extend(self, other):
        """Appends the rows of another TagRows (a tag named twice in the dataset)."""
        for _, values, seconds, texts in other.chunks():
            self.add_piece(values, seconds, texts)

    def __len__(self):
        return self.count + len(self.pending)


def joined(pieces):
    """Pieces of rows (values, seconds, texts or None) as one."""
    import numpy

    if not pieces:
        return numpy.zeros(0), numpy.zeros(0), None
    if len(pieces) == 1:
        return pieces[0]
    texts = None
    if any(texts is not None for _, _, texts in pieces):
        texts = numpy.concatenate([export_form_texts(seconds) if texts is None else texts
                                   for _, seconds, texts in pieces])
    return (numpy.concatenate([values for values, _, _ in pieces]),
            numpy.concatenate([seconds for _, seconds, _ in pieces]), texts)


class DatasetReader(RowBuffer):
    """Reads the dataset file front to back, READ_BYTES at a time into one buffer, and hands out
    its tag objects one after the other, so that memory follows the largest tag (bounded, see
    TagRows), not the file.

    The file is one JSON object; its "tags" array holds tag objects with "tag", "table" and
    "rows". Rows of the export's form, {"timestampUtc": "<text>", "value": <number>} with any
    JSON white space, are taken many at a time (PlainRows); any other row, and every other
    member, is decoded by the json module one value at a time. A form PlainRows does not take
    is only slower, never read differently. With readers (a RowReaders), a run of such rows
    longer than a range is parsed on the reader processes (parallel_rows)."""

    def __init__(self, handle, keep_all=True, sample_rows=None, readers=None):
        self.handle = handle
        self.keep_all = keep_all
        self.sample_rows = sample_rows
        self.readers = readers
        self.data = None  # the buffer: a bytearray, its data from 0 to end
        self.end = 0
        self.pos = 0
        self.consumed = 0  # bytes of the file before the buffer
        self.at_end = False
        self.scan = SCAN_BYTES  # the bytes PlainRows looks at next
        self.room(READ_BYTES + SCAN_BYTES)

    # ---- the buffer ------------------------------------------------------------------------
    def room(self, size):
        """Makes the buffer hold at least size bytes of data (and its slack), keeping its data."""
        RowBuffer.room(self, size, self.end)

    def more(self):
        """Appends the next piece of the file to the unread rest; False at the end of it."""
        if self.at_end:
            return False
        rest = self.end - self.pos
        self.bytes[:rest] = self.bytes[self.pos:self.end]
        self.consumed += self.pos
        self.pos, self.end = 0, rest
        self.room(rest + READ_BYTES)
        count = self.handle.readinto(memoryview(self.data)[rest:len(self.data) - READ_PAST])
        if not count:
            self.at_end = True
            return False
        self.end += count
        return True

    def go_to(self, offset):
        """Goes on reading at that offset of the file."""
        if self.consumed <= offset <= self.consumed + self.end:
            self.pos = offset - self.consumed
            return
        self.handle.seek(offset)
        self.consumed, self.pos, self.end, self.at_end = offset, 0, 0, False

    def error(self, what):
        return ValueError(f"{what} at byte {self.consumed + self.pos}")

    def peek(self):
        """The next byte that is not white space (consumed no further); b"" at the end."""
        while True:
            self.pos = _SPACE.match(self.data, self.pos, self.end).end()
            if self.pos < self.end or not self.more():
                return bytes(self.data[self.pos:min(self.pos + 1, self.end)])

    def expect(self, byte, what):
        if self.peek() != byte:
            raise self.error(f"expected {what}")
        self.pos += 1

    def value(self):
        """The next JSON value, decoded. A value runs at most MAX_VALUE_BYTES."""
        self.peek()
        window = 512
        while True:
            available = self.end - self.pos
            if window > available and self.more():
                continue
            piece = bytes(self.data[self.pos:self.pos + min(window, available)])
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
        rows = TagRows(self.keep_all, self.sample_rows)
        for name in self.members():
            if name == "rows":
                # As with any JSON object, the last of a repeated member counts.
                rows = TagRows(self.keep_all, self.sample_rows)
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
        for _ in self.elements():
            if not self.plain_rows(into):
                into.add(self.value())

    def plain_rows(self, into):
        """Takes the rows of the export's form from here on, as many as a stretch of the buffer
        holds, up to the first of another form; False when there is none here."""
        if self.readers is not None and self.scan == SCAN_BYTES and self.parallel_rows(into):
            return True
        if self.end - self.pos < SCAN_BYTES:
            self.more()
        if self.peek() != b"{":
            return False
        start = self.pos
        limit = min(self.end, start + self.scan)
        close = self.data.find(b"]", start, limit)
        end = self.data.rfind(b"}", start, limit if close < 0 else close) + 1
        rows = PlainRows(self, start, end) if end > start else None
        if rows is None or not rows.count:
            self.scan = MIN_SCAN_BYTES
            return False
        into.add_plain(rows)
        self.pos = rows.end
        # A stretch read whole: the next may be longer. One cut short by a row of another
        # form: the next is as long as what was taken, so rows of two forms by turns cost
        # little more than reading them one at a time.
        self.scan = min(SCAN_BYTES, 2 * self.scan) if rows.end == end else max(MIN_SCAN_BYTES, rows.end - start)
        return True

    def parallel_rows(self, into):
        """Takes the rows of the export's form from here on as plain_rows does, a range of about
        RANGE_BYTES at a time parsed on the reader processes, while a run of rows longer than a
        range lies ahead; False when none does (see RangeCutter for where ranges end). A range
        whose rows are not all of the export's form ends the run after its last row of that
        form: the reading goes on from there one stretch at a time."""
        import isolation_forest_readers

        size = isolation_forest_readers.RANGE_BYTES
        if self.peek() != b"{":
            return False
        entry = self.consumed + self.pos
        cutter = isolation_forest_readers.RangeCutter(self.handle)
        if cutter.range_at(entry, size, MIN_SCAN_BYTES)[2]:
            return False
        taken = None
        ranges = self.ranges(cutter, entry, size)
        gathered = self.readers.gathered(self.handle.name, ranges, self.keep_all)
        try:
            for _, rows in gathered:
                for piece in rows.pieces:
                    if self.keep_all:
                        into.add_piece(*piece)
                    else:
                        into.add_plain(piece)
                if rows.pieces:
                    taken = rows.rows_end
                if not rows.complete:
                    self.scan = MIN_SCAN_BYTES
                    break
        finally:
            gathered.close()
            ranges.close()
        self.go_to(entry if taken is None else taken)
        return taken is not None

    @staticmethod
    def ranges(cutter, start, size):
        """Yields (start, end, final) of the ranges of rows from that file offset on, up to the
        final one."""
        while True:
            start, end, final = cutter.range_at(start, size, MIN_SCAN_BYTES)
            if end <= start:
                return
            yield start, end, final
            if final:
                return
            start = end


def dataset_tags(path, keep_all=True, sample_rows=None, readers=1):
    """Yields (tag name, TagRows) per tag of the dataset, reading the file as it goes. A tag
    named by several tag objects comes again once the file is read, with all their rows
    together; what was made of it before is then to be replaced. Without keep_all a large
    tag holds its sample only (see TagRows), of sample_rows rows when given. Long runs of rows
    are parsed on up to readers processes; what is read is the same for any number."""
    pool = RowReaders(readers) if readers > 1 else None
    try:
        counts = {}
        with open(path, "rb") as handle:
            for tag, rows in DatasetReader(handle, keep_all, sample_rows, pool).tag_objects():
                counts[tag] = counts.get(tag, 0) + 1
                yield tag, rows
        for tag in sorted(tag for tag, count in counts.items() if count > 1):
            merged = TagRows(keep_all, sample_rows)
            with open(path, "rb") as handle:
                for name, rows in DatasetReader(handle, readers=pool).tag_objects():
                    if name == tag:
                        merged.extend(rows)
            yield tag, merged
    finally:
        if pool is not None:
            pool.close()


def dataset_error(path, error):
    """Prints why the dataset cannot be read; the exit code for it."""
    print(f"Could not read the dataset '{path}': {error}", file=sys.stderr)
    return 1
