// The language-model report request: dialect choice, prompt, bodies and headers of each
// dialect against a stand-in of the hosted service on loopback, reply extraction, failures
// (HTTP errors, silence, redirects to another origin) and secrets kept out of error texts.
#include <QtTest>

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>

#include "HttpTestServer.h"
#include "LlmPrompt.h"
#include "LlmReportRequest.h"
#include "WorkerThread.h"

using Dialect = LlmReportRequest::Dialect;
Q_DECLARE_METATYPE(LlmReportRequest::Dialect)

namespace {

const QByteArray kChatReply = R"({"id":"c1","object":"chat.completion","model":"gpt-4o-mini","choices":[
  {"index":0,"finish_reason":"stop","message":{"role":"assistant","content":"  Chat report text  "}}],
  "usage":{"total_tokens":12}})";
const QByteArray kGeminiReply = R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Gemini part one"},
  {"text":"part two"}]},"finishReason":"STOP","index":0}],"modelVersion":"m"})";
const QByteArray kResponsesReply = R"({"id":"r1","object":"response","status":"completed","output":[{"type":"message",
  "id":"m1","role":"assistant","content":[{"type":"output_text","text":"Responses report","annotations":[]}]}]})";
const QByteArray kGenericReply = R"({"report":"Generic report"})";

const QString kAnalysis = QStringLiteral(
    R"({"samples":120,"anomalyCount":1,"anomalies":[{"tag":"Temp","timestamp":"2026-01-01T10:00:00Z","value":95.5,"score":-0.08}]})");

LlmPrompt::Inputs inputsFor(const QString &url, const QString &key = QStringLiteral("sk-test-123"))
{
    LlmPrompt::Inputs inputs;
    inputs.connectionName = QStringLiteral("Line 1");
    inputs.settings = {{QStringLiteral("AiApiUrl"), url},
                       {QStringLiteral("AiApiKey"), key},
                       {QStringLiteral("AiReportActiveName"), QStringLiteral(" Daily ")},
                       {QStringLiteral("AiReportLanguage"), QStringLiteral("es")}};
    inputs.contextText = kAnalysis;
    inputs.tagContextText = QStringLiteral(R"({"selectedTags":["Temp"]})");
    inputs.isolationForest = true;
    inputs.now = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 6), Qt::UTC);
    return inputs;
}

// The service takes the request and never answers.
HttpTestResponse silence()
{
    HttpTestResponse response;
    response.kind = HttpTestResponse::Silence;
    return response;
}

struct Outcome
{
    bool ok = false;
    QString report;
    QString raw;
    QString error;
};

// Starts the request and waits for its one finished() signal.
Outcome run(LlmReportRequest &request, const LlmPrompt::Inputs &inputs, int waitMs = 10000)
{
    QSignalSpy spy(&request, &LlmReportRequest::finished);
    QString error;
    if (!request.start(inputs, &error))
        return {false, {}, {}, error};
    if (!spy.wait(waitMs))
        return {false, {}, {}, QStringLiteral("no finished() signal")};
    const QList<QVariant> args = spy.takeFirst();
    return {args.at(0).toBool(), args.at(1).toString(), args.at(2).toString(), args.at(3).toString()};
}

} // namespace

class TestLlmRequest : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void dialect_data();
    void dialect();
    void promptTemplateAndData();
    void promptWithoutAnalysis();
    void eachDialectAgainstTheStandIn_data();
    void eachDialectAgainstTheStandIn();
    void modelAndKeyRules();
    void extraction_data();
    void extraction();
    void httpErrors_data();
    void httpErrors();
    void secretsStayOutOfErrorTexts();
    void replySizeLimit_data();
    void replySizeLimit();
    void redirects();
    void invalidConfiguration_data();
    void invalidConfiguration();
    void releaseWhileWaitingAbandonsTheReply();
    void silentServiceTimesOutAfterSixtySeconds();

private:
    HttpTestServer *server = nullptr;
};

void TestLlmRequest::init()
{
    server = new HttpTestServer;
    QVERIFY(server->listen());
}

void TestLlmRequest::cleanup()
{
    server->close();
    delete server;
    server = nullptr;
}

void TestLlmRequest::dialect_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<Dialect>("expected");
    QTest::newRow("gemini host") << "https://generativelanguage.googleapis.com/v1beta/models/x" << Dialect::Gemini;
    QTest::newRow("generateContent any case, any host") << "http://10.0.0.5/models/m:GENERATECONTENT" << Dialect::Gemini;
    QTest::newRow("openai and responses") << "https://api.openai.com/v1/responses" << Dialect::Responses;
    QTest::newRow("openai") << "https://api.openai.com/v1/other" << Dialect::ChatCompletions;
    QTest::newRow("chat completions path") << "http://llm.local:8080/v1/chat/completions" << Dialect::ChatCompletions;
    QTest::newRow("self-hosted") << "http://llm.local:8080/report" << Dialect::Generic;
}

void TestLlmRequest::dialect()
{
    QFETCH(QString, url);
    QFETCH(Dialect, expected);
    QCOMPARE(LlmReportRequest::chooseDialect(url), expected);
}

void TestLlmRequest::promptTemplateAndData()
{
    QCOMPARE(LlmPrompt::promptTemplate().size(), 3031);
    QCOMPARE(LlmPrompt::promptTemplate().count(QStringLiteral("{{DATA_JSON}}")), 1);
    QVERIFY(LlmPrompt::promptTemplate().endsWith(QStringLiteral("INPUT DATA:\n{{DATA_JSON}}")));

    LlmPrompt::Inputs inputs = inputsFor(QStringLiteral("http://x"));
    inputs.settings.insert(QStringLiteral("AiReportPromptExtra"), QStringLiteral("  Mention the shift.  "));
    const QString prompt = LlmPrompt::buildLlmPrompt(inputs);
    QVERIFY(prompt.startsWith(LlmPrompt::promptTemplate().left(3031 - 13)));
    QVERIFY(prompt.endsWith(QStringLiteral("}\n\n\nADDITIONAL USER INSTRUCTIONS:\nMention the shift.")));
    const int start = prompt.indexOf(QStringLiteral("INPUT DATA:\n")) + 12;
    const int end = prompt.indexOf(QStringLiteral("\n\nADDITIONAL USER"));
    const QJsonObject data = QJsonDocument::fromJson(prompt.mid(start, end - start).toUtf8()).object();
    QVERIFY(prompt.mid(start, 10).startsWith(QStringLiteral("{\n    \"")));
    QCOMPARE(data.value("protocol").toString(), QStringLiteral("Line 1"));
    QCOMPARE(data.value("reportName").toString(), QStringLiteral("Daily"));
    QCOMPARE(data.value("generatedAtUtc").toString(), QStringLiteral("2026-01-02T03:04:05.006Z"));
    QCOMPARE(data.value("reportLanguage").toString(), QStringLiteral("Spanish"));
    QCOMPARE(data.value("outputLanguage").toString(), QStringLiteral("Spanish"));
    QCOMPARE(data.value("languageInstruction").toString(), QStringLiteral("Write both report sections in Spanish."));
    QCOMPARE(data.value("isolationForestEnabled").toBool(), true);
    QCOMPARE(data.value("contextMode").toString(), QStringLiteral("isolation_analysis"));
    QCOMPARE(data.value("context").toObject().value("samples").toInt(), 120);
    QCOMPARE(data.value("tagMetadata").toObject().value("selectedTags").toArray().size(), 1);
    QVERIFY(data.value("deterministicReportContext").isObject());
    QVERIFY(!data.value("executiveEmailAlertPlainText").toString().isEmpty());
    QVERIFY(data.value("executiveEmailAlertHtml").toString().contains(QStringLiteral("<")));
    QVERIFY(!data.value("fullTechnicalReportMarkdown").toString().isEmpty());
    QCOMPARE(data.value("reportTypes").toArray(),
             (QJsonArray{QStringLiteral("Plain Text Executive Alert"), QStringLiteral("Full Technical Report")}));
}

void TestLlmRequest::promptWithoutAnalysis()
{
    LlmPrompt::Inputs inputs = inputsFor(QStringLiteral("http://x"));
    inputs.isolationForest = false;
    inputs.contextText = QStringLiteral("ts,value\n1,2"); // not JSON: embedded as text
    inputs.settings.insert(QStringLiteral("AiReportActiveName"), QStringLiteral("   "));
    inputs.settings.insert(QStringLiteral("AiReportPromptExtra"), QStringLiteral("   "));
    const QJsonObject data = LlmPrompt::buildPromptData(inputs);
    QCOMPARE(data.value("context").toString(), inputs.contextText);
    QCOMPARE(data.value("contextMode").toString(), QStringLiteral("raw_dataset"));
    QVERIFY(!data.contains("reportName"));
    for (const char *key : {"deterministicReportContext", "executiveEmailAlertPlainText", "executiveEmailAlertHtml",
                            "fullTechnicalReportMarkdown", "reportTypes"})
        QVERIFY2(!data.contains(QLatin1String(key)), key);
    QVERIFY(LlmPrompt::buildLlmPrompt(inputs).endsWith(QStringLiteral("\n}\n")));
}

void TestLlmRequest::eachDialectAgainstTheStandIn_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("expectedReport");
    QTest::newRow("gemini") << "/v1beta/models/m:generateContent" << kGeminiReply << "Gemini part one\npart two";
    QTest::newRow("responses") << "/v1/responses" << kResponsesReply << "Responses report";
    QTest::newRow("chat completions") << "/v1/chat/completions" << kChatReply << "Chat report text";
    QTest::newRow("generic") << "/report" << kGenericReply << "Generic report";
}

void TestLlmRequest::eachDialectAgainstTheStandIn()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, reply);
    QFETCH(QString, expectedReport);
    server->handler = [reply](const HttpTestRequest &) { return HttpTestResponse::json(reply); };
    LlmReportRequest request;
    const LlmPrompt::Inputs inputs = inputsFor(server->baseUrl() + path);
    const Outcome outcome = run(request, inputs);
    QVERIFY2(outcome.ok, qPrintable(outcome.error));
    QCOMPARE(outcome.report, expectedReport);
    QCOMPARE(outcome.raw, QString::fromUtf8(reply).trimmed());

    QCOMPARE(server->requests.size(), 1);
    const HttpTestRequest &sent = server->requests.first();
    QCOMPARE(sent.method, QByteArray("POST"));
    QCOMPARE(sent.target, path.toUtf8());
    QCOMPARE(sent.headers.value("content-type"), QByteArray("application/json"));
    const QJsonObject body = sent.json();
    const QString prompt = LlmPrompt::buildLlmPrompt(inputs);
    const Dialect dialect = LlmReportRequest::chooseDialect(inputs.settings.value("AiApiUrl").toString());
    if (dialect == Dialect::Gemini) {
        QCOMPARE(sent.headers.value("x-goog-api-key"), QByteArray("sk-test-123"));
        QVERIFY(!sent.headers.contains("authorization"));
        QCOMPARE(body.keys(), QStringList{"contents"});
        QCOMPARE(body["contents"][0]["parts"][0]["text"].toString(), prompt);
        return;
    }
    QCOMPARE(sent.headers.value("authorization"), QByteArray("Bearer sk-test-123"));
    QCOMPARE(sent.headers.value("x-api-key"), QByteArray("sk-test-123"));
    QVERIFY(!sent.headers.contains("x-goog-api-key"));
    if (dialect == Dialect::Responses) {
        QCOMPARE(body, (QJsonObject{{"model", "gpt-4o-mini"}, {"input", prompt}}));
    } else if (dialect == Dialect::ChatCompletions) {
        QCOMPARE(body.value("model").toString(), QStringLiteral("gpt-4o-mini"));
        const QJsonArray messages = body.value("messages").toArray();
        QCOMPARE(messages.size(), 2);
        QCOMPARE(messages[0]["role"].toString(), QStringLiteral("system"));
        QVERIFY(messages[0]["content"].toString().startsWith(QStringLiteral("You are an industrial reliability analyst "
                                                                           "producing cautious anomaly reports")));
        QCOMPARE(messages[1]["role"].toString(), QStringLiteral("user"));
        QCOMPARE(messages[1]["content"].toString(), prompt);
    } else {
        QCOMPARE(body.value("protocol").toString(), QStringLiteral("Line 1"));
        QCOMPARE(body.value("generatedAtUtc").toString(), QStringLiteral("2026-01-02T03:04:05.006Z"));
        QCOMPARE(body.value("prompt").toString(), prompt);
        QCOMPARE(body.value("contextMode").toString(), QStringLiteral("isolation_analysis"));
        QVERIFY(!body.contains("model"));
        QCOMPARE(body.value("context").toObject().value("anomalyCount").toInt(), 1);
        QVERIFY(body.value("tagMetadata").isObject());
    }
}

void TestLlmRequest::modelAndKeyRules()
{
    QVariantMap settings{{"AiApiUseCustomModel", true}, {"AiApiModelName", "  "}};
    QCOMPARE(LlmReportRequest::modelFor(Dialect::ChatCompletions, settings), QStringLiteral("gpt-4o-mini"));
    QCOMPARE(LlmReportRequest::modelFor(Dialect::Generic, settings), QString());
    settings.insert("AiApiModelName", " local-13b ");
    QCOMPARE(LlmReportRequest::modelFor(Dialect::Responses, settings), QStringLiteral("local-13b"));
    QCOMPARE(LlmReportRequest::modelFor(Dialect::Generic, settings), QStringLiteral("local-13b"));
    settings.insert("AiApiUseCustomModel", false);
    QCOMPARE(LlmReportRequest::modelFor(Dialect::Generic, settings), QString());

    // No key: no credential header at all.
    server->handler = [](const HttpTestRequest &) { return HttpTestResponse::json(kChatReply); };
    LlmReportRequest request;
    QVERIFY(run(request, inputsFor(server->baseUrl() + "/v1/chat/completions", QString())).ok);
    const auto &headers = server->requests.first().headers;
    QVERIFY(!headers.contains("authorization") && !headers.contains("x-api-key") && !headers.contains("x-goog-api-key"));
}

void TestLlmRequest::extraction_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("expected"); // report, or error text

    QTest::newRow("plain text") << QByteArray("  A plain report.\n") << true << "A plain report.";
    QTest::newRow("chat") << kChatReply << true << "Chat report text";
    QTest::newRow("gemini") << kGeminiReply << true << "Gemini part one\npart two";
    QTest::newRow("top-level key order") << QByteArray(R"({"data":"late","content":" early "})") << true << "early";
    QTest::newRow("nested fallback skips ignored members")
        << QByteArray(R"({"result":{"type":"x","status":"done","zeta":"Z text","alpha":["A text",""]}})") << true
        << "A text\nZ text";
    QTest::newRow("array") << QByteArray(R"([{"text":"one"},"two",3])") << true << "one\ntwo";
    QTest::newRow("gemini blocked by safety")
        << QByteArray(R"({"candidates":[{"finishReason":"SAFETY","index":0,"safetyRatings":[{"category":"HARM_CATEGORY_X",
              "probability":"HIGH"}]}]})")
        << false << "AI API response holds no report text (finishReason: SAFETY).";
    QTest::newRow("gemini prompt blocked")
        << QByteArray(R"({"candidates":[],"promptFeedback":{"blockReason":"OTHER"}})") << false
        << "AI API response holds no report text (blockReason: OTHER).";
    QTest::newRow("empty choices") << QByteArray(R"({"id":"c","object":"chat.completion","choices":[]})") << false
                                   << "AI API response holds no report text (empty choices list).";
    QTest::newRow("choice without content")
        << QByteArray(R"({"choices":[{"index":0,"finish_reason":"content_filter","message":{"role":"assistant","content":null}}]})")
        << false << "AI API response holds no report text (finish_reason: content_filter).";
    QTest::newRow("error payload") << QByteArray(R"({"error":{"message":"quota exceeded","type":"insufficient_quota"}})")
                                   << false << "AI API returned an error payload: quota exceeded";
    QTest::newRow("nothing to read") << QByteArray(R"({"id":"x","usage":{"n":1}})") << false
                                     << "Could not extract report text from AI API response JSON.";
    QTest::newRow("empty array") << QByteArray("[]") << false
                                 << "Could not extract report text from AI API response JSON.";
    QTest::newRow("blank body") << QByteArray(" \n ") << false << "AI API response body is empty.";
}

void TestLlmRequest::extraction()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, ok);
    QFETCH(QString, expected);
    QString report;
    QString error;
    QCOMPARE(LlmReportRequest::extractReportText(body, &report, &error), ok);
    QCOMPARE(ok ? report : error, expected);
    QVERIFY(ok ? error.isEmpty() : report.isEmpty());
}

void TestLlmRequest::httpErrors_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("500") << 500 << QByteArray(R"({"report":"not this"})");
    QTest::newRow("401 with error object") << 401 << QByteArray(R"({"error":{"message":"bad key"}})");
}

void TestLlmRequest::httpErrors()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    server->handler = [=](const HttpTestRequest &) { return HttpTestResponse::json(body, status); };
    LlmReportRequest request;
    const Outcome outcome = run(request, inputsFor(server->baseUrl() + "/v1/chat/completions"));
    QVERIFY(!outcome.ok);
    QVERIFY(outcome.report.isEmpty() && outcome.raw.isEmpty());
    QVERIFY2(outcome.error.startsWith(QStringLiteral("AI API request failed (%1): ").arg(status)), qPrintable(outcome.error));
    QVERIFY(outcome.error.endsWith(QStringLiteral(". Body: ") + QString::fromUtf8(body)));
}

// The key and the secrets of the URL's query or user info never reach an error or log
// text, not even from a service that echoes the request with its headers.
void TestLlmRequest::secretsStayOutOfErrorTexts()
{
    server->handler = [](const HttpTestRequest &request) { return HttpTestResponse::json(request.echoed(), 500); };
    LlmReportRequest request;
    const QString url = QStringLiteral("http://apiuser:pw-SECRET1@127.0.0.1:%1/v1/chat/completions?key=SECRET2#frag")
                            .arg(server->port());
    const Outcome outcome = run(request, inputsFor(url, QStringLiteral("sk-SECRET3")));
    QVERIFY(!outcome.ok);
    QVERIFY2(outcome.error.contains(QStringLiteral("Body: POST /v1/chat/completions?*** HTTP/1.1 ")),
             qPrintable(outcome.error));
    QVERIFY2(!outcome.error.contains(QStringLiteral("SECRET")), qPrintable(outcome.error));
    QVERIFY(!outcome.error.contains(QStringLiteral("apiuser")));
    QVERIFY(!outcome.error.contains(QString::fromLatin1(QByteArray("apiuser:pw-SECRET1").toBase64())));
    QCOMPARE(server->requests.first().target, QByteArray("/v1/chat/completions?key=SECRET2"));

    QCOMPARE(LlmReportRequest::displayUrl(url),
             QStringLiteral("http://127.0.0.1:%1/v1/chat/completions").arg(server->port()));
    QCOMPARE(LlmReportRequest::displayUrl(QStringLiteral("not a url?key=SECRET")), QStringLiteral("not a url"));
    QCOMPARE(LlmReportRequest::displayUrl(QStringLiteral("h ttp://u:SECRET@host/x")), QStringLiteral("h ttp://host/x"));
}

void TestLlmRequest::replySizeLimit_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("ok");
    QTest::newRow("at the limit") << 200 << 1000 << true;
    QTest::newRow("one byte over") << 200 << 1001 << false;
    QTest::newRow("error reply over the limit") << 500 << 5000 << false;
}

// The limit counts the whole body; a body over it leaves nothing behind but the failure.
void TestLlmRequest::replySizeLimit()
{
    QFETCH(int, status);
    QFETCH(int, size);
    QFETCH(bool, ok);
    const QByteArray head = R"({"report":")";
    const QByteArray body = head + QByteArray(size - head.size() - 2, 'r') + R"("})";
    QCOMPARE(body.size(), size);
    server->handler = [=](const HttpTestRequest &) { return HttpTestResponse::json(body, status); };
    LlmReportRequest request;
    request.setMaxReplyBytes(1000);
    const Outcome outcome = run(request, inputsFor(server->baseUrl() + "/report"));
    QCOMPARE(outcome.ok, ok);
    if (ok) {
        QCOMPARE(outcome.report, QString(size - head.size() - 2, u'r'));
        QCOMPARE(outcome.raw, QString::fromUtf8(body));
    } else {
        QCOMPARE(outcome.error, QStringLiteral("AI API reply too large (more than 1000 bytes)."));
        QVERIFY(outcome.raw.isEmpty() && outcome.report.isEmpty());
    }
}

// A redirect within the service's origin is followed; one to another origin is not, and
// the other host never sees the request or its key.
void TestLlmRequest::redirects()
{
    HttpTestServer other;
    QVERIFY(other.listen());
    other.handler = [](const HttpTestRequest &) { return HttpTestResponse::json(kChatReply); };
    server->handler = [&other](const HttpTestRequest &request) {
        if (request.target == "/v1/chat/completions")
            return HttpTestResponse::json(kChatReply);
        HttpTestResponse redirect = HttpTestResponse::json("{}", 307);
        const QByteArray target = request.target == "/same" ? QByteArray("/v1/chat/completions")
                                                            : other.baseUrl().toUtf8() + "/v1/chat/completions";
        redirect.headers.append({"Location", target});
        // Qt 6.4 now and then fails a redirected POST that is re-sent on the kept-alive
        // connection; a real service that redirects would close it too.
        redirect.headers.append({QByteArray("Connection"), QByteArray("close")});
        return redirect;
    };
    LlmReportRequest request;
    const Outcome same = run(request, inputsFor(server->baseUrl() + "/same"));
    QVERIFY2(same.ok, qPrintable(same.error));
    QCOMPARE(server->requestsTo("/v1/chat/completions").size(), 1);
    QCOMPARE(server->requestsTo("/v1/chat/completions").first().headers.value("x-api-key"), QByteArray("sk-test-123"));

    const Outcome cross = run(request, inputsFor(server->baseUrl() + "/cross"));
    QVERIFY(!cross.ok);
    QVERIFY2(cross.error.startsWith(QStringLiteral("AI API request failed (307): ")), qPrintable(cross.error));
    QCOMPARE(other.requests.size(), 0);
    other.close();
}

void TestLlmRequest::invalidConfiguration_data()
{
    QTest::addColumn<QString>("url"); // the stand-in when empty
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("error");
    const QString key = QStringLiteral("sk-test-123");
    const QString control = QStringLiteral("AI API key must not contain control characters.");
    QTest::newRow("blank") << "   " << key << "AI API URL is empty.";
    QTest::newRow("invalid, key in query hidden") << "http://exa mple.com:99999/x?key=SECRET" << key
                                                  << "AI API URL is invalid: http://exa mple.com:99999/x";
    // The key goes into headers: a line break in it would add headers of its own.
    QTest::newRow("key with CR LF") << "" << "sk-1\r\nX-Injected: yes" << control;
    QTest::newRow("key with NUL") << "" << QString::fromUtf8("sk-1\0x", 6) << control;
}

void TestLlmRequest::invalidConfiguration()
{
    QFETCH(QString, url);
    QFETCH(QString, key);
    QFETCH(QString, error);
    if (url.isEmpty())
        url = server->baseUrl() + QStringLiteral("/v1/chat/completions");
    LlmReportRequest request;
    QSignalSpy spy(&request, &LlmReportRequest::finished);
    QString got;
    QVERIFY(!request.start(inputsFor(url, key), &got));
    QCOMPARE(server->requests.size(), 0);
    QCOMPARE(got, error);
    QCOMPARE(spy.size(), 0);
}

// Moving the request away from its thread while the service holds its reply (what releasing
// its connection does) drops the reply there and then: abandoned(), never finished().
void TestLlmRequest::releaseWhileWaitingAbandonsTheReply()
{
    server->handler = [](const HttpTestRequest &) { return silence(); };
    TestSupport::WorkerThread worker;
    auto *request = new LlmReportRequest;
    request->moveToThread(&worker);
    QSignalSpy abandoned(request, &LlmReportRequest::abandoned);
    QSignalSpy finished(request, &LlmReportRequest::finished);
    const LlmPrompt::Inputs inputs = inputsFor(server->baseUrl() + "/v1/chat/completions");
    bool started = false;
    QMetaObject::invokeMethod(request, [&] {
        QString error;
        started = request->start(inputs, &error);
    }, Qt::BlockingQueuedConnection);
    QVERIFY(started);
    QTRY_COMPARE(server->requests.size(), 1);
    QThread *main = QThread::currentThread();
    QMetaObject::invokeMethod(request, [&] { request->moveToThread(main); }, Qt::BlockingQueuedConnection);
    QCOMPARE(abandoned.size(), 1);
    delete request;
    QCOMPARE(finished.size(), 0);
}

void TestLlmRequest::silentServiceTimesOutAfterSixtySeconds()
{
    server->handler = [](const HttpTestRequest &) { return silence(); };
    LlmReportRequest request;
    const Outcome outcome = run(request, inputsFor(server->baseUrl() + "/report"), 75000);
    QVERIFY(!outcome.ok);
    QCOMPARE(outcome.error, QStringLiteral("Timed out waiting for AI API response after 60000 ms."));
}

QTEST_GUILESS_MAIN(TestLlmRequest)
#include "tst_llm_request.moc"
