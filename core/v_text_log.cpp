#include "v_text_log.h"

#include <QByteArray>
#include <QDebug>
#include <QDir>

#include <cerrno>

void VTextLog::open(const QString &directory, const QDateTime &startTime)
{
    // Unbuffered: a line that failed must not wait in the buffer and go out with the next one.
    stream.rdbuf()->pubsetbuf(nullptr, 0);
    const QString path = directory + QDir::separator() + fileName(startTime);
    stream.open(path.toUtf8().constData(), std::ios::out | std::ios::app | std::ios::binary);
}

QString VTextLog::fileName(const QDateTime &startTime)
{
    return startTime.toString(QStringLiteral("yyyy-MM-ddThh:mm:ss")) + QStringLiteral(".txt");
}

// The whole line in one unbuffered write: a short count leaves the stream usable for the next
// line, and tells a line cut short from one that never began.
void VTextLog::writeLine(const QString &text)
{
    if (!isOpen())
        return;
    QByteArray line = text.toUtf8();
    if (lineCut)
        line.prepend('\n');
    line.append('\n');
    errno = 0;
    const std::streamsize written = stream.rdbuf()->sputn(line.constData(), line.size());
    if (written == line.size()) {
        lineCut = false;
        return;
    }
    const int error = errno;
    if (written > 0)
        lineCut = line.at(int(written) - 1) != '\n';
    qWarning().noquote() << "Text log: a line could not be written and is lost:"
                         << (error != 0 ? qt_error_string(error) : QStringLiteral("short write"));
}

bool VTextLog::isOpen() const
{
    return stream.is_open() && stream.good();
}
