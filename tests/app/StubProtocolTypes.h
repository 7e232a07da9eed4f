// Registers every connection type name of the program under its code with the test-only
// connection as its factory, so that the view model's type lookups see the full registry
// without the device drivers. The first registration of a code wins: call it before
// anything registers a real driver.
// Thread: the test's main thread, before any connection is created.
#pragma once

#include "ProtocolIf.h"
#include "TestProtocol.h"

inline void registerStubProtocolTypes()
{
    static const char *const names[] = {"MODBUS_TCP_SERVER", "MODBUS_TCP_CLIENT", "MODBUS_RTU_CLIENT",
                                        "MODBUS_RTU_SERVER", "MQTT", "SOCKET_TCP_IP", "SERIAL", "OPC_UA_CLIENT",
                                        "REST_API_CLIENT", "SQL_DATABASE", "OPC_UA_SERVER"};
    ProtocolType code = 1;
    for (const char *name : names) {
        ProtocolIf::RegisterProtocol(QString::fromLatin1(name), code++,
                                     [](const ProtocolData &data, QObject *parent) -> ProtocolIf * {
                                         return new TestProtocol(data, parent);
                                     });
    }
}
