#include "OpcUaLibraryLog.h"

#include <cstdarg>
#include <cstdio>
#include <new>

#include "PeerText.h"

namespace {
// The longest library line shown, in characters.
constexpr int kLineChars = 512;

struct CategoryLogger
{
    UA_Logger logger;
    OpcUaLoggingCategory category;
    QStringList secrets;
};

void forwardLibraryLog(void *context, UA_LogLevel level, UA_LogCategory, const char *msg, va_list args)
{
    const auto *record = static_cast<const CategoryLogger *>(context);
    const QLoggingCategory &category = record->category();
    const bool error = level >= UA_LOGLEVEL_ERROR;
    if (error ? !category.isWarningEnabled() : !category.isDebugEnabled())
        return;
    // The whole line is formatted before the secrets are cut out and only then shortened: a
    // cut first could split a secret and leave its start in the line. The line is no longer
    // than the library's own texts it quotes, which it holds already.
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, msg, measure);
    va_end(measure);
    if (length < 0)
        return;
    QByteArray text(qsizetype(length) + 1, Qt::Uninitialized);
    std::vsnprintf(text.data(), size_t(text.size()), msg, args);
    text.chop(1);
    const QByteArray shown = PeerText::redactedExcerpt(text, record->secrets, kLineChars).toUtf8();
    if (error)
        qCWarning(category, "open62541: %s", shown.constData());
    else
        qCDebug(category, "open62541: %s", shown.constData());
}

void freeLogger(UA_Logger *logger)
{
    delete static_cast<CategoryLogger *>(logger->context);
}
} // namespace

UA_Logger *newOpcUaLibraryLogger(OpcUaLoggingCategory category, QStringList secrets)
{
    auto *record = new (std::nothrow) CategoryLogger{{}, category, std::move(secrets)};
    if (!record)
        return nullptr;
    record->logger.log = &forwardLibraryLog;
    record->logger.context = record;
    record->logger.clear = &freeLogger;
    return &record->logger;
}
