#include "v_text_log.h"

#include <QDir>

void VTextLog::open(const QString &directory, const QDateTime &startTime)
{
    const QString path = directory + QDir::separator() + fileName(startTime);
    stream.open(path.toUtf8().constData(), std::ios::out | std::ios::app | std::ios::binary);
}

QString VTextLog::fileName(const QDateTime &startTime)
{
    return startTime.toString(QStringLiteral("yyyy-MM-ddThh:mm:ss")) + QStringLiteral(".txt");
}

void VTextLog::writeLine(const QString &text)
{
    if (!isOpen())
        return;
    const QByteArray bytes = text.toUtf8();
    stream.write(bytes.constData(), bytes.size());
    stream.put('\n');
    stream.flush();
}

bool VTextLog::isOpen() const
{
    return stream.is_open() && stream.good();
}
