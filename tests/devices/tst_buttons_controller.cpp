// The controller on a real serial line: a socat pty pair, the controller's end at the port's path,
// the test writing to the other end as the microcontroller would.
#include "private_devices.h"
#include "v_buttons_controller.h"

#include "log_capture.h"
#include "serial_line.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaMethod>
#include <QThread>
#include <QtTest>

#include <memory>
#include <utility>

namespace {

constexpr int READ_TIMEOUT_MS = 5000;
// One retry interval (3 s) and room for a loaded machine.
constexpr int REOPEN_TIMEOUT_MS = 10000;

const QString OPENED = QStringLiteral(R"("[VButtonsController]" Serial port opened)");
const QString OPEN_FAILED = QStringLiteral(R"("[VButtonsController]" Failed to open serial port)");
const QString BUFFER_PREFIX = QStringLiteral(R"("[VButtonsController]" Receieved buffer: )");
const QString UNKNOWN_PREFIX = QStringLiteral(R"("[VButtonsController]" Unknown message: )");
const QString LOST_PREFIX = QStringLiteral(R"("[VButtonsController]" Serial port lost, reopening)");
const QString DROPPED_PREFIX = QStringLiteral(R"("[VButtonsController]" Dropped )");

// Texts are given as the debug stream quotes them: a carriage return shows as \r.
QString bufferLine(const QString &quoted)
{
    return BUFFER_PREFIX + QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString unknownLine(const QString &quoted)
{
    // The stream's separator follows the text's own trailing blank.
    return UNKNOWN_PREFIX + QStringLiteral(" \"") + quoted + QLatin1Char('"');
}

// Every signal of the controller, in the order of emission, with its argument.
class SignalRecord
{
public:
    explicit SignalRecord(VButtonsController &controller)
    {
        add(controller, &VButtonsController::toggleMicrophoneMode, "toggleMicrophoneMode");
        add(controller, &VButtonsController::toggleMicrophone, "toggleMicrophone");
        add(controller, &VButtonsController::microphoneButtonPressed, "microphoneButtonPressed");
        add(controller, &VButtonsController::changeFontSize, "changeFontSize");
        add(controller, &VButtonsController::resetFontSize, "resetFontSize");
        add(controller, &VButtonsController::textUp, "textUp");
        add(controller, &VButtonsController::textDown, "textDown");
        add(controller, &VButtonsController::removeLastPhrase, "removeLastPhrase");
        add(controller, &VButtonsController::clearTexts, "clearTexts");
        add(controller, &VButtonsController::newPowerLevel, "newPowerLevel");
        add(controller, &VButtonsController::jackConnected, "jackConnected");
    }

    QStringList take() { return std::exchange(events, QStringList()); }
    const QStringList &all() const { return events; }

private:
    void add(VButtonsController &controller, void (VButtonsController::*signal)(), const char *name)
    {
        QObject::connect(&controller, signal, [this, name] { events << QLatin1String(name); });
    }
    void add(VButtonsController &controller, void (VButtonsController::*signal)(bool), const char *name)
    {
        QObject::connect(&controller, signal, [this, name](bool value) {
            events << QLatin1String(name) + (value ? QLatin1String("(true)") : QLatin1String("(false)"));
        });
    }
    void add(VButtonsController &controller, void (VButtonsController::*signal)(uchar), const char *name)
    {
        QObject::connect(&controller, signal, [this, name](uchar value) {
            events << QStringLiteral("%1(%2)").arg(QLatin1String(name)).arg(uint(value));
        });
    }

    QStringList events;
};

// What one write of the microcontroller should do once the controller has read it.
struct Read
{
    QByteArray bytes;
    QString buffer;      // the whole buffer with the read's text, as logged
    QStringList emitted; // in order
    QStringList unknown; // messages logged as unknown, as logged
};

} // namespace

Q_DECLARE_METATYPE(Read)

class TstButtonsController : public QObject
{
    Q_OBJECT

private:
    // Installed once QtTest has installed its own handler, which it passes messages on to.
    std::unique_ptr<LogCapture> capture;
    std::unique_ptr<SerialLine> line;
    std::unique_ptr<VButtonsController> controller;
    std::unique_ptr<SignalRecord> record;

    QStringList linesStartingWith(const QString &prefix) const
    {
        QStringList found;
        for (const QString &message : capture->messages()) {
            if (message.startsWith(prefix))
                found << message;
        }
        return found;
    }

    void makeController()
    {
        controller = std::make_unique<VButtonsController>(3u, 5u, std::chrono::milliseconds(20));
        record = std::make_unique<SignalRecord>(*controller);
    }

    // The controller has read the write once it has logged what it received; its signals are
    // emitted by then, as the parsing follows in the same call. Polled finely: some tests make
    // a thousand reads.
    void writeAndWaitForRead(const QByteArray &bytes)
    {
        capture->clear();
        QVERIFY2(line->write(bytes), bytes.toPercentEncoding().constData());
        const QDeadlineTimer deadline(READ_TIMEOUT_MS);
        while (linesStartingWith(BUFFER_PREFIX).isEmpty() && !deadline.hasExpired()) {
            QCoreApplication::processEvents();
            QThread::usleep(200);
        }
        QCoreApplication::processEvents();
        QCOMPARE(linesStartingWith(BUFFER_PREFIX).size(), 1);
    }

    // Writes each read after the previous one was consumed, so that the reads keep their bounds.
    void checkReads(const QList<Read> &reads)
    {
        for (const Read &read : reads) {
            writeAndWaitForRead(read.bytes);
            if (QTest::currentTestFailed())
                return;
            QCOMPARE(linesStartingWith(BUFFER_PREFIX), QStringList{bufferLine(read.buffer)});
            QCOMPARE(record->take(), read.emitted);
            QStringList expectedUnknown;
            for (const QString &message : read.unknown)
                expectedUnknown << unknownLine(message);
            QCOMPARE(linesStartingWith(UNKNOWN_PREFIX), expectedUnknown);
        }
    }

    bool lineStarted()
    {
        if (line->connect())
            return true;
        qWarning("socat did not come up: %s", qPrintable(line->log()));
        return false;
    }

private Q_SLOTS:
    void initTestCase()
    {
        capture = std::make_unique<LogCapture>();
        QCOMPARE(SerialLine::DEVICE_PATH, VButtonsController::PORT_NAME);
    }

    void cleanupTestCase() { capture.reset(); }

    void init()
    {
        capture->clear();
        line = std::make_unique<SerialLine>(false);
    }

    void cleanup()
    {
        record.reset();
        controller.reset();
        line.reset();
        QVERIFY(!QFileInfo(VButtonsController::PORT_NAME).isSymLink());
    }

    // The line the controller opens is this suite's own: the machine (seen through the first
    // process's root) neither has it nor a lock of it.
    void lineIsPrivateToTheSuite()
    {
        QVERIFY(lineStarted());
        QVERIFY(QFileInfo(VButtonsController::PORT_NAME).isSymLink());
        const QString machineDev = QStringLiteral("/proc/1/root/dev/");
        const QString ours = QFileInfo(VButtonsController::PORT_NAME).symLinkTarget();
        const QFileInfo machines(machineDev + QFileInfo(VButtonsController::PORT_NAME).fileName());
        QVERIFY2(!machines.exists() || machines.symLinkTarget() != ours, qPrintable(ours));
        makeController();
        QTRY_COMPARE_WITH_TIMEOUT(capture->count(OPENED), 1, READ_TIMEOUT_MS);
        const QStringList machineLocks = QDir(QStringLiteral("/proc/1/root/run/lock"))
            .entryList({QStringLiteral("LCK..mireloSerial")}, QDir::Files);
        QVERIFY2(machineLocks.isEmpty(), qPrintable(machineLocks.join(QLatin1Char(' '))));
    }

    void signalsInMetaObjectOrder()
    {
        const QMetaObject &meta = VButtonsController::staticMetaObject;
        QStringList signatures;
        for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
            const QMetaMethod method = meta.method(i);
            if (method.methodType() == QMetaMethod::Signal)
                signatures << QString::fromLatin1(method.methodSignature() + ' ' + method.parameterNames().join(','));
        }
        QCOMPARE(signatures, (QStringList{
            "toggleMicrophoneMode() ", "toggleMicrophone() ", "microphoneButtonPressed(bool) pressed",
            "changeFontSize() ", "resetFontSize() ", "textUp(bool) start", "textDown() ",
            "removeLastPhrase() ", "clearTexts() ", "newPowerLevel(uchar) powerLevelPercent",
            "jackConnected(bool) connected"}));
        QCOMPARE(meta.propertyCount() - meta.propertyOffset(), 0);
    }

    void classification_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QString>("emitted");
        QTest::newRow("jack in") << QByteArray("JACK_IN\r") << "jackConnected(true)";
        QTest::newRow("jack out") << QByteArray("JACK_OUT\r") << "jackConnected(false)";
        QTest::newRow("power button short") << QByteArray("SB1S\r") << "toggleMicrophoneMode";
        QTest::newRow("font size short") << QByteArray("SB3S\r") << "changeFontSize";
        QTest::newRow("font size long") << QByteArray("SB3L\r") << "resetFontSize";
        QTest::newRow("position short") << QByteArray("SB2S\r") << "textDown";
        QTest::newRow("position long") << QByteArray("SB2L\r") << "textUp(true)";
        QTest::newRow("position released") << QByteArray("SB2U\r") << "textUp(false)";
        QTest::newRow("backspace short") << QByteArray("SB5S\r") << "removeLastPhrase";
        QTest::newRow("backspace long") << QByteArray("SB5L\r") << "clearTexts";
        QTest::newRow("power level") << QByteArray("pw_\x2a\r") << "newPowerLevel(42)";
        QTest::newRow("microphone short") << QByteArray("SB4S\r") << "toggleMicrophone";
        QTest::newRow("microphone long") << QByteArray("SB4L\r") << "microphoneButtonPressed(true)";
        QTest::newRow("microphone released") << QByteArray("SB4U\r") << "microphoneButtonPressed(false)";
    }

    void classification()
    {
        QFETCH(QByteArray, message);
        QFETCH(QString, emitted);
        QVERIFY(lineStarted());
        makeController();
        writeAndWaitForRead(message);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(record->all(), QStringList{emitted});
        QCOMPARE(linesStartingWith(UNKNOWN_PREFIX), QStringList());
    }

    void reads_data()
    {
        QTest::addColumn<QList<Read>>("reads");

        // message boundaries
        QTest::newRow("two messages in one read")
            << QList<Read>{{"SB1S\rSB2S\r", R"(SB1S\rSB2S\r)", {"toggleMicrophoneMode", "textDown"}, {}},
                           {"SB3L\r", R"(SB3L\r)", {"resetFontSize"}, {}}};
        QTest::newRow("message split over two reads")
            << QList<Read>{{"SB5", "SB5", {}, {}}, {"L\r", R"(SB5L\r)", {"clearTexts"}, {}}};
        QTest::newRow("incomplete message kept behind the last carriage return")
            << QList<Read>{{"SB4U\rJACK_O", R"(SB4U\rJACK_O)", {"microphoneButtonPressed(false)"}, {}},
                           {"UT\rSB", R"(JACK_OUT\rSB)", {"jackConnected(false)"}, {}},
                           {"4S\r", R"(SB4S\r)", {"toggleMicrophone"}, {}}};
        QTest::newRow("lone carriage return at the start")
            << QList<Read>{{"\r", R"(\r)", {}, {R"(\r)"}}, {"SB2U\r", R"(SB2U\r)", {"textUp(false)"}, {}}};

        // noise and unknown messages
        QTest::newRow("noise before a message") << QList<Read>{{"xzSB2L\r", R"(xzSB2L\r)", {"textUp(true)"}, {}}};
        QTest::newRow("broken message before a message")
            << QList<Read>{{"JACKSB1S\r", R"(JACKSB1S\r)", {"toggleMicrophoneMode"}, {}}};
        QTest::newRow("unknown message consumed")
            << QList<Read>{{"SB9S\rSB5S\r", R"(SB9S\rSB5S\r)", {"removeLastPhrase"}, {R"(SB9S\r)"}},
                           {"SB3S\r", R"(SB3S\r)", {"changeFontSize"}, {}}};
        QTest::newRow("lower case is unknown") << QList<Read>{{"sb1s\r", R"(sb1s\r)", {}, {R"(sb1s\r)"}}};
        QTest::newRow("constant without its carriage return")
            << QList<Read>{{"SB1SSB2S", "SB1SSB2S", {}, {}}, {"\r", R"(SB1SSB2S\r)", {"textDown"}, {}}};

        // power levels: the code of the character behind "pw_"
        QTest::newRow("level 80") << QList<Read>{{"pw_\x50\r", R"(pw_P\r)", {"newPowerLevel(80)"}, {}}};
        QTest::newRow("level byte 13 splits the message")
            << QList<Read>{{"pw_\r\r", R"(pw_\r\r)", {}, {R"(pw_\r)", R"(\r)"}}};
        QTest::newRow("no level byte") << QList<Read>{{"pw_\r", R"(pw_\r)", {}, {R"(pw_\r)"}}};
        QTest::newRow("level byte 0 ends the read's text")
            << QList<Read>{{QByteArrayLiteral("pw_\0SB4S\r"), "pw_", {}, {}},
                           {"SB1S\r", R"(pw_SB1S\r)", {"toggleMicrophoneMode"}, {}}};
        QTest::newRow("NUL at the start of a read")
            << QList<Read>{{QByteArrayLiteral("\0SB1S\r"), "", {}, {}}, {"SB1S\r", R"(SB1S\r)", {"toggleMicrophoneMode"}, {}}};
        QTest::newRow("level byte 128 is no character: 0")
            << QList<Read>{{"pw_\x80\r", QStringLiteral("pw_\uFFFD\\r"), {"newPowerLevel(0)"}, {}}};
        QTest::newRow("level 255 as UTF-8") << QList<Read>{{"pw_\xc3\xbf\r", QStringLiteral("pw_\u00FF\\r"), {"newPowerLevel(255)"}, {}}};
        QTest::newRow("character 256 gives 0") << QList<Read>{{"pw_\xc4\x80\r", QStringLiteral("pw_\u0100\\r"), {"newPowerLevel(0)"}, {}}};
        QTest::newRow("level taken at index 3 behind noise")
            << QList<Read>{{"xpw_P\r", R"(xpw_P\r)", {"newPowerLevel(95)"}, {}}};
        QTest::newRow("two levels in one read")
            << QList<Read>{{"pw_\x01\rpw_\x64\r", R"(pw_\u0001\rpw_d\r)", {"newPowerLevel(1)", "newPowerLevel(100)"}, {}}};
    }

    void reads()
    {
        QFETCH(QList<Read>, reads);
        QVERIFY(lineStarted());
        makeController();
        QCOMPARE(capture->count(OPENED), 1);
        checkReads(reads);
    }

    // A line stuck at the wrong speed: noise without carriage returns, here 64 KiB in reads of
    // 64 bytes. What waits for a carriage return never exceeds 256 characters: past that it is
    // dropped with one warning; each read logs the buffer once, and messages after the noise
    // are read.
    void lineNoiseIsBounded()
    {
        QVERIFY(lineStarted());
        makeController();
        const QByteArray noise = QByteArray("x#~0_q?!").repeated(8);
        const QString dropped320 = DROPPED_PREFIX + QStringLiteral("320 characters without a carriage return");
        qint64 logged = 0;
        for (int read = 1; read <= 1024; ++read) {
            writeAndWaitForRead(noise);
            if (QTest::currentTestFailed())
                return;
            const QString buffer = QString::fromLatin1(noise.repeated((read - 1) % 5 + 1));
            QCOMPARE(linesStartingWith(BUFFER_PREFIX), QStringList{bufferLine(buffer)});
            QCOMPARE(linesStartingWith(DROPPED_PREFIX), read % 5 ? QStringList() : QStringList{dropped320});
            for (const QString &message : capture->messages())
                logged += message.size();
        }
        QCOMPARE(capture->messages(QtWarningMsg).size(), 0);
        // Each read's line with at most 320 characters of buffer, and a warning every fifth
        // read; an unbounded buffer logged whole each time would be 33 million characters.
        QVERIFY2(logged < 512 * 1024, qPrintable(QString::number(logged)));

        // 256 characters wait since the last drop; the message behind them counts.
        checkReads({{"SB1S\r", QString::fromLatin1(noise.repeated(4)) + R"(SB1S\r)", {"toggleMicrophoneMode"}, {}}});
        QCOMPARE(linesStartingWith(DROPPED_PREFIX), QStringList());
    }

    void lineNoiseLimit_data()
    {
        QTest::addColumn<int>("noise"); // characters before the "SB" that begins a message
        QTest::addColumn<bool>("dropped");
        QTest::newRow("256 characters wait") << 254 << false;
        QTest::newRow("257 are dropped") << 255 << true;
        QTest::newRow("1000 in one read are dropped") << 998 << true;
    }

    void lineNoiseLimit()
    {
        QFETCH(int, noise);
        QFETCH(bool, dropped);
        QVERIFY(lineStarted());
        makeController();
        writeAndWaitForRead(QByteArray(noise, 'n') + "SB");
        if (QTest::currentTestFailed())
            return;
        const QString warning = DROPPED_PREFIX + QStringLiteral("%1 characters without a carriage return").arg(noise + 2);
        QCOMPARE(linesStartingWith(DROPPED_PREFIX), dropped ? QStringList{warning} : QStringList());
        // Kept, the "SB" completes the message; dropped, the rest is a message of its own.
        if (dropped)
            checkReads({{"1S\r", R"(1S\r)", {}, {R"(1S\r)"}}});
        else
            checkReads({{"1S\r", QString(noise, QLatin1Char('n')) + R"(SB1S\r)", {"toggleMicrophoneMode"}, {}}});
    }

    void retriesWhileTheDeviceIsAbsent()
    {
        // A link left by a run that was killed would be opened at once.
        QFile::remove(VButtonsController::PORT_NAME);
        QVERIFY(!QFileInfo::exists(VButtonsController::PORT_NAME));
        makeController();
        QCOMPARE(capture->messages(), QStringList{OPEN_FAILED});
        QCOMPARE(capture->messages(QtWarningMsg).size(), 1);

        QVERIFY(lineStarted());
        QTRY_COMPARE_WITH_TIMEOUT(capture->count(OPENED), 1, REOPEN_TIMEOUT_MS);
        QVERIFY(record->all().isEmpty());
        checkReads({{"JACK_IN\r", R"(JACK_IN\r)", {"jackConnected(true)"}, {}}});
    }

    // The microcontroller is replugged: the controller opens the line again and reads on.
    void reopensAfterTheDeviceVanished()
    {
        QVERIFY(lineStarted());
        makeController();
        checkReads({{"SB2L\rSB", R"(SB2L\rSB)", {"textUp(true)"}, {}}});
        if (QTest::currentTestFailed())
            return;

        capture->clear();
        line->disconnect();
        QTRY_COMPARE_WITH_TIMEOUT(linesStartingWith(LOST_PREFIX).size(), 1, READ_TIMEOUT_MS);
        QVERIFY2(capture->messages(QtWarningMsg).first().startsWith(LOST_PREFIX),
                 qPrintable(capture->messages().join('\n')));
        // Still absent: the retries go on.
        QTRY_VERIFY_WITH_TIMEOUT(capture->count(OPEN_FAILED) >= 1, REOPEN_TIMEOUT_MS);

        QVERIFY(lineStarted());
        QTRY_COMPARE_WITH_TIMEOUT(capture->count(OPENED), 1, REOPEN_TIMEOUT_MS);
        QCOMPARE(linesStartingWith(LOST_PREFIX).size(), 1);
        // The half message from before the loss is gone.
        checkReads({{"2U\r", R"(2U\r)", {}, {R"(2U\r)"}}, {"SB2U\r", R"(SB2U\r)", {"textUp(false)"}, {}}});
    }
};

PRIVATE_DEVICES_GUILESS_MAIN(TstButtonsController)
#include "tst_buttons_controller.moc"
