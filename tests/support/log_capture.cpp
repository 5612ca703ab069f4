#include "log_capture.h"

#include <QList>

#include <mutex>
#include <utility>

namespace {

// A message handler is a plain function: the capture's state is the process's.
std::mutex captureMutex;
QList<std::pair<QtMsgType, QString>> captured;
QtMessageHandler previousHandler = nullptr;

} // namespace

LogCapture::LogCapture()
{
    const std::lock_guard<std::mutex> lock(captureMutex);
    captured.clear();
    previousHandler = qInstallMessageHandler(&LogCapture::handle);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(previousHandler);
}

void LogCapture::clear()
{
    const std::lock_guard<std::mutex> lock(captureMutex);
    captured.clear();
}

QStringList LogCapture::messages() const
{
    const std::lock_guard<std::mutex> lock(captureMutex);
    QStringList all;
    for (const auto &[type, message] : captured)
        all << message;
    return all;
}

QStringList LogCapture::messages(QtMsgType wanted) const
{
    const std::lock_guard<std::mutex> lock(captureMutex);
    QStringList some;
    for (const auto &[type, message] : captured) {
        if (type == wanted)
            some << message;
    }
    return some;
}

int LogCapture::count(const QString &message) const
{
    return int(messages().count(message));
}

int LogCapture::countContaining(const QString &text) const
{
    return int(messages().filter(text).size());
}

void LogCapture::handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    QtMessageHandler next;
    {
        const std::lock_guard<std::mutex> lock(captureMutex);
        captured.append({type, message});
        next = previousHandler;
    }
    if (next)
        next(type, context, message);
}
