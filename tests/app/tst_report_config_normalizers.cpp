// The normalisers of the AI report configurations: frequency and language texts, the SMTP
// "host:port" text and report item lists.
#include <QtTest>

#include "ReportConfigNormalizers.h"

using namespace ReportConfigNormalizers;

// Each test comes as a pair in QtTest's data-driven form. The _data slot adds named rows, and the
// slot of the same name runs once per row, fetching each column by its name.
class TestReportConfigNormalizers : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void frequency_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("daily") << "Daily" << "Daily";
        // Outer blanks are trimmed and case is ignored, and the result takes the capitalised form.
        // For example, " WEEKLY " becomes "Weekly" and "cUsToM" becomes "Custom".
        QTest::newRow("upper weekly") << " WEEKLY " << "Weekly";
        QTest::newRow("monthly") << "monthly" << "Monthly";
        QTest::newRow("custom") << "cUsToM" << "Custom";
        // Empty, unknown and inner-blank texts all give an empty result rather than a default. The
        // language normaliser below falls back to English instead.
        QTest::newRow("empty") << "" << "";
        QTest::newRow("unknown") << "hourly" << "";
        QTest::newRow("inner blank") << "dai ly" << "";
    }
    void frequency()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(normalizeReportFrequency(input), expected);
    }

    void language_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        // A blank text falls back to English. Known codes and names map to the English name of the
        // language, in any case, with or without accents and with regional forms such as "Pt-BR".
        QTest::newRow("empty") << "  " << "English";
        QTest::newRow("en") << "EN" << "English";
        QTest::newRow("pt-br") << " Pt-BR " << "Portuguese";
        QTest::newRow("accented") << "Português" << "Portuguese";
        QTest::newRow("brazilian") << "Brazilian Portuguese" << "Portuguese";
        QTest::newRow("español") << "ESPAÑOL" << "Spanish";
        QTest::newRow("es") << "es" << "Spanish";
        // A language that is not recognised is kept: trimmed, but with its case untouched.
        QTest::newRow("other keeps case") << "  Deutsch " << "Deutsch";
    }
    void language()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(normalizeReportLanguage(input), expected);
    }

    void hostPort_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("expected");
        // The host is trimmed and joined to the port by a colon. A port of zero or below is left
        // out, and a blank host gives an empty text whatever the port.
        QTest::newRow("both") << " smtp.test " << 587 << "smtp.test:587";
        QTest::newRow("no port") << "smtp.test" << 0 << "smtp.test";
        QTest::newRow("negative port") << "smtp.test" << -1 << "smtp.test";
        QTest::newRow("empty host") << "  " << 25 << "";
    }
    void hostPort()
    {
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, expected);
        QCOMPARE(smtpHostPort(host, port), expected);
    }

    void items_data()
    {
        QTest::addColumn<QStringList>("available");
        QTest::addColumn<QVariantList>("items");
        QTest::addColumn<QVariantList>("extra");
        QTest::addColumn<QVariantList>("expected");
        // a_on's observation has blanks around it, yet the expected output holds a_on unchanged,
        // so observations come out untrimmed while tags are trimmed.
        const QVariantMap a_on{{"tag", "a"}, {"enabled", true}, {"observation", " note "}};
        const QVariantMap b_off{{"tag", "b"}, {"enabled", false}, {"observation", ""}};
        // Items keep the order given (b before a), not the order of the available tags.
        QTest::newRow("kept in order")
            << QStringList{"a", "b"} << QVariantList{b_off, a_on} << QVariantList() << QVariantList{b_off, a_on};
        // An item holding only a padded tag comes out with the tag trimmed, enabled false and an
        // empty observation.
        QTest::newRow("missing enabled is off")
            << QStringList{"b"} << QVariantList{QVariantMap{{"tag", " b "}}} << QVariantList() << QVariantList{b_off};
        // Only the first item for each available tag is kept. The unknown "zz", the blank tag, the
        // second "a" and the non-map entry are all dropped.
        QTest::newRow("unknown, blank and repeated tags dropped")
            << QStringList{"a"}
            << QVariantList{QVariantMap{{"tag", "zz"}}, QVariantMap{{"tag", " "}}, a_on,
                            QVariantMap{{"tag", "a"}, {"enabled", false}}, QString("garbage")}
            << QVariantList() << QVariantList{a_on};
        // Extra tags are appended after the items, enabled and with an empty observation. "a" is
        // already present and is skipped, " b " is trimmed and added, and "c" is not available and
        // is dropped.
        QTest::newRow("extra tags enabled after items")
            << QStringList{"a", "b"} << QVariantList{a_on} << QVariantList{"a", " b ", "c"}
            << QVariantList{a_on, QVariantMap{{"tag", "b"}, {"enabled", true}, {"observation", ""}}};
        // With no tag available, nothing is kept from either the items or the extra tags.
        QTest::newRow("nothing available") << QStringList() << QVariantList{a_on} << QVariantList{"a"}
                                           << QVariantList();
    }
    void items()
    {
        QFETCH(QStringList, available);
        QFETCH(QVariantList, items);
        QFETCH(QVariantList, extra);
        QFETCH(QVariantList, expected);
        // The available names reach the normaliser as a QSet built from the row's list.
        QCOMPARE(normalizeReportItems(QSet<QString>(available.cbegin(), available.cend()), items, extra), expected);
    }
};

QTEST_GUILESS_MAIN(TestReportConfigNormalizers)
#include "tst_report_config_normalizers.moc"
