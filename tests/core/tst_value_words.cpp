// How a number text is read for a single- and a double-precision peer, and how a float read
// from a peer is worded: one rule for both types (a number the type cannot represent, beyond
// its range or rounding to zero, is refused), rounded straight from the text, and the
// wording read back as the same float.
#include <QRandomGenerator>
#include <QtTest>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "ValueWords.h"

namespace {
template <typename T>
bool sameBits(T a, T b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

template <typename T>
QString shown(const std::optional<T> &value)
{
    return value ? QString::number(double(*value), 'g', 17) : QStringLiteral("refused");
}

// Significant digits of a number text ("3.4028235e+38": 8).
int significantDigits(const QString &text)
{
    QString mantissa = text.section(u'e', 0, 0);
    mantissa.remove(u'-').remove(u'.');
    while (mantissa.startsWith(u'0'))
        mantissa.remove(0, 1);
    while (mantissa.endsWith(u'0'))
        mantissa.chop(1);
    return int(mantissa.size());
}
} // namespace

class TestValueWords : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void readsNumbers_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("singleTaken");
        QTest::addColumn<float>("single");
        QTest::addColumn<bool>("doubleTaken");
        QTest::addColumn<double>("doubleValue");
        const auto both = [](const char *name, const char *text, float single, double value) {
            QTest::newRow(name) << QString::fromLatin1(text) << true << single << true << value;
        };
        const auto onlyDouble = [](const char *name, const char *text, double value) {
            QTest::newRow(name) << QString::fromLatin1(text) << false << 0.0f << true << value;
        };
        const auto neither = [](const char *name, const char *text) {
            QTest::newRow(name) << QString::fromLatin1(text) << false << 0.0f << false << 0.0;
        };
        both("fraction", "2.5", 2.5f, 2.5);
        both("plus sign", "+3", 3.0f, 3.0);
        both("no leading digit", ".5", 0.5f, 0.5);
        both("negative exponent form", "-1e2", -100.0f, -100.0);
        both("zero with a large negative exponent", "0e-500", 0.0f, 0.0);
        both("negative zero", "-0", -0.0f, -0.0);
        // Beyond the range: to infinity.
        onlyDouble("float beyond its range", "1e39", 1e39);
        onlyDouble("float beyond its range, negative", "-1e39", -1e39);
        neither("double beyond its range", "1e309");
        // Not zero, rounding to zero: refused by the same rule.
        onlyDouble("float below its smallest", "1e-50", 1e-50);
        onlyDouble("float below its smallest, negative", "-1e-50", -1e-50);
        neither("double below its smallest", "1e-400");
        // A number that rounds to a subnormal value is that value.
        both("float's smallest subnormal", "1e-45", FLT_TRUE_MIN, 1e-45);
        onlyDouble("just under half the float's smallest: to zero", "7.006492321624085e-46", 7.006492321624085e-46);
        both("just over half the float's smallest: to it", "7.006492321624086e-46", FLT_TRUE_MIN,
             7.006492321624086e-46);
        onlyDouble("double's smallest subnormal", "4.9e-324", 4.9406564584124654e-324);
        neither("under half the double's smallest: to zero", "2e-324");
        // The largest float's half-way point (to the next power of two): ties go to the even
        // neighbour, which is infinity. The text one below it rounds to the largest float,
        // though as a double both texts are that point.
        both("largest text that rounds to the largest float", "340282356779733661637539395458142568447", FLT_MAX,
             340282356779733661637539395458142568447.0);
        onlyDouble("the largest float's half-way point", "340282356779733661637539395458142568448",
                   340282356779733661637539395458142568448.0);
        both("the largest float's shortest text", "3.4028235e+38", FLT_MAX, 3.4028235e+38);
        onlyDouble("largest double", "1.7976931348623157e308", DBL_MAX);
        neither("double rounding to infinity", "1.7976931348623159e308");
        neither("not a number", "nan");
        neither("infinite", "inf");
        neither("infinite, negative", "-inf");
        neither("infinity spelled out", "infinity");
        neither("letters", "abc");
        neither("empty", "");
        neither("blank before", " 1");
        neither("blank after", "1 ");
        neither("exponent without digits", "1e");
        neither("hexadecimal", "0x10");
        neither("decimal comma", "2,5");
        neither("digit separator", "1_0");
        neither("two signs", "+-5");
    }
    void readsNumbers()
    {
        QFETCH(QString, text);
        QFETCH(bool, singleTaken);
        QFETCH(float, single);
        QFETCH(bool, doubleTaken);
        QFETCH(double, doubleValue);
        const std::optional<float> read_single = ValueWords::singleReal(text);
        QVERIFY2(read_single.has_value() == singleTaken && (!singleTaken || sameBits(*read_single, single)),
                 qPrintable(shown(read_single)));
        const std::optional<double> read_double = ValueWords::doubleReal(text);
        QVERIFY2(read_double.has_value() == doubleTaken && (!doubleTaken || sameBits(*read_double, doubleValue)),
                 qPrintable(shown(read_double)));
    }

    // A float is worded as its shortest text, which reads back as the same float.
    void wordsFloats_data()
    {
        QTest::addColumn<float>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("largest") << FLT_MAX << "3.4028235e+38";
        QTest::newRow("largest, negative") << -FLT_MAX << "-3.4028235e+38";
        QTest::newRow("a tenth") << 0.1f << "0.1";
        QTest::newRow("nine digits needed") << 10.0001545f << "10.0001545";
        QTest::newRow("large exponent") << 1e20f << "1e+20";
        QTest::newRow("small exponent") << 1e-5f << "1e-05";
        QTest::newRow("one and a half") << 1.5f << "1.5";
        QTest::newRow("a round hundred thousand") << 100000.0f << "1e+05";
        QTest::newRow("seven digits") << 1234567.0f << "1234567";
        // 123456792: its shortest digits are 8, the form Qt gives a double of them.
        QTest::newRow("integer a float cannot hold exactly") << 123456789.0f << "123456790";
        QTest::newRow("smallest subnormal") << FLT_TRUE_MIN << "1e-45";
        QTest::newRow("smallest normal") << FLT_MIN << "1.1754944e-38";
        QTest::newRow("zero") << 0.0f << "0";
        QTest::newRow("negative zero, as Qt words a double's") << -0.0f << "0";
        QTest::newRow("large integer, its shortest digits") << -6358283321344.0f << "-6358283300000";
    }
    void wordsFloats()
    {
        QFETCH(float, value);
        QFETCH(QString, text);
        QCOMPARE(ValueWords::singleRealText(value), text);
        const std::optional<float> back = ValueWords::singleReal(text);
        QVERIFY(back && *back == value);
    }

    // Random finite floats of every exponent: the wording reads back as the same float, with
    // at most the nine significant digits a float ever needs. QF_SEED repeats a run.
    void everyFloatWordingReadsBack()
    {
        const quint32 seed = qEnvironmentVariableIsSet("QF_SEED") ? quint32(qEnvironmentVariableIntValue("QF_SEED"))
                                                                  : QRandomGenerator::global()->generate();
        QRandomGenerator random(seed);
        for (int i = 0; i < 20000; ++i) {
            const quint32 bits = random.generate();
            float value = 0;
            std::memcpy(&value, &bits, sizeof value);
            if (!std::isfinite(value))
                continue;
            const QString text = ValueWords::singleRealText(value);
            const std::optional<float> back = ValueWords::singleReal(text);
            QVERIFY2(back && *back == value && significantDigits(text) <= 9,
                     qPrintable(QStringLiteral("seed %1: bits %2 worded %3").arg(seed).arg(bits, 8, 16, QChar(u'0')).arg(text)));
        }
    }
};

QTEST_GUILESS_MAIN(TestValueWords)
#include "tst_value_words.moc"
