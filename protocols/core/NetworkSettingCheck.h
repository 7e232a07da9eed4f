// Checks of the address and port settings a network connection reads before it starts. A
// value that is present must be usable as it stands; a substitute chosen silently (a
// clamped port, a random one, every interface) would have the user look for the
// connection where it is not. The driver refuses to start on a failed check
// (ProtocolBase::refuseStart).
// Thread: pure functions, callable from any thread.
#pragma once

#include <QString>
#include <QVariantMap>
#include <initializer_list>
#include <optional>

class NetworkSettingCheck
{
public:
    struct Result
    {
        bool ok = false;
        QString address; // address(): the text without blanks around it
        quint16 port = 0; // port(): the port number
        // On failure: the setting, its value and what is wrong, e.g.
        // setting=Port value=70000: not a whole number from 1 to 65535
        QString problem;
    };

    enum class EmptyAddress { Refused, Allowed };

    // A port: a whole number from 1 to 65535, as a number or as decimal digits (blanks
    // around them ignored). A missing key gives the fallback, or a refusal without one.
    static Result port(const QVariantMap &settings, const QString &key, std::optional<quint16> fallback);
    // An address (host name or IP address): a text, taken without blanks around it, with no
    // control character left and, unless allowed, not empty. A missing key gives the
    // fallback, or a refusal without one.
    static Result address(const QVariantMap &settings, const QString &key, const std::optional<QString> &fallback,
                          EmptyAddress empty = EmptyAddress::Refused);

    // The problem of the first failed check; empty when all passed.
    static QString firstProblem(std::initializer_list<Result> checks);

    // A setting's value for messages, in JSON notation: texts quoted with control
    // characters escaped, numbers, true/false, null, arrays and objects; cut after 120
    // characters.
    static QString describe(const QVariant &value);

private:
    static Result refused(const QString &key, const QVariant &value, const QString &reason);
    static Result missing(const QString &key);
};
