"""Reading a long run of a dataset's rows on several processes.

Converting number texts holds Python's interpreter lock, so threads do not spread the reading
of a tag's rows; processes do. The dataset reader (isolation_forest_dataset.py) cuts a run of
rows of the export's form into ranges of the file at row boundaries; each range is parsed by
one of up to READERS processes with PlainRows, as the reader itself parses a stretch, and the
ranges come back in the file's order, so what is read is the same for any number of processes.
At most twice as many ranges as processes are under way at once: memory stays bounded.
"""
import collections
import re

from isolation_forest_rows import PlainRows, RowBuffer

READERS = 4  # at most: on a busy machine each process gets its share of the cores
RANGE_BYTES = 1 << 22  # the bytes of rows one process parses at a time
_GAP = re.compile(rb"[ \t\r\n]*,[ \t\r\n]*")  # between two rows
_buffer = RowBuffer()  # a reading process's buffer, kept from one range to the next


class RangeRows:
    """What one range of rows gives: the rows taken, in order (with convert, pieces (values,
    seconds, texts or None) of the finite values, as TagRows.add_piece takes them; else the
    PlainRows of the range, for TagRows.add_plain), the file offset after the last row taken,
    and whether every row of the range was taken."""

    def __init__(self, pieces, rows_end, complete):
        self.pieces, self.rows_end, self.complete = pieces, rows_end, complete


def parse_range(path, start, end, final, convert):
    """The RangeRows of the file's bytes from start, where a row begins, to end: where the next
    row begins (a range that is not final: its rows and the comma after the last are taken
    whole), or after a row's closing brace (a final range)."""
    import isolation_forest_dataset as dataset

    size = end - start
    _buffer.room(max(size, RANGE_BYTES) + (RANGE_BYTES >> 4))  # ranges differ by a row or so: one buffer for all
    view = memoryview(_buffer.data)
    with open(path, "rb", buffering=0) as handle:
        handle.seek(start)
        got = 0
        while got < size:
            count = handle.readinto(view[got:size])
            if not count:
                break
            got += count
    data, size = _buffer.data, got
    pieces = []
    pos = rows_end = 0
    complete = False
    while True:
        stretch_end = data.rfind(b"}", pos, min(size, pos + dataset.SCAN_BYTES)) + 1
        rows = PlainRows(_buffer, pos, stretch_end) if stretch_end > pos else None
        if rows is None or not rows.count:
            break
        if not convert:
            pieces.append(rows)
        elif rows.finite.all():
            pieces.append(dataset.with_seconds(*rows.take()))
        else:
            pieces.append(dataset.with_seconds(*rows.take(rows.finite.nonzero()[0])))
        pos = rows_end = rows.end
        if rows.end < stretch_end:
            break
        if pos == size:
            complete = final
            break
        gap = _GAP.match(data, pos, size)
        if gap is None:
            break
        pos = gap.end()
        if pos == size:
            complete = not final
            break
    return RangeRows(pieces, start + rows_end, complete)


class RangeCutter:
    """Finds where the ranges of a run of rows end, reading each range once into one buffer
    kept for all (the reader processes read the range again, in parallel)."""

    def __init__(self, handle):
        import os

        self.fd = handle.fileno()
        self.size = os.fstat(self.fd).st_size
        self.buffer = bytearray()

    def range_at(self, start, size, margin):
        """(start, end, final) of the range of rows at that file offset: it ends where the first
        row after size bytes begins (found within margin bytes after them); or, when a ']'
        comes first (the end of the rows, or one in a text) or no row begins in time, after
        the closing brace before that, and is the final one."""
        import os

        if len(self.buffer) < size + margin:
            self.buffer = bytearray(size + margin)
        reach = os.preadv(self.fd, [memoryview(self.buffer)[:min(self.size - start, size + margin)]], start)
        data = self.buffer
        follow = data.find(b"{", size, reach) if size < reach else -1
        close = data.find(b"]", 0, reach if follow < 0 else follow)
        if close < 0 and follow >= 0:
            return start, start + follow, False
        return start, start + data.rfind(b"}", 0, reach if close < 0 else close) + 1, True


class RowReaders:
    """Up to count processes parsing ranges of rows (parse_range). They are started at the first
    range, by forking this process, and end with close()."""

    def __init__(self, count):
        self.count = count
        self.pool = None

    def gathered(self, path, ranges, convert):
        """Yields ((start, end, final), RangeRows) of each range (start, end, final) that ranges
        gives, in its order; ranges is asked for the next one only while fewer than twice as
        many as there are processes are under way. Those under way when the caller stops asking
        are dropped."""
        from concurrent.futures import BrokenExecutor, ProcessPoolExecutor
        import multiprocessing

        if self.pool is None:
            # Forked, so that the processes start without importing anything and read with the
            # module settings of this one.
            self.pool = ProcessPoolExecutor(self.count, multiprocessing.get_context("fork"))
        pending = collections.deque()
        try:
            for item in ranges:
                pending.append((item, self.pool.submit(parse_range, path, *item, convert)))
                if len(pending) >= 2 * self.count:
                    item, future = pending.popleft()
                    yield item, future.result()
            while pending:
                item, future = pending.popleft()
                yield item, future.result()
        except BrokenExecutor as error:
            raise OSError(f"a process reading the rows ended unexpectedly ({error})") from None
        finally:
            for _, future in pending:
                future.cancel()

    def close(self):
        if self.pool is not None:
            self.pool.shutdown(wait=True, cancel_futures=True)
            self.pool = None
