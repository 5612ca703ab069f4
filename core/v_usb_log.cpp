#include "v_usb_log.h"

#include <QDebug>
#include <QFile>
#include <QStorageInfo>
#include <QTextStream>

#include <cerrno>

#include <unistd.h>

namespace {

constexpr qint64 MIN_VOLUME_BYTES = 268435456; // 256 MiB: smaller ones are not sticks for the log
const QString MEDIA_PREFIX = QStringLiteral("/media");
const QChar TYPED_TEXT_PREFIX = QLatin1Char('+');

bool isSuitable(const VUsbLog::Volume &volume)
{
    return !volume.readOnly && volume.bytesTotal > MIN_VOLUME_BYTES && volume.bytesAvailable > 0 &&
           volume.ready && !volume.systemRoot && volume.rootPath.startsWith(MEDIA_PREFIX);
}

// Written as UTF-8 whatever the locale: the log is read on other machines.
void useUtf8(QTextStream &stream)
{
    stream.setCodec("UTF-8");
}

// A write that failed before (a full stick, a stick pulled out) may have left the start of a line
// without its line feed.
bool endsInCutLine(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() == 0)
        return false;
    char last = '\n';
    return file.seek(file.size() - 1) && file.getChar(&last) && last != '\n';
}

} // namespace

QList<VUsbLog::Volume> VUsbLog::mountedVolumes()
{
    const QStorageInfo system = QStorageInfo::root();
    QList<Volume> volumes;
    for (const QStorageInfo &storage : QStorageInfo::mountedVolumes()) {
        Volume volume;
        volume.rootPath = storage.rootPath();
        volume.readOnly = storage.isReadOnly();
        volume.bytesTotal = storage.bytesTotal();
        volume.bytesAvailable = storage.bytesAvailable();
        volume.ready = storage.isReady();
        volume.systemRoot = storage.device() == system.device() && storage.rootPath() == system.rootPath();
        volumes << volume;
    }
    return volumes;
}

QString VUsbLog::suitableVolume(const QList<Volume> &volumes)
{
    for (const Volume &volume : volumes) {
        if (isSuitable(volume))
            return volume.rootPath;
    }
    return QString();
}

QString VUsbLog::fileName(unsigned deviceId, const QDate &date)
{
    return QStringLiteral("Mirelo #%1_").arg(deviceId) + date.toString(QStringLiteral("yyyy-MM-dd")) +
           QStringLiteral(".txt");
}

void VUsbLog::append(const QString &path, const QString &phrase)
{
    const bool lineCut = endsInCutLine(path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return;
    errno = 0;
    bool written = false;
    {
        QTextStream stream(&file);
        useUtf8(stream);
        if (lineCut)
            stream << '\n';
        stream << (phrase.startsWith(TYPED_TEXT_PREFIX) ? phrase.mid(1) : phrase) << '\n';
        stream.flush();
        written = stream.status() == QTextStream::Ok;
    }
    // A stick may be pulled out at any moment: each line reaches the medium before the next.
    written = file.flush() && written;
    written = ::fsync(file.handle()) == 0 && written;
    if (!written)
        qWarning().noquote() << "USB log: a line could not be written and is lost:"
                             << (errno != 0 ? qt_error_string(errno) : file.errorString());
}

void VUsbLog::removeLastLine(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite | QIODevice::Text))
        return;
    QTextStream stream(&file);
    useUtf8(stream);
    const QString content = stream.readAll();
    // The line break that ends the text itself does not count.
    const int lastBreak = content.size() < 2 ? -1 : content.lastIndexOf(QLatin1Char('\n'), content.size() - 2);
    const QString kept = lastBreak < 0 ? QString() : content.left(lastBreak + 1);
    file.resize(0);
    stream.seek(0);
    stream << kept;
}
