"""Rows of the report dataset in the export's form, read many thousands at a time.

The report runner's export writes every row of a tag alike, {"timestampUtc": "<text>", "value":
<number>} with the same white space, so one row shows where the parts of the next ones lie
once it is known where their braces open. PlainRows finds those braces in a stretch of the
dataset reader's buffer with numpy, checks every byte of the rows against the layout and cuts
out the texts and numbers of all of them at once.
"""
import re

NUMBER_WIDTH = 40  # longer number texts are read one at a time
LAYOUT_BYTES = 512  # a row whose white space is longer than this is read one at a time
READ_PAST = LAYOUT_BYTES + 8  # the most bytes read past the end of a stretch: the buffer's slack

_WS = rb"[ \t\r\n]*"
# A row of the export's form with any JSON white space: group 1 is its timestamp text (without
# escapes), group 2 its number.
_PLAIN_ROW = re.compile(rb"\{" + _WS + rb'"timestampUtc"' + _WS + rb":" + _WS + rb'"([^"\\\x00-\x1f]*)"' + _WS
                        + rb"," + _WS + rb'"value"' + _WS + rb":" + _WS + rb"(-?[0-9][-+.0-9eE]*)" + _WS + rb"\}")
_ROW_SEPARATOR = re.compile(rb"[ \t\r\n]*,[ \t\r\n]*(?=\{)")
_tables = {}


def byte_table(name):
    """Byte lookup tables: "number", the bytes of a JSON number; "first", those a number begins
    with."""
    import numpy

    if not _tables:
        for table, members in (("number", b"0123456789+-.eE"), ("first", b"0123456789-")):
            _tables[table] = numpy.zeros(256, dtype=bool)
            _tables[table][numpy.frombuffer(members, dtype=numpy.uint8)] = True
    return _tables[name]


class PlainRows:
    """The rows of the export's form, {"timestampUtc": "<text>", "value": <number>}, at the start
    of a stretch of the reader's buffer, found and checked many at a time.

    The first row gives the layout: its white space (any JSON white space), the length of its
    text, and the separator before the second row. The rows are taken in order as long as they
    have that layout: where each one's brace opens gives the places of its parts, and every
    byte is checked, the layout's against the first row's, the text's for quotes, backslashes
    and control characters, the number's for the characters of a number, which then convert as
    Python converts them. So the rows taken are read as the json module would read them, and
    the first row of another form is left to it. values holds the rows' numbers (float64),
    texts their timestamp texts, cut out with take()."""

    def __init__(self, reader, start, end):
        """The rows from start, the first byte of a row, to end, after a row's closing brace,
        in the reader's buffer: reader.data (a bytearray with READ_PAST bytes of room after
        the data), reader.bytes and reader.words (the buffer as bytes and as a 64-bit word at
        every byte, numpy arrays) and reader.flags (a boolean array as long, for scratch)."""
        import numpy

        self.count = 0
        self.end = start  # after the last row taken
        first = _PLAIN_ROW.match(reader.data, start, end)
        if first is None:
            return
        text_at, text_end, number_at = first.start(1), first.end(1), first.start(2)
        prefix = bytes(reader.data[start:text_at])
        middle = bytes(reader.data[text_end:number_at])
        tail = bytes(reader.data[first.end(2):first.end()])
        separator = _ROW_SEPARATOR.match(reader.data, first.end(), end)
        if separator is None or max(len(prefix), len(middle), len(tail) + separator.end() - separator.start(),
                                    text_end - text_at) > LAYOUT_BYTES:
            # One row: as the pattern found it.
            try:
                self.values = numpy.array([float(first.group(2))])
            except ValueError:
                return
            self.texts = numpy.frombuffer(first.group(1), dtype=numpy.uint8).reshape(1, -1)
            self.count, self.end = 1, first.end()
            return
        separator = separator.group()
        data, words = reader.bytes, reader.words

        braces = numpy.equal(data[start:end], ord("{"), out=reader.flags[:end - start])
        starts = numpy.flatnonzero(braces)
        starts += start
        count = len(starts)
        ends = numpy.empty(count, dtype=numpy.int64)  # after each row's closing brace
        ends[:-1] = starts[1:]
        ends[:-1] -= len(separator)
        ends[-1] = end
        texts_at = starts + len(prefix)
        middles_at = texts_at + (text_end - text_at)
        numbers_at = middles_at + len(middle)
        numbers_end = ends - len(tail)
        lengths = numbers_end - numbers_at
        ok = (lengths >= 1) & (lengths <= NUMBER_WIDTH)
        # A row of another form can put the places of its parts beyond the stretch: every
        # read stays inside it (the slack after the data covers the longest part).
        for places in (texts_at, middles_at, numbers_at, numbers_end):
            numpy.clip(places, start, end, out=places)
        ok &= self.same(data, words, starts, prefix)
        ok &= self.same(data, words, middles_at, middle)
        ok[:-1] &= self.same(data, words, numbers_end[:-1], tail + separator)
        ok[-1:] &= self.same(data, words, numbers_end[-1:], tail)

        texts = self.gather(words, texts_at, text_end - text_at)
        ok &= ~((texts < 32) | (texts == ord('"')) | (texts == ord("\\"))).any(axis=1)
        numpy.clip(lengths, 0, NUMBER_WIDTH, out=lengths)
        numbers = self.gather(words, numbers_at, max(1, int(lengths.max())))
        ok &= byte_table("first")[numbers[:, 0]]
        taken = count if ok.all() else int(numpy.argmin(ok))
        if not taken:
            return
        width = int(lengths[:taken].max())
        numbers = numbers[:taken, :width] * (numpy.arange(width) < lengths[:taken, None])
        # What Python converts besides JSON numbers: "1_000", "nan" and "inf" (so a value that
        # is not finite has its characters looked at), and texts with a NUL (which the bytes
        # type would drop at the end).
        unusual = numpy.count_nonzero(numbers == 0) != numbers.size - int(lengths[:taken].sum())
        unusual = unusual or bool((numbers == ord("_")).any())
        numbers = numbers.view(f"S{width}").ravel()
        try:
            values = numbers.astype(numpy.float64) if not unusual else None
        except ValueError:  # characters of a number that do not make one ("1-2")
            values = None
        if values is None or not numpy.isfinite(values).all():
            values = self.strict_values(numbers, lengths[:taken])
            taken = len(values)
            if not taken:
                return
        self.values = values
        self.texts = texts[:taken]
        self.count, self.end = taken, int(ends[taken - 1])

    @staticmethod
    def strict_values(numbers, lengths):
        """The values of the number texts (a numpy bytes array, and their lengths) one at a
        time, up to the first that is not made of a JSON number's characters or does not
        convert."""
        import numpy

        allowed = byte_table("number")
        values = []
        for text, length in zip(numbers.tolist(), lengths.tolist()):
            if len(text) != length or not allowed[numpy.frombuffer(text, dtype=numpy.uint8)].all():
                break
            try:
                values.append(float(text))
            except ValueError:
                break
        return numpy.array(values, dtype=numpy.float64)

    @staticmethod
    def same(data, words, places, expected):
        """Whether the bytes at each place are the expected ones, compared eight at a time."""
        import numpy

        result = numpy.ones(len(places), dtype=bool)
        if len(expected) < 8:
            for offset, byte in enumerate(expected):
                result &= data[places + offset] == byte
            return result
        offsets = list(range(0, len(expected) - 7, 8))
        if len(expected) % 8:
            offsets.append(len(expected) - 8)
        for offset in offsets:
            result &= words[places + offset] == int.from_bytes(expected[offset:offset + 8], "little")
        return result

    @staticmethod
    def gather(words, places, width):
        """The width bytes at each place, as a (places x width) byte matrix."""
        import numpy

        columns = max(1, (width + 7) // 8)
        matrix = numpy.empty((len(places), columns), dtype=numpy.uint64)
        for column in range(columns):
            matrix[:, column] = words[places + 8 * column]
        return matrix.view(numpy.uint8)[:, :width]

    def take(self, rows=None):
        """The values and timestamp texts (a numpy bytes array) of the rows at the given
        indices, or of all."""
        import numpy

        values, texts = (self.values, self.texts) if rows is None else (self.values[rows], self.texts[rows])
        if not texts.shape[1]:
            return values, numpy.zeros(len(values), dtype="S1")
        return values, numpy.ascontiguousarray(texts).view(f"S{texts.shape[1]}").ravel()
