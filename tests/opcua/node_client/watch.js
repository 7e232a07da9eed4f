// Independent OPC UA client that reads one variable again and again, as a client polling a
// server would, through the server's restarts (a session lost is made anew).
// Usage: node watch.js <endpoint> <nodeId> <pkiFolder> <everyMs>
// Prints one JSON object a line on stdout: {"session":n} when session number n is made,
// {"value":text} for every read the server answered with a value.
"use strict";

const {
    OPCUAClient, MessageSecurityMode, SecurityPolicy, AttributeIds,
} = require("node-opcua-client");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");

// A read or a connection the server never answers is given up after this long.
const kAnswerMs = 2000;

function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
}

function within(promise, ms) {
    let timer;
    const late = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error("no answer")), ms);
    });
    return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

function print(object) {
    process.stdout.write(JSON.stringify(object) + "\n");
}

async function watch(endpoint, nodeId, certificates, everyMs, number) {
    const client = OPCUAClient.create({
        applicationName: "QuenderfallTestWatcher",
        securityMode: MessageSecurityMode.None,
        securityPolicy: SecurityPolicy.None,
        endpointMustExist: false,
        connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
        clientCertificateManager: certificates,
    });
    try {
        await within(client.connect(endpoint), kAnswerMs);
        const session = await within(client.createSession(), kAnswerMs);
        print({ session: number });
        for (;;) {
            const read = await within(session.read({ nodeId, attributeId: AttributeIds.Value }), kAnswerMs);
            if (read.statusCode.isGood() && read.value && read.value.value !== null && read.value.value !== undefined)
                print({ value: String(read.value.value) });
            await sleep(everyMs);
        }
    } finally {
        await within(client.disconnect(), kAnswerMs).catch(() => {});
    }
}

async function main() {
    const [endpoint, nodeId, pkiFolder, every] = process.argv.slice(2);
    if (!endpoint || !nodeId || !pkiFolder)
        throw new Error("usage: watch.js <endpoint> <nodeId> <pkiFolder> <everyMs>");
    const everyMs = Number(every) || 20;
    const certificates = new OPCUACertificateManager({ rootFolder: pkiFolder, automaticallyAcceptUnknownCertificate: true });
    for (let number = 1; ; ++number) {
        await watch(endpoint, nodeId, certificates, everyMs, number).catch(() => {});
        await sleep(200);
    }
}

main();
