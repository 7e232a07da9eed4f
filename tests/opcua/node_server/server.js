// Independent OPC UA server for the OPC UA client tests (node-opcua).
// Usage: node server.js <port> <advertisedHostName> <pkiFolder> [<writeDelayMs>]
// Listens on 127.0.0.1:<port> without security, anonymous sessions allowed, and names
// itself opc.tcp://<advertisedHostName>:<port> in its discovery and endpoint answers.
// Its own namespace (index 1) holds "ns=1;s=Temperature" (Double 21.5), "ns=1;s=Count"
// (Int32 7), "ns=1;s=Level" (UInt16 3), "ns=1;s=Label" (String "start") and
// "ns=1;s=Flag" (Boolean false).
// Standard input takes lines "set <node id> <value>" (value converted to the node's type), and
// "sync", answered by {"event":"synced"} behind every line printed before.
// Standard output gets one JSON object per line: {"event":"ready"} once it listens, and
// {"event":"changed","node":..,"dataType":..,"value":..} for every value a client writes, and
// {"event":"monitored","node":..} as a client's monitored item of a node is made (the node's
// value is sampled for it right after), and {"event":"set","node":..,"value":..} as a value of
// a "set" line is applied.
// With a write delay, the server is slow to answer: it handles the writes of clients one at a
// time, in the order they came, applying each at once and answering it that long after; it
// prints {"event":"answered"} as each answer leaves.
"use strict";

const { OPCUAServer } = require("node-opcua-server");
const { DataType, Variant } = require("node-opcua-variant");
const { StatusCodes } = require("node-opcua-status-code");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");
const readline = require("readline");

const variables = [
    ["Temperature", DataType.Double, 21.5],
    ["Count", DataType.Int32, 7],
    ["Level", DataType.UInt16, 3],
    ["Label", DataType.String, "start"],
    ["Flag", DataType.Boolean, false],
];

function print(object) {
    process.stdout.write(JSON.stringify(object) + "\n");
}

function converted(dataType, text) {
    if (dataType === DataType.String)
        return text;
    if (dataType === DataType.Boolean)
        return text === "true";
    return Number(text);
}

// Writes to every slowed variable queue in one line.
let writeQueue = Promise.resolve();

function slowDown(variable, delayMs) {
    const write = variable.writeAttribute.bind(variable);
    variable.writeAttribute = (context, writeValue, callback) => {
        writeQueue = writeQueue.then(() => new Promise((resolve) => {
            write(context, writeValue, (error, status) => {
                setTimeout(() => {
                    callback(error, status);
                    print({ event: "answered" });
                    resolve();
                }, delayMs);
            });
        }));
    };
}

async function main() {
    const [port, hostname, pkiFolder, writeDelay] = process.argv.slice(2);
    const writeDelayMs = Number(writeDelay || 0);
    if (!port || !hostname || !pkiFolder)
        throw new Error("usage: server.js <port> <advertisedHostName> <pkiFolder>");

    const server = new OPCUAServer({
        port: Number(port),
        host: "127.0.0.1",
        hostname,
        alternateHostname: [],
        securityModes: [1], // None
        securityPolicies: ["http://opcfoundation.org/UA/SecurityPolicy#None"],
        allowAnonymous: true,
        serverCertificateManager: new OPCUACertificateManager({
            rootFolder: pkiFolder, automaticallyAcceptUnknownCertificate: true,
        }),
        buildInfo: { productName: "QuenderfallTestServer" },
    });
    await server.initialize();

    const namespace = server.engine.addressSpace.getOwnNamespace();
    const objects = server.engine.addressSpace.rootFolder.objects;
    const nodes = new Map();
    for (const [name, dataType, value] of variables) {
        const nodeId = `s=${name}`;
        const variable = namespace.addVariable({
            organizedBy: objects,
            browseName: name,
            nodeId,
            dataType,
            minimumSamplingInterval: 100,
            value: { dataType, value },
        });
        const text = `ns=${namespace.index};${nodeId}`;
        nodes.set(text, { variable, dataType });
        if (writeDelayMs > 0)
            slowDown(variable, writeDelayMs);
        variable.on("value_changed", (dataValue) => {
            if (variable.quenderfallOwnChange)
                return;
            print({ event: "changed", node: text, dataType: DataType[dataValue.value.dataType],
                    value: dataValue.value.value });
        });
    }

    readline.createInterface({ input: process.stdin }).on("line", (line) => {
        if (line === "sync") {
            print({ event: "synced" });
            return;
        }
        const match = /^set (\S+) (.*)$/.exec(line);
        const entry = match && nodes.get(match[1]);
        if (!entry)
            return;
        entry.variable.quenderfallOwnChange = true;
        entry.variable.setValueFromSource(new Variant({ dataType: entry.dataType,
                                                        value: converted(entry.dataType, match[2]) }),
                                          StatusCodes.Good);
        entry.variable.quenderfallOwnChange = false;
        print({ event: "set", node: match[1], value: match[2] });
    });

    server.on("session_activated", (session) => {
        session.on("new_subscription", (subscription) => {
            subscription.on("monitoredItem", (monitoredItem, itemToMonitor) => {
                print({ event: "monitored", node: itemToMonitor.nodeId.toString() });
            });
        });
    });

    await server.start();
    print({ event: "ready", endpoint: server.getEndpointUrl() });
}

main().catch((error) => {
    print({ event: "error", error: String((error && error.message) || error) });
    process.exit(1);
});
