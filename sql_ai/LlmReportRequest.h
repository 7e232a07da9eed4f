// One language-model report request: the dialect chosen from the endpoint URL (Gemini
// generate-content, responses, chat completions, or a generic JSON body), the body and
// headers of that dialect, the wait for the reply (60 s) and the report text taken from it.
// The request is asynchronous: start() posts it and returns; finished() comes later, once.
// Redirects are followed only within the endpoint's origin, so the API key never travels to
// another host; URLs in log and error texts are shown without user info, query or fragment.
// The reply is bounded (BoundedReply): at most 8 MiB of body (announced or received), else the
// request fails with "AI API reply too large (more than %1 bytes)." and nothing of the body
// is kept; a body sent with a content encoding although none was asked for fails with "AI API
// reply refused: ..." instead of being inflated; the 60 s limit covers the whole transfer, a
// trickling or endless chunked body included. The body is read as it arrives and parsed on a
// pool thread. An error text
// quotes the body only as a short printable excerpt, with the key and the URL's secrets cut
// out in every form they travel in, and the credential headers a service echoes.
// Thread: lives on the thread that created it (a report runner's worker thread) and is used
// there only. When it is moved to another thread while a reply is pending (its connection is
// being released), it drops the reply at once and emits abandoned() instead of finished().
#pragma once

#include <QByteArray>
#include <QFutureWatcher>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QUrl>

#include "LlmPrompt.h"

class BoundedReply;
class QNetworkAccessManager;
class QTimer;

class LlmReportRequest : public QObject
{
    Q_OBJECT
public:
    enum class Dialect { Gemini, Responses, ChatCompletions, Generic };

    static constexpr int kDefaultTimeoutMs = 60000;
    static constexpr qint64 kMaxReplyBytes = 8 * 1024 * 1024;
    static constexpr auto kDefaultModel = "gpt-4o-mini";

    explicit LlmReportRequest(QObject *parent = nullptr);
    ~LlmReportRequest() override;

    // Seam for tests: the reply wait.
    void setTimeoutMs(int ms) { timeoutMs = ms; }
    // Seam for tests: the largest reply body taken.
    void setMaxReplyBytes(qint64 bytes) { maxReplyBytes = bytes; }

    // Posts the request for the prompt data in inputs, with "AiApiUrl", "AiApiKey",
    // "AiApiUseCustomModel" and "AiApiModelName" of inputs.settings. False with error set when
    // nothing could be posted (no URL, invalid URL, a key that cannot be a header value);
    // then no signal follows.
    bool start(const LlmPrompt::Inputs &inputs, QString *error);

    // ---- pure parts ---------------------------------------------------------------------
    static Dialect chooseDialect(const QString &url);
    // The model the dialect sends: the custom one when it applies, else "gpt-4o-mini"
    // (responses, chat completions) or none (Gemini, generic).
    static QString modelFor(Dialect dialect, const QVariantMap &settings);
    static QJsonObject buildBody(Dialect dialect, const QString &prompt, const LlmPrompt::Inputs &inputs);
    // The report text of a reply body; false with error when there is none.
    static bool extractReportText(const QByteArray &body, QString *report, QString *error);
    static QString extractJsonText(const QJsonValue &value);
    // The URL as logs and errors may show it: no user info, no query, no fragment.
    static QString displayUrl(const QString &url);
    // text with every spelling of url replaced by its display form.
    static QString redactUrl(QString text, const QUrl &url);
    // The texts of these settings no log or error may show: the key, and the URL's user
    // info, password (also with its user, as Basic credentials travel), query (whole and
    // each value of four characters or more) and fragment.
    static QStringList secretTexts(const QString &url, const QString &key);

signals:
    // Exactly once per started request, unless abandoned() comes instead.
    void finished(bool ok, const QString &report, const QString &rawResponse, const QString &error);
    void abandoned();

protected:
    bool event(QEvent *event) override;

private:
    struct Parsed
    {
        bool ok = false;
        QString report;
        QString raw;
        QString error;
    };

    void onReplyDone();
    void onTimeout();
    // Ends the request at once with a failure (the reply is dropped inside its own signal).
    void fail(const QString &error);
    enum Release { Now, Later };
    // Everything of the request: timer, parse, reply and network access manager.
    void dropReply(Release release);
    void releaseNetwork(Release release);

    int timeoutMs = kDefaultTimeoutMs;
    qint64 maxReplyBytes = kMaxReplyBytes;
    QUrl url;
    QStringList secrets;
    QNetworkAccessManager *network = nullptr;
    BoundedReply *reading = nullptr;
    QTimer *timer = nullptr;
    QFutureWatcher<Parsed> *parse = nullptr;
};
