#pragma once

#include <gloox/loghandler.h>

#include <QString>
#include <QStringList>

#include <string>

// gloox's log lines, kept for checks and failure messages.
class GlooxLogLines : public gloox::LogHandler
{
public:
    void handleLog(gloox::LogLevel, gloox::LogArea, const std::string &message) override
    {
        lines << QString::fromStdString(message);
    }
    QString text() const { return lines.join(QLatin1Char('\n')); }

    QStringList lines;
};
