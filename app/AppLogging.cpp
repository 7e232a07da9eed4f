/*
 * Defines the shell's logging category, enabled from info messages upward by default.
 */
#include "AppLogging.h"

Q_LOGGING_CATEGORY(lcApp, "quenderfall.app", QtInfoMsg)
