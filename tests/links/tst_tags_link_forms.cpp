// The links editor's script and tag forms as pure conversions: stored script maps to form
// values and back, the tag form's fields per connection type, and the submitted values to
// tag options with every refusal text.
#include <QtTest>

#include "TagsLinkScriptForm.h"
#include "TagsLinkTagForm.h"

namespace {

// Collects the "key" of each entry in the descriptor's "fields" list, in order, so a row can
// compare the form's field sequence exactly; a descriptor without "fields" gives an empty list.
QStringList fieldKeys(const QVariantMap &descriptor)
{
    QStringList keys;
    for (const QVariant &field : descriptor.value("fields").toList())
        keys << field.toMap().value("key").toString();
    return keys;
}

// Stored script used as the existing config. Its timeout 5000, return type 2 and enabled false
// differ from the defaults (3000, 1, true), so rows can tell kept values from defaults. "Extra"
// shows that unknown keys survive. It has ScriptArgs but no ScriptArgsText.
const QVariantMap kScript{{"ScriptName", "P::t"}, {"ScriptPath", "/opt/s.py"}, {"ScriptCommand", "python3"},
                          {"ScriptArgs", QStringList{"--a", "1"}}, {"ScriptTimeout", 5000},
                          {"ScriptReturnType", 2}, {"ScriptEnabled", false}, {"Extra", "kept"}};

// Takes the map by value and returns the changed copy, so shared row maps such as form or modbus
// stay unchanged; an existing key is replaced.
QVariantMap with(QVariantMap map, const QString &key, const QVariant &value)
{
    map.insert(key, value);
    return map;
}

} // namespace

// Data-driven Qt tests. Each _data slot adds named rows, and the matching slot fetches the columns
// by name and checks one static call of TagsLinkScriptForm or TagsLinkTagForm against them.
class TestTagsLinkForms : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Stored keys are PascalCase and the shown form keys are camelCase. With no ScriptArgsText,
    // the inputs are ScriptArgs joined by spaces ("--a","1" -> "--a 1"). ScriptName and Extra
    // never reach the form.
    void normalizeScriptConfig_data()
    {
        QTest::addColumn<QVariantMap>("stored");
        QTest::addColumn<QVariantMap>("shown");
        QTest::newRow("no script") << QVariantMap()
                                   << QVariantMap{{"scriptPath", ""}, {"scriptCommand", ""}, {"scriptInputs", ""},
                                                  {"scriptTimeout", 3000}, {"scriptReturnType", 1},
                                                  {"scriptEnabled", true}};
        QTest::newRow("arguments without their text")
            << kScript << QVariantMap{{"scriptPath", "/opt/s.py"}, {"scriptCommand", "python3"}, {"scriptInputs", "--a 1"},
                                      {"scriptTimeout", 5000}, {"scriptReturnType", 2}, {"scriptEnabled", false}};
        // Timeout 0 falls back to 3000 and return type 7 to 1. ScriptArgsText is trimmed ("  -x  "
        // -> "-x"), but the path " p " is shown untrimmed.
        QTest::newRow("out of range")
            << QVariantMap{{"ScriptPath", " p "}, {"ScriptArgsText", "  -x  "}, {"ScriptTimeout", 0},
                           {"ScriptReturnType", 7}}
            << QVariantMap{{"scriptPath", " p "}, {"scriptCommand", ""}, {"scriptInputs", "-x"}, {"scriptTimeout", 3000},
                           {"scriptReturnType", 1}, {"scriptEnabled", true}};
    }

    void normalizeScriptConfig()
    {
        QFETCH(QVariantMap, stored);
        QFETCH(QVariantMap, shown);
        // Whole-map comparison, so any extra key in the normalized result fails the row.
        QCOMPARE(TagsLinkScriptForm::normalizeScriptConfig(stored), shown);
    }

    // The rows fix the order of checks. Blank path, command and inputs remove the script even with
    // timeout -4. A command or inputs without a path gives the path refusal. A path without a
    // command is refused for the command before timeout 0 is looked at.
    void validateScriptConfig_data()
    {
        QTest::addColumn<QVariantMap>("values");
        QTest::addColumn<QVariantMap>("existing");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QVariantMap>("expected");
        // Padded values that a successful build stores trimmed, e.g. " /opt/s.py " -> "/opt/s.py".
        const QVariantMap form{{"scriptPath", " /opt/s.py "}, {"scriptCommand", " python3 "},
                               {"scriptInputs", " --name  \"a b\" "}};
        QTest::newRow("blank removes the script") << QVariantMap{{"scriptPath", " "}, {"scriptTimeout", -4}} << kScript
                                                  << QString() << QVariantMap();
        QTest::newRow("command without path") << QVariantMap{{"scriptCommand", "sh"}} << QVariantMap()
                                              << "Script folder/path is required." << QVariantMap();
        QTest::newRow("inputs without path") << QVariantMap{{"scriptInputs", "-x"}} << QVariantMap()
                                             << "Script folder/path is required." << QVariantMap();
        QTest::newRow("path without command, bad timeout")
            << QVariantMap{{"scriptPath", "/s"}, {"scriptTimeout", 0}} << QVariantMap() << "Script command is required."
            << QVariantMap();
        // ScriptName comes from the name argument "P::t". Arguments split on whitespace without
        // honouring quotes: "--name  \"a b\"" -> "--name", "\"a", "b\"". ScriptArgsText keeps the
        // trimmed text with its double space. Timeout, return type and enabled take 3000, 1, true
        // because the form omits them.
        const QVariantMap made{{"ScriptName", "P::t"}, {"ScriptPath", "/opt/s.py"}, {"ScriptCommand", "python3"},
                               {"ScriptArgs", QStringList{"--name", "\"a", "b\""}},
                               {"ScriptArgsText", "--name  \"a b\""}, {"ScriptTimeout", 3000},
                               {"ScriptReturnType", 1}, {"ScriptEnabled", true}};
        QTest::newRow("new script, quotes do not group") << form << QVariantMap() << QString() << made;
        // Built from kScript, so timeout 5000, return type 2, enabled false and Extra are kept.
        // Inputs of only spaces give an empty ScriptArgs list and ScriptArgsText "".
        QVariantMap kept = kScript;
        kept.insert({{"ScriptPath", "/opt/s.py"}, {"ScriptCommand", "python3"}, {"ScriptArgs", QStringList()},
                     {"ScriptArgsText", ""}});
        QTest::newRow("stored timeout, type and enabled kept, extra key kept")
            << with(with(form, "scriptInputs", "   "), "scriptPath", "/opt/s.py") << kScript << QString() << kept;
        // A timeout key present but empty is refused even though the existing script has 5000;
        // only an absent key falls back to the stored value.
        QTest::newRow("empty timeout") << with(form, "scriptTimeout", "") << kScript
                                       << "Timeout must be greater than 0." << QVariantMap();
        QTest::newRow("negative timeout") << with(form, "scriptTimeout", -1) << QVariantMap()
                                          << "Timeout must be greater than 0." << QVariantMap();
        // Output types 4 and -1 are both refused with the same text.
        QTest::newRow("output type 4") << with(form, "scriptReturnType", 4) << QVariantMap() << "Invalid output type."
                                       << QVariantMap();
        QTest::newRow("output type -1") << with(form, "scriptReturnType", -1) << QVariantMap()
                                        << "Invalid output type." << QVariantMap();
    }

    void validateScriptConfig()
    {
        QFETCH(QVariantMap, values);
        QFETCH(QVariantMap, existing);
        QFETCH(QString, error);
        QFETCH(QVariantMap, expected);
        // The result starts with a "stale" key, so an accepted row proves the call replaces the
        // map rather than merging into it; refused rows leave result unchecked.
        QVariantMap result{{"stale", true}};
        QString text;
        // The return value must be true exactly when the row expects no refusal text.
        QCOMPARE(TagsLinkScriptForm::validateScriptConfig(values, "P::t", existing, result, text), error.isEmpty());
        QCOMPARE(text, error);
        if (error.isEmpty())
            QCOMPARE(result, expected);
    }

    // The int type is cast to ProtocolType. Rows list only the values that matter; the test slot
    // checks just those keys. A new Modbus server tag (type 1) shows address 0 and registerType 4.
    void tagFormDescriptor_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QVariantMap>("options");
        QTest::addColumn<QVariantMap>("settings");
        QTest::addColumn<QStringList>("fields");
        QTest::addColumn<QVariantMap>("values");
        QTest::newRow("Modbus server, new tag") << 1 << "" << QVariantMap() << QVariantMap()
                                                << QStringList{"name", "address", "registerType"}
                                                << QVariantMap{{"name", ""}, {"address", 0}, {"registerType", 4}};
        // Stored options come before settings. A client id setting of 0 is shown as 1, while a
        // stored Id of 300 is shown unchanged even though the setting is "5".
        QTest::newRow("Modbus client, id from a zero setting")
            << 2 << "hr" << QVariantMap{{"Address", 7}, {"RegisterType", 3}} << QVariantMap{{"id", 0}}
            << QStringList{"name", "address", "registerType", "id"}
            << QVariantMap{{"name", "hr"}, {"address", 7}, {"registerType", 3}, {"id", 1}};
        QTest::newRow("Modbus client, stored id out of range")
            << 3 << "hr" << QVariantMap{{"Id", 300}} << QVariantMap{{"id", "5"}}
            << QStringList{"name", "address", "registerType", "id"} << QVariantMap{{"id", 300}};
        // Without MqttDashboardEnabled only name and variable are fields, and a stored Min is not
        // shown. With it, min, max, color and unit are added, and color defaults to "#2f7dd7".
        QTest::newRow("MQTT without dashboard") << 5 << "t" << QVariantMap{{"Variable", "a/b"}, {"Min", 1}}
                                                << QVariantMap() << QStringList{"name", "variable"}
                                                << QVariantMap{{"variable", "a/b"}};
        QTest::newRow("MQTT with dashboard")
            << 5 << "" << QVariantMap() << QVariantMap{{"MqttDashboardEnabled", true}}
            << QStringList{"name", "variable", "min", "max", "color", "unit"}
            << QVariantMap{{"color", "#2f7dd7"}, {"unit", ""}};
        // The method comes from the connection's "Method" setting, else "GET".
        QTest::newRow("REST client, method of the connection")
            << 9 << "" << QVariantMap() << QVariantMap{{"Method", "POST"}} << QStringList{"name", "variable", "method"}
            << QVariantMap{{"method", "POST"}};
        QTest::newRow("REST client, default method") << 9 << "" << QVariantMap() << QVariantMap()
                                                     << QStringList{"name", "variable", "method"}
                                                     << QVariantMap{{"method", "GET"}};
        // The SQL type (10) has only a name field; it is the one type here with a hint, as the
        // test slot checks.
        QTest::newRow("SQL database") << 10 << "" << QVariantMap() << QVariantMap() << QStringList{"name"}
                                      << QVariantMap{{"scriptTimeout", 3000}};
        // A type with no registered form falls back to name and variable.
        QTest::newRow("unregistered type") << 0 << "" << QVariantMap() << QVariantMap()
                                           << QStringList{"name", "variable"} << QVariantMap{{"variable", ""}};
    }

    void tagFormDescriptor()
    {
        QFETCH(int, type);
        QFETCH(QString, tag);
        QFETCH(QVariantMap, options);
        QFETCH(QVariantMap, settings);
        QFETCH(QStringList, fields);
        QFETCH(QVariantMap, values);
        // "P" is the connection name; an empty tag makes it a create form, and the title follows
        // from that.
        const QVariantMap form = TagsLinkTagForm::descriptor("P", tag, ProtocolType(type), options, settings);
        QCOMPARE(form.value("ok"), QVariant(true));
        QCOMPARE(form.value("title"), QVariant(tag.isEmpty() ? "Create Tag" : "Edit Tag"));
        QCOMPARE(form.value("originalTag"), QVariant(tag));
        QCOMPARE(fieldKeys(form), fields);
        const QVariantMap shown = form.value("values").toMap();
        // Only the fields' keys and the six script values; min and max only when stored.
        const QStringList script_keys{"scriptPath", "scriptCommand", "scriptInputs", "scriptTimeout",
                                      "scriptReturnType", "scriptEnabled"};
        for (const QString &key : shown.keys())
            QVERIFY2(fields.contains(key) || script_keys.contains(key), qPrintable(key));
        for (const QString &key : fields + script_keys)
            QVERIFY2(shown.contains(key) || key == "min" || key == "max", qPrintable(key));
        // Only the listed values are compared, so defaults a row does not name are left free.
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            QVERIFY2(shown.value(it.key()) == it.value(), qPrintable(it.key()));
        // The hint is non-empty exactly when the type is 10.
        QCOMPARE(form.value("hint").toString().isEmpty(), type != 10);
        // No row stores a ScriptConfig in its options, so every descriptor here reports no script.
        QCOMPARE(form.value("hasScript"), QVariant(false));
    }

    // Options is both the input (stored tag options) and the output; the stored column is the
    // options expected after a successful apply. Modbus values sit at the accepted edges: address
    // 65535 and id 247.
    void tagFormApply_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QVariantMap>("settings");
        QTest::addColumn<QVariantMap>("options");
        QTest::addColumn<QVariantMap>("values");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QVariantMap>("stored");
        const QVariantMap none;
        const QVariantMap dashboard{{"MqttDashboardEnabled", true}};
        const QVariantMap modbus{{"address", 65535}, {"registerType", 9}, {"id", 247}};
        // A Modbus client (type 2) writes Address, RegisterType and Id. The stored Variable stays
        // because these values carry no variable.
        QTest::newRow("Modbus limits accepted") << 2 << none << QVariantMap{{"Variable", "v"}} << modbus << QString()
                                                << QVariantMap{{"Variable", "v"}, {"Address", 65535},
                                                               {"RegisterType", 9}, {"Id", 247}};
        // A Modbus server (type 1) removes a stored Id.
        QTest::newRow("server drops the id") << 1 << none << QVariantMap{{"Id", 3}} << modbus << QString()
                                             << QVariantMap{{"Address", 65535}, {"RegisterType", 9}};
        // Address must lie in 0..65535 and id in 1..247; the rows apply these checks across types
        // 1 to 4.
        QTest::newRow("address 65536") << 1 << none << none << with(modbus, "address", 65536)
                                       << "Register address must be between 0 and 65535." << none;
        QTest::newRow("address -1") << 4 << none << none << with(modbus, "address", -1)
                                    << "Register address must be between 0 and 65535." << none;
        QTest::newRow("id 0") << 3 << none << none << with(modbus, "id", 0)
                              << "Slave/Server id must be between 1 and 247." << none;
        QTest::newRow("id 248") << 2 << none << none << with(modbus, "id", 248)
                                << "Slave/Server id must be between 1 and 247." << none;
        // The variable is trimmed before the emptiness check.
        QTest::newRow("blank variable") << 6 << none << none << QVariantMap{{"variable", "  "}}
                                        << "Variable cannot be empty." << none;
        // The method is trimmed and upper-cased (" patch " -> "PATCH"); any non-blank word is
        // accepted.
        QTest::newRow("method upper-cased") << 9 << none << none
                                            << QVariantMap{{"variable", " /v "}, {"method", " patch "}} << QString()
                                            << QVariantMap{{"Variable", "/v"}, {"Method", "PATCH"}};
        QTest::newRow("any method") << 9 << none << none << QVariantMap{{"variable", "/v"}, {"method", "trace"}}
                                    << QString() << QVariantMap{{"Variable", "/v"}, {"Method", "TRACE"}};
        QTest::newRow("blank method") << 9 << none << none << QVariantMap{{"variable", "/v"}, {"method", " "}}
                                      << "Method cannot be empty." << none;
        // SQL removes Variable and Method from the stored options but leaves other keys such as
        // Unit.
        QTest::newRow("SQL drops variable and method")
            << 10 << none << QVariantMap{{"Variable", "v"}, {"Method", "GET"}, {"Unit", "C"}} << QVariantMap()
            << QString() << QVariantMap{{"Unit", "C"}};
        // MQTT without the dashboard removes the stored Min, Max, Color and Unit.
        QTest::newRow("MQTT without dashboard drops its options")
            << 5 << none << QVariantMap{{"Min", 1.0}, {"Max", 2.0}, {"Color", "#000000"}, {"Unit", "C"}}
            << QVariantMap{{"variable", "t"}} << QString() << QVariantMap{{"Variable", "t"}};
        // The MQTT type's topic check, as the import makes it.
        QTest::newRow("MQTT topic with a misplaced wildcard")
            << 5 << none << none << QVariantMap{{"variable", "plant/a+"}}
            << "Variable cannot be used: a topic filter whose wildcards do not stand alone in their level ('+' in any "
               "level, '#' only as the last) (Variable=\"plant/a+\")"
            << none;
        // The topic is trimmed before it is stored.
        QTest::newRow("MQTT topic filter") << 5 << none << none << QVariantMap{{"variable", " plant/+/x "}} << QString()
                                           << QVariantMap{{"Variable", "plant/+/x"}};
        // A blank min removes the stored Min 5.0. Max "12" is stored as the number 12.0. Color
        // keeps its letter case and unit is trimmed.
        QTest::newRow("dashboard values") << 5 << dashboard << QVariantMap{{"Min", 5.0}}
                                          << QVariantMap{{"variable", "t"}, {"min", " "}, {"max", "12"},
                                                         {"color", "#2F7dD7"}, {"unit", " bar "}}
                                          << QString()
                                          << QVariantMap{{"Variable", "t"}, {"Max", 12.0}, {"Color", "#2F7dD7"},
                                                         {"Unit", "bar"}};
        QTest::newRow("blank color removes it") << 5 << dashboard << QVariantMap{{"Color", "#111111"}}
                                                << QVariantMap{{"variable", "t"}, {"color", " "}} << QString()
                                                << QVariantMap{{"Variable", "t"}};
        // Color must be "#" followed by six hex digits; a missing "#" and five digits are both
        // refused.
        QTest::newRow("color without #") << 5 << dashboard << none << QVariantMap{{"variable", "t"}, {"color", "2f7dd7"}}
                                         << "Color must use #RRGGBB format." << none;
        QTest::newRow("color of five digits") << 5 << dashboard << none
                                              << QVariantMap{{"variable", "t"}, {"color", "#2f7dd"}}
                                              << "Color must use #RRGGBB format." << none;
        // Values with no script keys leave the stored ScriptConfig untouched; all-blank script
        // keys remove it; a command without a path gives the script form's refusal.
        QTest::newRow("no script keys keep the script") << 6 << none << QVariantMap{{"ScriptConfig", kScript}}
                                                        << QVariantMap{{"variable", "k"}} << QString()
                                                        << QVariantMap{{"Variable", "k"}, {"ScriptConfig", kScript}};
        QTest::newRow("blank script removes it")
            << 6 << none << QVariantMap{{"ScriptConfig", kScript}}
            << QVariantMap{{"variable", "k"}, {"scriptPath", ""}, {"scriptCommand", " "}, {"scriptInputs", ""}}
            << QString() << QVariantMap{{"Variable", "k"}};
        QTest::newRow("script refusal") << 6 << none << none
                                        << QVariantMap{{"variable", "k"}, {"scriptCommand", "sh"}}
                                        << "Script folder/path is required." << none;
    }

    void tagFormApply()
    {
        QFETCH(int, type);
        QFETCH(QVariantMap, settings);
        QFETCH(QVariantMap, options);
        QFETCH(QVariantMap, values);
        QFETCH(QString, error);
        QFETCH(QVariantMap, stored);
        QString text;
        // "P" and "t" are the connection and tag names used for the script name; options is
        // changed in place.
        const bool ok = TagsLinkTagForm::applyValues("P", "t", ProtocolType(type), settings, values, options, text);
        // The text is compared first so a mismatch shows the refusal text.
        QCOMPARE(text, error);
        QCOMPARE(ok, error.isEmpty());
        // Refused rows do not compare options.
        if (ok)
            QCOMPARE(options, stored);
    }

    // The tag's script is named after the connection and the tag's new name.
    void scriptFollowsTheTagName()
    {
        QVariantMap options{{"ScriptConfig", kScript}};
        QString error;
        // The script name becomes connection + "::" + new tag name ("Pump::renamed"). Timeout and
        // Extra come from the existing ScriptConfig because the values give neither.
        QVERIFY(TagsLinkTagForm::applyValues("Pump", "renamed", 6, {},
                                             {{"variable", "k"}, {"scriptPath", "/s"}, {"scriptCommand", "sh"}},
                                             options, error));
        const QVariantMap script = options.value("ScriptConfig").toMap();
        QCOMPARE(script.value("ScriptName"), QVariant("Pump::renamed"));
        QCOMPARE(script.value("ScriptTimeout"), QVariant(5000));
        QCOMPARE(script.value("Extra"), QVariant("kept"));
    }
};

// Runs the tests under a non-GUI application, which is enough for these map conversions.
QTEST_GUILESS_MAIN(TestTagsLinkForms)
#include "tst_tags_link_forms.moc"
