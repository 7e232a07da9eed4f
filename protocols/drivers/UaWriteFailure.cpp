#include "UaWriteFailure.h"

#include <open62541/statuscodes.h>

bool UaWriteFailure::sessionGone(UA_StatusCode status)
{
    switch (status) {
    case UA_STATUSCODE_BADSECURECHANNELCLOSED:
    case UA_STATUSCODE_BADSECURECHANNELIDINVALID:
    case UA_STATUSCODE_BADSECURECHANNELTOKENUNKNOWN:
    case UA_STATUSCODE_BADCONNECTIONCLOSED:
    case UA_STATUSCODE_BADSERVERNOTCONNECTED:
    case UA_STATUSCODE_BADNOTCONNECTED:
    case UA_STATUSCODE_BADDISCONNECT:
    case UA_STATUSCODE_BADCOMMUNICATIONERROR:
    case UA_STATUSCODE_BADSESSIONCLOSED:
    case UA_STATUSCODE_BADSESSIONIDINVALID:
    case UA_STATUSCODE_BADSESSIONNOTACTIVATED:
    case UA_STATUSCODE_BADSHUTDOWN:
    case UA_STATUSCODE_BADSERVERHALTED:
        return true;
    default:
        return false;
    }
}

UaWriteFailure::Cause UaWriteFailure::ofTypeRead(UA_StatusCode status, bool session_up)
{
    // A session on its way down fails what it still has, each with whatever status the
    // library gives (a time-out of the close included).
    return !session_up || sessionGone(status) ? Cause::SessionGone : Cause::Refused;
}

UaWriteFailure::Cause UaWriteFailure::ofWrite(UA_StatusCode status, bool unanswered)
{
    if (unanswered)
        return Cause::AnswerLost;
    return sessionGone(status) ? Cause::SessionGone : Cause::Refused;
}
