// A hostile OPC UA client for the server tests (node-opcua): one connection (one secure
// channel) that opens as many sessions as it can, each asking for a timeout of an hour,
// and then holds them without closing any.
// Usage: node hog.js <endpoint> <sessions> <pkiFolder>
// Prints one JSON line {"held": n, "refused": status text or null} once it has tried them
// all, then waits until it is killed (its connection drops with every session open).
"use strict";

const { OPCUAClient, MessageSecurityMode, SecurityPolicy } = require("node-opcua-client");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");

async function main() {
    const [endpoint, count, pkiFolder] = process.argv.slice(2);
    if (!endpoint || !count || !pkiFolder)
        throw new Error("usage: hog.js <endpoint> <sessions> <pkiFolder>");
    const client = OPCUAClient.create({
        applicationName: "QuenderfallHostileClient",
        securityMode: MessageSecurityMode.None,
        securityPolicy: SecurityPolicy.None,
        endpointMustExist: false,
        requestedSessionTimeout: 3600000,
        keepSessionAlive: false,
        connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
        clientCertificateManager: new OPCUACertificateManager({ rootFolder: pkiFolder, automaticallyAcceptUnknownCertificate: true }),
    });
    await client.connect(endpoint);
    const sessions = [];
    let refused = null;
    for (let i = 0; i < Number(count); ++i) {
        try {
            sessions.push(await client.createSession());
        } catch (error) {
            refused = String((error && error.message) || error);
        }
    }
    process.stdout.write(JSON.stringify({ held: sessions.length, refused }) + "\n");
    setInterval(() => {}, 1000);
}

main().catch((error) => {
    process.stdout.write(JSON.stringify({ error: String((error && error.message) || error) }) + "\n");
    process.exit(1);
});
