#include "qr_decode.h"

#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>

QString decodeQrImage(const QString &path)
{
    const QImage symbol(path);
    if (symbol.isNull())
        return QStringLiteral("<not an image>");
    const int margin = 64;
    QImage framed(symbol.width() + 2 * margin, symbol.height() + 2 * margin, QImage::Format_Grayscale8);
    framed.fill(Qt::white);
    QPainter(&framed).drawImage(margin, margin, symbol);
    const QTemporaryDir dir;
    const QString framedPath = dir.filePath(QStringLiteral("framed.png"));
    framed.save(framedPath);
    QProcess zbar;
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), framedPath});
    if (!zbar.waitForFinished(30000))
        return QStringLiteral("<zbarimg did not finish>");
    return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}
