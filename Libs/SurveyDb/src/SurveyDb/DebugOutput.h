#pragma once
// The debug output of the survey-data classes (the Windows debugger stream of
// the original system). It is the Qt logging category "pavr.surveydb.debug",
// off by default; QT_LOGGING_RULES="pavr.surveydb.debug=true" shows it.
// Warnings go to qWarning() as they are.

#include <QLoggingCategory>
#include <QString>

Q_DECLARE_LOGGING_CATEGORY(lcSurveyDbDebug)

inline bool DebugOutputEnabled() { return lcSurveyDbDebug().isDebugEnabled(); }

// Writes one text to the debug output (cheap when the category is off).
#define SURVEYDB_DEBUG(text)                                 \
  do {                                                       \
    if (DebugOutputEnabled()) qCDebug(lcSurveyDbDebug).noquote() << (text); \
  } while (0)
