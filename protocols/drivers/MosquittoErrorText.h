// The text an event line gives for a libmosquitto result code: the library's own, or, for a
// code the library has no text for (it says "Unknown error."), what the code stands for; for
// an MQTT 5 reason code (128 and above: a broker's refusal or its DISCONNECT), the reason's.
// And the code and text of a refused connection (CONNACK), the same whichever protocol
// version the broker speaks.
// Thread: pure functions, any thread.
#pragma once

#include <QString>

class MosquittoErrorText
{
public:
    static QString of(int rc);
    // The CONNACK code an event line gives: an MQTT 5 reason code of a refusal that MQTT 3.1.1
    // has a code for, as that code (so that the lines read as they did before MQTT 5); any
    // other as it is.
    static int connackCode(int rc);
    // The text of a CONNACK code: the library's CONNACK text for a code of MQTT 3.1.1, the
    // reason's text for one of MQTT 5.
    static QString connackText(int rc);
};
