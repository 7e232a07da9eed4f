// Diagnostics category of the application shell ("quenderfall.app"); usable from any thread.
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcApp)
