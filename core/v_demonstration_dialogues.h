#pragma once

#include <QString>
#include <QStringList>

// The demonstration's scripted conversations: an employee's lines as recognised speech, a
// visitor's (starting with "+") as typed text.
namespace VDemonstrationDialogues {

// English for "en-US", German for "de-DE", Russian for any other recognition language.
QStringList forLanguage(const QString &recognitionLanguageCode);

} // namespace VDemonstrationDialogues
