/*
 * Reads device settings from an XML file whose root element must be config. Most values are
 * attributes of the root or of its yandex, buttons, xmpp and signs children, looked up in the DOM
 * on each call and converted with Qt's parsers, so a missing or malformed value comes back as an
 * empty string or 0. The device number and the passwords are kept outside the XML: their
 * attributes name files whose first line holds the value. loadConfig has to succeed before any
 * accessor is called, because every accessor goes through the parsed document.
 */
#include "v_config_reader.h"

#include <QDomDocument>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const QString ROOT_NAME = QStringLiteral("config");
const QString NO_CHILD;
const QString YANDEX = QStringLiteral("yandex");
const QString BUTTONS = QStringLiteral("buttons");
const QString XMPP = QStringLiteral("xmpp");
const QString SIGNS = QStringLiteral("signs");
constexpr qint64 MS_PER_MINUTE = 60000;
// A device number or a password: one short line. A longer first line is no such value.
constexpr qint64 MAX_VALUE_LINE = 4096;

bool isRegularFile(int fd)
{
    struct stat status {};
    return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

// The first line of a regular file, up to and including its line feed; empty when the path
// names anything else (a device such as /dev/zero, a FIFO that would block the open, a
// directory) or the line, its line feed included, is longer than MAX_VALUE_LINE bytes.
QByteArray firstLineOf(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat status {};
    // stat follows symbolic links, so a link that points to a regular file is accepted.
    if (name.isEmpty() || ::stat(name.constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return QByteArray();
    // Checked again on what was opened: the path may have been replaced in between.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return QByteArray();
    QFile file;
    // With AutoCloseHandle the QFile owns the descriptor once it is open, so later returns close
    // it through the QFile; only this failure path closes it by hand.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return QByteArray();
    }
    if (!isRegularFile(fd))
        return QByteArray();
    // Reading one byte past the limit tells a full-length line from a longer one: 4095 bytes plus
    // the line feed make 4096 and are kept, while 4097 bytes with no line feed give an empty
    // result.
    const QByteArray start = file.read(MAX_VALUE_LINE + 1);
    const int lineFeed = start.indexOf('\n');
    // With no line feed in what was read, all of it counts as the line, as for a short file
    // without a trailing newline.
    const int length = lineFeed < 0 ? start.size() : lineFeed + 1;
    return length > MAX_VALUE_LINE ? QByteArray() : start.left(length);
}

} // namespace

VConfigReader::VConfigReader() = default;

VConfigReader::~VConfigReader()
{
    document.reset();
    configFile.reset();
}

bool VConfigReader::loadConfig(const QString &path)
{
    configFile = std::make_shared<QFile>(path);
    document = std::make_shared<QDomDocument>();
    // Namespace processing is off, so element names are compared exactly as written.
    if (!configFile->open(QIODevice::ReadOnly) || !document->setContent(configFile.get(), false)) {
        document.reset();
        configFile.reset();
        return false;
    }
    // Only a root element named config counts as success.
    return document->documentElement().tagName() == ROOT_NAME;
}

QDomElement VConfigReader::root() const
{
    return document->documentElement();
}

QString VConfigReader::attribute(const QString &child, const QString &name) const
{
    // An empty child name selects the root itself; a missing child gives a null element, whose
    // attribute reads as an empty string.
    const QDomElement element = child.isEmpty() ? root() : root().firstChildElement(child);
    return element.attribute(name);
}

unsigned VConfigReader::unsignedAttribute(const QString &child, const QString &name) const
{
    // toUInt yields 0 for an empty, negative or non-numeric value, so "-1" reads as 0.
    return attribute(child, name).toUInt(nullptr, 10);
}

int VConfigReader::intAttribute(const QString &child, const QString &name) const
{
    return attribute(child, name).toInt(nullptr, 10);
}

QByteArray VConfigReader::firstLineOfFile(const QString &child, const QString &name) const
{
    // trimmed drops the line feed and any surrounding white space, so "1234\n" becomes "1234".
    return firstLineOf(attribute(child, name)).trimmed();
}

QString VConfigReader::passwordFromFile(const QString &child, const QString &name) const
{
    const QByteArray line = firstLineOfFile(child, name);
    const int nul = line.indexOf('\0');
    // Anything after an embedded NUL is cut off: "abc\0def" gives "abc".
    return QString::fromUtf8(nul < 0 ? line : line.left(nul));
}

unsigned VConfigReader::deviceId() const
{
    // A missing file, an unreadable file or a non-numeric line gives device number 0.
    return firstLineOfFile(NO_CHILD, QStringLiteral("deviceIdPath")).toUInt(nullptr, 10);
}

QString VConfigReader::directoryWithTextLogs() const
{
    return attribute(NO_CHILD, QStringLiteral("directoryWithTextLogs"));
}

QString VConfigReader::soundDirectory() const
{
    return attribute(NO_CHILD, QStringLiteral("soundDirectory"));
}

std::chrono::milliseconds VConfigReader::hideTextTime() const
{
    // The minutes are widened to 64 bits before scaling, so 5 becomes 300000 ms without overflow.
    const qint64 minutes = intAttribute(NO_CHILD, QStringLiteral("hideTextTime"));
    return std::chrono::milliseconds(minutes * MS_PER_MINUTE);
}

unsigned VConfigReader::bluetoothServerPort() const
{
    return unsignedAttribute(NO_CHILD, QStringLiteral("bluetoothServerPort"));
}

QString VConfigReader::microphoneArrayName() const
{
    return attribute(NO_CHILD, QStringLiteral("microphoneArrayName"));
}

QString VConfigReader::monoMicrophoneName() const
{
    return attribute(NO_CHILD, QStringLiteral("monoMicrophoneName"));
}

QString VConfigReader::vadModelPath() const
{
    return attribute(NO_CHILD, QStringLiteral("vadModel"));
}

float VConfigReader::vadThreshold() const
{
    return attribute(NO_CHILD, QStringLiteral("vadThreshold")).toFloat();
}

int VConfigReader::agcTargetLevelDbfs() const
{
    return intAttribute(NO_CHILD, QStringLiteral("agcTargetLevelDbfs"));
}

bool VConfigReader::enableTranslation() const
{
    // Only the exact lowercase text true enables translation; "True" and "1" do not.
    return attribute(NO_CHILD, QStringLiteral("enableTranslation")) == QLatin1String("true");
}

QString VConfigReader::yandexKey() const
{
    return attribute(YANDEX, QStringLiteral("key"));
}

unsigned VConfigReader::pressedThreshold() const
{
    return unsignedAttribute(BUTTONS, QStringLiteral("pressedThreshold"));
}

unsigned VConfigReader::unpressedThreshold() const
{
    return unsignedAttribute(BUTTONS, QStringLiteral("unpressedThreshold"));
}

std::chrono::milliseconds VConfigReader::pollingPeriod() const
{
    return std::chrono::milliseconds(intAttribute(BUTTONS, QStringLiteral("pollingPeriod")));
}

QString VConfigReader::xmppDomain() const
{
    return attribute(XMPP, QStringLiteral("domain"));
}

QString VConfigReader::xmppHost() const
{
    return attribute(XMPP, QStringLiteral("host"));
}

unsigned VConfigReader::boshPort() const
{
    return unsignedAttribute(XMPP, QStringLiteral("boshPort"));
}

unsigned VConfigReader::xmppPort() const
{
    return unsignedAttribute(XMPP, QStringLiteral("xmppPort"));
}

QString VConfigReader::xmppPassword() const
{
    return passwordFromFile(XMPP, QStringLiteral("password"));
}

QString VConfigReader::clientXmppPassword() const
{
    return passwordFromFile(XMPP, QStringLiteral("clientXmppPassword"));
}

QString VConfigReader::signsGrpcTarget() const
{
    return attribute(SIGNS, QStringLiteral("grpcTarget"));
}

QString VConfigReader::signsSsoServerUrl() const
{
    return attribute(SIGNS, QStringLiteral("ssoServerUrl"));
}

QString VConfigReader::signsGrpcCert() const
{
    // The certificate is the text content of the signs element, not an attribute, with the
    // surrounding white space removed.
    return root().firstChildElement(SIGNS).text().trimmed();
}
