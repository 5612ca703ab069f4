#include "v_qrcode_generator.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QUrl>

#include <qrencode.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>

const char *const VQRCodeGenerator::CHAT_PAGE_HOST = "chat.halvaro.ru";

namespace {

struct QRcodeDeleter {
    void operator()(QRcode *code) const { QRcode_free(code); }
};
using QRcodePtr = std::unique_ptr<QRcode, QRcodeDeleter>;

QImage moduleImage(const QRcode &code)
{
    const int width = code.width;
    QImage image(width, width, QImage::Format_Grayscale8);
    for (int row = 0; row < width; ++row) {
        uchar *line = image.scanLine(row);
        for (int column = 0; column < width; ++column)
            line[column] = (code.data[row * width + column] & 1) ? 0 : 255;
    }
    return image;
}

// The image shows the guest password: the file is created anew for its owner only.
bool saveForOwnerOnly(const QImage &image, const QString &path)
{
    QFile::remove(path);
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    QFile file;
    if (!file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    image.save(&file, "PNG");
    return true;
}

} // namespace

QString VQRCodeGenerator::chatUrl(unsigned deviceId, const QString &clientXmppPassword)
{
    // Percent-encoded so that "&", "#" or "+" in the password reach the page intact.
    const QString password = QString::fromLatin1(QUrl::toPercentEncoding(clientXmppPassword));
    return QStringLiteral("https://%1/chat?id=%2&password=%3")
        .arg(QLatin1String(CHAT_PAGE_HOST), QString::number(deviceId), password);
}

QString VQRCodeGenerator::generateChatUrlCode(unsigned deviceId, const QString &clientXmppPassword)
{
    const QByteArray link = chatUrl(deviceId, clientXmppPassword).toLocal8Bit();
    const QRcodePtr code(QRcode_encodeString8bit(link.constData(), 1, QR_ECLEVEL_H));
    if (!code)
        return QString();
    const QImage image = moduleImage(*code).scaledToWidth(IMAGE_WIDTH, Qt::FastTransformation);
    const QString path = QDir::tempPath() + QDir::separator() + QStringLiteral("code.png");
    return saveForOwnerOnly(image, path) ? path : QString();
}
