// Why a value an OPC UA client was writing did not get a good answer: the server refused it,
// the channel or the session went away before the value reached the server (it was not
// applied), or the answer was lost with the channel (the server may have applied it). Only a
// refusal is the server's word on the value; the other two are the session's end, whatever
// the status says (a data type read that failed because the channel closed, a write answered
// by the library as its channel closed, a server that answers that the session is unknown).
// Thread: pure functions, callable from any thread.
#pragma once

#include <open62541/types.h>

class UaWriteFailure
{
public:
    enum class Cause {
        Refused,     // the server answered with a refusal of the value
        SessionGone, // not applied: the channel or session was gone first
        AnswerLost,  // sent, and its answer went with the channel
    };

    // Whether a status says that the request's channel or session is gone (closed, unknown to
    // the server, never connected, shut down).
    static bool sessionGone(UA_StatusCode status);
    // The data type read before a write failed with status; session_up: the session was still
    // up when the failure came. Nothing was sent.
    static Cause ofTypeRead(UA_StatusCode status, bool session_up);
    // The write failed with status; unanswered: the library gave it up (no answer of the
    // server's came).
    static Cause ofWrite(UA_StatusCode status, bool unanswered);
};
