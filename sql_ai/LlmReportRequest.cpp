/*
 * Sends one language-model report request and reports its outcome through the finished signal.
 * start checks the URL and key, picks a request dialect from the URL, builds the prompt and body,
 * and posts it. The reply is wrapped in a BoundedReply with a byte cap, and a single-shot timer
 * guards the whole request. onReplyDone rejects oversized, refused or failed replies, with secrets
 * cut from their texts, then parses the body on a pool thread. The url, secrets, network, reading,
 * parse and timer members belong to the current request; start, onTimeout, the destructor and a
 * thread change tear them all down through dropReply.
 */
#include "LlmReportRequest.h"

#include <QEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>
#include <QUrlQuery>
#include <QtConcurrent>
#include <algorithm>

#include "BoundedReply.h"
#include "PeerText.h"

namespace {

// chooseDialect matches this host as a substring of the lower-cased URL.
const QString kGeminiHost = QStringLiteral("generativelanguage.googleapis.com");
// Used only as the system message of a chat-completions body.
const QString kSystemMessage = QStringLiteral(
    "You are an industrial reliability analyst producing cautious anomaly reports for SQL telemetry. "
    "Never state a root cause as confirmed.");
const QString kNoText = QStringLiteral("Could not extract report text from AI API response JSON.");
// Query values shorter than this are not secrets worth hiding ("v=1"), and would wreck texts.
constexpr qsizetype kShortestQuerySecret = 4;

// extractReportText tries these keys in this order and takes the first that yields text.
// "candidates" and "choices" decide the result outright when they hold arrays.
const QStringList &topLevelKeys()
{
    static const QStringList keys = {QStringLiteral("report"), QStringLiteral("output_text"), QStringLiteral("content"),
                                     QStringLiteral("result"), QStringLiteral("message"), QStringLiteral("response"),
                                     QStringLiteral("candidates"), QStringLiteral("choices"), QStringLiteral("output"),
                                     QStringLiteral("data")};
    return keys;
}

// Inside an object, extractJsonText tries these members in order and returns the first non-empty
// text. Only when none yields text does it walk all members.
const QStringList &nestedKeys()
{
    static const QStringList keys = {QStringLiteral("text"), QStringLiteral("output_text"), QStringLiteral("content"),
                                     QStringLiteral("choices"), QStringLiteral("output"), QStringLiteral("report"),
                                     QStringLiteral("message"), QStringLiteral("result"), QStringLiteral("response"),
                                     QStringLiteral("summary")};
    return keys;
}

// Compared case-insensitively. In the all-members walk these fields are skipped, so
// {"id":"x","note":"hi"} yields "hi" rather than "x\nhi".
bool isIgnoredMember(const QString &name)
{
    static const QStringList ignored = {QStringLiteral("id"), QStringLiteral("object"), QStringLiteral("model"),
                                        QStringLiteral("created"), QStringLiteral("usage"), QStringLiteral("index"),
                                        QStringLiteral("finish_reason"), QStringLiteral("role"), QStringLiteral("type"),
                                        QStringLiteral("status"), QStringLiteral("logprobs")};
    return ignored.contains(name.toLower());
}

// Empty texts are dropped before joining with newlines, and the result is trimmed. For example,
// ["a","","b"] gives "a\nb".
QString joinTexts(const QStringList &texts)
{
    QStringList kept;
    for (const QString &text : texts) {
        if (!text.isEmpty())
            kept.append(text);
    }
    return kept.join(QLatin1Char('\n')).trimmed();
}

// Gemini: the "text" parts of every candidate's content. A candidate the service blocked
// carries no content at all, only its finish reason.
bool geminiText(const QJsonArray &candidates, const QJsonObject &reply, QString *report, QString *error)
{
    // The finish reason kept is the first non-empty one among the candidates. On empty text, the
    // error names the finish reason first, then the prompt-feedback block reason, then "candidates
    // without content", and "empty candidates list" only when there were no candidates.
    QStringList texts;
    QString finishReason;
    for (const QJsonValue &candidate : candidates) {
        const QJsonObject object = candidate.toObject();
        if (finishReason.isEmpty())
            finishReason = object.value(QStringLiteral("finishReason")).toString();
        for (const QJsonValue &part : object.value(QStringLiteral("content")).toObject().value(QStringLiteral("parts")).toArray())
            texts.append(part.toObject().value(QStringLiteral("text")).toString().trimmed());
    }
    *report = joinTexts(texts);
    if (!report->isEmpty())
        return true;
    const QString blockReason =
        reply.value(QStringLiteral("promptFeedback")).toObject().value(QStringLiteral("blockReason")).toString();
    QString why = QStringLiteral("empty candidates list");
    if (!finishReason.isEmpty())
        why = QStringLiteral("finishReason: %1").arg(finishReason);
    else if (!blockReason.isEmpty())
        why = QStringLiteral("blockReason: %1").arg(blockReason);
    else if (!candidates.isEmpty())
        why = QStringLiteral("candidates without content");
    *error = QStringLiteral("AI API response holds no report text (%1).").arg(why);
    return false;
}

// Chat completions: each choice's message content (a text or a list of parts), or the
// "text" of a plain completion.
bool choicesText(const QJsonArray &choices, QString *report, QString *error)
{
    // Each choice adds both its message content and its plain "text". Whichever is empty is
    // dropped by joinTexts, so either completion shape works.
    QStringList texts;
    QString finishReason;
    for (const QJsonValue &choice : choices) {
        const QJsonObject object = choice.toObject();
        if (finishReason.isEmpty())
            finishReason = object.value(QStringLiteral("finish_reason")).toString();
        const QJsonValue content = object.value(QStringLiteral("message")).toObject().value(QStringLiteral("content"));
        texts.append(LlmReportRequest::extractJsonText(content));
        texts.append(object.value(QStringLiteral("text")).toString().trimmed());
    }
    *report = joinTexts(texts);
    if (!report->isEmpty())
        return true;
    QString why = QStringLiteral("empty choices list");
    if (!finishReason.isEmpty())
        why = QStringLiteral("finish_reason: %1").arg(finishReason);
    else if (!choices.isEmpty())
        why = QStringLiteral("choices without content");
    *error = QStringLiteral("AI API response holds no report text (%1).").arg(why);
    return false;
}

} // namespace

LlmReportRequest::LlmReportRequest(QObject *parent) : QObject(parent) {}

// Releases everything at once, so a parse still running cannot deliver its result to a destroyed
// object.
LlmReportRequest::~LlmReportRequest()
{
    dropReply(Now);
}

// The checks run in order on the lower-cased URL, so the first match wins. An OpenAI URL ending in
// "/responses" is taken as Responses, because that check comes before the "openai" one.
LlmReportRequest::Dialect LlmReportRequest::chooseDialect(const QString &url)
{
    const QString lower = url.toLower();
    if (lower.contains(kGeminiHost) || lower.contains(QStringLiteral(":generatecontent")))
        return Dialect::Gemini;
    if (lower.contains(QStringLiteral("/responses")))
        return Dialect::Responses;
    if (lower.contains(QStringLiteral("openai")) || lower.contains(QStringLiteral("/chat/completions")))
        return Dialect::ChatCompletions;
    return Dialect::Generic;
}

// A custom model is used only when the flag is set and the name is non-blank. Otherwise Responses
// and ChatCompletions get kDefaultModel, while Gemini and Generic get an empty string.
QString LlmReportRequest::modelFor(Dialect dialect, const QVariantMap &settings)
{
    const QString custom = settings.value(QStringLiteral("AiApiModelName")).toString().trimmed();
    if (settings.value(QStringLiteral("AiApiUseCustomModel")).toBool() && !custom.isEmpty())
        return custom;
    if (dialect == Dialect::Responses || dialect == Dialect::ChatCompletions)
        return QString::fromLatin1(kDefaultModel);
    return QString();
}

// The Generic body carries the prompt and the raw context. It includes "model" only when modelFor
// returned one, which for Generic means a custom model is set.
QJsonObject LlmReportRequest::buildBody(Dialect dialect, const QString &prompt, const LlmPrompt::Inputs &inputs)
{
    const QString model = modelFor(dialect, inputs.settings);
    QJsonObject body;
    switch (dialect) {
    case Dialect::Gemini:
        body.insert(QStringLiteral("contents"),
                    QJsonArray{QJsonObject{{QStringLiteral("parts"), QJsonArray{QJsonObject{{QStringLiteral("text"), prompt}}}}}});
        break;
    case Dialect::Responses:
        body.insert(QStringLiteral("model"), model);
        body.insert(QStringLiteral("input"), prompt);
        break;
    case Dialect::ChatCompletions:
        body.insert(QStringLiteral("model"), model);
        body.insert(QStringLiteral("messages"),
                    QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("system")},
                                           {QStringLiteral("content"), kSystemMessage}},
                               QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                                           {QStringLiteral("content"), prompt}}});
        break;
    case Dialect::Generic:
        body.insert(QStringLiteral("protocol"), inputs.connectionName);
        body.insert(QStringLiteral("generatedAtUtc"), inputs.now.toUTC().toString(Qt::ISODateWithMs));
        body.insert(QStringLiteral("prompt"), prompt);
        body.insert(QStringLiteral("contextMode"),
                    inputs.isolationForest ? QStringLiteral("isolation_analysis") : QStringLiteral("raw_dataset"));
        if (!model.isEmpty())
            body.insert(QStringLiteral("model"), model);
        body.insert(QStringLiteral("context"), LlmPrompt::embeddedJson(inputs.contextText));
        body.insert(QStringLiteral("tagMetadata"), LlmPrompt::embeddedJson(inputs.tagContextText));
        break;
    }
    return body;
}

// Strings are trimmed, arrays are joined element by element, and numbers, booleans and null give
// an empty string. For example, {"message":{"content":"hi"}} finds "message", then "content", and
// returns "hi".
QString LlmReportRequest::extractJsonText(const QJsonValue &value)
{
    if (value.isString())
        return value.toString().trimmed();
    if (value.isArray()) {
        QStringList texts;
        for (const QJsonValue &element : value.toArray())
            texts.append(extractJsonText(element));
        return joinTexts(texts);
    }
    if (!value.isObject())
        return QString();
    const QJsonObject object = value.toObject();
    for (const QString &key : nestedKeys()) {
        if (!object.contains(key))
            continue;
        const QString text = extractJsonText(object.value(key));
        if (!text.isEmpty())
            return text;
    }
    // Fallback: every non-ignored member is walked in name order and the texts are joined.
    QStringList names = object.keys();
    std::sort(names.begin(), names.end());
    QStringList texts;
    for (const QString &name : names) {
        if (!isIgnoredMember(name))
            texts.append(extractJsonText(object.value(name)));
    }
    return joinTexts(texts);
}

// The report and error are cleared first, so a caller never sees stale text. A body that is not
// JSON counts as the report itself and returns true.
bool LlmReportRequest::extractReportText(const QByteArray &body, QString *report, QString *error)
{
    report->clear();
    error->clear();
    const QString text = QString::fromUtf8(body).trimmed();
    if (text.isEmpty()) {
        *error = QStringLiteral("AI API response body is empty.");
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *report = text;
        return true;
    }
    if (document.isArray()) {
        *report = extractJsonText(document.array());
        if (report->isEmpty())
            *error = kNoText;
        return !report->isEmpty();
    }
    const QJsonObject object = document.object();
    for (const QString &key : topLevelKeys()) {
        const QJsonValue value = object.value(key);
        // The two known reply shapes: a reply without any text there is a refusal or an
        // empty answer, never a report made of its status fields.
        if (key == QLatin1String("candidates") && value.isArray())
            return geminiText(value.toArray(), object, report, error);
        if (key == QLatin1String("choices") && value.isArray())
            return choicesText(value.toArray(), report, error);
        const QString found = extractJsonText(value);
        if (!found.isEmpty()) {
            *report = found;
            return true;
        }
    }
    // Reached only when no top-level key yielded text. An "error" member's text is reported if
    // present; otherwise the generic no-text message is used.
    const QString payloadError = extractJsonText(object.value(QStringLiteral("error")));
    *error = payloadError.isEmpty() ? kNoText : QStringLiteral("AI API returned an error payload: %1").arg(payloadError);
    return false;
}

QString LlmReportRequest::displayUrl(const QString &url)
{
    const QUrl parsed(url.trimmed(), QUrl::TolerantMode);
    if (parsed.isValid() && !parsed.scheme().isEmpty())
        return parsed.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
    // Not a URL Qt can take apart: cut what could hold a secret by hand.
    QString shown = url.trimmed();
    // indexOf gives -1 when there is no "?" or "#", and left(-1) returns the whole string.
    shown = shown.left(shown.indexOf(QRegularExpression(QStringLiteral("[?#]"))));
    static const QRegularExpression userInfo(QStringLiteral("(^|//)[^/@]*@"));
    shown.replace(userInfo, QStringLiteral("\\1"));
    return shown;
}

// Replaces each common spelling of the URL with its display form, so the error texts that Qt
// builds from the URL show no query or credentials. An empty URL leaves the text unchanged.
QString LlmReportRequest::redactUrl(QString text, const QUrl &url)
{
    if (url.isEmpty())
        return text;
    const QString shown = displayUrl(url.toString());
    const QStringList spellings = {url.toString(QUrl::FullyEncoded), url.toString(), url.toDisplayString(),
                                   url.toString(QUrl::RemovePassword)};
    for (const QString &spelling : spellings) {
        if (!spelling.isEmpty())
            text.replace(spelling, shown);
    }
    return text;
}

// Collects every form a secret may take in an error text: the key, the user info, the name and
// password, and the query and fragment in three encodings. With "?key=abcd&v=1", both the whole
// query and "abcd" are kept, but "1" is not.
QStringList LlmReportRequest::secretTexts(const QString &url, const QString &key)
{
    QStringList texts{key};
    const QUrl parsed(url, QUrl::TolerantMode);
    texts << parsed.userInfo(QUrl::PrettyDecoded) << parsed.userInfo(QUrl::FullyEncoded)
          << PeerText::credentialSecrets(parsed.userName(QUrl::FullyDecoded), parsed.password(QUrl::FullyDecoded));
    for (const QUrl::ComponentFormattingOptions format : {QUrl::PrettyDecoded, QUrl::FullyEncoded, QUrl::FullyDecoded}) {
        texts << parsed.userName(format) << parsed.password(format) << parsed.query(format) << parsed.fragment(format);
        for (const auto &[name, value] : QUrlQuery(parsed).queryItems(format)) {
            if (value.size() >= kShortestQuerySecret)
                texts << value;
        }
    }
    texts.removeAll(QString());
    texts.removeDuplicates();
    return texts;
}

// Any earlier request is dropped first, so only one request is ever in flight.
bool LlmReportRequest::start(const LlmPrompt::Inputs &inputs, QString *error)
{
    error->clear();
    dropReply(Now);
    const QString urlText = inputs.settings.value(QStringLiteral("AiApiUrl")).toString().trimmed();
    const QString key = inputs.settings.value(QStringLiteral("AiApiKey")).toString().trimmed();
    if (urlText.isEmpty()) {
        *error = QStringLiteral("AI API URL is empty.");
        return false;
    }
    // Kept in a member for redacting reply error texts later.
    url = QUrl(urlText, QUrl::TolerantMode);
    if (!url.isValid()) {
        *error = QStringLiteral("AI API URL is invalid: %1").arg(displayUrl(urlText));
        return false;
    }
    // The key goes into headers as it is: a line break would let it add headers of its own.
    if (!PeerText::isSafeHeaderValue(key)) {
        *error = QStringLiteral("AI API key must not contain control characters.");
        return false;
    }
    // Stored for the whole request and used when building failure messages.
    secrets = secretTexts(urlText, key);
    const Dialect dialect = chooseDialect(urlText);
    const QString prompt = LlmPrompt::buildLlmPrompt(inputs);

    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // Redirects are followed only to the same scheme, host and port, so the key headers are not
    // sent to another host.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    // An empty key sends no auth header. Gemini gets its own header; every other dialect gets both
    // a bearer Authorization header and x-api-key.
    if (!key.isEmpty()) {
        if (dialect == Dialect::Gemini) {
            request.setRawHeader("X-goog-api-key", key.toUtf8());
        } else {
            request.setRawHeader("Authorization", QStringLiteral("Bearer %1").arg(key).toUtf8());
            request.setRawHeader("x-api-key", key.toUtf8());
        }
    }
    BoundedReply::prepare(request);
    // A fresh manager is made for each request, owned by this object and released in
    // releaseNetwork.
    network = new QNetworkAccessManager(this);
    QNetworkReply *sent =
        network->post(request, QJsonDocument(buildBody(dialect, prompt, inputs)).toJson(QJsonDocument::Compact));
    // The request's own timer covers the parse as well; the reading has none of its own.
    reading = new BoundedReply(sent, maxReplyBytes, 0, this);
    connect(reading, &BoundedReply::done, this, &LlmReportRequest::onReplyDone);
    timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, &LlmReportRequest::onTimeout);
    // Started after the post, so the limit covers the transfer and the later parse together.
    timer->start(timeoutMs);
    return true;
}

void LlmReportRequest::fail(const QString &error)
{
    // Inside the reply's own signal: let it go once the signal is done.
    dropReply(Later);
    emit finished(false, QString(), QString(), error);
}

void LlmReportRequest::onReplyDone()
{
    // The checks run in order: size cap, any other refusal, then a network error. Only a finished,
    // error-free reply reaches the parse.
    if (reading->outcome() == BoundedReply::Outcome::TooLarge) {
        fail(QStringLiteral("AI API reply too large (more than %1 bytes).").arg(maxReplyBytes));
        return;
    }
    if (reading->outcome() != BoundedReply::Outcome::Finished) {
        fail(QStringLiteral("AI API reply refused: %1.").arg(reading->limitText()));
        return;
    }
    QNetworkReply *reply = reading->reply();
    const QByteArray body = reading->takeBody();
    const QNetworkReply::NetworkError networkError = reply->error();
    // With no HTTP status, as when a connection is refused, the attribute converts to 0 and the
    // message shows "unknown".
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Redacts both the request URL and the reply's URL, which can differ after a same-origin
    // redirect.
    const QString description = redactUrl(redactUrl(reply->errorString(), url), reply->url());
    if (networkError != QNetworkReply::NoError) {
        // Cut before the excerpt shortens the body and joins its lines: a service that echoes
        // the request shows the key and its headers.
        const QString excerpt = PeerText::redactedExcerpt(body, secrets);
        // The whole assembled message is redacted again, covering secrets inside the description
        // as well as the body.
        fail(PeerText::redacted(QStringLiteral("AI API request failed (%1): %2. Body: %3")
                                    .arg(status >= 1 ? QString::number(status) : QStringLiteral("unknown"),
                                         description, excerpt),
                                secrets));
        return;
    }
    // Still inside the reply's own signal: let it go once the signal is done. The timer keeps
    // running: the parse counts against the same limit.
    releaseNetwork(Later);

    // A reply of some megabytes takes a while to parse; the connection's thread goes on.
    parse = new QFutureWatcher<Parsed>(this);
    // By now the watcher has finished, so dropReply takes its deferred-delete branch rather than
    // deleting the watcher inside its own signal. The raw body is passed on only when extraction
    // succeeded.
    connect(parse, &QFutureWatcherBase::finished, this, [this] {
        const Parsed parsed = parse->result();
        dropReply(Now);
        emit finished(parsed.ok, parsed.report, parsed.ok ? parsed.raw : QString(), parsed.error);
    });
    // The task captures only a copy of the body and calls the static parser, so it touches no
    // member of this object.
    parse->setFuture(QtConcurrent::run([taken = body] {
        Parsed parsed;
        parsed.ok = extractReportText(taken, &parsed.report, &parsed.error);
        if (parsed.ok)
            parsed.raw = QString::fromUtf8(taken).trimmed();
        return parsed;
    }));
}

// Fires once, timeoutMs after the post. Any parse still running goes on, but its result is
// discarded.
void LlmReportRequest::onTimeout()
{
    dropReply(Now);
    emit finished(false, QString(), QString(),
                  QStringLiteral("Timed out waiting for AI API response after %1 ms.").arg(timeoutMs));
}

// The timer goes first so that it cannot fire during teardown. Each member is nulled, so repeated
// calls do nothing.
void LlmReportRequest::dropReply(Release release)
{
    if (timer) {
        timer->stop();
        delete timer;
        timer = nullptr;
    }
    if (parse) {
        // The parse may go on on its pool thread; its result is dropped with the watcher.
        parse->disconnect(this);
        // A finished watcher may be inside its own finished signal, so it is deleted later. A
        // running one can be deleted now because it is already disconnected.
        if (release == Now && !parse->isFinished())
            delete parse;
        else
            parse->deleteLater();
        parse = nullptr;
    }
    releaseNetwork(release);
}

// The reading goes before the manager that created its reply. Later defers deletion to the event
// loop for callers still inside the reply's signal.
void LlmReportRequest::releaseNetwork(Release release)
{
    if (reading) {
        // Stops a transfer still under way and lets the reply go with it.
        reading->disconnect(this);
        if (release == Now)
            delete reading;
        else
            reading->deleteLater();
        reading = nullptr;
    }
    if (network) {
        if (release == Now)
            delete network;
        else
            network->deleteLater();
        network = nullptr;
    }
}

bool LlmReportRequest::event(QEvent *event)
{
    // Moving to another thread only happens when the owning connection is released; the
    // network objects must not follow it with a reply under way.
    if (event->type() == QEvent::ThreadChange && (reading || parse)) {
        dropReply(Now);
        // After the teardown no finished signal follows for this request; abandoned tells the
        // owner so.
        emit abandoned();
    }
    return QObject::event(event);
}
