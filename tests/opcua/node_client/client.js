// Independent OPC UA client for the server tests (node-opcua).
// Usage: node client.js <endpoint> <nodeId> <value> <pkiFolder>
// Connects anonymously without security, browses the Objects folder, reads the variable,
// writes <value> to it as a String and reads it again. Prints one JSON object on stdout:
// {"objects":[browse names], "before":{status,dataType,value}, "write":status,
//  "after":{status,dataType,value}} or {"error": text} (exit code 1).
"use strict";

const {
    OPCUAClient, MessageSecurityMode, SecurityPolicy, AttributeIds, DataType,
} = require("node-opcua-client");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");

function describe(dataValue) {
    return {
        status: dataValue.statusCode.name,
        dataType: DataType[dataValue.value.dataType],
        value: dataValue.value.value,
    };
}

async function main() {
    const [endpoint, nodeId, value, pkiFolder] = process.argv.slice(2);
    if (!endpoint || !nodeId || value === undefined || !pkiFolder)
        throw new Error("usage: client.js <endpoint> <nodeId> <value> <pkiFolder>");

    const client = OPCUAClient.create({
        applicationName: "QuenderfallTestClient",
        securityMode: MessageSecurityMode.None,
        securityPolicy: SecurityPolicy.None,
        endpointMustExist: false,
        connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
        clientCertificateManager: new OPCUACertificateManager({ rootFolder: pkiFolder, automaticallyAcceptUnknownCertificate: true }),
    });
    await client.connect(endpoint);
    const result = {};
    try {
        const session = await client.createSession();
        try {
            const objects = await session.browse("ns=0;i=85");
            result.objects = objects.references.map((r) => r.browseName.name);
            result.before = describe(await session.read({ nodeId, attributeId: AttributeIds.Value }));
            const written = await session.write({
                nodeId,
                attributeId: AttributeIds.Value,
                value: { value: { dataType: DataType.String, value } },
            });
            result.write = written.name;
            result.after = describe(await session.read({ nodeId, attributeId: AttributeIds.Value }));
        } finally {
            await session.close();
        }
    } finally {
        await client.disconnect();
    }
    process.stdout.write(JSON.stringify(result) + "\n");
}

main().then(
    () => process.exit(0),
    (error) => {
        process.stdout.write(JSON.stringify({ error: String((error && error.message) || error) }) + "\n");
        process.exit(1);
    });
