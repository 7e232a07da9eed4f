// The text an event line gives for a libmosquitto result code: the library's own, or, for a
// code the library has no text for (it says "Unknown error."), what the code stands for.
// Thread: pure functions, any thread.
#pragma once

#include <QString>

class MosquittoErrorText
{
public:
    static QString of(int rc);
};
