"""The timestamp texts of the report dataset as seconds since the epoch, and back.

The export writes every time in one form, 2026-03-01T08:15:00.000Z, which is read by array
arithmetic and, being the only text of its moment in that form, is written again from its
seconds: the rows of a tag keep their seconds only (TagRows), and the text of a row whose time
is of another form besides.
"""
import warnings
from datetime import datetime, timezone

PARSE_BLOCK = 1 << 16  # timestamp texts read at once
EXPORT_FORM_BYTES = 24


def read_times(texts):
    """Seconds since the epoch of each timestamp text (a numpy bytes array; ISO 8601, UTC when
    it has no zone), NaN when a text is not a time; and whether each text is of the export's
    form, so that export_form_texts gives it back from its seconds."""
    import numpy

    seconds = numpy.empty(len(texts))
    for start in range(0, len(texts), PARSE_BLOCK):  # a block at a time: the arithmetic takes memory
        seconds[start:start + PARSE_BLOCK] = export_form_seconds(texts[start:start + PARSE_BLOCK])
    exported = ~numpy.isnan(seconds)
    rest = numpy.flatnonzero(~exported)
    if len(rest):
        seconds[rest] = parse_texts([texts[i].decode("utf-8", "replace").strip() for i in rest])
    return seconds, exported


def export_form_seconds(texts):
    """Seconds of each text of exactly the form 2026-03-01T08:15:00.000Z, NaN for the others."""
    import numpy

    count = len(texts)
    result = numpy.full(count, numpy.nan)
    width = texts.dtype.itemsize if count else 0
    if width < EXPORT_FORM_BYTES:
        return result
    chars = numpy.ascontiguousarray(texts).view(numpy.uint8).reshape(count, width)
    ok = numpy.ones(count, dtype=bool)
    for column in range(EXPORT_FORM_BYTES, width):
        ok &= chars[:, column] == 0
    for position, mark in ((10, b"T"), (13, b":"), (16, b":"), (19, b"."), (23, b"Z")):
        ok &= chars[:, position] == mark[0]
    for column in (11, 12, 14, 15, 17, 18, 20, 21, 22):
        ok &= chars[:, column] - numpy.uint8(48) <= 9

    def number(rows, first, last):
        value = rows[:, first].astype(numpy.int64) - 48
        for column in range(first + 1, last):
            value = value * 10 + rows[:, column] - 48
        return value

    # The date, the first ten characters, is read where it changes: a tag's rows come in time
    # order, so a day's rows share it.
    keys = numpy.ascontiguousarray(chars[:, :16]).view(numpy.uint64)
    changed = numpy.ones(count, dtype=bool)
    changed[1:] = (keys[1:, 0] != keys[:-1, 0]) | ((keys[1:, 1] ^ keys[:-1, 1]) & numpy.uint64(0xFFFF) != 0)
    every_row = numpy.count_nonzero(changed) * 2 > count  # times in no order: each row's date is read
    dates = chars if every_row else chars[changed]
    date_ok = (dates[:, 4] == ord("-")) & (dates[:, 7] == ord("-"))
    for column in (0, 1, 2, 3, 5, 6, 8, 9):
        date_ok &= dates[:, column] - numpy.uint8(48) <= 9
    year, month, day = number(dates, 0, 4), number(dates, 5, 7), number(dates, 8, 10)
    leap = (year % 4 == 0) & ((year % 100 != 0) | (year % 400 == 0))
    month_days = numpy.array([0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31])[numpy.clip(month, 0, 12)]
    month_days = month_days + (leap & (month == 2))
    date_ok &= (month >= 1) & (month <= 12) & (day >= 1) & (day <= month_days)
    # Days since 1970-01-01 of the civil date (the proleptic Gregorian calendar).
    shifted = year - (month <= 2)
    era = numpy.floor_divide(shifted, 400)
    of_era = shifted - era * 400
    of_year = (153 * (month + numpy.where(month > 2, -3, 9)) + 2) // 5 + day - 1
    of_era_days = of_era * 365 + of_era // 4 - of_era // 100 + of_year
    days = era * 146097 + of_era_days - 719468
    date_of_row = slice(None) if every_row else numpy.cumsum(changed) - 1
    ok &= date_ok[date_of_row]

    hour, minute = number(chars, 11, 13), number(chars, 14, 16)
    second, milli = number(chars, 17, 19), number(chars, 20, 23)
    ok &= (hour < 24) & (minute < 60) & (second < 60)
    seconds = days[date_of_row] * 86400 + hour * 3600 + minute * 60 + second
    result[ok] = seconds[ok] + milli[ok] / 1000.0
    return result


def export_form_texts(seconds):
    """The texts of the export's form of the seconds that export_form_seconds gave (a numpy
    bytes array): whole milliseconds of years 0 to 9999, so each is the text it was read from."""
    import numpy

    milliseconds = numpy.rint(numpy.asarray(seconds) * 1000.0).astype(numpy.int64)
    texts = numpy.datetime_as_string(milliseconds.astype("datetime64[ms]"), unit="ms")
    return numpy.char.add(texts, "Z").astype(f"S{EXPORT_FORM_BYTES}")


def texts_at(seconds, texts, rows):
    """The timestamp texts (str, trimmed) of the rows at the given indices: from texts (a numpy
    bytes array) when given, else from the seconds, which are then all of the export's form."""
    if texts is not None:
        return [texts[row].decode("utf-8", "replace").strip() for row in rows]
    return [text.decode("ascii") for text in export_form_texts(seconds[list(rows)]).tolist()] if len(rows) else []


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
