/*
 * Tests VConfigReader by writing XML into a temporary directory, loading it, and reading one value
 * through a table of getters looked up by name. Each getter wraps its result in a QVariant, so
 * data rows can name the getter as text and state the exact type they expect. The rows cover which
 * documents load and how attributes and child elements become numbers and texts. They also cover
 * how values kept in files (the device id and the passwords) are read again on every call, from
 * the first line of short regular files only. Getters that could block run on a worker thread with
 * a time limit.
 */
#include "test_files.h"
#include "v_config_reader.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <functional>
#include <thread>

#include <sys/stat.h>

namespace {

using Getter = std::function<QVariant(const VConfigReader &)>;

// The QVariant types matter, because values() compares userType before the value. Durations are
// converted to qint64 counts so that QVariant(qint64(120000)) matches them, and ports and
// thresholds stay unsigned to match rows written as 8085u.
const QHash<QString, Getter> &getters()
{
    // A function-local static is built once, on first use, and shared by every row.
    static const QHash<QString, Getter> table = {
        {"deviceId", [](const VConfigReader &c) { return QVariant(c.deviceId()); }},
        {"directoryWithTextLogs", [](const VConfigReader &c) { return QVariant(c.directoryWithTextLogs()); }},
        {"soundDirectory", [](const VConfigReader &c) { return QVariant(c.soundDirectory()); }},
        {"hideTextTime", [](const VConfigReader &c) { return QVariant(qint64(c.hideTextTime().count())); }},
        {"bluetoothServerPort", [](const VConfigReader &c) { return QVariant(c.bluetoothServerPort()); }},
        {"microphoneArrayName", [](const VConfigReader &c) { return QVariant(c.microphoneArrayName()); }},
        {"monoMicrophoneName", [](const VConfigReader &c) { return QVariant(c.monoMicrophoneName()); }},
        {"vadModelPath", [](const VConfigReader &c) { return QVariant(c.vadModelPath()); }},
        {"vadThreshold", [](const VConfigReader &c) { return QVariant(c.vadThreshold()); }},
        {"agcTargetLevelDbfs", [](const VConfigReader &c) { return QVariant(c.agcTargetLevelDbfs()); }},
        {"enableTranslation", [](const VConfigReader &c) { return QVariant(c.enableTranslation()); }},
        {"yandexKey", [](const VConfigReader &c) { return QVariant(c.yandexKey()); }},
        {"pressedThreshold", [](const VConfigReader &c) { return QVariant(c.pressedThreshold()); }},
        {"unpressedThreshold", [](const VConfigReader &c) { return QVariant(c.unpressedThreshold()); }},
        {"pollingPeriod", [](const VConfigReader &c) { return QVariant(qint64(c.pollingPeriod().count())); }},
        {"xmppDomain", [](const VConfigReader &c) { return QVariant(c.xmppDomain()); }},
        {"xmppHost", [](const VConfigReader &c) { return QVariant(c.xmppHost()); }},
        {"boshPort", [](const VConfigReader &c) { return QVariant(c.boshPort()); }},
        {"xmppPort", [](const VConfigReader &c) { return QVariant(c.xmppPort()); }},
        {"xmppPassword", [](const VConfigReader &c) { return QVariant(c.xmppPassword()); }},
        {"clientXmppPassword", [](const VConfigReader &c) { return QVariant(c.clientXmppPassword()); }},
        {"signsGrpcTarget", [](const VConfigReader &c) { return QVariant(c.signsGrpcTarget()); }},
        {"signsSsoServerUrl", [](const VConfigReader &c) { return QVariant(c.signsSsoServerUrl()); }},
        {"signsGrpcCert", [](const VConfigReader &c) { return QVariant(c.signsGrpcCert()); }},
    };
    return table;
}

// The getter on a thread of its own, so that one that blocks (on a FIFO's open, on the endless
// line of /dev/zero) ends the test run with a message instead of hanging it.
QVariant callWithin10s(const Getter &getter, const VConfigReader &reader)
{
    QVariant result;
    std::atomic<bool> done{false};
    // The lambda captures by reference; result is read only after join, so the worker never
    // outlives it.
    std::thread worker([&] {
        result = getter(reader);
        done = true;
    });
    const QDeadlineTimer deadline(10000);
    // Polls every 5 ms. A blocked thread can be neither cancelled nor joined, so qFatal ends the
    // process instead of failing one row.
    while (!done && !deadline.hasExpired())
        QThread::msleep(5);
    if (!done)
        qFatal("the getter did not return within 10 s");
    worker.join();
    return result;
}

} // namespace

class TstConfigReader : public QObject
{
    Q_OBJECT

private:
    // One directory for the whole test object: files written by the _data functions are still
    // there when their test functions run, and config.xml is rewritten by every load.
    QTemporaryDir dir;

    QString writeFile(const QString &name, const QByteArray &content)
    {
        const QString path = dir.filePath(name);
        writeTestFile(path, content);
        return path;
    }

    // "%DIR%" in the XML stands for the test's temporary directory.
    bool load(VConfigReader &reader, const QString &xml)
    {
        QString text = xml;
        text.replace(QStringLiteral("%DIR%"), dir.path());
        return reader.loadConfig(writeFile(QStringLiteral("config.xml"), text.toUtf8()));
    }

private Q_SLOTS:
    void loading_data();
    void loading();
    void values_data();
    void values();
    void fileValuesAreReadOnEveryCall();
    void fileValuesOnlyFromShortRegularFiles_data();
    void fileValuesOnlyFromShortRegularFiles();
    void developmentConfiguration();
};

// The root must be exactly "config", case included, and a file that is empty or not well-formed
// fails to load.
void TstConfigReader::loading_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<bool>("loaded");
    QTest::newRow("root config") << "<config/>" << true;
    QTest::newRow("root with declaration and children") << "<?xml version='1.0'?><config><yandex/></config>" << true;
    QTest::newRow("other root") << "<settings/>" << false;
    QTest::newRow("root differs in case") << "<Config/>" << false;
    QTest::newRow("not well-formed") << "<config><yandex></config>" << false;
    QTest::newRow("empty file") << "" << false;
}

void TstConfigReader::loading()
{
    QFETCH(QString, xml);
    QFETCH(bool, loaded);
    VConfigReader reader;
    QCOMPARE(load(reader, xml), loaded);
}

void TstConfigReader::values_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QString>("getter");
    QTest::addColumn<QVariant>("expected");

    // These files are written while the rows are built, because rows refer to them through %DIR%.
    writeFile("id_42", "  42  \n17\n");
    writeFile("id_empty", "");
    writeFile("id_letters", "42abc\n");
    writeFile("id_crlf", "\t9\r\n");
    writeFile("pw_trailing", "secret  \r\nsecond line\n");
    writeFile("pw_inner_blanks", "  pass word \n");
    writeFile("pw_nul", QByteArray("ab\0cd\n", 6));
    writeFile("pw_utf8", "пароль\n");
    writeFile("pw_no_line_end", "last");

    // numbers
    QTest::newRow("hide text 2 min") << "<config hideTextTime='2'/>" << "hideTextTime" << QVariant(qint64(120000));
    QTest::newRow("hide text letters") << "<config hideTextTime='two'/>" << "hideTextTime" << QVariant(qint64(0));
    QTest::newRow("hide text missing") << "<config/>" << "hideTextTime" << QVariant(qint64(0));
    // 40000 × 60000 = 2400000000 exceeds 2147483647, so the result has to be computed in 64 bits.
    QTest::newRow("hide text past 32 bits") << "<config hideTextTime='40000'/>" << "hideTextTime" << QVariant(qint64(2400000000));
    QTest::newRow("port") << "<config bluetoothServerPort='8085'/>" << "bluetoothServerPort" << QVariant(8085u);
    // A negative value, 4294967296 (2^32) and an empty string all give 0, not a wrapped or
    // truncated value.
    QTest::newRow("port negative") << "<config bluetoothServerPort='-5'/>" << "bluetoothServerPort" << QVariant(0u);
    QTest::newRow("port out of range") << "<config bluetoothServerPort='4294967296'/>" << "bluetoothServerPort" << QVariant(0u);
    QTest::newRow("port empty") << "<config bluetoothServerPort=''/>" << "bluetoothServerPort" << QVariant(0u);
    QTest::newRow("threshold") << "<config vadThreshold='0.35'/>" << "vadThreshold" << QVariant(0.35f);
    QTest::newRow("threshold malformed") << "<config vadThreshold='high'/>" << "vadThreshold" << QVariant(0.0f);
    QTest::newRow("agc negative") << "<config agcTargetLevelDbfs='-10'/>" << "agcTargetLevelDbfs" << QVariant(-10);
    // The whole attribute must parse; a trailing unit turns the value into 0.
    QTest::newRow("agc malformed") << "<config agcTargetLevelDbfs='-10dB'/>" << "agcTargetLevelDbfs" << QVariant(0);
    QTest::newRow("polling period") << "<config><buttons pollingPeriod='250'/></config>" << "pollingPeriod" << QVariant(qint64(250));
    QTest::newRow("pressed threshold") << "<config><buttons pressedThreshold='700'/></config>" << "pressedThreshold" << QVariant(700u);
    QTest::newRow("unpressed threshold") << "<config><buttons unpressedThreshold='300'/></config>" << "unpressedThreshold" << QVariant(300u);
    QTest::newRow("xmpp ports") << "<config><xmpp boshPort='5280'/></config>" << "boshPort" << QVariant(5280u);
    QTest::newRow("translation true") << "<config enableTranslation='true'/>" << "enableTranslation" << QVariant(true);
    // Only the lowercase "true" counts as true.
    QTest::newRow("translation True") << "<config enableTranslation='True'/>" << "enableTranslation" << QVariant(false);

    // texts and elements
    QTest::newRow("text untrimmed") << "<config soundDirectory=' /var/s/ '/>" << "soundDirectory" << QVariant(" /var/s/ ");
    QTest::newRow("model attribute") << "<config vadModel='/m.onnx'/>" << "vadModelPath" << QVariant("/m.onnx");
    // The attribute is vadModel, even though the getter is named vadModelPath.
    QTest::newRow("vadModelPath attribute ignored") << "<config vadModelPath='/m.onnx'/>" << "vadModelPath" << QVariant("");
    QTest::newRow("key") << "<config><yandex key='AQVN'/></config>" << "yandexKey" << QVariant("AQVN");
    // Only the first direct child of the root with that name is read; nested elements and root
    // attributes placed on children are ignored.
    QTest::newRow("first child only") << "<config><yandex key='a'/><yandex key='b'/></config>" << "yandexKey" << QVariant("a");
    QTest::newRow("child not direct") << "<config><other><yandex key='a'/></other></config>" << "yandexKey" << QVariant("");
    QTest::newRow("root attribute not on child") << "<config><xmpp monoMicrophoneName='x'/></config>" << "monoMicrophoneName" << QVariant("");
    QTest::newRow("no xmpp: domain") << "<config/>" << "xmppDomain" << QVariant("");
    QTest::newRow("no xmpp: host") << "<config/>" << "xmppHost" << QVariant("");
    QTest::newRow("no xmpp: port") << "<config/>" << "xmppPort" << QVariant(0u);
    QTest::newRow("no xmpp: password") << "<config/>" << "xmppPassword" << QVariant("");
    QTest::newRow("no xmpp: client password") << "<config/>" << "clientXmppPassword" << QVariant("");
    QTest::newRow("signs target") << "<config><signs grpcTarget='h:443' ssoServerUrl='https://s'/></config>" << "signsGrpcTarget" << QVariant("h:443");
    QTest::newRow("signs url") << "<config><signs grpcTarget='h:443' ssoServerUrl='https://s'/></config>" << "signsSsoServerUrl" << QVariant("https://s");
    // Element text is trimmed at its ends only, so the inner lines keep their four-space
    // indentation.
    QTest::newRow("certificate over lines")
        << "<config><signs>\n    -----BEGIN CERTIFICATE-----\n    MIIB\n    -----END CERTIFICATE-----\n  </signs></config>"
        << "signsGrpcCert" << QVariant("-----BEGIN CERTIFICATE-----\n    MIIB\n    -----END CERTIFICATE-----");
    QTest::newRow("certificate missing") << "<config/>" << "signsGrpcCert" << QVariant("");

    // values read from files
    QTest::newRow("id with blanks, second line ignored") << "<config deviceIdPath='%DIR%/id_42'/>" << "deviceId" << QVariant(42u);
    QTest::newRow("id empty file") << "<config deviceIdPath='%DIR%/id_empty'/>" << "deviceId" << QVariant(0u);
    QTest::newRow("id digits then letters") << "<config deviceIdPath='%DIR%/id_letters'/>" << "deviceId" << QVariant(0u);
    QTest::newRow("id tab and CRLF") << "<config deviceIdPath='%DIR%/id_crlf'/>" << "deviceId" << QVariant(9u);
    QTest::newRow("id missing file") << "<config deviceIdPath='%DIR%/none'/>" << "deviceId" << QVariant(0u);
    QTest::newRow("id no path") << "<config/>" << "deviceId" << QVariant(0u);
    // Trailing blanks and the CR are removed, while blanks inside the value are kept. Reading
    // stops at a NUL byte, so "ab\0cd" gives "ab".
    QTest::newRow("password trailing blanks and CR") << "<config><xmpp password='%DIR%/pw_trailing'/></config>" << "xmppPassword" << QVariant("secret");
    QTest::newRow("password inner blanks kept") << "<config><xmpp password='%DIR%/pw_inner_blanks'/></config>" << "xmppPassword" << QVariant("pass word");
    QTest::newRow("password up to NUL") << "<config><xmpp password='%DIR%/pw_nul'/></config>" << "xmppPassword" << QVariant("ab");
    QTest::newRow("password UTF-8") << "<config><xmpp clientXmppPassword='%DIR%/pw_utf8'/></config>" << "clientXmppPassword" << QVariant("пароль");
    QTest::newRow("password without line end") << "<config><xmpp clientXmppPassword='%DIR%/pw_no_line_end'/></config>" << "clientXmppPassword" << QVariant("last");
    QTest::newRow("password missing file") << "<config><xmpp password='%DIR%/none'/></config>" << "xmppPassword" << QVariant("");
}

void TstConfigReader::values()
{
    QFETCH(QString, xml);
    QFETCH(QString, getter);
    QFETCH(QVariant, expected);
    VConfigReader reader;
    QVERIFY(load(reader, xml));
    QVERIFY2(getters().contains(getter), qPrintable(getter));
    const QVariant actual = getters().value(getter)(reader);
    // The type is checked first, because QVariant equality can convert between numeric types and
    // would accept, for example, a signed 0 against an unsigned 0u.
    QCOMPARE(actual.userType(), expected.userType());
    QCOMPARE(actual, expected);
    // Asking again gives the same answer.
    QCOMPARE(getters().value(getter)(reader), expected);
}

// The device id is read from its file at each call, not cached by loadConfig. Once the file is
// removed, the value falls back to 0.
void TstConfigReader::fileValuesAreReadOnEveryCall()
{
    const QString idPath = writeFile("id_changing", "5\n");
    VConfigReader reader;
    QVERIFY(load(reader, "<config deviceIdPath='%DIR%/id_changing'/>"));
    QCOMPARE(reader.deviceId(), 5u);
    writeFile("id_changing", "6\n");
    QCOMPARE(reader.deviceId(), 6u);
    QVERIFY(QFile::remove(idPath));
    QCOMPARE(reader.deviceId(), 0u);
}

void TstConfigReader::fileValuesOnlyFromShortRegularFiles_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QString>("getter");
    QTest::addColumn<QVariant>("expected");

    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    // The existence check lets the data function run again on the same directory, where mkfifo
    // would fail because the name is taken. Links are removed first for the same reason, since
    // QFile::link fails on an existing name.
    QVERIFY(QFile::exists(fifo) || ::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
    // 4095 'p' plus '\n' is a first line of 4096 bytes and is accepted; 4096 'p' plus '\n' makes
    // 4097 and is rejected. Without a line end, 4096 bytes pass and 4097 do not. A huge file is
    // accepted when its first line is short.
    writeFile("id_42_then_1MiB", "42\n" + QByteArray(1024 * 1024, '7'));
    writeFile("id_1MiB_no_line_end", QByteArray(1024 * 1024, '7'));
    writeFile("pw_4096", QByteArray(4095, 'p') + "\n");
    writeFile("pw_4097", QByteArray(4096, 'p') + "\n");
    writeFile("pw_4096_no_line_end", QByteArray(4096, 'p'));
    writeFile("pw_4097_no_line_end", QByteArray(4097, 'p'));
    writeFile("id_7", "7\n");
    QFile::remove(dir.filePath("link_to_id_7"));
    QFile::remove(dir.filePath("link_to_zero"));
    QVERIFY(QFile::link(dir.filePath("id_7"), dir.filePath("link_to_id_7")));
    QVERIFY(QFile::link(QStringLiteral("/dev/zero"), dir.filePath("link_to_zero")));

    // read as a missing file is
    QTest::newRow("id from /dev/zero") << "<config deviceIdPath='/dev/zero'/>" << "deviceId" << QVariant(0u);
    QTest::newRow("password from /dev/zero") << "<config><xmpp password='/dev/zero'/></config>" << "xmppPassword" << QVariant("");
    // The link is followed: a link to a regular file gives 7, while a link to /dev/zero is
    // rejected like the device itself.
    QTest::newRow("id from a link to /dev/zero") << "<config deviceIdPath='%DIR%/link_to_zero'/>" << "deviceId" << QVariant(0u);
    // Opening a FIFO with no writer would block, which is why these rows go through callWithin10s.
    QTest::newRow("id from a FIFO without a writer") << "<config deviceIdPath='%DIR%/fifo'/>" << "deviceId" << QVariant(0u);
    QTest::newRow("client password from a FIFO") << "<config><xmpp clientXmppPassword='%DIR%/fifo'/></config>" << "clientXmppPassword" << QVariant("");
    QTest::newRow("id from a directory") << "<config deviceIdPath='%DIR%'/>" << "deviceId" << QVariant(0u);
    QTest::newRow("id of 1 MiB without a line end") << "<config deviceIdPath='%DIR%/id_1MiB_no_line_end'/>" << "deviceId" << QVariant(0u);
    QTest::newRow("first line of 4097 bytes") << "<config><xmpp password='%DIR%/pw_4097'/></config>" << "xmppPassword" << QVariant("");
    QTest::newRow("4097 bytes without a line end") << "<config><xmpp password='%DIR%/pw_4097_no_line_end'/></config>" << "xmppPassword" << QVariant("");

    // short first lines of regular files
    QTest::newRow("id 42 and 1 MiB behind it") << "<config deviceIdPath='%DIR%/id_42_then_1MiB'/>" << "deviceId" << QVariant(42u);
    QTest::newRow("first line of 4096 bytes") << "<config><xmpp password='%DIR%/pw_4096'/></config>" << "xmppPassword" << QVariant(QString(4095, QLatin1Char('p')));
    QTest::newRow("4096 bytes without a line end") << "<config><xmpp password='%DIR%/pw_4096_no_line_end'/></config>" << "xmppPassword" << QVariant(QString(4096, QLatin1Char('p')));
    QTest::newRow("id through a link to a file") << "<config deviceIdPath='%DIR%/link_to_id_7'/>" << "deviceId" << QVariant(7u);
}

void TstConfigReader::fileValuesOnlyFromShortRegularFiles()
{
    QFETCH(QString, xml);
    QFETCH(QString, getter);
    QFETCH(QVariant, expected);
    VConfigReader reader;
    QVERIFY(load(reader, xml));
    QCOMPARE(callWithin10s(getters().value(getter), reader), expected);
}

// The configuration the program reads from this checkout must work on this machine once
// scripts/setup has run.
void TstConfigReader::developmentConfiguration()
{
    VConfigReader reader;
    // The macro supplies the checkout's source directory, joined with the relative path by
    // string-literal concatenation.
    QVERIFY(reader.loadConfig(QStringLiteral(PELMORA_SOURCE_DIR "/configs/pelmora.xml")));
    QVERIFY2(QFileInfo(reader.directoryWithTextLogs()).isDir(), qPrintable(reader.directoryWithTextLogs()));
    QVERIFY2(QFileInfo(reader.soundDirectory()).isDir(), qPrintable(reader.soundDirectory()));
    QVERIFY2(QFileInfo(reader.vadModelPath()).isFile(), qPrintable(reader.vadModelPath()));
    QVERIFY(reader.deviceId() > 0);
    QVERIFY(!reader.xmppPassword().isEmpty());
    QVERIFY(!reader.clientXmppPassword().isEmpty());
    QVERIFY(reader.hideTextTime().count() > 0);
    // The threshold must lie strictly between 0 and 1.
    QVERIFY(reader.vadThreshold() > 0.0f && reader.vadThreshold() < 1.0f);
}

// Runs under QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TstConfigReader)
#include "tst_config_reader.moc"
