#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

// Collects every Qt log message of the process, from any thread, while it lives, and passes
// each on to the handler that was installed before. One at a time.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    void clear();
    // The messages so far, as Qt formatted them (quotes of the debug stream included).
    QStringList messages() const;
    QStringList messages(QtMsgType type) const;
    int count(const QString &message) const;
    int countContaining(const QString &text) const;

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message);
};
