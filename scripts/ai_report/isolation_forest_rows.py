"""Rows of the report dataset in the export's form, read many thousands at a time.

The report runner's export writes every row of a tag alike, {"timestampUtc": "<text>", "value":
<number>} with the same white space, so one row shows where the parts of the next ones lie
once it is known where their braces open. PlainRows finds those braces in a stretch of the
dataset reader's buffer with numpy, checks every byte of the rows against the layout and cuts
out the texts and numbers of all of them at once.
"""
import math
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

    if name not in _tables:
        for table, members in (("number", b"0123456789+-.eE"), ("first", b"0123456789-")):
            _tables[table] = numpy.zeros(256, dtype=bool)
            _tables[table][numpy.frombuffer(members, dtype=numpy.uint8)] = True
    return _tables[name]


def _byte_masks():
    """The 64-bit words that keep the first 0 to 8 bytes of a word."""
    import numpy

    if "masks" not in _tables:
        _tables["masks"] = numpy.array([(1 << (8 * kept)) - 1 for kept in range(9)], dtype=numpy.uint64)
    return _tables["masks"]


def row_sums(flags):
    """The number of set flags in each row of a boolean matrix, eight at a time: numpy sums
    along a short axis one element after the other."""
    import numpy

    rows, width = flags.shape
    words = (width + 7) // 8
    if width % 8 or not flags.flags.c_contiguous:
        padded = numpy.zeros((rows, 8 * words), dtype=bool)
        padded[:, :width] = flags
        flags = padded
    flags = flags.view(numpy.uint64)
    total = numpy.zeros(rows, dtype=numpy.uint64)
    for column in range(words):
        total += (flags[:, column] * numpy.uint64(0x0101010101010101)) >> numpy.uint64(56)
    return total.astype(numpy.int64)


def row_any(flags):
    """Whether any flag is set in each row of a boolean matrix."""
    return row_sums(flags) > 0


class RowBuffer:
    """A buffer PlainRows reads: data, a bytearray with READ_PAST bytes of room after what it
    holds, seen as bytes and as a 64-bit word at every byte (bytes and words, numpy arrays),
    and flags, a boolean array as long, for scratch. The buffer is kept, not made anew for every
    piece: fresh memory costs more than reading into it."""

    data = None

    def room(self, size, kept=0):
        """Makes the buffer hold at least size bytes (and its slack), the first kept of those it
        holds kept."""
        import numpy

        if self.data is not None and len(self.data) >= size + READ_PAST:
            return
        data = bytearray(size + READ_PAST)
        if self.data is not None:
            data[:kept] = self.data[:kept]
        self.data = data
        self.bytes = numpy.frombuffer(data, dtype=numpy.uint8)
        self.words = numpy.ndarray((len(data) - 7,), dtype="<u8", buffer=data, strides=(1,))
        self.flags = numpy.empty(len(data), dtype=bool)


class PlainRows:
    """The rows of the export's form, {"timestampUtc": "<text>", "value": <number>}, at the start
    of a stretch of the reader's buffer, found and checked many at a time.

    The first row gives the layout: its white space (any JSON white space), the length of its
    text, and the separator before the second row. The rows are taken in order as long as they
    have that layout: where each one's brace opens gives the places of its parts, and every
    byte is checked, the layout's against the first row's, the text's for quotes, backslashes
    and control characters, the number's for the characters of a number, which then convert as
    Python converts them. So the rows taken are read as the json module would read them, and
    the first row of another form is left to it. take() cuts out their values and timestamp
    texts; finite tells which values are finite numbers."""

    def __init__(self, reader, start, end):
        """The rows from start, the first byte of a row, to end, after a row's closing brace,
        in the reader's RowBuffer."""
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
                self.finite = numpy.array([math.isfinite(float(first.group(2)))])
            except ValueError:
                return
            self.numbers = numpy.array([first.group(2)])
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
        ok &= ~row_any((texts < 32) | (texts == ord('"')) | (texts == ord("\\")))
        numpy.clip(lengths, 0, NUMBER_WIDTH, out=lengths)
        words_of_numbers = self.gather_words(words, numbers_at, max(2, int(lengths.max())))
        for column in range(words_of_numbers.shape[1]):  # the bytes after a number become 0
            words_of_numbers[:, column] &= _byte_masks()[numpy.clip(lengths - 8 * column, 0, 8)]
        numbers = words_of_numbers.view(numpy.uint8)
        # A number begins as JSON has it: a digit, or a minus sign and a digit.
        ok &= byte_table("first")[numbers[:, 0]]
        ok &= (numbers[:, 0] != ord("-")) | (numbers[:, 1] - numpy.uint8(ord("0")) <= 9)
        taken = count if ok.all() else int(numpy.argmin(ok))
        if not taken:
            return
        chars = numbers[:taken]
        # A number of digits with at most one point, after a minus sign or not, converts to a
        # finite value without fail, so its conversion waits until the value is asked for (a
        # training asks for few). Any other (an exponent, or what is no JSON number: "1_000",
        # "nan", a NUL) is converted now, and the first that is no number ends the rows taken.
        digits = (chars - numpy.uint8(ord("0"))) <= 9
        points = row_sums(chars == ord("."))
        plain = row_sums(digits) + points + (chars[:, 0] == ord("-")) == lengths[:taken]
        plain &= points <= 1
        numbers = chars.view(f"S{chars.shape[1]}").ravel()
        self.finite = numpy.ones(taken, dtype=bool)
        odd = numpy.flatnonzero(~plain)
        if len(odd):
            values = self.strict_values(numbers[odd], lengths[odd])
            if len(values) < len(odd):
                taken = int(odd[len(values)])
                if not taken:
                    return
                odd = odd[:len(values)]
            self.finite[odd] = numpy.isfinite(values)
            self.finite = self.finite[:taken]
        self.numbers = numbers[:taken]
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

        return PlainRows.gather_words(words, places, width).view(numpy.uint8)[:, :width]

    @staticmethod
    def gather_words(words, places, width):
        """The width bytes at each place and those after them up to a multiple of eight, as a
        (places x words) matrix of 64-bit words."""
        import numpy

        columns = max(1, (width + 7) // 8)
        matrix = numpy.empty((len(places), columns), dtype=numpy.uint64)
        for column in range(columns):
            matrix[:, column] = words[places + 8 * column]
        return matrix

    def take(self, rows=None):
        """The values and timestamp texts (a numpy bytes array) of the rows at the given
        indices, or of all."""
        import numpy

        numbers, texts = (self.numbers, self.texts) if rows is None else (self.numbers[rows], self.texts[rows])
        values = numbers.astype(numpy.float64)
        if not texts.shape[1]:
            return values, numpy.zeros(len(values), dtype="S1")
        return values, numpy.ascontiguousarray(texts).view(f"S{texts.shape[1]}").ravel()
