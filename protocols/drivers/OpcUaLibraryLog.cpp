#include "OpcUaLibraryLog.h"

#include <cstdarg>
#include <cstdio>
#include <new>

#include "PeerText.h"

namespace {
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
    char text[512];
    std::vsnprintf(text, sizeof text, msg, args);
    const QByteArray shown = PeerText::redacted(QString::fromUtf8(text), record->secrets).toUtf8();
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
