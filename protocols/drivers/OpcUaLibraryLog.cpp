#include "OpcUaLibraryLog.h"

#include <cstdarg>
#include <cstdio>

namespace {
// The logger first, so that the record is freed through the logger's own address.
struct CategoryLogger
{
    UA_Logger logger;
    OpcUaLoggingCategory category;
};

void forwardLibraryLog(void *context, UA_LogLevel level, UA_LogCategory, const char *msg, va_list args)
{
    const QLoggingCategory &category = static_cast<CategoryLogger *>(context)->category();
    const bool error = level >= UA_LOGLEVEL_ERROR;
    if (error ? !category.isWarningEnabled() : !category.isDebugEnabled())
        return;
    char text[512];
    std::vsnprintf(text, sizeof text, msg, args);
    if (error)
        qCWarning(category, "open62541: %s", text);
    else
        qCDebug(category, "open62541: %s", text);
}

void freeLogger(UA_Logger *logger)
{
    UA_free(logger);
}
} // namespace

UA_Logger *newOpcUaLibraryLogger(OpcUaLoggingCategory category)
{
    auto *record = static_cast<CategoryLogger *>(UA_malloc(sizeof(CategoryLogger)));
    if (!record)
        return nullptr;
    record->category = category;
    record->logger.log = &forwardLibraryLog;
    record->logger.context = record;
    record->logger.clear = &freeLogger;
    return &record->logger;
}
