// A hostile OPC UA client for the server tests (node-opcua): connections (secure channels)
// that each open as many sessions as they can, each asking for a timeout of an hour, and
// then hold them without closing any.
// Usage: node hog.js <endpoint> <sessions> <pkiFolder> [connections] [fromAddresses]
// connections (default 1) each ask for <sessions>; fromAddresses, a comma-separated list of
// local addresses (127.0.0.2 and the like on loopback), are taken in turn as the source
// address of the connections, so that one test can play several peers.
// Prints one JSON line {"held": n, "refused": status text or null, "connected": c} once it
// has tried them all, then waits until it is killed (its connections drop with every
// session open).
"use strict";

const net = require("net");
const { OPCUAClient, MessageSecurityMode, SecurityPolicy } = require("node-opcua-client");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");

// node-opcua opens its sockets through net.createConnection, looked up at each call.
let nextFrom = null;
const createConnection = net.createConnection;
net.createConnection = function (options, ...rest) {
    if (nextFrom && typeof options === "object")
        options = Object.assign({}, options, { localAddress: nextFrom });
    return createConnection.call(this, options, ...rest);
};

async function main() {
    const [endpoint, count, pkiFolder, connectionsText, fromText] = process.argv.slice(2);
    if (!endpoint || !count || !pkiFolder)
        throw new Error("usage: hog.js <endpoint> <sessions> <pkiFolder> [connections] [fromAddresses]");
    const connections = Number(connectionsText || 1);
    const from = fromText ? fromText.split(",") : [];
    const certificateManager = new OPCUACertificateManager({ rootFolder: pkiFolder, automaticallyAcceptUnknownCertificate: true });
    const sessions = [];
    let refused = null;
    let connected = 0;
    for (let c = 0; c < connections; ++c) {
        const client = OPCUAClient.create({
            applicationName: "QuenderfallHostileClient",
            securityMode: MessageSecurityMode.None,
            securityPolicy: SecurityPolicy.None,
            endpointMustExist: false,
            requestedSessionTimeout: 3600000,
            keepSessionAlive: false,
            connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
            clientCertificateManager: certificateManager,
        });
        nextFrom = from.length ? from[c % from.length] : null;
        try {
            await client.connect(endpoint);
            ++connected;
        } catch (error) {
            refused = String((error && error.message) || error);
            continue;
        }
        for (let i = 0; i < Number(count); ++i) {
            try {
                sessions.push(await client.createSession());
            } catch (error) {
                refused = String((error && error.message) || error);
            }
        }
    }
    process.stdout.write(JSON.stringify({ held: sessions.length, refused, connected }) + "\n");
    setInterval(() => {}, 1000);
}

main().catch((error) => {
    process.stdout.write(JSON.stringify({ error: String((error && error.message) || error) }) + "\n");
    process.exit(1);
});
