/*
 * Defines the logging category; with QtInfoMsg its debug messages start disabled.
 */
#include "SurveyDb/DebugOutput.h"

Q_LOGGING_CATEGORY(lcSurveyDbDebug, "pavr.surveydb.debug", QtInfoMsg)
