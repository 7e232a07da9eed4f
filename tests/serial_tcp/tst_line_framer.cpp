// Cutting received bytes into frames: terminators, trimming, partial frames across feeds
// and the bound on a frame's length.
#include <QtTest>

#include "LineFramer.h"

class TestLineFramer : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void frames_data()
    {
        // Each row feeds the bytes in order; left is what must stay buffered after the last feed,
        // and only its length is checked.
        QTest::addColumn<char>("terminator");
        QTest::addColumn<QByteArrayList>("feeds");
        QTest::addColumn<QByteArrayList>("frames");
        QTest::addColumn<QByteArray>("left");
        QTest::newRow("one frame") << '\r' << QByteArrayList{"{}\r"} << QByteArrayList{"{}"} << QByteArray();
        // "c" has no terminator yet, so it stays buffered: one byte left.
        QTest::newRow("two in one feed, rest kept")
            << '\r' << QByteArrayList{"a\rb\rc"} << QByteArrayList{"a", "b"} << QByteArray("c");
        QTest::newRow("split over feeds") << '\n' << QByteArrayList{"ab", "c", "d\ne"} << QByteArrayList{"abcd"}
                                         << QByteArray("e");
        QTest::newRow("terminator alone in a feed") << '\n' << QByteArrayList{"ab", "\n"} << QByteArrayList{"ab"}
                                                   << QByteArray();
        // Whitespace at both ends is cut, here space, tab, \v, \f and \n before the \r.
        QTest::newRow("trimmed both ends") << '\r' << QByteArrayList{" \t{}\v\f \n\r"} << QByteArrayList{"{}"}
                                          << QByteArray();
        // "a\r" yields "a"; the next frame is "\nb", trimmed to "b"; the last \n starts a new
        // frame and stays buffered, one byte.
        QTest::newRow("CR LF: the LF opens the next frame and is trimmed")
            << '\r' << QByteArrayList{"a\r\nb\r\n"} << QByteArrayList{"a", "b"} << QByteArray("\n");
        QTest::newRow("LF framer trims CR") << '\n' << QByteArrayList{"a\r\n"} << QByteArrayList{"a"} << QByteArray();
        QTest::newRow("other terminator is data") << '\n' << QByteArrayList{"a\rb\n"} << QByteArrayList{"a\rb"}
                                                 << QByteArray();
        // "\n  \n" gives an empty frame and a blank one trimmed to empty, and neither is skipped.
        QTest::newRow("empty and blank frames come out empty")
            << '\n' << QByteArrayList{"\n  \n"} << QByteArrayList{"", ""} << QByteArray();
        // An empty feed adds nothing, and three bytes stay buffered.
        QTest::newRow("no terminator") << '\n' << QByteArrayList{"abc", ""} << QByteArrayList{} << QByteArray("abc");
    }
    void frames()
    {
        QFETCH(char, terminator);
        QFETCH(QByteArrayList, feeds);
        QFETCH(QByteArrayList, frames);
        QFETCH(QByteArray, left);
        LineFramer framer(terminator);
        QByteArrayList got;
        for (const QByteArray &feed : feeds) {
            const LineFramer::Result result = framer.feed(feed);
            QCOMPARE(result.oversized, 0);
            got += result.frames;
        }
        QCOMPARE(got, frames);
        QCOMPARE(framer.bufferedBytes(), left.size());
    }

    void bound_data()
    {
        QTest::addColumn<QByteArrayList>("feeds");
        QTest::addColumn<QByteArrayList>("frames");
        QTest::addColumn<int>("oversized");
        QTest::addColumn<qsizetype>("left");
        // Bound of 4 bytes per frame.
        QTest::newRow("at the bound") << QByteArrayList{"abcd\n"} << QByteArrayList{"abcd"} << 0 << qsizetype(0);
        QTest::newRow("over in one feed") << QByteArrayList{"abcde\nok\n"} << QByteArrayList{"ok"} << 1 << qsizetype(0);
        QTest::newRow("over across feeds, dropped up to the terminator")
            << QByteArrayList{"abc", "de", "fgh", "ij\nok\n"} << QByteArrayList{"ok"} << 1 << qsizetype(0);
        // Once a frame is over the bound its bytes are discarded rather than buffered, and the
        // second feed of the same frame adds no second count.
        QTest::newRow("nothing kept while over") << QByteArrayList{"abcdef", "ghijkl"} << QByteArrayList{} << 1
                                                << qsizetype(0);
        // Frames of eight and twelve bytes each exceed the bound once, giving 2, and only "ab" is
        // delivered.
        QTest::newRow("each long frame counted once")
            << QByteArrayList{"abcdefgh\nabcdefgh", "ijkl\nab\n"} << QByteArrayList{"ab"} << 2 << qsizetype(0);
        // After the terminator the count restarts: "xy" plus "z" is three bytes, under the bound,
        // so they are kept.
        QTest::newRow("the next frame starts fresh")
            << QByteArrayList{"abcdefgh", "\nxy", "z"} << QByteArrayList{} << 1 << qsizetype(3);
    }
    void bound()
    {
        QFETCH(QByteArrayList, feeds);
        QFETCH(QByteArrayList, frames);
        QFETCH(int, oversized);
        QFETCH(qsizetype, left);
        LineFramer framer('\n', 4);
        QByteArrayList got;
        int over = 0;
        for (const QByteArray &feed : feeds) {
            const LineFramer::Result result = framer.feed(feed);
            got += result.frames;
            over += result.oversized;
        }
        QCOMPARE(got, frames);
        QCOMPARE(over, oversized);
        QCOMPARE(framer.bufferedBytes(), left);

        // clear() drops the buffer; without it the "xyz" left by the last row would prefix the
        // next frame, making five bytes and an oversized drop.
        framer.clear();
        QCOMPARE(framer.feed("ab\n").frames, QByteArrayList{"ab"});
    }
};

QTEST_APPLESS_MAIN(TestLineFramer)
#include "tst_line_framer.moc"
